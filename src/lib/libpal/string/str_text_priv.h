// Internal helpers of the text units: log lines with the "pal" tag, the two
// argument-check forms and the allocator. Not for use outside libpal/string.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "libpal/os/os_panic.h"

#define TXT_ERR(...) PAL_LOG(LOG2_ERR, __VA_ARGS__)
inline void txt_dump_stack() { pl_dump_stack(); }
// "chk_assert": log, dump the stack, let the caller return an error.
inline bool txt_chk_failed(const char *file, int line, const char *func, const char *expr) {
  log2_printf(NULL, LOG2_ERR, "pal", file, line, func, "expr[%s]: chk_assert failed\n", expr);
  pl_dump_stack();
  return false;
}
#define TXT_CHK_FAIL(expr_text) ((void)txt_chk_failed(__FILE__, __LINE__, __func__, (expr_text)))
#define TXT_CHK(cond) ((cond) ? true : txt_chk_failed(__FILE__, __LINE__, __func__, #cond))
// Hard assertion: log and stop.
#define TXT_ASSERT(cond) pl_assert(cond)

void *txt_malloc(size_t n);
void *txt_realloc(void *p, size_t n);
void txt_free(void *p);
char *txt_strdup(const char *s);
char *txt_strndup(const char *s, size_t n);

// A growable text built through the platform allocator.
struct TxtOut {
  char *data = nullptr;
  size_t len = 0, cap = 0;
  bool failed = false;
  TxtOut() = default;
  TxtOut(const TxtOut &) = delete;
  TxtOut &operator=(const TxtOut &) = delete;
  ~TxtOut() { txt_free(data); }
  TxtOut &add(const char *s, size_t n);
  TxtOut &add(const char *s);
  TxtOut &add(char c) { return add(&c, 1); }
  const char *c_str() const { return data ? data : ""; }
};
