// Loopback TCP server for network tests.
#include "loop_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxtest {

// If socket, bind or listen fails, listen_fd_ stays -1 and no thread starts, so ok() is false and
// Stop() has nothing to join.
LoopServer::LoopServer(Handler h, const char *addr) : handler_(std::move(h)) {
  bool v6 = strchr(addr, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return;
  }
  // The port in ss was left 0, so the system picked a free one; this reads it back for port().
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  // Set before the thread starts, because AcceptLoop polls it without a lock.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long Stop() waits for this loop to see stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    accepted_++;
    std::lock_guard<std::mutex> g(mu_);
    fds_.push_back(c);
    workers_.emplace_back([this, c] {
      handler_(c, *this);
      // Only shut down here: closing would free the number while fds_ still lists it, and Stop()
      // could then shut down a later connection that got the same number.
      shutdown(c, SHUT_RDWR);
    });
  }
}

void LoopServer::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop(), return at once.
  if (stop_.exchange(true)) return;
  // Joined first, so that no worker is added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    ws.swap(workers_);
  }
  for (auto &t : ws) t.join();
  // Closed after the joins, so a handler cannot be left using a closed or reused descriptor.
  for (int fd : fds_) close(fd);
  fds_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool LoopServer::ReadN(int fd, void *buf, size_t n, LoopServer &srv) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    if (srv.stopping()) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;
    ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool LoopServer::WriteAll(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void LoopServer::Echo(int fd, LoopServer &srv) {
  char buf[65536];
  while (!srv.stopping()) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0 || !WriteAll(fd, buf, size_t(r))) return;
  }
}

void LoopServer::Silent(int, LoopServer &srv) {
  while (!srv.stopping()) usleep(20000);
}

void LoopServer::CloseAtOnce(int, LoopServer &) {}

// Disconnecting a TCP socket through AF_UNSPEC aborts it with a reset while the
// descriptor stays ours to close later.
void LoopServer::ResetAtOnce(int fd, LoopServer &) {
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  connect(fd, &sa, sizeof sa);
}

}  // namespace qxtest
