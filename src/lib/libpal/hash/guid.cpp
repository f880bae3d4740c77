// GUIDs used to be made from the C library generator seeded with the time, so
// two made in the same second were equal; image files tell each other apart
// by them, so they come from getrandom now.
#include "libpal/hash/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

static uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static unsigned le16(const uint8_t *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

int guid_get_buf(void *buffer, size_t len) {
  pl_assert(len==16);
  auto *p = static_cast<uint8_t *>(buffer);
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getrandom failed: ");
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

char *guid_fmt_str(const void *guid, char *buffer, size_t len) {
  pl_assert(len>=PL_GUID_MAX_STR);
  auto *g = static_cast<const uint8_t *>(guid);
  snprintf(buffer, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", (unsigned)le32(g), le16(g + 4), le16(g + 6),
           le16(g + 8), le16(g + 10), le16(g + 12), le16(g + 14));
  return buffer;
}

char *guid_get_str(char *buffer, size_t length) {
  uint8_t g[16];
  if (guid_get_buf(g, sizeof g) != 0) {
    if (buffer && length) buffer[0] = 0;
    return buffer;
  }
  return guid_fmt_str(g, buffer, length);
}
