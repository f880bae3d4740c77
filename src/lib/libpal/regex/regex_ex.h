// Matching and replacing with the C library's POSIX extended regular
// expressions (not std::regex, whose dialects differ).
#pragma once

// 1 when the pattern matches anywhere in text, else 0 (also for a pattern
// that does not compile, which is logged). Newline-sensitive.
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

// A new string with every match of pattern replaced by the literal
// replacement, or NULL on a bad pattern (logged). Free with os_free.
char *cns_reg(const char *subject, const char *pattern, const char *replacement);
