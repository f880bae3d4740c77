// A sparse disk held in memory: pages are allocated on first write and read
// as zeros until then. Backs the "umem_disk" device.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_disk {
  void **pages;         // one per page, NULL for a page never written
  uint64_t page_count;  // ceil(size / page_size)
  uint64_t size;
  int page_size;
} mem_disk;

// The page size mem_disk_alloc chooses for a disk of `size` bytes, or -1 when
// it would reach 2^31.
int mem_disk_page_size(uint64_t size);
mem_disk *mem_disk_alloc(uint64_t size);
// Both cut the range at the end of the disk and give the length really
// handled; -1 when offset >= size (or, for a write, when a page cannot be had:
// pages written before stay written).
ssize_t mem_disk_pread(mem_disk *disk, void *buf, size_t len, uint64_t offset);
ssize_t mem_disk_pwrite(mem_disk *disk, const void *buf, size_t len, uint64_t offset);
void mem_disk_free(mem_disk *disk);

#ifdef __cplusplus
}
#endif
