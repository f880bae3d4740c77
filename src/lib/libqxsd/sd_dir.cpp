// Remote directory handles and listings.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libqxsd/sd_client.h"

// The handle is allocated before the request, so running out of memory here cannot leave a
// directory open on the server. It joins c->dirs only once the server has given its fd. Nonzero
// flags are refused when the server lacks has_185, rather than silently dropped.
qxsd_cli_dir *qxsd_cli_opendir_ex(qxsd_cli_ctx *c, const char *path, const char *pattern, int flags) {
  if (!c || c->kind != QXSD_KIND_CLIENT || !path) return nullptr;
  if (flags && !c->has_185) {
    qxsd_cli_set_last_error(c, QXSD_NOT_SUPPORTED);
    return nullptr;
  }
  qxsd_cli_dir *d = new (std::nothrow) qxsd_cli_dir{};
  if (!d) {
    qxsd_cli_set_last_error(c, QXSD_MEMORY_ERROR);
    return nullptr;
  }
  d->kind = QXSD_KIND_DIR;
  d->client = c;
  // A negative offset means no unread lines are held, so the first readdir asks the server.
  d->read_off = -1;
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  cli_req_str(c, "pattern", pattern ? pattern : "");
  if (c->has_185) cli_req_u32(c, "flag", (uint32_t)flags);
  blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr *tb[3];
  int st = cli_request(c, c->has_185 ? QXSD_CMD_OPENDIR_EX : QXSD_CMD_OPENDIR, pol, 3, tb);
  qxsd_cli_set_last_error(c, st);
  if (st) {
    delete d;
    return nullptr;
  }
  d->fd = blobmsg_get_i64(tb[2]);
  c->dirs->push_back(d);
  return d;
}

qxsd_cli_dir *qxsd_cli_opendir(qxsd_cli_ctx *c, const char *path) { return qxsd_cli_opendir_ex(c, path, nullptr, 0); }

// The handle is unlisted and freed whatever the server answers, so it must not be used again even
// after -1. On a closed or failed connection no request is made and the close succeeds locally.
int qxsd_cli_closedir(qxsd_cli_dir *d) {
  if (!d || d->kind != QXSD_KIND_DIR) return -1;
  qxsd_cli_ctx *c = d->client;
  int st = 0;
  if (c->conn_open && !c->conn_failed) {
    cli_req_begin(c);
    cli_req_u64(c, "fd", (uint64_t)d->fd);
    blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    st = cli_request(c, QXSD_CMD_CLOSEDIR, pol, 2, tb);
  }
  auto &v = *c->dirs;
  v.erase(std::remove(v.begin(), v.end(), d), v.end());
  os_free(d->listing);
  delete d;
  qxsd_cli_set_last_error(c, st);
  return st ? -1 : 0;
}

// Counts the entries delivered so far, starting from the position last set by qxsd_cli_seekdir.
uint64_t qxsd_cli_telldir(qxsd_cli_dir *d) { return d ? d->count : 0; }

// Splits at tabs; the last field takes the rest of the line.
static int split_tabs(char *line, char **f, int max) {
  int n = 0;
  while (n < max) {
    f[n++] = line;
    // No tab is looked for once the last field has begun, so a file name may itself contain tabs.
    // With max 3, the tab-separated values a, b, c, d give a, b and then c, tab, d.
    char *t = n < max ? strchr(line, '\t') : nullptr;
    if (!t) break;
    *t = 0;
    line = t + 1;
  }
  return n;
}

static int64_t num(const char *s) { return strtoll(s, nullptr, 10); }

// One listing line (long form on servers from 1.5.3) into an entry.
static int cli_parse_dirent(qxsd_cli_ctx *c, char *start, qxsd_dirent *e) {
  char *f[19];
  memset(e, 0, sizeof *e);
  // Both forms share the first 8 fields and end with extra and name. The long one has 9 more
  // between them, 8 + 9 + 2 = 19; the short one is 8 + 2 = 10. Any other count rejects the line.
  int want = c->has_153 ? 19 : 10;
  int n = split_tabs(start, f, want);
  if (n != want) {
    QXSD_LOG(LOG2_ERR, "error: info=[%s]\n", start);
    qxsd_cli_set_last_error(c, QXSD_NET_DATA_ERROR);
    return -1;
  }
  e->st.type = (int32_t)num(f[0]);
  e->st.attrib_mode = (int32_t)num(f[1]);
  e->st.uid = (int32_t)num(f[2]);
  e->st.gid = (int32_t)num(f[3]);
  e->st.time_access = num(f[4]);
  e->st.time_write = num(f[5]);
  e->st.time_create = num(f[6]);
  e->st.len = num(f[7]);
  int s = 8;
  if (want == 19) {
    e->st.time_access_ns = (int32_t)num(f[8]);
    e->st.time_write_ns = (int32_t)num(f[9]);
    e->st.time_create_ns = (int32_t)num(f[10]);
    e->st.st_nlink = num(f[11]);
    e->st.st_dev = num(f[12]);
    e->st.st_rdev = num(f[13]);
    e->st.st_ino = num(f[14]);
    e->st.st_blksize = num(f[15]);
    e->st.st_blocks = num(f[16]);
    s = 17;
  }
  str_safecopy(e->extra, sizeof e->extra, f[s]);
  str_safecopy(e->name, sizeof e->name, f[s + 1]);
  return 0;
}

// Serves one line per call from the block held in d->listing and fetches another when that is used
// up. The result points into the handle and is overwritten by the next call. Null means either the
// end or a failure; the end records status 0, which tells them apart.
qxsd_dirent *qxsd_cli_readdir(qxsd_cli_dir *d) {
  if (!d || d->kind != QXSD_KIND_DIR) return nullptr;
  qxsd_cli_ctx *c = d->client;
  int cap = c->block_size > 0 ? c->block_size : 65536;
  if (!d->listing) {
    // The extra byte holds the terminator when a block unpacks to exactly cap bytes, since the
    // lines are searched as a string.
    d->listing = (uint8_t *)os_malloc((size_t)cap + 1);
    if (!d->listing) {
      qxsd_cli_set_last_error(c, QXSD_MEMORY_ERROR);
      return nullptr;
    }
  }
  if (d->read_off < 0) {
    cli_req_begin(c);
    cli_req_u64(c, "fd", (uint64_t)d->fd);
    cli_req_u32(c, "len", (uint32_t)cap);
    blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                            {"errno_str", BLOBMSG_TYPE_STRING},
                            {"len", BLOBMSG_TYPE_INT32},
                            {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[4];
    int st = cli_request(c, c->has_153 ? QXSD_CMD_READDIR_L : QXSD_CMD_READDIR, pol, 4, tb);
    int n = st ? -1 : sdcomp_unpack(&c->packer, blobmsg_data(tb[3]), (int)blobmsg_data_len(tb[3]), d->listing, cap);
    if (st == 0 && n < 0) st = QXSD_UNPACK_ERROR;
    if (st) {
      c->conn_failed = 1;  // the listing stream is out of step: no further requests
      qxsd_cli_set_last_error(c, st);
      return nullptr;
    }
    d->listing[n] = 0;
    d->listing_len = n;
    d->read_off = 0;
  }
  char *start = (char *)d->listing + d->read_off;
  char *nl = strchr(start, '\n');
  if (!nl) {
    QXSD_LOG(LOG2_ERR, "error: info=[%s]\n", start);
    qxsd_cli_set_last_error(c, QXSD_NET_DATA_ERROR);
    return nullptr;
  }
  // An empty line ends the listing. The offset stays on it, so further calls give null again
  // without a new request.
  if (nl == start) {
    qxsd_cli_set_last_error(c, 0);
    return nullptr;
  }
  *nl = 0;
  qxsd_dirent *e = &d->entry;
  if (cli_parse_dirent(c, start, e) != 0) return nullptr;
  d->read_off = (int)(nl + 1 - (char *)d->listing);
  // A terminator right after the newline means the block is used up, and the next call fetches
  // another.
  if (d->listing[d->read_off] == 0) d->read_off = -1;
  d->count++;
  return e;
}

// The server is moved first. Only when that succeeds is the held block dropped, because its lines
// belong to the old position; after a failure reading goes on where it was.
int qxsd_cli_seekdir(qxsd_cli_dir *d, uint64_t pos) {
  if (!d || d->kind != QXSD_KIND_DIR) return -1;
  char arg[32];
  snprintf(arg, sizeof arg, "%llu", (unsigned long long)pos);
  if (qxsd_cli_ioctl2(d, 10050, arg, -1, nullptr, 0, nullptr) != 0) return -1;
  d->count = pos;
  d->read_off = -1;
  return 0;
}

// The entry of one path (connection control 10006), parsed as a listing line.
int qxsd_cli_stat_entry(void *handle, const char *path, unsigned flags, qxsd_dirent *e) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !path || !e) return -1;
  // A tab separates the path from the flags in the argument, so tabs within the path have to be
  // escaped. The flags follow in hexadecimal: 16 is sent as 10.
  char *esc = str_escape_tab_dup(path);
  if (!esc) return -1;
  char tail[16];
  snprintf(tail, sizeof tail, "\t%x", flags);
  std::string arg = std::string(esc) + tail;
  os_free(esc);
  const int cap = 512 * 1024;
  std::vector<char> line((size_t)cap + 1);
  int n = 0;
  if (qxsd_cli_ioctl2(handle, 10006, arg.c_str(), -1, line.data(), cap, &n) != 0) return -1;
  line[(size_t)n] = 0;
  char *nl = strchr(line.data(), '\n');
  if (nl) *nl = 0;
  if (cli_parse_dirent(c, line.data(), e) != 0) return -1;
  qxsd_cli_set_last_error(c, 0);
  return 0;
}
