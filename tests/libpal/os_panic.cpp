// Signals and hard assertions, each in a forked child so that the test
// process keeps its own signal handling.
#include "libpal/os/os_panic.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "libpal/libpal.h"

namespace {

// Runs signal and assertion cases in forked children and judges them by how the child ended and
// what it wrote to stderr. in_child carries this back in a child_result, where a normal end sets
// status and a killing signal sets signal. Each such child calls pl_init itself, so the handling
// under test never reaches the test process. The callback test records signals in g_seen, which a
// child changes only in its own copy of memory. Plain lookups and refused directories are checked
// without a fork.
struct child_result {
  int status = -1;     // exit status, or -1
  int signal = 0;      // terminating signal, or 0
  std::string err;     // what the child wrote to stderr
};

// Runs fn in a child whose stderr goes to a pipe; fn's return is the exit status.
child_result in_child(const std::function<int()> &fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDERR_FILENO);
    alarm(20);  // a hang ends as SIGALRM, never as a stuck test
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(fn());
  }
  // The parent must drop its write end, or the read loop would never see end of file.
  close(p[1]);
  child_result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  // Waiting comes after draining: a child blocked on a full pipe could not exit.
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// Bit 1 marks SIGUSR1 and bit 2 an exit signal. It is atomic because the callback may set bits
// while wait_for polls.
std::atomic<int> g_seen{0};
// Returns 0 for a signal it has dealt with and -1 for one it leaves alone.
int tool_cb(int s) {
  if (s == SIGUSR1) {
    g_seen |= 1;
    return 0;
  }
  if (os_sig_is_exit(s)) {
    g_seen |= 2;
    return 0;
  }
  return -1;
}

// Polls 5000 times at 1 ms, so it gives up after about five seconds, well before the child's
// 20-second alarm.
bool wait_for(int bits) {
  for (int i = 0; i < 5000; i++) {
    if ((g_seen.load() & bits) == bits) return true;
    usleep(1000);
  }
  return false;
}

TEST(OsPanic, FatalSignalsEndWith254) {
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    SCOPED_TRACE(s);
    child_result r = in_child([s] {
      pl_init();
      raise(s);
      // Reached only if the signal did not end the process; status 0 would then fail the check for
      // 254.
      return 0;
    });
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find("signo=" + std::to_string(s) + " [" + os_sig_name(s) + "]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Info: os=linux app_arch=x86 app_ver="), std::string::npos) << r.err;
  }
}

TEST(OsPanic, RealFaultEndsWith254) {
  child_result r = in_child([] {
    pl_init();
    // A page without access rights faults on the first store. Exit code 1 means that the mapping
    // failed, 2 that the store went through.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 1;
    *static_cast<volatile int *>(page) = 1;
    return 2;
  });
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.err.find("signo=11 [SIGSEGV]"), std::string::npos) << r.err;
}

TEST(OsPanic, AbortAndHardAssertEndWith254) {
  child_result r = in_child([]() -> int {
    pl_init();
    abort();
  });
  EXPECT_EQ(r.status, 254);
  r = in_child([] {
    pl_init();
    os_panic_set_app_ver("9.9");
    // A variable keeps the condition readable in the message, which quotes the expression text
    // "two == 3".
    int two = 2;
    pl_assert(two == 3);
    return 0;  // never reached
  });
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.err.find("expr[two == 3]: assert failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("app_ver=9.9\n"), std::string::npos) << r.err;
}

TEST(OsPanic, AssertNeverContinuesEvenWithSignalIgnored) {
  child_result r = in_child([]() -> int {
    pl_init();
    // Set after pl_init, so it replaces whatever handling pl_init gave this signal. Either ending
    // is accepted below, but not a normal return.
    signal(SIGSEGV, SIG_IGN);
    pl_assert_abort();
  });
  EXPECT_TRUE(r.status == 254 || r.signal == SIGSEGV) << r.status << " " << r.signal;
}

TEST(OsPanic, CallbackGetsUsr1AndTerm) {
  child_result r = in_child([] {
    os_panic_set_sig_cb(tool_cb);
    pl_init();
    kill(getpid(), SIGUSR1);
    // Each step has its own exit code, so 10 means that SIGUSR1 never arrived, 11 that SIGTERM did
    // not, and 42 that both were handled.
    if (!wait_for(1)) return 10;
    kill(getpid(), SIGTERM);
    if (!wait_for(2)) return 11;
    // Handled: the process goes on and ends normally.
    pl_exit();
    return 42;
  });
  EXPECT_EQ(r.status, 42) << r.err;
}

TEST(OsPanic, ExitSignalWithoutCallbackEndsWith253) {
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) {
    child_result r = in_child([s] {
      pl_init();
      kill(getpid(), s);
      // Keeps the child alive while the signal is dealt with; if nothing ends it, it returns 0
      // instead of the expected 253.
      sleep(5);
      return 0;
    });
    EXPECT_EQ(r.status, 253) << s;
    EXPECT_NE(r.err.find("now exit!!"), std::string::npos) << r.err;
  }
}

TEST(OsPanic, Usr1WithoutCallbackIsUnprocessed) {
  child_result r = in_child([] {
    pl_init();
    kill(getpid(), SIGUSR1);
    // Allows about 0.2 seconds for the message before pl_exit. Status 7 then shows that an
    // unhandled SIGUSR1 does not end the process.
    for (int i = 0; i < 200; i++) usleep(1000);
    pl_exit();
    return 7;
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("signo=10 [SIGUSR1] unprocessed"), std::string::npos) << r.err;
}

TEST(OsPanic, ChildOfPopenGetsDefaultSignals) {
  // A program started after pl_init must not inherit the blocked mask.
  child_result r = in_child([] {
    pl_init();
    pid_t pid = fork();
    if (pid == 0) {
      // Must come between fork and exec, because a blocked signal mask survives exec. Without it
      // the shell's own SIGTERM would stay pending, sleep would finish and the final check would
      // give 1.
      os_panic_child_reset();
      execl("/bin/sh", "sh", "-c", "kill -TERM $$; sleep 5", static_cast<char *>(nullptr));
      _exit(99);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(OsPanic, CoreDumpDirRefusedUnlessPlainAbsolute) {
  // Only refusals: a valid directory would write the machine-wide pattern.
  for (const char *d : {"", "core", "./core", "/tmp/a b", "/tmp/x|y", "/tmp/%p", "/tmp/t\tz"})
    EXPECT_EQ(os_panic_init_core_dump(d), -1) << d;
  EXPECT_EQ(os_panic_init_core_dump(nullptr), -1);
}

TEST(OsPanic, SmallFunctions) {
  EXPECT_TRUE(os_sig_is_exit(SIGINT));
  EXPECT_TRUE(os_sig_is_exit(SIGQUIT));
  EXPECT_TRUE(os_sig_is_exit(SIGTERM));
  EXPECT_FALSE(os_sig_is_exit(SIGUSR1));
  EXPECT_FALSE(os_sig_is_exit(SIGSEGV));
  EXPECT_EQ(os_panic_check(), 0);
  EXPECT_EQ(os_panic_filter(17), 17);
}

}  // namespace
