// Bounded copy, append and formatted print, and the allocation wrappers.
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"

// Bounded copying, appending and printing end in a few _imp functions, and the public names only
// choose their flags. Argument errors are logged and stop the process, while a text that does not
// fit is either logged and dropped or cut silently, as the logged flag says. The allocation
// wrappers further down log at level crit when no memory comes back.
#define PAL_TAG "pal"

namespace {

// The fatal argument check of this family: a programming error, never input.
[[noreturn]] void expr_fail(const char *file, int line, const char *func, const char *expr) {
  log2_printf(NULL, LOG2_ERR, PAL_TAG, file, line, func, "expr[%s]: %s\n", "_Expr_val", expr);
  pl_assert_abort();
}

#define STR_VALIDATE(expr)                                  \
  do {                                                      \
    if (!(expr)) expr_fail(__FILE__, __LINE__, __func__, #expr); \
  } while (0)

#define STR_CHECK_DEST(dest, size) STR_VALIDATE((dest) != NULL && (size) > 0)

// Head of src bounded by max bytes, for the overflow line.
void head_of(const char *src, size_t max, char *buf, size_t blen) {
  size_t o = 0;
  // CR and LF count towards max but take no room in buf, and the o + 1 test keeps the last byte
  // for the NUL.
  for (size_t i = 0; i < max && src[i] && o + 1 < blen; i++)
    if (src[i] != '\r' && src[i] != '\n') buf[o++] = src[i];
  buf[o] = 0;
}

// Copies src up to and including its NUL into at most max bytes of dest.
// True when the NUL was copied. Reads each byte once; a source that overlaps
// the destination from behind (shifting a text left) is copied byte by byte.
bool copy_to_nul(char *dest, const char *src, size_t max) {
  // memccpy is undefined for overlapping ranges, so a source starting inside the destination range
  // is copied forwards by hand. Each byte is then read before the write position reaches it.
  if (src > dest && src < dest + max) {
    for (size_t i = 0; i < max; i++)
      if ((dest[i] = src[i]) == 0) return true;
    return false;
  }
  return memccpy(dest, src, 0, max) != NULL;
}

int overflow(const char *func, char *dest, size_t size, const char *src, size_t src_max, size_t need) {
  char head[32];
  head_of(src, src_max, head, sizeof head);  // before dest is emptied: they may overlap
  log2_printf(NULL, LOG2_ERR, PAL_TAG, __FILE__, __LINE__, func, "buf_size=%u need_size=%u head=[%s]\n",
              (unsigned)size, (unsigned)need, head);
  pl_dump_stack();
  dest[0] = 0;
  // Set last, because the logging and stack dump before it may change errno.
  errno = ERANGE;
  return ERANGE;
}

}  // namespace

char *str_get_head(const char *info, char *buf, size_t blen) {
  pl_assert(info!=NULL);
  pl_assert(buf!=NULL);
  pl_assert(blen>0);
  head_of(info, SIZE_MAX, buf, blen);
  return buf;
}

int str_safecopy_imp(char *dest, size_t size, const char *src, ssize_t n, int logged) {
  // Copying a text onto itself succeeds before any check, so size is not looked at and two null
  // pointers also return 0.
  if (dest == src) return 0;
  STR_CHECK_DEST(dest, size);
  // dest is emptied before the check below stops the process.
  if (src == NULL) {
    dest[0] = 0;
    STR_VALIDATE((src) != NULL);
  }
  if (n < 0) {
    // False means that size bytes were copied without meeting a NUL, so dest is full and still
    // unterminated.
    if (copy_to_nul(dest, src, size)) return 0;
    if (!logged) {
      dest[size - 1] = 0;
      return 0;
    }
    // The first size bytes of src held no NUL, so counting can go on from src + size. For "abcdef"
    // and size 4 this gives 4 + 2 + 1 = 7.
    return overflow(__func__, dest, size, src, SIZE_MAX, size + strlen(src + size) + 1);
  }
  size_t cnt = (size_t)n;
  // Strictly less, because the NUL needs a byte of its own: 4 bytes need a size of 5.
  if (cnt < size) {
    memcpy(dest, src, cnt);
    dest[cnt] = 0;
    return 0;
  }
  if (!logged) {
    memcpy(dest, src, size - 1);
    dest[size - 1] = 0;
    return 0;
  }
  return overflow(__func__, dest, size, src, cnt, cnt + 1);
}

int str_safecat_imp(char *dest, size_t size, const char *src, ssize_t n, int logged) {
  STR_CHECK_DEST(dest, size);
  if (src == NULL) {
    dest[0] = 0;
    STR_VALIDATE((src) != NULL);
  }
  // The search for the end stays within size, so a dest without a NUL is caught here and not read
  // past its end.
  const char *end = (const char *)memchr(dest, 0, size);
  if (end == NULL) {
    dest[0] = 0;
    STR_VALIDATE(("String is not null terminated" && 0));
  }
  size_t len = (size_t)(end - dest);
  // room counts the NUL, so it is at least 1. With "ab" in 8 bytes, room is 6 and 5 more
  // characters fit.
  size_t room = size - len;
  char *p = dest + len;
  if (n < 0) {
    if (copy_to_nul(p, src, room)) return 0;
    if (!logged) {
      dest[size - 1] = 0;
      return 0;
    }
    // For "abc" plus "defghij" in 8 bytes, room is 5 and the sum is 3 + 5 + 2 + 1 = 11. Unlike the
    // appending print, this overflow empties the whole of dest, including the text that was there
    // before.
    return overflow(__func__, dest, size, src, SIZE_MAX, len + room + strlen(src + room) + 1);
  }
  size_t cnt = (size_t)n;
  if (cnt < room) {
    memcpy(p, src, cnt);
    p[cnt] = 0;
    return 0;
  }
  if (!logged) {
    memcpy(p, src, room - 1);
    dest[size - 1] = 0;
    return 0;
  }
  return overflow(__func__, dest, size, src, cnt, len + cnt + 1);
}

int str_safecopy(char *dest, size_t size, const char *src) { return str_safecopy_imp(dest, size, src, -1, 1); }
int str_safecopy2(char *dest, size_t size, const char *src) { return str_safecopy_imp(dest, size, src, -1, 0); }
// The count is passed on as signed, so a value above the ssize_t range turns negative and selects
// copying up to the NUL.
int str_safencopy(char *dest, size_t size, const char *src, size_t n) {
  return str_safecopy_imp(dest, size, src, (ssize_t)n, 1);
}
size_t str_safecopy_len(char *dest, const char *src, size_t size) {
  str_safecopy2(dest, size, src);
  // Measured after the copy, so a cut text gives size - 1 and not the length of src.
  return strlen(dest);
}
int str_safecat(char *dest, size_t size, const char *src) { return str_safecat_imp(dest, size, src, -1, 1); }
int str_safecat2(char *dest, size_t size, const char *src) { return str_safecat_imp(dest, size, src, -1, 0); }
int str_safencat(char *dest, size_t size, const char *src, size_t n) {
  return str_safecat_imp(dest, size, src, (ssize_t)n, 1);
}
int str_safecat_chr(char *dest, size_t size, char c) {
  // A zero c makes this an empty string, and nothing is appended.
  char s[2] = {c, 0};
  return str_safecat(dest, size, s);
}

int str_vsprintf_s_imp(char *dest, size_t size, const char *fmt, va_list ap, int logged) {
  STR_CHECK_DEST(dest, size);
  int r = vsnprintf(dest, size, fmt, ap);
  if (r < 0) {
    // Saved at once, since the calls below may overwrite errno before it is printed.
    int eno = errno;
    dest[0] = 0;
    log2_printf(NULL, LOG2_ERR, PAL_TAG, __FILE__, __LINE__, __func__, "buf_size=%u fmt=[%s] eno=[%d] [%s]\n",
                (unsigned)size, fmt ? fmt : "", eno, os_errno_text(eno));
    pl_dump_stack();
    return r;
  }
  // vsnprintf returns the length without the NUL, so r equal to size is already an overflow.
  if ((size_t)r < size) return r;
  if (!logged) return (int)(size - 1);
  dest[0] = 0;
  log2_printf(NULL, LOG2_ERR, PAL_TAG, __FILE__, __LINE__, __func__, "buf_size=%u need_size=%u fmt=[%s]\n",
              (unsigned)size, (unsigned)r + 1, fmt);
  pl_dump_stack();
  return r;
}

int str_vsprintf_s(char *dest, size_t size, const char *fmt, va_list ap) {
  return str_vsprintf_s_imp(dest, size, fmt, ap, 1);
}
int str_vsprintf_s2(char *dest, size_t size, const char *fmt, va_list ap) {
  return str_vsprintf_s_imp(dest, size, fmt, ap, 0);
}

int str_sprintf_s(char *dest, size_t size, const char *fmt, ...) {
  // Checked here as well as in the shared function, so that the log line names the function that
  // was called.
  STR_CHECK_DEST(dest, size);
  va_list ap;
  va_start(ap, fmt);
  int r = str_vsprintf_s_imp(dest, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int str_sprintf_s2(char *dest, size_t size, const char *fmt, ...) {
  STR_CHECK_DEST(dest, size);
  va_list ap;
  va_start(ap, fmt);
  int r = str_vsprintf_s_imp(dest, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

int strcat_vprintf(char *dest, size_t size, const char *fmt, va_list ap, int logged) {
  STR_CHECK_DEST(dest, size);
  size_t pos = strnlen(dest, size);
  // No NUL within size: there is no end to append to, and dest is left untouched.
  if (pos >= size) return -1;
  size_t room = size - pos;
  // Only the free part is handed over, so emptying on overflow puts a NUL at dest[pos] and the
  // earlier text survives. With "abc" in 8 bytes and seven digits to add, room is 5: the logged
  // form returns -1 and keeps "abc", the silent form adds four digits and returns 3 + 4 = 7.
  int r = str_vsprintf_s_imp(dest + pos, room, fmt, ap, logged);
  if (r >= 0 && (size_t)r < room) return (int)(pos + (size_t)r);
  // Logged overflow or a format error: the appended part is already dropped.
  return -1;
}

int strcat_printf(char *dest, size_t size, const char *fmt, ...) {
  STR_CHECK_DEST(dest, size);
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(dest, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int strcat_printf2(char *dest, size_t size, const char *fmt, ...) {
  STR_CHECK_DEST(dest, size);
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(dest, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

// ---- allocation wrappers -------------------------------------------------

void *safe_malloc(size_t size) {
  // Asking for at least one byte means that null stands for failure and not for an empty request.
  void *p = os_zalloc(size ? size : 1);
  if (p == NULL)
    log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__,
                "Failed to malloc %d bytes of memory: %s. Bailing out", (int)size, os_errno_last_str());
  return p;
}

void *safe_calloc(size_t count, size_t size) {
  // Receives the product. When it overflows, the allocator is not called, and errno is set by hand
  // so that the log line has a cause to show.
  size_t total;
  void *p = NULL;
  // count * size must not wrap into a small block.
  if (!__builtin_mul_overflow(count, size, &total)) p = os_zalloc(total ? total : 1);
  else errno = ENOMEM;
  if (p == NULL)
    log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__,
                "Failed to calloc %d-%d bytes of memory: %s. Bailing out", (int)count, (int)size, os_errno_last_str());
  return p;
}

void *safe_realloc(void *block, size_t size) {
  // realloc to 0 bytes may free the block and give none: keep one byte instead.
  void *p = os_realloc(block, size ? size : 1);
  if (p == NULL)
    log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__,
                "Failed to realloc buffer to %d bytes of memory: %s. Bailing out", (int)size, os_errno_last_str());
  return p;
}

char *safe_strdup(const char *text) {
  // A null text gets its own message, apart from running out of memory.
  if (text == NULL) {
    log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__,
                "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    return NULL;
  }
  char *p = os_strdup(text);
  if (p == NULL)
    log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__,
                "Failed to duplicate a string: %s. Bailing out", os_errno_last_str());
  return p;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap) {
  // A negative result is turned into exactly -1 for the callers, whatever value came back.
  int n = os_vasprintf(out, fmt, ap);
  if (n >= 0) return n;
  log2_printf(NULL, LOG2_CRIT, PAL_TAG, __FILE__, __LINE__, __func__, "Failed to vasprintf: %s. Bailing out",
              os_errno_last_str());
  return -1;
}

int safe_asprintf(char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = safe_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}
