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
// The map allocates under the write lock, and the allocator logs when it
// fails; the logger asks for the thread name. A writer's own log call finds
// the lock its own and prints the bare id. A logger on another thread waits
// for a writer a while, then takes that writer for one that waits for the
// logger (it does not come back) and prints the bare id; later lines do so
// at once while the same writer holds the lock.
// The lock outlives the map so that a late logger on another thread never
// touches a freed one.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<int> g_writer{0};
std::atomic<uint64_t> g_write_gen{0}, g_stuck_gen{0};
pl_map *g_map = nullptr;

void *tid_key(int tid) { return reinterpret_cast<void *>(static_cast<intptr_t>(tid)); }

void write_lock(int tid) {
  pthread_rwlock_wrlock(&g_lock);
  g_write_gen.fetch_add(1);
  g_writer.store(tid);
}

void write_unlock() {
  g_writer.store(0);
  pthread_rwlock_unlock(&g_lock);
}

bool read_lock(int tid) {
  if (g_writer.load() == tid) return false;
  if (pthread_rwlock_tryrdlock(&g_lock) == 0) return true;
  uint64_t gen = g_write_gen.load();
  if (g_stuck_gen.load() == gen && g_writer.load() != 0) return false;
  struct timespec dl;
  clock_gettime(CLOCK_REALTIME, &dl);
  dl.tv_nsec += 200 * 1000000L;
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec++;
    dl.tv_nsec -= 1000000000L;
  }
  if (pthread_rwlock_timedrdlock(&g_lock, &dl) == 0) return true;
  g_stuck_gen.store(gen);
  return false;
}

}  // namespace

int os_thread_name_init(void) {
  if (g_state.load() != kNone) return g_state.load() == kFailed ? -1 : 0;
  // Made under the lock so that two first callers cannot both create it.
  int tid = os_gettid();
  if (g_writer.load() == tid) return -1;  // called back from inside the lock
  int rc = 0;
  write_lock(tid);
  if (g_state.load() == kNone) {
    g_map = pl_map_new_flags(PL_MAP_VAL_STR);
    if (!g_map) {
      g_state.store(kFailed);
      rc = -1;
    } else {
      g_state.store(kReady);
    }
  }
  write_unlock();
  if (rc < 0) PAL_LOG(LOG2_ERR, "pl_map_new filed\n");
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
  write_lock(tid);
  // The map copies the text and frees the name it replaces.
  if (g_map) rc = pl_map_set(g_map, tid_key(tid), text);
  write_unlock();
  return rc;
}

char *os_thread_name_get(char *buf, size_t len) {
  if (!buf || len == 0) return buf;
  if (g_state.load() == kNone) os_thread_name_init();
  int tid = os_gettid();
  bool found = false;
  if (read_lock(tid)) {
    if (g_map) {
      if (const char *name = static_cast<const char *>(pl_map_get_nolock(g_map, tid_key(tid)))) {
        snprintf(buf, len, "%s_%llu", name, (unsigned long long)tid);
        found = true;
      }
    }
    pthread_rwlock_unlock(&g_lock);
  }
  if (!found) snprintf(buf, len, "%llu", (unsigned long long)tid);
  return buf;
}

int os_thread_name_del(void) {
  int tid = os_gettid();
  write_lock(tid);
  if (g_map) pl_map_del(g_map, tid_key(tid));
  write_unlock();
  return 0;
}

void os_thread_name_exit(void) {
  write_lock(os_gettid());
  pl_map *m = g_map;
  g_map = nullptr;
  write_unlock();
  pl_map_free(m);
}
