// One-socket readiness wait.
#pragma once

#include "libpal/os/posix/os_socket.h"

#define OS_SOCKET_WAIT_READ 1
#define OS_SOCKET_WAIT_WRITE 2

// Bits 1 readable / 2 writable, 0 on time-out or interruption, -1 on error
// (a pending "connection refused" sets errno). ms < 0 waits without limit,
// 0 polls once.
int os_socket_wait_impl(os_socket sock, int flags, int ms);
