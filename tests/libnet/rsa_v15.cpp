// PKCS #1 v1.5 helpers over an mbed TLS RSA key: size limits and round trips
// in both directions.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <vector>

#include "libssl/polarssl.h"

namespace {

TEST(RsaV15, LimitsAndRoundTrips) {
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(mbedtls_rsa_gen_key(&rsa, rsa_default_rng, nullptr, 2048, 65537), 0);
  const size_t k = mbedtls_rsa_get_len(&rsa);
  ASSERT_EQ(k, 256u);
  std::vector<unsigned char> msg(246, 0x5a), out(k), back(k);
  size_t olen = k;
  EXPECT_EQ(rsa_v15_pub_encrypt(&rsa, out.data(), &olen, msg.data(), 246), -1);
  olen = k;
  ASSERT_EQ(rsa_v15_pub_encrypt(&rsa, out.data(), &olen, msg.data(), 245), 0);
  EXPECT_EQ(olen, k);
  size_t blen = k;
  ASSERT_EQ(rsa_v15_priv_decrypt(&rsa, back.data(), &blen, out.data(), olen), 0);
  ASSERT_EQ(blen, 245u);
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 245),
            std::vector<unsigned char>(msg.begin(), msg.begin() + 245));

  // Signature direction; a block of the wrong type is refused.
  olen = k;
  ASSERT_EQ(rsa_v15_priv_encrypt(&rsa, out.data(), &olen, msg.data(), 20), 0);
  blen = k;
  ASSERT_EQ(rsa_v15_pub_decrypt(&rsa, back.data(), &blen, out.data(), olen), 0);
  EXPECT_EQ(blen, 20u);
  blen = k;
  EXPECT_EQ(rsa_v15_priv_decrypt(&rsa, back.data(), &blen, out.data(), olen), -1);
  size_t small = k - 1;
  EXPECT_EQ(rsa_v15_pub_encrypt(&rsa, out.data(), &small, msg.data(), 10), -1);
  mbedtls_rsa_free(&rsa);
}

}  // namespace

// Keys, padding and blinding draw from the kernel: the C library generator
// with the same seed (as the time gives two runs in one second) repeats.
TEST(RsaV15, RandomBytesDoNotFollowTheCLibraryGenerator) {
  std::vector<unsigned char> a(64), b(64);
  srand(7);
  ASSERT_EQ(rsa_default_rng(nullptr, a.data(), a.size()), 0);
  srand(7);
  ASSERT_EQ(rsa_default_rng(nullptr, b.data(), b.size()), 0);
  EXPECT_NE(a, b);
}
