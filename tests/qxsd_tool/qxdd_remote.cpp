// The tool against the loopback qxsd test server: remote files as inputs and
// outputs, compressed transport into qxz images, and failures that end with
// an error status and a clear message.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "libdd/libdd.h"
#include "libqxsd/sd_comm.h"
#include "qxsd_server.h"
#include "test_data.h"
#include "tmp_dir.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

// Output and error together; the exit status in *status (-1 when it did not exit).
std::string run(const std::string &args, int *status) {
  int st = -1;
  std::string out = qxtest::run_capture(kQxdd + " " + args + " 2>&1", &st);
  *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<uint8_t> bytes(const std::string &p) { return qxtest::read_file(p); }

void make_input(const std::string &p, size_t n) {
  std::vector<char> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    v[i] = (i / 65536) % 2 ? (char)(x >> 24) : (char)(i / 512);
  }
  std::ofstream(p, std::ios::binary).write(v.data(), (std::streamsize)v.size());
}

struct QxddRemote : ::testing::Test {
  qxtest::TmpDir dir;
  std::string url(const qxtest::QxsdServer &s, const std::string &name, const std::string &q = "") {
    return "'qxp://127.0.0.1:" + std::to_string(s.port()) + "/" + name + (q.empty() ? "" : "?" + q) + "'";
  }
};

TEST_F(QxddRemote, CopiesFromAndToTheServer) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  ASSERT_TRUE(srv.ok());
  make_input(dir.file("disk.img"), 9 * 1024 * 1024 + 700);
  int st = 0;
  std::string out = run("if=" + url(srv, "disk.img") + " of=" + dir.file("local.img"), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("local.img")), bytes(dir.file("disk.img")));
  EXPECT_GT(srv.count(QXSD_CMD_PREAD), 0);
  // And back up to a new remote file.
  out = run("if=" + dir.file("local.img") + " of=" + url(srv, "copy.img"), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("copy.img")), bytes(dir.file("disk.img")));
  EXPECT_GT(srv.count(QXSD_CMD_PWRITE), 0);
  EXPECT_TRUE(srv.refusals().empty()) << srv.refusals()[0];
}

TEST_F(QxddRemote, CompressedTransportIntoQxzImage) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("disk.img"), 6 * 1024 * 1024 + 4096);
  for (const char *pack : {"lz4", "none"}) {
    std::string img = dir.file(std::string("img_") + pack + ".qxz");
    int st = 0;
    std::string out = run("if=" + url(srv, "disk.img", std::string("pack=") + pack) + " of=" + img, &st);
    ASSERT_EQ(st, 0) << out;
    std::string back = dir.file(std::string("back_") + pack);
    out = run("if=" + img + " of=" + back, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(bytes(back), bytes(dir.file("disk.img"))) << pack;
  }
}

TEST_F(QxddRemote, FailuresEndWithAnErrorAndNoSecret) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  conf.user = "ann";
  conf.password = "Top-Secret-9";
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("disk.img"), 100000);
  int st = 0;
  std::string out = run("if='qxp://ann:wrong-Secret-1@127.0.0.1:" + std::to_string(srv.port()) +
                            "/disk.img' of=" + dir.file("x"),
                        &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("Wrong user or password"), std::string::npos) << out;
  EXPECT_EQ(out.find("wrong-Secret-1"), std::string::npos) << out;
  out = run("if='qxp://ann:Top-Secret-9@127.0.0.1:" + std::to_string(srv.port()) + "/disk.img' of=" +
                dir.file("y"),
            &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("Top-Secret-9"), std::string::npos) << out;
  EXPECT_EQ(bytes(dir.file("y")), bytes(dir.file("disk.img")));
  out = run("if='qxp://ann:Top-Secret-9@127.0.0.1:" + std::to_string(srv.port()) + "/missing' of=" + dir.file("z"),
            &st);
  EXPECT_NE(st, 0) << out;
  srv.Stop();
  out = run("if=" + url(srv, "disk.img", "connect_timeout=1") + " of=" + dir.file("w"), &st);
  EXPECT_NE(st, 0) << out;
}

std::string sum(const std::string &tool, const std::string &file) {
  FILE *p = popen((tool + " " + file).c_str(), "r");
  char buf[256] = "";
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  std::string s = buf;
  return s.substr(0, s.find(' '));
}

TEST_F(QxddRemote, DigestsAreComputedOnTheServer) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("disk.img"), 5 * 1024 * 1024 + 1234);
  int st = 0;
  std::string out = run("if=" + url(srv, "disk.img") + " hash_mode=sha256,md5", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("SHA256: " + sum("sha256sum", dir.file("disk.img"))), std::string::npos) << out;
  EXPECT_NE(out.find("MD5: " + sum("md5sum", dir.file("disk.img"))), std::string::npos) << out;
  EXPECT_EQ(srv.count(QXSD_CMD_READ) + srv.count(QXSD_CMD_PREAD), 0);  // no data crossed
  EXPECT_TRUE(srv.refusals().empty()) << srv.refusals()[0];
  // A server too old for XXH3 refuses before anything is hashed.
  qxtest::QxsdServerConf old = conf;
  old.version = "1.6.2";
  qxtest::QxsdServer srv2(old);
  out = run("if=" + url(srv2, "disk.img") + " hash_mode=xxh3", &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("not supported, please upgrade qxsd to the latest version"), std::string::npos) << out;
}

// Counting, comparing and synchronising run on the server: counts, block
// digests and the chained transfers of the differing blocks.
TEST_F(QxddRemote, CountDiffAndSyncOnTheServer) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("a.img"), 4 * 1024 * 1024);
  auto a = bytes(dir.file("a.img"));
  auto b = a;
  b[3000000] ^= 0x55;
  b[100] ^= 1;
  qxtest::write_file(dir.file("b.img"), b);
  int st = 0;
  std::string remote = run("if=" + url(srv, "a.img") + " bcount_mode=u8", &st);
  ASSERT_EQ(st, 0) << remote;
  std::string local = run("if=" + dir.file("a.img") + " bcount_mode=u8", &st);
  ASSERT_EQ(st, 0) << local;
  auto table = [](const std::string &o) { return o.substr(0, o.rfind("bytes (")); };
  EXPECT_EQ(table(remote).substr(table(remote).find("00\t")), table(local).substr(table(local).find("00\t")));

  std::string out = run("if=" + url(srv, "a.img") + " of=" + url(srv, "b.img") + " diff_mode=bs", &st);
  EXPECT_EQ(st, -DD_DIFF_NOT_SAME) << out;
  EXPECT_NE(out.find("2 (2) difference(s) found"), std::string::npos) << out;
  srv.clear_counts();
  out = run("if=" + url(srv, "a.img") + " of=" + url(srv, "b.img") + " sync_mode=auto", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("b.img")), a);
  EXPECT_GT(srv.count(QXSD_CMD_IOCTL2), 0);
  // From a local file up to the server.
  b[4000000] ^= 3;
  qxtest::write_file(dir.file("b.img"), b);
  out = run("if=" + dir.file("a.img") + " of=" + url(srv, "b.img") + " sync_mode=auto", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("b.img")), a);
  EXPECT_TRUE(srv.refusals().empty()) << srv.refusals()[0];
}

TEST_F(QxddRemote, SessionPathsFromTheClientFile) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  conf.user = "sam";
  conf.password = "s-pw";
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("disk.img"), 300000);
  qxtest::TmpDir cfg;
  std::ofstream(cfg.file("qx_client.ini")) << "[conf]\nread_timeout=20\n[session/lab]\nprot=qxp\nip=127.0.0.1\nport="
                                           << srv.port() << "\nuser=sam\npwd=s-pw\n";
  setenv("QX_ENV_CONF_DIR", cfg.path().c_str(), 1);
  int st = 0;
  std::string out = run("if=///lab/disk.img of=" + dir.file("s.img"), &st);
  unsetenv("QX_ENV_CONF_DIR");
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("s.img")), bytes(dir.file("disk.img")));
  EXPECT_EQ(out.find("s-pw"), std::string::npos) << out;
  setenv("QX_ENV_CONF_DIR", cfg.path().c_str(), 1);
  out = run("if=///nolab/disk.img of=" + dir.file("t.img"), &st);
  unsetenv("QX_ENV_CONF_DIR");
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("'nolab' does not exist"), std::string::npos) << out;
}

}  // namespace

namespace {

// The hash and count jobs against a server that drops the connection at one
// control request after another: the engine reopens and goes on from its
// saved state (longer than 1 KiB for both jobs), and the figures must come
// out exact whenever the job ends with status 0.
TEST_F(QxddRemote, ReconnectAtEveryControlRequestKeepsTheFigures) {
  const size_t kSize = 24 * 1024 * 1024 + 4321;
  {
    std::vector<char> v(kSize);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kSize; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v[i] = (char)x;
    }
    std::ofstream(dir.file("big.bin"), std::ios::binary).write(v.data(), (std::streamsize)v.size());
  }
  struct Job {
    const char *args, *key;
  } jobs[] = {{"hash_mode=md5,sha1,sha256,sha512,sm3", ": "}, {"bcount_mode=u8", "%"}};
  const std::string opts = " ibs=256k retry_open=1 retry_delay_seconds=1 ";
  for (const Job &job : jobs) {
    int st = 0;
    std::string local = run("if=" + dir.file("big.bin") + opts + job.args, &st);
    ASSERT_EQ(st, 0) << local;
    const std::string want = qxtest::report_lines(local, job.key);
    ASSERT_FALSE(want.empty()) << local;
    qxtest::QxsdServerConf conf;
    conf.root = dir.path();
    int controls = 0;
    {
      qxtest::QxsdServer srv(conf);
      std::string out = run("if=" + url(srv, "big.bin") + opts + job.args, &st);
      ASSERT_EQ(st, 0) << out;
      EXPECT_EQ(qxtest::report_lines(out, job.key), want) << job.args;
      controls = srv.count(QXSD_CMD_IOCTL2);
    }
    ASSERT_GE(controls, 5) << job.args;
    // Four jobs at a time, each against its own server.
    std::vector<int> status(controls + 1, -2);
    for (int first = 1; first <= controls; first += 4) {
      std::vector<std::thread> ts;
      std::vector<std::string> outs(4);
      std::vector<std::unique_ptr<qxtest::QxsdServer>> srvs;
      for (int n = first; n < first + 4 && n <= controls; n++) {
        qxtest::QxsdServerConf c = conf;
        c.drop_at = n;
        c.drop_cmd = QXSD_CMD_IOCTL2;
        srvs.push_back(std::make_unique<qxtest::QxsdServer>(c));
        std::string args = "if=" + url(*srvs.back(), "big.bin") + opts + job.args;
        ts.emplace_back([&, n, args] { outs[n - first] = run(args, &status[n]); });
      }
      for (auto &t : ts) t.join();
      for (int n = first; n < first + 4 && n <= controls; n++) {
        const std::string &out = outs[n - first];
        EXPECT_TRUE(srvs[n - first]->refusals().empty()) << srvs[n - first]->refusals()[0];
        EXPECT_EQ(srvs[n - first]->drops(), 1) << job.args << " at " << n;
        // The first two requests (the set-up and the first step) come before
        // any byte was hashed or counted: the job ends there without retry.
        // Every later drop, the digest fetch after the last step included,
        // is resumed from the saved state.
        if (n <= 2) {
          EXPECT_NE(status[n], 0) << job.args << " dropped at control request " << n << "\n" << out;
          EXPECT_NE(out.find("error"), std::string::npos) << out;
        } else {
          EXPECT_EQ(status[n], 0) << job.args << " dropped at control request " << n << "\n" << out;
          EXPECT_EQ(qxtest::report_lines(out, job.key), want)
              << job.args << " dropped at control request " << n << "\n"
              << out;
        }
      }
    }
    std::string summary;
    int resumed = 0;
    for (int n = 1; n <= controls; n++) {
      summary += " " + std::to_string(status[n]);
      resumed += status[n] == 0;
    }
    EXPECT_EQ(resumed, controls - 2) << job.args << ": every drop after the first step is resumed";
    printf("%s: %d control requests, status per dropped one:%s\n", job.args, controls, summary.c_str());
  }
}

}  // namespace

namespace {

// Counts in write answers are checked against what was asked: a fill write
// or a packed write the server did not do in full never ends as success.
TEST_F(QxddRemote, WriteCountsAreCheckedAgainstTheRequest) {
  make_input(dir.file("c.img"), 200000);
  int st = 0;
  {
    qxtest::QxsdServerConf conf;
    conf.root = dir.path();
    qxtest::QxsdServer srv(conf);
    std::string out = run("of=" + url(srv, "c.img") + " clear_mode=00", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(bytes(dir.file("c.img")), std::vector<uint8_t>(200000, 0));
  }
  for (const char *answer : {"0", "100", "xyz", "200000x", ""}) {
    make_input(dir.file("c.img"), 200000);
    qxtest::QxsdServerConf conf;
    conf.root = dir.path();
    conf.answers[10108] = answer;
    qxtest::QxsdServer srv(conf);
    std::string out = run("of=" + url(srv, "c.img") + " clear_mode=00", &st);
    EXPECT_NE(st, 0) << answer << "\n" << out;
    EXPECT_NE(out.find(std::string("with the count [") + answer + "]"), std::string::npos) << out;
  }
  // Compressed records pass to the server unchanged; its count for each is checked.
  make_input(dir.file("src.img"), 3 * 1024 * 1024);
  std::string out = run("if=" + dir.file("src.img") + " of=" + dir.file("src.qxz"), &st);
  ASSERT_EQ(st, 0) << out;
  for (int claim : {-5, 1 << 30, 5}) {
    qxtest::QxsdServerConf conf;
    conf.root = dir.path();
    conf.write_len = claim;
    qxtest::QxsdServer srv(conf);
    out = run("if=" + dir.file("src.qxz") + " of=" + url(srv, "dst.img"), &st);
    EXPECT_NE(st, 0) << claim << "\n" << out;
    EXPECT_EQ(out.find("Success"), std::string::npos) << out;
    if (claim != 5) EXPECT_NE(out.find("with the count [" + std::to_string(claim) + "]"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// A frame's table has a 24-bit length: records of 16 MiB of random data do
// not fit one frame, so they cross as plain data in pieces, both ways.
TEST_F(QxddRemote, RecordsBeyondOneFrameCrossInPieces) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  {
    std::vector<char> v(40 * 1024 * 1024 + 999);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto &ch : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = (char)x;
    }
    std::ofstream(dir.file("r40.bin"), std::ios::binary).write(v.data(), (std::streamsize)v.size());
  }
  const auto want = bytes(dir.file("r40.bin"));
  int st = 0;
  std::string out = run("if=" + dir.file("r40.bin") + " of=" + dir.file("r40.qxz") + " bs=16M", &st);
  ASSERT_EQ(st, 0) << out;
  out = run("if=" + dir.file("r40.qxz") + " of=" + url(srv, "up.bin") + " bs=16M", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("up.bin")), want);
  out = run("if=" + url(srv, "r40.bin") + " of=" + dir.file("down.qxz") + " bs=16M", &st);
  ASSERT_EQ(st, 0) << out;
  out = run("if=" + dir.file("down.qxz") + " of=" + dir.file("down.bin"), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("down.bin")), want);
  out = run("if=" + url(srv, "r40.bin") + " of=" + url(srv, "copy.bin") + " bs=16M", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("copy.bin")), want);
  EXPECT_TRUE(srv.refusals().empty()) << srv.refusals()[0];
}

}  // namespace

namespace {

// The server's own text reaches the user when the device information or
// the open is refused: the clean-up after the failure keeps it.
TEST_F(QxddRemote, OpenFailuresKeepTheServersText) {
  make_input(dir.file("d.img"), 100000);
  for (int cmd : {QXSD_CMD_DEVINFO, QXSD_CMD_OPEN}) {
    qxtest::QxsdServerConf conf;
    conf.root = dir.path();
    conf.fail_at = 1;
    conf.fail_cmd = cmd;
    conf.fail_errno = 16;
    conf.fail_text = "volume is being checked, try later";
    qxtest::QxsdServer srv(conf);
    int st = 0;
    std::string out = run("if=" + url(srv, "d.img") + " of=" + dir.file("o.img"), &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("volume is being checked, try later"), std::string::npos) << cmd << "\n" << out;
  }
}

}  // namespace

namespace {

// A login without TLS is named on standard error, once per run.
TEST_F(QxddRemote, PlainLoginIsWarnedAboutOnce) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  conf.user = "ann";
  conf.password = "Pw-77";
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("a.img"), 300000);
  std::string u = "'qxp://ann:Pw-77@127.0.0.1:" + std::to_string(srv.port());
  int st = 0;
  std::string out = run("if=" + u + "/a.img' of=" + u + "/a.img' diff_mode=bs", &st);
  EXPECT_EQ(st, 0) << out;
  const std::string warn = "is sent over plain qxp://, not TLS; use qxps:// to protect it";
  size_t at = out.find(warn);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(warn, at + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("Pw-77"), std::string::npos) << out;
  // No credentials, no warning.
  conf.user.clear();
  conf.password.clear();
  qxtest::QxsdServer open_srv(conf);
  out = run("if=" + url(open_srv, "a.img") + " of=" + dir.file("c.img"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.find(warn), std::string::npos) << out;
}

}  // namespace

namespace {

// A server that answers a byte at a time: the read timeout ends the job with
// an error, never a hang.
TEST_F(QxddRemote, TricklingServerEndsWithinTheReadTimeout) {
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  conf.trickle_ms = 200;
  qxtest::QxsdServer srv(conf);
  make_input(dir.file("t.img"), 100000);
  int st = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::string out = run("if=" + url(srv, "t.img", "read_timeout=2&connect_timeout=2") + " of=" + dir.file("u.img"), &st);
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(st, 0) << out;
  EXPECT_LT(el, 10.0) << out;
  EXPECT_NE(out.find("read data"), std::string::npos) << out;
}

}  // namespace
