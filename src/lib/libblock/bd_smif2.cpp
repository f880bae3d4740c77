// The format tables of the "smif" driver: each library's operations in one
// record, registered once per process in a fixed order.
//
// Debian's libewf, libvhdi and libqcow carry their own copies of libbfio and
// libcerror and export them; libvmdk and libsmraw link the shared libbfio.
// In one process the first copy loaded serves every library, so all five
// run on libewf's copy (the tests read every format in one process).
#include "libblock/bd_smif2.h"

#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace {

libyal_fmt g_fmts[5];
const libyal_fmt *g_reg[LIBYAL_FMT_MAX];

void fill_vmdk(libyal_fmt *f) {
  *f = libyal_fmt{};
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
  f->open_extent_data_files = libvmdk_handle_open_extent_data_files;
  f->close = libvmdk_handle_close;
  f->set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path;
  f->get_media_size = libvmdk_handle_get_media_size;
  f->read_at = libvmdk_handle_read_buffer_at_offset;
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
}

// This libewf seeks before every positional write and refuses to seek while
// a partial chunk waits in its buffer; a write at the current offset goes
// on without the seek.
ssize_t ewf_write_at(yal_obj *h, const void *buf, size_t len, off64_t off, yal_obj **error) {
  off64_t cur = -1;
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
}

void fill_smraw(libyal_fmt *f) {
  *f = libyal_fmt{};
  f->id = LIBYAL_FMT_SMRAW;
  f->name = "smraw";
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
}

// Patterns are ';' separated; letters match without regard to case.
bool patterns_match(const char *patterns, const char *path) {
  char one[64];
  for (const char *s = patterns;;) {
    const char *semi = strchr(s, ';');
    size_t n = semi ? static_cast<size_t>(semi - s) : strlen(s);
    if (n > 0 && n < sizeof(one)) {
      memcpy(one, s, n);
      one[n] = 0;
      if (pl_glob_match(one, path, true, false)) return true;
    }
    if (!semi) return false;
    s = semi + 1;
  }
}

int fmt_register(const libyal_fmt *f) {
  for (auto &slot : g_reg)
    if (!slot) {
      slot = f;
      return 0;
    }
  return -1;
}

}  // namespace

int libyal_smif_init(void) {
  static void (*const fillers[])(libyal_fmt *) = {fill_vmdk, fill_vhdi, fill_ewf, fill_smraw, fill_qcow};
  static const char *const ver_fmt[] = {"libvmdk ver=%s\n", "libvhdi ver=%s\n", "libewf ver=%s\n",
                                        "libsmraw ver=%s\n", "libqcow ver=%s\n"};
  for (size_t i = 0; i < sizeof(fillers) / sizeof(fillers[0]); i++) {
    fillers[i](&g_fmts[i]);
    BD_LOG(8, ver_fmt[i], g_fmts[i].get_version());
    if (fmt_register(&g_fmts[i]) < 0) return -1;
  }
  return 0;
}

const libyal_fmt *libyal_smif_find(const char *path) {
  for (int i = LIBYAL_FMT_MAX - 1; i >= 0; i--)
    if (g_reg[i] && patterns_match(g_reg[i]->patterns, path)) return g_reg[i];
  return nullptr;
}

int libyal_smif_patterns(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = 0;
  for (int i = LIBYAL_FMT_MAX - 1; i >= 0; i--) {
    if (!g_reg[i]) continue;
    if (str_safecat(buf, size, ";") != 0 || str_safecat(buf, size, g_reg[i]->patterns) != 0) return -1;
  }
  return static_cast<int>(strlen(buf));
}

void libyal_smif_errstr(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size) {
  buf[0] = 0;
  if (!error || !fmt->error_sprint || fmt->error_sprint(error, buf, size) < 0) buf[0] = 0;
  buf[size - 1] = 0;
}

void libyal_smif_backtrace(const libyal_fmt *fmt, yal_obj *error, char *buf, size_t size) {
  buf[0] = 0;
  if (!error || !fmt->error_backtrace_sprint || fmt->error_backtrace_sprint(error, buf, size) < 0) buf[0] = 0;
  buf[size - 1] = 0;
}
