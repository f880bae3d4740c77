// errno values (Linux numbering) to verr_t codes and the errno texts.
#pragma once

#include <stddef.h>

#include "libpal/comm/verrmsg.h"

// 0 gives 0; an errno without a code logs a warn line and gives -1.
verr_t os_verr_get(int eno);

// Text of an errno value: strerror, "ok" for 0, bounded, trimmed. Returns buf.
char *os_errno_str(int eno, char *buf, size_t len);
// strerror text of the thread's errno, "ok" when 0.
const char *os_errno_last_str(void);
// Second entry point, used by the file driver after a failed open.
const char *os_errno_last_str2(void);
// strerror text of eno, "ok" for 0.
const char *os_errno_text(int eno);
