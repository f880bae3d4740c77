// The driver registry, the probe that picks a driver for a name, and
// bd_open2s, which turns a name with its query options into an open device.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_plug.h"
#include "libblock/bd_priv.h"
#include "libqxcli/client.h"
#include "libconf/conf.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"
#include "libpart/libpart.h"

namespace {

struct registry {
  bool inited = false;
  std::vector<bd_drv *> builtin;
  std::vector<bd_drv *> plugins;
  bd_drv *def = nullptr;
  bd_drv *wcache = nullptr;
  char exe_dir[4096] = {0};
  bd_part_get_vol_fn part_get_vol = nullptr;
  bd_cipher_hooks cipher{};
};

registry &reg() {
  static registry r;
  return r;
}

constexpr size_t kUrlMax = 8192;

// The key text is never copied into a message: it is a secret. Exactly 64
// digits: a shorter key used to be zero-filled silently, which made weak
// keys and typos look valid.
int decode_key(const char *hex, uint8_t key[64], errp_t *errp) {
  memset(key, 0, 64);
  size_t n = strlen(hex);
  if (n != 64) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "invalid encryption key: %zu hex digits, need exactly 64 (32 bytes); data written under a shorter key "
             "is read with that key followed by zero digits up to 64 (the key bytes are the same)",
             n);
    return -1;
  }
  if (str_hex_decode_bin(hex, 0, key, 64) != 32) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key: not a hexadecimal text");
    memset(key, 0, 64);
    return -1;
  }
  return 0;
}

// A whole-number option read strictly: absent gives def; a text that is not
// a decimal number in [lo, hi] is refused instead of becoming 0 or wrapping.
bool query_num(const char *url, const char *key, int64_t def, int64_t lo, int64_t hi, int64_t *out, bd_dev *dev) {
  *out = def;
  if (!strchr(url, '?') || !url_has_query(url, key)) return true;
  char v[64];
  url_get_query(url, key, "", v, sizeof(v));
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  if (!v[0] || *end || errno == ERANGE || n < lo || n > hi) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "invalid %s=%s: a whole number from %lld to %lld is needed", key, v,
               (long long)lo, (long long)hi);
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

// A plain local name whose parse would drop part of it (a '?' or '#' with no
// option behind it) would make writes land in another file than named.
bool bd_plain_name_ambiguous(const char *url) {
  if (!url_is_plain_path(url)) return false;
  const char *q = strchr(url, '?');
  const char *h = strchr(url, '#');
  if (!q && !h) return false;
  if (h && (!q || h < q)) return true;  // '#' in the path itself
  // Every item after the '?' must be an option (key=value): a bare word
  // would be dropped and the rest taken as options of another file.
  bool any = false;
  for (const char *item = q + 1; *item;) {
    size_t n = strcspn(item, "&");
    if (n > 0) {
      const char *eq = static_cast<const char *>(memchr(item, '=', n));
      if (!eq || eq == item) return true;
      any = true;
    }
    item += n;
    if (*item == '&') item++;
  }
  return !any;
}

const bd_cipher_hooks &bd_cipher(void) { return reg().cipher; }

void bd_set_cipher(bd_cipher_open_fn open, bd_cipher_crypt_fn crypt, bd_cipher_free_fn free) {
  reg().cipher = bd_cipher_hooks{open, crypt, free, nullptr, nullptr, nullptr};
}

void bd_set_cipher_to(bd_cipher_crypt_to_fn crypt_to) { reg().cipher.crypt_to = crypt_to; }

void bd_set_cipher_write(bd_cipher_write_fn write) { reg().cipher.write = write; }

void bd_set_cipher_read(bd_cipher_read_fn read) { reg().cipher.read = read; }

void bd_set_part_reader(bd_part_get_vol_fn fn) { reg().part_get_vol = fn; }

const char *bd_exe_dir(void) { return reg().exe_dir; }

int bd_drv_register(bd_drv *drv) {
  reg().builtin.push_back(drv);
  return 0;
}

int bd_init(void) {
  registry &r = reg();
  if (r.inited) return 0;
  r.inited = true;
  pl_init();
  libpart_register();
  qx_conf_find_path();
  bd_set_cipher(cipher_bs_bd_open, cipher_bs_bd_crypt, cipher_bs_bd_free);
  bd_set_cipher_to(cipher_bs_bd_crypt_to);
  bd_set_cipher_write(cipher_bs_bd_encrypt_each);
  bd_set_cipher_read(cipher_bs_bd_decrypt_fill);
  if (os_exe_get_dir(r.exe_dir, sizeof(r.exe_dir)) < 0) r.exe_dir[0] = 0;
#define BD_REGISTER_FN(name) bdrv_##name##_register,
  static bd_drv *(*const builtin[])(void) = {BD_BUILTIN_DRIVERS(BD_REGISTER_FN)};
#undef BD_REGISTER_FN
  for (bd_drv *(*start)(void) : builtin) {
    bd_drv *d = start();
    bd_drv_register(d);
    if (d->type == BD_TYPE_FILE) r.def = d;    // plain names without image parsing
    if (d->type == BD_TYPE_QXI) r.wcache = d;  // probed before every other driver
  }
  return 0;
}

void bd_uninit(void) {
  registry &r = reg();
  if (!r.inited) return;
  for (bd_drv *d : r.builtin)
    if (d->bdrv_exit) d->bdrv_exit();
  r.builtin.clear();
  for (bd_drv *d : r.plugins) libplugin_free(d);
  r.plugins.clear();
  r.def = r.wcache = nullptr;
  r.inited = false;
}

int bd_load_plugin_list(const char *list) {
  registry &r = reg();
  if (!r.inited) bd_init();
  if (!list) return 0;
  str_vector v;
  str_vector_init(&v, 0);
  int n = str_split(list, "|", &v);
  int loaded = 0;
  for (int i = 0; i < n; i++) {
    if (!v.items[i] || !v.items[i][0]) continue;
    bd_drv *d = libplugin_init(v.items[i]);
    if (!d) continue;
    r.plugins.push_back(d);
    loaded++;
  }
  str_vector_exit(&v);
  return loaded;
}

int bd_load_conf_plugins(const char *ini_path) {
  conf_handle *c = ini_path ? conf_load(ini_path) : nullptr;
  if (!c) {
    BD_LOG(LOG2_VERB, "load [%s] failed\n", ini_path ? ini_path : "");
    return -1;
  }
  std::string list;
  if (str_vector *items = conf_get_list(c, "bd_plugins_load")) {
    for (uint32_t i = 0; i < items->top; i++) {
      if (!list.empty()) list += "|";
      list += items->items[i];
    }
    str_vector_free(items);
  }
  conf_close(c);
  BD_LOG(LOG2_DBG, "bd_plug_list=[%s]\n", list.c_str());
  bd_load_plugin_list(list.c_str());
  return 0;
}

bd_drv *bd_drv_probe(const char *path, uint32_t oflag) {
  registry &r = reg();
  if (!r.inited) bd_init();
  if (r.wcache && r.wcache->bdrv_probe && r.wcache->bdrv_probe(path, oflag, r.wcache->priv, nullptr) == 0)
    return r.wcache;
  for (bd_drv *d : r.plugins)
    if (d->bdrv_probe && d->bdrv_probe(path, oflag, d->priv, nullptr) == 0) return d;
  // Last registered first: the file driver, registered first, takes what no
  // image or remote driver claims.
  for (auto it = r.builtin.rbegin(); it != r.builtin.rend(); ++it)
    if ((*it)->bdrv_probe && (*it)->bdrv_probe(path, oflag, (*it)->priv, nullptr) == 0) return *it;
  return nullptr;
}

bd_drv *bd_drv_select(const char *url, uint32_t oflag) {
  if (!reg().inited) bd_init();
  if (url_is_plain_path(url) && !(oflag & BD_OPEN_PARSE_IMAGE)) return reg().def;
  return bd_drv_probe(url, oflag);
}

bd_drv *bd_drv_find(const char *path) {
  // Session paths need the client configuration, which resolves them.
  if (url_get_type(path) == URL_TYPE_NAME) return nullptr;
  return bd_drv_probe(path, 1);
}

int bd_get_drv_type(const char *path) {
  bd_drv *d = bd_drv_find(path);
  return d ? d->type : 0;
}

const char *bd_get_drv_name(const char *path) {
  bd_drv *d = bd_drv_find(path);
  return d ? d->name : "unkown";
}

int bd_drv_type_of(bd_dev *dev) { return dev && dev->drv ? dev->drv->type : 0; }
const char *bd_drv_name_of(bd_dev *dev) { return dev && dev->drv ? dev->drv->name : "unkown"; }

void *bdrv_not_built_open(const char *path, bd_open_args *args) {
  (void)path;
  bd_drv *d = args->dev->drv;
  bd_set_err(args->dev, VERR_NOT_IMPLEMENTED, "the %s driver is not built into this qxdd", d ? d->name : "?");
  return nullptr;
}

bd_dev *bd_open2s(const char *path, uint32_t oflag, void *extra, errp_t *errp) {
  return bd_open2s_user(path, path, oflag, extra, errp);
}

// Its log lines carry the name of the public open, whichever form was called.
#define BD_OPEN_LOG(level, ...) log2_printf(nullptr, (level), BD_TAG, __FILE__, __LINE__, "bd_open2s", __VA_ARGS__)

namespace {

// The work texts of one open live on the heap: opens nest (a partition
// table, a cache image over its raw device) on a worker thread's small stack.
struct open_scratch {
  char url[kUrlMax], safe[kUrlMax], alg[4096], keyhex[4096], fl[4096];
  errp_t perr, keep;
};

// What the query options ask of the open, beside the cipher and the sector
// size, which go straight to the device.
struct open_query {
  uint32_t flags = 0;  // the flags option, added to the caller's open flags
  int vol_idx = 0;
  int64_t part_start = 0, part_size = 0;  // bytes of the volume vol_idx names
  bool has_part = false;
};

// 1. The name into s->url; session paths are resolved by the client
// configuration.
bool take_name(const char *path, open_scratch *s, errp_t *errp) {
  char(&url)[kUrlMax] = s->url;
  if (str_safecopy(url, sizeof(url), path) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "device name is longer than %zu bytes", kUrlMax - 1);
    return false;
  }
  if (url_get_type(url) == URL_TYPE_NAME && conf_client_resolve_inplace(url, errp) != 0) {
    errp_prefix(errp, "session path: ");
    return false;
  }
  return true;
}

// Names whose parse would open another file or account than the user meant.
bool name_is_clear(const char *url, const char *user_path, errp_t *errp) {
  if (url_userinfo_is_split(url)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "the user information of the device name holds a raw '/', '?' or '#', which ends it early: write them "
             "as %%2F, %%3F, %%23 (no part of it is shown)");
    return false;
  }
  // The user's name is judged before any option of the caller's: those
  // would make a bare '?' look like a query and the file be another one.
  if (bd_plain_name_ambiguous(user_path) || bd_plain_name_ambiguous(url)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "local name [%s] holds '?' or '#' without options after it (options are key=value); name the file "
             "without them",
             user_path);
    return false;
  }
  return true;
}

// 2. The handle.
bd_dev *new_dev(errp_t *errp) {
  auto *dev = static_cast<bd_dev *>(os_zalloc(sizeof(bd_dev)));
  if (!dev) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a device");
    return nullptr;
  }
  dev->sector_size = 512;
  return dev;
}

// Ends a failed open with the device's error in *errp: an opened handle
// through bd_close, which would overwrite that error, else by hand.
bd_dev *fail_open(bd_dev *d, open_scratch *s, errp_t *errp) {
  if (d->drv && d->handle) {
    s->keep = d->error;
    bd_close(d);
    *errp = s->keep;
  } else {
    if (errp && errp != &d->error) errp_copy(errp, &d->error);
    if (d->cipher && reg().cipher.free) reg().cipher.free(d->cipher);
    os_free(d);
  }
  return nullptr;
}

// 3a. alg and key: the sector cipher.
bool open_cipher(const char *url, bd_dev *dev, open_scratch *s) {
  const registry &r = reg();
  char(&alg)[4096] = s->alg;
  url_get_query(url, "alg", "", alg, sizeof(alg));
  // A key without a cipher name would leave the data in clear unnoticed.
  if (!alg[0] && url_has_query(url, "key")) {
    bd_set_err(dev, VERR_INVALID_PARAMETER,
               "the option key is given without alg: name the cipher (alg=aes) or drop the key");
    return false;
  }
  if (!alg[0]) return true;
  if (bd_get_drv_type(url) == BD_TYPE_KMEM) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
    return false;
  }
  char(&keyhex)[4096] = s->keyhex;
  uint8_t key[64];
  url_get_query(url, "key", "", keyhex, sizeof(keyhex));
  if (decode_key(keyhex, key, &dev->error) < 0) return false;
  if (!r.cipher.open) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
    return false;
  }
  dev->cipher = r.cipher.open(alg, key, &dev->error);
  memset(key, 0, sizeof(key));
  if (!dev->cipher) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
    return false;
  }
  return true;
}

// 3b. flags and sector_size.
bool read_flags_and_sector_size(const char *url, bd_dev *dev, open_scratch *s, open_query *q) {
  char(&fl)[4096] = s->fl;
  url_get_query(url, "flags", "", fl, sizeof(fl));
  if (fl[0]) q->flags = os_sflag2pf(fl);
  // The raw option is checked here: the control code maps a bad size to 512.
  int64_t ss64 = 0;
  if (!query_num(url, "sector_size", 0, 0, INT32_MAX, &ss64, dev)) return false;
  int ss = (int)ss64;
  if (ss == 0) return true;
  if (!bd_sector_size_valid(ss)) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d (use one of %s)", ss, bd_sector_size_list());
    return false;
  }
  dev->sector_size = ss;
  return true;
}

// 3c. vol_idx: the volume of a partition table, read with vol_idx taken out
// of the name, so that the table is read from the whole device.
bool find_volume(char *url, bd_dev *dev, open_scratch *s, open_query *q) {
  const registry &r = reg();
  int64_t vi = 0;
  if (!query_num(url, "vol_idx", 0, 0, INT32_MAX, &vi, dev)) return false;
  q->vol_idx = (int)vi;
  if (q->vol_idx == 0) return true;
  if (!r.part_get_vol) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "vol_idx=%d: partition tables are not supported yet", q->vol_idx);
    return false;
  }
  url_set_query_int_mode(url, "vol_idx", 0, 1);
  errp_t &perr = s->perr;
  perr = errp_t{};
  int pr = r.part_get_vol(url, q->vol_idx, &q->part_start, &q->part_size, &perr);
  url_set_query_int_mode(url, "vol_idx", q->vol_idx, 1);
  if (pr < 0) {
    BD_OPEN_LOG(LOG2_ERR, "libpart_get_vol vol_idx=%d error: %s", q->vol_idx, errp_str(&perr));
    bd_set_err(dev, VERR_INVALID_PARAMETER, "%s", errp_str(&perr));
    return false;
  }
  q->has_part = true;
  return true;
}

// 3. Query options.
bool read_query(char *url, bd_dev *dev, open_scratch *s, open_query *q) {
  if (!strchr(url, '?')) return true;
  return open_cipher(url, dev, s) && read_flags_and_sector_size(url, dev, s, q) && find_volume(url, dev, s, q);
}

// 5. The driver: a plain name without image parsing goes to the file driver.
bool pick_driver(const char *url, const char *path, uint32_t oflag, bd_dev *dev) {
  bd_drv *drv = bd_drv_select(url, oflag);
  if (!drv) {
    std::string shown(kUrlMax, '\0');  // off the stack: this frame is deep in every open
    bd_set_err(dev, VERR_NOT_SUPPORTED, "no driver takes [%s]", url_safe_fmt(path, shown.data()));
    return false;
  }
  dev->drv = drv;
  return true;
}

// 6. Open.
bool open_handle(const char *url, bd_open_args *args, const open_query &q, open_scratch *s) {
  bd_dev *dev = args->dev;
  char(&safe)[kUrlMax] = s->safe;
  url_safe_fmt(url, safe);
  BD_OPEN_LOG(LOG2_DBG, "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n", safe,
              args->oflag, args->vol_idx, (long long)q.part_start, (long long)q.part_size, dev->drv->name);
  dev->handle = dev->drv->bdrv_open(url, args);
  if (!dev->handle) {
    if (dev->error.code == 0) bd_set_err(dev, VERR_GENERAL_FAILURE, "open [%s] failed", safe);
    dev->drv = nullptr;
    return false;
  }
  return true;
}

// 7. Sector size, as the opened device answers it.
bool take_sector_size(bd_dev *dev) {
  int32_t ss = 0;
  if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss)) < 0) return false;
  BD_OPEN_LOG(LOG2_DBG, "fsize=%lld sector_size=%d\n", (long long)dev->fsize, ss);
  if (!bd_sector_size_valid(ss)) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", ss);
    return false;
  }
  dev->sector_size = ss;
  return true;
}

// 8a. sector_off in bytes, inside the device.
bool read_sector_off(const char *url, bd_dev *dev, int64_t *dev_off) {
  int32_t ss = dev->sector_size;
  int64_t sector_off = 0;
  if (!query_num(url, "sector_off", 0, 0, INT64_MAX, &sector_off, dev)) return false;
  BD_OPEN_LOG(LOG2_DBG, "sector_offset=%lld\n", (long long)sector_off);
  if (__builtin_mul_overflow(sector_off, (int64_t)ss, dev_off)) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "sector_off=%lld sectors of %d bytes is past the largest offset",
               (long long)sector_off, ss);
    return false;
  }
  if (*dev_off != 0 && *dev_off >= dev->fsize) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "dev_offset=%llu >= %llu", (unsigned long long)*dev_off,
               (unsigned long long)dev->fsize);
    return false;
  }
  return true;
}

// 8b. The window of a whole device: from dev_off to its end.
bool window_from(bd_dev *dev, int64_t dev_off) {
  // A fresh handle already stands at 0; pipes cannot seek there.
  if (bd_seek(dev, dev_off) < 0) {
    if (dev_off != 0) return false;
    dev->error = errp_t{};
  }
  dev->vol_start = dev_off;
  dev->vol_size = dev->fsize - dev_off;
  BD_OPEN_LOG(LOG2_DBG, "2_vol_start=%lld vol_size=%lld\n", (long long)dev->vol_start, (long long)dev->vol_size);
  return true;
}

// 8c. The window of a volume: dev_off into it, never past its end.
bool window_in_volume(bd_dev *dev, int64_t dev_off, const open_query &q) {
  int64_t start = q.part_start + dev_off;
  int64_t size = bd_clamp_len(dev->fsize, start, q.part_size);
  if (size == 0) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]", (unsigned long long)start,
               (unsigned long long)q.part_size);
    return false;
  }
  BD_OPEN_LOG(LOG2_DBG, "1_vol_start=%lld vol_size=%lld\n", (long long)start, (long long)size);
  if (bd_seek(dev, start) < 0) return false;
  dev->vol_start = start;
  dev->vol_size = size;
  dev->vol_part = 1;
  return true;
}

// 8. Window.
bool set_window(const char *url, bd_dev *dev, const open_query &q) {
  int64_t dev_off = 0;
  if (!read_sector_off(url, dev, &dev_off)) return false;
  if (!(q.has_part ? window_in_volume(dev, dev_off, q) : window_from(dev, dev_off))) return false;
  dev->offset = 0;
  return true;
}

// 9. Keep the caller's name.
bool keep_path(bd_dev *dev, const char *path) {
  dev->path = os_strdup(path);
  if (!dev->path) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the path");
    return false;
  }
  return true;
}

}  // namespace

bd_dev *bd_open2s_user(const char *path, const char *user_path, uint32_t oflag, void *extra, errp_t *errp) {
  if (!reg().inited) bd_init();
  if (!path) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no device name");
    return nullptr;
  }
  std::unique_ptr<open_scratch> s(new (std::nothrow) open_scratch);
  if (!s) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory to open a device");
    return nullptr;
  }
  if (!user_path) user_path = path;
  if (!take_name(path, s.get(), errp) || !name_is_clear(s->url, user_path, errp)) return nullptr;
  bd_dev *dev = new_dev(errp);
  if (!dev) return nullptr;
  // 4 (done before step 3, so that it always sees a query, as it would after
  // the client configuration added them). Existing values win.
  qx_conf_url_set_timeouts(s->url);
  open_query q;
  if (!read_query(s->url, dev, s.get(), &q) || !pick_driver(s->url, path, oflag, dev))
    return fail_open(dev, s.get(), errp);
  bd_open_args args{extra, oflag | q.flags, q.vol_idx, dev, dev->drv->priv, path, user_path};
  if (!open_handle(s->url, &args, q, s.get()) || !take_sector_size(dev) || !set_window(s->url, dev, q) ||
      !keep_path(dev, path))
    return fail_open(dev, s.get(), errp);
  return dev;
}

#undef BD_OPEN_LOG

static bd_dev *open_to_text(const char *path, uint32_t oflag, void *extra, char *errbuf) {
  errp_t e{};
  bd_dev *d = bd_open2s(path, oflag, extra, &e);
  if (!d && errbuf) str_safecopy2(errbuf, 4096, errp_str(&e));
  return d;
}

bd_dev *bd_open(const char *path, uint32_t oflag, char *errbuf) { return open_to_text(path, oflag, nullptr, errbuf); }
bd_dev *bd_open_ex(const char *path, uint32_t oflag, void *extra, char *errbuf) {
  return open_to_text(path, oflag, extra, errbuf);
}
bd_dev *bd_open2(const char *path, uint32_t oflag, errp_t *errp) { return bd_open2s(path, oflag, nullptr, errp); }
