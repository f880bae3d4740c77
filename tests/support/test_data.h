// Small helpers that many tests share: the process's temporary directory
// (test_tmpdir() from tmp_dir.h), a reproducible byte pattern, whole-file
// reads and writes, and the output (and status) of a shell command.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tmp_dir.h"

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

// What a shell command prints on standard output.
inline std::string sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What a shell command prints on standard output and standard error
// together; its exit status in *status (-1 when it did not exit).
inline std::string run_all(const std::string &cmd, int *status) {
  std::string out;
  *status = -1;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace qxtest
