// The allocator hooks and the allocating string functions.
#include "libpal/env/malloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

void *pl_default_malloc(size_t size) {
  void *p = malloc(size);
  if (!p) {
    PAL_LOG(LOG2_ERR, "size=%u malloc failed\n", (unsigned)size);
    pl_dump_stack();
  }
  return p;
}

void *pl_default_realloc(void *ptr, size_t size) {
  void *p = realloc(ptr, size);
  // A NULL from realloc with size 0 can mean the block was freed, so only a non-zero size counts
  // as a failure. After a real failure the old block is still valid and still belongs to the
  // caller.
  if (!p && size) {
    PAL_LOG(LOG2_ERR, "ptr=%p size=%u realloc failed\n", ptr, (unsigned)size);
    pl_dump_stack();
  }
  return p;
}

static void pl_default_free(void *ptr) { free(ptr); }

// Initialised at compile time, so allocations made by static constructors already find working
// hooks. The order follows the struct, the reverse of pl_malloc_init's parameters.
pl_malloc_hooks g_pl_malloc = {pl_default_free, pl_default_realloc, pl_default_malloc};

// Swaps the hooks without a lock and leaves blocks already handed out alone. Those would later
// reach the new realloc or free, so call this before the first allocation unless the new hooks
// accept blocks of the old ones.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
  pl_assert(m!=NULL);
  pl_assert(r!=NULL);
  pl_assert(f!=NULL);
  g_pl_malloc.free = f;
  g_pl_malloc.realloc = r;
  g_pl_malloc.malloc = m;
}

void *os_malloc(size_t size) { return g_pl_malloc.malloc(size); }
void *os_realloc(void *ptr, size_t size) { return g_pl_malloc.realloc(ptr, size); }
void os_free(void *ptr) { g_pl_malloc.free(ptr); }

void *os_zalloc(size_t size) {
  void *p = os_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void *os_zalloc2(size_t size) {
  void *p = g_pl_malloc.malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void *os_calloc(size_t count, size_t size) {
  // count * size must not wrap into a small block that callers overrun.
  if (size && count > SIZE_MAX / size) return nullptr;
  return os_zalloc(count * size);
}

// The old size is known only from the caller: growing 16 to 24 clears bytes 16 to 23. Shrinking or
// a failed realloc clears nothing.
void *os_realloc_zero_tail(void *ptr, size_t new_size, size_t old_size) {
  auto *p = static_cast<char *>(os_realloc(ptr, new_size));
  if (p && new_size > old_size) memset(p + old_size, 0, new_size - old_size);
  return p;
}

void *os_realloc0(void *ptr, size_t size) {
  PAL_LOG(LOG2_ERR, "_realloc not support extend mem clear 0");
  return os_realloc(ptr, size);
}

// Over-allocates so that an aligned address with a free word before it fits wherever the raw block
// starts. With 8-byte pointers, align 16 and raw 0x1008, the sum is 0x101f, rounded down to
// 0x1010, and raw is stored at 0x1008. Release the result with os_free_align, because the free
// hook knows only the raw address.
void *os_malloc_align(size_t size, size_t align) {
  // Zero needs its own test, since it would pass the power-of-two check.
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  const size_t word = sizeof(void *);
  if (size > SIZE_MAX - align - word) return nullptr;
  auto *raw = static_cast<char *>(os_malloc(size + align + word - 1));
  if (!raw) return nullptr;
  uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + word + align - 1) & ~(uintptr_t)(align - 1);
  auto *ret = reinterpret_cast<char *>(a);
  // Copied bytewise because the slot itself may be misaligned when align is smaller than a
  // pointer.
  memcpy(ret - word, &raw, word);
  return ret;
}

void *os_zalloc_align(size_t size, size_t align) {
  void *p = os_malloc_align(size, align);
  if (p) memset(p, 0, size);
  return p;
}

void os_free_align(void *ptr) {
  if (!ptr) return;
  void *raw;
  memcpy(&raw, static_cast<char *>(ptr) - sizeof(void *), sizeof(void *));
  os_free(raw);
}

void *os_memdup(const void *src, size_t len) {
  // Zero length still asks for one byte, so NULL means a failed allocation and not an empty
  // source.
  void *p = os_malloc(len ? len : 1);
  if (p && len) memcpy(p, src, len);
  return p;
}

char *os_strdup(const char *str) {
  if (!str) return nullptr;
  size_t len = strlen(str) + 1;
  // This only logs; the copy is still attempted. len already includes the terminator.
  if (len >= 32u * 1024 * 1024) {
    PAL_LOG(LOG2_ERR, "len=%d, str is too long, may invalid", (int)len);
    pl_dump_stack();
  }
  auto *p = static_cast<char *>(os_malloc(len));
  if (p) memcpy(p, str, len);
  return p;
}

char *os_strdup_empty(void) { return os_strdup(""); }

size_t os_strnlen(const char *str, size_t max) {
  const void *z = memchr(str, 0, max);
  return z ? static_cast<size_t>(static_cast<const char *>(z) - str) : max;
}

char *os_strndup(const char *str, size_t n) {
  if (!str) return nullptr;
  size_t len = os_strnlen(str, n);
  auto *p = static_cast<char *>(os_malloc(len + 1));
  if (!p) return nullptr;
  memcpy(p, str, len);
  p[len] = 0;
  return p;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  return vsnprintf(buf, size, fmt, args);
}

int os_vasprintf_imp(char **out, const char *fmt, va_list args, void *alloc, void *ctx) {
  *out = nullptr;
  // vsnprintf uses up the va_list it is given, so each of the two passes works on its own copy and
  // args stays usable.
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len < 0) {
    PAL_LOG(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  size_t need = static_cast<size_t>(len) + 1;
  char *buf = ctx ? static_cast<char *>(reinterpret_cast<pl_vasprintf_alloc_ctx_fn>(alloc)(ctx, need))
                  : static_cast<char *>(reinterpret_cast<pl_vasprintf_alloc_fn>(alloc)(need));
  if (!buf) return -1;
  va_list fmtargs;
  va_copy(fmtargs, args);
  int n = vsnprintf(buf, need, fmt, fmtargs);
  va_end(fmtargs);
  // The lengths can differ if a string argument changed between the two passes; the text is then
  // dropped instead of being returned cut.
  if (n < 0 || n != len) {
    // The caller's allocator owns the block; a context allocator (an arena)
    // frees it with its arena, a plain one through the free hook.
    if (!ctx) os_free(buf);
    PAL_LOG(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  *out = buf;
  return len;
}

static void *malloc_via_hook(size_t size) { return g_pl_malloc.malloc(size); }

int os_vasprintf(char **out, const char *fmt, va_list args) {
  return os_vasprintf_imp(out, fmt, args, reinterpret_cast<void *>(&os_malloc), nullptr);
}

int os_vasprintf2(char **out, const char *fmt, va_list args) {
  return os_vasprintf_imp(out, fmt, args, reinterpret_cast<void *>(&malloc_via_hook), nullptr);
}

int os_asprintf(char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = os_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}
