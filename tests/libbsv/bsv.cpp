// bsv descriptors, log records, session packets with CRC and cipher, the sink.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/value.h"
#include "liblog/log2.h"
#include "libpal/libpal.h"
#include "libpal/value/value2.h"

namespace {

TEST(BsvValue, Descriptors) {
  bsv_value *v = bsv_type_open_value(BSV_TYPE_LOG);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(bsv_value_get_count(v), 11);
  EXPECT_EQ(v->str_idx, 5);
  EXPECT_STREQ(bsv_value_get_name(v, 4), "level");
  EXPECT_EQ(v->val[4].offset, 20);
  EXPECT_EQ(v->val[4].type, VALUE_TYPE_U8);
  EXPECT_EQ(v->val[5].offset, 21);
  EXPECT_EQ(v->val[10].type, VALUE_TYPE_STRING);
  EXPECT_EQ(bsv_value_find(v, "msg"), 10);
  EXPECT_EQ(bsv_value_find(v, "nope"), -1);
  bsv_value_exit(v);
  bsv_value *k = bsv_type_open_value(BSV_TYPE_KLOG);
  EXPECT_EQ(k->val[bsv_value_find(k, "level")].offset, 23);
  bsv_value_exit(k);
  for (const char *bad : {"a-u8,b", "a-u9", "", "a-u8,x|y-str,c-u8", "-u8", "a-u8,|-str",
                          "abcdefghijklmnopqrstuvwxyz0123456789-u8"})
    EXPECT_EQ(bsv_value_init(bad, 0), nullptr) << bad;
  EXPECT_EQ(value_get_info(nullptr, "a-u8,b-u16,c-u32,d-u64,s|t-str"), 6);
  EXPECT_EQ(bsv_type_get_os_endian(1), 0);
  EXPECT_EQ(bsv_type_get_os_endian(2), 1);
}

TEST(BsvValue, BigEndianFieldsAndShortRecords) {
  bsv_value *v = bsv_value_init("a-u16,b-u32,s|t-str", 1);
  ASSERT_NE(v, nullptr);
  const unsigned char rec[] = {0x12, 0x34, 0, 0, 1, 2, 'h', 'i', 0, 'x', 0};
  EXPECT_EQ(bsv_value_get_u16(v, rec, sizeof rec, 0), 0x1234);
  EXPECT_EQ(bsv_value_get_u32(v, rec, sizeof rec, 1), 0x102u);
  EXPECT_STREQ(bsv_value_get_str(v, rec, sizeof rec, 3), "x");
  EXPECT_EQ(bsv_value_get_str(v, rec, sizeof rec - 1, 3), nullptr);  // no NUL inside the record
  EXPECT_EQ(bsv_value_get_u32(v, rec, 4, 1), 0u);
  EXPECT_EQ(bsv_value_get_u32(v, rec, sizeof rec, 2), 0u);  // a string asked as a number
  EXPECT_EQ(bsv_value_get(v, rec, sizeof rec, 9), 0u);
  bsv_value_exit(v);
}

TEST(BsvLog, PackCutsTheLastStringAndUnpacks) {
  std::string big(2000, 'm');
  unsigned char rec[BSV_LOG_MAX];
  int n = bsv_log_pack(rec, 4, "tg", "src/a.cpp", 77, "fn", big.c_str());
  EXPECT_EQ(n, 1470);
  bsv_log_fields f;
  ASSERT_EQ(bsv_log_unpack(rec, n, nullptr, &f), 0);
  EXPECT_EQ(f.level, 4);
  EXPECT_STREQ(f.tag, "tg");
  EXPECT_STREQ(f.file, "src/a.cpp");
  EXPECT_STREQ(f.line, "77");
  EXPECT_STREQ(f.func, "fn");
  EXPECT_EQ(strlen(f.msg), 1470u - 21 - (strlen(f.msg) ? (size_t)(f.msg - (const char *)rec - 21) : 0) - 1);
  EXPECT_EQ(rec[n - 1], 0);
  EXPECT_EQ(f.pid, (uint32_t)getpid());
  n = bsv_log_pack(rec, 7, "t", "f", 1, "g", "short");
  ASSERT_EQ(bsv_log_unpack(rec, n, nullptr, &f), 0);
  EXPECT_STREQ(f.msg, "short");
  EXPECT_EQ(bsv_log_unpack(rec, n - 1, nullptr, &f), -1);
  n = bsv_klog_pack(rec, 3, "k", "f", 2, "g", "kern");
  ASSERT_EQ(bsv_klog_unpack(rec, n, nullptr, &f), 0);
  EXPECT_EQ(f.cpu_num, 1);
  EXPECT_EQ(f.irql, 2);
  EXPECT_EQ(f.level, 3);
  EXPECT_STREQ(f.msg, "kern");
}

TEST(BsvNet, PacketsCheckAndCipher) {
  pl_init();
  unsigned char rec[BSV_LOG_MAX];
  int rl = bsv_log_pack(rec, 6, "t", "f", 1, "g", "hello");
  unsigned char pkt[BSV_NET_MAX];
  bsv_net_set_cipher(0);
  int n = bsv_net_pack_session(pkt, 0, rec, rl);
  ASSERT_GT(n, 0);
  EXPECT_EQ(memcmp(pkt, "bsv\x02", 4), 0);
  EXPECT_EQ(pkt[4] | pkt[5] << 8, n);
  std::vector<unsigned char> plain(pkt, pkt + n);
  EXPECT_EQ(bsv_parse_net_type(pkt, n), 5);
  bsv_session s;
  ASSERT_EQ(bsv_net_unpack_session(pkt, n, nullptr, &s), 0);
  EXPECT_EQ(s.type_id, 1);
  EXPECT_EQ(s.os_id, pl_sysinfo.os_kind);
  EXPECT_STREQ(s.hostname, pl_sysinfo.host_name);
  ASSERT_EQ(s.data_len, rl);
  EXPECT_EQ(memcmp(s.data, rec, (size_t)rl), 0);
  // Damage of any kind is refused.
  std::vector<unsigned char> d = plain;
  d[n / 2] ^= 1;
  EXPECT_EQ(bsv_parse_net_type(d.data(), n), -1);
  EXPECT_EQ(bsv_parse_net_type(plain.data(), 15), -1);
  d = plain;
  d[3] = 0x10;
  EXPECT_EQ(bsv_parse_net_type(d.data(), n), -1);
  d = plain;
  d[0] = 'x';
  EXPECT_EQ(bsv_parse_net_type(d.data(), n), -1);
  d = plain;
  d.push_back(0);
  EXPECT_EQ(bsv_parse_net_type(d.data(), n + 1), -1);
  // Enciphered: without a key nothing is made; with one it reads back.
  unsetenv("QX_BSV_KEY");
  bsv_net_set_cipher_key(nullptr, 0);
  testing::internal::CaptureStderr();
  bsv_net_set_cipher(1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no key is set"), std::string::npos);
  EXPECT_EQ(bsv_net_pack_session(pkt, 0, rec, rl), -1);
  ASSERT_EQ(bsv_net_set_cipher_key("0123456789abcdef", 16), 0);
  n = bsv_net_pack_session(pkt, 0, rec, rl);
  ASSERT_EQ(n, (int)plain.size());
  EXPECT_EQ(pkt[3], 0x06);
  EXPECT_NE(memcmp(pkt + 8, plain.data() + 8, 20), 0);
  std::vector<unsigned char> enc(pkt, pkt + n);
  EXPECT_EQ(bsv_parse_net_type(pkt, n), 5);
  EXPECT_EQ(memcmp(pkt + 4, plain.data() + 4, (size_t)n - 5), 0);  // the trailer covers the flags
  enc[20] ^= 0x40;
  EXPECT_EQ(bsv_parse_net_type(enc.data(), n), -1);
  bsv_net_set_cipher(0);
  // The key may come from the environment.
  bsv_net_set_cipher_key(nullptr, 0);
  setenv("QX_BSV_KEY", "from-env-key", 1);
  bsv_net_set_cipher(1);
  n = bsv_net_pack_session(pkt, 0, rec, rl);
  EXPECT_GT(n, 0);
  EXPECT_EQ(bsv_parse_net_type(pkt, n), 5);
  bsv_net_set_cipher(0);
  bsv_net_set_cipher_key(nullptr, 0);
  unsetenv("QX_BSV_KEY");
}

TEST(BsvNet, Identities) {
  EXPECT_EQ(bsv_app_id("qxdd"), 11);
  EXPECT_EQ(bsv_app_id("nope"), 0);
  EXPECT_EQ(bsv_app_id(""), 0);
  EXPECT_STREQ(bsv_app_name("1"), "qxsd");
  EXPECT_STREQ(bsv_os_name("2"), "linux");
  EXPECT_STREQ(bsv_arch_name("25"), "loongarch64");
  EXPECT_STREQ(bsv_arch_name("3"), "unkown(3)");
}

struct seen {
  int net = 0, file = 0, net_len = 0, file_len = 0;
} g_seen;
int net_hook(int, const void *, int len, void *) { return g_seen.net++, g_seen.net_len = len, 0; }
int file_hook(int, const void *, int len, void *) { return g_seen.file++, g_seen.file_len = len, 0; }

TEST(BsvSink, HooksTagsAndOverlongRecords) {
  pl_init();
  log2_ctx *ctx = log2_ctx_new();
  ctx->shell_on = 0;
  log2_set_bsv_sink(bsv_log_sink);
  bsv_set_net_hook(net_hook, nullptr);
  bsv_set_file_hook(file_hook, nullptr);
  g_seen = seen();
  log2_printf(ctx, LOG2_INFO, "t", "d:\\work\\qxs\\x.c", 1, "f", "plain\n");
  EXPECT_EQ(g_seen.file, 1);
  EXPECT_EQ(g_seen.net, 0);  // not flagged for the network
  log2_printf(ctx, LOG2_INFO | LOG2_BSV_NET, "t", "x.c", 1, "f", "to net\n");
  EXPECT_EQ(g_seen.net, 1);
  log2_printf(ctx, LOG2_INFO | LOG2_BSV_ONLY, "t", "x.c", 1, "f", "only\n");
  EXPECT_EQ(g_seen.net, 2);
  log2_printf(ctx, LOG2_INFO | LOG2_BSV_NET, "net", "x.c", 1, "f", "ignored\n");
  log2_printf(ctx, LOG2_INFO | LOG2_BSV_NET, "bsv", "x.c", 1, "f", "ignored\n");
  EXPECT_EQ(g_seen.net, 2);
  EXPECT_EQ(g_seen.file, 3);
  std::string big(2000, 'z');
  log2_printf(ctx, LOG2_INFO | LOG2_BSV_NET, "t", "x.c", 1, "f", "%s", big.c_str());
  EXPECT_EQ(g_seen.net, 2);  // does not fit a packet
  EXPECT_EQ(g_seen.file, 4);
  EXPECT_EQ(g_seen.file_len, 1470);
  bsv_set_net_hook(nullptr, nullptr);
  bsv_set_file_hook(nullptr, nullptr);
  log2_set_bsv_sink(nullptr);
  log2_exit(ctx);
}

// Random bytes and mutated packets through the packet and record readers.
TEST(BsvFuzz, ReadersSurviveRandomInput) {
  pl_init();
  std::mt19937 rng(1234);
  unsigned char rec[BSV_LOG_MAX];
  int rl = bsv_log_pack(rec, 6, "t", "f", 1, "g", "fuzz me");
  unsigned char base[BSV_NET_MAX];
  int bl = bsv_net_pack_session(base, 0, rec, rl);
  ASSERT_GT(bl, 0);
  bsv_value *desc = bsv_type_open_value(1);
  for (int i = 0; i < 20000; i++) {
    std::vector<unsigned char> p(base, base + bl);
    int len = (i % 3 == 0) ? (int)(rng() % 1600) : bl;
    p.resize((size_t)len + 1);
    if (i % 3 == 0) {
      for (auto &b : p) b = (unsigned char)rng();
    } else {
      for (int k = 0; k < 1 + i % 4; k++) p[rng() % (unsigned)len] = (unsigned char)rng();
    }
    if (i % 5 == 0 && len > 3) p[3] = (unsigned char)(rng() & 0x07);
    int t = bsv_parse_net_type(p.data(), len);
    bsv_session s;
    if (t >= 0 && bsv_net_unpack_session(p.data(), len, nullptr, &s) == 0) {
      ASSERT_LE(s.data + s.data_len, p.data() + len);
      bsv_log_fields f;
      bsv_log_unpack(s.data, s.data_len, desc, &f);
    }
    bsv_log_fields f;
    std::vector<unsigned char> r(rec, rec + rl);
    int cut = (int)(rng() % (unsigned)(rl + 1));
    for (int k = 0; k < 3; k++) r[rng() % (unsigned)rl] = (unsigned char)rng();
    if (bsv_log_unpack(r.data(), cut, desc, &f) == 0) {
      ASSERT_LE((const unsigned char *)f.msg, r.data() + cut);
    }
    std::string d;
    for (int k = 0; k < 12; k++) d += "ab-u8,|s"[rng() % 8];
    bsv_value_exit(bsv_value_init(d.c_str(), 0));
  }
  bsv_value_exit(desc);
}

}  // namespace
