// qxdd: the front end. Operands into dd_opt, the engine run, the exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "libbsvf/pcap.h"
#include "libdd/libdd.h"
#include "libpal/libpal.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "qxdd_opt.h"

namespace {

// QX_SH_DBG holds a non-zero number; unset or empty is off, without a word.
bool sh_dbg_on() {
  const char *v = getenv("QX_SH_DBG");
  return v && v[0] && str_atoi(v) != 0;
}

#define QXDD_LOG(flags, ...) log2_printf(NULL, (flags), "dd_a", __FILE__, __LINE__, __func__, __VA_ARGS__)
// Logs a crit message, which ends the run with status 1: the logger flushes and
// exits itself, so the exit(1) is only reached if it ever returned.
#define QXDD_DIE(...)                 \
  do {                                \
    QXDD_LOG(LOG2_CRIT, __VA_ARGS__); \
    exit(1);                          \
  } while (0)

const char kFieldsDefault[] = "time|tid|func";

void log_setup() {
  char dir[8192], ini[8192];
  if (os_exe_get_dir(dir, sizeof dir) < 0) dir[0] = 0;
  size_t n = strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[n - 1] = 0;
  str_sprintf_s(ini, sizeof ini, "%s/qxdd.ini", dir);
  log2_ioctl_str(nullptr, LOG2_SET_LEVEL_STR, "dbg");
  log2_ioctl_str(nullptr, LOG2_SET_FLAGS_STR, kFieldsDefault);
  // The binary record stream and pcap log files of [log] need the bsv layer.
  bsvf_log_attach();
  log2_init(ini, nullptr);
  log2_ioctl_str(nullptr, LOG2_SET_SHELL_LEVEL_STR, "dbg");
  if (!sh_dbg_on()) log2_ioctl_str(nullptr, LOG2_SET_SHELL_LEVEL_STR, "err");
}

void apply_level(const char *name) {
  log2_ioctl_str(nullptr, LOG2_SET_LEVEL_STR, name);
  if (strcmp(name, "dbg") == 0 || strcmp(name, "verb") == 0)
    log2_ioctl_str(nullptr, LOG2_SET_FLAGS_STR, kFieldsDefault);
}

}  // namespace

int main(int argc, char **argv) {
  g_app.app_name = "qxdd";
  g_app.app_ver = QXDD_VERSION;
  g_app.app_ver_date = QXDD_DATE;
  g_app.app_desc = QXDD_DESC;
  g_app.sig_proc = app_signal_cb;
  g_app.app_notice = "qxdd copies, hashes, compares and converts block devices; run without operands for usage";
  pl_sysinfo.app_version = QXDD_VERSION_NUM;
  app_opt_init(argc, argv);

  log_setup();
  {
    char safe[4096];
    qxdd_cmdline_safe(argc, argv, safe, sizeof safe);
    QXDD_LOG(LOG2_DBG, "cmd=[%s]\n", safe);
  }
  QXDD_LOG(LOG2_DBG, "ver=[%s] date=[%s]\n", QXDD_VERSION, QXDD_DATE);

  dd_opt opt;
  dd_opt_defaults(&opt);
  qxdd_parse_result res;
  int st = qxdd_parse(argc - 1, argv + 1, &opt, &res);
  if (res.level[0]) apply_level(res.level);
  switch (st) {
    case QXDD_PARSE_VERSION:
      printf("%s\n", QXDD_VERSION);
      fflush(stdout);
      app_exit();
      return 0;
    case QXDD_PARSE_USAGE:
      qxdd_usage_print(stderr);
      qxdd_opt_free(&opt);
      exit(1);
    case QXDD_PARSE_INVALID_WORD:
      QXDD_DIE("error: invalid arg [%s] in [%s]\n", res.word, res.operand);
    case QXDD_PARSE_BAD_VALUE:
      QXDD_DIE("%s", res.message);
    default:
      break;
  }

  dd_init(0);
  dd_ctx *ctx = dd_ctx_new();
  if (!ctx) QXDD_DIE("dd_open error\n");
  int ret = dd_work(ctx, &opt) != 0 ? 1 : dd_wait_stop(ctx);
  dd_close(ctx);
  dd_uninit();

  qxdd_opt_free(&opt);
  QXDD_LOG(LOG2_DBG, "<== ret=%d\n", ret);
  app_exit();
  return ret;
}
