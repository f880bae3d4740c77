// Logging, error and I/O helpers shared by the units of the qxz library.
#pragma once

#include <cstdint>
#include <cstddef>

#include "libqxz/qxz_inter.h"
#include "liblog/log2.h"

#define QXZ_LOG(level, ...) log2_printf(NULL, level, "qxz", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QXZ_ERR(h, code, ...) errp_set((h)->errp, __FILE__, __LINE__, __func__, code, __VA_ARGS__)
// Fills the error record with the current errno (its code and text) after the
// formatted context; a short transfer with errno 0 counts as an I/O error.
#define QXZ_OSERR(h, ...) qxz_err_os((h)->errp, __FILE__, __LINE__, __func__, __VA_ARGS__)

void qxz_err_os(errp_t *errp, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Positional I/O that retries short transfers; bytes moved or -1.
int64_t qxz_read_at(os_file *f, void *buf, uint64_t len, uint64_t off);
int64_t qxz_write_at(os_file *f, const void *buf, uint64_t len, uint64_t off);
