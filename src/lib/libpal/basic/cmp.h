// Comparators, and the tables that pick them by value type.
//
// "By value" comparators get the values themselves cast to pointers; the
// "_p" forms get the addresses of the values, which is what the sort and
// search functions pass.
#pragma once

#include "libpal/basic/sort.h"

#ifdef __cplusplus
extern "C" {
#endif

int cmp_str(const void *a, const void *b);  // char * values
int cmp_str_p(const void *a, const void *b);
int cmp_char(const void *a, const void *b);  // signed char values
int cmp_char_p(const void *a, const void *b);
int cmp_int(const void *a, const void *b);
int cmp_int_p(const void *a, const void *b);
int cmp_u64(const void *a, const void *b);
int cmp_u64_p(const void *a, const void *b);
int cmp_ptr(const void *a, const void *b);  // unsigned address order
int cmp_ptr_p(const void *a, const void *b);

int cmp_str_desc(const void *a, const void *b);
int cmp_str_p_desc(const void *a, const void *b);
int cmp_char_desc(const void *a, const void *b);
int cmp_char_p_desc(const void *a, const void *b);
int cmp_int_desc(const void *a, const void *b);
int cmp_int_p_desc(const void *a, const void *b);
int cmp_u64_desc(const void *a, const void *b);
int cmp_u64_p_desc(const void *a, const void *b);
int cmp_ptr_desc(const void *a, const void *b);
int cmp_ptr_p_desc(const void *a, const void *b);

int cmp_i64(const void *a, const void *b);  // signed 64-bit values
int cmp_i64_desc(const void *a, const void *b);
int cmp_i64_p(const void *a, const void *b);
int cmp_i64_p_desc(const void *a, const void *b);
int cmp_str_pp(const void *a, const void *b);  // char ** reached through pointers
int cmp_str_pp_desc(const void *a, const void *b);
// Doubles through pointers: 0 equal, 1 first greater, -1 smaller or either NaN.
int cmp_double(const void *a, const void *b);
// -1, 0 or 1 by the sign of v.
int cmp_sign(int v);

// The comparator of a value type from the ascending (desc 0) or descending
// table; NULL (logged) for a type without one.
pl_cmp2_fn cmp_val_get_proc(int value_type, int desc);

// Mode bits of cmp_array_get_proc.
enum {
  CMP_ARRAY_STR = 0x3,     // elements are char *, strcmp
  CMP_ARRAY_PTR = 0x4,     // elements are pointers, address order
  CMP_ARRAY_STR_PP = 0x8,  // elements are char **, strcmp
};

// `cmp` unchanged when given; otherwise by the mode bits; NULL (logged) when
// no bit is usable.
pl_cmp2_fn cmp_array_get_proc(int mode, pl_cmp2_fn cmp, int desc);

#ifdef __cplusplus
}
#endif
