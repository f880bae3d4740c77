#include "libpwd/libpwd.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

std::string sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
  return out;
}

TEST(Libpwd, ShaForm) {
  char out[64];
  ASSERT_EQ(libpwd_sha_passwd("password", out, sizeof out), 0);
  EXPECT_STREQ(out, "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
  ASSERT_EQ(libpwd_sha_passwd("s3cr\xc3\xa9t", out, sizeof out), 0);
  EXPECT_EQ(strlen(out), 33u);
  EXPECT_EQ(std::string(out + 5), sh("printf 's3cr\\303\\251t' | openssl sha1 -binary | base64"));
  EXPECT_EQ(out[32], '=');
  ASSERT_EQ(libpwd_sha_passwd("", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(libpwd_sha_passwd(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  char *d = libpwd_sha_passwd_dup("password");
  EXPECT_STREQ(d, "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
  free(d);
}

TEST(Libpwd, LoginKeyMatchesSha1sum) {
  char key[41];
  ASSERT_EQ(libpwd_build_key("bob", "pw", "00ff", key, sizeof key), 0);
  EXPECT_EQ(strlen(key), 40u);
  EXPECT_EQ(std::string(key), sh("printf '%s' '" QX_PWD_KEY_WORD_TEST "bobpw00ff' | sha1sum"));
  char key2[41];
  libpwd_build_key("bob", "pw", "00fe", key2, sizeof key2);
  EXPECT_STRNE(key, key2);
}

TEST(LibpwdDeath, SmallKeyBufferIsFatal) {
  char key[40];
  EXPECT_DEATH(libpwd_build_key("u", "p", "c", key, sizeof key), "");
}

TEST(Libpwd, WrapRoundTripAndOpenssl) {
  char w[256], u[256];
  ASSERT_EQ(libpwd_wrap("hunter2", "0123456789abcdef", w, sizeof w), 0);
  // Standard RC4 then Base64, as openssl computes it.
  std::string ref = sh("printf hunter2 | openssl enc -rc4 -K 30313233343536373839616263646566 -nosalt "
                       "-provider legacy -provider default 2>/dev/null | base64");
  if (!ref.empty()) {
    EXPECT_EQ(std::string(w), ref);
  }
  ASSERT_EQ(libpwd_unwrap(w, "0123456789abcdef", u, sizeof u), 0);
  EXPECT_STREQ(u, "hunter2");
  // A result that fills the output completely, and an empty one, are refused.
  EXPECT_EQ(libpwd_unwrap(w, "0123456789abcdef", u, 7), -1);
  EXPECT_EQ(libpwd_unwrap("", "k", u, sizeof u), -1);
}

}  // namespace
