// Sparse memory disk.
#include "libpal/memory/mem_disk.h"

#include <string.h>

#include <algorithm>

#include "libpal/env/malloc.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t kGiB = 1ULL << 30;
// The chooser budgets 4 bytes per page pointer, as the stored geometry of
// earlier builds did; the real table uses sizeof(void *).
constexpr uint64_t kTableEntry = 4;

// Rounds up through the remainder, because size + page - 1 could overflow for sizes near 2^64.
uint64_t pages_for(uint64_t size, uint64_t page) { return size / page + (size % page != 0); }

// Walks the range page by page; fn(page index, offset in page, buffer offset, n).
template <typename F>
bool for_each_page(const mem_disk *d, uint64_t offset, size_t len, F fn) {
  // Each piece ends at a page boundary or at the end of the range. With 65536-byte pages, 1000
  // bytes at offset 65000 become 536 bytes at the end of page 0 and 464 at the start of page 1. A
  // false from fn ends the walk.
  uint64_t ps = (uint64_t)d->page_size;
  size_t done = 0;
  while (done < len) {
    uint64_t pos = offset + done;
    uint64_t idx = pos / ps, in = pos % ps;
    size_t n = (size_t)std::min<uint64_t>(ps - in, len - done);
    if (!fn(idx, (size_t)in, done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace

extern "C" {

int mem_disk_page_size(uint64_t size) {
  uint64_t page;
  if (size < (1ULL << 30))
    page = 64 << 10;
  else if (size < (1ULL << 40))
    page = 256 << 10;
  else if (size < (1ULL << 50))
    page = 1 << 20;
  else
    page = 16 << 20;
  // Doubles the page until the budgeted table fits in 1 GiB, that is 2^28 pages. A disk of 2^49
  // bytes starts at 1 MiB with 2^29 pages, so it moves to 2 MiB, which fits exactly.
  while (pages_for(size, page) * kTableEntry > kGiB) {
    page *= 2;
    // Keeps the page size within an int. The largest page is thus 2^30 bytes, and the largest disk
    // 2^58 bytes.
    if (page >= (1ULL << 31)) return -1;
  }
  return (int)page;
}

mem_disk *mem_disk_alloc(uint64_t size) {
  int page = mem_disk_page_size(size);
  if (page < 0) {
    log2_printf(NULL, LOG2_DBG, "pal", __FILE__, __LINE__, __func__, "size=%lld page_size overflow", (long long)size);
    return nullptr;
  }
  log2_printf(NULL, LOG2_DBG, "pal", __FILE__, __LINE__, __func__, "size=%lld disk->page_size=%d", (long long)size,
              page);
  mem_disk *d = static_cast<mem_disk *>(os_zalloc(sizeof(mem_disk)));
  if (!d) return nullptr;
  d->size = size;
  d->page_size = page;
  d->page_count = pages_for(size, (uint64_t)page);
  // A disk of size 0 still gets one entry, since a zero-count allocation may give NULL and would
  // look like a failure.
  d->pages = static_cast<void **>(os_calloc(d->page_count ? d->page_count : 1, sizeof(void *)));
  if (!d->pages) {
    os_free(d);
    return nullptr;
  }
  return d;
}

ssize_t mem_disk_pread(mem_disk *disk, void *buf, size_t len, uint64_t offset) {
  if (offset >= disk->size) return -1;
  // The check above ensures offset < size, so the subtraction cannot wrap.
  len = (size_t)std::min<uint64_t>(len, disk->size - offset);
  char *dst = static_cast<char *>(buf);
  for_each_page(disk, offset, len, [&](uint64_t idx, size_t in, size_t at, size_t n) {
    const char *page = static_cast<const char *>(disk->pages[idx]);
    // Reading a page never written fills zeros without allocating it, so reads do not use up
    // memory.
    if (page)
      memcpy(dst + at, page + in, n);
    else
      memset(dst + at, 0, n);
    return true;
  });
  return (ssize_t)len;
}

ssize_t mem_disk_pwrite(mem_disk *disk, const void *buf, size_t len, uint64_t offset) {
  if (offset >= disk->size) return -1;
  len = (size_t)std::min<uint64_t>(len, disk->size - offset);
  const char *src = static_cast<const char *>(buf);
  bool ok = for_each_page(disk, offset, len, [&](uint64_t idx, size_t in, size_t at, size_t n) {
    if (!disk->pages[idx]) {
      // The page must start zeroed: a write may cover only part of it, and the rest has to go on
      // reading as zeros.
      disk->pages[idx] = os_zalloc((size_t)disk->page_size);
      if (!disk->pages[idx]) return false;
    }
    memcpy(static_cast<char *>(disk->pages[idx]) + in, src + at, n);
    return true;
  });
  // A failure part way gives -1 and not a short count, so the caller cannot tell how much was
  // written.
  return ok ? (ssize_t)len : -1;
}

void mem_disk_free(mem_disk *disk) {
  if (!disk) return;
  for (uint64_t i = 0; i < disk->page_count; i++) os_free(disk->pages[i]);
  os_free(disk->pages);
  os_free(disk);
}

}  // extern "C"
