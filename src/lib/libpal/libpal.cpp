// Platform start-up and shutdown.
#include "libpal/libpal.h"

#include <signal.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "liblog/logfile.h"
#include "libpal/os/os_panic.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/hash/pl_rand.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file_std.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/vfile/qxfile.h"

pl_sysinfo_t pl_sysinfo = {};

static std::atomic<int> g_pl_inited{0};

int pl_is_init(void) { return g_pl_inited.load(); }

int pl_sysinfo_init(void) {
  pl_sysinfo.os_name = "linux";
  pl_sysinfo.arch_name = "x86";
  pl_sysinfo.os_kind = 2;
  pl_sysinfo.arch_kind = 2;
  pl_sysinfo.host_id = os_get_host_id();
  os_get_hostname(pl_sysinfo.host_name, sizeof(pl_sysinfo.host_name));
  struct timespec rt;
  clock_gettime(CLOCK_REALTIME, &rt);
  uint64_t up_s = os_uptime_ms() / 1000;
  pl_sysinfo.boot_time = static_cast<uint64_t>(rt.tv_sec) > up_s ? static_cast<uint64_t>(rt.tv_sec) - up_s : 0;
  pl_sysinfo.start_real_time = rt.tv_sec;
  pl_sysinfo.start_time = os_clock_ms();
  pl_sysinfo.ready = 1;
  return 0;
}

int pl_init(void) {
  // Console in colour, log file, syslog and the bsv stream behind the core.
  log_outputs_init();
  PAL_LOG(LOG2_VERB, "==>");
  int expected = 0;
  if (!g_pl_inited.compare_exchange_strong(expected, 1)) return 0;

  const char *level = getenv("QX_LOG_LEVEL");
  // An unknown name is reported and ignored there.
  if (level) log2_set_level_str(NULL, level);
  // Limits and umask, generator seeds, signal handling.
  pl_os_init();
  // TODO: os_socket_init_env() of the socket unit; ignoring SIGPIPE is its job.
  signal(SIGPIPE, SIG_IGN);
  mem_init();
  os_file_std_init();
  qxfile_init();
  pl_sysinfo_init();
  return 0;
}

int pl_exit(void) {
  int expected = 1;
  if (!g_pl_inited.compare_exchange_strong(expected, 0)) return 0;
  pl_os_exit();
  os_thread_name_exit();
  log2_exit(NULL);
  qxfile_exit();
  os_file_std_exit();
  // The global context closes only once; this second call is a no-op.
  log2_exit(NULL);
  return 0;
}
