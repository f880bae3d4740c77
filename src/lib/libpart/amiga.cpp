// Amiga rigid disk blocks and their PART chain (big-endian).
#include <cstring>

#include "libpart/part_priv.h"

namespace {

bool sum_ok(const uint8_t *b) {
  uint32_t n = be32(b + 4);
  // A count of 127 sums the first 508 bytes. Anything larger becomes 128, the whole 512-byte
  // block, so a damaged count cannot carry the loop past the buffer.
  if (n > 127) n = 128;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += be32(b + 4 * i);
  return sum == 0;
}

}  // namespace

// Returns 0, -1 for no table or a broken chain, -2 for a failed read. Partitions added before a
// broken link stay in c->entries, and libpart_get accepts them despite the -1.
int amiga_get_parts(part_ctx *c) {
  PART_LOG(LOG2_VERB, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
  uint8_t b[512];
  uint32_t list = 0xFFFFFFFF;
  bool found = false;
  for (uint64_t i = 0; i < 15; i++) {
    if ((i + 1) * c->sector_bytes > c->size) break;
    if (part_read(c, b, 512, i * c->sector_bytes) < 0) return -2;
    if (memcmp(b, "RDSK", 4) == 0 && sum_ok(b)) {
      list = be32(b + 28);
      found = true;
      break;
    }
  }
  if (!found || list == 0xFFFFFFFF) return -1;
  // A chain can loop; no disk has more than a few hundred partitions.
  c->seen.clear();
  for (int guard = 0; list != 0xFFFFFFFF && guard < 1024 && !part_seen(c, list); guard++) {
    uint64_t off = (uint64_t)list * c->sector_bytes;
    if (off + 512 > c->size) return -1;
    if (part_read(c, b, 512, off) < 0) return -2;
    if (memcmp(b, "PART", 4) != 0 || !sum_ok(b)) return -1;
    uint32_t surfaces = be32(b + 140), bpt = be32(b + 148), low = be32(b + 164), high = be32(b + 168);
    uint32_t per_cyl = surfaces * bpt;
    // Cylinders become blocks: 16 surfaces of 63 blocks give 1008 per cylinder, so cylinders 2 to
    // 11 start at 2016 and span 10080.
    part_add(c, (uint64_t)(uint32_t)(low * per_cyl), (uint64_t)(uint32_t)(per_cyl * (high - low + 1)), "");
    list = be32(b + 16);
  }
  return 0;
}
