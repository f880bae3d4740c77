// Gathering strings and pieces one after the other into a bounded buffer.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each string with its NUL; -1 (checked assert) when one does not fit, else
// the bytes written. The list ends with NULL.
ssize_t mem_add_strs(void *buf, size_t size, ...);
// As mem_add_strs, but a string that does not fit is cut to fill the buffer,
// whose last byte becomes NUL, and copying stops. Gives the bytes written.
ssize_t mem_put_strs(void *buf, size_t size, ...);
// The same for pieces, copied without terminators.
ssize_t mem_add_iov(void *buf, size_t size, const struct iovec *items, int count);
ssize_t mem_put_iov(void *buf, size_t size, const struct iovec *items, int count);

#ifdef __cplusplus
}
#endif
