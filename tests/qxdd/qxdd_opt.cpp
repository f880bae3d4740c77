// The operand parser: a table of operand lists against the record they give.
#include "qxdd_opt.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct parsed {
  int status;
  dd_opt opt;
  qxdd_parse_result res;
};

parsed parse(std::vector<const char *> args) {
  parsed p;
  dd_opt_defaults(&p.opt);
  p.status = qxdd_parse(static_cast<int>(args.size()), args.data(), &p.opt, &p.res);
  return p;
}

struct opt_case {
  std::vector<const char *> args;
  std::function<void(const dd_opt &)> check;
};

TEST(QxddParse, DefaultsWithoutOperands) {
  parsed p = parse({});
  EXPECT_EQ(p.status, QXDD_PARSE_OK);
  EXPECT_EQ(p.opt.mode, DD_MODE_COPY);
  EXPECT_EQ(p.opt.flags, DD_FLAG_IIMAGE | DD_FLAG_OIMAGE);
  EXPECT_EQ(p.opt.ibs, 2097152);
  EXPECT_EQ(p.opt.obs, 2097152);
  EXPECT_EQ(p.opt.retry_mode, 1);
  EXPECT_EQ(p.opt.retry_delay_seconds, 5);
  EXPECT_EQ(p.opt.retry_timeout_minutes, 1);
  EXPECT_EQ(p.opt.disable_os_hibernate, 1);
  EXPECT_EQ(p.opt.in_file, nullptr);
  EXPECT_EQ(p.opt.out_file, nullptr);
  EXPECT_STREQ(p.opt.bad_fill_str, "");
}

TEST(QxddParse, OperandTable) {
  const opt_case cases[] = {
      {{"bs=1M", "ibs=4k"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 4096); EXPECT_EQ(o.obs, 1048576); }},
      {{"ibs=4k", "bs=1M"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 1048576); EXPECT_EQ(o.obs, 1048576); }},
      {{"obs=512", "ibs=1k"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 1024); EXPECT_EQ(o.obs, 512); }},
      {{"bs=2147483647"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 2147483647); }},
      {{"offset=100"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.skip, 100);
         EXPECT_EQ(o.seek, 100);
         EXPECT_TRUE(o.flags & DD_FLAG_SKIP_BYTES);
         EXPECT_TRUE(o.flags & DD_FLAG_SEEK_BYTES);
         EXPECT_FALSE(o.flags & DD_FLAG_OFF_BLOCKS);
       }},
      {{"offset=100", "conv=off_blocks"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.skip, 100);
         EXPECT_EQ(o.seek, 100);
         // The engine clears the byte bits when it sees off_blocks.
         EXPECT_TRUE(o.flags & DD_FLAG_OFF_BLOCKS);
         EXPECT_TRUE(o.flags & DD_FLAG_SKIP_BYTES);
       }},
      {{"skip=3", "seek=1k", "count=2"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.skip, 3);
         EXPECT_EQ(o.seek, 1024);
         EXPECT_EQ(o.count, 2);
         EXPECT_TRUE(o.flags & DD_FLAG_COUNT);
         EXPECT_FALSE(o.flags & (DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES));
       }},
      {{"count=0"}, [](const dd_opt &o) { EXPECT_EQ(o.count, 0); EXPECT_TRUE(o.flags & DD_FLAG_COUNT); }},
      {{"iflag=file"},
       [](const dd_opt &o) {
         EXPECT_FALSE(o.flags & DD_FLAG_IIMAGE);
         EXPECT_TRUE(o.flags & DD_FLAG_OIMAGE);
       }},
      {{"iflag=direct,file"},
       [](const dd_opt &o) {
         EXPECT_TRUE(o.flags & DD_FLAG_IDIRECT);
         EXPECT_FALSE(o.flags & DD_FLAG_IIMAGE);
         EXPECT_TRUE(o.flags & DD_FLAG_OIMAGE);
       }},
      {{"iflag=skip_bytes,vss", "oflag=seek_bytes,direct,file"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.flags, DD_FLAG_SKIP_BYTES | DD_FLAG_IVSS | DD_FLAG_IIMAGE | DD_FLAG_SEEK_BYTES |
                                DD_FLAG_ODIRECT);
       }},
      {{"conv=notrunc,sync,noerror,fsync,swab,resume,bad_read,off_blocks,cal_one_task,cal_force_local"},
       [](const dd_opt &o) { EXPECT_EQ(o.flags, 0x3ffu | DD_FLAGS_DEFAULT); }},
      {{"status=md5,sha1"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.flags & 0x0f000000u, DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1);
         EXPECT_EQ(o.flags & (1u << 26), 1u << 26);
         EXPECT_EQ(o.flags & (1u << 27), 1u << 27);
       }},
      {{"status=none,noxfer"},
       [](const dd_opt &o) { EXPECT_EQ(o.flags & 0x0f000000u, DD_FLAG_STATUS_NONE | DD_FLAG_STATUS_NOXFER); }},
      {{"mbs=4096", "diff_mode=bs"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.hash_bs, 65536);
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_unit, DD_DIFF_BLOCKS);
       }},
      {{"diff_mode=bs", "mbs=4096"}, [](const dd_opt &o) { EXPECT_EQ(o.hash_bs, 4096); }},
      {{"diff_mode=byte"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_unit, DD_DIFF_BYTES);
         EXPECT_EQ(o.diff_max, 8);
         EXPECT_EQ(o.bs_count, 1024);
         EXPECT_EQ(o.hash_mode, 0);
       }},
      {{"hash_mode=md5", "diff_mode=bin"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN);
         EXPECT_EQ(o.diff_unit, DD_DIFF_BYTES);
         EXPECT_EQ(o.hash_mode, 0);
       }},
      {{"hash_mode=md5", "sync_mode=auto"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.mode, DD_MODE_SYNC);
         EXPECT_EQ(o.bs_count, 1024);
         EXPECT_EQ(o.hash_bs, 65536);
         EXPECT_EQ(o.hash_mode, 1);
       }},
      {{"hash_mode=md5,sha256,pxxh3"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.mode, DD_MODE_HASH);
         EXPECT_EQ(o.hash_mode, 0x1 | 0x10 | 0x800);
         EXPECT_EQ(o.bs_count, 32);
       }},
      {{"bcount_mode=u8"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_BCOUNT); EXPECT_EQ(o.bs_count, 32); }},
      {{"bs_count=0"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 1); }},
      {{"bs_count=-5"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 1); }},
      {{"bs_count=77"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 77); }},
      {{"diff_max_count=-3"}, [](const dd_opt &o) { EXPECT_EQ(o.diff_max, 0); }},
      {{"diff_max_count=100"}, [](const dd_opt &o) { EXPECT_EQ(o.diff_max, 100); }},
      {{"cool_down=30-5"}, [](const dd_opt &o) { EXPECT_EQ(o.cool_work_ms, 1800000); EXPECT_EQ(o.cool_rest_ms, 300000); }},
      {{"cool_down=2_1"}, [](const dd_opt &o) { EXPECT_EQ(o.cool_work_ms, 120000); EXPECT_EQ(o.cool_rest_ms, 60000); }},
      {{"clear_mode=ff"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_CLEAR); EXPECT_EQ(o.clear_chr, 0xff); }},
      {{"clear_mode=100"}, [](const dd_opt &o) { EXPECT_EQ(o.clear_chr, 256); }},
      {{"clear_mode=00"}, [](const dd_opt &o) { EXPECT_EQ(o.clear_chr, 0); EXPECT_EQ(o.mode, DD_MODE_CLEAR); }},
      {{"retry_open=4"}, [](const dd_opt &o) { EXPECT_EQ(o.retry_open, 4); EXPECT_EQ(o.retry_mode, DD_RETRY_COUNT); }},
      {{"retry_open=4", "retry_timeout_minutes=9"},
       [](const dd_opt &o) { EXPECT_EQ(o.retry_timeout_minutes, 9); EXPECT_EQ(o.retry_mode, DD_RETRY_TIME); }},
      {{"retry_delay_seconds=2", "bad_retry_count=3", "bad_skip_sectors=8"},
       [](const dd_opt &o) {
         EXPECT_EQ(o.retry_delay_seconds, 2);
         EXPECT_EQ(o.bad_retry_count, 3);
         EXPECT_EQ(o.bad_skip_sectors, 8);
       }},
      {{"disable_os_hibernate=0", "disable_pack_transport=257"},
       [](const dd_opt &o) { EXPECT_EQ(o.disable_os_hibernate, 0); EXPECT_EQ(o.disable_pack_transport, 1); }},
      {{"bad_fill_str=BAD!"}, [](const dd_opt &o) { EXPECT_STREQ(o.bad_fill_str, "BAD!"); }},
      {{"bad_fill_str=0123456789abcdef0123456789abcdef"},
       [](const dd_opt &o) { EXPECT_STREQ(o.bad_fill_str, "0123456789abcdef0123456789abcdef"); }},
      {{"if=a", "of=b", "if=c", "proxy=p1", "proxy_url=http://x:1"},
       [](const dd_opt &o) {
         EXPECT_STREQ(o.in_file, "c");
         EXPECT_STREQ(o.out_file, "b");
         EXPECT_STREQ(o.proxy, "p1");
         EXPECT_STREQ(o.proxy_url, "http://x:1");
       }},
      {{"--", "if=x=y", "--"}, [](const dd_opt &o) { EXPECT_STREQ(o.in_file, "x=y"); }},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const char *a : c.args) label += std::string(a) + " ";
    SCOPED_TRACE(label);
    parsed p = parse(c.args);
    EXPECT_EQ(p.status, QXDD_PARSE_OK) << p.res.message;
    c.check(p.opt);
    qxdd_opt_free(&p.opt);
  }
}

TEST(QxddParse, Refusals) {
  struct bad {
    std::vector<const char *> args;
    int status;
    const char *operand;
  } cases[] = {
      {{"abc"}, QXDD_PARSE_USAGE, "abc"},
      {{"x=1"}, QXDD_PARSE_USAGE, "x=1"},
      {{"bs=1k", "-v"}, QXDD_PARSE_USAGE, "-v"},
      {{"-v", "-v"}, QXDD_PARSE_USAGE, "-v"},
      {{"cool_down=30"}, QXDD_PARSE_USAGE, "cool_down"},
      {{"diff_mode=fast"}, QXDD_PARSE_USAGE, "diff_mode"},
      {{"hash_mode=foo"}, QXDD_PARSE_USAGE, "hash_mode"},
      {{"hash_mode="}, QXDD_PARSE_USAGE, "hash_mode"},
      {{"BS=1k"}, QXDD_PARSE_USAGE, "BS=1k"},
      {{"status=fast"}, QXDD_PARSE_INVALID_WORD, "status"},
      {{"conv=notrunc,"}, QXDD_PARSE_INVALID_WORD, "conv"},
      {{"iflag=seek_bytes"}, QXDD_PARSE_INVALID_WORD, "iflag"},
      {{"oflag=vss"}, QXDD_PARSE_INVALID_WORD, "oflag"},
      {{"bs=2G"}, QXDD_PARSE_BAD_VALUE, "bs"},
      {{"bs=4G"}, QXDD_PARSE_BAD_VALUE, "bs"},
      {{"bs=5G"}, QXDD_PARSE_BAD_VALUE, "bs"},
      {{"ibs=0"}, QXDD_PARSE_BAD_VALUE, "ibs"},
      {{"obs=abc"}, QXDD_PARSE_BAD_VALUE, "obs"},
      {{"mbs=3G"}, QXDD_PARSE_BAD_VALUE, "mbs"},
      {{"skip=1X"}, QXDD_PARSE_BAD_VALUE, "skip"},
      {{"count=99999999999P"}, QXDD_PARSE_BAD_VALUE, "count"},
      {{"clear_mode=101"}, QXDD_PARSE_BAD_VALUE, "clear_mode"},
      {{"clear_mode=zz"}, QXDD_PARSE_BAD_VALUE, "clear_mode"},
      {{"bad_fill_str=0123456789abcdef0123456789abcdefX"}, QXDD_PARSE_BAD_VALUE, "bad_fill_str"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status);
    EXPECT_STREQ(p.res.operand, c.operand);
    qxdd_opt_free(&p.opt);
  }
  parsed p = parse({"status=md5,fast,none"});
  EXPECT_STREQ(p.res.word, "fast");
  p = parse({"bs=5G"});
  EXPECT_STREQ(p.res.message, "error: invalid size [5G] in [bs]: block sizes are 1 to 2147483647 bytes\n");
}

TEST(QxddParse, VersionOnlyAlone) {
  parsed p = parse({"-v"});
  EXPECT_EQ(p.status, QXDD_PARSE_VERSION);
  p = parse({"level=dbg", "level=err"});
  EXPECT_EQ(p.status, QXDD_PARSE_OK);
  EXPECT_STREQ(p.res.level, "err");
}

TEST(QxddParse, CommaFlags) {
  const char *const words[] = {"a", "bb", "c", nullptr};
  uint32_t bits = 99;
  char bad[8];
  EXPECT_EQ(parse_comma_flags("c,a", words, &bits, bad, sizeof bad), 0);
  EXPECT_EQ(bits, 5u);
  EXPECT_EQ(parse_comma_flags("bb,b", words, &bits, bad, sizeof bad), -1);
  EXPECT_STREQ(bad, "b");
  EXPECT_EQ(parse_comma_flags("", words, &bits, bad, sizeof bad), -1);
  EXPECT_STREQ(bad, "");
  EXPECT_EQ(parse_comma_flags("a,verylongword", words, &bits, bad, sizeof bad), -1);
  EXPECT_STREQ(bad, "verylon");
}

TEST(QxddCmdline, SecretsMasked) {
  const char *argv[] = {"qxdd", "if=qxp://user:hunter2@host/d?alg=aes&key=00112233", "of=/tmp/a b",
                        "key=abc", "proxy_url=http://pu:pp@proxy:8080", "bs=1M"};
  char buf[4096];
  std::string s = qxdd_cmdline_safe(6, argv, buf, sizeof buf);
  EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
  EXPECT_EQ(s.find("00112233"), std::string::npos) << s;
  EXPECT_EQ(s.find("abc"), std::string::npos) << s;
  EXPECT_EQ(s.find("pp@"), std::string::npos) << s;
  EXPECT_NE(s.find("\"of=/tmp/a b\""), std::string::npos) << s;
  EXPECT_NE(s.find(" bs=1M"), std::string::npos) << s;
  EXPECT_EQ(s.rfind("qxdd ", 0), 0u) << s;

  // The Base64 form of proxy_url carries the password as well: shown as the
  // URL's display form; a value that is neither form is hidden whole.
  const char *b64argv[] = {"qxdd", "proxy_url=aHR0cDovL3B1OnBwQHByb3h5OjgwODA=", "proxy_url=bm90IGEgdXJs"};
  s = qxdd_cmdline_safe(3, b64argv, buf, sizeof buf);
  EXPECT_EQ(s, "qxdd proxy_url=http://pu@proxy:8080/ proxy_url=_") << s;
}

TEST(QxddParse, RandomizedArgumentsNeverCrash) {
  // Keys, separators and value pieces glued at random; every result must be
  // one of the statuses, with its texts terminated, and nothing leaked.
  const char *const keys[] = {"bs", "mbs", "count", "seek", "skip", "offset", "if", "of", "status", "proxy",
                              "proxy_url", "ibs", "obs", "conv", "iflag", "oflag", "level", "retry_open",
                              "bad_fill_str", "bad_skip_sectors", "bad_retry_count", "retry_timeout_minutes",
                              "retry_delay_seconds", "disable_os_hibernate", "disable_pack_transport",
                              "cool_down", "bs_count", "clear_mode", "hash_mode", "bcount_mode", "diff_mode",
                              "diff_max_count", "sync_mode", "x", "", "-v", "--"};
  const char *const pieces[] = {"=", ",", "-", "_", "0", "1", "9", "k", "M", "G", "P", "x", "ff", "100",
                                "md5", "none", "file", "direct", "bs", "bin", "-3", "99999999999999999999",
                                "\xff", " ", "%s", "%n", "qxp://u:p@h/?key=1"};
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int iter = 0; iter < 20000; iter++) {
    std::vector<std::string> strs;
    int argc = static_cast<int>(rnd(5));
    for (int a = 0; a < argc; a++) {
      std::string s = keys[rnd(sizeof keys / sizeof keys[0])];
      int n = static_cast<int>(rnd(6));
      for (int k = 0; k < n; k++) s += pieces[rnd(sizeof pieces / sizeof pieces[0])];
      strs.push_back(s);
    }
    std::vector<const char *> args;
    for (auto &s : strs) args.push_back(s.c_str());
    parsed p = parse(args);
    ASSERT_TRUE(p.status >= QXDD_PARSE_BAD_VALUE && p.status <= QXDD_PARSE_VERSION) << p.status;
    ASSERT_LT(strlen(p.res.word), sizeof p.res.word);
    ASSERT_LT(strlen(p.res.message), sizeof p.res.message);
    ASSERT_LT(strlen(p.opt.bad_fill_str), sizeof p.opt.bad_fill_str);
    if (p.status == QXDD_PARSE_OK) {
      ASSERT_GE(p.opt.ibs, 1);
      ASSERT_GE(p.opt.obs, 1);
      ASSERT_GE(p.opt.bs_count, 0);
      ASSERT_GE(p.opt.diff_max, 0);
      ASSERT_GE(p.opt.count, 0);
    }
    qxdd_opt_free(&p.opt);
  }
}

}  // namespace
