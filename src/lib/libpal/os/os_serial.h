// Serial port: raw 8N1 at one of the listed speeds.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// 38400, 19200, 9600, 4800, 2400, 1200 or 300 baud. Descriptor, or -1.
int os_serial_open(const char *path, int baud);
// Bytes read, 0 on time-out, -1 when select fails.
ssize_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms);
// len, or -1.
ssize_t os_serial_write(int fd, const void *buf, size_t len);
void os_serial_close(int fd);
