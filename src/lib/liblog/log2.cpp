// Logger core.
#include "liblog/log2.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/string/str_safe.h"

// Turns a log call into a console line and a log-file body and sends both to replaceable outputs.
// log2_vprintf and log2_puts filter by level, take the context's mutex, build the prefix and text,
// and pass them to deliver, which feeds the record sink and then log2_output. The mutex guards the
// body buffer that messages of one context share, while atomics hold the global context, the
// outputs and the closed flag. A crit message ends the process after its line has gone out, or
// through a raw write to stderr when the context cannot be used.
std::atomic<uint8_t> g_log2_conf_state{0};

namespace {

// In force until log2_set_outputs installs another set. Each slot is tested for null before it is
// called.
const log2_outputs kConsoleOnly = {log2_shell_write_plain, nullptr, nullptr, nullptr, nullptr, nullptr};

std::atomic<const log2_outputs *> g_outs{&kConsoleOnly};
std::atomic<log2_bsv_sink_fn> g_bsv_sink{nullptr};
std::atomic<log2_ctx *> g_ctx{nullptr};
std::once_flag g_ctx_once;
// Set once by log2_exit and never cleared, so the global logger cannot be reopened.
std::atomic<bool> g_closed{false};
std::atomic<int> g_diag{0};
std::atomic<void (*)(void)> g_exit_flush{nullptr};

void run_exit_flush() {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
  // meanwhile.
  if (auto fn = g_exit_flush.load()) fn();
}

int self_tid() { return os_gettid(); }

// errno restored on every way out of a log call.
struct errno_keep {
  // Taken at the start of a log call, so it also supplies the value for LOG2_ERRNO before other
  // calls can change errno. As the first local declared, it is restored last, after the mutex is
  // released.
  int saved = errno;
  ~errno_keep() { errno = saved; }
};

// The low byte is the level, the rest are flags: 0x102 (crit with errno) exits, 0x202 (crit with
// LOG2_NO_EXIT) does not.
bool crit_exits(int flags) { return (flags & 0xff) == LOG2_CRIT && !(flags & (LOG2_NO_EXIT | LOG2_BSV_ONLY)); }

// Flushes without waiting on a stream another thread may hold for ever.
void flush_stream(FILE *f) {
  // Zero means the lock was obtained. Otherwise the stream is skipped and its buffered text is
  // given up so that the exit cannot hang.
  if (ftrylockfile(f) == 0) {
    fflush_unlocked(f);
    funlockfile(f);
  }
}

[[noreturn]] void crit_exit(log2_ctx *ctx) {
  const log2_outputs *o = g_outs.load();
  // The outputs are flushed first, then the registered hook, then the standard streams. When
  // reached through deliver, the context mutex is still held, so a flush hook must not log through
  // the same context and expect output.
  if (o->flush) o->flush(ctx);
  run_exit_flush();
  flush_stream(stdout);
  flush_stream(stderr);
  // _exit: static destructors must not run while other threads still live.
  _exit(1);
}

// A crit message that cannot go through the context (a nested call, or the
// logger is closed) still ends the process, and says why on stderr: callers
// such as the allocation wrappers rely on it never returning.
[[noreturn]] void crit_exit_raw(const char *tag, const char *func, const char *msg) {
  run_exit_flush();
  char line[LOG2_TEXT_SIZE];
  size_t ml = strlen(msg);
  int n = str_sprintf_s2(line, sizeof line, "[%s] %s(): %s%s", tag, func ? func : "", msg,
                         ml && msg[ml - 1] == '\n' ? "" : "\n");
  flush_stream(stdout);
  // Written straight to the descriptor, because another thread may hold the stderr stream's lock.
  if (n > 0 && write(STDERR_FILENO, line, (size_t)n) < 0) {
  }
  _exit(1);
}

[[noreturn]] void crit_exit_fmt(const char *tag, const char *func, const char *fmt, va_list ap) {
  char m[LOG2_TEXT_SIZE];
  va_list aq;
  // The copy leaves the caller's ap unread, so the caller can still end or use it.
  va_copy(aq, ap);
  str_vsprintf_s2(m, sizeof m, fmt ? fmt : "", aq);
  va_end(aq);
  crit_exit_raw(tag, func, m);
}

// Both separators count: "src/a\b.c" gives "b.c". A path without one comes back whole, and the
// result points into the argument.
const char *base_name(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

// Appends to line in a fixed order: time, thread id, thread name, file, function. Only the
// function name also goes into ctx->body, so the caller must hold the context and have cleared the
// body first.
void build_prefix(log2_ctx *ctx, char *line, size_t size, const char *file, int lineno, const char *func) {
  int f = ctx->fields;
  if (f & (LOG2_F_TIME | LOG2_F_TIME_MS)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // Plain seconds win when both time bits are set. Otherwise milliseconds are cut, not rounded:
    // 45,678,901 ns prints as .045.
    if (f & LOG2_F_TIME)
      strcat_printf2(line, size, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      strcat_printf2(line, size, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (int)(ts.tv_nsec / 1000000));
  }
  if (f & LOG2_F_TID) strcat_printf2(line, size, "[%u] ", (unsigned)self_tid());
  if (f & LOG2_F_TID_NAME) {
    char name[128];
    os_thread_name_get(name, sizeof name);
    strcat_printf2(line, size, "[%s] ", name);
  }
  if ((f & LOG2_F_FILE) && file)
    strcat_printf2(line, size, "[%s:%d] ", (f & LOG2_F_FILE_BASE) ? base_name(file) : file, lineno);
  if ((f & LOG2_F_FUNC) && func && func[0]) {
    strcat_printf2(line, size, "%s(): ", func);
    str_buf_add_str(ctx->body, func);  // no formatting: no heap work per message
    str_buf_add_str(ctx->body, "(): ");
  }
}

void add_newline(char *line, size_t size, str_buf *body) {
  size_t n = strlen(line);
  if (n == 0 || line[n - 1] != '\n') {
    // With a size of 8192, a line of 8190 characters still has room for the newline; at 8191 the
    // last character is replaced instead.
    if (n + 1 < size) str_safecat2(line, size, "\n");
    else line[n - 1] = '\n';  // a full line still ends as a line
  }
  // The body is tested on its own, since it can hold the uncut message while the line was cut.
  if (body && (body->len == 0 || body->data[body->len - 1] != '\n')) str_buf_add_chr(body, '\n');
}

// Holds the context for one message; drops a nested call of the same thread.
struct ctx_hold {
  log2_ctx *ctx;
  bool held = false;
  explicit ctx_hold(log2_ctx *c) : ctx(c) {}
  // Can be asked without the mutex: only the holding thread stores its own id in owner, so another
  // thread never matches by accident.
  bool nested() const { return ctx->busy.load() != 0 && ctx->owner.load() == self_tid(); }
  void take() {
    mutex_lock(ctx->mutex);
    // Marked only once the mutex is held, so busy and owner describe the real holder and not a
    // waiting thread.
    ctx->busy.fetch_add(1);
    ctx->owner.store(self_tid());
    held = true;
  }
  ~ctx_hold() {
    if (!held) return;
    // Cleared before the unlock; done afterwards, it could wipe the id of the next holder.
    ctx->owner.store(0);
    ctx->busy.fetch_sub(1);
    mutex_unlock(ctx->mutex);
  }
};

// Only the global context can be closed this way; for a private one this is false.
bool closed(log2_ctx *ctx) { return ctx == g_ctx.load() && g_closed.load(); }

// Steps shared by log2_vprintf and log2_puts once the message text exists.
int deliver(log2_ctx *ctx, int flags, const char *tag, const char *file, int lineno, const char *func, int eno,
            char *line, char *msg, const char *text) {
  // The line gets msg, which is cut to LOG2_TEXT_SIZE, while the body gets text, which may be the
  // full message.
  str_safecat2(line, LOG2_TEXT_SIZE, msg);
  str_buf_add_str(ctx->body, text);
  if (flags & LOG2_ERRNO) {
    char et[256];
    os_errno_str(eno, et, sizeof et);
    str_safecat2(line, LOG2_TEXT_SIZE, et);
    str_safecat2(line, LOG2_TEXT_SIZE, "\n");
    str_safecat2(msg, LOG2_TEXT_SIZE, et);
    str_safecat2(msg, LOG2_TEXT_SIZE, "\n");
    str_buf_add_str(ctx->body, et);
    str_buf_add_chr(ctx->body, '\n');
  }
  // The sink runs before newlines are completed and gets the message without prefix, but with any
  // errno text.
  log2_bsv_sink_fn sink = g_bsv_sink.load();
  if (sink) sink(flags, tag, file, lineno, func, msg);
  // Returns before the outputs and the exit, in step with crit_exits, which is false for this
  // flag.
  if (flags & LOG2_BSV_ONLY) return 0;
  add_newline(line, LOG2_TEXT_SIZE, ctx->body);
  // The length -1 makes log2_output measure the line, which has just changed.
  return log2_output(ctx, flags, tag, line, -1, ctx->body->data);
}

}  // namespace

int log2_shell_write_plain(log2_ctx *, int, const char *, const char *line, int len) {
  fwrite(line, 1, (size_t)len, stderr);
  fflush(stderr);
  return 0;
}

const log2_outputs *log2_set_outputs(const log2_outputs *outs) {
  // Only the pointer is kept, so the set must stay valid for as long as any thread may log.
  return g_outs.exchange(outs ? outs : &kConsoleOnly);
}

void log2_set_bsv_sink(log2_bsv_sink_fn fn) { g_bsv_sink.store(fn); }

void log2_set_exit_flush(void (*fn)(void)) { g_exit_flush.store(fn); }

log2_ctx *log2_ctx_new(void) {
  void *mem = os_zalloc(sizeof(log2_ctx));
  if (mem == NULL) return NULL;
  log2_ctx *c = new (mem) log2_ctx;
  c->busy.store(0);
  c->owner.store(0);
  c->mutex = mutex_malloc();
  c->body = str_buf_new();
  // One test covers both allocations, so whichever succeeded is released along with the record.
  if (c->mutex == NULL || c->body == NULL) {
    mutex_free(c->mutex);
    str_buf_free(c->body);
    c->~log2_ctx();
    os_free(mem);
    return NULL;
  }
  c->fields = LOG2_DEFAULT_FIELDS;
  c->level = LOG2_DEFAULT_LEVEL;
  c->shell_on = 1;
  c->shell_level = LOG2_DEFAULT_LEVEL;
  str_line_ring_init(&c->history, c->history_buf, sizeof c->history_buf);
  g_log2_conf_state.store(1);
  return c;
}

log2_ctx *log2_ctx_get(log2_ctx *ctx) {
  if (ctx) return ctx;
  log2_ctx *g = g_ctx.load(std::memory_order_acquire);
  if (g) return g;
  // Threads racing for the first use wait here for one creation. If that creation fails, the
  // pointer stays null and is not tried again.
  std::call_once(g_ctx_once, [] { g_ctx.store(log2_ctx_new(), std::memory_order_release); });
  return g_ctx.load(std::memory_order_acquire);
}

int log2_vprintf(log2_ctx *ctx, int flags, const char *tag, const char *file, int lineno, const char *func,
                 const char *fmt, va_list ap) {
  errno_keep keep;
  ctx = log2_ctx_get(ctx);
  if (tag == NULL || tag[0] == 0) tag = "tag";
  if (ctx == NULL || closed(ctx)) {
    if (crit_exits(flags)) crit_exit_fmt(tag, func, fmt, ap);
    return -1;
  }
  // The hook comes before the level filter, the mutex and the crit exit. It therefore also sees
  // messages the level would drop, may run in several threads at once, and a crit given to it
  // returns to the caller.
  if (log2_hook_fn hook = ctx->hook.load()) {
    va_list aq;
    va_copy(aq, ap);
    hook(flags, tag, file, lineno, func, keep.saved, fmt, aq);
    va_end(aq);
    return 0;
  }
  int level = flags & 0xff;
  // A crit that ends the process passes whatever the level says.
  if (level > ctx->level && !crit_exits(flags)) return 0;
  ctx_hold hold(ctx);
  // A message logged by an output or sink while this thread holds the context would clear the body
  // still in use, so it is dropped unless it must end the process.
  if (hold.nested()) {
    if (crit_exits(flags)) crit_exit_fmt(tag, func, fmt, ap);
    return 0;
  }
  hold.take();
  if (closed(ctx)) {  // closed while we waited
    if (crit_exits(flags)) crit_exit_fmt(tag, func, fmt, ap);
    return -1;
  }

  char line[LOG2_TEXT_SIZE];
  char msg[LOG2_TEXT_SIZE];
  line[0] = 0;
  msg[0] = 0;
  str_buf_clear(ctx->body);
  build_prefix(ctx, line, sizeof line, file, lineno, func);

  int result;
  char *full = NULL;  // only when the message is longer than the line buffer
  va_list aq;
  // Formatting uses a copy because a long message needs the arguments a second time below.
  va_copy(aq, ap);
  result = fmt ? vsnprintf(msg, sizeof msg, fmt, aq) : -1;
  va_end(aq);
  const char *text = msg;
  if (result < 0) {
    str_safecopy2(msg, sizeof msg, "!!! vasprintf faild not msg !!!");
    result = -1;
  } else if ((size_t)result >= sizeof msg) {
    // For a message of 10000 characters, msg keeps the first 8191 for the console and full holds
    // all of it for the log file. If the allocation fails, the cut text serves both.
    va_copy(aq, ap);
    if (os_vasprintf(&full, fmt, aq) >= 0) text = full;
    va_end(aq);
  }
  deliver(ctx, flags, tag, file, lineno, func, keep.saved, line, msg, text);
  os_free(full);
  // This is the length of the whole formatted message, even if the console line was cut, or -1 if
  // formatting failed.
  return result;
}

int log2_printf(log2_ctx *ctx, int flags, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(ctx, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int log2_puts(log2_ctx *ctx, int flags, const char *tag, const char *file, int lineno, const char *func,
              const char *text) {
  errno_keep keep;
  ctx = log2_ctx_get(ctx);
  if (tag == NULL || tag[0] == 0) tag = "tag";
  // The text is never used as a format, so per cent signs come out as they are. Unlike
  // log2_vprintf, this path does not call ctx->hook.
  if (text == NULL) text = "";
  if (ctx == NULL || closed(ctx)) {
    if (crit_exits(flags)) crit_exit_raw(tag, func, text);
    return -1;
  }
  int level = flags & 0xff;
  if (level > ctx->level && !crit_exits(flags)) return 0;
  // Same order as in log2_vprintf: test for nesting, take the mutex, then test closed again, as
  // log2_exit may have freed the body during the wait.
  ctx_hold hold(ctx);
  if (hold.nested()) {
    if (crit_exits(flags)) crit_exit_raw(tag, func, text);
    return 0;
  }
  hold.take();
  if (closed(ctx)) {
    if (crit_exits(flags)) crit_exit_raw(tag, func, text);
    return -1;
  }
  char line[LOG2_TEXT_SIZE];
  char msg[LOG2_TEXT_SIZE];
  line[0] = 0;
  str_buf_clear(ctx->body);
  build_prefix(ctx, line, sizeof line, file, lineno, func);
  str_safecopy2(msg, sizeof msg, text);
  deliver(ctx, flags, tag, file, lineno, func, keep.saved, line, msg, text);
  return 0;
}

// Takes no lock itself: deliver calls it with the context held, and a direct caller gets no such
// protection. The level is tested again for those direct calls.
int log2_output(log2_ctx *ctx, int flags, const char *tag, const char *line, int len, const char *body) {
  ctx = log2_ctx_get(ctx);
  if (ctx == NULL || line == NULL) return 0;
  int level = flags & 0xff;
  bool exits = crit_exits(flags);
  if (level > ctx->level && !exits) return 0;
  if (len < 0) len = (int)strlen(line);
  char tagbuf[256];
  str_safecopy2(tagbuf, sizeof tagbuf, tag ? tag : "tag");
  // Both line hooks must be set, or neither is called; they add to the outputs and do not replace
  // them.
  if (ctx->hook_info && ctx->hook_warn) {
    if (level > LOG2_WARN) ctx->hook_info(level, tagbuf, line, len);
    else ctx->hook_warn(level, tagbuf, line, len);
  }
  const log2_outputs *o = g_outs.load();
  // The console shows an exiting crit even when its own level would hide it.
  if (ctx->shell_on && (level <= ctx->shell_level || exits) && o->shell) o->shell(ctx, level, tagbuf, line, len);
  if (ctx->file_on && o->file) {
    // Without a separate body, as from log2_output_str, the file gets the console line.
    const char *b = body ? body : line;
    o->file(ctx, level, tagbuf, b, body ? (int)strlen(b) : len);
  }
  if (ctx->syslog_on && o->syslog) o->syslog(ctx, level, tagbuf, line, len);
  str_line_ring_add(&ctx->history, line);
  // Comes last, so the fatal line has reached the hooks, outputs and history first.
  if (exits) crit_exit(ctx);
  return 0;
}

int log2_output_str(log2_ctx *ctx, int flags, const char *tag, const char *line, int len) {
  return log2_output(ctx, flags, tag, line, len, NULL);
}

int log2_exit(log2_ctx *ctx) {
  log2_ctx *g = g_ctx.load();
  bool global = ctx == NULL || ctx == g;
  if (global) {
    // The exchange lets exactly one caller do the closing; later calls return 0. The flag goes up
    // before the mutex is taken, so threads waiting for it find the logger closed when they get
    // in.
    if (g_closed.exchange(true)) return 0;
    if (g == NULL) return 0;
    ctx = g;
  }
  const log2_outputs *o = g_outs.load();
  // Waits for a message in progress, which still uses the body freed below.
  mutex_lock(ctx->mutex);
  if (o->close) o->close(ctx);
  str_buf_free(ctx->body);
  ctx->body = NULL;
  if (global) {
    if (o->global_exit) o->global_exit();
    os_thread_name_exit();
  }
  mutex_unlock(ctx->mutex);
  if (global) {
    // The global record and its mutex stay: threads that still log see the
    // closed flag (under the mutex too) and return -1 instead of touching
    // freed memory.
    return 0;
  }
  // A private context is freed outright, so no other thread may still be using it or waiting for
  // its mutex.
  mutex_free(ctx->mutex);
  ctx->~log2_ctx();
  os_free(ctx);
  return 0;
}

int log2_set_hook(log2_ctx *ctx, log2_hook_fn hook) {
  ctx = log2_ctx_get(ctx);
  // Passing null removes the hook and brings back normal output.
  if (ctx) ctx->hook = hook;
  return 0;
}

const char *log2_get_last_msg(log2_ctx *ctx) {
  ctx = log2_ctx_get(ctx);
  // This is the live history buffer, not a copy, and it is read without the mutex, so later
  // messages can change the text.
  return ctx ? ctx->history.buf : "";
}

int log2_get_busy(log2_ctx *ctx) {
  ctx = log2_ctx_get(ctx);
  return ctx ? ctx->busy.load() : 0;
}

int log2_set_thread_name(const char *name) { return name ? os_thread_name_set(name) : os_thread_name_del(); }

// *start_ms is both input and output: it enters as a start time and leaves as the elapsed time.
// From 1000 at clock 4500 it becomes 3500, which gives LOG2_WARN as it reaches 3000. Set it anew
// before timing again. A null pointer counts as 0 ms elapsed, and an untimed call leaves it alone.
int log2_level_by_time(int timed, int failed, uint64_t *start_ms, int level, int plain_level) {
  if (!timed) return failed ? LOG2_ERR : plain_level;
  uint64_t now = os_clock_ms();
  uint64_t elapsed = 0;
  if (start_ms) {
    elapsed = now - *start_ms;
    *start_ms = elapsed;
  }
  if (failed) return LOG2_ERR;
  return elapsed >= 3000 ? LOG2_WARN : level;
}

int log2_level_by_result(int condition, int failed, int level_a, int level_b) {
  // A failure outranks the condition.
  if (failed) return LOG2_ERR;
  return condition ? level_a : level_b;
}

int log2_plugin_printf(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                       const char *fmt, ...) {
  (void)eno;
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(NULL, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int log2_plugin_printf_errno(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                             const char *fmt, ...) {
  // log2_vprintf takes the error number from errno on entry, so eno has to be placed there first.
  // It stays in errno after the call.
  if (flags & LOG2_ERRNO) errno = eno;
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(NULL, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

void log2_diag_set(int on) { g_diag.store(on); }
int log2_diag_get(void) { return g_diag.load(); }

int log2_diag_printf(const char *fmt, ...) {
  // Bypasses contexts, levels and outputs, so it depends only on its own switch and still prints
  // after log2_exit.
  if (!g_diag.load()) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s2(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stderr);
  fflush(stderr);
  return 0;
}
