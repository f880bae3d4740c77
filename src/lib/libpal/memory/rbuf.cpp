// Ring buffer.
#include "libpal/memory/rbuf.h"

#include <string.h>

#include <new>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// read_idx and write_idx count records and are not wrapped at the slot count; only this modulo
// maps them to a place. With 9 slots, index 11 lands in slot 2.
unsigned char *slot(rbuf_ctx *h, uint64_t idx) { return h->block + (size_t)(idx % (uint64_t)h->slot_count) * (size_t)h->BlockSize; }

// The prefix is in host byte order and goes through memcpy, because the slot stride may be odd and
// leave it unaligned.
int get_len(rbuf_ctx *h, const unsigned char *s) {
  if (h->wide) {
    uint32_t v;
    memcpy(&v, s, 4);
    return (int)v;
  }
  uint16_t v;
  memcpy(&v, s, 2);
  return v;
}

void put_len(rbuf_ctx *h, unsigned char *s, int len) {
  if (h->wide) {
    uint32_t v = (uint32_t)len;
    memcpy(s, &v, 4);
  } else {
    uint16_t v = (uint16_t)len;
    memcpy(s, &v, 2);
  }
}

}  // namespace

// Every slot has room for the largest payload and its prefix. With all_size 1000 and block_size
// 100, a slot takes 102 bytes and the ring gets 9 of them. Fewer than two slots is refused.
rbuf_ctx *rbuf_init(int all_size, int block_size) {
  chk_assert(all_size > 2, nullptr);
  chk_assert(block_size > 2, nullptr);
  // Two bytes can express lengths up to 65535, so larger blocks need the four-byte prefix.
  int wide = block_size >= 65536;
  int bs = wide ? 4 : 2;
  // Computed in 64 bits, since adding the prefix to a block_size near the int limit would
  // overflow. At least two slots must fit in all_size, so the later cast back to int loses
  // nothing.
  int64_t bsize = (int64_t)block_size + bs;
  int64_t count = (int64_t)all_size / bsize;
  if (count < 2) {
    log2_printf(NULL, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__, "MaxQueueSize=%d <2 error\n", (int)count);
    return nullptr;
  }
  void *m = os_zalloc(sizeof(rbuf_ctx));
  if (!m) return nullptr;
  // Placement new begins the life of the atomic member; rbuf_exit ends it with an explicit
  // destructor call before the memory is freed.
  auto *h = new (m) rbuf_ctx;
  h->all_size = all_size;
  h->BlockSize = (int)bsize;
  h->slot_count = (int)count;
  h->wide = wide;
  h->bs_byte = bs;
  h->queued.store(0);
  h->block = static_cast<unsigned char *>(os_malloc((size_t)count * (size_t)bsize));
  h->mutex = mutex_malloc();
  h->data_ev = pcond_new();
  h->space_ev = pcond_new();
  if (!h->block || !h->mutex || !h->data_ev || !h->space_ev) {
    rbuf_exit(h);
    return nullptr;
  }
  return h;
}

int rbuf_exit(rbuf_ctx *h) {
  chk_assert(h != NULL, -1);
  os_free(h->block);
  mutex_free(h->mutex);
  if (h->data_ev) pcond_free(h->data_ev);
  if (h->space_ev) pcond_free(h->space_ev);
  h->~rbuf_ctx();
  os_free(h);
  return 0;
}

// Equal indexes make the ring empty, so the block itself need not be wiped. Records thrown away
// here are not counted as drops, and the statistics start again from zero.
int rbuf_clear(rbuf_ctx *h) {
  chk_assert(h != NULL, -1);
  mutex_lock(h->mutex);
  h->read_idx = h->write_idx = 0;
  h->slots_used = 0;
  h->write_bytes = h->write_count = h->read_bytes = h->read_calls = h->drop_bytes = h->drop_count = 0;
  h->queued.store(0);
  pcond_reset(h->data_ev);
  pcond_reset(h->space_ev);
  mutex_unlock(h->mutex);
  return 0;
}

// On success the mutex stays locked until rbuf_write_unlock, which is why write_idx may advance
// before the payload is filled in. Both checks run before locking, so after NULL there is nothing
// to unlock.
void *rbuf_alloc_lock(rbuf_ctx *h, int size) {
  chk_assert(h != NULL, nullptr);
  // Zero-length records are refused. Every stored record thus adds at least one byte to queued,
  // and queued == 0 can stand for an empty ring.
  chk_assert(size > 0 && size <= h->BlockSize - h->bs_byte, nullptr);
  mutex_lock(h->mutex);
  if (h->write_idx - h->read_idx >= (uint64_t)h->slot_count) {
    // Full: the oldest record makes room.
    int old = get_len(h, slot(h, h->read_idx));
    h->read_idx++;
    h->slots_used--;
    h->drop_count++;
    h->drop_bytes += (uint64_t)old;
    // queued counts payload bytes, without prefixes, so the dropped record's stored length is what
    // comes off.
    h->queued.fetch_sub(old);
  }
  unsigned char *s = slot(h, h->write_idx);
  put_len(h, s, size);
  h->write_idx++;
  h->slots_used++;
  h->write_bytes += (uint64_t)size;
  h->write_count++;
  return s + h->bs_byte;
}

// size must be the one given to rbuf_alloc_lock: readers later subtract the stored length, and
// another value would make queued drift. The addition comes before the unlock so that no reader
// can subtract a record not yet counted.
void rbuf_write_unlock(rbuf_ctx *h, int size) {
  h->queued.fetch_add(size);
  mutex_unlock(h->mutex);
  pcond_signal(h->data_ev);
}

int rbuf_write(rbuf_ctx *h, const void *block, int size) {
  chk_assert(block != NULL, -1);
  void *p = rbuf_alloc_lock(h, size);
  if (!p) return -1;
  memcpy(p, block, (size_t)size);
  rbuf_write_unlock(h, size);
  return 0;
}

// Waits for space, at most twice, instead of dropping the oldest record straight away. A ring
// still full after that gives -1 and nothing is written.
int rbuf_write_wait(rbuf_ctx *h, const void *block, int size, int timeout_ms) {
  chk_assert(h != NULL, -1);
  for (int i = 0; i < 2 && rbuf_is_full(h); i++) {
    int r = pcond_wait(h->space_ev, timeout_ms);
    if (r == -1) return r;
  }
  if (rbuf_is_full(h)) return -1;
  return rbuf_write(h, block, size);
}

// Shared body of all the reads. Each record taken moves read_idx on and lowers queued under the
// mutex, and space_ev is signalled afterwards for rbuf_write_wait.
int rbuf_read_imp(rbuf_ctx *h, void *buf, int len, int mode, int timeout_ms, rbuf_each_fn fn, void *user) {
  chk_assert(h != NULL, -1);
  if (mode == 2) {
    chk_assert(fn != NULL, -1);
  } else {
    chk_assert(buf != NULL, -1);
  }
  // The buffer must hold at least one record of the largest size, or the loop below could stop
  // without taking any. For block_size 100 that means 102 bytes in mode 0 and 100 in modes 1 and
  // 3.
  if (mode == 0) chk_assert(len >= h->BlockSize, -1);
  if (mode == 1 || mode == 3) chk_assert(len + h->bs_byte >= h->BlockSize, -1);
  // Checked without the lock, so an empty ring returns 0 before read_calls is counted. Mode 2
  // skips this step and goes straight to the lock.
  if (mode != 2 && h->queued.load() == 0) {
    // Waiting is tried twice because a wake-up may find the ring empty again.
    for (int i = 0; i < 2 && timeout_ms >= 0 && h->queued.load() == 0; i++) pcond_wait(h->data_ev, timeout_ms);
    if (h->queued.load() == 0) return 0;
  }
  auto *out = static_cast<unsigned char *>(buf);
  int got = 0;
  mutex_lock(h->mutex);
  h->read_calls++;
  while (h->read_idx < h->write_idx) {
    int left = len - got;
    // Room is judged by the largest possible record, not by the next one's real length. In mode 3
    // with block_size 100 and a 250-byte buffer, three 60-byte records are taken; the 70 bytes
    // then left end the loop.
    if (mode == 0 && left < h->BlockSize) break;
    if ((mode == 1 || mode == 3) && left < h->BlockSize - h->bs_byte) break;
    unsigned char *s = slot(h, h->read_idx);
    int n = get_len(h, s);
    if (mode == 0) {
      // Records go out with the ring's own prefix: a wide ring's lengths do
      // not fit two bytes. The walker is told the width.
      memcpy(out + got, s, (size_t)h->bs_byte + (size_t)n);
      got += h->bs_byte + n;
    } else if (mode == 2) {
      // fn runs with the ring's mutex held and gets a pointer into the slot itself. A later write
      // may reuse that slot, so fn must copy whatever it wants to keep.
      fn(s + h->bs_byte, n, user);
    } else {
      memcpy(out + got, s + h->bs_byte, (size_t)n);
      got += n;
    }
    h->read_idx++;
    h->slots_used--;
    h->queued.fetch_sub(n);
    h->read_bytes += (uint64_t)n;
    if (mode == 1) break;
  }
  mutex_unlock(h->mutex);
  pcond_signal(h->space_ev);
  return mode == 2 ? 0 : got;
}

int rbuf_read(rbuf_ctx *h, void *buf, int len) { return rbuf_read_imp(h, buf, len, 1, -1, nullptr, nullptr); }
int rbuf_read_timeout(rbuf_ctx *h, void *buf, int len, int ms) {
  return rbuf_read_imp(h, buf, len, 1, ms, nullptr, nullptr);
}
int rbuf_read_each(rbuf_ctx *h, rbuf_each_fn fn, void *user) {
  return rbuf_read_imp(h, nullptr, 0, 2, -1, fn, user);
}
int rbuf_read_records(rbuf_ctx *h, void *buf, int len) { return rbuf_read_imp(h, buf, len, 0, -1, nullptr, nullptr); }
int rbuf_read_all(rbuf_ctx *h, void *buf, int len) { return rbuf_read_imp(h, buf, len, 3, -1, nullptr, nullptr); }
int rbuf_read_all_timeout(rbuf_ctx *h, void *buf, int len, int ms) {
  return rbuf_read_imp(h, buf, len, 3, ms, nullptr, nullptr);
}

// Returns a pointer into the caller's buffer and moves off past the record. With width 2 and a
// length of 5 at offset 0, the payload starts at 2 and off becomes 7. At the end, or at a record
// cut short, it gives NULL and leaves off and *out_len alone.
const void *rbuf_iter_next(rbuf_iter *it, int *out_len) {
  if (!it || !it->buf || it->off < 0) return nullptr;
  int w = it->width == 4 ? 4 : 2;
  if ((int64_t)it->off + w > it->len) return nullptr;
  int64_t n;
  if (w == 4) {
    uint32_t v;
    memcpy(&v, it->buf + it->off, 4);
    n = v;
  } else {
    uint16_t v;
    memcpy(&v, it->buf + it->off, 2);
    n = v;
  }
  // The sum is made in 64 bits, as a four-byte length can exceed what an int holds.
  if ((int64_t)it->off + w + n > it->len) return nullptr;
  const void *p = it->buf + it->off + w;
  it->off += w + (int)n;
  if (out_len) *out_len = (int)n;
  return p;
}

int rbuf_get_queued(rbuf_ctx *h) { return h ? h->queued.load() : 0; }
int rbuf_is_full(rbuf_ctx *h) {
  if (!h) return 0;
  mutex_lock(h->mutex);
  int r = h->write_idx - h->read_idx >= (uint64_t)h->slot_count;
  mutex_unlock(h->mutex);
  return r;
}
// A null ring counts as empty here and as not full in rbuf_is_full.
int rbuf_is_empty(rbuf_ctx *h) { return h ? h->queued.load() == 0 : 1; }
int rbuf_has_drops(rbuf_ctx *h) { return rbuf_get_drop_count(h) != 0; }
uint64_t rbuf_get_drop_count(rbuf_ctx *h) {
  chk_assert(h != NULL, 0);
  mutex_lock(h->mutex);
  uint64_t r = h->drop_count;
  mutex_unlock(h->mutex);
  return r;
}
// The lock gives one consistent set of counters; reading them does not reset them.
int rbuf_get_stats(rbuf_ctx *h, rbuf_stats *o) {
  if (!h || !o) return -1;
  mutex_lock(h->mutex);
  o->write_bytes = h->write_bytes;
  o->write_count = h->write_count;
  o->read_bytes = h->read_bytes;
  o->read_calls = h->read_calls;
  o->drop_bytes = h->drop_bytes;
  o->drop_count = h->drop_count;
  o->queued = h->queued.load();
  mutex_unlock(h->mutex);
  return 0;
}
