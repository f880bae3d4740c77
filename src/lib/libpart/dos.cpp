// MBR tables with their EBR chains, and GPT.
#include <cstring>
#include <vector>

#include "libpal/string/str_utf.h"
#include "libpart/part_priv.h"

namespace {

constexpr int kMaxEbr = 128;

int get_extended_parts(part_ctx *c, uint64_t start, uint64_t base) {
  PART_LOG(LOG2_DBG, "start=%llu relative=%llu ==>\n", (unsigned long long)start, (unsigned long long)base);
  if (++c->ebr_reads > kMaxEbr) {
    PART_LOG(LOG2_WARN, "too much nesting exit\n");
    return 0;
  }
  if (start == c->last_ebr) {
    PART_LOG(LOG2_WARN, "enter circular read exit\n");
    return 0;
  }
  c->last_ebr = start;
  uint64_t off = start * c->sector_bytes;
  if (off + c->sector_bytes > c->size) return -1;  // a link past the end of the device
  std::vector<uint8_t> b(c->sector_bytes);
  if (part_read(c, b.data(), c->sector_bytes, off) < 0) return -2;
  if (b[510] != 0x55 || b[511] != 0xAA) {
    PART_LOG(LOG2_DBG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)start, (int)c->sector_bytes,
             (long long)c->size);
    return -1;
  }
  const uint8_t *e = b.data() + 446;
  for (int i = 0; i < 4; i++) {
    uint8_t type = e[16 * i + 4];
    PART_LOG(LOG2_VERB, "sys_ind=%02x\n", type);
    if (type == 0x00 || type == 0x0F || type == 0x05 || type == 0x85) continue;
    uint64_t s = start + le32(e + 16 * i + 8);
    part_add(c, s, le32(e + 16 * i + 12), mbr_type_name(type));
    c->kind = LIBPART_MBR;
    PART_LOG(LOG2_DBG, "find vol_start=%llu\n", (unsigned long long)s);
  }
  for (int i = 0; i < 4; i++) {
    uint8_t type = e[16 * i + 4];
    if (type != 0x05 && type != 0x85 && type != 0x0F) continue;
    PART_LOG(LOG2_DBG, "extended sys_ind=%02x call\n", type);
    uint64_t s = base + le32(e + 16 * i + 8);
    int r = get_extended_parts(c, s, start == 0 ? s : base);
    if (r != 0) return r;
  }
  PART_LOG(LOG2_DBG, "<==\n");
  return 0;
}

}  // namespace

int gpt_get_parts(part_ctx *c) {
  std::vector<uint8_t> b(c->sector_bytes);
  int k = 0;
  bool found = false;
  for (; k <= 6; k++) {
    uint64_t off = (uint64_t)c->sector_bytes << k;
    if (off + c->sector_bytes > c->size) break;
    if (part_read(c, b.data(), c->sector_bytes, off) < 0) return -2;
    if (memcmp(b.data(), "EFI PART", 8) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return -1;
  uint64_t array_lba = le64(b.data() + 72);
  uint32_t count = le32(b.data() + 80), esize = le32(b.data() + 84);
  // Entries must be whole and fit a sector; a table of more than 16384
  // entries is damaged.
  if (esize < 128 || esize > c->sector_bytes || c->sector_bytes % esize != 0 || count > 16384) {
    PART_LOG(LOG2_WARN, "GPT entry size %u or count %u not supported\n", esize, count);
    return -1;
  }
  uint64_t off = array_lba * ((uint64_t)c->sector_bytes << k);
  uint32_t at = c->sector_bytes;  // forces the first read
  for (uint32_t i = 0; i < count; i++) {
    if (at + esize > c->sector_bytes) {
      if (off + c->sector_bytes > c->size) return -2;
      if (part_read(c, b.data(), c->sector_bytes, off) < 0) return -2;
      off += c->sector_bytes;
      at = 0;
    }
    const uint8_t *e = b.data() + at;
    at += esize;
    static const uint8_t zero[16] = {0};
    if (memcmp(e, zero, 16) == 0) continue;
    uint64_t first = le64(e + 32), last = le64(e + 40);
    if (last < first) continue;
    // The name field holds 36 units; one more zero unit ends it.
    uint8_t units[74] = {0};
    memcpy(units, e + 56, 72);
    char name[256];
    if (!str_utf16_to_utf8(units, name, sizeof(name))) name[0] = 0;
    part_add(c, first << k, (last - first + 1) << k, name);
    c->kind = LIBPART_GPT;
  }
  return 0;
}

int dos_get_parts(part_ctx *c) {
  PART_LOG(LOG2_DBG, "==>\n");
  c->last_ebr = UINT64_MAX;
  c->ebr_reads = 0;
  std::vector<uint8_t> b(c->sector_bytes);
  int64_t n = bd_pread_buf(c->dev, b.data(), c->sector_bytes, 0);
  if (n != (int64_t)c->sector_bytes) {
    PART_LOG(LOG2_DBG, "read_len %d!=%d error\n", (int)n, (int)c->sector_bytes);
    return -2;
  }
  if (b[510] != 0x55 || b[511] != 0xAA) {
    PART_LOG(LOG2_DBG, "invalid magaic\n");
    return -1;
  }
  const uint8_t *e = b.data() + 446;
  for (int i = 0; i < 4; i++)
    if (e[16 * i + 4] == 0xEE) return gpt_get_parts(c);
  bool boot_ok = true, any_start = false;
  for (int i = 0; i < 3; i++)
    if (e[16 * i] & ~0x80) boot_ok = false;
  for (int i = 0; i < 4; i++)
    if (le32(e + 16 * i + 8) != 0) any_start = true;
  if (!boot_ok || !any_start) return -1;
  return get_extended_parts(c, 0, 0);
}
