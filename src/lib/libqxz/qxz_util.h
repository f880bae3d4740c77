// Logging, error and I/O helpers shared by the units of the qxz library.
#pragma once

#include <cstdint>
#include <cstddef>

#include "libqxz/qxz_inter.h"
#include "liblog/log2.h"

#define QXZ_LOG(level, ...) log2_printf(NULL, level, "qxz", __FILE__, __LINE__, __func__, __VA_ARGS__)
// Fills the error record with the current errno (its code and text) after the
// formatted context; a short transfer with errno 0 counts as an I/O error.
#define QXZ_OSERR(h, ...) qxz_err_os((h)->errp, __FILE__, __LINE__, __func__, __VA_ARGS__)

void qxz_err_os(errp_t *errp, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A damaged or cut image is told one way, "qxz [<path>]: <what>: <verdict>",
// so the sites that find it cannot drift apart in wording.
#define QXZ_BAD_IMAGE(h, code, verdict, ...) \
    qxz_err_image((h), __FILE__, __LINE__, __func__, (code), (verdict), __VA_ARGS__)
#define QXZ_DAMAGED(h, code, ...) QXZ_BAD_IMAGE(h, code, "image damaged", __VA_ARGS__)
#define QXZ_TRUNCATED(h, code, ...) QXZ_BAD_IMAGE(h, code, "image truncated", __VA_ARGS__)

void qxz_err_image(qxz_handle *h, const char *file, int line, const char *func, verr_t code, const char *verdict,
                   const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// Positional I/O that retries short transfers; bytes moved or -1.
int64_t qxz_read_at(os_file *f, void *buf, uint64_t len, uint64_t off);
int64_t qxz_write_at(os_file *f, const void *buf, uint64_t len, uint64_t off);
