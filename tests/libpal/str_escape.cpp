// Percent, JSON, CSV, tab and C escapes, Base64, hex and UTF conversion,
// checked against known cases and Python's standard library.
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_utf.h"
#include "support/py_oracle.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using qxtest::py_oracle;
using qxtest::random_texts;

namespace {

// The result is read back as a C string, so it ends at the first NUL. The random texts below
// therefore contain none.
std::string esc_args(const std::string &s) {
  char buf[8192];
  EXPECT_EQ(str_escape_url_args(s.c_str(), buf, sizeof buf), 0);
  return buf;
}

// The flag picks the decoder: str_unescape_uri stops at a question mark, while
// str_unescape_url_args decodes the whole text.
std::string unesc(const std::string &s, bool uri = false) {
  char buf[8192];
  EXPECT_EQ(uri ? str_unescape_uri(s.c_str(), buf, sizeof buf) : str_unescape_url_args(s.c_str(), buf, sizeof buf), 0);
  return buf;
}

TEST(Percent, KnownCases) {
  EXPECT_EQ(esc_args("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(unesc("a%20b%26c%3Dd"), "a b&c=d");
  // A '%' that starts no valid escape is dropped along with what was consumed after it. "%zz"
  // keeps both letters because the first is no hex digit, but "%4g!" loses the 4 and the g,
  // leaving "!".
  struct { const char *in, *out; } dec[] = {
      {"100%25", "100%"}, {"%zz", "zz"}, {"a%4", "a"}, {"%4g!", "!"}, {"%", ""}, {"%4a%4A", "JJ"}, {"x%", "x"}};
  for (auto &c : dec) EXPECT_EQ(unesc(c.in), c.out) << c.in;
  // The '?' itself is kept and the query after it is cut, so %41 never shows up as 'A'.
  EXPECT_EQ(unesc("/a%20b?c=%41", true), "/a b?");
  // An escaped question mark ends the output as well: the test for '?' applies to the decoded
  // character, and the 'b' is lost.
  EXPECT_EQ(unesc("/a%3Fb", true), "/a?");
  // The four sets differ in what they add to controls, blank and high bytes.
  const char *in = "#%?&+;=!/:@\"'~\x01\x80 ";
  // Set 0 escapes # % ?, set 1 adds & + ; = and set 2 also adds ! / : @ and both quotes. Set 3 is
  // no superset: it escapes # % and the quotes but leaves the question mark alone.
  const char *want[4] = {"%23%25%3F&+;=!/:@\"'~%01%80%20", "%23%25%3F%26%2B%3B%3D!/:@\"'~%01%80%20",
                         "%23%25%3F%26%2B%3B%3D%21%2F%3A%40%22%27~%01%80%20",
                         "%23%25?&+;=!/:@%22%27~%01%80%20"};
  for (int set = 0; set < 4; set++) {
    char out[256];
    // With no destination the call only measures. The size includes the NUL, and the writing call
    // must return the same number.
    size_t n = str_escape_uri_imp(nullptr, in, strlen(in), set);
    EXPECT_EQ(str_escape_uri_imp(out, in, strlen(in), set), n);
    EXPECT_STREQ(out, want[set]) << set;
    EXPECT_EQ(n, strlen(want[set]) + 1);
  }
}

TEST(Percent, TooSmallBuffersFailAndEmpty) {
  // The old content is there so that the empty string expected later proves the failing call
  // cleared it.
  char out[8] = "old";
  CaptureStderr();
  EXPECT_EQ(str_escape_url_args("a b c", out, 8), -1);  // needs 10
  EXPECT_NE(GetCapturedStderr().find("expr[rlen<=bsize]: chk_assert failed"), std::string::npos);
  EXPECT_STREQ(out, "");
  CaptureStderr();
  // Eight plain characters need a ninth byte for the NUL, so the call fails although nothing here
  // is escaped.
  EXPECT_EQ(str_unescape_url_args("12345678", out, 8), -1);
  EXPECT_NE(GetCapturedStderr().find("len<=bsize"), std::string::npos);
  EXPECT_STREQ(out, "");
  char *d = str_escape_url_args_dup("&");
  EXPECT_STREQ(d, "%26");
  os_free(d);
}

TEST(Percent, MatchesPythonQuoteAndUnquote) {
  auto texts = random_texts(300, 40, qxtest::all_bytes_but_nul(), 7);
  // The safe list is every visible ASCII character except those that set 1 escapes, so Python
  // quotes the same bytes: these seven, blanks, controls and everything from 127 up, except that
  // quote itself always leaves '~' alone.
  auto want = py_oracle(
      "    safe = ''.join(chr(c) for c in range(33, 127) if chr(c) not in '#%&+;=?')\n"
      "    return urllib.parse.quote(b, safe=safe).encode()\n",
      texts);
  // The loop indexes want by the position in texts, so a short answer has to stop the test here.
  ASSERT_EQ(want.size(), texts.size()) << "python3 oracle did not run";
  for (size_t i = 0; i < texts.size(); i++) {
    std::string e = esc_args(texts[i]);
    EXPECT_EQ(e, want[i]) << qxtest::to_hex(texts[i]);
    EXPECT_EQ(unesc(e), texts[i]);
  }
  // Decoding of well-formed escapes mixed with plain text, either hex case.
  auto enc = random_texts(300, 30, "ab/?=&+%20%41%4a%e9%C3%A9%2525", 11);
  // Only well-formed input can be compared: Python leaves a broken escape as it stands, while this
  // decoder drops parts of it.
  std::vector<std::string> valid;
  for (auto &s : enc) {
    bool ok = true;
    for (size_t k = 0; k < s.size(); k++)
      if (s[k] == '%' && (k + 2 >= s.size() || !isxdigit((unsigned char)s[k + 1]) || !isxdigit((unsigned char)s[k + 2])))
        ok = false;
    // %00 would decode to a NUL and cut the string that unesc returns.
    if (ok && s.find("%00") == std::string::npos) valid.push_back(s);
  }
  // unquote_to_bytes leaves '+' unchanged, so agreement also shows that the decoder does not turn
  // it into a blank.
  auto dec = py_oracle("    return urllib.parse.unquote_to_bytes(b)\n", valid);
  ASSERT_EQ(dec.size(), valid.size());
  for (size_t i = 0; i < valid.size(); i++) EXPECT_EQ(unesc(valid[i]), dec[i]) << valid[i];
}

TEST(Json, EscapesTableAndPython) {
  char buf[256];
  EXPECT_STREQ(str_escape_json("a\tb\"c\x01/\\\x7f", buf, sizeof buf), "a\\tb\\\"c\\u0001/\\\\\x7f");
  EXPECT_STREQ(str_escape_json(nullptr, buf, sizeof buf), "");
  EXPECT_EQ(str_escape_json_len("\x1f\b\"x"), 6u + 2 + 2 + 1 + 1);
  // The explicit length 15 matches the number of bytes listed. 0xC3 and 0xA9 are drawn separately,
  // so broken UTF-8 turns up as well as the valid pair.
  auto texts = random_texts(200, 30, std::string("\x01\x08\t\n\x0c\r\x1f\"\\/ az\xc3\xa9", 15), 3);
  auto want = py_oracle(
      "    import re\n"
      "    s = json.dumps(b.decode('utf-8', 'surrogateescape'), ensure_ascii=False)[1:-1]\n"
      "    s = re.sub(r'\\\\u00([0-9a-f]{2})', lambda m: '\\\\u00' + m.group(1).upper(), s)\n"
      "    return s.encode('utf-8', 'surrogateescape')\n",
      texts);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    char *d = str_escape_json_dup(texts[i].c_str());
    EXPECT_EQ(std::string(d), want[i]) << qxtest::to_hex(texts[i]);
    EXPECT_EQ(strlen(d) + 1, str_escape_json_len(texts[i].c_str()));
    os_free(d);
  }
}

TEST(Json, OverflowEmptiesDestination) {
  char buf[6];
  CaptureStderr();
  str_escape_json("ab\x01", buf, sizeof buf);  // needs 9
  EXPECT_NE(GetCapturedStderr().find("buf_size=6"), std::string::npos);
  EXPECT_STREQ(buf, "");
}

TEST(Csv, QuotesFieldsWithCommas) {
  char buf[64];
  EXPECT_STREQ(str_escape_csv("a,b", buf, sizeof buf), "\"a,b\"");
  EXPECT_STREQ(str_escape_csv("ab", buf, sizeof buf), "ab");
  // Inner quotes are escaped with a backslash, not doubled as many CSV readers expect.
  EXPECT_STREQ(str_escape_csv("\"x\",y", buf, sizeof buf), "\"\\\"x\\\",y\"");
  char small[5];
  CaptureStderr();
  EXPECT_STREQ(str_escape_csv("a,b", small, sizeof small), "");  // needs 4 + 2
  EXPECT_NE(GetCapturedStderr().find("dsize >= (nsize + 2)"), std::string::npos);
  char *d = str_escape_csv_dup("1,2");
  EXPECT_STREQ(d, "\"1,2\"");
  os_free(d);
}

TEST(Tab, EscapesAndDoubleNulLists) {
  char buf[64];
  // A control character without a short form only gets a backslash in front and stays as a raw
  // byte.
  EXPECT_STREQ(str_escape_tab_buf("a\\b\tc\n\x01", buf, sizeof buf), "a\\\\b\\tc\\n\\\x01");
  // One for 'a', two each for the backslash and the control byte, and one for the NUL.
  EXPECT_EQ(str_escape_tab_len("a\\\x01", 3), 6u);
  // The length is given, so the embedded NUL is escaped as data instead of ending the text.
  char *d = str_escape_tab_dup_n("x\0y", 3);
  EXPECT_STREQ(d, "x\\0y");
  os_free(d);
  const char list[] = "a\0b\0\0";
  // The length stops before the double NUL: 'a', the separator and 'b' make 3, although the array
  // has 6 bytes.
  EXPECT_EQ(str_zz_len(list, sizeof list), 3);
  EXPECT_STREQ(str_escape_tab_zz_buf(list, sizeof list, buf, sizeof buf), "a\\0b\\0\\0");
  EXPECT_STREQ(str_escape_tab_zz_buf("", 1, buf, sizeof buf), "\\0\\0");
  CaptureStderr();
  // Three bytes without a double NUL are not a valid list. The call logs that and writes the same
  // output as for an empty list.
  EXPECT_STREQ(str_escape_tab_zz_buf("abc", 3, buf, sizeof buf), "\\0\\0");
  EXPECT_NE(GetCapturedStderr().find("error: not zz end"), std::string::npos);
  EXPECT_EQ(str_zz_len("ab", 2), -1);
}

TEST(CUnescape, Sequences) {
  char buf[64];
  size_t len = 0;
  EXPECT_STREQ(str_unescape_cstr_buf("\\x41\\101\\n", buf, sizeof buf, &len), "AA\n");
  // The reported length counts the NUL: "AA" and the line feed give 4.
  EXPECT_EQ(len, 4u);
  str_unescape_cstr_buf("\\a\\b\\e\\f\\r\\t\\v\\\"\\'\\?\\\\\\0z", buf, sizeof buf, &len);
  // The text holds an embedded NUL, so it is compared by length, with the terminator taken off: 13
  // bytes up to the 'z'.
  EXPECT_EQ(std::string(buf, len - 1), std::string("\a\b\x1b\f\r\t\v\"'?\\\0z", 13));
  CaptureStderr();
  // An unknown escape loses its backslash and keeps the character. The message shows an
  // unprintable one as a hex number, so the log stays readable.
  str_unescape_cstr_buf("\\q\\\x01", buf, sizeof buf, &len);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("unknown escape sequence: '\\q'"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown escape sequence: '\\x1'"), std::string::npos) << err;
  EXPECT_STREQ(buf, "q\x01");
  // A trailing backslash never reads past the end.
  EXPECT_STREQ(str_unescape_cstr_buf("ab\\", buf, sizeof buf, &len), "ab\\");
  char small[3];
  CaptureStderr();
  str_unescape_cstr_buf("abc", small, sizeof small, &len);
  EXPECT_NE(GetCapturedStderr().find("blen=3 error: too small"), std::string::npos);
  EXPECT_STREQ(small, "");
  // After a failure the length still describes the destination, which now holds just the NUL.
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(str_unescape_cstr_dup("", &len), nullptr);
  char *u = str_unescape_cstr_unquote("\"a\\tb\"");
  EXPECT_STREQ(u, "a\tb");
  os_free(u);
  // A writable array is needed because the result overwrites the input. Here four characters,
  // \x42, shrink to one.
  char in[] = "x\\x42y";
  EXPECT_STREQ(str_unescape_cstr_inplace(in, &len), "xBy");
}

TEST(Base64, KnownCasesAndBounds) {
  char out[64];
  EXPECT_EQ(str_base64_encode("abc", 3, out, sizeof out), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(str_base64url_encode("abc", 3, out, sizeof out), 4);
  EXPECT_STREQ(out, "YWJj");
  str_base64_encode("a", 1, out, sizeof out);
  EXPECT_STREQ(out, "YQ==");
  str_base64url_encode("a", 1, out, sizeof out);
  // The url form pads with ',' where the standard form uses '='.
  EXPECT_STREQ(out, "YQ,,");
  uint8_t dec[16];
  EXPECT_EQ(str_base64_decode("YWJj", dec, sizeof dec), 3);
  EXPECT_EQ(memcmp(dec, "abc", 3), 0);
  // One decoder takes both forms; it is not told which alphabet or padding to expect.
  EXPECT_EQ(str_base64_decode("YQ,,", dec, sizeof dec), 1);
  EXPECT_EQ(dec[0], 'a');
  CaptureStderr();
  EXPECT_EQ(str_base64_decode("YW*j", dec, sizeof dec), -1);
  EXPECT_NE(GetCapturedStderr().find("invalid chr=0x2a"), std::string::npos);
  // Four characters decode to 3 bytes, one more than the room given.
  EXPECT_EQ(str_base64_decode("YWJj", dec, 2), -1);  // does not fit, no message
  // Exactly 4 * ((n + 2) / 3) + 1 bytes are enough; one less is refused.
  EXPECT_EQ(str_base64_encode("abcd", 4, out, 9), 8);
  CaptureStderr();
  EXPECT_EQ(str_base64_encode("abcd", 4, out, 8), -1);
  EXPECT_NE(GetCapturedStderr().find("chk_assert failed"), std::string::npos);
  // The claimed length goes far beyond the literal, so the call has to refuse it on size before
  // reading the input.
  EXPECT_EQ(str_base64_encode_imp("x", 1073741823, out, sizeof out, 0), -1);
  // The text forms carry the NUL; _str leaves it out.
  EXPECT_STREQ(str_base64_encode_buf("a", out, sizeof out), "YQA=");
  out[0] = 0;
  EXPECT_STREQ(str_base64_encode_str("abcd", out, sizeof out), "YWJjZA==");
  char *a = str_base64url_encode_alloc("\xfb\xff", 2);
  // 0xFB 0xFF splits into the 6-bit values 62, 63 and 60. The first two are where the alphabets
  // differ, '-' and '_' here, and 60 is '8'.
  EXPECT_STREQ(a, "-_8,");
  os_free(a);
  size_t n = 0;
  auto *d2 = static_cast<char *>(str_base64_decode_alloc("-_8,", &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(memcmp(d2, "\xfb\xff", 2), 0);
  os_free(d2);
}

// Both calls fail, one for lack of room and one on the '*'. The messages must name the function
// but carry no part of the text, since callers may pass confidential data.
TEST(Base64, FailuresNeverLogTheInput) {
  char out[8];
  CaptureStderr();
  str_base64_encode_buf("hunter2-secret", out, sizeof out);
  str_base64_decode_buf("c2VjcmV0*cGFzcw", out, sizeof out);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("str_base64_encode"), std::string::npos);
  EXPECT_NE(err.find("str_base64_decode"), std::string::npos);
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << err;
  EXPECT_STREQ(out, "");
}

TEST(Base64, MatchesPythonBothAlphabets) {
  auto texts = random_texts(200, 50, qxtest::all_bytes_but_nul(), 5);
  auto std64 = py_oracle("    return base64.b64encode(b)\n", texts);
  // Python's url-safe variant keeps '=' as padding, so it is swapped for ',' before comparing.
  auto url64 = py_oracle("    return base64.urlsafe_b64encode(b).replace(b'=', b',')\n", texts);
  ASSERT_EQ(std64.size(), texts.size());
  ASSERT_EQ(url64.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    char out[128];
    uint8_t back[64];
    const std::string &t = texts[i];
    // A failed encode must stop the test, because out is read as a string right after. Fifty bytes
    // become 68 characters plus the NUL, well within 128.
    ASSERT_GE(str_base64_encode(t.data(), t.size(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std64[i]);
    EXPECT_EQ(str_base64_decode(out, back, sizeof back), (int)t.size());
    EXPECT_EQ(std::string((char *)back, t.size()), t);
    ASSERT_GE(str_base64url_encode(t.data(), t.size(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), url64[i]);
    EXPECT_EQ(str_base64_decode(out, back, sizeof back), (int)t.size());
    EXPECT_EQ(std::string((char *)back, t.size()), t);
  }
}

TEST(Hex, EncodeDecodeForms) {
  char out[16];
  const uint8_t b[] = {0x01, 0xAB};
  // The measuring call counts the NUL, 2 * 2 + 1 = 5, while the writing call returns only the 4
  // digits. Size the buffer from the first, not from the second.
  EXPECT_EQ(str_bin_encode_hex(b, 2, nullptr, 0), 5);
  EXPECT_EQ(str_bin_encode_hex(b, 2, out, 5), 4);
  EXPECT_STREQ(out, "01ab");
  EXPECT_EQ(str_bin_encode_hex(b, 2, out, 4), -1);
  // A length of -1 takes the input as a NUL-terminated string and leaves its NUL out.
  EXPECT_EQ(str_bin_encode_hex("A", -1, out, sizeof out), 2);
  EXPECT_STREQ(out, "41");
  EXPECT_FALSE(str_bin_to_hex_buf(b, 2, out, 4));
  EXPECT_STREQ(out, "");
  uint8_t d[8];
  EXPECT_EQ(str_hex_decode_bin("01AB", false, nullptr, 0), 2);
  // The flag asks for a NUL after the decoded bytes, which raises the needed size from 2 to 3.
  EXPECT_EQ(str_hex_decode_bin("01AB", true, nullptr, 0), 3);
  EXPECT_EQ(str_hex_decode_bin("01AB", false, d, sizeof d), 2);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 0xAB);
  // An odd digit count, a character that is no hex digit and a short buffer all give -1.
  EXPECT_EQ(str_hex_decode_bin("01a", false, d, sizeof d), -1);
  EXPECT_EQ(str_hex_decode_bin("0g", false, d, sizeof d), -1);
  EXPECT_EQ(str_hex_decode_bin("0102", false, d, 1), -1);
  char trim[] = " 41 42\r\n43\t";
  size_t n = 0;
  // The blanks and line breaks between the digits are skipped. A NUL follows the bytes, but n does
  // not count it.
  char *s = static_cast<char *>(str_hex_decode_alloc_trim(trim, &n));
  EXPECT_STREQ(s, "ABC");
  EXPECT_EQ(n, 3u);
  os_free(s);
  // The hex decodes to the digits "1234", and then each pair is swapped.
  char *sw = str_hex_decode_digits_swap("31323334", false);
  EXPECT_STREQ(sw, "2143");
  os_free(sw);
  EXPECT_EQ(str_hex_decode_digits_swap("3132x1", false), nullptr);
  // 0x3a is valid hex but decodes to ':', and only decimal digits are accepted after decoding.
  EXPECT_EQ(str_hex_decode_digits_swap("313a", false), nullptr);
  // This one returns 0 for success and takes no buffer size, so the caller must provide room for
  // every byte of the text.
  EXPECT_EQ(str_hex_decode_sep("01:ab:ff", ':', d), 0);
  EXPECT_EQ(d[2], 0xff);
  EXPECT_EQ(str_hex_decode_sep("01-ab", ':', d), 1);
  // Colons, blanks and dashes between the digits are ignored, but another letter such as 'x' still
  // fails.
  EXPECT_EQ(str_hex_decode_loose("de:ad be-ef", 11, d, sizeof d), 4);
  EXPECT_EQ(d[3], 0xef);
  EXPECT_EQ(str_hex_decode_loose("dx", 2, d, sizeof d), -1);
  size_t cnt = 0;
  EXPECT_TRUE(str_hex_decode_exact("0a0b", 4, d, sizeof d, &cnt));
  EXPECT_EQ(cnt, 2u);
  EXPECT_FALSE(str_hex_decode_exact("0a0", 3, d, sizeof d, &cnt));
  EXPECT_EQ(str_hex_val('F'), 15);
  // The two lookups report a bad digit differently, 255 and -1, so a caller's check can't be moved
  // from one to the other unchanged.
  EXPECT_EQ(str_hex_val('g'), 255);
  EXPECT_EQ(str_hex_val_tab('g'), -1);
}

TEST(Hex, Patterns) {
  uint8_t v[8];
  char m[8];
  EXPECT_EQ(str_hex_pattern_decode("41?42", nullptr, nullptr), 3);
  EXPECT_EQ(str_hex_pattern_decode("41?42", v, m), 3);
  // The mask has one character per byte, '_' for a fixed value and '?' for any value. "41?42"
  // gives three entries, and only v[0] and v[2] are meaningful.
  EXPECT_STREQ(m, "_?_");
  EXPECT_EQ(v[0], 0x41);
  EXPECT_EQ(v[2], 0x42);
  // A single '?' stands for a whole byte, so it can't replace half of one.
  EXPECT_EQ(str_hex_pattern_decode("4?1", v, m), -1);
  EXPECT_EQ(str_hex_pattern_decode("41 42", v, m), -1);
  uint8_t *vals = nullptr;
  char *mask = nullptr;
  int count = 0;
  EXPECT_EQ(str_hex_pattern_decode_alloc("??ff", &vals, &count, &mask), 3);
  EXPECT_STREQ(mask, "??_");
  os_free(vals);
  os_free(mask);
}

TEST(Utf, KnownCases) {
  const uint16_t e_acute[] = {0x00E9, 0};
  char out[16];
  EXPECT_STREQ(str_utf16_to_utf8(e_acute, out, sizeof out), "\xC3\xA9");
  // Two bytes of UTF-8 plus the NUL.
  EXPECT_EQ(str_utf16_to_utf8_len(e_acute), 3u);
  // Surrogate pairs decode (GPT names use them).
  const uint16_t smile[] = {0xD83D, 0xDE00, 0};
  EXPECT_STREQ(str_utf16_to_utf8(smile, out, sizeof out), "\xF0\x9F\x98\x80");
  uint16_t units[8];
  // The capacity is in bytes, not in 16-bit units; the length checked below is too: two units and
  // the terminator make 6.
  ASSERT_NE(str_utf8_to_utf16("\xF0\x9F\x98\x80", units, sizeof units), nullptr);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  EXPECT_EQ(units[2], 0);
  EXPECT_EQ(str_utf8_to_utf16_len("\xF0\x9F\x98\x80"), 6u);
  // Lone or reversed surrogates are illegal.
  const uint16_t lone_lo[] = {0xDE00, 0};
  const uint16_t lone_hi[] = {0xD83D, 0x0041, 0};
  errno = 0;
  EXPECT_EQ(str_utf16_to_utf8(lone_lo, out, sizeof out), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_STREQ(out, "");
  errno = 0;
  EXPECT_EQ(str_utf16_to_utf8(lone_hi, out, sizeof out), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  // Input ending inside a 3-byte sequence: the count so far, EINVAL.
  const char *in = "ab\xE2\x82";
  size_t left = 4;
  char o[16], *op = o;
  size_t oleft = sizeof o;
  errno = 0;
  // The result counts output bytes: 'a' and 'b' take two each. The two bytes of the unfinished
  // sequence stay in left, so a caller can add the rest and go on.
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &in, &left, &op, &oleft), 4);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(left, 2u);
  // In order: three overlong forms, a surrogate, U+FFFE, a continuation byte without a lead, an
  // impossible lead byte, a five-byte form, and a lead followed by a plain character.
  struct { const char *bytes; } bad[] = {{"\xC0\x80"}, {"\xE0\x80\x80"}, {"\xF0\x80\x80\x80"}, {"\xED\xA0\x80"},
                                         {"\xEF\xBF\xBE"}, {"\x80"}, {"\xFE"}, {"\xF8\x88\x80\x80\x80"}, {"\xC3\x28"}};
  for (auto &b : bad) {
    const char *p = b.bytes;
    size_t l = strlen(p);
    errno = 0;
    EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &p, &l, nullptr, nullptr), -1) << qxtest::to_hex(b.bytes);
    EXPECT_EQ(errno, EILSEQ);
  }
  // Output too small, unknown encoding.
  in = "abc";
  left = 3;
  op = o;
  // Three characters need 6 bytes of UTF-16, and an odd 3 also splits a unit.
  oleft = 3;
  errno = 0;
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &in, &left, &op, &oleft), -1);
  EXPECT_EQ(errno, E2BIG);
  in = "a";
  left = 1;
  EXPECT_EQ(str_utf_convert(STR_UTF8, 7, &in, &left, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  uint16_t w[8] = {'a', 'b', 0};
  const uint16_t c[] = {'c', 'd', 'e', 0};
  // The 5 counts all units of the destination with its NUL, so "ab" takes only "cd" and the 'e' is
  // cut.
  wstr16_cat(w, 5, c);
  EXPECT_EQ(wstr16_len(w), 4u);
  EXPECT_EQ(w[3], 'd');
  EXPECT_EQ(str_iconv_to_utf8("latin1", "x", 1), nullptr);
}

TEST(Utf, MatchesPythonCodecs) {
  // Random code points across all planes (no surrogates, no U+FFFE/U+FFFF).
  std::vector<std::string> utf8;
  // The fixed start value makes the generator produce the same texts on every run, so a failure
  // can be repeated.
  uint32_t x = 99;
  for (int i = 0; i < 300; i++) {
    std::string s;
    int n = i % 12;
    for (int k = 0; k < n; k++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      uint32_t cp;
      // The four ranges match the UTF-8 lengths of one to four bytes. The first starts at 1,
      // because a NUL would end the string.
      switch (x % 4) {
        case 0: cp = 1 + x % 0x7F; break;
        case 1: cp = 0x80 + x % 0x780; break;
        case 2: cp = 0x800 + x % 0xF000; break;
        default: cp = 0x10000 + x % 0x100000; break;
      }
      // Surrogates are not characters, and Python's decoder would reject them.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) cp = 'z';
      char tmp[5];
      uint16_t u[3] = {0};
      if (cp > 0xFFFF) {
        // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D and its lower ten bits
        // 0x200 give 0xDE00.
        u[0] = 0xD800 + ((cp - 0x10000) >> 10);
        u[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
      } else {
        u[0] = cp;
      }
      // The input for Python comes from the library's own encoder, so a wrong sequence shows up
      // there or in the comparison.
      ASSERT_NE(str_utf16_to_utf8(u, tmp, sizeof tmp), nullptr);
      s += tmp;
    }
    utf8.push_back(s);
  }
  auto want16 = py_oracle("    return codecs.encode(codecs.decode(b, 'utf-8'), 'utf-16-le')\n", utf8);
  ASSERT_EQ(want16.size(), utf8.size());
  for (size_t i = 0; i < utf8.size(); i++) {
    char buf[128];
    ASSERT_NE(str_utf8_to_utf16(utf8[i].c_str(), buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf, want16[i].size()), want16[i]);
    // Python's output has no terminator, and the converter needs a 16-bit zero to find the end.
    std::string z = want16[i] + std::string(2, '\0');
    char back[128];
    ASSERT_NE(str_utf16_to_utf8(z.data(), back, sizeof back), nullptr);
    EXPECT_EQ(std::string(back), utf8[i]);
  }
}

}  // namespace
