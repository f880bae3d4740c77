// UDP sender and socket helpers.
#include "libpal/os/os_udp.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"

// Opens connected UDP sockets, and waits on or moves whole buffers through sockets in general.
// Handles are the descriptor plus one, so that descriptor 0 stays usable and 0 can mean none; each
// system call takes the one off again. The whole-buffer calls share move_all, which repeats a
// transfer and sleeps in os_socket_wait when nothing moves.
os_udp os_udp_open(const char *host, int port) {
  if (!host) return 0;
  char ports[16];
  snprintf(ports, sizeof ports, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *res = nullptr;
  int r = getaddrinfo(host, ports, &hints, &res);
  if (r != 0 || !res) {
    PAL_LOG(LOG2_VERB, "failed to resolve name %s port %s error: %s\n", host, ports, gai_strerror(r));
    return 0;
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  // Connecting a datagram socket sends nothing; it fixes the peer, so os_udp_send needs no
  // address.
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) < 0) {
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return 0;
  }
  freeaddrinfo(res);
  return fd + 1;
}

ssize_t os_udp_send(os_udp h, const void *buf, size_t len) {
  if (h <= 0) return -1;
  return send(h - 1, buf, len, MSG_NOSIGNAL);
}

void os_udp_close(os_udp h) {
  if (h > 0) close(h - 1);
}

int os_socket_wait(int sock, int events, int timeout_ms) {
  if (sock <= 0) return -1;
  struct pollfd pfd = {sock - 1, 0, 0};
  if (events & 1) pfd.events |= POLLIN;
  if (events & 2) pfd.events |= POLLOUT;
  int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (r == 0) return 0;
  // A signal gives 0, the same as a time-out, so the caller decides whether to wait again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  int bits = 0;
  // A hang-up counts as readable, so that the caller's next recv sees the end of the stream. poll
  // reports it even when reading wasn't asked for.
  if (pfd.revents & (POLLIN | POLLHUP)) bits |= 1;
  if (pfd.revents & POLLOUT) bits |= 2;
  if (!bits && (pfd.revents & (POLLERR | POLLNVAL))) return -1;
  return bits;
}

namespace {

// The callback gets the count of bytes already moved and transfers from there. A length of 0
// succeeds without calling it. On false, part of the data may have moved, and the count isn't
// reported.
template <typename Move>
bool move_all(int sock, size_t len, int events, Move move) {
  if (sock <= 0) return false;
  size_t done = 0;
  bool waited = false;
  while (done < len) {
    ssize_t n = move(done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      waited = false;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n == 0 && events == 1) return false;  // the peer closed the connection
    // Nothing moved: wait once; a second empty result right after ends it.
    if (waited) return false;
    if (os_socket_wait(sock, events, -1) <= 0) return false;
    waited = true;
  }
  return true;
}

}  // namespace

bool os_socket_recv_all(int sock, void *buf, size_t len) {
  char *p = static_cast<char *>(buf);
  return move_all(sock, len, 1, [&](size_t done) { return recv(sock - 1, p + done, len - done, 0); });
}

bool os_socket_send_all(int sock, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  return move_all(sock, len, 2, [&](size_t done) { return send(sock - 1, p + done, len - done, MSG_NOSIGNAL); });
}
