// Remote file requests: open, close, reads and writes (plain and packed),
// seek, flush, truncate, status and device information.
#include <string.h>

#include <algorithm>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libqxsd/sd_client.h"

// These two open every policy here, because cli_request reads field 0 as the error number and
// field 1 as its text.
static const blobmsg_policy P_ERR0 = {"errno", BLOBMSG_TYPE_INT32};
static const blobmsg_policy P_ERR1 = {"errno_str", BLOBMSG_TYPE_STRING};

static bool cli_live(qxsd_cli_ctx *c) { return c->conn_open && !c->conn_failed; }

// Turns a status into the 0 or -1 of the public calls. It is called with 0 as well, so that a
// success replaces the previously recorded error.
static int cli_fail(qxsd_cli_ctx *c, int st) {
  qxsd_cli_set_last_error(c, st);
  return st ? -1 : 0;
}

static void cli_file_free(qxsd_cli_file *f) {
  os_free(f->path);
  delete f;
}

// The handle is complete before the request is sent, and is listed in c->files only after the
// server has given an fd. Each failure past the argument and version checks frees what was
// allocated and records a status.
qxsd_cli_file *qxsd_cli_open(qxsd_cli_ctx *c, const char *path, int flags) {
  if (!c || c->kind != QXSD_KIND_CLIENT || !path) return nullptr;
  if ((flags & QXSD_OPEN_167) && !cli_version_gate(c, "1.6.7")) return nullptr;
  if ((flags & QXSD_OPEN_182) && !cli_version_gate(c, "1.8.2")) return nullptr;
  // A path list: NUL-separated entries ended by an empty one, sent with every
  // NUL written as backslash and "0".
  char list[4096];
  if (flags & QXSD_OPEN_PATH_LIST) {
    size_t o = 0;
    bool ended = false;
    // One turn can write two characters and the terminator needs one more, hence the margin of 2.
    // The entries a and b, stored as a, NUL, b, NUL, NUL, become 8 characters: a, an escaped NUL,
    // b and two escaped NULs.
    for (size_t i = 0; o + 2 < sizeof list; i++) {
      if (path[i] == 0) {
        list[o++] = '\\';
        list[o++] = '0';
        if (i > 0 && path[i - 1] == 0) {
          ended = true;
          break;
        }
        if (i == 0) {
          ended = true;  // an empty list
          break;
        }
      } else {
        list[o++] = path[i];
      }
    }
    list[o] = 0;
    // A list too long for the buffer leaves ended false, and an empty one yields a single escaped
    // NUL; both are refused before anything is sent.
    if (!ended || !strstr(list, "\\0\\0")) {
      qxsd_cli_set_last_error(c, QXSD_LIST_ERROR);
      return nullptr;
    }
    path = list;
  }
  qxsd_cli_file *f = new (std::nothrow) qxsd_cli_file{};
  if (!f || !(f->path = os_strdup(path))) {
    delete f;
    qxsd_cli_set_last_error(c, QXSD_MEMORY_ERROR);
    return nullptr;
  }
  f->kind = QXSD_KIND_FILE;
  f->client = c;
  f->flags = flags;
  // Only Windows servers need the timeouts set per file. This is put off until the first read or
  // write, so a file that is merely opened costs no extra request.
  f->read_timeout_pending = f->write_timeout_pending = c->windows;
  QXSD_LOG(LOG2_VERB, "%s mode=%d\n", path, flags);
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  // Widened through a signed type, so a negative flags value keeps its sign in the 64-bit field.
  cli_req_u64(c, "mode", (uint64_t)(int64_t)flags);
  blobmsg_policy pol[] = {P_ERR0, P_ERR1, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr *tb[3];
  int st = cli_request(c, QXSD_CMD_OPEN, pol, 3, tb);
  if (st) {
    cli_fail(c, st);
    cli_file_free(f);
    return nullptr;
  }
  f->fd = blobmsg_get_i64(tb[2]);
  c->files->push_back(f);
  cli_fail(c, 0);
  return f;
}

// The handle is freed even when the server reports an error, so a caller must not retry the close
// with it. With the connection down the request is skipped and only the local state goes.
int qxsd_cli_close(qxsd_cli_file *f) {
  if (!f || f->kind != QXSD_KIND_FILE) return -1;
  qxsd_cli_ctx *c = f->client;
  int st = 0;
  if (cli_live(c)) {
    cli_req_begin(c);
    cli_req_u64(c, "fd", (uint64_t)f->fd);
    blob_attr *tb[2];
    blobmsg_policy pol[] = {P_ERR0, P_ERR1};
    st = cli_request(c, QXSD_CMD_CLOSE, pol, 2, tb);
  }
  auto &v = *c->files;
  v.erase(std::remove(v.begin(), v.end(), f), v.end());
  cli_file_free(f);
  return cli_fail(c, st);
}

// For commands that need nothing but the fd and answer with nothing but the error pair.
static int cli_fd_simple(qxsd_cli_file *f, int cmd) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  blob_attr *tb[2];
  blobmsg_policy pol[] = {P_ERR0, P_ERR1};
  return cli_fail(c, cli_request(c, cmd, pol, 2, tb));
}

int qxsd_cli_fsync(qxsd_cli_file *f) { return cli_fd_simple(f, QXSD_CMD_FSYNC); }

// Gives the status without recording it, so the prep functions can pass it on to their callers.
// The position is taken from the answer, because a seek relative to the current position or the
// end cannot be worked out here.
static int cli_seek_status(qxsd_cli_file *f, int64_t offset, int whence) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u64(c, "offset", (uint64_t)offset);
  cli_req_u64(c, "mode", (uint64_t)(int64_t)whence);
  blobmsg_policy pol[] = {P_ERR0, P_ERR1, {"offset", BLOBMSG_TYPE_INT64}};
  blob_attr *tb[3];
  int st = cli_request(c, QXSD_CMD_SEEK, pol, 3, tb);
  if (st == 0) f->pos = blobmsg_get_i64(tb[2]);
  return st;
}

int64_t qxsd_cli_seek(qxsd_cli_file *f, int64_t offset, int whence) {
  int st = cli_seek_status(f, offset, whence);
  cli_fail(f->client, st);
  return st ? -1 : f->pos;
}

int qxsd_cli_ftruncate(qxsd_cli_file *f, int64_t length) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u64(c, "len", (uint64_t)length);
  blob_attr *tb[2];
  blobmsg_policy pol[] = {P_ERR0, P_ERR1};
  int st = cli_request(c, QXSD_CMD_TRUNCATE, pol, 2, tb);
  if (st) return cli_fail(c, st);
  // A seek by 0 from the current position, mode 1, moves nothing but brings f->pos in line with
  // the server after the length has changed.
  return qxsd_cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

// Read timeout of Windows servers, and the seek older servers need before a
// positioned call. Gives a status.
static int cli_read_prep(qxsd_cli_file *f, int64_t offset) {
  qxsd_cli_ctx *c = f->client;
  // The flag is cleared only after success, so a failed setting is tried again at the next read.
  // The server gets one second less than the client's own limit, 29000 for 30000, so it gives up
  // first. The -1 is not a status: callers return it without recording another error.
  if (f->read_timeout_pending) {
    if (qxsd_cli_set_fd_read_timeout(f, c->read_timeout_ms - 1000) != 0) return -1;
    f->read_timeout_pending = 0;
  }
  // A negative offset means reading on from the current position. Otherwise f->pos takes the
  // offset on both kinds of server; newer ones get it inside the request itself, which saves the
  // seek round trip.
  if (offset >= 0) {
    if (!c->has_164) {
      int st = cli_seek_status(f, offset, 0);
      if (st) return st;
    }
    f->pos = offset;
  }
  return 0;
}

// A timeout that cannot be set does not stop the write, unlike on the read side. What comes back
// is therefore 0 or a status from the seek, and callers can hand it straight to cli_fail.
static int cli_write_prep(qxsd_cli_file *f, int64_t offset) {
  qxsd_cli_ctx *c = f->client;
  if (f->write_timeout_pending) {
    qxsd_cli_set_fd_write_timeout(f, c->write_timeout_ms);
    f->write_timeout_pending = 0;
  }
  if (offset >= 0) {
    if (!c->has_164) {
      int st = cli_seek_status(f, offset, 0);
      if (st) return st;
    }
    f->pos = offset;
  }
  return 0;
}

static const blobmsg_policy k_read_pol[] = {
    P_ERR0, P_ERR1, {"len", BLOBMSG_TYPE_INT32}, {"flags", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};

// The offset sent is f->pos, not a parameter, so cli_read_prep must have run first. Without
// has_164 the plain read is used, and the seek made there has already placed the server.
static int cli_read_req(qxsd_cli_file *f, int len, bool positioned, blob_attr **tb) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u32(c, "len", (uint32_t)len);
  bool p = positioned && c->has_164;
  if (p) cli_req_u64(c, "offset", (uint64_t)f->pos);
  return cli_request(c, p ? QXSD_CMD_PREAD : QXSD_CMD_READ, k_read_pol, 5, tb);
}

// Reads in pieces of at most one block, each unpacked straight into its place in buf. A failure in
// a later piece makes the whole call return -1, although earlier pieces are already in buf and
// counted in f->pos.
int qxsd_cli_pread(qxsd_cli_file *f, void *buf, int len, int64_t offset) {
  if (!f || f->kind != QXSD_KIND_FILE || len < 0) return -1;
  qxsd_cli_ctx *c = f->client;
  int st = cli_read_prep(f, offset);
  if (st) return st < 0 ? -1 : cli_fail(c, st);
  int total = 0;
  while (total < len) {
    // With blocks of 65536 a read of 150000 becomes 65536, 65536 and 18928.
    int piece = std::min(len - total, c->block_size > 0 ? c->block_size : 65536);
    blob_attr *tb[5];
    st = cli_read_req(f, piece, offset >= 0, tb);
    if (st) return cli_fail(c, st);
    int got = sdcomp_unpack(&c->packer, blobmsg_data(tb[4]), (int)blobmsg_data_len(tb[4]), (char *)buf + total,
                            piece);
    // The plain length the server states must agree with what unpacked.
    if (got < 0 || got > piece || got != blobmsg_get_i32(tb[2])) {
      QXSD_LOG(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)blobmsg_data_len(tb[4]), piece, got);
      return cli_fail(c, QXSD_UNPACK_ERROR);
    }
    total += got;
    f->pos += got;
    // A short piece means the server has no more to give now, so the total so far is returned as a
    // success.
    if (got < piece) break;
  }
  cli_fail(c, 0);
  return total;
}

// Passes the packed bytes on without unpacking them: the result is the plain length, while
// packed_len receives the number of bytes placed in buf. The whole record is fetched with one
// request, so it is not split by block size.
int qxsd_cli_preadz(qxsd_cli_file *f, void *buf, int len, int *packed_len, int64_t offset) {
  if (!f || f->kind != QXSD_KIND_FILE || len < 0) return -1;
  qxsd_cli_ctx *c = f->client;
  // The packed answer comes in one frame: a record whose worst case would
  // not fit is not asked for.
  // No bound (a record too long to pack): the plain length is the least it needs.
  int bound = zcomp_bound(len);
  // The 128 bytes allow for the other fields of the reply. A bound of 70000 gives 70128, well
  // under the frame limit of 16777215.
  uint64_t reply = (uint64_t)(bound > 0 ? bound : len) + 128;
  if (bound <= 0 || reply > QXSD_FRAME_TABLE_MAX) {
    c->too_large = (uint32_t)reply;
    return cli_fail(c, QXSD_TOO_LARGE);
  }
  int st = cli_read_prep(f, offset);
  if (st) return st < 0 ? -1 : cli_fail(c, st);
  blob_attr *tb[5];
  st = cli_read_req(f, len, offset >= 0, tb);
  if (st) return cli_fail(c, st);
  uint32_t plen = (uint32_t)blobmsg_data_len(tb[4]);
  int plain = blobmsg_get_i32(tb[2]);
  // Packed data may be longer than plain data, so up to twice len is accepted: 2000 bytes for a
  // len of 1000. The caller's buffer must have that much room.
  if (plen > 2u * (uint32_t)len) {
    QXSD_LOG(LOG2_DBG, "pack_len=%u > 2*len=%u\n", plen, 2u * (uint32_t)len);
    return cli_fail(c, QXSD_UNPACK_ERROR);
  }
  // Nothing is unpacked here, so the stated plain length can only be checked for its range.
  if (plain < 0 || plain > len) return cli_fail(c, QXSD_NET_DATA_ERROR);
  memcpy(buf, blobmsg_data(tb[4]), plen);
  if (packed_len) *packed_len = (int)plen;
  cli_fail(c, 0);
  return plain;
}

static const blobmsg_policy k_write_pol[] = {P_ERR0, P_ERR1, {"len", BLOBMSG_TYPE_INT32}};

// Each piece is packed directly into the request buffer, which avoids a separate one: the worst
// case is reserved, filled, then cut to the real size. A short write ends the loop and returns the
// total so far; an error in any piece returns -1.
int qxsd_cli_pwrite(qxsd_cli_file *f, const void *data, int len, int64_t offset) {
  if (!f || f->kind != QXSD_KIND_FILE || len < 0) return -1;
  qxsd_cli_ctx *c = f->client;
  int st = cli_write_prep(f, offset);
  if (st) return cli_fail(c, st);
  int total = 0;
  bool positioned = offset >= 0 && c->has_164;
  while (total < len) {
    int piece = std::min(len - total, c->block_size > 0 ? c->block_size : 65536);
    cli_req_begin(c);
    cli_req_u64(c, "fd", (uint64_t)f->fd);
    cli_req_u32(c, "flags", 0);
    // This is the plain length; the packed size follows from the data field itself.
    cli_req_u32(c, "len", (uint32_t)piece);
    if (positioned) cli_req_u64(c, "offset", (uint64_t)f->pos);
    int bound = zcomp_bound(piece);
    void *room = nullptr;
    // Checked against the worst case, since that much is reserved before the packed size is known.
    // A piece may thus be refused even if it would have packed small enough.
    if (bound > 0 && !cli_req_room(c, "data", (size_t)bound)) return cli_fail(c, QXSD_TOO_LARGE);
    blob_attr *a = bound > 0 ? blobmsg_reserve(&c->request, BLOBMSG_TYPE_BINARY, "data", (size_t)bound, &room) : nullptr;
    // Covers a missing bound, a failed reservation and any earlier field that could not be added,
    // before anything is written to room.
    if (!a || c->build_failed) return cli_fail(c, QXSD_MEMORY_ERROR);
    int packed = sdcomp_pack(&c->packer, (const char *)data + total, piece, room, bound);
    if (packed <= 0 && piece > 0) return cli_fail(c, QXSD_UNPACK_ERROR);
    // Gives back the unused tail so that it is not sent: a reservation of 70000 with 20000 packed
    // bytes drops 50000.
    blobmsg_shrink_last(&c->request, a, (size_t)packed);
    blob_attr *tb[3];
    st = cli_request(c, positioned ? QXSD_CMD_PWRITE : QXSD_CMD_WRITE, k_write_pol, 3, tb);
    if (st) return cli_fail(c, st);
    int wrote = blobmsg_get_i32(tb[2]);
    // The count moves the source pointer and f->pos, so one outside 0 to piece would send the next
    // turn outside the caller's data.
    if (wrote < 0 || wrote > piece) return cli_bad_count(c, "write", piece, std::to_string(wrote).c_str());
    total += wrote;
    f->pos += wrote;
    if (wrote < piece) break;
  }
  cli_fail(c, 0);
  return total;
}

// Sends a record the caller has already packed, in one request and without splitting. Offsets and
// results count plain bytes; packed_len only sizes the data field.
int qxsd_cli_pwritez(qxsd_cli_file *f, const void *packed, int plain_len, int packed_len, int64_t offset) {
  if (!f || f->kind != QXSD_KIND_FILE || plain_len < 0 || packed_len < 0) return -1;
  qxsd_cli_ctx *c = f->client;
  int st = cli_write_prep(f, offset);
  if (st) return cli_fail(c, st);
  bool positioned = offset >= 0 && c->has_164;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  cli_req_u32(c, "flags", 0);
  cli_req_u32(c, "len", (uint32_t)plain_len);
  if (positioned) cli_req_u64(c, "offset", (uint64_t)f->pos);
  // A record too large for the frame is only noted here; cli_request then refuses to send and
  // returns the status.
  cli_req_bin(c, "data", packed, packed_len);
  blob_attr *tb[3];
  st = cli_request(c, positioned ? QXSD_CMD_PWRITE : QXSD_CMD_WRITE, k_write_pol, 3, tb);
  if (st) return cli_fail(c, st);
  // A short count is a short write for the caller; one outside the record
  // is no count at all.
  int wrote = blobmsg_get_i32(tb[2]);
  if (wrote < 0 || wrote > plain_len) return cli_bad_count(c, "packed write", plain_len, std::to_string(wrote).c_str());
  cli_fail(c, 0);
  return wrote;
}

// The structure is cleared and filled only on success, so on failure the caller's copy stays
// untouched.
static int cli_devinfo(qxsd_cli_file *f, dev_info *di) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  blobmsg_policy pol[] = {P_ERR0,
                          P_ERR1,
                          {"type", BLOBMSG_TYPE_INT32},
                          {"len", BLOBMSG_TYPE_INT64},
                          {"offset", BLOBMSG_TYPE_INT64},
                          {"sector_bytes", BLOBMSG_TYPE_INT32},
                          {"info", BLOBMSG_TYPE_STRING}};
  blob_attr *tb[7];
  int st = cli_request(c, QXSD_CMD_DEVINFO, pol, 7, tb);
  if (st == 0) {
    memset(di, 0, sizeof *di);
    di->type = blobmsg_get_i32(tb[2]);
    di->len = blobmsg_get_i64(tb[3]);
    di->offset = blobmsg_get_i64(tb[4]);
    di->sector_bytes = blobmsg_get_i32(tb[5]);
    str_safecopy(di->info, sizeof di->info, blobmsg_get_string(tb[6]));
  }
  return cli_fail(c, st);
}

int64_t qxsd_cli_get_size(qxsd_cli_file *f) {
  dev_info di;
  // The local record is uninitialised when the request fails, so its length is read only after a
  // 0.
  return cli_devinfo(f, &di) ? -1 : di.len;
}

int64_t qxsd_cli_get_offset(qxsd_cli_file *f) {
  dev_info di;
  return cli_devinfo(f, &di) ? -1 : di.offset;
}

// Expects a request already begun and holding the fd or path, which lets one function serve both
// kinds of status call. It returns the raw status and leaves recording to the caller.
static int cli_stat_req(qxsd_cli_ctx *c, int cmd, bool longform, qxsd_stat *st) {
  static const blobmsg_policy pol[] = {
      P_ERR0, P_ERR1,
      {"type", BLOBMSG_TYPE_INT32}, {"attrib_mode", BLOBMSG_TYPE_INT32}, {"uid", BLOBMSG_TYPE_INT32},
      {"gid", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT64}, {"time_access", BLOBMSG_TYPE_INT64},
      {"time_write", BLOBMSG_TYPE_INT64}, {"time_create", BLOBMSG_TYPE_INT64},
      {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
      {"time_create_ns", BLOBMSG_TYPE_INT32}, {"st_nlink", BLOBMSG_TYPE_INT64}, {"st_dev", BLOBMSG_TYPE_INT64},
      {"st_rdev", BLOBMSG_TYPE_INT64}, {"st_ino", BLOBMSG_TYPE_INT64}, {"st_blksize", BLOBMSG_TYPE_INT64},
      {"st_blocks", BLOBMSG_TYPE_INT64}};
  // The short form uses just the first 10 entries of the same policy, so the order of the table
  // matters: long-only fields must stay behind them. In that form tb[10] and later are never set
  // and must not be read.
  int n = longform ? 19 : 10;
  blob_attr *tb[19];
  int s = cli_request(c, cmd, pol, n, tb);
  if (s) return s;
  st->type = blobmsg_get_i32(tb[2]);
  st->attrib_mode = blobmsg_get_i32(tb[3]);
  st->uid = blobmsg_get_i32(tb[4]);
  st->gid = blobmsg_get_i32(tb[5]);
  st->len = blobmsg_get_i64(tb[6]);
  st->time_access = blobmsg_get_i64(tb[7]);
  st->time_write = blobmsg_get_i64(tb[8]);
  st->time_create = blobmsg_get_i64(tb[9]);
  if (longform) {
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
    st->time_access_ns = st->time_write_ns = st->time_create_ns = 0;
  }
  return 0;
}

// The command and the long form both follow has_153 and have to change together, since the long
// policy requires fields that the short command is not expected to answer.
int qxsd_cli_fstat(qxsd_cli_file *f, qxsd_stat *st) {
  qxsd_cli_ctx *c = f->client;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)f->fd);
  return cli_fail(c, cli_stat_req(c, c->has_153 ? QXSD_CMD_FSTAT_L : QXSD_CMD_FSTAT, c->has_153, st));
}

int qxsd_cli_stat(qxsd_cli_ctx *c, const char *path, qxsd_stat *st) {
  cli_req_begin(c);
  cli_req_str(c, "path", path);
  return cli_fail(c, cli_stat_req(c, c->has_153 ? QXSD_CMD_STAT_L : QXSD_CMD_STAT, c->has_153, st));
}

// File control (command 20): "fd", "cmd", "len", "data"; errno only.
static int cli_file_control(qxsd_cli_ctx *c, int64_t fd, int code, const void *data, int len) {
  // A length of -1 means the data is a text, sent with its terminator: abc counts as 4 bytes. Null
  // data then counts as 0.
  if (len == -1) len = data ? (int)strlen((const char *)data) + 1 : 0;
  cli_req_begin(c);
  cli_req_u64(c, "fd", (uint64_t)fd);
  cli_req_u32(c, "cmd", (uint32_t)code);
  cli_req_u32(c, "len", (uint32_t)len);
  cli_req_bin(c, "data", data, len);
  blob_attr *tb[2];
  blobmsg_policy pol[] = {P_ERR0, P_ERR1};
  int st = cli_request(c, QXSD_CMD_IOCTL, pol, 2, tb);
  // Code 10001 selects the transfer compressor. Once the server has accepted it, the client must
  // open the same one, because later reads and writes pack and unpack through c->packer.
  if (st == 0 && code == 10001) {
    if (strncmp(c->packer.name, (const char *)data, sizeof c->packer.name) != 0)
      str_safecopy(c->packer.name, sizeof c->packer.name, (const char *)data);
    if (zcomp_open_ex(&c->packer) != 0) {
      st = QXSD_UNPACK_ERROR;
      QXSD_LOG(LOG2_DBG, "cli_ioctl_imp ret=%d\n", st);
      // Recorded directly with the compressor's name; going through cli_fail would replace it with
      // a general text.
      ERRP_SET(c->errp, VERR_NOT_SUPPORTED, "unknown qxsd transfer compressor [%s]", c->packer.name);
      return -1;
    }
  }
  return cli_fail(c, st);
}

// A few low type numbers are answered locally or mapped to requests of their own, and the rest go
// to the server as file controls. A wrong kind of handle or null data for a mapped type gives -1
// with no error recorded here.
int qxsd_cli_ioctl(void *handle, int type, void *data, int len) {
  int64_t fd = 0;
  qxsd_cli_ctx *c = cli_get_ctx(handle, &fd);
  if (!c) return -1;
  // The kind is read through the untyped pointer, so it must remain the first member of the handle
  // structures.
  bool file = *(int *)handle == QXSD_KIND_FILE;
  switch (type) {
    case 0:
      if (!file || !data) return -1;
      return cli_devinfo((qxsd_cli_file *)handle, (dev_info *)data);
    case 2:
      if (!file || !data) return -1;
      return qxsd_cli_fstat((qxsd_cli_file *)handle, (qxsd_stat *)data);
    // Needs no request of its own: last_error still holds the number from the latest answered
    // request, and is 0 if that one succeeded.
    case 1:
      // The error class of the last server error, in the server's numbering.
      if (!data || len < (int)sizeof(int)) return -1;
      *(int *)data = os_file_errno_class(c->os_type, c->last_error);
      return 0;
    case 6:
      if (!file || !data) return -1;
      return qxsd_cli_set_times((qxsd_cli_file *)handle, (const qxsd_times *)data);
    case 7: {
      if (!file || !data) return -1;
      const qxsd_range *r = (const qxsd_range *)data;
      return qxsd_cli_fd_range((qxsd_cli_file *)handle, r->type, r->offset, r->len);
    }
    default:
      return cli_file_control(c, fd, type, data, len);
  }
}
