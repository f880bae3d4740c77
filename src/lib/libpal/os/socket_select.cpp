// Readiness wait on one socket. poll() in place of select(): it answers the
// same, and a descriptor above the 1024 bits of a select set still works.
#include "libpal/os/socket_select.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "libpal/os/os_panic.h"

namespace {

// -1 when the error cannot be read.
int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

}  // namespace

int os_socket_wait_impl(os_socket sock, int flags, int ms) {
  chk_assert(sock, -1);
  int fd = sock - 1;
  chk_assert(fd >= 0, -1);
  pollfd pfd{fd, 0, 0};
  if (flags & OS_SOCKET_WAIT_READ) pfd.events |= POLLIN;
  if (flags & OS_SOCKET_WAIT_WRITE) pfd.events |= POLLOUT;
  int r = poll(&pfd, 1, ms < 0 ? -1 : ms);
  if (r == 0) {
    if (pending_error(fd) == ECONNREFUSED) {
      errno = ECONNREFUSED;
      return -1;
    }
    return 0;
  }
  if (r < 0) {
    if (errno == EINTR) return 0;
    chk_assert(r >= 0, -1);
  }
  if (pfd.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  int err = pending_error(fd);
  if (err < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  int bits = 0;
  // A hang-up or error counts as readable, as select() reports it.
  if ((flags & OS_SOCKET_WAIT_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) bits |= OS_SOCKET_WAIT_READ;
  if ((flags & OS_SOCKET_WAIT_WRITE) && (pfd.revents & (POLLOUT | POLLHUP | POLLERR))) bits |= OS_SOCKET_WAIT_WRITE;
  return bits;
}
