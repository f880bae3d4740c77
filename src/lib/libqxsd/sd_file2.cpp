// The remote file requests the tool itself does not send: the other open
// forms, upload, path status, time stamps, ranges, close with attributes,
// file-system status and removal by path.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libqxsd/sd_client.h"

// Each call builds its request in the context's shared request buffer, starting with
// cli_req_begin, sends it through cli_request with a list of expected reply fields and reads those
// fields by position, or hands a tab-separated text to the ioctl calls. Because the buffer is
// shared, one request must be finished before the next is begun on the same context. The open
// forms meet in open_common, which creates the handle and lists it in the context;
// qxsd_cli_close_attr takes it out again and frees it. These two errno entries lead each reply
// list, so a request's own fields start at tb[2].
static const blobmsg_policy P_ERR0 = {"errno", BLOBMSG_TYPE_INT32};
static const blobmsg_policy P_ERR1 = {"errno_str", BLOBMSG_TYPE_STRING};

// Records the status on the context, zero included, so a success also clears the error of an
// earlier call. Status 0 returns 0 and any other value returns -1; the precise code stays readable
// only through the context's last error.
static int fin(qxsd_cli_ctx *c, int st) {
  qxsd_cli_set_last_error(c, st);
  return st ? -1 : 0;
}

// Sends the built open request and makes the handle from its "fd".
static qxsd_cli_file *open_common(qxsd_cli_ctx *c, int cmd, const char *path, int flags) {
  // The caller has already put its fields in the request. Here path and flags are only kept on the
  // new handle, and flags is whatever value the caller chose to remember, not something sent from
  // this function.
  blobmsg_policy pol[] = {P_ERR0, P_ERR1, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr *tb[3];
  int st = cli_request(c, cmd, pol, 3, tb);
  if (st) {
    fin(c, st);
    return nullptr;
  }
  qxsd_cli_file *f = new (std::nothrow) qxsd_cli_file{};
  // The handle keeps its own copy of the path, which qxsd_cli_close_attr releases with os_free.
  // The braces above zero the handle, so path is null until this copy succeeds.
  if (!f || !(f->path = os_strdup(path))) {
    delete f;
    fin(c, QXSD_MEMORY_ERROR);
    return nullptr;
  }
  f->kind = QXSD_KIND_FILE;
  f->client = c;
  f->flags = flags;
  f->fd = blobmsg_get_i64(tb[2]);
  // The timeouts are not sent at open. The marks make the first operation that needs one send it,
  // as qxsd_cli_pwritex does for the write timeout before it clears the mark.
  f->read_timeout_pending = f->write_timeout_pending = c->windows;
  c->files->push_back(f);
  fin(c, 0);
  return f;
}

qxsd_cli_file *qxsd_cli_open2(qxsd_cli_ctx *c, const char *path, int flag, int mode) {
  if (!c || !path) return nullptr;
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  cli_req_u32(c, "flag", (uint32_t)flag);
  cli_req_u32(c, "mode", (uint32_t)mode);
  return open_common(c, QXSD_CMD_OPEN2, path, mode);
}

qxsd_cli_file *qxsd_cli_wopen(qxsd_cli_ctx *c, const char *path, int desire_access, int share_mode,
                              const char *sec_attrib, int creat_disp, int flag_attrib, int64_t temp_handle) {
  (void)sec_attrib;  // never sent
  if (!c || !path) return nullptr;
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  cli_req_u32(c, "desire_access", (uint32_t)desire_access);
  cli_req_u32(c, "share_mode", (uint32_t)share_mode);
  // The field stays in the request but is empty whatever the caller passed.
  cli_req_str(c, "sec_attrib", "");
  cli_req_u32(c, "creat_disp", (uint32_t)creat_disp);
  cli_req_u32(c, "flag_attrib", (uint32_t)flag_attrib);
  cli_req_u64(c, "temp_handle", (uint64_t)temp_handle);
  return open_common(c, QXSD_CMD_WOPEN, path, desire_access);
}

// Sends a whole file in one request, with the data packed straight into the request buffer so that
// no second copy is needed. "len" carries the unpacked size.
int qxsd_cli_put(void *handle, const char *path, const char *name, const void *data, int len, int flags) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || len < 0) return -1;
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  cli_req_str(c, "name", name);
  cli_req_u32(c, "flags", (uint32_t)flags);
  cli_req_u32(c, "len", (uint32_t)len);
  int bound = zcomp_bound(len);
  void *room = nullptr;
  // A whole file goes in one frame: one that may not fit is refused as such.
  if (bound > 0 && !cli_req_room(c, "data", (size_t)bound)) return fin(c, QXSD_TOO_LARGE);
  // Space is reserved for the worst packed size, since the real one is known only after packing.
  // No field may be added between this and the shrink below, which acts on the last field.
  blob_attr *a = bound > 0 ? blobmsg_reserve(&c->request, BLOBMSG_TYPE_BINARY, "data", (size_t)bound, &room) : nullptr;
  if (!a || c->build_failed) return fin(c, QXSD_MEMORY_ERROR);
  // An empty file skips the packer and sends a data field of 0 bytes. With data present, a packed
  // size of 0 counts as a failure, just like a negative one.
  int packed = len ? sdcomp_pack(&c->packer, data, len, room, bound) : 0;
  if (packed < 0 || (len && packed == 0)) return fin(c, QXSD_UNPACK_ERROR);
  blobmsg_shrink_last(&c->request, a, (size_t)packed);
  blobmsg_policy pol[] = {P_ERR0, P_ERR1, {"len", BLOBMSG_TYPE_INT32}};
  blob_attr *tb[3];
  return fin(c, cli_request(c, QXSD_CMD_PUT, pol, 3, tb));
}

int qxsd_cli_stat2(qxsd_cli_ctx *c, const char *path, qxsd_stat *st) {
  // The second status form answers in the long form from 1.5.3 on.
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  static const blobmsg_policy pol[] = {
      P_ERR0, P_ERR1,
      {"type", BLOBMSG_TYPE_INT32}, {"attrib_mode", BLOBMSG_TYPE_INT32}, {"uid", BLOBMSG_TYPE_INT32},
      {"gid", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT64}, {"time_access", BLOBMSG_TYPE_INT64},
      {"time_write", BLOBMSG_TYPE_INT64}, {"time_create", BLOBMSG_TYPE_INT64},
      {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
      {"time_create_ns", BLOBMSG_TYPE_INT32}, {"st_nlink", BLOBMSG_TYPE_INT64}, {"st_dev", BLOBMSG_TYPE_INT64},
      {"st_rdev", BLOBMSG_TYPE_INT64}, {"st_ino", BLOBMSG_TYPE_INT64}, {"st_blksize", BLOBMSG_TYPE_INT64},
      {"st_blocks", BLOBMSG_TYPE_INT64}};
  // The short form is the first 10 entries of the same table, so the order above is fixed: tb[0]
  // to tb[9] mean the same in both forms. In the short form tb[10] and later are never filled and
  // must not be read.
  int n = c->has_153 ? 19 : 10;
  blob_attr *tb[19];
  int s = cli_request(c, QXSD_CMD_STAT2, pol, n, tb);
  if (s) return fin(c, s);
  st->type = blobmsg_get_i32(tb[2]);
  st->attrib_mode = blobmsg_get_i32(tb[3]);
  st->uid = blobmsg_get_i32(tb[4]);
  st->gid = blobmsg_get_i32(tb[5]);
  st->len = blobmsg_get_i64(tb[6]);
  st->time_access = blobmsg_get_i64(tb[7]);
  st->time_write = blobmsg_get_i64(tb[8]);
  st->time_create = blobmsg_get_i64(tb[9]);
  if (n == 19) {
    st->time_access_ns = blobmsg_get_i32(tb[10]);
    st->time_write_ns = blobmsg_get_i32(tb[11]);
    st->time_create_ns = blobmsg_get_i32(tb[12]);
    st->st_nlink = blobmsg_get_i64(tb[13]);
    st->st_dev = blobmsg_get_i64(tb[14]);
    st->st_rdev = blobmsg_get_i64(tb[15]);
    st->st_ino = blobmsg_get_i64(tb[16]);
    st->st_blksize = blobmsg_get_i64(tb[17]);
    st->st_blocks = blobmsg_get_i64(tb[18]);
  } else {
    // The short form has whole seconds only. The st_ fields are not written here.
    st->time_access_ns = st->time_write_ns = st->time_create_ns = 0;
  }
  return fin(c, 0);
}

int qxsd_cli_set_times(qxsd_cli_file *f, const qxsd_times *t) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u64(c, "time_access", (uint64_t)t->time_access);
  cli_req_u64(c, "time_write", (uint64_t)t->time_write);
  cli_req_u64(c, "time_create", (uint64_t)t->time_create);
  // The nanosecond fields and the command chosen below depend on the same flag and must change
  // together.
  if (c->has_153) {
    cli_req_u32(c, "time_access_ns", (uint32_t)t->time_access_ns);
    cli_req_u32(c, "time_write_ns", (uint32_t)t->time_write_ns);
    cli_req_u32(c, "time_create_ns", (uint32_t)t->time_create_ns);
  }
  blob_attr *tb[2];
  blobmsg_policy pol[] = {P_ERR0, P_ERR1};
  return fin(c, cli_request(c, c->has_153 ? QXSD_CMD_SET_TIMES_NS : QXSD_CMD_SET_TIMES, pol, 2, tb));
}

// Passes type and range on unchecked. The casts keep the bits of a negative value: an offset of -1
// travels as 0xffffffffffffffff.
int qxsd_cli_fd_range(qxsd_cli_file *f, int type, int64_t offset, int64_t len) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u32(c, "type", (uint32_t)type);
  cli_req_u64(c, "offset", (uint64_t)offset);
  cli_req_u64(c, "len", (uint64_t)len);
  blob_attr *tb[2];
  blobmsg_policy pol[] = {P_ERR0, P_ERR1};
  return fin(c, cli_request(c, QXSD_CMD_FD_RANGE, pol, 2, tb));
}

// Writes eight fields split by tabs: one signed decimal, five in hex, two unsigned decimals. With
// v0 1, x0 511, t0 16, u0 5, u1 6 and the rest 0 the fields read 1, 1ff, 0, 10, 0, 0, 5, 6. The
// order and bases are the wire format shared by the three callers, whose 512 bytes are far more
// than the longest text needs.
static void attr_text(const qxsd_attr *a, char *out, size_t size) {
  snprintf(out, size, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", a->v0, a->x0, a->x1, (unsigned long long)a->t0,
           (unsigned long long)a->t1, (unsigned long long)a->t2, a->u0, a->u1);
}

// Closes with the attributes in one request. The handle is gone afterwards even when this returns
// -1 from a failed request, so the caller must not use or close it again; only the check on the
// first line leaves it alive.
int qxsd_cli_close_attr(qxsd_cli_file *f, const qxsd_attr *attr) {
  if (!f || f->kind != QXSD_KIND_FILE) return -1;
  qxsd_cli_ctx *c = f->client;
  int r = 0;
  // On a lost connection nothing is sent and r stays 0: only the local handle is released.
  if (c->conn_open && !c->conn_failed) {
    char t[512];
    attr_text(attr, t, sizeof t);
    r = qxsd_cli_ioctl(f, 10043, t, -1);
  }
  auto &v = *c->files;
  // Unlisted before it is freed, so the context never holds a pointer to a deleted handle.
  v.erase(std::remove(v.begin(), v.end(), f), v.end());
  os_free(f->path);
  delete f;
  return r;
}

int qxsd_cli_set_attr(qxsd_cli_file *f, const qxsd_attr *attr) {
  char t[512];
  attr_text(attr, t, sizeof t);
  return qxsd_cli_ioctl(f, 10039, t, -1);
}

// By path: the path escaped so that a tab or newline in it cannot shift the values.
int qxsd_cli_set_attr_path(void *handle, const char *path, const qxsd_attr *attr) {
  if (!handle || !path || !attr) return -1;
  char *esc = str_escape_tab_dup(path);
  if (!esc) return -1;
  char t[512];
  attr_text(attr, t, sizeof t);
  std::string arg = std::string(esc) + "\t" + t;
  os_free(esc);
  // The added 1 sends the terminator that std::string keeps after its text.
  return qxsd_cli_ioctl(handle, 10038, arg.data(), (int)arg.size() + 1);
}

int qxsd_cli_statfs(qxsd_cli_ctx *c, const char *path, qxsd_statfs *out) {
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  blobmsg_policy pol[] = {P_ERR0,
                          P_ERR1,
                          {"flags", BLOBMSG_TYPE_INT32},
                          {"name_len", BLOBMSG_TYPE_INT32},
                          {"avail_bytes", BLOBMSG_TYPE_INT64},
                          {"free_bytes", BLOBMSG_TYPE_INT64},
                          {"total_bytes", BLOBMSG_TYPE_INT64},
                          {"fs_name", BLOBMSG_TYPE_STRING},
                          {"vol_name", BLOBMSG_TYPE_STRING}};
  blob_attr *tb[9];
  int st = cli_request(c, QXSD_CMD_STATFS, pol, 9, tb);
  // The result is filled only on success; after a failure it holds what the caller had there.
  if (st == 0) {
    out->flags = blobmsg_get_i32(tb[2]);
    out->name_len = blobmsg_get_i32(tb[3]);
    out->avail_bytes = blobmsg_get_i64(tb[4]);
    out->free_bytes = blobmsg_get_i64(tb[5]);
    out->total_bytes = blobmsg_get_i64(tb[6]);
    str_safecopy(out->fs_name, sizeof out->fs_name, blobmsg_get_string(tb[7]));
    str_safecopy(out->vol_name, sizeof out->vol_name, blobmsg_get_string(tb[8]));
  }
  return fin(c, st);
}

static int remove_by_path(void *handle, int code, const char *path, unsigned flag) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !cli_version_gate(c, "1.7.8")) return -1;
  // Built to its full length: a cut path would name another file.
  std::string t = std::string(path ? path : "") + "\t" + std::to_string(flag & 0xff);
  return qxsd_cli_ioctl(handle, code, t.data(), (int)t.size() + 1);
}

int qxsd_cli_remove2(void *handle, const char *path, unsigned flag) { return remove_by_path(handle, 10037, path, flag); }
int qxsd_cli_rmdir2(void *handle, const char *path, unsigned flag) { return remove_by_path(handle, 10036, path, flag); }

// The caller's buffer must hold 4096 bytes: the answer is cut to 4095 and the terminator follows
// it, at buf[4095] at the latest.
int qxsd_cli_vss_mount(void *handle, const char *path, char *buf) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !cli_version_gate(c, "1.6.7")) return -1;
  int n = 0;
  if (qxsd_cli_ioctl2(handle, 10111, path, -1, buf, 4095, &n) != 0) return -1;
  buf[n] = 0;
  return 0;
}
