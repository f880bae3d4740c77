// Runs a Python standard-library script as a reference: one hex-encoded input
// per line in, one hex-encoded output per line back.
#pragma once
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace qxtest {

// The body is pasted under def f(b), so its lines must come indented; it takes bytes and returns
// bytes. A nonzero exit of the script gives an empty result, so callers should compare sizes
// first.
inline std::vector<std::string> py_oracle(const std::string &body, const std::vector<std::string> &inputs) {
  temp_file script("qxpy"), in("qxin");
  std::string prog =
      "import sys, base64, codecs, json, urllib.parse, subprocess\n"
      "def f(b):\n" + body +
      "\nfor line in open(sys.argv[1]):\n"
      "    out = f(bytes.fromhex(line.strip()))\n"
      "    print(out.hex())\n";
  std::string data;
  for (const auto &s : inputs) data += to_hex(s) + "\n";
  script.write(prog.data(), prog.size());
  in.write(data.data(), data.size());
  int st = 0;
  std::string out = run_capture("/usr/bin/python3 " + script.path() + " " + in.path(), &st);
  std::vector<std::string> res;
  if (st != 0) return res;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string h = out.substr(pos, nl - pos), b;
    // Two digits make one byte: "4a0a" gives 0x4a, 0x0a. An empty line gives an empty string,
    // which keeps outputs in step with inputs.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    res.push_back(b);
    pos = nl + 1;
  }
  return res;
}

// Deterministic random texts over an alphabet.
inline std::vector<std::string> random_texts(int count, size_t max_len, const std::string &alphabet, uint32_t seed) {
  std::vector<std::string> v;
  uint32_t x = seed;
  auto next = [&x]() {
    // Xorshift keeps a state of 0 at 0, so a seed of 0 yields only empty strings.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < count; i++) {
    // Lengths run from 0 to max_len inclusive; the alphabet must not be empty once max_len is
    // above 0.
    size_t n = next() % (max_len + 1);
    std::string s;
    for (size_t k = 0; k < n; k++) s += alphabet[next() % alphabet.size()];
    v.push_back(s);
  }
  return v;
}

inline std::string all_bytes_but_nul() {
  std::string a;
  for (int c = 1; c < 256; c++) a += static_cast<char>(c);
  return a;
}

}  // namespace qxtest
