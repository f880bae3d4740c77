// Running third-party reference tools from tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx_test {

// Runs a shell command and gives its standard output; status in *status.
std::string run_capture(const std::string &cmd, int *status = nullptr);
// True when the command exists on PATH.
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
// Deterministic pseudo-random bytes (the same for the same seed).
std::vector<uint8_t> pattern_bytes(size_t len, uint32_t seed = 1);
// Lower-case hex of a byte string.
std::string to_hex(const uint8_t *p, size_t len);

} // namespace qx_test
