// qxdd: the front end. Operands into dd_opt, the engine run, the exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libdd/libdd.h"
#include "libpal/libpal.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "qxdd_opt.h"

namespace {

#define QXDD_LOG(flags, ...) log2_printf(NULL, (flags), "dd_a", __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr int kFieldsDefault = LOG2_F_TIME | LOG2_F_TID | LOG2_F_FUNC;  // "time|tid|func"

// Level names of the level operand. The logger configuration takes this over
// once it exists; an unknown name is ignored, as there.
int level_by_name(const char *name) {
  static const struct {
    const char *name;
    int level;
  } kLevels[] = {{"verb", LOG2_VERB}, {"dbg", LOG2_DBG},   {"info", LOG2_INFO}, {"noti", LOG2_NOTI},
                 {"warn", LOG2_WARN}, {"err", LOG2_ERR},   {"crit", LOG2_CRIT}};
  for (const auto &l : kLevels)
    if (strcmp(l.name, name) == 0) return l.level;
  return -1;
}

void log_setup() {
  char dir[8192], ini[8192];
  if (os_exe_get_dir(dir, sizeof dir) < 0) dir[0] = 0;
  size_t n = strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[n - 1] = 0;
  str_sprintf_s(ini, sizeof ini, "%s/qxdd.ini", dir);
  log2_ctx *ctx = log2_ctx_get(nullptr);
  ctx->level.store(LOG2_DBG);
  ctx->fields = kFieldsDefault;
  // Reading [log] of qxdd.ini belongs to the logger configuration.
  (void)ini;
  ctx->shell_level = LOG2_DBG;
  const char *dbg = getenv("QX_SH_DBG");
  if (!dbg || atoi(dbg) == 0) ctx->shell_level = LOG2_ERR;
}

void apply_level(const char *name) {
  int level = level_by_name(name);
  if (level < 0) return;
  log2_ctx *ctx = log2_ctx_get(nullptr);
  ctx->level.store(level);
  if (level >= LOG2_DBG) ctx->fields = kFieldsDefault;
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
      QXDD_LOG(LOG2_CRIT, "error: invalid arg [%s] in [%s]\n", res.word, res.operand);
      exit(1);
    case QXDD_PARSE_BAD_VALUE:
      QXDD_LOG(LOG2_CRIT, "%s", res.message);
      exit(1);
    default:
      break;
  }

  dd_init(0);
  dd_ctx *ctx = dd_ctx_new();
  if (!ctx) QXDD_LOG(LOG2_CRIT, "dd_open error\n");
  int ret = dd_work(ctx, &opt) != 0 ? 1 : dd_wait_stop(ctx);
  dd_close(ctx);
  dd_uninit();

  qxdd_opt_free(&opt);
  QXDD_LOG(LOG2_DBG, "<== ret=%d\n", ret);
  app_exit();
  return ret;
}
