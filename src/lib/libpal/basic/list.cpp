// Circular doubly linked list.
#include "libpal/basic/list.h"

#include "libpal/os/os_panic.h"
#include "liblog/log2.h"

namespace {

// Keeps records in a ring in which the head is a node like the others, so inserting and unlinking
// need no branch for the ends. A head must go through list_init first, since an empty list is a
// head linked to itself. Single insertions pass through this helper and bulk moves through
// splice_between. The entry functions step from a node back to its enclosing record by subtracting
// the offset.
inline void link_between(list_head *node, list_head *prev, list_head *next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}

// The list at from must not be empty: with a self-linked head, first and last would be the head
// itself and it would be tied into the other ring.
void splice_between(list_head *from, list_head *prev, list_head *next) {
  list_head *first = from->next, *last = from->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

}  // namespace

extern "C" {

void list_init(list_head *h) { h->next = h->prev = h; }
int list_empty(const list_head *h) { return h->next == h; }

void list_add(list_head *pos, list_head *node) { link_between(node, pos, pos->next); }
void list_add_after(list_head *pos, list_head *node) { link_between(node, pos, pos->next); }
void list_add_before(list_head *pos, list_head *node) { link_between(node, pos->prev, pos); }
void list_add_tail(list_head *pos, list_head *node) { link_between(node, pos->prev, pos); }

void list_unlink(list_head *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

void list_del_init(list_head *node) {
  list_unlink(node);
  list_init(node);
}

void list_del_from(list_head *h, list_head *node) {
  pl_assert(!list_empty(h));
  list_unlink(node);
}

// Also works when old_node is linked only to itself: the second assignment turns old_node->prev to
// new_node, so new_node ends up linked to itself.
void list_replace(list_head *old_node, list_head *new_node) {
  new_node->next = old_node->next;
  new_node->next->prev = new_node;
  new_node->prev = old_node->prev;
  new_node->prev->next = new_node;
}

void list_splice_tail(list_head *h1, list_head *h2) {
  if (list_empty(h2)) return;
  splice_between(h2, h1->prev, h1);
  // The head still points at the moved nodes, so it must be reset before h2 is used again.
  list_init(h2);
}

void list_splice_head(list_head *h1, list_head *h2) {
  if (list_empty(h2)) return;
  splice_between(h2, h1, h1->next);
  list_init(h2);
}

void *list_entry(list_head *node, size_t offset) { return reinterpret_cast<char *>(node) - offset; }
list_head *list_node(void *entry, size_t offset) {
  return reinterpret_cast<list_head *>(static_cast<char *>(entry) + offset);
}

void *list_next_entry(list_head *h, list_head *node, size_t offset) {
  return node == h ? nullptr : list_entry(node, offset);
}

void *list_first_entry(list_head *h, size_t offset) {
  return list_empty(h) ? nullptr : list_entry(h->next, offset);
}

void *list_last_entry(list_head *h, size_t offset) {
  return list_empty(h) ? nullptr : list_entry(h->prev, offset);
}

void *list_pop_entry(list_head *h, size_t offset) {
  if (list_empty(h)) return nullptr;
  list_head *n = h->next;
  list_unlink(n);
  return list_entry(n, offset);
}

list_head *corrupt(list_head *h, const char *label) {
  unsigned pos = 0;
  list_head *node = h;
  // Starts at the head, so its own links are checked too. A walk in which every successor points
  // back cannot enter a loop that misses h, so it ends.
  do {
    list_head *next = node->next;
    if (!next || next->prev != node) {
      if (!label) return nullptr;
      log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "%s: prev corrupt in node %p (%u) of %p\n",
                  label, (void *)node, pos, (void *)h);
      pl_assert_abort();
      return nullptr;
    }
    node = next;
    pos++;
  } while (node != h);
  return h;
}

list_head *list_check(list_head *h, const char *label) { return corrupt(h, label) ? h : nullptr; }

}  // extern "C"
