// Sockets: creation, controls, readiness, address conversion, resolution.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/sockaddr.h"
#include "libpal/os/socket_select.h"
#include "support/log_capture.h"

namespace {

TEST(Socket, CreateKindsAndControls) {
  os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
  ASSERT_GT(s, 0);
  // A handle is the descriptor plus one, which leaves 0 free to mean failure. Direct system calls
  // therefore have to subtract one.
  EXPECT_TRUE(fcntl(s - 1, F_GETFL) & O_NONBLOCK);
  unsigned char blk = 9;
  // The GET controls write through an address passed as an integer, and the option decides the
  // width: one byte here, an int for the buffer size. Starting from 9 proves that the 0 was really
  // written.
  ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<unsigned long>(&blk)));
  EXPECT_EQ(blk, 0);
  EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 1 << 20));
  int size = 0;
  EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<unsigned long>(&size)));
  // The system may grant more than was asked for, as Linux does by doubling SO_RCVBUF, so only a
  // lower bound is checked.
  EXPECT_GE(size, 1 << 20);
  EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1));
  unsigned char nd = 0;
  EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<unsigned long>(&nd)));
  EXPECT_EQ(nd, 1);
  EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SOL_OPT_4000, 1));
  {
    qxtest::LogCapture cap;
    EXPECT_FALSE(os_socket_ctrl(s, 14, 0));
    EXPECT_GT(cap.count("unknown socket ctrl: 14"), 0);
  }
  char none = 0;
  // The socket is not connected, yet a zero-length receive returns 0 and not an error.
  EXPECT_EQ(os_socket_recv(s, &none, 0), 0);
  EXPECT_TRUE(os_socket_exit(s));

  EXPECT_EQ(os_socket_init(0, 1), 0);
  // The second argument selects the address family: 3 yields AF_UNIX, while the sockets made with
  // 1 are used with IPv4 addresses.
  os_socket u = os_socket_init(0x202, 3);
  ASSERT_GT(u, 0);
  int domain = 0, proto = -1;
  socklen_t len = sizeof domain;
  getsockopt(u - 1, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  // getsockopt overwrites the length with the size it returned, so it is set again before the next
  // call.
  len = sizeof proto;
  getsockopt(u - 1, SOL_SOCKET, SO_PROTOCOL, &proto, &len);
  EXPECT_EQ(domain, AF_UNIX);
  EXPECT_EQ(proto, 0);
  os_socket_exit(u);
}

TEST(Socket, LoopbackConnectWaitAndMove) {
  os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
  ASSERT_GT(l, 0);
  os_ipaddr a{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", OS_IPADDR_IPV4));
  // No port was set, so the system picks a free one. The address must be read back with
  // os_socket_local before a client can connect to it.
  ASSERT_TRUE(os_socket_bind(l, &a));
  ASSERT_TRUE(os_socket_listen(l, 4));
  os_ipaddr bound{};
  ASSERT_TRUE(os_socket_local(l, &bound));
  ASSERT_NE(os_ipaddr_port(&bound), 0);

  os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
  // Connect has three results: 1 when connected, 0 while still in progress, -1 on failure. Only
  // the 0 case needs a wait for writability.
  int r = os_socket_connect(c, &bound);
  ASSERT_GE(r, 0);
  if (r == 0) {
    // The mask uses 1 for readable and 2 for writable. The wait returns the bits that are ready, 0
    // on timeout and -1 on a socket error.
    ASSERT_EQ(os_socket_wait_impl(c, 2, 2000), 2);
  }
  EXPECT_EQ(os_socket_connect(c, &bound), 1);  // already connected
  // A listener becomes readable once a connection is queued, so the accept that follows does not
  // come too early on this non-blocking socket.
  ASSERT_EQ(os_socket_wait_impl(l, 1, 2000), 1);
  os_ipaddr peer{};
  os_socket s = os_socket_accept(l, &peer);
  ASSERT_GT(s, 0);
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&peer));

  // Connected, writable, nothing to read: only the write bit.
  EXPECT_EQ(os_socket_wait_impl(c, 3, 100), 2);
  EXPECT_EQ(os_socket_wait_impl(c, 1, 0), 0);
  char buf[8];
  // Receive returns 0 both when it would block and at end of stream. A caller tells them apart by
  // waiting first: here the read bit was clear, whereas after the shutdown below it is set.
  EXPECT_EQ(os_socket_recv(c, buf, sizeof buf), 0);  // would block

  char d1[] = "ab", d2[] = "cde";
  os_socket_iov v[2] = {{d1, 2}, {d2, 3}};
  // The two pieces go out in order as one stream, 2 + 3 = 5 bytes, and the receiver sees no
  // boundary between them.
  EXPECT_EQ(os_socket_sendv(c, v, 2), 5);
  ASSERT_EQ(os_socket_wait_impl(s, 1, 2000), 1);
  EXPECT_EQ(os_socket_recv(s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");

  // This ends the sending side of the connection but does not release the handle; c still needs
  // its own exit.
  EXPECT_TRUE(os_socket_kill(c, 1));
  ASSERT_EQ(os_socket_wait_impl(s, 1, 2000), 1);
  EXPECT_EQ(os_socket_recv(s, buf, sizeof buf), 0);  // the peer's end of stream
  os_socket_exit(c);
  os_socket_exit(s);
  os_socket_exit(l);
}

TEST(Socket, RefusedConnectShowsInWait) {
  // A port that nobody listens on: bind a socket, take its port, close it.
  os_socket t = os_socket_init(OS_SOCKET_TCP, 1);
  os_ipaddr a{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", OS_IPADDR_IPV4));
  ASSERT_TRUE(os_socket_bind(t, &a));
  // The address is overwritten with the port the system chose, which becomes unused once t is
  // closed.
  ASSERT_TRUE(os_socket_local(t, &a));
  os_socket_exit(t);
  os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
  int r = os_socket_connect(c, &a);
  // A refusal on loopback may arrive at once or only after the connect has started, so both paths
  // are accepted.
  if (r == 0) {
    // Clearing errno first ensures that the value checked below was set by the wait.
    errno = 0;
    EXPECT_EQ(os_socket_wait_impl(c, 2, 2000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  } else {
    EXPECT_EQ(r, -1);
  }
  os_socket_exit(c);
}

TEST(Socket, DatagramsAndPairs) {
  os_socket pair[2];
  ASSERT_TRUE(os_socket_pair(OS_SOCKET_UDP, pair));
  EXPECT_TRUE(fcntl(pair[0] - 1, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(os_socket_send(pair[0], "xyz", 3), 3);
  char buf[8];
  EXPECT_EQ(os_socket_recv(pair[1], buf, sizeof buf), 3);
  os_socket_exit(pair[0]);
  os_socket_exit(pair[1]);

  os_socket u1 = os_socket_init(OS_SOCKET_UDP, 1), u2 = os_socket_init(OS_SOCKET_UDP, 1);
  os_ipaddr a{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", 1));
  ASSERT_TRUE(os_socket_bind(u1, &a));
  ASSERT_TRUE(os_socket_local(u1, &a));
  // u2 was never bound; its first send makes the system assign it a port.
  EXPECT_EQ(os_socket_usend(u2, &a, "hello", 5), 5);
  ASSERT_EQ(os_socket_wait_impl(u1, 1, 2000), 1);
  os_ipaddr from{};
  EXPECT_EQ(os_socket_urecv(u1, &from, buf, sizeof buf), 5);
  os_ipaddr me{};
  ASSERT_TRUE(os_socket_local(u2, &me));
  EXPECT_EQ(os_ipaddr_port(&from), os_ipaddr_port(&me));
  os_socket_exit(u1);
  os_socket_exit(u2);
}

TEST(Sockaddr, LoadSaveForms) {
  os_ipaddr v{};
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&v, "fe80::1%3", 2));
  os_sockaddr sa;
  // The return value is the length of the system form: 28 for sockaddr_in6, 16 for sockaddr_in.
  ASSERT_EQ(os_sockaddr_load(&sa, &v), 28);
  sockaddr_in6 s6;
  memcpy(&s6, sa.data, sizeof s6);
  EXPECT_EQ(s6.sin6_scope_id, 3u);
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&v, "2001:db8::1%3", 2));
  ASSERT_EQ(os_sockaddr_load(&sa, &v), 28);
  memcpy(&s6, sa.data, sizeof s6);
  // The scope is kept for the link-local fe80::1 but dropped for a global address, where it has no
  // meaning.
  EXPECT_EQ(s6.sin6_scope_id, 0u);

  os_ipaddr_port_set(&v, 80);
  ASSERT_TRUE(os_ipaddr_ip_cstr_set(&v, "10.0.0.1", 1));
  ASSERT_EQ(os_sockaddr_load(&sa, &v), 16);
  os_ipaddr back{};
  ASSERT_EQ(os_sockaddr_save(&back, &sa), 16);
  EXPECT_TRUE(os_ipaddr_is_equal(&v, &back));

  // An abstract name: a leading NUL in the system form.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path + 1, "qxabs", 5);
  memset(sa.data, 0, sizeof sa.data);
  memcpy(sa.data, &un, sizeof un);
  // 110 is the full sockaddr_un on Linux: a 2-byte family and a 108-byte path. Saving strips the
  // leading NUL from the name and records it as the abstract flag; loading puts it back.
  ASSERT_EQ(os_sockaddr_save(&back, &sa), 110);
  EXPECT_EQ(os_ipaddr_family(&back), OS_IPADDR_UNIX);
  EXPECT_TRUE(os_unixaddr_is_abstract(&back.u.unixaddr));
  EXPECT_STREQ(back.u.unixaddr.path, "qxabs");
  ASSERT_EQ(os_sockaddr_load(&sa, &back), 110);
  memcpy(&un, sa.data, sizeof un);
  EXPECT_EQ(un.sun_path[0], '\0');
  EXPECT_EQ(std::string(un.sun_path + 1, 5), "qxabs");

  os_ipaddr none{};
  // An address without a family has no system form, so the length is 0.
  EXPECT_EQ(os_sockaddr_load(&sa, &none), 0);
}

TEST(Addrinfo, ResolvesLocalhost) {
  os_ipaddr v{};
  // The family set beforehand restricts the lookup to IPv4, and the port set here survives it.
  os_ipaddr_family_set(&v, OS_IPADDR_IPV4);
  os_ipaddr_port_set(&v, 80);
  ASSERT_TRUE(os_addrinfo_addr("localhost", &v));
  char buf[OS_IPADDR_CSTR_MAXN];
  EXPECT_STREQ(os_ipaddr_cstr(&v, buf, sizeof buf), "127.0.0.1:80");
  os_ipaddr w{};
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(os_addrinfo_addr("no-such-host.invalid", &w));
}

}  // namespace
