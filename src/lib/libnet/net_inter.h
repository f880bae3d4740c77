// Dispatch to the TLS procedures and the named-pipe ends of a connection.
#pragma once

#include "libnet/libnet.h"

int net_ssl_read_proc(net_conn *nc, void *buf, int n);
int net_ssl_write_proc(net_conn *nc, const void *buf, int n);
void net_conn_set_procs(net_conn *nc, net_read_proc read_proc, net_write_proc write_proc);
// Process-wide fallbacks for connections without their own procedures.
void net_set_ssl_procs(net_read_proc read_proc, net_write_proc write_proc);
int npipe_read(net_conn *nc, void *buf, int n);
int npipe_write(net_conn *nc, const void *buf, int n);
