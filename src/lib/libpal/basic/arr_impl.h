// Array operations shared by the typed arrays and the pointer list (any
// record whose first fields are items, count, capacity).
#pragma once

#include <string.h>

#include <limits>

#include "libpal/env/malloc.h"

namespace pl_arr {

// Template bodies for growable arrays that keep one spare slot past capacity and hold zero in the
// slots from count up. Inserting goes through arr_grow before it shifts elements; deleting by
// index or by value ends in arr_erase, which closes the gap and zeroes the freed tail. Searching,
// counting and dropping duplicates compare elements byte by byte. Except in arr_free, the array
// pointer must not be null.
template <typename T>
bool same(T x, T y) {
  return memcmp(&x, &y, sizeof(T)) == 0;
}

template <typename A, typename T>
A *arr_new(int capacity) {
  if (capacity < 0) return nullptr;
  if (capacity == 0) capacity = 8;
  A *a = static_cast<A *>(os_zalloc(sizeof(A)));
  if (!a) return nullptr;
  a->items = static_cast<T *>(os_zalloc(((size_t)capacity + 1) * sizeof(T)));
  if (!a->items) {
    os_free(a);
    return nullptr;
  }
  a->capacity = capacity;
  return a;
}

// Makes room for one more element; the array is unchanged on failure.
template <typename A, typename T>
int arr_grow(A *a) {
  if (a->count < a->capacity) return 0;
  // The limit keeps cap + 1 within an int. A capacity of 8 grows to 16, with 17 slots allocated.
  if (a->capacity > std::numeric_limits<int>::max() / 2 - 1) return -1;
  int cap = a->capacity ? a->capacity * 2 : 8;
  T *p = static_cast<T *>(os_realloc(a->items, ((size_t)cap + 1) * sizeof(T)));
  if (!p) return -1;
  // A realloc gives no value to the bytes it adds, so everything from count to the spare slot is
  // zeroed.
  memset(static_cast<void *>(p + a->count), 0, ((size_t)cap + 1 - a->count) * sizeof(T));
  a->items = p;
  a->capacity = cap;
  return 0;
}

// An index equal to count appends; anything beyond is refused, so no gap can form.
template <typename A, typename T>
int arr_insert(A *a, int index, T item) {
  if (index < 0 || index > a->count) return -1;
  if (arr_grow<A, T>(a) < 0) return -1;
  memmove(static_cast<void *>(a->items + index + 1), a->items + index, (size_t)(a->count - index) * sizeof(T));
  a->items[index] = item;
  a->count++;
  return 0;
}

// A negative or too large n means up to the end: with count 5 and index 3, n = 10 becomes 2. An
// empty array gives 0 whatever the index.
template <typename A, typename T>
int arr_erase(A *a, int index, int n) {
  if (a->count == 0) return 0;
  if (index < 0 || index >= a->count) return -1;
  int avail = a->count - index;
  if (n < 0 || n > avail) n = avail;
  memmove(static_cast<void *>(a->items + index), a->items + index + n, (size_t)(avail - n) * sizeof(T));
  memset(static_cast<void *>(a->items + a->count - n), 0, (size_t)n * sizeof(T));
  a->count -= n;
  return 0;
}

template <typename A, typename T>
int arr_del(A *a, int index) {
  if (a->count == 0) return 0;
  // -1 stands for the last element.
  if (index == -1) index = a->count - 1;
  if (index < 0 || index >= a->count) return -1;
  return arr_erase<A, T>(a, index, 1);
}

template <typename A, typename T>
int arr_find(const A *a, T item) {
  for (int i = 0; i < a->count; i++)
    if (same(a->items[i], item)) return i;
  return -1;
}

template <typename A, typename T>
int arr_count(const A *a, T item) {
  int n = 0;
  for (int i = 0; i < a->count; i++)
    if (same(a->items[i], item)) n++;
  return n;
}

template <typename A, typename T>
int arr_remove(A *a, T item) {
  int i = arr_find<A, T>(a, item);
  if (i < 0) return -1;
  arr_del<A, T>(a, i);
  return i;
}

template <typename A, typename T>
void arr_free(A *a) {
  if (!a) return;
  os_free(a->items);
  os_free(a);
}

template <typename A, typename T>
void arr_clear(A *a) {
  memset(static_cast<void *>(a->items), 0, (size_t)a->count * sizeof(T));
  a->count = 0;
}

template <typename A, typename T>
void arr_reverse(A *a) {
  for (int i = 0, j = a->count - 1; i < j; i++, j--) {
    T t = a->items[i];
    a->items[i] = a->items[j];
    a->items[j] = t;
  }
}

template <typename A, typename T>
int arr_unique(A *a) {
  if (a->count < 2) return a->count;
  int k = 0;
  // k marks the last element kept, so only adjacent duplicates go: 1 1 2 1 becomes 1 2 1.
  for (int i = 1; i < a->count; i++)
    if (!same(a->items[k], a->items[i])) a->items[++k] = a->items[i];
  int kept = k + 1;
  memset(static_cast<void *>(a->items + kept), 0, (size_t)(a->count - kept) * sizeof(T));
  a->count = kept;
  return 0;
}

template <typename A, typename T>
int arr_get(const A *a, int index, T *out) {
  if (index < 0 || index >= a->count) return -1;
  *out = a->items[index];
  return 0;
}

}  // namespace pl_arr
