// Sorting and searching over plain arrays of fixed-width elements.
//
// Three interchangeable algorithms sit behind pl_qsort_r; every sort of the
// tool goes through pl_sort, i.e. the three-way quicksort. Algorithms take a
// comparator with a context (cmp3); the everyday entry points take a plain
// two-argument comparator (cmp2).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Negative when a sorts before b, 0 when equal, positive when after.
typedef int (*pl_cmp2_fn)(const void *a, const void *b);
typedef int (*pl_cmp3_fn)(const void *a, const void *b, void *ctx);

typedef enum pl_sort_type {
  PL_SORT_NONE = 0,   // array left unchanged
  PL_SORT_BM = 1,     // Bentley-McIlroy three-way quicksort
  PL_SORT_STACK = 2,  // quicksort with an explicit stack
  PL_SORT_TIM = 3,    // TimSort (stable)
} pl_sort_type;

// Sorts with the chosen algorithm; any other type is a critical error that
// ends the process.
void pl_qsort_r(int type, void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx);

void pl_qsort_bm(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx);
void pl_qsort_stack(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx);
// Stable. 0, or -1 when temporary storage cannot be had or the comparator is
// not a consistent order (errno EINVAL); the array then holds the same
// elements in an unspecified order.
int pl_timsort(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx);

void pl_sort(void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// 1 no neighbours differ (also for 0 or 1 elements), 2 ascending, 3
// descending, 0 both kinds seen.
int pl_sort_check(const void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// On a sorted array: moves one element of each run of equal elements to the
// front (exchanging, so the dropped ones end up behind) and gives the count kept.
size_t pl_unique(void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// True when no two elements compare equal.
int pl_is_distinct(const void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// Binary search of a sorted array; the comparator gets the key first and the
// element second. Index, or -1 when absent.
ssize_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                     void *ctx);
ssize_t pl_bsearch(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// Linear search: first index whose element compares equal to the key, or -1;
// the number of such elements.
ssize_t pl_find_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                  void *ctx);
ssize_t pl_find(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp);
size_t pl_count_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                  void *ctx);
size_t pl_count(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp);

// Convenience sorts (three-way quicksort) and searches with fixed comparators.
void pl_sort_chars(signed char *base, size_t count);
void pl_sort_strs(char **base, size_t count);
void pl_sort_strs_pp(char ***base, size_t count);
void pl_sort_ptrs_p(void **base, size_t count);
ssize_t pl_bsearch_str(const char *key, char *const *base, size_t count);
ssize_t pl_bsearch_str_p(const char *key, char **const *base, size_t count);

#ifdef __cplusplus
}
#endif
