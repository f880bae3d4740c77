// Open-addressing hash table with string keys or opaque pointer-sized keys.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map_opt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dict_slot {
  void *key;  // NULL: never used; DICT_DELETED: deleted
  void *value;
  uint32_t hash;
} dict_slot;

#define DICT_DELETED ((void *)(intptr_t)-1)

typedef struct dict {
  int flags;
  int fill;  // new keys inserted since the last rebuild
  int used;  // live entries
  int size;  // slot count, a power of two
  dict_slot *slots;
  pl_map_hash_fn hash;
  pl_map_cmp_fn compare;
  pl_map_free_fn free;
  void *user;
} dict;

typedef struct dict_key_node {
  void *key;  // a copy for string keys
  struct dict_key_node *next;
} dict_key_node;

dict *dict_new(const pl_map_opt *opt);
dict *dict_new_flags(int flags);
// 0, or -1 when the entry could not be stored (the dict is unchanged then).
int dict_set(dict *d, void *key, void *value);
void *dict_get(dict *d, const void *key, void *def);
int dict_del(dict *d, const void *key);
int dict_count(const dict *d);
// From slot index on: the next live entry's key and value and the index after
// it; at the end (or on bad arguments) NULL, NULL and -1.
int dict_next(const dict *d, int index, void **key, void **value);
// All keys in slot order; -1 after the complete walk, -2 when memory ran out
// (no list is given then).
int dict_get_key_list(const dict *d, dict_key_node **list);
void dict_key_list_free(dict_key_node *list, int flags);
void dict_exit(dict *d);

#ifdef __cplusplus
}
#endif
