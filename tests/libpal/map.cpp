// Hash dictionary, AVL tree and the map handle, against std::map.
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"

namespace {

// Turns a number into a pointer value for use as key or value. Such pointers are never read
// through, so they suit only maps without the string flags.
void *P(uintptr_t v) { return (void *)v; }

// Five keys fit the first table of 8 slots. The sixth makes it jump to 32, skipping 16, and leaves
// used and fill equal at 6.
TEST(Dict, GrowsStraightToThirtyTwo) {
  dict *d = dict_new_flags(PL_MAP_KEY_STR | PL_MAP_VAL_STR);
  EXPECT_EQ(d->size, 8);
  const char *keys[] = {"a", "b", "c", "d", "e"};
  for (const char *k : keys) ASSERT_EQ(dict_set(d, (void *)k, (void *)"v"), 0);
  EXPECT_EQ(d->size, 8);
  ASSERT_EQ(dict_set(d, (void *)"f", (void *)"v"), 0);
  EXPECT_EQ(d->size, 32);
  EXPECT_EQ(d->used, 6);
  EXPECT_EQ(d->fill, 6);
  // Keys and values are copies.
  char k[] = "g";
  char v[] = "value";
  dict_set(d, k, v);
  k[0] = 'z';
  v[0] = 'X';
  EXPECT_STREQ((char *)dict_get(d, "g", nullptr), "value");
  EXPECT_EQ(dict_get(d, "z", (void *)"def"), (void *)"def");
  // A NULL key is a miss even with string keys, where comparing it as text would crash.
  EXPECT_EQ(dict_get(d, nullptr, (void *)"def"), (void *)"def");
  dict_exit(d);
}

// Adds and deletes one key 200 times next to a key that stays. Slots of deleted entries must be
// used again or cleared out, or the table would fill up or grow without limit, and "stay" must
// remain reachable across them.
TEST(Dict, ChurnOfOneKeyKeepsEveryKeyFindable) {
  dict *d = dict_new_flags(PL_MAP_KEY_STR);
  ASSERT_EQ(dict_set(d, (void *)"stay", P(1)), 0);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(dict_set(d, (void *)"churn", P(2)), 0);
    ASSERT_EQ(dict_del(d, "churn"), 0);
    ASSERT_EQ(dict_del(d, "churn"), -1);
    ASSERT_EQ(dict_get(d, "stay", nullptr), P(1));
    ASSERT_LE(d->size, 16);  // two live keys at most: the table stops growing
  }
  EXPECT_EQ(dict_count(d), 1);
  dict_exit(d);
}

int g_compares;
// Reads its arguments as text, so a call with one of the small numbers used as keys below would
// crash as well as raise the count.
int counting_compare(const void *a, const void *b) {
  g_compares++;
  return strcmp((const char *)a, (const char *)b);
}

// Without PL_MAP_KEY_STR the dictionary compares key pointers by value, even though a compare
// function is given.
TEST(Dict, PointerKeysAreComparedByIdentityOnly) {
  pl_map_opt opt = {};
  opt.compare = counting_compare;  // must never see a thread id
  dict *d = dict_new(&opt);
  g_compares = 0;
  for (uintptr_t tid = 1; tid <= 5000; tid++) ASSERT_EQ(dict_set(d, P(tid * 7919), P(tid)), 0);
  for (uintptr_t tid = 1; tid <= 5000; tid++) ASSERT_EQ(dict_get(d, P(tid * 7919), nullptr), P(tid));
  // 3 is not a multiple of 7919, so it was never stored.
  EXPECT_EQ(dict_get(d, P(3), nullptr), nullptr);
  EXPECT_EQ(g_compares, 0);
  EXPECT_EQ(dict_count(d), 5000);
  dict_exit(d);
}

int g_freed;
// Release callback that owns the value passed to it: it counts the call, both globally and through
// user, and frees the value with os_free to match the os_strdup that made it.
void count_free(void *user, void *value) {
  g_freed++;
  *static_cast<int *>(user) += 1;
  os_free(value);
}

TEST(Dict, ReleasesValuesOnReplaceDeleteAndExit) {
  int user = 0;
  pl_map_opt opt = {};
  opt.flags = PL_MAP_KEY_STR | PL_MAP_VAL_FREE;
  opt.free = count_free;
  opt.user = &user;
  dict *d = dict_new(&opt);
  g_freed = 0;
  dict_set(d, (void *)"a", os_strdup("1"));
  dict_set(d, (void *)"a", os_strdup("2"));  // replaces: the old one goes
  EXPECT_EQ(g_freed, 1);
  void *same = dict_get(d, "a", nullptr);
  // If the old value were released here, the dictionary would keep a pointer to freed memory and
  // the next check would read it.
  dict_set(d, (void *)"a", same);  // setting the stored value again frees nothing
  EXPECT_EQ(g_freed, 1);
  EXPECT_STREQ((char *)dict_get(d, "a", nullptr), "2");
  dict_set(d, (void *)"b", os_strdup("3"));
  dict_set(d, (void *)"c", nullptr);
  dict_del(d, "b");
  // One release from replacing "a" and one from deleting "b".
  EXPECT_EQ(g_freed, 2);
  dict_exit(d);
  EXPECT_EQ(g_freed, 3);  // "a"; the NULL value is not passed
  EXPECT_EQ(user, 3);
}

TEST(Dict, NextAndKeyList) {
  dict *d = dict_new_flags(PL_MAP_KEY_STR);
  std::map<std::string, uintptr_t> want;
  for (int i = 0; i < 50; i++) {
    std::string k = "k" + std::to_string(i);
    // k is destroyed at the end of each round, so this works only because PL_MAP_KEY_STR copies
    // the key.
    dict_set(d, (void *)k.c_str(), P(i + 1));
    want[k] = i + 1;
  }
  std::map<std::string, uintptr_t> got;
  void *k, *v;
  // Start at 0, pass each returned position back in, and stop at the first negative result.
  for (int i = dict_next(d, 0, &k, &v); i >= 0; i = dict_next(d, i, &k, &v)) got[(char *)k] = (uintptr_t)v;
  EXPECT_EQ(got, want);
  EXPECT_EQ(dict_next(d, -1, &k, &v), -1);
  EXPECT_EQ(k, nullptr);
  dict_key_node *list = nullptr;
  EXPECT_EQ(dict_get_key_list(d, &list), -1);
  int n = 0;
  for (dict_key_node *x = list; x; x = x->next, n++) EXPECT_TRUE(want.count((char *)x->key));
  EXPECT_EQ(n, 50);
  // Needs the flags to know how to free the keys, so it has to come before dict_exit destroys d.
  dict_key_list_free(list, d->flags);
  dict_exit(d);
}

// Random operations on a map against std::map.
void against_std(pl_map *m, bool tree, unsigned seed) {
  std::mt19937 rng(seed);
  std::map<std::string, std::string> ref;
  for (int step = 0; step < 20000; step++) {
    // Just 700 different keys over 20000 steps, so sets often replace, deletes often hit, and
    // deleted keys come back.
    std::string k = "key" + std::to_string(rng() % 700);
    // Half the steps set, a quarter delete and a quarter look up.
    int op = rng() % 4;
    if (op < 2) {
      std::string v = "v" + std::to_string(step);
      // Must be read before ref[k] is assigned below, as that would make each key look present.
      bool fresh = !ref.count(k);
      int r = pl_map_set(m, (void *)k.c_str(), (void *)v.c_str());
      // Replacing an existing key stores the new value in both kinds of map, but the tree returns
      // -1 for it and the dictionary 0. On a tree, -1 is therefore no sign of a failed store.
      EXPECT_EQ(r, tree && !fresh ? -1 : 0);
      ref[k] = v;
    } else if (op == 2) {
      // std::map::erase returns how many entries went, 1 or 0, which maps to 0 for a hit and -1
      // for a miss.
      EXPECT_EQ(pl_map_del(m, k.c_str()), ref.erase(k) ? 0 : -1);
    } else {
      auto it = ref.find(k);
      const char *got = (const char *)pl_map_get(m, k.c_str());
      if (it == ref.end())
        EXPECT_EQ(got, nullptr);
      else
        EXPECT_STREQ(got, it->second.c_str());
    }
    // Stops at the first step where the sizes part, close to the operation that caused it.
    ASSERT_EQ(pl_map_count(m), (long long)ref.size());
  }
  if (tree) {
    EXPECT_TRUE(avl_verify((avl_tree *)m->impl));
  }
  std::map<std::string, std::string> seen;
  pl_map_iter it;
  std::string prev;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it)) {
    // Only the tree promises ascending keys; a dictionary may return them in any order, so both
    // are compared through the sorted map seen.
    if (tree && !prev.empty()) {
      EXPECT_LT(prev, (char *)it.key);
    }
    prev = (char *)it.key;
    seen[(char *)it.key] = (char *)it.value;
  }
  EXPECT_EQ(seen, ref);
}

TEST(Map, DictAndTreeAgainstStdMap) {
  // Both kinds run with the same options, so a caller can switch type apart from the result of
  // replacing a key.
  for (int type : {PL_MAP_DICT, PL_MAP_AVL}) {
    pl_map_opt opt = {};
    opt.type = type;
    opt.flags = PL_MAP_KEY_STR | PL_MAP_VAL_STR;
    opt.locked = 1;
    pl_map *m = pl_map_new(&opt);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->lock, nullptr);
    against_std(m, type == PL_MAP_AVL, 11 + type);
    pl_map_free(m);
  }
}

// Ascending keys would turn an unbalanced search tree into a chain 1000 deep. With no compare
// function given, keys are ordered by pointer value.
TEST(Map, TreeStaysBalancedOnAscendingKeys) {
  pl_map_opt opt = {};
  opt.type = PL_MAP_AVL;
  pl_map *m = pl_map_new(&opt);
  for (uintptr_t i = 1; i <= 1000; i++) ASSERT_EQ(pl_map_set(m, P(i), P(i * 2)), 0);
  avl_tree *t = (avl_tree *)m->impl;
  EXPECT_TRUE(avl_verify(t));
  pl_map_iter it;
  uintptr_t want = 1;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it)) ASSERT_EQ(it.key, P(want++));
  // The forward loop raises want after each match, so it ends one past the last key. The backward
  // loop lowers it before comparing and therefore starts at 1000 and ends at 1.
  EXPECT_EQ(want, 1001u);
  for (pl_map_iter_first(m, &it, 1); it.key; pl_map_iter_next(m, &it)) ASSERT_EQ(it.key, P(--want));
  EXPECT_EQ(want, 1u);
  void *k = nullptr, *v = nullptr;
  // Positions count from 0 in key order, so position 9 is key 10 with value 20, and 1000 is one
  // past the end.
  EXPECT_EQ(pl_map_get_nth(m, 9, &k, &v), 0);
  EXPECT_EQ(k, P(10));
  EXPECT_EQ(v, P(20));
  EXPECT_EQ(pl_map_get_nth(m, 1000, &k, &v), -1);
  // Removes the odd keys, leaving 500 even ones, so the tree has to rebalance throughout.
  for (uintptr_t i = 1; i <= 1000; i += 2) ASSERT_EQ(pl_map_del(m, P(i)), 0);
  EXPECT_TRUE(avl_verify(t));
  EXPECT_EQ(pl_map_count(m), 500);
  EXPECT_EQ(avl_find(t, P(2))->value, P(4));
  EXPECT_EQ(avl_find(t, P(3)), nullptr);
  pl_map_free(m);
}

// When a node with two children is deleted, the replacement comes from the higher side, which
// keeps the rebalancing small. At equal heights it is the predecessor: here 15, the largest key
// left of 20.
TEST(Map, TwoChildDeleteTakesThePredecessor) {
  avl_tree *t = avl_new(nullptr);
  for (uintptr_t k : {20, 10, 30, 5, 15, 25, 35}) ASSERT_TRUE(avl_set(t, P(k), P(k)));
  ASSERT_EQ(t->root->key, P(20));
  ASSERT_EQ(t->root->balance, 0);
  ASSERT_TRUE(avl_del(t, P(20)));
  EXPECT_EQ(t->root->key, P(15));  // in-order predecessor
  EXPECT_TRUE(avl_verify(t));
  avl_exit(t);
  // Leaning right: the successor moves up instead.
  t = avl_new(nullptr);
  for (uintptr_t k : {20, 10, 30, 35}) ASSERT_TRUE(avl_set(t, P(k), P(k)));
  // The left side is one level high and the right side two, so a positive balance means the right
  // is higher.
  ASSERT_EQ(t->root->balance, 1);
  ASSERT_TRUE(avl_del(t, P(20)));
  EXPECT_EQ(t->root->key, P(30));
  EXPECT_TRUE(avl_verify(t));
  EXPECT_FALSE(avl_del(t, P(99)));
  EXPECT_EQ(avl_count(t), 3u);
  avl_exit(t);
}

TEST(Map, GetDefSetResultsAndBadType) {
  pl_map *d = pl_map_new_flags(PL_MAP_KEY_STR);
  EXPECT_EQ(pl_map_set(d, (void *)"k", nullptr), 0);
  EXPECT_EQ(pl_map_get_def(d, "k", P(9)), P(9));  // stored NULL gives the default
  EXPECT_EQ(pl_map_set(d, (void *)"k", P(1)), 0);  // replace on a dict: 0
  EXPECT_EQ(pl_map_get_def(d, "k", P(9)), P(1));
  EXPECT_EQ(pl_map_get_nolock(d, "k"), P(1));
  int n = 0;
  // The lambda captures nothing, so it converts to a plain function pointer; the counter has to
  // travel through user.
  pl_map_foreach(d, [](void *user, void *, void *) { ++*static_cast<int *>(user); }, &n);
  EXPECT_EQ(n, 1);
  pl_map_lock(d);  // no mutex: no-ops
  pl_map_unlock(d);
  pl_map_free(d);
  pl_map_opt opt = {};
  opt.type = 3;
  EXPECT_EQ(pl_map_new(&opt), nullptr);
}

// The tree with copied keys and a release callback: replacing frees the old value at once, and
// pl_map_free releases the one still stored.
TEST(Map, TreeValueFlags) {
  int user = 0;
  pl_map_opt opt = {};
  opt.type = PL_MAP_AVL;
  opt.flags = PL_MAP_KEY_STR | PL_MAP_VAL_FREE_CB;
  opt.free = count_free;
  opt.user = &user;
  g_freed = 0;
  pl_map *m = pl_map_new(&opt);
  char key[] = "one";
  EXPECT_EQ(pl_map_set(m, key, os_strdup("a")), 0);
  key[0] = 'X';  // the key was copied
  EXPECT_EQ(pl_map_set(m, (void *)"one", os_strdup("b")), -1);  // replaced
  EXPECT_EQ(g_freed, 1);
  EXPECT_STREQ((char *)pl_map_get(m, "one"), "b");
  EXPECT_EQ(pl_map_get(m, "Xne"), nullptr);
  pl_map_free(m);
  EXPECT_EQ(g_freed, 2);
}

}  // namespace
