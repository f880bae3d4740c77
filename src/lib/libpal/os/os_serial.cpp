// Serial port reader and writer.
#include "libpal/os/os_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "liblog/log2.h"

namespace {

// Opens a serial line and moves raw bytes over it. os_serial_open passes the new descriptor to
// serial_set_parity, which looks the rate up in this table; a rate not listed here makes the open
// fail. os_serial_read waits in poll and then drains what has arrived, which relies on the VMIN
// and VTIME values set at open.
const struct {
  int baud;
  speed_t speed;
} kSpeeds[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
               {2400, B2400},   {1200, B1200},   {300, B300}};

int serial_set_parity(int fd, int baud) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) {
    log2_printf(NULL, LOG2_ERR | LOG2_ERRNO, "pal", __FILE__, __LINE__, "serial_set_parity", "tcgetattr error: ");
    return -1;
  }
  for (const auto &s : kSpeeds) {
    if (s.baud != baud) continue;
    cfsetispeed(&t, s.speed);
    cfsetospeed(&t, s.speed);
    // Raw bytes, 8 data bits, no parity, one stop bit, receiver on.
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a cable without a carrier signal still works.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
    // With both values at 0, read returns at once with the bytes at hand, or 0 when none are left.
    // The loop in os_serial_read ends on that 0.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
      log2_printf(NULL, LOG2_ERR | LOG2_ERRNO, "pal", __FILE__, __LINE__, "serial_set_parity", "tcsetattr error: ");
      return -1;
    }
    return 0;
  }
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, "serial_set_parity", "BaudRate=%d invaild\n", baud);
  return -1;
}

}  // namespace

int os_serial_open(const char *path, int baud) {
  // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
  // the controlling terminal. The non-blocking flag is cleared below, so later writes wait for
  // room.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log2_printf(NULL, LOG2_ERR | LOG2_ERRNO, "pal", __FILE__, __LINE__, "os_serial_open", "open %s error: ", path);
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "fcntl %s error: ", path);
    close(fd);
    return -1;
  }
  if (serial_set_parity(fd, baud) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ssize_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms) {
  // poll, not select: a descriptor of 1024 or more (start-up raises the
  // limit) does not fit an fd_set. A hang-up or error counts as ready: the
  // read below then ends it.
  struct pollfd pfd = {fd, POLLIN, 0};
  int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (r < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "select error: ");
    return -1;
  }
  if (r == 0) return 0;
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // An empty input queue or an error ends the loop, and bytes already read still count: 3 bytes
    // and then an error give 3.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t os_serial_write(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      sleep(1);
      continue;
    }
    // The result is -1 even when part of the buffer has already gone out.
    return -1;
  }
  return static_cast<ssize_t>(len);
}

void os_serial_close(int fd) {
  if (fd >= 0) close(fd);
}
