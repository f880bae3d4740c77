// Hashing and byte counting of a device: locally through the platform's
// frames over bd_pread, or on the storage server for a remote file.
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Hashes a device or counts its bytes in one of two places. For a BD_TYPE_QXSD driver the requests
// travel as control codes; for other drivers, or when the caller forces it, a local context in
// dev->hash or dev->bcount reads through the callbacks here. The init calls record that choice in
// hash_local and bcount_local and the later calls route by it, so an init has to come first.
// bd_hash_ctx_free closes the local contexts.
bool remote(const bd_dev *dev) { return dev->drv && dev->drv->type == BD_TYPE_QXSD; }

int64_t dev_read(void *h, void *buf, uint32_t len, uint64_t off) {
  return bd_pread(static_cast<bd_dev *>(h), buf, len, (int64_t)off);
}

void dev_err(void *h, errp_t *e) { bd_get_last_error(static_cast<bd_dev *>(h), e); }

// Passed to the driver by address as untyped memory, so field order and types must match what the
// driver reads.
struct remote_hash_cal {
  int64_t offset;
  uint32_t length;
  char *buf;
  size_t size;
};

struct remote_get {
  uint64_t bits;
  uint8_t *buf;
  size_t size;
};

}  // namespace

int bd_hash_init(bd_dev *dev, bd_hash_param *param) {
  dev->hash_local = param->force_local;
  if (remote(dev) && !param->force_local) return bd_ioctl(dev, BLOCK_HASH_INIT, param, sizeof(*param));
  // A result of 1 is remembered in hash_left, which is not reset here, so bd_hash_ctx_free still
  // reports it after further inits.
  if (dev->hash && file_hash_close(dev->hash) == 1) dev->hash_left = 1;
  dev->hash = nullptr;
  int64_t size = bd_get_size(dev);
  file_hash_param p{};
  p.mode = (uint32_t)param->hash_bits;
  p.handle = dev;
  p.read = dev_read;
  p.vperror = dev_err;
  // A failed or zero size becomes 0, so a negative error code never turns into a huge unsigned
  // limit.
  p.end_limit = size > 0 ? size : 0;
  p.hash_bs = param->block_size;
  p.parallel = param->use_pool;
  p.state = param->state[0] ? param->state : nullptr;
  // This reader bypasses bd_pread, hence the check that the device has no cipher. It adds the
  // window start and clamps to the window itself, so the offsets stay volume-relative with either
  // reader.
  if (bd_file_read_mt_ok(dev)) {
    p.read = bd_file_pread_mt;
    p.read_mt = 1;
  }
  dev->hash = file_hash_open(&p, &dev->error);
  return dev->hash ? 0 : -1;
}

int bd_hash_cal(bd_dev *dev, int64_t offset, uint32_t length, char *text, size_t text_size) {
  if (offset == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 invalid for hashing");
    return -1;
  }
  // The driver takes a device offset, the local frame a relative one: in a window starting at
  // 1048576, offset 4096 goes out as 1052672 but is hashed locally as 4096.
  int64_t dev_off = bd_offset_2_abs(dev, offset);
  if (remote(dev) && !dev->hash_local) {
    remote_hash_cal a{dev_off, length, text, text_size};
    return bd_ioctl(dev, BLOCK_HASH_CAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (!dev->hash) {
    bd_set_err(dev, VERR_WRONG_ORDER, "hashing was not prepared");
    return -1;
  }
  // The frame reads through bd_pread, which adds the window itself.
  if (file_hash_cal(dev->hash, (uint64_t)offset, length) < 0) return -1;
  // The text is optional: failing to produce it leaves an empty string and the hashing still
  // counts as done.
  if (text && text_size > 0 && file_hash_get_ctx(dev->hash, text, (int)text_size) < 0) text[0] = 0;
  return 0;
}

int bd_hash_set_end(bd_dev *dev, int64_t end) {
  // Without a local context, as when the driver does the hashing, or with an end of 0 or less,
  // this succeeds and changes nothing.
  if (!dev->hash || end <= 0) return 0;
  return file_hash_set_end(dev->hash, (uint64_t)end);
}

int bd_hash_get(bd_dev *dev, uint64_t bit, uint8_t *buf, size_t size) {
  if (remote(dev) && !dev->hash_local) {
    remote_get a{bit, buf, size};
    return bd_ioctl(dev, BLOCK_HASH_GET, &a, sizeof(a));
  }
  if (!dev->hash) return -1;
  return file_hash_get(dev->hash, (uint32_t)bit, buf, (int)size);
}

int bd_hash_bs_get(bd_dev *dev, char *buf, size_t size) {
  if (remote(dev) && !dev->hash_local) {
    remote_get a{0, reinterpret_cast<uint8_t *>(buf), size};
    return bd_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof(a));
  }
  // Locally a null buffer is accepted as nothing to fetch, even before any init; on the remote
  // path it is handed to the driver.
  if (!buf) return 0;
  if (!dev->hash) return -1;
  return file_hash_get_record(dev->hash, buf, (int)size);
}

int bd_count_init(bd_dev *dev, bd_hash_param *param) {
  dev->bcount_local = param->force_local;
  if (remote(dev) && !param->force_local) return bd_ioctl(dev, BLOCK_BCOUNT_INIT, param, sizeof(*param));
  // The old context is closed first and its pointer replaced by the open's result, so a failed
  // open leaves null and bd_count_cal then reports the wrong order.
  if (dev->bcount) file_bcount_close(dev->bcount);
  file_bcount_param p{};
  p.handle = dev;
  p.read = dev_read;
  p.vperror = dev_err;
  p.bs = param->block_size;
  p.use_pool = param->use_pool;
  p.state = param->state[0] ? param->state : nullptr;
  dev->bcount = file_bcount_open(&p, &dev->error);
  return dev->bcount ? 0 : -1;
}

int bd_count_cal(bd_dev *dev, int64_t offset, uint32_t length, char *text, size_t text_size) {
  if (offset == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 invalid for counting");
    return -1;
  }
  if (remote(dev) && !dev->bcount_local) {
    remote_hash_cal a{bd_offset_2_abs(dev, offset), length, text, text_size};
    return bd_ioctl(dev, BLOCK_BCOUNT_CAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (!dev->bcount) {
    bd_set_err(dev, VERR_WRONG_ORDER, "counting was not prepared");
    return -1;
  }
  if (file_bcount_cal(dev->bcount, (uint64_t)offset, length) < 0) return -1;
  if (text && text_size > 0 && file_bcount_get_ctx(dev->bcount, text, (int)text_size) < 0) text[0] = 0;
  return 0;
}

// Both pointers are cleared so that a repeated call closes nothing twice, yet it still returns the
// remembered hash_left.
int bd_hash_ctx_free(bd_dev *dev) {
  if (dev->hash && file_hash_close(dev->hash) == 1) dev->hash_left = 1;
  if (dev->bcount) file_bcount_close(dev->bcount);
  dev->hash = nullptr;
  dev->bcount = nullptr;
  return dev->hash_left;
}
