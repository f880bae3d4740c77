// The executable's path, the environment and dynamic loading.
#include "libpal/os/os_env.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_file_std.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

// Works from argv[0], so a relative name is resolved against the working directory at the time of
// the call, and an earlier chdir changes the result. With working directory /srv and argument
// ../bin/app, full becomes /srv/../bin/app, its directory part resolves to /bin, and buf receives
// /bin/app. On failure after the argument check, -1 is returned.
int os_exe_get_name(char *buf, size_t size) {
  if (buf == NULL || size == 0) return -1;
  buf[0] = 0;
  // The first NUL-terminated argument of the command line.
  char arg[4096];
  char *cmdline = os_cat("/proc/self/cmdline");
  bool ok = cmdline && cmdline[0] && str_safecopy(arg, sizeof arg, cmdline) == 0;
  os_free(cmdline);
  if (!ok) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_cat /proc/self/cmdline error: ");
    return -1;
  }
  if (arg[0] == '/') return str_safecopy(buf, size, arg) == 0 ? 0 : -1;
  char cwd[4096], full[8192];
  if (getcwd(cwd, sizeof cwd) == NULL) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getcwd error:");
    return -1;
  }
  // Two strings of at most 4095 characters plus the slash make 8191, which with the terminator
  // just fills full.
  if (str_sprintf_s(full, sizeof full, "%s/%s", cwd, arg) >= (int)sizeof full) return -1;
  // Resolve the directory part, keep the file name as it is.
  char *slash = strrchr(full, '/');
  *slash = 0;
  char dir[PATH_MAX];
  if (realpath(full, dir) == NULL) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "realpath [%s] error:", full);
    return -1;
  }
  // The root directory is printed as an empty string, since "/" followed by the format's own slash
  // would give //app.
  int n = str_sprintf_s(buf, size, "%s/%s", strcmp(dir, "/") == 0 ? "" : dir, slash + 1);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int os_exe_get_dir(char *buf, size_t size) {
  if (buf == NULL || size == 0) return -1;
  buf[0] = 0;
  char path[4096];
  // readlink writes no terminator, so one byte is held back for the NUL stored at path[n].
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = 0;
  } else {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "readlink /proc/self/exe error: ");
    if (os_exe_get_name(path, sizeof path) != 0) {
      PAL_LOG(LOG2_VERB | LOG2_ERRNO, "os_exe_get_name error:");
      return -1;
    }
  }
  char *slash = strrchr(path, '/');
  if (slash == NULL) return -1;
  // Cuts after the slash rather than at it: /opt/bin/tool becomes /opt/bin/, so callers can append
  // a name without a separator.
  slash[1] = 0;
  if (str_safecopy(buf, size, path) != 0) return -1;
  return 0;
}

char *os_conf_path(const char *name, char *buf) {
  char dir[4096], conf[4096];
  buf[0] = 0;
  // Without a known directory the prefix is empty, and the result is then relative to the working
  // directory.
  if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = 0;
  struct stat st;
  str_sprintf_s(conf, sizeof conf, "%sconf", dir);
  if (stat(conf, &st) == 0 && S_ISDIR(st.st_mode)) str_sprintf_s(buf, 4096, "%sconf/%s", dir, name);
  else str_sprintf_s(buf, 4096, "%s%s", dir, name);
  return buf;
}

int os_chdir_exe_dir(void) {
  char dir[4096];
  if (os_exe_get_dir(dir, sizeof dir) != 0) return -1;
  // Moves the whole process, so relative paths used afterwards, including a relative argv[0] in
  // os_exe_get_name, start from here.
  return chdir(dir);
}

char *os_args_join(int argc, const char *const *argv, char *buf, size_t size) {
  char tmp[8192];
  str_join_argv(argc, argv, tmp, sizeof tmp);
  str_safecopy2(buf, size, tmp);
  return buf;
}

const char *os_getenv(const char *name) { return name ? getenv(name) : NULL; }

int os_setenv(const char *name, const char *value, int overwrite) {
  return setenv(name, value, overwrite) == 0 ? 0 : -1;
}

// The value is formatted into 256 bytes, terminator included, and replaces an existing variable.
int os_setenv_fmt(const char *name, const char *fmt, ...) {
  char v[256];
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s2(v, sizeof v, fmt, ap);
  va_end(ap);
  return os_setenv(name, v, 1);
}

int os_unsetenv(const char *name) { return unsetenv(name) == 0 ? 0 : -1; }

// An unset variable and one set to 0 give the same result; use os_getenv to tell them apart.
int os_getenv_int(const char *name) {
  const char *v = os_getenv(name);
  return v ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char *name) {
  const char *v = os_getenv(name);
  return v ? str_atosize(v) : 0;
}

void *os_dlopen(const char *name) {
  chk_assert(name, NULL);
  return dlopen(name, RTLD_LAZY);
}

void *os_dlopen2(const char *name) {
  chk_assert(name, NULL);
  PAL_LOG(LOG2_VERB, "dll=%s\n", name);
  void *h = dlopen(name, RTLD_LAZY);
  if (h == NULL) {
    // dlerror clears the error as it reports it, so after a failure here os_dlerror no longer has
    // this text, whereas after os_dlopen it does.
    const char *e = dlerror();
    PAL_LOG(LOG2_ERR, "os_dlopen %s error: %s", name, e ? e : "unknown");
  }
  return h;
}

void *os_dlsym(void *h, const char *name) {
  chk_assert(h && name, NULL);
  return dlsym(h, name);
}

void os_dlclose(void *h) {
  if (h == NULL) return;
  // A stale error of an earlier dlopen/dlsym would otherwise fire the check.
  (void)dlerror();
  dlclose(h);
  pl_assert(!dlerror());
}

const char *os_dlerror(void) { return dlerror(); }
