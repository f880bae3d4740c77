// Connected UDP sender and whole-buffer socket moves.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

// Handle: descriptor + 1, 0 (NULL) for none.
typedef int os_udp;

// Resolves host and port for datagrams of any family, connects a socket of
// the first result. 0 on failure.
os_udp os_udp_open(const char *host, int port);
// One datagram: bytes sent or -1.
ssize_t os_udp_send(os_udp h, const void *buf, size_t len);
void os_udp_close(os_udp h);

// Socket handle (descriptor + 1), bits 1 read / 2 write, time-out in ms
// (negative: no limit): the ready bits, 0 on time-out or interruption, -1 on
// error.
int os_socket_wait(int sock, int events, int timeout_ms);
// True when all bytes were moved.
bool os_socket_recv_all(int sock, void *buf, size_t len);
bool os_socket_send_all(int sock, const void *buf, size_t len);
