// Growable typed arrays, one design for six element types.
//
// `items` always has room for capacity + 1 elements and every element from
// `count` up to `capacity` is zero, so a pointer array is NULL-terminated.
#pragma once

#include <stdint.h>

#include "libpal/basic/sort.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PL_ARR_DECLARE(NAME, T)                                \
  typedef struct NAME##_t {                                     \
    T *items;                                                   \
    int count;                                                  \
    int capacity;                                               \
  } NAME##_t;                                                   \
  NAME##_t *NAME##_new(int capacity);                           \
  int NAME##_push(NAME##_t *a, T item);                         \
  int NAME##_insert(NAME##_t *a, int index, T item);            \
  int NAME##_del(NAME##_t *a, int index);                       \
  int NAME##_erase(NAME##_t *a, int index, int n);              \
  int NAME##_remove(NAME##_t *a, T item);                       \
  int NAME##_find(const NAME##_t *a, T item);                   \
  int NAME##_count(const NAME##_t *a, T item);                  \
  void NAME##_free(NAME##_t *a);                                \
  void NAME##_clear(NAME##_t *a);                               \
  void NAME##_sort(NAME##_t *a, int desc);                      \
  int NAME##_is_sorted(const NAME##_t *a);                      \
  void NAME##_reverse(NAME##_t *a);                             \
  int NAME##_unique(NAME##_t *a);                               \
  int NAME##_bsearch(const NAME##_t *a, T key);                 \
  int NAME##_get(const NAME##_t *a, int index, T *out);

PL_ARR_DECLARE(arr_char, signed char)
PL_ARR_DECLARE(arr_int, int)
PL_ARR_DECLARE(arr_u16, uint16_t)
PL_ARR_DECLARE(arr_u32, uint32_t)
PL_ARR_DECLARE(arr_u64, uint64_t)
PL_ARR_DECLARE(arr_ptr, void *)

#undef PL_ARR_DECLARE

// Sorts a pointer array with the caller's comparator (three-way quicksort).
void arr_ptr_sort_by(arr_ptr_t *a, pl_cmp2_fn cmp);

// Index of value in a plain int array, or -1.
int pl_find_int(const int *values, int count, int value);

#ifdef __cplusplus
}
#endif
