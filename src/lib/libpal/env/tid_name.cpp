// A small map of its own for now; it moves onto the platform dictionary once
// that exists.
#include "libpal/env/tid_name.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_safe.h"

namespace {

// std allocator over the platform hooks, so the map allocates like the rest.
template <class T>
struct hook_alloc {
  using value_type = T;
  hook_alloc() = default;
  template <class U>
  hook_alloc(const hook_alloc<U> &) {}
  T *allocate(size_t n) {
    void *p = os_malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) { os_free(p); }
  bool operator==(const hook_alloc &) const { return true; }
};


using name_map = std::map<int, char *, std::less<int>, hook_alloc<std::pair<const int, char *>>>;

enum : uint8_t { kNone = 0, kFailed = 1, kReady = 2 };

std::atomic<uint8_t> g_state{kNone};
// The lock outlives the map so that a late logger on another thread never
// touches a freed mutex.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
name_map *g_map = nullptr;

void free_names(name_map *m) {
  for (auto &kv : *m) os_free(kv.second);
  m->~name_map();
  os_free(m);
}

}  // namespace

int os_thread_name_init(void) {
  if (g_state.load() != kNone) return g_state.load() == kFailed ? -1 : 0;
  // Made under the lock so that two first callers cannot both create it.
  int rc = 0;
  pthread_mutex_lock(&g_lock);
  if (g_state.load() == kNone) {
    void *mem = os_malloc(sizeof(name_map));
    if (!mem) {
      PAL_LOG(3, "pl_map_new filed\n");
      g_state.store(kFailed);
      rc = -1;
    } else {
      g_map = new (mem) name_map();
      g_state.store(kReady);
    }
  }
  pthread_mutex_unlock(&g_lock);
  return rc;
}

int os_thread_name_set(const char *name) {
  if (g_state.load() == kNone) os_thread_name_init();
  if (g_state.load() != kReady || !name) return -1;
  struct {
    int64_t sec;
    int32_t nsec;
  } __attribute__((packed)) stamp;
  static_assert(sizeof stamp == 12);
  memset(&stamp, 0, sizeof stamp);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  stamp.sec = ts.tv_sec;
  stamp.nsec = static_cast<int32_t>(ts.tv_nsec);
  char text[64];
  str_sprintf_s2(text, sizeof text, "%s_%04x", name, hash_crc16(&stamp, sizeof stamp, 0));
  char *copy = os_strdup(text);
  if (!copy) return -1;
  int tid = os_gettid();
  int rc = 0;
  pthread_mutex_lock(&g_lock);
  if (!g_map) {
    rc = -1;
  } else {
    try {
      auto [it, inserted] = g_map->emplace(tid, copy);
      if (!inserted) {
        os_free(it->second);
        it->second = copy;
      }
      copy = nullptr;
    } catch (const std::bad_alloc &) {
      rc = -1;
    }
  }
  pthread_mutex_unlock(&g_lock);
  os_free(copy);
  return rc;
}

char *os_thread_name_get(char *buf, size_t len) {
  if (!buf || len == 0) return buf;
  if (g_state.load() == kNone) os_thread_name_init();
  int tid = os_gettid();
  bool found = false;
  pthread_mutex_lock(&g_lock);
  if (g_map) {
    auto it = g_map->find(tid);
    if (it != g_map->end()) {
      snprintf(buf, len, "%s_%llu", it->second, (unsigned long long)tid);
      found = true;
    }
  }
  pthread_mutex_unlock(&g_lock);
  if (!found) snprintf(buf, len, "%llu", (unsigned long long)tid);
  return buf;
}

int os_thread_name_del(void) {
  int tid = os_gettid();
  pthread_mutex_lock(&g_lock);
  if (g_map) {
    auto it = g_map->find(tid);
    if (it != g_map->end()) {
      os_free(it->second);
      g_map->erase(it);
    }
  }
  pthread_mutex_unlock(&g_lock);
  return 0;
}

void os_thread_name_exit(void) {
  pthread_mutex_lock(&g_lock);
  name_map *m = g_map;
  g_map = nullptr;
  pthread_mutex_unlock(&g_lock);
  if (m) free_names(m);
}
