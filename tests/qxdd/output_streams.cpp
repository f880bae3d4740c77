// What the tool writes, byte for byte, with standard output and standard
// error as files, pipes and terminals, with and without NO_COLOR: colour
// escapes only on a terminal, never a carriage return in a file or a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/pty.h"
#include "support/skip.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

enum class kind { file, pipe, pty };
const char *kind_name(kind k) { return k == kind::file ? "file" : k == kind::pipe ? "pipe" : "terminal"; }

// One standard stream of the child.
class sink {
 public:
  sink(kind k, const std::string &path) : k_(k), path_(path) {
    if (k == kind::file) {
      child_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (k == kind::pipe) {
      int fds[2];
      if (pipe(fds) == 0) {
        read_fd_ = fds[0];
        child_fd_ = fds[1];
      }
    } else {
      pty_ = std::make_unique<qxtest::Pty>();
      if (pty_->ok()) child_fd_ = pty_->slave();
    }
  }
  ~sink() {
    if (read_fd_ >= 0) close(read_fd_);
    if (k_ != kind::pty && child_fd_ >= 0) close(child_fd_);
  }
  bool ok() const { return child_fd_ >= 0; }
  int child_fd() const { return child_fd_; }
  // In the parent after the fork: only the child holds the writing side.
  void parent_side() {
    if (k_ == kind::pty) {
      pty_->close_slave();
    } else if (child_fd_ >= 0) {
      close(child_fd_);
    }
    child_fd_ = -1;
  }
  // Everything the child wrote (it has ended; the texts are short).
  std::string text() {
    if (k_ == kind::pty) return pty_->drain();
    if (k_ == kind::file) return qxtest::run_capture("cat '" + path_ + "'");
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(read_fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  kind k_;
  std::string path_;
  int child_fd_ = -1, read_fd_ = -1;
  std::unique_ptr<qxtest::Pty> pty_;
};

struct result {
  int status = -1;
  std::string out, err;
};

result run(const std::vector<std::string> &args, kind out_k, kind err_k, bool no_color, const std::string &dir) {
  result r;
  sink out(out_k, dir + "/out"), err(err_k, dir + "/err");
  if (!out.ok() || !err.ok()) return r;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out.child_fd(), 1);
    dup2(err.child_fd(), 2);
    if (no_color)
      setenv("NO_COLOR", "1", 1);
    else
      unsetenv("NO_COLOR");
    setenv("QX_SCAN_SITE", "https://scan.example", 1);
    std::vector<char *> argv{const_cast<char *>(kQxdd.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kQxdd.c_str(), argv.data());
    _exit(127);
  }
  out.parent_side();
  err.parent_side();
  // Pipes are read before the wait: a child never blocks on a full pipe
  // with texts this short, and the reads end when it exits.
  if (out_k == kind::pipe) r.out = out.text();
  if (err_k == kind::pipe) r.err = err.text();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (out_k != kind::pipe) r.out = out.text();
  if (err_k != kind::pipe) r.err = err.text();
  return r;
}

// The one part that changes from run to run: the elapsed time and the rate
// of the closing line.
std::string fixed_clock(const std::string &s) {
  static const std::regex kTimes("\\[[0-9]+\\.[0-9]{3} seconds?\\], [0-9]+(\\.[0-9]+)?[KMG]?B/S\n");
  return std::regex_replace(s, kTimes, "[TIME], RATE\n");
}

std::string digest(const char *tool, const std::string &path) {
  std::string s = qxtest::run_capture(std::string(tool) + " '" + path + "'");
  return s.substr(0, s.find(' '));
}

class OutputStreams : public testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.file("src");
    qxtest::write_file(src_, qxtest::pattern(100000, 24));
  }
  qxtest::TmpDir dir_;
  std::string src_;
};

TEST_F(OutputStreams, DigestsAndSummaryByteForByte) {
  qxtest::Pty probe;
  if (!probe.ok()) QX_SKIP() << "no pseudo-terminal here";
  const std::string md5 = digest("md5sum", src_), sha1 = digest("sha1sum", src_), sha256 = digest("sha256sum", src_);
  ASSERT_EQ(md5.size(), 32u);
  const std::string in_lines = "in_file=[" + src_ + "] dtype=[file]\n";
  const std::string in_type = "in type=[file] size: 100000 (97.7K) offset: 0 sector_size: 512 []\n";
  // A text in a colour: wrapped on a terminal, bare anywhere else.
  auto col = [](bool on, const char *prefix, const std::string &t) { return on ? prefix + t + "\033[0m" : t; };
  const char *kResult = "\033[07;37m", *kError = "\033[01;31m";

  struct job {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::function<std::string(bool)> out, err;
  } jobs[] = {
      // A copy into a fixed-size output larger than the input: digests of the
      // data, the records, the missing bytes in the error colour, status 1.
      {"copy",
       {"if=" + src_, "of=dev://umem_disk?size=262144", "bs=64k", "status=md5,sha1"},
       1,
       [&](bool c) { return col(c, kResult, "MD5: " + md5 + "\n") + col(c, kResult, "SHA1: " + sha1 + "\n"); },
       [&](bool c) {
         return in_lines + "out_file=[dev://umem_disk/?size=262144] dtype=[mem]\nblock_size=[65536]\nis_contiue=[0]\n" +
                in_type + "out type=[mem] size: 262144 (256.0K) offset: 0 sector_size: 512 []\n" +
                "1+1 records in\n1+1 records out\n" +
                col(c, kError, "need_bytes=162144 error: Unread completed\n") +
                "100000 bytes (97.7K) copied, [TIME], RATE\n";
       }},
      {"hash",
       {"if=" + src_, "hash_mode=sha256,md5", "bs=64k"},
       0,
       [&](bool c) {
         return col(c, kResult, "MD5: " + md5 + "\n") + col(c, kResult, "SHA256: " + sha256 + "\n") +
                col(c, kResult, "https://scan.example/gui/file/" + sha256 + "/detection\n");
       },
       [&](bool) {
         return in_lines + "hash_mode=[md5|sha256]\nhash_bs_count=[32]\nblock_size=[65536]\n" + in_type +
                "100000 bytes (97.7K) hash, [TIME], RATE\n";
       }},
  };
  for (const auto &j : jobs)
    for (kind o : {kind::file, kind::pipe, kind::pty})
      for (kind e : {kind::file, kind::pipe, kind::pty})
        for (bool no_color : {false, true}) {
          result r = run(j.args, o, e, no_color, dir_.path());
          std::string what = std::string(j.name) + ": stdout " + kind_name(o) + ", stderr " + kind_name(e) +
                             (no_color ? ", NO_COLOR=1" : "");
          EXPECT_EQ(r.status, j.status) << what << "\n" << r.err;
          EXPECT_EQ(r.out, j.out(o == kind::pty && !no_color)) << what;
          EXPECT_EQ(fixed_clock(r.err), j.err(e == kind::pty && !no_color)) << what;
        }
}

}  // namespace
