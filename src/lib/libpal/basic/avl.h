// AVL tree whose nodes and copied keys live in slab and pool managers.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map_opt.h"
#include "libpal/memory/mem_alloc_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avl_node {
  void *key;
  void *value;
  struct avl_node *left;
  struct avl_node *right;
  int balance;  // height of right minus height of left: -1, 0 or 1
} avl_node;

typedef struct avl_tree {
  int flags;
  pl_map_cmp_fn compare;
  pl_map_free_fn free;
  void *user;
  mem_alloc_mgr *hslab;  // nodes
  mem_alloc_mgr *hpool;  // copied keys and values
  avl_node *root;
  uint64_t count;
} avl_tree;

#define AVL_ITER_DEPTH 100  // more than the height of any tree that fits in memory

typedef struct avl_iter {
  void *key;
  void *value;
  avl_node *node;
  avl_node *stack[AVL_ITER_DEPTH];
  int depth;
  int dir;  // 0 ascending, 1 descending
} avl_iter;

avl_tree *avl_new(const pl_map_opt *opt);
// True only when a node was added (replacing a value gives false).
int avl_set(avl_tree *t, void *key, void *value);
int avl_del(avl_tree *t, const void *key);
void *avl_lookup(avl_tree *t, const void *key);
avl_node *avl_find(avl_tree *t, const void *key);
uint64_t avl_count(const avl_tree *t);
// it->key is NULL once the walk has ended.
void avl_iter_first(avl_iter *it, avl_tree *t, int dir);
void avl_iter_next(avl_iter *it);
void avl_exit(avl_tree *t);
// True when balances, key order and count are all consistent.
int avl_verify(avl_tree *t);

#ifdef __cplusplus
}
#endif
