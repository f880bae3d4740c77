// A disk plugin for the loader tests: memory disks named
// "tplug:<fixed|grow>:<size>" ("tplug:fail" fails to open). Built three
// times: complete, without qx_disk_plug_sync, and without qx_disk_plug_pread.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/qx_disk_plug.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct disk {
  std::string data;
  bool fixed;
  int last_errno;
};
const disk_plug_host *g_host;
}  // namespace

// Counters the tests read through dlsym.
extern "C" {
__attribute__((visibility("default"))) int tplug_pread_calls = 0;
__attribute__((visibility("default"))) int tplug_pwrite_calls = 0;
__attribute__((visibility("default"))) int tplug_init_calls = 0;
__attribute__((visibility("default"))) int tplug_host_size = 0;
// Reads at or past this offset fail with EIO (-1: never).
__attribute__((visibility("default"))) long long tplug_fail_at = -1;
}

EXPORT const char *qx_disk_plug_name(void) { return "tplug"; }
EXPORT const char *qx_disk_plug_version(void) { return "1.0"; }
EXPORT const char *qx_disk_plug_support_exts(void) { return ".tpl"; }
EXPORT int qx_disk_plug_support_open(void) { return 7; }
EXPORT int qx_disk_plug_init(const disk_plug_host *host) {
  g_host = host;
  tplug_init_calls++;
  tplug_host_size = host ? (int)host->size : 0;
  if (host && host->log) host->log(7, "tplug", __FILE__, __LINE__, __func__, 0, "tplug init\n");
  return 0;
}
EXPORT int qx_disk_plug_probe(const char *path) { return strncmp(path, "tplug:", 6) == 0 ? 0 : -1; }
EXPORT void *qx_disk_plug_open(const char *path, uint32_t oflag, char *errbuf) {
  (void)oflag;
  char kind[16] = {0};
  long long size = 0;
  if (sscanf(path, "tplug:%15[a-z]:%lld", kind, &size) != 2 || size < 0 || size > (64 << 20)) {
    snprintf(errbuf, QX_DISK_PLUG_ERRBUF, "tplug: cannot open [%s]", path);
    return nullptr;
  }
  auto *d = new disk{std::string((size_t)size, '\0'), strcmp(kind, "fixed") == 0, 0};
  for (size_t i = 0; i < d->data.size(); i++) d->data[i] = (char)(i * 7 + 3);
  return d;
}
EXPORT void qx_disk_plug_close(void *h) { delete static_cast<disk *>(h); }
EXPORT int qx_disk_plug_last_errno(void *h) { return static_cast<disk *>(h)->last_errno; }
EXPORT int64_t qx_disk_plug_fsize(void *h) { return (int64_t) static_cast<disk *>(h)->data.size(); }
EXPORT int qx_disk_plug_sector_size(void *h) {
  (void)h;
  return 512;
}
EXPORT int qx_disk_plug_is_fixed_size(void *h) { return static_cast<disk *>(h)->fixed ? 1 : 0; }
#ifndef TPLUG_NO_PREAD
EXPORT int qx_disk_plug_pread(void *h, void *buf, int len, int64_t off) {
  auto *d = static_cast<disk *>(h);
  tplug_pread_calls++;
  if (tplug_fail_at >= 0 && off + len > tplug_fail_at) {
    d->last_errno = EIO;
    return -1;
  }
  if (off >= (int64_t)d->data.size()) return 0;
  size_t n = std::min((size_t)len, d->data.size() - (size_t)off);
  memcpy(buf, d->data.data() + off, n);
  return (int)n;
}
#endif
EXPORT int qx_disk_plug_pwrite(void *h, const void *buf, int len, int64_t off) {
  auto *d = static_cast<disk *>(h);
  tplug_pwrite_calls++;
  if ((size_t)(off + len) > d->data.size()) {
    if (d->fixed) {
      d->last_errno = ENOSPC;
      return -1;
    }
    d->data.resize((size_t)(off + len));
  }
  memcpy(&d->data[(size_t)off], buf, (size_t)len);
  return len;
}
#ifndef TPLUG_NO_SYNC
EXPORT int qx_disk_plug_sync(void *h) {
  (void)h;
  return 0;
}
#endif
