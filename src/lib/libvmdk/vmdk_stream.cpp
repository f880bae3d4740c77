// Stream-optimised VMDK writer. Layout: header (sector 0, written last),
// descriptor (sectors 1-20), grain directory at 21 with the grain tables right
// behind it, then the grains as markers in write order. Only one grain is held
// in memory; the tables are written at finish.
#include "libvmdk/vmdk_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/hash/pl_rand.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// Being a macro, it records the file, line and function of the place that logs, which a helper
// function would replace with its own.
#define VM_LOG(level, ...) log2_printf(nullptr, (level), "tag", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kGrainSectors = 128;
// 128 sectors of 512 bytes make 65536. The grain buffer has this size, and layout() refuses larger
// grains so that one fits.
constexpr uint32_t kGrainBytes = kGrainSectors * kSector;
// The sum of the three flags below: 0x1 + 0x10000 + 0x20000. New images get exactly this value.
constexpr uint32_t kFlags = 0x30001;
constexpr uint32_t kFlagNewline = 0x1;
constexpr uint32_t kFlagCompressed = 0x10000;
constexpr uint32_t kFlagMarkers = 0x20000;
constexpr uint32_t kDescOffset = 1;
constexpr uint32_t kDescSize = 20;
// The directory starts right behind the descriptor: 1 + 20 = 21. vmdk_init_old_head checks the
// same sum on an incomplete image.
constexpr uint32_t kGdOffset = 21;
// 512 entries of 4 bytes fill 4 sectors, and one such table maps 512 grains of 64 KiB, which is 32
// MiB of disk.
constexpr uint32_t kGtes = 512;
// A grain marker starts with the 8-byte disk sector of the grain and the 4-byte length of the
// deflated data; the data follows at byte 12.
constexpr size_t kMarkerHead = 12;
// How often a growing image records how far it got, so that a process killed
// outright leaves an image the next run continues.
constexpr int64_t kCheckpointMs = 500;

// Writes byte by byte, lowest first, so the result is little-endian on any host and p needs no
// alignment. Header fields such as the one at byte 77 are unaligned.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

bool pow2(uint64_t v) { return v && (v & (v - 1)) == 0; }

}  // namespace

// Allocated zero-filled, so free_handle can tell what was set up after an open that failed
// halfway. It owns the file, the path, the buffers and the zlib state, but errp belongs to the
// caller and must outlive the handle.
struct vmdk_handle {
  // Header copy.
  uint32_t version;
  uint32_t flags;
  uint32_t num_gtes;
  uint16_t compress_alg;
  uint8_t unclean;
  uint64_t capacity;
  uint64_t grain_size;
  uint64_t desc_offset;
  uint64_t desc_size;
  uint64_t rgd_offset;
  uint64_t gd_offset;
  uint64_t overhead;
  // Image bytes from 0 up to here were recorded by an earlier run. It is a multiple of the grain
  // size, and read from the header only while the image is incomplete.
  uint64_t resume_off;
  uint32_t hdr_next_free;
  int stored_level;
  // Directory layout.
  uint64_t total_grains;
  uint32_t n_gts;
  uint32_t gd_sectors;
  uint32_t gt_sectors;
  uint64_t full_grains;
  // Bytes in the last grain when the capacity is not a whole number of grains, else 0. Counted in
  // whole sectors, so it can exceed what fsize leaves for that grain.
  uint32_t last_partial;
  // Grain directory and grain tables in one block, laid out as on disk from gd_offset, so a byte
  // offset here is also the offset from that sector in the file.
  uint8_t *gdgt;
  size_t gdgt_len;
  uint8_t *gt;  // little-endian uint32 per grain, inside gdgt
  uint64_t gt_first;
  // Writing.
  uint64_t next_free;
  z_stream zs;
  bool z_ready;
  uint8_t *marker;
  size_t marker_len;
  uint8_t *grain;
  // Number of the grain held in the buffer, or -1 before the first write.
  int64_t cur_grain;
  uint32_t lo, hi;  // bytes [lo, hi) of the current grain hold data
  os_file *f;
  char *path;
  errp_t *errp;
  bool is_new;
  // True for an image that carries the finished magic. Such an image takes no more data, and
  // vmdk_close leaves it untouched.
  bool complete;
  uint32_t grain_bytes;
  uint64_t fsize;
  // End of the data accepted so far, and the lowest offset vmdk_pwrite takes. The tail of it may
  // still sit in the grain buffer.
  uint64_t written;
  int level;
  // Checkpoints: grain table bytes [dirty_lo, dirty_hi) of gdgt changed since
  // the last one.
  size_t dirty_lo, dirty_hi;
  int64_t last_checkpoint_ms;
  // Descriptor values, drawn once for a new image.
  uint32_t cid, lcid[3];
};

namespace {

// The code is forced to be non-zero because callers test errp->code to see whether a reason was
// already recorded. func is passed in so that the record names the operation that failed.
void os_err(vmdk_handle *h, const char *func, const char *what) {
  verr_t code = os_file_last_verr();
  if (code == 0) code = VERR_GENERAL_FAILURE;
  errp_set(h->errp, __FILE__, __LINE__, func, code, "vmdk [%s]: %s failed: %s", h->path ? h->path : "", what,
           os_errno_last_str());
}

uint32_t gt_get(const vmdk_handle *h, uint64_t g) { return get32(h->gt + 4 * g); }
// Changes to a grain entry must go through here, as checkpoint writes only the dirty range. The
// range is one span: setting entries 10 and 300 marks the ones between them too.
void gt_set(vmdk_handle *h, uint64_t g, uint32_t v) {
  put32(h->gt + 4 * g, v);
  size_t at = (size_t)(h->gt - h->gdgt) + 4 * g;
  if (h->dirty_hi <= h->dirty_lo) {
    h->dirty_lo = at;
    h->dirty_hi = at + 4;
  } else {
    if (at < h->dirty_lo) h->dirty_lo = at;
    if (at + 4 > h->dirty_hi) h->dirty_hi = at + 4;
  }
}

// Derives the table geometry from capacity, grain_size and num_gtes, which must be set first, and
// allocates the tables. For fsize=100000 the capacity is 196 sectors: one full grain, a partial
// one of 68 sectors (34816 bytes), one table of 4 sectors and one directory sector, so gdgt_len is
// 2560.
int layout(vmdk_handle *h) {
  // At least 128 entries make a table fill a whole sector (128 * 4 = 512). This refusal leaves
  // errp unset, and the callers add a message of their own.
  if (!pow2(h->grain_size) || h->grain_size > kGrainSectors || !pow2(h->num_gtes) || h->num_gtes < 128) {
    VM_LOG(LOG2_ERR, "grainSize=%llu numGTEsPerGT=%u unsupported\n", (unsigned long long)h->grain_size, h->num_gtes);
    return -1;
  }
  h->grain_bytes = (uint32_t)(h->grain_size * kSector);
  h->full_grains = h->capacity / h->grain_size;
  h->last_partial = (uint32_t)((h->capacity % h->grain_size) * kSector);
  h->total_grains = h->full_grains + (h->last_partial ? 1 : 0);
  uint64_t n_gts = (h->total_grains + h->num_gtes - 1) / h->num_gtes;
  // Keeps n_gts * 4, the size of the directory in bytes, within 32 bits.
  if (n_gts > 0x3FFFFFFF) return -1;
  h->n_gts = (uint32_t)n_gts;
  h->gt_sectors = (uint32_t)(((uint64_t)h->num_gtes * 4 + kSector - 1) / kSector);
  h->gd_sectors = (uint32_t)(((uint64_t)h->n_gts * 4 + kSector - 1) / kSector);
  h->gdgt_len = ((size_t)h->gd_sectors + (size_t)h->n_gts * h->gt_sectors) * kSector;
  h->gdgt = static_cast<uint8_t *>(os_zalloc(h->gdgt_len ? h->gdgt_len : 1));
  if (!h->gdgt) {
    ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory for %zu bytes of grain tables", h->gdgt_len);
    return -1;
  }
  h->gt = h->gdgt + (size_t)h->gd_sectors * kSector;
  return 0;
}

// Sets up the grain buffer, the deflate stream and the marker buffer. On failure the parts already
// made stay in the handle for free_handle.
int vmdk_init_zlib(vmdk_handle *h, int level, errp_t *errp) {
  h->grain = static_cast<uint8_t *>(os_malloc(kGrainBytes));
  h->cur_grain = -1;
  if (!h->grain) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory for a grain");
    return -1;
  }
  memset(&h->zs, 0, sizeof(h->zs));
  if (deflateInit(&h->zs, level) != Z_OK) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: deflateInit level=%d failed", level);
    return -1;
  }
  h->z_ready = true;
  // Room for the worst deflate result of a full grain plus the marker head, rounded up to sectors.
  // This is what lets flushGrain compress in a single deflate call and pad in place.
  h->marker_len = ((size_t)deflateBound(&h->zs, kGrainBytes) + kMarkerHead + kSector - 1) / kSector * kSector;
  h->marker = static_cast<uint8_t *>(os_malloc(h->marker_len));
  if (!h->marker) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory for a grain marker");
    return -1;
  }
  return 0;
}

// Lays out an empty image in memory only; vmdk_open writes it out afterwards. For fsize=1 GiB
// there are 16384 grains and 32 tables: the directory is at 21, the tables start at 22, and the
// first grain goes to sector 22 + 32 * 4 = 150.
int vmdk_init_new_head(vmdk_handle *h) {
  h->version = 3;
  h->flags = kFlags;
  h->num_gtes = kGtes;
  h->compress_alg = 1;
  h->grain_size = kGrainSectors;
  h->capacity = (h->fsize + kSector - 1) / kSector;
  h->desc_offset = kDescOffset;
  h->desc_size = kDescSize;
  h->gd_offset = kGdOffset;
  if (layout(h) < 0) return -1;
  h->gt_first = h->gd_offset + h->gd_sectors;
  // Directory entries never change after this, so they bypass the dirty range. vmdk_open writes
  // the whole block once before the first checkpoint.
  for (uint32_t i = 0; i < h->n_gts; i++) put32(h->gdgt + 4 * i, (uint32_t)(h->gt_first + (uint64_t)i * h->gt_sectors));
  h->overhead = h->gt_first + (uint64_t)h->n_gts * h->gt_sectors;
  h->next_free = h->overhead;
  // Directory and table entries are 32-bit sector numbers, so a table area that ends beyond that
  // range cannot be addressed.
  if (h->overhead > 0xFFFFFFFFull) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "vmdk: fsize=%llu is too large", (unsigned long long)h->fsize);
    return -1;
  }
  if (vmdk_init_zlib(h, h->level, h->errp) < 0) return -1;
  h->is_new = true;
  return 0;
}

// Reads exactly len bytes or fails. A short count is reported as a damaged image, not retried,
// since callers read areas that a valid image must contain.
bool safe_pread(vmdk_handle *h, void *buf, size_t len, uint64_t off, const char *func) {
  ssize_t n = os_file_pread(h->f, buf, len, off);
  if (n < 0) {
    os_err(h, func, "read");
    return false;
  }
  if ((size_t)n != len) {
    VM_LOG(LOG2_ERR, "Short read, %zu instead of %zu\n", (size_t)n, len);
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "vmdk [%s]: short read at %llu (%zu of %zu bytes)", h->path,
             (unsigned long long)off, (size_t)n, len);
    return false;
  }
  return true;
}

// Writes exactly len bytes or fails. A short count has no system error to report, so it gets the
// disk-full code here.
bool safe_write(vmdk_handle *h, const void *buf, size_t len, uint64_t off, const char *func) {
  ssize_t n = os_file_pwrit(h->f, buf, len, off);
  if (n < 0) {
    os_err(h, func, "write");
    return false;
  }
  if ((size_t)n != len) {
    VM_LOG(LOG2_ERR, "Short write. Disk full?\n");
    errp_set(h->errp, __FILE__, __LINE__, func, VERR_DISK_IS_FULL, "vmdk [%s]: short write at %llu. Disk full?",
             h->path, (unsigned long long)off);
    return false;
  }
  return true;
}

bool descriptor_checks_out(vmdk_handle *h);

// Loads an existing image. A finished one needs only its header checked; an incomplete one must
// also match the writer's layout, directory, descriptor and last grain before it is continued.
int vmdk_init_old_head(vmdk_handle *h, int64_t file_size) {
  uint8_t hd[kSector];
  if (!safe_pread(h, hd, sizeof(hd), 0, "vmdk_init_old_head")) return -1;
  auto refuse = [&](const char *why) {
    VM_LOG(LOG2_ERR, "[%s] %s\n", h->path, why);
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "vmdk [%s]: %s", h->path, why);
    return -1;
  };
  if (memcmp(hd, "KDMV", 4) == 0) {
    h->complete = true;
  } else if (memcmp(hd, "kdmv", 4) != 0) {
    return refuse("not a sparse VMDK extent (bad magic)");
  }
  h->version = get32(hd + 4);
  h->flags = get32(hd + 8);
  h->capacity = get64(hd + 12);
  h->grain_size = get64(hd + 20);
  h->desc_offset = get64(hd + 28);
  h->desc_size = get64(hd + 36);
  h->num_gtes = get32(hd + 44);
  h->rgd_offset = get64(hd + 48);
  h->gd_offset = get64(hd + 56);
  h->overhead = get64(hd + 64);
  h->unclean = hd[72];
  h->compress_alg = get16(hd + 77);
  // These checks come before layout(), which allocates by the header's numbers. The capacity check
  // further down bounds them by the caller's fsize.
  if (h->version > 3) return refuse("version above 3");
  if (h->flags > 0x3FFFF) return refuse("unknown flags");
  if ((h->flags & kFlagNewline) && memcmp(hd + 73, "\n \r\n", 4) != 0) return refuse("line-end check bytes damaged");
  if ((h->flags & kFlagMarkers) && !(h->flags & kFlagCompressed)) return refuse("markers without compression");
  // Bytes 79 to 91 hold the resume fields, which write_header fills only in an incomplete image.
  if (!h->complete) {
    h->resume_off = get64(hd + 79);
    h->hdr_next_free = get32(hd + 87);
    h->stored_level = (int8_t)hd[91];
  }
  // The capacity is counted in whole sectors, so a size that is no multiple
  // of 512 still matches the image it made.
  uint64_t want = (h->fsize + kSector - 1) / kSector;
  if (h->capacity != want) {
    VM_LOG(LOG2_ERR, "n_fize=%ld != o_fize=%ld\n", (long)h->fsize, (long)(h->capacity * kSector));
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "vmdk [%s]: fsize=%llu does not match the image's %llu sectors", h->path,
             (unsigned long long)h->fsize, (unsigned long long)h->capacity);
    return -1;
  }
  // An incomplete header names the start of a grain that still lacks data, so its resume offset
  // lies below fsize.
  if (!h->complete && h->resume_off >= h->fsize) {
    VM_LOG(LOG2_ERR, "w_offset=%ld > o_fize=%ld\n", (long)h->resume_off, (long)h->fsize);
    return refuse("resume offset beyond the image size");
  }
  // The level the image was started with wins over the caller's, so one image keeps one level
  // across runs.
  if (!h->complete && h->stored_level != h->level) {
    VM_LOG(LOG2_WARN, "zflag=%d !=old_zflag=%d\n", h->level, h->stored_level);
    h->level = h->stored_level;
  }
  if (layout(h) < 0) {
    // layout() sets errp when memory runs out but not when it refuses the geometry, so an empty
    // record means the latter.
    if (h->errp->code == 0) return refuse("unsupported grain layout");
    return -1;
  }
  h->gt_first = h->gd_offset + h->gd_sectors;
  if (h->complete) {
    // Finished images are never changed: no tables, nothing to resume.
    h->written = h->fsize;
    return 0;
  }
  // An incomplete image is ours: its tables must lie where the writer puts
  // them and every grain must lie before the next free sector.
  uint64_t tables_end = h->gt_first + (uint64_t)h->n_gts * h->gt_sectors;
  // The next free sector may be at the end of the file but not past it, so a file cut short after
  // its header was written is refused here.
  if (h->grain_size != kGrainSectors || h->gd_offset != h->desc_offset + h->desc_size || h->overhead != tables_end ||
      h->hdr_next_free < h->overhead || (uint64_t)h->hdr_next_free * kSector > (uint64_t)file_size ||
      h->resume_off % h->grain_bytes != 0)
    return refuse("inconsistent incomplete image");
  if (!safe_pread(h, h->gdgt, h->gdgt_len, h->gd_offset * kSector, "vmdk_init_old_head")) return -1;
  for (uint32_t i = 0; i < h->n_gts; i++)
    if (get32(h->gdgt + 4 * i) != h->gt_first + (uint64_t)i * h->gt_sectors) return refuse("grain directory damaged");
  // A failed read has already set errp and is passed on; a plain mismatch has not, and is reported
  // as damage.
  if (!descriptor_checks_out(h)) {
    if (h->errp->code != 0) return -1;
    return refuse("descriptor damaged");
  }
  // Grains below the resume offset were written in order before the header
  // that names it; entries from there on belong to a run that did not get
  // to record them and are written again.
  uint64_t resume_grain = h->resume_off / h->grain_bytes;
  uint32_t prev = 0;
  uint64_t last_g = 0;
  for (uint64_t g = 0; g < h->total_grains; g++) {
    uint32_t e = gt_get(h, g);
    if (g >= resume_grain) {
      // Clearing through gt_set also marks the entry dirty, so the zero reaches the disk. Left in
      // place, the entry would make flushGrain refuse to write the grain again.
      if (e != 0) gt_set(h, g, 0);
      continue;
    }
    // Zero means no grain is stored, as for a grain that was all zeros, so it takes no part in the
    // order check.
    if (e == 0) continue;
    // Grains are appended in disk order, so entries must rise strictly between the tables and the
    // next free sector. A repeated or falling entry means damage.
    if (e < h->overhead || e >= h->hdr_next_free || e <= prev) return refuse("grain table damaged");
    prev = e;
    last_g = g;
  }
  if (prev != 0) {
    // The last grain must be whole before the next free sector.
    uint8_t mk[kSector];
    if (!safe_pread(h, mk, sizeof(mk), (uint64_t)prev * kSector, "vmdk_init_old_head")) return -1;
    // Rounds the marker up to whole sectors. With prev=150 and 1000 bytes of data, 1012 bytes take
    // 2 sectors, so the grain ends at sector 152.
    uint64_t end = (uint64_t)prev * kSector + (kMarkerHead + get32(mk + 8) + kSector - 1) / kSector * kSector;
    if (get64(mk) != last_g * h->grain_size || get32(mk + 8) == 0 || end > (uint64_t)h->hdr_next_free * kSector)
      return refuse("last grain damaged");
  }
  // Grains that a killed run appended after its last header lie from this sector on and are
  // overwritten.
  h->next_free = h->hdr_next_free;
  h->written = h->resume_off;
  if ((h->flags & kFlagCompressed) && vmdk_init_zlib(h, h->level, h->errp) < 0) return -1;
  return 0;
}

// A copy killed while it set up a new image (before its first header) leaves
// an all-zero first sector and no more than the tables: nothing in it was
// ever recorded, so it is made again rather than refused.
bool never_recorded(vmdk_handle *h, int64_t file_size) {
  uint8_t hd[kSector];
  if (os_file_pread(h->f, hd, sizeof(hd), 0) != (ssize_t)sizeof(hd)) return false;
  if (!std::all_of(hd, hd + kSector, [](uint8_t b) { return b == 0; })) return false;
  uint64_t grains = ((h->fsize + kSector - 1) / kSector + kGrainSectors - 1) / kGrainSectors;
  uint64_t gts = (grains + kGtes - 1) / kGtes;
  uint64_t gd = (gts * 4 + kSector - 1) / kSector;
  uint64_t overhead = kGdOffset + gd + gts * (kGtes * 4 / kSector);
  return (uint64_t)file_size <= overhead * kSector;
}

// Releases the handle without writing anything, so a failed open does not touch the image further.
// gt points into gdgt and is not freed on its own.
void free_handle(vmdk_handle *h) {
  if (!h) return;
  if (h->z_ready) deflateEnd(&h->zs);
  if (h->f) os_file_close(h->f);
  os_free(h->gdgt);
  os_free(h->marker);
  os_free(h->grain);
  os_free(h->path);
  os_free(h);
}

// Length of grain g: whole, the partial last one, or 0 beyond the image.
uint32_t grain_len(const vmdk_handle *h, uint64_t g) {
  if (g < h->full_grains) return h->grain_bytes;
  if (g == h->full_grains) return h->last_partial;
  return 0;
}

// Makes the buffered grain whole by zeroing what lies before lo and from hi to the grain's length.
// With fsize=100000, grain 1 holds 34464 bytes of data and gets 352 zeros up to 34816.
int fillGrain(vmdk_handle *h) {
  uint32_t d = grain_len(h, (uint64_t)h->cur_grain);
  if (h->lo == 0 && h->hi >= d) return 0;
  // Zeros may stand in for the gaps only while the grain has no stored data; otherwise the old
  // content would be lost.
  if (gt_get(h, (uint64_t)h->cur_grain) != 0) {
    VM_LOG(LOG2_ERR, "Unimplemented read-modify-write.\n");
    ERRP_SET(h->errp, VERR_NOT_SUPPORTED, "vmdk [%s]: grain %lld is already written", h->path, (long long)h->cur_grain);
    return -1;
  }
  if (h->lo > h->hi) h->lo = h->hi = 0;
  memset(h->grain, 0, h->lo);
  if (h->hi < d) memset(h->grain + h->hi, 0, d - h->hi);
  h->lo = 0;
  h->hi = d;
  return 0;
}

bool all_zero(const uint8_t *p, size_t n) {
  // Steps by bytes up to an 8-byte boundary so that the main loop can compare aligned 64-bit
  // words; the last loop takes the remaining bytes.
  for (; n && ((uintptr_t)p & 7); n--, p++)
    if (*p) return false;
  const uint64_t *q = reinterpret_cast<const uint64_t *>(p);
  for (; n >= 8; n -= 8, q++)
    if (*q) return false;
  p = reinterpret_cast<const uint8_t *>(q);
  for (; n; n--, p++)
    if (*p) return false;
  return true;
}

// Compresses the buffered grain and appends it at next_free. The entry, next_free and the buffer
// change only after the write succeeded, so a failure leaves the tables without a grain that is
// not there. An empty buffer is a success.
int flushGrain(vmdk_handle *h) {
  if (h->cur_grain < 0 || h->hi <= h->lo) return 0;
  if (fillGrain(h) < 0) return -1;
  uint64_t g = (uint64_t)h->cur_grain;
  // fillGrain returns early for a grain that is already whole, without looking at the table, so
  // this check is still needed.
  if (gt_get(h, g) != 0) {
    VM_LOG(LOG2_ERR, "Cannot update already written grain\n");
    ERRP_SET(h->errp, VERR_NOT_SUPPORTED, "vmdk [%s]: Cannot update already written grain %llu", h->path,
             (unsigned long long)g);
    return -1;
  }
  uint32_t d = grain_len(h, g);
  // An all-zero grain is not stored: its entry stays 0, which reads as zeros. Emptying the range
  // keeps a second flush from looking at it again.
  if (all_zero(h->grain, d)) {
    h->lo = h->hi = 0;
    return 0;
  }
  // Entries hold 32-bit sector numbers, and 2^32 sectors of 512 bytes are 2 TiB.
  if (h->next_free > 0xFFFFFFFFull) {
    ERRP_SET(h->errp, VERR_TOO_MUCH_DATA, "vmdk [%s]: image beyond 2 TiB of grains", h->path);
    return -1;
  }
  if (deflateReset(&h->zs) != Z_OK) {
    VM_LOG(LOG2_ERR, "DeflateReset failed\n");
    ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "vmdk [%s]: deflateReset failed", h->path);
    return -1;
  }
  h->zs.next_in = h->grain;
  h->zs.avail_in = d;
  h->zs.next_out = h->marker + kMarkerHead;
  h->zs.avail_out = (uInt)(h->marker_len - kMarkerHead);
  if (deflate(&h->zs, Z_FINISH) != Z_STREAM_END) {
    VM_LOG(LOG2_ERR, "Deflate failed\n");
    ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "vmdk [%s]: deflate of grain %llu failed", h->path, (unsigned long long)g);
    return -1;
  }
  size_t zlen = h->marker_len - kMarkerHead - h->zs.avail_out;
  put64(h->marker, g * h->grain_size);
  put32(h->marker + 8, (uint32_t)zlen);
  // 1000 deflated bytes and the 12-byte head make 1012, padded to 1024. The padding is zeroed
  // because the buffer still holds the previous grain.
  size_t total = (kMarkerHead + zlen + kSector - 1) / kSector * kSector;
  memset(h->marker + kMarkerHead + zlen, 0, total - kMarkerHead - zlen);
  if (!safe_write(h, h->marker, total, h->next_free * kSector, "flushGrain")) return -1;
  gt_set(h, g, (uint32_t)h->next_free);
  h->next_free += total / kSector;
  h->lo = h->hi = 0;
  return 0;
}

// The descriptor text for the image's values, zero-padded to its sectors.
bool render_descriptor(const vmdk_handle *h, const char *name, char *text) {
  // 255 heads by 63 sectors give 16065 sectors per cylinder, rounded up. A 1 GiB image has 2097152
  // sectors and gets 131 cylinders.
  uint64_t cyl = (h->capacity + 16064) / 16065;
  if (cyl > 65535) cyl = 65535;
  memset(text, 0, kDescSize * kSector);
  int n = snprintf(text, kDescSize * kSector,
                   "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                   "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
                   "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
                   "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%u\"\nddb.geometry.heads = \"255\"\n"
                   "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
                   "ddb.toolsVersion = \"%s\"",
                   h->cid, (unsigned long long)h->capacity, name, h->lcid[0], h->lcid[1], h->lcid[2], h->cid,
                   (unsigned)cyl, "2147483647");
  // A text that was cut off counts as failure. The buffer was zeroed first, so
  // descriptor_checks_out can compare the padding as well.
  return n >= 0 && (size_t)n < kDescSize * kSector;
}

// Draws the content IDs and keeps them in the handle. 0xFFFFFFFF is excluded since the text uses
// it as parentCID to say there is no parent.
int write_descriptor(vmdk_handle *h) {
  do {
    h->cid = pl_rand32();
  } while (h->cid == 0xFFFFFFFEu || h->cid == 0xFFFFFFFFu);
  for (uint32_t &v : h->lcid) v = pl_rand32();
  // Off the stack: the writer runs on the engine's worker thread.
  std::unique_ptr<char[]> text(new (std::nothrow) char[kDescSize * kSector]);
  if (!text) {
    ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk [%s]: no memory for the descriptor", h->path);
    return -1;
  }
  const char *name = path_get_name(h->path);
  if (!render_descriptor(h, name ? name : "", text.get())) {
    ERRP_SET(h->errp, VERR_BUFFER_OVERFLOW, "vmdk [%s]: descriptor does not fit %u sectors", h->path, kDescSize);
    return -1;
  }
  return safe_write(h, text.get(), kDescSize * kSector, kDescOffset * kSector, "vmdk_open") ? 0 : -1;
}

// Accepts only lowercase digits, as "%08x" prints them. The terminating zero is no digit, so
// parsing stops at the end of the text.
bool parse_hex8(const char *p, uint32_t *v) {
  uint32_t r = 0;
  for (int i = 0; i < 8; i++) {
    char c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    r = r << 4 | (uint32_t)d;
  }
  *v = r;
  return true;
}

// An image is only continued when its descriptor is exactly the text this
// writer made for it: anything else would be marked complete and still not
// read back.
bool descriptor_checks_out(vmdk_handle *h) {
  if (h->desc_offset != kDescOffset || h->desc_size != kDescSize) return false;
  std::unique_ptr<char[]> got_buf(new (std::nothrow) char[kDescSize * kSector + 1]);
  std::unique_ptr<char[]> want(new (std::nothrow) char[kDescSize * kSector]);
  if (!got_buf || !want) return false;
  char *got = got_buf.get();
  if (!safe_pread(h, got, kDescSize * kSector, kDescOffset * kSector, "vmdk_init_old_head")) return false;
  // The text on disk need not contain a zero byte, and the strstr calls below need one to stop at.
  got[kDescSize * kSector] = 0;
  // The leading newline keeps this from matching the parentCID line.
  const char *cid = strstr(got, "\nCID=");
  const char *lcid = strstr(got, "ddb.longContentID = \"");
  const char *name = strstr(got, " SPARSE \"");
  if (!cid || !lcid || !name) return false;
  lcid += strlen("ddb.longContentID = \"");
  uint32_t last = 0;
  // The fourth word of longContentID repeats the CID, so the two must agree.
  if (!parse_hex8(cid + 5, &h->cid) || !parse_hex8(lcid, &h->lcid[0]) || !parse_hex8(lcid + 8, &h->lcid[1]) ||
      !parse_hex8(lcid + 16, &h->lcid[2]) || !parse_hex8(lcid + 24, &last) || last != h->cid)
    return false;
  name += strlen(" SPARSE \"");
  const char *end = strchr(name, '"');
  if (!end || end == name || end - name > 4096) return false;
  // The name comes from the descriptor, not from the path, so an image that was renamed can still
  // be continued.
  std::string nm(name, (size_t)(end - name));
  for (char c : nm)
    if ((unsigned char)c < 0x20) return false;
  return render_descriptor(h, nm.c_str(), want.get()) && memcmp(got, want.get(), kDescSize * kSector) == 0;
}

// resume: for an incomplete image, the bytes whose grains are all on disk.
int write_header(vmdk_handle *h, bool done, uint64_t resume) {
  uint8_t hd[kSector];
  memset(hd, 0, sizeof(hd));
  memcpy(hd, done ? "KDMV" : "kdmv", 4);
  put32(hd + 4, h->version);
  put32(hd + 8, h->flags);
  put64(hd + 12, h->capacity);
  put64(hd + 20, h->grain_size);
  put64(hd + 28, h->desc_offset);
  put64(hd + 36, h->desc_size);
  put32(hd + 44, h->num_gtes);
  put64(hd + 48, h->rgd_offset);
  put64(hd + 56, h->gd_offset);
  put64(hd + 64, h->overhead);
  hd[72] = 0;
  // Bytes that a transfer with line-end conversion would alter; vmdk_init_old_head compares them
  // when the newline flag is set.
  memcpy(hd + 73, "\n \r\n", 4);
  put16(hd + 77, h->compress_alg);
  if (!done) {
    // Rounds down to a grain start, since a partly filled grain is not on disk. With 100000 bytes
    // written it records 65536, and the next run writes grain 1 from its beginning.
    put64(hd + 79, resume / h->grain_bytes * h->grain_bytes);
    put32(hd + 87, (uint32_t)h->next_free);
    hd[91] = (uint8_t)h->level;
  }
  return safe_write(h, hd, sizeof(hd), 0, "vmdk_finish") ? 0 : -1;
}

// Records that every byte below resume is on disk: the grains and the grain
// table entries that changed go to disk first, then the header, so a process
// killed at any moment leaves an image whose header tells the truth.
int checkpoint(vmdk_handle *h, uint64_t resume) {
  if (h->dirty_hi > h->dirty_lo) {
    // Widens the range to whole sectors: bytes [2100, 2104) become [2048, 2560). gdgt_len is a
    // multiple of 512, so the rounding stays inside the buffer.
    size_t lo = h->dirty_lo / kSector * kSector;
    size_t hi = (h->dirty_hi + kSector - 1) / kSector * kSector;
    if (!safe_write(h, h->gdgt + lo, hi - lo, h->gd_offset * kSector + lo, "vmdk_checkpoint")) return -1;
    h->dirty_lo = h->dirty_hi = 0;
  }
  if (!os_file_fsync(h->f)) {
    os_err(h, "vmdk_checkpoint", "fsync");
    return -1;
  }
  h->last_checkpoint_ms = static_cast<int64_t>(os_clock_ms());
  // Until this header lands the previous one still holds: its grains lie below its own next free
  // sector and are not rewritten, and newer entries are cleared at the next open.
  return write_header(h, false, resume);
}

}  // namespace

// The file's size decides the way: an empty file becomes a new image, one of at least a sector is
// checked and continued or taken as complete, and anything between is refused. The handle keeps
// errp for later calls. On failure the result is null and the handle is freed.
vmdk_handle *vmdk_open(const char *name, uint32_t oflag, errp_t *errp) {
  // Off the stack: opens run on the engine's worker thread.
  constexpr size_t kPath = 8192;
  std::unique_ptr<char[]> path_buf(new (std::nothrow) char[kPath]);
  if (!path_buf) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory for a path");
    return nullptr;
  }
  char *path = path_buf.get();
  if (!name || url_get_path(name, path, kPath) < 0 || !path[0]) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "vmdk: no path in [%s]", name ? name : "");
    return nullptr;
  }
  path_clean(path);
  int64_t fsize = url_get_query_i64(name, "fsize", 0);
  // Needed for an existing image as well, where it must match the capacity in the header.
  if (fsize <= 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "Only supports read-only (vmdk [%s]: writing needs the option fsize=<bytes>)", path);
    return nullptr;
  }
  int ss = url_get_query_int(name, "sector_size", 512);
  if (ss != 512) VM_LOG(LOG2_WARN, "sector_size=%d vmdk Only supports 512\n", ss);
  auto *h = static_cast<vmdk_handle *>(os_zalloc(sizeof(vmdk_handle)));
  if (!h) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory for a handle");
    return nullptr;
  }
  h->errp = errp;
  h->fsize = (uint64_t)fsize;
  h->level = url_get_query_int(name, "pack_level", 0);
  if (h->level < 0 || h->level > 9) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "vmdk: pack_level=%d (use 0 to 9)", h->level);
    free_handle(h);
    return nullptr;
  }
  h->cur_grain = -1;
  h->path = os_strdup(path);
  if (!h->path) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "vmdk: no memory");
    free_handle(h);
    return nullptr;
  }
  uint32_t fl = oflag;
  // Opening for write also asks for read, because an existing image is read back before it is
  // continued. Append is dropped since sector 0 and the tables are rewritten after grains were
  // added.
  if (fl & (OS_FILE_WRITE | OS_FILE_RDWR)) fl = (fl & ~(uint32_t)(OS_FILE_WRITE | OS_FILE_APPEND)) | OS_FILE_RDWR;
  // "direct" needs aligned buffers the grain writer does not keep.
  fl &= ~(uint32_t)OS_FILE_DIRECT;
  h->f = os_file_open(path, fl);
  if (!h->f) {
    os_file_last_vperror(errp);
    free_handle(h);
    return nullptr;
  }
  int64_t size = os_file_size(h->f);
  if (size < 0) {
    os_file_last_vperror(errp);
    free_handle(h);
    return nullptr;
  }
  if (size > 0 && size < (int64_t)kSector) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "vmdk [%s]: %lld bytes, no header", path, (long long)size);
    free_handle(h);
    return nullptr;
  }
  // Truncating to 0 sends the file down the new-image way below.
  if (size > 0 && never_recorded(h, size)) {
    VM_LOG(LOG2_WARN, "[%s] no header yet: the image is started again\n", path);
    if (!os_file_ftruncate(h->f, 0)) {
      os_file_last_vperror(errp);
      free_handle(h);
      return nullptr;
    }
    size = 0;
  }
  int r = size == 0 ? vmdk_init_new_head(h) : vmdk_init_old_head(h, size);
  if (r < 0) {
    // Supplies a reason for the refusals in layout() that set none.
    if (errp->code == 0) ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "vmdk [%s]: refused", path);
    free_handle(h);
    return nullptr;
  }
  if (!h->complete && os_file_seek(h->f, (int64_t)(h->next_free * kSector), 0) < 0) {
    os_file_last_vperror(errp);
    free_handle(h);
    return nullptr;
  }
  // A new image is resumable before its first grain: descriptor, empty
  // tables and an incomplete header go out now, not at the finish.
  if (h->is_new && (write_descriptor(h) < 0 ||
                    !safe_write(h, h->gdgt, h->gdgt_len, h->gd_offset * kSector, "vmdk_open") ||
                    checkpoint(h, 0) < 0)) {
    free_handle(h);
    return nullptr;
  }
  return h;
}

void *vmdk_plug_open(const char *path, uint32_t oflag, void *extra, errp_t *errp, const char *caller_path) {
  (void)extra;
  (void)caller_path;
  return vmdk_open(path, oflag, errp);
}

// Writes out what is held and then the header, as complete or as resumable. An unfinished image
// gets no end marker, so the next run's grains follow directly at next_free.
int vmdk_finish(vmdk_handle *h) {
  // A grain that is only partly written is dropped from the image, not padded: storing it would
  // block the rest of it from being written later. The last grain is the exception, as no more
  // data follows it.
  if (h->written % h->grain_bytes == 0 || h->written == h->fsize) {
    if (flushGrain(h) < 0) return -1;
  }
  bool done = h->written == h->fsize;
  if (done) {
    // A sector of zeros behind the last grain is the end-of-stream marker.
    uint8_t eos[kSector];
    memset(eos, 0, sizeof(eos));
    if (!safe_write(h, eos, sizeof(eos), h->next_free * kSector, "vmdk_finish")) return -1;
    h->next_free++;
  }
  // The whole block is written whatever the dirty range says, so no checkpoint is needed first.
  if (!safe_write(h, h->gdgt, h->gdgt_len, h->gd_offset * kSector, "vmdk_finish")) return -1;
  h->dirty_lo = h->dirty_hi = 0;
  // The header goes last: until it is written the image reads as unfinished.
  if (!os_file_fsync(h->f)) {
    os_err(h, "vmdk_finish", "fsync");
    return -1;
  }
  return write_header(h, done, h->written);
}

int vmdk_finish_whole(void *p) {
  auto *h = static_cast<vmdk_handle *>(p);
  if (h->complete) return 0;
  // Nothing is written here when data is missing; vmdk_close then records the resume offset.
  if (h->written != h->fsize) {
    ERRP_SET(h->errp, VERR_END_OF_FILE,
             "vmdk [%s]: %llu of fsize=%llu bytes written: the image is incomplete and can be resumed", h->path,
             (unsigned long long)h->written, (unsigned long long)h->fsize);
    return -1;
  }
  if (vmdk_finish(h) < 0) return -1;
  // Keeps vmdk_close from finishing the image a second time.
  h->complete = true;
  return 0;
}

// Frees the handle even when finishing or closing fails, so it must not be used afterwards. The
// first error wins: a close failure is reported only if finishing went well.
int vmdk_close(void *p) {
  auto *h = static_cast<vmdk_handle *>(p);
  if (!h) return 0;
  int r = 0;
  if (!h->complete) r = vmdk_finish(h);
  if (h->f && !os_file_close(h->f) && r == 0) {
    os_err(h, "vmdk_close", "close");
    r = -1;
  }
  // Keeps free_handle from closing the file again.
  h->f = nullptr;
  free_handle(h);
  return r;
}

int64_t vmdk_size(void *p) {
  auto *h = static_cast<vmdk_handle *>(p);
  return (int64_t)(h->complete ? h->fsize : h->written);
}

int vmdk_sector_size(void *) { return 512; }

int vmdk_get_type(void *p) { return static_cast<vmdk_handle *>(p)->complete ? 5 : 2; }

int64_t vmdk_pread(void *, void *, size_t, int64_t) { return 0; }

// Does nothing: checkpoint and vmdk_finish do the syncing, in step with the header they write.
int vmdk_sync(void *) { return 0; }

// Copies the data into the grain buffer and flushes a grain when a write reaches another one.
// Offsets may jump ahead: a gap inside a grain is zero-filled, and skipped grains keep entry 0.
int64_t vmdk_pwrite(void *p, const void *buf, size_t len, int64_t off) {
  auto *h = static_cast<vmdk_handle *>(p);
  if (off < 0 || (uint64_t)off < h->written) {
    VM_LOG(LOG2_ERR, "pos=%ld < w_offset=%ld\n", (long)off, (long)h->written);
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data (vmdk [%s]: offset %lld below %llu)",
             h->path, (long long)off, (unsigned long long)h->written);
    return -1;
  }
  if ((uint64_t)off > h->fsize) {
    VM_LOG(LOG2_ERR, "pos=%ld > fsize=%ld\n", (long)off, (long)h->fsize);
    return 0;
  }
  // off is at most fsize here, so the subtraction cannot wrap. With fsize=1000, off=900 and
  // len=512, 100 bytes are taken.
  if ((uint64_t)len > h->fsize - (uint64_t)off) len = (size_t)(h->fsize - (uint64_t)off);
  if (len == 0) return 0;
  if (!h->grain) {
    ERRP_SET(h->errp, VERR_NOT_SUPPORTED, "vmdk [%s]: image without compressed grains", h->path);
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    uint64_t pos = (uint64_t)off + done;
    int64_t g = (int64_t)(pos / h->grain_bytes);
    uint32_t in = (uint32_t)(pos % h->grain_bytes);
    // Cuts the data at grain borders: 1000 bytes at offset 65000 put 536 into grain 0 and 464 into
    // grain 1.
    size_t piece = h->grain_bytes - in;
    if (piece > len - done) piece = len - done;
    if (g != h->cur_grain) {
      if (flushGrain(h) < 0) return -1;
      h->cur_grain = g;
      h->lo = h->hi = 0;
      // Every grain before this one is on disk (or all zeros).
      if (static_cast<int64_t>(os_clock_ms()) - h->last_checkpoint_ms >= kCheckpointMs &&
          checkpoint(h, (uint64_t)g * h->grain_bytes) < 0)
        return -1;
    }
    // [lo, hi) can describe one span only, so a gap is zeroed before data lands behind it.
    // Otherwise stale bytes of the previous grain would count as data.
    if (h->hi > h->lo && in > h->hi) {
      if (fillGrain(h) < 0) return -1;
    }
    memcpy(h->grain + in, src + done, piece);
    if (h->hi <= h->lo) {
      h->lo = in;
      h->hi = (uint32_t)(in + piece);
    } else {
      if (in < h->lo) h->lo = in;
      if (in + piece > h->hi) h->hi = (uint32_t)(in + piece);
    }
    done += piece;
  }
  // Moves only when the whole call succeeded. If a flush failed midway, the header keeps the old
  // offset, and grains stored beyond it are written again after the next open.
  h->written = (uint64_t)off + done;
  return (int64_t)done;
}
