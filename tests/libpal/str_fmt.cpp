// The texts of sizes, speeds, counts and durations.
#include "libpal/string/str_fmt.h"

#include <gtest/gtest.h>
#include <math.h>

TEST(StrFmt, Sizes) {
  char b[64];
  // Unit 0 picks a suffix in steps of 1024 with one decimal. Any other unit divides and rounds
  // half up: 1499 / 1000 gives 1, 1500 / 1000 gives 2, and 7 / 2 gives 4.
  struct {
    uint64_t v;
    uint32_t unit;
    const char *want;
  } cases[] = {{0, 0, "0"},         {0, 1000, "0"},        {1536, 1000, "2"},     {1499, 1000, "1"},
               {1500, 1000, "2"},   {1023, 0, "1023"},     {1024, 0, "1.0K"},     {1536, 0, "1.5K"},
               {2047, 0, "2.0K"},   {1048576, 0, "1.0M"},  {1073741824, 0, "1.0G"}, {5368709120ULL, 0, "5.0G"},
               {UINT64_MAX, 0, "16.0E"}, {UINT64_MAX, 1, "18446744073709551615"}, {7, 2, "4"}};
  for (auto &c : cases) EXPECT_STREQ(str_fmt_size(c.v, c.unit, b, sizeof b), c.want) << c.v << "/" << c.unit;
  EXPECT_STREQ(str_fmt_size_static(3 << 20, 0), "3.0M");
}

TEST(StrFmt, TimesSpeedsCounts) {
  char b[128];
  EXPECT_STREQ(str_fmt_nsec(999, b, sizeof b), "999 ns");
  EXPECT_STREQ(str_fmt_nsec(1500, b, sizeof b), "1.500 us");
  EXPECT_STREQ(str_fmt_nsec(2500000, b, sizeof b), "2.500 ms");
  EXPECT_STREQ(str_fmt_nsec(3000000000ULL, b, sizeof b), "3.000 s");
  // The largest value stands for an unknown time and is not converted.
  EXPECT_STREQ(str_fmt_nsec(UINT64_MAX, b, sizeof b), "N/A");
  EXPECT_STREQ(str_fmt_msec(999, b, sizeof b), "999 ms");
  EXPECT_STREQ(str_fmt_msec(1000, b, sizeof b), "1.000 s");
  EXPECT_STREQ(str_fmt_msec(UINT64_MAX, b, sizeof b), "N/A");

  // 90061.5 is 86400 + 3600 + 60 + 1.5, and the last 1.5 seconds are left out. In the cases here
  // seconds appear only where the minute part is zero, as with 3605.
  EXPECT_STREQ(str_fmt_duration(90061.5, b, sizeof b), "1 day 1 hour 1 minute");
  EXPECT_STREQ(str_fmt_duration(59.5, b, sizeof b), "59.500 seconds");
  EXPECT_STREQ(str_fmt_duration(3605, b, sizeof b), "1 hour 5.000 seconds");
  EXPECT_STREQ(str_fmt_duration(1.0, b, sizeof b), "1.000 second");
  EXPECT_STREQ(str_fmt_duration(0.5, b, sizeof b), "0.500 second");
  EXPECT_STREQ(str_fmt_duration(2 * 86400 + 7200 + 180, b, sizeof b), "2 days 2 hours 3 minutes");
  EXPECT_STREQ(str_fmt_duration(86400 + 5, b, sizeof b), "1 day 5.000 seconds");

  EXPECT_STREQ(str_fmt_clock(3725.25, b, sizeof b), "01:02:05.250");
  EXPECT_STREQ(str_fmt_clock(65, b, sizeof b), "01:05.000");
  EXPECT_STREQ(str_fmt_clock(90061, b, sizeof b), "1_01:01:01.000");
  EXPECT_STREQ(str_fmt_clock(-1, b, sizeof b), "00:00");
  // Rounding to milliseconds has to happen before the split into parts, or this would read
  // 00:60.000.
  EXPECT_STREQ(str_fmt_clock(59.9996, b, sizeof b), "01:00.000");
  // Huge values (a crawling rate's time left) are capped before the integer
  // conversions: never negative parts.
  for (double huge : {1e12, 1e16, 1e300, (double)INFINITY}) {
    // The cap is 1e12 seconds: 11574074 days leave 6400 seconds, which is 1:46:40.
    EXPECT_STREQ(str_fmt_clock(huge, b, sizeof b), "11574074_01:46:40.000") << huge;
    EXPECT_STREQ(str_fmt_duration(huge, b, sizeof b), "11574074 days 1 hour 46 minutes") << huge;
  }
  // NaN fails every comparison, so a plain upper limit would not catch it.
  EXPECT_STREQ(str_fmt_duration(NAN, b, sizeof b), "0.000 second");

  EXPECT_STREQ(str_fmt_hours(0, b, sizeof b), "0 hour ");
  // A year counts as 8760 hours (365 days) and a month as 720 (30 days). The trailing blank is
  // part of the text.
  EXPECT_STREQ(str_fmt_hours(8760 + 2 * 720 + 24 + 5, b, sizeof b), "1 year 2 months 1 day 5 hours ");
  EXPECT_STREQ(str_fmt_hours(48, b, sizeof b), "2 days 0 hour ");

  EXPECT_STREQ(str_fmt_speed(2.5 * 1073741824.0, b, sizeof b), "2.500GB/S");
  // The unit changes only above its limit, so exactly 1 GiB still prints as 1024 MB; the same
  // holds for 1024 B. Larger units get more decimals.
  EXPECT_STREQ(str_fmt_speed(1073741824.0, b, sizeof b), "1024.00MB/S");
  EXPECT_STREQ(str_fmt_speed(1.5 * 1048576, b, sizeof b), "1.50MB/S");
  EXPECT_STREQ(str_fmt_speed(2048, b, sizeof b), "2.0KB/S");
  EXPECT_STREQ(str_fmt_speed(1024, b, sizeof b), "1024B/S");

  EXPECT_STREQ(str_fmt_count(999, b, sizeof b), "999 B");
  EXPECT_STREQ(str_fmt_count(1500, b, sizeof b), "1.50 Q");
  // Q divides by 1000, W by 10000 and Y by 100000000: 123456 / 10000 rounds to 12.35.
  EXPECT_STREQ(str_fmt_count(123456, b, sizeof b), "12.35 W");
  EXPECT_STREQ(str_fmt_count(250000000, b, sizeof b), "2.50 Y");
}

TEST(StrFmt, SmallBuffersStayTerminated) {
  char b[6];
  str_fmt_duration(90061.5, b, sizeof b);
  // Where the text is cut is left open; the NUL just has to lie within the 6 bytes.
  EXPECT_LT(strlen(b), sizeof b);
  str_fmt_hours(8760 * 3 + 5, b, sizeof b);
  EXPECT_LT(strlen(b), sizeof b);
}
