// Randomized robustness of the address text parsers: random and mutated
// texts never crash, and every full-form IPv6 text the system parser takes
// gives the same bytes here.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libpal/network/ipaddr.h"

namespace {

std::string random_text(std::mt19937 &rng) {
  static const char alphabet[] = "0123456789abcdefABCDEF:.%fFxX:: \t/";
  // The ranges include both ends, so the last index is sizeof alphabet - 2, which leaves out the
  // terminating zero. Raw bytes start at 1, because a zero would end the text early for the
  // parsers.
  std::uniform_int_distribution<int> len(0, 48), pick(0, sizeof alphabet - 2), raw(1, 255), mode(0, 9);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; i++) s += mode(rng) == 0 ? char(raw(rng)) : alphabet[pick(rng)];
  return s;
}

TEST(AddrFuzz, RandomTextsAgreeWithTheSystemParser) {
  std::mt19937 rng(20261221);
  int compared = 0;
  for (int i = 0; i < 200000; i++) {
    std::string t = random_text(rng);
    os_ipv6 v6{};
    os_ipv4 v4{};
    os_ipaddr a{};
    bool ok6 = os_ipv6_cstr_set(&v6, t.c_str());
    os_ipv4_cstr_set(&v4, t.c_str());
    os_ipaddr_ip_cstr_set(&a, t.c_str(), 0);
    unsigned char sys[16];
    // Dotted tails and zones are left out of the comparison. The check runs one way: what the
    // system takes must parse here to the same bytes, but this parser may accept more.
    bool plain = t.find_first_of(".%") == std::string::npos;
    if (plain && inet_pton(AF_INET6, t.c_str(), sys) == 1) {
      ASSERT_TRUE(ok6) << t;
      ASSERT_EQ(memcmp(sys, v6.addr, 16), 0) << t;
      compared++;
    }
    if (ok6) {
      // What parses prints and parses back to the same value.
      char buf[OS_IPV6_CSTR_MAXN];
      os_ipv6 again{};
      ASSERT_TRUE(os_ipv6_cstr_set(&again, os_ipv6_cstr(&v6, buf, sizeof buf))) << t;
      ASSERT_TRUE(os_ipv6_is_equal(&v6, &again)) << t;
    }
  }
  // Without this check the test would also pass if no random text had ever reached the comparison.
  EXPECT_GT(compared, 0);
}

TEST(AddrFuzz, ValidAddressesMutated) {
  std::mt19937 rng(7);
  const char *seeds[] = {"fe80::1%3", "2001:db8::8:800:200c:417a", "::ffff:10.0.0.1", "1:2:3:4:5:6:7:8", "::",
                         "10.20.30.40"};
  std::uniform_int_distribution<int> op(0, 2), ch(0, 255);
  for (int i = 0; i < 100000; i++) {
    std::string t = seeds[i % 6];
    // Since 6 is a multiple of 3, a given seed gets the same number of edits each time: one for
    // the first, two for the second, three for the third, and so on.
    int edits = 1 + i % 3;
    for (int e = 0; e < edits; e++) {
      size_t pos = t.empty() ? 0 : size_t(rng() % (t.size() + 1));
      switch (op(rng)) {
        // Setting the lowest bit keeps the new byte from being zero. pos may equal the length,
        // which is fine for inserting but is skipped when erasing or replacing.
        case 0: t.insert(pos, 1, char(ch(rng) | 1)); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = char(ch(rng) | 1); break;
      }
    }
    os_ipaddr a{};
    os_ipaddr_ip_cstr_set(&a, t.c_str(), 0);
    char buf[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_cstr(&a, buf, sizeof buf);
    EXPECT_LT(strlen(buf), sizeof buf);
  }
}

}  // namespace
