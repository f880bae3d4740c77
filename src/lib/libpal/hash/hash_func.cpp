/*
 * Hashes byte buffers to 32- or 64-bit values with several independent algorithms. Apart from
 * XXH64, which the xxhash library computes, each one mixes whole words or bytes into local state,
 * folds in what is left over and ends with a final mix. Input words are read through shared
 * little-endian loaders, and no state survives a call.
 */
#include "libpal/hash/hash_func.h"

#include <cstring>

#include <xxhash.h>

namespace {

// Building the word from single bytes gives the same value on any byte order and needs no
// alignment of the input.
inline uint32_t load32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load64(const uint8_t *p) { return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32; }

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads each input bit over the whole word. Every step can be undone, so different inputs give
// different outputs, and 0 stays 0.
inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t hash_murmur2(const void *data, size_t length) {
  if (!data || length == 0) return 0;
  const uint32_t m = 0x5BD1E995;
  const int r = 24;
  auto *p = static_cast<const uint8_t *>(data);
  // The length goes into the start value, of which only the low 32 bits count.
  uint32_t h = 0x0BADCAFEu ^ static_cast<uint32_t>(length);
  while (length >= 4) {
    uint32_t k = load32(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    length -= 4;
  }
  // One to three bytes are left, and the cases fall through so that the final multiply runs once
  // for any of them. With nothing left, no case matches and the multiply is skipped.
  switch (length) {
    case 3: h ^= uint32_t(p[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(p[1]) << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint32_t hash_one_at_a_time(const void *data, size_t length) {
  if (!data || length == 0) return 0;
  auto *p = static_cast<const uint8_t *>(data);
  uint32_t h = 0;
  for (size_t i = 0; i < length; i++) {
    // Each byte is mixed in before the next is added, so the order of the bytes matters.
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

uint64_t hash_siphash_key(const void *data, size_t length, const uint8_t key[16]) {
  auto *p = static_cast<const uint8_t *>(data);
  uint64_t k0 = load64(key), k1 = load64(key + 8);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
    v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
  };
  // Rounds down to a multiple of 8: a length of 13 gives 8 here and leaves 5 bytes for the last
  // word.
  size_t whole = length & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load64(p + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The low byte of the length takes the top byte of the last word. At most 7 bytes remain, so
  // they stay within the lower 56 bits. For 13 bytes, the five left fill bits 0 to 39 and the top
  // byte is 0x0d. This word is mixed in even when no bytes remain.
  uint64_t b = uint64_t(length) << 56;
  for (size_t i = 0; i < (length & 7); i++) b |= uint64_t(p[whole + i]) << (8 * i);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  // Sets the closing rounds apart from those that absorb message words.
  v2 ^= 0xff;
  for (int i = 0; i < 4; i++) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_siphash(const void *data, size_t length) {
  static const uint8_t zero[16] = {};
  return hash_siphash_key(data, length, zero);
}

uint64_t hash_murmur3(const void *data, size_t length) {
  auto *p = static_cast<const uint8_t *>(data);
  const size_t nblocks = length / 16;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  const uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
  for (size_t i = 0; i < nblocks; i++) {
    uint32_t k1 = load32(p + i * 16), k2 = load32(p + i * 16 + 4);
    uint32_t k3 = load32(p + i * 16 + 8), k4 = load32(p + i * 16 + 12);
    k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    // The order of the four lanes matters: h1 takes h2 from before this block's update, while h4
    // further down takes the h1 already updated.
    h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
  }
  const uint8_t *tail = p + nblocks * 16;
  uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  // Falls through from the highest leftover byte to the lowest, finishing each lane on the way.
  // With 6 bytes left, cases 6 and 5 fill and mix k2, then cases 4 to 1 fill and mix k1, while h3
  // and h4 stay as they were.
  switch (length & 15) {
    case 15: k4 ^= uint32_t(tail[14]) << 16; [[fallthrough]];
    case 14: k4 ^= uint32_t(tail[13]) << 8; [[fallthrough]];
    case 13: k4 ^= uint32_t(tail[12]); k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4; [[fallthrough]];
    case 12: k3 ^= uint32_t(tail[11]) << 24; [[fallthrough]];
    case 11: k3 ^= uint32_t(tail[10]) << 16; [[fallthrough]];
    case 10: k3 ^= uint32_t(tail[9]) << 8; [[fallthrough]];
    case 9: k3 ^= uint32_t(tail[8]); k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3; [[fallthrough]];
    case 8: k2 ^= uint32_t(tail[7]) << 24; [[fallthrough]];
    case 7: k2 ^= uint32_t(tail[6]) << 16; [[fallthrough]];
    case 6: k2 ^= uint32_t(tail[5]) << 8; [[fallthrough]];
    case 5: k2 ^= uint32_t(tail[4]); k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2; [[fallthrough]];
    case 4: k1 ^= uint32_t(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1: k1 ^= uint32_t(tail[0]); k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
  }
  const uint32_t len = static_cast<uint32_t>(length);
  h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
  // h1 first gathers all four lanes and is then added to the others, so each lane depends on the
  // whole input before the final mix.
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
  h1 += h2; h1 += h3; h1 += h4;
  // Only h1 and h2 are returned, so h3 and h4 need no second update; they count through h1. An
  // empty input ends as 0.
  h2 += h1;
  return uint64_t(h1) | uint64_t(h2) << 32;
}

uint64_t hash_xxh64(const void *data, size_t length) { return XXH64(data, length, 0); }
