// Logger configuration: the control call log2_ioctl, settings from the [log]
// section of an INI file or text, level and prefix-field names, and a
// snapshot of a context's settings.
//
// The log-file, syslog and bsv outputs keep their own targets; the controls
// that concern them go through the output-control hooks below, which those
// outputs install. Without them the controls fail with a diagnostic.
#pragma once

#include <stdint.h>

#include "liblog/log2.h"

enum log2_ioctl_code {
  LOG2_SET_LEVEL = 1,
  LOG2_SET_FLAGS = 2,
  LOG2_SET_LEVEL_STR = 3,
  LOG2_SET_SHELL_LEVEL_STR = 4,
  LOG2_SET_FLAGS_STR = 5,
  LOG2_SET_HOOK_INFO = 6,
  LOG2_SET_HOOK_WARN = 7,
  LOG2_GET_LEVEL = 8,
  LOG2_FILE_OPEN = 20,
  LOG2_FILE_DIR = 21,
  LOG2_FILE_MAX_SIZE = 22,
  LOG2_FILE_MAX_NUM = 23,
  LOG2_FILE_KEY = 24,
  LOG2_BSV_OPEN = 30,
  LOG2_SYSLOG_OPEN = 31,
  LOG2_SHELL_ENABLE = 40,
  LOG2_FILE_ENABLE = 42,
  LOG2_SYSLOG_ENABLE = 43,
};

// Output-control hooks. Texts given are the caller's; texts returned point
// into the output's target. A NULL slot is a control that is not available.
struct log2_out_ctl {
  int (*file_open)(log2_ctx *ctx, const char *name);        // 0 or -1
  int (*file_set_dir)(log2_ctx *ctx, const char *dir);      // absolute, already made
  int (*file_set_mode)(log2_ctx *ctx, const char *mode);    // "a" or "w"
  int (*file_set_max_size)(log2_ctx *ctx, int bytes);       // at least 1024
  int (*file_set_key)(log2_ctx *ctx, const char *key);      // 0, or -1 when no file is open
  const char *(*file_get_path)(log2_ctx *ctx);
  const char *(*file_get_dir)(log2_ctx *ctx);
  const char *(*file_get_pattern)(log2_ctx *ctx);           // name with variables as "?*"
  int (*file_get_max_size)(log2_ctx *ctx);
  int (*file_get_fd)(log2_ctx *ctx);
  int (*bsv_open)(log2_ctx *ctx, const char *url);
  const char *(*bsv_get_url)(log2_ctx *ctx);
  int (*syslog_open)(log2_ctx *ctx, const char *url);
  const char *(*syslog_get_url)(log2_ctx *ctx);
};
// Installs the hooks (NULL: none); returns the previous set.
const log2_out_ctl *log2_set_out_ctl(const log2_out_ctl *ctl);

struct log2_info {
  int level;
  int fields;
  int shell_on;
  int file_on;
  const char *file_path;
  int file_max_size;
  int syslog_on;
  const char *syslog_url;
  const char *bsv_url;
};

// value: an integer or a pointer, by code. ctx NULL = the global context.
int log2_ioctl(log2_ctx *ctx, int code, intptr_t value, int size);
inline int log2_ioctl_str(log2_ctx *ctx, int code, const char *text) {
  return log2_ioctl(ctx, code, (intptr_t)text, 0);
}

// Configuration from the section "log" (or "log_<name>") of an INI file or
// text; returns the configured context, never NULL.
log2_ctx *log2_init(const char *ini_path, const char *name);
log2_ctx *log2_init_str(const char *ini_text, const char *name);
log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name);
// log2_init of <executable's directory>/<file name> with no name.
log2_ctx *log2_init_exe_dir(const char *file_name);

int log2_set_level(log2_ctx *ctx, int level);
// Context and shell level from a name; 0, or -1 (nothing changed).
int log2_set_level_str(log2_ctx *ctx, const char *name);
// Prefix fields from a tag text such as "time|tid|func" (control 5).
int log2_set_flags_str(log2_ctx *ctx, const char *tags);
int log2_get_level(log2_ctx *ctx);
const char *log2_get_level_name(log2_ctx *ctx);

int log_level_2_int(const char *name);
int log_prefix_2_int(const char *name);
const char *log_level_2_str(int level);
const char *log_prefix_2_str(int level);
const char *log_level_2_syslog_str(int level);
void log2_names_init(void);
int log_flags_2_int(const char *text);
const char *log2_level_names_str(void);
const char *log2_level_help_str(void);

int log2_file_open(log2_ctx *ctx, const char *name);
const char *log2_get_file_path(log2_ctx *ctx);
int log2_get_file_fd(log2_ctx *ctx);
int log2_get_info(log2_ctx *ctx, log2_info *info);
// New text (os_free), or NULL.
char *log2_get_info_str(log2_ctx *ctx);
