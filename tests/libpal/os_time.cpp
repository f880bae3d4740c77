// Time values and calendar texts.
#include "libpal/os/os_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/log_capture.h"

namespace {
// Checks conversions between second counts, calendar fields and fixed-format texts, then clock
// readings and deadlines. Constructing this object switches the whole process to UTC, and tzset
// makes the C library reread TZ. The text test builds it first, because its local-time results are
// compared with the same strings as its UTC results.
struct tz_utc {
  tz_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
}  // namespace

TEST(OsTime, AddMs) {
  os_timespec t{10, 600000000};
  // 1500 ms adds 1 s and 500000000 ns; 600000000 + 500000000 passes one second, so a carry gives
  // 12 s and 100000000 ns.
  os_time_add_ms(&t, 1500);
  EXPECT_EQ(t.sec, 12);
  EXPECT_EQ(t.nsec, 100000000u);
  os_time_add_ms(&t, 0);
  EXPECT_EQ(t.sec, 12);
  // A negative delay saturates to the largest second count instead of moving the time back.
  os_time_add_ms(&t, -1);
  EXPECT_EQ(t.sec, INT64_MAX);
  EXPECT_EQ(t.nsec, 0u);
}

TEST(OsTime, TextTypes) {
  tz_utc utc;
  struct tm tm {};
  ASSERT_EQ(os_time_parse_tm("20240131235959", 6, &tm), 0);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_sec, 59);
  EXPECT_EQ(tm.tm_isdst, -1);
  EXPECT_EQ(os_time_parse_tm("20240131235959", 1, &tm), -1);
  EXPECT_EQ(os_time_parse_tm("2024013123595", 6, &tm), -1);

  os_timespec t{(int64_t)os_time_parse_utc("2024-01-31 23:59:59", 0), 123456789};
  EXPECT_EQ(t.sec, 1706745599);
  const char *want[] = {"2024-01-31 23:59:59",     "2024-01-31 23:59:59.123", "2024-01-31 23:59:59.123456",
                        "2024-01-31 23:59:59.123456789", "23:59:59", "23:59:59.123",
                        "20240131235959",          "20240131235959123",      "20240131235959123456"};
  char buf[64];
  // The type number indexes want; fractions are cut, not rounded, so 123456789 ns gives .123 and
  // .123456.
  for (int type = 0; type <= 8; type++) {
    EXPECT_STREQ(os_time_to_str_utc(&t, type, buf, sizeof buf), want[type]) << type;
    EXPECT_STREQ(os_time_to_str(&t, type, buf, sizeof buf), want[type]) << type;  // TZ is UTC
  }
  EXPECT_STREQ(os_time_sec_str(1706745599, buf, sizeof buf), "2024-01-31 23:59:59");
  EXPECT_STREQ(os_time_sec_str_tls(0), "1970-01-01 00:00:00");
  EXPECT_EQ(os_time_parse("2024-01-31 23:59:59"), 1706745599);
  // Unreadable text yields 0, the same value as the epoch itself.
  EXPECT_EQ(os_time_parse("garbage"), 0);

  qxtest::LogCapture log;
  struct tm tm2 {};
  strcpy(buf, "keep");
  EXPECT_STREQ(os_get_time_type2(&tm2, 0, 9, buf, sizeof buf), "keep");
  EXPECT_EQ(log.count("invalid type=9", LOG2_ERR), 1);
}

TEST(OsTime, NowAndRelativeDates) {
  char buf[64];
  os_get_time_now(0, buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 19u);
  EXPECT_EQ(strlen(os_get_time_now_static(6)), 14u);
  strcpy(buf, "unchanged");
  EXPECT_STREQ(os_get_date_relative("yesterday", buf, sizeof buf), "unchanged");
  EXPECT_EQ(strlen(os_get_date_relative("today", buf, sizeof buf)), 10u);
  char week[16];
  os_get_date_relative("last_week", week, sizeof week);
  // Year-first, fixed-width dates sort as text in calendar order; buf still holds today.
  EXPECT_LT(strcmp(week, buf), 0);
  os_systemtime st;
  int wd = os_get_systemtime(&st);
  EXPECT_EQ(wd, st.day_of_week);
  EXPECT_GE(st.year, 2024);
  EXPECT_GT(os_date_packed() >> 16, 123);
  EXPECT_GT(os_get_boot_time(), 0);
  EXPECT_LE(os_get_boot_time(), os_time_sec());
  char el[32];
  os_elapsed_us_str(0, el, sizeof el);
  EXPECT_NE(strchr(el, '.'), nullptr);
}

TEST(OsTime, Deadlines) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  os_time_deadline_mono_ms(&b, 250);
  // The nanosecond difference may be negative: 5.9 s to 6.15 s gives 1 - 0.75 = 0.25.
  double d = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_GE(d, 0.25);
  EXPECT_LT(d, 1.0);
  EXPECT_LT(b.tv_nsec, 1000000000);
}
