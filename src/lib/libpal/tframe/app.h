// The application frame: the start and end sequence of programs built on the
// platform library, around one process-wide record g_app.
//
// A program fills the identity (and the hooks it wants) in g_app, calls
// app_opt_init first and app_exit last. The fuller start-up of daemon-style
// programs (app_opt_set) runs only when a program installs the option hook.
#pragma once

#include <stdint.h>

#define APP_CMDLINE_SIZE 4096

typedef struct app_opt {
  void *os_opt;            // options of the operating-system layer
  char *log_conf;          // log configuration path (owned)
  char *log_level;         // log level name (owned)
  char *log_file;          // log file path (owned)
  char *log_syslog;        // syslog target (owned)
  int daemon;
  int quiet;               // no banner
  int conf_dump;
  int need_root;
  int log_cmdline;
  int log_baner;
  int chdir_exe;
  char *shell_target;      // shell connect target (owned)
  int shell_stdio;         // stdio shell argument
  int shell_arg;           // shell connect argument
  char *text1;             // owned
  char *shell_text;        // shell connect text (owned)
  int word1;
  char *text2;             // owned
  char *text3;             // owned
  char *text4;             // owned
  int word2;
  int word3;
  char *core_dir;          // core-dump directory (owned)
  char *text5;             // owned
} app_opt;

typedef struct app_info {
  const char *app_name;
  const char *app_ver;
  const char *app_ver_date;
  const char *app_desc;
  const char *app_notice;       // printed under the banner, or NULL
  char cmdline[APP_CMDLINE_SIZE];
  const char *app_conf_file;    // name of the program's INI file
  // Hooks, each optional.
  int (*shell_stdio_loop)(int arg);
  int (*shell_connet_cmd)(const char *text, int arg, const char *target);
  int (*opt_proc)(int argc, char **argv);
  int (*conf_proc)(const char *path);
  char *(*conf_dump_proc)(void);  // the caller frees the text with os_free
  int (*start_proc)(void);
  int (*check_proc)(void);        // negative: refuse the start
  int (*sig_proc)(int signo);     // 0 when the signal was handled
  int (*init_proc)(void);
  void (*exit_proc)(void);
  app_opt opt;
} app_info;

extern app_info g_app;

// Start the platform and record the process start. 0.
int app_opt_init(int argc, char **argv);
// End it: the exit hook once, the option block freed, pl_exit.
void app_exit(void);
// The full start-up (from app_opt_init after the option hook).
int app_opt_set(void);
int app_init_env(void);
// "%s-%s-%s v%s (%s) - %s" of name, os, processor, version, date, description.
void app_baner(void);
// The banner text into buf (256 bytes is enough).
char *app_baner_str(char *buf, int size);
