// The qxi library: the URL and project forms of opening a cache, the project
// file, the default cache name, and the handle over the cache driver.
#include "libqxi/libqxi.h"

#include <cstring>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libqxi/fcache.h"

#define QXI_LOG(level, ...) log2_printf(nullptr, (level), "qxi", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kPath = 8192;

fcache_ops g_wfile;
// Null until qxi_init has run, which qxi_open sees to. Open handles keep this pointer, so the
// table behind it has static storage and outlives them.
fcache_ops *g_drv = nullptr;

qxi_handle *qh(void *h) { return static_cast<qxi_handle *>(h); }

bool needs_quotes(const char *s) { return strpbrk(s, " \t#;") != nullptr; }

}  // namespace

void qxi_init(void) {
  g_wfile = fcache_ops{"cache_wfile",          libfcache_open,  libfcache_close,  libfcache_size,
                       libfcache_sector_size, libfcache_pread, libfcache_pwrite, libfcache_fsync};
  g_drv = &g_wfile;
}

// The path is hashed exactly as spelled, and the number is not zero-padded: a CRC of 0x0000abcd
// gives "abcd.cache".
int qxi_default_cache_name(const char *path, char *out, size_t size) {
  if (!path || !out) return -1;
  uint32_t crc = hash_crc32(path, strlen(path), 0);
  return str_sprintf_s(out, size, "%x.cache", crc) < 0 ? -1 : 0;
}

int qxi_create_wcache_proj(const char *proj_path, const char *raw_name, const char *cache_path) {
  struct bufs {
    // The text buffer takes both quoted values at full size: 2 * 8194 bytes plus the fixed lines
    // stay below 3 * 8192 = 24576.
    char pdir[kPath], cdir[kPath], text[3 * kPath], raw_q[kPath + 2], cache_q[kPath + 2];
  };
  qxi_scratch<bufs> b;
  if (!b) {
    QXI_LOG(LOG2_ERR, "[%s]: no memory for the project text\n", proj_path);
    return -1;
  }
  auto &pdir = b->pdir;
  auto &cdir = b->cdir;
  str_safecopy(pdir, sizeof(pdir), proj_path);
  str_safecopy(cdir, sizeof(cdir), cache_path);
  path_get_dir(pdir);
  path_get_dir(cdir);
  // The directories are compared as text. For "/a/p.qxi" and "/a/c.cache" only "c.cache" is
  // stored; another spelling of the same directory keeps the full cache path.
  const char *cache = strcmp(pdir, cdir) == 0 ? path_get_name(cache_path) : cache_path;
  // A value holding a line break would end its line and start another key.
  if (strpbrk(raw_name, "\r\n\"") || strpbrk(cache, "\r\n\"")) {
    QXI_LOG(LOG2_ERR, "[%s] or [%s]: names with line breaks or quotes cannot be stored\n", raw_name, cache);
    return -1;
  }
  auto &text = b->text;
  const char *q1 = needs_quotes(raw_name) ? "\"" : "";
  const char *q2 = needs_quotes(cache) ? "\"" : "";
  auto &raw_q = b->raw_q;
  auto &cache_q = b->cache_q;
  str_sprintf_s(raw_q, sizeof(raw_q), "%s%s%s", q1, raw_name, q1);
  str_sprintf_s(cache_q, sizeof(cache_q), "%s%s%s", q2, cache, q2);
  if (str_sprintf_s(text, sizeof(text), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n",
                    raw_q, cache_q) < 0)
    return -1;
  // The names have been checked and the text built by now, so a refused call leaves an existing
  // project file as it was; the open below truncates it.
  os_mkdirs_parent(proj_path);
  os_file *f = os_file_open(proj_path, OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC);
  if (!f) {
    QXI_LOG(LOG2_ERR, "open [%s] failed: %s\n", proj_path, os_errno_last_str());
    return -1;
  }
  size_t n = strlen(text);
  bool ok = os_file_pwrit(f, text, n, 0) == (ssize_t)n;
  // A failed close counts as a failed write, since a write error may only be reported there.
  if (!os_file_close(f)) ok = false;
  return ok ? 0 : -1;
}

// Fills one parameter record from either the URL or the project form, lets the driver open it and
// wraps the driver's context in a handle. The record's strings point into the scratch buffers, the
// project's configuration and the caller's name, so a driver must not keep these pointers after
// its open returns.
void *qxi_open(const char *name, uint32_t oflag, void *extra, errp_t *errp, const char *caller_path) {
  if (!g_drv) qxi_init();
  fcache_open_param p{};
  p.oflag = oflag;
  p.extra = extra;
  p.errp = errp;
  p.caller_path = caller_path ? caller_path : name;
  struct bufs {
    char cache[kPath], query[kPath], proj[kPath];
  };
  qxi_scratch<bufs> b;
  if (!b) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a qxi handle");
    return nullptr;
  }
  auto &cache = b->cache;
  auto &query = b->query;
  auto &proj = b->proj;
  conf_handle *ini = nullptr;
  if (url_query_has_key(name, "wcache")) {
    p.raw_name = name;
    url_get_query(name, "wcache", "", cache, sizeof(cache));
    p.cache_file = cache;
    // Any nonzero number turns read filling on. In the project form this field and max_fill stay
    // 0, and options reach the driver only as query text.
    p.read_fill = (uint8_t)(url_get_query_int(name, "wcache_read", 0) != 0);
    p.max_fill = url_get_query_size(name, "wcache_max_size", 0);
  } else {
    if (url_get_path(name, proj, sizeof(proj)) < 0 || !proj[0]) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "qxi: no path in [%s]", name);
      return nullptr;
    }
    path_clean(proj);
    ini = conf_load(proj);
    if (!ini) {
      QXI_LOG(LOG2_ERR, "conf_load [%s] failed", proj);
      // Without a recorded system error, for instance when the file was read but not accepted, the
      // caller still gets a nonzero code.
      verr_t code = os_file_last_verr();
      ERRP_SET(errp, code ? code : VERR_FILE_NOT_FOUND, "qxi project [%s] does not load: %s", proj,
               os_errno_last_str());
      return nullptr;
    }
    const char *type = conf_get_str(ini, "base", "type", "");
    if (strcmp(type, "cache_wfile") != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
      conf_close(ini);
      return nullptr;
    }
    p.raw_name = conf_get_str(ini, "cache_wfile", "raw_file", "");
    p.cache_file = conf_get_str(ini, "cache_wfile", "cache_file", "");
    // Only the raw device is mandatory; an empty cache_file goes on to the driver, where it
    // selects the default name.
    if (!p.raw_name[0]) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "qxi project [%s]: no raw_file", proj);
      conf_close(ini);
      return nullptr;
    }
    // The scratch record starts zeroed, so a name without "?" gives an empty query rather than a
    // null one.
    if (const char *q = strchr(name, '?')) str_safecopy(query, sizeof(query), q + 1);
    p.extra_query = query;
    p.proj_path = proj;
  }
  void *ctx = g_drv->open(&p);
  // Must come after the driver's open: raw_name and cache_file may still point into the
  // configuration until then.
  if (ini) conf_close(ini);
  if (!ctx) return nullptr;
  auto *h = static_cast<qxi_handle *>(os_zalloc(sizeof(qxi_handle)));
  if (!h) {
    // No handle will own the context, so it has to be closed here or it would leak.
    g_drv->close(ctx);
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a qxi handle");
    return nullptr;
  }
  h->ops = g_drv;
  h->ctx = ctx;
  return h;
}

// Accepts null and returns 0 for it. The handle is freed even when the driver's close fails, so it
// must not be used or closed again whatever the result.
int qxi_close(void *h) {
  if (!h) return 0;
  int r = qh(h)->ops->close(qh(h)->ctx);
  os_free(h);
  return r;
}

// This call and the ones below go straight to the driver and, unlike qxi_close, need a non-null
// handle.
int64_t qxi_get_size(void *h) { return qh(h)->ops->size(qh(h)->ctx); }
int qxi_get_sector_size(void *h) { return qh(h)->ops->sector_size(qh(h)->ctx); }
int64_t qxi_pread(void *h, void *buf, size_t len, int64_t off) { return qh(h)->ops->pread(qh(h)->ctx, buf, len, off); }
int64_t qxi_pwrite(void *h, const void *buf, size_t len, int64_t off) {
  return qh(h)->ops->pwrite(qh(h)->ctx, buf, len, off);
}
int qxi_sync(void *h) { return qh(h)->ops->fsync(qh(h)->ctx); }
