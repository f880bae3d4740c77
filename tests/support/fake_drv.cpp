#include "support/fake_drv.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "libpal/string/url.h"

namespace qxtest {
namespace {

std::map<std::string, fake_disk> &disks() {
  static std::map<std::string, fake_disk> d;
  return d;
}

struct handle {
  fake_disk *disk;
  int64_t pos;
};

int64_t disk_size(const fake_disk &d) { return d.size >= 0 ? d.size : (int64_t)d.data.size(); }

std::string name_of(const char *url) {
  const char *p = strstr(url, "://") + 3;
  std::string n(p);
  size_t cut = n.find_first_of("/?#");
  return cut == std::string::npos ? n : n.substr(0, cut);
}

const fake_range *hit(const std::vector<fake_range> &rs, int64_t off, int64_t len) {
  for (const auto &r : rs)
    if (off < r.off + r.len && r.off < off + len) return &r;
  return nullptr;
}

int probe(const char *path, uint32_t, void *, void *) { return strncasecmp(path, "fake://", 7) == 0 ? 0 : -1; }
int probe_sd(const char *path, uint32_t, void *, void *) { return strncasecmp(path, "fakesd://", 9) == 0 ? 0 : -1; }

void *open_(const char *url, bd_open_args *args) {
  std::lock_guard<std::mutex> g(fake_lock());
  fake_disk &d = disks()[name_of(url)];
  d.calls.push_back("open");
  d.last_url = url;
  if (d.open_fail_code != 0 && d.open_fail_count > 0) {
    d.open_fail_count--;
    errp_set(&args->dev->error, __FILE__, __LINE__, __func__, d.open_fail_code, "fake open refused");
    return nullptr;
  }
  d.opens++;
  d.moved = 0;
  args->dev->fsize = disk_size(d);
  args->dev->sector_size = d.sector_size;
  args->dev->drv_pos = d.drv_pos ? 1 : 0;
  return new handle{&d, 0};
}

int close_(void *h) {
  std::lock_guard<std::mutex> g(fake_lock());
  auto *hh = static_cast<handle *>(h);
  hh->disk->closes++;
  hh->disk->calls.push_back("close");
  int code = hh->disk->close_code;
  delete hh;
  return code;
}

bool exhausted(bd_dev *dev, fake_disk &d) {
  if (d.fail_after >= 0 && d.moved >= d.fail_after) {
    errp_set(&dev->error, __FILE__, __LINE__, __func__, d.fail_code, "fake connection lost after %lld bytes",
             (long long)d.moved);
    return true;
  }
  return false;
}

int64_t read_(bd_dev *dev, void *h, int64_t off, void *buf, size_t len) {
  std::unique_lock<std::mutex> g(fake_lock());
  auto *hh = static_cast<handle *>(h);
  fake_disk &d = *hh->disk;
  if (off == -1) off = hh->pos;
  if (d.on_read) {
    auto cb = d.on_read;
    g.unlock();
    cb(off);
    g.lock();
  }
  d.calls.push_back("read " + std::to_string(off) + " " + std::to_string(len));
  if (exhausted(dev, d)) return -1;
  if (off == d.zero_read_at) {
    errp_set(&dev->error, __FILE__, __LINE__, __func__, d.zero_read_code, "fake 0-byte read with error");
    return 0;
  }
  if (const fake_range *r = hit(d.read_errors, off, (int64_t)len)) {
    errp_set(&dev->error, __FILE__, __LINE__, __func__, r->code, "fake read error at %lld", (long long)off);
    return -1;
  }
  int64_t size = disk_size(d);
  if (off >= size) return 0;
  int64_t n = std::min<int64_t>((int64_t)len, size - off);
  if (d.short_read > 0) n = std::min(n, d.short_read);
  if (d.fail_after >= 0) n = std::min(n, d.fail_after - d.moved);
  for (int64_t i = 0; i < n; i++) {
    size_t at = (size_t)(off + i);
    static_cast<uint8_t *>(buf)[i] = at < d.data.size() ? d.data[at] : 0;
  }
  d.moved += n;
  hh->pos = off + n;
  return n;
}

int64_t write_(bd_dev *dev, void *h, int64_t off, const void *buf, size_t len) {
  std::lock_guard<std::mutex> g(fake_lock());
  auto *hh = static_cast<handle *>(h);
  fake_disk &d = *hh->disk;
  if (off == -1) off = hh->pos;
  d.calls.push_back("write " + std::to_string(off) + " " + std::to_string(len));
  if (exhausted(dev, d)) return -1;
  if (const fake_range *r = hit(d.write_errors, off, (int64_t)len)) {
    errp_set(&dev->error, __FILE__, __LINE__, __func__, r->code, "fake write error at %lld", (long long)off);
    return -1;
  }
  int64_t size = disk_size(d);
  int64_t n = (int64_t)len;
  if (!d.growable) {
    if (off >= size) {
      errp_set(&dev->error, __FILE__, __LINE__, __func__, VERR_DISK_IS_FULL, "fake disk full at %lld", (long long)off);
      return -1;
    }
    n = std::min(n, size - off);
  }
  if (d.fail_after >= 0) n = std::min(n, d.fail_after - d.moved);
  if ((size_t)(off + n) > d.data.size()) d.data.resize((size_t)(off + n));
  memcpy(d.data.data() + off, buf, (size_t)n);
  d.moved += n;
  hh->pos = off + n;
  return n;
}

int64_t size_(bd_dev *, void *h) {
  std::lock_guard<std::mutex> g(fake_lock());
  return disk_size(*static_cast<handle *>(h)->disk);
}

int ioctl_(bd_dev *dev, void *h, int code, void *arg, size_t size) {
  std::lock_guard<std::mutex> g(fake_lock());
  auto *hh = static_cast<handle *>(h);
  fake_disk &d = *hh->disk;
  d.ioctls.push_back(code);
  d.calls.push_back("ioctl " + std::to_string(code));
  switch (code) {
    case BLOCK_SEEK:
      hh->pos = *static_cast<int64_t *>(arg);
      return 0;
    case BLOCK_SYNC:
    case BLOCK_FINISH:
      return 0;
    case BLOCK_TRUNCATE:
      d.data.resize((size_t) * static_cast<int64_t *>(arg));
      return 0;
    case BLOCK_GET_PACK_CAP:
      *static_cast<int32_t *>(arg) = d.pack_cap;
      return 0;
    case BLOCK_GET_HASH_ALGO:
      if (d.hash_algo < 0) return VERR_NOT_SUPPORTED;
      *static_cast<int64_t *>(arg) = d.hash_algo;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      auto *di = static_cast<dev_info *>(arg);
      memset(di, 0, size);
      di->type = d.kind;
      di->len = disk_size(d);
      di->offset = hh->pos;
      di->sector_bytes = d.sector_size;
      strcpy(di->info, "bd_type=fake");
      return 0;
    }
    default:
      (void)dev;
      return VERR_NOT_SUPPORTED;
  }
}

// One set of disks behind two driver records: the plain one, and one typed as
// the remote driver, so the layer routes the codes it leaves to a remote
// server.
bd_drv fake_record(int type, const char *name, int (*probe_fn)(const char *, uint32_t, void *, void *)) {
  return bd_drv{
      .type = type,
      .name = name,
      .bdrv_probe = probe_fn,
      .bdrv_open = open_,
      .bdrv_close = close_,
      .bdrv_read = read_,
      .bdrv_write = write_,
      .bdrv_size = size_,
      .bdrv_ioctl = ioctl_,
  };
}

bd_drv fake_drv = fake_record(BD_TYPE_PLUGIN, "fake", probe);
bd_drv fake_sd_drv = fake_record(BD_TYPE_QXSD, "fakesd", probe_sd);

}  // namespace

std::mutex &fake_lock() {
  static std::mutex m;
  return m;
}

void fake_drv_install() {
  static bool done = false;
  bd_init();
  if (!done) {
    bd_drv_register(&fake_drv);
    bd_drv_register(&fake_sd_drv);
    done = true;
  }
  fake_disk_reset();
}

fake_disk &fake_disk_get(const std::string &name) {
  std::lock_guard<std::mutex> g(fake_lock());
  return disks()[name];
}

void fake_disk_reset() {
  std::lock_guard<std::mutex> g(fake_lock());
  disks().clear();
}

}  // namespace qxtest
