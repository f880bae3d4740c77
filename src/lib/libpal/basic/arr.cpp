// Growable typed arrays.
#include "libpal/basic/arr.h"

#include <string.h>

#include <limits>
#include <type_traits>

#include "libpal/basic/cmp.h"
#include "libpal/basic/arr_impl.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"
#include "libpal/value/value2.h"

namespace {

using namespace pl_arr;

// Comparators of the types that have none in the tables.
template <typename T>
int cmp_p(const void *a, const void *b) {
  // Copied out with memcpy, so the elements need not be aligned for T.
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  // Gives -1, 0 or 1 without subtracting the values: the difference between 0 and 4000000000 would
  // not fit an int.
  return (x > y) - (x < y);
}
template <typename T>
int cmp_p_desc(const void *a, const void *b) {
  return -cmp_p<T>(a, b);
}
template <typename T>
int cmp_key(const void *key, const void *e) {
  // The key is the value itself carried in the pointer, as as_key packs it, while e points at an
  // element. The order must match cmp_p, or a search in a sorted array would miss.
  T x = (T)(uintptr_t)key, y;
  memcpy(&y, e, sizeof y);
  return (x > y) - (x < y);
}

// Value type codes (through a pointer) and comparators of each instance.
template <typename T>
struct traits;
template <>
struct traits<signed char> {
  static constexpr int vtype = VALUE_TYPE_CHAR_P;
};
template <>
struct traits<int> {
  static constexpr int vtype = VALUE_TYPE_INT_P;
};
template <>
struct traits<uint64_t> {
  static constexpr int vtype = VALUE_TYPE_U64_P;
};
template <>
struct traits<void *> {
  static constexpr int vtype = VALUE_TYPE_PTR_P;
};
template <>
struct traits<uint16_t> {
  static constexpr int vtype = VALUE_TYPE_U16_P;
};
template <>
struct traits<uint32_t> {
  static constexpr int vtype = VALUE_TYPE_U32_P;
};

// Picks the comparator for two elements at compile time: the 16-bit and 32-bit unsigned types use
// the local templates, the others the shared table. A new element type needs either a traits entry
// or a place in this condition, and the same in key_cmp.
template <typename T>
pl_cmp2_fn sort_cmp(bool desc) {
  if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>)
    return desc ? cmp_p_desc<T> : cmp_p<T>;
  else
    return cmp_val_get_proc(traits<T>::vtype, desc);
}

template <typename T>
pl_cmp2_fn key_cmp() {
  if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>)
    return cmp_key<T>;
  else
    return cmp2_val_get_find_proc(traits<T>::vtype);
}

// Packs a key into a pointer, so nothing has to stay in memory during the search. A negative int
// survives the trip: -1 is widened with its sign and narrowing it gives -1 again. A 64-bit value
// needs pointers of that width.
template <typename T>
void *as_key(T v) {
  if constexpr (std::is_pointer_v<T>)
    return v;
  else
    return (void *)(uintptr_t)v;
}

// Sorts in place; any nonzero desc means descending. If the table has no comparator for the type,
// the array is left as it was.
template <typename A, typename T>
void arr_sort(A *a, int desc) {
  pl_cmp2_fn cmp = sort_cmp<T>(desc != 0);
  if (cmp) pl_sort(a->items, (size_t)a->count, sizeof(T), cmp);
}

// Tests against the ascending order only, the one that arr_bsearch needs.
template <typename A, typename T>
int arr_is_sorted(const A *a) {
  return pl_sort_check(a->items, (size_t)a->count, sizeof(T), sort_cmp<T>(false));
}

// The array must already be in ascending order, as arr_sort leaves it with desc 0. After a
// descending sort or an unsorted push the result means nothing.
template <typename A, typename T>
int arr_bsearch(const A *a, T key) {
  pl_cmp2_fn cmp = key_cmp<T>();
  return (int)pl_bsearch(as_key(key), a->items, (size_t)a->count, sizeof(T), cmp);
}

}  // namespace

// Gives one element type its full set of plain functions, each a thin call into the templates.
// NAME_t must already be declared with items and count, and items must hold elements of type T. A
// push is an insert at index count, so both share one path for growing.
#define PL_ARR_DEFINE(NAME, T)                                                                     \
  NAME##_t *NAME##_new(int capacity) { return arr_new<NAME##_t, T>(capacity); }                   \
  int NAME##_push(NAME##_t *a, T item) { return arr_insert<NAME##_t, T>(a, a->count, item); }     \
  int NAME##_insert(NAME##_t *a, int index, T item) { return arr_insert<NAME##_t, T>(a, index, item); } \
  int NAME##_del(NAME##_t *a, int index) { return arr_del<NAME##_t, T>(a, index); }               \
  int NAME##_erase(NAME##_t *a, int index, int n) { return arr_erase<NAME##_t, T>(a, index, n); } \
  int NAME##_remove(NAME##_t *a, T item) { return arr_remove<NAME##_t, T>(a, item); }             \
  int NAME##_find(const NAME##_t *a, T item) { return arr_find<NAME##_t, T>(a, item); }           \
  int NAME##_count(const NAME##_t *a, T item) { return arr_count<NAME##_t, T>(a, item); }         \
  void NAME##_free(NAME##_t *a) { arr_free<NAME##_t, T>(a); }                                     \
  void NAME##_clear(NAME##_t *a) { arr_clear<NAME##_t, T>(a); }                                   \
  void NAME##_sort(NAME##_t *a, int desc) { arr_sort<NAME##_t, T>(a, desc); }                     \
  int NAME##_is_sorted(const NAME##_t *a) { return arr_is_sorted<NAME##_t, T>(a); }               \
  void NAME##_reverse(NAME##_t *a) { arr_reverse<NAME##_t, T>(a); }                               \
  int NAME##_unique(NAME##_t *a) { return arr_unique<NAME##_t, T>(a); }                           \
  int NAME##_bsearch(const NAME##_t *a, T key) { return arr_bsearch<NAME##_t, T>(a, key); }       \
  int NAME##_get(const NAME##_t *a, int index, T *out) { return arr_get<NAME##_t, T>(a, index, out); }

extern "C" {

// The instances sit in extern "C" because templates cannot have C linkage themselves. The element
// type here is signed char and not char, whose sign depends on the platform, so negative values
// sort the same everywhere.
PL_ARR_DEFINE(arr_char, signed char)
PL_ARR_DEFINE(arr_int, int)
PL_ARR_DEFINE(arr_u16, uint16_t)
PL_ARR_DEFINE(arr_u32, uint32_t)
PL_ARR_DEFINE(arr_u64, uint64_t)
PL_ARR_DEFINE(arr_ptr, void *)

void arr_ptr_sort_by(arr_ptr_t *a, pl_cmp2_fn cmp) { pl_sort(a->items, (size_t)a->count, sizeof(void *), cmp); }

// Linear search for the first match, so the values need no order. The result is -1 when nothing
// matches; with a count of 0 or less values is not read and may be null.
int pl_find_int(const int *values, int count, int value) {
  for (int i = 0; i < count; i++)
    if (values[i] == value) return i;
  return -1;
}

}  // extern "C"
