// Stand-alone log file.
#include "liblog/flog.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "liblog/log2.h"
#include "liblog/logfile.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Like the log file: a regular file (or a new one) only, never a device.
FILE *open_regular(const char *path) {
  struct stat st;
  // Checked before fopen, since merely opening a FIFO or a device can block or have side effects.
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *f = fopen(path, "a+");
  // The path may have changed between stat and fopen, so the opened file itself is checked again.
  if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
    fclose(f);
    // Set after fclose, which may change errno itself.
    errno = EINVAL;
    return nullptr;
  }
  return f;
}

// A failed write or flush closes the stream, and the second attempt reopens the path and writes
// all of data again. h->f may be null on entry, after an earlier failure.
int put(flog *h, const void *data, size_t len) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!h->f) h->f = open_regular(h->path);
    if (!h->f) return -1;
    if (fwrite(data, 1, len, h->f) == len && fflush(h->f) == 0) return 0;
    fclose(h->f);
    h->f = nullptr;
  }
  return -1;
}

}  // namespace

flog *flog_open(const char *path, const flog_opt *opt) {
  if (!path) return nullptr;
  FILE *f = open_regular(path);
  if (!f) {
    LOG2_PRINTF(LOG2_DBG, "pal", "fopen %s error: %s\n", path, strerror(errno));
    return nullptr;
  }
  auto *h = static_cast<flog *>(os_zalloc(sizeof(flog)));
  // The mutex is made last, so a failure here never leaves one to free; zeroed memory keeps path
  // null until it is set.
  if (!h || !(h->path = os_strdup(path)) || !(h->mutex = mutex_malloc())) {
    fclose(f);
    if (h) os_free(h->path);
    os_free(h);
    return nullptr;
  }
  h->f = f;
  h->max_size = opt ? opt->max_size : 0;
  h->flags = opt ? opt->flags : 0;
  return h;
}

int flog_write(flog *h, const void *data, size_t len) {
  if (!h || !data) return -1;
  // One lock covers prefix, data and capping, so lines of different threads do not mix.
  mutex_lock(h->mutex);
  int r = 0;
  if (h->flags & FLOG_TIME) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char tb[64];
    snprintf(tb, sizeof tb, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    r = put(h, tb, strlen(tb));
  }
  if (r == 0) r = put(h, data, len);
  if (r == 0 && h->max_size > 0 && log_file_cap_keep_tail(h->path, h->max_size, nullptr) > 0) {
    // The stream names the replaced file: go on in the new one.
    fclose(h->f);
    h->f = open_regular(h->path);
    // The stream stays null here, and the next put tries to open the path again.
    if (!h->f) r = -1;
  }
  h->result = r;
  mutex_unlock(h->mutex);
  return r;
}

int flog_printf(flog *h, const char *fmt, ...) {
  if (!h || !fmt) return -1;
  // Text beyond 4095 characters is dropped.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // Cut to the buffer, never emptied.
  if (vsnprintf(buf, sizeof buf, fmt, ap) < 0) buf[0] = 0;
  va_end(ap);
  return flog_write(h, buf, strlen(buf));
}

int flog_get_result(flog *h) { return h ? h->result : -1; }

int flog_close(flog *h) {
  if (!h) return -1;
  // The stream is null if the last reopen failed.
  if (h->f) fclose(h->f);
  mutex_free(h->mutex);
  os_free(h->path);
  os_free(h);
  return 0;
}
