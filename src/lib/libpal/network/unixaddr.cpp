// Local socket addresses.
#include "libpal/network/unixaddr.h"

#include <string.h>

#include "libpal/os/os_panic.h"

// Stores, compares and returns local socket addresses, each a fixed 108-byte path with a byte that
// marks abstract names.
void os_unixaddr_clear(os_unixaddr *unixaddr) {
  chk_assert(unixaddr, );
  memset(unixaddr->path, 0, sizeof unixaddr->path);
}

bool os_unixaddr_is_abstract(const os_unixaddr *unixaddr) {
  chk_assert(unixaddr, false);
  return unixaddr->abstract != 0;
}

bool os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b) {
  chk_assert(a && b, false);
  return strncmp(a->path, b->path, sizeof a->path) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn) {
  chk_assert(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
  // At most 107 characters are taken, which leaves room for the terminator in the smallest buffer
  // accepted.
  size_t n = strnlen(unixaddr->path, sizeof unixaddr->path - 1);
  memcpy(data, unixaddr->path, n);
  data[n] = '\0';
  return data;
}

bool os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, bool abstract) {
  chk_assert(unixaddr, false);
  chk_assert(cstr, false);
  size_t n = strlen(cstr);
  unixaddr->abstract = abstract ? 1 : 0;
  if (n >= sizeof unixaddr->path) return false;
  // Clearing the whole array first provides the terminator and removes what a longer earlier path
  // left behind.
  memset(unixaddr->path, 0, sizeof unixaddr->path);
  memcpy(unixaddr->path, cstr, n);
  return true;
}
