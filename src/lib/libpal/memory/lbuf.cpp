// Allocation list.
#include "libpal/memory/lbuf.h"

#include <string.h>
#include <unistd.h>

#include <new>

#include "libpal/os/os_panic.h"

namespace {

// Header in front of each allocation, padded so the data keeps the
// alignment of malloc.
struct alignas(alignof(max_align_t)) lbuf_node {
  // Must stay first: from_link casts a link address straight to its node.
  list_head link;
  size_t size;
};

lbuf_node *node_of(void *p) { return reinterpret_cast<lbuf_node *>(static_cast<char *>(p) - sizeof(lbuf_node)); }
void *data_of(lbuf_node *n) { return reinterpret_cast<char *>(n) + sizeof(lbuf_node); }
lbuf_node *from_link(list_head *l) { return reinterpret_cast<lbuf_node *>(l); }

bool held_by_me(lbuf *b) { return b->held.load() == (long)gettid(); }

// Header and data share one allocation, and the data part is returned. The mutex is taken
// unconditionally, unlike in lbuf_free, which is why a holder of lbuf_lock may not allocate.
void *alloc_node(lbuf *b, size_t size, bool zero) {
  // Keeps header plus size from wrapping round to a small allocation.
  if (size > SIZE_MAX - sizeof(lbuf_node)) return nullptr;
  lbuf_node *n = static_cast<lbuf_node *>(zero ? os_zalloc(sizeof(lbuf_node) + size)
                                               : os_malloc(sizeof(lbuf_node) + size));
  if (!n) return nullptr;
  n->size = size;
  void *p = data_of(n);
  // Runs before linking, so other threads do not find an unconstructed item on the list.
  if (b->ctor) b->ctor(p, b->user);
  mutex_lock(b->mutex);
  list_add_tail(&b->head, &n->link);
  b->count++;
  mutex_unlock(b->mutex);
  return p;
}

void *ctx_alloc(void *ctx, size_t size) { return lbuf_malloc(static_cast<lbuf *>(ctx), size); }

}  // namespace

extern "C" {

lbuf *lbuf_init(const lbuf_param *param) {
  void *mem = os_zalloc(sizeof(lbuf));
  if (!mem) return nullptr;
  // Starts the lifetime of the atomic member; each release path therefore calls the destructor
  // before os_free.
  lbuf *b = new (mem) lbuf();
  list_init(&b->head);
  if (param) {
    b->user = param->user;
    b->item_size = param->item_size;
    b->ctor = param->ctor;
    b->dtor = param->dtor;
  }
  b->mutex = mutex_malloc();
  if (param && param->name) b->name = os_strdup(param->name);
  if (!b->mutex || (param && param->name && !b->name)) {
    mutex_free(b->mutex);
    os_free(b->name);
    b->~lbuf();
    os_free(b);
    return nullptr;
  }
  return b;
}

void *lbuf_malloc(lbuf *b, size_t size) { return alloc_node(b, size, false); }
void *lbuf_malloc0(lbuf *b, size_t size) { return alloc_node(b, size, true); }

void *lbuf_slab_malloc(lbuf *b) {
  lbuf *B = b;
  chk_assert(B->item_size != 0, NULL);
  return alloc_node(b, (size_t)b->item_size, false);
}

void *lbuf_slab_malloc0(lbuf *b) {
  lbuf *B = b;
  chk_assert(B->item_size != 0, NULL);
  return alloc_node(b, (size_t)b->item_size, true);
}

char *lbuf_strdup(lbuf *b, const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(lbuf_malloc(b, n));
  if (p) memcpy(p, s, n);
  return p;
}

char *lbuf_strndup(lbuf *b, const char *s, size_t n) {
  if (!s) return nullptr;
  // The source need not be terminated within n: "abcdef" with n = 3 takes 4 bytes and gives "abc".
  size_t len = os_strnlen(s, n);
  char *p = static_cast<char *>(lbuf_malloc(b, len + 1));
  if (!p) return nullptr;
  memcpy(p, s, len);
  p[len] = 0;
  return p;
}

int lbuf_vasprintf(lbuf *b, char **out, const char *fmt, va_list args) {
  // Passing ctx_alloc with b makes the formatter draw the text from this list, so lbuf_free
  // releases it.
  return os_vasprintf_imp(out, fmt, args, reinterpret_cast<void *>(ctx_alloc), b);
}

char *lbuf_asprintf(lbuf *b, const char *fmt, ...) {
  char *out = nullptr;
  va_list ap;
  va_start(ap, fmt);
  lbuf_vasprintf(b, &out, fmt, ap);
  va_end(ap);
  return out;
}

// p must be the start of an item of this list; dtor runs while the item is still linked.
void lbuf_free(lbuf *b, void *p) {
  if (!p) return;
  if (b->dtor) b->dtor(p, b->user);
  lbuf_node *n = node_of(p);
  // A thread inside lbuf_lock already has the mutex and must not take it again.
  bool lock = !held_by_me(b);
  if (lock) mutex_lock(b->mutex);
  list_unlink(&n->link);
  b->count--;
  if (lock) mutex_unlock(b->mutex);
  os_free(n);
}

void *lbuf_realloc(lbuf *b, void *p, size_t size) {
  if (!p) return lbuf_malloc(b, size);
  if (size == 0) {
    lbuf_free(b, p);
    return nullptr;
  }
  lbuf_node *n = node_of(p);
  // The recorded size stays the capacity: a 100-byte item cut to 40 can grow back to 80 in place.
  if (size <= n->size) return p;
  // A move puts the item at the tail, runs ctor on the new block and dtor on the old. The copy
  // follows ctor and overwrites its work on the first n->size bytes.
  void *q = lbuf_malloc(b, size);
  if (!q) return nullptr;
  memcpy(q, p, n->size);
  lbuf_free(b, p);
  return q;
}

// Takes no mutex, so no other thread may use the list meanwhile. The list can be filled again
// afterwards.
void lbuf_clear(lbuf *b) {
  list_head *l = b->head.next;
  while (l != &b->head) {
    list_head *next = l->next;
    lbuf_node *n = from_link(l);
    if (b->dtor) b->dtor(data_of(n), b->user);
    os_free(n);
    l = next;
  }
  list_init(&b->head);
  b->count = 0;
}

void lbuf_exit(lbuf *b) {
  if (!b) return;
  lbuf_clear(b);
  mutex_free(b->mutex);
  os_free(b->name);
  b->~lbuf();
  os_free(b);
}

uint64_t lbuf_count(lbuf *b) { return b->count; }

// p is only compared, never dereferenced; a pointer into the middle of an item is not found.
int lbuf_contains(lbuf *b, const void *p) {
  int found = 0;
  mutex_lock(b->mutex);
  for (list_head *l = b->head.next; l != &b->head; l = l->next)
    if (data_of(from_link(l)) == p) {
      found = 1;
      break;
    }
  mutex_unlock(b->mutex);
  return found;
}

void lbuf_lock(lbuf *b) {
  mutex_lock(b->mutex);
  b->held.store((long)gettid());
}

void lbuf_unlock(lbuf *b) {
  // Cleared while the mutex is still held; later it could wipe out the id of the next holder.
  b->held.store(0);
  mutex_unlock(b->mutex);
}

void lbuf_iter_init(lbuf *b, lbuf_iter *it) {
  it->cur = b->head.next;
  it->end = &b->head;
}

void *lbuf_iter_next(lbuf_iter *iter) {
  pl_assert(iter != NULL);
  if (iter->cur == iter->end) return nullptr;
  list_head *l = iter->cur;
  // Stepping on first lets the caller free the returned item before the next call.
  iter->cur = l->next;
  return data_of(from_link(l));
}

}  // extern "C"
