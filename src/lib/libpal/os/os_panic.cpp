// Stops for failed internal checks, signal handling, limits.
#include "libpal/os/os_panic.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "libpal/hash/pl_rand.h"
#include "libpal/libpal.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_safe.h"

namespace {

// The signal table, in the order the start-up hands it over.
const int kSigTable[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1};
// Taken by the signal thread instead of a handler.
const int kThreadSigs[] = {SIGTERM, SIGQUIT, SIGINT, SIGUSR1};
const int kFatalSigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct sig_name {
  int signo;
  const char *name;
};
const sig_name kSigNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
};

std::atomic<os_sig_cb_fn> g_sig_cb{nullptr};
std::atomic<void (*)(void)> g_fatal_hook{nullptr};
std::atomic<const char *> g_app_ver{""};
// Core dumps: set once by the root-only set-up, read by the handler.
char g_dump_dir[4096];
std::atomic<bool> g_core_on{false};

// The signal thread.
pthread_t g_sig_thread;
bool g_sig_thread_on = false;
std::atomic<bool> g_sig_stop{false};
sigset_t g_saved_mask;
bool g_mask_saved = false;

sigset_t thread_sig_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSigs) sigaddset(&set, s);
  return set;
}

// Async-signal-safe appends for the fatal lines.
void put_str(char *buf, size_t size, size_t *pos, const char *s) {
  while (*s && *pos + 1 < size) buf[(*pos)++] = *s++;
  buf[*pos] = 0;
}
void put_int(char *buf, size_t size, size_t *pos, int v) {
  char tmp[16];
  int n = 0;
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && n < 15);
  if (v < 0 && *pos + 1 < size) buf[(*pos)++] = '-';
  while (n && *pos + 1 < size) buf[(*pos)++] = tmp[--n];
  buf[*pos] = 0;
}
void write_all(const char *p, size_t n) {
  while (n) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// mkdir -p inside a handler: only mkdir(2) on a stack copy.
void mkdir_parents(const char *dir) {
  char path[4096];
  size_t n = 0;
  while (dir[n] && n + 1 < sizeof path) {
    path[n] = dir[n];
    n++;
  }
  path[n] = 0;
  for (size_t i = 1; i <= n; i++) {
    if (path[i] == '/' || path[i] == 0) {
      char c = path[i];
      path[i] = 0;
      if (mkdir(path, 0755) < 0 && errno != EEXIST) {
        // Nothing to log from here; the kernel then simply writes no core.
      }
      path[i] = c;
    }
  }
}

// Fatal signals: no logging, no allocation, no stdio.
void fatal_handler(int s) {
  int saved = errno;
  signal(s, SIG_DFL);
  char line[512];
  size_t pos = 0;
  put_str(line, sizeof line, &pos, "signo=");
  put_int(line, sizeof line, &pos, s);
  put_str(line, sizeof line, &pos, " [");
  put_str(line, sizeof line, &pos, os_sig_name(s));
  put_str(line, sizeof line, &pos, "]\nInfo: os=linux app_arch=x86 app_ver=");
  put_str(line, sizeof line, &pos, g_app_ver.load());
  put_str(line, sizeof line, &pos, "\n");
  write_all(line, pos);
  if (auto hook = g_fatal_hook.load()) hook();
  if (!g_core_on.load()) _exit(254);
  mkdir_parents(g_dump_dir);
  // The default action is in place: a fault recurs at the faulting
  // instruction, a raised signal is delivered again once we return; both
  // write the core file.
  raise(s);
  errno = saved;
}

void *sig_thread_main(void *) {
  sigset_t set = thread_sig_set();
  for (;;) {
    int s = sigwaitinfo(&set, nullptr);
    if (g_sig_stop.load()) break;
    if (s < 0) continue;  // EINTR
    os_panic_dispatch(s);
  }
  return nullptr;
}

}  // namespace

void pl_dump_stack(void) {
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "[%s]\n", "release no stack info");
}

void pl_assert_abort(void) {
  fflush(stderr);
  raise(SIGSEGV);
  // A handler that returned or an ignored signal must not let the caller go
  // on: the default action, then the exit as a backstop.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(254);
}

void pl_exit_process(int status) {
  pl_exit();
  exit(status);
}

void os_exit_now(int status) { _exit(status); }

const char *os_sig_name(int signo) {
  for (const auto &r : kSigNames)
    if (r.signo == signo) return r.name;
  return "SIG?";
}

bool os_sig_is_exit(int signo) { return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM; }

void os_panic_set_sig_cb(os_sig_cb_fn cb) { g_sig_cb.store(cb); }
os_sig_cb_fn os_panic_get_sig_cb(void) { return g_sig_cb.load(); }
void os_panic_set_app_ver(const char *ver) { g_app_ver.store(ver ? ver : ""); }
void os_panic_set_fatal_hook(void (*fn)(void)) { g_fatal_hook.store(fn); }

int os_panic_check(void) { return 0; }
int os_panic_filter(int signo) { return signo; }

void os_panic_dispatch(int s) {
  if (auto cb = g_sig_cb.load())
    if (cb(s) == 0) return;
  if (os_sig_is_exit(s)) {
    // Before the process identity is ready the signal is ignored.
    if (!pl_sysinfo.ready) return;
    log2_printf(NULL, LOG2_WARN, "pal", __FILE__, __LINE__, "app_sig_handler", "signo=%d [%s] now exit!!", s,
                os_sig_name(s));
    os_exit_now(253);
  }
  log2_printf(NULL, LOG2_WARN, "pal", __FILE__, __LINE__, "app_sig_handler", "signo=%d [%s] unprocessed\n", s,
              os_sig_name(s));
}

int os_panic_init(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fatal_handler;
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSigs) sigaction(s, &sa, nullptr);
  // A stack overflow of the starting thread still reaches the handler.
  static char alt_stack[64 * 1024];
  static bool alt_set = false;
  if (!alt_set) {
    stack_t ss = {};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    alt_set = sigaltstack(&ss, nullptr) == 0;
  }

  if (g_sig_thread_on) return 0;
  sigset_t set = thread_sig_set();
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return 0;
  if (!g_mask_saved) {
    g_saved_mask = old;
    g_mask_saved = true;
  }
  g_sig_stop.store(false);
  // The thread starts with the four signals blocked (it inherits the mask)
  // and takes them with sigwaitinfo.
  if (pthread_create(&g_sig_thread, nullptr, sig_thread_main, nullptr) == 0) {
    g_sig_thread_on = true;
  } else {
    // Without the thread the signals keep their default action.
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "signal thread not started: ");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  (void)kSigTable;
  return 0;
}

void os_panic_child_reset(void) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set = thread_sig_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

static void panic_exit(void) {
  if (!g_sig_thread_on) return;
  g_sig_stop.store(true);
  pthread_kill(g_sig_thread, SIGUSR1);
  pthread_join(g_sig_thread, nullptr);
  g_sig_thread_on = false;
  // A signal sent from now on acts by default again.
  if (g_mask_saved) {
    sigset_t set = thread_sig_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    g_mask_saved = false;
  }
}

int os_panic_init_core_dump(const char *dir) {
  // The pattern goes into a machine-wide file: refuse anything the kernel
  // would read as a pipe, a format or a second word.
  if (!dir || dir[0] != '/' || strpbrk(dir, "|% \t\r\n\v\f")) {
    PAL_LOG(LOG2_ERR, "core dump dir [%s] refused: it must be an absolute path without '|', '%%' or blanks\n",
            dir ? dir : "");
    return -1;
  }
  struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &rl) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "setrlimit error: ");
    return -1;
  }
  if (str_safecopy(g_dump_dir, sizeof g_dump_dir, dir) < 0) return -1;
  char buf[1024];
  if (str_sprintf_s(buf, sizeof buf, "%s/%%e-%%p-%%t-%%c.core", dir) < 0) return -1;
  PAL_LOG(LOG2_VERB, "buf=%s\n", buf);
  FILE *f = fopen("/proc/sys/kernel/core_pattern", "w");
  if (!f || fputs(buf, f) < 0 || fclose(f) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "write /proc/sys/kernel/core_pattern error:");
  }
  g_core_on.store(true);
  return 0;
}

int os_painc_set_dump_dir(const char *dir, const char *name) {
  PAL_LOG(LOG2_VERB, "[%s][%s]==>\n", dir ? dir : "", name ? name : "");
  if (geteuid() != 0) return -1;
  if (!dir || !dir[0]) return 0;
  if (os_panic_init_core_dump(dir) < 0) return -1;
  os_dir_trim_files(dir, "*.core", 10);
  return 0;
}

int os_ulimit(int resource) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getrlimit [%d] error:", resource);
    return -1;
  }
  struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(resource, &want) == 0) return 0;
  PAL_LOG(LOG2_VERB, "rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(resource, &rl) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "setrlimit [%d] error:", resource);
    return -1;
  }
  return 0;
}

int os_raise_limits(void) {
  os_ulimit(RLIMIT_NOFILE);
  os_ulimit(RLIMIT_FSIZE);
  os_ulimit(RLIMIT_LOCKS);
  umask(022);
  return 0;
}

int pl_os_init(void) {
  os_raise_limits();
  time_t now = time(nullptr);
  srand(static_cast<unsigned>(now));
  pl_xorshift32_seed(static_cast<uint32_t>(now));
  // The path-resolution mutex belongs to the directory functions.
  os_panic_init();
  return 0;
}

int pl_os_exit(void) {
  panic_exit();
  return 0;
}
