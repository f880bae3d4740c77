// Captures the messages of the global log context while in scope, formatted,
// with their levels; nothing reaches the console meanwhile. Safe to use when
// other threads log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"

namespace qxtest {

class LogCapture {
public:
  LogCapture() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    log2_set_hook(nullptr, &hook);
  }
  ~LogCapture() { log2_set_hook(nullptr, nullptr); }

  // Messages in order: {level, text}. Read them once no other thread logs.
  static std::vector<std::pair<int, std::string>> &lines() {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  // How many messages hold needle (at that level, when level >= 0).
  int count(const std::string &needle, int level = -1) const {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (auto &l : lines())
      if (l.second.find(needle) != std::string::npos && (level < 0 || l.first == level)) ++n;
    return n;
  }
  // Every message as "<level>: <text>" lines, for failure output.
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

}  // namespace qxtest
