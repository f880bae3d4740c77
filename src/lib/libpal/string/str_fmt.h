// Sizes, speeds, counts and durations as the texts of progress lines and
// summaries. Each takes the buffer and its size and returns the buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// "0"; with a unit: value / unit rounded half up; without: plain below 1024,
// else "%llu.%u%c" in binary steps K M G T P E Z Y.
char *str_fmt_size(uint64_t value, uint32_t unit, char *buf, size_t size);
// The same in one static 21-byte buffer (one thread at a time).
const char *str_fmt_size_static(uint64_t value, uint32_t unit);
// "N/A" for all ones.
char *str_fmt_nsec(uint64_t ns, char *buf, size_t size);
char *str_fmt_msec(uint64_t ms, char *buf, size_t size);
// Durations are shown up to this many seconds (about 31700 years); larger
// values (and infinity) print as this, so the parts stay within their ints.
#define STR_FMT_SECONDS_MAX 1e12
// "1 day 1 hour 1 minute", "59.500 seconds".
char *str_fmt_duration(double seconds, char *buf, size_t size);
// "1_01:01:01.000", "01:02:05.250", "01:05.000".
char *str_fmt_clock(double seconds, char *buf, size_t size);
// "1 year 2 months 3 days 4 hours " (the hour part always).
char *str_fmt_hours(uint64_t hours, char *buf, size_t size);
// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S", "%0.0fB/S".
char *str_fmt_speed(double bytes_per_sec, char *buf, size_t size);
// "%d B", "%0.2f Q", "%0.2f W", "%0.2f Y".
char *str_fmt_count(uint64_t count, char *buf, size_t size);
