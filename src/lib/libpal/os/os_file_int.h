// Shared by the units of the file-object layer: logging with the platform's
// tag and the checked-assert report.
#pragma once

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/posix/verror2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/mem_bytes.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_vector.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

#define LOGE(flags, ...) PAL_LOG(LOG2_ERR | (flags), __VA_ARGS__)
#define LOGW(flags, ...) PAL_LOG(LOG2_WARN | (flags), __VA_ARGS__)
#define LOGD(flags, ...) PAL_LOG(LOG2_DBG | (flags), __VA_ARGS__)
#define LOGV(flags, ...) PAL_LOG(LOG2_VERB | (flags), __VA_ARGS__)

// A failed checked assert whose expression text is given: logged, stack
// dumped; the caller returns its error value.
#define chk_fail(expr)                                                                        \
    (log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "expr[%s]: chk_assert failed\n", \
                 expr),                                                                       \
     pl_dump_stack())
