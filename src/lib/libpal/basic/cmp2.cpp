// Key comparators: key by value, element by address.
#include "libpal/basic/cmp2.h"

#include <stdint.h>
#include <string.h>

#include "libpal/basic/cmp.h"
#include "libpal/os/os_panic.h"
#include "libpal/value/value2.h"

namespace {

// Comparators for searching an array by key: the key arrives as the value itself cast to a
// pointer, the element as its address. The result is positive when the key sorts after the
// element, and the searched array must be in that same order. A selector picks one by value type.
template <typename T>
int three_way(T a, T b) {
  return (a > b) - (a < b);
}

template <typename T>
T elem(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" {

int cmp2_str(const void *key, const void *e) { return strcmp((const char *)key, *(char *const *)e); }
int cmp2_str_p(const void *key, const void *e) { return strcmp((const char *)key, **(char **const *)e); }
// The key is cut down to the element's width before comparing, so 0xFF matches a stored -1.
int cmp2_char(const void *key, const void *e) { return three_way((signed char)(uintptr_t)key, elem<signed char>(e)); }
int cmp2_int(const void *key, const void *e) { return three_way((int)(uintptr_t)key, elem<int>(e)); }
int cmp2_u64(const void *key, const void *e) { return three_way((uint64_t)(uintptr_t)key, elem<uint64_t>(e)); }
// Going through intptr_t keeps the key's sign when widening.
int cmp2_i64(const void *key, const void *e) { return three_way((int64_t)(intptr_t)key, elem<int64_t>(e)); }
int cmp2_ptr(const void *key, const void *e) { return three_way((uintptr_t)key, elem<uintptr_t>(e)); }

// Only the pointer forms of the type codes are accepted, since elements are passed by address.
// cmp2_str_p and cmp2_i64 have no code here and must be named directly.
pl_cmp2_fn cmp2_val_get_find_proc(int value_type) {
  // Value type codes of the elements, all reached through a pointer.
  switch (value_type) {
    case VALUE_TYPE_STRING_P: return cmp2_str;
    case VALUE_TYPE_CHAR_P: return cmp2_char;
    case VALUE_TYPE_INT_P: return cmp2_int;
    case VALUE_TYPE_U64_P: return cmp2_u64;
    case VALUE_TYPE_PTR_P: return cmp2_ptr;
    default: break;
  }
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "val_type=%d not support\n", value_type);
  pl_dump_stack();
  return NULL;
}

}  // extern "C"
