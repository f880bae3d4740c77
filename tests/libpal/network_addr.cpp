// Address values: parsing, printing, equality and family changes.
#include <gtest/gtest.h>

#include <string>

#include "libpal/network/ipaddr.h"

namespace {

std::string v6text(const os_ipv6 &v) {
  char buf[OS_IPV6_CSTR_MAXN];
  // The text is copied into the returned string before the local buffer goes away.
  return os_ipv6_cstr(&v, buf, sizeof buf);
}

std::string addrtext(const os_ipaddr &v) {
  char buf[OS_IPADDR_CSTR_MAXN];
  return os_ipaddr_cstr(&v, buf, sizeof buf);
}

TEST(Ipv4, ParseTable) {
  struct Case {
    const char *text;
    bool ok;
    const char *out;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"}, {"1.2.3.", true, "1.2.3.0"},     {"...", true, "0.0.0.0"},
      {"001.02.3.4", true, "1.2.3.4"},  {"255.255.255.255", true, "255.255.255.255"},
      {"256.1.1.1", false, nullptr},    {"1.2.3", false, nullptr},       {"1.2.3.4.5", false, nullptr},
      {"1.2.3.a", false, nullptr},      {"1.2.3.4 ", false, nullptr},    {"2555.1.1.1", false, nullptr},
  };
  // The table shows that three dots are required while a part may be empty and then counts as 0:
  // "1.2.3." passes and "1.2.3" does not. Leading zeros are accepted, but a part above 255 or
  // anything after the last digit fails.
  for (const auto &c : cases) {
    os_ipv4 v{};
    EXPECT_EQ(os_ipv4_cstr_set(&v, c.text), c.ok) << c.text;
    if (c.ok) {
      char buf[OS_IPV4_CSTR_MAXN];
      EXPECT_STREQ(os_ipv4_cstr(&v, buf, sizeof buf), c.out) << c.text;
    }
  }
  EXPECT_EQ(os_ipv4_cstr_same_net("10.1.2.3", "255.255.0.0", "10.1.9.9"), 1);
  EXPECT_EQ(os_ipv4_cstr_same_net("10.1.2.3", "255.255.0.0", "10.2.9.9"), 0);
  EXPECT_EQ(os_ipv4_cstr_same_net("10.1.2.300", "255.255.0.0", "10.2.9.9"), -1);
}

TEST(Ipv6, ParseTable) {
  struct Case {
    const char *text;
    bool ok;
    const char *out;
  } cases[] = {
      {"::", true, "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"::1", true, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"1::", true, "0001:0000:0000:0000:0000:0000:0000:0000"},
      {"1:2::3", true, "0001:0002:0000:0000:0000:0000:0000:0003"},
      {"1::2:3", true, "0001:0000:0000:0000:0000:0000:0002:0003"},
      {"2001:DB8:0:0:0:0:0:00001", true, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"fe80::1%3", true, "fe80:0000:0000:0000:0000:0000:0000:0001%3"},
      {"fe80::1%eth0", true, "fe80:0000:0000:0000:0000:0000:0000:0001%0"},
      {"::ffff:10.0.0.1", true, "0000:0000:0000:0000:0000:ffff:0a00:0001"},
      {"::10.0.0.1", true, "0000:0000:0000:0000:0000:0000:0a00:0001"},
      {"1:2:3:4:5:6:7::8", false, nullptr},
      {":::1", false, nullptr},
      {"12345::", false, nullptr},
      {":1::", false, nullptr},
      {"1::2::3", false, nullptr},
      {"1:2:3:4:5:6:7", false, nullptr},
      {"1:2:3:4:5:6:7:8:9", false, nullptr},
      {"1:2:3:4:5:6:7:8", true, "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"1::2%", false, nullptr},
      {"::1:2:3:4:5:6:7", false, nullptr},
      {"g::1", false, nullptr},
      {"1.2.3.4", false, nullptr},
  };
  for (const auto &c : cases) {
    os_ipv6 v{};
    EXPECT_EQ(os_ipv6_cstr_set(&v, c.text), c.ok) << c.text;
    // A null destination turns the call into a pure check, which must reach the same verdict as a
    // real parse.
    EXPECT_EQ(os_ipv6_cstr_set(nullptr, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v6text(v), c.out) << c.text;
    }
  }
  os_ipv6 v{};
  ASSERT_TRUE(os_ipv6_cstr_set(&v, "fe80::1%3"));
  EXPECT_EQ(v.scope_id, 3u);
}

TEST(Ipaddr, TextsAndScopes) {
  os_ipaddr a{};
  // A zeroed value has no family set and still prints as the empty IPv4 address with port 0.
  EXPECT_EQ(addrtext(a), "0.0.0.0:0");
  os_ipaddr_family_set(&a, OS_IPADDR_IPV4);
  os_ipaddr_port_set(&a, 443);
  EXPECT_EQ(addrtext(a), "0.0.0.0:443");
  char buf[OS_IPADDR_CSTR_MAXN];
  EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "0.0.0.0");

  os_ipaddr b{};
  os_ipaddr_port_set(&b, 8080);
  // With 0 as the family, the text decides: this one makes the value IPv6, and the dotted one
  // below turns it into IPv4. The port set beforehand survives both changes.
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&b, "fe80::1%3", 0));
  EXPECT_EQ(os_ipaddr_family(&b), OS_IPADDR_IPV6);
  // IPv6 text goes in brackets, so that the colon before the port cannot be taken for part of the
  // address.
  EXPECT_EQ(addrtext(b), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:8080");
  EXPECT_FALSE(os_ipaddr_ip_cstr_set(&b, "not an address", 0));
  EXPECT_EQ(os_ipaddr_port(&b), 8080);  // left alone

  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&b, "10.1.2.3", 0));
  EXPECT_EQ(addrtext(b), "10.1.2.3:8080");
  EXPECT_STREQ(os_ipaddr_host_cstr(&b, buf, sizeof buf), "10.1.2.3");
}

// Printing never ends the process: a cleared value prints as the empty
// address, a short buffer gives none.
TEST(Ipaddr, PrintingClearedValuesAndShortBuffers) {
  char buf[OS_IPADDR_CSTR_MAXN + 40];
  os_ipaddr a{};
  EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "0.0.0.0");
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "10.1.2.3", 0));
  os_ipaddr_clear(&a);
  EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "0.0.0.0");
  EXPECT_EQ(addrtext(a), "0.0.0.0:0");
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "::1", 0));
  EXPECT_EQ(os_ipaddr_ip_cstr(&a, buf, 8), nullptr);
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "10.1.2.3", 0));
  EXPECT_EQ(os_ipaddr_ip_cstr(&a, buf, 8), nullptr);
  os_ipaddr_clear(&a);
  EXPECT_EQ(os_ipaddr_ip_cstr(&a, buf, 8), nullptr);
  os_ipaddr_family_set(&a, OS_IPADDR_IPV6);
  // An empty address of the IPv6 family prints in the short form here, unlike the eight full
  // groups that os_ipv6_cstr gives for "::".
  EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "::");
  os_ipaddr u{};
  os_ipaddr_family_set(&u, OS_IPADDR_UNIX);
  EXPECT_STREQ(os_ipaddr_ip_cstr(&u, buf, sizeof buf), "");
}

TEST(Ipaddr, EqualityAcrossFamilies) {
  os_ipaddr v4{}, mapped{}, compat{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&v4, "10.0.0.1", OS_IPADDR_IPV4));
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&mapped, "::ffff:10.0.0.1", OS_IPADDR_IPV6));
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&compat, "::10.0.0.1", OS_IPADDR_IPV6));
  // These comparisons have to come before the conversions below, which change mapped in place. The
  // form with the ffff group equals the plain IPv4 address; the form without it stays a different
  // address.
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&v4, &mapped));
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&mapped, &v4));
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&v4, &compat));

  // The mapped value turns into IPv4 when asked for its IPv4 part.
  os_ipv4 *p = os_ipaddr_ipv4(&mapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_ipaddr_family(&mapped), OS_IPADDR_IPV4);
  EXPECT_EQ(addrtext(mapped), "10.0.0.1:0");
  EXPECT_EQ(os_ipaddr_ipv4(&compat), nullptr);
  // And back: an IPv4 value asked for IPv6 becomes the mapped form.
  ASSERT_NE(os_ipaddr_ipv6(&mapped), nullptr);
  EXPECT_EQ(addrtext(mapped), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:0");

  os_ipaddr l1{}, l2{}, g1{}, g2{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&l1, "fe80::1%1", 0));
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&l2, "fe80::1%2", 0));
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&g1, "2001:db8::1%1", 0));
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&g2, "2001:db8::1%2", 0));
  // The scope counts for link-local addresses, since fe80::1 on two interfaces means two hosts.
  // For the global addresses on the next line it is ignored.
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&l1, &l2));
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&g1, &g2));

  os_ipaddr e1{}, e2{};
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&e1, &e2));
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&e1, &v4));
  os_ipaddr u{};
  ASSERT_TRUE(os_ipaddr_unix_set_cstr(&u, "/tmp/x", false));
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&u, &v4));
  os_ipaddr_port_set(&v4, 1);
  os_ipaddr w = v4;
  os_ipaddr_port_set(&w, 2);
  // The ports are now 1 and 2. Comparing by IP ignores them, while os_ipaddr_is_equal takes them
  // into account.
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&v4, &w));
  EXPECT_FALSE(os_ipaddr_is_equal(&v4, &w));
}

TEST(Ipaddr, LocalSocketPaths) {
  os_ipaddr u{};
  // On Linux a local socket path has room for 108 bytes, so 107 characters and the terminator are
  // the longest path accepted.
  std::string p107(107, 'a'), p108(108, 'a');
  EXPECT_TRUE(os_ipaddr_unix_set_cstr(&u, p107.c_str(), false));
  char buf[OS_UNIXADDR_CSTR_MAXN];
  EXPECT_EQ(std::string(os_ipaddr_ip_cstr(&u, buf, sizeof buf)), p107);
  EXPECT_FALSE(os_ipaddr_unix_set_cstr(&u, p108.c_str(), false));
  EXPECT_FALSE(os_ipaddr_ip_is_any(&u));
  EXPECT_FALSE(os_ipaddr_ip_is_loopback(&u));
}

TEST(Ipaddr, BinarySetAndClassify) {
  os_ipaddr v{};
  os_ipaddr_port_set(&v, 99);
  const uint8_t lo[4] = {127, 0, 0, 1};
  EXPECT_TRUE(os_ipaddr_bin_set(&v, lo, 4, OS_IPADDR_IPV4));
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&v));
  EXPECT_EQ(os_ipaddr_port(&v), 99);
  // The length must match the family: three bytes are refused for IPv4.
  EXPECT_FALSE(os_ipaddr_bin_set(&v, lo, 3, OS_IPADDR_IPV4));
  uint8_t six[16] = {};
  six[15] = 1;
  EXPECT_TRUE(os_ipaddr_bin_set(&v, six, 16, OS_IPADDR_IPV6));
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&v));
  // A null source of length 0 clears the address, which then counts both as empty and as the any
  // address.
  EXPECT_TRUE(os_ipaddr_bin_set(&v, nullptr, 0, OS_IPADDR_IPV6));
  EXPECT_TRUE(os_ipaddr_is_empty(&v));
  EXPECT_TRUE(os_ipaddr_ip_is_any(&v));
  EXPECT_TRUE(os_ipaddr_is_ipv4_cstr("1.2.3.4"));
  EXPECT_FALSE(os_ipaddr_is_ipv4_cstr("::1"));
  EXPECT_TRUE(os_ipaddr_is_ipv6_cstr("::1"));

  os_ipv6 s{};
  ASSERT_TRUE(os_ipv6_cstr_set(&s, "fec0::1"));
  EXPECT_TRUE(os_ipv6_is_sitelocal(&s));
  EXPECT_FALSE(os_ipv6_is_linklocal(&s));
  ASSERT_TRUE(os_ipv6_cstr_set(&s, "ff02::1"));
  EXPECT_TRUE(os_ipv6_is_multicast(&s));
  // The second digit after ff is the multicast scope, and 2 stands for link-local.
  EXPECT_TRUE(os_ipv6_is_mc_linklocal(&s));
}

}  // namespace
