// A pseudo-terminal for tests of what a terminal gets. The slave side is in
// raw mode, so the bytes read from the master are exactly the bytes written
// (no "\n" to "\r\n").
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace qxtest {

class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
      return;
    }
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    close_slave();
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // After a child got the slave: the master then sees the end when the child's
  // copies go.
  void close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  // What arrived within the wait (ms) after the last byte; stops at the end
  // of the slave side (EIO once no process holds it).
  std::string drain(int quiet_ms = 100, int max_ms = 20000) const {
    std::string got;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// Points a standard stream's descriptor at fd until the object goes.
class StreamTo {
 public:
  StreamTo(FILE *stream, int fd) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    saved_ = dup(fd_);
    dup2(fd, fd_);
  }
  ~StreamTo() {
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
  }
  StreamTo(const StreamTo &) = delete;
  StreamTo &operator=(const StreamTo &) = delete;

 private:
  FILE *stream_;
  int fd_, saved_ = -1;
};

}  // namespace qxtest
