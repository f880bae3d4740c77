// The socket-event poller: a "listen" thread that runs work procedures on
// socket activity and drops idle sockets. The tool never starts it.
#pragma once

#include "libpal/os/posix/os_socket.h"

int sock_env_init(void);
// Stops and frees the poller when it was started.
void sock_env_exit(void);
