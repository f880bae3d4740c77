// Process-level services: privileges, daemonising, child processes with
// captured output, process lookups through /proc and named-pipe pairs.
//
// os_popen and os_system run their command through "/bin/sh -c": they are
// for fixed command texts of this program only, never for outside text.
// Programs run with outside arguments go through os_popen_argv with an
// absolute program path.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "libpal/basic/arr.h"

// Users and groups: -1 when unknown.
int os_user_uid(const char *name);
int os_group_gid(const char *name);
bool os_is_root(void);
// Any unverifiable change aborts the process.
void os_priv_drop(bool permanent);
void os_priv_restore(void);
int os_prevent_sleep(void);
int os_allow_sleep(void);

int os_process_getpid(void);
bool os_process_exists(int pid);
// buf holds 4096 bytes. 0 or -1.
int os_process_get_exe(int pid, char *buf);
// Arguments joined with one blank; one holding a blank, tab or quote in
// double quotes with backslash before inner backslashes and quotes. 0 or -1.
int os_process_get_cmdline(int pid, char *buf, size_t size);
// Pids whose executable is the same file as the program; NULL when none
// could be looked at. Free with arr_int_free.
arr_int_t *os_process_find_by_exe(const char *program);
bool os_process_kill(int pid);

// 0 halt, 1 power off, 2 reboot: true when the command ran with status 0.
// The commands run through a runner (argument vector, NULL-terminated,
// absolute path) that tests replace.
typedef int (*os_power_runner_fn)(const char *const *argv);
os_power_runner_fn os_power_set_runner(os_power_runner_fn fn);
bool os_power_action(int action);
// 0 in the daemon, -1 on failure; the parents exit with 0.
int os_daemonize(void);
int os_fork_stub(void);

typedef struct os_popen_t {
  char *cmd;     // own copy
  pid_t pid;
  int fd;        // child's stdout ("r") or stdin ("w")
  int err_fd;    // child's stderr
  bool exited;
  int result;
} os_popen_t;

// mode "r" or "w", else NULL with errno EINVAL.
os_popen_t *os_popen(const char *cmd, const char *mode);
os_popen_t *os_popen_argv(const char *cmd, const char *mode);
// Everything the child writes to stdout / stderr, as a new text (os_free).
char *os_popen_read_all(os_popen_t *p);
char *os_popen_read_err(os_popen_t *p);
// 0 while the child runs, its result once ended, -1 when waiting fails.
int os_perrno_get(os_popen_t *p);
int os_perrno_wait(os_popen_t *p, unsigned timeout_ms);
int os_pclose(os_popen_t *p);
// Exit code, the signal of a killed or stopped child, or -1.
int os_waitpid_status_2_eno(int pid, int status, const char *cmd);
// kind 1 shell, 2 argument vector; outputs given to the caller or freed.
int os_exec_output(const char *cmd, int kind, char **out, char **err);
int os_exec_output_sh(const char *cmd, char **out, char **err);
int os_exec_output_argv(const char *cmd, char **out, char **err);
int os_system1(const char *cmd);
int os_system(const char *cmd);

// Named-pipe pairs "<dir>/<name>_0" (client to server) and "_1" (server to
// client), mode 0600 in a directory of the user's own.
typedef struct os_name_pipe_srv {
  char path0[4096];
  char path1[4096];
  int rfd;
  int wfd;
} os_name_pipe_srv;
typedef struct os_name_pipe_cli {
  int wfd;
  int rfd;
} os_name_pipe_cli;

os_name_pipe_srv *os_name_pipe_srv_open(const char *name);
int os_name_pipe_srv_wait_connect(os_name_pipe_srv *p);
bool os_name_pipe_srv_connected(os_name_pipe_srv *p);
int os_name_pipe_srv_check(void);
ssize_t os_name_pipe_srv_read(os_name_pipe_srv *p, void *buf, size_t len);
ssize_t os_name_pipe_srv_write(os_name_pipe_srv *p, const void *buf, size_t len);
void os_name_pipe_srv_close(os_name_pipe_srv *p);
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
ssize_t os_name_pipe_cli_read(os_name_pipe_cli *p, void *buf, size_t len);
ssize_t os_name_pipe_cli_write(os_name_pipe_cli *p, const void *buf, size_t len);
void os_name_pipe_cli_close(os_name_pipe_cli *p);
// The directory the pairs live in (created 0700 on first use); NULL when it
// cannot be made safely.
const char *os_name_pipe_dir(void);
int os_pipe_unsupported(void);
