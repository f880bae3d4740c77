// The select() poller: time-outs, wake-ups from other threads, one-shot
// objects, refused objects; UDP sender and serial read time-out.
#include "libpal/os/os_poller.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_serial.h"
#include "libpal/os/os_udp.h"

namespace {

struct ev {
  int handle, bits;
  void *ptr;
};
// Shared by the poller tests; a test that counts events has to clear it first.
std::vector<ev> g_events;
// Callback for os_poller_wait. The last argument is the pointer given when the object was
// inserted, which lets a test check that it comes back unchanged.
void collect(os_poller *, os_poller_object *o, int bits, void *ptr) { g_events.push_back({o->handle, bits, ptr}); }

// Two connected stream sockets, closed at the end of the scope. Poller and socket calls take the
// descriptor plus one, so the tests pass fd + 1 to them and the plain fd to the system calls.
struct sock_pair {
  int fd[2];
  sock_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~sock_pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

TEST(OsPoller, TimeoutZeroAndTimeout) {
  os_poller *p = os_poller_init(&g_events);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_poller_priv(p), &g_events);
  EXPECT_EQ(os_poller_type(p), OS_POLLER_SELECT);
  EXPECT_TRUE(os_poller_support(p, 0x23));
  EXPECT_FALSE(os_poller_support(p, 0x200));
  auto t = std::chrono::steady_clock::now();
  // A time-out of 0 only looks and returns at once; the result is the number of events, here none.
  EXPECT_EQ(os_poller_wait(p, collect, 0), 0);
  EXPECT_LT(ms_since(t), 50);
  t = std::chrono::steady_clock::now();
  EXPECT_EQ(os_poller_wait(p, collect, 60), 0);
  // A little less than the 60 ms asked for, to allow for timer rounding.
  EXPECT_GE(ms_since(t), 55);
  os_poller_exit(p);
}

TEST(OsPoller, ReadyOneShotAndRemove) {
  g_events.clear();
  os_poller *p = os_poller_init(nullptr);
  sock_pair s;
  int tag = 0;
  os_poller_object o = {OS_POLLER_OBJECT_SOCKET, s.fd[1] + 1};
  ASSERT_TRUE(os_poller_insert(p, &o, OS_POLLER_READ | OS_POLLER_ONESHOT, &tag));
  ASSERT_EQ(write(s.fd[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(p, collect, 1000), 1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].handle, s.fd[1] + 1);
  EXPECT_EQ(g_events[0].bits, OS_POLLER_READ);
  EXPECT_EQ(g_events[0].ptr, &tag);
  // One-shot: no longer registered, although the byte is still unread.
  EXPECT_EQ(os_poller_wait(p, collect, 30), 0);
  EXPECT_FALSE(os_poller_remove(p, &o));
  // Writable, then modified to readable only (nothing to read): no event.
  ASSERT_TRUE(os_poller_insert(p, &o, OS_POLLER_WRITE, &tag));
  EXPECT_EQ(os_poller_wait(p, collect, 1000), 1);
  EXPECT_EQ(g_events.back().bits, OS_POLLER_WRITE);
  char c;
  // Takes the unread byte out; otherwise the wait for readable data below would report it.
  ASSERT_EQ(read(s.fd[1], &c, 1), 1);
  ASSERT_TRUE(os_poller_modify(p, &o, OS_POLLER_READ, &tag));
  EXPECT_EQ(os_poller_wait(p, collect, 30), 0);
  EXPECT_TRUE(os_poller_remove(p, &o));
  os_poller_exit(p);
}

std::vector<std::string> g_logs;
// Log hook that keeps the formatted text so the test can compare it. Text beyond 511 characters is
// cut off.
int capture(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_logs.push_back(buf);
  return 0;
}

TEST(OsPoller, RefusedObjects) {
  os_poller *p = os_poller_init(nullptr);
  g_logs.clear();
  log2_set_hook(nullptr, capture);
  os_poller_object proc = {OS_POLLER_OBJECT_PROC, 5};
  EXPECT_FALSE(os_poller_insert(p, &proc, OS_POLLER_READ, nullptr));
  // The handle is the descriptor plus one, so this stands for descriptor FD_SETSIZE, the first
  // that does not fit a select set.
  os_poller_object big = {OS_POLLER_OBJECT_SOCKET, FD_SETSIZE + 1};
  EXPECT_FALSE(os_poller_insert(p, &big, OS_POLLER_READ, nullptr));
  EXPECT_FALSE(os_poller_insert(nullptr, &proc, OS_POLLER_READ, nullptr));
  EXPECT_EQ(os_poller_wait(nullptr, collect, 0), -1);
  // The hook is taken out before the checks, so later messages no longer go to g_logs.
  log2_set_hook(nullptr, nullptr);
  ASSERT_FALSE(g_logs.empty());
  EXPECT_EQ(g_logs[0], "expr[object->type != OS_POLLER_OBJECT_PROC]: chk_assert failed\n");
  os_poller_exit(p);
}

TEST(OsPoller, SpakAndKillFromAnotherThread) {
  os_poller *p = os_poller_init(nullptr);
  std::thread t([p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    os_poller_spak(p);
  });
  // Without a time-out only the wake-up can end this wait. It returns 0, as if no event had come,
  // and the poller stays usable.
  EXPECT_EQ(os_poller_wait(p, collect, -1), 0);
  t.join();
  std::thread k([p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    os_poller_kill(p);
  });
  // A kill makes the wait return -1. The 5000 ms are only there to keep a lost wake-up from
  // blocking the test.
  EXPECT_EQ(os_poller_wait(p, collect, 5000), -1);
  k.join();
  // Kill with an event ready in the same round: delivered first, then -1.
  g_events.clear();
  sock_pair s;
  os_poller_object o = {OS_POLLER_OBJECT_SOCKET, s.fd[1] + 1};
  ASSERT_TRUE(os_poller_insert(p, &o, OS_POLLER_READ, nullptr));
  ASSERT_EQ(write(s.fd[0], "x", 1), 1);
  // Called before the wait starts, so the request has to be remembered until then.
  os_poller_kill(p);
  EXPECT_EQ(os_poller_wait(p, collect, 1000), -1);
  EXPECT_EQ(g_events.size(), 1u);
  os_poller_exit(p);
}

TEST(OsUdp, SendsOneDatagram) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname() then tells which one to send to.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&a), &al), 0);
  os_udp h = os_udp_open("127.0.0.1", ntohs(a.sin_port));
  ASSERT_GT(h, 0);
  EXPECT_EQ(os_udp_send(h, "hello", 5), 5);
  char buf[16] = {};
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  os_udp_close(h);
  close(rx);
  // The .invalid domain never resolves, and a failed open is 0 here, not -1.
  EXPECT_EQ(os_udp_open("no-such-host.invalid", 514), 0);
}

TEST(OsSocket, WholeBufferMoves) {
  sock_pair s;
  // One MiB is more than a socket buffer usually holds, so both sides have to loop over partial
  // transfers. The sender needs its own thread because it may block until the reader takes data.
  std::vector<char> big(1 << 20, 'z'), got(1 << 20);
  std::thread t([&] { EXPECT_TRUE(os_socket_send_all(s.fd[0] + 1, big.data(), big.size())); });
  EXPECT_TRUE(os_socket_recv_all(s.fd[1] + 1, got.data(), got.size()));
  t.join();
  EXPECT_EQ(got, big);
  // The second argument asks for 1 (readable) or 2 (writable), and the result holds those that are
  // ready: nothing is left to read, but the socket can be written, so asking for 3 gives 2.
  EXPECT_EQ(os_socket_wait(s.fd[1] + 1, 1, 0), 0);
  EXPECT_EQ(os_socket_wait(s.fd[1] + 1, 3, 0), 2);
  shutdown(s.fd[0], SHUT_WR);
  // The peer has stopped sending, so the four bytes can never arrive and the call fails instead of
  // waiting on.
  EXPECT_FALSE(os_socket_recv_all(s.fd[1] + 1, got.data(), 4));
}

TEST(OsSerial, ReadTimeoutAndData) {
  int p[2];
  // A pipe takes the place of a serial port, since read and write need only a descriptor.
  ASSERT_EQ(pipe(p), 0);
  char buf[8] = {};
  // No data within 20 ms gives 0, not an error.
  EXPECT_EQ(os_serial_read(p[0], buf, 4, 20), 0);
  EXPECT_EQ(os_serial_write(p[1], "abcd", 4), 4);
  EXPECT_EQ(os_serial_read(p[0], buf, 4, 1000), 4);
  EXPECT_STREQ(buf, "abcd");
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), -1);
}

// Descriptors of 1024 and above (start-up raises the limit) are waited on
// like any other: they do not fit a select set.
TEST(OsSerial, ReadsOnAHighDescriptor) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int high = 1500;
  if (rl.rlim_cur <= (rlim_t)high) {
    rlimit more = rl;
    // The soft limit may be raised only up to the hard one. If that still leaves no room for
    // descriptor 1500, the test is skipped.
    more.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    if (more.rlim_cur <= (rlim_t)high || setrlimit(RLIMIT_NOFILE, &more) != 0) GTEST_SKIP() << "no descriptor 1500 here";
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Moves the read end to a number above 1023, the range that a select set cannot hold; the
  // original is closed so that only the high one is left.
  ASSERT_EQ(dup2(p[0], high), high);
  close(p[0]);
  char buf[8] = {};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_serial_read(high, buf, 4, 50), 0);
  EXPECT_GE(ms_since(t0), 40);
  EXPECT_EQ(os_serial_write(p[1], "wxyz", 4), 4);
  EXPECT_EQ(os_serial_read(high, buf, 4, 1000), 4);
  EXPECT_STREQ(buf, "wxyz");
  close(p[1]);
  EXPECT_EQ(os_serial_read(high, buf, 4, 1000), 0);  // the writer is gone: at once, nothing
  close(high);
  // Puts the limit back, so the tests after this one run with the original value.
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
