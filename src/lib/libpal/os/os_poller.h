// Readiness poller over sockets with a wake-up channel; one back end, select().
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/select.h>

#define OS_POLLER_READ 0x1
#define OS_POLLER_WRITE 0x2
#define OS_POLLER_ONESHOT 0x20  // removed before its event is delivered
#define OS_POLLER_ERROR 0x200   // error pending on the socket (reported, never asked for)

#define OS_POLLER_SELECT 5
#define OS_POLLER_MAX 1024
#define OS_POLLER_EVENTS 512

#define OS_POLLER_OBJECT_SOCKET 1
#define OS_POLLER_OBJECT_PROC 3  // refused

typedef struct os_poller_object {
  int type;
  int handle;  // socket descriptor + 1
} os_poller_object;

struct os_poller;
typedef void (*os_poller_cb)(struct os_poller *poller, os_poller_object *object, int events, void *ptr);

typedef struct os_poller_item {
  int fd;
  void *ptr;
  int events;
} os_poller_item;

typedef struct os_poller_ops {
  void (*exit)(struct os_poller *p);
  void (*kill)(struct os_poller *p);
  void (*spak)(struct os_poller *p);
  int (*wait)(struct os_poller *p, os_poller_cb cb, int timeout_ms);
  bool (*insert)(struct os_poller *p, const os_poller_object *o, int events, void *ptr);
  bool (*remove)(struct os_poller *p, const os_poller_object *o);
  bool (*modify)(struct os_poller *p, const os_poller_object *o, int events, void *ptr);
  void (*attach)(struct os_poller *p);
} os_poller_ops;

typedef struct os_poller {
  void *priv;
  uint16_t type;
  uint16_t features;
  os_poller_ops ops;
  int pair[2];  // wake-up socket handles: "k" to [0] stops a wait, "p" wakes it
  int max_fd;
  fd_set rd, wr;          // interest
  fd_set rd_work, wr_work;  // what select() overwrites
  int count;
  os_poller_item *list;   // sorted by descriptor, allocated on first use
} os_poller;

os_poller *os_poller_init(void *priv);
void *os_poller_priv(os_poller *p);
int os_poller_type(os_poller *p);
bool os_poller_support(os_poller *p, int events);
bool os_poller_insert(os_poller *p, const os_poller_object *o, int events, void *ptr);
bool os_poller_modify(os_poller *p, const os_poller_object *o, int events, void *ptr);
bool os_poller_remove(os_poller *p, const os_poller_object *o);
// Events delivered; 0 on time-out, interruption or spak; -1 after kill or
// an error. A negative time-out waits without limit.
int os_poller_wait(os_poller *p, os_poller_cb cb, int timeout_ms);
void os_poller_kill(os_poller *p);
void os_poller_spak(os_poller *p);
void os_poller_exit(os_poller *p);
void os_poller_attach(os_poller *p);
