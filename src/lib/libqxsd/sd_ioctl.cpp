// Connection control (command 8) and the requests built on the two control
// commands: per-file timeouts, settings, hashing, counting, chained extent
// I/O and fill writes on the server.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"
#include "libqxsd/sd_client.h"

#include <algorithm>
#include <string>

// whole: the answer's length is reported in full, for the caller to check
// against cap, instead of being cut to it.
static int cli_ioctl2_imp(void *handle, int code, const char *text, int len, void *buf, const void **ref, int cap,
                          int *out_len, bool whole = false) {
  int64_t fd = 0;
  qxsd_cli_ctx *c = cli_get_ctx(handle, &fd);
  if (out_len) *out_len = 0;
  if (!c) return -1;
  if (len == -1) len = text ? (int)strlen(text) + 1 : 0;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)fd);
  cli_req_u32(c, "cmd", (uint32_t)code);
  cli_req_bin(c, "data", text, len);
  cli_req_u32(c, "olen", (uint32_t)(cap > 0 ? cap : 0));
  blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_BINARY}};
  blob_attr *tb[3];
  // Attach-and-reply has no reply of its own: the replayed one follows.
  if (code == 105) {
    int st = cli_request_noreply(c, QXSD_CMD_IOCTL2);
    qxsd_cli_set_last_error(c, st);
    return st ? -1 : 0;
  }
  // A resume request never starts another resume.
  uint8_t resume = c->resume_on;
  if (code >= 100 && code <= 110) c->resume_on = 0;
  int st = cli_request(c, QXSD_CMD_IOCTL2, pol, 3, tb);
  c->resume_on = resume;
  if (st) {
    qxsd_cli_set_last_error(c, st);
    return -1;
  }
  int n = (int)blobmsg_data_len(tb[2]);
  if (cap >= 0 && n > cap && !whole) n = cap;
  if (buf && n > 0) memcpy(buf, blobmsg_data(tb[2]), (size_t)n);
  if (ref) *ref = blobmsg_data(tb[2]);
  if (out_len) *out_len = n;
  qxsd_cli_set_last_error(c, 0);
  return 0;
}

int qxsd_cli_ioctl2(void *handle, int code, const char *text, int len, void *buf, int cap, int *out_len) {
  return cli_ioctl2_imp(handle, code, text, len, buf, nullptr, cap, out_len);
}

int qxsd_cli_ioctl2_ref(void *handle, int code, const char *text, int len, const void **ptr, int cap,
                        int *out_len) {
  return cli_ioctl2_imp(handle, code, text, len, nullptr, ptr, cap, out_len);
}

// Answers as text: at most cap - 1 bytes and a terminator.
static int cli_ioctl2_text(void *handle, int code, const char *arg, char *buf, int cap) {
  int n = 0;
  if (cap <= 0) return -1;
  if (cli_ioctl2_imp(handle, code, arg, arg ? -1 : 0, buf, nullptr, cap - 1, &n) != 0) return -1;
  buf[n] = 0;
  return n;
}

int qxsd_cli_set_fd_read_timeout(qxsd_cli_file *f, int ms) {
  char t[32];
  snprintf(t, sizeof t, "%d", ms);
  if (qxsd_cli_ioctl(f, 10100, t, -1) != 0) {
    QXSD_LOG(LOG2_WARN, "warn: set_read_timeout %s\n", qxsd_cli_get_last_error(f));
    return -1;
  }
  return 0;
}

int qxsd_cli_set_fd_write_timeout(qxsd_cli_file *f, int ms) {
  char t[32];
  snprintf(t, sizeof t, "%d", ms);
  if (qxsd_cli_ioctl(f, 10105, t, -1) != 0) {
    QXSD_LOG(LOG2_WARN, "warn: set_write_timeout %s\n", qxsd_cli_get_last_error(f));
    return -1;
  }
  return 0;
}

int qxsd_cli_get_settings(void *handle, char *buf, int cap) { return cli_ioctl2_text(handle, 10, nullptr, buf, cap); }

int qxsd_cli_query_readonly(qxsd_cli_ctx *c, int *flag) {
  *flag = 0;
  if (!cli_version_at_least(c, "1.6.1")) return 0;
  char buf[8192];
  if (qxsd_cli_get_settings(c, buf, sizeof buf) < 0) return -1;
  char v[64];
  if (str_kv_get_line(buf, "allow_set_readonly", v, sizeof v) >= 0 && strcmp(v, "0") == 0) *flag = 1;
  return 0;
}

int qxsd_cli_get_hash_algo(qxsd_cli_file *f, uint64_t *bits) {
  if (!cli_version_at_least(f->client, "1.6.3")) {
    *bits = 1023;
    return 0;
  }
  char buf[64];
  if (cli_ioctl2_text(f, 10110, nullptr, buf, sizeof buf) < 0) return -1;
  *bits = strtoull(buf, nullptr, 16);
  return 0;
}

int qxsd_cli_hash_init(qxsd_cli_file *f, uint32_t bits, uint32_t block_size, uint32_t use_pool, const char *text) {
  if (!cli_version_gate(f->client, "1.5.9")) return -1;
  if (bits >= 1024 && !cli_version_gate(f->client, "1.6.3")) return -1;
  char head[128];
  snprintf(head, sizeof head, "%llx\t%u\t%u\t%u\t", (unsigned long long)f->fd, bits, block_size, use_pool);
  // The saved state goes whole: a cut one would resume from wrong sums.
  std::string arg = std::string(head) + (text ? text : "");
  return qxsd_cli_ioctl2(f, 10103, arg.c_str(), -1, nullptr, 0, nullptr);
}

// Reads an answer whole into buf, without the terminators a text answer may
// carry (buf null: the answer is not kept). Saved state or block digests cut
// to the room would be wrong, so an answer past cap is refused instead.
static int cli_ioctl2_whole(qxsd_cli_file *f, int code, const char *arg, void *buf, int cap, const char *what) {
  const void *ans = nullptr;
  int n = 0;
  if (cli_ioctl2_imp(f, code, arg, arg ? -1 : 0, nullptr, &ans, cap, &n, true) != 0) return -1;
  if (!buf) return 0;
  while (n > 0 && ((const char *)ans)[n - 1] == 0) n--;
  if (n > cap) {
    ERRP_SET(f->client->errp, VERR_BUFFER_OVERFLOW, "the qxsd server's %s of %d bytes exceeds the %d bytes kept", what,
             n, cap);
    return -1;
  }
  memcpy(buf, ans, (size_t)n);
  return n;
}

// The answer is the state to resume from.
static int cli_range_call(qxsd_cli_file *f, int code, int64_t offset, uint32_t len, void *buf, int cap) {
  char arg[64];
  snprintf(arg, sizeof arg, "%lld\t%u", (long long)offset, len);
  const char *what = code == 10104 ? "hashing state" : "counting state";
  return cli_ioctl2_whole(f, code, arg, cap > 0 ? buf : nullptr, cap, what);
}

int qxsd_cli_hash_cal(qxsd_cli_file *f, int64_t offset, uint32_t len, void *buf, int cap) {
  return cli_range_call(f, 10104, offset, len, buf, cap);
}

int qxsd_cli_hash_get(qxsd_cli_file *f, uint32_t alg, void *buf, int cap) {
  char arg[32];
  snprintf(arg, sizeof arg, "%u", alg);
  // The digest's bytes, as many as the caller has room for.
  int n = 0;
  if (qxsd_cli_ioctl2(f, 10105, arg, -1, buf, cap, &n) != 0) return -1;
  return n;
}

int qxsd_cli_hash_get2(qxsd_cli_file *f, void *buf, int cap) {
  if (!cli_version_gate(f->client, "1.6.8")) return -1;
  if (!buf) return 0;
  // The block digests decide which blocks differ: a list cut to the room
  // would drop blocks from the comparison.
  if (cap <= 0) return -1;
  int n = cli_ioctl2_whole(f, 10113, nullptr, buf, cap - 1, "block digest list");
  if (n < 0) return -1;
  ((char *)buf)[n] = 0;
  return n;
}

int qxsd_cli_bcount_init(qxsd_cli_file *f, uint32_t bits, uint32_t block_size, int use_pool, const char *text) {
  if (!cli_version_gate(f->client, "1.6.2")) return -1;
  char head[128];
  snprintf(head, sizeof head, "%llx\t%d\t%u\t%d\t", (unsigned long long)f->fd, (int)bits, block_size, use_pool);
  std::string arg = std::string(head) + (text ? text : "");
  return qxsd_cli_ioctl2(f, 10106, arg.c_str(), -1, nullptr, 0, nullptr);
}

int qxsd_cli_bcount_cal(qxsd_cli_file *f, int64_t offset, uint32_t len, void *buf, int cap) {
  return cli_range_call(f, 10107, offset, len, buf, cap);
}

int qxsd_cli_cpread(qxsd_cli_file *f, const void *list, int list_len, void *buf, int cap) {
  int n = 0;
  if (qxsd_cli_ioctl2(f, 10114, (const char *)list, list_len, buf, cap, &n) != 0) return -1;
  return n;
}

int qxsd_cli_cpwrite(qxsd_cli_file *f, const void *list, int list_len, void *buf, int cap) {
  int n = 0;
  if (qxsd_cli_ioctl2(f, 10115, (const char *)list, list_len, buf, cap, &n) != 0) return -1;
  return n;
}

int qxsd_cli_pwritex_init(qxsd_cli_file *f, uint32_t fill, uint32_t chunk_len) {
  if (!cli_version_at_least(f->client, "1.6.2")) return 0;
  char arg[64];
  snprintf(arg, sizeof arg, "%llx\t%u\t%u", (unsigned long long)f->fd, fill, chunk_len);
  return qxsd_cli_ioctl2(f, 10109, arg, -1, nullptr, 0, nullptr);
}

int qxsd_cli_pwritex(qxsd_cli_file *f, uint32_t fill, uint32_t len, int64_t offset) {
  qxsd_cli_ctx *c = f->client;
  if (!cli_version_gate(c, "1.5.2")) return -1;
  if (f->write_timeout_pending) {
    qxsd_cli_set_fd_write_timeout(f, c->write_timeout_ms);
    f->write_timeout_pending = 0;
  }
  if (!cli_version_at_least(c, "1.6.2")) {
    cli_req_begin(c);
    cli_req_u64(c, "fd", (uint64_t)f->fd);
    cli_req_u32(c, "mode", fill);
    cli_req_u32(c, "len", len);
    cli_req_u64(c, "offset", (uint64_t)offset);
    blobmsg_policy pol[] = {
        {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[3];
    int st = cli_request(c, QXSD_CMD_PWRITEX, pol, 3, tb);
    qxsd_cli_set_last_error(c, st);
    if (st) return -1;
    int32_t n = blobmsg_get_i32(tb[2]);
    if (n < 0 || (uint32_t)n != len) return cli_bad_count(c, "fill write", len, std::to_string(n).c_str());
    return n;
  }
  char arg[64], ans[513];
  snprintf(arg, sizeof arg, "%lld\t%u", (long long)offset, len);
  if (cli_ioctl2_text(f, 10108, arg, ans, sizeof ans) < 0) return -1;
  // The server fills the whole range or fails: any other answer means bytes
  // that were not written.
  char *end = nullptr;
  errno = 0;
  unsigned long long n = isdigit((unsigned char)ans[0]) ? strtoull(ans, &end, 10) : 0;
  if (!end || *end || errno || n != len) return cli_bad_count(c, "fill write", len, ans);
  return (int)n;
}

int qxsd_cli_user_ctl(void *handle, const char *text) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !text) return -1;
  std::string work(text);
  work.resize(work.size() + 4096, '\0');
  char user[1024] = "", pass[1024] = "";
  str_kv_get_sep(work.c_str(), "\n", '=', "user", user, sizeof user);
  str_kv_get_sep(work.c_str(), "\n", '=', "passwd", pass, sizeof pass);
  // Credentials travel wrapped with the login key, never in the clear. Only
  // the challenge login gives a key: without one (a plain-login server, or
  // one that asked for no login) they are not sent at all.
  if (user[0] && pass[0] && !c->lkey[0]) {
    memset(pass, 0, sizeof pass);
    std::fill(work.begin(), work.end(), '\0');
    ERRP_SET(c->errp, VERR_NOT_IMPLEMENTED,
             "user control needs the key of a challenge login, which this server did not give; credentials not sent");
    return -1;
  }
  if (user[0] && pass[0]) {
    char wu[2048], wp[2048];
    if (libpwd_wrap(user, c->lkey, wu, sizeof wu) != 0 || libpwd_wrap(pass, c->lkey, wp, sizeof wp) != 0 ||
        str_kv_set(work.data(), work.size(), "\n", 3, "user", wu) != 0 ||
        str_kv_set(work.data(), work.size(), "\n", 3, "passwd", wp) != 0) {
      memset(pass, 0, sizeof pass);
      ERRP_SET(c->errp, VERR_GENERAL_FAILURE, "user control text could not be prepared");
      return -1;
    }
  }
  memset(pass, 0, sizeof pass);
  int r = qxsd_cli_ioctl2(handle, 11, work.c_str(), -1, nullptr, 0, nullptr);
  std::fill(work.begin(), work.end(), '\0');
  return r;
}

// The server runs a disk tool with these arguments: names that could add
// options or words of their own are refused before sending.
static bool disk_tool_word(const char *s) {
  if (!s || !*s || *s == '-') return false;
  for (; *s; s++)
    if (!isalnum((unsigned char)*s) && !strchr("/_.:+", *s)) return false;
  return true;
}

static int disk_tool(void *handle, const std::string &args, char *buf, int cap) {
  return cli_ioctl2_text(handle, 10100, args.c_str(), buf, cap);
}

int qxsd_cli_disk_scan(void *handle, char *buf, int cap) { return disk_tool(handle, "--scan", buf, cap); }

int qxsd_cli_disk_smart(void *handle, const char *dev, char *buf, int cap) {
  if (!disk_tool_word(dev)) return qxsd_cli_set_last_errno(handle, EINVAL), -1;
  return disk_tool(handle, std::string("--smart=on -j -a ") + dev, buf, cap);
}

int qxsd_cli_disk_test(void *handle, const char *test, const char *dev, char *buf, int cap) {
  if (!disk_tool_word(test) || !disk_tool_word(dev)) return qxsd_cli_set_last_errno(handle, EINVAL), -1;
  return disk_tool(handle, std::string("-t force -t ") + test + " " + dev, buf, cap);
}

int qxsd_cli_disk_xall(void *handle, const char *dev, char *buf, int cap) {
  if (!disk_tool_word(dev)) return qxsd_cli_set_last_errno(handle, EINVAL), -1;
  return disk_tool(handle, std::string("-X ") + dev, buf, cap);
}

int qxsd_cli_query_values(void *handle, const char *text, int64_t values[11]) {
  char ans[1024];
  if (cli_ioctl2_text(handle, 10001, text ? text : "", ans, sizeof ans) < 0) return -1;
  const char *p = ans;
  for (int i = 0; i < 11; i++) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno || (i < 10 && *end != '\t')) {
      qxsd_cli_set_last_error(cli_get_ctx(handle, nullptr), QXSD_DATA_LEN_ERROR);
      return -1;
    }
    values[i] = v;
    p = end + 1;
  }
  return 0;
}

int qxsd_cli_query_hex(void *handle, uint32_t arg, uint32_t *value) {
  char t[16], ans[64];
  snprintf(t, sizeof t, "%x", arg);
  if (cli_ioctl2_text(handle, 10009, t, ans, sizeof ans) < 0) return -1;
  char *end = nullptr;
  unsigned long long v = strtoull(ans, &end, 16);
  if (end == ans || v > 0xffffffffULL) {
    qxsd_cli_set_last_error(cli_get_ctx(handle, nullptr), QXSD_DATA_LEN_ERROR);
    return -1;
  }
  *value = (uint32_t)v;
  return 0;
}
