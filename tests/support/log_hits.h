// Collects the messages of the global log context while in scope (formatted,
// with their levels); nothing reaches the console meanwhile. Safe to use when
// other threads log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"

namespace qx_test {

class log_hits {
public:
  log_hits() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    log2_set_hook(nullptr, &hook);
  }
  ~log_hits() { log2_set_hook(nullptr, nullptr); }

  int count(const std::string &needle, int level = -1) const {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (auto &l : lines())
      if (l.second.find(needle) != std::string::npos && (level < 0 || l.first == level)) ++n;
    return n;
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(mu());
    std::string s;
    for (auto &l : lines()) s += std::to_string(l.first) + ": " + l.second + "\n";
    return s;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
  }

private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int, std::string>> &lines() {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  static int hook(int flags, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
    char buf[8192];
    va_list cp;
    va_copy(cp, ap);
    vsnprintf(buf, sizeof buf, fmt, cp);
    va_end(cp);
    std::lock_guard<std::mutex> g(mu());
    lines().emplace_back(flags & 0xff, buf);
    return 0;
  }
};

}  // namespace qx_test
