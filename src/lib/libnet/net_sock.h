// The exact-length socket loops of a connection.
#pragma once

#include "libnet/libnet.h"

int net_sock_read(net_conn *nc, void *buf, int n);
int net_sock_write(net_conn *nc, const void *buf, int n);
