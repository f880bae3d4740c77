// verr_t codes to errno values.
#pragma once

#include "libpal/comm/verrmsg.h"

// 0 gives 0, -1 gives EPERM silently, a code without a row logs a warn line
// and gives EPERM.
int verr_2_posix(verr_t code);
// Sets the thread's errno to verr_2_posix(code) and returns it.
int verr_set_errno(verr_t code);
int os_verr_set_errno(verr_t code);
