// Child processes, process lookups, privileges, daemonising, named pipes.
#include "libpal/os/os_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"

namespace {

// Saved privileges of a temporary drop.
uid_t g_saved_euid;
gid_t g_saved_egid;
gid_t g_saved_groups[32];
// The saved values hold one level only: a second temporary drop before the restore overwrites
// them.
int g_saved_ngroups = 0;

// Runs a program and waits for it. argv[0] must be a path, as execv does not search PATH. Gives
// the exit status, 127 when exec failed, and -1 when fork or wait failed or a signal ended the
// child.
int run_argv_default(const char *const *argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    os_panic_child_reset();
    execv(argv[0], const_cast<char *const *>(argv));
    // _exit rather than exit, so the child neither runs the parent's exit handlers nor flushes its
    // copied stdio buffers.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
os_power_runner_fn g_power_runner = run_argv_default;

// Leaves -1 behind, so closing twice is harmless; os_exec_output relies on this when os_pclose
// follows its own closes.
void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads a descriptor to its end into a new text.
char *read_fd_all(int fd) {
  // Blocks until every holder of the write end has closed it. A read error also ends the loop and
  // gives the text so far. Empty input yields an empty text, and null means that the allocation
  // failed.
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  char *out = static_cast<char *>(os_malloc(s.size() + 1));
  if (!out) return nullptr;
  memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return out;
}

char *dup_text(const std::string &s) {
  char *out = static_cast<char *>(os_malloc(s.size() + 1));
  if (!out) return nullptr;
  memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return out;
}

// Starts the child with stderr on a pipe of its own and either stdout ("r") or stdin ("w") on the
// data pipe. The remaining standard stream is inherited from this process. On failure it returns
// null with errno set.
os_popen_t *popen_imp(const char *cmd, const char *mode, bool shell) {
  if (!cmd || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  bool rd = mode[0] == 'r';
  // Arguments are split before the fork: the child only calls exec.
  std::vector<char *> argv;
  std::vector<char> chars;
  if (!shell) {
    int argc = 0;
    size_t nchars = 0;
    // The first pass only measures, giving the sizes for the two vectors; the second pass fills
    // them.
    if (str_split_cmdline(cmd, nullptr, nullptr, &argc, &nchars) < 0 || argc < 1) {
      errno = EINVAL;
      return nullptr;
    }
    argv.resize(static_cast<size_t>(argc) + 1);
    chars.resize(nchars + 1);
    if (str_split_cmdline(cmd, argv.data(), chars.data(), &argc, &nchars) < 0) {
      errno = EINVAL;
      return nullptr;
    }
    // execvp needs a null pointer after the last argument, hence the extra slot reserved above.
    argv[static_cast<size_t>(argc)] = nullptr;
  }
  int data[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs this process starts. A stray copy of a
  // write end would keep the reader from ever seeing the end.
  if (pipe2(data, O_CLOEXEC) < 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) < 0) {
    // close() may change errno, so the cause of the failure is kept across the clean-up.
    int e = errno;
    close(data[0]);
    close(data[1]);
    errno = e;
    return nullptr;
  }
  // Allocated before the fork, so that running out of memory is handled while there is no child to
  // clean up after.
  auto *p = static_cast<os_popen_t *>(os_zalloc(sizeof(os_popen_t)));
  char *cmd_copy = os_strdup(cmd);
  if (!p || !cmd_copy) {
    os_free(p);
    os_free(cmd_copy);
    for (int fd : {data[0], data[1], err[0], err[1]}) close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {data[0], data[1], err[0], err[1]}) close(fd);
    os_free(p);
    os_free(cmd_copy);
    errno = e;
    return nullptr;
  }
  if (pid == 0) {
    // The signal mask survives exec; without this the new program would start with the signals
    // blocked that the signal thread waits for.
    os_panic_child_reset();
    // dup2 copies do not inherit close-on-exec, so the standard descriptors stay open in the new
    // program while the original pipe ends go away.
    dup2(rd ? data[1] : data[0], rd ? STDOUT_FILENO : STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd = 3; fd < 256; fd++) close(fd);
    if (shell)
      execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    else
      execvp(argv[0], argv.data());
    // Reached only when exec failed. The errno becomes the exit status, so a missing program in
    // argv mode shows up as ENOENT (2) in os_perrno_get.
    _exit(errno);
  }
  // The parent must give up the child's ends; while it held a write end itself, its reads would
  // never reach the end of the data.
  close(rd ? data[1] : data[0]);
  close(err[1]);
  p->cmd = cmd_copy;
  p->pid = pid;
  p->fd = rd ? data[0] : data[1];
  p->err_fd = err[0];
  return p;
}

}  // namespace

// Gives -1 for a null or unknown name, and also when the lookup fails, for instance because the
// entry does not fit into buf.
int os_user_uid(const char *name) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (!name || getpwnam_r(name, &pw, buf, sizeof buf, &res) != 0 || !res) return -1;
  return static_cast<int>(res->pw_uid);
}

int os_group_gid(const char *name) {
  struct group gr, *res = nullptr;
  char buf[4096];
  if (!name || getgrnam_r(name, &gr, buf, sizeof buf, &res) != 0 || !res) return -1;
  return static_cast<int>(res->gr_gid);
}

// Looks at the effective user, so the answer changes after os_priv_drop and os_priv_restore.
bool os_is_root(void) { return geteuid() == 0; }

// Moves the effective ids to the real ones, either for good or until os_priv_restore. Any step
// that fails stops the process, so it never goes on with half-dropped rights. The system calls sit
// inside pl_assert, which must therefore keep evaluating its expression in every build.
void os_priv_drop(bool permanent) {
  uid_t ruid = getuid(), euid = geteuid();
  gid_t rgid = getgid(), egid = getegid();
  if (!permanent) {
    g_saved_euid = euid;
    g_saved_egid = egid;
    int n = getgroups(32, g_saved_groups);
    g_saved_ngroups = n < 0 ? 0 : n;
  }
  // Groups first, then the group id, and the user id last: once the effective user is no longer
  // root, the process may not change its groups any more. The group list shrinks to the real group
  // alone.
  if (euid == 0) pl_assert(setgroups(1, &rgid) == 0);
  if (rgid != egid) {
    // Setting both ids also replaces the saved id, which closes the way back. setegid leaves the
    // saved id alone, and os_priv_restore depends on that.
    if (permanent)
      pl_assert(setregid(rgid, rgid) == 0);
    else
      pl_assert(setegid(rgid) == 0);
  }
  if (ruid != euid) {
    if (permanent)
      pl_assert(setreuid(ruid, ruid) == 0);
    else
      pl_assert(seteuid(ruid) == 0);
  }
  if (permanent) {
    // Tries to take the old ids back as proof; success would mean that the drop was not permanent,
    // and stops the process.
    if (rgid != egid) pl_assert(setegid(egid) != 0);
    if (ruid != euid) pl_assert(seteuid(euid) != 0);
  }
  pl_assert(getegid() == rgid && geteuid() == ruid);
}

// Valid only after os_priv_drop(false). It works in reverse order: the user id comes back first,
// because regaining the groups may need root.
void os_priv_restore(void) {
  pl_assert(seteuid(g_saved_euid) == 0 && geteuid() == g_saved_euid);
  pl_assert(setegid(g_saved_egid) == 0 && getegid() == g_saved_egid);
  if (g_saved_euid == 0) pl_assert(setgroups(static_cast<size_t>(g_saved_ngroups), g_saved_groups) == 0);
}

int os_prevent_sleep(void) { return 0; }
int os_allow_sleep(void) { return 0; }

int os_process_getpid(void) { return static_cast<int>(getpid()); }

// A child that has ended but was not yet waited for still has its /proc directory and counts as
// existing.
bool os_process_exists(int pid) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/", static_cast<unsigned>(pid));
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// buf must hold at least 4096 bytes: up to 4095 from readlink, which adds no terminator, and the
// zero set here.
int os_process_get_exe(int pid, char *buf) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/exe", static_cast<unsigned>(pid));
  ssize_t n = readlink(path, buf, 4095);
  if (n < 0) {
    buf[0] = 0;
    return -1;
  }
  buf[n] = 0;
  return 0;
}

// Rebuilds one command line from the zero-separated arguments in /proc, quoting those with blanks
// or quotes: the arguments ls and a b become ls "a b". A process without arguments to show, such
// as a kernel thread, gives an empty text and 0.
int os_process_get_cmdline(int pid, char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = 0;
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/cmdline", static_cast<unsigned>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string all;
  char tmp[4096];
  for (;;) {
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(tmp, static_cast<size_t>(n));
  }
  close(fd);
  std::string line;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // The last argument may lack its terminator; the rest of the data then counts as one argument.
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    if (!line.empty()) line += ' ';
    if (arg.find_first_of(" \t'\"") != std::string::npos) {
      line += '"';
      for (char c : arg) {
        // Inside the added quotes, backslash and double quote get a backslash, so the end of the
        // argument stays recognisable.
        if (c == '\\' || c == '"') line += '\\';
        line += c;
      }
      line += '"';
    } else {
      line += arg;
    }
    start = end + 1;
  }
  str_safencopy(buf, size, line.c_str(), line.size());
  return 0;
}

// Compares device and inode of the executables, not paths, so a process started through a link or
// another path matches too. Null means that the program or /proc could not be looked up; an empty
// array means that nothing matched.
arr_int_t *os_process_find_by_exe(const char *program) {
  if (!program || !program[0]) return nullptr;
  char prog[4096];
  if (os_which(program, prog, sizeof prog) < 0) return nullptr;
  struct stat want;
  if (stat(prog, &want) < 0) return nullptr;
  DIR *d = opendir("/proc/");
  if (!d) return nullptr;
  arr_int_t *out = arr_int_new(8);
  while (struct dirent *e = readdir(d)) {
    // Only all-digit names are processes; the other entries of /proc are skipped.
    if (!e->d_name[0] || strspn(e->d_name, "0123456789") != strlen(e->d_name)) continue;
    char link[300];
    str_sprintf_s(link, sizeof link, "/proc/%s/exe", e->d_name);
    struct stat st;
    // stat follows the exe link. It fails for processes that have ended meanwhile or that this
    // user may not inspect, and those are left out.
    if (stat(link, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino && out)
      arr_int_push(out, atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// pid must be above 0, since kill(2) takes 0 and negative numbers as groups of processes. True
// means the signal was sent, not that the process is gone.
bool os_process_kill(int pid) { return kill(pid, SIGKILL) == 0; }

// Returns the previous runner so that a caller can put it back; null selects the default one.
os_power_runner_fn os_power_set_runner(os_power_runner_fn fn) {
  os_power_runner_fn old = g_power_runner;
  g_power_runner = fn ? fn : run_argv_default;
  return old;
}

// action is an index into kCmds: 0 halts, 1 powers off, 2 reboots. True only when the runner
// reports 0.
bool os_power_action(int action) {
  static const char *const kCmds[] = {"/sbin/halt", "/sbin/poweroff", "/sbin/reboot"};
  if (action < 0 || action > 2) return false;
  const char *argv[] = {kCmds[action], nullptr};
  return g_power_runner(argv) == 0;
}

// Detaches by forking twice; the caller goes on in the grandchild, with a new pid. Only the
// calling thread survives a fork, so this must run before other threads are started.
int os_daemonize(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't get file limit\n");
  pid_t pid = fork();
  if (pid < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't fork\n");
    return -1;
  }
  if (pid > 0) exit(0);
  // Works only in a process that is not a group leader, which the first fork guarantees.
  setsid();
  if (signal(SIGHUP, SIG_IGN) == SIG_ERR) PAL_LOG(LOG2_ERR, "can't ignore SIGHUP\n");
  // After the second fork the process no longer leads its session, so opening a terminal can't
  // make it the controlling one. If this fork fails, -1 arrives in the first child, as the
  // original process has already left.
  pid = fork();
  if (pid < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't fork\n");
    return -1;
  }
  if (pid > 0) exit(0);
  umask(0);
  // The three closes make 0, 1 and 2 the lowest free numbers, which open and the two dup calls
  // then take in that order.
  close(0);
  close(1);
  close(2);
  if (open("/dev/null", O_RDWR) != 0) PAL_LOG(LOG2_DBG, "open /dev/null fail\n");
  if (dup(0) != 1) PAL_LOG(LOG2_DBG, "dup(0)fail\n");
  if (dup(0) != 2) PAL_LOG(LOG2_DBG, "dup(0)fail\n");
  return 0;
}

int os_fork_stub(void) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    perror("execl failed");
    _exit(1);
  }
  return 0;
}

os_popen_t *os_popen(const char *cmd, const char *mode) { return popen_imp(cmd, mode, true); }
// No shell is involved, so pipes, redirections and wildcards in cmd have no effect; execvp finds
// the program through PATH.
os_popen_t *os_popen_argv(const char *cmd, const char *mode) { return popen_imp(cmd, mode, false); }

// For handles opened with "r". Stderr is not read meanwhile, so for a child that writes much to
// both streams use os_exec_output.
char *os_popen_read_all(os_popen_t *p) {
  chk_assert(p != NULL && p->fd >= 0, nullptr);
  return read_fd_all(p->fd);
}

char *os_popen_read_err(os_popen_t *p) {
  chk_assert(p != NULL && p->err_fd >= 0, nullptr);
  return read_fd_all(p->err_fd);
}

// Folds a wait status into one number: the exit code, or the number of the signal. Exit code 9 and
// death by SIGKILL both give 9; only the log line tells them apart.
int os_waitpid_status_2_eno(int pid, int status, const char *cmd) {
  const char *c = cmd ? cmd : "";
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    PAL_LOG(LOG2_ERR, "[%s] pid=%d killed by the %d signal", c, pid, WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    PAL_LOG(LOG2_ERR, "[%s] pid=%d stop by the %d signal", c, pid, WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  PAL_LOG(LOG2_ERR, "[%s] pid=%d wait_ret status=0x%x", c, pid, status);
  return -1;
}

// Asks without blocking. 0 means either still running or ended with 0, and p->exited tells which.
int os_perrno_get(os_popen_t *p) {
  chk_assert(p != NULL, -1);
  if (p->exited) return p->result;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(p->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "waitpid pid=%d error: ", static_cast<int>(p->pid));
    return -1;
  }
  if (r == 0) return 0;
  // A child can be waited for only once, so the result is kept and later calls answer from it.
  p->exited = true;
  p->result = os_waitpid_status_2_eno(p->pid, st, p->cmd);
  return p->result;
}

// Asks about once per millisecond and counts the sleeps, so the real time can be somewhat longer
// than timeout_ms. With 0 it asks exactly once. A time-out gives -1 and leaves the child running.
int os_perrno_wait(os_popen_t *p, unsigned timeout_ms) {
  chk_assert(p != NULL, -1);
  for (unsigned waited = 0;; waited++) {
    int r = os_perrno_get(p);
    // exited is tested as well as r, because r == 0 alone does not show that the child has ended.
    if (p->exited || r < 0) return r;
    if (waited >= timeout_ms) break;
    usleep(1000);
  }
  PAL_LOG(LOG2_ERR, "waitpid pid=%d timeout_ms=%u...", static_cast<int>(p->pid), timeout_ms);
  return -1;
}

int os_pclose(os_popen_t *p) {
  if (!p) return 0;
  // Closing comes before waiting: a child reading its stdin sees the end of input and can finish
  // within the 1000 ms.
  close_fd(&p->fd);
  close_fd(&p->err_fd);
  os_perrno_wait(p, 1000);
  os_free(p->cmd);
  os_free(p);
  return 0;
}

// kind 1 runs cmd through the shell, kind 2 splits it into arguments, and any other value gives
// -1. out and err may be null; otherwise the caller gets newly allocated texts. The result is that
// of os_perrno_wait.
int os_exec_output(const char *cmd, int kind, char **out, char **err) {
  if (out) *out = nullptr;
  if (err) *err = nullptr;
  os_popen_t *p = kind == 1 ? os_popen(cmd, "r") : kind == 2 ? os_popen_argv(cmd, "r") : nullptr;
  if (!p) return -1;
  // Both pipes at once: a child that fills one must not block on it while we
  // wait for the end of the other.
  std::string o, e;
  struct pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
  int open_n = 2;
  char buf[4096];
  while (open_n > 0) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // POLLHUP can come without POLLIN, and the read is still needed then to see the end of the
      // pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll() skips entries with a negative descriptor, so the finished pipe drops out while
        // the other one goes on.
        fds[i].fd = -1;
        open_n--;
        continue;
      }
      (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
    }
  }
  close_fd(&p->fd);
  close_fd(&p->err_fd);
  // Fetched before os_pclose, which frees the handle. It is -1 if the child closed its pipes but
  // is still running a second later.
  int result = os_perrno_wait(p, 1000);
  if (out) *out = dup_text(o);
  if (err) *err = dup_text(e);
  os_pclose(p);
  return result;
}

int os_exec_output_sh(const char *cmd, char **out, char **err) { return os_exec_output(cmd, 1, out, err); }
int os_exec_output_argv(const char *cmd, char **out, char **err) { return os_exec_output(cmd, 2, out, err); }

// Returns the raw wait status, not the exit code; os_system decodes it.
int os_system1(const char *cmd) {
  int r = system(cmd);
  if (r == -1) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "system [%s] error: ", cmd ? cmd : "");
  return r;
}

int os_system(const char *cmd) {
  int r = os_system1(cmd);
  if (r < 0) return r;
  // An exit with 3 comes back from system() as 768 and leaves here as 3. The -1 stands for the pid
  // in log lines, as system() does not tell it.
  return os_waitpid_status_2_eno(-1, r, cmd);
}

// The directory is named after the effective user, so server and client must run as the same one
// to meet. The text lives in a static buffer that each call rewrites.
const char *os_name_pipe_dir(void) {
  static char dir[128];
  str_sprintf_s(dir, sizeof dir, "/tmp/qx_pipe_%u", static_cast<unsigned>(geteuid()));
  // An existing directory is accepted here only because the check below still decides: mode 0700 &
  // 077 is 0 and passes, 0750 leaves 050 and is refused.
  if (mkdir(dir, 0700) < 0 && errno != EEXIST) return nullptr;
  // Someone else's directory, a link or an open one would let others swap
  // the FIFOs.
  struct stat st;
  if (lstat(dir, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
    PAL_LOG(LOG2_ERR, "pipe dir [%s] is not a private directory of this user\n", dir);
    return nullptr;
  }
  return dir;
}

// Only creates the two FIFOs; the connection is made in os_name_pipe_srv_wait_connect. A slash in
// name is refused because it would lead out of the private directory.
os_name_pipe_srv *os_name_pipe_srv_open(const char *name) {
  const char *dir = os_name_pipe_dir();
  if (!dir || !name || !name[0] || strchr(name, '/')) return nullptr;
  auto *p = static_cast<os_name_pipe_srv *>(os_zalloc(sizeof(os_name_pipe_srv)));
  if (!p) return nullptr;
  // 0 is a valid descriptor, so the zeroed handle must be marked as not connected.
  p->rfd = p->wfd = -1;
  str_sprintf_s(p->path0, sizeof p->path0, "%s/%s_0", dir, name);
  str_sprintf_s(p->path1, sizeof p->path1, "%s/%s_1", dir, name);
  for (const char *path : {p->path0, p->path1}) {
    // FIFOs left from an earlier run are used again; os_name_pipe_srv_close does not delete them.
    if (mkfifo(path, 0600) < 0 && errno != EEXIST) {
      PAL_LOG(LOG2_ERR | LOG2_ERRNO, "mkfifo [%s] error: ", path);
      os_free(p);
      return nullptr;
    }
  }
  return p;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv *p) {
  chk_assert(p != NULL, -1);
  if (p->rfd >= 0 && p->wfd >= 0) return 0;
  // Blocks until a client opens path0 for writing. Both sides must open _0 first and _1 second;
  // with the order swapped on one side, each would wait for the other for ever.
  p->rfd = open(p->path0, O_RDONLY | O_CLOEXEC);
  if (p->rfd < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s] error: ", p->path0);
    return -1;
  }
  p->wfd = open(p->path1, O_WRONLY | O_CLOEXEC);
  if (p->wfd < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s] error: ", p->path1);
    // Drops the half-made connection so that the next attempt starts from path0 again.
    close_fd(&p->rfd);
    return -1;
  }
  return 0;
}

// More than a query: without a connection it waits for a client and can block.
bool os_name_pipe_srv_connected(os_name_pipe_srv *p) {
  if (!p) return false;
  if (p->rfd >= 0 && p->wfd >= 0) return true;
  return os_name_pipe_srv_wait_connect(p) == 0;
}

int os_name_pipe_srv_check(void) { return 0; }

// A result of 0 means that the client has closed its writing end. As with the write below, the
// count may be smaller than len.
ssize_t os_name_pipe_srv_read(os_name_pipe_srv *p, void *buf, size_t len) {
  chk_assert(p != NULL, -1);
  return read(p->rfd, buf, len);
}

ssize_t os_name_pipe_srv_write(os_name_pipe_srv *p, const void *buf, size_t len) {
  chk_assert(p != NULL, -1);
  return write(p->wfd, buf, len);
}

void os_name_pipe_srv_close(os_name_pipe_srv *p) {
  if (!p) return;
  close_fd(&p->rfd);
  close_fd(&p->wfd);
  os_free(p);
}

// Counterpart of the server: writes to _0 and reads from _1. The FIFOs must already exist, as
// nothing is created here, and the opens block until the server is in
// os_name_pipe_srv_wait_connect.
os_name_pipe_cli *os_name_pipe_cli_open(const char *name) {
  const char *dir = os_name_pipe_dir();
  if (!dir || !name || !name[0] || strchr(name, '/')) return nullptr;
  char p0[4096], p1[4096];
  str_sprintf_s(p0, sizeof p0, "%s/%s_0", dir, name);
  str_sprintf_s(p1, sizeof p1, "%s/%s_1", dir, name);
  int wfd = open(p0, O_WRONLY | O_CLOEXEC);
  if (wfd < 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "open [%s] error: ", p0);
    return nullptr;
  }
  int rfd = open(p1, O_RDONLY | O_CLOEXEC);
  if (rfd < 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "open [%s] error: ", p1);
    close(wfd);
    return nullptr;
  }
  auto *c = static_cast<os_name_pipe_cli *>(os_zalloc(sizeof(os_name_pipe_cli)));
  if (!c) {
    close(wfd);
    close(rfd);
    return nullptr;
  }
  c->wfd = wfd;
  c->rfd = rfd;
  return c;
}

ssize_t os_name_pipe_cli_read(os_name_pipe_cli *p, void *buf, size_t len) {
  chk_assert(p != NULL, -1);
  return read(p->rfd, buf, len);
}

ssize_t os_name_pipe_cli_write(os_name_pipe_cli *p, const void *buf, size_t len) {
  chk_assert(p != NULL, -1);
  return write(p->wfd, buf, len);
}

// Needs no check of the descriptors, because os_name_pipe_cli_open returns a handle only when both
// are open.
void os_name_pipe_cli_close(os_name_pipe_cli *p) {
  if (!p) return;
  close(p->wfd);
  close(p->rfd);
  os_free(p);
}

int os_pipe_unsupported(void) { return -1; }
