// A map handle over a dict or an AVL tree, with an optional mutex.
//
// pl_map_set, _del, _get, _get_def and _foreach hold the mutex when the map
// has one; pl_map_get_nolock, pl_map_count and the iterator functions do not
// (lock around them with pl_map_lock).
#pragma once

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/basic/pl_map_opt.h"
#include "libpal/env/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pl_map {
  int type;  // PL_MAP_DICT or PL_MAP_AVL
  void *impl;
  pl_mutex_t lock;  // NULL unless asked for
} pl_map;

typedef struct pl_map_iter {
  union {
    avl_iter tree;
    int dict_next;  // next slot index
  } u;
  void *key;  // NULL once the iteration has ended
  void *value;
} pl_map_iter;

typedef void (*pl_map_foreach_fn)(void *user, void *key, void *value);

pl_map *pl_map_new(const pl_map_opt *opt);
pl_map *pl_map_new_flags(int flags);
void pl_map_free(pl_map *m);
void pl_map_lock(pl_map *m);
void pl_map_unlock(pl_map *m);
// Dict: 0, or -1 on failure (a replaced value gives 0). Tree: 0 when a node
// was added, -1 otherwise, which includes replacing a value.
int pl_map_set(pl_map *m, void *key, void *value);
int pl_map_del(pl_map *m, const void *key);
void *pl_map_get_nolock(pl_map *m, const void *key);
void *pl_map_get(pl_map *m, const void *key);
// def also when the stored value is NULL.
void *pl_map_get_def(pl_map *m, const void *key, void *def);
long long pl_map_count(pl_map *m);
// Dict: slot order, dir ignored. Tree: key order, ascending (0) or descending (1).
void pl_map_iter_first(pl_map *m, pl_map_iter *it, int dir);
void pl_map_iter_next(pl_map *m, pl_map_iter *it);
int pl_map_foreach(pl_map *m, pl_map_foreach_fn fn, void *user);
// Entry n (from 0) in iteration order; -1 when there are n entries or fewer.
int pl_map_get_nth(pl_map *m, long long n, void **key, void **value);

#ifdef __cplusplus
}
#endif
