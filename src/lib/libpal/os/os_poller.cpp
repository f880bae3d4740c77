// select() back end of the poller.
#include "libpal/os/os_poller.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_panic.h"

namespace {

// Lower-bound search over the list sorted by fd. It returns the index of fd when present, else the
// index where fd must be inserted to keep the order. With fds 4, 7, 9 a search for 8 goes to mid 1
// (7 < 8, lo = 2), then mid 2 (hi = 2), and gives 2 with found false. An empty poller has count 0,
// so a null list is not touched.
int item_find(const os_poller *p, int fd, bool *found) {
  int lo = 0, hi = p->count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (p->list[mid].fd < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = lo < p->count && p->list[lo].fd == fd;
  return lo;
}

// Writes both sets whatever the events are, so a modify also withdraws an interest that is no
// longer asked for. One-shot has no set of its own and stays in the item's events.
void set_interest(os_poller *p, int fd, int events) {
  if (events & OS_POLLER_READ)
    FD_SET(fd, &p->rd);
  else
    FD_CLR(fd, &p->rd);
  if (events & OS_POLLER_WRITE)
    FD_SET(fd, &p->wr);
  else
    FD_CLR(fd, &p->wr);
}

// Common body of insert and modify. Inserting a descriptor that is already listed replaces its
// events and ptr, while modifying an unlisted one gives false.
bool sel_store(os_poller *p, const os_poller_object *o, int events, void *ptr, bool insert) {
  chk_assert(p != NULL && o != NULL, false);
  int fd = o->handle - 1;
  // An fd_set has room only for descriptors below FD_SETSIZE; FD_SET beyond that would write
  // outside it.
  chk_assert(fd >= 0 && fd < FD_SETSIZE, false);
  os_poller *poller = p;
  if (!poller->list)
    poller->list = static_cast<os_poller_item *>(os_zalloc(sizeof(os_poller_item) * OS_POLLER_MAX));
  chk_assert(poller->list, false);
  bool found;
  int at = item_find(p, fd, &found);
  if (!found) {
    // The limit concerns new entries only; a full list still accepts changes to descriptors it
    // holds.
    if (!insert || p->count >= OS_POLLER_MAX) return false;
    // Opens a gap at the insertion point to keep the list sorted: with count 3 and at 2, one item
    // moves up.
    memmove(&p->list[at + 1], &p->list[at], sizeof(os_poller_item) * static_cast<size_t>(p->count - at));
    p->count++;
  }
  // max_fd only grows, and sel_remove leaves it alone. A value that is too high just makes
  // select() look at more clear bits.
  if (insert && fd > p->max_fd) p->max_fd = fd;
  set_interest(p, fd, events);
  p->list[at] = os_poller_item{fd, ptr, events};
  return true;
}

bool sel_insert(os_poller *p, const os_poller_object *o, int events, void *ptr) {
  return sel_store(p, o, events, ptr, true);
}
bool sel_modify(os_poller *p, const os_poller_object *o, int events, void *ptr) {
  return sel_store(p, o, events, ptr, false);
}

// Clears the interest bits even when the descriptor is not in the list, then closes the gap so
// that item_find can go on relying on the order.
bool sel_remove(os_poller *p, const os_poller_object *o) {
  chk_assert(p != NULL && o != NULL, false);
  int fd = o->handle - 1;
  chk_assert(fd >= 0 && fd < FD_SETSIZE, false);
  FD_CLR(fd, &p->rd);
  FD_CLR(fd, &p->wr);
  if (!p->list) return false;
  bool found;
  int at = item_find(p, fd, &found);
  if (!found) return false;
  memmove(&p->list[at], &p->list[at + 1], sizeof(os_poller_item) * static_cast<size_t>(p->count - at - 1));
  p->count--;
  return true;
}

// A handle of 0 means there is no wake-up pair. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE, and a failed send is ignored.
void send_byte(os_poller *p, char c) {
  if (p->pair[0] > 0 && send(p->pair[0] - 1, &c, 1, MSG_NOSIGNAL) < 0) {
  }
}
void sel_kill(os_poller *p) { send_byte(p, 'k'); }
void sel_spak(os_poller *p) { send_byte(p, 'p'); }

// Creates the wake-up channel: bytes go in at pair[0], and pair[1] is watched for reading like an
// ordinary object. Both ends are non-blocking, so neither send_byte nor the recv in sel_wait can
// hang.
bool make_pair(os_poller *p) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_socket_pair error: ");
    return false;
  }
  // Stored as descriptor + 1, so that 0 in a zeroed poller means "none".
  p->pair[0] = sv[0] + 1;
  p->pair[1] = sv[1] + 1;
  os_poller_object o = {OS_POLLER_OBJECT_SOCKET, p->pair[1]};
  if (!sel_insert(p, &o, OS_POLLER_READ, nullptr)) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_poller_select_insert error: ");
    close(sv[0]);
    close(sv[1]);
    p->pair[0] = p->pair[1] = 0;
    return false;
  }
  return true;
}

// Setting each handle to 0 makes a second call harmless.
void close_pair(os_poller *p) {
  for (int &h : p->pair) {
    if (h > 0) close(h - 1);
    h = 0;
  }
}

// After a failed read of the wake-up socket: a new pair.
bool reset_pair(os_poller *p) {
  os_poller_object o = {OS_POLLER_OBJECT_SOCKET, p->pair[1]};
  sel_remove(p, &o);
  close_pair(p);
  return make_pair(p);
}

// One call runs select() rounds until something is delivered, a wake-up or stop byte arrives, or
// time runs out. Ready objects are first collected and then delivered, so callbacks run outside
// the walk over the list.
int sel_wait(os_poller *p, os_poller_cb cb, int timeout_ms) {
  // The deadline is fixed once, so further rounds of the loop do not lengthen the total wait.
  uint64_t deadline = timeout_ms >= 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
  struct event {
    int fd;
    void *ptr;
    int bits;
  };
  // One buffer per thread, in use until the last callback of the round returns. A callback must
  // therefore not start another wait on the same thread, as that would overwrite the events still
  // to be delivered.
  static thread_local event events[OS_POLLER_EVENTS];
  for (;;) {
    struct timeval tv, *tvp = nullptr;
    if (timeout_ms >= 0) {
      uint64_t now = os_clock_ms();
      if (now >= deadline) return 0;
      uint64_t left = deadline - now;
      tv.tv_sec = static_cast<time_t>(left / 1000);
      // Splits the rest into seconds and microseconds: 1500 ms left gives tv_sec 1 and tv_usec
      // 500000.
      tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
      tvp = &tv;
    }
    // select() overwrites the sets it gets, so it works on copies and the registered interest
    // survives.
    p->rd_work = p->rd;
    p->wr_work = p->wr;
    int n = select(p->max_fd + 1, &p->rd_work, &p->wr_work, nullptr, tvp);
    if (n == 0) return 0;
    // A signal ends the wait with 0 rather than restarting it, which gives the caller a chance to
    // look at its own state.
    if (n < 0) return errno == EINTR ? 0 : -1;
    bool stopped = false, woken = false;
    int en = 0;
    // A stop still delivers what is ready in this round.
    for (int i = 0; i < p->count; i++) {
      os_poller_item &it = p->list[i];
      chk_assert(it.fd >= 0, -1);
      // The wake-up socket sits in the same list but is consumed here and never reaches the
      // callback.
      if (p->pair[1] > 0 && it.fd == p->pair[1] - 1) {
        if (!FD_ISSET(it.fd, &p->rd_work)) continue;
        char c;
        // Takes one byte per round; further bytes stay queued and make the next select() return at
        // once.
        ssize_t r = recv(it.fd, &c, 1, 0);
        if (r == 1) {
          if (c == 'k')
            stopped = true;
          else
            woken = true;
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
          continue;
        } else {
          PAL_LOG(LOG2_ERR | LOG2_ERRNO, "recv ret=%d error: ", static_cast<int>(r));
          // The new pair changes the list being walked, so the round must end here. Events
          // collected so far are not lost: nothing was removed yet, and select() reports sockets
          // that are still ready again.
          if (!reset_pair(p)) return -1;
          return 0;
        }
        continue;
      }
      int bits = 0;
      if (FD_ISSET(it.fd, &p->rd_work)) bits |= OS_POLLER_READ;
      if (FD_ISSET(it.fd, &p->wr_work)) bits |= OS_POLLER_WRITE;
      if (!bits) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // Reading SO_ERROR also clears it, so a callback that sees OS_POLLER_ERROR can't fetch the
      // same error code again.
      if (getsockopt(it.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr != 0) bits |= OS_POLLER_ERROR;
      // Carries the one-shot mark along to the delivery loop, which strips it before the callback.
      if (it.events & OS_POLLER_ONESHOT) bits |= OS_POLLER_ONESHOT;
      if (en >= OS_POLLER_EVENTS) {
        // More ready objects than one round holds: the next round has them.
        break;
      }
      // Copied by value because callbacks may insert or remove objects, which shifts the list
      // items.
      events[en++] = event{it.fd, it.ptr, bits};
    }
    for (int i = 0; i < en; i++) {
      os_poller_object o = {OS_POLLER_OBJECT_SOCKET, events[i].fd + 1};
      int bits = events[i].bits;
      if (bits & OS_POLLER_ONESHOT) {
        // Removal comes before the callback, so that the callback can insert the same descriptor
        // again and keep it registered.
        sel_remove(p, &o);
        bits &= ~OS_POLLER_ONESHOT;
      }
      if (cb) cb(p, &o, bits, events[i].ptr);
    }
    // Stop outranks the event count: the callbacks have run, yet the caller gets -1. With neither
    // events nor a wake-up the loop starts another round.
    if (stopped) return -1;
    if (en) return en;
    if (woken) return 0;
  }
}

// Releases what the back end owns; the poller itself is freed by os_poller_exit.
void sel_exit(os_poller *p) {
  close_pair(p);
  os_free(p->list);
  p->list = nullptr;
}

}  // namespace

os_poller *os_poller_init(void *priv) {
  auto *poller = static_cast<os_poller *>(os_zalloc(sizeof(os_poller)));
  chk_assert(poller, nullptr);
  os_poller *p = poller;
  p->priv = priv;
  p->type = OS_POLLER_SELECT;
  p->features = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
  // The last slot, attach, is null, so os_poller_attach has no effect with this back end.
  p->ops = os_poller_ops{sel_exit, sel_kill, sel_spak, sel_wait, sel_insert, sel_remove, sel_modify, nullptr};
  p->max_fd = -1;
  FD_ZERO(&p->rd);
  FD_ZERO(&p->wr);
  // Needs the sets and max_fd prepared above, since it registers the wake-up socket through
  // sel_insert. That socket takes one of the OS_POLLER_MAX entries. The insert may have allocated
  // the list before failing, hence the os_free of it below.
  if (!make_pair(p)) {
    os_free(p->list);
    os_free(p);
    PAL_LOG(LOG2_ERR, "os_poller_select_init failed\n");
    return nullptr;
  }
  return p;
}

void *os_poller_priv(os_poller *p) {
  chk_assert(p != NULL, nullptr);
  return p->priv;
}

int os_poller_type(os_poller *p) {
  chk_assert(p != NULL, 0);
  return p->type;
}

bool os_poller_support(os_poller *p, int events) {
  chk_assert(p != NULL, false);
  // True only if all asked bits are supported: READ|ONESHOT (0x21) against 0x23 gives 0x21 and
  // passes, while ERROR (0x200) gives 0 and fails.
  return (events & p->features) == events;
}

bool os_poller_insert(os_poller *p, const os_poller_object *object, int events, void *ptr) {
  chk_assert(p != NULL && p->ops.insert != NULL, false);
  chk_assert(object != NULL, false);
  chk_assert(object->type != OS_POLLER_OBJECT_PROC, false);
  return p->ops.insert(p, object, events, ptr);
}

bool os_poller_modify(os_poller *p, const os_poller_object *o, int events, void *ptr) {
  chk_assert(p != NULL && p->ops.modify != NULL, false);
  chk_assert(o != NULL, false);
  return p->ops.modify(p, o, events, ptr);
}

bool os_poller_remove(os_poller *p, const os_poller_object *o) {
  chk_assert(p != NULL && p->ops.remove != NULL, false);
  chk_assert(o != NULL, false);
  return p->ops.remove(p, o);
}

int os_poller_wait(os_poller *p, os_poller_cb cb, int timeout_ms) {
  chk_assert(p != NULL && p->ops.wait != NULL, -1);
  return p->ops.wait(p, cb, timeout_ms);
}

void os_poller_kill(os_poller *p) {
  if (p && p->ops.kill) p->ops.kill(p);
}

void os_poller_spak(os_poller *p) {
  if (p && p->ops.spak) p->ops.spak(p);
}

// Sends the stop byte, then frees everything without waiting for a thread inside os_poller_wait.
// Such a thread must have returned before this call.
void os_poller_exit(os_poller *p) {
  if (!p) return;
  os_poller_kill(p);
  if (p->ops.exit) p->ops.exit(p);
  os_free(p);
}

void os_poller_attach(os_poller *p) {
  if (p && p->ops.attach) p->ops.attach(p);
}
