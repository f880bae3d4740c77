// The executable's own path, the environment and dynamic loading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/malloc.h"  // PL_PRINTF

// Full path of the running executable (from /proc/self/cmdline and the
// working directory); os_exe_get_dir prefers /proc/self/exe. 0 or -1.
int os_exe_get_name(char *buf, size_t size);
// Directory of the executable, ending in "/". 0 or -1.
int os_exe_get_dir(char *buf, size_t size);
// <exe dir>conf/<name> when that conf directory exists, else <exe dir><name>.
// buf holds 4096 bytes.
char *os_conf_path(const char *name, char *buf);
int os_chdir_exe_dir(void);
// Arguments joined with blanks, those holding a blank in double quotes.
char *os_args_join(int argc, const char *const *argv, char *buf, size_t size);

const char *os_getenv(const char *name);
int os_setenv(const char *name, const char *value, int overwrite);
int os_setenv_fmt(const char *name, const char *fmt, ...) PL_PRINTF(2, 3);
int os_unsetenv(const char *name);
// Decimal value, 0 when unset.
int os_getenv_int(const char *name);
// Size with unit suffixes, 0 when unset.
uint64_t os_getenv_size(const char *name);

// Lazy binding. NULL on failure; os_dlopen2 logs the loader's text.
void *os_dlopen(const char *name);
void *os_dlopen2(const char *name);
void *os_dlsym(void *h, const char *name);
void os_dlclose(void *h);
const char *os_dlerror(void);
