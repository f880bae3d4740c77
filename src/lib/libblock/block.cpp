// The device handle: offsets between the volume and the device, the read and
// write paths with the sector cipher and compressed transport.
#include <cstdlib>
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/env/malloc.h"

namespace {

// Turns volume-relative offsets into device offsets and moves data through the driver's hooks,
// ciphering it on the way. The positional calls leave dev->offset alone; bd_read, bd_write and
// their compressed forms run them at dev->offset and then advance it. Reads are deciphered in the
// caller's buffer, while writes are enciphered into dev->crypt_buf. That scratch belongs to the
// device, so two encrypted writes must not run on one device at once.
constexpr size_t kCryptUnit = 512;

bool has_cipher(const bd_dev *dev) { return dev->cipher != nullptr && bd_cipher().crypt != nullptr; }

// Encrypted transfers must be whole 512-byte data units at a known offset.
int bd_crypt_check(bd_dev *dev, size_t len, int64_t dev_off) {
  if (len % kCryptUnit != 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", (unsigned)len);
    return -1;
  }
  // bd_offset_2_abs answers -1 when the driver keeps its own position; the cipher's unit number
  // cannot be worked out from that.
  if (dev_off == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 crypt must 512 alignment");
    return -1;
  }
  if (dev_off % (int64_t)kCryptUnit != 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment", (long long)dev_off);
    return -1;
  }
  return 0;
}

// A partition window caps every transfer at its end; other windows follow
// the device (a growing output file goes on past its size at open).
int64_t clamp_to_window(bd_dev *dev, int64_t rel_off, size_t len) {
  if (!dev->vol_part || rel_off < 0) return (int64_t)len;
  return bd_clamp_len(dev->vol_size, rel_off, (int64_t)len);
}

// Gives the window checks a place even for -1; the driver itself still gets what bd_offset_2_abs
// makes of -1.
int64_t rel_of(bd_dev *dev, int64_t off) { return off == -1 ? dev->offset : off; }

// The buffer only grows and its old content is not kept, so a pointer from an earlier call is void
// once a longer one is asked for. A failed allocation records length 0, which makes the next call
// try again.
uint8_t *crypt_scratch(bd_dev *dev, size_t len) {
  if (dev->crypt_buf_len < len) {
    os_free_align(dev->crypt_buf);
    dev->crypt_buf = static_cast<uint8_t *>(os_malloc_align(len, 4096));
    dev->crypt_buf_len = dev->crypt_buf ? len : 0;
  }
  return dev->crypt_buf;
}

// text and off both stand for the start of the whole transfer and stay fixed; each piece adds its
// own distance to both.
struct cipher_piece_sink {
  bd_dev *dev;
  const uint8_t *text;
  int64_t off;
};

struct cipher_piece_source {
  bd_dev *dev;
  uint8_t *buf;
  int64_t off;
};

// With off 4096, a piece at 1024 is read from device offset 5120 into buf + 1024.
int64_t read_cipher_piece(void *arg, size_t at, size_t n) {
  auto *r = static_cast<cipher_piece_source *>(arg);
  return r->dev->drv->bdrv_read(r->dev, r->dev->handle, r->off + (int64_t)at, r->buf + at, n);
}

int64_t write_cipher_piece(void *arg, size_t at, size_t n) {
  auto *w = static_cast<cipher_piece_sink *>(arg);
  return w->dev->drv->bdrv_write(w->dev, w->dev->handle, w->off + (int64_t)at, w->text + at, n);
}

}  // namespace

bool bd_moves_in_pieces(const bd_dev *dev) {
  return dev->drv && (dev->drv->type == BD_TYPE_MEM || bd_file_in_pieces_ok(dev));
}

// In a window starting at 1048576, volume offset 512 gives 1049088. For -1 the recorded position
// is used, unless the driver keeps its own, which then gets -1 unchanged.
int64_t bd_offset_2_abs(bd_dev *dev, int64_t off) {
  if (off == -1) {
    if (dev->drv_pos) return -1;
    off = dev->offset;
  }
  return off + dev->vol_start;
}

// -1 passes through as "position unknown"; -2 is the failure, with the error set.
int64_t bd_offset_2_rel(bd_dev *dev, int64_t off) {
  if (off == -1) return -1;
  if (off < dev->vol_start) {
    // A driver that reports a place before the window is a driver fault, not
    // a reason to stop the process.
    bd_set_err(dev, VERR_INTERNAL_ERROR, "device offset %lld below volume start %lld", (long long)off,
               (long long)dev->vol_start);
    return -2;
  }
  return off - dev->vol_start;
}

int bd_seek(bd_dev *dev, int64_t off) {
  if (off == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 invalid");
    return -1;
  }
  int64_t abs = bd_offset_2_abs(dev, off);
  if (dev->drv_pos) {
    // abs goes by pointer and is converted back below, so a place the driver writes into it is the
    // one recorded. A driver with its own position but no control hook cannot seek.
    int ret = dev->drv->bdrv_ioctl ? dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_SEEK, &abs, sizeof(abs)) : -1;
    if (ret < 0) return ret;
  }
  // This also refuses negative offsets: -512 lands below vol_start, and dev->offset stays as it
  // was.
  int64_t rel = bd_offset_2_rel(dev, abs);
  if (rel < 0) return -1;
  dev->offset = rel;
  return 0;
}

int64_t bd_get_size(bd_dev *dev) {
  // A size of 0 means that no window was set, so the driver is asked instead.
  if (dev->vol_size != 0) return dev->vol_size;
  if (!dev->drv->bdrv_size) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "driver %s has no size", dev->drv->name);
    return -1;
  }
  return dev->drv->bdrv_size(dev, dev->handle);
}

int bd_truncate(bd_dev *dev, int64_t size) { return bd_ioctl(dev, BLOCK_TRUNCATE, &size, sizeof(size)); }

int bd_sync(bd_dev *dev) { return bd_ioctl(dev, BLOCK_SYNC, nullptr, 0); }

int64_t bd_pread(bd_dev *dev, void *buf, size_t len, int64_t off) {
  int64_t want = clamp_to_window(dev, rel_of(dev, off), len);
  // At the end of a partition nothing is left to read, so the driver is not called and the caller
  // sees the end of the device.
  if (want == 0) return 0;
  int64_t dev_off = bd_offset_2_abs(dev, off);
  // An unknown or unaligned offset takes the plain path below, where bd_crypt_check reports it.
  if (has_cipher(dev) && bd_cipher().read && bd_moves_in_pieces(dev) && dev_off >= 0 &&
      dev_off % (int64_t)kCryptUnit == 0) {
    // Read piece by piece, each deciphered while the next is read.
    cipher_piece_source src{dev, static_cast<uint8_t *>(buf), dev_off};
    int64_t n = bd_cipher().read(dev->cipher, static_cast<uint8_t *>(buf), (size_t)want,
                                 (uint64_t)dev_off / kCryptUnit, read_cipher_piece, &src);
    // The driver usually knows the cause better, so the general error is set only when none is
    // recorded.
    if (n < 0 && dev->error.code == 0)
      bd_set_err(dev, VERR_GENERAL_FAILURE, "decrypt at offset=%lld failed", (long long)dev_off);
    // A count that ends inside a data unit, such as 1000 bytes (488 over), cannot be deciphered
    // whole and fails the read.
    if (n > 0 && bd_crypt_check(dev, (size_t)n, dev_off) < 0) return -1;
    return n < 0 ? -1 : n;
  }
  int64_t n = dev->drv->bdrv_read(dev, dev->handle, dev_off, buf, (size_t)want);
  if (n > 0 && has_cipher(dev)) {
    // The count actually read is checked, not len, since only those bytes are deciphered. After a
    // failure buf may still hold cipher text.
    if (bd_crypt_check(dev, (size_t)n, dev_off) < 0) return -1;
    // Units are counted from the start of the device, not of the volume: offset 1049088 is unit
    // 2049 through whichever window it is read.
    if (bd_cipher().crypt(dev->cipher, 0, static_cast<uint8_t *>(buf), (size_t)n, (uint64_t)dev_off / kCryptUnit) < 0) {
      bd_set_err(dev, VERR_GENERAL_FAILURE, "decrypt at offset=%lld failed", (long long)dev_off);
      return -1;
    }
  }
  return n;
}

int64_t bd_pwrite(bd_dev *dev, const void *buf, size_t len, int64_t off) {
  if (!dev->drv->bdrv_write) {
    bd_set_err(dev, VERR_NOT_IMPLEMENTED, "driver %s is read-only", dev->drv->name);
    return -1;
  }
  int64_t rel = rel_of(dev, off);
  // Reads are cut at the window's end, but writes are refused whole: with vol_size 10240, 1024
  // bytes at 9728 would fit only 512, so nothing is written.
  if (dev->vol_part && rel >= 0 && (int64_t)len > bd_clamp_len(dev->vol_size, rel, (int64_t)len)) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "write of %zu bytes at %lld crosses the volume end %lld", len,
               (long long)rel, (long long)dev->vol_size);
    return -1;
  }
  int64_t dev_off = bd_offset_2_abs(dev, off);
  const void *src = buf;
  if (has_cipher(dev)) {
    if (bd_crypt_check(dev, len, dev_off) < 0) return -1;
    uint8_t *tmp = crypt_scratch(dev, len);
    if (!tmp) {
      bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for %zu bytes of cipher text", len);
      return -1;
    }
    // The caller's buffer stays plain: the cipher text goes to the scratch,
    // in one pass where the cipher can read one buffer and write another.
    const uint64_t unit = (uint64_t)dev_off / kCryptUnit;
    if (bd_cipher().write && bd_moves_in_pieces(dev)) {
      cipher_piece_sink sink{dev, tmp, dev_off};
      int64_t n = bd_cipher().write(dev->cipher, static_cast<const uint8_t *>(buf), tmp, len, unit,
                                    write_cipher_piece, &sink);
      if (n < 0 && dev->error.code == 0)
        bd_set_err(dev, VERR_GENERAL_FAILURE, "encrypt at offset=%lld failed", (long long)dev_off);
      return n < 0 ? -1 : n;
    }
    int ret;
    if (bd_cipher().crypt_to) {
      ret = bd_cipher().crypt_to(dev->cipher, 1, static_cast<const uint8_t *>(buf), tmp, len, unit);
    } else {
      memcpy(tmp, buf, len);
      ret = bd_cipher().crypt(dev->cipher, 1, tmp, len, unit);
    }
    if (ret < 0) {
      bd_set_err(dev, VERR_GENERAL_FAILURE, "encrypt at offset=%lld failed", (long long)dev_off);
      return -1;
    }
    src = tmp;
  }
  return dev->drv->bdrv_write(dev, dev->handle, dev_off, src, len);
}

int64_t bd_preadz(bd_dev *dev, void *buf, size_t len, uint32_t *zlen, int64_t off) {
  // On this path zlen is not written, so the value it had before the call stands.
  if (!dev->readz) return bd_pread(dev, buf, len, off);
  if (!dev->drv->bdrv_readz) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "driver %s has no compressed read", dev->drv->name);
    return -1;
  }
  return dev->drv->bdrv_readz(dev, dev->handle, bd_offset_2_abs(dev, off), buf, len, zlen);
}

int64_t bd_pwritez(bd_dev *dev, const void *buf, size_t len, uint32_t zlen, int64_t off) {
  if (!dev->drv->bdrv_write) {
    bd_set_err(dev, VERR_NOT_IMPLEMENTED, "driver %s is read-only", dev->drv->name);
    return -1;
  }
  // zlen 0 is plain data (a block the bad-sector path filled): never a
  // compressed record.
  if (!dev->writez || zlen == 0) return bd_pwrite(dev, buf, len, off);
  if (!dev->drv->bdrv_writez) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "driver %s has no compressed write", dev->drv->name);
    return -1;
  }
  return dev->drv->bdrv_writez(dev, dev->handle, bd_offset_2_abs(dev, off), buf, len, zlen);
}

// Serves any byte range by reading whole sectors at aligned offsets and copying out the wanted
// part. With 512-byte sectors, 1000 bytes at 700 start at sector offset 512 with skip 188 and are
// copied as 324, 512 and 164 bytes.
int64_t bd_pread_buf(bd_dev *dev, void *buf, size_t len, int64_t off) {
  if (off == -1) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=-1 invalid");
    return -1;
  }
  // One buffer per thread, so concurrent callers do not overwrite each other; its size is why
  // larger sector sizes fall back to 512.
  alignas(4096) static thread_local uint8_t bounce[4096];
  size_t ss = (dev->sector_size > 0 && dev->sector_size <= 4096) ? (size_t)dev->sector_size : 512;
  size_t done = 0;
  int64_t sec_off = off - off % (int64_t)ss;
  size_t skip = (size_t)(off - sec_off);
  auto *out = static_cast<uint8_t *>(buf);
  while (done < len) {
    int64_t n = bd_pread(dev, bounce, ss, sec_off);
    if (n < 0) return -1;
    // A short sector may end before the first wanted byte; without this test the subtraction below
    // would wrap around.
    if (n == 0 || (size_t)n <= skip) break;  // the end of the device
    size_t take = (size_t)n - skip;
    if (take > len - done) take = len - done;
    memcpy(out + done, bounce + skip, take);
    done += take;
    skip = 0;
    sec_off += (int64_t)ss;
    if ((size_t)n < ss) break;
  }
  return (int64_t)done;
}

// Failures and 0 leave the position alone, so the same call can be repeated at the same place.
static int64_t advance(bd_dev *dev, int64_t n) {
  if (n > 0) dev->offset += n;
  return n;
}

int64_t bd_read(bd_dev *dev, void *buf, size_t len) { return advance(dev, bd_pread(dev, buf, len, dev->offset)); }
int64_t bd_readz(bd_dev *dev, void *buf, size_t len, uint32_t *zlen) {
  return advance(dev, bd_preadz(dev, buf, len, zlen, dev->offset));
}
int64_t bd_write(bd_dev *dev, const void *buf, size_t len) { return advance(dev, bd_pwrite(dev, buf, len, dev->offset)); }
int64_t bd_writez(bd_dev *dev, const void *buf, size_t len, uint32_t zlen) {
  return advance(dev, bd_pwritez(dev, buf, len, zlen, dev->offset));
}

int bd_close(bd_dev *dev) {
  if (!dev) return 0;
  // This must come before anything is released; on this return the cipher, the scratch buffer and
  // the driver's handle are all still in place.
  if (bd_hash_ctx_free(dev)) {
    BD_LOG(LOG2_ERR, "close: hashing reads still hang on the device; it is left open\n");
    return -1;
  }
  bd_ctx_free(dev);
  if (dev->cipher && bd_cipher().free) bd_cipher().free(dev->cipher);
  dev->cipher = nullptr;
  os_free_align(dev->crypt_buf);
  int ret = 0;
  // The driver's answer is only kept for the caller: path and dev are freed even when its close
  // fails.
  if (dev->drv && dev->drv->bdrv_close && dev->handle) ret = dev->drv->bdrv_close(dev->handle);
  os_free(dev->path);
  os_free(dev);
  return ret;
}

// The error is stored inside dev, so it has to be fetched before bd_close frees the device.
verr_t bd_get_errno(bd_dev *dev) { return dev->error.code; }

const char *bd_errstr(bd_dev *dev) { return errp_str(&dev->error); }
