// Log outputs of a context: the console in colour, the text log file with
// its size cap (or a pcap capture of bsv log records for "*.pcap" names).
// log_outputs_init plugs them, syslog and the bsv stream into the core's
// output and control hooks.
#pragma once

#include <stdint.h>

#include "liblog/log2.h"
#include "libpal/vfile/qxfile.h"

#define LOG_FILE_PATH_SIZE 4096
#define LOG_FILE_KEY_SIZE 128
#define LOG_FILE_DEFAULT_MAX 0x200000
#define LOG_FILE_MIN_MAX 1024
#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2

struct log_file_target {
  char path[LOG_FILE_PATH_SIZE];
  char pattern[LOG_FILE_PATH_SIZE];
  char dir[LOG_FILE_PATH_SIZE];
  char key[LOG_FILE_KEY_SIZE];
  char mode[2];
  int max_size;
  int kind;
  void *pcap;
  VFILE *f;
  // Identity of the file f writes to: another writer's trim may put a new
  // file under the path, and we must follow it.
  uint64_t dev, ino;
};

// Installs the outputs and controls (idempotent); 0.
int log_outputs_init(void);

int log_shell_write(log2_ctx *ctx, int level, const char *tag, const char *line, int len);
// Colour index of the colour printer for a level (0: none).
int log_level_color(int level);

void log_file_target_init(log_file_target *t);
int log_file_open(log_file_target *t, const char *name);
int log_file_write(log_file_target *t, int level, const char *tag, const char *body, int len);
int log_file_close(log_file_target *t);
const char *log_file_get_path(log_file_target *t);
int log_file_get_max_size(log_file_target *t);
int log_file_get_fd(log_file_target *t);
int log_file_set_dir(log_file_target *t, const char *dir);
int log_file_set_mode(log_file_target *t, const char *mode);
int log_file_set_max_size(log_file_target *t, int bytes);
int log_file_set_key(log_file_target *t, const char *key);
// Applies the cap rule now: 0 when nothing needed doing or the tail was kept.
int log_file_trim(log_file_target *t);

// The cap rule on a plain file: when it holds max_size bytes or more, keep
// the whole lines of its last max_size/2 bytes. The tail is read first and
// written to a temporary file beside it, which then replaces it, so a failed
// read or write leaves the log as it was; where no temporary file can be made
// (or the path is a link) the tail is written back in place. The file is
// locked (flock) meanwhile, as every log writer locks it around a line.
// key: the qxfile cipher key of the file (NULL or "" for none). 1 when cut,
// 0 when below the cap, -1 on failure.
int log_file_cap_keep_tail(const char *path, int64_t max_size, const char *key);
