// Connecting through HTTP CONNECT, SOCKS4(a) and SOCKS5 proxies.
#pragma once

#include "libnet/libnet.h"
#include "libpal/os/posix/os_socket.h"

// Connects to opts->proxy and asks it for host:port; the tunnel or 0.
os_socket proxy_tcp_connect(const char *host, int port, net_open_opts *opts, errp_t *errp);
