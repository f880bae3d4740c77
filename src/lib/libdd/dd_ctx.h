// The engine context and what the engine's units share. Not for callers of
// the engine: they use libdd.h.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdint>
#include <string>

#include "libblock/block.h"
#include "libdd/diff.h"
#include "libdd/libdd.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_thread.h"

#define DD_TAG "dd_a"
#define DD_LOG(level, ...) log2_printf(nullptr, (level), DD_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Stop context handed to each device open (network drivers poll it while
// they connect).
struct dd_stop_ctx {
  std::atomic<int> stop{0};
};

// The compressed-transport request and result: mode 1 on, 0 off, -1 failed;
// the input's sector size; ibs from the options or the negotiated length.
using dd_pack_req = bd_pack_req_t;

struct dd_clear_state {
  int32_t fill;
  uint32_t ibs;
  int32_t bs_count;
};

// A counter read by the signal callback's summary while the worker runs.
using dd_counter = std::atomic<int64_t>;

struct dd_ctx {
  int32_t mode;         // dd_mode
  int (*step)(dd_ctx *ctx);  // one step of the mode, set once by dd_work: >0 went on, 0 the end, <0 failed
  // The mode's write of one block, set with step (copy, clear, hash and
  // bcount; the diff and sync steps write for themselves): 0 or the failure.
  int (*write_block)(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen);
  char in_path[8192];   // in_file with the engine's query options (proxy); what opens use
  char out_path[8192];  // out_file with the engine's query options
  char *in_file;        // owned; the name as given ("/dev/stdin" when none), shown in messages
  char *out_file;       // owned; as in_file ("/dev/stdout" when none)
  uint8_t *in_buf;
  uint8_t *out_buf;   // reblocking buffer of obs bytes, or in_buf itself when ibs == obs
  size_t in_buf_len;  // bytes of in_buf
  uint32_t ibs;
  uint32_t ibs_given;  // ibs as given; the clear, hash and bcount modes make ibs a whole step
  uint32_t obs;
  uint32_t hash_bs;
  int32_t bs_count;             // blocks per step in the clear, hash and bcount modes (>= 1)
  int64_t seek;                 // as dd_opt: output start in obs blocks (bytes with seek_bytes)
  int64_t skip;                 // as dd_opt: input start in ibs blocks (bytes with skip_bytes)
  std::atomic<uint32_t> flags;  // read by the SIGUSR1 summary
  std::atomic<int> stop;        // the stop request; DD_FLAG_STOP mirrors it
  uint32_t out_oflag;           // OS_FILE_* bits of the output open; a reopen drops OS_FILE_TRUNC
  int32_t opened;               // 1 after the first pass opened the devices; later passes are reopens
  uint8_t has_input;            // the mode reads an input (clear has none)
  uint8_t has_output;           // the mode writes or compares an output (hash and bcount have none)
  dd_stop_ctx in_stop;
  dd_stop_ctx out_stop;
  dd_pack_req pack;
  int32_t pack_block_len_first;  // block length chosen by the first pass
  uint8_t disable_os_hibernate;
  uint8_t disable_pack_transport;
  int64_t cool_work_ms;  // work this long, then rest cool_rest_ms (0: never rest)
  int64_t cool_rest_ms;
  bd_info in_info;
  bd_info out_info;
  int64_t in_off;        // next input byte, relative to the device's window
  int64_t out_off;       // next output byte, relative to the device's window
  int64_t in_off_start;  // input offset of the first step
  int64_t in_size;       // input bytes (<= 0: not known, a pipe)
  int64_t out_size;      // output bytes at the last open
  int32_t in_sector;
  int32_t out_sector;
  uint32_t out_fill;                                // bytes waiting in out_buf for reblocking
  int64_t count;                                    // steps of the pass (-1: until the input ends)
  uint8_t count_limits;                             // count ends the steps (given, or the room of a fixed output)
  int64_t all_count;                                // resumed copy: steps in the whole job, for the percentage
  int64_t off_count;                                // resumed copy: steps the output already holds
  dd_counter expected;                              // bytes the job moves (-1 unknown)
  int64_t want_in;                                  // input bytes the job must copy (-1 unknown)
  dd_counter done;                                  // bytes moved so far, all passes
  dd_counter out_full, out_part, in_full, in_part;  // whole and partial records, as dd counts them
  uint64_t start_ms;                                // dd_now_ms at dd_work
  uint64_t last_progress_ms;                        // when the progress line was last drawn
  int32_t retry_mode;                               // dd_retry_mode
  int32_t retry_open;                               // DD_RETRY_COUNT: the bound want_retry holds failures to
  int32_t retry_delay;                              // seconds between passes
  int32_t failures;                                 // failed passes in a row (a good step resets it)
  int64_t retry_timeout_ms;                         // DD_RETRY_TIME: retries stop this long after the first failure
  int64_t retry_deadline_ms;                        // dd_now_ms when they stop
  uint64_t work_start_ms;                           // start of the current work stretch (cool_work_ms)
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  uint32_t bad_piece;  // bytes re-read at a time after a read error (bad_skip_sectors sectors, at most ibs)
  char bad_fill_str[33];
  dd_counter bad_bytes;   // bytes filled with the bad_fill pattern
  int32_t in_class;       // url_type of in_path (URL_TYPE_FILE, URL_TYPE_QXP, ...)
  int32_t out_class;      // url_type of out_path
  int32_t in_size_type;   // BLOCK_SIZE_* of the input
  int32_t out_size_type;  // BLOCK_SIZE_* of the output (fixed, extensible, unlimited)
  bd_dev *in_dev;
  bd_dev *out_dev;
  os_thread *worker;
  std::atomic<int> running;            // 1 while the worker thread runs
  int64_t progress_bytes;              // done at the last progress line, for the rate
  std::atomic<uint8_t> progress_open;  // a progress line is on screen without its newline
  uint8_t progress_started;
  pl_md5_ctx md5;
  pl_sha1_ctx sha1;
  dd_clear_state clear_state;
  int32_t hash_mode;               // file_hash_mode bits of the diff and sync modes (0: auto)
  bd_hash_param hash_state;        // hash and bcount modes
  uint8_t digests[12][64];         // per algorithm bit index
  uint8_t digests_ok;              // digests holds the finished digests
  int32_t diff_unit;               // dd_diff_unit
  int32_t diff_max;                // the most differences the report lists
  uint8_t mode_from_diff_operand;  // the mode came from diff_mode=auto
  int32_t zlen;                    // compressed length of the block in in_buf (0: plain)
  cipher_bs_ctx *cipher;           // engine cipher from QX_CRYPT_NAME, or none
  int32_t encrypt;                 // 1 encrypt, 0 decrypt
  dd_diff_state *diff;             // diff and sync modes
  uint8_t data_on_stdout;          // the output is standard output: reports go to standard error
  // The kind of the pass's first device failure (DD_ERR_READ or DD_ERR_WRITE): a
  // fatal result (-1, never retried) of such a failure still ends the job
  // with the status that tells a read from a write failure.
  std::atomic<int> io_failed;
  // Guards what the SIGUSR1 summary copies while the worker changes it:
  // the status digests and the byte-count state text.
  std::mutex stat_mu;
};

// The steps taken, which count counts: the output's records in the clear
// mode (it reads nothing), the input's in the others.
inline int64_t dd_steps_done(const dd_ctx *ctx) {
  return ctx->mode == DD_MODE_CLEAR ? ctx->out_full.load() + ctx->out_part.load()
                                    : ctx->in_full.load() + ctx->in_part.load();
}

// Colour printing of engine messages, code an os_color: OS_COLOR_RED errors,
// OS_COLOR_REVERSE results, OS_COLOR_NONE plain.
void dd_cprintf(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

uint64_t dd_now_ms(void);
void dd_sleep_ms(int ms);
bool dd_stopping(const dd_ctx *ctx);

// Opening (init.cpp).
int dd_init_in_out3(dd_ctx *ctx);
int dd_open_errno(bd_dev *dev, verr_t code);
void dd_url_add_proxy(const char *name, const dd_opt *opt, char *text);

// Reading (read.cpp).
// Bytes of the next read: ibs, or what an input of known size has left (0 at its end).
uint32_t dd_read_len(const dd_ctx *ctx);
int64_t dd_read_block(dd_ctx *ctx, uint32_t *zlen);
int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off, uint32_t *zlen);
int64_t dd_pread_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off);
int dd_cool_down(dd_ctx *ctx);
// Classifications of a failure on a device (read.cpp, copy.cpp, hash.cpp).
int dd_read_err_class(dd_ctx *ctx, bd_dev *dev);
int dd_noerror_class(dd_ctx *ctx, bd_dev *dev);
int dd_write_err_class(dd_ctx *ctx);
int dd_cal_err_class(dd_ctx *ctx, bd_dev *dev);
// Notes a read or write failure (kind DD_ERR_READ or DD_ERR_WRITE) and gives result.
int dd_io_fail(dd_ctx *ctx, int kind, int result);

// Copy loop and writes (copy.cpp).
int dd_set_offsets(dd_ctx *ctx);
// Refuses (-1, with the message) skip, seek or count products past the largest offset.
int dd_check_offsets(dd_ctx *ctx);
int dd_copy_step(dd_ctx *ctx);
int dd_clear_step(dd_ctx *ctx);
int dd_hash_step(dd_ctx *ctx);
// The write_block of each mode: the copy writes buf, the clear its fill
// byte; hash and bcount only count what the block layer took.
int dd_write_copy(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen);
int dd_write_clear(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen);
int dd_write_counted(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen);
inline int dd_write_block(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen) {
  return ctx->write_block(ctx, buf, len, zlen);
}
int dd_flush_out(dd_ctx *ctx);

// Hash and bcount modes (hash.cpp).
int dd_hash_prepare(dd_ctx *ctx);
int64_t dd_cal_block(dd_ctx *ctx, uint32_t len);
int dd_hash_fetch(dd_ctx *ctx);
void dd_hash_print(dd_ctx *ctx);
void dd_bcount_print(dd_ctx *ctx);

// A device name as messages show it, its password and secret values hidden.
// Made where the message is: dd_cprintf(..., "[%s]", dd_safe_name(name).c_str()).
// The text is on the heap and lives to the end of that statement, so no
// function keeps a URL-sized buffer on its thread's stack for its whole run.
std::string dd_safe_name(const char *name);

// The job the signal callback acts on.
void dd_current_set(dd_ctx *ctx);
void dd_current_clear(dd_ctx *ctx);
