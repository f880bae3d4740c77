// Key comparators: the key is passed by value, the element by address.
#pragma once

#include "libpal/basic/sort.h"

#ifdef __cplusplus
extern "C" {
#endif

int cmp2_str(const void *key, const void *elem);    // strcmp(key, *elem)
int cmp2_str_p(const void *key, const void *elem);  // strcmp(key, **elem)
int cmp2_char(const void *key, const void *elem);
int cmp2_int(const void *key, const void *elem);
// Unsigned 64-bit element; the key is a full machine word.
int cmp2_u64(const void *key, const void *elem);
// Signed 64-bit element; the key is a full machine word.
int cmp2_i64(const void *key, const void *elem);
int cmp2_ptr(const void *key, const void *elem);

// The key comparator of a value type; NULL (logged) for a type without one.
pl_cmp2_fn cmp2_val_get_find_proc(int value_type);

#ifdef __cplusplus
}
#endif
