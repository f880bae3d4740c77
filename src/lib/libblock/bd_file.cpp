// The "file" driver: every local file and device through the file-object
// layer; the fallback for any name no other driver takes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "libblock/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url.h"
#include "libpal/tframe/file_chain.h"

namespace {

struct bdrv_file_handle {
  os_file *f;
  dev_info info;
  file_chain_ops chain_ops;  // chained requests served locally
  int64_t high_end;          // largest offset + bytes of a successful write
  // A descriptor that cannot seek (a pipe, a FIFO, a socket, a terminal):
  // read and written in order, pos being the bytes passed so far.
  uint8_t stream;
  int64_t pos;
  // Opened for direct I/O: the kernel takes only aligned transfers, so what
  // is not aligned (the last block of a file) goes through a second,
  // buffered descriptor of the same file.
  os_file *plain;
  uint32_t align;
};

// The part of a transfer that direct I/O takes whole: aligned address,
// offset and length; 0 when the start is not aligned.
size_t direct_head(const bdrv_file_handle *h, const void *buf, size_t len, int64_t off) {
  if ((uintptr_t)buf % h->align || (uint64_t)off % h->align) return 0;
  return len - len % h->align;
}

// A transfer of a direct-I/O file: the aligned head through the direct
// descriptor, the rest through the buffered one. op is os_file_pread or
// os_file_pwrit.
template <class Byte, class Op>
int64_t split_direct(bdrv_file_handle *h, Byte *buf, size_t len, int64_t off, Op op) {
  size_t head = direct_head(h, buf, len, off);
  int64_t done = 0;
  if (head > 0) {
    done = op(h->f, buf, head, (uint64_t)off);
    // A file system that wants larger units than the sector size: the
    // buffered descriptor takes it all.
    if (done < 0 && errno == EINVAL) return op(h->plain, buf, len, (uint64_t)off);
    if (done < (int64_t)head) return done;
  }
  if (head == len) return done;
  int64_t rest = op(h->plain, buf + head, len - head, (uint64_t)off + head);
  if (rest < 0) return head > 0 ? done : rest;
  return done + rest;
}

int64_t file_pread(bdrv_file_handle *h, void *buf, size_t len, int64_t off) {
  if (off == -1) return os_file_read(h->f, buf, len);
  if (!h->plain) return os_file_pread(h->f, buf, len, (uint64_t)off);
  return split_direct(h, static_cast<uint8_t *>(buf), len, off, os_file_pread);
}

int64_t file_pwrite(bdrv_file_handle *h, const void *buf, size_t len, int64_t off) {
  if (!h->plain) return os_file_pwrit(h->f, buf, len, (uint64_t)off);
  return split_direct(h, static_cast<const uint8_t *>(buf), len, off, os_file_pwrit);
}

// Reads of a stream go in order: a later offset is reached by reading and
// dropping the bytes before it (skip= on a pipe), an earlier one cannot be.
int64_t stream_to(bd_dev *dev, bdrv_file_handle *h, int64_t off) {
  if (off == -1 || off == h->pos) return 0;
  if (off < h->pos) {
    errno = ESPIPE;
    bd_set_err(dev, os_verr_get(ESPIPE),
               "cannot go back to offset %lld of a stream at %lld (a pipe reads only forward)", (long long)off,
               (long long)h->pos);
    return -1;
  }
  // On the heap: static thread-local storage is carved out of every
  // thread's stack, the worker's small one too.
  constexpr int64_t kDrop = 65536;
  auto *drop = static_cast<uint8_t *>(os_malloc(kDrop));
  if (!drop) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory to skip in a stream");
    return -1;
  }
  int64_t r = 0;
  while (h->pos < off) {
    int64_t want = off - h->pos < kDrop ? off - h->pos : kDrop;
    int64_t n = os_file_read(h->f, drop, (size_t)want);
    if (n <= 0) {
      r = n < 0 ? -1 : 1;  // 1: the stream ended before the offset
      break;
    }
    h->pos += n;
  }
  os_free(drop);
  return r;
}

// Chained requests carry volume-relative offsets. They go through the
// layer's positional calls, so the window start is added once, a partition
// window is never crossed and the sector cipher applies as on any read or
// write.
int64_t chain_read(void *dev, void *buf, uint32_t len, uint64_t off) {
  return bd_pread(static_cast<bd_dev *>(dev), buf, len, (int64_t)off);
}

int64_t chain_write(void *dev, void *buf, uint32_t len, uint64_t off) {
  return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, (int64_t)off);
}

// The layer's calls already left their error in the device's record.
void chain_error(void *dev, errp_t *errp) { bd_get_last_error(static_cast<bd_dev *>(dev), errp); }

int serve_chain(bd_dev *dev, bdrv_file_handle *h, int code, void *arg, size_t size) {
  if (!arg || size < sizeof(bd_chain_arg)) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "chained request without its arguments");
    return VERR_INVALID_PARAMETER;
  }
  auto *a = static_cast<bd_chain_arg *>(arg);
  const void *list = reinterpret_cast<const void *>(a->w[0]);
  void *reply = reinterpret_cast<void *>(a->w[2]);
  if (a->w[1] > UINT32_MAX || a->w[3] > UINT32_MAX || !reply) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "chained request with bad buffer sizes");
    return VERR_INVALID_PARAMETER;
  }
  int64_t n = code == BLOCK_CHAIN_PREAD
                  ? file_chain_cpread_buf(dev, &h->chain_ops, list, (uint32_t)a->w[1], reply, (uint32_t)a->w[3],
                                          &dev->error)
                  : file_chain_cpwrite_buf(dev, &h->chain_ops, list, (uint32_t)a->w[1], reply, (uint32_t)a->w[3],
                                           &dev->error);
  if (n < 0) return dev->error.code < 0 ? dev->error.code : -1;
  return (int)n;
}

void set_sys_err(bd_dev *dev, const char *what) {
  int eno = errno;
  bd_set_err(dev, os_verr_get(eno), "%s: %s", what, os_errno_last_str());
  errno = eno;
}

int bdrv_file_probe(const char *, uint32_t, void *, void *) { return 0; }

// Apart from the open: its buffers stay off the open's stack, which nested
// opens (a partition table read through the block layer) share.
__attribute__((noinline)) void refuse_scheme(bd_dev *dev, const char *url, const char *user_path) {
  char scheme[256];
  if (url_get_protocol(url, scheme) != 0) scheme[0] = 0;
  char safe[8192];
  url_safe_fmt(user_path ? user_path : url, safe);
  bd_set_err(dev, VERR_NOT_SUPPORTED, "unknown scheme [%s] in [%s]: no driver reads such names", scheme, safe);
}

void *bdrv_file_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  char path[8192];
  // The fallback driver takes every name, but only a local one is a file:
  // the path of an unknown scheme's URL would be a file the user never named.
  if (url_get_type(url) != URL_TYPE_FILE) {
    refuse_scheme(dev, url, args->user_path);
    return nullptr;
  }
  if (url_get_path(url, path, sizeof(path)) < 0 || !path[0]) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no path in [%s]", url);
    return nullptr;
  }
  args->oflag |= OS_FILE_SPARSE;
  // Not with direct I/O: the sparse file object sets the file's length
  // from its own writes when it closes, and the unaligned ones go through
  // the second descriptor below.
  if (args->oflag & OS_FILE_DIRECT) args->oflag &= ~(uint32_t)OS_FILE_SPARSE;
  auto *h = static_cast<bdrv_file_handle *>(os_zalloc(sizeof(bdrv_file_handle)));
  if (!h) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a file handle");
    return nullptr;
  }
  h->f = os_file_open(path, args->oflag);
  if (!h->f) {
    int eno = errno;
    BD_LOG(LOG2_VERB, "os_file_open [%s] error: %s\n", path, os_errno_last_str());
    errno = eno;
    bd_set_err(dev, os_verr_get(eno), "os_file_open [%s] error: %s", path, os_errno_last_str());
    os_free(h);
    return nullptr;
  }
  if (!os_file_ioctl(h->f, OS_FILE_GET_INFO, &h->info, sizeof(h->info))) {
    int eno = errno;
    BD_LOG(LOG2_DBG, "OS_FILE_GET_INFO error: %s\n", os_errno_last_str());
    errno = eno;
    set_sys_err(dev, "OS_FILE_GET_INFO error");
    os_file_close(h->f);
    os_free(h);
    return nullptr;
  }
  os_file_set_read_timeout(h->f, url_get_query_int(url, "read_timeout", 15) * 1000);
  os_file_set_write_timeout(h->f, url_get_query_int(url, "write_timeout", 8) * 1000);
  if (args->oflag & OS_FILE_DIRECT) {
    h->plain =
        os_file_open(path, args->oflag & ~(uint32_t)(OS_FILE_DIRECT | OS_FILE_TRUNC | OS_FILE_APPEND | OS_FILE_CREATE));
    if (!h->plain) {
      set_sys_err(dev, "open without direct I/O for unaligned transfers");
      os_file_close(h->f);
      os_free(h);
      return nullptr;
    }
    h->align = h->info.sector_bytes >= 512 ? (uint32_t)h->info.sector_bytes : 512;
  }
  if (os_file_seek(h->f, 0, SEEK_CUR) < 0 && errno == ESPIPE) {
    // No offsets and no size: neither a plain file for the parallel paths
    // nor a device with an extent.
    h->stream = 1;
    h->info.type = DEV_INFO_PSEUDO;
    h->info.len = 0;
  } else if (h->info.type == DEV_INFO_FILE) {
    // A character device (/dev/null, a terminal by a /dev/fd name) is no
    // file that grows: it is neither cut on seek nor finished.
    os_stat_pl_t st{};
    if (os_file_ioctl(h->f, OS_FILE_STAT, &st, sizeof(st)) && S_ISCHR(st.mode)) h->info.type = DEV_INFO_PSEUDO;
  }
  // A disk's own logical sector size (4096 on 4Kn drives) unless the name
  // gives one; the layer starts every device at 512.
  bool named_ss = url_get_query_int(url, "sector_size", 0) != 0;
  if (dev->sector_size == 0 || (h->info.type == DEV_INFO_DISK && !named_ss && h->info.sector_bytes > 0))
    dev->sector_size = h->info.sector_bytes;
  dev->fsize = h->info.len;
  dev->drv_pos = 1;
  h->chain_ops = {chain_read, chain_write, chain_error};
  return h;
}

int bdrv_file_close(void *handle) {
  auto *h = static_cast<bdrv_file_handle *>(handle);
  bool ok = os_file_close(h->f);
  if (h->plain && !os_file_close(h->plain)) ok = false;
  os_free(h);
  return ok ? 0 : -1;
}

int64_t bdrv_file_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  auto *h = static_cast<bdrv_file_handle *>(handle);
  if (h->stream) {
    int64_t r = stream_to(dev, h, off);
    if (r != 0) {
      if (r < 0 && dev->error.code == 0) set_sys_err(dev, "read");
      return r < 0 ? -1 : 0;
    }
    int64_t n = os_file_read(h->f, buf, len);
    if (n < 0) {
      set_sys_err(dev, "read");
      return n;
    }
    h->pos += n;
    return n;
  }
  int64_t n = file_pread(h, buf, len, off);
  if (n < 0) set_sys_err(dev, "read");
  return n;
}

}  // namespace

bool bd_file_in_pieces_ok(const bd_dev *dev) {
  if (!dev->drv || dev->drv->bdrv_read != bdrv_file_read || !dev->handle) return false;
  const auto *h = static_cast<const bdrv_file_handle *>(dev->handle);
  return !h->stream && (h->info.type == DEV_INFO_FILE || h->info.type == DEV_INFO_DISK);
}

bool bd_file_read_mt_ok(const bd_dev *dev) {
  if (!dev->drv || dev->drv->bdrv_read != bdrv_file_read || !dev->handle || dev->cipher || dev->readz) return false;
  const auto *h = static_cast<const bdrv_file_handle *>(dev->handle);
  return h->info.type == DEV_INFO_FILE || h->info.type == DEV_INFO_DISK;
}

int64_t bd_file_pread_mt(void *d, void *buf, uint32_t len, uint64_t off) {
  auto *dev = static_cast<bd_dev *>(d);
  int64_t want = len;
  if (dev->vol_part) want = bd_clamp_len(dev->vol_size, (int64_t)off, (int64_t)len);
  if (want <= 0) return 0;
  auto *h = static_cast<bdrv_file_handle *>(dev->handle);
  return file_pread(h, buf, (size_t)want, (int64_t)(off + (uint64_t)dev->vol_start));
}

namespace {

int64_t bdrv_file_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) {
  auto *h = static_cast<bdrv_file_handle *>(handle);
  int64_t n;
  int64_t end;
  if (h->stream) {
    if (off != -1 && off != h->pos) {
      errno = ESPIPE;
      bd_set_err(dev, os_verr_get(ESPIPE),
                 "cannot write at offset %lld of a stream at %lld (a pipe is written only in order)", (long long)off,
                 (long long)h->pos);
      return -1;
    }
    n = os_file_write(h->f, buf, len);
    if (n < 0) {
      set_sys_err(dev, "write");
      return n;
    }
    h->pos += n;
    return n;
  }
  if (off == -1) {
    n = os_file_write(h->f, buf, len);
    end = n > 0 ? os_file_offset(h->f) : -1;
  } else {
    n = file_pwrite(h, buf, len, off);
    end = n > 0 ? off + n : -1;
  }
  if (n < 0) {
    set_sys_err(dev, "write");
    return n;
  }
  if (end > h->high_end) h->high_end = end;
  return n;
}

int64_t bdrv_file_size(bd_dev *dev, void *handle) {
  auto *h = static_cast<bdrv_file_handle *>(handle);
  int64_t s = os_file_size(h->f);
  if (s < 0) {
    set_sys_err(dev, "size");
    return -1;
  }
  return s;
}

int bdrv_file_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  auto *h = static_cast<bdrv_file_handle *>(handle);
  switch (code) {
    case BLOCK_SYNC:
      if (!os_file_fsync(h->f) || (h->plain && !os_file_fsync(h->plain))) {
        set_sys_err(dev, "fsync");
        return -1;
      }
      return 0;
    case BLOCK_SEEK:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      if (h->stream) {
        int64_t r = stream_to(dev, h, *static_cast<int64_t *>(arg));
        if (r < 0 && dev->error.code == 0) set_sys_err(dev, "seek");
        return r < 0 ? -1 : 0;
      }
      if (os_file_seek(h->f, *static_cast<int64_t *>(arg), 0) < 0) {
        set_sys_err(dev, "seek");
        return -1;
      }
      return 0;
    case BLOCK_TRUNCATE:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      if (!os_file_ftruncate(h->f, (uint64_t) * static_cast<int64_t *>(arg))) {
        set_sys_err(dev, "truncate");
        return -1;
      }
      // What the file holds now is what a finish must keep: a truncation
      // on seek is not undone by it.
      h->info.len = *static_cast<int64_t *>(arg);
      if (h->high_end > h->info.len) h->high_end = h->info.len;
      return 0;
    case BLOCK_FINISH: {
      // Only a regular file that can grow is cut or extended to the highest
      // byte written; a finish never cuts data that the file held at open.
      if (h->info.type != DEV_INFO_FILE) return 0;
      int64_t want = h->high_end > h->info.len ? h->high_end : h->info.len;
      int64_t now = os_file_size(h->f);
      if (now == want) return 0;
      if (!os_file_ftruncate(h->f, (uint64_t)want)) {
        set_sys_err(dev, "finish truncate");
        return -1;
      }
      return 0;
    }
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE:
      return serve_chain(dev, h, code, arg, size);
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      *di = h->info;
      int64_t off = os_file_offset(h->f);
      di->offset = off < 0 ? 0 : off;
      int64_t s = os_file_size(h->f);
      if (s >= 0) di->len = s;
      di->sector_bytes = dev->sector_size;
      return 0;
    }
    default:
      return VERR_NOT_SUPPORTED;
  }
}

bd_drv bdrv_file = {
    .type = BD_TYPE_FILE,
    .name = "file",
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read,
    .bdrv_write = bdrv_file_write,
    .bdrv_size = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
};

}  // namespace

bd_drv *bdrv_file_register(void) { return &bdrv_file; }

bool bd_plain_path_has_ext(const char *name, const char *ext) {
  if (url_get_type(name) != URL_TYPE_FILE) return false;
  char path[8192];
  if (url_get_path(name, path, sizeof(path)) < 0) return false;
  size_t n = strlen(path), e = strlen(ext);
  return n >= e && strcasecmp(path + n - e, ext) == 0;
}

bool bd_is_optical_image(const char *path) {
  os_file *f = os_file_open(path, 0x81);
  if (!f) return false;
  static const uint8_t iso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
  static const uint8_t udf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
  uint8_t buf[2048];
  int64_t n = os_file_pread(f, buf, sizeof(buf), 32768);
  os_file_close(f);
  return n >= 7 && (memcmp(buf, iso, 7) == 0 || memcmp(buf, udf, 7) == 0);
}
