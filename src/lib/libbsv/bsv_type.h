// bsv record types: the log record, the kernel-log record, the session
// record of network packets, and the identity tables.
#pragma once

#include <stdint.h>

#include "libbsv/value.h"

enum bsv_type {
  BSV_TYPE_LOG = 1,
  BSV_TYPE_LOG_BE = 2,
  BSV_TYPE_KLOG = 3,
  BSV_TYPE_SESSION = 5,
  BSV_TYPE_SESSION_BE = 6,
};

#define BSV_LOG_HEAD 21
#define BSV_KLOG_HEAD 24
#define BSV_LOG_STR_MAX 1449
#define BSV_LOG_MAX (BSV_LOG_HEAD + BSV_LOG_STR_MAX)  // 1470

struct bsv_log_fields {
  uint64_t sec;
  uint32_t usec, pid, tid;
  uint16_t cpu_num;  // kernel-log records
  uint8_t irql;      // kernel-log records
  uint8_t level;
  const char *tag, *tid_name, *file, *line, *func, *msg;  // into the record
};

// The descriptor text of a record type, NULL for an unknown one.
const char *bsv_type_get_desc(int type);
// A new descriptor of a record type (bsv_value_exit), NULL for an unknown one.
bsv_value *bsv_type_open_value(int type);
// 1 for big-endian types, 0 otherwise.
int bsv_type_get_os_endian(int type);

// out holds BSV_LOG_MAX bytes: the record length, or -1.
int bsv_log_pack(void *out, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
// 0, or -1 for a record that does not hold all fields. desc NULL: type 1.
int bsv_log_unpack(const void *rec, int len, const bsv_value *desc, bsv_log_fields *out);
int bsv_klog_pack(void *out, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg);
int bsv_klog_unpack(const void *rec, int len, const bsv_value *desc, bsv_log_fields *out);

int bsv_app_id(const char *name);  // 0 for an empty or unknown name
const char *bsv_app_name(const char *id_text);
const char *bsv_os_name(const char *id_text);
const char *bsv_arch_name(const char *id_text);
