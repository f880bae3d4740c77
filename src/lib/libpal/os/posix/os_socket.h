// Sockets: creation by kind and family, numbered controls, non-blocking
// connect, stream, datagram and vectored I/O. The I/O calls give the bytes
// moved, 0 when interrupted, when they would block or for 0 bytes, and -1 on
// any other error (errno keeps the reason).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "libpal/network/ipaddr.h"

// Handle: descriptor + 1; 0 = none. Every socket made here is non-blocking.
typedef int os_socket;

// Kinds: second byte the socket type (1 stream, 2 datagram, 3 raw), low byte
// the protocol (1 TCP, 2 UDP, 3 ICMP).
#define OS_SOCKET_TCP 0x101
#define OS_SOCKET_UDP 0x202
#define OS_SOCKET_ICMP 0x303

enum os_socket_ctrl_code {
  OS_SOCKET_CTRL_SET_BLOCK = 0,
  OS_SOCKET_CTRL_GET_BLOCK = 1,
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,
  OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,
  OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,
  OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,
  OS_SOCKET_CTRL_SET_KEEPINTVL = 8,
  OS_SOCKET_CTRL_SET_KEEPALIVE = 9,
  OS_SOCKET_CTRL_SET_SOL_OPT_4000 = 10,
  OS_SOCKET_CTRL_SET_KEEPIDLE = 11,
  OS_SOCKET_CTRL_SET_KEEPCNT = 12,
  OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,
};

typedef struct os_socket_iov {
  void *data;
  size_t len;
} os_socket_iov;

// Family: 1 IPv4, 2 IPv6, 3 local; anything else IPv4.
os_socket os_socket_init(int kind, int family);
bool os_socket_pair(int kind, os_socket pair[2]);
// arg: the value for setters, a pointer for getters.
bool os_socket_ctrl(os_socket sock, int code, unsigned long arg);
// 1 connected, 0 in progress, -1 error.
int os_socket_connect(os_socket sock, const os_ipaddr *addr);
void os_socket_reuse_addr_port(os_socket sock);
bool os_socket_bind(os_socket sock, const os_ipaddr *addr);
bool os_socket_listen(os_socket sock, int backlog);
os_socket os_socket_accept(os_socket sock, os_ipaddr *addr);
bool os_socket_local(os_socket sock, os_ipaddr *addr);
bool os_socket_peer(os_socket sock, os_ipaddr *addr);
// how: 0 reading, 1 writing, other both.
bool os_socket_kill(os_socket sock, int how);
bool os_socket_exit(os_socket sock);

ssize_t os_socket_recv(os_socket sock, void *data, size_t len);
ssize_t os_socket_send(os_socket sock, const void *data, size_t len);
ssize_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len);
ssize_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len);
ssize_t os_socket_recvv(os_socket sock, const os_socket_iov *list, size_t size);
ssize_t os_socket_sendv(os_socket sock, const os_socket_iov *list, size_t size);
ssize_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const os_socket_iov *list, size_t size);
ssize_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const os_socket_iov *list, size_t size);
