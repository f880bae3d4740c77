// The tool against a second qxsd server written apart from the client's code
// (tests/support/qxsd_peer.py): copies both ways and in the compressed
// transport, hashing (whole-stream and per-block), counting, clearing,
// comparing by block digests and synchronising through chained transfers,
// and both login forms. The peer refuses every request whose form differs from
// the protocol and notes it; each test ends by finding no such note.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_proc.h"
#include "test_data.h"
#include "tmp_dir.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
const std::string kPeer = std::string(QX_TEST_SRC_DIR) + "/../support/qxsd_peer.py";
const std::string kPython = "/usr/bin/python3";

// Output and error together; the exit status in *status (-1 when it did not exit).
std::string run(const std::string &args, int *status) {
  int st = -1;
  std::string out = qxtest::run_capture(kQxdd + " " + args + " 2>&1", &st);
  *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

using qxtest::run_capture;

std::vector<uint8_t> bytes(const std::string &p) { return qxtest::read_file(p); }

void make_input(const std::string &p, size_t n, uint32_t seed) {
  std::vector<char> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    v[i] = (i / 65536) % 3 ? (char)(x >> 24) : (char)(i / 512);
  }
  std::ofstream(p, std::ios::binary).write(v.data(), (std::streamsize)v.size());
}

struct Peer {
  qxtest::TmpDir &dir;
  int port = qxtest::free_port();
  std::string refused;
  std::unique_ptr<qxtest::ChildProc> proc;
  Peer(qxtest::TmpDir &d, std::vector<std::string> args = {}) : dir(d), refused(d.file("refused.txt")) {
    std::vector<std::string> argv = {kPython, kPeer, dir.path(), "port=" + std::to_string(port),
                                     "refused=" + refused, "key_word=" QX_PWD_KEY_WORD_TEST};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<qxtest::ChildProc>(argv, dir.file("peer.log"));
  }
  bool ready() { return proc->WaitListen(port, 10000); }
  std::string url(const std::string &name, const std::string &cred = "") const {
    return "'qxp://" + cred + "127.0.0.1:" + std::to_string(port) + "/" + name + "'";
  }
  // Requests refused for their form, and requests the peer does not know.
  std::string refusals() const {
    std::ifstream f(refused), g(dir.file("peer.log"));
    std::string r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string log((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    return log.find("unsupported") == std::string::npos ? r : r + log;
  }
};

struct QxddPeer : ::testing::Test {
  qxtest::TmpDir dir;
  void SetUp() override {
    if (!qxtest::have_tool(kPython)) GTEST_SKIP() << kPython << " is missing";
  }
};

TEST_F(QxddPeer, CopiesBothWaysAndInCompressedTransport) {
  Peer peer(dir);
  ASSERT_TRUE(peer.ready()) << run_capture("cat " + dir.file("peer.log"));
  make_input(dir.file("disk.img"), 7 * 1024 * 1024 + 333, 5);
  const auto want = bytes(dir.file("disk.img"));
  int st = 0;
  for (const char *pack : {"lz4", "none"}) {
    std::string q = std::string("?pack=") + pack;
    std::string out = run("if=" + peer.url(std::string("disk.img") + q) + " of=" + dir.file("down.img"), &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(bytes(dir.file("down.img")), want) << pack;
    out = run("if=" + dir.file("down.img") + " of=" + peer.url(std::string("up.img") + q), &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(bytes(dir.file("up.img")), want) << pack;
    // Records pass between a qxz image and the server without unpacking.
    std::string img = dir.file(std::string("t_") + pack + ".qxz");
    out = run("if=" + peer.url(std::string("disk.img") + q) + " of=" + img, &st);
    ASSERT_EQ(st, 0) << out;
    out = run("if=" + img + " of=" + peer.url(std::string("fromqxz.img") + q), &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(bytes(dir.file("fromqxz.img")), want) << pack;
  }
  EXPECT_EQ(peer.refusals(), "");
}

TEST_F(QxddPeer, DigestsCountsAndClearOnTheServer) {
  Peer peer(dir);
  ASSERT_TRUE(peer.ready()) << run_capture("cat " + dir.file("peer.log"));
  make_input(dir.file("disk.img"), 9 * 1024 * 1024 + 77, 9);
  int st = 0;
  const std::string modes = "hash_mode=md5,sha1,sha256,sha512,sm3,xxh3";
  std::string local = run("if=" + dir.file("disk.img") + " " + modes, &st);
  ASSERT_EQ(st, 0) << local;
  std::string remote = run("if=" + peer.url("disk.img") + " ibs=1M " + modes, &st);
  ASSERT_EQ(st, 0) << remote;
  EXPECT_EQ(qxtest::report_lines(remote, ": "), qxtest::report_lines(local, ": "));
  std::string md5 = run_capture("md5sum " + dir.file("disk.img")).substr(0, 32);
  EXPECT_NE(remote.find("MD5: " + md5), std::string::npos) << remote;
  // The per-block digests, folded in any order.
  const std::string pmodes = "hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3";
  local = run("if=" + dir.file("disk.img") + " ibs=1M " + pmodes, &st);
  ASSERT_EQ(st, 0) << local;
  remote = run("if=" + peer.url("disk.img") + " ibs=1M " + pmodes, &st);
  ASSERT_EQ(st, 0) << remote;
  EXPECT_EQ(qxtest::report_lines(remote, ": "), qxtest::report_lines(local, ": "));
  EXPECT_NE(qxtest::report_lines(local, "PMD5: "), "") << local;

  local = run("if=" + dir.file("disk.img") + " bcount_mode=u8", &st);
  ASSERT_EQ(st, 0) << local;
  remote = run("if=" + peer.url("disk.img") + " ibs=1M bcount_mode=u8", &st);
  ASSERT_EQ(st, 0) << remote;
  EXPECT_EQ(qxtest::report_lines(remote, "%"), qxtest::report_lines(local, "%"));
  EXPECT_NE(qxtest::report_lines(local, "%"), "");

  // Clearing with a byte, then with random data.
  std::string out = run("of=" + peer.url("disk.img") + " clear_mode=5a", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("disk.img")), std::vector<uint8_t>(9 * 1024 * 1024 + 77, 0x5a));
  out = run("of=" + peer.url("disk.img") + " clear_mode=100", &st);
  ASSERT_EQ(st, 0) << out;
  auto r = bytes(dir.file("disk.img"));
  EXPECT_EQ(r.size(), 9u * 1024 * 1024 + 77);
  EXPECT_LT(std::count(r.begin(), r.end(), (char)0x5a), (long)r.size() / 100);
  EXPECT_EQ(peer.refusals(), "");
}

TEST_F(QxddPeer, DiffAndSyncOnTheServer) {
  Peer peer(dir);
  ASSERT_TRUE(peer.ready()) << run_capture("cat " + dir.file("peer.log"));
  make_input(dir.file("a.img"), 4 * 1024 * 1024, 3);
  auto a = bytes(dir.file("a.img"));
  auto b = a;
  b[3000000] ^= 0x55;
  b[100] ^= 1;
  qxtest::write_file(dir.file("b.img"), b);
  int st = 0;
  std::string out = run("if=" + peer.url("a.img") + " of=" + peer.url("b.img") + " diff_mode=bs", &st);
  EXPECT_EQ(st, 5) << out;
  EXPECT_NE(out.find("2 (2) difference(s) found"), std::string::npos) << out;
  out = run("if=" + peer.url("a.img") + " of=" + peer.url("b.img") + " sync_mode=auto", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("b.img")), a);
  b[4000000] ^= 3;
  qxtest::write_file(dir.file("b.img"), b);
  out = run("if=" + dir.file("a.img") + " of=" + peer.url("b.img") + " sync_mode=auto", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(bytes(dir.file("b.img")), a);
  EXPECT_EQ(peer.refusals(), "");
}

TEST_F(QxddPeer, PlainAndChallengeLogins) {
  make_input(dir.file("disk.img"), 300000, 7);
  for (const char *level : {"1", "2"}) {
    Peer peer(dir, {"user=ann", "password=Pw-9", std::string("level=") + level});
    ASSERT_TRUE(peer.ready()) << run_capture("cat " + dir.file("peer.log"));
    int st = 0;
    std::string out = run("if=" + peer.url("disk.img", "ann:Pw-9@") + " of=" + dir.file("o.img"), &st);
    ASSERT_EQ(st, 0) << level << "\n" << out;
    EXPECT_EQ(bytes(dir.file("o.img")), bytes(dir.file("disk.img")));
    out = run("if=" + peer.url("disk.img", "ann:wrong@") + " of=" + dir.file("p.img"), &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("Wrong user or password"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pw-9"), std::string::npos) << out;
    EXPECT_EQ(peer.refusals(), "") << level;
  }
}

// The peer's checks are live: frames with a wrong version byte, a field of
// the wrong type, fields out of order or a stray field are each refused and
// noted.
TEST_F(QxddPeer, RequestsOfAWrongFormAreRefusedAndNoted) {
  Peer peer(dir);
  ASSERT_TRUE(peer.ready()) << run_capture("cat " + dir.file("peer.log"));
  auto named = [](int type, const std::string &name, const std::string &payload) {
    std::string h(4, '\0');
    size_t raw = 4 + ((name.size() + 6) & ~size_t(3)) + payload.size();
    uint32_t w = 0x80000000u | uint32_t(type) << 24 | uint32_t(raw);
    for (int i = 0; i < 4; i++) h[i] = char(w >> (24 - 8 * i));
    std::string nh = std::string(1, char(name.size() >> 8)) + char(name.size()) + name + '\0';
    nh.resize((name.size() + 6) & ~size_t(3), '\0');
    std::string a = h + nh + payload;
    a.resize((a.size() + 3) & ~size_t(3), '\0');
    return a;
  };
  auto frame = [](int version, int cmd, const std::string &fields) {
    uint32_t len = uint32_t(4 + fields.size());
    std::string t = {'Q', 'X', char(version), char(cmd), 0x02, char(len >> 16), char(len >> 8), char(len)};
    return t + fields;
  };
  const std::string path = named(4, "path", std::string("x\0", 2));
  const std::string mode64 = named(5, "mode", std::string(8, '\0'));
  const std::string mode32 = named(6, "mode", std::string(4, '\0'));
  const std::string bad[] = {frame(2, 10, path + mode64), frame(1, 10, path + mode32), frame(1, 10, mode64 + path),
                             frame(1, 10, path + mode64 + named(6, "extra", std::string(4, '\0')))};
  for (const std::string &f : bad) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(peer.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
    char reply[256];
    EXPECT_GT(read(fd, reply, sizeof reply), 8);
    close(fd);
  }
  std::string notes = peer.refusals();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 4) << notes;
  EXPECT_NE(notes.find("version byte 2"), std::string::npos) << notes;
}

}  // namespace
