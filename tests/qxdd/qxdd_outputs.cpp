// What the tool does to outputs that already exist, side by side with GNU dd,
// and the names it must refuse without touching any file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_data.h"
#include "support/tmp_dir.h"
#include "support/tool_run.h"
#include "support/skip.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

struct run_out {
  int status;
  std::string out, err;
};

// Runs a shell command line in dir; status, standard output and error.
run_out run_sh(const std::string &dir, const std::string &cmd) {
  run_out r;
  std::string errf = dir + "/.stderr";
  int st = 0;
  r.out = qxtest::run_capture("cd '" + dir + "' && { export QX_SH_DBG=; " + cmd + "; } 2>'" + errf + "'", &st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = qxtest::run_capture("cat '" + errf + "'");
  return r;
}

run_out qxdd(const std::string &dir, const std::string &args) { return run_sh(dir, kQxdd + " " + args); }

std::string records(const std::string &err) {
  std::string out;
  std::stringstream ss(err);
  std::string l;
  while (std::getline(ss, l)) {
    // A coloured line before it leaves its colour reset at the start.
    for (size_t e; (e = l.find("\033[")) != std::string::npos;) l.erase(e, l.find('m', e) - e + 1);
    if (l.find(" records in") != std::string::npos || l.find(" records out") != std::string::npos) out += l + "\n";
  }
  return out;
}

std::string sha256(const std::string &path) {
  if (access(path.c_str(), F_OK) != 0) return "missing";
  return qxtest::run_capture("sha256sum < '" + path + "'").substr(0, 64);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// Each case runs qxdd and GNU dd with the same operands on the same input and
// on copies of the same existing output: equal outputs, records lines and
// statuses.
TEST(QxddOutputs, ExistingOutputAsGnuDd) {
  if (!qxtest::have_tool("dd")) QX_SKIP() << "no GNU dd";
  qxtest::TmpDir d;
  const std::string dir = d.path();
  struct tcase {
    const char *name;
    size_t in_size;
    const char *args;
  } cases[] = {
      {"seek-trunc", 700, "bs=512 seek=3"},
      {"seek-notrunc", 700, "bs=512 seek=3 conv=notrunc"},
      {"seek-past-end", 700, "bs=512 seek=20"},
      {"seek-past-end-notrunc", 700, "bs=512 seek=20 conv=notrunc"},
      {"seek-bytes", 700, "bs=512 seek=1000 oflag=seek_bytes"},
      {"skip-past-end", 3000, "bs=512 skip=10"},
      {"skip-past-end-notrunc", 3000, "bs=512 skip=10 conv=notrunc"},
      {"skip-inside", 3000, "bs=512 skip=5"},
      {"plain-trunc", 700, "bs=512"},
      {"odirect-tail", 1000000, "bs=64k oflag=direct"},
      {"idirect-tail", 1000000, "bs=64k iflag=direct"},
      {"both-direct-tail", 5000, "bs=4096 iflag=direct oflag=direct"},
      {"odirect-seek", 1000, "bs=512 seek=3 oflag=direct"},
      {"odirect-notrunc", 1000, "bs=512 seek=2 oflag=direct conv=notrunc"},
      {"idirect-skip", 5000, "bs=512 skip=3 iflag=direct"},
  };
  const auto pre = qxtest::pattern(3000, 7);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir + "/" + c.name + ".in", ours = dir + "/" + c.name + ".ours",
                theirs = dir + "/" + c.name + ".dd";
    qxtest::write_file(in, qxtest::pattern(c.in_size, (uint32_t)c.in_size));
    qxtest::write_file(ours, pre);
    qxtest::write_file(theirs, pre);
    run_out q = qxdd(dir, "if=" + in + " of=" + ours + " " + c.args);
    run_out g = run_sh(dir, "dd if=" + in + " of=" + theirs + " " + c.args);
    EXPECT_EQ(q.status, g.status) << q.err << "\n---\n" << g.err;
    EXPECT_EQ(qxtest::read_file(ours), qxtest::read_file(theirs));
    EXPECT_EQ(records(q.err), records(g.err)) << q.err;
  }
}

// A name whose '?' or '#' carries no key=value option, or whose scheme no
// driver reads, is refused before any file is created or changed.
TEST(QxddOutputs, RefusedNamesTouchNothing) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  qxtest::write_file(dir + "/in", qxtest::pattern(4096, 3));
  const auto pre = qxtest::pattern(3000, 9);
  struct tcase {
    std::string name;                // as typed after of= (and if= for schemes)
    std::vector<std::string> files;  // existing files that must stay as they were
    std::string never;               // a file that must not appear
  } cases[] = {
      {"backup?old", {"backup"}, "backup?old"},
      {"o?", {"o"}, "o?"},
      {"a?b.img", {"a"}, "b.img"},
      {"raw.img?wcache", {"raw.img"}, "raw.img?wcache"},
      {"x?sector_off=0&bare", {"x"}, ""},
      {"h#frag", {"h"}, "h#frag"},
      {"gopher://127.0.0.1" + dir + "/g/x", {}, "g"},
      {"dev://nosuchdev" + dir + "/dv", {}, "dv"},
  };
  for (const auto &c : cases)
    for (const auto &f : c.files) qxtest::write_file(dir + "/" + f, pre);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before;
    for (const auto &f : c.files) before.push_back(sha256(dir + "/" + f));
    bool scheme = c.name.find("://") != std::string::npos;
    for (std::string ops : {"if=in 'of=" + c.name + "'", "'if=" + c.name + "' of=/dev/null"}) {
      if (!scheme && ops[0] == '\'') continue;
      run_out r = qxdd(dir, ops);
      EXPECT_EQ(r.status, 1) << ops << "\n" << r.err;
      EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
    }
    for (size_t i = 0; i < c.files.size(); i++) EXPECT_EQ(sha256(dir + "/" + c.files[i]), before[i]) << c.files[i];
    if (!c.never.empty()) {
      EXPECT_FALSE(exists(dir + "/" + c.never));
    }
  }
  // The user's own options stay as typed: an option the engine also adds
  // (sector_size) keeps the user's value, and a name with options works.
  run_out ok = qxdd(dir, "if=in 'of=good?sector_size=4096'");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(qxtest::read_file(dir + "/good"), qxtest::pattern(4096, 3));
  EXPECT_NE(ok.err.find("sector_size: 4096"), std::string::npos) << ok.err;
}

// A sync needs an input of known size, and only a pass that read all of it
// cuts the output to the input's length.
TEST(QxddOutputs, SyncRefusalsAndTruncation) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  const auto in = qxtest::pattern(300000, 21);
  qxtest::write_file(dir + "/s.in", in);
  const std::string small = " mbs=64k bs=64k bs_count=1";
  for (const char *src : {"< s.in", "if=/dev/zero", "if=/dev/stdin < s.in"}) {
    SCOPED_TRACE(src);
    qxtest::write_file(dir + "/s.out", in);
    run_out r = qxdd(dir, std::string("of=s.out sync_mode=auto ") + src);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("is unknown"), std::string::npos) << r.err;
    EXPECT_EQ(qxtest::read_file(dir + "/s.out"), in);
  }
  {
    // A longer output that differs: count=1 syncs the first step only and
    // keeps the length; the whole pass makes it equal to the input.
    auto longer = qxtest::pattern(400000, 22);
    qxtest::write_file(dir + "/s.out", longer);
    run_out r = qxdd(dir, "if=s.in of=s.out sync_mode=auto count=1" + small);
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = qxtest::read_file(dir + "/s.out");
    ASSERT_EQ(got.size(), longer.size());
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 65536, got.begin()));
    EXPECT_TRUE(std::equal(longer.begin() + 65536, longer.end(), got.begin() + 65536));
    r = qxdd(dir, "if=s.in of=s.out sync_mode=auto" + small);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qxtest::read_file(dir + "/s.out"), in);
  }
  {
    // diff_mode compares nothing against a pipe, so it is refused too.
    qxtest::write_file(dir + "/s.out", in);
    run_out r = qxdd(dir, "of=s.out diff_mode=bs < s.in");
    EXPECT_EQ(r.status, 1) << r.err;
  }
}

// Counts times units past the largest offset, and numeric name options that
// do not fit, are refused with status 1 before anything is written.
TEST(QxddOutputs, OverflowingOffsetsRefused) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  const auto in = qxtest::pattern(1 << 20, 31);
  const auto pre = qxtest::pattern(3000, 32);
  qxtest::write_file(dir + "/disk", in);
  const char *cases[] = {
      "if=disk of=out seek=17592186044417 bs=1M conv=notrunc",
      "if=disk of=out seek=17592186044417 bs=1M",
      "if=disk of=out skip=17592186044417 bs=1M",
      "if=/dev/zero of=out count=99999999999999 bs=1M",
      "if=disk of=out seek=9223372036854775807 oflag=seek_bytes",
      "'if=disk?sector_off=36028797018963969' of=out",
      "'if=disk?sector_off=99999999999999999999' of=out",
      "'if=disk?vol_idx=99999999999' of=out",
      "if=disk 'of=out?sector_off=36028797018963969' conv=notrunc",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    qxtest::write_file(dir + "/out", pre);
    run_out r = qxdd(dir, c);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(qxtest::read_file(dir + "/out"), pre);
  }
}

// With the copied data on standard output, the status digests go to
// standard error instead of into the data.
TEST(QxddOutputs, DigestsStayOutOfDataOnStdout) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  const auto in = qxtest::pattern(5000, 41);
  qxtest::write_file(dir + "/in", in);
  std::string md5 = qxtest::run_capture("md5sum < '" + dir + "/in'").substr(0, 32);
  std::string sha1 = qxtest::run_capture("sha1sum < '" + dir + "/in'").substr(0, 40);
  for (const char *of : {"", "of=/dev/stdout", "of=/dev/fd/1"}) {
    SCOPED_TRACE(of);
    run_out r = qxdd(dir, std::string("if=in bs=1k status=md5 ") + of + " > so.out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qxtest::read_file(dir + "/so.out"), in);
    EXPECT_NE(r.err.find("MD5: " + md5), std::string::npos) << r.err;
    r = qxdd(dir, std::string("if=in bs=1k status=sha1 ") + of + " | cat > so.out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qxtest::read_file(dir + "/so.out"), in);
    EXPECT_NE(r.err.find("SHA1: " + sha1), std::string::npos) << r.err;
  }
  // A named output file leaves standard output to the digests.
  run_out r = qxdd(dir, "if=in of=x bs=1k status=md5");
  EXPECT_NE(r.out.find("MD5: " + md5), std::string::npos) << r.out;
}

// Descriptors that cannot seek (FIFOs by path, /dev/fd of a pipe) are read
// and written in order as streams of unknown size, in every mode.
TEST(QxddOutputs, PipesByPath) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  const auto data = qxtest::pattern(1000000, 51);
  qxtest::write_file(dir + "/data", data);
  ASSERT_EQ(mkfifo((dir + "/ff").c_str(), 0600), 0);
  std::string md5 = qxtest::run_capture("md5sum < '" + dir + "/data'").substr(0, 32);
  const std::string feed = "(cat data > ff &) && ";
  run_out r = run_sh(dir, feed + kQxdd + " if=ff of=x bs=64k");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qxtest::read_file(dir + "/x"), data);
  // skip= on a stream reads and drops what lies before it, as GNU dd does.
  r = run_sh(dir, feed + kQxdd + " if=ff of=x bs=1000 skip=10");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qxtest::read_file(dir + "/x"), std::vector<uint8_t>(data.begin() + 10000, data.end()));
  for (const char *mode : {"hash_mode=md5", "hash_mode=md5 conv=cal_one_task"}) {
    SCOPED_TRACE(mode);
    r = run_sh(dir, feed + kQxdd + " if=ff " + mode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MD5: " + md5), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("1000000 bytes"), std::string::npos) << r.err;
  }
  r = run_sh(dir, "bash -c '" + kQxdd + " if=<(cat data) hash_mode=md5'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MD5: " + md5), std::string::npos) << r.out << r.err;
  r = run_sh(dir, feed + kQxdd + " if=ff bcount_mode=u8");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1000000 bytes"), std::string::npos) << r.err;
  r = run_sh(dir, "bash -o pipefail -c '" + kQxdd + " if=data of=/dev/fd/1 | cat > y'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qxtest::read_file(dir + "/y"), data);
  // A stream cannot go back, nor be written at an offset.
  r = run_sh(dir, "bash -o pipefail -c '" + kQxdd + " if=data of=/dev/fd/1 seek=1 | cat > y'");
  EXPECT_NE(r.status, 0) << r.err;
}

// A script tells a usage error (1) from a read (3) and a write failure (4),
// also on local files, whose failures are never retried.
TEST(QxddOutputs, ExitStatusTellsReadFromWrite) {
  qxtest::TmpDir d;
  const std::string dir = d.path();
  qxtest::write_file(dir + "/in", qxtest::pattern(5000, 61));
  ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0700), 0);
  struct {
    const char *args;
    int status;
  } cases[] = {
      {"if=in of=/dev/full", 4},
      {"if=in of=/dev/full bs=1k", 4},
      {"if=adir of=out", 3},
      {"if=adir hash_mode=md5", 3},
      {"if=adir bcount_mode=u8", 3},
      {"if=in of=out bs=0", 1},
      {"if=nosuchfile of=out", 1},
      {"if=in of=out", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    run_out r = qxdd(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}
