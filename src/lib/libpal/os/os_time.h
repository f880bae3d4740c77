// Clocks, time values and calendar texts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// A time value. {INT64_MAX, 0} stands for "never".
typedef struct os_timespec {
  int64_t sec;
  uint32_t nsec;
} os_timespec;

typedef struct os_timeval {
  int64_t sec;
  uint32_t usec;
} os_timeval;

#define OS_CLOCK_REALTIME 0
#define OS_CLOCK_MONOTONIC 1

// Calendar record of os_get_systemtime.
typedef struct os_systemtime {
  uint16_t year;  // full year
  uint16_t month;  // 1-12
  uint16_t day_of_week;  // 0 = Sunday
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t msec;
} os_systemtime;

int os_clock_gettime(int clock_id, os_timespec *out);
int os_clock_realtime(os_timespec *out);
int64_t os_time_sec(void);
int os_time_timeval(os_timeval *out);
// ms -1 sets "never".
void os_time_add_ms(os_timespec *t, int64_t ms);
// Real-time now + ms, for a condition variable on the real-time clock.
void os_time_deadline_ms(struct timespec *out, int64_t ms);
// Monotonic now + ms, for a condition variable made with os_cond_init_mono:
// a step of the wall clock must not stretch a wait.
void os_time_deadline_mono_ms(struct timespec *out, int64_t ms);
// Now minus the uptime, in real-time seconds; 0 when unknown.
int64_t os_get_boot_time(void);
// Shared broken-down local time (one buffer, not thread safe).
struct tm *os_localtime(int64_t sec);

// Text types: 0 "Y-m-d H:M:S", 1 +".ms", 2 +".us", 3 +".ns", 4 "H:M:S",
// 5 "H:M:S.ms", 6 "YmdHMS", 7 +ms, 8 +us.
char *os_get_time_type2(const struct tm *tm, uint32_t nsec, int type, char *buf, size_t len);
char *os_time_to_str(const os_timespec *t, int type, char *buf, size_t len);
char *os_time_to_str_utc(const os_timespec *t, int type, char *buf, size_t len);
const char *os_time_to_str_static(const os_timespec *t, int type);
char *os_get_time_now(int type, char *buf, size_t len);
const char *os_get_time_now_static(int type);
char *os_time_sec_str(int64_t sec, char *buf, size_t len);
const char *os_time_sec_str_tls(int64_t sec);
// Monotonic seconds since start_us as "%d.%06u".
char *os_elapsed_us_str(uint64_t start_us, char *buf, size_t len);

// Type 0 "%d-%d-%d %d:%d:%d", type 6 YYYYMMDDhhmmss. 0 or -1.
int os_time_parse_tm(const char *text, int type, struct tm *out);
int64_t os_time_parse_local(const char *text, int type);
int64_t os_time_parse_utc(const char *text, int type);
int64_t os_time_parse(const char *text);
// "today", "last_week", "last_mon", "last_year" as "%04d-%02d-%02d".
char *os_get_date_relative(const char *word, char *buf, size_t len);
// (years since 1900) << 16 | month(0-11) << 8 | day.
int os_date_packed(void);
// Fills the record from local time now; gives the day of week.
int os_get_systemtime(os_systemtime *out);
