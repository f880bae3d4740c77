// Running third-party reference tools from tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

// Runs a shell command and gives its standard output; its wait status (as
// pclose gives it, -1 when it did not start) in *status.
std::string run_capture(const std::string &cmd, int *status = nullptr);
// What a command line ended with: its exit status (-1 when it did not exit)
// and its standard error.
struct err_run {
    int status;
    std::string err;
};
// Runs a shell command line with QX_SH_DBG empty (no shell trace) and its
// standard output discarded.
err_run run_stderr(const std::string &cmd);
// True when the program can run: a name is looked up on PATH, a path is
// taken as it is.
bool have_tool(const std::string &name);
// A fresh file in $TMPDIR, or else in the test process's directory (see
// tmp_dir.h), removed by the destructor.
class temp_file {
public:
    explicit temp_file(const std::string &tag = "qx");
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    const std::string &path() const { return path_; }
    bool write(const void *data, size_t len) const;

private:
    std::string path_;
};
// Lower-case hex of a byte string.
std::string to_hex(const uint8_t *p, size_t len);
inline std::string to_hex(const std::string &s) {
  return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
// The lines of a tool's report that hold `key`: figures only, without colour,
// progress rewrites, notes in brackets or "bytes (" totals.
std::string report_lines(const std::string &out, const std::string &key);

}  // namespace qxtest
