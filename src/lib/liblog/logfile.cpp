// Console and log-file outputs, and the plugging of all outputs into the core.
#include "liblog/logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2_conf.h"
#include "liblog/logbsv.h"
#include "liblog/lognet.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

#define DIAG(...) log2_diag_printf(__VA_ARGS__)

namespace {

// Holds a context for a control call the way a log call does, so that a log
// call made underneath (the bsv and pcap code logs) is dropped, not deadlocked.
struct ctl_hold {
  log2_ctx *ctx;
  explicit ctl_hold(log2_ctx *c) : ctx(c) {
    mutex_lock(ctx->mutex);
    ctx->busy.fetch_add(1);
    ctx->owner.store(os_gettid());
  }
  ~ctl_hold() {
    ctx->owner.store(0);
    ctx->busy.fetch_sub(1);
    mutex_unlock(ctx->mutex);
  }
  ctl_hold(const ctl_hold &) = delete;
  ctl_hold &operator=(const ctl_hold &) = delete;
};

template <class T>
T *make_target() {
  void *m = os_zalloc(sizeof(T));
  return m ? new (m) T : nullptr;
}

log_file_target *file_t(log2_ctx *ctx) {
  if (!ctx->file_target) {
    auto *t = make_target<log_file_target>();
    if (!t) return nullptr;
    log_file_target_init(t);
    ctx->file_target = t;
  }
  return static_cast<log_file_target *>(ctx->file_target);
}

log_net_target *net_t(log2_ctx *ctx) {
  if (!ctx->net_target) {
    auto *t = make_target<log_net_target>();
    if (!t) return nullptr;
    log_net_target_init(t, ctx);
    ctx->net_target = t;
  }
  return static_cast<log_net_target *>(ctx->net_target);
}

log_bsv_target *bsv_t(log2_ctx *ctx) {
  if (!ctx->bsv_target) ctx->bsv_target = log_bsv_target_new();
  return static_cast<log_bsv_target *>(ctx->bsv_target);
}

// ---- output hooks ----

int out_file(log2_ctx *ctx, int level, const char *tag, const char *text, int len) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? log_file_write(t, level, tag, text, len) : 0;
}

int out_syslog(log2_ctx *ctx, int level, const char *tag, const char *text, int len) {
  auto *t = static_cast<log_net_target *>(ctx->net_target);
  return t ? log_net_write(t, level, tag, text, len) : 0;
}

void out_flush(log2_ctx *ctx) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  if (t && t->f) qxfile_flush(t->f);
}

// From log2_exit, under the context mutex: bsv UDP, then syslog, then the file.
void out_close(log2_ctx *ctx) {
  if (auto *b = static_cast<log_bsv_target *>(ctx->bsv_target)) {
    log_bsv_target_free(b);
    ctx->bsv_target = nullptr;
  }
  if (auto *n = static_cast<log_net_target *>(ctx->net_target)) {
    log_net_close(n);
    n->~log_net_target();
    os_free(n);
    ctx->net_target = nullptr;
  }
  if (auto *f = static_cast<log_file_target *>(ctx->file_target)) {
    log_file_close(f);
    f->~log_file_target();
    os_free(f);
    ctx->file_target = nullptr;
  }
}

void out_global_exit() {
  const log_bsv_bridge *b = log_get_bsv_bridge();
  if (b && b->channels_exit) b->channels_exit();
}

const log2_outputs kOutputs = {log_shell_write, out_file, out_syslog, out_flush, out_close, out_global_exit};

// ---- control hooks ----

int c_file_open(log2_ctx *ctx, const char *name) {
  if (!name) return -1;
  ctl_hold h(ctx);
  auto *t = file_t(ctx);
  return t ? log_file_open(t, name) : -1;
}
int c_file_dir(log2_ctx *ctx, const char *dir) {
  ctl_hold h(ctx);
  auto *t = file_t(ctx);
  return t ? log_file_set_dir(t, dir) : -1;
}
int c_file_mode(log2_ctx *ctx, const char *mode) {
  ctl_hold h(ctx);
  auto *t = file_t(ctx);
  return t ? log_file_set_mode(t, mode) : -1;
}
int c_file_max(log2_ctx *ctx, int bytes) {
  ctl_hold h(ctx);
  auto *t = file_t(ctx);
  return t ? log_file_set_max_size(t, bytes) : -1;
}
int c_file_key(log2_ctx *ctx, const char *key) {
  ctl_hold h(ctx);
  auto *t = file_t(ctx);
  return t ? log_file_set_key(t, key) : -1;
}
const char *c_file_path(log2_ctx *ctx) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? t->path : "";
}
const char *c_file_get_dir(log2_ctx *ctx) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? t->dir : "";
}
const char *c_file_pattern(log2_ctx *ctx) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? t->pattern : "";
}
int c_file_get_max(log2_ctx *ctx) {
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? t->max_size : LOG_FILE_DEFAULT_MAX;
}
int c_file_fd(log2_ctx *ctx) {
  ctl_hold h(ctx);
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  return t ? log_file_get_fd(t) : -1;
}
int c_bsv_open(log2_ctx *ctx, const char *url) {
  int r;
  {
    ctl_hold h(ctx);
    auto *t = bsv_t(ctx);
    r = t ? log_bsv_udp_open(t, url) : -1;
  }
  return r;
}
const char *c_bsv_url(log2_ctx *ctx) {
  auto *t = static_cast<log_bsv_target *>(ctx->bsv_target);
  return t ? t->url : "";
}
int c_syslog_open(log2_ctx *ctx, const char *url) {
  ctl_hold h(ctx);
  auto *t = net_t(ctx);
  return t ? log_net_open(t, url) : -1;
}
const char *c_syslog_url(log2_ctx *ctx) {
  auto *t = static_cast<log_net_target *>(ctx->net_target);
  return t ? t->url : "";
}

const log2_out_ctl kCtl = {c_file_open,   c_file_dir,  c_file_mode, c_file_max,    c_file_key,
                           c_file_path,   c_file_get_dir, c_file_pattern, c_file_get_max, c_file_fd,
                           c_bsv_open,    c_bsv_url,   c_syslog_open, c_syslog_url};

// ---- log file ----

bool ends_with(const char *s, const char *suffix) {
  size_t a = strlen(s), b = strlen(suffix);
  return a >= b && memcmp(s + a - b, suffix, b) == 0;
}

// A log goes into a regular file (or a new one) only: a disk, a terminal or
// a pipe named as the log by mistake is never written. Checked before the
// open (a FIFO would block it, "w" would reach the device) and again on the
// open descriptor. *refused tells that case from a failed open.
VFILE *open_keyed(const char *path, const char *mode, const char *key, struct stat *id = nullptr,
                  bool *refused = nullptr) {
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (refused) *refused = true;
    return nullptr;
  }
  VFILE *f = qxfile_open_share(path, mode, 32);
  if (!f) return nullptr;
  int fd = qxfile_fileno(f);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    qxfile_close(f);
    if (refused) *refused = true;
    return nullptr;
  }
  if (id) *id = st;
  if (key && key[0] && qxfile_crypt_attach(f, "", key) < 0) {
    // A log that should be enciphered is never written in the clear.
    qxfile_close(f);
    DIAG("log file [%s]: the cipher for its key could not be attached\n", path);
    return nullptr;
  }
  return f;
}

void say_not_regular(const char *path) {
  fprintf(stderr, "log file [%s]: not a regular file; nothing is logged to it\n", path);
}

// (Re)opens the target's path; a path that names no regular file is
// dropped, so that output goes quiet after one message.
bool target_open(log_file_target *t, const char *mode) {
  if (t->f) {
    qxfile_close(t->f);
    t->f = nullptr;
  }
  bool refused = false;
  struct stat st;
  t->f = open_keyed(t->path, mode, t->key, &st, &refused);
  if (refused) {
    say_not_regular(t->path);
    t->path[0] = 0;
    return false;
  }
  if (!t->f) return false;
  t->dev = (uint64_t)st.st_dev;
  t->ino = (uint64_t)st.st_ino;
  return true;
}

// Writers of one log (other processes, other contexts) lock it around a line
// and the cap rule, so that no line goes to a file that is being replaced.
// The wait is bounded: a holder that never lets go must not stall us.
bool lock_fd(int fd) {
  for (int i = 0; i < 2000; i++) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    usleep(1000);
  }
  return false;
}

struct file_lock {
  int fd = -1;
  void take(int f) {
    release();
    if (f >= 0 && lock_fd(f)) fd = f;
  }
  // Before the descriptor is closed (closing would let go too, but a reused
  // number must never be unlocked by us).
  void release() {
    if (fd >= 0) flock(fd, LOCK_UN);
    fd = -1;
  }
  ~file_lock() { release(); }
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The cap rule with the lock on the file held by the caller.
int keep_tail_locked(const char *path, int64_t max_size, const char *key) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (st.st_size < max_size) return 0;
  int64_t keep = max_size / 2;
  if (keep <= 0) keep = 1;
  VFILE *in = open_keyed(path, "rb", key);
  if (!in) return -1;
  std::vector<char> tail((size_t)keep);
  // Through the cipher: the kept bytes are plain here and enciphered again
  // at their new positions below.
  bool ok = qxfile_seek(in, st.st_size - keep, SEEK_SET) == 0 &&
            qxfile_read(tail.data(), 1, tail.size(), in) == tail.size();
  qxfile_close(in);
  if (!ok) {
    fprintf(stderr, "log file [%s]: its tail could not be read; the file is left as it is\n", path);
    return -1;
  }
  const char *nl = (const char *)memchr(tail.data(), '\n', tail.size());
  size_t from = nl ? (size_t)(nl - tail.data()) + 1 : 1;
  if (from > tail.size()) from = tail.size();
  const char *keep_p = tail.data() + from;
  size_t keep_n = tail.size() - from;
  // A replacement by rename is atomic, but it would turn a link into a plain
  // file and cut the other names of the file off: those are rewritten in place.
  struct stat lst;
  bool in_place = lstat(path, &lst) != 0 || S_ISLNK(lst.st_mode) || st.st_nlink > 1;
  if (!in_place) {
    std::string tmp = std::string(path) + ".cut-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
      // A directory that takes no new files: the cap still holds.
      in_place = true;
    } else {
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not ours to give away: the file stays ours, with the log's mode.
      }
      fchmod(fd, st.st_mode & 07777);
      close(fd);
      VFILE *out = open_keyed(tmp.c_str(), "wb", key);
      ok = out && qxfile_write(keep_p, 1, keep_n, out) == keep_n && qxfile_flush(out) == 0 && !qxfile_error(out);
      if (out && qxfile_close(out) != 0) ok = false;
      if (ok && rename(tmp.c_str(), path) == 0) return 1;
      unlink(tmp.c_str());
      in_place = true;
    }
  }
  VFILE *io = open_keyed(path, "r+b", key);
  ok = io && qxfile_seek(io, 0, SEEK_SET) == 0 && qxfile_write(keep_p, 1, keep_n, io) == keep_n &&
       qxfile_flush(io) == 0 && !qxfile_error(io) && ftruncate(qxfile_fileno(io), (off_t)keep_n) == 0;
  if (io && qxfile_close(io) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "log file [%s]: its tail could not be written back (%s); the file may hold less than its tail\n",
            path, strerror(errno));
    return -1;
  }
  return 1;
}

int pcap_hook(int, const void *rec, int len, void *user) {
  auto *t = static_cast<log_file_target *>(user);
  const log_bsv_bridge *b = log_get_bsv_bridge();
  if (!b || !t->pcap) return -1;
  b->pcap_write(t->pcap, rec, len);
  b->pcap_set_fsize(t->pcap, t->max_size);
  b->pcap_flush(t->pcap);
  return 0;
}

}  // namespace

int log_outputs_init(void) {
  // Once per process, and only where a program (or a test) has not put its
  // own outputs in place already.
  static std::once_flag once;
  std::call_once(once, [] {
    const log2_outputs *prev = log2_set_outputs(&kOutputs);
    bool plain = prev && prev->shell == log2_shell_write_plain && !prev->file && !prev->syslog && !prev->close;
    if (!plain) log2_set_outputs(prev);
    if (const log2_out_ctl *c = log2_set_out_ctl(&kCtl)) log2_set_out_ctl(c);
  });
  return 0;
}

int log_level_color(int level) {
  switch (level) {
    case LOG2_CRIT: return 9;
    case LOG2_ERR: return 8;
    case LOG2_WARN: return 7;
    case LOG2_NOTI: return 2;
    case LOG2_INFO: return 0;
    case LOG2_DBG: return 5;
    case LOG2_VERB: return 3;
    default: return 0;
  }
}

int log_shell_write(log2_ctx *ctx, int level, const char *, const char *line, int len) {
  if (!line) return 0;
  if (len < 0) len = (int)strlen(line);
  int idx = log_level_color(level);
  // One stdio call per line, so that lines of other printers do not cut in.
  if ((ctx->fields & LOG2_F_COLOUR) && idx != 0 && os_color_on(stderr))
    fprintf(stderr, "%s%.*s%s", os_color_code(idx), len, line, OS_COLOR_END);
  else
    fwrite(line, 1, (size_t)len, stderr);
  fflush(stderr);
  return 0;
}

void log_file_target_init(log_file_target *t) {
  memset(t, 0, sizeof *t);
  t->mode[0] = 'w';
  t->max_size = LOG_FILE_DEFAULT_MAX;
  t->kind = LOG_FILE_KIND_TEXT;
}

int log_file_close(log_file_target *t) {
  if (t->f) {
    qxfile_close(t->f);
    t->f = nullptr;
  }
  if (t->pcap) {
    const log_bsv_bridge *b = log_get_bsv_bridge();
    if (b) {
      b->set_file_hook(nullptr, nullptr);
      b->pcap_close(t->pcap);
    }
    t->pcap = nullptr;
  }
  t->path[0] = 0;
  return 0;
}

int log_file_open(log_file_target *t, const char *name) {
  if (!name) return -1;
  log_file_close(t);
  t->kind = LOG_FILE_KIND_TEXT;
  char exp[LOG_FILE_PATH_SIZE], joined[LOG_FILE_PATH_SIZE], full[LOG_FILE_PATH_SIZE];
  if (!str_expand_vars_buf(name, exp, sizeof exp)) str_safecopy2(exp, sizeof exp, name);
  if (!str_expand_vars_glob_buf(name, t->pattern, sizeof t->pattern)) str_safecopy2(t->pattern, sizeof t->pattern, name);
  if (!path_is_absolute(exp) && exp[0] != '~' && t->dir[0]) {
    if (str_sprintf_s2(joined, sizeof joined, "%s%c%s", t->dir, '/', exp) < 0) return -1;
    char pj[LOG_FILE_PATH_SIZE];
    if (str_sprintf_s2(pj, sizeof pj, "%s%c%s", t->dir, '/', t->pattern) >= 0)
      str_safecopy2(t->pattern, sizeof t->pattern, pj);
  } else {
    str_safecopy2(joined, sizeof joined, exp);
  }
  if (!path_get_full(joined, nullptr, full, sizeof full) || !full[0]) {
    DIAG("log file name [%s] cannot be made absolute\n", joined);
    return -1;
  }
  DIAG("log_file_path=[%s] buf=[%s]\n", full, exp);
  struct stat st;
  if (stat(full, &st) == 0 && !S_ISREG(st.st_mode)) {
    say_not_regular(full);
    return -1;
  }
  if (ends_with(full, ".pcap")) {
    const log_bsv_bridge *b = log_get_bsv_bridge();
    void *cap = b ? b->pcap_create(full, t->mode[0] == 'a') : nullptr;
    if (!cap) {
      DIAG("bsvf_pcap_file %s err\n", full);
      if (!b) fprintf(stderr, "log file [%s]: bsv records are not available in this program\n", full);
      return -1;
    }
    t->pcap = cap;
    t->kind = LOG_FILE_KIND_PCAP;
    b->set_file_hook(pcap_hook, t);
  } else {
    str_safecopy2(t->path, sizeof t->path, full);
    if (!target_open(t, t->mode)) {
      DIAG("fopen [%s] failed\n", full);
      t->path[0] = 0;
      return -1;
    }
    return 0;
  }
  str_safecopy2(t->path, sizeof t->path, full);
  return 0;
}

const char *log_file_get_path(log_file_target *t) { return t->path; }
int log_file_get_max_size(log_file_target *t) { return t->max_size; }
int log_file_get_fd(log_file_target *t) { return t->f ? qxfile_fileno(t->f) : -1; }

int log_file_set_dir(log_file_target *t, const char *dir) {
  if (!dir) return -1;
  return str_safecopy2(t->dir, sizeof t->dir, dir) < 0 ? -1 : 0;
}

int log_file_set_mode(log_file_target *t, const char *mode) {
  if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) return -1;
  t->mode[0] = mode[0];
  t->mode[1] = 0;
  return 0;
}

int log_file_set_max_size(log_file_target *t, int bytes) {
  t->max_size = bytes < LOG_FILE_MIN_MAX ? LOG_FILE_MIN_MAX : bytes;
  return 0;
}

int log_file_set_key(log_file_target *t, const char *key) {
  str_safecopy2(t->key, sizeof t->key, key ? key : "");
  if (!t->f) return -1;
  if (!t->key[0]) return 0;
  if (qxfile_crypt_attach(t->f, "", t->key) < 0) {
    // No cipher here: the file goes on as it began, rather than stopping at
    // the next reopen that could not attach the key.
    memset(t->key, 0, sizeof t->key);
    fprintf(stderr, "log file [%s]: its key cannot be used (no file cipher); it stays plain\n", t->path);
    return -1;
  }
  return 0;
}

int log_file_cap_keep_tail(const char *path, int64_t max_size, const char *key) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat a, b;
  // Another trimmer may have put a new file there while we waited.
  for (int i = 0; i < 3; i++) {
    bool locked = lock_fd(fd);
    if (fstat(fd, &a) == 0 && stat(path, &b) == 0 && same_file(a, b)) {
      int r = S_ISREG(a.st_mode) ? keep_tail_locked(path, max_size, key) : -1;
      if (locked) flock(fd, LOCK_UN);
      close(fd);
      return r;
    }
    close(fd);
    if ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0) return -1;
  }
  close(fd);
  return -1;
}

// With the file locked by the caller through t->f.
static int trim_locked(log_file_target *t, file_lock &lk) {
  if (t->f) qxfile_flush(t->f);
  int r = keep_tail_locked(t->path, t->max_size, t->key);
  if (r > 0) {
    struct stat st;
    if (stat(t->path, &st) == 0 && (uint64_t)st.st_ino == t->ino && (uint64_t)st.st_dev == t->dev) return 0;
    // Replaced by rename: the open stream still names the old file.
    lk.release();
    if (!target_open(t, "a")) return -1;
  }
  return r < 0 ? -1 : 0;
}

int log_file_trim(log_file_target *t) {
  if (t->kind != LOG_FILE_KIND_TEXT || !t->path[0]) return 0;
  file_lock lk;
  if (t->f) lk.take(qxfile_fileno(t->f));
  return trim_locked(t, lk);
}

int log_file_write(log_file_target *t, int level, const char *tag, const char *body, int len) {
  if (t->kind != LOG_FILE_KIND_TEXT || !t->path[0]) return 0;
  if (!t->f && !target_open(t, "a+")) return -1;
  file_lock lk;
  lk.take(qxfile_fileno(t->f));
  // Moved, deleted, or replaced by another writer's cut: follow the path.
  for (int i = 0; i < 3; i++) {
    struct stat st;
    if (stat(t->path, &st) == 0 && (uint64_t)st.st_dev == t->dev && (uint64_t)st.st_ino == t->ino) break;
    lk.release();
    if (!target_open(t, "a+")) return -1;
    lk.take(qxfile_fileno(t->f));
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char name[128];
  os_thread_name_get(name, sizeof name);
  char head[512];
  int hl = str_sprintf_s2(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%s] %s ",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          (int)(ts.tv_nsec / 1000), log_prefix_2_str(level), (int)getpid(), name, tag ? tag : "tag");
  if (hl < 0) hl = 0;
  if (len < 0) len = (int)strlen(body);
  for (int attempt = 0; attempt < 2; attempt++) {
    qxfile_write(head, 1, (size_t)hl, t->f);
    qxfile_write(body, 1, (size_t)len, t->f);
    qxfile_flush(t->f);
    if (!qxfile_error(t->f)) break;
    lk.release();
    qxfile_close(t->f);
    t->f = nullptr;
    if (attempt == 1) return -1;
    DIAG("log_file_write: fwrite error\n");
    if (!target_open(t, "a+")) return -1;
    lk.take(qxfile_fileno(t->f));
  }
  int64_t size = qxfile_size(t->f);
  if (size >= t->max_size) return trim_locked(t, lk);
  return 0;
}
