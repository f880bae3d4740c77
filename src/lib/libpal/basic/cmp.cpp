// Comparators and their tables by value type.
#include "libpal/basic/cmp.h"

#include <stdint.h>
#include <string.h>

#include "libpal/os/os_panic.h"
#include "libpal/value/value2.h"

namespace {

// Three-way comparators for strings, numbers and addresses, built from one comparison template and
// two ways of reading an argument: as the value itself, or as the address of the value. The
// descending forms negate the ascending ones. Two selectors at the end map a value type or mode
// bits to one of these functions, and log and dump the stack when nothing fits.
template <typename T>
int three_way(T a, T b) {
  // A plain a - b could overflow or wrap. This yields exactly -1, 0 or 1, which is why callers can
  // negate it directly.
  return (a > b) - (a < b);
}

// Keeps the low bits of the pointer, so an int -5 that was cast to a pointer comes back as -5.
template <typename T>
T by_value(const void *p) {
  return (T)(uintptr_t)p;
}

// memcpy reads the element without needing it to be aligned or of a matching declared type.
template <typename T>
T by_ptr(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

struct cmp_row {
  int type;
  pl_cmp2_fn fn;
};

}  // namespace

extern "C" {

int cmp_str(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }
int cmp_str_p(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }
int cmp_char(const void *a, const void *b) { return three_way(by_value<signed char>(a), by_value<signed char>(b)); }
int cmp_char_p(const void *a, const void *b) { return three_way(by_ptr<signed char>(a), by_ptr<signed char>(b)); }
int cmp_int(const void *a, const void *b) { return three_way(by_value<int>(a), by_value<int>(b)); }
int cmp_int_p(const void *a, const void *b) { return three_way(by_ptr<int>(a), by_ptr<int>(b)); }
int cmp_u64(const void *a, const void *b) { return three_way(by_value<uint64_t>(a), by_value<uint64_t>(b)); }
int cmp_u64_p(const void *a, const void *b) { return three_way(by_ptr<uint64_t>(a), by_ptr<uint64_t>(b)); }
// Compared as integers because C++ gives no fixed order for < on unrelated pointers.
int cmp_ptr(const void *a, const void *b) { return three_way((uintptr_t)a, (uintptr_t)b); }
int cmp_ptr_p(const void *a, const void *b) { return three_way(by_ptr<uintptr_t>(a), by_ptr<uintptr_t>(b)); }

// strcmp may return any int, and negating the smallest one overflows, so the result is reduced to
// its sign first.
int cmp_str_desc(const void *a, const void *b) { return -cmp_sign(cmp_str(a, b)); }
int cmp_str_p_desc(const void *a, const void *b) { return -cmp_sign(cmp_str_p(a, b)); }
int cmp_char_desc(const void *a, const void *b) { return -cmp_char(a, b); }
int cmp_char_p_desc(const void *a, const void *b) { return -cmp_char_p(a, b); }
int cmp_int_desc(const void *a, const void *b) { return -cmp_int(a, b); }
int cmp_int_p_desc(const void *a, const void *b) { return -cmp_int_p(a, b); }
int cmp_u64_desc(const void *a, const void *b) { return -cmp_u64(a, b); }
int cmp_u64_p_desc(const void *a, const void *b) { return -cmp_u64_p(a, b); }
int cmp_ptr_desc(const void *a, const void *b) { return -cmp_ptr(a, b); }
int cmp_ptr_p_desc(const void *a, const void *b) { return -cmp_ptr_p(a, b); }

int cmp_i64(const void *a, const void *b) { return three_way(by_value<int64_t>(a), by_value<int64_t>(b)); }
int cmp_i64_desc(const void *a, const void *b) { return -cmp_i64(a, b); }
int cmp_i64_p(const void *a, const void *b) { return three_way(by_ptr<int64_t>(a), by_ptr<int64_t>(b)); }
int cmp_i64_p_desc(const void *a, const void *b) { return -cmp_i64_p(a, b); }
// Each argument is the address of an element that is itself a char **, hence two dereferences to
// reach the text.
int cmp_str_pp(const void *a, const void *b) {
  return strcmp(**(char **const *)a, **(char **const *)b);
}
int cmp_str_pp_desc(const void *a, const void *b) { return -cmp_sign(cmp_str_pp(a, b)); }

int cmp_double(const void *a, const void *b) {
  double x = by_ptr<double>(a), y = by_ptr<double>(b);
  // Equality is tested first, so 0.0 and -0.0 count as equal.
  if (x == y) return 0;
  if (x > y) return 1;
  return -1;  // smaller, or NaN on either side
}

int cmp_sign(int v) { return (v > 0) - (v < 0); }

pl_cmp2_fn cmp_val_get_proc(int value_type, int desc) {
  static const cmp_row asc_rows[] = {
      {VALUE_TYPE_STRING, cmp_str}, {VALUE_TYPE_STRING_P, cmp_str_p}, {VALUE_TYPE_CHAR, cmp_char},
      {VALUE_TYPE_CHAR_P, cmp_char_p}, {VALUE_TYPE_INT, cmp_int},     {VALUE_TYPE_INT_P, cmp_int_p},
      {VALUE_TYPE_U64, cmp_u64},       {VALUE_TYPE_U64_P, cmp_u64_p}, {VALUE_TYPE_PTR, cmp_ptr},
      {VALUE_TYPE_PTR_P, cmp_ptr_p},
  };
  static const cmp_row desc_rows[] = {
      {VALUE_TYPE_STRING, cmp_str_desc},   {VALUE_TYPE_STRING_P, cmp_str_p_desc}, {VALUE_TYPE_CHAR, cmp_char_desc},
      {VALUE_TYPE_CHAR_P, cmp_char_p_desc}, {VALUE_TYPE_INT, cmp_int_desc},       {VALUE_TYPE_INT_P, cmp_int_p_desc},
      {VALUE_TYPE_U64, cmp_u64_desc},       {VALUE_TYPE_U64_P, cmp_u64_p_desc},   {VALUE_TYPE_PTR, cmp_ptr_desc},
      {VALUE_TYPE_PTR_P, cmp_ptr_p_desc},
  };
  // Both tables must have the same number of rows: only then does the conditional keep its array
  // type, which the range loop needs. A new type therefore needs a row in each.
  for (const cmp_row &r : desc ? desc_rows : asc_rows)
    if (r.type == value_type) return r.fn;
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "val_type=%d not support\n", value_type);
  pl_dump_stack();
  return NULL;
}

// A given cmp wins and desc is then ignored, so the caller must pass one that already has the
// wanted direction. The bits are tested in order: 0x6 shares bit 0x2 with the string mask and
// gives string order, and 0xC gives address order.
pl_cmp2_fn cmp_array_get_proc(int mode, pl_cmp2_fn cmp, int desc) {
  if (cmp) return cmp;
  if (mode & CMP_ARRAY_STR) return desc ? cmp_str_p_desc : cmp_str_p;
  if (mode & CMP_ARRAY_PTR) return desc ? cmp_ptr_p_desc : cmp_ptr_p;
  if (mode & CMP_ARRAY_STR_PP) return desc ? cmp_str_pp_desc : cmp_str_pp;
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "mode=0x%x not support\n", mode);
  pl_dump_stack();
  return NULL;
}

}  // extern "C"
