// Ids, sleeps, clocks and {id, name} tables of the platform.
#pragma once

#include <stdint.h>

// Kernel thread id (gettid) and process id.
int os_gettid(void);
int os_getpid(void);
void os_yield(void);

void os_usleep(unsigned us);
// -1 sleeps for ever.
void os_sleep_ms(int ms);
void os_sleep(int s);
void os_sleep_double(double seconds);

// Monotonic clock.
uint64_t os_clock_ns(void);
uint64_t os_clock_us(void);
uint64_t os_clock_ms(void);
// System uptime in whole seconds * 1000; 0 when unknown.
uint64_t os_uptime_ms(void);

typedef struct pl_idname {
  int id;
  const char *name;
} pl_idname;

typedef struct pl_idval {
  int id;
  int value;
} pl_idval;

void pl_idname_sort(pl_idname *table, int count);
// Never NULL: a miss gives "unkown(<id>)" in one shared buffer (not reentrant).
const char *pl_id2name(int id, const pl_idname *table, int count);
// As pl_id2name, with a binary search over a table sorted by id.
const char *pl_id2name_sorted(int id, const pl_idname *table, int count);
// 0, or -1 when no row has the id.
int pl_idname_set(int id, pl_idname *table, int count, const char *name);
// -1 when absent.
int pl_name2id(const char *name, const pl_idname *table, int count);
int pl_val2id(int value, const pl_idval *table, int count);
