// The bsv sink of the logger: every message that passes the level filter
// becomes a log record for the file hook, the net hook (in a session packet)
// and the readers of the "log" channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int (*bsv_hook_fn)(int flags, const void *data, int len, void *user);

void bsv_log_sink(int flags, const char *tag, const char *file, int line, const char *func, const char *msg);
int bsv_set_net_hook(bsv_hook_fn hook, void *user);
int bsv_set_file_hook(bsv_hook_fn hook, void *user);
