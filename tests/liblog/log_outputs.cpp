// Log outputs: colour console, capped log file, syslog over UDP and TCP on
// loopback, the bsv UDP stream behind a stand-in bridge, flog.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/flog.h"
#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "liblog/logbsv.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"
#include "libpal/libpal.h"
#include "support/pty.h"
#include "support/skip.h"
#include "support/tmp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct loop_sock {
  int fd = -1;
  int port = 0;
  loop_sock(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(fd, 4);
  }
  ~loop_sock() { close(fd); }
  // One datagram or what one read gives, within 3 s.
  static std::string recv_one(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }
};

class LogOut : public testing::Test {
 protected:
  log2_ctx *ctx = nullptr;
  void SetUp() override {
    pl_init();
    log_outputs_init();
    ctx = log2_ctx_new();
  }
  void TearDown() override { log2_exit(ctx); }
  int log(int flags, const char *tag, const std::string &m) {
    return log2_printf(ctx, flags, tag, __FILE__, __LINE__, "fn", "%s\n", m.c_str());
  }
};

// Coloured by level on a terminal only: a captured or redirected standard
// error gets plain lines.
TEST_F(LogOut, ConsoleColourByLevelOnATerminalOnly) {
  const char *nc = getenv("NO_COLOR");
  std::string saved = nc ? nc : "";
  unsetenv("NO_COLOR");
  qxtest::Pty t;
  if (!t.ok()) QX_SKIP() << "no pseudo-terminal here";
  ctx->fields = LOG2_F_COLOUR;
  {
    qxtest::StreamTo to(stderr, t.slave());
    log(LOG2_CRIT | LOG2_NO_EXIT, "t", "boom");
    log(LOG2_INFO, "t", "plain");
  }
  EXPECT_EQ(t.drain(), "\033[01;07;31mboom\n\033[0mplain\n");
  setenv("NO_COLOR", "1", 1);
  {
    qxtest::StreamTo to(stderr, t.slave());
    log(LOG2_CRIT | LOG2_NO_EXIT, "t", "boom");
  }
  EXPECT_EQ(t.drain(), "boom\n");
  if (nc)
    setenv("NO_COLOR", saved.c_str(), 1);
  else
    unsetenv("NO_COLOR");
  CaptureStderr();
  log(LOG2_CRIT | LOG2_NO_EXIT, "t", "boom");
  EXPECT_EQ(GetCapturedStderr(), "boom\n");
  ctx->fields = 0;
  {
    qxtest::StreamTo to(stderr, t.slave());
    log(LOG2_CRIT | LOG2_NO_EXIT, "t", "boom");
  }
  EXPECT_EQ(t.drain(), "boom\n");
  EXPECT_EQ(log_level_color(LOG2_WARN), 7);
  EXPECT_EQ(log_level_color(LOG2_DBG), 5);
}

TEST_F(LogOut, FileLinesAndCapKeepsWholeLinesOfTheTail) {
  qxtest::TmpDir d;
  ctx->shell_on = 0;
  log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, 4096, 0);
  log2_ioctl(ctx, LOG2_FILE_DIR, (intptr_t)d.path().c_str(), 0);
  ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t) "run.log", 0), 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  std::string path = d.file("run.log");
  EXPECT_EQ(log2_get_file_path(ctx), path);
  log(LOG2_WARN, "mytag", "first");
  std::string s = slurp(path);
  // "YYYY-MM-DD hh:mm:ss.uuuuuu WARN  <pid> --- [<thread>] mytag fn(): first\n"
  EXPECT_EQ(s.size() > 27 ? s.substr(26, 7) : s, " WARN  ") << s;
  EXPECT_NE(s.find(" --- ["), std::string::npos) << s;
  EXPECT_NE(s.find("] mytag fn(): first\n"), std::string::npos) << s;
  int last = 0;
  for (int i = 0; i < 200; i++) log(LOG2_INFO, "t", "line-" + std::to_string(last = i) + std::string(30, 'x'));
  s = slurp(path);
  EXPECT_LT(s.size(), 4096u + 200);
  EXPECT_GT(s.size(), 1000u);
  EXPECT_EQ(s.find("first"), std::string::npos);
  // Whole lines only: each starts with the date and ends with the filler.
  std::istringstream in(s);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(l.size() > 4 && l[4] == '-' && l.find(std::string(30, 'x')) != std::string::npos) << l;
    n++;
  }
  EXPECT_GT(n, 10);
  EXPECT_NE(s.find("line-" + std::to_string(last) + "x"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
  // No temporary files left beside it.
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(d.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(LogOut, DeletedLogFileIsRecreatedAndModeAppendKeeps) {
  qxtest::TmpDir d;
  ctx->shell_on = 0;
  std::string path = d.file("a.log");
  std::ofstream(path) << "old\n";
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  log(LOG2_INFO, "t", "one");
  EXPECT_EQ(slurp(path).find("old"), std::string::npos);  // "w" starts empty
  unlink(path.c_str());
  log(LOG2_INFO, "t", "two");
  EXPECT_NE(slurp(path).find("two"), std::string::npos);
  auto *t = static_cast<log_file_target *>(ctx->file_target);
  log_file_set_mode(t, "a");
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0);
  log(LOG2_INFO, "t", "three");
  std::string s = slurp(path);
  EXPECT_NE(s.find("two"), std::string::npos);
  EXPECT_NE(s.find("three"), std::string::npos);
}

// A stand-in file cipher: XOR with the file position, so the bytes on disk
// show whether the kept tail was enciphered again at its new place.
uintptr_t x_open(const char *, const char *key) { return key && key[0] ? 1 : 0; }
void x_close(uintptr_t) {}
int x_crypt(uintptr_t, int, void *data, size_t len, int64_t pos) {
  auto *p = static_cast<unsigned char *>(data);
  for (size_t i = 0; i < len; i++) p[i] ^= (unsigned char)(0x5a + pos + (int64_t)i);
  return 0;
}

TEST_F(LogOut, KeyedLogKeepsItsTailEnciphered) {
  qxtest::TmpDir d;
  ctx->shell_on = 0;
  std::string path = d.file("k.log");
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  CaptureStderr();
  EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_KEY, (intptr_t) "s3cret", 0), -1);  // no cipher yet
  EXPECT_EQ(GetCapturedStderr().find("s3cret"), std::string::npos);
  log(LOG2_INFO, "t", "still plain");
  EXPECT_NE(slurp(path).find("still plain"), std::string::npos);
  qxfile_set_crypt_func(x_open, x_close, x_crypt);
  log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, 2048, 0);
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0);
  ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_KEY, (intptr_t) "s3cret", 0), 0);
  for (int i = 0; i < 80; i++) log(LOG2_INFO, "t", "secret line " + std::to_string(i) + std::string(20, '-'));
  std::string raw = slurp(path);
  EXPECT_LT(raw.size(), 2048u + 200);
  EXPECT_EQ(raw.find("secret line"), std::string::npos);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = (char)(raw[i] ^ (unsigned char)(0x5a + i));
  EXPECT_EQ(raw[4], '-') << raw.substr(0, 40);
  EXPECT_NE(raw.find("secret line 79-"), std::string::npos);
  EXPECT_EQ(raw.back(), '\n');
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)d.file("other.log").c_str(), 0);
}

// A log is never written over a device named as the log file by mistake (a
// disk behind a loop device, /dev/full, a FIFO, also one put under the path
// later): one message, then that output stays quiet.
TEST_F(LogOut, LogFileIsARegularFileOrNothing) {
  qxtest::TmpDir d;
  ctx->shell_on = 0;
  std::string img = d.file("disk.img");
  const std::string disk(65536, '\xa5');
  std::ofstream(img, std::ios::binary) << disk;
  std::string loop;
  if (FILE *p = popen(("losetup -f --show " + img + " 2>/dev/null").c_str(), "r")) {
    char b[256] = "";
    if (fgets(b, sizeof b, p)) loop = b;
    pclose(p);
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  }
  std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> names = {"/dev/full", "/dev/null", fifo, d.path()};
  if (!loop.empty()) names.push_back(loop);
  for (const std::string &n : names) {
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)n.c_str(), 0), -1) << n;
    log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
    log(LOG2_WARN, "t", "2026-12-27 not for a disk");
    log(LOG2_WARN, "t", "nor this");
    std::string e = GetCapturedStderr();
    EXPECT_EQ(e, "log file [" + n + "]: not a regular file; nothing is logged to it\n") << n;
    EXPECT_STREQ(log2_get_file_path(ctx), "") << n;
  }
  // The path of an open log turns into a FIFO.
  std::string path = d.file("run.log");
  ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0), 0);
  log(LOG2_WARN, "t", "one");
  ASSERT_EQ(rename(fifo.c_str(), path.c_str()), 0);
  CaptureStderr();
  log(LOG2_WARN, "t", "two");
  log(LOG2_WARN, "t", "three");
  EXPECT_EQ(GetCapturedStderr(), "log file [" + path + "]: not a regular file; nothing is logged to it\n");
  if (!loop.empty()) {
    std::string back;
    {
      std::ifstream f(loop, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      back = ss.str();
    }
    system(("losetup -d " + loop).c_str());
    EXPECT_TRUE(back == disk) << "the disk behind " << loop << " was written";
    EXPECT_TRUE(slurp(img) == disk);
  } else {
    std::cerr << "no loop device here (losetup -f failed): the disk case was not run\n";
  }
}

// Writers of one capped log in other processes: a long-running one and many
// short runs of two at once. A cut replaces the file; no writer may go on in
// the replaced one, and no line may be torn or lost.
TEST(LogCapShared, WritersFollowTheCutFileAndLoseNoLine) {
  pl_init();
  log_outputs_init();
  qxtest::TmpDir d;
  std::string path = d.file("shared.log");
  auto open_ctx = [&] {
    log2_ctx *c = log2_ctx_new();
    c->shell_on = 0;
    log2_ioctl(c, LOG2_FILE_MAX_SIZE, 4096, 0);
    log_file_set_mode(static_cast<log_file_target *>(c->file_target), "a");
    EXPECT_EQ(log2_ioctl(c, LOG2_FILE_OPEN, (intptr_t)path.c_str(), 0), 0);
    log2_ioctl(c, LOG2_FILE_ENABLE, 1, 0);
    return c;
  };
  auto line = [](log2_ctx *c, const std::string &m) {
    log2_printf(c, LOG2_INFO, "t", __FILE__, __LINE__, "fn", "%s #\n", m.c_str());
  };
  log2_ctx *keep = open_ctx();
  const int runs = 20, lines = 8;
  for (int r = 0; r < runs; r++) {
    pid_t kids[2];
    for (int w = 0; w < 2; w++) {
      kids[w] = fork();
      ASSERT_GE(kids[w], 0);
      if (kids[w] == 0) {
        log2_ctx *c = open_ctx();
        for (int i = 0; i < lines; i++) {
          line(c, "run " + std::to_string(r) + " w" + std::to_string(w) + " l" + std::to_string(i));
          usleep(200);
        }
        log2_exit(c);
        _exit(0);
      }
    }
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    line(keep, "keep " + std::to_string(r));
  }
  std::string s = slurp(path);
  log2_exit(keep);
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) ASSERT_TRUE(l.size() > 4 && l[4] == '-' && l.back() == '#') << l << "\n" << s;
  EXPECT_LT(s.size(), 4096u + 200);
  // The newest run and the long-running writer's last line fit in the half
  // a cut keeps: all of them are there.
  EXPECT_NE(s.find("keep " + std::to_string(runs - 1) + " #"), std::string::npos) << s;
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < lines; i++) {
      std::string want = "run " + std::to_string(runs - 1) + " w" + std::to_string(w) + " l" + std::to_string(i) + " #";
      EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
    }
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(d.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Where no temporary file can be made beside the log (a directory that takes
// no new files), or the path is a link, the cap still holds: the tail is
// written back in place.
TEST(LogCap, KeptInPlaceWhereNoFileCanBeMadeBesideIt) {
  qxtest::TmpDir d;
  std::string p = d.file("x.log");
  auto fill = [&](const std::string &f) {
    std::ofstream(f) << std::string(500, 'a') << "\n" << std::string(300, 'b') << "\n" << std::string(200, 'c') << "\n";
  };
  const std::string kept = std::string(200, 'c') + "\n";
  fill(p);
  std::string lnk = d.file("link.log");
  ASSERT_EQ(symlink(p.c_str(), lnk.c_str()), 0);
  EXPECT_EQ(log_file_cap_keep_tail(lnk.c_str(), 1000, nullptr), 1);
  struct stat st;
  ASSERT_EQ(lstat(lnk.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(p), kept);

  // A directory we may not add to. Root may add anywhere, so the cut runs in
  // a child that is someone else, in a directory of its own under /tmp that
  // everyone can pass through.
  char ro[] = "/tmp/qxtest_logcap_XXXXXX";
  ASSERT_NE(mkdtemp(ro), nullptr);
  chmod(ro, 0755);
  std::string f = std::string(ro) + "/y.log";
  fill(f);
  chmod(f.c_str(), 0666);
  chmod(ro, 0555);
  pid_t k = fork();
  ASSERT_GE(k, 0);
  if (k == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    int fd = open((std::string(ro) + "/probe").c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) _exit(4);  // the directory took a file after all: nothing shown
    _exit(log_file_cap_keep_tail(f.c_str(), 1000, nullptr) == 1 ? 0 : 1);
  }
  int ws = 0;
  waitpid(k, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(slurp(f), kept);
  chmod(ro, 0755);
  std::filesystem::remove_all(ro);
}

TEST(LogCap, TailRuleOnPlainFiles) {
  qxtest::TmpDir d;
  std::string p = d.file("x.log");
  std::ofstream(p) << std::string(500, 'a') << "\n" << std::string(300, 'b') << "\n" << std::string(200, 'c') << "\n";
  EXPECT_EQ(log_file_cap_keep_tail(p.c_str(), 2000, nullptr), 0);  // below the cap
  EXPECT_EQ(log_file_cap_keep_tail(p.c_str(), 1000, nullptr), 1);
  EXPECT_EQ(slurp(p), std::string(200, 'c') + "\n");  // the last 500 bytes from after their first newline
  std::ofstream(p) << std::string(3000, 'z');
  EXPECT_EQ(log_file_cap_keep_tail(p.c_str(), 2000, nullptr), 1);
  EXPECT_EQ(slurp(p), std::string(999, 'z'));  // no newline: from the second byte
  EXPECT_EQ(log_file_cap_keep_tail(d.file("none").c_str(), 10, nullptr), -1);
}

TEST(LogSyslog, PriorityNames) {
  struct row {
    const char *text;
    int pri;
  } rows[] = {{"user.warn", 12}, {"user.crit", 10}, {"local0.err", 131}, {"USER.Debug", 15},
              {"notice", 13},    {"8.4", 12},       {"user.3", 11},      {"daemon.info", 30}};
  for (auto &r : rows) EXPECT_EQ(syslog_decode_priority(r.text), r.pri) << r.text;
  CaptureStderr();
  EXPECT_EQ(syslog_decode_priority("user.bogus"), -1);
  EXPECT_EQ(syslog_decode_priority("nope.info"), -1);
  EXPECT_EQ(syslog_decode_priority("user.9"), -1);
  std::string e = GetCapturedStderr();
  EXPECT_NE(e.find("unknown priority name: bogus"), std::string::npos);
  EXPECT_NE(e.find("unknown facility name: nope"), std::string::npos);
}

TEST_F(LogOut, SyslogOverUdpAndTcp) {
  ctx->shell_on = 0;
  ctx->fields = LOG2_F_TIME | LOG2_F_FUNC;
  char host[128];
  gethostname(host, sizeof host);
  std::string pid = "[" + std::to_string(getpid()) + "]: ";
  {
    loop_sock u(SOCK_DGRAM);
    std::string url = "udp://127.0.0.1:" + std::to_string(u.port);
    EXPECT_GE(log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)url.c_str(), 0), 0);
    log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, 1, 0);
    log(LOG2_WARN, "mytag", "over udp");
    std::string m = loop_sock::recv_one(u.fd);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.substr(0, 4), "<12>");
    EXPECT_EQ(m[7], ' ');  // "Mmm dd" then the clock
    EXPECT_EQ(m.substr(19, strlen(host) + 2), " " + std::string(host) + " ");
    EXPECT_NE(m.find(" mytag" + pid + "fn(): over udp\n"), std::string::npos) << m;
    EXPECT_EQ(m.back(), '\0');
  }
  {
    loop_sock l(SOCK_STREAM);
    std::string url = "tcp://127.0.0.1:" + std::to_string(l.port);
    log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)url.c_str(), 0);
    log(LOG2_ERR, "", "over tcp");
    pollfd p = {l.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    int c = accept(l.fd, nullptr, nullptr);
    std::string m = loop_sock::recv_one(c);
    close(c);
    EXPECT_EQ(m.substr(0, 4), "<11>");
    EXPECT_NE(m.find(" tag" + pid + "fn(): over tcp\n"), std::string::npos) << m;
    EXPECT_EQ(m.back(), '\0');
  }
  // A server that is gone: the line is lost, the call goes on.
  int dead_port;
  {
    loop_sock l(SOCK_STREAM);
    dead_port = l.port;
  }
  std::string url = "tcp://127.0.0.1:" + std::to_string(dead_port);
  log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)url.c_str(), 0);
  CaptureStderr();
  EXPECT_GT(log(LOG2_ERR, "t", "lost"), 0);
  EXPECT_NE(GetCapturedStderr().find("failed to connect to 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t) "udp://", 0), -1);
}

// A TCP syslog server that never accepts (its backlog full, so connects
// hang until the timeout) costs one connect timeout, not one per line.
TEST_F(LogOut, SyslogServerThatDoesNotAcceptCostsOneTimeout) {
  ctx->shell_on = 0;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(l, (sockaddr *)&a, &al);
  ASSERT_EQ(listen(l, 0), 0);
  // Fill the queue until a connect no longer completes.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, (sockaddr *)&a, sizeof a);
    fillers.push_back(c);
    pollfd p = {c, POLLOUT, 0};
    full = poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(full) << "the listener's queue did not fill";
  std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)url.c_str(), 0);
  log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, 1, 0);
  CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; i++) log(LOG2_ERR, "t", "line " + std::to_string(i));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string e = GetCapturedStderr();
  size_t fails = 0;
  for (size_t at = 0; (at = e.find("failed to connect to 127.0.0.1", at)) != std::string::npos; at++) fails++;
  EXPECT_EQ(fails, 1u) << e;
  EXPECT_LT(s, 8.0);
  auto *t = static_cast<log_net_target *>(ctx->net_target);
  EXPECT_EQ(t->backoff, LOG_NET_BACKOFF_FIRST_MS);
  // The next failure waits twice as long; a new URL starts afresh.
  t->retry_at = 1;
  CaptureStderr();
  log(LOG2_ERR, "t", "again");
  GetCapturedStderr();
  EXPECT_EQ(t->backoff, 2 * LOG_NET_BACKOFF_FIRST_MS);
  log2_ioctl(ctx, LOG2_SYSLOG_OPEN, (intptr_t)url.c_str(), 0);
  EXPECT_EQ(t->backoff, 0);
  for (int c : fillers) close(c);
  close(l);
}

// ---- the bsv stream behind a stand-in bridge ----

struct fake_bsv {
  log_bsv_hook_fn net = nullptr;
  void *net_user = nullptr;
  log_bsv_hook_fn file = nullptr;
  void *file_user = nullptr;
  int cipher = 0;
  std::vector<std::string> pcap_calls;
} g_fb;

int fb_net(log_bsv_hook_fn h, void *u) { return g_fb.net = h, g_fb.net_user = u, 0; }
int fb_file(log_bsv_hook_fn h, void *u) { return g_fb.file = h, g_fb.file_user = u, 0; }
void fb_cipher(int on) { g_fb.cipher = on; }
int g_cap_token;
void *fb_create(const char *path, int append) {
  g_fb.pcap_calls.push_back(std::string("create ") + path + (append ? " a" : " w"));
  return &g_cap_token;
}
int fb_write(void *, const void *, int len) { return g_fb.pcap_calls.push_back("write " + std::to_string(len)), 0; }
int fb_fsize(void *, int64_t cap) { return g_fb.pcap_calls.push_back("fsize " + std::to_string(cap)), 0; }
int fb_flush(void *) { return 0; }
void fb_close(void *) { g_fb.pcap_calls.push_back("close"); }
const log_bsv_bridge kFake = {fb_net, fb_file, fb_cipher, fb_create, fb_write, fb_fsize, fb_flush, fb_close, nullptr};

TEST_F(LogOut, BsvStreamHoldsTheFirstPacketWhileOpening) {
  log_set_bsv_bridge(nullptr);
  EXPECT_EQ(log2_ioctl(ctx, LOG2_BSV_OPEN, (intptr_t) "udp://127.0.0.1:9", 0), -1);
  g_fb = fake_bsv();
  log_set_bsv_bridge(&kFake);
  loop_sock u(SOCK_DGRAM);
  std::string url = "UDPS://127.0.0.1:" + std::to_string(u.port);
  ASSERT_EQ(log2_ioctl(ctx, LOG2_BSV_OPEN, (intptr_t)url.c_str(), 0), 0);
  EXPECT_EQ(g_fb.cipher, 1);
  ASSERT_NE(g_fb.net, nullptr);
  auto *t = static_cast<log_bsv_target *>(ctx->bsv_target);
  EXPECT_EQ(t->port, u.port);
  log_bsv_net *n = t->net;
  // Before the thread is done the first packet is held; it is sent by the
  // thread or, when the thread was quicker, directly.
  g_fb.net(0x400, "first", 5, g_fb.net_user);
  EXPECT_EQ(loop_sock::recv_one(u.fd), "first");
  for (int i = 0; i < 300 && !n->thread_done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(n->thread_done.load());
  EXPECT_EQ(g_fb.net(0x400, "second", 6, g_fb.net_user), 6);
  EXPECT_EQ(loop_sock::recv_one(u.fd), "second");
  log2_ioctl(ctx, LOG2_BSV_OPEN, (intptr_t) "udp://127.0.0.1", 0);
  EXPECT_EQ(static_cast<log_bsv_target *>(ctx->bsv_target)->port, 514);
  log_bsv_udp_close(static_cast<log_bsv_target *>(ctx->bsv_target));
  EXPECT_EQ(g_fb.net, nullptr);
  log_set_bsv_bridge(nullptr);
}

TEST_F(LogOut, PcapNameGoesToTheCaptureNotToText) {
  qxtest::TmpDir d;
  g_fb = fake_bsv();
  std::string p = d.file("cap.pcap");
  log_set_bsv_bridge(nullptr);
  EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)p.c_str(), 0), -1);
  log_set_bsv_bridge(&kFake);
  log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, 4096, 0);
  ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)p.c_str(), 0), 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  ctx->shell_on = 0;
  log(LOG2_INFO, "t", "text");
  EXPECT_FALSE(std::filesystem::exists(p));  // no text; records come through the hook
  ASSERT_NE(g_fb.file, nullptr);
  g_fb.file(0, "0123456789abcdef", 16, g_fb.file_user);
  log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)d.file("b.log").c_str(), 0);
  std::vector<std::string> want = {"create " + p + " w", "write 16", "fsize 4096", "close"};
  EXPECT_EQ(g_fb.pcap_calls, want);
  EXPECT_EQ(g_fb.file, nullptr);
  log_set_bsv_bridge(nullptr);
}

TEST(Flog, TimePrefixAndCap) {
  qxtest::TmpDir d;
  std::string p = d.file("f.log");
  flog_opt o = {1024, FLOG_TIME};
  flog *f = flog_open(p.c_str(), &o);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(flog_printf(f, "entry %03d ........................\n", i), 0);
  EXPECT_EQ(flog_get_result(f), 0);
  std::string s = slurp(p);
  EXPECT_LT(s.size(), 1100u);
  EXPECT_EQ(s.substr(4, 1), "-");
  EXPECT_NE(s.find("entry 099"), std::string::npos);
  EXPECT_EQ(s.find("entry 000"), std::string::npos);
  EXPECT_EQ(flog_close(f), 0);
  EXPECT_EQ(flog_close(nullptr), -1);
  EXPECT_EQ(flog_open(d.file("no/such/dir").c_str(), &o), nullptr);
}

}  // namespace
