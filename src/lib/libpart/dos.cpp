// MBR tables with their EBR chains, and GPT.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"

#include "libpal/string/str_utf.h"
#include "libpart/part_priv.h"

namespace {

// Limits the table sectors visited in one scan, the MBR included, and with them the recursion
// depth. Going over the limit ends that branch with 0, so the partitions found so far are kept.
constexpr int kMaxEbr = 128;

// Reads the table sector at start, adds its ordinary partitions and then recurses into its
// extended entries. base is the start of the outermost extended partition, or 0 for the MBR. A
// nonzero result from a deeper level stops every level above it; libpart_get still uses the
// entries already added after -1, but not after -2.
int get_extended_parts(part_ctx *c, uint64_t start, uint64_t base) {
  PART_LOG(LOG2_DBG, "start=%llu relative=%llu ==>\n", (unsigned long long)start, (unsigned long long)base);
  if (++c->ebr_reads > kMaxEbr) {
    PART_LOG(LOG2_WARN, "too much nesting exit\n");
    return 0;
  }
  if (part_seen(c, start)) {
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
    // Type 0 is an empty slot, and the extended types are links for the second loop. Two passes
    // put a sector's own partitions ahead of those deeper in the chain, and this order decides the
    // vol_idx numbers.
    if (type == 0x00 || type == 0x0F || type == 0x05 || type == 0x85) continue;
    // Partition starts count from the sector that holds the table, unlike links, which count from
    // base.
    uint64_t s = start + le32(e + 16 * i + 8);
    part_add(c, s, le32(e + 16 * i + 12), mbr_type_name(type));
    // Set only once a partition is found, so a table that yields none leaves the kind as
    // libpart_get preset it.
    c->kind = LIBPART_MBR;
    PART_LOG(LOG2_DBG, "find vol_start=%llu\n", (unsigned long long)s);
  }
  for (int i = 0; i < 4; i++) {
    uint8_t type = e[16 * i + 4];
    if (type != 0x05 && type != 0x85 && type != 0x0F) continue;
    PART_LOG(LOG2_DBG, "extended sys_ind=%02x call\n", type);
    uint64_t s = base + le32(e + 16 * i + 8);
    // Only the call for the MBR has start 0, and there the link itself becomes the base. An
    // extended entry at 2048 gives (2048, 2048); a link of 1000 in that sector leads to 3048 with
    // base still 2048, where a partition at offset 63 starts at 3111.
    int r = get_extended_parts(c, s, start == 0 ? s : base);
    if (r != 0) return r;
  }
  PART_LOG(LOG2_DBG, "<==\n");
  return 0;
}

}  // namespace

namespace {

// The entry count and size come from the header, and array holds the raw entries, count * esize
// bytes. The contents are valid only after gpt_read returns 0, as a failed try can leave some
// fields filled.
struct gpt_table {
  uint32_t count = 0, esize = 0;
  std::vector<uint8_t> array;
};

// The arguments are all unsigned long long, so f may use only %llu, at most three times. Longer
// text is cut at 255 characters.
std::string fmt(const char *f, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
  char buf[256];
  snprintf(buf, sizeof(buf), f, a, b, c);
  return buf;
}

// Reads the GPT header at lba (units of u bytes) and its entry array, and
// checks both CRC-32s. 0; -1 with *why when either is damaged; -2 when the
// device cannot be read.
int gpt_read(part_ctx *c, uint64_t lba, uint64_t u, gpt_table *t, std::string *why) {
  if (lba >= c->size / u) {
    *why = fmt("header LBA %llu lies past the end of the disk (%llu bytes)", lba, c->size);
    return -1;
  }
  std::vector<uint8_t> h(c->sector_bytes);
  if (part_read(c, h.data(), c->sector_bytes, lba * u) < 0) return -2;
  if (memcmp(h.data(), "EFI PART", 8) != 0) {
    *why = fmt("no GPT signature at LBA %llu", lba);
    return -1;
  }
  uint32_t hsize = le32(h.data() + 12);
  if (hsize < 92 || hsize > c->sector_bytes) {
    *why = fmt("header at LBA %llu gives a header size of %llu bytes", lba, hsize);
    return -1;
  }
  uint32_t want = le32(h.data() + 16);
  // The header's CRC is computed with its own field as zero, so the stored value has to be saved
  // before this.
  memset(h.data() + 16, 0, 4);
  if (hash_crc32(h.data(), hsize, 0) != want) {
    *why = fmt("header CRC-32 mismatch at LBA %llu", lba);
    return -1;
  }
  if (le64(h.data() + 24) != lba) {
    *why = fmt("header at LBA %llu records itself at LBA %llu", lba, le64(h.data() + 24));
    return -1;
  }
  uint64_t array_lba = le64(h.data() + 72);
  t->count = le32(h.data() + 80);
  t->esize = le32(h.data() + 84);
  // Entries must be whole and fit a sector; a table of more than 16384
  // entries is damaged.
  if (t->esize < 128 || t->esize > c->sector_bytes || c->sector_bytes % t->esize != 0 || t->count > 16384) {
    *why = fmt("header at LBA %llu gives %llu entries of %llu bytes", lba, t->count, t->esize);
    return -1;
  }
  uint64_t bytes = (uint64_t)t->count * t->esize;
  // The first test must come first: it keeps array_lba * u within the disk size, so neither the
  // product nor the subtraction can wrap.
  if (array_lba >= c->size / u || bytes > c->size - array_lba * u) {
    *why = fmt("entry array at LBA %llu (%llu bytes) runs past the end of the disk (%llu bytes)", array_lba, bytes,
               c->size);
    return -1;
  }
  t->array.assign(bytes, 0);
  if (bytes && part_read(c, t->array.data(), (uint32_t)bytes, array_lba * u) < 0) return -2;
  if (hash_crc32(t->array.data(), bytes, 0) != le32(h.data() + 88)) {
    *why = fmt("entry array CRC-32 mismatch (array at LBA %llu, header at LBA %llu)", array_lba, lba);
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0, -2 for a failed read, or -3 with the reason in c->why. It never gives -1, so a
// damaged GPT is reported as an error instead of being listed as one plain volume.
int gpt_get_parts(part_ctx *c) {
  // The GPT's own sector size: a table written for 4096-byte sectors may be
  // read through a 512-byte device. The primary header tells, else the
  // backup at the disk's end.
  std::vector<uint8_t> b(c->sector_bytes);
  int k = -1;
  // The first pass looks for a primary header at every unit size before the second looks for a
  // backup. Only the signature counts here; gpt_read does the real checks.
  for (int pass = 0; pass < 2 && k < 0; pass++) {
    for (int i = 0; i <= 6; i++) {
      uint64_t u = (uint64_t)c->sector_bytes << i;
      if (c->size / u < 2) break;
      // The primary sits at LBA 1, which is byte u, and the backup in the last whole unit: a 1 MiB
      // disk with 4096-byte units has it at 255 * 4096 = 1044480.
      uint64_t off = pass == 0 ? u : (c->size / u - 1) * u;
      if (part_read(c, b.data(), c->sector_bytes, off) < 0) return -2;
      if (memcmp(b.data(), "EFI PART", 8) == 0) {
        k = i;
        break;
      }
    }
  }
  if (k < 0) {
    c->why = "the MBR marks a GPT disk, but neither the primary nor the backup GPT header is there";
    return -3;
  }
  uint64_t u = (uint64_t)c->sector_bytes << k;
  gpt_table t;
  std::string why1, why2;
  // The primary is tried even when k came from the backup, so that why1 has its reason for the
  // messages below. A read failure returns at once and does not fall back to the backup.
  int r = gpt_read(c, 1, u, &t, &why1);
  if (r == -2) return -2;
  if (r < 0) {
    r = gpt_read(c, c->size / u - 1, u, &t, &why2);
    if (r == -2) return -2;
    if (r < 0) {
      c->why = "the GPT is damaged: primary: " + why1 + "; backup: " + why2;
      return -3;
    }
    PART_LOG(LOG2_WARN, "primary GPT unusable (%s); using the backup\n", why1.c_str());
  }
  for (uint32_t i = 0; i < t.count; i++) {
    const uint8_t *e = t.array.data() + (size_t)i * t.esize;
    static const uint8_t zero[16] = {0};
    if (memcmp(e, zero, 16) == 0) continue;
    uint64_t first = le64(e + 32), last = le64(e + 40);
    if (last < first) continue;
    // Kept representable: such an entry lies past the end of any disk.
    uint64_t cap = UINT64_MAX >> (k + 1);
    // With last + 1 no greater than cap, the shift by k stays below 2^63, and so does start plus
    // length when libpart_get_vol adds them.
    if (last >= cap) last = cap - 1;
    if (first > last) first = last;
    // The name field holds 36 units; one more zero unit ends it.
    uint8_t units[74] = {0};
    memcpy(units, e + 56, 72);
    char name[256];
    if (!str_utf16_to_utf8(units, name, sizeof(name))) name[0] = 0;
    // Converts GPT units to device sectors. With k = 3, units 256 to 511 become start 2048 and
    // length 2048.
    part_add(c, first << k, (last - first + 1) << k, name);
    c->kind = LIBPART_GPT;
  }
  return 0;
}

// Resets the scan state that get_extended_parts relies on, checks sector 0, and passes it to the
// GPT reader or to the MBR walk. Returns -1 when the sector does not look like a partition table.
int dos_get_parts(part_ctx *c) {
  PART_LOG(LOG2_DBG, "==>\n");
  c->last_ebr = UINT64_MAX;
  c->ebr_reads = 0;
  c->seen.clear();
  std::vector<uint8_t> b(c->sector_bytes);
  int64_t n = bd_pread_buf(c->dev, b.data(), c->sector_bytes, 0);
  if (n != (int64_t)c->sector_bytes) {
    PART_LOG(LOG2_DBG, "read_len %d!=%d error\n", (int)n, (int)c->sector_bytes);
    // A short read is not negative, so the error text that libpart_get reports is set here.
    if (n >= 0) bd_set_err(c->dev, VERR_END_OF_FILE, "short read of the MBR: %lld of %u bytes", (long long)n, c->sector_bytes);
    return -2;
  }
  if (b[510] != 0x55 || b[511] != 0xAA) {
    PART_LOG(LOG2_DBG, "invalid magaic\n");
    return -1;
  }
  const uint8_t *e = b.data() + 446;
  // One 0xEE entry is enough to choose GPT. This comes before the plausibility tests, which
  // therefore cannot turn a GPT disk away.
  for (int i = 0; i < 4; i++)
    if (e[16 * i + 4] == 0xEE) return gpt_get_parts(c);
  // The 55 AA mark also ends boot sectors of file systems, whose code or text would be misread as
  // entries. A flag byte other than 0x00 or 0x80 in the entries tested, or no nonzero start at
  // all, rejects the table.
  bool boot_ok = true, any_start = false;
  for (int i = 0; i < 3; i++)
    if (e[16 * i] & ~0x80) boot_ok = false;
  for (int i = 0; i < 4; i++)
    if (le32(e + 16 * i + 8) != 0) any_start = true;
  if (!boot_ok || !any_start) return -1;
  return get_extended_parts(c, 0, 0);
}
