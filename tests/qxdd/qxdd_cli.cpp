// The qxdd executable: version, usage, crit messages and exit statuses.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/tmp_dir.h"
#include "support/test_data.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

struct run_out {
  int status;
  std::string out, err;
};

run_out run(const std::string &args) {
  run_out r;
  qxtest::temp_file errf("qxdd_err");
  int st = 0;
  r.out = qxtest::run_capture("QX_SH_DBG= " + kQxdd + " " + args + " 2>" + errf.path(), &st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = qxtest::run_capture("cat " + errf.path());
  return r;
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) v.push_back(l);
  return v;
}

TEST(QxddCli, VersionAlone) {
  run_out r = run("-v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.7.7.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(QxddCli, UsageOnBadArguments) {
  for (const char *args : {"abc", "x=1", "-v bs=1", "cool_down=30", "diff_mode=x"}) {
    SCOPED_TRACE(args);
    run_out r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> l = lines(r.err);
    ASSERT_EQ(l.size(), 56u);
    EXPECT_EQ(l[0], "qxdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "usage: qxdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]");
    for (size_t i = 6; i < 53; i++) EXPECT_EQ(l[i].substr(0, 1), "\t") << i + 1;
    EXPECT_EQ(l[40], "\tbs_count=[1-4096] The number of hash blocks is cal each time");
    EXPECT_EQ(l[45], "\tdiff_max_count=[1-8192] Record the maximum number of different positions");
    EXPECT_EQ(l[53], "");
    EXPECT_EQ(l[54], "");
    EXPECT_EQ(l[55], "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T");
  }
}

TEST(QxddCli, CritMessages) {
  run_out r = run("status=fast");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: invalid arg [fast] in [status]\n"), std::string::npos) << r.err;
  for (const char *bs : {"bs=2G", "bs=4G"}) {
    r = run(bs);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("block sizes are 1 to 2147483647 bytes"), std::string::npos) << r.err;
  }
}

TEST(QxddCli, DoubleDashSkippedAndCopyRuns) {
  qxtest::temp_file in("qxdd_in"), out("qxdd_out");
  std::vector<uint8_t> data = qxtest::pattern(300000, 7);
  ASSERT_TRUE(in.write(data.data(), data.size()));
  run_out r = run("-- if=" + in.path() + " -- of=" + out.path() + " bs=64k");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4+1 records in\n4+1 records out\n"), std::string::npos) << r.err;
  int st = 0;
  qxtest::run_capture("cmp -s " + in.path() + " " + out.path(), &st);
  EXPECT_EQ(st, 0);
}

TEST(QxddCli, IniBesideTheExecutableAndLevelOperand) {
  qxtest::TmpDir tmp;
  const std::string &d = tmp.path();
  int st = 0;
  qxtest::run_capture("cp " + kQxdd + " " + d + "/qxdd && printf '[log]\\nlevel=err\\n' > " + d + "/qxdd.ini", &st);
  ASSERT_EQ(st, 0);
  std::string base = "QX_SH_DBG=1 " + d + "/qxdd if=/dev/null of=/dev/null ";
  // The INI's level hides the debug lines; a level operand wins over it.
  std::string quiet = qxtest::run_capture(base + "2>&1", &st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(quiet.find("<== ret=0"), std::string::npos) << quiet;
  std::string loud = qxtest::run_capture(base + "level=dbg 2>&1", &st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(loud.find("<== ret=0"), std::string::npos) << loud;
  // Without QX_SH_DBG the console shows errors only.
  std::string plain = qxtest::run_capture(d + "/qxdd if=/dev/null of=/dev/null level=dbg 2>&1", &st);
  EXPECT_EQ(plain.find("<== ret=0"), std::string::npos) << plain;
}

TEST(QxddCli, SignalsReachTheEngine) {
  qxtest::temp_file errf("qxdd_sig");
  int st = 0;
  std::string cmd = "QX_SH_DBG= " + kQxdd + " if=/dev/zero of=/dev/null bs=64k iflag=file oflag=file 2>" +
                    errf.path() + " & p=$!; sleep 0.3; kill -USR1 $p; sleep 0.3; kill -TERM $p; wait $p";
  qxtest::run_capture(cmd, &st);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 8);
  std::string err = qxtest::run_capture("cat " + errf.path());
  // USR1 printed a summary while the copy went on, the stop printed the last.
  size_t first = err.find("records in");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("records in", first + 1), std::string::npos) << err;

  cmd = "QX_SH_DBG= " + kQxdd + " if=/dev/zero of=/dev/null bs=64k iflag=file oflag=file 2>" + errf.path() +
        " & p=$!; sleep 0.3; kill -SEGV $p; wait $p";
  qxtest::run_capture(cmd, &st);
  EXPECT_EQ(WEXITSTATUS(st), 254);
  err = qxtest::run_capture("cat " + errf.path());
  EXPECT_NE(err.find("signo=11 [SIGSEGV]\nInfo: os=linux app_arch=x86 app_ver=1.7.7.0\n"), std::string::npos)
      << err;
}

}  // namespace
