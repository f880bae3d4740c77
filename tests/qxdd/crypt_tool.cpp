// The tool's two ciphers end to end: a device named with "alg" and "key", and
// the engine cipher of QX_CRYPT_NAME. The cipher text is read back by the
// standard XTS-AES-256 of Python's cryptography with the key given twice, and
// no key ever appears in what the tool prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/tmp_dir.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
const std::string kRef = std::string(QX_TEST_SRC_DIR) + "/../support/xts_ref.py";
const std::string kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kKeyText = "an engine key text of 40 characters long";

std::string tmpdir() { return qxtest::test_tmpdir(); }

int sh(const std::string &cmd) { return WEXITSTATUS(system(cmd.c_str())); }

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string hex_of(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace

TEST(QxddCipher, DeviceOptionsWriteStandardXtsAndReadItBack) {
  std::string src = tmpdir() + "/d.src", enc = tmpdir() + "/d.enc", back = tmpdir() + "/d.back",
              dec = tmpdir() + "/d.dec", err = tmpdir() + "/d.err";
  ASSERT_EQ(sh("head -c 1052672 /dev/urandom > " + src), 0);
  // A block the caller ciphers alone, and blocks written in pieces beside
  // the cipher (one that is not a whole number of pieces).
  for (const char *bs : {"1M", "64k", "1000k"}) {
    SCOPED_TRACE(bs);
    unlink(enc.c_str());
    ASSERT_EQ(sh(kQxdd + " if=" + src + " 'of=" + enc + "?alg=aes&key=" + kKeyHex + "' bs=" + bs + " >" + err + " 2>&1"),
              0)
        << slurp(err);
    EXPECT_EQ(slurp(err).find(kKeyHex), std::string::npos) << slurp(err);
    EXPECT_NE(slurp(enc), slurp(src));
    ASSERT_EQ(sh("/usr/bin/python3 " + kRef + " std dec " + kKeyHex + " 0 " + enc + " " + dec), 0);
    EXPECT_TRUE(slurp(dec) == slurp(src)) << "standard XTS-AES-256 with the key twice reads the image";
  }
  ASSERT_EQ(sh(kQxdd + " 'if=" + enc + "?alg=aes&key=" + kKeyHex + "' of=" + back + " bs=1M >" + err + " 2>&1"), 0)
      << slurp(err);
  EXPECT_EQ(sh("cmp -s " + src + " " + back), 0);
  EXPECT_EQ(slurp(err).find(kKeyHex), std::string::npos) << slurp(err);
}

TEST(QxddCipher, EngineCipherFromTheEnvironment) {
  std::string src = tmpdir() + "/e.src", enc = tmpdir() + "/e.enc", back = tmpdir() + "/e.back",
              dec = tmpdir() + "/e.dec", err = tmpdir() + "/e.err";
  ASSERT_EQ(sh("head -c 3000000 /dev/urandom > " + src), 0);
  std::string env = "QX_CRYPT_NAME=aes QX_CRYPT_KEY='" + kKeyText + "' ";
  ASSERT_EQ(sh(env + "QX_CRYPT_ENC=1 " + kQxdd + " if=" + src + " of=" + enc + " >" + err + " 2>&1"), 0) << slurp(err);
  std::string printed = slurp(err);
  EXPECT_NE(printed.find("QX_CRYPT_NAME=aes"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kKeyText), std::string::npos) << printed;
  // The key is the first 32 bytes of the text.
  ASSERT_EQ(sh("/usr/bin/python3 " + kRef + " std dec " + hex_of(kKeyText.substr(0, 32)) + " 0 " + enc + " " + dec), 0);
  EXPECT_TRUE(slurp(dec) == slurp(src));
  ASSERT_EQ(sh(env + "QX_CRYPT_ENC=0 " + kQxdd + " if=" + enc + " of=" + back + " >" + err + " 2>&1"), 0) << slurp(err);
  EXPECT_EQ(sh("cmp -s " + src + " " + back), 0);

  EXPECT_EQ(sh("QX_CRYPT_NAME=des QX_CRYPT_KEY=k " + kQxdd + " if=" + src + " of=" + back + " >" + err + " 2>&1"), 1);
  EXPECT_NE(slurp(err).find("cipher_bs_open [des] failed"), std::string::npos) << slurp(err);
}

// Between two qxz images records would travel compressed, past the cipher: a
// device with a cipher must get the plain bytes in both directions.
TEST(QxddCipher, ImagesWithACipherNeverMoveCompressedRecords) {
  std::string src = tmpdir() + "/q.src", err = tmpdir() + "/q.err";
  std::string enc = tmpdir() + "/q.enc.qxz", plain = tmpdir() + "/q.plain.qxz", enc2 = tmpdir() + "/q.enc2.qxz";
  std::string back = tmpdir() + "/q.back";
  ASSERT_EQ(sh("head -c 2097152 /dev/urandom > " + src + " && head -c 1048576 /dev/zero >> " + src), 0);
  std::string opt = "?alg=aes&key=" + kKeyHex;
  ASSERT_EQ(sh(kQxdd + " if=" + src + " 'of=" + enc + opt + "' bs=1M >" + err + " 2>&1"), 0) << slurp(err);
  // Decrypting into a plain image.
  ASSERT_EQ(sh(kQxdd + " 'if=" + enc + opt + "' of=" + plain + " bs=1M >" + err + " 2>&1"), 0) << slurp(err);
  ASSERT_EQ(sh(kQxdd + " if=" + plain + " of=" + back + " >" + err + " 2>&1"), 0) << slurp(err);
  EXPECT_EQ(sh("cmp -s " + src + " " + back), 0) << "the plain image holds the plain data";
  // Encrypting a plain image into another.
  ASSERT_EQ(sh(kQxdd + " if=" + plain + " 'of=" + enc2 + opt + "' bs=1M >" + err + " 2>&1"), 0) << slurp(err);
  ASSERT_EQ(sh(kQxdd + " if=" + enc2 + " of=" + back + " >" + err + " 2>&1"), 0) << slurp(err);
  EXPECT_NE(sh("cmp -s " + src + " " + back), 0) << "the encrypted image holds no plain data";
  ASSERT_EQ(sh(kQxdd + " 'if=" + enc2 + opt + "' of=" + back + " >" + err + " 2>&1"), 0) << slurp(err);
  EXPECT_EQ(sh("cmp -s " + src + " " + back), 0);
}

// Keys nobody knows, the all-zero key, short or long device keys and an
// engine cipher at other output offsets: refused before any output exists.
TEST(QxddCipher, WeakOrUnusableKeysAreRefusedBeforeWriting) {
  std::string src = tmpdir() + "/w.src", out = tmpdir() + "/w.out", err = tmpdir() + "/w.err";
  ASSERT_EQ(sh("head -c 8192 /dev/urandom > " + src), 0);
  struct {
    std::string env, args, msg;
  } cases[] = {
      {"QX_CRYPT_NAME=aes", "", "QX_CRYPT_NAME=aes needs QX_CRYPT_KEY"},
      {"QX_CRYPT_NAME=aes QX_CRYPT_KEY=", "", "QX_CRYPT_KEY is empty"},
      {"QX_CRYPT_NAME=aes QX_CRYPT_KEY=k", "bs=512 skip=2", "input offset 1024 differs from the output offset 0"},
      {"", "'of=" + out + "?alg=aes'", "invalid encryption key: 0 hex digits, need exactly 64"},
      {"", "'of=" + out + "?alg=aes&key='", "invalid encryption key: 0 hex digits"},
      {"", "'of=" + out + "?alg=aes&key=ab'", "followed by zero digits up to 64"},
      {"", "'of=" + out + "?alg=aes&key=" + kKeyHex + "ab'", "invalid encryption key: 66 hex digits"},
      {"", "'of=" + out + "?key=" + kKeyHex + "'", "the option key is given without alg"},
  };
  for (const auto &c : cases) {
    unlink(out.c_str());
    std::string args = c.args.find("of=") == std::string::npos ? c.args + " of=" + out : c.args;
    int st = sh("env -u QX_CRYPT_KEY " + c.env + " " + kQxdd + " if=" + src + " " + args + " >" + err + " 2>&1");
    std::string printed = slurp(err);
    EXPECT_NE(st, 0) << c.env << " " << args << "\n" << printed;
    EXPECT_NE(printed.find(c.msg), std::string::npos) << c.env << " " << args << "\n" << printed;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.env << " " << args << ": an output was made";
    EXPECT_EQ(printed.find(kKeyHex), std::string::npos) << printed;
  }
}

// Equal skip and seek keep the engine's cipher text at its own offsets:
// standard XTS-AES-256 with the key given twice reads it there.
TEST(QxddCipher, EngineCipherAtEqualOffsetsDecryptsWhereItLies) {
  std::string src = tmpdir() + "/o.src", enc = tmpdir() + "/o.enc", dec = tmpdir() + "/o.dec",
              tail = tmpdir() + "/o.tail", err = tmpdir() + "/o.err";
  ASSERT_EQ(sh("head -c 7168 /dev/urandom > " + src), 0);
  std::string env = "QX_CRYPT_NAME=aes QX_CRYPT_KEY='" + kKeyText + "' QX_CRYPT_ENC=1 ";
  ASSERT_EQ(sh(env + kQxdd + " if=" + src + " of=" + enc + " bs=512 skip=2 seek=2 >" + err + " 2>&1"), 0)
      << slurp(err);
  ASSERT_EQ(sh("tail -c +1025 " + enc + " > " + tail), 0);
  ASSERT_EQ(sh("/usr/bin/python3 " + kRef + " std dec " + hex_of(kKeyText.substr(0, 32)) + " 1024 " + tail + " " + dec),
            0);
  EXPECT_TRUE(slurp(dec) == slurp(src).substr(1024));
}
