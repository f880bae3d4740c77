// Start and end of the platform library, and the process identity record.
#pragma once

#include <stdint.h>

typedef struct pl_sysinfo_t {
  const char *os_name;    // "linux"
  const char *arch_name;  // "x86"
  uint64_t host_id;       // first network adapter's MAC address
  uint64_t boot_time;     // seconds since the epoch
  uint64_t start_time;    // monotonic ms at start-up
  char host_name[128];    // "none" when the system has none
  int64_t start_real_time;  // real-time seconds at start-up
  uint16_t app_id;        // filled on first use by the binary record layer
  uint8_t os_kind;        // 2
  uint8_t arch_kind;      // 2
  uint32_t app_version;   // e.g. 0x01070700 for 1.7.7.0, set by the front end
  uint8_t ready;
} pl_sysinfo_t;

extern pl_sysinfo_t pl_sysinfo;

// Once per process (again after pl_exit); always 0.
int pl_init(void);
int pl_exit(void);
// Non-zero between pl_init and pl_exit.
int pl_is_init(void);
int pl_sysinfo_init(void);
