// Blocking queue for the thread pool.
#include "libpal/basic/queue.h"

#include <new>

#include "libpal/os/os_panic.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/pcond.h"

namespace {

// Milliseconds left until deadline, for a wait with timeout_ms (-1 = no limit).
int remaining_ms(int timeout_ms, uint64_t deadline) {
  if (timeout_ms < 0) return -1;
  uint64_t now = os_clock_ms();
  // Comparing first keeps the unsigned subtraction from wrapping once the deadline has passed.
  // With a deadline of 1500 and a clock of 1200, 300 ms are left.
  return now >= deadline ? 0 : (int)(deadline - now);
}

// The 0 for an unlimited wait is not read, because remaining_ms returns -1 before looking at the
// deadline. A timeout of 0 gives a deadline of now, so the first check finds no time left.
uint64_t deadline_of(int timeout_ms) { return timeout_ms < 0 ? 0 : os_clock_ms() + (uint64_t)timeout_ms; }

void free_nodes(queue_ctx *hq, queue_node *n) {
  while (n) {
    queue_node *next = n->next;
    // In not_alloc_node mode the nodes are the caller's own items, so they are neither freed nor
    // handed to free_fn.
    if (!hq->not_alloc_node) {
      if (hq->free_fn) hq->free_fn(hq->user, n->item);
      os_free(n);
    }
    n = next;
  }
}

}  // namespace

extern "C" {

queue_ctx *queue_open(const queue_param *param) {
  void *mem = os_zalloc(sizeof(queue_ctx));
  if (!mem) return nullptr;
  // The count is a std::atomic, so the object is constructed in place in C++. It must be destroyed
  // explicitly before os_free, as the failure path below and queue_close do.
  queue_ctx *hq = new (mem) queue_ctx();
  if (param) {
    hq->user = param->user;
    hq->max_size = param->max_size;
    hq->not_alloc_node = param->not_alloc_node;
    hq->free_fn = param->free_fn;
  }
  hq->mutex = mutex_malloc();
  hq->not_empty = pcond_new();
  hq->not_full = pcond_new();
  if (!hq->mutex || !hq->not_empty || !hq->not_full) {
    mutex_free(hq->mutex);
    if (hq->not_empty) pcond_free(hq->not_empty);
    if (hq->not_full) pcond_free(hq->not_full);
    hq->~queue_ctx();
    os_free(hq);
    return nullptr;
  }
  return hq;
}

int queue_push_wait(queue_ctx *hq, void *item, int timeout_ms) {
  pl_assert(hq != NULL);
  if (hq->max_size > 0 && hq->count.load() >= hq->max_size) {
    // A pop made while the queue was not full leaves a stale signal behind,
    // so one wake-up does not mean there is room: wait out the deadline.
    uint64_t deadline = deadline_of(timeout_ms);
    while (hq->count.load() >= hq->max_size) {
      int left = remaining_ms(timeout_ms, deadline);
      if (left == 0) return -2;
      int r = pcond_wait(hq->not_full, left);
      // A result of -2 is ignored if a pop made room in the meantime; any other negative result
      // ends the push.
      if (r < 0 && !(r == -2 && hq->count.load() < hq->max_size)) return r;
    }
  }
  queue_node *node;
  if (hq->not_alloc_node) {
    node = static_cast<queue_node *>(item);
    pl_assert(node != NULL);
  } else {
    node = static_cast<queue_node *>(os_zalloc(sizeof(queue_node)));
    if (!node) return -1;
    node->item = item;
  }
  // The consumer takes the whole chain and follows it to NULL, so the link must be cleared before
  // the node is published.
  node->next = nullptr;
  mutex_lock(hq->mutex);
  if (hq->in_tail)
    hq->in_tail->next = node;
  else
    hq->in_head = node;
  hq->in_tail = node;
  // Counted only after the node is linked, so a consumer that sees a non-zero count finds the item
  // on one of the two lists.
  hq->count.fetch_add(1);
  mutex_unlock(hq->mutex);
  pcond_signal(hq->not_empty);
  return 0;
}

int queue_push_nowait(queue_ctx *hq, void *item) { return queue_push_wait(hq, item, 0); }

void *queue_pop_wait(queue_ctx *hq, int timeout_ms) {
  pl_assert(hq != NULL);
  if (hq->count.load() == 0) {
    // Signals merge and may be stale (left by pushes already popped), so a
    // wake-up without an item goes back to waiting until the deadline.
    uint64_t deadline = deadline_of(timeout_ms);
    while (hq->count.load() == 0) {
      int left = remaining_ms(timeout_ms, deadline);
      if (left == 0) return nullptr;
      // Only -1 gives up here. Any other result goes round the loop, where the count and the
      // deadline decide.
      if (pcond_wait(hq->not_empty, left) == -1) return nullptr;
    }
  }
  // Refilling only when the output list is empty keeps the order. After pushes A and B, one pop
  // takes both over and returns A; a later C waits on the input list while B is popped without the
  // mutex.
  if (!hq->out_head) {
    mutex_lock(hq->mutex);
    hq->out_head = hq->in_head;
    // The tail must be cleared too, or the next push would append to a node that the consumer now
    // owns.
    hq->in_head = hq->in_tail = nullptr;
    mutex_unlock(hq->mutex);
    if (!hq->out_head) return nullptr;
  }
  queue_node *node = hq->out_head;
  hq->out_head = node->next;
  void *item;
  if (hq->not_alloc_node) {
    item = node;
  } else {
    item = node->item;
    os_free(node);
  }
  hq->count.fetch_sub(1);
  pcond_signal(hq->not_full);
  return item;
}

void *queue_pop_nowait(queue_ctx *hq) { return queue_pop_wait(hq, 0); }

int queue_size(queue_ctx *hq) {
  pl_assert(hq != NULL);
  return hq->count.load();
}

int queue_isfull(queue_ctx *hq) {
  pl_assert(hq != NULL);
  return hq->max_size > 0 && hq->count.load() >= hq->max_size;
}

int queue_empty(queue_ctx *hq) {
  pl_assert(hq != NULL);
  return hq->count.load() == 0;
}

// Removes one match only, looking at the input list first and then at the output list. Further
// entries with the same item stay queued.
int queue_del(queue_ctx *hq, void *item) {
  pl_assert(hq != NULL);
  queue_ctx *ctx = hq;
  pl_assert(ctx->not_alloc_node == 0);
  int found = 0;
  mutex_lock(hq->mutex);
  queue_node *prev = nullptr;
  for (queue_node *n = hq->in_head; n; prev = n, n = n->next) {
    if (n->item != item) continue;
    if (prev)
      prev->next = n->next;
    else
      hq->in_head = n->next;
    // When the last node goes, its predecessor becomes the tail, or NULL if it was the only node.
    if (hq->in_tail == n) hq->in_tail = prev;
    os_free(n);
    found = 1;
    break;
  }
  if (!found) {
    prev = nullptr;
    for (queue_node *n = hq->out_head; n; prev = n, n = n->next) {
      if (n->item != item) continue;
      if (prev)
        prev->next = n->next;
      else
        hq->out_head = n->next;
      os_free(n);
      found = 1;
      break;
    }
  }
  if (found) hq->count.fetch_sub(1);
  mutex_unlock(hq->mutex);
  if (!found) return -1;
  // Called after the mutex is released, unlike in queue_clear, where free_fn runs with it held.
  if (hq->free_fn) hq->free_fn(hq->user, item);
  return 0;
}

int queue_clear(queue_ctx *hq) {
  pl_assert(hq != NULL);
  mutex_lock(hq->mutex);
  free_nodes(hq, hq->in_head);
  free_nodes(hq, hq->out_head);
  hq->in_head = hq->in_tail = hq->out_head = nullptr;
  hq->count.store(0);
  pcond_reset(hq->not_empty);
  pcond_reset(hq->not_full);
  mutex_unlock(hq->mutex);
  return 0;
}

int queue_close(queue_ctx *hq) {
  if (!hq) return 0;
  // Has to come first, because clearing still uses the mutex and both events.
  queue_clear(hq);
  mutex_free(hq->mutex);
  pcond_free(hq->not_empty);
  pcond_free(hq->not_full);
  hq->~queue_ctx();
  os_free(hq);
  return 0;
}

}  // extern "C"
