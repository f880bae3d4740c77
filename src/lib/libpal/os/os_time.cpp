// Clocks and calendar texts. Conversions use the reentrant C library forms;
// only the *_static functions share a buffer.
#include "libpal/os/os_time.h"

#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include "libpal/env/pl_env.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

// Reads the system clocks and turns times into calendar text and back. The readers rest on this
// function, where an id other than OS_CLOCK_MONOTONIC means real time, and out stays untouched on
// failure. Text output runs from a seconds value through to_str, which picks local time or UTC,
// into os_get_time_type2, which holds the formats. Parsing goes the other way, through
// os_time_parse_tm into a struct tm and then to seconds. The static variants keep their result in
// a buffer that their next call overwrites.
int os_clock_gettime(int clock_id, os_timespec *out) {
  struct timespec ts;
  if (clock_gettime(clock_id == OS_CLOCK_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts) != 0) return -1;
  out->sec = ts.tv_sec;
  out->nsec = (uint32_t)ts.tv_nsec;
  return 0;
}

int os_clock_realtime(os_timespec *out) { return os_clock_gettime(OS_CLOCK_REALTIME, out); }

int64_t os_time_sec(void) {
  os_timespec t;
  // A failed clock read gives 0, which callers can't tell from the epoch itself.
  return os_clock_realtime(&t) == 0 ? t.sec : 0;
}

int os_time_timeval(os_timeval *out) {
  os_timespec t;
  if (os_clock_realtime(&t) != 0) return -1;
  out->sec = t.sec;
  out->usec = t.nsec / 1000;
  return 0;
}

// Seconds and milliseconds are added apart, and one carry is enough because both fractions are
// below a second. Adding 1500 ms to nsec 900000000 gives 1400000000, so nsec becomes 400000000 and
// sec grows by 2. Adding -1500 ms to nsec 200000000 gives -300000000, so nsec becomes 700000000
// and sec drops by 2.
void os_time_add_ms(os_timespec *t, int64_t ms) {
  // Because -1 is taken for "never", this function can't step back by exactly one millisecond.
  if (ms == -1) {
    t->sec = INT64_MAX;
    t->nsec = 0;
    return;
  }
  int64_t ns = (int64_t)t->nsec + (ms % 1000) * 1000000;
  int64_t carry = 0;
  if (ns > 999999999) {
    ns -= 1000000000;
    carry = 1;
  } else if (ns < 0) {  // a negative ms moves back
    ns += 1000000000;
    carry = -1;
  }
  t->nsec = (uint32_t)ns;
  t->sec += carry + ms / 1000;
}

namespace {
void deadline(clockid_t clk, struct timespec *out, int64_t ms) {
  clock_gettime(clk, out);
  os_timespec t{out->tv_sec, (uint32_t)out->tv_nsec};
  // A negative ms is raised to 0, so -1 gives a deadline of now here and not "never".
  os_time_add_ms(&t, ms < 0 ? 0 : ms);
  out->tv_sec = (time_t)t.sec;
  out->tv_nsec = t.nsec;
}
}  // namespace

void os_time_deadline_ms(struct timespec *out, int64_t ms) { deadline(CLOCK_REALTIME, out, ms); }
void os_time_deadline_mono_ms(struct timespec *out, int64_t ms) { deadline(CLOCK_MONOTONIC, out, ms); }

int64_t os_get_boot_time(void) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  // Both terms are whole seconds, so the result may differ by one between calls, and it moves when
  // the wall clock is set.
  return os_time_sec() - si.uptime;
}

struct tm *os_localtime(int64_t sec) {
  static struct tm shared;
  time_t t = (time_t)sec;
  return localtime_r(&t, &shared);
}

// Fractions are cut, not rounded, so they can't spill into the next second: nsec 12345678 prints
// as .012, .012345 or .012345678.
char *os_get_time_type2(const struct tm *tm, uint32_t nsec, int type, char *buf, size_t len) {
  int Y = tm->tm_year + 1900, M = tm->tm_mon + 1, D = tm->tm_mday, h = tm->tm_hour, m = tm->tm_min,
      s = tm->tm_sec;
  switch (type) {
    case 0: str_sprintf_s2(buf, len, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s); break;
    case 1: str_sprintf_s2(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, h, m, s, (int)(nsec / 1000000)); break;
    case 2: str_sprintf_s2(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%06d", Y, M, D, h, m, s, (int)(nsec / 1000)); break;
    case 3: str_sprintf_s2(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%09d", Y, M, D, h, m, s, (int)nsec); break;
    case 4: str_sprintf_s2(buf, len, "%02d:%02d:%02d", h, m, s); break;
    case 5: str_sprintf_s2(buf, len, "%02d:%02d:%02d.%03d", h, m, s, (int)(nsec / 1000000)); break;
    case 6: str_sprintf_s2(buf, len, "%04d%02d%02d%02d%02d%02d", Y, M, D, h, m, s); break;
    case 7: str_sprintf_s2(buf, len, "%04d%02d%02d%02d%02d%02d%03d", Y, M, D, h, m, s, (int)(nsec / 1000000)); break;
    case 8: str_sprintf_s2(buf, len, "%04d%02d%02d%02d%02d%02d%06d", Y, M, D, h, m, s, (int)(nsec / 1000)); break;
    // An unknown type leaves buf as it was, so a caller that prints it anyway needs to have filled
    // it before.
    default: PAL_LOG(LOG2_ERR, "invalid type=%d", type); break;
  }
  return buf;
}

namespace {
char *to_str(const os_timespec *t, int type, char *buf, size_t len, bool utc) {
  // Without this test the failure path below would write a terminator into a buffer of no size.
  if (len == 0) return buf;
  struct tm tm;
  time_t sec = (time_t)t->sec;
  // The conversion fails when the year doesn't fit an int, as with the INT64_MAX of "never" where
  // time_t has 64 bits. The text is then empty.
  if ((utc ? gmtime_r(&sec, &tm) : localtime_r(&sec, &tm)) == NULL) {
    buf[0] = 0;
    return buf;
  }
  return os_get_time_type2(&tm, t->nsec, type, buf, len);
}
}  // namespace

char *os_time_to_str(const os_timespec *t, int type, char *buf, size_t len) { return to_str(t, type, buf, len, false); }
char *os_time_to_str_utc(const os_timespec *t, int type, char *buf, size_t len) { return to_str(t, type, buf, len, true); }

const char *os_time_to_str_static(const os_timespec *t, int type) {
  static char buf[64];
  return os_time_to_str(t, type, buf, sizeof buf);
}

char *os_get_time_now(int type, char *buf, size_t len) {
  os_timespec t{0, 0};
  // The result goes unchecked because t starts at zero: a failed read prints the epoch.
  os_clock_realtime(&t);
  return os_time_to_str(&t, type, buf, len);
}

const char *os_get_time_now_static(int type) {
  static char buf[64];
  return os_get_time_now(type, buf, sizeof buf);
}

char *os_time_sec_str(int64_t sec, char *buf, size_t len) {
  if (len == 0) return buf;
  os_timespec t{sec, 0};
  os_time_to_str(&t, 0, buf, len);
  // An empty text is the sign of a failed conversion. The zero date has the same width, so columns
  // stay aligned.
  if (buf[0] == 0) str_safecopy2(buf, len, "0000-00-00 00:00:00");
  return buf;
}

const char *os_time_sec_str_tls(int64_t sec) {
  // Each thread has its own buffer of 24 bytes, enough for the 19 characters of type 0. Two calls
  // in one printf would still show the same text twice.
  static thread_local char buf[24];
  return os_time_sec_str(sec, buf, sizeof buf);
}

char *os_elapsed_us_str(uint64_t start_us, char *buf, size_t len) {
  // start_us must be an earlier reading of os_clock_us. A difference of 2500042 prints as
  // 2.500042.
  uint64_t d = os_clock_us() - start_us;
  str_sprintf_s2(buf, len, "%d.%06u", (int)(d / 1000000), (unsigned)(d % 1000000));
  return buf;
}

int os_time_parse_tm(const char *text, int type, struct tm *out) {
  if (text == NULL || out == NULL) return -1;
  memset(out, 0, sizeof *out);
  int Y, M, D, h, m, s;
  if (type == 0) {
    // Fields may have fewer digits, so "2024-1-5 7:08:09" is accepted, and text after the seconds
    // is ignored. Ranges aren't checked here; mktime and timegm carry a month 13 into the next
    // year.
    if (sscanf(text, "%d-%d-%d %d:%d:%d", &Y, &M, &D, &h, &m, &s) != 6) return -1;
  } else if (type == 6) {
    // The digits are checked first because sscanf would also take blanks and signs. The loop stops
    // at the terminator of a short text, so it doesn't read past it.
    for (int i = 0; i < 14; i++)
      if (text[i] < '0' || text[i] > '9') return -1;
    if (sscanf(text, "%4d%2d%2d%2d%2d%2d", &Y, &M, &D, &h, &m, &s) != 6) return -1;
  } else {
    return -1;
  }
  out->tm_year = Y - 1900;
  out->tm_mon = M - 1;
  out->tm_mday = D;
  out->tm_hour = h;
  out->tm_min = m;
  out->tm_sec = s;
  // -1 lets mktime work out whether daylight saving applies on that date.
  out->tm_isdst = -1;
  return 0;
}

int64_t os_time_parse_local(const char *text, int type) {
  struct tm tm;
  // Text that doesn't parse gives 0, the same value as the epoch.
  if (os_time_parse_tm(text, type, &tm) != 0) return 0;
  return (int64_t)mktime(&tm);
}

int64_t os_time_parse_utc(const char *text, int type) {
  struct tm tm;
  if (os_time_parse_tm(text, type, &tm) != 0) return 0;
  return (int64_t)timegm(&tm);
}

int64_t os_time_parse(const char *text) { return os_time_parse_local(text, 0); }

// The steps back are fixed lengths of 7, 30 and 365 days, not calendar months or years: "last_mon"
// on 31 March gives 1 March. A null or unknown word leaves buf unchanged.
char *os_get_date_relative(const char *word, char *buf, size_t len) {
  if (word == NULL) return buf;
  int64_t back;
  if (strcmp(word, "today") == 0) back = 0;
  else if (strcmp(word, "last_week") == 0) back = 604800;
  else if (strcmp(word, "last_mon") == 0) back = 2592000;
  else if (strcmp(word, "last_year") == 0) back = 31536000;
  else return buf;
  struct tm tm;
  time_t t = (time_t)(os_time_sec() - back);
  if (localtime_r(&t, &tm) == NULL) str_safecopy2(buf, len, "0000-00-00");
  else str_sprintf_s2(buf, len, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int os_date_packed(void) {
  struct tm tm;
  time_t t = (time_t)os_time_sec();
  if (localtime_r(&t, &tm) == NULL) return 0;
  // 9 March 2024 packs as 124, 2 and 9, which is 0x7C0209. Later dates give larger numbers, so the
  // results can be compared directly.
  return (tm.tm_year << 16) | (tm.tm_mon << 8) | tm.tm_mday;
}

int os_get_systemtime(os_systemtime *out) {
  os_timespec now{0, 0};
  os_clock_realtime(&now);
  struct tm tm;
  time_t t = (time_t)now.sec;
  memset(out, 0, sizeof *out);
  // On failure the record stays all zero, and the returned 0 looks the same as a Sunday.
  if (localtime_r(&t, &tm) == NULL) return 0;
  out->year = (uint16_t)(tm.tm_year + 1900);
  out->month = (uint16_t)(tm.tm_mon + 1);
  out->day_of_week = (uint16_t)tm.tm_wday;
  out->day = (uint16_t)tm.tm_mday;
  out->hour = (uint16_t)tm.tm_hour;
  out->minute = (uint16_t)tm.tm_min;
  out->second = (uint16_t)tm.tm_sec;
  out->msec = (uint16_t)(now.nsec / 1000000);
  return tm.tm_wday;
}
