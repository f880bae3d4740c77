// Circular doubly linked list with the head embedded in the nodes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_head {
  struct list_head *next;
  struct list_head *prev;
} list_head;

void list_init(list_head *h);
int list_empty(const list_head *h);

// Inserts node right after pos.
void list_add(list_head *pos, list_head *node);
void list_add_after(list_head *pos, list_head *node);
// Inserts node right before pos, i.e. at the tail when pos is the head.
void list_add_before(list_head *pos, list_head *node);
void list_add_tail(list_head *pos, list_head *node);

// Joins the neighbours; the node's own links are left as they were.
void list_unlink(list_head *node);
// Unlinks and makes the node point to itself.
void list_del_init(list_head *node);
// Unlinks node from the non-empty list h.
void list_del_from(list_head *h, list_head *node);
void list_replace(list_head *old_node, list_head *new_node);

// Moves all nodes of h2 to the end (tail) or the front (head) of h1; h2 ends empty.
void list_splice_tail(list_head *h1, list_head *h2);
void list_splice_head(list_head *h1, list_head *h2);

// Nodes embedded at `offset` inside a larger record.
void *list_entry(list_head *node, size_t offset);
list_head *list_node(void *entry, size_t offset);
void *list_next_entry(list_head *h, list_head *node, size_t offset);  // NULL when node is h
void *list_first_entry(list_head *h, size_t offset);                  // NULL when empty
void *list_last_entry(list_head *h, size_t offset);
void *list_pop_entry(list_head *h, size_t offset);  // unlinks the first; NULL when empty

// Checks that every successor points back. Gives h when sound; on a broken
// link logs and stops the process when label is given, else gives NULL.
list_head *corrupt(list_head *h, const char *label);
list_head *list_check(list_head *h, const char *label);

#ifdef __cplusplus
}
#endif
