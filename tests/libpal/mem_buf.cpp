// Byte buffer, reader, gathering, endian access, random fill, byte tests,
// integer logs, the settings clamp and RC4.
#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/pl_rand.h"
#include "libpal/memory/mem_bytes.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/random.h"
#include "libpal/memory/rc4.h"
#include "libpal/utils/var_chk.h"

namespace {

TEST(MemBuf, AppendReserveDetach) {
  mem_buf b;
  mem_buf_init(&b);
  std::string big(5000, 'x');
  // The 5000 characters and the terminator need 5001 bytes, yet the capacity lands on 12288, three
  // units of 4096. The append therefore leaves spare room, and the two-byte append further down
  // fits without growing the buffer.
  ASSERT_EQ(mem_buf_append(&b, big.data(), big.size()), 0);
  EXPECT_EQ(b.cap, 12288u);
  EXPECT_EQ(b.len, 5000u);
  // The terminator sits just past len and is not counted in it. Building a string from b.data +
  // 4998 below relies on it to find the end.
  EXPECT_EQ(b.data[5000], 0);
  ASSERT_EQ(mem_buf_append(&b, "yz", 2), 0);
  EXPECT_EQ(std::string(b.data + 4998), "xxyz");
  EXPECT_EQ(mem_buf_reserve(&b, 100), 0);
  EXPECT_EQ(b.cap, 12288u);
  ASSERT_EQ(mem_buf_set_len(&b, 20000), 0);
  // 20000 bytes and a terminator round up to 20480, five units of 4096, with no further spare unit
  // as after the append.
  EXPECT_EQ(b.cap, 20480u);
  mem_buf_clear(&b);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.data[0], 0);
  // The non-null start value shows that detaching an empty buffer really stores null instead of
  // leaving the pointer untouched.
  char *out = reinterpret_cast<char *>(1);
  mem_buf_detach(&b, &out);
  EXPECT_EQ(out, nullptr);  // empty: freed
  EXPECT_EQ(b.data, nullptr);

  mem_buf *h = mem_buf_new();
  EXPECT_EQ(h->cap, 4096u);
  EXPECT_EQ(mem_buf_write(h, "abc", 3), 3);
  // Detaching hands the storage to the caller, who must free it. The mem_buf object itself stays
  // usable and is still released separately, after a reset.
  mem_buf_detach(h, &out);
  EXPECT_STREQ(out, "abc");
  free(out);
  EXPECT_EQ(mem_buf_reset(h), 0);
  mem_buf_free(h);
  mem_buf_exit(&b);
}

TEST(MemBuf, Reader) {
  mem_reader *r = mem_reader_new("0123456789", 10);
  char buf[8];
  EXPECT_EQ(mem_reader_read(r, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Four of the ten bytes are gone, so a request for 8 yields the remaining 6. The next read
  // returns 0, which marks the end of the data.
  EXPECT_EQ(mem_reader_read(r, buf, 8), 6u);
  EXPECT_EQ(mem_reader_read(r, buf, 8), 0u);
  mem_buf b;
  mem_buf_init_cap(&b, 10);
  mem_buf_append(&b, "new", 3);
  // The reader takes over the storage and restarts at its beginning, although the old data was
  // read to the end. The source is left with a null pointer, so the test does not release b
  // afterwards.
  mem_reader_take_buf(r, &b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(mem_reader_read(r, buf, 8), 3u);
  EXPECT_EQ(std::string(buf, 3), "new");
  mem_reader_free(r);
}

TEST(MemStr, AddAndPut) {
  char buf[6];
  memset(buf, '#', sizeof buf);
  // Strings are stored one after another, each with its terminator. "abc" takes 4 of the 6 bytes,
  // "defg" is cut to "d" and a terminator, and "zz" finds no room. The null pointer ends the
  // argument list.
  EXPECT_EQ(mem_put_strs(buf, 6, "abc", "defg", "zz", nullptr), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("abc\0d\0", 6));
  EXPECT_EQ(mem_add_strs(buf, 6, "ab", "cd", nullptr), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0cd\0", 6));
  // The two strings need 4 + 5 = 9 bytes. Unlike mem_put_strs, which cuts, mem_add_strs reports -1
  // when the whole set does not fit.
  EXPECT_EQ(mem_add_strs(buf, 6, "abc", "defg", nullptr), -1);
  EXPECT_EQ(mem_put_strs(buf, 0, "abc", nullptr), 0);

  struct iovec v[] = {{(void *)"hello", 5}, {(void *)"world", 5}};
  char big[16];
  EXPECT_EQ(mem_add_iov(big, sizeof big, v, 2), 10);
  EXPECT_EQ(std::string(big, 10), "helloworld");
  EXPECT_EQ(mem_add_iov(big, 8, v, 2), -1);
  // A cut result keeps its last byte for a terminator: 5 bytes of "hello", 2 of "world" and a zero
  // make 8. The full gathering above returns 10 and counts no terminator.
  EXPECT_EQ(mem_put_iov(big, 8, v, 2), 8);
  EXPECT_EQ(std::string(big, 8), std::string("hellowo\0", 8));
}

TEST(MemEndian, SwapOnRequest) {
  const unsigned char b[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(mem_get32(1, b, 0), 0x01020304u);
  // With flag 0 the bytes are taken in host order, so the expected value holds on a little-endian
  // machine. Loads swap for 1 and also for 2, and offsets need no alignment, as the 16-bit load
  // from offset 1 shows.
  EXPECT_EQ(mem_get32(0, b, 0), 0x04030201u);
  EXPECT_EQ(mem_get16(2, b, 1), 0x0203u);
  EXPECT_EQ(mem_get64(1, b, 0), 0x0102030405060708ULL);
  unsigned char o[8] = {};
  mem_put32(1, o, 0, 0x01020304u);
  EXPECT_EQ(o[0], 1);
  mem_put32(2, o, 0, 0x01020304u);  // stores swap only for exactly 1
  EXPECT_EQ(o[0], 4);
  mem_put64(1, o, 0, 0x0102030405060708ULL);
  EXPECT_EQ(memcmp(o, b, 8), 0);
  mem_put16(0, o, 6, 0xaabb);
  EXPECT_EQ(o[6], 0xbb);
}

TEST(MemRandom, WordsAndTail) {
  pl_xorshift32_seed(12345);
  uint32_t w1 = pl_xorshift32(), w2 = pl_xorshift32();
  // Seeding again makes memory_random draw the same two words. Nothing else may use the generator
  // between here and that call. Seven bytes take the whole first word and three bytes of the
  // second, and buf[7] guards against a full second word being stored.
  pl_xorshift32_seed(12345);
  unsigned char buf[8] = {0, 0, 0, 0, 0, 0, 0, 0x5a};
  EXPECT_EQ(memory_random(buf, 7), 7);
  EXPECT_EQ(memcmp(buf, &w1, 4), 0);
  EXPECT_EQ(memcmp(buf + 4, &w2, 3), 0);
  EXPECT_EQ(buf[7], 0x5a);
  EXPECT_EQ(memory_random(buf, 0), 0);
  EXPECT_EQ(memory_random(nullptr, 4), -1);
  EXPECT_EQ(memory_random_seeded(buf, 5), 5);
}

TEST(MemBytes, FilledReplaceLog2) {
  std::vector<unsigned char> z(4096, 0);
  EXPECT_TRUE(mem_is_filled(z.data(), 0, z.size()));
  EXPECT_FALSE(mem_is_filled(z.data(), 1, z.size()));
  z[4095] = 1;
  EXPECT_FALSE(mem_is_filled(z.data(), 0, z.size()));
  EXPECT_TRUE(mem_is_filled(z.data(), 0, 1));
  EXPECT_TRUE(mem_is_filled(nullptr, 0, 0));  // length 0 must not touch the buffer
  // The last byte was set to 1 above, so 4095 of the 4096 bytes match and are counted.
  EXPECT_EQ(mem_replace_byte(z.data(), z.size(), 0, 7), 4095u);
  EXPECT_EQ(z[0], 7);
  EXPECT_EQ(pl_ilog2(0), 0);
  EXPECT_EQ(pl_ilog2(1), 0);
  EXPECT_EQ(pl_ilog2(4096), 12);
  // The logarithm is rounded down: 4097 still gives 12. Zero has no logarithm and is defined as 0
  // here, the same result as for 1.
  EXPECT_EQ(pl_ilog2(4097), 12);
  EXPECT_EQ(pl_ilog2(UINT32_MAX), 31);
  EXPECT_EQ(pl_ilog2_u64(1ULL << 40), 40);
  EXPECT_EQ(pl_ilog2_u64(UINT64_MAX), 63);
}

std::vector<std::string> g_logged;
int capture(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_logged.push_back(buf);
  return 0;
}

TEST(VarChk, Clamp) {
  log2_set_hook(NULL, capture);
  g_logged.clear();
  EXPECT_EQ(var_int_check(0, "x", 1, 600, 6), 6);
  // A maximum of 0 means no upper limit, so 700 passes unchanged.
  EXPECT_EQ(var_int_check(700, "x", 1, 0, 6), 700);
  EXPECT_EQ(var_int_check(700, "x", 1, 600, 6), 6);
  // Without a name the value is still replaced by the default, but nothing is logged. That is why
  // the list below holds two lines for three replaced values.
  EXPECT_EQ(var_int_check(-1, nullptr, 1, 600, 6), 6);
  EXPECT_EQ(var_int_check(30, "x", 1, 600, 6), 30);
  log2_set_hook(NULL, nullptr);
  EXPECT_EQ(g_logged, (std::vector<std::string>{"[x]=0 < min=1 fix=6", "[x]=700 > max=600 fix=6"}));
}

std::string hex(const std::vector<uint8_t> &v) {
  std::string s;
  char b[3];
  for (uint8_t c : v) {
    snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

std::vector<uint8_t> rc4(const std::string &key, const std::string &text) {
  pl_rc4_state st;
  pl_rc4_setup(&st, key.data(), key.size());
  std::vector<uint8_t> out(text.size());
  pl_rc4_crypt(&st, text.data(), out.data(), text.size());
  return out;
}

TEST(Rc4, PublishedVectors) {
  EXPECT_EQ(hex(rc4("Key", "Plaintext")), "BBF316E8D940AF0AD3");
  EXPECT_EQ(hex(rc4("Wiki", "pedia")), "1021BF0420");
  EXPECT_EQ(hex(rc4("Secret", "Attack at dawn")), "459448701A190F4FA514250A38D4");
  // RFC 6229, 40-bit key 0102030405: keystream bytes 0-15.
  std::string key("\x01\x02\x03\x04\x05", 5);
  // Encrypting zero bytes leaves the bare keystream, because the cipher XORs it with the input.
  EXPECT_EQ(hex(rc4(key, std::string(16, '\0'))), "B2396305F03DC027CCC3524A0A1118A8");
}

TEST(Rc4, InPlaceAndCountersRestartPerCall) {
  pl_rc4_state st;
  pl_rc4_setup(&st, "Key", 3);
  char buf[] = "Plaintext";
  pl_rc4_crypt(&st, buf, buf, 9);
  EXPECT_EQ(hex(std::vector<uint8_t>(buf, buf + 9)), "BBF316E8D940AF0AD3");
  // A second call starts over at i = j = 0 on the changed S-box, so two
  // calls differ from one call over the joined data.
  pl_rc4_state a, b;
  pl_rc4_setup(&a, "Key", 3);
  pl_rc4_setup(&b, "Key", 3);
  uint8_t one[8] = {}, two[8] = {};
  pl_rc4_crypt(&a, one, one, 8);
  pl_rc4_crypt(&b, two, two, 4);
  pl_rc4_crypt(&b, two + 4, two + 4, 4);
  EXPECT_EQ(memcmp(one, two, 4), 0);
  EXPECT_NE(memcmp(one + 4, two + 4, 4), 0);
  pl_rc4_state e;
  pl_rc4_setup(&e, "", 0);  // an empty key must not divide by zero
}

}  // namespace
