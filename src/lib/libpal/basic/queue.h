// Blocking queue: any number of producers, exactly one consumer.
//
// Producers append to an input list under the mutex; the consumer owns an
// output list and refills it only when it runs dry, by taking the whole input
// list in one locked step. The atomic count is what both sides test without
// the lock; the two events only wake waiters.
#pragma once

#include "libpal/env/mutex.h"

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int> queue_count_t;
extern "C" {
#else
typedef int queue_count_t;
#endif

struct pcond;

typedef void (*queue_free_fn)(void *user, void *item);

typedef struct queue_param {
  void *user;                   // passed to free_fn
  int max_size;                 // 0 = unbounded
  unsigned char not_alloc_node; // items are nodes themselves; their first word becomes the link
  queue_free_fn free_fn;        // may be NULL
} queue_param;

typedef struct queue_node {
  struct queue_node *next;
  void *item;
} queue_node;

typedef struct queue_ctx {
  void *user;
  queue_node *in_head;
  queue_node *in_tail;
  queue_node *out_head;  // the consumer's own list, touched without the mutex
  int max_size;
  queue_count_t count;
  pl_mutex_t mutex;  // guards the input list
  struct pcond *not_empty;
  struct pcond *not_full;
  unsigned char not_alloc_node;
  queue_free_fn free_fn;
} queue_ctx;

queue_ctx *queue_open(const queue_param *param);
// Waits while a bounded queue is full: -2 when it stayed full for timeout_ms,
// -1 on a failed wait or when no node can be allocated; 0 when queued.
int queue_push_wait(queue_ctx *hq, void *item, int timeout_ms);
int queue_push_nowait(queue_ctx *hq, void *item);
// Consumer only. The oldest item, or NULL when none came within timeout_ms
// (-1 waits without limit, 0 does not block).
void *queue_pop_wait(queue_ctx *hq, int timeout_ms);
void *queue_pop_nowait(queue_ctx *hq);
int queue_size(queue_ctx *hq);
int queue_isfull(queue_ctx *hq);
int queue_empty(queue_ctx *hq);
// Only while the consumer is not popping.
int queue_del(queue_ctx *hq, void *item);
int queue_clear(queue_ctx *hq);
int queue_close(queue_ctx *hq);

#ifdef __cplusplus
}
#endif
