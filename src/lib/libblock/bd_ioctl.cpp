// Control codes: the ones the layer answers itself, the device-information
// records, and the small operations built on the codes.
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/string/str_safe.h"

namespace {

// Routes control codes in up to two steps. The first switch holds codes the layer answers for
// every driver except BD_TYPE_QXSD; the second holds codes it answers for all drivers and passes
// the rest to the driver through to_driver. Device information starts as the driver's record, is
// adjusted by drv_info and becomes a bd_info in bd_get_info. Most small operations below pack
// their arguments and go through bd_ioctl, so they follow the same routing.
bool is_qxsd(const bd_dev *dev) { return dev->drv && dev->drv->type == BD_TYPE_QXSD; }

int to_driver(bd_dev *dev, int code, void *arg, size_t size) {
  if (!dev->drv->bdrv_ioctl) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "driver %s answers no control code %d", dev->drv->name, code);
    return VERR_NOT_SUPPORTED;
  }
  return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, size);
}

// Code 28: the driver's dev_info, with the layer's view of size, position
// and sector size.
int drv_info(bd_dev *dev, dev_info *di) {
  memset(di, 0, sizeof(*di));
  int ret = to_driver(dev, BLOCK_GET_DRV_INFO, di, sizeof(*di));
  if (ret < 0) return ret;
  di->sector_bytes = dev->sector_size;
  // With drv_pos set the driver's own position counts, made relative to the window; a negative
  // result falls back to the layer's dev->offset. Otherwise the driver's position is ignored.
  if (dev->drv_pos) {
    int64_t rel = bd_offset_2_rel(dev, di->offset);
    di->offset = rel < 0 ? dev->offset : rel;
  } else {
    di->offset = dev->offset;
  }
  // A vol_size of 0 means no window size is set, so the length of the whole device is reported.
  di->len = dev->vol_size != 0 ? dev->vol_size : dev->fsize;
  return 0;
}

}  // namespace

bool bd_sector_size_valid(int n) { return n == 512 || n == 1024 || n == 2048 || n == 4096; }

// The index starts at 1: 1 gives 512, 4 gives 4096, and 0 or 5 gives 0.
int bd_sector_size_at(int i) {
  static const int sizes[] = {512, 1024, 2048, 4096};
  return (i >= 1 && i <= 4) ? sizes[i - 1] : 0;
}

const char *bd_sector_size_list(void) { return "512 1024 2048 4096"; }

// Shortens a request to what is left before the end: with size 1000 and offset 900, a wanted 200
// becomes 100, and offset 1000 gives 0.
int64_t bd_clamp_len(int64_t size, int64_t offset, int64_t wanted) {
  if (offset >= size) return 0;
  int64_t room = size - offset;
  return wanted < room ? wanted : room;
}

// Kinds not named here count as unlimited. The file driver marks pipes and character devices
// DEV_INFO_PSEUDO, so bd_extend_test lets them pass without trying to resize them.
int bd_size_type_of_kind(int kind) {
  if (kind == DEV_INFO_DISK || kind == DEV_INFO_BDEV) return BLOCK_SIZE_FIXED;
  if (kind == DEV_INFO_FILE) return BLOCK_SIZE_EXTENSIBLE;
  return BLOCK_SIZE_UNLIMITED;
}

const char *bd_size_type_name(int t) {
  switch (t) {
    case BLOCK_SIZE_FIXED: return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE: return "extensible size type";
    case BLOCK_SIZE_UNLIMITED: return "unlimited size type";
    default: return "error size type";
  }
}

int bd_get_info(bd_dev *dev, bd_info *info) {
  memset(info, 0, sizeof(*info));
  dev_info di;
  int ret = drv_info(dev, &di);
  if (ret < 0) return ret;
  info->type = di.type;
  info->size_type = bd_size_type_of_kind(di.type);
  info->size_type_name = bd_size_type_name(info->size_type);
  info->vol_start = dev->vol_start;
  info->size = di.len;
  info->offset = di.offset;
  // A size outside the supported four, 0 included, is reported as 512, so callers always get a
  // usable unit.
  info->sector_size = bd_sector_size_valid(di.sector_bytes) ? di.sector_bytes : 512;
  // One byte longer than the field, so the text is terminated even when the driver filled the
  // field completely.
  char text[sizeof(di.info) + 1];
  memcpy(text, di.info, sizeof(di.info));
  text[sizeof(di.info)] = 0;
  // A driver may name its own type this way: "bd_type=abc" gives the type "abc" and an empty info
  // text. Otherwise the type name follows from the kind.
  if (strncmp(text, "bd_type=", 8) == 0) {
    str_safecopy2(info->bd_type, sizeof(info->bd_type), text + 8);
    info->info[0] = 0;
  } else {
    const char *t = di.type == DEV_INFO_PSEUDO ? "dev"
                    : di.type == DEV_INFO_DISK ? "disk"
                    : di.type == DEV_INFO_BDEV ? "bdev"
                                               : "file";
    str_safecopy2(info->bd_type, sizeof(info->bd_type), t);
    if (di.type != DEV_INFO_BDEV) str_safecopy2(info->info, sizeof(info->info), text);
  }
  return 0;
}

int bd_ioctl(bd_dev *dev, int code, void *arg, size_t size) {
  // Answered before the null check because this code needs no device.
  if (code == BLOCK_CACHE_NAME) return bd_cache_name(static_cast<bd_cache_name_arg *>(arg));
  if (!dev) return VERR_INVALID_PARAMETER;
  // For BD_TYPE_QXSD these codes fall through to the default of the second switch, so the driver
  // answers them itself.
  if (!is_qxsd(dev)) {
    switch (code) {
      case BLOCK_GET_HASH_ALGO:
        if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
        *static_cast<int64_t *>(arg) = 4095;
        return 0;
      // This tells which driver is in use, not what was opened: a disk or pipe opened by the file
      // driver also gives 1.
      case BLOCK_IS_FILE:
        if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
        *static_cast<int32_t *>(arg) = dev->drv->type == BD_TYPE_FILE ? 1 : 0;
        return 0;
      case BLOCK_PWRITEX_INIT: {
        if (!arg || size < sizeof(bd_pwritex_init_arg)) return VERR_INVALID_PARAMETER;
        auto *a = static_cast<bd_pwritex_init_arg *>(arg);
        return bd_fill_init(dev, a->fill, a->chunk_len);
      }
      case BLOCK_PWRITEX: {
        if (!arg || size < sizeof(bd_pwritex_arg)) return VERR_INVALID_PARAMETER;
        auto *a = static_cast<bd_pwritex_arg *>(arg);
        return bd_fill_run(dev, a->fill, a->length, a->offset);
      }
      default:
        break;
    }
  }
  switch (code) {
    case BLOCK_SEEK:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      return bd_seek(dev, *static_cast<int64_t *>(arg));
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
      // The size is checked further down because the width depends on the code: 64 bits for the
      // offset, 32 for the other two.
      if (!arg) return VERR_INVALID_PARAMETER;
      bd_info info;
      int ret = bd_get_info(dev, &info);
      if (ret < 0) return ret;
      if (code == BLOCK_GET_OFFSET) {
        if (size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
        *static_cast<int64_t *>(arg) = info.offset;
      } else {
        if (size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
        *static_cast<int32_t *>(arg) = code == BLOCK_GET_SECTOR_SIZE ? info.sector_size : info.size_type;
      }
      return 0;
    }
    case BLOCK_GET_VOL: {
      if (!arg || size < sizeof(bd_vol)) return VERR_INVALID_PARAMETER;
      auto *v = static_cast<bd_vol *>(arg);
      v->vol_start = dev->vol_start;
      v->vol_size = dev->vol_size;
      return 0;
    }
    case BLOCK_GET_DRV_INFO:
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      return drv_info(dev, static_cast<dev_info *>(arg));
    case GET_DEV_INFO:
      if (!arg || size < sizeof(bd_info)) return VERR_INVALID_PARAMETER;
      return bd_get_info(dev, static_cast<bd_info *>(arg));
    case BLOCK_GET_LAST_ERROR:
      if (!arg || size < sizeof(errp_t)) return VERR_INVALID_PARAMETER;
      errp_copy(static_cast<errp_t *>(arg), &dev->error);
      return 0;
    // Only the pointer is handed out, not a copy of the text, so the caller must not free it.
    case BLOCK_GET_PATH:
      if (!arg || size < sizeof(char *)) return VERR_INVALID_PARAMETER;
      *static_cast<const char **>(arg) = dev->path;
      return 0;
    default:
      return to_driver(dev, code, arg, size);
  }
}

// A driver that fails or does not know the code counts as having no capacity, the same 0 the file
// driver reports.
int bd_get_pack_cap(bd_dev *dev) {
  int32_t cap = 0;
  if (bd_ioctl(dev, BLOCK_GET_PACK_CAP, &cap, sizeof(cap)) < 0) return 0;
  return cap;
}

int bd_get_pack_param(bd_dev *dev, bd_pack_param *p) { return bd_ioctl(dev, BLOCK_GET_PACK, p, sizeof(*p)); }
int bd_set_pack_param(bd_dev *dev, bd_pack_param *p) { return bd_ioctl(dev, BLOCK_SET_PACK, p, sizeof(*p)); }

bool bd_is_plain_file(bd_dev *dev) {
  int32_t v = 0;
  if (bd_ioctl(dev, BLOCK_IS_FILE, &v, sizeof(v)) < 0) return false;
  return v != 0;
}

// For the file driver the four words are the address and size of the request list, then the
// address and size of the reply buffer. The result is the frame's count or a negative error.
int bd_chain_pread(bd_dev *dev, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  bd_chain_arg arg{{a, b, c, d}};
  return bd_ioctl(dev, BLOCK_CHAIN_PREAD, &arg, sizeof(arg));
}

int bd_chain_pwrite(bd_dev *dev, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  bd_chain_arg arg{{a, b, c, d}};
  return bd_ioctl(dev, BLOCK_CHAIN_PWRITE, &arg, sizeof(arg));
}

int bd_pwritex_init(bd_dev *dev, int fill, uint32_t chunk_len) {
  bd_pwritex_init_arg a{fill, chunk_len};
  return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof(a));
}

int bd_pwritex(bd_dev *dev, int fill, uint32_t length, int64_t offset) {
  // Refused before routing, so no driver sees -1 as an offset. Other negative offsets pass here
  // and are rejected by bd_fill_run when the layer does the fill.
  if (offset == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 invalid for a fill write");
    return VERR_INVALID_PARAMETER;
  }
  bd_pwritex_arg a{fill, offset, length};
  return bd_ioctl(dev, BLOCK_PWRITEX, &a, sizeof(a));
}

int bd_get_last_error(bd_dev *dev, errp_t *out) { return bd_ioctl(dev, BLOCK_GET_LAST_ERROR, out, sizeof(*out)); }

// A negative result is an error code, not a position.
int64_t bd_tell(bd_dev *dev) {
  int64_t off = 0;
  int ret = bd_ioctl(dev, BLOCK_GET_OFFSET, &off, sizeof(off));
  return ret < 0 ? ret : off;
}

int bd_get_vol(bd_dev *dev, bd_vol *vol) { return to_driver(dev, BLOCK_GET_VOL, vol, sizeof(*vol)); }

// Returns 0 when the range fits or the device could be grown, 1 when it cannot grow, and -1 when
// the device information is unavailable. Drivers other than the two named get 0 without a test. An
// offset of -1 stands for the current position.
int bd_extend_test(bd_dev *dev, int64_t offset, int64_t length) {
  if (!dev->drv || (dev->drv->type != BD_TYPE_FILE && dev->drv->type != BD_TYPE_QXSD)) {
    BD_LOG(LOG2_DBG, "not support\n");
    return 0;
  }
  bd_info info;
  if (bd_get_info(dev, &info) < 0) return -1;
  int64_t off = offset == -1 ? info.offset : offset;
  int64_t end = off + length;
  if (end <= info.size || info.size_type == BLOCK_SIZE_UNLIMITED) return 0;
  if (info.size_type == BLOCK_SIZE_FIXED) {
    BD_LOG(LOG2_DBG, "type==BLOCK_SIZE_FIXED failed\n");
    return 1;
  }
  // Growth is tested by really resizing: with size 1000, offset 900 and length 200 the file is set
  // to 1100, then back to 1000. The position is saved first so it can be put back after both
  // resizes.
  int64_t pos = dev->offset;
  int grew = bd_truncate(dev, end);
  bd_truncate(dev, info.size);
  bd_seek(dev, pos);
  return grew < 0 ? 1 : 0;
}
