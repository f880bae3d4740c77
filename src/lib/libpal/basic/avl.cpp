// AVL tree.
#include "libpal/basic/avl.h"

#include <string.h>

#include <algorithm>

#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// Keeps key/value pairs in a height-balanced binary search tree. Insertion and deletion recurse
// through the address of each parent link, so a rotation can replace a subtree in place, and a
// flag passed back up tells each level whether the height below it changed. Nodes come from a slab
// manager and copied strings from a pool manager, both made in avl_new and closed in avl_exit.
// Iteration keeps node pointers on its own stack, so the tree must not change during a walk.
int str_compare(const void *a, const void *b) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }

void release_key(avl_tree *t, avl_node *n) {
  if (t->flags & PL_MAP_KEY_STR) mem_pool_mgr_free(t->hpool, n->key);
}

// keep is the value about to be stored: setting a key again to the pointer it already holds must
// not free that pointer. Deletion passes null.
void release_value(avl_tree *t, void *value, const void *keep) {
  if (!value || value == keep) return;
  if (t->flags & PL_MAP_VAL_STR)
    mem_pool_mgr_free(t->hpool, value);
  else if (t->flags & PL_MAP_VAL_FREE)
    os_free(value);
  else if ((t->flags & PL_MAP_VAL_FREE_CB) && t->free)
    t->free(t->user, value);
}

// Rebalances a node whose balance has reached -2 or +2; gives the new root of
// the subtree. `same_height` tells whether its height is what it was before
// the change that unbalanced it (only a deletion can leave it so).
avl_node *rotate(avl_node *n, bool *same_height) {
  *same_height = false;
  if (n->balance < 0) {
    avl_node *l = n->left;
    // When l is balanced or leans left, a single rotation is enough: l moves up and n takes over
    // its right subtree.
    if (l->balance <= 0) {
      n->left = l->right;
      l->right = n;
      // With right height h, both subtrees of l have height h+1. Afterwards n holds h+1 and h, and
      // l holds h+1 and h+2, so the total stays h+3 as before the deletion.
      if (l->balance == 0) {
        n->balance = -1;
        l->balance = 1;
        *same_height = true;
      } else {
        n->balance = l->balance = 0;
      }
      return l;
    }
    avl_node *lr = l->right;
    l->right = lr->left;
    n->left = lr->right;
    lr->left = l;
    lr->right = n;
    // The shorter subtree of lr leaves a lean in the node that receives it: with lr at -1 its
    // right side is short and goes to n, so n becomes +1 and l 0.
    n->balance = lr->balance == -1 ? 1 : 0;
    l->balance = lr->balance == 1 ? -1 : 0;
    lr->balance = 0;
    return lr;
  }
  // Mirror image of the left case, with sides and signs swapped.
  avl_node *r = n->right;
  if (r->balance >= 0) {
    n->right = r->left;
    r->left = n;
    if (r->balance == 0) {
      n->balance = 1;
      r->balance = -1;
      *same_height = true;
    } else {
      n->balance = r->balance = 0;
    }
    return r;
  }
  avl_node *rl = r->left;
  r->left = rl->right;
  n->right = rl->left;
  rl->right = r;
  rl->left = n;
  n->balance = rl->balance == 1 ? -1 : 0;
  r->balance = rl->balance == -1 ? 1 : 0;
  rl->balance = 0;
  return rl;
}

// Gives true when a node was added; *grown when the subtree got taller.
bool insert(avl_tree *t, avl_node **link, void *key, void *value, bool *grown) {
  avl_node *n = *link;
  if (!n) {
    *grown = false;
    avl_node *node = static_cast<avl_node *>(mem_slab_mgr_alloc(t->hslab));
    chk_assert(node != NULL, false);
    void *k = key, *v = value;
    if (t->flags & PL_MAP_KEY_STR) k = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(key));
    if ((t->flags & PL_MAP_VAL_STR) && value) v = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(value));
    // A null key is refused here, while a null value is accepted. The pointer comparisons below
    // make sure that only copies are given back, not the caller's own pointers.
    if (!k || (value && !v)) {
      if (k != key) mem_pool_mgr_free(t->hpool, k);
      if (v != value) mem_pool_mgr_free(t->hpool, v);
      mem_slab_mgr_free(t->hslab, node);
      return false;
    }
    node->key = k;
    node->value = v;
    node->left = node->right = nullptr;
    node->balance = 0;
    *link = node;
    t->count++;
    *grown = true;
    return true;
  }
  int c = t->compare(key, n->key);
  // Both copies are made before the old key and value are released, so a failed copy leaves the
  // node as it was. The stored key is replaced along with the value.
  if (c == 0) {
    *grown = false;
    void *k = n->key, *v = value;
    if (t->flags & PL_MAP_KEY_STR) {
      k = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(key));
      if (!k) return false;
    } else {
      k = key;
    }
    if ((t->flags & PL_MAP_VAL_STR) && value) {
      v = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(value));
      if (!v) {
        if (t->flags & PL_MAP_KEY_STR) mem_pool_mgr_free(t->hpool, k);
        return false;
      }
    }
    release_key(t, n);
    release_value(t, n->value, value);
    n->key = k;
    n->value = v;
    return false;
  }
  bool g = false;
  bool added = insert(t, c < 0 ? &n->left : &n->right, key, value, &g);
  if (!g) return added;
  // A balance that comes back to 0 means the shorter side caught up, so the height is unchanged
  // and the parents need no update; -1 or +1 means the subtree grew by one.
  n->balance += c < 0 ? -1 : 1;
  if (n->balance == -2 || n->balance == 2) {
    bool same;
    *link = rotate(n, &same);
    *grown = false;
  } else {
    *grown = n->balance != 0;
  }
  return added;
}

// A subtree below *link on `side` (-1 left, +1 right) got shorter; updates
// the balance and tells whether *link's subtree got shorter too.
bool shrunk_on(avl_node **link, int side) {
  avl_node *n = *link;
  // Losing height on the left raises the balance, on the right lowers it. A result of 0 means the
  // taller side shrank; at -1 or +1 the other side still sets the height.
  n->balance -= side;
  if (n->balance == -2 || n->balance == 2) {
    bool same;
    *link = rotate(n, &same);
    return !same;
  }
  return n->balance == 0;
}

// Detaches the extreme node (rightmost for dir +1, leftmost for -1).
avl_node *detach_extreme(avl_node **link, int dir, bool *shrunk) {
  avl_node *n = *link;
  avl_node **next = dir > 0 ? &n->right : &n->left;
  // The extreme node has at most one child, which takes its place in the parent's link.
  if (!*next) {
    *link = dir > 0 ? n->left : n->right;
    *shrunk = true;
    return n;
  }
  bool s = false;
  avl_node *x = detach_extreme(next, dir, &s);
  *shrunk = s ? shrunk_on(link, dir) : false;
  return x;
}

bool remove_rec(avl_tree *t, avl_node **link, const void *key, bool *shrunk) {
  avl_node *n = *link;
  *shrunk = false;
  if (!n) return false;
  int c = t->compare(key, n->key);
  if (c != 0) {
    int side = c < 0 ? -1 : 1;
    bool s = false;
    if (!remove_rec(t, side < 0 ? &n->left : &n->right, key, &s)) return false;
    if (s) *shrunk = shrunk_on(link, side);
    return true;
  }
  // The caller's key may be the stored pointer itself, so it is released only once no comparison
  // is left to make.
  release_key(t, n);
  release_value(t, n->value, nullptr);
  t->count--;
  if (!n->left || !n->right) {
    *link = n->left ? n->left : n->right;
    *shrunk = true;
  } else {
    // The predecessor replaces a node leaning left or balanced, else the successor.
    int side = n->balance <= 0 ? -1 : 1;
    bool s = false;
    avl_node *rep = side < 0 ? detach_extreme(&n->left, 1, &s) : detach_extreme(&n->right, -1, &s);
    // The links are read after the detach, because that may have emptied or rotated the subtree
    // they point to.
    rep->left = n->left;
    rep->right = n->right;
    rep->balance = n->balance;
    *link = rep;
    if (s) *shrunk = shrunk_on(link, side);
  }
  mem_slab_mgr_free(t->hslab, n);
  return true;
}

// Releases values only; nodes and copied keys go when avl_exit closes the managers.
void release_all(avl_tree *t, avl_node *n) {
  while (n) {
    release_all(t, n->left);
    avl_node *right = n->right;
    release_value(t, n->value, nullptr);
    n = right;
  }
}

// Height of the subtree, or -1 when something is inconsistent.
int verify(avl_tree *t, avl_node *n, const void **prev, uint64_t *count) {
  if (!n) return 0;
  int hl = verify(t, n->left, prev, count);
  if (hl < 0) return -1;
  // The walk is in key order, so prev is the key just before this one; equal keys fail as well.
  if (*prev && t->compare(*prev, n->key) >= 0) return -1;
  *prev = n->key;
  (*count)++;
  int hr = verify(t, n->right, prev, count);
  if (hr < 0) return -1;
  if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) return -1;
  return std::max(hl, hr) + 1;
}

void push_path(avl_iter *it, avl_node *n) {
  while (n && it->depth < AVL_ITER_DEPTH) {
    it->stack[it->depth++] = n;
    n = it->dir ? n->right : n->left;
  }
}

void pop_current(avl_iter *it) {
  if (it->depth == 0) {
    it->node = nullptr;
    it->key = it->value = nullptr;
    return;
  }
  it->node = it->stack[--it->depth];
  it->key = it->node->key;
  it->value = it->node->value;
}

bool managers_made(avl_tree *avl) {
  chk_assert(avl->hslab != NULL, false);
  chk_assert(avl->hpool != NULL, false);
  return true;
}

}  // namespace

extern "C" {

avl_tree *avl_new(const pl_map_opt *opt) {
  pl_map_opt none = {};
  if (!opt) opt = &none;
  avl_tree *avl = static_cast<avl_tree *>(os_zalloc(sizeof(avl_tree)));
  chk_assert(avl != NULL, NULL);
  avl->flags = opt->flags;
  avl->compare = opt->compare;
  if (!avl->compare) avl->compare = (opt->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_STR_REF)) ? str_compare : cmp_ptr;
  avl->free = opt->free;
  avl->user = opt->user;
  avl->hslab = mem_slab_mgr_init(nullptr, opt->mgr_ctx, (int)sizeof(avl_node));
  if (avl->hslab) avl->hpool = mem_pool_mgr_init(nullptr, opt->mgr_ctx);
  // If the slab manager failed, the pool was not tried and its field is still null, so only the
  // slab may need closing.
  if (!managers_made(avl)) {
    if (avl->hslab) mem_slab_mgr_exit(avl->hslab);
    os_free(avl);
    return nullptr;
  }
  return avl;
}

// False also covers a failed allocation or copy, so it does not prove that a value was replaced.
int avl_set(avl_tree *t, void *key, void *value) {
  bool grown = false;
  return insert(t, &t->root, key, value, &grown);
}

int avl_del(avl_tree *t, const void *key) {
  bool shrunk = false;
  return remove_rec(t, &t->root, key, &shrunk);
}

avl_node *avl_find(avl_tree *t, const void *key) {
  avl_node *n = t->root;
  while (n) {
    int c = t->compare(key, n->key);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

void *avl_lookup(avl_tree *t, const void *key) {
  avl_node *n = avl_find(t, key);
  return n ? n->value : nullptr;
}

uint64_t avl_count(const avl_tree *t) { return t->count; }

void avl_iter_first(avl_iter *it, avl_tree *t, int dir) {
  memset(it, 0, sizeof *it);
  it->dir = dir ? 1 : 0;
  push_path(it, t->root);
  pop_current(it);
}

// For root 2 with children 1 and 3, ascending, avl_iter_first stacks 2 and 1 and pops 1; the next
// calls pop 2, then stack and pop 3.
void avl_iter_next(avl_iter *it) {
  if (!it->node) return;
  push_path(it, it->dir ? it->node->left : it->node->right);
  pop_current(it);
}

void avl_exit(avl_tree *t) {
  if (!t) return;
  // Must come before the managers close, since the values are reached through the slab's nodes.
  release_all(t, t->root);
  mem_slab_mgr_exit(t->hslab);
  mem_pool_mgr_exit(t->hpool);
  os_free(t);
}

int avl_verify(avl_tree *t) {
  const void *prev = nullptr;
  uint64_t count = 0;
  return verify(t, t->root, &prev, &count) >= 0 && count == t->count;
}

}  // extern "C"
