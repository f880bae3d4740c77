// Temporary directories for tests, removed with their contents:
// test_tmpdir() for the whole test process, and TmpDir for one test case
// (made inside the former, so that a case directory left behind by a child
// that ended abruptly still goes with its process's directory).
//
// Only the process that made a directory removes it. Tests fork children
// (servers, death tests, pipelines) that may end with exit(), which runs the
// exit handlers and static destructors inherited from the parent; such a
// child must never delete the parent's files under its feet.
#pragma once

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace qxtest {

namespace tmp_detail {

// The process directory's path, handed down to programs the test runs.
constexpr const char *kEnv = "QXTEST_TMPDIR";

// mkdtemp of "<parent>/<name>_XXXXXX".
inline std::string make_dir(const std::string &parent, const std::string &name) {
  std::string t = parent + "/" + name + "_XXXXXX";
  if (!mkdtemp(t.data())) {
    // Without it a test would write to paths under "/": stop here.
    std::fprintf(stderr, "cannot make a temporary directory %s: %s (is /tmp full?)\n", t.c_str(), strerror(errno));
    std::abort();
  }
  return t;
}

inline void remove_dir(const std::string &p) {
  std::error_code ec;
  if (!p.empty()) std::filesystem::remove_all(p, ec);
}

}  // namespace tmp_detail

// A directory shared by the whole test process: made on first use as
// /tmp/qxtest_<program>_XXXXXX (the name tells which test left it behind if
// a process died before it could clean up), removed when the process exits
// through exit() or a return from main.
//
// A death test in the "threadsafe" style runs the test program again, and
// such a child often ends with _exit(): it finds the directory in the
// environment, uses it and leaves it to the process that made it.
inline const std::string &test_tmpdir() {
  // Plain storage: the exit handler may run after the string below is gone.
  static char made[PATH_MAX];
  static pid_t owner;
  static const std::string dir = [] {
    const char *up = getenv(tmp_detail::kEnv);
    struct stat st;
    if (up && up[0] == '/' && stat(up, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(up);
    std::string prog = program_invocation_short_name;
    for (char &c : prog)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    if (prog.size() > 24) prog.resize(24);
    std::string d = tmp_detail::make_dir("/tmp", prog.empty() ? "qxtest" : "qxtest_" + prog);
    std::snprintf(made, sizeof made, "%s", d.c_str());
    owner = getpid();
    setenv(tmp_detail::kEnv, d.c_str(), 1);
    std::atexit([] {
      if (getpid() == owner) tmp_detail::remove_dir(made);
    });
    return d;
  }();
  return dir;
}

// A fresh directory for one test, removed by its destructor.
class TmpDir {
public:
  TmpDir() : path_(tmp_detail::make_dir(test_tmpdir(), "case")), owner_(getpid()) {}
  ~TmpDir() {
    if (getpid() == owner_) tmp_detail::remove_dir(path_);
  }
  TmpDir(const TmpDir &) = delete;
  TmpDir &operator=(const TmpDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
  pid_t owner_;
};

}  // namespace qxtest
