// The format tables of the "smif" driver: each library's operations in one
// record, registered once per process in a fixed order.
//
// Debian's libewf, libvhdi and libqcow carry their own copies of libbfio and
// libcerror and export them; libvmdk and libsmraw link the shared libbfio.
// In one process the first copy loaded serves every library, so all five
// run on libewf's copy (the tests read every format in one process). The
// bounded files below are made with the same copy, and pass no error objects
// to it: that copy has no call to free them.
#include "libblock/bd_smif2.h"

// The libraries declare their libbfio entry points only when told it exists.
#define HAVE_LIBBFIO 1

#include <fcntl.h>
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace {

// The five records live here for the whole process. g_reg holds only pointers to them, so a
// pointer returned by libyal_smif_find stays valid and is not the caller's to free.
libyal_fmt g_fmts[5];
const libyal_fmt *g_reg[LIBYAL_FMT_MAX];

// Gathers one extent's type, size and file name through a temporary descriptor, and returns 1 or
// -1. The three getters are chained, so the first failure skips the rest. On -1 the outputs must
// not be used: size is written even then, and name may be untouched.
int vmdk_get_extent(yal_obj *handle, int index, int *type, uint64_t *size, char *name, size_t name_size,
                    yal_obj **error) {
  libvmdk_extent_descriptor_t *d = nullptr;
  if (libvmdk_handle_get_extent_descriptor(handle, index, &d, error) != 1) return -1;
  off64_t off = 0;
  size64_t len = 0;
  const bool ok = libvmdk_extent_descriptor_get_type(d, type, error) == 1 &&
                  libvmdk_extent_descriptor_get_range(d, &off, &len, error) == 1 &&
                  libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t *>(name), name_size,
                                                              error) == 1;
  // Runs whether or not the getters succeeded, since the descriptor is ours. It passes no error
  // pointer, so an error already stored by a failed getter stays as it was for the caller.
  libvmdk_extent_descriptor_free(&d, nullptr);
  *size = len;
  return ok ? 1 : -1;
}

void fill_vmdk(libyal_fmt *f) {
  *f = libyal_fmt{};
  // The record has just been reset as a whole, so operations not assigned below keep their default
  // instead of a leftover. The other fillers work the same way.
  f->id = LIBYAL_FMT_VMDK;
  f->name = "vmdk";
  f->patterns = "*.vmdk";
  f->get_version = libvmdk_get_version;
  f->error_sprint = libvmdk_error_sprint;
  f->error_backtrace_sprint = libvmdk_error_backtrace_sprint;
  f->error_free = libvmdk_error_free;
  f->handle_init = libvmdk_handle_initialize;
  f->handle_free = libvmdk_handle_free;
  f->open = libvmdk_handle_open;
  // Opening a VMDK handle reads the descriptor only. The extent data needs this second step, or
  // the pool variant below, before media can be read.
  f->open_extent_data_files = libvmdk_handle_open_extent_data_files;
  f->close = libvmdk_handle_close;
  f->set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path;
  f->get_media_size = libvmdk_handle_get_media_size;
  f->read_at = libvmdk_handle_read_buffer_at_offset;
  f->open_extent_pool = libvmdk_handle_open_extent_data_files_file_io_pool;
  f->get_number_of_extents = libvmdk_handle_get_number_of_extents;
  f->get_parent_filename = libvmdk_handle_get_utf8_parent_filename;
  f->get_extent = vmdk_get_extent;
}

// Returns 1 for a differencing disk, which needs its parent for blocks it does not hold, 0 for the
// other disk types, and -1 if the type cannot be read.
int vhdi_is_delta(yal_obj *file, yal_obj **error) {
  uint32_t type = 0;
  if (libvhdi_file_get_disk_type(file, &type, error) != 1) return -1;
  return type == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? 1 : 0;
}

void fill_vhdi(libyal_fmt *f) {
  *f = libyal_fmt{};
  f->id = LIBYAL_FMT_VHDI;
  f->name = "vhdi";
  f->patterns = "*.vhd;*.vhdx";
  f->get_version = libvhdi_get_version;
  f->error_sprint = libvhdi_error_sprint;
  f->error_backtrace_sprint = libvhdi_error_backtrace_sprint;
  f->error_free = libvhdi_error_free;
  f->handle_init = libvhdi_file_initialize;
  f->handle_free = libvhdi_file_free;
  f->open = libvhdi_file_open;
  f->close = libvhdi_file_close;
  f->get_bytes_per_sector = libvhdi_file_get_bytes_per_sector;
  f->get_media_size = libvhdi_file_get_media_size;
  f->read_at = libvhdi_file_read_buffer_at_offset;
  // Takes a libbfio handle in place of a path, which is how a handle from libyal_bounded_file can
  // be put under this library.
  f->open_io = libvhdi_file_open_file_io_handle;
  f->get_parent_filename = libvhdi_file_get_utf8_parent_filename;
  f->is_delta = vhdi_is_delta;
}

// This libewf seeks before every positional write and refuses to seek while
// a partial chunk waits in its buffer; a write at the current offset goes
// on without the seek.
ssize_t ewf_write_at(yal_obj *h, const void *buf, size_t len, off64_t off, yal_obj **error) {
  off64_t cur = -1;
  // Example: after 512 bytes are written at offset 0 the current offset is 512, so a write at 512
  // goes straight on, while a write at 4096 takes the seeking call below. If the offset cannot be
  // read, the seeking call is used too.
  if (libewf_handle_get_offset(h, &cur, error) == 1 && cur == off) return libewf_handle_write_buffer(h, buf, len, error);
  return libewf_handle_write_random(h, buf, len, off, error);
}

// This libewf has no compression-method call: deflate is its only method.
void fill_ewf(libyal_fmt *f) {
  *f = libyal_fmt{};
  f->id = LIBYAL_FMT_EWF;
  f->name = "ewf";
  f->patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01";
  f->get_version = libewf_get_version;
  f->error_sprint = libewf_error_sprint;
  f->error_backtrace_sprint = libewf_error_backtrace_sprint;
  f->error_free = libewf_error_free;
  f->handle_init = libewf_handle_initialize;
  f->handle_free = libewf_handle_free;
  // An EWF image may be split over several segment files, so it is opened from a list of names.
  // The glob call builds that list from one name, and glob_free must release it.
  f->glob_ewf = libewf_glob;
  f->glob_free = libewf_glob_free;
  f->open_names = libewf_handle_open;
  f->close = libewf_handle_close;
  f->get_bytes_per_sector = libewf_handle_get_bytes_per_sector;
  f->get_media_size = libewf_handle_get_media_size;
  f->read_at = libewf_handle_read_random;
  f->write_at = ewf_write_at;
  f->set_media_size = libewf_handle_set_media_size;
  f->write_finalize = libewf_handle_write_finalize;
  f->get_header_value = libewf_handle_get_utf8_header_value;
  f->set_header_value = libewf_handle_set_utf8_header_value;
  f->get_hash_value = libewf_handle_get_utf8_hash_value;
  f->set_hash_value = libewf_handle_set_utf8_hash_value;
  f->set_maximum_segment_size = libewf_handle_set_maximum_segment_size;
  f->get_offset = libewf_handle_get_offset;
  f->set_bytes_per_sector = libewf_handle_set_bytes_per_sector;
  f->set_compression_values = libewf_handle_set_compression_values;
  f->set_format = libewf_handle_set_format;
  f->create_format = LIBEWF_FORMAT_ENCASE6;
  f->get_number_of_checksum_errors = libewf_handle_get_number_of_checksum_errors;
  f->get_checksum_error = libewf_handle_get_checksum_error;
  f->segment_files_corrupted = libewf_handle_segment_files_corrupted;
}

void fill_smraw(libyal_fmt *f) {
  *f = libyal_fmt{};
  f->id = LIBYAL_FMT_SMRAW;
  f->name = "smraw";
  // These match the names of a first segment only; the glob call looks up the segments that follow
  // it.
  f->patterns = "*.000;*.001";
  f->get_version = libsmraw_get_version;
  f->error_sprint = libsmraw_error_sprint;
  f->error_backtrace_sprint = libsmraw_error_backtrace_sprint;
  f->error_free = libsmraw_error_free;
  f->handle_init = libsmraw_handle_initialize;
  f->handle_free = libsmraw_handle_free;
  f->glob_smraw = libsmraw_glob;
  f->glob_free = libsmraw_glob_free;
  f->open_names = libsmraw_handle_open;
  f->close = libsmraw_handle_close;
  f->get_media_size = libsmraw_handle_get_media_size;
  f->read_at = libsmraw_handle_read_buffer_at_offset;
}

void fill_qcow(libyal_fmt *f) {
  *f = libyal_fmt{};
  f->id = LIBYAL_FMT_QCOW;
  f->name = "qcow";
  f->patterns = "*.qcow;*.qcow2;*.qcow3";
  f->get_version = libqcow_get_version;
  f->error_sprint = libqcow_error_sprint;
  f->error_backtrace_sprint = libqcow_error_backtrace_sprint;
  f->error_free = libqcow_error_free;
  f->handle_init = libqcow_file_initialize;
  f->handle_free = libqcow_file_free;
  f->open = libqcow_file_open;
  f->close = libqcow_file_close;
  f->get_media_size = libqcow_file_get_media_size;
  f->read_at = libqcow_file_read_buffer_at_offset;
  f->open_io = libqcow_file_open_file_io_handle;
}

// The bounded file behind a libbfio handle. A read that would cross the end
// fails and is remembered, so that the driver can say what happened.
struct bounded_io {
  char *path;
  int fd;
  // Position of the next read, kept here because reads use pread and leave the descriptor's own
  // offset alone.
  off64_t pos;
  // Size as it was at open. It is the bound for reads, so growth of the file afterwards is not
  // seen until it is closed and opened again.
  off64_t size;
  // Set by the first read past the end and kept, with its offset and length, until
  // libyal_bounded_overrun takes it.
  bool overrun;
  off64_t over_off;
  size_t over_len;
};

// Makes a closed bounded file with its own copy of the path, or returns null when memory runs out.
// Nothing is opened, so a missing file is not noticed here.
bounded_io *bio_new(const char *path) {
  auto *b = static_cast<bounded_io *>(calloc(1, sizeof(bounded_io)));
  if (!b) return nullptr;
  b->path = strdup(path);
  // calloc left 0 here, which is a valid descriptor. Without -1, bio_is_open would report an open
  // file and bio_free would close standard input.
  b->fd = -1;
  if (!b->path) {
    free(b);
    return nullptr;
  }
  return b;
}

// Called by libbfio when it frees a handle that manages its I/O object, and directly by
// libyal_bounded_file when no handle could be made. A null object is accepted.
int bio_free(intptr_t **io, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(*io);
  if (b) {
    if (b->fd >= 0) close(b->fd);
    free(b->path);
    free(b);
  }
  *io = nullptr;
  return 1;
}

// A clone shares only the path. It starts closed at position 0 with its own overrun record, so an
// overrun on a clone does not show on the original.
int bio_clone(intptr_t **dst, intptr_t *src, libbfio_error_t **) {
  bounded_io *b = bio_new(reinterpret_cast<bounded_io *>(src)->path);
  *dst = reinterpret_cast<intptr_t *>(b);
  return b ? 1 : -1;
}

// Opens for reading only and refuses write or truncate access. Returns 1 or -1.
int bio_open(intptr_t *io, int access, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(io);
  if (access & (LIBBFIO_ACCESS_FLAG_WRITE | LIBBFIO_ACCESS_FLAG_TRUNCATE)) return -1;
  // An open file is left alone: its position and recorded size stay as they are.
  if (b->fd >= 0) return 1;
  b->fd = open(b->path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (b->fd < 0 || fstat(b->fd, &st) != 0) {
    // If fstat failed the descriptor must be closed and reset, or bio_is_open would report a file
    // whose size was never recorded.
    if (b->fd >= 0) close(b->fd);
    b->fd = -1;
    return -1;
  }
  b->size = st.st_size;
  b->pos = 0;
  return 1;
}

// Success is 0 here, unlike the 1 of the open callback, as libbfio expects of a close.
int bio_close(intptr_t *io, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(io);
  if (b->fd >= 0 && close(b->fd) != 0) {
    // Forgotten even when close fails: the number may already be in use for another file, and a
    // second close would hit that one.
    b->fd = -1;
    return -1;
  }
  b->fd = -1;
  return 0;
}

// Reads all of size or fails; it gives no short reads. With a size of 1000 and position 900, a
// read of 100 succeeds and moves to 1000, while a read of 200 fails and records offset 900, length
// 200. A failed read leaves the position unchanged.
ssize_t bio_read(intptr_t *io, uint8_t *buf, size_t size, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(io);
  if (b->fd < 0 || b->pos < 0) return -1;
  // The first test must come first: past the end the difference is negative and would turn into a
  // huge unsigned number, letting the read through.
  if (b->pos > b->size || size > static_cast<uint64_t>(b->size - b->pos)) {
    // Only the first overrun is kept, as later ones may just be retries or follow-on failures.
    if (!b->overrun) {
      b->overrun = true;
      b->over_off = b->pos;
      b->over_len = size;
    }
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    // pread may return less than asked, so the loop goes on from what is already done.
    ssize_t n = pread(b->fd, buf + done, size - done, b->pos + static_cast<off64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // the file shrank under us: no short read either
    done += static_cast<size_t>(n);
  }
  b->pos += static_cast<off64_t>(done);
  return static_cast<ssize_t>(done);
}

// Writing is refused here as well as at open.
ssize_t bio_write(intptr_t *, const uint8_t *, size_t, libbfio_error_t **) { return -1; }

// Seeking beyond the end is allowed, and a later read of one byte or more there counts as an
// overrun. An unknown whence gives -1 and fails like a negative target, leaving the position
// alone.
off64_t bio_seek(intptr_t *io, off64_t off, int whence, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(io);
  off64_t to = whence == SEEK_SET ? off : whence == SEEK_CUR ? b->pos + off : whence == SEEK_END ? b->size + off : -1;
  if (to < 0) return -1;
  b->pos = to;
  return to;
}

// Asks about the path, not the descriptor, so the answer does not depend on the file being open.
int bio_exists(intptr_t *io, libbfio_error_t **) {
  return access(reinterpret_cast<bounded_io *>(io)->path, F_OK) == 0 ? 1 : 0;
}

int bio_is_open(intptr_t *io, libbfio_error_t **) { return reinterpret_cast<bounded_io *>(io)->fd >= 0 ? 1 : 0; }

// An open file reports the size recorded at open, the same bound bio_read uses. A closed one is
// looked up by path each time.
int bio_get_size(intptr_t *io, size64_t *size, libbfio_error_t **) {
  auto *b = reinterpret_cast<bounded_io *>(io);
  if (b->fd < 0) {
    struct stat st;
    if (stat(b->path, &st) != 0) return -1;
    *size = static_cast<size64_t>(st.st_size);
  } else {
    *size = static_cast<size64_t>(b->size);
  }
  return 1;
}

// Patterns are ';' separated; letters match without regard to case.
bool patterns_match(const char *patterns, const char *path) {
  char one[64];
  // Example: "*.vhd;*.vhdx" gives n = 5 for the first pattern, then s moves to index 6 and the
  // last pattern runs to the end of the string.
  for (const char *s = patterns;;) {
    const char *semi = strchr(s, ';');
    size_t n = semi ? static_cast<size_t>(semi - s) : strlen(s);
    // Empty patterns are skipped, so leading or doubled separators do no harm. A pattern of 64
    // characters or more does not fit with its terminator and is skipped too.
    if (n > 0 && n < sizeof(one)) {
      memcpy(one, s, n);
      one[n] = 0;
      if (pl_glob_match(one, path, true, false)) return true;
    }
    if (!semi) return false;
    s = semi + 1;
  }
}

// Puts the record in the first free slot and returns -1 when all are taken. It does not look for
// duplicates, so registering a record twice uses two slots.
int fmt_register(const libyal_fmt *f) {
  for (auto &slot : g_reg)
    if (!slot) {
      slot = f;
      return 0;
    }
  return -1;
}

}  // namespace

// Must run before the lookup functions, and once: another call would register the same records
// again. Returns -1 as soon as a record finds no slot, leaving the earlier ones registered.
int libyal_smif_init(void) {
  // fillers, ver_fmt and g_fmts are matched by index. A new format needs an entry at the same
  // place in the first two and a larger g_fmts.
  static void (*const fillers[])(libyal_fmt *) = {fill_vmdk, fill_vhdi, fill_ewf, fill_smraw, fill_qcow};
  static const char *const ver_fmt[] = {"libvmdk ver=%s\n", "libvhdi ver=%s\n", "libewf ver=%s\n",
                                        "libsmraw ver=%s\n", "libqcow ver=%s\n"};
  for (size_t i = 0; i < sizeof(fillers) / sizeof(fillers[0]); i++) {
    fillers[i](&g_fmts[i]);
    BD_LOG(LOG2_VERB, ver_fmt[i], g_fmts[i].get_version());
    if (fmt_register(&g_fmts[i]) < 0) return -1;
  }
  return 0;
}

// Searches from the last slot down, so where patterns overlap the format registered later wins.
// Only the name is tested; the file is not opened. Returns null when nothing matches.
const libyal_fmt *libyal_smif_find(const char *path) {
  for (int i = LIBYAL_FMT_MAX - 1; i >= 0; i--)
    if (g_reg[i] && patterns_match(g_reg[i]->patterns, path)) return g_reg[i];
  return nullptr;
}

// Joins the patterns in the order libyal_smif_find tries them and returns the length of the text,
// or -1 if it does not fit, in which case buf may hold part of the list.
int libyal_smif_patterns(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = 0;
  for (int i = LIBYAL_FMT_MAX - 1; i >= 0; i--) {
    if (!g_reg[i]) continue;
    // The separator goes before each entry, so the text starts with one:
    // ";*.qcow;*.qcow2;*.qcow3;*.000;*.001" and so on.
    if (str_safecat(buf, size, ";") != 0 || str_safecat(buf, size, g_reg[i]->patterns) != 0) return -1;
  }
  return static_cast<int>(strlen(buf));
}

// Leaves a terminated string in buf in every case, empty when there is no error object or it
// cannot be printed. size must be at least 1, since the first and last bytes are written without a
// check. The error is not freed.
void libyal_smif_errstr(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size) {
  buf[0] = 0;
  if (!error || !fmt->error_sprint || fmt->error_sprint(error, buf, size) < 0) buf[0] = 0;
  buf[size - 1] = 0;
}

// Wraps the path in a libbfio handle whose callbacks are the bio functions above. The file is
// opened later, through bio_open, so success here does not mean that it exists. Release the handle
// with libyal_bounded_file_free.
int libyal_bounded_file(const char *path, yal_obj **file_io) {
  *file_io = nullptr;
  bounded_io *b = bio_new(path);
  if (!b) {
    errno = ENOMEM;
    return -1;
  }
  libbfio_handle_t *h = nullptr;
  // The managed flag hands b over: freeing the handle calls bio_free on it. The clone flag makes
  // libbfio copy it through bio_clone.
  if (libbfio_handle_initialize(&h, reinterpret_cast<intptr_t *>(b), bio_free, bio_clone, bio_open, bio_close, bio_read,
                                bio_write, bio_seek, bio_exists, bio_is_open, bio_get_size,
                                LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION, nullptr) != 1) {
    intptr_t *io = reinterpret_cast<intptr_t *>(b);
    // No handle took b over, so it is freed here. errno is set afterwards, as the cleanup may
    // change it.
    bio_free(&io, nullptr);
    errno = ENOMEM;
    return -1;
  }
  *file_io = reinterpret_cast<yal_obj *>(h);
  return 0;
}

// Frees the handle and, through bio_free, the descriptor and path behind it, then clears the
// caller's pointer so that a second call does nothing.
void libyal_bounded_file_free(yal_obj **file_io) {
  if (!*file_io) return;
  auto *h = reinterpret_cast<libbfio_handle_t *>(*file_io);
  libbfio_handle_free(&h, nullptr);
  *file_io = nullptr;
}

// Tells whether a read crossed the end since the last call. The handle must come from
// libyal_bounded_file, because its I/O object is cast to bounded_io. The outputs are written only
// when the result is true.
bool libyal_bounded_overrun(yal_obj *file_io, int64_t *off, uint64_t *len, int64_t *size) {
  // Taken once: the next failure has a cause of its own.
  if (!file_io) return false;
  intptr_t *io = nullptr;
  if (libbfio_handle_get_io_handle(reinterpret_cast<libbfio_handle_t *>(file_io), &io, nullptr) != 1 || !io)
    return false;
  auto *b = reinterpret_cast<bounded_io *>(io);
  if (!b->overrun) return false;
  b->overrun = false;
  *off = b->over_off;
  *len = b->over_len;
  *size = b->size;
  return true;
}

// Puts the handle into a new pool as its only entry, for libraries that take their extent files as
// a pool. On failure the pool is freed and the caller gets null and -1.
int libyal_pool_of(yal_obj *file_io, yal_obj **pool) {
  libbfio_pool_t *p = nullptr;
  int entry = 0;
  *pool = nullptr;
  // Starts with no entries and sets no limit on open handles, so the pool does not close one file
  // to open another.
  if (libbfio_pool_initialize(&p, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, nullptr) != 1) return -1;
  if (libbfio_pool_append_handle(p, &entry, reinterpret_cast<libbfio_handle_t *>(file_io), LIBBFIO_OPEN_READ, nullptr) !=
      1) {
    libbfio_pool_free(&p, nullptr);
    return -1;
  }
  *pool = reinterpret_cast<yal_obj *>(p);
  return 0;
}

void libyal_pool_free(yal_obj **pool) {
  if (!*pool) return;
  auto *p = reinterpret_cast<libbfio_pool_t *>(*pool);
  libbfio_pool_free(&p, nullptr);
  *pool = nullptr;
}

// Follows the same rules as libyal_smif_errstr, but prints the whole chain of messages the library
// stored in the error.
void libyal_smif_backtrace(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size) {
  buf[0] = 0;
  if (!error || !fmt->error_backtrace_sprint || fmt->error_backtrace_sprint(error, buf, size) < 0) buf[0] = 0;
  buf[size - 1] = 0;
}
