// Connections over loopback TCP, the in-memory loopback, timeouts, stops,
// refused and hanging connects, and the round-trip probe.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "support/loop_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using qxtest::LoopServer;

// Exercises the connection calls against short-lived loopback servers, the in-memory transport and
// a listener whose queue is full. Tests open through a small wrapper that owns the connection and
// the error record given to open; failed opens are checked in that record, failed reads and writes
// in the connection's own err. Elapsed times are bounded from above to show that a call ended for
// the expected reason, and in the timeout cases from below to show that it really waited.
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both structs are zeroed before the first open. The destructor calls net_close even after a
// failed open or an explicit close, so net_close has to cope with a zeroed and an already closed
// connection.
struct Conn {
  std::unique_ptr<net_conn> nc{new net_conn};
  std::unique_ptr<errp_t> err{new errp_t};
  Conn() {
    memset(nc.get(), 0, sizeof(net_conn));
    memset(err.get(), 0, sizeof(errp_t));
  }
  ~Conn() { net_close(nc.get()); }
  int open(const std::string &url, net_open_opts *o = nullptr) { return net_open3(nc.get(), url.c_str(), o, err.get()); }
};

std::string url_of(int port, const std::string &q = "") {
  return "tcp://127.0.0.1:" + std::to_string(port) + (q.empty() ? "" : "?" + q);
}

class NetConn : public ::testing::Test {
protected:
  // Keeps a proxy set in the caller's environment from changing where the connects go.
  void SetUp() override { unsetenv("http_proxy"); }
};

TEST_F(NetConn, BadUrlsFailWithTheirCodes) {
  struct Case {
    const char *url;
    int code;
    const char *text;
  } cases[] = {
      {"tcp://127.0.0.1", -2, "needs to specify the port"},
      {"ftp://127.0.0.1:21", -37, "unkouwn protocol"},
      {"tcp://127.0.0.1:99999", -2, "url syntax error"},
      {"tcp://no-such-host.invalid:1", -2, "addrinfo_addr no-such-host.invalid failed"},
  };
  // Three of the four rows share code -2, so only the text tells a missing port, a port above
  // 65535 and a failed lookup apart. A new Conn per row keeps one row's error out of the next.
  for (const auto &c : cases) {
    Conn k;
    EXPECT_EQ(k.open(c.url), -1) << c.url;
    EXPECT_EQ(k.err->code, c.code) << c.url;
    EXPECT_NE(std::string(errp_str(k.err.get())).find(c.text), std::string::npos) << c.url << ": " << errp_str(k.err.get());
  }
}

TEST_F(NetConn, HttpWithoutPortGoesToPort80) {
  // Whatever answers on port 80 here, the port is not refused as missing.
  Conn k;
  int r = k.open("http://127.0.0.1/?connect_timeout=1");
  if (r == -1) {
    EXPECT_NE(k.err->code, -2) << errp_str(k.err.get());
  }
}

TEST_F(NetConn, MemoryLoopback) {
  Conn k;
  ASSERT_EQ(k.open("net://mem"), 0);
  EXPECT_EQ(k.nc->type, NET_MEM_TYPE);
  EXPECT_EQ(net_write(k.nc.get(), "hello", 5), 5);
  char buf[10];
  // Ten bytes are asked for and five are there: the in-memory read returns what it has instead of
  // waiting for the rest.
  EXPECT_EQ(net_read(k.nc.get(), buf, 10), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(net_read(k.nc.get(), buf, 10), 0);  // empty: no waiting
  EXPECT_EQ(net_write(k.nc.get(), "abcdef", 6), 6);
  // Leaves "cdef" unread. If the next write kept it, the read after that would return 6 bytes
  // instead of 2.
  EXPECT_EQ(net_read(k.nc.get(), buf, 2), 2);
  // A write after a read drops what was not read yet.
  EXPECT_EQ(net_write(k.nc.get(), "XY", 2), 2);
  EXPECT_EQ(net_read(k.nc.get(), buf, 10), 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  EXPECT_EQ(net_write(k.nc.get(), buf, 0), 0);
}

TEST_F(NetConn, EchoRoundTripExactLengths) {
  for (const char *addr : {"127.0.0.1", "::1"}) {
    LoopServer srv(LoopServer::Echo, addr);
    if (!srv.ok()) {
      ASSERT_STRNE(addr, "127.0.0.1");
      continue;  // no IPv6 loopback on this host
    }
    Conn k;
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    std::string host = strchr(addr, ':') ? std::string("[") + addr + "]" : addr;
    ASSERT_EQ(k.open("tcp://" + host + ":" + std::to_string(srv.port())), 0) << errp_str(k.err.get());
    EXPECT_EQ(k.nc->timeout_ms, 15000);
    std::vector<unsigned char> out(1 << 20), in(1 << 20);
    // The first term repeats every 256 bytes, so the second shifts the pattern by one every 512:
    // byte 0 is 0 and byte 512 is 1. A lost or repeated 512-byte block therefore shows in the
    // comparison.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    // A writer thread, so that neither side's buffers fill up.
    std::thread w([&] { EXPECT_EQ(net_write(k.nc.get(), out.data(), int(out.size())), int(out.size())); });
    // TCP delivers the megabyte in pieces, so a full count from one call means that net_read goes
    // on until the buffer is full.
    EXPECT_EQ(net_read(k.nc.get(), in.data(), int(in.size())), int(in.size()));
    w.join();
    EXPECT_EQ(in, out) << addr;
  }
}

TEST_F(NetConn, SilentPeerTimesOutWithPartialCount) {
  LoopServer srv([](int fd, LoopServer &s) {
    LoopServer::WriteAll(fd, "abc", 3);
    LoopServer::Silent(fd, s);
  });
  ASSERT_TRUE(srv.ok());
  Conn k;
  ASSERT_EQ(k.open(url_of(srv.port(), "read_timeout=1")), 0);
  EXPECT_EQ(k.nc->timeout_ms, 1000);
  char buf[16];
  auto t0 = Clock::now();
  // A timeout after some data returns the count, 3 of 16, and not -1. The reason, -40, is left in
  // the connection's err, while the record given to open stays at 0.
  EXPECT_EQ(net_read(k.nc.get(), buf, 16), 3);
  double el = secs_since(t0);
  EXPECT_EQ(k.err->code, 0);
  EXPECT_EQ(k.nc->err.code, -40);
  EXPECT_GE(el, 0.9);
  EXPECT_LT(el, 2.5);
}

TEST_F(NetConn, PeerCloseIsStickyUntilClose) {
  LoopServer srv([](int fd, LoopServer &) { LoopServer::WriteAll(fd, "12345", 5); });
  ASSERT_TRUE(srv.ok());
  Conn k;
  ASSERT_EQ(k.open(url_of(srv.port())), 0);
  char buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(net_read(k.nc.get(), buf, 16), 5);
  EXPECT_LT(secs_since(t0), 5.0);  // the close ends the read, not the timeout
  EXPECT_EQ(k.nc->peer_closed, 1);
  // Two rounds show that the first failure does not use up the closed state: reads and writes keep
  // failing until net_close clears it.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(net_read(k.nc.get(), buf, 1), -1);
    EXPECT_EQ(k.nc->err.code, -452);
    EXPECT_EQ(net_write(k.nc.get(), buf, 1), -1);
  }
  net_close(k.nc.get());
  EXPECT_EQ(k.nc->peer_closed, 0);
}

TEST_F(NetConn, StopFromAnotherThreadEndsARead) {
  LoopServer srv(LoopServer::Silent);
  ASSERT_TRUE(srv.ok());
  Conn k;
  ASSERT_EQ(k.open(url_of(srv.port())), 0);
  std::thread t([&] {
    // Lets the main thread get into net_read first, so that the stop has to interrupt a read
    // already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    net_conn_stop(k.nc.get(), 1);
  });
  char buf[4];
  auto t0 = Clock::now();
  EXPECT_EQ(net_read(k.nc.get(), buf, 4), -1);
  t.join();
  EXPECT_EQ(k.nc->err.code, -70);
  // Far below the default timeout of 15 s, so only the stop can have ended the read.
  EXPECT_LT(secs_since(t0), 1.5);

  // The owner's stop context works the same; its callback too.
  net_conn_reset_flags(k.nc.get());
  net_abort ab{};
  // Returns the int behind user; the 1 stored there ends the read with the same -70 as
  // net_conn_stop.
  ab.callback = [](void *user, int) { return *static_cast<int *>(user); };
  int ask = 1;
  ab.user = &ask;
  k.nc->abort = &ab;
  EXPECT_EQ(net_read(k.nc.get(), buf, 4), -1);
  EXPECT_EQ(k.nc->err.code, -70);
}

TEST_F(NetConn, RefusedConnect) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  int port = ntohs(a.sin_port);
  // The bind to port 0 let the kernel pick a free port. Closing the socket without ever listening
  // leaves nothing there to accept, so the connect is refused at once instead of hanging.
  close(fd);
  Conn k;
  EXPECT_EQ(k.open(url_of(port)), -1);
  EXPECT_EQ(k.err->code, -461);
}

// A listener that never accepts, its queue filled: further connects hang.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // Non-blocking, so that the connects which no longer fit the queue do not hold up the
    // constructor. The sockets stay open until the destructor, since closing them early could free
    // places in the queue.
    for (int i = 0; i < 8; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), len);
      fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullListener() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

TEST_F(NetConn, HangingConnectEndsWithinTheTimeout) {
  FullListener fl;
  {
    Conn k;
    auto t0 = Clock::now();
    EXPECT_EQ(k.open(url_of(fl.port, "connect_timeout=1")), -1);
    double el = secs_since(t0);
    EXPECT_EQ(k.err->code, -40) << errp_str(k.err.get());
    EXPECT_GE(el, 0.9);
    EXPECT_LT(el, 2.5);
  }
  {
    // A stop request ends the connect early.
    Conn k;
    auto opts = std::make_unique<net_open_opts>();
    memset(opts.get(), 0, sizeof(net_open_opts));
    // Ten seconds here against the 2 s bound below: an early end can only come from the stop.
    // During a connect it is reported as -14, not as the -70 of a stopped read.
    opts->connect_timeout_ms = 10000;
    net_abort ab{};
    opts->abort = &ab;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      net_abort_set(&ab, 1);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(k.open(url_of(fl.port), opts.get()), -1);
    t.join();
    EXPECT_EQ(k.err->code, -14);
    EXPECT_NE(std::string(errp_str(k.err.get())).find("connection aborted"), std::string::npos);
    EXPECT_LT(secs_since(t0), 2.0);
  }
  {
    // One blocking attempt is bounded by the connect timeout as well.
    Conn k;
    auto opts = std::make_unique<net_open_opts>();
    memset(opts.get(), 0, sizeof(net_open_opts));
    opts->connect_timeout_ms = 1000;
    opts->single_attempt = 1;
    auto t0 = Clock::now();
    EXPECT_EQ(k.open(url_of(fl.port), opts.get()), -1);
    EXPECT_LT(secs_since(t0), 3.0);
  }
}

TEST_F(NetConn, ReopenAndBufferSizes) {
  LoopServer srv(LoopServer::Echo);
  ASSERT_TRUE(srv.ok());
  Conn k;
  auto opts = std::make_unique<net_open_opts>();
  memset(opts.get(), 0, sizeof(net_open_opts));
  opts->connect_timeout_ms = 2000;
  // 2 << 20 is 2097152 bytes, or 2 MiB.
  opts->sock_buf_size = 2 << 20;
  ASSERT_EQ(k.open(url_of(srv.port()), opts.get()), 0) << errp_str(k.err.get());
  EXPECT_EQ(net_write(k.nc.get(), "ping", 4), 4);
  char buf[4];
  EXPECT_EQ(net_read(k.nc.get(), buf, 4), 4);
  EXPECT_EQ(net_close(k.nc.get()), 0);
  // The same net_conn is used again after net_close without being zeroed. The reply differs from
  // the first one, so the old "ping" in buf cannot pass for it.
  ASSERT_EQ(net_reopen(k.nc.get(), url_of(srv.port()).c_str(), 3000), 0);
  EXPECT_EQ(net_write(k.nc.get(), "pong", 4), 4);
  EXPECT_EQ(net_read(k.nc.get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(NetRtt, BlockSizeByMeanRoundTrip) {
  // The rows sit on both sides of each limit: below 2 ms gives 2 MiB, 2 to 100 ms inclusive gives
  // 64 KiB, and anything slower gives 16 KiB.
  struct Case {
    double ms;
    int bs;
  } cases[] = {{0.1, 0x200000}, {1.9, 0x200000}, {2.0, 0x10000}, {100.0, 0x10000}, {100.1, 0x4000}};
  for (const auto &c : cases) EXPECT_EQ(net_block_size_for_rtt(c.ms), c.bs) << c.ms;

  double mean = -1;
  int calls = 0;
  auto ping = [](void *u) {
    ++*static_cast<int *>(u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  };
  // Each ping sleeps at least 5 ms, so the mean over three calls falls in the middle class even on
  // a fairly slow machine.
  EXPECT_EQ(net_measure_rtt_bs(ping, &calls, &mean), 0x10000);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(mean, 5.0);
  EXPECT_LT(mean, 100.0);
  calls = 0;
  // Fails when the counter reaches 2. The probe must then give up at once, which leaves calls at 2
  // instead of 3.
  auto fail_second = [](void *u) { return ++*static_cast<int *>(u) == 2 ? -1 : 0; };
  EXPECT_EQ(net_measure_rtt_bs(fail_second, &calls, &mean), -1);
  EXPECT_EQ(calls, 2);
}

}  // namespace
