// Chained extent I/O: collects the extents (offset, length) of a pass,
// merges neighbours, then reads or writes them on one or two devices. A
// device that serves chained requests gets many small extents in one request
// (a list buffer out, one reply back); elsewhere every extent is moved alone.
// The same list format is executed locally by file_chain_cpread_buf and
// file_chain_cpwrite_buf.
//
// Chained read request, little-endian: u64 base offset, then per extent
// {i32 offset relative to the base, u32 length}. Reply: per extent in list
// order {u32 bytes read n, n bytes}; it may end after a short extent.
// Chained write request: u64 base, then per extent {i32 offset, u32 n, n
// bytes}. Reply: one u32 (bytes written) per extent; it may end after a
// short one.
#pragma once

#include <stdint.h>

#include "libpal/basic/arr.h"
#include "libpal/comm/verrmsg.h"

struct file_chain;
struct mem_diff;

// Positional read or write of a device: bytes moved, or negative.
typedef int64_t (*file_chain_rw_fn)(void *dev, void *buf, uint32_t len, uint64_t offset);
// A chained request: the reply's bytes, or negative.
typedef int64_t (*file_chain_crw_fn)(void *dev, void *list, uint32_t list_bytes, void *reply, uint32_t reply_cap);
// Progress (0 goes on, non-zero stops the pass) and error callbacks; side 0
// is the first side, 1 the second.
typedef int (*file_chain_cb_fn)(file_chain *chain, int side);
// Fills the error record after a failed device call.
typedef void (*file_chain_err_fn)(void *dev, errp_t *errp);

struct file_chain_extent {
    uint32_t offset;  // relative to the side's base, added as a signed 32-bit value
    uint32_t len;
    uint32_t rlen;    // bytes read
    uint32_t wlen;    // bytes written
    uint8_t *data;    // len bytes
};

struct file_chain_fail {
    const char *op;   // "pread", "pwrite", "cpread" or "cpwrite"
    void *dev;
    uint64_t offset;
    int kind;         // 1 read, 0 write
};

struct file_chain_side {
    uint8_t *list_buf;
    uint8_t *reply_buf;
    uint64_t base;
    void *dev;
    // Batch of the running pass.
    uint32_t batch_data;   // reads: the expected reply size
    uint32_t batch_list;
    uint32_t batch_first;
    uint32_t batch_count;
    file_chain_fail fail;
    // The two sides may run at once: each keeps its own progress result
    // and error code.
    int progress_ret;
    int err;
    uint32_t rd_report;    // read since the last progress report
    uint32_t wr_report;    // written since the last progress report (the engine takes and clears it)
    uint32_t rd_pass;
    uint32_t wr_pass;
    uint64_t rd_buf_bytes, rd_payload;
    uint64_t wr_buf_bytes, wr_payload;
    arr_ptr_t *extents;    // of file_chain_extent
};

struct file_chain {
    // Filled by the owner before file_chain_init.
    uint8_t two_sided;     // a second side exists (diff by hash)
    uint8_t dry_run;       // no device I/O; every read or write counts as done in full
    uint8_t chain_read;    // the input device serves chained requests
    uint8_t chain_write;   // the output device does (its reads of the second side too)
    file_chain_rw_fn read;
    file_chain_rw_fn write;
    file_chain_crw_fn cread;
    file_chain_crw_fn cwrite;
    file_chain_cb_fn progress;
    file_chain_cb_fn error;
    void *user;
    uint32_t buf_size;     // each list and reply buffer, and the largest direct piece
    // Kept by the frame.
    uint32_t pend_off;
    uint32_t pend_len;     // 0: nothing pending
    file_chain_side *side;
    file_chain_side *fctx; // second side, or NULL
};

// Operations of a list executor: the device's read or write function and
// its error function.
struct file_chain_ops {
    file_chain_rw_fn read;
    file_chain_rw_fn write;
    file_chain_err_fn vperror;
};

int file_chain_init(file_chain *chain);
void file_chain_exit(file_chain *chain);
int file_chain_begin(file_chain *chain);
// Appends an extent; length 0 flushes the pending one and sorts the lists
// (shortest first). 0, or -1 when memory ran out.
int file_chain_add(file_chain *chain, uint32_t offset, uint32_t length);
// Read every extent of the first (pread) or second side (pread2) at base.
// 0 with the pass's bytes read in *bytes, the side's error code, or -1. A
// stop of the progress callback gives 0; see file_chain_stopped.
int file_chain_pread(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes);
int file_chain_pread2(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes);
// Writes the first side's extents (the bytes read of each) at base.
int file_chain_pwrite(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes);
// Compares the two sides extent by extent (offsets: first side's base) and
// records the differing bytes, comparing only bytes both sides read. 0, or
// -1 when an extent was not read in full on a side (what was read is still
// compared; *short_off, when given, gets the first such extent's offset).
int file_chain_diff(file_chain *chain, mem_diff *recorder, uint64_t *short_off);
void file_chain_end(file_chain *chain);
void file_chain_buf_dump(file_chain *chain, int side);

file_chain_side *file_chain_side_of(file_chain *chain, int side);
// The progress result that stopped a pass of either side, or 0.
int file_chain_stopped(const file_chain *chain);
// First extent of a side not moved in full: reads short of its length, or
// (writes) written short of its bytes read. NULL when all are complete.
file_chain_extent *file_chain_first_short(file_chain *chain, int side, int writes);

// List executors. ops NULL: nothing is moved and every extent counts as done
// in full. Reply bytes, or -1 (errp, when given, says why).
int64_t file_chain_cpread_buf(void *dev, const file_chain_ops *ops, const void *list, uint32_t list_bytes,
                              void *reply, uint32_t reply_cap, errp_t *errp);
int64_t file_chain_cpwrite_buf(void *dev, const file_chain_ops *ops, const void *list, uint32_t list_bytes,
                               void *reply, uint32_t reply_cap, errp_t *errp);

// Comparators of extent pointers (elements of the lists).
int file_chain_cmp_len(const void *a, const void *b);
int file_chain_cmp_off(const void *a, const void *b);
