// TCP and UDP sockets for connections.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "libnet/libnet.h"
#include "libpal/os/posix/os_socket.h"

// A connected socket or 0; with a proxy in opts the tunnel through it.
os_socket sock_tcp_connect(const char *host, int port, net_open_opts *opts, errp_t *errp);
os_socket sock_udp_open(const char *host, int port, errp_t *errp);
int sock_shutdown(os_socket sock, int how);
void sock_close(os_socket sock);
ssize_t sock_send(os_socket sock, const void *buf, size_t n);
ssize_t sock_recv(os_socket sock, void *buf, size_t n);
ssize_t sock_urecv(os_socket sock, os_ipaddr *from, void *buf, size_t n);
ssize_t sock_usend(os_socket sock, const os_ipaddr *to, const void *buf, size_t n);

// The socket of a connection's handle, and back.
inline os_socket net_conn_sock(const net_conn *nc) { return os_socket(reinterpret_cast<intptr_t>(nc->handle)); }
inline void net_conn_set_sock(net_conn *nc, os_socket s) { nc->handle = reinterpret_cast<void *>(intptr_t(s)); }
