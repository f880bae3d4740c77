// The socket-event poller: one "listen" thread waits on registered sockets,
// runs their procedures on activity and drops sockets that stay silent past
// the first-receive or idle timeout. The tool itself never starts it.
#pragma once

#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/os_socket.h"

// Record kinds.
#define SOCKET_TYPE_CALLBACK 1
#define SOCKET_TYPE_LISTEN 2
#define SOCKET_TYPE_EVENT 3

// Work procedure of a connection: a negative result drops the socket.
typedef int (*sock_work_proc)(os_socket sock, int events, void *user);
typedef void (*sock_event_cb)(os_socket sock, int events, void *user);
typedef void (*sock_accept_cb)(os_socket sock, const os_ipaddr *peer, void *user);
typedef void (*sock_loop_cb)(void *user);

struct sock_event;

// Starts the poller, its thread and its record pool once; 0 or -1.
int sock_env_init(void);
// Timeouts in ms (0 = none) and a callback run after every wait.
void sock_env_set(int first_recv_timeout_ms, int idle_timeout_ms, sock_loop_cb cb, void *user);
// A connection: its work procedure runs on activity. NULL on failure, which
// closes the socket.
sock_event *sock_event_add(os_socket sock, sock_work_proc work, void *user);
// A callback socket (kind 1).
sock_event *sock_event_add_cb(os_socket sock, sock_event_cb cb, void *user);
// A listening socket: each accepted connection goes to accept_cb, or without
// one to a thread "<name>_work" running work(socket, 1, user).
sock_event *sock_event_add_listen(os_socket sock, const char *name, sock_accept_cb accept_cb, sock_work_proc work,
                                  void *user);
// Asks the poller thread to drop a connection record (kind 3).
void sock_event_del(sock_event *e);
int poller_event_stop(void);
// Stops and frees the poller when it was started.
void sock_env_exit(void);
