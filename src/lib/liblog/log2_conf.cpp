// Logger configuration.
#include "liblog/log2_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Turns INI settings and control codes into the state of a log2_ctx. log2_init_imp picks a
// context, reads keys from one section and passes the values to log2_ioctl or, for the file mode,
// straight to a hook. log2_ioctl stores levels, prefix fields, line hooks and on/off switches
// itself, and hands file, syslog and bsv work to the hook table in g_ctl. The level is atomic; the
// other context fields set here are written under the context's mutex. The getters read the
// context and the same hooks back.
pl_idname g_level_names[] = {{8, "verb"}, {7, "dbg"}, {6, "info"}, {5, "noti"}, {4, "warn"}, {3, "err"}, {2, "crit"}};
pl_idname g_prefix_names[] = {{8, "VERB"}, {7, "DEBUG"}, {6, "INFO"}, {5, "NOTI"},
                              {4, "WARN"}, {3, "ERROR"}, {2, "CRIT"}};
// Levels share names here (5 and 4 are both "warning"), so this table serves only the way from
// level to name.
pl_idname g_syslog_names[] = {{8, "debug"}, {7, "debug"},   {6, "info"}, {5, "warning"},
                              {4, "warning"}, {3, "error"}, {2, "error"}};
// Must equal the entry count of each of the three tables, because the sorts and the sorted lookups
// run over this many.
constexpr int kNames = 7;
std::once_flag g_names_once;

// Null until an output set is installed, so each use tests both the table and the slot it needs.
// Only the pointer is kept: the table must outlive its installation.
std::atomic<const log2_out_ctl *> g_ctl{nullptr};

#define DIAG(...) log2_diag_printf(__VA_ARGS__)

const log2_out_ctl *ctl() { return g_ctl.load(); }

// Returns -1 so that a control can report a missing hook and fail in one statement.
int no_output(const char *what) {
  DIAG("%s: no such log output here\n", what);
  return -1;
}

void set_shell_level(log2_ctx *ctx, int level) {
  mutex_lock(ctx->mutex);
  ctx->shell_level = level;
  mutex_unlock(ctx->mutex);
}

// The base name of a trim pattern must say more than "any name": names made
// of variables alone ("$X", "${X}.log") would match every file there.
bool trim_pattern_ok(const char *base) {
  // Collects the literal characters: "app_?*.log" leaves "app_.log", then "app_" without the
  // extension, and passes; "?*.log" leaves ".log", then nothing, and is refused.
  std::string rest;
  for (const char *p = base; *p; p++) {
    if (p[0] == '?' && p[1] == '*') {
      p++;
      continue;
    }
    if (*p == '*' || *p == '?') continue;
    rest += *p;
  }
  // Only the last extension is dropped, as it does not tell one program's files from another's.
  size_t dot = rest.rfind('.');
  if (dot != std::string::npos) rest.erase(dot);
  // Punctuation alone does not count as a fixed part: "?*-?*.log" comes down to "-" and is
  // refused.
  for (char c : rest)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return false;
}

// The result points into path, and is an empty string when path ends in a separator.
const char *base_of(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

// A relative dir is taken from the executable's directory, not from the working directory.
int set_dir(log2_ctx *ctx, const char *dir) {
  if (!dir) return -1;
  char path[4096];
  if (dir[0] == '/') {
    // The length is tested as well as the copy's result, so a name of 4096 bytes or more is
    // refused instead of being used cut short.
    if (str_safecopy2(path, sizeof path, dir) < 0 || strlen(dir) >= sizeof path) return -1;
  } else {
    char exe[4096];
    if (os_exe_get_dir(exe, sizeof exe) < 0) exe[0] = 0;
    // No separator is added between the two parts, so the join relies on exe ending in one.
    if (str_sprintf_s2(path, sizeof path, "%s%s", exe, dir) < 0 || strlen(exe) + strlen(dir) >= sizeof path) return -1;
  }
  if (os_mkdirs(path) < 0) DIAG("os_mkdirs %s failed\n", path);
  const log2_out_ctl *c = ctl();
  if (!c || !c->file_set_dir) return no_output("file_dir");
  return c->file_set_dir(ctx, path) < 0 ? -1 : 0;
}

// Runs one trim now and stores nothing, so the limit has to be given again for a later trim. A
// keep of 1 or less means no trimming.
int trim_files(log2_ctx *ctx, int keep) {
  if (keep <= 1) return 0;
  const log2_out_ctl *c = ctl();
  if (!c || !c->file_get_dir || !c->file_get_pattern) return no_output("max_num_file");
  const char *dir = c->file_get_dir(ctx);
  const char *pattern = c->file_get_pattern(ctx);
  // With no directory set or no file name given yet there is nothing to match, which is not an
  // error.
  if (!dir || !dir[0] || !pattern || !pattern[0]) return 0;
  // The pattern may begin with the directory, which os_dir_trim_files gets separately, so only the
  // last part is matched.
  const char *base = base_of(pattern);
  if (!trim_pattern_ok(base)) {
    fprintf(stderr, "log file name [%s] has no fixed part: old log files are not removed; put a fixed word in the name\n",
            base);
    return -1;
  }
  return os_dir_trim_files(dir, base, keep) < 0 ? -1 : 0;
}

}  // namespace

// The swap hands back the previous table, which lets a caller restore it, as log_outputs_init does
// when one was already installed.
const log2_out_ctl *log2_set_out_ctl(const log2_out_ctl *c) { return g_ctl.exchange(c); }

// The tables are written from high to low id and must be sorted before pl_id2name_sorted uses
// them. call_once makes threads that arrive during the first sort wait for its end.
void log2_names_init(void) {
  std::call_once(g_names_once, [] {
    pl_idname_sort(g_level_names, kNames);
    pl_idname_sort(g_prefix_names, kNames);
    pl_idname_sort(g_syslog_names, kNames);
  });
}

// The match is exact and case-sensitive: "warn" gives 4, while "WARN" or "4" gives -1 with a
// message. NULL gives -1 silently.
int log_level_2_int(const char *name) {
  if (!name) return -1;
  for (const pl_idname &n : g_level_names)
    if (strcmp(n.name, name) == 0) return n.id;
  fprintf(stderr, "error: invalid level [%s]\n", name);
  return -1;
}

// Takes the printed prefixes, not the level names: "DEBUG" gives 7, but "dbg" gives -1.
int log_prefix_2_int(const char *name) {
  if (!name) return -1;
  for (const pl_idname &n : g_prefix_names)
    if (strcmp(n.name, name) == 0) return n.id;
  fprintf(stderr, "error: invalid prefix [%s]\n", name);
  return -1;
}

const char *log_level_2_str(int level) {
  log2_names_init();
  return pl_id2name_sorted(level, g_level_names, kNames);
}
const char *log_prefix_2_str(int level) {
  log2_names_init();
  return pl_id2name_sorted(level, g_prefix_names, kNames);
}
const char *log_level_2_syslog_str(int level) {
  log2_names_init();
  return pl_id2name_sorted(level, g_syslog_names, kNames);
}

// Starts from colour alone, which is also the result for NULL or empty text, and applies the tags
// from left to right. Order matters: "time|time_ms" ends with only the millisecond bit of the two,
// "time_ms|time" with both. Unknown tags are reported and skipped.
int log_flags_2_int(const char *text) {
  int bits = LOG2_F_COLOUR;
  const char *p = text ? text : "";
  while (*p) {
    const char *e = strchr(p, '|');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    std::string w(p, n);
    // Empty pieces, as in "time||tid", are passed over without a message.
    if (!w.empty()) {
      if (w == "no_colour") bits &= ~LOG2_F_COLOUR;
      else if (w == "time") bits |= LOG2_F_TIME;
      else if (w == "time_ms") bits = (bits & ~LOG2_F_TIME) | LOG2_F_TIME_MS;
      else if (w == "func") bits |= LOG2_F_FUNC;
      else if (w == "tid") bits |= LOG2_F_TID;
      else if (w == "tid_name") bits |= LOG2_F_TID_NAME;
      else if (w == "file") bits |= LOG2_F_FILE | LOG2_F_FILE_BASE;
      else fprintf(stderr, "Invalid tags: [%s]\n", w.c_str());
    }
    if (!e) break;
    p = e + 1;
  }
  DIAG("log_flags_2_int=%s 0x%x\n", text ? text : "", bits);
  return bits;
}

const char *log2_level_names_str(void) { return "verb|dbg|info|noti|warn|err|crit"; }

// The text is built once in a static buffer shared by all callers, so it must not be freed or
// changed. Its numbers are written out apart from g_level_names, and both places must agree.
const char *log2_level_help_str(void) {
  static char buf[128];
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(buf, sizeof buf, "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog.crit=%d", 8,
             7, 6, 5, 4, 3, 2);
  });
  return buf;
}

int log2_ioctl(log2_ctx *ctx, int code, intptr_t value, int size) {
  ctx = log2_ctx_get(ctx);
  if (!ctx) return -1;
  // Loaded once, so that the null tests and the hook calls in this switch use the same table even
  // if another thread installs a new one meanwhile.
  const log2_out_ctl *c = ctl();
  const char *text = (const char *)value;
  switch (code) {
    case LOG2_SET_LEVEL:
      ctx->level = (int)value;
      return 0;
    case LOG2_SET_FLAGS:
      mutex_lock(ctx->mutex);
      ctx->fields = (int)value;
      mutex_unlock(ctx->mutex);
      return 0;
    case LOG2_SET_LEVEL_STR:
      // An unknown name silences the context; a crit still ends the process.
      ctx->level = log_level_2_int(text);
      return 0;
    case LOG2_SET_SHELL_LEVEL_STR:
      set_shell_level(ctx, log_level_2_int(text));
      return 0;
    case LOG2_SET_FLAGS_STR: {
      // Parsed before locking, so the mutex is not held while messages are printed.
      int bits = log_flags_2_int(text);
      mutex_lock(ctx->mutex);
      ctx->fields = bits;
      mutex_unlock(ctx->mutex);
      return 0;
    }
    case LOG2_SET_HOOK_INFO:
      mutex_lock(ctx->mutex);
      ctx->hook_info = (log2_line_hook_fn)value;
      mutex_unlock(ctx->mutex);
      return 0;
    case LOG2_SET_HOOK_WARN:
      mutex_lock(ctx->mutex);
      ctx->hook_warn = (log2_line_hook_fn)value;
      mutex_unlock(ctx->mutex);
      return 0;
    case LOG2_GET_LEVEL:
      // value is the address of an int here, and size must say that at least 4 bytes are there. No
      // other code looks at size.
      if (size < 4 || !value) return -1;
      *(int *)value = ctx->level;
      return 0;
    case LOG2_FILE_OPEN:
      if (!text) return -1;
      if (!c || !c->file_open) return no_output("file");
      // Called without the context's mutex: the file hook in logfile.cpp takes it itself.
      return c->file_open(ctx, text);
    case LOG2_FILE_DIR:
      return set_dir(ctx, text);
    case LOG2_FILE_MAX_SIZE:
      if (!c || !c->file_set_max_size) return no_output("file_size");
      // Limited while still intptr_t, before the cast to int could wrap: 500 or a negative value
      // becomes 1024, and anything above 0x7fffffff becomes 0x7fffffff.
      c->file_set_max_size(ctx, value < 1024 ? 1024 : value > 0x7fffffff ? 0x7fffffff : (int)value);
      return 0;
    case LOG2_FILE_MAX_NUM:
      trim_files(ctx, (int)value);
      return 0;
    case LOG2_FILE_KEY: {
      if (!text) return -1;
      char key[128];
      str_safecopy2(key, sizeof key, text);
      int r = c && c->file_set_key ? c->file_set_key(ctx, key) : no_output("key");
      memset(key, 0, sizeof key);
      return r < 0 ? -1 : 0;
    }
    case LOG2_BSV_OPEN:
      if (!text) return -1;
      if (!c || !c->bsv_open) return no_output("bsvlog");
      return c->bsv_open(ctx, text);
    case LOG2_SYSLOG_OPEN:
      if (!text) return -1;
      if (!c || !c->syslog_open) return no_output("syslog");
      return c->syslog_open(ctx, text);
    case LOG2_SHELL_ENABLE:
      mutex_lock(ctx->mutex);
      // Only the low byte counts: 1 switches on, but 256 is stored as 0.
      ctx->shell_on = (uint8_t)(value & 0xff);
      mutex_unlock(ctx->mutex);
      return 0;
    case LOG2_FILE_ENABLE:
      mutex_lock(ctx->mutex);
      ctx->file_on = (uint8_t)(value & 0xff);
      mutex_unlock(ctx->mutex);
      return 0;
    case LOG2_SYSLOG_ENABLE:
      mutex_lock(ctx->mutex);
      ctx->syslog_on = (uint8_t)(value & 0xff);
      mutex_unlock(ctx->mutex);
      return 0;
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

log2_ctx *log2_init(const char *ini_path, const char *name) { return log2_init_imp("ini_file", ini_path, name); }
log2_ctx *log2_init_str(const char *ini_text, const char *name) { return log2_init_imp("ini_str", ini_text, name); }

// When the path cannot be built, this falls back to an init without configuration, so the caller
// still gets a context.
log2_ctx *log2_init_exe_dir(const char *file_name) {
  char dir[4096], path[8192];
  if (!file_name || os_exe_get_dir(dir, sizeof dir) < 0) return log2_init(nullptr, nullptr);
  if (str_sprintf_s(path, sizeof path, "%s%s", dir, file_name) < 0) return log2_init(nullptr, nullptr);
  return log2_init(path, nullptr);
}

log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name) {
  // Read first, so that the messages of this very call are shown. A value of 0 or a non-number
  // leaves diagnostics as they are.
  const char *dbg = getenv("QX_LOG_DBG");
  if (dbg && atoi(dbg) != 0) log2_diag_set(1);

  log2_ctx *ctx;
  // In state 0 or 1 the global context is configured and the state becomes 2. A call that finds 2
  // makes a new context, so it does not overwrite the settings the previous init made.
  uint8_t state = g_log2_conf_state.load();
  if (state == 0 || state == 1) {
    ctx = log2_ctx_get(nullptr);
    g_log2_conf_state.store(2);
  } else {
    ctx = log2_ctx_new();  // sets the state back to 1
    if (!ctx) ctx = log2_ctx_get(nullptr);
  }
  // An INI text may hold the log-file key: only its size is shown.
  if (conf && type && strcmp(type, "ini_str") == 0) DIAG("conf=[text of %zu bytes]\n", strlen(conf));
  else DIAG("conf=[%s]\n", conf ? conf : "(null)");
  if (!conf || !ctx) return ctx;

  conf_handle *store = nullptr;
  if (type && strcmp(type, "ini_file") == 0) {
    store = conf_load(conf);
    if (!store) DIAG("conf_load [%s] failed\n", conf);
  } else if (type && strcmp(type, "ini_str") == 0) {
    store = conf_load_str(conf, 0);
    if (!store) DIAG("conf_load_str [%s] failed\n", conf);
  } else {
    DIAG("type [%s] error\n", type ? type : "(null)");
  }
  // A configuration that cannot be loaded does not fail the init: the context comes back with the
  // settings it had.
  if (!store) return ctx;

  // The name "net" selects "log_net"; an empty or NULL name selects "log". Keys absent from a
  // named section are not looked up in "log".
  char section[300];
  if (name && name[0]) str_sprintf_s2(section, 256, "log_%s", name);
  else str_safecopy2(section, sizeof section, "log");

  // The default is empty text, so the v[0] tests below leave a setting alone when its key is
  // absent or empty.
  auto get = [&](const char *key) { return conf_get_str(store, section, key, ""); };
  const char *v;

  v = get("debug");
  DIAG("log.debug=%s\n", v);
  if (strcmp(v, "1") == 0) log2_diag_set(1);

  v = get("level");
  DIAG("log.level=%s\n", v);
  // Sets the context level only; the separate shell level keeps its value.
  if (v[0]) log2_ioctl(ctx, LOG2_SET_LEVEL_STR, (intptr_t)v, 0);

  v = get("flags");
  DIAG("log.flags=%s\n", v);
  if (v[0]) log2_ioctl(ctx, LOG2_SET_FLAGS_STR, (intptr_t)v, 0);

  // Targets may carry a user and password: only their display forms.
  char shown[URL_TEXT_SIZE];
  v = get("syslog");
  DIAG("log.syslog=%s\n", v[0] ? url_safe_hide_fmt(v, shown) : v);
  if (v[0]) {
    log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)v, 0);
    log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, 1, 0);
  }

  v = get("bsvlog");
  DIAG("log.bsvlog=%s\n", v[0] ? url_safe_hide_fmt(v, shown) : v);
  if (v[0]) log2_ioctl(ctx, LOG2_BSV_OPEN, (intptr_t)v, 0);

  // Directory and mode must precede "file": log_file_open joins a relative name to the directory
  // and opens at once in the current mode. Set afterwards, they would act only on a later open.
  v = get("file_dir");
  DIAG("log.file_dir=%s\n", v);
  if (v[0]) log2_ioctl(ctx, LOG2_FILE_DIR, (intptr_t)v, 0);

  v = get("file_mode");
  if (v[0]) {
    if (strcmp(v, "a") == 0 || strcmp(v, "w") == 0) {
      // The mode has no control code, so its hook is called directly.
      const log2_out_ctl *c = ctl();
      if (c && c->file_set_mode) c->file_set_mode(ctx, v);
      else no_output("file_mode");
    } else {
      DIAG("mode %s err\n", v);
    }
  }

  v = get("file");
  DIAG("log.file=%s\n", v);
  if (v[0]) {
    log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)v, 0);
    log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  }

  v = get("max_num_file");
  DIAG("log.max_num_file=%s\n", v);
  // Comes after "file", because opening the file is what fills in the pattern trim_files matches.
  if (v[0]) log2_ioctl(ctx, LOG2_FILE_MAX_NUM, str_atoi(v), 0);

  v = get("key");
  DIAG("log.key=\n");
  if (v[0]) log2_ioctl(ctx, LOG2_FILE_KEY, (intptr_t)v, 0);

  v = get("file_size");
  DIAG("log.file_size=%s\n", v);
  if (v[0]) {
    uint64_t n = str_atosize(v);
    // Stricter than the control, which raises small sizes to 1024: below 2048 the size is refused
    // with a warning and the current limit stays. Large values are cut while unsigned, since a
    // huge one could turn negative as intptr_t and end up as 1024.
    if (n >= 2048) {
      log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, (intptr_t)(n > 0x7fffffff ? 0x7fffffff : n), 0);
    } else {
      log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__, "log2_ioctl log.file_size=%d (must>=%d error)\n",
                  (int)n, 2048);
    }
  }

  conf_close(store);
  return ctx;
}

// Sets both levels, and returns the argument even when there is no context.
int log2_set_level(log2_ctx *ctx, int level) {
  ctx = log2_ctx_get(ctx);
  if (!ctx) return level;
  ctx->level = level;
  set_shell_level(ctx, level);
  return level;
}

int log2_set_level_str(log2_ctx *ctx, const char *name) {
  int level = log_level_2_int(name);
  // Checked before anything is stored, whereas LOG2_SET_LEVEL_STR stores the -1 of an unknown
  // name.
  if (level < 0) return -1;
  log2_set_level(ctx, level);
  return 0;
}

int log2_set_flags_str(log2_ctx *ctx, const char *tags) { return log2_ioctl(ctx, LOG2_SET_FLAGS_STR, (intptr_t)tags, 0); }

int log2_get_level(log2_ctx *ctx) {
  ctx = log2_ctx_get(ctx);
  return ctx ? ctx->level.load() : -1;
}

const char *log2_get_level_name(log2_ctx *ctx) { return log_level_2_str(log2_get_level(ctx)); }

int log2_file_open(log2_ctx *ctx, const char *name) {
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)name, 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  return 0;
}

const char *log2_get_file_path(log2_ctx *ctx) {
  const log2_out_ctl *c = ctl();
  const char *p = c && c->file_get_path ? c->file_get_path(log2_ctx_get(ctx)) : nullptr;
  return p ? p : "";
}

int log2_get_file_fd(log2_ctx *ctx) {
  const log2_out_ctl *c = ctl();
  return c && c->file_get_fd ? c->file_get_fd(log2_ctx_get(ctx)) : -1;
}

// The texts are borrowed from the outputs, so the snapshot should be used before a target is
// reopened or closed. Missing hooks give empty texts and a default size.
int log2_get_info(log2_ctx *ctx, log2_info *info) {
  ctx = log2_ctx_get(ctx);
  if (!ctx || !info) return -1;
  const log2_out_ctl *c = ctl();
  info->level = ctx->level;
  info->fields = ctx->fields;
  info->shell_on = ctx->shell_on;
  info->file_on = ctx->file_on;
  info->file_path = log2_get_file_path(ctx);
  info->file_max_size = c && c->file_get_max_size ? c->file_get_max_size(ctx) : 0x200000;
  info->syslog_on = ctx->syslog_on;
  const char *s = c && c->syslog_get_url ? c->syslog_get_url(ctx) : nullptr;
  const char *b = c && c->bsv_get_url ? c->bsv_get_url(ctx) : nullptr;
  info->syslog_url = s ? s : "";
  info->bsv_url = b ? b : "";
  return 0;
}

char *log2_get_info_str(log2_ctx *ctx) {
  log2_info in;
  if (log2_get_info(ctx, &in) < 0) return nullptr;
  str_buf *b = str_buf_new();
  if (!b) return nullptr;
  char q1[8200], q2[8200], q3[8200];
  // The output targets in their display forms: no user or password.
  char s1[URL_TEXT_SIZE], s2[URL_TEXT_SIZE];
  // Replaces only the pointer in the local snapshot; the target keeps its own text.
  if (in.syslog_url[0]) in.syslog_url = url_safe_hide_fmt(in.syslog_url, s1);
  if (in.bsv_url[0]) in.bsv_url = url_safe_hide_fmt(in.bsv_url, s2);
  str_buf_printf(b,
                 "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                 "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\nlog_bsvlog_url=%s\n",
                 log_level_2_str(in.level), in.shell_on, in.file_on, str_quote_sq(in.file_path, q1, sizeof q1),
                 in.file_max_size, in.syslog_on, str_quote_sq(in.syslog_url, q2, sizeof q2),
                 str_quote_sq(in.bsv_url, q3, sizeof q3));
  return str_buf_detach_dup(b);  // frees the record
}
