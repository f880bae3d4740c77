// The bsv sink of the logger: every message that passes the level filter
// becomes a log record for the file hook, the net hook (in a session packet)
// and the readers of the "log" channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int (*bsv_hook_fn)(int flags, const void *data, int len, void *user);

void bsv_log_sink(int flags, const char *tag, const char *file, int line, const char *func, const char *msg);
int bsv_set_net_hook(bsv_hook_fn hook, void *user);
int bsv_set_file_hook(bsv_hook_fn hook, void *user);

// ---- the "log" channel and its readers ----

struct rbuf_ctx;
struct qexpr_ctx;
struct bsv_value;
struct bsv_reader;

#define BSV_CHANNEL_MAX 8
#define BSV_READER_MAX 8
#define BSV_ERR_SIZE 4096

struct bsv_channel {
  const char *name;
  const char *desc;
  int type;
  int endian;
  int max_len;
  int slots;
  int used;
  bsv_reader **readers;
};

struct bsv_reader {
  rbuf_ctx *ring;
  bsv_value *desc;  // for the rule set, NULL until rules are set
  qexpr_ctx *rules;
  int state;        // 1 receiving, 0 stopped
  bsv_channel *channel;
};

struct bsv_reader_info {
  int type;
  int endian;
  int max_len;
  char desc[512];
};

struct bsv_reader_stat {
  uint64_t write_bytes, write_count, read_bytes, read_calls, drop_bytes, drop_count;
};

struct bsv_log_reader {
  bsv_reader *r;
  bsv_value *desc;
  unsigned char batch[4096];
  int batch_len;
  int batch_off;
};

int bsv_reg_log(void);
int bsv_reg_channel(bsv_channel *ch);
bsv_reader *bsv_reader_open(const char *name, char *err);
int bsv_reader_close(bsv_reader *r);
int bsv_reader_start(bsv_reader *r);
int bsv_reader_stop(bsv_reader *r);
int bsv_reader_is_open(bsv_reader *r);
int bsv_reader_get_info(bsv_reader *r, bsv_reader_info *out);
int bsv_reader_set_rules(bsv_reader *r, const char *rules);
int bsv_reader_read(bsv_reader *r, void *buf, int size);
int bsv_reader_stats(bsv_reader *r, bsv_reader_stat *out);
int bsv_publish(bsv_channel *ch, const void *rec, int len);
int bsv_filter_drop(const bsv_value *desc, const void *rec, int len, qexpr_ctx *rules);
void bsv_channels_exit(void);
bsv_log_reader *bsv_open_log(void);
void bsv_close_log(bsv_log_reader *h);
int bsv_read_raw_log(bsv_log_reader *h, const unsigned char **rec);
int bsv_read_log(bsv_log_reader *h, int *level, char *text, int size);
char *bsv_log_stats_str(bsv_log_reader *h);
int bsv_stub_zero(void);
