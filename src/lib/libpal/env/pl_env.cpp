/*
 * Wraps Linux calls for thread ids, sleeping and time, and translates between ids and names in
 * tables the caller supplies. The sleep functions taking seconds hand over to os_sleep_ms where
 * the value fits, and the monotonic clocks all scale os_clock_ns. Lookups by id try the id as a
 * row index before they search. A failed name lookup returns text in one static buffer shared by
 * all threads, so the next failure overwrites it.
 */
#include "libpal/env/pl_env.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "libpal/basic/sort.h"

int os_gettid(void) { return static_cast<int>(syscall(SYS_gettid)); }
int os_getpid(void) { return static_cast<int>(syscall(SYS_getpid)); }
void os_yield(void) { sched_yield(); }

void os_usleep(unsigned us) { usleep(us); }

// -1 sleeps forever and other negative values return at once. 2500 becomes sleep(2) and
// usleep(500000), because usleep need not accept a million or more.
void os_sleep_ms(int ms) {
  if (ms == -1) {
    for (;;) pause();
  }
  if (ms < 0) return;
  if (ms >= 1000) sleep(static_cast<unsigned>(ms / 1000));
  usleep(static_cast<useconds_t>(ms % 1000) * 1000);
}

void os_sleep(int s) {
  // s * 1000 would overflow an int beyond about 24 days.
  if (s > INT_MAX / 1000) {
    sleep(static_cast<unsigned>(s));
    return;
  }
  // -1 is passed on unscaled to keep its meaning of forever; as -1000 it would return at once.
  os_sleep_ms(s == -1 ? -1 : s * 1000);
}

// 2.75 sleeps 2 s and then 750 ms. Unlike in os_sleep, -1 returns at once here.
void os_sleep_double(double seconds) {
  if (seconds <= 0) return;
  int whole = static_cast<int>(seconds);
  os_sleep(whole);
  os_sleep_ms(static_cast<int>((seconds - whole) * 1000));
}

uint64_t os_clock_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t os_clock_us(void) { return os_clock_ns() / 1000; }
uint64_t os_clock_ms(void) { return os_clock_ns() / 1000000; }

// Advances in steps of 1000, since the kernel reports whole seconds; 0 means the call failed.
uint64_t os_uptime_ms(void) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.uptime) * 1000;
}

static char g_unknown_id[32];

static const char *unknown_name(int id) {
  snprintf(g_unknown_id, sizeof g_unknown_id, "unkown(%d)", id);
  return g_unknown_id;
}

void pl_idname_sort(pl_idname *table, int count) {
  if (!table || count < 2) return;
  pl_sort(table, static_cast<size_t>(count), sizeof *table, [](const void *a, const void *b) {
    int x = static_cast<const pl_idname *>(a)->id, y = static_cast<const pl_idname *>(b)->id;
    // Comparing instead of subtracting avoids overflow for ids far apart, such as INT_MIN and 1.
    return (x > y) - (x < y);
  });
}

static int find_row(int id, const pl_idname *table, int count) {
  if (!table) return -1;
  // Tables whose ids equal their row numbers are answered without a scan.
  if (id >= 0 && id < count && table[id].id == id) return id;
  for (int i = 0; i < count; i++)
    if (table[i].id == id) return i;
  return -1;
}

const char *pl_id2name(int id, const pl_idname *table, int count) {
  int i = find_row(id, table, count);
  return i >= 0 && table[i].name ? table[i].name : unknown_name(id);
}

// The rows must be in ascending id order, as pl_idname_sort leaves them. For ids 10, 20, 40 and a
// search for 40, the middle row 20 is too small, so lo moves to row 2, which matches.
const char *pl_id2name_sorted(int id, const pl_idname *table, int count) {
  if (!table || count <= 0) return unknown_name(id);
  if (id >= 0 && id < count && table[id].id == id && table[id].name) return table[id].name;
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (table[mid].id == id) return table[mid].name ? table[mid].name : unknown_name(id);
    if (table[mid].id < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return unknown_name(id);
}

int pl_idname_set(int id, pl_idname *table, int count, const char *name) {
  int i = find_row(id, table, count);
  if (i < 0) return -1;
  // Only the pointer is stored, so name must stay valid as long as the table is used.
  table[i].name = name;
  return 0;
}

int pl_name2id(const char *name, const pl_idname *table, int count) {
  if (!name || !table) return -1;
  for (int i = 0; i < count; i++)
    if (table[i].name && strcmp(table[i].name, name) == 0) return table[i].id;
  return -1;
}

// When several rows share a value the first one wins.
int pl_val2id(int value, const pl_idval *table, int count) {
  if (!table) return -1;
  for (int i = 0; i < count; i++)
    if (table[i].value == value) return table[i].id;
  return -1;
}
