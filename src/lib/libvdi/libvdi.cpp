// VDI images: the 512-byte header is kept as read; the block map is loaded
// in 4 KiB pages (1024 entries) when a block of that page is first touched.
#include "libvdi/libvdi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"

#define VDI_LOG(level, ...) log2_printf(nullptr, (level), "vdi", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kHeaderLen = 512;
constexpr uint32_t kPageEntries = 1024;
constexpr uint32_t kPageBytes = kPageEntries * 4;
// Offsets of the header fields used.
constexpr size_t kOffSignature = 64, kOffBlocks = 340, kOffData = 344, kOffDiskSize = 368, kOffBlockSize = 376,
                 kOffBlockCount = 384, kOffAllocated = 388;
// A differencing image names its parent by the link UUID; its type is 4.
constexpr size_t kOffType = 76, kOffLinkUuid = 424;
constexpr uint32_t kTypeDiff = 4;
// Larger blocks exist in no writer; the bound keeps block arithmetic small.
constexpr uint32_t kMaxBlockSize = 1u << 30;

// Assembles the value byte by byte, so the result doesn't depend on host byte order or on p being
// aligned. The top byte is cast before its shift because a byte of 128 or more, shifted by 24 as
// an int, would reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// State of one open image. Reads and writes share pos, the lazily filled map and the header, so
// calls on one handle must not overlap.
struct vdi_handle {
  // Raw copy of the header. Only the allocated count is patched in it, so the fields this code
  // doesn't decode go back to the file unchanged.
  uint8_t header[kHeaderLen];
  os_file *file;
  uint64_t pos;
  // One host-order entry per block, giving the index of its data block or one of the two special
  // values. An entry means something only once its page's bit in page_loaded is set.
  uint32_t *map;
  uint8_t *page_loaded;
  // One bit per map page changed in memory. vdi_close writes these pages out; until then the file
  // still has the old entries.
  uint8_t *page_dirty;
  // Belongs to the caller of vdi_open and is used by later calls too, so it must outlive the
  // handle.
  errp_t *errp;
  // Decoded header fields.
  uint64_t disk_size;
  uint64_t off_blocks;
  uint64_t off_data;
  uint32_t block_size;
  uint32_t block_count;
  // Number of data blocks in use, and so also the index the next new block gets. The copy in
  // header must change with it.
  uint32_t allocated;
  // Set once block data has reached the file; makes vdi_close sync it.
  bool written;
};

namespace {

// Falls back to EIO when errno is 0, as after a short write that set no error. errno is put back
// at the end because building the message may change it.
void set_os_err(vdi_handle *h, const char *func, const char *what) {
  int eno = errno ? errno : EIO;
  errp_set(h->errp, __FILE__, __LINE__, func, os_verr_get(eno), "%s: %s", what, os_errno_last_str());
  errno = eno;
}

// Rounds up, so a partly filled last page counts: 2500 blocks give 3 pages.
uint32_t page_count(const vdi_handle *h) { return (h->block_count + kPageEntries - 1) / kPageEntries; }

// Bytes of the map page that exist in the file; page must be below page_count. With 2500 blocks,
// pages 0 and 1 have 4096 bytes and page 2 has 452 entries, or 1808 bytes.
size_t page_len(const vdi_handle *h, uint32_t page) {
  uint64_t left = static_cast<uint64_t>(h->block_count) - static_cast<uint64_t>(page) * kPageEntries;
  return left * 4 < kPageBytes ? static_cast<size_t>(left * 4) : kPageBytes;
}

bool bit(const uint8_t *bits, uint32_t i) { return bits[i / 8] & (1u << (i % 8)); }
void set_bit(uint8_t *bits, uint32_t i) { bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8))); }

// Fills one page of the map from the file, or returns at once if it is already there. Reloading a
// page would overwrite entries that vdi_write has changed but not yet stored.
int load_page(vdi_handle *h, uint32_t page) {
  if (bit(h->page_loaded, page)) return 0;
  size_t len = page_len(h, page);
  uint8_t raw[kPageBytes];
  uint64_t at = h->off_blocks + static_cast<uint64_t>(page) * kPageBytes;
  errno = 0;
  ssize_t n = os_file_pread(h->file, raw, len, at);
  if (n < 0) {
    set_os_err(h, "vdi_read", "reading the VDI block map failed");
    return -1;
  }
  if (static_cast<size_t>(n) < len) {
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
             "VDI block map page %u at offset %llu is cut short (%zd of %zu bytes): the image is truncated", page,
             static_cast<unsigned long long>(at), n, len);
    return -1;
  }
  uint32_t *dst = h->map + static_cast<size_t>(page) * kPageEntries;
  for (size_t i = 0; i < len / 4; i++) dst[i] = le32(raw + 4 * i);
  // Set only after the whole page is decoded, so a failed load is tried again on the next access.
  set_bit(h->page_loaded, page);
  return 0;
}

// The file offset of position p: >= 0, or -2 for a block that reads as zeros,
// or -1 on error.
int64_t lookup(vdi_handle *h, uint64_t p) {
  // Together with header_ok, which makes the blocks cover the disk size, this keeps b below
  // block_count and so inside the map.
  if (p >= h->disk_size) return -2;
  uint64_t b = p / h->block_size;
  uint32_t page = static_cast<uint32_t>(b / kPageEntries);
  if (load_page(h, page) < 0) return -1;
  uint32_t entry = h->map[b];
  if (entry == VDI_BLOCK_FREE || entry == VDI_BLOCK_ZERO) return -2;
  if (entry >= h->block_count) {
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
             "VDI block %llu maps to data block %u, beyond the block count %u: the block map is damaged",
             static_cast<unsigned long long>(b), entry, h->block_count);
    return -1;
  }
  // With 1 MiB blocks, position 5 MiB + 512 is in block 5; if its entry is 2, the result is
  // off_data + 2 MiB + 512. The 1 GiB block limit keeps the sum within int64_t.
  return static_cast<int64_t>(h->off_data + static_cast<uint64_t>(entry) * h->block_size + (p - b * h->block_size));
}

// Limits a transfer to the current block, since neighbouring blocks may lie anywhere in the file.
// With 1 MiB blocks, pos 1048064 and 4096 bytes left, the piece is 512 bytes.
size_t piece_len(const vdi_handle *h, size_t left) {
  size_t room = h->block_size - static_cast<size_t>(h->pos % h->block_size);
  return left < room ? left : room;
}

// Also takes a half-built handle from vdi_open, whose unset members are null because the handle is
// allocated zeroed.
void free_handle(vdi_handle *h) {
  if (!h) return;
  if (h->file) os_file_close(h->file);
  os_free(h->map);
  os_free(h->page_loaded);
  os_free(h->page_dirty);
  os_free(h);
}

// The fields that every lookup trusts: a bad value here would divide by zero
// or index past the map.
bool header_ok(vdi_handle *h, int64_t file_size, const char *path) {
  const char *why = nullptr;
  // The products below are computed in 64 bits, as block count times block size easily exceeds 32
  // bits. A negative file_size skips only the check of the map against the file's end.
  if (h->block_size == 0 || h->block_size % 512 != 0 || h->block_size > kMaxBlockSize)
    why = "block size is 0, not a multiple of 512 or above 1 GiB";
  else if (static_cast<uint64_t>(h->block_count) * h->block_size < h->disk_size)
    why = "the block map does not cover the disk size";
  else if (h->allocated > h->block_count)
    why = "more allocated blocks than blocks";
  else if (le32(h->header + kOffType) == kTypeDiff ||
           std::any_of(h->header + kOffLinkUuid, h->header + kOffLinkUuid + 16, [](uint8_t b) { return b != 0; }))
    // Its free blocks are the parent's, not zeros: read alone it would
    // give a disk that never existed.
    why = "it is a differencing image, whose parent holds the blocks it lacks (merge it into its parent first)";
  else if (file_size >= 0 && h->off_blocks + static_cast<uint64_t>(h->block_count) * 4 > static_cast<uint64_t>(file_size))
    why = "the block map lies past the end of the file";
  if (!why) return true;
  VDI_LOG(LOG2_ERR, "[%s] bad VDI header: %s\n", path, why);
  ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
           "[%s] is no usable VDI image: %s (disk size %llu, block size %u, blocks %u, map at %llu)", path, why,
           static_cast<unsigned long long>(h->disk_size), h->block_size, h->block_count,
           static_cast<unsigned long long>(h->off_blocks));
  return false;
}

}  // namespace

vdi_handle *vdi_open(const char *path, uint32_t oflag, errp_t *errp) {
  auto *h = static_cast<vdi_handle *>(os_zalloc(sizeof(vdi_handle)));
  if (!h) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a VDI handle");
    return nullptr;
  }
  h->errp = errp;
  h->file = os_file_open(path, oflag);
  if (!h->file) {
    // Logging may change errno, which the error code and text below still need.
    int eno = errno;
    VDI_LOG(LOG2_ERR, "Error opening file.\n");
    errno = eno;
    ERRP_SET(errp, os_verr_get(eno), "Error opening file [%s]: %s", path, os_errno_last_str());
    free_handle(h);
    return nullptr;
  }
  ssize_t n = os_file_pread(h->file, h->header, kHeaderLen, 0);
  if (n != static_cast<ssize_t>(kHeaderLen) || le32(h->header + kOffSignature) != VDI_SIGNATURE) {
    VDI_LOG(LOG2_ERR, "Unexpected header size or the magic number has lost its magic.\n");
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD,
             "Unexpected header size or the magic number has lost its magic: [%s] is no VDI image", path);
    free_handle(h);
    return nullptr;
  }
  h->off_blocks = le32(h->header + kOffBlocks);
  h->off_data = le32(h->header + kOffData);
  h->disk_size = le64(h->header + kOffDiskSize);
  h->block_size = le32(h->header + kOffBlockSize);
  h->block_count = le32(h->header + kOffBlockCount);
  h->allocated = le32(h->header + kOffAllocated);
  if (!header_ok(h, os_file_size(h->file), path)) {
    free_handle(h);
    return nullptr;
  }
  // One bit per map page, so one bitmap byte covers 8 * 1024 = 8192 blocks: 10240 blocks have 10
  // pages and need 2 bytes. An image without blocks still gets one byte, and the map's extra 4
  // bytes likewise keep its size above zero.
  size_t bits = (static_cast<size_t>(h->block_count) + 8191) / 8192;
  if (bits == 0) bits = 1;
  struct {
    void **slot;
    size_t len;
    const char *msg;
  } allocs[] = {
      {reinterpret_cast<void **>(&h->map), static_cast<size_t>(h->block_count) * 4 + 4, "Error allocating pageMap.\n"},
      {reinterpret_cast<void **>(&h->page_loaded), bits, "Error allocating pageBitmap.\n"},
      {reinterpret_cast<void **>(&h->page_dirty), bits, "Error allocating dirtyBitmap.\n"},
  };
  for (auto &a : allocs) {
    *a.slot = os_malloc(a.len);
    if (!*a.slot) {
      VDI_LOG(LOG2_ERR, "%s", a.msg);
      ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "%s", a.msg);
      free_handle(h);
      return nullptr;
    }
  }
  // The bitmaps must start cleared, while the map may hold garbage: load_page fills a page before
  // lookup reads from it.
  memset(h->page_loaded, 0, bits);
  memset(h->page_dirty, 0, bits);
  h->pos = 0;
  return h;
}

int64_t vdi_get_size(vdi_handle *h) { return h ? static_cast<int64_t>(h->disk_size) : -1; }

// Moves pos and returns it, or returns -1 and leaves it alone. The target must lie below the disk
// size, so whence 2 needs a negative offset.
int64_t vdi_seek(vdi_handle *h, int64_t off, int whence) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(h->pos); break;
    case 2: base = static_cast<int64_t>(h->disk_size); break;
    default: return -1;
  }
  int64_t p;
  if (__builtin_add_overflow(base, off, &p) || p < 0 || static_cast<uint64_t>(p) >= h->disk_size) return -1;
  h->pos = static_cast<uint64_t>(p);
  return p;
}

// Copies block by block from pos, with zeros for blocks that have no data. An error gives -1 even
// if earlier pieces were copied, and pos has then moved past those.
int64_t vdi_read(vdi_handle *h, void *buf, size_t len) {
  auto *out = static_cast<uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    size_t piece = piece_len(h, len - done);
    int64_t at = lookup(h, h->pos);
    if (at == -1) return -1;
    if (at == -2) {
      memset(out + done, 0, piece);
    } else {
      errno = 0;
      ssize_t n = os_file_pread(h->file, out + done, piece, static_cast<uint64_t>(at));
      if (n < 0) {
        set_os_err(h, "vdi_read", "reading VDI data failed");
        return -1;
      }
      // Blocks are allocated whole, so a short read means a truncated file:
      // zeros in its place would be silent wrong data.
      if (static_cast<size_t>(n) < piece) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
                 "VDI data at file offset %llu is cut short (%zd of %zu bytes): the image is truncated",
                 static_cast<unsigned long long>(at), n, piece);
        return -1;
      }
    }
    h->pos += piece;
    done += piece;
  }
  return static_cast<int64_t>(done);
}

// Writes from pos and stops at the disk's end, so the count may be less than len. After an error
// it returns the bytes already written, or -1 if there were none.
int64_t vdi_write(vdi_handle *h, const void *buf, size_t len) {
  auto *in = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    if (h->pos >= h->disk_size) break;
    size_t piece = piece_len(h, len - done);
    if (piece > h->disk_size - h->pos) piece = static_cast<size_t>(h->disk_size - h->pos);
    int64_t at = lookup(h, h->pos);
    if (at == -1) return done ? static_cast<int64_t>(done) : -1;
    // The block has no data of its own yet, so it gets a data block, zeroed in full first: the
    // rest of it must go on reading as zeros, and vdi_read treats a short block as truncation.
    if (at == -2) {
      if (h->allocated >= h->block_count) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "VDI image has no free data block left (%u of %u used)", h->allocated,
                 h->block_count);
        return done ? static_cast<int64_t>(done) : -1;
      }
      // The new block goes right after the last allocated one.
      uint64_t blk_at = h->off_data + static_cast<uint64_t>(h->allocated) * h->block_size;
      static const uint8_t zeros[65536] = {0};
      for (uint64_t z = 0; z < h->block_size; z += sizeof(zeros)) {
        size_t n = h->block_size - z < sizeof(zeros) ? static_cast<size_t>(h->block_size - z) : sizeof(zeros);
        if (os_file_pwrit(h->file, zeros, n, blk_at + z) != static_cast<ssize_t>(n)) {
          set_os_err(h, __func__, "allocating a VDI block failed");
          return done ? static_cast<int64_t>(done) : -1;
        }
      }
      uint64_t b = h->pos / h->block_size;
      // Comes after the zero fill, so a failed fill leaves the count as it was and the next
      // attempt uses the same place. lookup has already loaded this page, so writing it out whole
      // at close stores valid neighbours too.
      h->map[b] = h->allocated++;
      set_bit(h->page_dirty, static_cast<uint32_t>(b / kPageEntries));
      put_le32(h->header + kOffAllocated, h->allocated);
      h->written = true;
      at = static_cast<int64_t>(blk_at + (h->pos - b * h->block_size));
    }
    ssize_t n = os_file_pwrit(h->file, in + done, piece, static_cast<uint64_t>(at));
    if (n != static_cast<ssize_t>(piece)) {
      set_os_err(h, __func__, "writing VDI data failed");
      return done ? static_cast<int64_t>(done) : -1;
    }
    h->written = true;
    h->pos += piece;
    done += piece;
  }
  return static_cast<int64_t>(done);
}

// Stores the changed map pages and the header, then syncs and closes. A failure is remembered in
// ret but doesn't stop the later steps, and the handle is gone afterwards either way.
int vdi_close(vdi_handle *h) {
  if (!h) return 0;
  int ret = 0;
  bool wrote_map = false;
  for (uint32_t page = 0; page < page_count(h); page++) {
    if (!bit(h->page_dirty, page)) continue;
    size_t len = page_len(h, page);
    uint8_t raw[kPageBytes];
    const uint32_t *src = h->map + static_cast<size_t>(page) * kPageEntries;
    for (size_t i = 0; i < len / 4; i++) put_le32(raw + 4 * i, src[i]);
    if (os_file_pwrit(h->file, raw, len, h->off_blocks + static_cast<uint64_t>(page) * kPageBytes) !=
        static_cast<ssize_t>(len)) {
      set_os_err(h, __func__, "writing the VDI block map failed");
      ret = -1;
    }
    wrote_map = true;
  }
  // The header changes only when a block is allocated, which also marks a map page, so without
  // such a page it needs no write.
  if (wrote_map && os_file_pwrit(h->file, h->header, kHeaderLen, 0) != static_cast<ssize_t>(kHeaderLen)) {
    set_os_err(h, __func__, "writing the VDI header failed");
    ret = -1;
  }
  if (h->written && !os_file_fsync(h->file)) ret = -1;
  if (!os_file_close(h->file)) ret = -1;
  // Keeps free_handle from closing the file a second time.
  h->file = nullptr;
  free_handle(h);
  return ret;
}
