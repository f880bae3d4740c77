// A small stand-alone log file with the cap rule of the log file.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "libpal/env/mutex.h"

#define FLOG_TIME 0x1

struct flog_opt {
  long long max_size;  // 0: no cap
  int flags;           // FLOG_TIME: a time prefix before each write
};

struct flog {
  FILE *f;
  char *path;
  long long max_size;
  int result;
  int flags;
  pl_mutex_t mutex;
};

flog *flog_open(const char *path, const flog_opt *opt);
int flog_printf(flog *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int flog_write(flog *h, const void *data, size_t len);
int flog_get_result(flog *h);
int flog_close(flog *h);
