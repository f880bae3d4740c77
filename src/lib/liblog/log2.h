// The process-wide logger: one call, log2_printf, for every diagnostic.
//
// A call names a context (NULL = the global one), a level with message flags,
// a module tag, the caller's file, line and function, and a printf format.
// The core builds a console line from the enabled prefix fields and the
// message, and a body for the log file, and hands both to the outputs. The
// outputs (console, log file, syslog) and the binary-record sink are hooks, so
// they plug in without changing the core.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "libpal/env/mutex.h"
#include "libpal/string/str_buf.h"

// Levels: the low byte of the flags argument. A message passes when its level
// is not greater than the context's level. Plain int constants, so that levels
// and flags combine with | without enum-conversion warnings.
typedef int log2_level;
inline constexpr int LOG2_CRIT = 2;  // ends the process with status 1 unless LOG2_NO_EXIT
inline constexpr int LOG2_ERR = 3;
inline constexpr int LOG2_WARN = 4;
inline constexpr int LOG2_NOTI = 5;
inline constexpr int LOG2_INFO = 6;
inline constexpr int LOG2_DBG = 7;
inline constexpr int LOG2_VERB = 8;

// Message flags: the bits above the level byte.
typedef int log2_msg_flag;
inline constexpr int LOG2_ERRNO = 0x100;     // append the text of the errno current at the call
inline constexpr int LOG2_NO_EXIT = 0x200;   // a crit message does not end the process
inline constexpr int LOG2_BSV_NET = 0x400;   // the record also goes to the bsv UDP stream
inline constexpr int LOG2_BSV_ONLY = 0x800;  // only the bsv sink: no outputs, hooks, history or exit

// Prefix fields of the console line, a bit set per context.
typedef int log2_field_flag;
inline constexpr int LOG2_F_TID = 0x01;
inline constexpr int LOG2_F_TIME = 0x02;
inline constexpr int LOG2_F_FUNC = 0x04;
inline constexpr int LOG2_F_FILE = 0x08;
inline constexpr int LOG2_F_FILE_BASE = 0x10;  // with FILE: only the base name of the source path
inline constexpr int LOG2_F_COLOUR = 0x20;
inline constexpr int LOG2_F_TIME_MS = 0x40;    // used when TIME is clear
inline constexpr int LOG2_F_TID_NAME = 0x80;

#define LOG2_DEFAULT_FIELDS 0x27
#define LOG2_DEFAULT_LEVEL 7
#define LOG2_HISTORY_SIZE 1024
#define LOG2_TEXT_SIZE 8192

typedef int (*log2_line_hook_fn)(int level, const char *tag, const char *line, int len);
typedef int (*log2_hook_fn)(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                            const char *fmt, va_list ap);

struct log2_ctx {
  std::atomic<int> busy;   // in-use counter, atomic inc/dec only
  std::atomic<int> owner;  // kernel thread id of the holder, 0 = none
  pl_mutex_t mutex;
  int fields;
  std::atomic<int> level;  // read before the lock, to filter before formatting
  uint8_t shell_on;
  int shell_level;
  uint8_t file_on;
  uint8_t syslog_on;
  log2_line_hook_fn hook_info;  // levels above 4
  log2_line_hook_fn hook_warn;  // levels 4 and below
  std::atomic<log2_hook_fn> hook;  // whole messages: takes everything when set
  str_line_ring history;
  char history_buf[LOG2_HISTORY_SIZE];
  str_buf *body;
  // Output targets: NULL until the outputs make them, closed by their close hook.
  void *file_target;
  void *net_target;
  void *bsv_target;
};

// The outputs a context feeds. A NULL slot is an output that is not there.
typedef int (*log2_out_write_fn)(log2_ctx *ctx, int level, const char *tag, const char *text, int len);
struct log2_outputs {
  log2_out_write_fn shell;   // console line
  log2_out_write_fn file;    // log-file body
  log2_out_write_fn syslog;  // console line
  void (*flush)(log2_ctx *ctx);  // before the crit exit
  void (*close)(log2_ctx *ctx);  // from log2_exit: bsv UDP, syslog, log file
  void (*global_exit)(void);     // from log2_exit of the global context
};
// Installs the outputs (NULL: the plain console only); returns the previous set.
const log2_outputs *log2_set_outputs(const log2_outputs *outs);
// The plain console output: the line on stderr, flushed.
int log2_shell_write_plain(log2_ctx *ctx, int level, const char *tag, const char *line, int len);

// The binary-record sink gets every message that passed the level filter.
typedef void (*log2_bsv_sink_fn)(int flags, const char *tag, const char *file, int line, const char *func,
                                 const char *msg);
void log2_set_bsv_sink(log2_bsv_sink_fn fn);

// Called right before the crit exit: buffered streams (the standard output of
// the buffered-file layer) that must not lose what they hold. Must not block.
void log2_set_exit_flush(void (*fn)(void));

int log2_printf(log2_ctx *ctx, int flags, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, int flags, const char *tag, const char *file, int line, const char *func,
                 const char *fmt, va_list ap);
int log2_puts(log2_ctx *ctx, int flags, const char *tag, const char *file, int line, const char *func,
              const char *text);
int log2_output(log2_ctx *ctx, int flags, const char *tag, const char *line, int len, const char *body);
int log2_output_str(log2_ctx *ctx, int flags, const char *tag, const char *line, int len);

log2_ctx *log2_ctx_new(void);
log2_ctx *log2_ctx_get(log2_ctx *ctx);
int log2_exit(log2_ctx *ctx);
int log2_set_hook(log2_ctx *ctx, log2_hook_fn hook);
const char *log2_get_last_msg(log2_ctx *ctx);
int log2_get_busy(log2_ctx *ctx);
int log2_set_thread_name(const char *name);
int log2_level_by_time(int timed, int failed, uint64_t *start_ms, int level, int plain_level);
int log2_level_by_result(int condition, int failed, int level_a, int level_b);
int log2_plugin_printf(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                       const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_plugin_printf_errno(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                             const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_diag_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_diag_set(int on);
int log2_diag_get(void);

// Configuration state used by log2_init: every context creation sets it to 1.
extern std::atomic<uint8_t> g_log2_conf_state;

// Convenience: log through the global context from the calling place.
#define LOG2_PRINTF(flags, tag, ...) log2_printf(NULL, (flags), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG2_PUTS(flags, tag, text) log2_puts(NULL, (flags), (tag), __FILE__, __LINE__, __func__, (text))
#define PAL_LOG(flags, ...) LOG2_PRINTF((flags), "pal", __VA_ARGS__)
