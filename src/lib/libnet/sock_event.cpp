// Socket-event poller over the platform poller.
#include "libnet/sock_event.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "libnet/sock_cli.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_thread.h"
#include "liblog/log2.h"

#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

// One registered socket, owned by the poller from add() until the listen thread drops it. The type
// decides which of work, cb and accept_cb are read; record() nulls all three and the caller fills
// in what its kind needs.
struct sock_event {
  int type;
  sock_work_proc work;
  sock_event_cb cb;
  sock_accept_cb accept_cb;
  void *user;
  os_socket sock;
  // Stamped by add() and then renewed by each event of a connection record; both timeouts are
  // measured from it.
  uint64_t last_ms;
  // Stays 1 until the first event, and so picks which of the two timeouts applies to a connection.
  int first_recv;
  // Only a request: the record is freed later, in the sweep of listen_loop. It is atomic because
  // sock_event_del may set it from another thread while the sweep reads it.
  std::atomic<int> del;
  char name[64];
};

namespace {

struct env_state {
  std::mutex mu;  // guards records and settings against other threads
  os_poller *poller = nullptr;
  os_thread *thread = nullptr;
  std::atomic<bool> stop{false};
  std::vector<sock_event *> records;  // in the poller; touched by the thread only
  std::vector<sock_event *> pending;  // added by any thread, inserted by the thread
  int first_recv_timeout = 0;
  int idle_timeout = 0;
  sock_loop_cb cb = nullptr;
  void *cb_user = nullptr;
};

env_state g_env;

os_poller_object obj_of(os_socket s) { return os_poller_object{OS_POLLER_OBJECT_SOCKET, s}; }

// Takes the socket out of the poller before closing it, so that the poller is not left watching a
// closed descriptor. The record is gone afterwards.
void drop(sock_event *e) {
  os_poller_object o = obj_of(e->sock);
  os_poller_remove(g_env.poller, &o);
  sock_close(e->sock);
  delete e;
}

struct work_arg {
  sock_work_proc work;
  os_socket sock;
  void *user;
};

// Owns both the argument and the accepted socket. The work procedure runs once here, and its
// result does not matter because the socket is closed either way.
int work_thread(void *p) {
  auto *a = static_cast<work_arg *>(p);
  pl_assert(a->work != NULL);
  a->work(a->sock, OS_POLLER_READ, a->user);
  sock_close(a->sock);
  delete a;
  return 0;
}

// Runs on the listen thread from within os_poller_wait; ptr is the record that insert_pending
// registered. No record is freed here, since the records vector still points at it until the
// sweep.
void on_event(os_poller *, os_poller_object *, int events, void *ptr) {
  auto *e = static_cast<sock_event *>(ptr);
  switch (e->type) {
    case SOCKET_TYPE_EVENT:
      e->first_recv = 0;
      e->last_ms = os_clock_ms();
      if (e->work(e->sock, events, e->user) < 0) e->del = 1;
      break;
    case SOCKET_TYPE_CALLBACK:
      if (e->cb) e->cb(e->sock, events, e->user);
      break;
    case SOCKET_TYPE_LISTEN:
      // Accepts until no socket comes back, so one wake-up can take in several waiting
      // connections.
      for (;;) {
        os_ipaddr peer{};
        os_socket c = os_socket_accept(e->sock, &peer);
        if (!c) break;
        if (e->accept_cb) {
          // From here the callback is responsible for the socket; nothing in this loop closes it
          // afterwards.
          e->accept_cb(c, &peer, e->user);
          continue;
        }
        // Large enough for the longest name: 63 characters, the 5 of "_work" and the terminator
        // make 69 bytes.
        char tname[80];
        snprintf(tname, sizeof tname, "%s_work", e->name);
        auto *a = new work_arg{e->work, c, e->user};
        os_thread *t = os_thread_init(tname, work_thread, a, 0);
        // No thread took over the socket and the argument, so both are released here and the loop
        // goes on with the next connection.
        if (!t) {
          NET_LOG(LOG2_ERR, "os_thread_init error: %s\n", tname);
          sock_close(c);
          delete a;
          continue;
        }
        // Releases the handle only. Nobody waits for the worker, which closes its socket and frees
        // its argument itself.
        os_thread_free(t);
      }
      break;
    default:
      NET_LOG(LOG2_CRIT, "invalid ctx=%p\n", ptr);
      break;
  }
}

// The platform poller is not thread-safe: only this thread touches it while
// it runs, so new records wait in pending until the next turn.
void insert_pending() {
  std::vector<sock_event *> in;
  {
    // Swapping keeps the lock short: the poller calls below run without it, and other threads can
    // go on adding records.
    std::lock_guard<std::mutex> g(g_env.mu);
    in.swap(g_env.pending);
  }
  for (sock_event *e : in) {
    os_poller_object o = obj_of(e->sock);
    if (!os_poller_insert(g_env.poller, &o, OS_POLLER_READ, e)) {
      sock_close(e->sock);
      delete e;
      continue;
    }
    g_env.records.push_back(e);
  }
}

// Each turn inserts new records, waits for events, sweeps out finished records and then runs the
// loop callback. The limit on the wait makes the sweep happen even when no socket is active, which
// the timeouts depend on.
int listen_loop(void *) {
  while (!g_env.stop.load()) {
    insert_pending();
    int r = os_poller_wait(g_env.poller, on_event, 1000);
    if (g_env.stop.load()) break;
    if (r < 0) NET_LOG(LOG2_DBG, "os_poller_wait error: \n");
    sock_loop_cb cb;
    void *cb_user;
    int first_recv_timeout, idle_timeout;
    {
      // The settings are copied so that the callback can run without the lock. The mutex is not
      // recursive, so a callback that calls sock_env_set or sock_event_add would otherwise
      // deadlock.
      std::lock_guard<std::mutex> g(g_env.mu);
      cb = g_env.cb;
      cb_user = g_env.cb_user;
      first_recv_timeout = g_env.first_recv_timeout;
      idle_timeout = g_env.idle_timeout;
    }
    uint64_t now = os_clock_ms();
    std::vector<sock_event *> keep;
    for (sock_event *e : g_env.records) {
      bool kill = false;
      // A delete request counts for every kind, the timeouts for connections only, so listening
      // and callback sockets never expire. The comparison is strict: with a limit of 5000, a
      // silence of 5000 ms is kept and 5001 is dropped.
      if (e->del) {
        NET_LOG(LOG2_DBG, "ectx=%p req_del", static_cast<void *>(e));
        kill = true;
      } else if (e->type == SOCKET_TYPE_EVENT && e->first_recv && first_recv_timeout > 0 &&
                 now - e->last_ms > uint64_t(first_recv_timeout)) {
        NET_LOG(LOG2_DBG, "ectx=%p first_recv_timeout=%d kill", static_cast<void *>(e), first_recv_timeout);
        kill = true;
      } else if (e->type == SOCKET_TYPE_EVENT && !e->first_recv && idle_timeout > 0 &&
                 now - e->last_ms > uint64_t(idle_timeout)) {
        NET_LOG(LOG2_DBG, "ectx=%p, idle_timeout=%d kill", static_cast<void *>(e), idle_timeout);
        kill = true;
      }
      if (kill)
        drop(e);
      else
        keep.push_back(e);
    }
    g_env.records.swap(keep);
    if (cb) cb(cb_user);
  }
  return 0;
}

// Takes over the record and its socket. Without a running poller both are released and the caller
// gets null.
sock_event *add(sock_event *e) {
  std::unique_lock<std::mutex> g(g_env.mu);
  if (!g_env.poller) {
    g.unlock();
    NET_LOG(LOG2_ERR, "the socket-event poller is not started\n");
    sock_close(e->sock);
    delete e;
    return nullptr;
  }
  e->last_ms = os_clock_ms();
  g_env.pending.push_back(e);
  // Wakes the wait so that the record is inserted at once and not after the wait has run out. The
  // lock is still held, so sock_env_exit cannot free the poller in between.
  os_poller_spak(g_env.poller);
  return e;
}

// Sets every field by hand because a plain new leaves the simple members uninitialized.
sock_event *record(int type, os_socket sock, void *user) {
  auto *e = new sock_event;
  e->type = type;
  e->work = nullptr;
  e->cb = nullptr;
  e->accept_cb = nullptr;
  e->user = user;
  e->sock = sock;
  e->last_ms = 0;
  e->first_recv = 1;
  e->del = 0;
  e->name[0] = '\0';
  return e;
}

}  // namespace

int sock_env_init(void) {
  std::lock_guard<std::mutex> g(g_env.mu);
  if (g_env.poller) return 0;
  g_env.poller = os_poller_init(nullptr);
  if (!g_env.poller) {
    NET_LOG(LOG2_CRIT, "os_poller_init failed\n");
    return -1;
  }
  // Must come before the thread starts: after an earlier stop the flag is still true and the new
  // loop would end at once.
  g_env.stop = false;
  g_env.thread = os_thread_init("listen", listen_loop, nullptr, 0);
  if (!g_env.thread) {
    NET_LOG(LOG2_CRIT, "os_thread_init failed");
    os_poller_exit(g_env.poller);
    // Back to null, so that add() refuses sockets and a later call can try again.
    g_env.poller = nullptr;
    return -1;
  }
  return 0;
}

void sock_env_set(int first_recv_timeout_ms, int idle_timeout_ms, sock_loop_cb cb, void *user) {
  std::lock_guard<std::mutex> g(g_env.mu);
  g_env.first_recv_timeout = first_recv_timeout_ms;
  g_env.idle_timeout = idle_timeout_ms;
  g_env.cb = cb;
  g_env.cb_user = user;
}

sock_event *sock_event_add(os_socket sock, sock_work_proc work, void *user) {
  chk_assert(sock && work, nullptr);
  sock_event *e = record(SOCKET_TYPE_EVENT, sock, user);
  e->work = work;
  return add(e);
}

sock_event *sock_event_add_cb(os_socket sock, sock_event_cb cb, void *user) {
  chk_assert(sock && cb, nullptr);
  sock_event *e = record(SOCKET_TYPE_CALLBACK, sock, user);
  e->cb = cb;
  return add(e);
}

sock_event *sock_event_add_listen(os_socket sock, const char *name, sock_accept_cb accept_cb, sock_work_proc work,
                                  void *user) {
  chk_assert(sock && (accept_cb || work), nullptr);
  sock_event *e = record(SOCKET_TYPE_LISTEN, sock, user);
  e->accept_cb = accept_cb;
  e->work = work;
  // Names are cut to 63 characters; without a name the worker threads are called "sock_work".
  snprintf(e->name, sizeof e->name, "%s", name ? name : "sock");
  return add(e);
}

// Marks the record and wakes the thread, which frees it on its own schedule. The caller must not
// use the pointer after this call.
void sock_event_del(sock_event *e) {
  if (!e) return;
  pl_assert(e->type == SOCKET_TYPE_EVENT);
  e->del = 1;
  std::lock_guard<std::mutex> g(g_env.mu);
  if (g_env.poller) os_poller_spak(g_env.poller);
}

int poller_event_stop(void) {
  if (!g_env.thread) return 0;
  // The flag is set before the wake-up, so the woken thread finds it and leaves before another
  // sweep.
  g_env.stop = true;
  os_poller_spak(g_env.poller);
  int result = 0;
  int r = os_thread_wait_kill_exit(g_env.thread, 1000, &result);
  if (r != 0) NET_LOG(LOG2_ERR, "os_thread_wait_kill_exit ret=%d error=%d\n", r, result);
  g_env.thread = nullptr;
  return r;
}

void sock_env_exit(void) {
  NET_LOG(LOG2_VERB, "==>\n");
  if (g_env.poller) {
    // Runs before the lock is taken, because the loop needs the same mutex to finish its turn.
    // Once the thread has ended, the records can be touched from here.
    poller_event_stop();
    std::lock_guard<std::mutex> g(g_env.mu);
    for (sock_event *e : g_env.records) drop(e);
    g_env.records.clear();
    for (sock_event *e : g_env.pending) drop(e);
    g_env.pending.clear();
    os_poller_exit(g_env.poller);
    g_env.poller = nullptr;
  }
  NET_LOG(LOG2_VERB, "<==\n");
}
