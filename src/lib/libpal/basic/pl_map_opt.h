// Options shared by pl_map_new, dict_new and avl_new.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Key and value flags.
#define PL_MAP_KEY_STR 0x1        // keys are strings, copied on insert, freed on delete
#define PL_MAP_KEY_STR_REF 0x2    // keys are strings, not copied
#define PL_MAP_VAL_STR 0x100      // values are strings, copied on insert
#define PL_MAP_VAL_FREE 0x200     // values are released on replace and delete
#define PL_MAP_VAL_FREE_CB 0x400  // tree only: values go to the free callback

#define PL_MAP_DICT 1
#define PL_MAP_AVL 2

// The bytes of a key to hash, and their length.
typedef const void *(*pl_map_hash_fn)(const void *key, size_t *len);
typedef int (*pl_map_cmp_fn)(const void *a, const void *b);
typedef void (*pl_map_free_fn)(void *user, void *value);

typedef struct pl_map_opt {
  int type;   // 0 or 1 dict, 2 AVL tree
  int flags;
  int locked;  // non-zero gives the map a mutex
  void *hslab;  // external node allocator: must be NULL
  void *hpool;  // external key allocator: must be NULL
  void *mgr_ctx;
  pl_map_hash_fn hash;  // dict; default: the key as a NUL-terminated string
  pl_map_cmp_fn compare;
  pl_map_free_fn free;  // dict default: os_free(value)
  void *user;
} pl_map_opt;

#ifdef __cplusplus
}
#endif
