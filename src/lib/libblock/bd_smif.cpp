// The "smif" driver: images that the libyal libraries read (VMDK, VHD/VHDX,
// Expert Witness, split raw, QCOW), and Expert Witness images it creates with
// case information and the MD5 and SHA-1 of the data written.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "libblock/bd_priv.h"
#include "libblock/bd_smif2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Library access flags (the same bits in every libyal library).
constexpr int kYalRead = 0x01, kYalWrite = 0x02;
constexpr size_t kPathMax = 8192;
constexpr const char *kRule = "--------------------------------------------\n";

struct qcow_map;
void qcow_map_free(qcow_map *m);
struct vmdk_zmap;
void vmdk_zmap_free(vmdk_zmap *z);

struct bdrv_smif_handle {
  yal_obj *lib;
  const libyal_fmt *fmt;
  uint32_t oflag;
  yal_obj *err;
  // The bounded file the library reads through (owned here or by the pool),
  // watched for reads that ran past its end.
  yal_obj *own_io;
  yal_obj *pool;
  yal_obj *watch;
  qcow_map *qmap;  // QCOW only
  vmdk_zmap *zmap;  // VMDK with zeroed grains only
  // Creation of an Expert Witness image only.
  bool create;
  bool finished;
  int64_t next_write;
  pl_md5_ctx md5;
  pl_sha1_ctx sha1;
  char path[kPathMax];  // the name asked for
  char base[kPathMax];  // the name handed to libewf (no extension)
  char last_seg[kPathMax];  // the last segment file of a set read
};

// 0 not yet, 1 tables built, 2 building failed.
int g_state = 0;

void drop_err(bdrv_smif_handle *h) {
  if (h->err && h->fmt->error_free) h->fmt->error_free(&h->err);
  h->err = nullptr;
}

// The library's last message without its "function:" head.
void lib_errtext(bdrv_smif_handle *h, char *buf, size_t size) {
  char text[4096];
  libyal_smif_errstr(h->fmt, h->err, text, sizeof(text));
  const char *msg = strchr(text, ':');
  msg = msg ? msg + 1 : text;
  while (*msg == ' ') msg++;
  str_safecopy2(buf, size, msg[0] ? msg : "unknown library error");
  size_t n = strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
}

void log_backtrace(bdrv_smif_handle *h) {
  char bt[8192];
  libyal_smif_backtrace(h->fmt, h->err, bt, sizeof(bt));
  BD_LOG(LOG2_ERR, "%s%s\n%s", kRule, bt, kRule);
}

// A library read that failed because the image's tables point past the end
// of its file: said plainly, since the library only says it could not read.
bool truncated_fail(bd_dev *dev, bdrv_smif_handle *h) {
  int64_t off = 0, size = 0;
  uint64_t len = 0;
  if (!libyal_bounded_overrun(h->watch, &off, &len, &size)) return false;
  bd_set_err(dev, VERR_END_OF_FILE,
             "[%s]: the image is truncated or damaged: it points to %llu bytes at offset %lld, past the end of "
             "the file (%lld bytes)",
             h->path, (unsigned long long)len, (long long)off, (long long)size);
  return true;
}

// A failed library call: the backtrace to the log, the last message to the
// device's error record, and the error object freed.
void lib_fail(bd_dev *dev, bdrv_smif_handle *h, const char *step) {
  BD_LOG(LOG2_DBG, "%s", step);
  log_backtrace(h);
  char msg[4096];
  lib_errtext(h, msg, sizeof(msg));
  if (!truncated_fail(dev, h)) bd_set_err(dev, VERR_GENERAL_FAILURE, "%s: %s", h->path, msg);
  drop_err(h);
}

void free_handle(bdrv_smif_handle *h) {
  if (h->lib && h->fmt->handle_free) h->fmt->handle_free(&h->lib, &h->err);
  drop_err(h);
  libyal_pool_free(&h->pool);
  libyal_bounded_file_free(&h->own_io);
  qcow_map_free(h->qmap);
  vmdk_zmap_free(h->zmap);
  os_free(h);
}

// Opens the image through a bounded file.
int open_bounded(bd_dev *dev, bdrv_smif_handle *h) {
  if (libyal_bounded_file(h->path, &h->own_io) < 0) {
    int eno = errno;
    bd_set_err(dev, os_verr_get(eno), "[%s]: %s", h->path, strerror(eno));
    return -1;
  }
  h->watch = h->own_io;
  struct stat st;
  if (stat(h->path, &st) != 0) {
    int eno = errno;
    bd_set_err(dev, os_verr_get(eno), "[%s]: %s", h->path, strerror(eno));
    return -1;
  }
  if (h->fmt->open_io(h->lib, h->own_io, kYalRead, &h->err) != 1) {
    lib_fail(dev, h, "handle_open failed\n");
    return -1;
  }
  return 0;
}

// A monolithic VMDK is one sparse extent that holds its own descriptor: its
// data is in this very file, whatever name the descriptor records (a renamed
// or copied image would otherwise read the file of its old name).
bool vmdk_monolithic(bdrv_smif_handle *h) {
  int count = 0;
  if (!h->fmt->get_number_of_extents || h->fmt->get_number_of_extents(h->lib, &count, &h->err) != 1) {
    drop_err(h);
    return false;
  }
  if (count != 1) return false;
  os_file *f = os_file_open(h->path, OS_FILE_READ);
  if (!f) return false;
  char magic[4] = {0};
  ssize_t n = os_file_pread(f, magic, sizeof(magic), 0);
  os_file_close(f);
  return n == 4 && (memcmp(magic, "KDMV", 4) == 0 || memcmp(magic, "COWD", 4) == 0);
}

// A differencing VHD or VHDX reads the blocks it lacks from its parent,
// which this libvhdi is not given: without one it fails on the first such
// read, so the open says why.
int refuse_delta(bd_dev *dev, bdrv_smif_handle *h) {
  const int delta = h->fmt->is_delta(h->lib, &h->err);
  if (delta < 0) {
    lib_fail(dev, h, "get_disk_type failed\n");
    return -1;
  }
  if (delta == 0) return 0;
  uint8_t parent[1024] = "";
  if (!h->fmt->get_parent_filename || h->fmt->get_parent_filename(h->lib, parent, sizeof(parent), &h->err) != 1)
    parent[0] = 0;
  drop_err(h);
  const auto *name = reinterpret_cast<const char *>(parent);
  bd_set_err(dev, VERR_NOT_SUPPORTED,
             "[%s] is a differencing image%s%s%s, whose parent holds the blocks it lacks and is not read; merge it "
             "into its parent first",
             h->path, name[0] ? " on the parent [" : "", name, name[0] ? "]" : "");
  return -1;
}

// A sparse extent whose header sets the zeroed-grain flag (bit 2) marks a
// grain that reads as zeros with the grain table entry 1. libvmdk takes the
// entry for sector 1 of the extent file and gives the header and descriptor
// that lie there (or fails, for a compressed extent); such grains are read
// as zeros here without asking libvmdk. Its fields are little-endian, the
// host's order (swap flag 0), as the qxz images' are.
struct vmdk_sparse {
  uint64_t start = 0, size = 0;  // the extent's place on the disk, bytes
  os_file *f = nullptr;
  uint64_t grain = 0;  // bytes
  uint64_t gtes = 0;   // entries per grain table
  std::vector<uint32_t> gd;
  uint64_t gt_at = 0;  // the grain table held, 0 none
  std::vector<uint32_t> gt;
};

struct vmdk_zmap {
  std::vector<vmdk_sparse> ext;
  std::vector<std::pair<uint64_t, uint64_t>> zeros;  // of the range last scanned
  ~vmdk_zmap() {
    for (auto &e : ext)
      if (e.f) os_file_close(e.f);
  }
};

void vmdk_zmap_free(vmdk_zmap *z) { delete z; }

// Adds the extent in file, at [start, start + size) of the disk, when its
// header has the flag; -1 with the device's error set when it has the flag
// and tables that cannot be used.
int vmdk_zmap_add(bd_dev *dev, vmdk_zmap *z, const char *file, uint64_t start, uint64_t size) {
  os_file *f = os_file_open(file, OS_FILE_READ);
  if (!f) return 0;  // libvmdk opened the extent; it names the fault on reads
  uint8_t hd[512] = {0};
  const int64_t fsize = os_file_size(f);
  if (os_file_pread(f, hd, sizeof(hd), 0) != static_cast<ssize_t>(sizeof(hd)) || memcmp(hd, "KDMV", 4) != 0 ||
      !(mem_get32(0, hd, 8) & 4)) {
    os_file_close(f);
    return 0;
  }
  auto bad = [&](const char *why) {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD, "[%s]: the VMDK extent marks zeroed grains, but %s (damaged image)", file,
               why);
    os_file_close(f);
    return -1;
  };
  // A stream-optimized extent keeps its tables' place in the footer.
  if (mem_get64(0, hd, 56) == UINT64_MAX &&
      (fsize < 1024 || os_file_pread(f, hd, sizeof(hd), static_cast<uint64_t>(fsize) - 1024) !=
                           static_cast<ssize_t>(sizeof(hd)) ||
       memcmp(hd, "KDMV", 4) != 0))
    return bad("its footer cannot be read");
  vmdk_sparse e;
  e.start = start;
  e.size = size;
  const uint64_t capacity = mem_get64(0, hd, 12), grain = mem_get64(0, hd, 20), gd_off = mem_get64(0, hd, 56);
  e.gtes = mem_get32(0, hd, 44);
  if (grain == 0 || grain > (uint64_t(1) << 20) || e.gtes == 0 || e.gtes > 65536)
    return bad("its grain size or grain table size is out of range");
  if (capacity > UINT64_MAX / 512 || capacity * 512 < size) return bad("its header records fewer sectors than it holds");
  e.grain = grain * 512;
  const uint64_t span = e.grain * e.gtes;
  const uint64_t entries = size / span + (size % span ? 1 : 0);
  if (fsize < 0 || gd_off > static_cast<uint64_t>(fsize) / 512 ||
      entries > (static_cast<uint64_t>(fsize) - gd_off * 512) / 4)
    return bad("its grain directory lies past the end of the file");
  std::vector<uint8_t> raw(entries * 4);
  if (!raw.empty() && os_file_pread(f, raw.data(), raw.size(), gd_off * 512) != static_cast<ssize_t>(raw.size()))
    return bad("its grain directory cannot be read");
  e.gd.resize(entries);
  for (uint64_t i = 0; i < entries; i++) e.gd[i] = mem_get32(0, raw.data(), 4 * i);
  e.f = f;
  z->ext.push_back(std::move(e));
  return 0;
}

// Builds the map of the image's sparse extents with zeroed grains: none
// when no extent has them.
int vmdk_zmap_open(bd_dev *dev, bdrv_smif_handle *h, bool monolithic) {
  auto *z = new (std::nothrow) vmdk_zmap;
  if (!z) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a VMDK map");
    return -1;
  }
  int count = 0;
  int ret = 0;
  if (monolithic) {
    // The data of a monolithic image is in this very file (see above).
    ret = vmdk_zmap_add(dev, z, h->path, 0, static_cast<uint64_t>(dev->fsize));
  } else if (h->fmt->get_extent && h->fmt->get_number_of_extents(h->lib, &count, &h->err) == 1) {
    // libvmdk looks for each extent file beside the descriptor.
    char dir[kPathMax];
    str_safecopy(dir, sizeof(dir), h->path);
    if (!path_get_dir(dir)[0]) str_safecopy(dir, sizeof(dir), ".");
    uint64_t start = 0;
    for (int i = 0; i < count && ret == 0; i++) {
      int type = 0;
      uint64_t size = 0;
      char name[kPathMax] = "", file[kPathMax];
      if (h->fmt->get_extent(h->lib, i, &type, &size, name, sizeof(name), &h->err) != 1) break;
      if (type == 2 && path_join(file, sizeof(file), dir, path_get_name(name)))
        ret = vmdk_zmap_add(dev, z, file, start, size);
      start += size;
    }
  }
  drop_err(h);
  if (ret < 0 || z->ext.empty()) {
    delete z;
    return ret;
  }
  h->zmap = z;
  return 0;
}

// Finds the zeroed grains of [off, off + len); -1 with the device's error
// set when a grain table cannot be read.
int vmdk_zmap_scan(bd_dev *dev, vmdk_zmap *z, uint64_t off, uint64_t len) {
  z->zeros.clear();
  for (auto &e : z->ext) {
    const uint64_t from = std::max(off, e.start), to = std::min(off + len, e.start + e.size);
    if (from >= to) continue;
    for (uint64_t g = (from - e.start) / e.grain, last = (to - 1 - e.start) / e.grain; g <= last; g++) {
      const uint64_t gi = g / e.gtes;
      if (gi >= e.gd.size() || e.gd[gi] == 0) continue;
      const uint64_t at = uint64_t(e.gd[gi]) * 512;
      if (e.gt_at != at) {
        std::vector<uint8_t> raw(e.gtes * 4);
        e.gt_at = 0;
        if (os_file_pread(e.f, raw.data(), raw.size(), at) != static_cast<ssize_t>(raw.size())) {
          bd_set_err(dev, VERR_END_OF_FILE, "the grain table at %llu of a VMDK extent cannot be read (truncated image)",
                     (unsigned long long)at);
          return -1;
        }
        e.gt.resize(e.gtes);
        for (uint64_t i = 0; i < e.gtes; i++) e.gt[i] = mem_get32(0, raw.data(), 4 * i);
        e.gt_at = at;
      }
      if (e.gt[g % e.gtes] != 1) continue;
      const uint64_t a = e.start + g * e.grain, b = std::min(a + e.grain, e.start + e.size);
      if (!z->zeros.empty() && z->zeros.back().second == a)
        z->zeros.back().second = b;
      else
        z->zeros.emplace_back(a, b);
    }
  }
  return 0;
}

int vmdk_open_extents(bd_dev *dev, bdrv_smif_handle *h) {
  // A delta image reads its unwritten grains from a parent, which this
  // libvmdk is not given: refused here rather than failing on some read.
  uint8_t parent[1024] = "";
  if (h->fmt->get_parent_filename &&
      h->fmt->get_parent_filename(h->lib, parent, sizeof(parent), &h->err) == 1 && parent[0]) {
    bd_set_err(dev, VERR_NOT_SUPPORTED,
               "[%s] is a delta image on the parent [%s], which is not read; make a whole image first "
               "(qemu-img convert)",
               h->path, reinterpret_cast<const char *>(parent));
    return -1;
  }
  drop_err(h);
  if (!vmdk_monolithic(h)) {
    if (h->fmt->open_extent_data_files(h->lib, &h->err) != 1) {
      lib_fail(dev, h, "handle_openex failed\n");
      return -1;
    }
    return vmdk_zmap_open(dev, h, false);
  }
  // The sparse header and the descriptor both record the disk's size, and
  // the two readers differ on which to take: libvmdk the descriptor, qemu-img
  // the header. Where they disagree the image is damaged and either size
  // may drop or invent sectors.
  uint8_t hd[20] = {0};
  const auto media = static_cast<uint64_t>(dev->fsize);
  os_file *f = os_file_open(h->path, OS_FILE_READ);
  const bool got = f && os_file_pread(f, hd, sizeof(hd), 0) == static_cast<ssize_t>(sizeof(hd));
  if (f) os_file_close(f);
  if (got && memcmp(hd, "KDMV", 4) == 0) {
    const uint64_t capacity = mem_get64(0, hd, 12);
    if (capacity != media / 512 || media % 512 != 0) {
      bd_set_err(dev, VERR_INVALID_FILE_HEAD,
                 "[%s] is a damaged VMDK image: its sparse header records %llu sectors where its descriptor records "
                 "%llu",
                 h->path, (unsigned long long)capacity, (unsigned long long)(media / 512));
      return -1;
    }
  }
  yal_obj *io = nullptr;
  if (libyal_bounded_file(h->path, &io) < 0 || libyal_pool_of(io, &h->pool) < 0) {
    libyal_bounded_file_free(&io);
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "[%s]: no memory for the extent file", h->path);
    return -1;
  }
  h->watch = io;
  if (h->fmt->open_extent_pool(h->lib, h->pool, &h->err) != 1) {
    lib_fail(dev, h, "handle_openex failed\n");
    return -1;
  }
  return vmdk_zmap_open(dev, h, true);
}

// Walks the sections of an EWF segment file ("EVF" or "LVF" signature,
// 13-byte file header, then 76-byte section descriptors, each giving the
// next one's offset): 1 when it ends in "done" (the set's closing section),
// 0 when it does not, -1 for another layout.
int ewf_segment_done(const char *path) {
  os_file *f = os_file_open(path, OS_FILE_READ);
  if (!f) return 0;
  uint8_t hd[13] = {0};
  int ret = -1;
  if (os_file_pread(f, hd, sizeof(hd), 0) == 13 && (memcmp(hd, "EVF\x09\x0d\x0a\xff", 8) == 0 ||
                                                       memcmp(hd, "LVF\x09\x0d\x0a\xff", 8) == 0)) {
    ret = 0;
    uint64_t off = 13;
    for (int i = 0; i < 1000000; i++) {
      uint8_t sd[76];
      if (os_file_pread(f, sd, sizeof(sd), off) != 76) break;
      if (memcmp(sd, "done", 5) == 0) {
        ret = 1;
        break;
      }
      uint64_t next = 0;
      for (int b = 7; b >= 0; b--) next = next << 8 | sd[16 + b];
      if (memcmp(sd, "next", 5) == 0 || next <= off) break;
      off = next;
    }
  }
  os_file_close(f);
  return ret;
}

// A set that libewf opened but whose end is missing (an acquisition killed
// or out of space, the last segments cut or lost) reads as an empty or
// partial disk with success: refused. A segment damaged inside a set that
// ends properly still opens; its lost chunks are read errors.
int ewf_check_complete(bd_dev *dev, bdrv_smif_handle *h) {
  if (dev->fsize == 0) {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD,
               "[%s]: the Expert Witness image records a media size of 0: it is cut or its acquisition did not "
               "finish (check it with ewfverify)",
               h->path);
    return -1;
  }
  int done = ewf_segment_done(h->last_seg);
  if (done < 0) {
    done = !(h->fmt->segment_files_corrupted && h->fmt->segment_files_corrupted(h->lib, &h->err) == 1);
    drop_err(h);
  }
  if (!done) {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD,
               "[%s]: the Expert Witness image is incomplete: its closing sections are missing from [%s] (a cut or "
               "missing segment file, or an acquisition that did not finish; check it with ewfverify)",
               h->path, h->last_seg);
    return -1;
  }
  return 0;
}

// Checks the "pack_level" option before anything on disk changes.
int pack_level_of(bd_dev *dev, const char *url, int *level) {
  char text[4096];
  url_get_query(url, "pack_level", "0", text, sizeof(text));
  if (strlen(text) != 1 || text[0] < '0' || text[0] > '2') {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", text);
    return -1;
  }
  *level = text[0] - '0';
  return 0;
}

// libewf names the segments it creates <base>.E01, <base>.E02 ...
bool creatable_name(const char *path) {
  size_t n = strlen(path);
  return n > 4 && strcasecmp(path + n - 4, ".e01") == 0;
}

// Segment extensions of an E01 set: E01-E99, then EAA-EZZ, FAA ... ZZZ.
bool segment_ext(const char *ext) {
  if (strlen(ext) != 3) return false;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  char a = up(ext[0]), b = up(ext[1]), c = up(ext[2]);
  if (a == 'E' && b >= '0' && b <= '9' && c >= '0' && c <= '9') return b != '0' || c != '0';
  return a >= 'E' && a <= 'Z' && b >= 'A' && b <= 'Z' && c >= 'A' && c <= 'Z';
}

// An older set under the same base name would be joined to the new one by
// the name matching (its .E02 ... taken for the new image's): every segment
// of it goes first. Only files that carry the segment signature are removed.
int remove_old_set(bd_dev *dev, const bdrv_smif_handle *h) {
  static const uint8_t kSig[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
  char dir[kPathMax];
  str_safecopy(dir, sizeof(dir), h->base);
  const char *slash = strrchr(h->base, '/');
  const char *name = slash ? slash + 1 : h->base;
  if (slash)
    dir[slash - h->base + (slash == h->base ? 1 : 0)] = 0;
  else
    str_safecopy(dir, sizeof(dir), ".");
  size_t nlen = strlen(name);
  DIR *d = opendir(dir);
  if (!d) return 0;  // creation reports a directory that is not there
  int ret = 0;
  while (struct dirent *ent = readdir(d)) {
    if (strncmp(ent->d_name, name, nlen) != 0 || ent->d_name[nlen] != '.' || !segment_ext(ent->d_name + nlen + 1))
      continue;
    char full[kPathMax];
    if (str_sprintf_s(full, sizeof(full), "%s/%s", dir, ent->d_name) <= 0) continue;
    os_file *f = os_file_open(full, OS_FILE_READ);
    if (!f) continue;
    uint8_t sig[8] = {0};
    ssize_t n = os_file_pread(f, sig, sizeof(sig), 0);
    os_file_close(f);
    if (n != 8 || memcmp(sig, kSig, 8) != 0) continue;
    BD_LOG(LOG2_DBG, "removing [%s] of an older image\n", full);
    if (os_unlink(full) < 0 && errno != ENOENT) {
      bd_set_err(dev, os_verr_get(errno), "cannot remove [%s] of the older image: %s", full, os_errno_last_str());
      ret = -1;
      break;
    }
  }
  closedir(d);
  return ret;
}

int ewf_create(bd_dev *dev, bdrv_smif_handle *h, const char *url) {
  int level = 0;
  if (pack_level_of(dev, url, &level) < 0) return -1;
  if (!creatable_name(h->path)) {
    bd_set_err(dev, VERR_NOT_SUPPORTED,
               "[%s]: only .e01 Expert Witness images can be created; name the output <name>.e01", h->path);
    return -1;
  }
  if (os_unlink(h->path) < 0 && errno != ENOENT) {
    bd_set_err(dev, os_verr_get(errno), "cannot remove the existing [%s]: %s", h->path, os_errno_last_str());
    return -1;
  }
  str_safecopy(h->base, sizeof(h->base), h->path);
  path_del_ext(h->base);
  if (remove_old_set(dev, h) < 0) return -1;
  char *names[1] = {h->base};
  int access = (h->oflag & (OS_FILE_WRITE | OS_FILE_RDWR)) ? kYalWrite : kYalRead;
  if (h->fmt->open_names(h->lib, names, 1, access, &h->err) != 1) {
    lib_fail(dev, h, "handle_glob_open failed\n");
    return -1;
  }
  h->create = true;
  pl_md5_init(&h->md5);
  pl_sha1_init(&h->sha1);
  if (h->fmt->set_format && h->fmt->set_format(h->lib, h->fmt->create_format, &h->err) != 1) {
    lib_fail(dev, h, "set_format failed\n");
    return -1;
  }
  if (h->fmt->set_bytes_per_sector(h->lib, static_cast<uint32_t>(dev->sector_size), &h->err) != 1) {
    lib_fail(dev, h, "set_bytes_per_sector failed\n");
    return -1;
  }
  if (h->fmt->set_maximum_segment_size(h->lib, 0, &h->err) != 1 ||
      (h->fmt->set_compression_method && h->fmt->set_compression_method(h->lib, 1, &h->err) != 1) ||
      h->fmt->set_compression_values(h->lib, static_cast<int8_t>(level), 1, &h->err) != 1) {
    lib_fail(dev, h, "ewf_set_maximum_segment_size failed\n");
    return -1;
  }
  static const char *const headers[][2] = {
      {"case_number", "case_number"},
      {"evidence_number", "evidence_number"},
      {"description", "description"},
      {"examiner", "examiner_name"},
      {"ewf_notes", "notes"},
      {"acquiry_os_ver", "acquiry_operating_system"},
      {"acquiry_soft_ver", "acquiry_software_version"},
  };
  for (const auto &hv : headers) {
    char value[4096];
    url_get_query(url, hv[0], "", value, sizeof(value));
    if (!value[0]) continue;
    h->fmt->set_header_value(h->lib, reinterpret_cast<const uint8_t *>(hv[1]), strlen(hv[1]),
                             reinterpret_cast<const uint8_t *>(value), strlen(value), &h->err);
    drop_err(h);
  }
  BD_LOG(LOG2_DBG, "fsize=%lld ###\n", (long long)url_get_query_i64(url, "fsize", 0));
  return 0;
}

uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// libqcow trusts the image's tables: an L1 table, an L2 table or a data
// cluster that lies past the end of the file (a cut or damaged image) makes
// it copy a whole table or cluster out of the shorter buffer it read. The
// tables a read goes through are checked here against the file's size first.
struct qcow_map {
  os_file *f = nullptr;
  uint64_t fsize = 0;
  unsigned version = 0, cluster_bits = 0, l2_bits = 0;
  std::vector<uint64_t> l1;
  uint64_t l2_off = 0;  // the L2 table held, 0 none
  std::vector<uint8_t> l2;
  uint64_t inflated = UINT64_MAX;  // the compressed cluster last checked
  std::vector<uint8_t> zin, zout;
  // Clusters of the range last checked whose entry reads as zeros (the
  // version 3 zero flag, which libqcow does not know: it would give the
  // stale data of a cluster still allocated).
  std::vector<uint64_t> zeros;
  ~qcow_map() {
    if (f) os_file_close(f);
  }
};

void qcow_map_free(qcow_map *m) { delete m; }

// Reads the header and the L1 table; null with the device's error set.
qcow_map *qcow_map_open(bd_dev *dev, const char *path) {
  auto fail = [&](qcow_map *m, const char *why) -> qcow_map * {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD, "[%s] is no usable QCOW image: %s", path, why);
    delete m;
    return nullptr;
  };
  auto *m = new (std::nothrow) qcow_map;
  if (!m) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a QCOW map");
    return nullptr;
  }
  m->f = os_file_open(path, OS_FILE_READ);
  if (!m->f) {
    int eno = errno;
    bd_set_err(dev, os_verr_get(eno), "[%s]: %s", path, os_errno_last_str());
    delete m;
    return nullptr;
  }
  uint8_t hd[104] = {0};
  ssize_t n = os_file_pread(m->f, hd, sizeof(hd), 0);
  int64_t fsize = os_file_size(m->f);
  if (fsize < 0) return fail(m, "its size cannot be read");
  m->fsize = static_cast<uint64_t>(fsize);
  m->version = static_cast<unsigned>(be(hd + 4, 4));
  uint64_t l1_off = 0, l1_count = 0;
  uint32_t crypt = 0;
  if (n < 48 || be(hd, 4) != 0x514649fb) return fail(m, "no QCOW signature");
  if (m->version == 1) {
    m->cluster_bits = hd[32];
    m->l2_bits = hd[33];
    uint64_t size = be(hd + 24, 8);
    if (m->cluster_bits < 9 || m->cluster_bits > 16 || m->l2_bits < 6 || m->l2_bits > 16)
      return fail(m, "cluster or L2 table size out of range");
    unsigned shift = m->cluster_bits + m->l2_bits;
    l1_count = (size >> shift) + ((size & ((uint64_t(1) << shift) - 1)) ? 1 : 0);
    l1_off = be(hd + 40, 8);
    crypt = static_cast<uint32_t>(be(hd + 36, 4));
  } else if (m->version == 2 || m->version == 3) {
    m->cluster_bits = static_cast<unsigned>(be(hd + 20, 4));
    if (n < 72 || m->cluster_bits < 9 || m->cluster_bits > 21) return fail(m, "cluster size out of range");
    crypt = static_cast<uint32_t>(be(hd + 32, 4));
    if (m->version == 3) {
      if (n < 104) return fail(m, "the version 3 header is cut short");
      // A reader must refuse what it does not know here; of the known
      // features libqcow reads none of these three.
      const uint64_t incompat = be(hd + 72, 8);
      if (incompat & 0x04) return fail(m, "its data lies in an external data file, which is not read");
      if (incompat & 0x08) return fail(m, "its clusters are compressed with zstd, which is not supported");
      if (incompat & 0x10) return fail(m, "extended L2 entries are not supported");
      if (incompat & ~uint64_t(0x1f)) return fail(m, "it uses incompatible features unknown here");
      if (be(hd + 96, 4) > 6) return fail(m, "its reference counts are wider than 64 bits (damaged image)");
    }
    // The header and its extensions fill the first cluster (up to the
    // backing file's name); one that claims more is damaged, as qemu-img
    // finds, though libqcow would read on.
    const uint64_t csize = uint64_t(1) << m->cluster_bits, back = be(hd + 8, 8);
    if (back > csize) return fail(m, "its backing file name lies past the header (damaged image)");
    const uint64_t end = back != 0 ? back : csize;
    const uint64_t hlen = m->version == 3 ? be(hd + 100, 4) : 72;
    if (hlen < (m->version == 3 ? 104u : 72u) || hlen > csize)
      return fail(m, "its header length is out of range (damaged image)");
    for (uint64_t at = hlen; at < end;) {
      uint8_t xh[8];
      if (os_file_pread(m->f, xh, sizeof(xh), at) != static_cast<ssize_t>(sizeof(xh)))
        return fail(m, "its header extensions are cut short (truncated image)");
      const uint64_t type = be(xh, 4), len = be(xh + 4, 4);
      at += sizeof(xh);
      if (at > end || len > end - at) return fail(m, "a header extension runs past the header (damaged image)");
      if (type == 0) break;
      at += (len + 7) & ~uint64_t(7);
    }
    m->l2_bits = m->cluster_bits - 3;
    l1_count = be(hd + 36, 4);
    l1_off = be(hd + 40, 8);
    // libqcow reads the clusters past the L1 table's reach as zeros.
    const unsigned shift = m->cluster_bits + m->l2_bits;
    const uint64_t size = be(hd + 24, 8);
    if ((size >> shift) + ((size & ((uint64_t(1) << shift) - 1)) ? 1 : 0) > l1_count)
      return fail(m, "its L1 table is too small for its size (damaged image)");
  } else {
    return fail(m, "unknown QCOW version");
  }
  // libqcow is given no key: it would hand out the cipher text as the disk.
  if (crypt != 0) {
    bd_set_err(dev, VERR_NOT_SUPPORTED,
               "[%s] is an encrypted QCOW image (%s), which is not decrypted here; make a plain image first "
               "(qemu-img convert with its secret)",
               path, crypt == 1 ? "AES-CBC" : crypt == 2 ? "LUKS" : "unknown method");
    delete m;
    return nullptr;
  }
  // An overlay reads its unwritten clusters from a backing file, which this
  // libqcow is not given: refused here rather than failing on some read.
  uint64_t backing_off = be(hd + 8, 8);
  uint32_t backing_len = static_cast<uint32_t>(be(hd + 16, 4));
  if (backing_off != 0 && backing_len != 0) {
    char name[1024] = "";
    if (backing_len < sizeof(name) && backing_off < m->fsize &&
        os_file_pread(m->f, name, backing_len, backing_off) == static_cast<ssize_t>(backing_len))
      name[backing_len] = 0;
    else
      name[0] = 0;
    bd_set_err(dev, VERR_NOT_SUPPORTED,
               "[%s] is an overlay on the backing file [%s], which is not read; make a whole image first "
               "(qemu-img convert)",
               path, name);
    delete m;
    return nullptr;
  }
  if (l1_off > m->fsize || l1_count > (m->fsize - l1_off) / 8)
    return fail(m, "the L1 table lies past the end of the file (truncated or damaged image)");
  if (m->version >= 2) {
    // Tables that libqcow does not read itself but qemu-img checks: a header
    // that misplaces them is damaged.
    uint64_t csize = uint64_t(1) << m->cluster_bits;
    uint64_t rc_off = be(hd + 48, 8), rc_clusters = be(hd + 56, 4);
    if (l1_off % csize != 0) return fail(m, "the L1 table is not on a cluster boundary (damaged image)");
    if (rc_off % csize != 0 || rc_off > m->fsize || rc_clusters > (m->fsize - rc_off) / csize)
      return fail(m, "the reference count table lies outside the file (truncated or damaged image)");
  }
  std::vector<uint8_t> raw(l1_count * 8);
  if (!raw.empty() && os_file_pread(m->f, raw.data(), raw.size(), l1_off) != static_cast<ssize_t>(raw.size()))
    return fail(m, "the L1 table cannot be read");
  m->l1.resize(l1_count);
  for (uint64_t i = 0; i < l1_count; i++) m->l1[i] = be(raw.data() + 8 * i, 8);
  return m;
}

// Every table and data cluster the virtual range [off, off + len) maps to
// lies inside the file; -1 with the device's error set when one does not.
int qcow_map_check(bd_dev *dev, const char *path, qcow_map *m, uint64_t off, uint64_t len) {
  auto past_end = [&](const char *what, uint64_t vcluster, uint64_t at, uint64_t n) {
    bd_set_err(dev, VERR_END_OF_FILE,
               "[%s]: the image is truncated or damaged: the %s of cluster %llu lies at %llu-%llu, past the end of the "
               "file (%llu bytes)",
               path, what, (unsigned long long)vcluster, (unsigned long long)at, (unsigned long long)(at + n - 1),
               (unsigned long long)m->fsize);
    return -1;
  };
  // Tables and data clusters sit on cluster boundaries (qcow L2 tables on
  // sectors); an entry that says otherwise is damaged, and libqcow would
  // read whatever lies there.
  auto unaligned = [&](const char *what, uint64_t vcluster, uint64_t at) {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD,
               "[%s]: the image is damaged: the %s of cluster %llu is at offset %llu, not on a cluster boundary", path,
               what, (unsigned long long)vcluster, (unsigned long long)at);
    return -1;
  };
  auto reserved = [&](const char *table, uint64_t vcluster, uint64_t entry) {
    bd_set_err(dev, VERR_INVALID_FILE_HEAD,
               "[%s]: the image is damaged: the %s entry of cluster %llu (%#llx) has bits set that must be 0", path,
               table, (unsigned long long)vcluster, (unsigned long long)entry);
    return -1;
  };
  uint64_t csize = uint64_t(1) << m->cluster_bits, l2_entries = uint64_t(1) << m->l2_bits;
  uint64_t l2_bytes = m->version == 1 ? l2_entries * 8 : csize;
  // Where a compressed entry's size field starts (its host offset below it).
  const unsigned x = m->version == 1 ? 63 - m->cluster_bits : 62 - (m->cluster_bits - 8);
  m->zeros.clear();
  if (len == 0) return 0;
  for (uint64_t vc = off >> m->cluster_bits, last = (off + len - 1) >> m->cluster_bits; vc <= last; vc++) {
    uint64_t l1_idx = vc >> m->l2_bits, l2_idx = vc & (l2_entries - 1);
    if (l1_idx >= m->l1.size()) continue;  // libqcow refuses those itself
    uint64_t l2_off = m->version == 1 ? m->l1[l1_idx] : m->l1[l1_idx] & 0x00fffffffffffe00ULL;
    // libqcow keeps the bits that must be 0 in the offset: an entry with
    // them set but no offset would read the header as a table or as data.
    if (m->version >= 2 && (m->l1[l1_idx] & 0x7f000000000001ffULL)) return reserved("L1", vc, m->l1[l1_idx]);
    if (l2_off == 0) continue;
    if (l2_off > m->fsize || l2_bytes > m->fsize - l2_off) return past_end("L2 table", vc, l2_off, l2_bytes);
    if (l2_off % (m->version == 1 ? 512 : csize) != 0) return unaligned("L2 table", vc, l2_off);
    if (m->l2_off != l2_off) {
      m->l2.resize(l2_bytes);
      m->l2_off = 0;
      if (os_file_pread(m->f, m->l2.data(), l2_bytes, l2_off) != static_cast<ssize_t>(l2_bytes)) {
        int eno = errno;
        bd_set_err(dev, os_verr_get(eno), "[%s]: reading the L2 table at %llu failed: %s", path,
                   (unsigned long long)l2_off, os_errno_last_str());
        return -1;
      }
      m->l2_off = l2_off;
    }
    uint64_t e = be(m->l2.data() + 8 * l2_idx, 8);
    bool compressed = m->version == 1 ? (e >> 63) != 0 : ((e >> 62) & 1) != 0;
    uint64_t host = 0, n = csize;
    if (compressed) {
      // Compressed data is read as far as the file goes, and a stream cut
      // short fails to inflate; only its start must be inside the file.
      host = e & ((uint64_t(1) << x) - 1);
      n = 1;
    } else if (m->version >= 2 && (e & 0x3f000000000001feULL)) {
      return reserved("L2", vc, e);
    } else if (m->version >= 2 && (e & 1)) {
      if (m->version == 2) {
        bd_set_err(dev, VERR_INVALID_FILE_HEAD,
                   "[%s]: the image is damaged: cluster %llu has the zero flag, which version 2 images do not have",
                   path, (unsigned long long)vc);
        return -1;
      }
      m->zeros.push_back(vc);
      continue;
    } else {
      host = m->version == 1 ? e : e & 0x00fffffffffffe00ULL;
    }
    // A compressed entry always has data; one at offset 0 (the header) is
    // damaged, and libqcow would give zeros for it.
    if (host == 0 && compressed) {
      bd_set_err(dev, VERR_INVALID_FILE_HEAD,
                 "[%s]: the image is damaged: compressed cluster %llu is said to lie at offset 0, in the header", path,
                 (unsigned long long)vc);
      return -1;
    }
    if (host == 0) continue;
    if (host > m->fsize || n > m->fsize - host) return past_end(compressed ? "compressed data" : "data", vc, host, n);
    if (!compressed && host % csize != 0) return unaligned("data", vc, host);
    if (compressed && m->inflated != vc) {
      // libqcow gives a cluster whose deflate stream ends early or is damaged
      // as success, with whatever it decoded: the stream must fill the
      // cluster exactly, as qemu-img requires.
      uint64_t zlen = m->version == 1 ? (e >> x) & (csize - 1)
                                      : (((e >> x) & ((uint64_t(1) << (m->cluster_bits - 8)) - 1)) + 1) * 512 - (host & 511);
      zlen = std::min<uint64_t>(zlen, m->fsize - host);
      m->zin.resize(zlen);
      m->zout.resize(csize);
      if (os_file_pread(m->f, m->zin.data(), zlen, host) != static_cast<ssize_t>(zlen)) {
        int eno = errno;
        bd_set_err(dev, os_verr_get(eno), "[%s]: reading compressed cluster %llu failed: %s", path,
                   (unsigned long long)vc, os_errno_last_str());
        return -1;
      }
      z_stream z{};
      bool ok = inflateInit2(&z, -12) == Z_OK;
      if (ok) {
        z.next_in = m->zin.data();
        z.avail_in = static_cast<uInt>(zlen);
        z.next_out = m->zout.data();
        z.avail_out = static_cast<uInt>(csize);
        int zr = inflate(&z, Z_FINISH);
        ok = (zr == Z_STREAM_END || zr == Z_BUF_ERROR) && z.avail_out == 0;
        inflateEnd(&z);
      }
      if (!ok) {
        bd_set_err(dev, VERR_DEVICE_IO_CRC_ERROR,
                   "[%s]: the image is damaged: compressed cluster %llu (at offset %llu) does not inflate to a whole "
                   "cluster",
                   path, (unsigned long long)vc, (unsigned long long)host);
        return -1;
      }
      m->inflated = vc;
    }
  }
  return 0;
}

// Clears what the last checked range [off, off + n) holds of the clusters
// that read as zeros.
void qcow_map_zero(const qcow_map *m, uint64_t off, uint8_t *buf, size_t n) {
  for (uint64_t vc : m->zeros) {
    const uint64_t from = std::max(vc << m->cluster_bits, off);
    const uint64_t to = std::min((vc + 1) << m->cluster_bits, off + n);
    if (from < to) memset(buf + (from - off), 0, to - from);
  }
}

// libvhdi reads a VHD whose footer or dynamic header fails its checksum as
// if nothing were wrong: such an image is refused here, as qemu-img does.
// VHDX files (their own CRC-32C headers, checked by libvhdi) pass.
int vhd_check(bd_dev *dev, const char *path) {
  os_file *f = os_file_open(path, OS_FILE_READ);
  if (!f) {
    int eno = errno;
    bd_set_err(dev, os_verr_get(eno), "[%s]: %s", path, os_errno_last_str());
    return -1;
  }
  int64_t fsize = os_file_size(f);
  uint8_t head[512] = {0}, tail[512] = {0}, dyn[1024] = {0};
  ssize_t nh = os_file_pread(f, head, sizeof(head), 0);
  ssize_t nt = fsize >= 512 ? os_file_pread(f, tail, sizeof(tail), static_cast<uint64_t>(fsize - 512)) : 0;
  auto sum_ok = [](const uint8_t *b, size_t n, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
      if (i < at || i >= at + 4) sum += b[i];
    return static_cast<uint32_t>(~sum) == static_cast<uint32_t>(be(b + at, 4));
  };
  const char *why = nullptr;
  uint64_t where = 0;
  bool head_footer = nh == 512 && memcmp(head, "conectix", 8) == 0;
  bool tail_footer = nt == 512 && memcmp(tail, "conectix", 8) == 0;
  if (nh >= 8 && memcmp(head, "vhdxfile", 8) == 0) {
    os_file_close(f);
    return 0;
  }
  if (!head_footer && !tail_footer) {
    why = "no VHD footer (\"conectix\") at its start or end";
  } else if (head_footer && !sum_ok(head, 512, 64)) {
    why = "the footer copy fails its checksum";
  } else if (tail_footer && !sum_ok(tail, 512, 64)) {
    why = "the footer fails its checksum";
    where = static_cast<uint64_t>(fsize - 512);
  } else {
    const uint8_t *ft = tail_footer ? tail : head;
    uint32_t type = static_cast<uint32_t>(be(ft + 60, 4));
    if ((type == 3 || type == 4) && !head_footer) {
      // Those disks start with a copy of the footer, as their readers expect.
      why = "the footer copy at its start is missing";
    } else if (type == 3 || type == 4) {  // dynamic and differencing disks
      where = be(ft + 16, 8);
      if (os_file_pread(f, dyn, sizeof(dyn), where) != static_cast<ssize_t>(sizeof(dyn)) ||
          memcmp(dyn, "cxsparse", 8) != 0)
        why = "its dynamic disk header is missing";
      else if (!sum_ok(dyn, sizeof(dyn), 36))
        why = "its dynamic disk header fails its checksum";
    }
  }
  os_file_close(f);
  if (!why) return 0;
  bd_set_err(dev, VERR_INVALID_FILE_HEAD, "[%s] is no usable VHD image (damaged or cut): %s (at offset %llu)", path,
             why, (unsigned long long)where);
  return -1;
}

// libsmraw's list of split pieces ends at the first one missing: a piece
// of the same name and width numbered past the last one listed means a gap,
// and reading on would drop every piece after it with success.
int smraw_gap(bd_dev *dev, const char *last) {
  const char *base = path_get_name(last);
  const char *dot = strrchr(base, '.');
  if (!dot) return 0;
  const size_t width = strlen(dot + 1);
  if (width == 0 || width > 18 || strspn(dot + 1, "0123456789") != width) return 0;
  const unsigned long long n = strtoull(dot + 1, nullptr, 10);
  char dir[kPathMax];
  if (str_safecopy(dir, sizeof(dir), last) != 0) return 0;
  if (!path_get_dir(dir)[0]) str_safecopy(dir, sizeof(dir), ".");
  const size_t blen = static_cast<size_t>(dot - base) + 1;  // with the dot
  DIR *d = opendir(dir);
  if (!d) return 0;
  unsigned long long later = 0;
  while (struct dirent *ent = readdir(d)) {
    const char *ext = ent->d_name + blen;
    if (strncmp(ent->d_name, base, blen) != 0 || strlen(ext) != width || strspn(ext, "0123456789") != width)
      continue;
    const unsigned long long k = strtoull(ext, nullptr, 10);
    if (k > n && (later == 0 || k < later)) later = k;
  }
  closedir(d);
  if (later == 0) return 0;
  bd_set_err(dev, VERR_INVALID_FILE_HEAD,
             "[%.*s%0*llu] of the split image is missing, though [%.*s%0*llu] follows: the pieces after the gap "
             "would be lost; find the missing piece",
             static_cast<int>(dot + 1 - last), last, static_cast<int>(width), n + 1, static_cast<int>(dot + 1 - last),
             last, static_cast<int>(width), later);
  return -1;
}

int glob_open(bd_dev *dev, bdrv_smif_handle *h) {
  // The first segment must be there: libsmraw's glob leaks on a missing name
  // and libewf's gives an empty list, and the OS says best what is wrong.
  struct stat st;
  if (stat(h->path, &st) != 0) {
    int eno = errno;
    bd_set_err(dev, os_verr_get(eno), "[%s]: %s", h->path, strerror(eno));
    return -1;
  }
  char **names = nullptr;
  int count = 0;
  int r = h->fmt->id == LIBYAL_FMT_EWF ? h->fmt->glob_ewf(h->path, strlen(h->path), 0, &names, &count, &h->err)
                                       : h->fmt->glob_smraw(h->path, strlen(h->path), &names, &count, &h->err);
  if (r != 1) {
    lib_fail(dev, h, h->fmt->id == LIBYAL_FMT_EWF ? "ewf_glob failed\n" : "smraw_glob failed\n");
    return -1;
  }
  int ret = 0;
  if (count > 0) str_safecopy(h->last_seg, sizeof(h->last_seg), names[count - 1]);
  // Split raw pieces carry no table of their sizes: each but the last is as
  // long as the first (split -b and -n alike), or every byte after a cut
  // piece would be read at the wrong offset.
  if (h->fmt->id == LIBYAL_FMT_SMRAW && count > 1) {
    struct stat first {}, seg {};
    for (int i = 0; i + 1 < count && ret == 0; i++) {
      if (stat(names[i], &seg) != 0) {
        int eno = errno;
        bd_set_err(dev, os_verr_get(eno), "[%s]: %s", names[i], strerror(eno));
        ret = -1;
      } else if (i == 0) {
        first = seg;
      } else if (seg.st_size != first.st_size) {
        bd_set_err(dev, VERR_INVALID_FILE_HEAD,
                   "[%s] is %lld bytes, the first piece [%s] %lld: a piece of the split image is cut or missing data",
                   names[i], (long long)seg.st_size, names[0], (long long)first.st_size);
        ret = -1;
      }
    }
  }
  if (ret == 0 && h->fmt->id == LIBYAL_FMT_SMRAW && count > 0 && smraw_gap(dev, names[count - 1]) < 0) ret = -1;
  if (ret < 0) {
    yal_obj *gerr = nullptr;
    h->fmt->glob_free(names, count, &gerr);
    if (gerr && h->fmt->error_free) h->fmt->error_free(&gerr);
    return -1;
  }
  if (h->fmt->open_names(h->lib, names, count, kYalRead, &h->err) != 1) {
    lib_fail(dev, h, "handle_glob_open failed\n");
    ret = -1;
  }
  yal_obj *gerr = nullptr;
  h->fmt->glob_free(names, count, &gerr);
  if (gerr && h->fmt->error_free) h->fmt->error_free(&gerr);
  return ret;
}

// The first segment file libewf makes for a new image.
bool first_segment(const bdrv_smif_handle *h, char *buf, size_t size) {
  int n = str_sprintf_s(buf, size, "%s.E01", h->base);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Gives segment files created as <base>.Exx the extension case of the name
// asked for, so that the same name reads them back.
void match_name_case(bdrv_smif_handle *h) {
  size_t n = strlen(h->path);
  if (strcmp(h->path + n - 4, ".E01") == 0) return;
  char first[kPathMax];
  if (!first_segment(h, first, sizeof(first))) return;
  char **names = nullptr;
  int count = 0;
  yal_obj *gerr = nullptr;
  if (h->fmt->glob_ewf(first, strlen(first), 0, &names, &count, &gerr) == 1) {
    for (int i = 0; i < count; i++) {
      char to[kPathMax];
      if (str_safecopy(to, sizeof(to), names[i]) != 0) continue;
      char *dot = strrchr(to, '.');
      if (!dot) continue;
      for (char *c = dot + 1; *c; c++) *c = static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
      if (strcmp(to, names[i]) != 0 && os_rename(names[i], to, 1) < 0)
        BD_LOG(LOG2_ERR, "rename [%s] to [%s] failed: %s\n", names[i], to, os_errno_last_str());
    }
    h->fmt->glob_free(names, count, &gerr);
  }
  if (gerr && h->fmt->error_free) h->fmt->error_free(&gerr);
}

// The digests of the data written go into the image before it is finalised.
int store_digests(bdrv_smif_handle *h) {
  uint8_t md5[16], sha1[20];
  char hex_md5[33], hex_sha1[41];
  pl_md5_final(&h->md5, md5);
  pl_sha1_final(&h->sha1, sha1);
  str_bin_to_hex_buf(md5, sizeof(md5), hex_md5, sizeof(hex_md5));
  str_bin_to_hex_buf(sha1, sizeof(sha1), hex_sha1, sizeof(hex_sha1));
  int ret = 0;
  const char *ids[] = {"MD5", "SHA1"};
  const char *vals[] = {hex_md5, hex_sha1};
  for (int i = 0; i < 2; i++) {
    if (h->fmt->set_hash_value(h->lib, reinterpret_cast<const uint8_t *>(ids[i]), strlen(ids[i]),
                               reinterpret_cast<const uint8_t *>(vals[i]), strlen(vals[i]), &h->err) != 1) {
      log_backtrace(h);
      drop_err(h);
      ret = -1;
    }
  }
  return ret;
}

}  // namespace

// A read that touched a chunk libewf could not verify or find (a damaged or
// truncated image) came back as zeros with success: it is a read error here,
// so the copy reports it or fills it as a bad sector.
static int damaged_range(bd_dev *dev, bdrv_smif_handle *h, int64_t off, int64_t len) {
  if (!h->fmt->get_number_of_checksum_errors || h->create) return 0;
  uint32_t count = 0;
  if (h->fmt->get_number_of_checksum_errors(h->lib, &count, &h->err) != 1) {
    drop_err(h);
    return 0;
  }
  uint64_t bps = dev->sector_size > 0 ? static_cast<uint64_t>(dev->sector_size) : 512;
  uint64_t first = static_cast<uint64_t>(off) / bps, end = (static_cast<uint64_t>(off + len) + bps - 1) / bps;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t start = 0, sectors = 0;
    if (h->fmt->get_checksum_error(h->lib, i, &start, &sectors, &h->err) != 1) {
      drop_err(h);
      continue;
    }
    if (start < end && start + sectors > first) {
      bd_set_err(dev, VERR_DEVICE_IO_CRC_ERROR,
                 "[%s]: sectors %llu-%llu are damaged or missing in the image (checksum error)", h->path,
                 (unsigned long long)start, (unsigned long long)(start + sectors - 1));
      return -1;
    }
  }
  return 0;
}

static int bdrv_smif_probe(const char *path, uint32_t, void *, void *) {
  static const char *const exts[] = {".000", ".001", ".vmdk", ".vhd", ".vhdx", ".s01", ".e01",
                                     ".ex01", ".l01", ".lx01", ".qcow", ".qcow2", ".qcow3"};
  for (const char *e : exts)
    if (bd_plain_path_has_ext(path, e)) return 0;
  return -1;
}

static void *bdrv_smif_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  uint32_t fl = args->oflag;
  if (g_state == 2) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "libyal init failed\n");
    return nullptr;
  }
  char path[kPathMax];
  if (url_get_path(url, path, sizeof(path)) < 0 || !path[0]) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no path in [%s]", url);
    return nullptr;
  }
  path_clean(path);
  const libyal_fmt *fmt = libyal_smif_find(path);
  if (!fmt) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
    return nullptr;
  }
  if (fmt->id == LIBYAL_FMT_EWF) {
    if (fl & 0x10) {
      bd_set_err(dev, VERR_GENERAL_FAILURE, "This format does not support resume");
      return nullptr;
    }
    if ((fl & 0x06) && !(fl & 0x08)) {
      bd_set_err(dev, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
      return nullptr;
    }
  } else if ((fl & 0x7) != 0x1) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }

  auto *h = static_cast<bdrv_smif_handle *>(os_zalloc(sizeof(bdrv_smif_handle)));
  if (!h) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for an image handle");
    return nullptr;
  }
  h->fmt = fmt;
  h->oflag = fl;
  str_safecopy(h->path, sizeof(h->path), path);
  if (fmt->handle_init(&h->lib, &h->err) != 1) {
    lib_fail(dev, h, "handle_init failed\n");
    free_handle(h);
    return nullptr;
  }

  bool opened = false;
  auto fail = [&]() -> void * {
    if (opened) {
      yal_obj *cerr = nullptr;
      fmt->close(h->lib, &cerr);
      if (cerr && fmt->error_free) fmt->error_free(&cerr);
    }
    // A creation that failed after libewf made its first segment leaves none.
    if (h->create) {
      char first[kPathMax];
      if (first_segment(h, first, sizeof(first))) os_unlink(first);
    }
    free_handle(h);
    return nullptr;
  };

  int r = 0;
  switch (fmt->id) {
    case LIBYAL_FMT_EWF:
      r = (fl & 0x01) ? glob_open(dev, h) : ewf_create(dev, h, url);
      opened = r == 0 || h->create;
      break;
    case LIBYAL_FMT_SMRAW:
      r = glob_open(dev, h);
      opened = r == 0;
      break;
    default:
      if (fmt->id == LIBYAL_FMT_QCOW && !(h->qmap = qcow_map_open(dev, path))) {
        r = -1;
        break;
      }
      if (fmt->id == LIBYAL_FMT_VHDI && vhd_check(dev, path) < 0) {
        r = -1;
        break;
      }
      if (fmt->open_io) {
        r = open_bounded(dev, h);
      } else if (fmt->open(h->lib, path, kYalRead, &h->err) != 1) {
        lib_fail(dev, h, "handle_open failed\n");
        r = -1;
      }
      opened = r == 0;
      break;
  }
  if (r < 0) return fail();

  if (fl & 0x01) {
    uint64_t size = 0;
    if (fmt->get_media_size(h->lib, &size, &h->err) != 1) {
      lib_fail(dev, h, "get_msize failed\n");
      return fail();
    }
    // A damaged header can record any size; one past what an offset holds
    // would turn negative and read as an empty image.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
      bd_set_err(dev, VERR_INVALID_FILE_HEAD,
                 "[%s]: the image records a media size of %llu bytes, more than can be addressed (damaged image)",
                 path, (unsigned long long)size);
      return fail();
    }
    dev->fsize = static_cast<int64_t>(size);
    if (fmt->id == LIBYAL_FMT_EWF && ewf_check_complete(dev, h) < 0) return fail();
  }
  if (fmt->is_delta && refuse_delta(dev, h) < 0) return fail();
  if (fmt->id == LIBYAL_FMT_VMDK) {
    if (vmdk_open_extents(dev, h) < 0) return fail();
  } else if (fmt->get_bytes_per_sector) {
    uint32_t bps = 0;
    if (fmt->get_bytes_per_sector(h->lib, &bps, &h->err) != 1) {
      lib_fail(dev, h, "get_sector_size failed\n");
      return fail();
    }
    dev->sector_size = static_cast<int32_t>(bps);
  }
  return h;
}

static int bdrv_smif_close(void *handle) {
  auto *h = static_cast<bdrv_smif_handle *>(handle);
  int ret = 0;
  if (h->create && !h->finished && store_digests(h) < 0) ret = -1;
  if (h->fmt->close(h->lib, &h->err) != 0) {
    log_backtrace(h);
    drop_err(h);
    // A created image that could not be finished is no good image.
    if (h->create) ret = -1;
  }
  if (h->create) match_name_case(h);
  free_handle(h);
  return ret;
}

static int64_t bdrv_smif_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  auto *h = static_cast<bdrv_smif_handle *>(handle);
  if (off < 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid", (long long)off);
    return -1;
  }
  if (off >= dev->fsize) return 0;
  size_t n = static_cast<size_t>(bd_clamp_len(dev->fsize, off, static_cast<int64_t>(len)));
  if (h->qmap && qcow_map_check(dev, h->path, h->qmap, static_cast<uint64_t>(off), n) < 0) return -1;
  auto lib_read = [&](uint8_t *p, size_t len, int64_t at) -> ssize_t {
    ssize_t r = h->fmt->read_at(h->lib, p, len, at, &h->err);
    if (r < 0) {
      char msg[4096];
      lib_errtext(h, msg, sizeof(msg));
      if (!truncated_fail(dev, h)) bd_set_err(dev, VERR_GENERAL_FAILURE, "%s", msg);
      drop_err(h);
    }
    return r;
  };
  auto *p = static_cast<uint8_t *>(buf);
  if (h->zmap) {
    // Zeroed grains are not handed to libvmdk at all: for a compressed
    // extent it fails on them, for others it gives what sector 1 holds.
    const auto at = static_cast<uint64_t>(off);
    if (vmdk_zmap_scan(dev, h->zmap, at, n) < 0) return -1;
    // Every piece lies inside the media, so each must come whole.
    auto piece = [&](uint64_t from, uint64_t to) {
      if (from >= to) return true;
      const ssize_t r = lib_read(p + (from - at), to - from, static_cast<int64_t>(from));
      if (r >= 0 && r != static_cast<ssize_t>(to - from))
        bd_set_err(dev, VERR_END_OF_FILE, "[%s]: the image gave %zd of %llu bytes at %llu", h->path, r,
                   (unsigned long long)(to - from), (unsigned long long)from);
      return r == static_cast<ssize_t>(to - from);
    };
    uint64_t pos = at;
    for (const auto &[a, b] : h->zmap->zeros) {
      const uint64_t from = std::max(a, at), to = std::min(b, at + n);
      if (from >= to) continue;
      if (!piece(pos, from)) return -1;
      memset(p + (from - at), 0, to - from);
      pos = to;
    }
    if (!piece(pos, at + n)) return -1;
    return static_cast<int64_t>(n);
  }
  ssize_t r = lib_read(p, n, off);
  if (r < 0) return -1;
  if (r > 0 && damaged_range(dev, h, off, r) < 0) return -1;
  if (h->qmap && r > 0) qcow_map_zero(h->qmap, static_cast<uint64_t>(off), p, static_cast<size_t>(r));
  return r;
}

static int64_t bdrv_smif_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) {
  auto *h = static_cast<bdrv_smif_handle *>(handle);
  if (!h->fmt->write_at) {
    bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
    return VERR_NOT_SUPPORTED;
  }
  // The digests stored in the image cover the bytes in write order, and
  // libewf appends chunk after chunk: only the next byte can be written.
  if (h->create && off != h->next_write) {
    bd_set_err(dev, VERR_INVALID_PARAMETER,
               "[%s]: Expert Witness images are written in order; a write at offset %lld, where %lld was expected",
               h->path, (long long)off, (long long)h->next_write);
    return -1;
  }
  ssize_t r = h->fmt->write_at(h->lib, buf, len, off, &h->err);
  if (r < 0) {
    log_backtrace(h);
    char msg[4096];
    lib_errtext(h, msg, sizeof(msg));
    bd_set_err(dev, VERR_GENERAL_FAILURE, "%s", msg);
    drop_err(h);
    return -1;
  }
  if (h->create) {
    pl_md5_update(&h->md5, buf, static_cast<size_t>(r));
    pl_sha1_update(&h->sha1, buf, static_cast<size_t>(r));
    h->next_write += r;
    if (h->next_write > dev->fsize) dev->fsize = h->next_write;
  }
  return r;
}

static int64_t bdrv_smif_size(bd_dev *dev, void *) { return dev->fsize; }

static int bdrv_smif_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  auto *h = static_cast<bdrv_smif_handle *>(handle);
  switch (code) {
    case BLOCK_FINISH:
      // A created image gets its digests and closing sections now, so that a
      // failure shows while the copy can still report it.
      if (h->create && !h->finished) {
        // The format holds whole sectors only: a last partial one is padded
        // with zeros (and digested so), or the image would end one sector
        // short and fail its own verification.
        int64_t ss = dev->sector_size > 0 ? dev->sector_size : 512;
        if (h->next_write % ss != 0) {
          size_t pad = static_cast<size_t>(ss - h->next_write % ss);
          uint8_t zeros[4096] = {};
          BD_LOG(LOG2_WARN, "[%s] %zu zero bytes complete the last sector\n", h->path, pad);
          if (pad > sizeof(zeros) || bdrv_smif_write(dev, handle, h->next_write, zeros, pad) != (int64_t)pad) {
            if (dev->error.code == 0) bd_set_err(dev, VERR_GENERAL_FAILURE, "[%s]: padding the last sector failed", h->path);
            return -1;
          }
        }
        h->finished = true;
        if (store_digests(h) < 0) {
          bd_set_err(dev, VERR_GENERAL_FAILURE, "[%s]: storing the MD5 and SHA1 in the image failed", h->path);
          return -1;
        }
        if (h->fmt->write_finalize(h->lib, &h->err) < 0) {
          log_backtrace(h);
          char msg[4096];
          lib_errtext(h, msg, sizeof(msg));
          bd_set_err(dev, VERR_GENERAL_FAILURE, "[%s]: finishing the image failed: %s", h->path, msg);
          drop_err(h);
          return -1;
        }
      }
      return 0;
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      di->type = (h->oflag & OS_FILE_READ) ? DEV_INFO_BDEV : DEV_INFO_FILE;
      di->len = dev->fsize;
      di->offset = dev->offset;
      di->sector_bytes = dev->sector_size;
      str_sprintf_s(di->info, sizeof(di->info), "bd_type=%s", h->fmt->name);
      return 0;
    }
    default:
      bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
      return VERR_NOT_SUPPORTED;
  }
}

static bd_drv bdrv_smif = {
    .type = BD_TYPE_SMIF,
    .name = "smif",
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_write = bdrv_smif_write,
    .bdrv_size = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
};

bd_drv *bdrv_smif_register(void) {
  if (g_state == 0) g_state = libyal_smif_init() == 0 ? 1 : 2;
  return &bdrv_smif;
}

// All patterns the driver's formats take (the tool itself never asks).
int bdrv_smif_patterns(char *buf, size_t size) { return libyal_smif_patterns(buf, size); }
