// Byte-counting frame: a histogram of byte values over ranges it reads
// itself, on a pool (one task per block) or on one counting thread
// ("bcount_cal") fed through a batch buffer. The counters survive calls and
// can be saved as text and given back at the next open.
#pragma once

#include <stdint.h>

#include <atomic>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/mutex.h"

struct thread_pool;
struct os_thread;
struct mbuf_ctx;
struct mbuf2_ctx;

typedef int64_t (*file_bcount_read_fn)(void *handle, void *buf, uint32_t len, uint64_t offset);
typedef void (*file_bcount_err_fn)(void *handle, errp_t *errp);

struct file_bcount_param {
    uint32_t reserved;              // not read by the frame
    void *handle;
    file_bcount_read_fn read;       // NULL: os_file_pread on handle as an os_file
    file_bcount_err_fn vperror;
    uint64_t reserved64;            // not read by the frame
    uint32_t bs;                    // 0: 2 MiB
    uint8_t use_pool;
    const char *state;              // saved counters, or NULL
    const uint32_t *thread_words;   // two words handed to the threads, or NULL
};

struct file_bcount {
    void *handle;
    file_bcount_read_fn read;
    file_bcount_err_fn vperror;
    errp_t *errp;
    uint8_t use_pool;
    uint32_t bs;
    uint64_t counts[256];
    pl_mutex_t mutex;               // pool mode: guards counts
    mbuf2_ctx *arena;               // pool mode
    mbuf_ctx *batch;                // thread mode
    uint32_t batch_bytes;           // size of the block buffer, set on the first call
    thread_pool *pool;
    os_thread *thread;
    std::atomic<uint8_t> stop;
    uint8_t *plain;                 // fallback buffer of one block
};

struct file_bcount_stat_t {
    uint64_t counts[256];
    uint64_t total;
};
// Percentages of values 0..255, then the smallest, the largest, and the
// largest among values 1..255.
#define FILE_BCOUNT_PCT 259

file_bcount *file_bcount_open(const file_bcount_param *param, errp_t *errp);
int file_bcount_cal(file_bcount *ctx, uint64_t offset, uint32_t length);
// The 256 counters as "%llx" joined by commas; 0, or -1 when buf is too small.
int file_bcount_get_ctx(file_bcount *ctx, char *buf, int size);
// The report table of a state text (os_free it), or NULL.
char *file_bcount_report(const char *text);
char *file_bcount_table(const uint64_t counts[256], uint64_t total);
int file_bcount_close(file_bcount *ctx);
int file_bcount_stat(const char *text, file_bcount_stat_t *st, double pct[FILE_BCOUNT_PCT]);
// The same statistics for a whole file, counted in pieces of chunk bytes.
int file_bcount_file(const char *path, uint32_t chunk, file_bcount_stat_t *st, double pct[FILE_BCOUNT_PCT]);
// Adds the bytes of a block into a table of 256 counters.
void file_bcount_count(uint64_t table[256], const uint8_t *data, uint32_t len);
