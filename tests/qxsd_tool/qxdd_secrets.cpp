// Passwords in every form a user types them, through every output channel
// of the tool: standard output and error, the log file at level verb, the
// logger's own set-up lines, syslog and the binary record stream (both to
// loopback listeners). None may show a secret, nor its percent-escaped or
// Base64 forms. Also a copy over IPv6 from the loopback test server, with a
// password that holds the URL's separators.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_proc.h"
#include "qxsd_server.h"
#include "tmp_dir.h"
#include "tool_run.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string pct(const std::string &s, bool upper) {
  std::string o;
  for (unsigned char c : s) {
    if (isalnum(c) || strchr("-._~", c)) {
      o += (char)c;
    } else {
      char e[4];
      snprintf(e, sizeof e, upper ? "%%%02X" : "%%%02x", c);
      o += e;
    }
  }
  return o;
}

std::string b64(const std::string &s, bool url) {
  static const char *std_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char *url_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char *a = url ? url_a : std_a;
  std::string o;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t)s[i] << 16 | (uint8_t)s[i + 1] << 8 | (uint8_t)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) o += a[(v >> k) & 63];
  }
  if (i < s.size()) {
    uint32_t v = (uint8_t)s[i] << 16 | (i + 1 < s.size() ? (uint8_t)s[i + 1] << 8 : 0);
    o += a[(v >> 18) & 63];
    o += a[(v >> 12) & 63];
    if (i + 1 < s.size()) o += a[(v >> 6) & 63];
  }
  return o;
}

// A UDP listener on 127.0.0.1 that keeps every datagram.
struct UdpSink {
  int fd = -1, port = 0;
  std::string got;
  UdpSink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, len) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) return;
    port = ntohs(a.sin_port);
  }
  ~UdpSink() {
    if (fd >= 0) close(fd);
  }
  void drain() {
    char buf[65536];
    for (int i = 0; i < 100000; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, i == 0 ? 50 : 5) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
  }
};

// The tool beside its own qxdd.ini, as it is installed.
struct Tool {
  qxtest::TmpDir dir;
  UdpSink sys, bsv;
  std::string exe, log;
  explicit Tool(const std::string &sys_pw, const std::string &bsv_pw) {
    exe = dir.file("qxdd");
    log = dir.file("qxdd.log");
    EXPECT_EQ(system(("cp " + kQxdd + " " + exe).c_str()), 0);
    std::ofstream(dir.file("qxdd.ini")) << "[log]\nlevel=verb\nfile=" << log << "\nsyslog=udp://su:" << pct(sys_pw, true)
                                        << "@127.0.0.1:" << sys.port << "\nbsvlog=udp://bu:" << pct(bsv_pw, true)
                                        << "@127.0.0.1:" << bsv.port << "\n";
  }
  // Everything the run shows or sends, and its status.
  std::string run(const std::string &env, const std::string &args, int *status) {
    std::string out = dir.file("out"), err = dir.file("err");
    int st = system(("env QX_LOG_DBG=1 " + env + " " + exe + " " + args + " >" + out + " 2>" + err).c_str());
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    sys.drain();
    bsv.drain();
    return "[stdout]" + slurp(out) + "[stderr]" + slurp(err);
  }
  std::string sent() { return "[log]" + slurp(log) + "[syslog]" + sys.got + "[bsv]" + bsv.got; }
};

// Every form of a secret that could give it away.
std::vector<std::string> forms(const std::string &s) {
  std::vector<std::string> f = {s, pct(s, true), pct(s, false), b64(s, false), b64(s, true), qxtest::to_hex(s)};
  return f;
}

}  // namespace

TEST(QxddSecrets, NoChannelShowsAPassword) {
  // One per separator; each has a marker no other text holds.
  const std::vector<std::string> secrets = {"Sx1/Zq", "Sx2?Zq", "Sx3#Zq", "Sx4@Zq", "Sx5:Zq",
                                            "Sx6%Zq", "Sx7;Zq", "Sx8 Zq", "Sx9/?#@:%; Zq"};
  const std::string sys_pw = "SysPw/7@x", bsv_pw = "BsvPw:8#y";
  Tool t(sys_pw, bsv_pw);
  ASSERT_GT(t.sys.port, 0);
  ASSERT_GT(t.bsv.port, 0);

  // A server that wants the password, and closed ports for the others.
  qxtest::TmpDir root;
  std::ofstream(root.file("disk.img")) << std::string(300000, 'd');
  std::string closed = std::to_string(qxtest::free_port());
  qxtest::TmpDir cfg;
  std::string out_file = t.dir.file("copy.img");
  std::string everything;
  for (const std::string &s : secrets) {
    qxtest::QxsdServerConf conf;
    conf.root = root.path();
    conf.user = "ann";
    conf.password = s;
    qxtest::QxsdServer srv(conf);
    ASSERT_TRUE(srv.ok());
    std::string port = std::to_string(srv.port());
    std::string e = pct(s, true);
    std::string proxy = "socks5://pu:" + e + "@127.0.0.1:" + closed;
    std::ofstream(cfg.file("qx_client.ini")) << "[session/sx]\nprot=qxp\nip=127.0.0.1\nport=" << port
                                             << "\nuser=ann\npwd=\"" << s << "\"\n";
    std::ofstream(cfg.file("qx_proxy.ini"))
        << "[px]\nproto=socks5\nip=127.0.0.1\nport=" << closed << "\nuser=pu\npwd=" << qxtest::to_hex(s) << "\n";
    std::string env = "QX_ENV_CONF_DIR=" + cfg.path() + " QX_PROXY_FILE=" + cfg.file("qx_proxy.ini");
    struct {
      std::string args;
      bool ok;
    } runs[] = {
        {"'if=qxp://ann:" + e + "@127.0.0.1:" + port + "/disk.img' of=" + out_file, true},
        {"if=///sx/disk.img of=" + out_file, true},
        {"'if=qxps://ann:" + e + "@127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null", false},
        {"'if=http://ann:" + e + "@127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null", false},
        {"'if=https://ann:" + e + "@127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null", false},
        {"'if=ftp://ann:" + e + "@127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null", false},
        {"'if=qxp://127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null 'proxy_url=" + proxy + "'", false},
        {"'if=qxp://127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null proxy_url=" + b64(proxy, false), false},
        {"'if=http://127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null proxy_url=" + b64(proxy, true), false},
        {"'if=qxp://127.0.0.1:" + closed + "/f?connect_timeout=1' of=/dev/null proxy=px", false},
        // Raw separators: refused, nothing of the user information shown.
        {"'if=qxp://ann:TOP/" + s + "@127.0.0.1:" + port + "/disk.img' of=/dev/null", false},
    };
    for (const auto &r : runs) {
      int st = -1;
      std::string shown = t.run(env, r.args, &st);
      if (r.ok) {
        EXPECT_EQ(st, 0) << r.args << "\n" << shown;
        EXPECT_EQ(slurp(out_file), std::string(300000, 'd')) << r.args;
      } else {
        EXPECT_NE(st, 0) << r.args << "\n" << shown;
      }
      for (const std::string &f : forms(s)) EXPECT_EQ(shown.find(f), std::string::npos) << f << " in " << r.args << "\n" << shown;
      for (const std::string &f : {b64(proxy, false), b64(proxy, true), b64(proxy + '\0', true)})
        EXPECT_EQ(shown.find(f.substr(0, 24)), std::string::npos) << r.args << "\n" << shown;
      everything += shown;
    }
  }
  std::string sent = t.sent();
  EXPECT_NE(sent.find("[syslog]"), std::string::npos);
  EXPECT_GT(t.sys.got.size(), 0u) << "syslog got nothing: the channel was not tested";
  EXPECT_GT(t.bsv.got.size(), 0u) << "the record stream got nothing: the channel was not tested";
  EXPECT_GT(slurp(t.log).size(), 0u);
  everything += sent;
  for (const std::string &s : secrets)
    for (const std::string &f : forms(s)) EXPECT_EQ(everything.find(f), std::string::npos) << f;
  for (const std::string &s : {sys_pw, bsv_pw})
    for (const std::string &f : forms(s)) EXPECT_EQ(everything.find(f), std::string::npos) << f;
  EXPECT_NE(everything.find("log.syslog=udp://user:pwd@host:port/"), std::string::npos);
}

// An IPv6 literal through the whole road: the URL is rebuilt with its
// brackets, so the port stays a port; also for a session with an IPv6 ip.
TEST(QxddSecrets, Ipv6CopyFromTheLoopbackServer) {
  qxtest::TmpDir root;
  std::string data;
  for (int i = 0; i < 700000; i++) data += (char)(i * 31 + i / 4096);
  std::ofstream(root.file("disk.img"), std::ios::binary) << data;
  qxtest::QxsdServerConf conf;
  conf.root = root.path();
  conf.addr = "::1";
  conf.user = "ann";
  conf.password = "p/w@x:y%z?#;";
  qxtest::QxsdServer srv(conf);
  if (!srv.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string port = std::to_string(srv.port());
  std::string out = root.file("back.img"), err = root.file("err");
  int st = system((kQxdd + " 'if=qxp://ann:" + pct(conf.password, true) + "@[::1]:" + port + "/disk.img' of=" + out +
                   " >" + err + " 2>&1")
                      .c_str());
  ASSERT_EQ(WEXITSTATUS(st), 0) << slurp(err);
  EXPECT_TRUE(slurp(out) == data);
  EXPECT_NE(slurp(err).find("[::1]:" + port), std::string::npos) << slurp(err);
  EXPECT_EQ(slurp(err).find("p/w@x"), std::string::npos) << slurp(err);

  qxtest::TmpDir cfg;
  std::ofstream(cfg.file("qx_client.ini")) << "[session/v6]\nprot=qxp\nip=::1\nport=" << port
                                           << "\nuser=ann\npwd=\"" << conf.password << "\"\n";
  unlink(out.c_str());
  st = system(("QX_ENV_CONF_DIR=" + cfg.path() + " " + kQxdd + " if=///v6/disk.img of=" + out + " >" + err + " 2>&1")
                  .c_str());
  ASSERT_EQ(WEXITSTATUS(st), 0) << slurp(err);
  EXPECT_TRUE(slurp(out) == data);
}

// proxy_url typed as the URL or as its Base64 carries a qxp:// copy through
// a SOCKS5 proxy that wants a password with separators in it; a wrong
// password is the proxy's refusal, so the proxy was really used.
TEST(QxddSecrets, ProxyUrlInBothFormsForQxp) {
  if (!qxtest::have_tool("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed (scripts/deps.sh)";
  qxtest::TmpDir root;
  std::ofstream(root.file("disk.img")) << std::string(200000, 'p');
  qxtest::QxsdServerConf conf;
  conf.root = root.path();
  qxtest::QxsdServer srv(conf);
  ASSERT_TRUE(srv.ok());
  const std::string pw = "Px/w@x:1%";
  int port = qxtest::free_port();
  qxtest::ChildProc px({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", pw});
  ASSERT_TRUE(px.WaitListen(port));
  std::string in = "'if=qxp://127.0.0.1:" + std::to_string(srv.port()) + "/disk.img'";
  std::string out = root.file("back.img"), err = root.file("err");
  std::string good = "socks5://alice:" + pct(pw, true) + "@127.0.0.1:" + std::to_string(port);
  std::string bad = "socks5://alice:wrong@127.0.0.1:" + std::to_string(port);
  for (const std::string &v : {"'" + good + "'", b64(good, false), b64(good, true)}) {
    unlink(out.c_str());
    int st = system((kQxdd + " " + in + " of=" + out + " proxy_url=" + v + " >" + err + " 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0) << v << "\n" << slurp(err);
    EXPECT_EQ(slurp(out), std::string(200000, 'p')) << v;
    for (const std::string &f : forms(pw)) EXPECT_EQ(slurp(err).find(f), std::string::npos) << slurp(err);
  }
  int st = system((kQxdd + " " + in + " of=" + out + " proxy_url=" + b64(bad, false) + " >" + err + " 2>&1").c_str());
  EXPECT_NE(WEXITSTATUS(st), 0) << slurp(err);
  EXPECT_NE(slurp(err).find("Proxy password or user name error"), std::string::npos) << slurp(err);
}
