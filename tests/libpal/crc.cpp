// CRCs, non-cryptographic hashes, generators and GUIDs.
#include "libpal/hash/crc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "libpal/hash/guid.h"
#include "libpal/hash/hash_func.h"
#include "libpal/hash/pl_rand.h"
#include "support/test_data.h"
#include "support/skip.h"

// The calls pass a length of 9, so the terminator is not part of the checksum.
static const char kCheck[] = "123456789";

TEST(Crc, PublishedCheckValues) {
  EXPECT_EQ(hash_crc8(kCheck, 9, 0), 0xF4);
  EXPECT_EQ(hash_crc16(kCheck, 9, 0), 0xE8FE);  // CRC-16/UMTS 0xFEE8, bytes swapped
  EXPECT_EQ(hash_crc32(kCheck, 9, 0), 0xCBF43926u);
  EXPECT_EQ(hash_crc64(kCheck, 9, 0), 0xE9C6D914C4B8D9CAull);
  EXPECT_EQ(hash_crc8(nullptr, 9, 0), 0);  // soft assertion, no crash
  EXPECT_STREQ(pl_crc32_str(kCheck, 9), "cbf43926");
  // The text has no leading zeros, so it can be shorter than 8 digits.
  EXPECT_STREQ(pl_crc32_str("", 0), "0");
}

TEST(Crc, RunningValueInPiecesEqualsOneCall) {
  // The third argument is the checksum so far, with 0 to begin. The inner result goes in
  // unchanged; callers must not invert or otherwise finish it between pieces.
  EXPECT_EQ(hash_crc32("6789", 4, hash_crc32("12345", 5, 0)), 0xCBF43926u);
  EXPECT_EQ(hash_crc8("6789", 4, hash_crc8("12345", 5, 0)), 0xF4);
  EXPECT_EQ(hash_crc16("6789", 4, hash_crc16("12345", 5, 0)), 0xE8FE);
  EXPECT_EQ(hash_crc64("6789", 4, hash_crc64("12345", 5, 0)), 0xE9C6D914C4B8D9CAull);
}

TEST(Crc, Crc32OfBufferAndFileMatchPythonZlib) {
  if (!qxtest::have_tool("/usr/bin/python3")) QX_SKIP() << "no /usr/bin/python3";
  // Larger than one 2 MiB read piece, and not a multiple of it.
  auto data = qxtest::pattern(5 * 1024 * 1024 + 17, 7);
  qxtest::temp_file f("crc");
  ASSERT_TRUE(f.write(data.data(), data.size()));
  std::string out = qxtest::run_capture(
      "/usr/bin/python3 -c \"import zlib,sys;print('%x' % zlib.crc32(open(sys.argv[1],'rb').read()))\" " + f.path());
  // Python prints %x without padding and adds a newline, so the same form is built here.
  char mine[16];
  snprintf(mine, sizeof mine, "%x\n", hash_crc32(data.data(), data.size(), 0));
  EXPECT_EQ(out, mine);
  uint32_t fc = 0;
  ASSERT_EQ(pl_crc32_file(f.path().c_str(), &fc), 0);
  EXPECT_EQ(fc, hash_crc32(data.data(), data.size(), 0));
  // A marker value shows that a failed read leaves the output alone, so callers must check the
  // return value rather than the checksum.
  fc = 0x1234;
  EXPECT_EQ(pl_crc32_file("/nonexistent/qx/crc", &fc), -1);
  EXPECT_EQ(fc, 0x1234u);
}

TEST(Hash, KnownValues) {
  EXPECT_EQ(hash_murmur2("", 0), 0u);
  EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
  EXPECT_EQ(hash_one_at_a_time("", 0), 0u);
  EXPECT_NE(hash_murmur2("a", 1), hash_murmur2("b", 1));
  // Published one-at-a-time value of "a".
  EXPECT_EQ(hash_one_at_a_time("a", 1), 0xCA2E9442u);
  // Published SipHash-2-4 vector: key 00..0f, message 00..0e.
  uint8_t key[16], msg[15];
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; i++) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hash_siphash_key(msg, 15, key), 0xa129ca6149be45e5ull);
  // An empty message does not give 0 here, unlike the murmur hashes, because the key is mixed in.
  EXPECT_EQ(hash_siphash_key("", 0, key), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(hash_murmur3("", 0), 0u);
  EXPECT_EQ(hash_xxh64("", 0), 0xEF46DB3751D8E999ull);
}

TEST(Hash, Xxh64MatchesXxhsum) {
  if (!qxtest::have_tool("xxhsum")) QX_SKIP() << "no xxhsum";
  // XXH64 works on stripes of 32 bytes; 4097 is 128 stripes and one byte over, so the tail
  // handling is tested too.
  auto data = qxtest::pattern(4097, 3);
  qxtest::temp_file f("xxh");
  ASSERT_TRUE(f.write(data.data(), data.size()));
  std::string out = qxtest::run_capture("xxhsum -H1 " + f.path() + " 2>/dev/null");
  char mine[32];
  // xxhsum pads to 16 digits and then prints the file name, so the padding must match and only the
  // first 16 characters are compared.
  snprintf(mine, sizeof mine, "%016llx", (unsigned long long)hash_xxh64(data.data(), data.size()));
  EXPECT_EQ(out.substr(0, 16), mine);
}

TEST(Rand, Xorshift) {
  // The seeds in this test fit a starting state of the seed minus one. Seed 1 thus starts from 0,
  // which shifts and xors can never leave.
  pl_xorshift32_seed(1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(pl_xorshift32(), 0u);
  pl_xorshift32_seed(0x811C9DC5u + 1);
  uint32_t x = 0x811C9DC5u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  EXPECT_EQ(pl_xorshift32_get(), x);
}

TEST(Rand, Texts) {
  char buf[16];
  // The filler makes untouched bytes visible.
  memset(buf, '#', sizeof buf);
  // The length counts the terminator, yet with 1 or 0 nothing is written, not even a terminator,
  // so the caller's buffer keeps its old content.
  pl_rand_str(buf, 1);
  EXPECT_EQ(buf[0], '#');
  pl_rand_str(buf, 0);
  EXPECT_EQ(buf[0], '#');
  pl_xorshift32_seed(12345);
  pl_rand_str(buf, 9);
  EXPECT_EQ(strlen(buf), 8u);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(isalnum(static_cast<unsigned char>(buf[i]))) << buf;
  // Length 9 gives 8 characters in 0 to 7 and the terminator in 8; index 9 must stay untouched.
  EXPECT_EQ(buf[9], '#');
  pl_rand_hex(buf, 13);
  EXPECT_EQ(strlen(buf), 12u);
  for (int i = 0; i < 12; i++) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(buf[i])) && !isupper(buf[i])) << buf;
}

TEST(Rand, RangeAndRand32) {
  // Reseeding replays the same two draws. The first fills the upper 16 bits and the second the
  // lower 16, so their order matters.
  srand(7);
  int r1 = rand(), r2 = rand();
  srand(7);
  EXPECT_EQ(pl_rand32(), (static_cast<uint32_t>(r1) << 16) | (static_cast<uint32_t>(r2) & 0xFFFF));
  // The upper bound is excluded. Equal bounds, as in the last check, return that bound.
  for (int i = 0; i < 200; i++) {
    uint32_t v = pl_rand_range(10, 20);
    EXPECT_GE(v, 10u);
    EXPECT_LT(v, 20u);
  }
  // A narrow range far from 0 ends rather than drawing for ever.
  uint32_t v = pl_rand_range(0x70000000u, 0x70000002u);
  EXPECT_TRUE(v == 0x70000000u || v == 0x70000001u);
  EXPECT_EQ(pl_rand_range(5, 5), 5u);
}

TEST(Rand, LaggedGeneratorStartsLikeTheCLibrary) {
  // srandom(1) rebuilds the library's initial table (rand() shares it).
  srandom(1);
  // The two generators must advance in step, so no other rand() or random() call may come in
  // between.
  for (int i = 0; i < 100; i++) ASSERT_EQ(pl_random(), static_cast<uint32_t>(random())) << i;
  pl_srandom(42);
  uint32_t a = pl_random();
  pl_srandom(42);
  EXPECT_EQ(pl_random(), a);
}

TEST(Guid, FormatOfKnownBytes) {
  uint8_t g[16];
  for (int i = 0; i < 16; i++) g[i] = static_cast<uint8_t>(i);
  char text[PL_GUID_MAX_STR];
  // The first four bytes read as one little-endian number, 03020100, and the others as 16-bit
  // ones. That holds for the last groups too, where the usual GUID text would keep byte order:
  // 0908, not 0809.
  EXPECT_STREQ(guid_fmt_str(g, text, sizeof text), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
}

TEST(Guid, TwoInOneSecondDiffer) {
  uint8_t a[16], b[16];
  ASSERT_EQ(guid_get_buf(a, 16), 0);
  ASSERT_EQ(guid_get_buf(b, 16), 0);
  EXPECT_NE(memcmp(a, b, 16), 0);
  char t1[PL_GUID_MAX_STR], t2[PL_GUID_MAX_STR];
  guid_get_str(t1, sizeof t1);
  guid_get_str(t2, sizeof t2);
  EXPECT_STRNE(t1, t2);
  // The text is 38 characters long, 39 with its terminator.
  EXPECT_TRUE(std::regex_match(t1, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}"))) << t1;
}

TEST(GuidDeathTest, BadLengthsStop) {
  // This style starts the test program afresh for the dying child instead of just forking. The
  // framework restores the flag after the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t g[16] = {};
  char text[64];
  EXPECT_DEATH(guid_get_buf(g, 15), "len==16");
  // 39 bytes would hold the text and its terminator, but the check goes by the constant, which is
  // larger; size buffers with PL_GUID_MAX_STR.
  EXPECT_DEATH(guid_fmt_str(g, text, 39), "len>=PL_GUID_MAX_STR");
}
