// The "qxsd" driver: a file on a remote qxsd server as a block device, one
// connection and one remote file per device. Hashing, counting, fill writes
// and chained transfers run on the server through the control codes.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libqxsd/sd_client.h"

// Forwards block-device calls to a qxsd server. Open connects, opens the remote file and fetches
// its dev_info; the handle then carries all three to the later calls, and close ends the file,
// then the connection. Reads, writes and control codes become qxsd_cli calls, whose last error
// code stays with the client, where fail_code and too_large look it up. The connection is given
// the device's own error record to write its failures into. Registration starts the client library
// and the exit slot stops it.
#define BDQ_LOG(flags, ...) LOG2_PRINTF((flags), "bd", __VA_ARGS__)

namespace {

// The hashing and counting arguments of the block layer (bd_hash.cpp).
struct remote_hash_cal {
  // The control code handler casts its raw argument to this struct, so the order and sizes of the
  // fields must match what the caller fills in.
  int64_t offset;
  uint32_t length;
  char *buf;
  // Counts the closing zero too, so at most size - 1 bytes of text are asked for.
  size_t size;
};

struct remote_get {
  // Used by BLOCK_HASH_GET only; BLOCK_HASH_BS_GET takes the same struct and ignores this field.
  uint64_t bits;
  uint8_t *buf;
  size_t size;
};

struct bdrv_qxsd_handle {
  qxsd_cli_ctx *client;
  qxsd_cli_file *file;
  // Taken once at open. BLOCK_GET_DRV_INFO reuses it, but fetches the offset and length afresh.
  dev_info info;
  net_abort stop;     // asks the caller's stop flag
  const void *extra;  // the caller's stop flag (an int first), or none
};

// Set by registration, so that the exit slot stops the client library only if it was started.
bool g_client_started;

int stop_cb(void *user, int) {
  auto *h = static_cast<bdrv_qxsd_handle *>(user);
  // Without a flag from the caller nothing can ask for a stop, so the answer is always 0.
  if (!h->extra) return 0;
  // The flag is a plain int that may be set from another thread during a transfer, hence the
  // atomic load. The const_cast is there because atomic_ref is given a non-const int; the flag is
  // only read.
  return std::atomic_ref<int>(*const_cast<int *>(static_cast<const int *>(h->extra))).load() != 0;
}

int bdrv_qxsd_probe(const char *path, uint32_t, void *, void *) {
  // The scheme is compared without regard to case, and 6 and 7 are the lengths of the two
  // prefixes.
  return (strncasecmp(path, "qxp://", 6) == 0 || strncasecmp(path, "qxps://", 7) == 0) ? 0 : -1;
}

// Ends the connection after a failed open: the close and exit requests
// write the same error record, which must keep the cause of the failure.
void exit_keeping_cause(qxsd_cli_ctx *client, bd_dev *dev) {
  errp_t cause = dev->error;
  qxsd_cli_exit(client);
  dev->error = cause;
}

void *bdrv_qxsd_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  char safe[URL_TEXT_SIZE];
  auto *h = new (std::nothrow) bdrv_qxsd_handle{};
  if (!h) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a qxsd handle");
    return nullptr;
  }
  // The flag and callback are in place before connecting, so the connection attempt itself can
  // already be stopped. They live in the handle, not on this function's stack, because the client
  // is given their address.
  h->extra = args->extra;
  h->stop.callback = stop_cb;
  h->stop.user = h;
  h->client = qxsd_cli_connect(url, &h->stop, &dev->error);
  // No bd_set_err here: the connect call was given dev->error to report into.
  if (!h->client) {
    BDQ_LOG(LOG2_DBG, "qxsd_cli_connect [%s] failed\n", url_safe_fmt(url, safe));
    delete h;
    return nullptr;
  }
  char path[4096];
  if (url_get_path(url, path, sizeof path) < 0 || !path[0]) {
    BDQ_LOG(LOG2_DBG, "url_get_path [%s] failed\n", url_safe_fmt(url, safe));
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no remote path in [%s]", safe);
    exit_keeping_cause(h->client, dev);
    delete h;
    return nullptr;
  }
  // The sparse flag is added to whatever the caller asked for, and the log line below shows the
  // combined value.
  uint32_t oflag = args->oflag | OS_FILE_SPARSE;
  h->file = qxsd_cli_open(h->client, path, (int)oflag);
  if (!h->file) {
    BDQ_LOG(LOG2_DBG, "qxsd_cli_open [%s] oflag=0x%x error: %s\n", url_safe_fmt(url, safe), oflag,
            qxsd_cli_get_last_error(h->client));
    exit_keeping_cause(h->client, dev);
    delete h;
    return nullptr;
  }
  if (qxsd_cli_ioctl(h->file, 0, &h->info, sizeof h->info) != 0) {
    BDQ_LOG(LOG2_DBG, "qxsd_cli_ioctl get_info error: %s\n", qxsd_cli_get_last_error(h->client));
    exit_keeping_cause(h->client, dev);
    delete h;
    return nullptr;
  }
  // A sector size already set on the device wins: with 4096 set, a server reporting 512 does not
  // change it.
  if (dev->sector_size == 0) dev->sector_size = h->info.sector_bytes;
  dev->fsize = h->info.len;
  dev->drv_pos = 1;
  return h;
}

int bdrv_qxsd_close(void *handle) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  if (!h) return 0;
  // Each step runs even if the one before failed, so the handle is freed in any case; -1 reports
  // that at least one of them went wrong.
  int ret = 0;
  if (h->file && qxsd_cli_close(h->file) != 0) ret = -1;
  if (qxsd_cli_exit(h->client) != 0) ret = -1;
  delete h;
  return ret;
}

// Transfers are bounded to int by the client; the block layer's are smaller.
int clamp_len(size_t len) { return len > 0x40000000 ? 0x40000000 : (int)len; }

int64_t bdrv_qxsd_read(bd_dev *, void *handle, int64_t off, void *buf, size_t len) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  // Long requests are cut: a length of 3 GiB asks for 0x40000000 bytes, 1 GiB. A caller has to go
  // on from the count returned. Writes behave the same way.
  return qxsd_cli_pread(h->file, buf, clamp_len(len), off);
}

int64_t bdrv_qxsd_write(bd_dev *, void *handle, int64_t off, const void *buf, size_t len) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  int n = qxsd_cli_pwrite(h->file, buf, clamp_len(len), off);
  return n;
}

// A record too large for one frame travels as plain data in pieces: a read
// hands it back unpacked (compressed length 0), a write unpacks it first.
bool too_large(bdrv_qxsd_handle *h) { return qxsd_cli_get_last_errno(h->client) == VERR_TOO_MUCH_DATA; }

int64_t bdrv_qxsd_readz(bd_dev *, void *handle, int64_t off, void *buf, size_t len, uint32_t *zlen) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  int packed = 0;
  int n = qxsd_cli_preadz(h->file, buf, clamp_len(len), &packed, off);
  // This must come before the general failure check, as it is the one error with a way round it:
  // the same range is read again into the same buffer as plain data.
  if (n < 0 && too_large(h)) {
    if (zlen) *zlen = 0;
    return qxsd_cli_pread(h->file, buf, clamp_len(len), off);
  }
  if (n < 0) return -1;
  if (zlen) *zlen = (uint32_t)packed;
  return n;
}

// Here len is the unpacked length and zlen the packed one, so the fallback sizes its buffer by
// len.
int64_t bdrv_qxsd_writez(bd_dev *, void *handle, int64_t off, const void *buf, size_t len, uint32_t zlen) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  int n = qxsd_cli_pwritez(h->file, buf, clamp_len(len), (int)zlen, off);
  // Success and all other errors end here; only a record too large for a frame goes on to be
  // unpacked.
  if (n >= 0 || !too_large(h)) return n;
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[len ? len : 1]);
  if (!plain) {
    // Recorded through the client, so that a later look at its last error finds this cause and not
    // the earlier "too much data".
    qxsd_cli_set_last_errno(h->client, VERR_MEMORY_ALLOCATION_FAILED);
    return -1;
  }
  int got = sdcomp_unpack(&h->client->packer, buf, (int)zlen, plain.get(), clamp_len(len));
  // The record must unpack to exactly the length announced. If it gives more or less, nothing is
  // written, so a damaged record cannot leave part of its data in the remote file.
  if (got != clamp_len(len)) {
    qxsd_cli_set_last_error(h->client, QXSD_UNPACK_ERROR);
    return -1;
  }
  return qxsd_cli_pwrite(h->file, plain.get(), got, off);
}

int64_t bdrv_qxsd_size(bd_dev *, void *handle) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  return qxsd_cli_get_size(h->file);
}

int fail_code(bdrv_qxsd_handle *h) {
  int c = qxsd_cli_get_last_errno(h->client);
  // Keeps failures negative even if the client holds no negative code. Several control codes
  // return byte counts, so a value of 0 or above would read as success.
  return c < 0 ? c : -1;
}

int bdrv_qxsd_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  auto *h = static_cast<bdrv_qxsd_handle *>(handle);
  qxsd_cli_file *f = h->file;
  switch (code) {
    case BLOCK_SYNC:
      return qxsd_cli_fsync(f) == 0 ? 0 : fail_code(h);
    case BLOCK_SEEK:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      // The new position is not handed back: any result of 0 or above becomes 0.
      return qxsd_cli_seek(f, *static_cast<int64_t *>(arg), 0) < 0 ? fail_code(h) : 0;
    case BLOCK_TRUNCATE:
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      return qxsd_cli_ftruncate(f, *static_cast<int64_t *>(arg)) == 0 ? 0 : fail_code(h);
    // The handle gathers no data of its own, so there is nothing left to write out.
    case BLOCK_FINISH:
      return 0;
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = qxsd_cli_get_pack_type(f);
      return 0;
    case BLOCK_IS_FILE:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = qxsd_cli_has_feature_182(f) ? 1 : 0;
      return 0;
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE: {
      if (!arg || size < sizeof(bd_chain_arg)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<bd_chain_arg *>(arg);
      // Words 0 and 2 carry pointers, words 1 and 3 their lengths. The lengths are narrowed to int
      // below, and 0x80000000 would turn negative there, so anything above 0x7fffffff is refused.
      if (a->w[1] > 0x7fffffff || a->w[3] > 0x7fffffff) return VERR_INVALID_PARAMETER;
      const void *list = reinterpret_cast<const void *>(a->w[0]);
      void *reply = reinterpret_cast<void *>(a->w[2]);
      int n = code == BLOCK_CHAIN_PREAD ? qxsd_cli_cpread(f, list, (int)a->w[1], reply, (int)a->w[3])
                                        : qxsd_cli_cpwrite(f, list, (int)a->w[1], reply, (int)a->w[3]);
      return n < 0 ? fail_code(h) : n;
    }
    case BLOCK_PWRITEX: {
      if (!arg || size < sizeof(bd_pwritex_arg)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<bd_pwritex_arg *>(arg);
      int n = qxsd_cli_pwritex(f, (uint32_t)a->fill, a->length, a->offset);
      return n < 0 ? fail_code(h) : n;
    }
    case BLOCK_PWRITEX_INIT: {
      if (!arg || size < sizeof(bd_pwritex_init_arg)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<bd_pwritex_init_arg *>(arg);
      return qxsd_cli_pwritex_init(f, (uint32_t)a->fill, a->chunk_len) == 0 ? 0 : fail_code(h);
    }
    case BLOCK_HASH_INIT:
    case BLOCK_BCOUNT_INIT: {
      if (!arg || size < sizeof(bd_hash_param)) return VERR_INVALID_PARAMETER;
      auto *p = static_cast<bd_hash_param *>(arg);
      // A state without its end was cut on the way: resuming from it would
      // give wrong figures.
      if (!memchr(p->state, 0, sizeof p->state)) {
        bd_set_err(dev, VERR_BUFFER_OVERFLOW, "the saved %s state does not fit its %zu bytes",
                   code == BLOCK_HASH_INIT ? "hashing" : "counting", sizeof p->state);
        return VERR_BUFFER_OVERFLOW;
      }
      int r = code == BLOCK_HASH_INIT
                  ? qxsd_cli_hash_init(f, (uint32_t)p->hash_bits, p->block_size, p->use_pool, p->state)
                  : qxsd_cli_bcount_init(f, (uint32_t)p->hash_bits, p->block_size, p->use_pool, p->state);
      return r == 0 ? 0 : fail_code(h);
    }
    case BLOCK_HASH_CAL:
    case BLOCK_BCOUNT_CAL: {
      if (!arg || size < sizeof(remote_hash_cal)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<remote_hash_cal *>(arg);
      // Leaves room for the closing zero: size 65 gives cap 64, and with n at most 64 the zero
      // written at buf[n] still fits. A missing buffer, or one of a single byte, gives cap 0,
      // which asks for no text.
      int cap = a->buf && a->size > 1 ? (int)(a->size > 0x7fffffff ? 0x7fffffff : a->size - 1) : 0;
      int n = code == BLOCK_HASH_CAL ? qxsd_cli_hash_cal(f, a->offset, a->length, a->buf, cap)
                                     : qxsd_cli_bcount_cal(f, a->offset, a->length, a->buf, cap);
      if (n < 0) return fail_code(h);
      if (a->buf && a->size > 0) a->buf[n] = 0;
      return 0;
    }
    case BLOCK_HASH_GET: {
      if (!arg || size < sizeof(remote_get)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<remote_get *>(arg);
      // The size is limited to what an int holds, so a larger buffer does not become a negative
      // length.
      int n = qxsd_cli_hash_get(f, (uint32_t)a->bits, a->buf, (int)(a->size > 0x7fffffff ? 0x7fffffff : a->size));
      if (n < 0) return fail_code(h);
      // An empty answer would leave the caller's digest unset, shown as zeros.
      if (n == 0) {
        bd_set_err(dev, VERR_GENERAL_FAILURE, "the qxsd server gave no digest for algorithm 0x%llx",
                   (unsigned long long)a->bits);
        return VERR_GENERAL_FAILURE;
      }
      return n;
    }
    case BLOCK_HASH_BS_GET: {
      if (!arg || size < sizeof(remote_get)) return VERR_INVALID_PARAMETER;
      auto *a = static_cast<remote_get *>(arg);
      // With no buffer there is nowhere to put an answer, so this succeeds without asking the
      // server. An empty answer is also returned as 0 here, unlike in BLOCK_HASH_GET.
      if (!a->buf) return 0;
      int n = qxsd_cli_hash_get2(f, a->buf, (int)(a->size > 0x7fffffff ? 0x7fffffff : a->size));
      return n < 0 ? fail_code(h) : n;
    }
    case BLOCK_GET_HASH_ALGO: {
      if (!arg || size < sizeof(int64_t)) return VERR_INVALID_PARAMETER;
      uint64_t bits = 0;
      if (qxsd_cli_get_hash_algo(f, &bits) != 0) return fail_code(h);
      *static_cast<int64_t *>(arg) = (int64_t)bits;
      return 0;
    }
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      // A fresh record is fetched first, so a failed request leaves the caller's struct untouched.
      // The result is the record from open with only the offset and length, which change as the
      // file is used, taken from the new one.
      dev_info now;
      if (qxsd_cli_ioctl(f, 0, &now, sizeof now) != 0) return fail_code(h);
      *di = h->info;
      di->offset = now.offset;
      di->len = now.len;
      return 0;
    }
    default:
      BDQ_LOG(LOG2_ERR, "invliad cmd_code=%d\n", code);
      bd_set_err(dev, VERR_NOT_SUPPORTED, "control code %d is not supported by the qxsd driver", code);
      return VERR_NOT_SUPPORTED;
  }
}

void bdrv_qxsd_exit(void) {
  // Skipped if registration never ran, as there would be no started client to shut down.
  if (g_client_started) qxsd_cli_global_exit();
}

bd_drv bdrv_qxsd = {
    .type = BD_TYPE_QXSD,
    .name = "qxsd",
    .bdrv_probe = bdrv_qxsd_probe,
    .bdrv_open = bdrv_qxsd_open,
    .bdrv_close = bdrv_qxsd_close,
    .bdrv_read = bdrv_qxsd_read,
    .bdrv_readz = bdrv_qxsd_readz,
    .bdrv_write = bdrv_qxsd_write,
    .bdrv_writez = bdrv_qxsd_writez,
    .bdrv_size = bdrv_qxsd_size,
    .bdrv_ioctl = bdrv_qxsd_ioctl,
    .bdrv_exit = bdrv_qxsd_exit,
};

}  // namespace

bd_drv *bdrv_qxsd_register(void) {
  qxsd_cli_init();
  // Set only after the client has been initialised, as the exit slot relies on it.
  g_client_started = true;
  return &bdrv_qxsd;
}
