// Child processes, their statuses and outputs, process lookups, named pipes.
#include "libpal/os/os_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "support/tmp_dir.h"

namespace {

// Starts real shells and programs and checks their statuses, outputs and process entries, then
// covers power actions, named pipes and user identities. Two things are caught instead of being
// let through: log lines, which the capture hook appends to g_logs, and power commands, which
// fake_runner notes in g_ran. Both hooks are process-wide, so a test installs its own and puts the
// previous state back before it ends.
std::vector<std::string> g_logs;
// Formats the message alone, without level or source position; text beyond 1023 characters is cut
// off.
int capture(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_logs.push_back(buf);
  return 0;
}

// Returns the raw wait status, not an exit code, since decoding it is the job of the function
// under test. A child function that simply returns counts as exit 0.
int status_of(const std::function<void()> &child) {
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(OsProcess, PopenModeChecked) {
  errno = 0;
  // A child is opened for one direction only, so "rw" is refused before anything is started.
  EXPECT_EQ(os_popen("true", "rw"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(os_popen_argv("/bin/true", "x"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(OsProcess, WaitStatusToCode) {
  g_logs.clear();
  log2_set_hook(nullptr, capture);
  int st = status_of([] { _exit(3); });
  EXPECT_EQ(os_waitpid_status_2_eno(1234, st, "c"), 3);
  st = status_of([] { kill(getpid(), SIGKILL); });
  // A killed child yields its signal number, here 9, in the same range as exit codes; the log line
  // is what tells the two apart. The null label prints as "[]".
  EXPECT_EQ(os_waitpid_status_2_eno(1234, st, nullptr), 9);
  log2_set_hook(nullptr, nullptr);
  // One entry in all: the plain exit with 3 logged nothing.
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(g_logs[0], "[] pid=1234 killed by the 9 signal");
}

TEST(OsProcess, ReadOutputAndResult) {
  os_popen_t *p = os_popen("printf 'a b'; printf oops >&2; exit 4", "r");
  ASSERT_NE(p, nullptr);
  char *out = os_popen_read_all(p);
  char *err = os_popen_read_err(p);
  EXPECT_STREQ(out, "a b");
  EXPECT_STREQ(err, "oops");
  EXPECT_EQ(os_perrno_wait(p, 5000), 4);
  EXPECT_EQ(os_perrno_get(p), 4);  // kept after the end
  os_free(out);
  os_free(err);
  // Closing gives 0 although the child ended with 4, so the exit status has to be fetched before
  // this call.
  EXPECT_EQ(os_pclose(p), 0);
}

TEST(OsProcess, WriteModeFeedsStdin) {
  std::string tp = qxtest::test_tmpdir() + "/popen_w_XXXXXX";
  // mkstemp fills in the X characters inside the string itself, so tp must not be changed while
  // path points into it.
  int fd = mkstemp(tp.data());
  const char *path = tp.c_str();
  ASSERT_GE(fd, 0);
  close(fd);
  std::string cmd = std::string("cat > ") + path;
  os_popen_t *p = os_popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(write(p->fd, "hello", 5), 5);
  // Closing has to end cat's input and wait for it, because the file is read straight afterwards.
  os_pclose(p);
  FILE *f = fopen(path, "r");
  char buf[16] = {};
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 5u);
  fclose(f);
  unlink(path);
  EXPECT_STREQ(buf, "hello");
}

TEST(OsProcess, LargeStderrIsDrainedWithoutHanging) {
  // 4 MiB on stderr before a single byte on stdout: reading stdout first
  // would block for ever once the stderr pipe is full.
  alarm(60);
  char *out = nullptr, *err = nullptr;
  // The zero bytes are turned into 'e' so that strlen can count them: 4194304 is 4 * 1024 * 1024.
  int r = os_exec_output_sh("head -c 4194304 /dev/zero | tr '\\000' e >&2; echo done", &out, &err);
  alarm(0);
  EXPECT_EQ(r, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(out, "done\n");
  EXPECT_EQ(strlen(err), 4194304u);
  EXPECT_EQ(std::string(err, 8), "eeeeeeee");
  os_free(out);
  os_free(err);
}

TEST(OsProcess, ArgvFormSplitsWithoutShell) {
  char *out = nullptr;
  // No shell: the ';' and '$' reach echo as they are.
  EXPECT_EQ(os_exec_output_argv("/bin/echo 'a  b' ;$HOME", &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  // The two spaces inside the quotes survive while the quotes themselves are gone, so quoting is
  // honoured even without a shell.
  EXPECT_STREQ(out, "a  b ;$HOME\n");
  os_free(out);
  // A program that cannot run gives its errno as the status.
  EXPECT_EQ(os_exec_output_argv("/nonexistent/prog", nullptr, nullptr), ENOENT);
}

TEST(OsProcess, CmdlineOfAnotherProcess) {
  pid_t pid = fork();
  if (pid == 0) {
    // The trailing ':' gives the shell something to do after sleep, so it does not replace itself
    // with sleep and keeps the command line being tested.
    execl("/bin/sh", "sh", "-c", "sleep 5; :", "a b", "q\"t", static_cast<char *>(nullptr));
    _exit(1);
  }
  // Wait until the child runs the shell (its cmdline changes at exec).
  char buf[4096] = {};
  for (int i = 0; i < 2000; i++) {
    if (os_process_get_cmdline(pid, buf, sizeof buf) == 0 && strncmp(buf, "sh ", 3) == 0) break;
    usleep(1000);
  }
  // Arguments holding a space or a quote are wrapped in double quotes, and an inner quote gets a
  // backslash: q"t becomes "q\"t".
  EXPECT_STREQ(buf, "sh -c \"sleep 5; :\" \"a b\" \"q\\\"t\"");
  EXPECT_TRUE(os_process_exists(pid));
  char exe[4096];
  EXPECT_EQ(os_process_get_exe(pid, exe), 0);
  EXPECT_TRUE(os_process_kill(pid));
  int st = 0;
  // A killed child stays in the process table until it is reaped, so the checks for its absence
  // have to follow this.
  waitpid(pid, &st, 0);
  EXPECT_FALSE(os_process_exists(pid));
  EXPECT_EQ(os_process_get_cmdline(pid, buf, sizeof buf), -1);
}

TEST(OsProcess, FindByExe) {
  char self[4096];
  ASSERT_EQ(os_process_get_exe(getpid(), self), 0);
  arr_int_t *pids = os_process_find_by_exe(self);
  ASSERT_NE(pids, nullptr);
  EXPECT_GE(arr_int_find(pids, getpid()), 0);
  arr_int_free(pids);
  // No match gives NULL, not an empty array.
  EXPECT_EQ(os_process_find_by_exe("no-such-program-qx"), nullptr);
}

std::vector<std::string> g_ran;
// Notes only the program name and reports success, so the machine is never really halted or
// rebooted.
int fake_runner(const char *const *argv) {
  g_ran.push_back(argv[0]);
  return 0;
}

TEST(OsProcess, PowerActionsGoThroughTheRunner) {
  os_power_runner_fn old = os_power_set_runner(fake_runner);
  EXPECT_TRUE(os_power_action(0));
  EXPECT_TRUE(os_power_action(1));
  EXPECT_TRUE(os_power_action(2));
  // Numbers outside 0 to 2 are refused without calling the runner, which is why g_ran ends up with
  // three entries.
  EXPECT_FALSE(os_power_action(3));
  EXPECT_FALSE(os_power_action(-1));
  os_power_set_runner(old);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"/sbin/halt", "/sbin/poweroff", "/sbin/reboot"}));
}

TEST(OsProcess, NamedPipePairIsPrivate) {
  // The process id keeps test runs going on at the same time off each other's pipes.
  std::string name = "qx_test_" + std::to_string(getpid());
  os_name_pipe_srv *srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  struct stat st;
  ASSERT_EQ(stat(srv->path0, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(os_name_pipe_dir(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A slash would make the name reach outside the private directory.
  EXPECT_EQ(os_name_pipe_srv_open("a/b"), nullptr);

  // The client needs its own thread, as each side waits for bytes that the other sends: "ping" one
  // way, "pong" back.
  std::thread t([&] {
    os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(os_name_pipe_cli_write(cli, "ping", 4), 4);
    char b[8] = {};
    EXPECT_EQ(os_name_pipe_cli_read(cli, b, 4), 4);
    EXPECT_STREQ(b, "pong");
    os_name_pipe_cli_close(cli);
  });
  EXPECT_TRUE(os_name_pipe_srv_connected(srv));
  char b[8] = {};
  EXPECT_EQ(os_name_pipe_srv_read(srv, b, 4), 4);
  EXPECT_STREQ(b, "ping");
  EXPECT_EQ(os_name_pipe_srv_write(srv, "pong", 4), 4);
  t.join();
  // The paths are copied while srv is still open, because they are needed for the unlink calls
  // after it is closed.
  std::string p0 = srv->path0, p1 = srv->path1;
  os_name_pipe_srv_close(srv);
  unlink(p0.c_str());
  unlink(p1.c_str());
}

TEST(OsProcess, Identities) {
  EXPECT_EQ(os_user_uid("root"), 0);
  EXPECT_EQ(os_group_gid("root"), 0);
  EXPECT_EQ(os_user_uid("no-such-user-qx"), -1);
  EXPECT_EQ(os_is_root(), geteuid() == 0);
  EXPECT_EQ(os_process_getpid(), getpid());
  EXPECT_EQ(os_prevent_sleep(), 0);
  EXPECT_EQ(os_allow_sleep(), 0);
  EXPECT_EQ(os_pipe_unsupported(), -1);
}

}  // namespace
