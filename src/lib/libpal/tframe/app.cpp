// Start and end of a program on the platform library.
#include "libpal/tframe/app.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_process.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

// Statically zeroed, so a hook or text the program leaves unset reads as null, which is what the
// tests below rely on.
app_info g_app = {};

namespace {

// QX_SH_DBG holds a non-zero number; unset or empty is off, without a word.
bool sh_dbg_on() {
  const char *v = getenv("QX_SH_DBG");
  return v && v[0] && str_atoi(v) != 0;
}

// Frees the owned texts and resets the whole block to zero. A new owned text in app_opt must be
// added to this list, or the reset drops its pointer without freeing it.
void free_opt(app_opt *o) {
  char **texts[] = {&o->log_conf, &o->log_level, &o->log_file, &o->log_syslog, &o->shell_target, &o->text1,
                    &o->shell_text, &o->text2,   &o->text3,    &o->text4,      &o->core_dir,     &o->text5};
  for (char **t : texts) {
    os_free(*t);
    *t = nullptr;
  }
  *o = app_opt{};
}

bool file_exists(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

}  // namespace

// Hook results are ignored here and the return value is 0. With an option hook installed the call
// may not return, because app_opt_set ends the process in its dump and shell modes or when
// check_proc refuses.
int app_opt_init(int argc, char **argv) {
  PAL_LOG(LOG2_VERB, "==>");
  // The handler must know the callback and the version before it exists.
  os_panic_set_sig_cb(g_app.sig_proc);
  os_panic_set_app_ver(g_app.app_ver);
  pl_init();
  os_thread_name_set("main");

  char now[64];
  os_get_time_now(6, now, sizeof now);
  // Overwrites values inherited from a parent process, and runs before init_proc so that the hook
  // already sees this process's own start time and pid.
  setenv("proc_start_time", now, 1);
  char pid[16];
  str_sprintf_s(pid, sizeof pid, "%u", static_cast<unsigned>(getpid()));
  setenv("pid", pid, 1);

  if (g_app.init_proc) g_app.init_proc();

  if (argc > 0 && argv) {
    str_join_argv(argc, argv, g_app.cmdline, sizeof g_app.cmdline);
    size_t n = strlen(g_app.cmdline);
    if (n && g_app.cmdline[n - 1] == ' ') g_app.cmdline[n - 1] = 0;
  }

  if (g_app.opt_proc) {
    g_app.opt_proc(argc, argv);
    app_opt_set();
  }
  PAL_LOG(LOG2_VERB, "<==");
  return 0;
}

void app_exit(void) {
  // The pointer is cleared before the call, so a second app_exit, or one made from inside the
  // hook, does not run the hook again.
  if (auto fn = g_app.exit_proc) {
    g_app.exit_proc = nullptr;
    fn();
  }
  free_opt(&g_app.opt);
  os_thread_name_del();
  pl_exit();
}

// Null fields become empty texts or the defaults, so an otherwise empty record still formats. The
// size must not be negative, since the cast to size_t would turn it into a huge bound.
char *app_baner_str(char *buf, int size) {
  str_sprintf_s(buf, static_cast<size_t>(size), "%s-%s-%s v%s (%s) - %s", g_app.app_name ? g_app.app_name : "",
                pl_sysinfo.os_name ? pl_sysinfo.os_name : "linux",
                pl_sysinfo.arch_name ? pl_sysinfo.arch_name : "x86", g_app.app_ver ? g_app.app_ver : "",
                g_app.app_ver_date ? g_app.app_ver_date : "", g_app.app_desc ? g_app.app_desc : "");
  return buf;
}

void app_baner(void) {
  char baner[256];
  app_baner_str(baner, sizeof baner);
  const app_opt &o = g_app.opt;
  if (o.daemon || o.log_baner) PAL_LOG(LOG2_DBG, "%s\n", baner);
  if (o.log_cmdline)
    PAL_LOG(LOG2_DBG | LOG2_BSV_NET, "cmdline=[%s] os=[%s]\n", g_app.cmdline, pl_sysinfo.os_name);
  if (!o.quiet) {
    fprintf(stderr, "%s\n", baner);
    if (g_app.app_notice) fprintf(stderr, "%s\n", g_app.app_notice);
    if (o.daemon) fprintf(stderr, "daemon startup is complete, press any key to continue\n");
  }
}

int app_init_env(void) {
  char dir[4096];
  // Without a directory the text stays empty: the chdir is skipped and the default configuration
  // name is relative to the current directory.
  if (os_exe_get_dir(dir, sizeof dir) < 0) dir[0] = 0;
  if (g_app.opt.chdir_exe && dir[0] && chdir(dir) < 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_chdir(%s) error: ", dir);
  log2_ioctl_str(nullptr, LOG2_SET_LEVEL_STR, "info");
  log2_ioctl_str(nullptr, LOG2_SET_FLAGS_STR, "time|tid|func");
  if (!g_app.opt.log_conf) {
    pl_assert(g_app.app_conf_file != NULL);
    char path[8192];
    // The two parts are joined without a separator, so dir has to end in a slash: "/opt/demo/" and
    // "demo.ini" give "/opt/demo/demo.ini".
    str_sprintf_s(path, sizeof path, "%s%s", dir, g_app.app_conf_file);
    g_app.opt.log_conf = os_strdup(path);
  }
  log2_init(g_app.opt.log_conf, nullptr);
  // Applied after the configuration, while app_opt_set applies the log_level option later still,
  // so the option wins over the variable.
  if (const char *level = getenv("QX_LOG_LEVEL")) log2_set_level_str(nullptr, level);
  return 0;
}

int app_opt_set(void) {
  PAL_LOG(LOG2_VERB, "==>");
  pl_assert(g_app.app_name != NULL);
  pl_assert(g_app.app_desc != NULL);
  pl_assert(g_app.app_ver != NULL);
  pl_assert(g_app.app_ver_date != NULL);
  app_init_env();
  app_opt &o = g_app.opt;
  if (o.log_file) {
    log2_file_open(nullptr, o.log_file);
    log2_ioctl(nullptr, LOG2_FILE_ENABLE, 1, 0);
  }
  if (o.log_syslog) {
    log2_ioctl_str(nullptr, LOG2_SYSLOG_OPEN, o.log_syslog);
    log2_ioctl(nullptr, LOG2_SYSLOG_ENABLE, 1, 0);
  }
  if (o.log_level) log2_set_level_str(nullptr, o.log_level);
  // A missing file is replaced by the bare program file name, relative to the current directory.
  // log2_init has already been given the earlier path, so this fallback reaches conf_proc but not
  // the log set-up.
  if (!file_exists(o.log_conf)) {
    PAL_LOG(LOG2_VERB, "Load default %s\n", g_app.app_conf_file ? g_app.app_conf_file : "");
    os_free(o.log_conf);
    o.log_conf = os_strdup(g_app.app_conf_file ? g_app.app_conf_file : "");
  }
  if (g_app.conf_proc) g_app.conf_proc(o.log_conf);
  app_baner();

  if (o.conf_dump) {
    if (g_app.conf_dump_proc) {
      char *text = g_app.conf_dump_proc();
      if (text) fputs(text, stdout);
      os_free(text);
    } else {
      PAL_LOG(LOG2_ERR, "g_app.conf_dump_proc = NULL!\n");
    }
    exit(0);
  }
  if (o.shell_stdio) {
    pl_assert(g_app.shell_stdio_loop != NULL);
    g_app.shell_stdio_loop(o.shell_stdio);
    exit(0);
  }
  if (o.shell_target) {
    if (!sh_dbg_on()) log2_ioctl(nullptr, LOG2_SHELL_ENABLE, 0, 0);
    pl_assert(g_app.shell_connet_cmd != NULL);
    g_app.shell_connet_cmd(o.shell_text, o.shell_arg, o.shell_target);
    exit(0);
  }
  if (g_app.start_proc) g_app.start_proc();
  if (g_app.check_proc && g_app.check_proc() < 0) exit(1);
  if (o.need_root && geteuid() != 0) PAL_LOG(LOG2_WARN, "%s privileges are required to run the program\n", "root");
  if (o.core_dir && o.core_dir[0]) {
    // A relative directory is taken from the executable's directory, not the current one. The new
    // path is built before the old text is freed, because it is made from it.
    if (o.core_dir[0] != '/') {
      char dir[4096], abs[8192];
      if (os_exe_get_dir(dir, sizeof dir) == 0 && str_sprintf_s(abs, sizeof abs, "%s%s", dir, o.core_dir) > 0) {
        os_free(o.core_dir);
        o.core_dir = os_strdup(abs);
      }
    }
    os_painc_set_dump_dir(o.core_dir, g_app.app_name);
  }
  // Comes last, so the dump and shell modes and a refused start end the process before it is
  // daemonized.
  if (o.daemon) {
    if (os_daemonize() == 0) os_thread_name_set("main");
  }
  return 0;
}
