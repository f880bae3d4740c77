// Logger configuration: names, tag texts, controls, [log] keys and the start
// order of the tool with a qxdd.ini beside the executable.
#include "liblog/log2_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "support/tmp_dir.h"
#include "support/tool_run.h"
#include "support/skip.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// ---- a stand-in for the tool's start-up, run from a copy of this program --

struct tool_mode {
  tool_mode() {
    const char *m = getenv("QX_CONF_TEST_TOOL");
    if (!m) return;
    pl_init();
    log2_set_level_str(NULL, "dbg");
    log2_set_flags_str(NULL, "time|tid|func");
    log2_init_exe_dir("qxdd.ini");
    const char *lv = getenv("QX_CONF_TEST_LEVEL");
    if (lv) log2_ioctl_str(NULL, LOG2_SET_LEVEL_STR, lv);
    LOG2_PRINTF(LOG2_DBG, "t", "debug-line\n");
    LOG2_PRINTF(LOG2_WARN, "t", "warn-line\n");
    if (strcmp(m, "crit") == 0) LOG2_PRINTF(LOG2_CRIT, "t", "dd_open error\n");
    LOG2_PRINTF(LOG2_WARN, "t", "after-crit\n");
    _exit(0);
  }
} g_tool_mode;

struct tool_result {
  int status;
  std::string err;
};

tool_result run_tool(const std::string &ini, const char *mode, const char *level) {
  qxtest::TmpDir d;
  std::string exe = d.file("qxdd_conf_tool");
  std::filesystem::copy_file("/proc/self/exe", exe);
  chmod(exe.c_str(), 0755);
  std::ofstream(d.file("qxdd.ini")) << ini;
  std::string cmd = "QX_CONF_TEST_TOOL=" + std::string(mode) + " ";
  if (level) cmd += "QX_CONF_TEST_LEVEL=" + std::string(level) + " ";
  cmd += exe + " 2>&1";
  int st = 0;
  std::string out = qxtest::run_capture(cmd, &st);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// ---- fake output controls ---------------------------------------------------

struct fake_out {
  std::vector<std::string> calls;
  std::string dir, pattern;
} g_out;

int f_open(log2_ctx *, const char *n) { return g_out.calls.push_back(std::string("open ") + n), 0; }
int f_dir(log2_ctx *, const char *d) {
  g_out.dir = d;
  return g_out.calls.push_back(std::string("dir ") + d), 0;
}
int f_mode(log2_ctx *, const char *m) { return g_out.calls.push_back(std::string("mode ") + m), 0; }
int f_size(log2_ctx *, int b) { return g_out.calls.push_back("size " + std::to_string(b)), 0; }
int f_key(log2_ctx *, const char *k) { return g_out.calls.push_back(std::string("key ") + k), 0; }
const char *f_get_dir(log2_ctx *) { return g_out.dir.c_str(); }
const char *f_get_pattern(log2_ctx *) { return g_out.pattern.c_str(); }
const char *f_path(log2_ctx *) { return "/var/log/a b.log"; }
int f_bsv(log2_ctx *, const char *u) { return g_out.calls.push_back(std::string("bsv ") + u), 0; }
int f_sys(log2_ctx *, const char *u) { return g_out.calls.push_back(std::string("syslog ") + u), 0; }
const log2_out_ctl kFake = {f_open, f_dir, f_mode, f_size, f_key, f_path, f_get_dir, f_get_pattern,
                            nullptr, nullptr, f_bsv, nullptr, f_sys, nullptr};

class Log2Conf : public testing::Test {
 protected:
  void SetUp() override {
    g_out = fake_out();
    log2_set_out_ctl(&kFake);
  }
  void TearDown() override { log2_set_out_ctl(nullptr); }
};

TEST_F(Log2Conf, TagTexts) {
  struct row {
    const char *text;
    int bits;
  } rows[] = {{"", 0x20},          {"no_colour|tid", 0x01}, {"time|tid|func", 0x27}, {"time|time_ms", 0x60},
              {"time_ms|time", 0x62}, {"file", 0x38},        {"||tid||", 0x21},       {"tid_name", 0xa0}};
  for (const row &r : rows) EXPECT_EQ(log_flags_2_int(r.text), r.bits) << r.text;
  CaptureStderr();
  EXPECT_EQ(log_flags_2_int("tid|bogus"), 0x21);
  EXPECT_EQ(GetCapturedStderr(), "Invalid tags: [bogus]\n");
}

TEST_F(Log2Conf, LevelNames) {
  EXPECT_EQ(log_level_2_int("warn"), 4);
  EXPECT_EQ(log_level_2_int(nullptr), -1);
  CaptureStderr();
  EXPECT_EQ(log_level_2_int("debug"), -1);
  EXPECT_EQ(log_prefix_2_int("dbg"), -1);
  EXPECT_EQ(GetCapturedStderr(), "error: invalid level [debug]\nerror: invalid prefix [dbg]\n");
  EXPECT_EQ(log_prefix_2_int("ERROR"), 3);
  EXPECT_STREQ(log_level_2_str(2), "crit");
  EXPECT_STREQ(log_prefix_2_str(7), "DEBUG");
  EXPECT_STREQ(log_level_2_syslog_str(5), "warning");
  EXPECT_STREQ(log_level_2_str(9), "unkown(9)");
  EXPECT_STREQ(log2_level_names_str(), "verb|dbg|info|noti|warn|err|crit");
  EXPECT_STREQ(log2_level_help_str(),
               "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
}

TEST_F(Log2Conf, Controls) {
  log2_ctx *ctx = log2_ctx_new();
  int lv = 77;
  EXPECT_EQ(log2_ioctl(ctx, LOG2_GET_LEVEL, (intptr_t)&lv, 2), -1);
  EXPECT_EQ(lv, 77);
  EXPECT_EQ(log2_ioctl(ctx, LOG2_GET_LEVEL, (intptr_t)&lv, 4), 0);
  EXPECT_EQ(lv, 7);
  CaptureStderr();
  EXPECT_EQ(log2_ioctl(ctx, 99, 0, 0), -1);
  EXPECT_EQ(log2_set_level_str(ctx, "nope"), -1);
  EXPECT_EQ(log2_get_level(ctx), 7);
  EXPECT_EQ(log2_ioctl_str(ctx, LOG2_SET_LEVEL_STR, "nope"), 0);
  EXPECT_EQ(log2_get_level(ctx), -1);
  GetCapturedStderr();
  EXPECT_EQ(log2_set_level_str(ctx, "err"), 0);
  EXPECT_EQ(ctx->shell_level, 3);
  EXPECT_STREQ(log2_get_level_name(ctx), "err");
  EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, 100, 0), 0);
  EXPECT_EQ(log2_ioctl(ctx, LOG2_SHELL_ENABLE, 0x100, 0), 0);
  EXPECT_EQ(ctx->shell_on, 0);  // low byte
  EXPECT_EQ(g_out.calls, std::vector<std::string>{"size 1024"});
  char *info = log2_get_info_str(ctx);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(info).find("log_level=err\nlog_shell_enale_out=0\n"), std::string::npos) << info;
  EXPECT_NE(std::string(info).find("log_file_name='/var/log/a b.log'\n"), std::string::npos) << info;
  free(info);
  log2_exit(ctx);
}

TEST_F(Log2Conf, IniKeysInOrder) {
  log2_init_str(nullptr, nullptr);  // settles the global context
  CaptureStderr();
  log2_ctx *ctx = log2_init_str(
      "[log]\nlevel=warn\nflags=no_colour|tid\nsyslog=udp://127.0.0.1:514\nbsvlog=udp://127.0.0.1:9\n"
      "file_dir=/tmp\nfile_mode=a\nfile=x.log\nkey=secret\nfile_size=4k\n[log_two]\nlevel=err\nfile_mode=x\n"
      "file_size=1k\n",
      nullptr);
  GetCapturedStderr();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(log2_get_level(ctx), 4);
  EXPECT_EQ(ctx->fields, 0x01);
  EXPECT_EQ(ctx->syslog_on, 1);
  EXPECT_EQ(ctx->file_on, 1);
  std::vector<std::string> want = {"syslog udp://127.0.0.1:514", "bsv udp://127.0.0.1:9", "dir /tmp", "mode a",
                                   "open x.log", "key secret", "size 4096"};
  EXPECT_EQ(g_out.calls, want);
  g_out.calls.clear();
  log2_diag_set(1);
  CaptureStderr();
  log2_ctx *two = log2_init_str("[log_two]\nlevel=dbg\nfile_mode=x\nfile_size=1k\nkey=hidden\n", "two");
  std::string err = GetCapturedStderr();
  log2_diag_set(0);
  EXPECT_NE(err.find("mode x err\n"), std::string::npos);
  EXPECT_NE(err.find("log2_ioctl log.file_size=1024 (must>=2048 error)"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);  // the key is never shown
  EXPECT_EQ(log2_get_level(two), 7);
  EXPECT_EQ(g_out.calls, std::vector<std::string>{"key hidden"});
  if (two != log2_ctx_get(nullptr)) log2_exit(two);
  if (ctx != log2_ctx_get(nullptr)) log2_exit(ctx);
}

// The set-up lines of QX_LOG_DBG show the output targets in their hidden
// form; the outputs themselves get the whole URL.
TEST_F(Log2Conf, DebugLinesHideTargetPasswords) {
  log2_init_str(nullptr, nullptr);
  log2_diag_set(1);
  CaptureStderr();
  log2_ctx *ctx = log2_init_str(
      "[log_pw]\nsyslog=udp://user:s3cretpw@127.0.0.1:514\nbsvlog=udp://bob:hunter2@127.0.0.1:9\n", "pw");
  std::string err = GetCapturedStderr();
  log2_diag_set(0);
  EXPECT_NE(err.find("log.syslog=udp://user:pwd@host:port/\n"), std::string::npos) << err;
  EXPECT_NE(err.find("log.bsvlog=udp://user:pwd@host:port/\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cretpw"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  std::vector<std::string> want = {"syslog udp://user:s3cretpw@127.0.0.1:514", "bsv udp://bob:hunter2@127.0.0.1:9"};
  EXPECT_EQ(g_out.calls, want);
  if (ctx != log2_ctx_get(nullptr)) log2_exit(ctx);
}

TEST_F(Log2Conf, ContextChoice) {
  log2_ctx *g = log2_ctx_get(nullptr);
  log2_ctx *first = log2_init_str("[log]\n", nullptr);
  log2_ctx *second = log2_init_str("[log]\n", nullptr);
  log2_ctx *third = log2_init_str("[log]\n", nullptr);
  EXPECT_EQ(first, g);
  EXPECT_NE(second, g);
  EXPECT_EQ(third, g);
  // An unloadable file leaves the context alone.
  int level = log2_get_level(g);
  log2_ctx *x = log2_init("/nonexistent/qxdd.ini", nullptr);
  EXPECT_NE(x, nullptr);
  EXPECT_EQ(log2_get_level(g), level);
  if (x != g) log2_exit(x);
  log2_exit(second);
}

TEST_F(Log2Conf, OldFileRemoval) {
  qxtest::TmpDir d;
  for (int i = 0; i < 5; i++) std::ofstream(d.file("app_2026120" + std::to_string(i) + ".log")) << i;
  std::ofstream(d.file("other.txt")) << "x";
  g_out.dir = d.path();
  g_out.pattern = "app_?*.log";
  log2_ctx *ctx = log2_ctx_new();
  EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_MAX_NUM, 3, 0), 0);
  int n = 0;
  for (auto &e : std::filesystem::directory_iterator(d.path())) n += e.path().extension() == ".log";
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(std::filesystem::exists(d.file("app_20261200.log")));
  // Names made only of variables would match every file: refused.
  for (const char *p : {"?*", "?*.log", "?*.?*"}) {
    g_out.pattern = p;
    CaptureStderr();
    log2_ioctl(ctx, LOG2_FILE_MAX_NUM, 2, 0);
    EXPECT_NE(GetCapturedStderr().find("has no fixed part"), std::string::npos) << p;
  }
  EXPECT_TRUE(std::filesystem::exists(d.file("other.txt")));
  n = 0;
  for (auto &e : std::filesystem::directory_iterator(d.path())) n += e.path().extension() == ".log";
  EXPECT_EQ(n, 3);
  log2_exit(ctx);
}

TEST(Log2ConfStart, QxLogLevelAppliesAtStart) {
  setenv("QX_LOG_LEVEL", "warn", 1);
  pl_init();
  EXPECT_EQ(log2_get_level(nullptr), 4);
  unsetenv("QX_LOG_LEVEL");
}

TEST(Log2ConfTool, IniLevelAndOperandOverride) {
  tool_result r = run_tool("[log]\nlevel=warn\n", "plain", nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("debug-line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warn-line"), std::string::npos) << r.err;
  r = run_tool("[log]\nlevel=warn\n", "plain", "dbg");
  EXPECT_NE(r.err.find("debug-line"), std::string::npos) << r.err;
}

TEST(Log2ConfTool, CritEndsTheProcessWhateverTheLevel) {
  for (const char *ini : {"[log]\nlevel=debug\n", "[log]\nlevel=crit\n", "[log]\n"}) {
    tool_result r = run_tool(ini, "crit", nullptr);
    EXPECT_EQ(r.status, 1) << ini << r.err;
    EXPECT_NE(r.err.find("dd_open error"), std::string::npos) << ini << r.err;
    EXPECT_EQ(r.err.find("after-crit"), std::string::npos) << ini;
  }
  tool_result r = run_tool("[log]\n", "crit", "bogus");
  EXPECT_EQ(r.status, 1) << r.err;
}

// The tool itself, copied beside a qxdd.ini: the file's level holds back the
// debug lines, the level operand brings them back.
TEST(Log2ConfTool, RealToolReadsQxddIni) {
  std::string tool = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
  if (access(tool.c_str(), X_OK) != 0) QX_SKIP() << "no tool build at " << tool;
  qxtest::TmpDir d;
  std::filesystem::copy_file(tool, d.file("qxdd"));
  chmod(d.file("qxdd").c_str(), 0755);
  std::ofstream(d.file("in")) << "data\n";
  std::ofstream(d.file("qxdd.ini")) << "[log]\nlevel=warn\n";
  std::string base = "cd " + d.path() + " && QX_SH_DBG=1 ./qxdd if=in of=out";
  int st = 0;
  std::string out = qxtest::run_capture(base + " 2>&1", &st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_EQ(out.find("bd_open2s():"), std::string::npos) << out;
  out = qxtest::run_capture(base + " level=dbg 2>&1", &st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_NE(out.find("bd_open2s():"), std::string::npos) << out;
}

}  // namespace
