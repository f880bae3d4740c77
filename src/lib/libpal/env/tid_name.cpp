// Thread names by kernel thread id, in a platform dict whose keys are the
// ids themselves and whose values are copied strings.
#include "libpal/env/tid_name.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pl_map.h"
#include "libpal/os/os_panic.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_safe.h"

namespace {

enum : uint8_t { kNone = 0, kFailed = 1, kReady = 2 };

std::atomic<uint8_t> g_state{kNone};
// The lock outlives the map so that a late logger on another thread never
// touches a freed mutex.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pl_map *g_map = nullptr;

void *tid_key(int tid) { return reinterpret_cast<void *>(static_cast<intptr_t>(tid)); }

}  // namespace

int os_thread_name_init(void) {
  if (g_state.load() != kNone) return g_state.load() == kFailed ? -1 : 0;
  // Made under the lock so that two first callers cannot both create it.
  int rc = 0;
  pthread_mutex_lock(&g_lock);
  if (g_state.load() == kNone) {
    g_map = pl_map_new_flags(PL_MAP_VAL_STR);
    if (!g_map) {
      PAL_LOG(3, "pl_map_new filed\n");
      g_state.store(kFailed);
      rc = -1;
    } else {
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
  int tid = os_gettid();
  int rc = -1;
  pthread_mutex_lock(&g_lock);
  // The map copies the text and frees the name it replaces.
  if (g_map) rc = pl_map_set(g_map, tid_key(tid), text);
  pthread_mutex_unlock(&g_lock);
  return rc;
}

char *os_thread_name_get(char *buf, size_t len) {
  if (!buf || len == 0) return buf;
  if (g_state.load() == kNone) os_thread_name_init();
  int tid = os_gettid();
  bool found = false;
  pthread_mutex_lock(&g_lock);
  if (g_map) {
    if (const char *name = static_cast<const char *>(pl_map_get_nolock(g_map, tid_key(tid)))) {
      snprintf(buf, len, "%s_%llu", name, (unsigned long long)tid);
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
  if (g_map) pl_map_del(g_map, tid_key(tid));
  pthread_mutex_unlock(&g_lock);
  return 0;
}

void os_thread_name_exit(void) {
  pthread_mutex_lock(&g_lock);
  pl_map *m = g_map;
  g_map = nullptr;
  pthread_mutex_unlock(&g_lock);
  pl_map_free(m);
}
