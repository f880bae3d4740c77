// Names of threads by kernel thread id, for the logger's thread-name prefix.
#pragma once

#include <stddef.h>

// Creates the map once; later calls give 0. -1 when creation failed (final).
int os_thread_name_init(void);
// Stores "<name>_<crc16 of the time, 4 hex>" for the calling thread; the
// suffix tells apart threads that share a name. -1 when there is no map.
int os_thread_name_set(const char *name);
// "<stored name>_<tid>" or, without a stored name, "<tid>". Returns buf.
char *os_thread_name_get(char *buf, size_t len);
int os_thread_name_del(void);
// Frees the map; set then gives -1 and get the bare thread id.
void os_thread_name_exit(void);
