// None of these generators is locked: concurrent callers may draw the same
// value, which is acceptable for the non-secret data they make.
#include "libpal/hash/pl_rand.h"

#include <array>
#include <cstdlib>

namespace {

uint32_t g_xorshift = 0x811C9DC5u;

constexpr int kDeg = 31;
constexpr int kSep = 3;

// The table the C library's random() starts from: its own seeding with 1
// (Park-Miller words, then 10 * 31 discarded steps).
constexpr std::array<uint32_t, kDeg> initial_table() {
  std::array<int32_t, kDeg> r{};
  r[0] = 1;
  for (int i = 1; i < kDeg; i++) {
    int32_t hi = r[i - 1] / 127773, lo = r[i - 1] % 127773;
    int32_t w = 16807 * lo - 2836 * hi;
    if (w < 0) w += 2147483647;
    r[i] = w;
  }
  std::array<uint32_t, kDeg> t{};
  for (int i = 0; i < kDeg; i++) t[i] = static_cast<uint32_t>(r[i]);
  int f = kSep, b = 0;
  for (int i = 0; i < 10 * kDeg; i++) {
    t[f] += t[b];
    f = (f + 1) % kDeg;
    b = (b + 1) % kDeg;
  }
  return t;
}

std::array<uint32_t, kDeg> g_table = initial_table();
int g_front = kSep;
int g_rear = 0;

const char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kHex[] = "0123456789abcdef";

void rand_text(char *buffer, size_t size, const char *set, uint32_t n) {
  if (!buffer || size < 2) return;
  for (size_t i = 0; i + 1 < size; i++) buffer[i] = set[pl_xorshift32() % n];
  buffer[size - 1] = 0;
}

}  // namespace

void pl_xorshift32_seed(uint32_t value) { g_xorshift = value - 1; }

uint32_t pl_xorshift32(void) {
  uint32_t x = g_xorshift;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_xorshift = x;
  return x;
}

uint32_t pl_xorshift32_get(void) { return pl_xorshift32(); }

uint32_t pl_rand32(void) {
  uint32_t r1 = static_cast<uint32_t>(rand());
  uint32_t r2 = static_cast<uint32_t>(rand());
  return (r1 << 16) | (r2 & 0xFFFF);
}

uint32_t pl_rand_u32(void) { return pl_rand32(); }

uint32_t pl_rand_range(uint32_t low, uint32_t high) {
  if (low >= high) return low;  // empty range: nothing to draw from
  uint32_t r = 0;
  for (int tries = 0; tries < 256; tries++) {
    r = pl_rand32();
    if (r >= low && r < high) return r;
    r &= 0xFFFF;
    if (r >= low && r < high) return r;
  }
  // A narrow range far from 0 would take billions of draws: fold instead.
  return low + pl_rand32() % (high - low);
}

void pl_rand_str(char *buffer, size_t size) { rand_text(buffer, size, kAlnum, 62); }
void pl_rand_hex(char *buffer, size_t size) { rand_text(buffer, size, kHex, 16); }

void pl_srandom(uint64_t seed) {
  g_front = kSep;
  g_rear = 0;
  for (int i = 0; i < kDeg; i++) {
    seed = seed * 6364136223846793005ull + 1;
    g_table[i] = static_cast<uint32_t>(seed >> 32);
  }
  g_table[0] |= 1;
}

uint32_t pl_random(void) {
  g_table[g_front] += g_table[g_rear];
  uint32_t r = g_table[g_front] >> 1;
  g_front = (g_front + 1) % kDeg;
  g_rear = (g_rear + 1) % kDeg;
  return r;
}
