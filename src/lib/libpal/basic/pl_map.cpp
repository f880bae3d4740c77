// Map handle over a dict or an AVL tree.
#include "libpal/basic/pl_map.h"

#include <string.h>

#include "libpal/env/malloc.h"

namespace {

// Gives one interface to two containers by testing the stored type on each call and casting impl
// to match. The guard locks on construction and unlocks on scope exit, so the early returns in the
// locked functions release the mutex as well. Iteration copies the current key and value out of
// the container into the iterator, and a NULL key marks the end for both kinds. The walks here
// rely on that mark.
class map_guard {
 public:
  explicit map_guard(pl_map *m) : m_(m->lock) { mutex_lock(m_); }
  ~map_guard() { mutex_unlock(m_); }
  map_guard(const map_guard &) = delete;
  map_guard &operator=(const map_guard &) = delete;

 private:
  pl_mutex_t m_;
};

dict *as_dict(pl_map *m) { return static_cast<dict *>(m->impl); }
avl_tree *as_tree(pl_map *m) { return static_cast<avl_tree *>(m->impl); }

void *get(pl_map *m, const void *key) {
  if (m->type == PL_MAP_DICT) return dict_get(as_dict(m), key, nullptr);
  if (m->type == PL_MAP_AVL) return avl_lookup(as_tree(m), key);
  return nullptr;
}

// Passes the saved slot index in and stores the one to resume from. At the end the key becomes
// NULL and the index -1.
void dict_step(pl_map *m, pl_map_iter *it) {
  it->u.dict_next = dict_next(as_dict(m), it->u.dict_next, &it->key, &it->value);
}

void tree_sync(pl_map_iter *it) {
  it->key = it->u.tree.key;
  it->value = it->u.tree.value;
}

}  // namespace

extern "C" {

pl_map *pl_map_new(const pl_map_opt *opt) {
  pl_map_opt none = {};
  if (!opt) opt = &none;
  // Type 0 is let through and becomes a dict below, so a zeroed option struct gives a plain
  // unlocked dict.
  if (opt->type < 0 || opt->type > PL_MAP_AVL) return nullptr;
  pl_map *m = static_cast<pl_map *>(os_zalloc(sizeof(pl_map)));
  if (!m) return nullptr;
  if (opt->type == PL_MAP_AVL) {
    m->type = PL_MAP_AVL;
    m->impl = avl_new(opt);
  } else {
    m->type = PL_MAP_DICT;
    m->impl = dict_new(opt);
  }
  if (m->impl && opt->locked) m->lock = mutex_malloc();
  if (!m->impl || (opt->locked && !m->lock)) {
    // Either part may be missing here. The type was set before impl was created, so pl_map_free
    // picks the matching destructor for whatever exists.
    pl_map_free(m);
    return nullptr;
  }
  return m;
}

pl_map *pl_map_new_flags(int flags) {
  pl_map_opt opt = {};
  opt.flags = flags;
  return pl_map_new(&opt);
}

void pl_map_free(pl_map *m) {
  if (!m) return;
  if (m->impl) {
    if (m->type == PL_MAP_DICT)
      dict_exit(as_dict(m));
    else
      avl_exit(as_tree(m));
  }
  mutex_free(m->lock);
  os_free(m);
}

void pl_map_lock(pl_map *m) { mutex_lock(m->lock); }
void pl_map_unlock(pl_map *m) { mutex_unlock(m->lock); }

int pl_map_set(pl_map *m, void *key, void *value) {
  map_guard g(m);
  if (m->type == PL_MAP_DICT) return dict_set(as_dict(m), key, value);
  if (m->type == PL_MAP_AVL) return avl_set(as_tree(m), key, value) ? 0 : -1;
  return -1;
}

int pl_map_del(pl_map *m, const void *key) {
  map_guard g(m);
  if (m->type == PL_MAP_DICT) return dict_del(as_dict(m), key);
  if (m->type == PL_MAP_AVL) return avl_del(as_tree(m), key) ? 0 : -1;
  return -1;
}

void *pl_map_get_nolock(pl_map *m, const void *key) { return get(m, key); }

void *pl_map_get(pl_map *m, const void *key) {
  map_guard g(m);
  return get(m, key);
}

void *pl_map_get_def(pl_map *m, const void *key, void *def) {
  map_guard g(m);
  void *v = get(m, key);
  return v ? v : def;
}

long long pl_map_count(pl_map *m) {
  if (m->type == PL_MAP_DICT) return dict_count(as_dict(m));
  if (m->type == PL_MAP_AVL) return (long long)avl_count(as_tree(m));
  return -1;
}

void pl_map_iter_first(pl_map *m, pl_map_iter *it, int dir) {
  // Clearing the key first means that a map of neither type yields an iteration that has already
  // ended.
  memset(it, 0, sizeof *it);
  if (m->type == PL_MAP_DICT) {
    it->u.dict_next = 0;
    dict_step(m, it);
  } else if (m->type == PL_MAP_AVL) {
    avl_iter_first(&it->u.tree, as_tree(m), dir);
    tree_sync(it);
  }
}

void pl_map_iter_next(pl_map *m, pl_map_iter *it) {
  // Once the walk is over, further calls do nothing, and the dict's end index of -1 is not used as
  // a position.
  if (!it->key) return;
  if (m->type == PL_MAP_DICT) {
    dict_step(m, it);
  } else if (m->type == PL_MAP_AVL) {
    avl_iter_next(&it->u.tree);
    tree_sync(it);
  }
}

int pl_map_foreach(pl_map *m, pl_map_foreach_fn fn, void *user) {
  // The mutex stays held for the whole walk, so fn runs under it.
  map_guard g(m);
  pl_map_iter it;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it)) fn(user, it.key, it.value);
  return 0;
}

// Walks from the first entry, so the cost grows with n: for n = 2 it steps over two entries and
// returns the third. A negative n matches nothing and gives -1 after a full walk. Takes no lock
// itself.
int pl_map_get_nth(pl_map *m, long long n, void **key, void **value) {
  pl_map_iter it;
  long long i = 0;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it), i++) {
    if (i == n) {
      if (key) *key = it.key;
      if (value) *value = it.value;
      return 0;
    }
  }
  return -1;
}

}  // extern "C"
