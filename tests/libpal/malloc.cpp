// Allocator hooks, aligned blocks, allocating string functions, mutexes.
#include "libpal/env/malloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libpal/env/mutex.h"

namespace {

// Shared by the three counting hooks and set to zero by HookGuard. count_free leaves NULL out, so
// g_frees can be compared directly with the number of blocks made.
int g_mallocs, g_reallocs, g_frees;
void *count_malloc(size_t n) { g_mallocs++; return malloc(n); }
void *count_realloc(void *p, size_t n) { g_reallocs++; return realloc(p, n); }
void count_free(void *p) { if (p) g_frees++; free(p); }

// Installs the counting hooks for one scope. The member initialiser of saved runs before the
// constructor body, so it holds the hooks that were active before pl_malloc_init replaced them.
// Both sets must be able to free each other's blocks if one outlives the guard.
struct HookGuard {
  pl_malloc_hooks saved = g_pl_malloc;
  HookGuard() { g_mallocs = g_reallocs = g_frees = 0; pl_malloc_init(count_malloc, count_realloc, count_free); }
  ~HookGuard() { g_pl_malloc = saved; }
};

}  // namespace

TEST(Malloc, EveryAllocationGoesThroughTheHooks) {
  HookGuard g;
  void *a = os_malloc(10);
  a = os_realloc(a, 100);
  void *z = os_zalloc(64);
  void *c = os_calloc(4, 16);
  void *al = os_malloc_align(100, 64);
  char *s = os_strdup("abc");
  char *n = os_strndup("abcdef", 3);
  void *m = os_memdup("xyz", 3);
  char *f = nullptr;
  // The result is the text length without the NUL: "42-x" has four characters.
  EXPECT_EQ(os_asprintf(&f, "%d-%s", 42, "x"), 4);
  pl_mutex_t mx = mutex_malloc();
  // Nine calls allocate: malloc, zalloc, calloc, malloc_align, strdup, strndup, memdup, asprintf
  // and mutex_malloc. The realloc is counted apart and adds no block to free, so nine frees must
  // match at the end.
  EXPECT_EQ(g_mallocs, 9);
  EXPECT_EQ(g_reallocs, 1);
  for (int i = 0; i < 64; i++) EXPECT_EQ(static_cast<char *>(z)[i], 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(static_cast<char *>(c)[i], 0);
  EXPECT_STREQ(s, "abc");
  EXPECT_STREQ(n, "abc");
  EXPECT_STREQ(f, "42-x");
  EXPECT_EQ(memcmp(m, "xyz", 3), 0);
  // The aligned block needs its own free call, since the hook gives plain malloc alignment and the
  // pointer handed out may lie inside the block.
  os_free(a); os_free(z); os_free(c); os_free_align(al); os_free(s); os_free(n); os_free(m); os_free(f);
  mutex_free(mx);
  EXPECT_EQ(g_frees, 9);
}

TEST(Malloc, AlignedBlocksAreAlignedAndFree) {
  for (size_t align : {1, 2, 4, 8, 16, 64, 512, 4096, 65536}) {
    // Size 0 must also give a non-NULL, aligned pointer that can be freed.
    for (size_t size : {0, 1, 100, 4096, 100000}) {
      auto *p = static_cast<unsigned char *>(os_malloc_align(size, align));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
      memset(p, 0xAB, size);  // the whole size is ours (ASan checks the bounds)
      os_free_align(p);
    }
  }
  auto *z = static_cast<unsigned char *>(os_zalloc_align(4096, 4096));
  for (int i = 0; i < 4096; i++) ASSERT_EQ(z[i], 0);
  os_free_align(z);
  os_free_align(nullptr);
  EXPECT_EQ(os_malloc_align(16, 3), nullptr);  // not a power of two
  // Adding room for the alignment to this size would wrap past SIZE_MAX and ask for a small block,
  // so the call has to refuse.
  EXPECT_EQ(os_malloc_align(SIZE_MAX - 8, 4096), nullptr);
}

TEST(Malloc, StringFunctions) {
  EXPECT_EQ(os_strdup(nullptr), nullptr);
  char *e = os_strdup_empty();
  EXPECT_STREQ(e, "");
  os_free(e);
  EXPECT_EQ(os_strnlen("abc", 10), 3u);
  // Counting stops at the limit, so text without a NUL inside that limit is not read further.
  EXPECT_EQ(os_strnlen("abcdef", 4), 4u);
  // The limit is an upper bound: the copy ends at the NUL after two characters.
  char *n = os_strndup("ab", 5);
  EXPECT_STREQ(n, "ab");
  os_free(n);
  // os_calloc refuses a product that wraps instead of handing out a tiny block.
  EXPECT_EQ(os_calloc(SIZE_MAX / 2, 4), nullptr);
  // Grown tail is zeroed only by the _zero_tail form.
  auto *p = static_cast<char *>(os_malloc(4));
  memset(p, 'x', 4);
  // The last argument is the old size. Bytes 0 to 3 are kept and 4 to 63 cleared; a wrong old size
  // would wipe data or leave part of the tail unset.
  p = static_cast<char *>(os_realloc_zero_tail(p, 64, 4));
  EXPECT_EQ(p[3], 'x');
  for (int i = 4; i < 64; i++) EXPECT_EQ(p[i], 0);
  os_free(p);
  char *big = nullptr;
  std::string want(10000, 'q');
  EXPECT_EQ(os_asprintf(&big, "%s", want.c_str()), 10000);
  EXPECT_EQ(want, big);
  os_free(big);
}

TEST(Mutex, NullIsANoOp) {
  // With NULL the lock calls report false, meaning nothing is held, while init and destroy report
  // 0, their success value.
  EXPECT_FALSE(mutex_lock(nullptr));
  EXPECT_FALSE(mutex_unlock(nullptr));
  EXPECT_FALSE(mutex_trylock(nullptr));
  mutex_free(nullptr);
  EXPECT_EQ(mutex_init(nullptr), 0);
  EXPECT_EQ(mutex_destroy(nullptr), 0);
  pl_mutex_t m = mutex_malloc();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % alignof(pthread_mutex_t), 0u);
  EXPECT_TRUE(mutex_lock(m));
  // The same thread already holds m, so a try must return false at once instead of waiting.
  EXPECT_FALSE(mutex_trylock(m));  // default mutex: not recursive
  EXPECT_TRUE(mutex_unlock(m));
  EXPECT_TRUE(mutex_trylock(m));
  EXPECT_TRUE(mutex_unlock(m));
  mutex_free(m);
  // For a mutex in the caller's own storage, init and destroy take the place of mutex_malloc and
  // mutex_free.
  pthread_mutex_t inner;
  EXPECT_EQ(mutex_init(&inner), 0);
  EXPECT_TRUE(mutex_lock(&inner));
  EXPECT_TRUE(mutex_unlock(&inner));
  EXPECT_EQ(mutex_destroy(&inner), 0);
}

TEST(MallocDeathTest, MissingHookStops) {
  // This style starts the test program afresh for each death check instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(pl_malloc_init(nullptr, realloc, free), "m!=NULL");
  EXPECT_DEATH(pl_malloc_init(malloc, nullptr, free), "r!=NULL");
  EXPECT_DEATH(pl_malloc_init(malloc, realloc, nullptr), "f!=NULL");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Malloc, DefaultHookFailureIsLoggedAndGivesNull) {
  // ASan stops on an impossible size by itself, so only the plain build runs this.
  testing::internal::CaptureStderr();
  // No allocator can serve half the address space, so the default hook must log the failure and
  // return NULL.
  EXPECT_EQ(os_malloc(SIZE_MAX / 2), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("malloc failed"), std::string::npos) << err;
}
#endif
