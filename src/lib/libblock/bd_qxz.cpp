// The "qxz" driver: the tool's own compressed images behind the block layer.
// It is the one driver with both compressed read and compressed write, so
// records move between an image and the storage service (or another image)
// without being unpacked.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd_priv.h"
#include "libpack/pack_ex.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libqxz/libqxz.h"

namespace {

struct bdrv_qxz_handle {
  qxz_handle *h;
  // Plain bytes at the tail that do not yet fill a block. Short writes (the
  // reads of a pipe) are gathered so that only an image's last block is
  // short; the finish writes them, a close without one drops them so that a
  // stopped copy stays appendable where its records end.
  uint8_t *pend;
  uint32_t pend_len;
  int64_t last_save_ms;
};

// How often a growing image records its length: a copy killed outright
// then resumes from there rather than from the start.
constexpr int64_t kSaveLenMs = 500;

int save_len_now_and_then(bd_dev *dev, bdrv_qxz_handle *bh) {
  int64_t now = static_cast<int64_t>(os_clock_ms());
  if (now - bh->last_save_ms < kSaveLenMs) return 0;
  bh->last_save_ms = now;
  if (qxz_save_len(bh->h) == 0) return 0;
  // The library's record (the device's own) holds why.
  if (dev->error.code == 0) bd_set_err(dev, VERR_GENERAL_FAILURE, "qxz: saving the image length failed");
  return -1;
}

qxz_handle *qh(void *handle) { return static_cast<bdrv_qxz_handle *>(handle)->h; }

int bdrv_qxz_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return bd_plain_path_has_ext(path, ".qxz") ? 0 : -1;
}

void *bdrv_qxz_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  // Off the stack: opens run on the engine's worker thread.
  constexpr size_t kPath = 8192;
  std::unique_ptr<char[]> path_buf(new (std::nothrow) char[kPath]);
  if (!path_buf) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a path");
    return nullptr;
  }
  char *path = path_buf.get();
  if (url_get_path(url, path, kPath) < 0 || !path[0]) {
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
    BD_LOG(LOG2_ERR, "qxz_size failed\n");
    bd_set_err(dev, VERR_INVALID_FILE_HEAD, "qxz [%s]: negative length", path);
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
    BD_LOG(LOG2_WARN, "[%s] image sector_size=%u unusable, using %d\n", path, qxz_get_sector_size(bh->h),
           dev->sector_size);
  }
  dev->drv_pos = 1;
  return bh;
}

int bdrv_qxz_close(void *handle) {
  auto *bh = static_cast<bdrv_qxz_handle *>(handle);
  if (bh->pend_len)
    BD_LOG(LOG2_WARN, "qxz: %u bytes of a partial block at %lld dropped: the image was not finished\n", bh->pend_len,
           static_cast<long long>(qxz_size(bh->h)));
  int r = qxz_close(bh->h);
  os_free_align(bh->pend);
  os_free(bh);
  return r;
}

// The gathered bytes become the image's last, short block.
int flush_pend(bdrv_qxz_handle *bh) {
  if (bh->pend_len == 0) return 0;
  if (qxz_pwrite(bh->h, -1, bh->pend, static_cast<int>(bh->pend_len)) < 0) return -1;
  bh->pend_len = 0;
  return 0;
}

int64_t at(void *handle, int64_t off) { return off == -1 ? qxz_get_offset(qh(handle)) : off; }

int clamp_len(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int64_t bdrv_qxz_read(bd_dev *, void *handle, int64_t off, void *buf, size_t len) {
  auto *bh = static_cast<bdrv_qxz_handle *>(handle);
  off = at(handle, off);
  // Gathered bytes read back like the records.
  int64_t recs = qxz_size(bh->h);
  if (bh->pend_len && off >= recs && off < recs + bh->pend_len) {
    size_t n = static_cast<size_t>(recs + bh->pend_len - off);
    if (n > len) n = len;
    memcpy(buf, bh->pend + (off - recs), n);
    return static_cast<int64_t>(n);
  }
  return qxz_pread(bh->h, off, buf, clamp_len(len));
}

// The caller's buffer holds twice the block length, as for the storage
// service's compressed reads.
// The library unpacks each record once to check it.
int64_t bdrv_qxz_readz(bd_dev *, void *handle, int64_t off, void *buf, size_t len, uint32_t *zlen) {
  size_t cap = len > INT_MAX / 2 ? INT_MAX : 2 * len;
  return qxz_preadz(qh(handle), at(handle, off), buf, static_cast<int>(cap), zlen);
}

// Any length is taken at the tail: whole blocks go out as records, the rest
// waits for the next write or the finish. So a copy whose step differs from
// the image's block length, or whose input reads come short, still makes an
// image whose blocks are all whole but the last.
int64_t bdrv_qxz_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) {
  auto *bh = static_cast<bdrv_qxz_handle *>(handle);
  qxz_handle *h = bh->h;
  if (len == 0) return 0;
  int64_t tail = qxz_size(h) + bh->pend_len;
  if (off != -1 && off != tail) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  uint32_t bl = qxz_get_block_len(h);
  // A new image without a block length takes it from its first write.
  if (bl == 0) return qxz_pwrite(h, -1, buf, clamp_len(len));
  const auto *src = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    if (bh->pend_len == 0 && len - done >= bl) {
      if (qxz_pwrite(h, -1, src + done, static_cast<int>(bl)) < 0) return done ? static_cast<int64_t>(done) : -1;
      done += bl;
      if (save_len_now_and_then(dev, bh) < 0) return -1;
      continue;
    }
    if (!bh->pend) {
      bh->pend = static_cast<uint8_t *>(os_malloc_align(bl, 4096));
      if (!bh->pend) {
        bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "qxz: no memory for a block of %u bytes", bl);
        return done ? static_cast<int64_t>(done) : -1;
      }
    }
    size_t take = bl - bh->pend_len;
    if (take > len - done) take = len - done;
    memcpy(bh->pend + bh->pend_len, src + done, take);
    bh->pend_len += static_cast<uint32_t>(take);
    done += take;
    if (bh->pend_len == bl) {
      if (qxz_pwrite(h, -1, bh->pend, static_cast<int>(bl)) < 0) {
        // The block stays unwritten: so do the bytes of this call in it.
        bh->pend_len -= static_cast<uint32_t>(take);
        done -= take;
        return done ? static_cast<int64_t>(done) : -1;
      }
      bh->pend_len = 0;
      if (save_len_now_and_then(dev, bh) < 0) return -1;
    }
  }
  return static_cast<int64_t>(done);
}

int64_t bdrv_qxz_writez(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len, uint32_t zlen) {
  if (zlen > INT_MAX) return -1;
  auto *bh = static_cast<bdrv_qxz_handle *>(handle);
  if (bh->pend_len) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "qxz: a compressed record cannot follow %u bytes of a partial block",
               bh->pend_len);
    return -1;
  }
  int n = qxz_pwritez(bh->h, at(handle, off), buf, clamp_len(len), static_cast<int>(zlen));
  if (n > 0 && save_len_now_and_then(dev, bh) < 0) return -1;
  return n;
}

int64_t bdrv_qxz_size(bd_dev *, void *handle) {
  auto *bh = static_cast<bdrv_qxz_handle *>(handle);
  return qxz_size(bh->h) + bh->pend_len;
}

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
      if (!qxz_truncate(h, *static_cast<int64_t *>(arg))) return -1;
      static_cast<bdrv_qxz_handle *>(handle)->pend_len = 0;
      return 0;
    case BLOCK_FINISH:
      if (flush_pend(static_cast<bdrv_qxz_handle *>(handle)) < 0) return -1;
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
      di->len = qxz_size(h) + static_cast<bdrv_qxz_handle *>(handle)->pend_len;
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

bd_drv bdrv_qxz = {
    .type = BD_TYPE_QXZ,
    .name = "qxz",
    .bdrv_probe = bdrv_qxz_probe,
    .bdrv_open = bdrv_qxz_open,
    .bdrv_close = bdrv_qxz_close,
    .bdrv_read = bdrv_qxz_read,
    .bdrv_readz = bdrv_qxz_readz,
    .bdrv_write = bdrv_qxz_write,
    .bdrv_writez = bdrv_qxz_writez,
    .bdrv_size = bdrv_qxz_size,
    .bdrv_ioctl = bdrv_qxz_ioctl,
};

}  // namespace

bd_drv *bdrv_qxz_register(void) { return &bdrv_qxz; }
