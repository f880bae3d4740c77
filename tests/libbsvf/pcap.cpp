// pcap captures of bsv records, checked byte by byte and by tcpdump; the
// logger writing a ".pcap" log and a bsv UDP stream once attached.
#include "libbsvf/pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "liblog/logfile.h"
#include "libpal/libpal.h"
#include "support/tmp_dir.h"
#include "support/tool_run.h"
#include "support/skip.h"

namespace {

// Checks that bsv log records become packets of a pcap capture, and that such a file stays
// readable after appends, cuts and refused opens. The bytes of the file are read back, header
// fields are decoded from them, and the packet lengths are followed from start to end to show that
// no packet is torn; tcpdump, where installed, gives a second count. The first two tests drive the
// capture calls directly and flush or close before they read a capture back. The last one goes
// through the logger, first to a file and then to a UDP socket on loopback.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The top byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// would not fit an int.
uint32_t le32(const std::string &s, size_t o) {
  return (uint8_t)s[o] | (uint8_t)s[o + 1] << 8 | (uint8_t)s[o + 2] << 16 | (uint32_t)(uint8_t)s[o + 3] << 24;
}

// Packet starts of a little-endian capture; empty when the walk does not end exactly.
std::vector<size_t> walk(const std::string &s) {
  std::vector<size_t> at;
  size_t o = 24;
  // A packet is a 16-byte header, with the stored length at its offset 8, and then the data: with
  // 50 bytes of data the packet at 24 is followed by one at 90.
  while (o + 16 <= s.size()) {
    at.push_back(o);
    o += 16 + le32(s, o + 8);
  }
  // A torn last packet or a wrong length leaves o off the end of the file. A bare 24-byte header
  // also gives an empty result, so callers that expect packets check for empty.
  if (o != s.size()) at.clear();
  return at;
}

bool have_tcpdump() { return access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0; }

int tcpdump_count(const std::string &p) {
  int st = 0;
  // One line per packet starts with its time; the hex dump lines are indented.
  std::string err = qxtest::run_capture("tcpdump -r '" + p + "' 2>&1 >/dev/null", &st);
  // tcpdump names the link type on stderr, which the redirections above keep while they drop the
  // packets. A failed run or another link type gives -1, which no expected count equals.
  if (st != 0 || err.find("link-type 147") == std::string::npos) return -1;
  // The status is left untested here: it is that of grep, which exits with 1 when it counts 0
  // lines.
  std::string out = qxtest::run_capture("tcpdump -r '" + p + "' 2>/dev/null | grep -c '^[0-9]'", &st);
  return atoi(out.c_str());
}

TEST(BsvfPcap, HeaderPacketsAppendAndCap) {
  pl_init();
  qxtest::TmpDir d;
  std::string p = d.file("a.pcap");
  EXPECT_EQ(bsvf_type_2_dlt(1), 147);
  EXPECT_EQ(bsvf_type_2_dlt(16), -1);
  // 99 is a type without a link type, so no capture is made and the path is free for the create
  // below.
  EXPECT_EQ(bsvf_pcap_create(p.c_str(), 99), nullptr);
  bsvf_pcap *c = bsvf_pcap_create(p.c_str(), 1);
  ASSERT_NE(c, nullptr);
  unsigned char rec[BSV_LOG_MAX];
  int n = bsv_log_pack(rec, 6, "t", "f.c", 3, "fn", "hello pcap");
  EXPECT_EQ(bsvf_pcap_write(c, rec, n), 0);
  EXPECT_EQ(bsvf_pcap_write(c, rec, 12), -1);  // too short: nothing written
  bsvf_pcap_flush(c);
  std::string s = slurp(p);
  // Little-endian magic, version 2.4, eight zero bytes for zone and accuracy, a snap length of
  // 65536 and link type 147 (0x93).
  const unsigned char head[] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x93, 0, 0, 0};
  // The first 12 bytes of a record are not stored as packet data, so a record of n bytes takes 16
  // + n - 12 in the file.
  ASSERT_EQ(s.size(), 24u + 16 + (size_t)n - 12);
  EXPECT_EQ(memcmp(s.data(), head, 24), 0);
  // The record's first four bytes become the seconds field of the packet header, in the same byte
  // order.
  EXPECT_EQ(le32(s, 24), (uint32_t)(rec[0] | rec[1] << 8 | rec[2] << 16 | (uint32_t)rec[3] << 24));
  EXPECT_EQ(le32(s, 32), (uint32_t)n - 12);
  EXPECT_EQ(memcmp(s.data() + 40, rec + 12, (size_t)n - 12), 0);
  bsvf_pcap_close(c);
  c = bsvf_pcap_append(p.c_str(), 1);
  ASSERT_NE(c, nullptr);
  bsvf_pcap_write(c, rec, n);
  bsvf_pcap_flush(c);
  s = slurp(p);
  EXPECT_EQ(s.size(), 24u + 2 * (16 + (size_t)n - 12));  // no second global header
  if (qxtest::have_or_fail(have_tcpdump(), "tcpdump")) {
    EXPECT_EQ(tcpdump_count(p), 2);
  }
  // Near a cap of 4096: whole packets from the first start at or past 2048.
  for (int i = 0; i < 100; i++) {
    n = bsv_log_pack(rec, 6, "t", "f.c", i, "fn", ("record " + std::to_string(i) + std::string(60, '.')).c_str());
    bsvf_pcap_write(c, rec, n);
    bsvf_pcap_set_fsize(c, 4096);
  }
  bsvf_pcap_flush(c);
  s = slurp(p);
  EXPECT_EQ(memcmp(s.data(), head, 24), 0);
  EXPECT_LT(s.size(), 4096u);
  // The slack of 200 bytes allows for the packet that lies across offset 2048 and is dropped
  // whole.
  EXPECT_GT(s.size(), 2048u - 200);
  std::vector<size_t> at = walk(s);
  ASSERT_FALSE(at.empty());
  // The cut drops from the front, so the newest record must still be there.
  EXPECT_NE(s.find("record 99."), std::string::npos);
  if (qxtest::have_or_fail(have_tcpdump(), "tcpdump")) {
    EXPECT_EQ(tcpdump_count(p), (int)at.size());
  }
  bsvf_pcap_close(c);
}

// Appending goes only after a header of ours: any other file (text, another
// link type, the other byte order, a stub) is named and left untouched. A
// cut capture keeps the file's mode.
TEST(BsvfPcap, AppendOnlyToOurCaptureAndCutKeepsTheMode) {
  pl_init();
  qxtest::TmpDir d;
  std::string own = d.file("own.pcap");
  bsvf_pcap *c = bsvf_pcap_create(own.c_str(), 1);
  ASSERT_NE(c, nullptr);
  bsvf_pcap_close(c);
  std::string ours = slurp(own);
  ASSERT_EQ(ours.size(), 24u);
  std::string other_link = ours, big = ours, other_ver = ours;
  other_link[20] = 1;  // Ethernet
  // The same header in big-endian order: well formed as pcap, yet packets in our byte order after
  // it would make it unreadable.
  const unsigned char be[] = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x93};
  big.assign((const char *)be, sizeof be);
  other_ver[6] = 3;
  // Each row spoils one thing. The text is longer than a header, so it must fail on its content,
  // while the stub of 10 bytes is too short to hold one.
  struct row {
    const char *name;
    std::string bytes;
  } rows[] = {{"text", std::string(3000, 'x') + "\n"}, {"link", other_link}, {"order", big},
              {"version", other_ver},                {"stub", ours.substr(0, 10)}};
  unsigned char rec[BSV_LOG_MAX];
  int n = bsv_log_pack(rec, 6, "t", "f.c", 3, "fn", "hello pcap");
  for (const row &r : rows) {
    std::string p = d.file(std::string(r.name) + ".pcap");
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the append opens it.
    std::ofstream(p, std::ios::binary) << r.bytes;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bsvf_pcap_append(p.c_str(), 1), nullptr) << r.name;
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_NE(e.find("pcap [" + p + "]: not a capture of link type 147"), std::string::npos) << r.name << ": " << e;
    EXPECT_TRUE(slurp(p) == r.bytes) << r.name;
  }
  // The logger's "a" mode over such a file: the output is refused, the file kept.
  log_outputs_init();
  bsvf_log_attach();
  log2_ctx *ctx = log2_ctx_new();
  ctx->shell_on = 0;
  log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, 4096, 0);
  // The mode has to be set before the open, which is where the file would be either kept or
  // replaced.
  log_file_set_mode(static_cast<log_file_target *>(ctx->file_target), "a");
  std::string txt = d.file("text.pcap");
  testing::internal::CaptureStderr();
  EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)txt.c_str(), 0), -1);
  testing::internal::GetCapturedStderr();
  log2_exit(ctx);
  // Compared after log2_exit, so that closing the context is also shown to write nothing into the
  // file.
  EXPECT_EQ(slurp(txt), rows[0].bytes);

  // Our own capture takes the packets, and its cut keeps mode 0644.
  chmod(own.c_str(), 0644);
  c = bsvf_pcap_append(own.c_str(), 1);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 100; i++) {
    bsvf_pcap_write(c, rec, n);
    bsvf_pcap_set_fsize(c, 4096);
  }
  bsvf_pcap_close(c);
  std::string s = slurp(own);
  EXPECT_LT(s.size(), 4096u);
  EXPECT_FALSE(walk(s).empty());
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (have_tcpdump()) {
    EXPECT_EQ(tcpdump_count(own), (int)walk(s).size());
  }
  // Written through a link: the cut happens in place, the link stays.
  std::string target = d.file("target.pcap"), link = d.file("via.pcap");
  // The target does not exist yet; the create below makes it through the dangling link.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  c = bsvf_pcap_create(link.c_str(), 1);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 100; i++) {
    bsvf_pcap_write(c, rec, n);
    bsvf_pcap_set_fsize(c, 4096);
  }
  bsvf_pcap_close(c);
  // lstat looks at the link itself, where stat would follow it and report the target.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  s = slurp(target);
  EXPECT_LT(s.size(), 4096u);
  EXPECT_GT(s.size(), 1500u);
  EXPECT_EQ(memcmp(s.data(), ours.data(), 24), 0);
  EXPECT_FALSE(walk(s).empty());
}

TEST(BsvfLog, PcapLogFileAndUdpStream) {
  pl_init();
  log_outputs_init();
  bsvf_log_attach();
  qxtest::TmpDir d;
  log2_ctx *ctx = log2_ctx_new();
  ctx->shell_on = 0;
  std::string p = d.file("run.pcap");
  ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (intptr_t)p.c_str(), 0), 0);
  log2_ioctl(ctx, LOG2_FILE_ENABLE, 1, 0);
  for (int i = 0; i < 5; i++) log2_printf(ctx, LOG2_INFO, "t", "x.c", i, "fn", "message %d\n", i);
  // Read while the log is still open: the messages must reach the file without a close.
  std::string s = slurp(p);
  EXPECT_EQ(walk(s).size(), 5u);
  EXPECT_NE(s.find("message 4\n"), std::string::npos);
  EXPECT_EQ(s.find("INFO"), std::string::npos);  // no text lines
  if (qxtest::have_or_fail(have_tcpdump(), "tcpdump")) {
    EXPECT_EQ(tcpdump_count(p), 5);
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one and getsockname tells which, for the
  // url.
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(log2_ioctl(ctx, LOG2_BSV_OPEN, (intptr_t)url.c_str(), 0), 0);
  log2_printf(ctx, LOG2_WARN | LOG2_BSV_NET, "t", "x.c", 9, "fn", "over the wire\n");
  pollfd pf = {fd, POLLIN, 0};
  // Waits at most 3 seconds, so a lost datagram fails the test and does not hang it in recv.
  ASSERT_EQ(poll(&pf, 1, 3000), 1);
  unsigned char pkt[2048];
  int n = (int)recv(fd, pkt, sizeof pkt, 0);
  close(fd);
  ASSERT_EQ(bsv_parse_net_type(pkt, n), 5);
  bsv_session ss;
  // Two layers come off in turn: the session around the datagram's payload, then the log record
  // inside it.
  ASSERT_EQ(bsv_net_unpack_session(pkt, n, nullptr, &ss), 0);
  bsv_log_fields f;
  ASSERT_EQ(bsv_log_unpack(ss.data, ss.data_len, nullptr, &f), 0);
  EXPECT_STREQ(f.msg, "over the wire\n");
  // LOG2_BSV_NET was joined to the level in the call but does not show in the record's level.
  EXPECT_EQ(f.level, 4);
  log2_exit(ctx);
  // The sink call takes no context, so it is cleared apart from log2_exit and later tests start
  // without it.
  log2_set_bsv_sink(nullptr);
}

}  // namespace
