// Sizes, speeds, counts and durations as texts.
#include "libpal/string/str_fmt.h"

#include <math.h>
#include <string.h>

#include "libpal/string/str_safe.h"

namespace {
// Turns numbers into short readable texts in a buffer of the caller, choosing the unit by
// comparing the value with fixed limits. Texts with several parts are built by appending to an
// emptied buffer, the others by one formatted write. The word endings come from this helper, which
// adds "s" only above 1, so 0 and 0.5 take the singular.
const char *plural(double n) { return n > 1 ? "s" : ""; }
}  // namespace

char *str_fmt_size(uint64_t value, uint32_t unit, char *buf, size_t size) {
  if (value == 0) {
    str_safecopy(buf, size, "0");
    return buf;
  }
  if (unit) {
    uint64_t q = value / unit, r = value % unit;
    if (r >= unit - r) q++;  // half up, without overflowing value + unit / 2
    str_sprintf_s(buf, size, "%llu", (unsigned long long)q);
    return buf;
  }
  if (value < 1024) {
    str_sprintf_s(buf, size, "%llu", (unsigned long long)value);
    return buf;
  }
  static const char letters[] = "KMGTPEZY";
  unsigned tenths = 0;
  int idx = -1;
  // Each round divides by 1024 and replaces tenths, so only the last remainder decides the
  // decimal. For 1536 the remainder is 512 and tenths is 5632 / 1024 = 5, giving "1.5K".
  while (value >= 1024 && letters[idx + 1]) {
    uint64_t rem = value & 1023;
    value >>= 10;
    tenths = (unsigned)((rem * 10 + 512) / 1024);
    idx++;
  }
  // Rounding can reach ten tenths, which must carry: 2047 has remainder 1023 and gives "2.0K".
  if (tenths == 10) {
    value++;
    tenths = 0;
  }
  str_sprintf_s(buf, size, "%llu.%u%c", (unsigned long long)value, tenths, letters[idx]);
  return buf;
}

const char *str_fmt_size_static(uint64_t value, uint32_t unit) {
  // Room for the 20 digits of the largest 64-bit value and a NUL. The buffer is shared, so a
  // result lasts only until the next call.
  static char buf[21];
  return str_fmt_size(value, unit, buf, sizeof buf);
}

char *str_fmt_nsec(uint64_t ns, char *buf, size_t size) {
  // The largest 64-bit value is reserved to mean that no time is known.
  if (ns == UINT64_MAX) str_safecopy(buf, size, "N/A");
  else if (ns < 1000) str_sprintf_s(buf, size, "%u ns", (unsigned)ns);
  else if (ns < 1000000) str_sprintf_s(buf, size, "%0.3f us", ns / 1e3);
  else if (ns < 1000000000) str_sprintf_s(buf, size, "%0.3f ms", ns / 1e6);
  else str_sprintf_s(buf, size, "%0.3f s", ns / 1e9);
  return buf;
}

char *str_fmt_msec(uint64_t ms, char *buf, size_t size) {
  if (ms == UINT64_MAX) str_safecopy(buf, size, "N/A");
  else if (ms <= 999) str_sprintf_s(buf, size, "%u ms", (unsigned)ms);
  else str_sprintf_s(buf, size, "%0.3f s", ms / 1e3);
  return buf;
}

char *str_fmt_duration(double seconds, char *buf, size_t size) {
  if (size == 0) return buf;
  buf[0] = 0;
  // The negated test is also true for NaN, which a plain seconds < 0 would let through.
  if (!(seconds >= 0)) seconds = 0;  // no caller passes a negative (or NaN) value
  if (seconds > STR_FMT_SECONDS_MAX) seconds = STR_FMT_SECONDS_MAX;  // before the integer conversion
  long long n = (long long)seconds;
  double frac = seconds - (double)n;
  long long rem = n;
  if (rem >= 86400) {
    long long d = rem / 86400;
    strcat_printf2(buf, size, "%lld day%s ", d, plural((double)d));
    rem %= 86400;
  }
  if (rem >= 3600) {
    long long h = rem / 3600;
    strcat_printf2(buf, size, "%lld hour%s ", h, plural((double)h));
    rem %= 3600;
  }
  if (rem >= 60) {
    long long m = rem / 60;
    strcat_printf2(buf, size, "%lld minute%s", m, plural((double)m));
    // Seconds are left out once there are minutes: 3725 gives "1 hour 2 minutes", while 3605 gives
    // "1 hour 5.000 seconds".
    return buf;
  }
  double s = (double)rem + frac;
  strcat_printf2(buf, size, "%0.3f second%s", s, plural(s));
  return buf;
}

char *str_fmt_clock(double seconds, char *buf, size_t size) {
  if (!(seconds >= 0)) {
    str_safecopy(buf, size, "00:00");
    return buf;
  }
  if (seconds > STR_FMT_SECONDS_MAX) seconds = STR_FMT_SECONDS_MAX;  // before the integer conversion
  // Split whole milliseconds, so that 59.9996 shows as 01:00.000 and not as a
  // second too little.
  long long ms = llround(seconds * 1000.0);
  long long n = ms / 1000;
  char frac[8];
  str_sprintf_s(frac, sizeof frac, ".%03lld", ms % 1000);
  int d = (int)(n / 86400), h = (int)(n % 86400 / 3600), m = (int)(n % 3600 / 60), s = (int)(n % 60);
  // Days appear only when there are some, and hours only when days or hours are not zero. 90061.5
  // gives "1_01:01:01.500".
  if (d) str_sprintf_s(buf, size, "%d_%02d:%02d:%02d%s", d, h, m, s, frac);
  else if (h) str_sprintf_s(buf, size, "%02d:%02d:%02d%s", h, m, s, frac);
  else str_sprintf_s(buf, size, "%02d:%02d%s", m, s, frac);
  return buf;
}

char *str_fmt_hours(uint64_t hours, char *buf, size_t size) {
  if (size == 0) return buf;
  buf[0] = 0;
  // Counts a year as 365 days and a month as 30. 9500 hours leave 740 after one year and 20 after
  // one month, giving "1 year 1 month 20 hours " with a trailing blank.
  uint64_t y = hours / 8760, rem = hours % 8760;
  uint64_t mo = rem / 720;
  rem %= 720;
  uint64_t d = rem / 24, h = rem % 24;
  if (y) strcat_printf2(buf, size, "%llu year%s ", (unsigned long long)y, plural((double)y));
  if (mo) strcat_printf2(buf, size, "%llu month%s ", (unsigned long long)mo, plural((double)mo));
  if (d) strcat_printf2(buf, size, "%llu day%s ", (unsigned long long)d, plural((double)d));
  // Hours are written even when zero, so the result is never blank for 0.
  strcat_printf2(buf, size, "%llu hour%s ", (unsigned long long)h, plural((double)h));
  return buf;
}

char *str_fmt_speed(double bps, char *buf, size_t size) {
  // The limits are exclusive: exactly 1024 still shows as "1024B/S", and 1536 as "1.5KB/S".
  if (bps > 1073741824.0) str_sprintf_s(buf, size, "%0.3fGB/S", bps / 1073741824.0);
  else if (bps > 1048576.0) str_sprintf_s(buf, size, "%0.2fMB/S", bps / 1048576.0);
  else if (bps > 1024.0) str_sprintf_s(buf, size, "%0.1fKB/S", bps / 1024.0);
  else str_sprintf_s(buf, size, "%0.0fB/S", bps);
  return buf;
}

char *str_fmt_count(uint64_t count, char *buf, size_t size) {
  // Above 999 the steps are thousands, ten thousands and hundred millions: 1234 gives "1.23 Q",
  // 12345 gives "1.23 W" and 250000000 gives "2.50 Y".
  if (count < 1000) str_sprintf_s(buf, size, "%u B", (unsigned)count);
  else if (count <= 9999) str_sprintf_s(buf, size, "%0.2f Q", count / 1000.0);
  else if (count <= 99999999) str_sprintf_s(buf, size, "%0.2f W", count / 10000.0);
  else str_sprintf_s(buf, size, "%0.2f Y", count / 100000000.0);
  return buf;
}
