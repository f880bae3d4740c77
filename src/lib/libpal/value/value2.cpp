// Typed scalar values.
#include "libpal/value/value2.h"

#include <math.h>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Both powers are exact as doubles, while INT64_MAX and UINT64_MAX are not and would round up to
// them.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// func is the caller's name, so the log shows which accessor met the type; the line number is this
// helper's own.
void unsupported(int type, const char *func) {
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "unsupport type=%d\n", type);
  pl_dump_stack();
}

// Doubles outside the target range would be undefined behaviour in a plain
// cast: they saturate instead.
uint64_t double_to_u64(double d) {
  if (isnan(d)) return 0;
  if (d >= kTwo64) return UINT64_MAX;
  // Doubles in this range are multiples of 2048, so subtracting 2^63 is exact and the rest fits a
  // signed cast.
  if (d >= kTwo63) return (uint64_t)(d - kTwo63) + (UINT64_C(1) << 63);
  if (d <= -kTwo63) return (uint64_t)INT64_MIN;
  // Going through int64_t keeps negatives defined and wraps them: -1.5 becomes -1, then
  // UINT64_MAX.
  return (uint64_t)(int64_t)d;
}

int64_t double_to_i64(double d) {
  if (isnan(d)) return 0;
  if (d >= kTwo63) return INT64_MAX;
  // Strictly below, because -2^63 itself fits int64_t, whereas 2^63 above does not.
  if (d < -kTwo63) return INT64_MIN;
  return (int64_t)d;
}

}  // namespace

uint64_t value2_get_u64(const value2 *v) {
  switch (v->type) {
    // Sign-extended first, so -1 gives UINT64_MAX, which is also the result for an unsupported
    // type; callers can't tell the two apart.
    case VALUE_TYPE_I32: return (uint64_t)(int64_t)v->i32;
    case VALUE_TYPE_U32: return v->u32;
    case VALUE_TYPE_I64:
    case VALUE_TYPE_U64: return v->u64;
    case VALUE_TYPE_DOUBLE: return double_to_u64(v->d);
    default: unsupported(v->type, __func__); return UINT64_MAX;
  }
}

int64_t value2_get_i64(const value2 *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: return v->i32;
    case VALUE_TYPE_U32: return v->u32;
    case VALUE_TYPE_I64:
    // A U64 of 2^63 or more comes back negative, as its bits are reinterpreted rather than
    // saturated like a double.
    case VALUE_TYPE_U64: return v->i64;
    case VALUE_TYPE_DOUBLE: return double_to_i64(v->d);
    default: unsupported(v->type, __func__); return -1;
  }
}

double value2_get_double(const value2 *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: return (double)v->i32;
    case VALUE_TYPE_U32: return (double)v->u32;
    case VALUE_TYPE_I64: return (double)v->i64;
    case VALUE_TYPE_U64: return (double)v->u64;  // the unsigned conversion already adds 2^64 for the top bit
    case VALUE_TYPE_DOUBLE: return v->d;
    default: unsupported(v->type, __func__); return -1.0;
  }
}

// Negates in place. -2 reports that the value was negative before, not a failure: -5 becomes 5 and
// returns -2, while 5 becomes -5 and returns 0. Only -1 means nothing was changed.
int value2_minus(value2 *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: {
      bool neg = v->i32 < 0;
      v->u32 = 0u - v->u32;  // unsigned: INT_MIN stays defined
      return neg ? -2 : 0;
    }
    case VALUE_TYPE_I64: {
      bool neg = v->i64 < 0;
      v->u64 = 0u - v->u64;
      return neg ? -2 : 0;
    }
    // Unsigned values wrap modulo their width: 5 becomes 4294967291.
    case VALUE_TYPE_U32: v->u32 = 0u - v->u32; return 0;
    case VALUE_TYPE_U64: v->u64 = 0u - v->u64; return 0;
    case VALUE_TYPE_DOUBLE: {
      bool neg = v->d < 0;
      v->d = -v->d;
      return neg ? -2 : 0;
    }
    default: unsupported(v->type, __func__); return -1;
  }
}

int value2_set_str(value2 *v, const char *text) {
  switch (v->type) {
    case VALUE_TYPE_INT: v->i = str_atoi(text); return 0;
    // Writes through the pointer, so the caller's own int changes and pi must point to a live one.
    case VALUE_TYPE_INT_P: *v->pi = str_atoi(text); return 0;
    default:
      log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "unsupport type=%d\n", v->type);
      return -1;
  }
}

int value2_get_str(const value2 *v, char *buf, size_t len) {
  switch (v->type) {
    case VALUE_TYPE_INT:
    case VALUE_TYPE_INT_P: {
      int n = str_sprintf_s(buf, len, "%d", v->type == VALUE_TYPE_INT ? v->i : *v->pi);
      // A count equal to len already fails, since the terminating zero needs one more byte.
      return (n < 0 || (size_t)n >= len) ? -1 : 0;
    }
    default:
      log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "unsupport type=%d\n", v->type);
      return -1;
  }
}
