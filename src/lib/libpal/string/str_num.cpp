// Texts to numbers.
#include "libpal/string/str_num.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"

// Turns texts into integers, sizes, version keys and typed literal values, in separate families
// that differ in how much they accept. The strict parsers trim a bounded copy, demand digits
// throughout and answer 0 with a log line on overflow. The size parser splits off a unit suffix
// and reports a status that its two public forms turn into a value or a return code. The literal
// parser collects digits first, then decides between floating point and integer from the character
// that follows, and hands back a value2 that the str_parse_* wrappers convert. No parsing state is
// kept between calls.
#define NUM_LOG(level, ...) log2_printf(NULL, (level), "pal", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kNumBuf = 4096;

// Bounded, trimmed working copy of a number text. A text too long for the
// buffer comes out empty (the copy logs the overflow).
void trimmed_copy(char (&buf)[kNumBuf], const char *s) {
  if (str_safecopy(buf, sizeof buf, s) != 0) buf[0] = 0;
  str_trim(buf);
}

// A number text quoted in a message comes from outside (query values are
// percent-decoded): its control bytes are escaped so it stays one line.
struct shown {
  char text[kNumBuf];
  // The escaped copy belongs to this object, so text passed to a log call stays valid until that
  // full expression ends.
  explicit shown(const char *s) { str_escape_ctrl_buf(s, text, sizeof text); }
};

bool is_dec(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A character that is no digit gives 99, which is above the bases used here, so digit_in_base
// rejects it without a separate test.
int hex_val(int c) {
  if (is_dec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Signed decimal: accumulate negatively so that the most negative value of
// the type is reachable.
template <typename T>
T signed_parse(const char *s, T min_value) {
  if (s == NULL) s = "";  // callers must pass a text; none reads as empty
  char buf[kNumBuf];
  trimmed_copy(buf, s);
  if (buf[0] == 0) {
    NUM_LOG(LOG2_WARN, "null str [%s]", shown(s).text);
    return 0;
  }
  const char *p = buf;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  for (const char *q = p; *q; q++) {
    if (!is_dec(*q)) {
      NUM_LOG(LOG2_WARN, "illegal char [%s]", shown(buf).text);
      return 0;
    }
  }
  T v = 0;
  for (; *p; p++) {
    int d = *p - '0';
    // Division truncates toward zero, which makes this limit exact. For int32_t with v at
    // -214748364, digit 8 gives a limit of -214748364 and passes, reaching -2147483648; digit 9
    // gives -214748363 and is refused.
    if (v < (min_value + d) / 10) {  // v * 10 - d would pass the minimum
      NUM_LOG(LOG2_ERR, "overflow [%s]", shown(buf).text);
      pl_dump_stack();
      return 0;
    }
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart: "2147483648" without a minus accumulates to
    // INT32_MIN and must be refused before the negation, which would overflow.
    if (v == min_value) {
      NUM_LOG(LOG2_ERR, "overflow [%s]", shown(buf).text);
      pl_dump_stack();
      return 0;
    }
    v = -v;
  }
  return v;
}

// Unsigned decimal or hexadecimal of `bits` width. Decimal values beyond the
// width are refused with "overflow" (a wrapped value would be taken as a real
// one); hexadecimal digits wholly beyond the width are "overlimit" and end the
// walk, keeping the value of the digits after them.
uint64_t unsigned_parse(const char *s, unsigned bits, bool hex) {
  pl_assert(s!=NULL);  // spelled as the check message reads
  char buf[kNumBuf];
  trimmed_copy(buf, s);
  // The class test is true for an empty text, so emptiness needs its own check after it. Signs and
  // a "0x" prefix fail the test and are refused.
  if (!str_check_class(buf, hex ? STR_CLASS_XDIGIT : STR_CLASS_DIGIT)) {
    NUM_LOG(LOG2_WARN, "illegal char [%s]", shown(buf).text);
    return 0;
  }
  if (buf[0] == 0) {
    NUM_LOG(LOG2_WARN, "null str [%s]", shown(s).text);
    return 0;
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t max = bits == 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1;
  size_t n = strlen(buf);
  uint64_t sum = 0;
  if (hex) {
    // Walks from the last digit, so k is the digit's place. For 8 bits, "1ff" sets 0xff from the
    // two low digits, then stops at the 1 and returns 0xff.
    for (size_t k = 0; k < n; k++) {
      int d = hex_val(buf[n - 1 - k]);
      // Zeros are passed over before the width test, so leading zeros of any number do not count
      // as beyond the limit.
      if (d == 0) continue;
      if (k >= bits / 4) {
        NUM_LOG(LOG2_ERR, "overlimit [%s]", shown(buf).text);
        pl_dump_stack();
        break;
      }
      sum |= (uint64_t)d << (4 * k);
    }
    return sum;
  }
  // Decimal: most significant digit first, with exact overflow checks.
  for (size_t i = 0; i < n; i++) {
    uint64_t t;
    // The builtins catch a wrap of 64 bits and the comparison catches narrower widths: for 8 bits,
    // "256" goes from 25 to 256, which is above 255, and gives 0.
    if (__builtin_mul_overflow(sum, (uint64_t)10, &t) || __builtin_add_overflow(t, (uint64_t)(buf[i] - '0'), &t) ||
        t > max) {
      NUM_LOG(LOG2_ERR, "overflow [%s]", shown(buf).text);
      pl_dump_stack();
      return 0;
    }
    sum = t;
  }
  return sum;
}

}  // namespace

int32_t str_atoi(const char *s) { return signed_parse<int32_t>(s, INT32_MIN); }
int64_t str_atoll(const char *s) { return signed_parse<int64_t>(s, INT64_MIN); }
uint64_t str_ato64u(const char *s) { return unsigned_parse(s, 64, false); }
// The cast loses nothing, since unsigned_parse has already held the value to the given width; the
// same goes for the narrower forms below.
uint32_t str_ato32u(const char *s) { return (uint32_t)unsigned_parse(s, 32, false); }
uint16_t str_ato16u(const char *s) { return (uint16_t)unsigned_parse(s, 16, false); }
uint8_t str_ato8u(const char *s) { return (uint8_t)unsigned_parse(s, 8, false); }
uint64_t str_ato64x(const char *s) { return unsigned_parse(s, 64, true); }
uint32_t str_ato32x(const char *s) { return (uint32_t)unsigned_parse(s, 32, true); }
uint16_t str_ato16x(const char *s) { return (uint16_t)unsigned_parse(s, 16, true); }
uint8_t str_ato8x(const char *s) { return (uint8_t)unsigned_parse(s, 8, true); }

bool str_check_class(const char *text, int flags) {
  if (text == NULL) return false;
  // Flags may be combined, and a character passes when one of the chosen classes holds it.
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    bool ok = ((flags & STR_CLASS_ALPHA) && is_alpha(*p)) || ((flags & STR_CLASS_DIGIT) && is_dec(*p)) ||
              ((flags & STR_CLASS_XDIGIT) && is_hex(*p));
    if (!ok) return false;
  }
  return true;
}

// ---- sizes ----

const str_size_unit g_str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
    {"", 0},
};

namespace {

// Refusal and overflow are kept apart because the callers log overflow but stay silent on a
// refusal. In both cases the output remains 0.
enum size_status { SIZE_OK, SIZE_REFUSED, SIZE_OVERFLOW };

// Reads the number part both as a double and, where it is plain digits, as an exact integer, then
// multiplies by each suffix unit in turn. "1.5k" takes the double path and gives 1536; "2kw" stays
// exact and gives 2 x 1024 x 2 = 4096.
size_status size_parse(const char *s, const str_size_unit *table, uint64_t *out) {
  *out = 0;
  // strtod would skip leading blanks and take a sign, so both are refused first. The empty test
  // has to precede strchr, which also matches the terminator.
  if (s == NULL || s[0] == 0 || strchr("+- \t\n\v\f\r", s[0])) return SIZE_REFUSED;
  size_t len = strlen(s);
  // This limit is what lets the number part and its terminator fit in num.
  if (len > 256) return SIZE_REFUSED;
  // At most two letters may end the text. This also turns away "inf" and "nan", which strtod would
  // accept.
  if (len >= 3 && is_alpha(s[len - 1]) && is_alpha(s[len - 2]) && is_alpha(s[len - 3])) return SIZE_REFUSED;
  size_t sfx = 0;
  while (sfx < 2 && sfx < len && is_alpha(s[len - 1 - sfx])) sfx++;
  char num[260];
  memcpy(num, s, len - sfx);
  num[len - sfx] = 0;
  const char *suffix = s + len - sfx;

  // strtod finds where the number ends; a run of plain decimal digits is then
  // read exactly, since a double loses integers above 2^53.
  char *end = NULL;
  errno = 0;
  double d = strtod(num, &end);
  bool exact = end != num;
  // A point, an exponent or another non-digit inside what strtod consumed switches to the double
  // result, so "1e3" is not read as an integer.
  for (const char *p = num; p < end; p++) exact = exact && is_dec(*p);
  uint64_t iv = 0;
  bool int_over = false;
  if (exact) {
    for (const char *p = num; p < end; p++) {
      if (__builtin_mul_overflow(iv, (uint64_t)10, &iv) || __builtin_add_overflow(iv, (uint64_t)(*p - '0'), &iv)) {
        int_over = true;
        break;
      }
    }
  }
  while (*suffix) {
    // The first row that is a prefix of the remaining suffix wins, so the table must list longer
    // suffixes before their own prefixes: with "k" ahead of "kB", "kB" would be read as "k" and
    // then "b".
    const str_size_unit *row = table;
    for (; row->suffix[0]; row++) {
      size_t rl = strlen(row->suffix);
      if (strncasecmp(suffix, row->suffix, rl) == 0) break;
    }
    if (row->suffix[0] == 0) return SIZE_REFUSED;
    // Overflow is remembered while the walk goes on, so an unknown suffix is still reported as
    // refused even after the number has overflowed.
    if (exact && !int_over) {
      if (__builtin_mul_overflow(iv, row->mul, &iv)) int_over = true;
    }
    d *= (double)row->mul;
    suffix += strlen(row->suffix);
  }
  if (exact) {
    if (int_over) return SIZE_OVERFLOW;
    *out = iv;
    return SIZE_OK;
  }
  if (isnan(d) || d < 0) return SIZE_REFUSED;
  // The constant is 2^64. Converting a double that large, or infinity, to uint64_t is undefined,
  // so it must be caught before the cast.
  if (d >= 18446744073709551616.0) return SIZE_OVERFLOW;
  *out = d >= 9223372036854775808.0 ? (uint64_t)(d - 9223372036854775808.0) + (UINT64_C(1) << 63) : (uint64_t)d;
  return SIZE_OK;
}

}  // namespace

uint64_t str_atosize_imp(const char *s, const str_size_unit *table) {
  uint64_t v;
  // v is set whatever the status, because size_parse zeroes its output first; a refused text
  // therefore returns 0 here.
  if (size_parse(s, table, &v) == SIZE_OVERFLOW) {
    NUM_LOG(LOG2_ERR, "overflow [%s]", shown(s ? s : "").text);
    pl_dump_stack();
  }
  return v;
}

uint64_t str_atosize(const char *s) { return str_atosize_imp(s, g_str_size_units); }

// out must not be null: size_parse writes to it before looking at the text.
int str_atosize_chk(const char *s, uint64_t *out) {
  size_status st = size_parse(s, g_str_size_units, out);
  if (st == SIZE_OVERFLOW) {
    NUM_LOG(LOG2_ERR, "overflow [%s]", shown(s ? s : "").text);
    pl_dump_stack();
  }
  return st == SIZE_OK ? 0 : -1;
}

// ---- versions ----

uint64_t str_version_to_u64(const char *s) {
  if (s == NULL) return 0;
  str_vector vec;
  str_vector_init(&vec, 0);
  int count = str_split(s, ".", &vec);
  uint64_t v = 0;
  // One to four fields are taken and the first must be nonzero, so "0.9" gives 0. "1.2.3" puts 1
  // at bit 48, 2 at bit 32 and 3 at bit 16.
  if (count >= 1 && count <= 4 && str_atoi(vec.items[0]) != 0) {
    for (int i = 0; i < count; i++) v |= (uint64_t)(uint32_t)str_atoi(vec.items[i]) << (48 - 16 * i);
  }
  str_vector_exit(&vec);
  return v;
}

// Missing fields count as zero, so "1.2" equals "1.2.0", and fields compare as numbers, so "1.10"
// is above "1.9". A text that gives 0 ranks below a valid version rather than raising an error.
int str_version_cmp(const char *a, const char *b) {
  uint64_t x = str_version_to_u64(a), y = str_version_to_u64(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

// ---- C-style number literals ----

namespace {

struct literal {
  const char *text;
  bool log;
  bool failed = false;

  // Logs the first failure and then just keeps the flag. It does not leave the parser, so each
  // caller must return err itself; fmt needs exactly one %s.
  void fail(const char *fmt) {
    if (!failed && log) {
      NUM_LOG(LOG2_ERR, fmt, shown(text ? text : "").text);
      pl_dump_stack();
    }
    failed = true;
  }
};

// The terminator gives -1 too, which is what ends the digit loops at the end of the text.
int digit_in_base(int c, int base) {
  int v = hex_val(c);
  return v < base ? v : -1;
}

}  // namespace

value2 str_parse_all_number_s(const char *text, int base, bool log) {
  value2 err{};
  // The error result is a U64 zero, while a literal "0" comes back as I32, so the type tells them
  // apart.
  err.type = VALUE_TYPE_U64;
  if (text == NULL) return err;
  char buf[8192];
  if (str_safecopy(buf, sizeof buf, text) != 0) return err;
  str_trim(buf);
  literal L{buf, log};
  const char *p = buf;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    p++;
  }
  if (base == 0) base = 10;  // "0x", "0b" and the octal "0" are read below
  // A prefix counts only when it agrees with the requested base. In base 16, "0b1" is therefore
  // not binary but the hexadecimal digits 0, b, 1, giving 0xb1.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (base == 10 || base == 16)) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (base == 10 || base == 2)) {
    base = 2;
    p += 2;
  }

  char digits[1024];
  size_t nd = 0;
  // Moves the run of digits at p into digits and leaves p on the first character that is not one;
  // that character decides which kind of literal follows.
  auto collect = [&](int b) -> bool {
    while (digit_in_base(*p, b) >= 0) {
      if (nd >= sizeof digits - 1) {
        L.fail("[%s] number too long\n");
        return false;
      }
      digits[nd++] = *p++;
    }
    digits[nd] = 0;
    return true;
  };
  if (!collect(base)) return err;

  value2 v{};
  // Tested before the octal rule, so "08.5" is 8.5. An exponent without a point needs digits
  // before it, while ".5" may start with the point.
  if (base == 10 && (*p == '.' || ((*p == 'e' || *p == 'E') && nd > 0))) {
    // Decimal floating point: digits, optional fraction, optional exponent.
    char f[1100];
    size_t fl = 0;
    memcpy(f, digits, nd);
    fl = nd;
    if (*p == '.') {
      f[fl++] = *p++;
      while (is_dec(*p)) {
        if (fl >= 1023) {
          L.fail("[%s] number too long\n");
          return err;
        }
        f[fl++] = *p++;
      }
    }
    if (*p == 'e' || *p == 'E') {
      f[fl++] = *p++;
      if (*p == '+' || *p == '-') f[fl++] = *p++;
      if (!is_dec(*p)) {
        L.fail("[%s] exponent digits\n");
        return err;
      }
      while (is_dec(*p)) {
        // The exponent gets a higher limit than the mantissa, so a long mantissa still leaves room
        // for it, and f still has space for its terminator.
        if (fl >= 1090) {
          L.fail("[%s] number too long\n");
          return err;
        }
        f[fl++] = *p++;
      }
    }
    f[fl] = 0;
    v.type = VALUE_TYPE_DOUBLE;
    v.d = strtod(f, NULL);
  } else if ((base == 16 || base == 2) && (*p == '.' || *p == 'p' || *p == 'P')) {
    // Hexadecimal or binary floating point: mantissa x 2^(exp - fraction bits).
    const int bits = base == 16 ? 4 : 1;
    uint64_t mant = 0;
    long exp_adj = 0;
    auto add_digit = [&](int dv, bool fraction) {
      // When the top digit place is occupied, further digits are cut off, not rounded. A dropped
      // integer digit raises the exponent to keep the magnitude; a dropped fraction digit needs no
      // change.
      if (mant >> (64 - bits)) {  // no room: drop the digit, keep the scale
        if (!fraction) exp_adj += bits;
        return;
      }
      mant = (mant << bits) | (uint64_t)dv;
      if (fraction) exp_adj -= bits;
    };
    for (size_t i = 0; i < nd; i++) add_digit(hex_val(digits[i]), false);
    if (*p == '.') {
      p++;
      // Accepts hexadecimal digits even in base 2, so that "0b1.2" is reported as an invalid digit
      // rather than as a missing exponent.
      while (is_hex(*p)) {
        int dv = digit_in_base(*p, base);
        if (dv < 0) {
          L.fail("[%s] invalid digit\n");
          return err;
        }
        add_digit(dv, true);
        p++;
      }
    }
    // The exponent is required in this form, so "0x1.8" is refused.
    if (*p != 'p' && *p != 'P') {
      L.fail("[%s] exponent\n");
      return err;
    }
    p++;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    if (!is_dec(*p)) {
      L.fail("[%s] exponent digits\n");
      return err;
    }
    long e = 0;
    while (is_dec(*p)) {
      // Further digits are consumed but no longer added, which keeps e below 1000000 and the sum
      // below within int.
      if (e < 100000) e = e * 10 + (*p - '0');
      p++;
    }
    v.type = VALUE_TYPE_DOUBLE;
    // "0x1.8p1" has mantissa 0x18 and an adjustment of -4, so the result is 24 x 2^(1 - 4) = 3.
    v.d = ldexp((double)mant, (int)((eneg ? -e : e) + exp_adj));
  } else {
    // Integer: a leading 0 in base 10 is octal, as in C.
    int ib = base;
    // "017" gives 15 and "089" fails on its 8. A lone "0" stays decimal.
    if (base == 10 && nd > 1 && digits[0] == '0') ib = 8;
    uint64_t acc = 0;
    for (size_t i = 0; i < nd; i++) {
      int dv = digit_in_base(digits[i], ib);
      if (dv < 0) {
        L.fail("[%s] invalid digit\n");
        return err;
      }
      if (__builtin_mul_overflow(acc, (uint64_t)ib, &acc) || __builtin_add_overflow(acc, (uint64_t)dv, &acc)) {
        L.fail("[%s] integer constant overflow");
        return err;
      }
    }
    // Picks the first type in this order that holds the magnitude: 2147483647 is I32 and
    // 2147483648 is U32. The sign is not yet counted.
    int type = acc <= 0x7fffffffu ? VALUE_TYPE_I32
               : acc <= 0xffffffffu ? VALUE_TYPE_U32
               : acc <= (uint64_t)INT64_MAX ? VALUE_TYPE_I64
                                             : VALUE_TYPE_U64;
    int nu = 0, nl = 0;
    // Suffix letters may come in either order: "5ull" goes from I32 to U32 to U64, and "5llu" goes
    // through I64 to U64. A single l leaves the type as it is.
    for (;; p++) {
      if (*p == 'u' || *p == 'U') {
        if (++nu > 1) {
          L.fail("[%s] invalid suffix\n");
          return err;
        }
        if (type == VALUE_TYPE_I32) type = VALUE_TYPE_U32;
        else if (type == VALUE_TYPE_I64) type = VALUE_TYPE_U64;
      } else if (*p == 'l' || *p == 'L') {
        if (++nl > 2) {
          L.fail("[%s] invalid suffix\n");
          return err;
        }
        if (nl == 2) {
          if (type == VALUE_TYPE_I32) type = VALUE_TYPE_I64;
          else if (type == VALUE_TYPE_U32) type = VALUE_TYPE_U64;
        }
      } else {
        break;  // any other character ends the literal
      }
    }
    v.type = type;
    if (type == VALUE_TYPE_I32 || type == VALUE_TYPE_U32) v.u32 = (uint32_t)acc;
    else v.u64 = acc;
  }
  // The negation stands before the log test so that it also happens when logging is off. On -2 the
  // value is still returned as value2_minus left it.
  if (neg && value2_minus(&v) == -2 && log) NUM_LOG(LOG2_ERR, "overflow [%s]", shown(buf).text);
  return v;
}

// Base 10 still honours prefixes, so "0x10" gives 16 and "010" gives 8. Errors are silent and
// yield the zero U64 value.
uint64_t str_parse_u64(const char *text) {
  value2 v = str_parse_all_number_s(text, 10, false);
  return value2_get_u64(&v);
}

int64_t str_parse_i64(const char *text) {
  value2 v = str_parse_all_number_s(text, 10, false);
  return value2_get_i64(&v);
}

double str_parse_double(const char *text) {
  value2 v = str_parse_all_number_s(text, 10, false);
  return value2_get_double(&v);
}

// In base 16 the prefix is optional and a leading 0 does not mean octal: "10" and "0x10" both give
// 16.
uint64_t str_parse_hex_u64(const char *text) {
  value2 v = str_parse_all_number_s(text, 16, false);
  return value2_get_u64(&v);
}
