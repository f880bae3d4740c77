// Ring buffer of variable-length records in one preallocated block: writers
// never wait (a full ring drops its oldest record), readers may wait for data
// with a time-out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/env/mutex.h"
#include "libpal/env/pcond.h"

struct rbuf_ctx {
  int all_size;
  int BlockSize;  // largest payload + prefix width
  int slots_used;
  int slot_count;
  unsigned char *block;
  uint64_t read_idx, write_idx;
  uint64_t write_bytes, write_count, read_bytes, read_calls, drop_bytes, drop_count;
  std::atomic<int> queued;
  pl_mutex_t mutex;
  pcond *data_ev;
  pcond *space_ev;
  int wide;
  int bs_byte;
};

struct rbuf_stats {
  uint64_t write_bytes, write_count, read_bytes, read_calls, drop_bytes, drop_count;
  int queued;
};

struct rbuf_iter {
  const unsigned char *buf;
  int len;
  int off;
  int width;  // length-prefix width of the ring that filled buf (its bs_byte); 0 means 2
};

typedef void (*rbuf_each_fn)(const void *data, int len, void *user);

rbuf_ctx *rbuf_init(int all_size, int block_size);
int rbuf_exit(rbuf_ctx *h);
int rbuf_clear(rbuf_ctx *h);
// The payload area of the next slot, with the lock held: fill it, then
// rbuf_write_unlock. NULL for a bad size.
void *rbuf_alloc_lock(rbuf_ctx *h, int size);
void rbuf_write_unlock(rbuf_ctx *h, int size);
int rbuf_write(rbuf_ctx *h, const void *block, int size);
int rbuf_write_wait(rbuf_ctx *h, const void *block, int size, int timeout_ms);
// Modes: 0 whole records with their length prefixes, 1 one payload, 2 each
// payload to fn, 3 payloads back to back. timeout_ms < 0: no wait. Bytes
// copied (0 in mode 2), or -1.
int rbuf_read_imp(rbuf_ctx *h, void *buf, int len, int mode, int timeout_ms, rbuf_each_fn fn, void *user);
int rbuf_read(rbuf_ctx *h, void *buf, int len);
int rbuf_read_timeout(rbuf_ctx *h, void *buf, int len, int timeout_ms);
int rbuf_read_each(rbuf_ctx *h, rbuf_each_fn fn, void *user);
int rbuf_read_records(rbuf_ctx *h, void *buf, int len);
int rbuf_read_all(rbuf_ctx *h, void *buf, int len);
int rbuf_read_all_timeout(rbuf_ctx *h, void *buf, int len, int timeout_ms);
// Walks a buffer filled in mode 0 (prefixes of the ring's width, 2 or 4 bytes):
// the next payload or NULL.
const void *rbuf_iter_next(rbuf_iter *it, int *out_len);
int rbuf_get_queued(rbuf_ctx *h);
int rbuf_is_full(rbuf_ctx *h);
int rbuf_is_empty(rbuf_ctx *h);
int rbuf_has_drops(rbuf_ctx *h);
uint64_t rbuf_get_drop_count(rbuf_ctx *h);
int rbuf_get_stats(rbuf_ctx *h, rbuf_stats *out);
