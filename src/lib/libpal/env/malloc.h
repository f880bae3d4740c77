// The process-wide allocator. Every allocation of the system goes through the
// three hooks, so a test or an embedding program can replace them before any
// thread starts.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#if defined(__GNUC__)
#define PL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define PL_PRINTF(f, a)
#endif

typedef void (*pl_free_fn)(void *ptr);
typedef void *(*pl_realloc_fn)(void *ptr, size_t size);
typedef void *(*pl_malloc_fn)(size_t size);

// Hook record, in this order: free, realloc, malloc.
typedef struct pl_malloc_hooks {
  pl_free_fn free;
  pl_realloc_fn realloc;
  pl_malloc_fn malloc;
} pl_malloc_hooks;

extern pl_malloc_hooks g_pl_malloc;

// Replaces all three hooks; each must be non-NULL.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

// The default hooks: the C library, logging failures with the size.
void *pl_default_malloc(size_t size);
void *pl_default_realloc(void *ptr, size_t size);

void *os_malloc(size_t size);
void *os_realloc(void *ptr, size_t size);
void os_free(void *ptr);

void *os_zalloc(size_t size);
// Same effect as os_zalloc, calling the malloc hook directly.
void *os_zalloc2(size_t size);
// count * size, refused (NULL) when the product overflows.
void *os_calloc(size_t count, size_t size);
// Grows or shrinks; zeroes the bytes from old_size to new_size when it grew.
void *os_realloc_zero_tail(void *ptr, size_t new_size, size_t old_size);
// Plain os_realloc: the grown part is NOT zeroed (logged on every call).
void *os_realloc0(void *ptr, size_t size);

// align must be a power of two. The raw block pointer is kept in the word just
// before the returned address.
void *os_malloc_align(size_t size, size_t align);
void *os_zalloc_align(size_t size, size_t align);
void os_free_align(void *ptr);

void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *str);
char *os_strdup_empty(void);
size_t os_strnlen(const char *str, size_t max);
char *os_strndup(const char *str, size_t n);

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

typedef void *(*pl_vasprintf_alloc_fn)(size_t size);
typedef void *(*pl_vasprintf_alloc_ctx_fn)(void *ctx, size_t size);
// Measures, allocates length + 1 bytes, formats. alloc is a
// pl_vasprintf_alloc_ctx_fn when ctx is non-NULL, else a pl_vasprintf_alloc_fn.
// Returns the length, or -1 (*out stays NULL).
int os_vasprintf_imp(char **out, const char *fmt, va_list args, void *alloc, void *ctx);
int os_vasprintf(char **out, const char *fmt, va_list args);
// Twin of os_vasprintf that uses the malloc hook directly.
int os_vasprintf2(char **out, const char *fmt, va_list args);
int os_asprintf(char **out, const char *fmt, ...) PL_PRINTF(2, 3);
