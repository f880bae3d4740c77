// The "log" channel: readers with rings and rule sets, raw and formatted reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"

namespace {

TEST(BsvChannel, ReadersRulesAndLines) {
  pl_init();
  log2_set_bsv_sink(bsv_log_sink);
  log2_ctx *ctx = log2_ctx_new();
  ctx->shell_on = 0;
  ctx->level = LOG2_VERB;
  char err[BSV_ERR_SIZE];
  EXPECT_EQ(bsv_reader_open("nope", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
  bsv_log_reader *h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  const unsigned char *rec;
  EXPECT_EQ(bsv_read_raw_log(h, &rec), 0);  // empty: at once
  ASSERT_EQ(bsv_reader_set_rules(h->r, "level <= 7"), 0);
  log2_printf(ctx, LOG2_VERB, "t", "x.c", 1, "fv", "verbose\n");
  log2_printf(ctx, LOG2_DBG, "mytag", "x.c", 2, "fd", "debug line\n");
  int level = 0;
  char line[512];
  int n = bsv_read_log(h, &level, line, sizeof line);
  ASSERT_GT(n, 0);
  EXPECT_EQ(level, 7);
  std::string l(line);
  EXPECT_EQ(l[4], '-');
  EXPECT_NE(l.find(" DEBUG " + std::to_string(getpid()) + " --- ["), std::string::npos) << l;
  EXPECT_NE(l.find("] mytag fd(): debug line\n"), std::string::npos) << l;
  EXPECT_EQ(bsv_read_log(h, &level, line, sizeof line), 0);
  char *st = bsv_log_stats_str(h);
  ASSERT_NE(st, nullptr);
  EXPECT_NE(std::string(st).find("write_count=1\n"), std::string::npos) << st;
  os_free(st);
  // Rules that cannot hold as written are refused at load, and the rules in
  // place stay: a number field against a word, an unknown field.
  struct bad_row {
    const char *rules, *why;
  } bad[] = {{"level <= warn", "var [level] is a number: value [warn] is not a decimal number"},
             {"tag == net; level > -1", "var [level] is a number: value [-1] is not a decimal number"},
             {"nosuch == 1", "var [nosuch] does not exist"},
             {"level find 7", "var [level] is a number: opcode=[find] Unsupported"}};
  for (const bad_row &b : bad) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(bsv_reader_set_rules(h->r, b.rules), -1) << b.rules;
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_NE(e.find(b.why), std::string::npos) << b.rules << ": " << e;
  }
  while (bsv_read_raw_log(h, &rec) > 0) {
  }
  log2_printf(ctx, LOG2_VERB, "t", "x.c", 1, "fv", "verbose\n");
  EXPECT_EQ(bsv_read_raw_log(h, &rec), 0);  // still dropped by level <= 7
  ASSERT_EQ(bsv_reader_set_rules(h->r, "tag == mytag; level >= 8"), 0);
  // The channel holds eight readers: a ninth is refused, not handed out deaf.
  std::vector<bsv_reader *> more;
  for (int i = 0; i < 7; i++) {
    more.push_back(bsv_reader_open("log?bsv_rbuf_size=8k", err));
    ASSERT_NE(more.back(), nullptr) << i;
    EXPECT_EQ(bsv_reader_is_open(more.back()), 0);
  }
  err[0] = 0;
  EXPECT_EQ(bsv_reader_open("log?bsv_rbuf_size=8k", err), nullptr);
  EXPECT_STREQ(err, "no free reader slot");
  log2_printf(ctx, LOG2_INFO, "t", "x.c", 3, "f", "fan out\n");
  unsigned char buf[4096];
  for (bsv_reader *r : more) EXPECT_GT(bsv_reader_read(r, buf, sizeof buf), 0);
  // A slot given back takes a new reader.
  bsv_reader_close(more.back());
  more.back() = bsv_reader_open("log?bsv_rbuf_size=8k", err);
  ASSERT_NE(more.back(), nullptr);
  bsv_reader_stop(more[1]);
  log2_printf(ctx, LOG2_INFO, "t", "x.c", 3, "f", "stopped\n");
  EXPECT_EQ(bsv_reader_read(more[1], buf, sizeof buf), 0);
  bsv_reader_info info;
  ASSERT_EQ(bsv_reader_get_info(more[0], &info), 0);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.max_len, 1472);
  for (bsv_reader *r : more) bsv_reader_close(r);
  bsv_close_log(h);
  log2_set_bsv_sink(nullptr);
  log2_exit(ctx);
  bsv_channels_exit();
}

}  // namespace
