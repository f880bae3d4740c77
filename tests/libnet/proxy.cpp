// Proxies: the proxy record from a URL, the proxy file or http_proxy; the
// HTTP CONNECT, SOCKS4 and SOCKS5 handshakes against Debian's tinyproxy,
// danted and microsocks, and against a scripted proxy for the corner cases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/string/url.h"
#include "support/child_proc.h"
#include "support/tool_run.h"
#include "support/log_capture.h"
#include "support/loop_server.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

using qxtest::ChildProc;
using qxtest::LoopServer;

const char kSecret[] = "s3cr:t@pw/";  // characters a URL would mangle

struct Conn {
  std::unique_ptr<net_conn> nc{new net_conn};
  std::unique_ptr<errp_t> err{new errp_t};
  Conn() {
    memset(nc.get(), 0, sizeof(net_conn));
    memset(err.get(), 0, sizeof(errp_t));
  }
  ~Conn() { net_close(nc.get()); }
  int open(const std::string &url) { return net_open3(nc.get(), url.c_str(), nullptr, err.get()); }
  std::string text() const { return errp_str(err.get()); }
  // One echo exchange through whatever the connection goes through.
  bool echo(const std::string &msg) {
    if (net_write(nc.get(), msg.data(), int(msg.size())) != int(msg.size())) return false;
    std::string back(msg.size(), '\0');
    return net_read(nc.get(), back.data(), int(back.size())) == int(back.size()) && back == msg;
  }
};

std::string target(int port, const std::string &q) {
  return "tcp://127.0.0.1:" + std::to_string(port) + "/?read_timeout=3&connect_timeout=3&" + q;
}

class Proxy : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("QX_PROXY_FILE");
  }
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("QX_PROXY_FILE");
  }
};

// ---- the proxy record -------------------------------------------------

TEST_F(Proxy, RecordFromUrlEnvAndFile) {
  auto pc = std::make_unique<proxy_conf>();
  errp_t err{};
  memset(pc.get(), 0, sizeof(proxy_conf));
  EXPECT_EQ(conf_proxy_get("", "", pc.get(), &err), 1);  // nothing applies

  EXPECT_EQ(conf_proxy_get("socks5://u:p@127.0.0.1:1080", "", pc.get(), &err), 0);
  EXPECT_EQ(pc->type, PROXY_TYPE_SOCKS5);
  EXPECT_STREQ(pc->host, "127.0.0.1");
  EXPECT_EQ(pc->port, 1080);
  EXPECT_STREQ(pc->user, "u");
  EXPECT_STREQ(pc->password, "p");

  struct Bad {
    const char *url;
    const char *text;
  } bad[] = {{"HTTP://h:1", "proxy protocol [HTTP] Unsupported"},
             {"socks5://h", "proxy port is empty"},
             {"gopher://h:1", "proxy protocol [gopher] Unsupported"}};
  for (const auto &b : bad) {
    memset(&err, 0, sizeof err);
    EXPECT_EQ(conf_proxy_get(b.url, "", pc.get(), &err), -1) << b.url;
    EXPECT_NE(std::string(errp_str(&err)).find(b.text), std::string::npos) << errp_str(&err);
  }

  setenv("http_proxy", "http://bob:hunter2@127.0.0.1:3128", 1);
  {
    qxtest::LogCapture cap;
    EXPECT_EQ(conf_proxy_get("", "", pc.get(), &err), 0);
    EXPECT_EQ(cap.count("use http_proxy=http://127.0.0.1:3128"), 1);
    EXPECT_EQ(cap.count("hunter2"), 0);
    EXPECT_EQ(cap.count("bob"), 0);
  }
  EXPECT_EQ(pc->type, PROXY_TYPE_HTTP);
  EXPECT_EQ(pc->port, 3128);
  EXPECT_STREQ(pc->user, "bob");
  setenv("http_proxy", "http://bob:hunter2@127.0.0.1:99999", 1);
  EXPECT_EQ(conf_proxy_get("", "", pc.get(), &err), -1);
  EXPECT_EQ(std::string(errp_str(&err)).find("hunter2"), std::string::npos);

  memset(&err, 0, sizeof err);
  EXPECT_EQ(conf_proxy_get("", "named", pc.get(), &err), -1);
  EXPECT_EQ(err.code, -2);
  EXPECT_STREQ(errp_str(&err), "%QX_ENV_PROXY_FILE% Is NULL");
}

TEST_F(Proxy, ProxyFileRoundTripKeepsThePasswordPrivate) {
  qxtest::TmpDir dir;
  std::string file = dir.file("qx_proxy.ini");
  auto pc = std::make_unique<proxy_conf>();
  memset(pc.get(), 0, sizeof(proxy_conf));
  pc->type = PROXY_TYPE_SOCKS5;
  strcpy(pc->host, "127.0.0.1");
  pc->port = 1080;
  strcpy(pc->user, "alice");
  strcpy(pc->password, kSecret);
  ASSERT_EQ(conf_proxy_save(file.c_str(), "office", pc.get()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // owner only: the file holds passwords

  std::ifstream in(file);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body.find(kSecret), std::string::npos);
  EXPECT_NE(body.find("733363723a744070772f"), std::string::npos) << body;  // hex of the bytes
  EXPECT_NE(body.find("socks5"), std::string::npos);

  setenv("QX_PROXY_FILE", file.c_str(), 1);
  auto back = std::make_unique<proxy_conf>();
  memset(back.get(), 0, sizeof(proxy_conf));
  errp_t err{};
  {
    qxtest::LogCapture cap;
    ASSERT_EQ(conf_proxy_get("", "office", back.get(), &err), 0) << errp_str(&err);
    EXPECT_EQ(cap.count(kSecret), 0);
    EXPECT_EQ(cap.count("use proxy=office"), 1);
  }
  EXPECT_EQ(back->type, PROXY_TYPE_SOCKS5);
  EXPECT_STREQ(back->user, "alice");
  EXPECT_STREQ(back->password, kSecret);

  char url[8192];
  ASSERT_EQ(conf_proxy_url("office", url), 0);
  // The password escaped, so that the URL reads back to the same one.
  EXPECT_EQ(std::string(url), "socks5://alice:s3cr%3At%40pw%2F@127.0.0.1:1080");
  {
    str_url u;
    char ub[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, ub, sizeof ub, url), 0);
    EXPECT_STREQ(u.passwd, kSecret);
    EXPECT_STREQ(u.host, "127.0.0.1");
  }
  char name[256];
  EXPECT_EQ(conf_proxy_name_at(1, name), 0);
  EXPECT_STREQ(name, "office");
  EXPECT_EQ(conf_proxy_name_at(2, name), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(conf_proxy_update("office", "home", back.get()), 0);
  EXPECT_EQ(conf_proxy_name_at(1, name), 0);
  EXPECT_STREQ(name, "home");

  memset(&err, 0, sizeof err);
  EXPECT_EQ(conf_proxy_get("", "nowhere", back.get(), &err), -1);
  EXPECT_NE(std::string(errp_str(&err)).find("proxy name [nowhere] does not exist"), std::string::npos);
}

TEST_F(Proxy, BadProxyFileEntries) {
  qxtest::TmpDir dir;
  std::string file = dir.file("qx_proxy.ini");
  std::ofstream(file) << "[upper]\nproto=HTTP\nip=127.0.0.1\nport=3128\n"
                      << "[oddpwd]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=u\npwd=abc\n"
                      << "[noport]\nproto=http\nip=127.0.0.1\n";
  setenv("QX_PROXY_FILE", file.c_str(), 1);
  auto pc = std::make_unique<proxy_conf>();
  struct Case {
    const char *name;
    int code;
    const char *text;
  } cases[] = {{"upper", -2, "proxy protocol [HTTP] Unsupported"},
               {"oddpwd", -2, "proxy pwd [oddpwd] invalid"},
               {"noport", -2, "proxy port is empty"}};
  for (const auto &c : cases) {
    errp_t err{};
    memset(pc.get(), 0, sizeof(proxy_conf));
    EXPECT_EQ(conf_proxy_get("", c.name, pc.get(), &err), -1) << c.name;
    EXPECT_EQ(err.code, c.code) << c.name;
    EXPECT_NE(std::string(errp_str(&err)).find(c.text), std::string::npos) << errp_str(&err);
    EXPECT_EQ(std::string(errp_str(&err)).find("abc"), std::string::npos);
  }
  // Through net_open3 the failure is the proxy's.
  Conn k;
  EXPECT_EQ(k.open("tcp://127.0.0.1:9/?proxy=upper"), -1);
  EXPECT_NE(k.text().find("Unsupported"), std::string::npos) << k.text();
}

// ---- real proxies ------------------------------------------------------

TEST_F(Proxy, Socks5ThroughMicrosocks) {
  if (!qxtest::have_tool("/usr/bin/microsocks")) QX_SKIP() << "microsocks not installed (scripts/deps.sh)";
  LoopServer echo(LoopServer::Echo);
  ASSERT_TRUE(echo.ok());
  int port = qxtest::free_port();
  ChildProc px({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", kSecret});
  ASSERT_TRUE(px.WaitListen(port));

  // Through a proxy file, whose password may hold any character.
  qxtest::TmpDir dir;
  std::string file = dir.file("qx_proxy.ini");
  auto pc = std::make_unique<proxy_conf>();
  memset(pc.get(), 0, sizeof(proxy_conf));
  pc->type = PROXY_TYPE_SOCKS5;
  strcpy(pc->host, "127.0.0.1");
  pc->port = uint16_t(port);
  strcpy(pc->user, "alice");
  strcpy(pc->password, kSecret);
  ASSERT_EQ(conf_proxy_save(file.c_str(), "ms", pc.get()), 0);
  setenv("QX_PROXY_FILE", file.c_str(), 1);
  {
    qxtest::LogCapture cap;
    Conn k;
    ASSERT_EQ(k.open(target(echo.port(), "proxy=ms")), 0) << k.text();
    EXPECT_TRUE(k.echo("through socks5"));
    EXPECT_EQ(cap.count(kSecret), 0);
    EXPECT_EQ(cap.count("alice:"), 0);
  }
  {
    strcpy(pc->password, "wrong");
    ASSERT_EQ(conf_proxy_save(file.c_str(), "bad", pc.get()), 0);
    Conn k;
    EXPECT_EQ(k.open(target(echo.port(), "proxy=bad")), -1);
    EXPECT_NE(k.text().find("Proxy password or user name error"), std::string::npos) << k.text();
  }
}

TEST_F(Proxy, Socks5FromHttpProxyEnvReachesRemoteSchemes) {
  if (!qxtest::have_tool("/usr/bin/microsocks")) QX_SKIP() << "microsocks not installed";
  LoopServer echo(LoopServer::Echo);
  int port = qxtest::free_port();
  ChildProc px({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(px.WaitListen(port));
  setenv("http_proxy", ("socks5://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  {
    Conn k;
    ASSERT_EQ(k.open("qxp://127.0.0.1:" + std::to_string(echo.port()) + "/?read_timeout=3"), 0) << k.text();
    EXPECT_TRUE(k.echo("qxp via env"));
  }
  // With the proxy gone the connection fails: it did go through it.
  px.Stop();
  Conn k;
  EXPECT_EQ(k.open("qxp://127.0.0.1:" + std::to_string(echo.port()) + "/?connect_timeout=2"), -1);
  EXPECT_EQ(k.err->code, -461) << k.text();
}

TEST_F(Proxy, HttpConnectThroughTinyproxy) {
  if (!qxtest::have_tool("/usr/bin/tinyproxy")) QX_SKIP() << "tinyproxy not installed";
  LoopServer echo(LoopServer::Echo);
  qxtest::TmpDir dir;
  int port = qxtest::free_port();
  std::string conf = dir.file("tinyproxy.conf");
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      << "MaxClients 8\nBasicAuth alice pwxy42\n";
  ChildProc px({"/usr/bin/tinyproxy", "-d", "-c", conf}, dir.file("tinyproxy.log"));
  ASSERT_TRUE(px.WaitListen(port));
  {
    Conn k;
    ASSERT_EQ(k.open(target(echo.port(), "proxy_url=http://alice:pwxy42@127.0.0.1:" + std::to_string(port))), 0)
        << k.text();
    EXPECT_TRUE(k.echo("through http connect, URL form"));
  }
  {
    // Through the proxy file the password travels as its bytes.
    std::string file = dir.file("qx_proxy.ini");
    auto pc = std::make_unique<proxy_conf>();
    memset(pc.get(), 0, sizeof(proxy_conf));
    pc->type = PROXY_TYPE_HTTP;
    strcpy(pc->host, "127.0.0.1");
    pc->port = uint16_t(port);
    strcpy(pc->user, "alice");
    strcpy(pc->password, "pwxy42");
    ASSERT_EQ(conf_proxy_save(file.c_str(), "tp", pc.get()), 0);
    strcpy(pc->password, "nope");
    ASSERT_EQ(conf_proxy_save(file.c_str(), "tpbad", pc.get()), 0);
    setenv("QX_PROXY_FILE", file.c_str(), 1);
    qxtest::LogCapture cap;
    Conn k;
    ASSERT_EQ(k.open(target(echo.port(), "proxy=tp")), 0) << k.text();
    EXPECT_TRUE(k.echo("through http connect"));
    EXPECT_EQ(cap.count("pwxy42"), 0);
    EXPECT_EQ(cap.count("Proxy-Authorization"), 0);
    Conn b;
    EXPECT_EQ(b.open(target(echo.port(), "proxy=tpbad")), -1);
    EXPECT_NE(b.text().find("proxy user or pwd error"), std::string::npos) << b.text();
  }
}

TEST_F(Proxy, Socks4ThroughDante) {
  if (!qxtest::have_tool("/usr/sbin/danted") || geteuid() != 0) QX_SKIP() << "danted not usable here";
  LoopServer echo(LoopServer::Echo);
  qxtest::TmpDir dir;
  int port = qxtest::free_port();
  std::string conf = dir.file("danted.conf");
  std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
  ChildProc px({"/usr/sbin/danted", "-f", conf, "-N", "1"}, dir.file("danted.log"));
  ASSERT_TRUE(px.WaitListen(port));
  for (const char *scheme : {"socks4", "socks5"}) {
    Conn k;
    ASSERT_EQ(k.open(target(echo.port(), std::string("proxy_url=") + scheme + "://127.0.0.1:" + std::to_string(port))), 0)
        << scheme << ": " << k.text();
    EXPECT_TRUE(k.echo(std::string("through dante ") + scheme));
  }
  Conn k;
  EXPECT_EQ(k.open("tcp://[::1]:" + std::to_string(echo.port()) + "/?proxy_url=socks4://127.0.0.1:" +
                   std::to_string(port)),
            -1);
  EXPECT_NE(k.text().find("SOCK4 does not support IPv6"), std::string::npos) << k.text();
}

// ---- a scripted proxy for the corner cases -----------------------------

// Records what the client sent for the handshake, answers from a script,
// then echoes as the tunnel.
struct Scripted {
  std::mutex mu;
  std::string got;
  std::vector<std::string> replies;  // one per client message read
  std::vector<size_t> reads;         // bytes to read before each reply (0: read what is there)
  bool close_after;  // end the connection after the last reply, no tunnel
  LoopServer srv;
  explicit Scripted(std::vector<size_t> r, std::vector<std::string> a, bool close = false)
      : replies(std::move(a)), reads(std::move(r)), close_after(close),
        srv([this](int fd, LoopServer &s) { Run(fd, s); }) {}
  void Run(int fd, LoopServer &s) {
    for (size_t i = 0; i < replies.size(); i++) {
      std::string buf(reads[i], '\0');
      if (reads[i] && !LoopServer::ReadN(fd, buf.data(), buf.size(), s)) return;
      {
        std::lock_guard<std::mutex> g(mu);
        got += buf;
      }
      if (!LoopServer::WriteAll(fd, replies[i].data(), replies[i].size())) return;
    }
    if (close_after) {
      // Let the client read the reply, then end without reading its request.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    LoopServer::Echo(fd, s);
  }
  std::string sent() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }
  std::string url(const char *scheme, const char *cred = "") {
    return std::string(scheme) + "://" + cred + "127.0.0.1:" + std::to_string(srv.port());
  }
};

TEST_F(Proxy, Socks5AddressTypesAndSkippedAuth) {
  const std::string ok_v4("\5\0\0\1\x7f\0\0\1\x12\x34", 10);
  struct Case {
    const char *host;
    std::string req;  // connect request after the greeting
  } cases[] = {
      {"10.1.2.3", std::string("\5\1\0\1\x0a\x01\x02\x03\x01\xbb", 10)},
      {"::1", std::string("\5\1\0\4", 4) + std::string(15, '\0') + "\1" + std::string("\x01\xbb", 2)},
      {"example.test", std::string("\5\1\0\3\x0c", 5) + "example.test" + std::string("\x01\xbb", 2)},
  };
  for (const auto &c : cases) {
    // The user is offered, the proxy picks "no authentication": no user step.
    Scripted px({4, c.req.size()}, {std::string("\5\0", 2), ok_v4});
    Conn k;
    std::string host = strchr(c.host, ':') ? std::string("[") + c.host + "]" : c.host;
    ASSERT_EQ(k.open("tcp://" + host + ":443/?read_timeout=3&proxy_url=" + px.url("socks5", "u:p@")), 0)
        << c.host << ": " << k.text();
    EXPECT_EQ(px.sent(), std::string("\5\2\0\2", 4) + c.req) << c.host;
    EXPECT_TRUE(k.echo("tunnel"));
  }
}

TEST_F(Proxy, Socks5RepliesAndBoundAddressForms) {
  struct Case {
    std::string reply;
    int ok;
    const char *text;
  } cases[] = {
      {std::string("\5\0\0\3\5abcde\0\1", 12), 1, ""},
      {std::string("\5\0\0\4", 4) + std::string(18, '\0'), 1, ""},
      {std::string("\5\5\0\1\0\0\0\0\0\0", 10), 0, "Connection refused!"},
      {std::string("\5\2\0\1\0\0\0\0\0\0", 10), 0, "Connection not allowed by ruleset!"},
      {std::string("\5\x09\0\1\0\0\0\0\0\0", 10), 0, "proxy unkown error: 9"},
      {std::string("\4\0\0\1", 4), 0, "proxy unkown error: 0"},
  };
  for (const auto &c : cases) {
    Scripted px({3, 10}, {std::string("\5\0", 2), c.reply});
    Conn k;
    int r = k.open("tcp://10.0.0.9:80/?read_timeout=2&proxy_url=" + px.url("socks5"));
    EXPECT_EQ(r, c.ok ? 0 : -1) << k.text();
    if (c.ok) {
      EXPECT_TRUE(k.echo("after bound address"));
    } else {
      EXPECT_NE(k.text().find(c.text), std::string::npos) << k.text();
    }
  }
  // A proxy that wants authentication from a client without a user.
  Scripted px({3}, {std::string("\5\2", 2)});
  Conn k;
  EXPECT_EQ(k.open("tcp://10.0.0.9:80/?read_timeout=2&proxy_url=" + px.url("socks5")), -1);
  EXPECT_EQ(k.err->code, -2);
  EXPECT_NE(k.text().find("Proxy read return error"), std::string::npos);
}

TEST_F(Proxy, Socks4RequestForms) {
  {
    Scripted px({9 + 2}, {std::string("\0\x5a\0\0\0\0\0\0", 8)});
    Conn k;
    ASSERT_EQ(k.open("tcp://127.0.0.1:8080/?read_timeout=2&proxy_url=" + px.url("socks4", "bo@")), 0) << k.text();
    EXPECT_EQ(px.sent(), std::string("\4\1\x1f\x90\x7f\0\0\1bo\0", 11));
    EXPECT_TRUE(k.echo("socks4 tunnel"));
  }
  {
    // An address of all ones asks the proxy to resolve the name (SOCKS4a).
    std::string host = "255.255.255.255";
    Scripted px({9 + host.size() + 1}, {std::string("\0\x5a\0\0\0\0\0\0", 8)});
    Conn k;
    ASSERT_EQ(k.open("tcp://" + host + ":80/?read_timeout=2&proxy_url=" + px.url("socks4")), 0) << k.text();
    EXPECT_EQ(px.sent(), std::string("\4\1\0\x50\0\0\0\1\0", 9) + host + std::string("\0", 1));
  }
  {
    Scripted px({9}, {std::string("\0\x5b\0\0\0\0\0\0", 8)});
    Conn k;
    EXPECT_EQ(k.open("tcp://127.0.0.1:80/?read_timeout=2&proxy_url=" + px.url("socks4")), -1);
    EXPECT_NE(k.text().find("proxy read return error"), std::string::npos);
  }
  {
    // IPv6 fails before a byte goes to the proxy.
    Scripted px({1}, {""});
    Conn k;
    EXPECT_EQ(k.open("tcp://[::1]:80/?read_timeout=2&proxy_url=" + px.url("socks4")), -1);
    EXPECT_NE(k.text().find("SOCK4 does not support IPv6"), std::string::npos);
    EXPECT_EQ(px.sent(), "");
  }
}

TEST_F(Proxy, HttpConnectRequestAndReplies) {
  const std::string req = "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"
                          "Proxy-Authorization: Basic dTpwQHNz\r\n\r\n";
  {
    // A percent-escaped password in the proxy URL is sent as its bytes.
    Scripted px({req.size()}, {"HTTP/1.1 200 Connection established\r\n\r\n"});
    Conn k;
    ASSERT_EQ(k.open("tcp://127.0.0.1:8443/?read_timeout=2&proxy_url=" + px.url("http", "u:p%40ss@")), 0) << k.text();
    EXPECT_EQ(px.sent(), req);
  }
  {
    Scripted px({req.size()}, {"HTTP/1.1 200 Connection established\r\nVia: test\r\nX-A: b\r\n\r\n"});
    qxtest::LogCapture cap;
    Conn k;
    ASSERT_EQ(k.open("tcp://127.0.0.1:8443/?read_timeout=2&proxy_url=" + px.url("http", "u:p@ss@")), 0) << k.text();
    EXPECT_EQ(px.sent(), req);
    EXPECT_TRUE(k.echo("first tunnel bytes"));  // nothing of the tunnel was eaten by the header read
    EXPECT_EQ(cap.count("dTpwQHNz"), 0);
    EXPECT_EQ(cap.count("p@ss"), 0);
  }
  {
    const std::string v6req = "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n";
    Scripted px({v6req.size()}, {"HTTP/1.0 200 OK\r\n\n"});
    Conn k;
    ASSERT_EQ(k.open("tcp://[::1]:80/?read_timeout=2&proxy_url=" + px.url("http")), 0) << k.text();
    EXPECT_EQ(px.sent(), v6req);
  }
  struct Bad {
    std::string reply;
    const char *text;
  } bad[] = {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
             {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error"},
             {"HTTP/1.1", "proxy recv len error"},
             {"HTTP/1.1 200 OK\r\nX: y", "proxy read return error"}};
  for (const auto &b : bad) {
    Scripted px({0}, {b.reply}, true);
    Conn k;
    EXPECT_EQ(k.open("tcp://127.0.0.1:80/?read_timeout=1&proxy_url=" + px.url("http")), -1);
    EXPECT_NE(k.text().find(b.text), std::string::npos) << k.text();
  }
}

TEST_F(Proxy, SilentProxyEndsWithinTheTimeout) {
  LoopServer px(LoopServer::Silent);
  for (const char *scheme : {"http", "socks4", "socks5"}) {
    Conn k;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(k.open("tcp://127.0.0.1:80/?connect_timeout=1&proxy_url=" + std::string(scheme) +
                     "://127.0.0.1:" + std::to_string(px.port())),
              -1);
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(el, 3.0) << scheme;
  }
}

}  // namespace

namespace {

// A proxy that answers one byte at a time, each well inside the read
// timeout: the whole handshake is still bounded by the connect timeout.
TEST_F(Proxy, TricklingProxyEndsWithinTheConnectTimeout) {
  struct Case {
    const char *scheme;
    std::string reply;
  } cases[] = {{"http", "HTTP/1.1 200 OK\r\n" + std::string(200, 'x')},
               {"socks5", std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 12)},
               {"socks4", std::string("\x00\x5a\x00\x50\x7f\x00\x00\x01", 8)}};
  for (const Case &c : cases) {
    const std::string reply = c.reply;
    LoopServer px([reply](int fd, LoopServer &s) {
      // The client's requests wait in the socket buffer; nothing reads them.
      for (size_t i = 0; i < reply.size() && !s.stopping(); i++) {
        if (!LoopServer::WriteAll(fd, &reply[i], 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    Conn k;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(k.open("tcp://127.0.0.1:80/?connect_timeout=1&read_timeout=2&proxy_url=" + std::string(c.scheme) +
                     "://127.0.0.1:" + std::to_string(px.port())),
              -1)
        << c.scheme;
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(el, 2.0) << c.scheme;
    EXPECT_NE(k.text().find("within the connect timeout of 1000 ms"), std::string::npos) << c.scheme << ": "
                                                                                           << k.text();
  }
}

// Random replies from a proxy that then hangs up: every handshake ends, with
// an error or a tunnel, well within the timeout, and nothing crashes.
TEST_F(Proxy, RandomRepliesEndCleanly) {
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
  const char *prefixes[] = {"", "HTTP/1.1 200 OK\r\n", "\5\0", "\5\2", "\0\x5a"};
  for (const char *scheme : {"http", "socks4", "socks5"}) {
    for (int i = 0; i < 12; i++) {
      std::string reply = prefixes[rng() % 5];
      int n = len(rng);
      for (int j = 0; j < n; j++) reply += char(byte(rng));
      Scripted px({0}, {reply}, true);
      Conn k;
      auto t0 = std::chrono::steady_clock::now();
      int r = k.open("tcp://127.0.0.1:80/?read_timeout=2&connect_timeout=2&proxy_url=" +
                     std::string(scheme) + "://u:p@127.0.0.1:" + std::to_string(px.srv.port()));
      double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_TRUE(r == 0 || r == -1);
      if (r == -1) {
        EXPECT_NE(k.err->code, 0);
      }
      EXPECT_LT(el, 3.0) << scheme << " reply of " << reply.size() << " bytes";
    }
  }
}

}  // namespace
