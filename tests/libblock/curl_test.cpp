// The URL driver against loopback HTTP, HTTPS, FTP and SSH (SFTP, SCP) servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/string/str_base64.h"
#include "support/child_proc.h"
#include "support/tool_run.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

std::string tmpdir() { return qxtest::test_tmpdir(); }

std::vector<uint8_t> sample() {
  std::vector<uint8_t> v(700001);
  for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 7 + (i >> 11));
  return v;
}

// A server child: its stdout's first line is the port.
struct server {
  pid_t pid = -1;
  int port = 0;
  explicit server(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The platform blocks the exit signals for its signal thread; a
      // child must not inherit that.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> a;
      for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (fscanf(f, "%d", &port) != 1) port = 0;
    fclose(f);
  }
  ~server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string http_server() { return std::string(QX_TEST_SRC_DIR) + "/../support/http_range_server.py"; }

void write_sample() {
  auto d = sample();
  FILE *f = fopen((tmpdir() + "/f.bin").c_str(), "wb");
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

class Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    bd_init();
    write_sample();
  }
};

// A server that prints no port: started with its output to a file (or
// none), and killed on every way out of the test, a failed assertion
// included.
struct daemon_child {
  pid_t pid = -1;
  daemon_child(const std::vector<std::string> &argv, const std::string &log) {
    pid = fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int out = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> a;
      for (const auto &x : argv) a.push_back(const_cast<char *>(x.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
  }
  ~daemon_child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Opens url once the server listens (5 s at most).
bd_dev *open_when_up(const std::string &url, errp_t *e) {
  bd_dev *d = nullptr;
  for (int i = 0; i < 50 && !d; i++) {
    usleep(100000);
    *e = errp_t{};
    d = bd_open2s(url.c_str(), 0x8001, nullptr, e);
  }
  return d;
}

// The sample's size, and a block from the middle of it.
void expect_sample(bd_dev *d) {
  auto want = sample();
  EXPECT_EQ(bd_get_size(d), (int64_t)want.size());
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 500000), (int64_t)buf.size());
  EXPECT_EQ(0, memcmp(buf.data(), want.data() + 500000, buf.size()));
}

}  // namespace

TEST_F(Curl, RangedReadsOverHttp) {
  server s({"/usr/bin/python3", http_server(), tmpdir()});
  ASSERT_GT(s.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/f.bin";
  errp_t e{};
  EXPECT_EQ(bd_open2s(url.c_str(), 0x8002, nullptr, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "Only read-only operations are supported");
  e = errp_t{};
  bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  auto want = sample();
  EXPECT_EQ(bd_get_size(d), (int64_t)want.size());
  std::vector<uint8_t> buf(300000);
  for (int64_t off : {0LL, 123457LL, 600000LL}) {
    int64_t n = bd_pread(d, buf.data(), buf.size(), off);
    ASSERT_EQ(n, std::min<int64_t>((int64_t)buf.size(), (int64_t)want.size() - off)) << off;
    EXPECT_EQ(0, memcmp(buf.data(), want.data() + off, (size_t)n)) << off;
  }
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), (int64_t)want.size()), 0);
  EXPECT_LT(bd_pwrite(d, buf.data(), 512, 0), 0);
  bd_close(d);
}

TEST_F(Curl, ServersWithoutLengthOrRangesAreRefused) {
  server nolen({"/usr/bin/python3", http_server(), tmpdir(), "--no-length"});
  errp_t e{};
  std::string url = "http://127.0.0.1:" + std::to_string(nolen.port) + "/f.bin";
  EXPECT_EQ(bd_open2s(url.c_str(), 0x8001, nullptr, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "Unknown file size or zero-length file");

  server norange({"/usr/bin/python3", http_server(), tmpdir(), "--ignore-range"});
  url = "http://127.0.0.1:" + std::to_string(norange.port) + "/f.bin";
  e = errp_t{};
  bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> buf(4096);
  // Bytes from the start of the file must never stand in for another range,
  // nor for the first block: the copy fails, saying why.
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 8192), -1);
  EXPECT_NE(std::string(bd_errstr(d)).find("it does not serve byte ranges"), std::string::npos) << bd_errstr(d);
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 0), -1);
  EXPECT_NE(std::string(bd_errstr(d)).find("instead of a partial content (206)"), std::string::npos) << bd_errstr(d);
  bd_close(d);
}

// A partial answer that holds another range than the one asked, or does
// not say which it holds, gives an error, never those bytes.
TEST_F(Curl, PartialAnswersOfAnotherRangeAreRefused) {
  struct {
    const char *flag, *msg;
  } cases[] = {
      {"--wrong-range", "server answered the range 0-4095 when asked for 8192-12287"},
      {"--no-content-range", "without saying which bytes it holds"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flag);
    server srv({"/usr/bin/python3", http_server(), tmpdir(), c.flag});
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/f.bin";
    errp_t e{};
    bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 8192), -1);
    EXPECT_NE(std::string(bd_errstr(d)).find(c.msg), std::string::npos) << bd_errstr(d);
    bd_close(d);
  }
}

TEST_F(Curl, HttpsVerifiesTheServer) {
  std::string cert = tmpdir() + "/cert.pem", key = tmpdir() + "/key.pem";
  std::string mk = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(mk.c_str()), 0);
  server s({"/usr/bin/python3", http_server(), tmpdir(), "--tls", cert, key});
  ASSERT_GT(s.port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/f.bin";
  unsetenv("QX_CA_BUNDLE");
  errp_t e{};
  EXPECT_EQ(bd_open2s(url.c_str(), 0x8001, nullptr, &e), nullptr) << "an unknown certificate must not verify";
  EXPECT_NE(std::string(errp_str(&e)).find("certificate"), std::string::npos) << errp_str(&e);
  setenv("QX_CA_BUNDLE", cert.c_str(), 1);
  e = errp_t{};
  bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> buf(100);
  ASSERT_EQ(bd_pread(d, buf.data(), 100, 0), 100);
  EXPECT_EQ(0, memcmp(buf.data(), sample().data(), 100));
  bd_close(d);
  unsetenv("QX_CA_BUNDLE");
}

// A trusted server that speaks no more than TLS 1.1 is refused.
TEST_F(Curl, HttpsBelowTls12IsRefused) {
  std::string cert = tmpdir() + "/cert11.pem", key = tmpdir() + "/key11.pem";
  std::string mk = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(mk.c_str()), 0);
  server s({"/usr/bin/python3", http_server(), tmpdir(), "--tls", cert, key, "--tls1.1-only"});
  ASSERT_GT(s.port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/f.bin";
  setenv("QX_CA_BUNDLE", cert.c_str(), 1);
  errp_t e{};
  bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
  EXPECT_EQ(d, nullptr) << "a TLS 1.1 front end served the file";
  if (d) bd_close(d);
  unsetenv("QX_CA_BUNDLE");
}

// SFTP and SCP against a loopback sshd: the server's host key must be in the known
// hosts list (the user's own, or QX_SSH_KNOWN_HOSTS); another key, or none,
// fails the open before any byte is read.
TEST_F(Curl, SftpChecksTheHostKey) {
  if (access("/usr/sbin/sshd", X_OK) != 0 || !qxtest::have_tool("ssh-keygen")) QX_SKIP() << "openssh-server missing";
  const std::string dir = tmpdir() + "/ssh";
  const std::string home = dir + "/home";
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + home + "/.ssh").c_str()), 0);
  auto keygen = [&](const std::string &type, const std::string &file) {
    return system(("ssh-keygen -q -t " + type + " -N '' -f " + file + " >/dev/null").c_str()) == 0;
  };
  // This libssh2 signs with ssh-rsa only; a second host key is a stranger's.
  ASSERT_TRUE(keygen("ed25519", dir + "/host") && keygen("ed25519", dir + "/stranger") &&
              keygen("rsa", home + "/.ssh/id_rsa"));
  ASSERT_EQ(system(("cp " + home + "/.ssh/id_rsa.pub " + dir + "/authorized_keys").c_str()), 0);
  if (geteuid() == 0) mkdir("/run/sshd", 0755);  // sshd run by root wants it
  const int port = 20000 + (int)((getpid() + 7919) % 20000);
  {
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host\nAuthorizedKeysFile " << dir
        << "/authorized_keys\nPermitRootLogin yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "UsePAM no\nStrictModes no\nPubkeyAcceptedAlgorithms +ssh-rsa\nSubsystem sftp internal-sftp\n"
        << "PidFile " << dir << "/pid\n";
  }
  daemon_child sshd({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/log");
  setenv("HOME", home.c_str(), 1);
  auto pub = [&](const std::string &key) {
    std::ifstream f(key + ".pub");
    std::string line;
    std::getline(f, line);
    return "[127.0.0.1]:" + std::to_string(port) + " " + line + "\n";
  };
  std::ofstream(dir + "/stranger_hosts") << pub(dir + "/stranger");
  std::ofstream(home + "/.ssh/known_hosts") << pub(dir + "/host");
  const char *user = getenv("USER");
  std::string url = "sftp://" + std::string(geteuid() == 0 ? "root" : user ? user : "") + "@127.0.0.1:" +
                    std::to_string(port) + tmpdir() + "/f.bin";
  // The user's own list holds the key: the file reads.
  unsetenv("QX_SSH_KNOWN_HOSTS");
  errp_t e{};
  bd_dev *d = open_when_up(url, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e) << "; sshd: " << qxtest::run_capture("cat " + dir + "/log");
  expect_sample(d);
  bd_close(d);
  // SCP checks the same key; it sends whole files only, which a read of part
  // of one cannot take.
  std::string scp = "scp" + url.substr(4);
  e = errp_t{};
  d = bd_open2s(scp.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 500000), -1);
  EXPECT_NE(std::string(bd_errstr(d)).find("scp:// sends whole files only"), std::string::npos) << bd_errstr(d);
  const auto want = sample();
  std::vector<uint8_t> all(want.size());
  EXPECT_EQ(bd_pread(d, all.data(), all.size(), 0), (int64_t)all.size());
  EXPECT_TRUE(all == want);
  bd_close(d);
  // Another key for this server, or no list at all: refused at open.
  for (const std::string &list : {dir + "/stranger_hosts", dir + "/missing_hosts"}) {
    for (const std::string &u : {url, scp}) {
      SCOPED_TRACE(list + " " + u);
      setenv("QX_SSH_KNOWN_HOSTS", list.c_str(), 1);
      e = errp_t{};
      d = bd_open2s(u.c_str(), 0x8001, nullptr, &e);
      EXPECT_EQ(d, nullptr);
      if (d) bd_close(d);
      EXPECT_NE(std::string(errp_str(&e)).find("the server's host key is not in [" + list + "]"), std::string::npos)
          << errp_str(&e);
    }
  }
  unsetenv("QX_SSH_KNOWN_HOSTS");
}

TEST_F(Curl, FtpWithPyftpdlib) {
  if (system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) QX_SKIP() << "python3-pyftpdlib missing";
  // pyftpdlib prints no port: pick one and wait until it listens.
  int port = 20000 + (int)(getpid() % 20000);
  daemon_child ftpd(
      {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port), "-d", tmpdir()}, "");
  errp_t e{};
  bd_dev *d = open_when_up("ftp://127.0.0.1:" + std::to_string(port) + "/f.bin", &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  expect_sample(d);
  bd_close(d);
}

TEST_F(Curl, ThroughAnHttpProxy) {
  if (!qxtest::have_tool("/usr/bin/tinyproxy")) QX_SKIP() << "tinyproxy not installed";
  server s({"/usr/bin/python3", http_server(), tmpdir()});
  ASSERT_GT(s.port, 0);
  int port = qxtest::free_port();
  std::string conf = tmpdir() + "/tinyproxy.conf";
  FILE *f = fopen(conf.c_str(), "w");
  fprintf(f, "Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\nBasicAuth bob pw77\n", port);
  fclose(f);
  qxtest::ChildProc px({"/usr/bin/tinyproxy", "-d", "-c", conf}, tmpdir() + "/tinyproxy.log");
  ASSERT_TRUE(px.WaitListen(port));
  char b64[512];
  std::string purl = "http://bob:pw77@127.0.0.1:" + std::to_string(port);
  ASSERT_GT(str_base64url_encode(purl.c_str(), purl.size(), b64, sizeof(b64)), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/f.bin?proxy_url=" + b64;
  errp_t e{};
  bd_dev *d = bd_open2s(url.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 12345), 4096);
  EXPECT_EQ(0, memcmp(buf.data(), sample().data() + 12345, 4096));
  bd_close(d);
  std::string bad = "http://bob:wrong@127.0.0.1:" + std::to_string(port);
  ASSERT_GT(str_base64url_encode(bad.c_str(), bad.size(), b64, sizeof(b64)), 0);
  url = "http://127.0.0.1:" + std::to_string(s.port) + "/f.bin?proxy_url=" + b64;
  e = errp_t{};
  EXPECT_EQ(bd_open2s(url.c_str(), 0x8001, nullptr, &e), nullptr) << "the proxy refuses a wrong password";
  EXPECT_EQ(std::string(errp_str(&e)).find("wrong"), std::string::npos) << "no proxy password in messages";
}
