// The socket-event poller: accepted connections get their work procedure,
// silent ones are dropped after the first-receive timeout, idle ones after
// the idle timeout, and deletion requests take effect on the poller thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libnet/sock_event.h"
#include "libpal/os/socket_select.h"

namespace {

std::atomic<int> g_work_calls{0};
std::atomic<int> g_accepted{0};

int echo_work(os_socket s, int, void *) {
  g_work_calls++;
  char buf[64];
  ssize_t n = os_socket_recv(s, buf, sizeof buf);
  if (n <= 0) return -1;
  os_socket_send(s, buf, size_t(n));
  return 0;
}

void on_accept(os_socket c, const os_ipaddr *, void *) {
  g_accepted++;
  sock_event_add(c, echo_work, nullptr);
}

os_socket connect_to(const os_ipaddr *a) {
  os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
  if (os_socket_connect(c, a) == 0) os_socket_wait_impl(c, 2, 2000);
  return c;
}

// 1 when the peer closed (a read of 0 after readiness), else 0.
int closed_within(os_socket c, int ms) {
  if (os_socket_wait_impl(c, 1, ms) != 1) return 0;
  char b;
  errno = 0;
  return os_socket_recv(c, &b, 1) == 0 && errno == 0;
}

TEST(SockEvent, AcceptWorkAndTimeouts) {
  ASSERT_EQ(sock_env_init(), 0);
  sock_env_set(1500, 1500, nullptr, nullptr);
  os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
  os_ipaddr a{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", 1));
  ASSERT_TRUE(os_socket_bind(l, &a));
  ASSERT_TRUE(os_socket_listen(l, 8));
  ASSERT_TRUE(os_socket_local(l, &a));
  ASSERT_NE(sock_event_add_listen(l, "t", on_accept, nullptr, nullptr), nullptr);

  os_socket talker = connect_to(&a), silent = connect_to(&a);
  EXPECT_EQ(os_socket_send(talker, "hi", 2), 2);
  ASSERT_EQ(os_socket_wait_impl(talker, 1, 3000), 1);
  char buf[4];
  EXPECT_EQ(os_socket_recv(talker, buf, sizeof buf), 2);
  EXPECT_GE(g_work_calls.load(), 1);
  EXPECT_EQ(g_accepted.load(), 2);

  // Both go within a few poller turns: one never spoke, one fell idle.
  EXPECT_EQ(closed_within(silent, 5000), 1);
  EXPECT_EQ(closed_within(talker, 5000), 1);
  os_socket_exit(talker);
  os_socket_exit(silent);

  // A deletion request from this thread.
  os_socket pair[2];
  ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
  sock_event *e = sock_event_add(pair[0], echo_work, nullptr);
  ASSERT_NE(e, nullptr);
  sock_event_del(e);
  EXPECT_EQ(closed_within(pair[1], 3000), 1);
  os_socket_exit(pair[1]);
  sock_env_exit();
  sock_env_exit();  // nothing left: no effect
}

}  // namespace
