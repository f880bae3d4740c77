// Number parsers, the size parser (against GNU head -c), versions, number
// literals and typed values.
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/log_capture.h"
#include "support/tool_run.h"
#include "support/skip.h"

using qxtest::LogCapture;

namespace {

// Checks the number, size, version and literal parsers and the value2 conversions, mostly with
// tables of text, expected value and expected log text. check_table runs one parser over such a
// table with a fresh LogCapture per row, so a message count belongs to that row alone. Many
// parsers return 0 on failure just as for a real zero, which is why the log text, or the return
// code of the _chk form, is tested as well. The size parser is also compared with head and dd
// where they are installed. A random test with a fixed seed checks products and round trips.
struct msg_case {
  const char *text;
  long long want;
  const char *msg;  // expected log text, "" for none
};

// Results are widened to long long so that one table type serves all the parsers; a uint64_t with
// all bits set therefore appears as -1 in the tables. A row without a message demands that no "["
// was logged at all, so an unexpected complaint fails the row too.
template <typename F>
void check_table(const char *name, F fn, std::initializer_list<msg_case> cases) {
  for (auto &c : cases) {
    LogCapture log;
    EXPECT_EQ((long long)fn(c.text), c.want) << name << "(\"" << c.text << "\")";
    if (c.msg[0]) EXPECT_EQ(log.count(c.msg), 1) << name << "(\"" << c.text << "\")\n" << log.all();
    else EXPECT_EQ(log.count("["), 0) << name << "(\"" << c.text << "\")\n" << log.all();
  }
}

}  // namespace

TEST(StrNum, SignedDecimal) {
  // Both limits are accepted and one step beyond either gives 0 with a message, not a clamped
  // value. Blanks around the number are skipped, and text of blanks alone counts as empty.
  check_table("str_atoi", str_atoi,
              {{" 42 ", 42, ""},
               {"+7", 7, ""},
               {"-0", 0, ""},
               {"4x2", 0, "illegal char [4x2]"},
               {"", 0, "null str []"},
               {"   ", 0, "null str [   ]"},
               {"-", 0, ""},
               {"-2147483648", INT32_MIN, ""},
               {"2147483647", INT32_MAX, ""},
               {"2147483648", 0, "overflow [2147483648]"},
               {"-2147483649", 0, "overflow [-2147483649]"},
               {"99999999999999999999", 0, "overflow"}});
  // The negative limit is one larger in magnitude than the positive one, so 9223372036854775808 is
  // accepted only with the minus sign.
  check_table("str_atoll", str_atoll,
              {{"9223372036854775807", INT64_MAX, ""},
               {"9223372036854775808", 0, "overflow [9223372036854775808]"},
               {"-9223372036854775808", INT64_MIN, ""},
               {"-9223372036854775809", 0, "overflow"},
               {"12 3", 0, "illegal char [12 3]"}});
}

TEST(StrNum, UnsignedDecimalRefusesWhatDoesNotFit) {
  // Overflow is judged by value, not by digit count: a long run of leading zeros before 42 is
  // fine. Either sign is an illegal character here, even "+".
  check_table("str_ato32u", str_ato32u,
              {{"4294967295", 4294967295LL, ""},
               {"4294967296", 0, "overflow [4294967296]"},
               // Would wrap to 1410065408 in 32 bits.
               {"10000000000", 0, "overflow [10000000000]"},
               {"00000000000000000000000000000000000042", 42, ""},
               {"-1", 0, "illegal char [-1]"},
               {"+1", 0, "illegal char [+1]"},
               {"", 0, "null str []"}});
  check_table("str_ato64u", str_ato64u,
              {{"18446744073709551615", -1LL /* all ones */, ""},
               {"18446744073709551616", 0, "overflow"},
               {"100000000000000000000", 0, "overflow"},
               {" 0 ", 0, ""}});
  check_table("str_ato16u", str_ato16u, {{"65535", 65535, ""}, {"65536", 0, "overflow"}});
  check_table("str_ato8u", str_ato8u, {{"255", 255, ""}, {"256", 0, "overflow"}, {"1000", 0, "overflow"}});
}

TEST(StrNum, Hexadecimal) {
  // Too many significant digits are logged as "overlimit", and the result matches the low bits:
  // 1ff leaves ff, and 1 followed by sixteen zeros leaves 0 in 64 bits. Do not expect 0 as in the
  // decimal parsers.
  check_table("str_ato8x", str_ato8x,
              {{"ff", 255, ""},
               {"FF", 255, ""},
               {"1ff", 255, "overlimit [1ff]"},
               {"0x1", 0, "illegal char [0x1]"},
               {"0001", 1, ""}});
  check_table("str_ato32x", str_ato32x, {{"DeadBeef", 0xdeadbeefLL, ""}, {"000000000000ffffffff", 0xffffffffLL, ""}});
  check_table("str_ato64x", str_ato64x,
              {{"ffffffffffffffff", -1LL, ""}, {"10000000000000000", 0, "overlimit"}, {"g", 0, "illegal char"}});
  check_table("str_ato16x", str_ato16x, {{"beef", 0xbeef, ""}});
}

TEST(StrNum, SizeSuffixTable) {
  struct {
    const char *text;
    uint64_t want;
  } cases[] = {
      {"512", 512},          {"1k", 1024},           {"1kB", 1000},        {"1KB", 1000},
      {"1K", 1024},          {"1B", 512},            {"1b", 512},          {"1c", 1},
      {"1w", 2},             {"1.5M", 1572864},      {"1.5k", 1536},       {"1kk", 1048576},
      {"10MB", 10000000},    {"1mb", 1000000},       {"1m", 1048576},      {"2b", 1024},
      {"4G", 4294967296ULL}, {"1GD", 1000000000},    {"1kD", 1000},        {"1TB", 1000000000000ULL},
      {"1T", 1ULL << 40},    {"1PB", 1000000000000000ULL}, {"1P", 1ULL << 50}, {"2e3", 2000},
      {"-1", 0},             {" 1", 0},              {"+1", 0},            {"10x", 0},
      {"1KiB", 0},           {"1k ", 1},             {"", 0},              {"k", 0},
      {"0", 0},              {"16E", 0},
      // Exact above 2^53, where a double would round.
      {"9007199254740993", 9007199254740993ULL},
      {"18446744073709551615", UINT64_MAX},
      {"16P", 1ULL << 54},
  };
  // A bare k is 1024 but kB is 1000, and the same holds for the larger units. Fractions are
  // applied before the result becomes whole, so 1.5M is 1.5 * 1048576 = 1572864. Repeated suffixes
  // multiply: 1kk is 1024 * 1024.
  for (auto &c : cases) EXPECT_EQ(str_atosize(c.text), c.want) << c.text;
  EXPECT_EQ(str_atosize(NULL), 0u);
  EXPECT_EQ(str_atosize(std::string(257, '1').c_str()), 0u);
}

TEST(StrNum, SizeOverflowIsAClearFailure) {
  // The first three are exactly one past the largest value: 16384P is 2^14 * 2^50 and 17179869184G
  // is 2^34 * 2^30, both 2^64. A wrapping product would give 0 without any error.
  for (const char *t : {"18446744073709551616", "16384P", "17179869184G", "1e20", "99999999999999999999k",
                        "1e400"}) {
    LogCapture log;
    // Starts non-zero so that the check below proves the failure path clears the output.
    uint64_t v = 7;
    EXPECT_EQ(str_atosize_chk(t, &v), -1) << t;
    EXPECT_EQ(v, 0u) << t;
    EXPECT_EQ(log.count("overflow ["), 1) << t << "\n" << log.all();
    EXPECT_EQ(str_atosize(t), 0u) << t;
  }
  uint64_t v = 0;
  // Return code 0 marks a valid zero, which str_atosize alone cannot tell from a failure.
  EXPECT_EQ(str_atosize_chk("0", &v), 0);
  EXPECT_EQ(str_atosize_chk("2M", &v), 0);
  EXPECT_EQ(v, 2097152u);
  EXPECT_EQ(str_atosize_chk("10x", &v), -1);
  EXPECT_EQ(v, 0u);
}

TEST(StrNum, SizeCustomTable) {
  static const str_size_unit t[] = {{"s", 512}, {"", 0}};
  // With a caller's table only its own suffixes count: 3 * 512 = 1536, while k is unknown here and
  // gives 0.
  EXPECT_EQ(str_atosize_imp("3s", t), 1536u);
  EXPECT_EQ(str_atosize_imp("3k", t), 0u);
}

// The suffixes that GNU coreutils shares must mean the same bytes: ask head -c.
TEST(StrNum, SizeAgreesWithHeadC) {
  if (!qxtest::have_tool("head")) QX_SKIP() << "head not installed";
  for (const char *t : {"1K", "1M", "1kB", "1MB", "1G", "1b", "3k", "7KB", "2MB", "1GB", "3M"}) {
    int st = -1;
    // head applies its own reading of the suffix and wc counts the bytes that come out, so the
    // expected number does not come from this library.
    std::string out = qxtest::run_capture(std::string("head -c ") + t + " /dev/zero | wc -c", &st);
    ASSERT_EQ(st, 0) << t;
    EXPECT_EQ(str_atosize(t), std::stoull(out)) << t;
  }
}

// The dd-only suffixes c and w, and the same shared ones, against GNU dd.
TEST(StrNum, SizeAgreesWithDd) {
  if (!qxtest::have_tool("dd")) QX_SKIP() << "dd not installed";
  for (const char *t : {"5c", "3w", "2b", "1kB", "1k", "1K", "2MB"}) {
    int st = -1;
    // One block of size bs makes the byte count equal to the suffix value. dd prints its
    // statistics on stderr, which is dropped.
    std::string out = qxtest::run_capture(std::string("dd if=/dev/zero bs=") + t + " count=1 2>/dev/null | wc -c", &st);
    ASSERT_EQ(st, 0) << t;
    EXPECT_EQ(str_atosize(t), std::stoull(out)) << t;
  }
}

TEST(StrNum, Versions) {
  // Parts compare as numbers: 10 is above 9, although as text "1.10" sorts before "1.9". A missing
  // part counts as 0.
  EXPECT_EQ(str_version_cmp("1.10", "1.9"), 1);
  EXPECT_EQ(str_version_cmp("1.9", "1.10"), -1);
  EXPECT_EQ(str_version_cmp("1.0", "1"), 0);
  // Each part fills 16 bits with the first part highest, so packed versions compare as integers.
  // With three parts the lowest 16 bits stay 0.
  EXPECT_EQ(str_version_to_u64("1.2.3.4"), 0x0001000200030004ULL);
  EXPECT_EQ(str_version_to_u64("1.7.7"), 0x0001000700070000ULL);
  LogCapture log;
  EXPECT_EQ(str_version_to_u64("0.9"), 0u);
  EXPECT_EQ(str_version_to_u64("1.2.3.4.5"), 0u);
  EXPECT_EQ(str_version_to_u64(""), 0u);
}

TEST(StrNum, CharacterClasses) {
  EXPECT_TRUE(str_check_class("1F", STR_CLASS_XDIGIT));
  EXPECT_FALSE(str_check_class("1G", STR_CLASS_XDIGIT));
  // Empty text passes, as it has no character outside the class; callers that need content must
  // check for it separately.
  EXPECT_TRUE(str_check_class("", STR_CLASS_ALPHA));
  EXPECT_TRUE(str_check_class("ab12", STR_CLASS_ALPHA | STR_CLASS_DIGIT));
  EXPECT_FALSE(str_check_class("ab12", STR_CLASS_ALPHA));
  // This byte is negative where char is signed, so the class lookup must cope with values above
  // ASCII.
  EXPECT_FALSE(str_check_class("\xe9", STR_CLASS_ALPHA));
}

TEST(NumberLiteral, IntegerTypesAndSuffixes) {
  // Without a suffix the type grows with the value: 42 gives 8, 4294967295 gives 10, 4294967296
  // gives 12 and the 64-bit maximum gives 14. Malformed literals give type 14 with value 0, so the
  // type alone does not reveal an error. A leading 0 means octal even when base 10 is passed:
  // "010" is 8 and "019" is an error.
  struct {
    const char *text;
    int base;
    int type;
    uint64_t bits;
  } cases[] = {
      {"42", 0, 8, 42},
      {"4294967295", 0, 10, 4294967295u},
      {"4294967296", 0, 12, 4294967296u},
      {"18446744073709551615", 0, 14, UINT64_MAX},
      {"42ull", 0, 14, 42},
      {"42LLU", 0, 14, 42},
      {"42u", 0, 10, 42},
      {"42l", 0, 8, 42},
      {"42ll", 0, 12, 42},
      {"42lll", 0, 14, 0},
      {"42uu", 0, 14, 0},
      {"-5", 0, 8, (uint64_t)(uint32_t)-5},
      {"010", 10, 8, 8},
      {"019", 10, 14, 0},
      {"0b101", 0, 8, 5},
      {"0x1F", 0, 8, 31},
      {"12abc", 10, 8, 12},
      {"  7  ", 0, 8, 7},
      {"18446744073709551616", 0, 14, 0},  // overflow is an error, not a wrapped value
  };
  for (auto &c : cases) {
    LogCapture log;
    value2 v = str_parse_all_number_s(c.text, c.base, true);
    EXPECT_EQ(v.type, c.type) << c.text;
    // Types 8 and 10 are read through the 32-bit member, so -5 compares as 4294967291 and not as a
    // sign-extended 64-bit value.
    uint64_t bits = (v.type == 8 || v.type == 10) ? v.u32 : v.u64;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
}

TEST(NumberLiteral, FloatsAndMessages) {
  struct {
    const char *text;
    double want;
  } cases[] = {{"0x1p4", 16.0}, {"0x1.8p1", 3.0}, {"1e3", 1000.0}, {"1.5", 1.5},
               {".25", 0.25},   {"2.5e-1", 0.25}, {"-0.5", -0.5}, {"0b1.1p0", 1.5}};
  // With a p exponent the fraction is read in the literal's own base and scaled by a power of two:
  // 0x1.8p1 is 1.5 * 2 = 3, and 0b1.1p0 is 1.5.
  for (auto &c : cases) {
    value2 v = str_parse_all_number_s(c.text, 0, true);
    EXPECT_EQ(v.type, VALUE_TYPE_DOUBLE) << c.text;
    EXPECT_DOUBLE_EQ(v.d, c.want) << c.text;
  }
  {
    LogCapture log;
    value2 v = str_parse_all_number_s("1e", 10, true);
    EXPECT_EQ(v.type, 14);
    EXPECT_EQ(v.u64, 0u);
    EXPECT_EQ(log.count("[1e] exponent digits"), 1) << log.all();
    EXPECT_GE(log.count("no stack info"), 1);
  }
  {
    LogCapture log;
    // The last argument switches the messages; with false, the same bad literals must leave the
    // log empty.
    str_parse_all_number_s("1e", 10, false);
    str_parse_all_number_s("0x1.8", 0, false);
    EXPECT_EQ(log.all(), "");
  }
  {
    LogCapture log;
    // A hexadecimal fraction needs a p exponent, so "0x1.8" is refused, unlike the decimal "1.5".
    str_parse_all_number_s("0x1.8", 0, true);
    EXPECT_EQ(log.count("[0x1.8] exponent"), 1) << log.all();
    str_parse_all_number_s(std::string(1100, '1').c_str(), 10, true);
    EXPECT_EQ(log.count("number too long"), 1) << log.all();
  }
}

TEST(NumberLiteral, ConvenienceParsers) {
  EXPECT_EQ(str_parse_hex_u64("ff"), 255u);
  EXPECT_EQ(str_parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(str_parse_i64("-12"), -12);
  EXPECT_DOUBLE_EQ(str_parse_double("2.5"), 2.5);
  EXPECT_EQ(str_parse_u64("bad"), 0u);
}

TEST(Value2, Conversions) {
  value2 v{};
  v.type = VALUE_TYPE_DOUBLE;
  // Above the int64_t maximum but below 2^64, so a conversion by way of int64_t could not hold it.
  v.d = 1.8e19;
  EXPECT_EQ(value2_get_u64(&v), 18000000000000000000ULL);
  // Conversion truncates toward zero: -3.7 becomes -3, not -4.
  v.d = -3.7;
  EXPECT_EQ(value2_get_i64(&v), -3);
  v.type = VALUE_TYPE_I32;
  v.i32 = -1;
  // A negative I32 is sign-extended to 64 bits, while the U32 below with the same bits is
  // zero-extended.
  EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
  v.type = VALUE_TYPE_U32;
  v.u32 = 0xffffffffu;
  EXPECT_EQ(value2_get_u64(&v), 0xffffffffu);
  v.type = VALUE_TYPE_U64;
  v.u64 = 1ULL << 63;
  EXPECT_DOUBLE_EQ(value2_get_double(&v), 9223372036854775808.0);
  {
    LogCapture log;
    // The getters do not support this type: each returns all ones or -1 and logs once, hence three
    // messages.
    v.type = VALUE_TYPE_INT;
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_EQ(value2_get_i64(&v), -1);
    EXPECT_EQ(value2_get_double(&v), -1.0);
    EXPECT_EQ(log.count("unsupport type=22"), 3) << log.all();
  }
}

TEST(Value2, MinusAndStrings) {
  value2 v{};
  v.type = VALUE_TYPE_I32;
  v.i32 = 5;
  EXPECT_EQ(value2_minus(&v), 0);
  EXPECT_EQ(v.i32, -5);
  // The value is already negative here, which is reported as -2. In the double case below, -2
  // comes back even though the sign was flipped to 1.5.
  EXPECT_EQ(value2_minus(&v), -2);
  v.type = VALUE_TYPE_U32;
  v.u32 = 1;
  // Unsigned negation wraps modulo 2^32: 1 becomes 0xffffffff, and this counts as success.
  EXPECT_EQ(value2_minus(&v), 0);
  EXPECT_EQ(v.u32, 0xffffffffu);
  v.type = VALUE_TYPE_DOUBLE;
  v.d = -1.5;
  EXPECT_EQ(value2_minus(&v), -2);
  EXPECT_EQ(v.d, 1.5);

  v.type = VALUE_TYPE_INT;
  EXPECT_EQ(value2_set_str(&v, " 123 "), 0);
  char buf[16];
  EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "123");
  int target = 0;
  v.type = VALUE_TYPE_INT_P;
  // The pointer type stores through pi, so target must stay alive as long as v is written this
  // way.
  v.pi = &target;
  EXPECT_EQ(value2_set_str(&v, "-9"), 0);
  EXPECT_EQ(target, -9);
  LogCapture log;
  v.type = VALUE_TYPE_U64;
  EXPECT_EQ(value2_set_str(&v, "1"), -1);
  EXPECT_EQ(value2_minus(&v), 0);
  v.type = VALUE_TYPE_STRING;
  EXPECT_EQ(value2_minus(&v), -1);
  // One message comes from setting text on a U64 and one from negating a string; negating the U64
  // logs none.
  EXPECT_EQ(log.count("unsupport type="), 2);
}

// Random values with random suffixes: exact products, overflow refused, and
// the strict parsers give back what was printed.
TEST(StrNum, RandomRoundTrips) {
  std::mt19937_64 rng(5);
  LogCapture quiet;
  for (int i = 0; i < 20000; i++) {
    // Shifting by 0 to 63 bits spreads the values over all magnitudes, so small numbers turn up as
    // well as huge ones.
    uint64_t v = rng() >> (rng() % 64);
    EXPECT_EQ(str_ato64u(std::to_string(v).c_str()), v);
    int64_t sv = (int64_t)rng() >> (rng() % 64);
    EXPECT_EQ(str_atoll(std::to_string(sv).c_str()), sv);
    EXPECT_EQ(str_ato32u(std::to_string(v).c_str()), v <= UINT32_MAX ? v : 0u) << v;
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)v);
    EXPECT_EQ(str_ato64x(hex), v);
    value2 lit = str_parse_all_number_s(std::to_string(v).c_str(), 10, false);
    EXPECT_EQ(value2_get_u64(&lit), v);

    // The index range must stay within the table; units past the first 19 would not be drawn.
    const str_size_unit &u = g_str_size_units[rng() % 19];
    std::string text = std::to_string(v) + u.suffix;
    uint64_t got = 1, want;
    // Supplies the exact product, or reports that it wraps. In that case want holds the wrapped
    // value and must not be compared.
    bool over = __builtin_mul_overflow(v, u.mul, &want);
    EXPECT_EQ(str_atosize_chk(text.c_str(), &got), over ? -1 : 0) << text;
    EXPECT_EQ(got, over ? 0 : want) << text;
  }
}

TEST(StrNumDeathTest, UnsignedParsersStopOnNone) {
  // The threadsafe style runs the test binary anew for the death test instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(str_ato32u(NULL), "expr\\[s!=NULL\\]: assert failed");
  EXPECT_EQ(str_atoi(NULL), 0);  // the signed ones read none as empty
}
