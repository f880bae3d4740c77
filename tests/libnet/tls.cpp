// TLS connections: a server verified against the configured CA file (openssl
// s_server and our own server side), untrusted and misnamed servers refused,
// one retry after a close during the handshake, timeouts, forced suite.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>

#include "libnet/libnet.h"
#include "libssl/polarssl.h"
#include "support/child_proc.h"
#include "support/tool_run.h"
#include "support/log_capture.h"
#include "support/loop_server.h"
#include "support/test_ca.h"
#include "support/skip.h"

namespace {

using qxtest::ChildProc;
using qxtest::LoopServer;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
};

class Tls : public ::testing::Test {
protected:
  static qxtest::TestCa *ca;
  static void SetUpTestSuite() { ca = new qxtest::TestCa; }
  static void TearDownTestSuite() {
    net_env_exit();
    delete ca;
    ca = nullptr;
  }
  void SetUp() override {
    unsetenv("http_proxy");
    ASSERT_TRUE(ca->ok()) << "openssl could not make the test CA";
    UseCa(ca->file("ca.pem"));
  }
  // The configuration is made on first use: drop it so the CA applies.
  static void UseCa(const std::string &file) {
    net_env_exit();
    ssl_cli_ca_file_set(file.c_str());
  }
  // openssl s_server on 127.0.0.1 answering each line reversed.
  std::unique_ptr<ChildProc> SServer(const std::string &cert, const std::string &key, int port) {
    auto p = std::make_unique<ChildProc>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
        "-rev", "-quiet"});
    if (!p->WaitListen(port)) return nullptr;
    return p;
  }
};
qxtest::TestCa *Tls::ca = nullptr;

TEST_F(Tls, VerifiedServerCarriesData) {
  int port = qxtest::free_port();
  auto srv = SServer(ca->file("srv.pem"), ca->file("srv.key"), port);
  ASSERT_TRUE(srv);
  for (const char *host : {"127.0.0.1", "localhost"}) {
    Conn k;
    ASSERT_EQ(k.open(std::string("tcps://") + host + ":" + std::to_string(port) + "/?read_timeout=5"), 0)
        << host << ": " << k.text();
    ASSERT_NE(k.nc->tls, nullptr);
    const char msg[] = "hello tls\n";
    EXPECT_EQ(net_write(k.nc.get(), msg, 10), 10);
    char back[11] = {};
    ASSERT_EQ(net_read(k.nc.get(), back, 10), 10) << k.nc->err.msg;
    EXPECT_STREQ(back, "slt olleh\n");

    // Nothing more comes: the read ends with the timeout and a short count.
    k.nc->timeout_ms = 800;
    auto t0 = Clock::now();
    EXPECT_EQ(net_read(k.nc.get(), back, 4), 0);
    EXPECT_EQ(k.nc->err.code, -40);
    EXPECT_LT(secs_since(t0), 3.0);
  }
}

TEST_F(Tls, ThroughASocks5Proxy) {
  if (!qxtest::have_tool("/usr/bin/microsocks")) QX_SKIP() << "microsocks not installed";
  int port = qxtest::free_port(), pport = qxtest::free_port();
  auto srv = SServer(ca->file("srv.pem"), ca->file("srv.key"), port);
  ASSERT_TRUE(srv);
  ChildProc px({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(pport)});
  ASSERT_TRUE(px.WaitListen(pport));
  Conn k;
  ASSERT_EQ(k.open("tcps://localhost:" + std::to_string(port) + "/?read_timeout=5&proxy_url=socks5://127.0.0.1:" +
                   std::to_string(pport)),
            0)
      << k.text();
  EXPECT_EQ(net_write(k.nc.get(), "abc\n", 4), 4);
  char back[5] = {};
  EXPECT_EQ(net_read(k.nc.get(), back, 4), 4);
  EXPECT_STREQ(back, "cba\n");
}

TEST_F(Tls, UntrustedOrMisnamedServersAreRefused) {
  struct Case {
    const char *cert, *key, *host, *why;
  } cases[] = {
      {"rogue.pem", "rogue.key", "127.0.0.1", "not trusted"},
      {"other.pem", "other.key", "localhost", "not trusted"},  // signed by the CA, for another name
  };
  for (const auto &c : cases) {
    int port = qxtest::free_port();
    auto srv = SServer(ca->file(c.cert), ca->file(c.key), port);
    ASSERT_TRUE(srv);
    Conn k;
    EXPECT_EQ(k.open(std::string("tcps://") + c.host + ":" + std::to_string(port) + "/?read_timeout=3"), -1);
    EXPECT_EQ(k.err->code, -1);
    EXPECT_NE(k.text().find("ssl connection failed"), std::string::npos) << k.text();
    EXPECT_NE(k.text().find(c.why), std::string::npos) << k.text();
    EXPECT_EQ(k.nc->tls, nullptr);
  }
}

// A front end that speaks no more than TLS 1.1 (trusted and rightly named)
// is refused: 1.2 is the least the client accepts.
TEST_F(Tls, ServersOfferingOnlyTls11AreRefused) {
  for (const char *ver : {"-tls1_1", "-tls1"}) {
    int port = qxtest::free_port();
    auto p = std::make_unique<ChildProc>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", ca->file("srv.pem"),
        "-key", ca->file("srv.key"), ver, "-cipher", "DEFAULT@SECLEVEL=0", "-rev", "-quiet"});
    ASSERT_TRUE(p->WaitListen(port)) << ver;
    Conn k;
    EXPECT_NE(k.open("tcps://127.0.0.1:" + std::to_string(port) + "/?read_timeout=5"), 0) << ver;
    EXPECT_EQ(k.nc->tls, nullptr) << ver;
  }
}

TEST_F(Tls, NoReadableCaFileMeansNoTls) {
  int port = qxtest::free_port();
  auto srv = SServer(ca->file("srv.pem"), ca->file("srv.key"), port);
  ASSERT_TRUE(srv);
  UseCa(ca->file("missing.pem"));
  qxtest::LogCapture cap;
  Conn k;
  EXPECT_EQ(k.open("tcps://127.0.0.1:" + std::to_string(port) + "/?read_timeout=3"), -1);
  EXPECT_NE(k.text().find("ssl connection failed"), std::string::npos);
  EXPECT_GT(cap.count("missing.pem"), 0);
  EXPECT_GT(cap.count("ssl_cli_conf_new failed"), 0);
}

// A close and a reset during the handshake both end the peer's side: the
// client tries once more, and never reports either as a timeout.
TEST_F(Tls, CloseDuringHandshakeIsRetriedOnce) {
  for (auto h : {&LoopServer::CloseAtOnce, &LoopServer::ResetAtOnce}) {
    LoopServer srv(h);
    Conn k;
    EXPECT_EQ(k.open("tcps://127.0.0.1:" + std::to_string(srv.port()) + "/?read_timeout=3"), -1);
    // A reset may also meet the second connect before its handshake starts.
    bool reset = h == &LoopServer::ResetAtOnce && k.text().find("reset by peer") != std::string::npos;
    EXPECT_TRUE(reset || k.text().find("ssl connection failed") != std::string::npos) << k.text();
    EXPECT_EQ(k.text().find("timed out"), std::string::npos) << k.text();
    // Give the acceptor a moment to count the second connection.
    for (int i = 0; i < 50 && srv.accepted() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(srv.accepted(), 2) << k.text();
  }
}

TEST_F(Tls, SilentServerEndsWithinTheTimeout) {
  LoopServer srv(LoopServer::Silent);
  Conn k;
  auto t0 = Clock::now();
  EXPECT_EQ(k.open("tcps://127.0.0.1:" + std::to_string(srv.port()) + "/?read_timeout=1"), -1);
  EXPECT_LT(secs_since(t0), 3.0);
  EXPECT_EQ(srv.accepted(), 1);  // a timeout is not a close: no second try
}

// Our own server side in a loopback thread, and the forced suite.
TEST_F(Tls, ForcedSuiteAgainstOwnServer) {
  ssl_cli_conf *sconf = ssl_srv_conf_new(ca->file("srv.pem").c_str(), ca->file("srv.key").c_str());
  ASSERT_NE(sconf, nullptr);
  LoopServer srv([sconf](int fd, LoopServer &) {
    auto nc = std::make_unique<net_conn>();
    memset(nc.get(), 0, sizeof(net_conn));
    nc->handle = reinterpret_cast<void *>(intptr_t(fd + 1));
    nc->timeout_ms = 3000;
    if (!ssl_srv_new(sconf, nc.get())) return;
    char buf[5];
    if (net_read(nc.get(), buf, 5) == 5) net_write(nc.get(), buf, 5);
    ssl_session_free(nc->tls);
  });
  for (const char *hint : {"AES_256_ECB", "aes_256_ecb", "RC4-SHA"}) {
    Conn k;
    k.nc->timeout_ms = 3000;
    k.nc->type = NET_TCP_TYPE;
    errp_t err{};
    auto opts = std::make_unique<net_open_opts>();
    memset(opts.get(), 0, sizeof(net_open_opts));
    opts->connect_timeout_ms = 3000;
    ASSERT_EQ(net_open3(k.nc.get(), ("tcp://127.0.0.1:" + std::to_string(srv.port())).c_str(), opts.get(), &err), 0);
    int e = 0;
    ssl_cli_ctx *s = ssl_cli_connect3(nullptr, k.nc.get(), hint, "localhost", &e);
    ASSERT_NE(s, nullptr) << hint << ": " << k.nc->err.msg;
    k.nc->tls = s;
    if (strcmp(hint, "RC4-SHA") == 0)
      EXPECT_STRNE(ssl_session_cipher(s), "TLS-RSA-WITH-AES-256-CBC-SHA");
    else
      EXPECT_STREQ(ssl_session_cipher(s), "TLS-RSA-WITH-AES-256-CBC-SHA") << hint;
    EXPECT_EQ(net_write(k.nc.get(), "12345", 5), 5);
    char back[5];
    EXPECT_EQ(net_read(k.nc.get(), back, 5), 5);
    EXPECT_EQ(std::string(back, 5), "12345");
  }
  srv.Stop();
  ssl_srv_conf_free(sconf);
}

}  // namespace
