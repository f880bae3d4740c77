// SGI disk volume headers and Apple partition maps (big-endian).
#include <cstring>

#include "libpart/part_priv.h"

int dvh_get_parts(part_ctx *c) {
  uint8_t b[512];
  if (part_read(c, b, 512, 0) < 0) return -2;
  if (be32(b) != 0x0BE5A941) return -1;
  uint32_t sum = 0;
  for (int i = 0; i < 128; i++) sum += be32(b + 4 * i);
  if (sum != 0) return -1;
  for (int i = 0; i < 16; i++) {
    const uint8_t *e = b + 312 + 12 * i;
    uint32_t nblks = be32(e), first = be32(e + 4);
    if (nblks == 0 || i == 10) continue;  // 10 is the whole volume
    part_add(c, first, nblks, "");
  }
  return 0;
}

int apple_get_parts(part_ctx *c) {
  uint8_t b[512];
  if (part_read(c, b, 4, 0) < 0) return -2;
  if (be16(b) != 0x4552) {
    PART_LOG(LOG2_DBG, "bad magic (found 0x%x; wanted 0x%x)\n", be16(b), 0x4552);
    return -1;
  }
  uint32_t bs = be16(b + 2);
  if (bs == 0) return -1;
  PART_LOG(LOG2_VERB, "size(grub_apple_part)=%d\n", 512);
  uint32_t count = 1;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t off = (uint64_t)bs * (1 + i);
    if (off + 512 > c->size) break;
    if (part_read(c, b, 512, off) < 0) return -2;
    if (be16(b) != 0x504D) {
      PART_LOG(LOG2_DBG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)i, be16(b), 0x504D);
      break;
    }
    if (i == 0) {
      count = be32(b + 4);
      if (count > 4096) count = 4096;  // a map of more entries is damaged
    }
    char name[33];
    memcpy(name, b + 16, 32);
    name[32] = 0;
    uint64_t start = (uint64_t)be32(b + 8) * bs / c->sector_bytes, n = (uint64_t)be32(b + 12) * bs / c->sector_bytes;
    // A map whose entries repeat (a block size that makes the reads overlap,
    // or a copied entry) ends at the first repeat.
    bool again = false;
    for (const libpart_entry &e : c->entries)
      if (e.start_sector == start && e.nsectors == n && strcmp(e.name, name) == 0) again = true;
    if (again) {
      PART_LOG(LOG2_WARN, "partition %d repeats an earlier entry; the map ends here\n", (int)i);
      break;
    }
    part_add(c, start, n, name);
  }
  return 0;
}
