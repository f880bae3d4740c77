#include "libqxsd/sd_client.h"

#include <gtest/gtest.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "log_capture.h"
#include "loop_server.h"
#include "qxsd_server.h"
#include "tmp_dir.h"

using qxtest::LoopServer;
using qxtest::QxsdServer;
using qxtest::QxsdServerConf;
using qxtest::TmpDir;

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937 r(seed);
  for (size_t i = 0; i < n; i++) v[i] = (i / 4096) % 3 == 0 ? (unsigned char)r() : (unsigned char)(i >> 12);
  return v;
}

void write_file(const std::string &p, const std::vector<unsigned char> &d) {
  std::ofstream(p, std::ios::binary).write((const char *)d.data(), (std::streamsize)d.size());
}

std::vector<unsigned char> read_file(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string req_field(const std::string &req, const std::string &name) {
  size_t p = ("\n" + req).find("\n" + name + "=");
  if (p == std::string::npos) return "<none>";
  size_t s = p + name.size() + 1, e = req.find('\n', s);
  return req.substr(s, e - s);
}

struct Fixture : ::testing::Test {
  TmpDir dir;
  errp_t err{};
  static void SetUpTestSuite() { qxsd_cli_init(); }
  std::string url(const QxsdServer &s, const std::string &path, const std::string &q = "") {
    return "qxp://127.0.0.1:" + std::to_string(s.port()) + path + (q.empty() ? "" : "?" + q);
  }
};

class QxsdClient : public Fixture {};

TEST_F(QxsdClient, ReadWriteRoundTripBothCompressors) {
  for (const char *pack : {"lz4", "none"}) {
    QxsdServerConf conf;
    conf.root = dir.path();
    QxsdServer srv(conf);
    ASSERT_TRUE(srv.ok());
    auto data = pattern(3 * 1024 * 1024 + 123, 7);
    write_file(dir.file("in.bin"), data);
    qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/", std::string("pack=") + pack).c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    EXPECT_STREQ(c->version, "1.8.5");
    EXPECT_GT(c->block_size, 0);
    EXPECT_EQ(qxsd_cli_get_pack_type(c), strcmp(pack, "lz4") == 0 ? 1 : 0);
    qxsd_cli_file *f = qxsd_cli_open(c, "/in.bin", OS_FILE_READ);
    ASSERT_NE(f, nullptr) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(qxsd_cli_get_size(f), (int64_t)data.size());
    std::vector<unsigned char> got(data.size() + 100);
    EXPECT_EQ(qxsd_cli_pread(f, got.data(), (int)got.size(), 0), (int)data.size());  // short at the end
    got.resize(data.size());
    EXPECT_EQ(got, data);
    // Sequential read at the kept position after a seek.
    EXPECT_EQ(qxsd_cli_seek(f, 1000, 0), 1000);
    unsigned char small[10];
    EXPECT_EQ(qxsd_cli_pread(f, small, 10, -1), 10);
    EXPECT_EQ(memcmp(small, data.data() + 1000, 10), 0);
    EXPECT_EQ(f->pos, 1010);

    qxsd_cli_file *o = qxsd_cli_open(c, "out.bin", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_NE(o, nullptr) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(qxsd_cli_pwrite(o, data.data(), (int)data.size(), 0), (int)data.size());
    EXPECT_EQ(qxsd_cli_fsync(o), 0);
    EXPECT_EQ(read_file(dir.file("out.bin")), data);
    EXPECT_EQ(qxsd_cli_ftruncate(o, 5000), 0);
    EXPECT_EQ(qxsd_cli_get_size(o), 5000);
    // Compressed transfer form: a packed record read and written unchanged.
    std::vector<unsigned char> rec(2 * 65536);
    int plen = 0;
    EXPECT_EQ(qxsd_cli_preadz(f, rec.data(), 65536, &plen, 65536), 65536);
    EXPECT_GT(plen, 0);
    EXPECT_EQ(qxsd_cli_pwritez(o, rec.data(), 65536, plen, 0), 65536);
    auto out = read_file(dir.file("out.bin"));
    ASSERT_GE(out.size(), 65536u);
    EXPECT_EQ(memcmp(out.data(), data.data() + 65536, 65536), 0);
    EXPECT_EQ(qxsd_cli_close(f), 0);
    EXPECT_EQ(qxsd_cli_exit(c), 0);  // closes o too
    EXPECT_EQ(srv.count(QXSD_CMD_CLOSE), 2);
  }
}

TEST_F(QxsdClient, PathsStayInsideTheServedDirectoryAndErrorsCarryServerText) {
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  EXPECT_EQ(qxsd_cli_open(c, "../etc/passwd", OS_FILE_READ), nullptr);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), 13);
  EXPECT_STREQ(qxsd_cli_get_last_error(c), "path outside the served directory");
  EXPECT_EQ(qxsd_cli_open(c, "missing", OS_FILE_READ), nullptr);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), ENOENT);
  int cls = -99;
  EXPECT_EQ(qxsd_cli_ioctl(c, 1, &cls, sizeof cls), 0);
  EXPECT_EQ(cls, os_file_errno_class(0, ENOENT));
  qxsd_cli_exit(c);
}

TEST_F(QxsdClient, LoginsPlainAndChallengeNeverLogTheSecret) {
  write_file(dir.file("a"), {1, 2, 3});
  for (int level : {1, 2}) {
    QxsdServerConf conf;
    conf.root = dir.path();
    conf.level = level;
    conf.user = "bob";
    conf.password = "Pa55-secret";
    QxsdServer srv(conf);
    {
      qxtest::LogCapture cap;
      qxsd_cli_ctx *c =
          qxsd_cli_connect(("qxp://bob:Pa55-secret@127.0.0.1:" + std::to_string(srv.port()) + "/").c_str(), nullptr,
                           &err);
      ASSERT_NE(c, nullptr) << errp_str(&err);
      EXPECT_EQ(srv.count(level == 1 ? QXSD_CMD_LOGIN : QXSD_CMD_LOGIN3), level == 1 ? 2 : 1);
      EXPECT_EQ(srv.count(QXSD_CMD_LOGIN2), level == 1 ? 0 : 1);
      qxsd_cli_exit(c);
      for (auto &l : cap.lines()) EXPECT_EQ(l.second.find("Pa55-secret"), std::string::npos) << l.second;
    }
    qxsd_cli_ctx *c = qxsd_cli_connect(
        ("qxp://bob:wrong@127.0.0.1:" + std::to_string(srv.port()) + "/").c_str(), nullptr, &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(errp_str(&err), "Wrong user or password");
  }
}

TEST_F(QxsdClient, VersionGatesAndWindowsTimeouts) {
  write_file(dir.file("a"), pattern(200000, 3));
  QxsdServerConf conf;
  conf.root = dir.path();
  conf.version = "1.6.2";
  conf.plat = "windows";
  conf.ping_unsupported = true;  // still measured
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  EXPECT_TRUE(qxsd_cli_is_windows(c));
  EXPECT_FALSE(qxsd_cli_has_feature_182(c));
  qxsd_cli_file *f = qxsd_cli_open(c, "a", OS_FILE_READ);
  ASSERT_NE(f, nullptr);
  srv.clear_counts();
  uint64_t bits = 0;
  EXPECT_EQ(qxsd_cli_get_hash_algo(f, &bits), 0);
  EXPECT_EQ(bits, 1023u);
  EXPECT_TRUE(srv.commands().empty());
  EXPECT_EQ(qxsd_cli_hash_init(f, 0x400, 4096, 0, ""), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(f), -12);
  EXPECT_STREQ(qxsd_cli_get_last_error(f), "not supported, please upgrade qxsd to the latest version");
  EXPECT_EQ(qxsd_cli_open(c, "a", QXSD_OPEN_182), nullptr);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), -12);
  EXPECT_TRUE(srv.commands().empty());
  // Older than 1.6.4: a seek before the positioned read; Windows: the read
  // timeout is set on the first read.
  unsigned char b[100];
  EXPECT_EQ(qxsd_cli_pread(f, b, 100, 5000), 100);
  std::vector<int> want = {QXSD_CMD_IOCTL, QXSD_CMD_SEEK, QXSD_CMD_READ};
  EXPECT_EQ(srv.commands(), want);
  qxsd_cli_exit(c);

  QxsdServerConf n;
  n.root = dir.path();
  QxsdServer srv2(n);
  c = qxsd_cli_connect(url(srv2, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr);
  f = qxsd_cli_open(c, "a", OS_FILE_READ);
  EXPECT_EQ(qxsd_cli_get_hash_algo(f, &bits), 0);
  EXPECT_EQ(bits, 0xfffu);
  srv2.clear_counts();
  EXPECT_EQ(qxsd_cli_pread(f, b, 100, 5000), 100);
  EXPECT_EQ(srv2.commands(), std::vector<int>{QXSD_CMD_PREAD});
  int ro = 5;
  EXPECT_EQ(qxsd_cli_query_readonly(c, &ro), 0);
  EXPECT_EQ(ro, 0);
  qxsd_cli_exit(c);
}

TEST_F(QxsdClient, FillWritesOnTheServer) {
  std::vector<unsigned char> zero(10000, 7);
  write_file(dir.file("f"), zero);
  for (const char *ver : {"1.8.5", "1.6.1", "1.5.1"}) {
    QxsdServerConf conf;
    conf.root = dir.path();
    conf.version = ver;
    QxsdServer srv(conf);
    qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr);
    qxsd_cli_file *f = qxsd_cli_open(c, "f", OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qxsd_cli_pwritex_init(f, 0xab, 65536), 0);
    if (std::string(ver) != "1.5.1") {
      srv.clear_counts();
      EXPECT_EQ(qxsd_cli_pwritex(f, 0xab, 4096, 1000), 4096) << qxsd_cli_get_last_error(f);
      if (std::string(ver) == "1.6.1") {
        // Older servers get the fill value with every write.
        EXPECT_EQ(srv.commands(), std::vector<int>{QXSD_CMD_PWRITEX});
        std::string rq = srv.last_request(QXSD_CMD_PWRITEX);
        EXPECT_EQ(req_field(rq, "mode"), "171");
        EXPECT_EQ(req_field(rq, "offset"), "1000");
        EXPECT_EQ(req_field(rq, "len"), "4096");
      } else {
        EXPECT_EQ(srv.commands(), std::vector<int>{QXSD_CMD_IOCTL2});
        EXPECT_EQ(srv.last_ctl_text(10108), "1000\t4096");
      }
      auto got = read_file(dir.file("f"));
      EXPECT_EQ(got[999], 7);
      EXPECT_EQ(got[1000], 0xab);
      EXPECT_EQ(got[5095], 0xab);
      EXPECT_EQ(got[5096], 7);
    } else {
      EXPECT_EQ(qxsd_cli_pwritex(f, 0xab, 4096, 1000), -1);
      EXPECT_EQ(qxsd_cli_get_last_errno(f), -12);
    }
    qxsd_cli_exit(c);
  }
}

TEST_F(QxsdClient, ListingsPathListsAndWrappedUserControl) {
  write_file(dir.file("a"), {1});
  write_file(dir.file("bb"), {1, 2});
  QxsdServerConf conf;
  conf.root = dir.path();
  conf.user = "root";
  conf.password = "pw";
  QxsdServer srv(conf);
  qxsd_cli_ctx *c =
      qxsd_cli_connect(("qxp://root:pw@127.0.0.1:" + std::to_string(srv.port()) + "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_cli_dir *d = qxsd_cli_opendir(c, "/");
  ASSERT_NE(d, nullptr) << qxsd_cli_get_last_error(c);
  std::map<std::string, int64_t> seen;
  while (qxsd_dirent *e = qxsd_cli_readdir(d)) seen[e->name] = e->st.len;
  EXPECT_EQ(qxsd_cli_get_last_errno(c), 0);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["a"], 1);
  EXPECT_EQ(seen["bb"], 2);
  EXPECT_EQ(qxsd_cli_telldir(d), 2u);
  EXPECT_EQ(qxsd_cli_seekdir(d, 0), 0);
  EXPECT_NE(qxsd_cli_readdir(d), nullptr);
  EXPECT_EQ(qxsd_cli_closedir(d), 0);
  // A path list without its empty last entry is refused before sending.
  std::string bad("a\0b\0c", 5);
  bad.resize(5000, 'x');
  srv.clear_counts();
  EXPECT_EQ(qxsd_cli_open(c, bad.c_str(), QXSD_OPEN_PATH_LIST), nullptr);
  EXPECT_TRUE(srv.commands().empty());
  EXPECT_EQ(qxsd_cli_get_last_errno(c), -1);
  EXPECT_STREQ(qxsd_cli_get_last_error(c), "unkown error=9");
  // Credentials of a user-control request are sent wrapped with the login key.
  EXPECT_EQ(qxsd_cli_user_ctl(c, "user=ann\npasswd=n3w-pw\n"), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.last_user_ctl(), "user=ann\npasswd=n3w-pw\n");
  EXPECT_EQ(srv.last_user_ctl_raw().find("n3w-pw"), std::string::npos) << srv.last_user_ctl_raw();
  EXPECT_EQ(srv.last_user_ctl_raw().find("=ann"), std::string::npos) << srv.last_user_ctl_raw();
  qxsd_cli_exit(c);
}

// The version gates read the server's version whatever the length of its
// information text, and credentials are wrapped with a login key or not
// sent: a plain-login server (level 1) and one that asks no login give none.
TEST_F(QxsdClient, LongServerInformationAndUserControlWithoutAKey) {
  for (size_t pad : {0u, 5000u, 70000u}) {
    QxsdServerConf conf;
    conf.root = dir.path();
    conf.version = "1.8.5";
    conf.info_prefix = std::string(pad, 'z') + "\n";
    QxsdServer srv(conf);
    qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    EXPECT_STREQ(c->version, "1.8.5") << pad;
    EXPECT_TRUE(qxsd_cli_has_feature_182(c)) << pad;
    qxsd_cli_exit(c);
  }
  struct Case {
    int level;
    const char *user;
  } cases[] = {{1, "root"}, {2, ""}};
  for (const Case &k : cases) {
    QxsdServerConf conf;
    conf.root = dir.path();
    conf.level = k.level;
    conf.user = k.user;
    conf.password = k.user[0] ? "pw" : "";
    QxsdServer srv(conf);
    std::string u = k.user[0] ? "qxp://root:pw@127.0.0.1:" : "qxp://127.0.0.1:";
    qxsd_cli_ctx *c = qxsd_cli_connect((u + std::to_string(srv.port()) + "/").c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    srv.clear_counts();
    EXPECT_EQ(qxsd_cli_user_ctl(c, "user=ann\npasswd=n3w-pw\n"), -1) << k.level;
    EXPECT_NE(std::string(qxsd_cli_get_last_error(c)).find("credentials not sent"), std::string::npos)
        << qxsd_cli_get_last_error(c);
    EXPECT_TRUE(srv.commands().empty());
    // A text without credentials needs no key.
    EXPECT_EQ(qxsd_cli_user_ctl(c, "user=\npasswd=\n"), 0) << qxsd_cli_get_last_error(c);
    qxsd_cli_exit(c);
  }
}

// The test server checks every request against its command's form: a
// wrong version byte, field type, order, a missing or a stray field is
// refused with errno 22 and noted; the client's own requests never are.
TEST_F(QxsdClient, TestServerRefusesRequestsOfAWrongForm) {
  QxsdServerConf conf;
  conf.root = dir.path();
  write_file(dir.file("x"), pattern(5000, 3));
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_cli_file *f = qxsd_cli_open(c, "/x", 4);
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> buf(5000);
  EXPECT_EQ(qxsd_cli_pread(f, buf.data(), 5000, 0), 5000);
  EXPECT_EQ(qxsd_cli_pwrite(f, buf.data(), 100, 10), 100);
  qxsd_stat st;
  EXPECT_EQ(qxsd_cli_fstat(f, &st), 0);
  EXPECT_EQ(qxsd_cli_close(f), 0);
  qxsd_cli_exit(c);
  EXPECT_TRUE(srv.refusals().empty()) << srv.refusals()[0];

  auto named = [](int type, const std::string &name, const std::string &payload) {
    size_t hdr = (name.size() + 6) & ~size_t(3), raw = 4 + hdr + payload.size();
    uint32_t w = 0x80000000u | uint32_t(type) << 24 | uint32_t(raw);
    std::string a = {char(w >> 24), char(w >> 16), char(w >> 8), char(w), char(name.size() >> 8), char(name.size())};
    a += name;
    a.resize(4 + hdr, '\0');
    a += payload;
    a.resize((a.size() + 3) & ~size_t(3), '\0');
    return a;
  };
  auto frame = [](int version, int cmd, const std::string &fields) {
    uint32_t len = uint32_t(4 + fields.size());
    return std::string{'Q', 'X', char(version), char(cmd), 0x02, char(len >> 16), char(len >> 8), char(len)} + fields;
  };
  const std::string path = named(4, "path", std::string("x\0", 2)), mode = named(5, "mode", std::string(8, '\0'));
  const std::string bad[] = {frame(0, 10, path + mode), frame(1, 10, path + named(6, "mode", std::string(4, '\0'))),
                             frame(1, 10, mode + path), frame(1, 10, path),
                             frame(1, 10, path + mode + named(6, "x", std::string(4, '\0'))),
                             frame(1, 10, named(4, "path", "x") + mode)};
  for (const std::string &b : bad) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(srv.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
    unsigned char reply[512];
    ssize_t n = read(fd, reply, sizeof reply);
    close(fd);
    ASSERT_GT(n, 16);
    std::string text((const char *)reply, (size_t)n);
    EXPECT_NE(text.find("request refused for its form"), std::string::npos);
  }
  EXPECT_EQ(srv.refusals().size(), std::size(bad));
}

// A request or reply that would not fit one frame (24-bit table length) is
// refused before anything is sent, with the sizes in the message.
TEST_F(QxsdClient, FramesBeyondTheTableLimitAreRefusedBeforeSending) {
  QxsdServerConf conf;
  conf.root = dir.path();
  write_file(dir.file("x"), pattern(1000, 1));
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/", "pack=none").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_cli_file *f = qxsd_cli_open(c, "/x", 4);
  ASSERT_NE(f, nullptr);
  srv.clear_counts();
  std::vector<unsigned char> big(16 << 20);
  EXPECT_EQ(qxsd_cli_pwritez(f, big.data(), (int)big.size(), (int)big.size(), 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(f), -42);
  EXPECT_NE(std::string(qxsd_cli_get_last_error(f)).find("would exceed the limit of 16777215 bytes"), std::string::npos)
      << qxsd_cli_get_last_error(f);
  int packed = 0;
  EXPECT_EQ(qxsd_cli_preadz(f, big.data(), 16 << 20, &packed, 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(f), -42);
  // A record too long to pack is refused with its own size, not the frame overhead alone.
  EXPECT_EQ(qxsd_cli_preadz(f, big.data(), 0x7F000000, &packed, 0), -1);
  EXPECT_NE(std::string(qxsd_cli_get_last_error(f)).find("frame of 2130706560 bytes"), std::string::npos)
      << qxsd_cli_get_last_error(f);
  EXPECT_EQ(qxsd_cli_put(c, "/", "up", big.data(), (int)big.size(), 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), -42);
  EXPECT_TRUE(srv.commands().empty());
  // Just below the limit a packed write still goes out in one frame.
  EXPECT_EQ(qxsd_cli_pwritez(f, big.data(), 16000000, 16000000, 0), 16000000) << qxsd_cli_get_last_error(f);
  qxsd_cli_exit(c);
}

// Random reply frames: every one ends in a clean status, never a crash.
TEST_F(QxsdClient, RandomReplyFramesGiveCleanStatuses) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 120; iter++) {
    std::vector<unsigned char> reply;
    blob_buf b{};
    blob_buf_reset(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&b, "errno", 0);
    blobmsg_add_string(&b, "errno_str", "");
    blobmsg_add_string(&b, "info", "ver=[1.8.5]");
    blob_attr *t = blob_buf_head(&b);
    reply = {'Q', 'X', 1, 4};
    reply.insert(reply.end(), (unsigned char *)t, (unsigned char *)t + blob_pad_len(t));
    blob_buf_release(&b);
    int flips = 1 + (int)(rng() % 3);
    for (int k = 0; k < flips; k++) reply[rng() % reply.size()] = (unsigned char)rng();
    if (rng() % 4 == 0) reply.resize(rng() % reply.size());
    LoopServer srv([&](int fd, LoopServer &s) {
      unsigned char head[8];
      if (!LoopServer::ReadN(fd, head, 8, s)) return;
      uint32_t raw = blob_be32(head + 4) & 0xffffff;
      std::vector<unsigned char> rest(((raw + 3) & ~3u) - 4);
      LoopServer::ReadN(fd, rest.data(), rest.size(), s);
      LoopServer::WriteAll(fd, reply.data(), reply.size());
    });
    qxsd_cli_ctx *c = new qxsd_cli_ctx{};
    c->conn.timeout_ms = 200;
    c->errp = &err;
    std::string u = "qxp://127.0.0.1:" + std::to_string(srv.port()) + "/";
    ASSERT_EQ(net_open3(&c->conn, u.c_str(), nullptr, &err), 0);
    c->conn_open = 1;
    char info[64];
    qxtest::LogCapture cap;
    int r = qxsd_cli_info(c, info, sizeof info);
    if (r == 0) {
      EXPECT_EQ(err.code, 0);
    } else {
      EXPECT_NE(err.code, 0);
    }
    qxsd_cli_exit_nosend(c);
  }
}

// A lost reply is answered again and a request that never left is sent
// again, once each, on a new connection attached to the server's context.
TEST_F(QxsdClient, ResumeAfterALostReplyOrALostRequest) {
  auto data = pattern(300000, 5);
  write_file(dir.file("r"), data);
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_cli_file *f = qxsd_cli_open(c, "r", OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qxsd_cli_resume_enable(c), 0) << qxsd_cli_get_last_error(c);
  EXPECT_TRUE(c->resume_on);
  for (int round = 0; round < 2; round++) {
    // The read reaches the server but its reply is lost.
    qxsd_cli_set_fault_mode(c, 1);
    std::vector<unsigned char> got(1000);
    EXPECT_EQ(qxsd_cli_pread(f, got.data(), 1000, 5000 + round), 1000) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(memcmp(got.data(), data.data() + 5000 + round, 1000), 0);
    EXPECT_EQ(c->fault_mode, 0);
    // The write never leaves: it is sent again and done once.
    qxsd_cli_set_fault_mode(c, 2);
    srv.clear_counts();
    unsigned char w[3] = {0xde, 0xad, (unsigned char)round};
    EXPECT_EQ(qxsd_cli_pwrite(f, w, 3, 100), 3) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(srv.count(QXSD_CMD_PWRITE), 1);
    auto now = read_file(dir.file("r"));
    EXPECT_EQ(now[102], round);
    EXPECT_EQ(qxsd_cli_get_size(f), (int64_t)data.size());
  }
  EXPECT_FALSE(c->conn_failed);
  qxsd_cli_exit(c);
}

TEST_F(QxsdClient, DefaultPortsAndClampedTimeouts) {
  for (auto &[u, port] : std::vector<std::pair<std::string, std::string>>{
           {"qxp://127.0.0.1/f?connect_timeout=1", "port=6688"}, {"qxps://127.0.0.1/f?connect_timeout=1", "port=6686"}}) {
    qxtest::LogCapture cap;
    EXPECT_EQ(qxsd_cli_connect(u.c_str(), nullptr, &err), nullptr);
    EXPECT_EQ(cap.count(port), 1) << u;
  }
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  for (const char *q : {"read_timeout=0", "read_timeout=601"}) {
    qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/", q).c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->read_timeout_ms, 15000) << q;
    qxsd_cli_exit(c);
  }
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/", "read_timeout=30&write_timeout=2").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->read_timeout_ms, 30000);
  EXPECT_EQ(c->write_timeout_ms, 2000);
  qxsd_cli_exit(c);
}

// Raw framing: a server that answers one request with the given bytes.
struct RawCase {
  const char *what;
  std::vector<unsigned char> reply;
  int status;
};

TEST_F(QxsdClient, MalformedFramesGiveCleanStatuses) {
  auto table = [](std::vector<unsigned char> fields, int level) {
    std::vector<unsigned char> v = {'Q', 'X', (unsigned char)level, 4};
    uint32_t raw = 4 + (uint32_t)fields.size();
    v.push_back(0x02);
    v.push_back((unsigned char)(raw >> 16));
    v.push_back((unsigned char)(raw >> 8));
    v.push_back((unsigned char)raw);
    v.insert(v.end(), fields.begin(), fields.end());
    while ((v.size() - 4) % 4) v.push_back(0);
    return v;
  };
  blob_buf b{};
  blob_buf_reset(&b, BLOBMSG_TYPE_TABLE);
  blobmsg_add_u32(&b, "errno", 5);
  blobmsg_add_string(&b, "errno_str", "disk on fire");
  std::vector<unsigned char> err5((unsigned char *)blob_data(blob_buf_head(&b)),
                                  (unsigned char *)blob_data(blob_buf_head(&b)) + blob_len(blob_buf_head(&b)));
  blob_buf_reset(&b, BLOBMSG_TYPE_TABLE);
  blobmsg_add_u32(&b, "errno", 0);
  blobmsg_add_string(&b, "errno_str", "");
  std::vector<unsigned char> ok0((unsigned char *)blob_data(blob_buf_head(&b)),
                                 (unsigned char *)blob_data(blob_buf_head(&b)) + blob_len(blob_buf_head(&b)));
  blob_buf_release(&b);
  std::vector<RawCase> cases = {
      {"nothing", {}, 3},
      {"short head", {'Q', 'X', 1}, 8},
      {"bad magic", {'Q', 'Y', 1, 4, 0, 0, 0, 4}, 2},
      {"bad magic first byte", {'R', 'X', 1, 4, 0, 0, 0, 4}, 2},
      {"table cut short", {'Q', 'X', 1, 4, 2, 0, 0, 40, 1, 2, 3, 4}, 8},
      {"server error", table(err5, 1), 4},
      {"missing info field", table(ok0, 1), 2},
      {"errno missing", table({}, 1), 2},
  };
  for (auto &rc : cases) {
    LoopServer srv([&](int fd, LoopServer &s) {
      unsigned char head[8];
      if (!LoopServer::ReadN(fd, head, 8, s)) return;
      uint32_t raw = blob_be32(head + 4) & 0xffffff;
      std::vector<unsigned char> rest(((raw + 3) & ~3u) - 4);
      LoopServer::ReadN(fd, rest.data(), rest.size(), s);
      LoopServer::WriteAll(fd, rc.reply.data(), rc.reply.size());
    });
    qxsd_cli_ctx *c = new qxsd_cli_ctx{};
    c->conn.timeout_ms = 1000;
    c->errp = &err;
    std::string u = "qxp://127.0.0.1:" + std::to_string(srv.port()) + "/";
    ASSERT_EQ(net_open3(&c->conn, u.c_str(), nullptr, &err), 0) << errp_str(&err);
    c->conn_open = 1;
    char info[64];
    qxtest::LogCapture cap;
    EXPECT_EQ(qxsd_cli_info(c, info, sizeof info), -1) << rc.what;
    EXPECT_EQ(qxsd_cli_get_last_errno(c) != 0, true) << rc.what;
    int expect_code = rc.status == 3 ? -40 : rc.status == 4 ? 5 : -466;
    EXPECT_EQ(err.code, expect_code) << rc.what << " " << errp_str(&err);
    if (rc.status == 4) {
      EXPECT_STREQ(errp_str(&err), "disk on fire");
    }
    if (strncmp(rc.what, "bad magic", 9) == 0) {
      EXPECT_EQ(cap.count("magic error"), 1) << rc.what;
    }
    if (std::string(rc.what) == "missing info field") {
      EXPECT_EQ(cap.count("ba[2]=NULL error"), 1);
    }
    qxsd_cli_exit_nosend(c);
  }
}

TEST(QxsdStatus, NamesAndErrorMapping) {
  EXPECT_STREQ(qxsd_status_name(0), "ok");
  EXPECT_STREQ(qxsd_status_name(7), "unpack data error");
  EXPECT_STREQ(qxsd_status_name(8), "data len error");
  EXPECT_STREQ(qxsd_status_name(9), "unkown error");
  qxsd_cli_ctx *c = new qxsd_cli_ctx{};
  errp_t e{};
  c->errp = &e;
  qxsd_cli_set_last_error(c, 5);
  EXPECT_EQ(e.code, -8);
  qxsd_cli_set_last_error(c, 7);
  EXPECT_EQ(e.code, -1);
  EXPECT_STREQ(errp_str(&e), "unkown error=7");
  qxsd_cli_set_last_error(c, 10);
  EXPECT_EQ(e.code, -37);
  qxsd_cli_exit_nosend(c);
}

}  // namespace

namespace {

class QxsdFileOps : public Fixture {};

// The open forms, upload, status, time stamps, ranges and file-system status
// on a current server, for both compressors.
TEST_F(QxsdFileOps, OpenFormsUploadStatusTimesRanges) {
  for (const char *pack : {"lz4", "none"}) {
    QxsdServerConf conf;
    conf.root = dir.path();
    QxsdServer srv(conf);
    qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/", std::string("pack=") + pack).c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    auto data = pattern(300000, 11);

    // Flag and mode apart; the handle keeps the mode as its flags.
    qxsd_cli_file *o2 = qxsd_cli_open2(c, "o2.bin", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, 0600);
    ASSERT_NE(o2, nullptr) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(o2->flags, 0600);
    std::string rq = srv.last_request(QXSD_CMD_OPEN2);
    EXPECT_EQ(req_field(rq, "path"), "o2.bin");
    EXPECT_EQ(req_field(rq, "flag"), std::to_string(OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC));
    EXPECT_EQ(req_field(rq, "mode"), "384");
    EXPECT_EQ(qxsd_cli_pwrite(o2, data.data(), (int)data.size(), 0), (int)data.size());
    EXPECT_EQ(read_file(dir.file("o2.bin")), data);
    struct stat lst;
    ASSERT_EQ(stat(dir.file("o2.bin").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_mode & 0777, 0600u);

    // Windows open: the security text is never sent, the rest is.
    qxsd_cli_file *w = qxsd_cli_wopen(c, "w.bin", OS_FILE_RDWR | OS_FILE_CREATE, 7, "D:(A;;GA;;;WD)", 3, 0x80, 42);
    ASSERT_NE(w, nullptr) << qxsd_cli_get_last_error(c);
    rq = srv.last_request(QXSD_CMD_WOPEN);
    EXPECT_EQ(rq.find("D:(A"), std::string::npos) << rq;
    EXPECT_EQ(req_field(rq, "sec_attrib"), "");
    EXPECT_EQ(req_field(rq, "share_mode"), "7");
    EXPECT_EQ(req_field(rq, "creat_disp"), "3");
    EXPECT_EQ(req_field(rq, "flag_attrib"), "128");
    EXPECT_EQ(req_field(rq, "temp_handle"), "42");
    EXPECT_EQ(qxsd_cli_pwrite(w, data.data(), 5000, 0), 5000);
    std::vector<unsigned char> back(5000);
    EXPECT_EQ(qxsd_cli_pread(w, back.data(), 5000, 0), 5000);
    EXPECT_EQ(memcmp(back.data(), data.data(), 5000), 0);

    // Upload: the data arrives whole, an empty upload makes an empty file.
    EXPECT_EQ(qxsd_cli_put(c, "/", "up.bin", data.data(), (int)data.size(), 0), 0) << qxsd_cli_get_last_error(c);
    EXPECT_EQ(read_file(dir.file("up.bin")), data);
    EXPECT_EQ(req_field(srv.last_request(QXSD_CMD_PUT), "len"), std::to_string(data.size()));
    EXPECT_EQ(qxsd_cli_put(w, "", "empty.bin", nullptr, 0, 0), 0) << qxsd_cli_get_last_error(c);
    EXPECT_TRUE(read_file(dir.file("empty.bin")).empty());
    EXPECT_EQ(qxsd_cli_put(c, "..", "x", data.data(), 10, 0), -1);
    EXPECT_EQ(qxsd_cli_get_last_errno(c), 13);

    // Status by path, second form (long reply) and of the open file.
    qxsd_stat st;
    memset(&st, 0x55, sizeof st);
    ASSERT_EQ(qxsd_cli_stat2(c, "up.bin", &st), 0) << qxsd_cli_get_last_error(c);
    ASSERT_EQ(stat(dir.file("up.bin").c_str(), &lst), 0);
    EXPECT_EQ(st.type, 2);
    EXPECT_EQ(st.len, (int64_t)data.size());
    EXPECT_EQ(st.st_ino, (int64_t)lst.st_ino);
    EXPECT_EQ(st.time_write, (int64_t)lst.st_mtim.tv_sec);
    EXPECT_EQ(st.time_write_ns, (int32_t)lst.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_blocks, (int64_t)lst.st_blocks);
    EXPECT_EQ(qxsd_cli_stat2(c, "missing", &st), -1);
    EXPECT_EQ(qxsd_cli_get_last_errno(c), ENOENT);

    // Time stamps with nanoseconds, directly and through the per-handle request.
    qxsd_times t = {1000000000, 123, 1500000000, 456789, 0, 0};
    EXPECT_EQ(qxsd_cli_set_times(o2, &t), 0) << qxsd_cli_get_last_error(c);
    ASSERT_EQ(stat(dir.file("o2.bin").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(lst.st_atim.tv_nsec, 123);
    EXPECT_EQ(lst.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(lst.st_mtim.tv_nsec, 456789);
    t.time_write = 1600000000;
    EXPECT_EQ(qxsd_cli_ioctl(o2, 6, &t, sizeof t), 0);
    ASSERT_EQ(qxsd_cli_fstat(o2, &st), 0);
    EXPECT_EQ(st.time_write, 1600000000);
    EXPECT_EQ(st.time_write_ns, 456789);
    EXPECT_EQ(srv.count(QXSD_CMD_SET_TIMES_NS), 2);

    // Ranges: type 1 zeroes on this server, unknown types are the server's error.
    EXPECT_EQ(qxsd_cli_fd_range(o2, 1, 10, 20), 0) << qxsd_cli_get_last_error(c);
    qxsd_range r = {1, 100000, 4096};
    EXPECT_EQ(qxsd_cli_ioctl(o2, 7, &r, sizeof r), 0);
    auto now = read_file(dir.file("o2.bin"));
    ASSERT_EQ(now.size(), data.size());
    auto want = data;
    std::fill(want.begin() + 10, want.begin() + 30, 0);
    std::fill(want.begin() + 100000, want.begin() + 104096, 0);
    EXPECT_EQ(now, want);
    EXPECT_EQ(qxsd_cli_fd_range(o2, 99, 0, 1), -1);
    EXPECT_EQ(qxsd_cli_get_last_errno(o2), 22);
    rq = srv.last_request(QXSD_CMD_FD_RANGE);
    EXPECT_EQ(req_field(rq, "type"), "99");
    EXPECT_EQ(req_field(rq, "fd"), std::to_string(o2->fd));

    // File-system status.
    qxsd_statfs fs;
    memset(&fs, 0, sizeof fs);
    ASSERT_EQ(qxsd_cli_statfs(c, "/", &fs), 0) << qxsd_cli_get_last_error(c);
    EXPECT_GT(fs.total_bytes, 0);
    EXPECT_LE(fs.avail_bytes, fs.total_bytes);
    EXPECT_GT(fs.name_len, 0);
    EXPECT_STREQ(fs.fs_name, "testfs");
    EXPECT_STREQ(fs.vol_name, "qxsd-test-volume");
    EXPECT_EQ(qxsd_cli_statfs(c, "nowhere", &fs), -1);
    EXPECT_EQ(qxsd_cli_get_last_errno(c), ENOENT);

    EXPECT_EQ(qxsd_cli_exit(c), 0);
  }
  // A name that does not fit its field leaves it empty.
  QxsdServerConf conf;
  conf.root = dir.path();
  conf.fs_name = "a-file-system-name-too-long";
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_statfs fs;
  memset(&fs, 'z', sizeof fs);
  ASSERT_EQ(qxsd_cli_statfs(c, "", &fs), 0) << qxsd_cli_get_last_error(c);
  EXPECT_STREQ(fs.fs_name, "");
  EXPECT_STREQ(fs.vol_name, "qxsd-test-volume");
  EXPECT_EQ(qxsd_cli_exit(c), 0);
}

// Attributes, close with attributes, removal by path and the shadow-copy mount.
TEST_F(QxsdFileOps, AttributesRemovalAndShadowCopyMount) {
  write_file(dir.file("a.bin"), pattern(1000, 2));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_cli_file *f = qxsd_cli_open(c, "a.bin", OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  qxsd_attr at = {-5, 0xff, 0x10, 0x1234567890ULL, 0xabcULL, 0, 7, 4000000000u};
  const std::string text = "-5\tff\t10\t1234567890\tabc\t0\t7\t4000000000";
  EXPECT_EQ(qxsd_cli_set_attr(f, &at), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.last_ctl_text(10039), text);
  // By path, a tab or newline in the path is escaped.
  EXPECT_EQ(qxsd_cli_set_attr_path(c, "odd\tname\n", &at), 0) << qxsd_cli_get_last_error(c);
  std::string bypath = srv.last_ctl_text(10038);
  EXPECT_EQ(bypath.substr(bypath.size() - text.size()), text);
  EXPECT_EQ(std::count(bypath.begin(), bypath.end(), '\t'), 8);
  EXPECT_EQ(bypath.find('\n'), std::string::npos);
  size_t files = c->files->size();
  srv.clear_counts();
  EXPECT_EQ(qxsd_cli_close_attr(f, &at), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.last_ctl_text(10043), text);
  EXPECT_EQ(srv.count(QXSD_CMD_CLOSE), 0);
  EXPECT_EQ(c->files->size(), files - 1);

  // The flag is sent as one byte.
  EXPECT_EQ(qxsd_cli_remove2(c, "a.bin", 0x1ff), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.last_ctl_text(10037), "a.bin\t255");
  EXPECT_NE(access(dir.file("a.bin").c_str(), F_OK), 0);
  EXPECT_EQ(qxsd_cli_remove2(c, "a.bin", 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), ENOENT);
  // A long path goes whole, never cut to a shorter one.
  std::string lng = "d/" + std::string(5000, 'p');
  EXPECT_EQ(qxsd_cli_remove2(c, lng.c_str(), 3), -1);
  EXPECT_EQ(srv.last_ctl_text(10037), lng + "\t3");
  EXPECT_EQ(qxsd_cli_get_last_errno(c), ENAMETOOLONG);
  EXPECT_EQ(qxsd_cli_rmdir2(c, "sub", 1), 0) << qxsd_cli_get_last_error(c);
  EXPECT_NE(access(dir.file("sub").c_str(), F_OK), 0);
  EXPECT_EQ(qxsd_cli_rmdir2(c, "../sub", 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), 13);

  char buf[4096];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qxsd_cli_vss_mount(c, "C:\\data", buf), 0) << qxsd_cli_get_last_error(c);
  EXPECT_STREQ(buf, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\C:\\data");
  EXPECT_EQ(srv.last_ctl_text(10111), "C:\\data");
  EXPECT_EQ(qxsd_cli_exit(c), 0);
}

// An answer longer than the caller's room is cut to it, copied or pointed at.
TEST_F(QxsdFileOps, ConnectionControlAnswerCutToCapacity) {
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  std::vector<char> buf(1024, 'z');
  int n = -1;
  EXPECT_EQ(qxsd_cli_ioctl2(c, 10003, "abc", -1, buf.data(), 512, &n), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(n, 512);
  EXPECT_EQ(buf[511], 'b');
  EXPECT_EQ(buf[512], 'z');
  EXPECT_EQ(memcmp(buf.data(), "abcabcab", 8), 0);
  const void *ref = nullptr;
  EXPECT_EQ(qxsd_cli_ioctl2_ref(c, 10003, "xy", -1, &ref, 100, &n), 0);
  EXPECT_EQ(n, 100);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(memcmp(ref, "xyxyxy", 6), 0);
  EXPECT_EQ(qxsd_cli_ioctl2(c, 10003, "abc", -1, buf.data(), 4096, &n), 0);
  EXPECT_EQ(n, 600);
  EXPECT_EQ(qxsd_cli_exit(c), 0);
}

TEST_F(QxsdFileOps, DiskToolValuesAndHexQueries) {
  QxsdServerConf conf;
  conf.root = dir.path();
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  char buf[256];
  EXPECT_EQ(qxsd_cli_disk_scan(c, buf, sizeof buf), (int)strlen("disk-tool --scan") + 1);
  EXPECT_STREQ(buf, "disk-tool --scan");
  EXPECT_GT(qxsd_cli_disk_smart(c, "/dev/sda", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "disk-tool --smart=on -j -a /dev/sda");
  EXPECT_GT(qxsd_cli_disk_test(c, "short", "/dev/nvme0n1", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "disk-tool -t force -t short /dev/nvme0n1");
  EXPECT_GT(qxsd_cli_disk_xall(c, "/dev/sdb", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "disk-tool -X /dev/sdb");
  // A device text that would add words or options to the command is refused.
  srv.clear_counts();
  for (const char *dev : {"/dev/sda; rm -rf /", "/dev/sda -s off", "--scan", "", "a`b`", "$(x)"}) {
    EXPECT_EQ(qxsd_cli_disk_smart(c, dev, buf, sizeof buf), -1) << dev;
    EXPECT_EQ(qxsd_cli_disk_test(c, "short", dev, buf, sizeof buf), -1) << dev;
    EXPECT_EQ(qxsd_cli_disk_xall(c, dev, buf, sizeof buf), -1) << dev;
  }
  EXPECT_EQ(qxsd_cli_disk_test(c, "short -x", "/dev/sda", buf, sizeof buf), -1);
  EXPECT_TRUE(srv.commands().empty());

  // One path's entry, parsed like a listing line.
  write_file(dir.file("e.bin"), pattern(4321, 9));
  struct stat lst;
  ASSERT_EQ(stat(dir.file("e.bin").c_str(), &lst), 0);
  qxsd_dirent *e = new qxsd_dirent;
  ASSERT_EQ(qxsd_cli_stat_entry(c, "e.bin", 0x1f, e), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.last_ctl_text(10006), "e.bin\t1f");
  EXPECT_STREQ(e->name, "e.bin");
  EXPECT_STREQ(e->extra, "x=1f");
  EXPECT_EQ(e->st.len, 4321);
  EXPECT_EQ(e->st.st_ino, (int64_t)lst.st_ino);
  EXPECT_EQ(e->st.time_write_ns, (int32_t)lst.st_mtim.tv_nsec);
  EXPECT_EQ(qxsd_cli_stat_entry(c, "nope", 0, e), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), ENOENT);
  delete e;

  int64_t v[11] = {};
  ASSERT_EQ(qxsd_cli_query_values(c, "hello", v), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[9], 9);
  EXPECT_EQ(v[10], -((int64_t)1 << 40));
  uint32_t h = 0;
  ASSERT_EQ(qxsd_cli_query_hex(c, 0x1234, &h), 0);
  EXPECT_EQ(h, 0x1234u ^ 0xffffu);
  EXPECT_EQ(srv.last_ctl_text(10009), "1234");
  EXPECT_EQ(qxsd_cli_query_hex(c, 0xbad, &h), -1);  // answer is not hexadecimal
  EXPECT_EQ(qxsd_cli_exit(c), 0);
}

// Older servers: short status replies, time stamps without nanoseconds, and
// the version gates of removal and the shadow-copy mount (nothing sent).
TEST_F(QxsdFileOps, OlderServersShortFormsAndGates) {
  write_file(dir.file("a.bin"), pattern(777, 4));
  QxsdServerConf conf;
  conf.root = dir.path();
  conf.version = "1.5.2";
  QxsdServer srv(conf);
  qxsd_cli_ctx *c = qxsd_cli_connect(url(srv, "/").c_str(), nullptr, &err);
  ASSERT_NE(c, nullptr) << errp_str(&err);
  qxsd_stat st;
  memset(&st, 0x55, sizeof st);
  ASSERT_EQ(qxsd_cli_stat2(c, "a.bin", &st), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(st.len, 777);
  EXPECT_EQ(st.time_write_ns, 0);
  EXPECT_EQ(st.time_access_ns, 0);
  int64_t untouched;
  memset(&untouched, 0x55, sizeof untouched);
  EXPECT_EQ(st.st_ino, untouched);
  qxsd_cli_file *f = qxsd_cli_open(c, "a.bin", OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  qxsd_times t = {1100000000, 999, 1200000000, 999, 0, 0};
  EXPECT_EQ(qxsd_cli_set_times(f, &t), 0) << qxsd_cli_get_last_error(c);
  EXPECT_EQ(srv.count(QXSD_CMD_SET_TIMES), 1);
  EXPECT_EQ(srv.last_request(QXSD_CMD_SET_TIMES).find("_ns"), std::string::npos);
  struct stat lst;
  ASSERT_EQ(stat(dir.file("a.bin").c_str(), &lst), 0);
  EXPECT_EQ(lst.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(lst.st_mtim.tv_nsec, 0);
  srv.clear_counts();
  char buf[4096];
  EXPECT_EQ(qxsd_cli_remove2(c, "a.bin", 0), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), -12);
  EXPECT_EQ(qxsd_cli_rmdir2(c, "x", 0), -1);
  EXPECT_EQ(qxsd_cli_vss_mount(c, "C:\\", buf), -1);
  EXPECT_EQ(qxsd_cli_get_last_errno(c), -12);
  EXPECT_TRUE(srv.commands().empty());
  EXPECT_EQ(access(dir.file("a.bin").c_str(), F_OK), 0);
  EXPECT_EQ(qxsd_cli_exit(c), 0);
}

}  // namespace
