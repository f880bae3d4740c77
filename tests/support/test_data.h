// Small helpers that many tests share: the process's temporary directory
// (test_tmpdir() from tmp_dir.h), a reproducible byte pattern, whole-file
// reads and writes, and the output (and status) of a shell command
// (run_capture() from tool_run.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tmp_dir.h"
#include "tool_run.h"

namespace qxtest {

// The same bytes for the same size and seed, every run.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    v[i] = (uint8_t)(seed >> 16);
  }
  return v;
}

inline void write_file(const std::string &p, const std::vector<uint8_t> &d) {
  FILE *f = fopen(p.c_str(), "wb");
  ASSERT_TRUE(f) << p;
  if (!d.empty()) fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace qxtest
