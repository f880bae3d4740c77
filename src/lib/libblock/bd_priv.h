// Internals shared by the block layer's units and its built-in drivers.
#pragma once

#include "libblock/block.h"
#include "liblog/log2.h"

#define BD_TAG "block2"
#define BD_LOG(level, ...) log2_printf(nullptr, (level), BD_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The built-in drivers, in registration order; the one list of them. Each
// name has a bdrv_<name>_register() that starts the driver and returns its
// record.
#define BD_BUILTIN_DRIVERS(X) X(file) X(mem) X(kmem) X(qxsd) X(qxz) X(qxi) X(curl) X(vdi) X(smif) X(vmdk2) X(aff4)
#define BD_DECLARE_REGISTER(name) bd_drv *bdrv_##name##_register(void);
BD_BUILTIN_DRIVERS(BD_DECLARE_REGISTER)
#undef BD_DECLARE_REGISTER

// Positional reads of a plain local file or disk without a cipher may run on
// several threads at once (the hashing frame reads ahead in parallel).
// bd_file_pread_mt applies the window and leaves errno, not the device's
// error record, when it fails.
bool bd_file_read_mt_ok(const bd_dev *dev);
// A regular file or a disk, not a stream: see bd_moves_in_pieces.
bool bd_file_in_pieces_ok(const bd_dev *dev);
int64_t bd_file_pread_mt(void *dev, void *buf, uint32_t len, uint64_t off);

// Cipher hooks installed by bd_set_cipher.
struct bd_cipher_hooks {
  bd_cipher_open_fn open;
  bd_cipher_crypt_fn crypt;
  bd_cipher_free_fn free;
  bd_cipher_crypt_to_fn crypt_to;
  bd_cipher_write_fn write;
  bd_cipher_read_fn read;
};
const bd_cipher_hooks &bd_cipher(void);

// Open of a driver that this build does not carry yet: a clear error.
void *bdrv_not_built_open(const char *path, bd_open_args *args);

// Code 32: the default write-cache file name (the qxi driver's unit).
int bd_cache_name(bd_cache_name_arg *arg);
// Fill writer behind codes 26 and 19, and the contexts freed at close.
int bd_fill_init(bd_dev *dev, int fill, uint32_t chunk_len);
int bd_fill_run(bd_dev *dev, int fill, uint32_t length, int64_t offset);
void bd_ctx_free(bd_dev *dev);
// Frees the hashing and counting contexts (bd_close).
// 1 when hashing reads left behind still use the device (it must not be freed).
int bd_hash_ctx_free(bd_dev *dev);

// Name tests shared by the probes of the image drivers.
bool bd_plain_path_has_ext(const char *name, const char *ext);

// Available memory for percentage sizes of memory disks (tests inject it).
uint64_t bd_mem_available(void);
bool bd_url_host_is(const char *url, const char *host);
