// A stand-in AFF4 library for tests: an "image" is a file that starts with
// the 8 bytes "QXAFF4T\0", followed by the raw stream. It exports the six
// functions the tool's AFF4 driver uses, with the same contracts.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

const char *AFF4_version(void) { return "qxdd-test-aff4 1.0"; }

int AFF4_init(void) { return 0; }

int AFF4_open(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char magic[8];
  if (pread(fd, magic, 8, 0) != 8 || memcmp(magic, "QXAFF4T", 8) != 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void AFF4_close(int h) { close(h); }

int64_t AFF4_object_size(int h) {
  struct stat st;
  if (fstat(h, &st) < 0 || st.st_size < 8) return 0;
  return st.st_size - 8;
}

int AFF4_read(int h, int64_t off, void *buf, int len) {
  ssize_t n = pread(h, buf, (size_t)len, off + 8);
  return n < 0 ? -1 : (int)n;
}
}
