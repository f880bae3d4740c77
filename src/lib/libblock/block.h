// Block devices: one handle (bd_dev) and one set of positional operations for
// every kind of device, the driver record (bd_drv), the registry and probe,
// and the control codes (bd_ioctl) with the device-information records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/dev_info.h"

struct cipher_bs_ctx;
struct file_hash;
struct file_bcount;
struct pwritex;
struct bd_dev;
struct bd_open_args;

// Driver type ids (not in registration order: kmem is 2, mem is 3).
enum bd_drv_type : int {
  BD_TYPE_FILE = 1,
  BD_TYPE_KMEM = 2,
  BD_TYPE_MEM = 3,
  BD_TYPE_QXSD = 4,
  BD_TYPE_CURL = 5,
  BD_TYPE_QXZ = 6,
  BD_TYPE_QXI = 7,
  BD_TYPE_VDI = 8,
  BD_TYPE_VMDK2 = 9,
  BD_TYPE_SMIF = 10,
  BD_TYPE_AFF4 = 11,
  BD_TYPE_PLUGIN = 12,
};

// Open flag that asks the probe to parse the name as an image.
constexpr uint32_t BD_OPEN_PARSE_IMAGE = 0x8000;

// One driver. Offsets the layer passes are device offsets (the window already
// added), or -1 for "where the driver stands" on a driver that keeps its own
// position (drv_pos). Failures set the device's error (bd_set_err) and return
// a negative value. Unset hooks are simply absent.
struct bd_drv {
  int type = 0;                // a bd_drv_type
  void *priv = nullptr;        // handed back to bdrv_probe and to bdrv_open (bd_open_args::priv)
  const char *name = nullptr;  // shown in messages and logs
  const char *exts = nullptr;  // name endings a plugin takes; not used for the built-in drivers
  uint32_t support_open = 0;   // the open modes the driver declares (a plugin's qx_disk_plug_support_open)
  // 0 when the driver takes the name with these open flags, else negative;
  // bd_drv_probe asks each driver in turn.
  int (*bdrv_probe)(const char *path, uint32_t oflag, void *priv, void *extra) = nullptr;
  // A handle for bd_dev::handle, or nullptr with the error set on args->dev
  // (the layer adds a general one when none is set); called by bd_open2s.
  void *(*bdrv_open)(const char *path, bd_open_args *args) = nullptr;
  // Frees the handle; 0 or negative. Called by bd_close.
  int (*bdrv_close)(void *handle) = nullptr;
  // Up to len bytes at off, already clamped to the window: the count read,
  // 0 at the end, negative on failure. Called by bd_pread before decryption.
  int64_t (*bdrv_read)(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) = nullptr;
  // As bdrv_read, but may hand back the stored compressed record: *zlen is
  // its length, 0 for plain data. Only for devices opened with readz.
  int64_t (*bdrv_readz)(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len, uint32_t *zlen) = nullptr;
  // len bytes at off (already encrypted): the count written or negative.
  // Unset for read-only drivers; called by bd_pwrite.
  int64_t (*bdrv_write)(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) = nullptr;
  // Stores one compressed record of zlen bytes that unpacks to len bytes;
  // called by bd_pwritez, never with zlen 0.
  int64_t (*bdrv_writez)(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len, uint32_t zlen) = nullptr;
  // The device's size in bytes or negative; called by bd_get_size when the
  // device has no window of its own.
  int64_t (*bdrv_size)(bd_dev *dev, void *handle) = nullptr;
  // One control code (BLOCK_*) the layer does not answer itself: >= 0 on
  // success, VERR_NOT_SUPPORTED for a code it does not take, else negative.
  // Called by bd_ioctl.
  int (*bdrv_ioctl)(bd_dev *dev, void *handle, int code, void *arg, size_t size) = nullptr;
  // Ends what bdrv_*_register started (a library's global state); bd_uninit
  // calls it once for each built-in driver that sets it.
  void (*bdrv_exit)(void) = nullptr;
};

struct bd_open_args {
  void *extra;
  uint32_t oflag;
  int vol_idx;
  bd_dev *dev;
  void *priv;
  const char *path;
  // The name as the user typed it, before the engine added its own query
  // options (a default cache name is derived from it); path when no caller
  // told it apart.
  const char *user_path;
};

struct bd_dev {
  void *handle;
  int64_t fsize;
  int32_t sector_size;
  char *path;
  uint8_t drv_pos;
  int64_t offset;
  int64_t vol_start;
  int64_t vol_size;
  cipher_bs_ctx *cipher;
  file_hash *hash;
  uint8_t hash_local;
  file_bcount *bcount;
  uint8_t bcount_local;
  struct pwritex *pwritex;
  bd_drv *drv;
  uint8_t readz;
  uint8_t writez;
  errp_t error;
  // Set when the window is a partition's: no transfer may cross vol_size.
  uint8_t vol_part;
  // Scratch buffer for encrypted writes, so the caller's buffer is never
  // changed (a retried write or a digest of it must see the plain data).
  uint8_t *crypt_buf;
  size_t crypt_buf_len;
  // Hashing reads that hung past their time-out still use the device: its
  // close leaves it open rather than free what they touch.
  uint8_t hash_left;
};

// Control codes.
enum bd_ioctl_cmd : int {
  BLOCK_SYNC = 5,
  BLOCK_SEEK = 6,
  BLOCK_GET_OFFSET = 7,
  BLOCK_TRUNCATE = 8,
  BLOCK_GET_SECTOR_SIZE = 9,
  BLOCK_GET_SIZE_TYPE = 10,
  BLOCK_FINISH = 11,
  BLOCK_GET_PACK_CAP = 12,
  BLOCK_GET_PACK = 13,
  BLOCK_SET_PACK = 14,
  BLOCK_GET_VOL = 15,
  BLOCK_IS_FILE = 16,
  BLOCK_CHAIN_PREAD = 17,
  BLOCK_CHAIN_PWRITE = 18,
  BLOCK_PWRITEX = 19,
  BLOCK_HASH_INIT = 20,
  BLOCK_HASH_CAL = 21,
  BLOCK_HASH_GET = 22,
  BLOCK_HASH_BS_GET = 23,
  BLOCK_BCOUNT_INIT = 24,
  BLOCK_BCOUNT_CAL = 25,
  BLOCK_PWRITEX_INIT = 26,
  BLOCK_GET_HASH_ALGO = 27,
  BLOCK_GET_DRV_INFO = 28,
  GET_DEV_INFO = 29,
  BLOCK_GET_LAST_ERROR = 30,
  BLOCK_GET_PATH = 31,
  BLOCK_CACHE_NAME = 32,
};

enum bd_size_type : int {
  BLOCK_SIZE_FIXED = 1,
  BLOCK_SIZE_EXTENSIBLE = 2,
  BLOCK_SIZE_UNLIMITED = 3,
};

struct bd_info {
  int32_t type;
  int32_t size_type;
  int32_t sector_size;
  int64_t vol_start;
  int64_t size;
  int64_t offset;
  const char *size_type_name;
  char bd_type[64];
  char info[128];
};

struct bd_pack_param {
  uint32_t new_file;
  uint32_t pack_type;
  uint32_t sector_size;
  uint32_t block_len;
};

struct bd_pwritex_arg {
  int32_t fill;
  int64_t offset;
  uint32_t length;
};

struct bd_pwritex_init_arg {
  int32_t fill;
  uint32_t chunk_len;
};

struct bd_chain_arg {
  uintptr_t w[4];
};

struct bd_vol {
  int64_t vol_start;
  int64_t vol_size;
};

struct bd_cache_name_arg {
  const char *path;
  char *buf;
  size_t size;
};

struct bd_hash_param {
  uint64_t hash_bits;
  uint32_t block_size;
  uint8_t use_pool;
  uint8_t force_local;
  char state[8192];
};

// Handle and I/O. Offsets are volume-relative; -1 is the current position.
int64_t bd_pread(bd_dev *dev, void *buf, size_t len, int64_t off);
int64_t bd_pwrite(bd_dev *dev, const void *buf, size_t len, int64_t off);
int64_t bd_preadz(bd_dev *dev, void *buf, size_t len, uint32_t *zlen, int64_t off);
int64_t bd_pwritez(bd_dev *dev, const void *buf, size_t len, uint32_t zlen, int64_t off);
int64_t bd_pread_buf(bd_dev *dev, void *buf, size_t len, int64_t off);
int64_t bd_read(bd_dev *dev, void *buf, size_t len);
int64_t bd_readz(bd_dev *dev, void *buf, size_t len, uint32_t *zlen);
int64_t bd_write(bd_dev *dev, const void *buf, size_t len);
int64_t bd_writez(bd_dev *dev, const void *buf, size_t len, uint32_t zlen);
int bd_seek(bd_dev *dev, int64_t off);
int64_t bd_get_size(bd_dev *dev);
int bd_truncate(bd_dev *dev, int64_t size);
int bd_sync(bd_dev *dev);
int bd_close(bd_dev *dev);
verr_t bd_get_errno(bd_dev *dev);
const char *bd_errstr(bd_dev *dev);
bool bd_is_optical_image(const char *path);
int64_t bd_offset_2_abs(bd_dev *dev, int64_t off);
int64_t bd_offset_2_rel(bd_dev *dev, int64_t off);
// Whether reading or writing a range is the same as reading or writing its
// pieces in order: so for regular files, disks and memory disks; not for
// streams, other character devices (a tape's write is one record) or image
// formats (a write may be one record).
bool bd_moves_in_pieces(const bd_dev *dev);

// Registry, probe and open.
int bd_init(void);
void bd_uninit(void);
int bd_drv_register(bd_drv *drv);
// Disk plugins: each library of the "|"-separated list is loaded and probed
// after the write-cache driver (count loaded), or the libraries named by the
// list section "bd_plugins_load" of an INI file (0, or -1 when it does not load).
int bd_load_plugin_list(const char *list);
int bd_load_conf_plugins(const char *ini_path);
bd_drv *bd_drv_probe(const char *path, uint32_t oflag);
bd_drv *bd_drv_find(const char *path);
// A plain local name holding '?' or '#' that carries no options: parsing it
// as a URL would name another file, so such names are refused.
bool bd_plain_name_ambiguous(const char *name);
// The driver bd_open2s uses: a plain name without image parsing goes to the
// file driver, everything else through the probe.
bd_drv *bd_drv_select(const char *url, uint32_t oflag);
int bd_get_drv_type(const char *path);
const char *bd_get_drv_name(const char *path);
int bd_drv_type_of(bd_dev *dev);
const char *bd_drv_name_of(bd_dev *dev);
const char *bd_exe_dir(void);
bd_dev *bd_open2s(const char *path, uint32_t oflag, void *extra, errp_t *errp);
// bd_open2s for a name to which the caller added options of its own: the
// name is judged (and handed to drivers as user_path) as the user typed it.
bd_dev *bd_open2s_user(const char *path, const char *user_path, uint32_t oflag, void *extra, errp_t *errp);
bd_dev *bd_open(const char *path, uint32_t oflag, char *errbuf);
bd_dev *bd_open_ex(const char *path, uint32_t oflag, void *extra, char *errbuf);
bd_dev *bd_open2(const char *path, uint32_t oflag, errp_t *errp);
// Hook for the partition reader: the window of partition vol_idx of the
// device named by url. Until a reader is installed, vol_idx is refused.
using bd_part_get_vol_fn = int (*)(const char *url, int vol_idx, int64_t *start, int64_t *size, errp_t *errp);
void bd_set_part_reader(bd_part_get_vol_fn fn);
// Hook for the sector cipher: makes the cipher of the "alg" option.
using bd_cipher_open_fn = cipher_bs_ctx *(*)(const char *alg, const uint8_t key[64], errp_t *errp);
using bd_cipher_crypt_fn = int (*)(cipher_bs_ctx *c, int enc, uint8_t *data, size_t len, uint64_t unit);
using bd_cipher_free_fn = void (*)(cipher_bs_ctx *c);
void bd_set_cipher(bd_cipher_open_fn open, bd_cipher_crypt_fn crypt, bd_cipher_free_fn free);
// Optional: the same cipher reading src and writing dst, so that a write
// need not copy the caller's buffer first. bd_set_cipher clears it; without
// it a write copies, then ciphers in place.
using bd_cipher_crypt_to_fn = int (*)(cipher_bs_ctx *c, int enc, const uint8_t *src, uint8_t *dst, size_t len,
                                      uint64_t unit);
void bd_set_cipher_to(bd_cipher_crypt_to_fn crypt_to);
// Optional: encryption from src to dst that hands the cipher text on in
// order as it is done, sink(arg, at, n) taking dst[at, at + n) (bytes
// taken, fewer to stop, or negative), so that a write proceeds beside the
// cipher. Answers what sink took in all, or negative. bd_set_cipher clears
// it.
using bd_cipher_sink_fn = int64_t (*)(void *arg, size_t at, size_t n);
using bd_cipher_write_fn = int64_t (*)(cipher_bs_ctx *c, const uint8_t *src, uint8_t *dst, size_t len, uint64_t unit,
                                       bd_cipher_sink_fn sink, void *arg);
void bd_set_cipher_write(bd_cipher_write_fn write);
// Optional: decryption in place of what source(arg, at, n) reads into
// buf[at, at + n) piece by piece (bytes read, fewer at the end, or
// negative), each piece deciphered while the next is read. Answers the
// bytes read, or source's negative answer. bd_set_cipher clears it.
using bd_cipher_source_fn = int64_t (*)(void *arg, size_t at, size_t n);
using bd_cipher_read_fn = int64_t (*)(cipher_bs_ctx *c, uint8_t *buf, size_t len, uint64_t unit,
                                      bd_cipher_source_fn source, void *arg);
void bd_set_cipher_read(bd_cipher_read_fn read);

// Tests: the available-memory figure behind percentage sizes of memory disks.
void bd_mem_set_available_fn(uint64_t (*fn)(void));

// Compressed-transport negotiation. The request carries the input's sector
// size and the wanted block length in; the mode (1 on, 0 off) and the chosen
// block length out.
struct bd_pack_req_t {
  int32_t mode;
  int32_t sector_size;
  int32_t block_len;
};
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_req_t *req);
void bd_clear_pack_mode(bd_dev *in, bd_dev *out);

// Hashing and byte counting of a device (locally, or on the server for a
// remote file unless force_local). The state text of a step goes to text.
int bd_hash_init(bd_dev *dev, bd_hash_param *param);
// Local hashing reads nothing at or past end (volume-relative), not even
// ahead: bytes the job excluded (count=) are never touched. 0 when not local.
int bd_hash_set_end(bd_dev *dev, int64_t end);
int bd_hash_cal(bd_dev *dev, int64_t offset, uint32_t length, char *text, size_t text_size);
int bd_hash_get(bd_dev *dev, uint64_t bit, uint8_t *buf, size_t size);
int bd_hash_bs_get(bd_dev *dev, char *buf, size_t size);
int bd_count_init(bd_dev *dev, bd_hash_param *param);
int bd_count_cal(bd_dev *dev, int64_t offset, uint32_t length, char *text, size_t text_size);

// Control codes and helpers.
int bd_ioctl(bd_dev *dev, int code, void *arg, size_t size);
bool bd_sector_size_valid(int n);
int bd_sector_size_at(int i);
const char *bd_sector_size_list(void);
int64_t bd_clamp_len(int64_t size, int64_t offset, int64_t wanted);
const char *bd_size_type_name(int t);
int bd_size_type_of_kind(int kind);
int bd_get_info(bd_dev *dev, bd_info *info);
int bd_get_pack_cap(bd_dev *dev);
int bd_get_pack_param(bd_dev *dev, bd_pack_param *p);
int bd_set_pack_param(bd_dev *dev, bd_pack_param *p);
bool bd_is_plain_file(bd_dev *dev);
int bd_chain_pread(bd_dev *dev, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
int bd_chain_pwrite(bd_dev *dev, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
int bd_pwritex_init(bd_dev *dev, int fill, uint32_t chunk_len);
int bd_pwritex(bd_dev *dev, int fill, uint32_t length, int64_t offset);
int bd_get_last_error(bd_dev *dev, errp_t *out);
int64_t bd_tell(bd_dev *dev);
int bd_get_vol(bd_dev *dev, bd_vol *vol);
int bd_extend_test(bd_dev *dev, int64_t offset, int64_t length);

// Errors recorded on a device, naming the place of failure.
#define bd_set_err(dev, code, ...) ERRP_SET(&(dev)->error, (code), __VA_ARGS__)
