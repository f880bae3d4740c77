// The comparison modes (diff by block hashes, diff byte by byte) and the
// sync mode, which rewrites only the blocks of the output that differ.
#pragma once

#include <cstddef>
#include <cstdint>

struct dd_ctx;
struct dd_opt;
struct dd_diff_state;

bool dd_diff_mode(const dd_ctx *ctx);  // modes 4, 5 and 6
// Job set-up of modes 4, 5 and 6 (checks, state, pool, step size): 0 or 1.
int dd_diff_setup(dd_ctx *ctx, const dd_opt *opt);
void dd_diff_print_mode(dd_ctx *ctx);
// After both devices of a pass are open: chained-I/O flags, hash choice,
// hashing of both sides, the length check. 0 or a dd_result.
int dd_diff_prepare(dd_ctx *ctx, bool first);
// One step: 1 go on, 0 the end, or a negative dd_result.
int dd_diff_sync(dd_ctx *ctx);
// End of a successful sync pass: the output ends where the input ends.
int dd_sync_finish(dd_ctx *ctx);
// The comparison's verdict as the job's result: 0, -5, -6 (or -3 when some
// ranges could not be read under "noerror" and nothing else was found).
int dd_diff_verdict(dd_ctx *ctx);
// The report on standard output (part of the summary); result is the job's
// result so far: a job that ended early never says "same".
int dd_diff_report(dd_ctx *ctx, int result);
// What the progress line shows after the percentage in modes 4 and 6.
void dd_diff_progress_suffix(dd_ctx *ctx, char *line, size_t size);
int64_t dd_sync_bytes(const dd_ctx *ctx);
void dd_diff_free(dd_ctx *ctx);
