/*
 * Folds bytes into 8-, 16-, 32- and 64-bit checksums, one table lookup per byte. The four
 * 256-entry tables are built at compile time, so no setup call is needed before the first hash.
 * Each hash function starts from the caller's register value and hands the new one back. The text
 * and file helpers both go through hash_crc32, the file helper by carrying the value from one read
 * to the next.
 */
#include "libpal/hash/crc.h"

#include <array>
#include <cstdio>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint8_t c = static_cast<uint8_t>(i);
    // Eight shifts push one index byte through the register. For entry 1, seven shifts give 0x80
    // and the eighth drops the top bit and leaves 0x07.
    for (int k = 0; k < 8; k++) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[i] = c;
  }
  return t;
}

// The MSB-first 0x8005 table with each entry's bytes swapped.
constexpr std::array<uint16_t, 256> make_crc16() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; k++) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    // Entry 1 becomes 0x8005 on the eighth shift and is stored as 0x0580. hash_crc16 relies on
    // this swap, so the two must change together.
    t[i] = static_cast<uint16_t>((c >> 8) | (c << 8));
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc32() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> make_crc64() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x95AC9329AC4BC9B5ull : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();
constexpr auto kCrc32 = make_crc32();
constexpr auto kCrc64 = make_crc64();
// A wrong polynomial or shift direction in the 64-bit table stops the build here.
static_assert(kCrc64[1] == 0x7AD870C830358979ull);

char g_crc32_text[9];

}  // namespace

uint8_t hash_crc8(const void *data, size_t length, uint8_t init) {
  chk_assert(data, 0);
  auto *p = static_cast<const uint8_t *>(data);
  uint8_t crc = init;
  // The register is a single byte, so the lookup replaces it whole and no shifted remainder is
  // mixed in.
  for (size_t i = 0; i < length; i++) crc = kCrc8[crc ^ p[i]];
  return crc;
}

uint16_t hash_crc16(const void *data, size_t length, uint16_t init) {
  auto *p = static_cast<const uint8_t *>(data);
  uint16_t crc = init;
  // With the register byte-swapped, the byte due to leave is the low one, hence a right shift
  // although the polynomial is MSB first.
  for (size_t i = 0; i < length; i++) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16[(crc ^ p[i]) & 0xFF]);
  return crc;
}

uint32_t hash_crc32(const void *data, size_t length, uint32_t crc) {
  auto *p = static_cast<const uint8_t *>(data);
  // This undoes the inversion made on return, so an earlier result can be passed in to continue.
  // With length 0 the value comes back unchanged.
  crc = ~crc;
  for (size_t i = 0; i < length; i++) crc = (crc >> 8) ^ kCrc32[(crc ^ p[i]) & 0xFF];
  return ~crc;
}

uint64_t hash_crc64(const void *data, size_t length, uint64_t crc) {
  auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; i++) crc = kCrc64[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

const char *pl_crc32_str(const void *data, size_t length) {
  snprintf(g_crc32_text, sizeof g_crc32_text, "%x", hash_crc32(data, length, 0));
  return g_crc32_text;
}

int pl_crc32_file(const char *path, uint32_t *crc) {
  constexpr size_t kPiece = 0x200000;
  os_file *f = path ? os_file_open(path, OS_FILE_READ) : nullptr;
  if (!f) return -1;
  void *buf = os_malloc_align(kPiece, 4096);
  if (!buf) {
    os_file_close(f);
    return -1;
  }
  uint32_t c = 0;
  int rc = 0;
  // Read to the end: a short read of a pipe or device is not the end of it,
  // and a failed read must not pass for a checksum.
  for (;;) {
    ssize_t n = os_file_read(f, buf, kPiece);
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    c = hash_crc32(buf, static_cast<size_t>(n), c);
  }
  os_free_align(buf);
  os_file_close(f);
  // The result is written only after the end of the file was reached; an empty file gives 0.
  if (rc == 0 && crc) *crc = c;
  return rc;
}
