// Bounded string operations: every destination travels with its whole size
// (NUL included) and every result is NUL-terminated within it.
//
// Plain forms treat a text that does not fit as an error: they log it with the
// call stack, leave the destination empty and report it (34 = ERANGE, errno
// 34; the formatted prints return the length the full text needs).
// Forms ending in "2" truncate silently and report success.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define QX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QX_PRINTF(f, a)
#endif

// n < 0 copies up to the NUL of src; n >= 0 copies exactly n bytes of src
// (src must hold n readable bytes; a NUL among them is copied like any byte).
// logged: 1 = log and empty on overflow, 0 = truncate silently.
int str_safecopy_imp(char *dest, size_t size, const char *src, ssize_t n, int logged);
int str_safecat_imp(char *dest, size_t size, const char *src, ssize_t n, int logged);

int str_safecopy(char *dest, size_t size, const char *src);
int str_safecopy2(char *dest, size_t size, const char *src);
int str_safencopy(char *dest, size_t size, const char *src, size_t n);
// Note the argument order. Returns the length of the text now in dest.
size_t str_safecopy_len(char *dest, const char *src, size_t size);

int str_safecat(char *dest, size_t size, const char *src);
int str_safecat2(char *dest, size_t size, const char *src);
int str_safencat(char *dest, size_t size, const char *src, size_t n);
int str_safecat_chr(char *dest, size_t size, char c);

// Formatted print. Success: the length written. Overflow, logged form: dest
// empty, returns the length the full text needs (>= size). Silent form:
// truncated, returns size-1. A format error empties dest and returns < 0.
int str_vsprintf_s_imp(char *dest, size_t size, const char *fmt, va_list ap, int logged);
int str_sprintf_s(char *dest, size_t size, const char *fmt, ...) QX_PRINTF(3, 4);
int str_sprintf_s2(char *dest, size_t size, const char *fmt, ...) QX_PRINTF(3, 4);
int str_vsprintf_s(char *dest, size_t size, const char *fmt, va_list ap);
int str_vsprintf_s2(char *dest, size_t size, const char *fmt, va_list ap);

// Appending print: returns the length of the whole string after appending.
// Logged overflow drops the appended part (dest keeps its earlier text) and
// returns -1; the silent form keeps what fits and returns size-1.
int strcat_vprintf(char *dest, size_t size, const char *fmt, va_list ap, int logged);
int strcat_printf(char *dest, size_t size, const char *fmt, ...) QX_PRINTF(3, 4);
int strcat_printf2(char *dest, size_t size, const char *fmt, ...) QX_PRINTF(3, 4);

// Short form of a text for overflow messages: at most blen-1 bytes, CR and LF
// removed. Returns buf.
char *str_get_head(const char *info, char *buf, size_t blen);

// Allocation wrappers: on failure they log at level crit, which ends the
// process; should the logger return, they give none (-1 for the vasprintf).
void *safe_malloc(size_t size);
void *safe_calloc(size_t count, size_t size);
void *safe_realloc(void *block, size_t size);
char *safe_strdup(const char *text);
int safe_vasprintf(char **out, const char *fmt, va_list ap);
int safe_asprintf(char **out, const char *fmt, ...) QX_PRINTF(2, 3);
