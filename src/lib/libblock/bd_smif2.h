// Format tables of the library-backed image driver: one record of library
// operations per format, filled once, so the driver is written once for all.
// Handles and error objects of these libraries are all intptr_t underneath.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using yal_obj = intptr_t;

enum libyal_fmt_id : int {
  LIBYAL_FMT_VMDK = 1,
  LIBYAL_FMT_VHDI = 2,
  LIBYAL_FMT_EWF = 3,
  LIBYAL_FMT_SMRAW = 4,
  LIBYAL_FMT_QCOW = 5,
};

// An empty slot means the format has no such operation. "1" is success for
// initialise, open, glob and the get/set operations, 0 for close.
struct libyal_fmt {
  int id;
  const char *name;
  const char *patterns;  // ';' separated, matched without regard to case
  const char *(*get_version)(void);
  int (*error_sprint)(yal_obj *error, char *buf, size_t size);
  int (*error_backtrace_sprint)(yal_obj *error, char *buf, size_t size);
  int (*handle_init)(yal_obj **handle, yal_obj **error);
  int (*handle_free)(yal_obj **handle, yal_obj **error);
  int (*glob_smraw)(const char *path, size_t path_len, char ***names, int *count, yal_obj **error);
  int (*glob_ewf)(const char *path, size_t path_len, uint8_t format, char ***names, int *count, yal_obj **error);
  int (*glob_free)(char **names, int count, yal_obj **error);
  int (*open)(yal_obj *handle, const char *path, int access, yal_obj **error);
  int (*open_names)(yal_obj *handle, char *const names[], int count, int access, yal_obj **error);
  int (*open_extent_data_files)(yal_obj *handle, yal_obj **error);
  int (*close)(yal_obj *handle, yal_obj **error);
  int (*set_extent_data_files_path)(yal_obj *handle, const char *path, size_t path_len, yal_obj **error);
  int (*get_bytes_per_sector)(yal_obj *handle, uint32_t *bytes, yal_obj **error);
  int (*get_media_size)(yal_obj *handle, uint64_t *size, yal_obj **error);
  ssize_t (*read_at)(yal_obj *handle, void *buf, size_t len, off64_t off, yal_obj **error);
  ssize_t (*write_at)(yal_obj *handle, const void *buf, size_t len, off64_t off, yal_obj **error);
  int (*set_media_size)(yal_obj *handle, uint64_t size, yal_obj **error);
  ssize_t (*write_finalize)(yal_obj *handle, yal_obj **error);
  void (*reserved1)(void);
  int (*get_header_value)(yal_obj *handle, const uint8_t *id, size_t id_len, uint8_t *value, size_t size,
                          yal_obj **error);
  int (*set_header_value)(yal_obj *handle, const uint8_t *id, size_t id_len, const uint8_t *value, size_t len,
                          yal_obj **error);
  int (*get_hash_value)(yal_obj *handle, const uint8_t *id, size_t id_len, uint8_t *value, size_t size,
                        yal_obj **error);
  int (*set_hash_value)(yal_obj *handle, const uint8_t *id, size_t id_len, const uint8_t *value, size_t len,
                        yal_obj **error);
  int (*set_maximum_segment_size)(yal_obj *handle, uint64_t size, yal_obj **error);
  int (*get_offset)(yal_obj *handle, off64_t *off, yal_obj **error);
  void (*reserved2)(void);
  int (*set_bytes_per_sector)(yal_obj *handle, uint32_t bytes, yal_obj **error);
  int (*set_compression_method)(yal_obj *handle, uint16_t method, yal_obj **error);
  int (*set_compression_values)(yal_obj *handle, int8_t level, uint8_t flags, yal_obj **error);
  // Frees an error object (the libraries allocate one per failure).
  void (*error_free)(yal_obj **error);
  // Picks the variant a new image is written in (EnCase 6 for new Expert
  // Witness images: this libewf's own default, EnCase 5, keeps no SHA-1).
  int (*set_format)(yal_obj *handle, uint8_t format, yal_obj **error);
  uint8_t create_format;
  // Chunks whose checksum failed or that the image lacks: libewf reads them
  // as zeros with success and only lists them here.
  int (*get_number_of_checksum_errors)(yal_obj *handle, uint32_t *count, yal_obj **error);
  int (*get_checksum_error)(yal_obj *handle, uint32_t index, uint64_t *start_sector, uint64_t *sectors,
                            yal_obj **error);
  // Opening through a libbfio handle (a bounded file, below), and the VMDK
  // extents through a pool of them.
  int (*open_io)(yal_obj *handle, yal_obj *file_io, int access, yal_obj **error);
  int (*open_extent_pool)(yal_obj *handle, yal_obj *pool, yal_obj **error);
  int (*get_number_of_extents)(yal_obj *handle, int *count, yal_obj **error);
  // A delta image's parent name: 1 when there is one.
  int (*get_parent_filename)(yal_obj *handle, uint8_t *name, size_t size, yal_obj **error);
  // 1 for a differencing disk (its parent holds the blocks it lacks), 0
  // for a whole one, -1 on error. None: the format has no such kind.
  int (*is_delta)(yal_obj *handle, yal_obj **error);
  // 1 when the image's closing sections are missing (an unfinished or cut
  // Expert Witness set).
  int (*segment_files_corrupted)(yal_obj *handle, yal_obj **error);
  // A VMDK extent as the descriptor lists it: the library's type number (2
  // sparse), its size in bytes and its file name. 1 on success.
  int (*get_extent)(yal_obj *handle, int index, int *type, uint64_t *size, char *name, size_t name_size,
                    yal_obj **error);
};

constexpr int LIBYAL_FMT_MAX = 8;

// Fills and registers the five formats; logs each library's version. 0.
int libyal_smif_init(void);
// The registered record whose patterns match path, searched from the last
// record to the first; none when no record matches.
const libyal_fmt *libyal_smif_find(const char *path);
// All registered patterns as ";%s" texts, last record first. Length or -1
// when buf is too small.
int libyal_smif_patterns(char *buf, size_t size);
// The libraries' texts: the last message, and every message of the error.
void libyal_smif_errstr(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size);
void libyal_smif_backtrace(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size);

// A libbfio handle on path whose reads fail where they would run past the
// file's end, instead of coming back short (a library may use a short
// buffer whole), and that tells the driver so. 0, or -1 with errno.
int libyal_bounded_file(const char *path, yal_obj **file_io);
void libyal_bounded_file_free(yal_obj **file_io);
// Whether a read on the handle failed for running past the end since the
// last call; the first such read's offset and length, and the file's size.
bool libyal_bounded_overrun(yal_obj *file_io, int64_t *off, uint64_t *len, int64_t *size);
// A pool holding the one handle (owned by the pool from then on).
int libyal_pool_of(yal_obj *file_io, yal_obj **pool);
void libyal_pool_free(yal_obj **pool);

// The driver's listing of the same patterns (bd_smif).
int bdrv_smif_patterns(char *buf, size_t size);
