// Captures the messages of the global log context while in scope, formatted,
// with their levels; nothing reaches the console meanwhile.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"

namespace qxtest {

class LogCapture {
public:
    LogCapture() {
        lines().clear();
        log2_set_hook(nullptr, &hook);
    }
    ~LogCapture() { log2_set_hook(nullptr, nullptr); }

    // Messages in order: {level, text}.
    static std::vector<std::pair<int, std::string>> &lines() {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    int count(const std::string &needle) const {
        int n = 0;
        for (auto &l : lines())
            if (l.second.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    static int hook(int flags, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
        char buf[8192];
        va_list cp;
        va_copy(cp, ap);
        vsnprintf(buf, sizeof(buf), fmt, cp);
        va_end(cp);
        lines().emplace_back(flags & 0xff, buf);
        return 0;
    }
};

}  // namespace qxtest
