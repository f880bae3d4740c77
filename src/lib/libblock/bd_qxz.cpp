// The "qxz" driver: the tool's own compressed images behind the block layer.
// It is the one driver with both compressed read and compressed write, so
// records move between an image and the storage service (or another image)
// without being unpacked.
#include <climits>
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpack/pack_ex.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libqxz/libqxz.h"

namespace {

struct bdrv_qxz_handle {
  qxz_handle *h;
};

qxz_handle *qh(void *handle) { return static_cast<bdrv_qxz_handle *>(handle)->h; }

int bdrv_qxz_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return bd_plain_path_has_ext(path, ".qxz") ? 0 : -1;
}

void *bdrv_qxz_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  char path[8192];
  if (url_get_path(url, path, sizeof(path)) < 0 || !path[0]) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no path in [%s]", url);
    return nullptr;
  }
  path_clean(path);
  auto *bh = static_cast<bdrv_qxz_handle *>(os_zalloc(sizeof(bdrv_qxz_handle)));
  if (!bh) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a qxz handle");
    return nullptr;
  }
  // The library drops "direct": records are 4-byte aligned.
  bh->h = qxz_open(path, args->oflag, &dev->error);
  if (!bh->h) {
    os_free(bh);
    return nullptr;
  }
  int64_t size = qxz_size(bh->h);
  if (size < 0) {
    BD_LOG(3, "qxz_size failed\n");
    bd_set_err(dev, -147, "qxz [%s]: negative length", path);
    qxz_close(bh->h);
    os_free(bh);
    return nullptr;
  }
  dev->fsize = size;
  // An existing image reports the sector size it was made with; a new one
  // takes the one asked for (the "sector_size" option, else 512).
  if (qxz_is_new(bh->h)) {
    qxz_set_sector_size(bh->h, static_cast<uint32_t>(dev->sector_size));
  } else if (bd_sector_size_valid(static_cast<int>(qxz_get_sector_size(bh->h)))) {
    dev->sector_size = static_cast<int32_t>(qxz_get_sector_size(bh->h));
  } else {
    BD_LOG(4, "[%s] image sector_size=%u unusable, using %d\n", path, qxz_get_sector_size(bh->h), dev->sector_size);
  }
  dev->drv_pos = 1;
  return bh;
}

int bdrv_qxz_close(void *handle) {
  int r = qxz_close(qh(handle));
  os_free(handle);
  return r;
}

int64_t at(void *handle, int64_t off) { return off == -1 ? qxz_get_offset(qh(handle)) : off; }

int clamp_len(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int64_t bdrv_qxz_read(bd_dev *, void *handle, int64_t off, void *buf, size_t len) {
  return qxz_pread(qh(handle), at(handle, off), buf, clamp_len(len));
}

// The caller's buffer holds twice the block length, as for the storage
// service's compressed reads.
int64_t bdrv_qxz_readz(bd_dev *, void *handle, int64_t off, void *buf, size_t len, uint32_t *zlen) {
  size_t cap = len > INT_MAX / 2 ? INT_MAX : 2 * len;
  return qxz_preadz(qh(handle), at(handle, off), buf, static_cast<int>(cap), zlen);
}

int64_t bdrv_qxz_write(bd_dev *, void *handle, int64_t off, const void *buf, size_t len) {
  return qxz_pwrite(qh(handle), at(handle, off), buf, clamp_len(len));
}

int64_t bdrv_qxz_writez(bd_dev *, void *handle, int64_t off, const void *buf, size_t len, uint32_t zlen) {
  if (zlen > INT_MAX) return -1;
  return qxz_pwritez(qh(handle), at(handle, off), buf, clamp_len(len), static_cast<int>(zlen));
}

int64_t bdrv_qxz_size(bd_dev *, void *handle) { return qxz_size(qh(handle)); }

int bdrv_qxz_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  qxz_handle *h = qh(handle);
  switch (code) {
    case BLOCK_SYNC:
      return qxz_sync(h) ? 0 : -1;
    case BLOCK_SEEK:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      return qxz_set_offset(h, *static_cast<int64_t *>(arg));
    case BLOCK_TRUNCATE:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      return qxz_truncate(h, *static_cast<int64_t *>(arg)) ? 0 : -1;
    case BLOCK_FINISH:
      return qxz_woff_cache_write_to_file(h);
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = static_cast<int32_t>(qxz_get_pack_type(h));
      return 0;
    case BLOCK_GET_PACK: {
      if (!arg || size < sizeof(bd_pack_param)) return VERR_INVALID_PARAMETER;
      auto *p = static_cast<bd_pack_param *>(arg);
      p->new_file = qxz_is_new(h);
      p->pack_type = qxz_get_pack_type(h);
      p->sector_size = static_cast<uint32_t>(dev->sector_size);
      p->block_len = qxz_get_block_len(h);
      return 0;
    }
    case BLOCK_SET_PACK: {
      if (!arg || size < sizeof(bd_pack_param)) return VERR_INVALID_PARAMETER;
      auto *p = static_cast<bd_pack_param *>(arg);
      zcomp_inst *z = zcomp_inst_by_id(static_cast<int>(p->pack_type));
      if (!z) {
        bd_set_err(dev, VERR_INVALID_PARAMETER, "qxz: unknown compressor id %u", p->pack_type);
        return -1;
      }
      zcomp_inst_free(z);
      // Nothing changes unless the block length is taken: an image that
      // already holds records keeps its compressor, or appended records would
      // not match its header.
      uint32_t old_type = qxz_get_pack_type(h);
      qxz_set_pack_type(h, p->pack_type);
      if (qxz_set_block_len(h, p->block_len) < 0) {
        qxz_set_pack_type(h, old_type);
        bd_set_err(dev, VERR_INVALID_PARAMETER,
                   "qxz [%s]: block length %u not taken (the image holds data, or the length is 0 or above 128 MiB)",
                   dev->path ? dev->path : "", p->block_len);
        return -1;
      }
      if (bd_sector_size_valid(static_cast<int>(p->sector_size))) qxz_set_sector_size(h, p->sector_size);
      dev->sector_size = static_cast<int32_t>(qxz_get_sector_size(h));
      return 0;
    }
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      int64_t off = qxz_get_offset(h);
      if (off < 0) return -1;
      di->type = qxz_get_type(h);
      di->len = qxz_size(h);
      di->offset = off;
      di->sector_bytes = dev->sector_size;
      str_safecopy(di->info, sizeof(di->info), "bd_type=qxz");
      return 0;
    }
    default:
      bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
      return -1;
  }
}

void bdrv_qxz_exit(void) {}

bd_drv bdrv_qxz = {
    BD_TYPE_QXZ,     nullptr,        "qxz",           nullptr,        0,
    bdrv_qxz_probe,  bdrv_qxz_open,  bdrv_qxz_close,  bdrv_qxz_read,  bdrv_qxz_readz,
    bdrv_qxz_write,  bdrv_qxz_writez, bdrv_qxz_size,  bdrv_qxz_ioctl, bdrv_qxz_exit,
};

}  // namespace

bd_drv *bdrv_qxz_register(void) { return &bdrv_qxz; }
