/*
 * Carries requests and replies over the client's connection, one at a time: fields are gathered in
 * the context's request buffer, sent behind an 8-byte head, and the answer is read into the
 * context's reply buffer and parsed from there. A request starts with cli_req_begin, then come the
 * adders, then cli_request; a failed add is only noted in the context and stops the send later.
 * Since both buffers are shared, parsed fields must be used before the next request. The functions
 * that talk to the server return a status, which qxsd_cli_set_last_error turns into the recorded
 * error.
 */
#include "libqxsd/sd_comm.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

const char *qxsd_status_name(int status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "net error";
    case 2: return "net data error";
    case 3: return "timeout error";
    case 4: return "qxsd srv error";
    case 5: return "memory error";
    case 6: return "user stop error";
    case 7: return "unpack data error";
    case 8: return "data len error";
    default: return "unkown error";
  }
}

void qxsd_cli_set_fault_mode(qxsd_cli_ctx *c, int mode) {
  if (c) c->fault_mode = mode;
}

// The head takes the table's own first 4 bytes, its header word, so the remainder is sent from
// offset 4. A table of 20 padded bytes goes out as 8 + 16 = 24 bytes.
int qxsd_send_request(qxsd_cli_ctx *c, int cmd, const void *table, int padded_len) {
  if (c->conn_failed) return QXSD_TIMEOUT_ERROR;
  // Requests sent while resuming leave the counter and the last command as the interrupted request
  // set them.
  if (!c->resuming) {
    c->sent_count++;
    c->last_command = (uint8_t)cmd;
    if (c->fault_mode == 2) return 0;
  }
  if (padded_len < 4) {
    QXSD_LOG(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", padded_len);
    return 0;
  }
  unsigned char head[8] = {'Q', 'X', 1, (unsigned char)cmd};
  memcpy(head + 4, table, 4);
  int rest = padded_len - 4;
  // Small frames go out in one write: a separate 8-byte head would wait for
  // the peer's delayed acknowledgement.
  if (rest <= 4096) {
    unsigned char one[8 + 4096];
    memcpy(one, head, 8);
    if (rest > 0) memcpy(one + 8, (const char *)table + 4, (size_t)rest);
    if (net_write(&c->conn, one, 8 + rest) != 8 + rest) QXSD_LOG(LOG2_VERB, "net_write data len=%d error\n", rest);
    return 0;
  }
  if (net_write(&c->conn, head, 8) != 8) QXSD_LOG(LOG2_VERB, "net_write head len=%d error\n", 8);
  if (rest > 0 && net_write(&c->conn, (const char *)table + 4, rest) != rest)
    QXSD_LOG(LOG2_VERB, "net_write data len=%d error\n", rest);
  // A failed write shows at the receive that follows.
  return 0;
}

// Reads one frame and rebuilds the table in c->reply, header word first and body after it. On
// success length holds the padded size. Nothing read counts as a timeout, a partial head or body
// as a length error.
int client_recv_response_imp(qxsd_cli_ctx *c, int *length) {
  if (!c->resuming && c->fault_mode != 0) return QXSD_NET_ERROR;
  unsigned char head[8];
  // Status 1 is later explained from errno, so a value left by an earlier call must not survive
  // into this read.
  errno = 0;
  int n = net_read(&c->conn, head, 8);
  if (n < 0) return QXSD_NET_ERROR;
  if (n == 0) return QXSD_TIMEOUT_ERROR;
  if (n != 8) {
    QXSD_LOG(LOG2_VERB, "net_read head len=%d need=%d\n", n, 8);
    return QXSD_DATA_LEN_ERROR;
  }
  if (head[0] != 'Q' || head[1] != 'X') {
    QXSD_LOG(LOG2_VERB, "magic error %02x %02x\n", head[0], head[1]);
    return QXSD_NET_DATA_ERROR;
  }
  if (c->server_level == 0) c->server_level = head[2];
  uint32_t raw = blob_be32(head + 4) & BLOB_ATTR_LEN_MASK;
  // The header word gives the unpadded size, but padding travels too: raw 21 becomes 24, of which
  // 20 bytes are still to be read.
  uint32_t padded = (raw + 3) & ~3u;
  // A table shorter than its own header is no table.
  if (padded < 4) {
    QXSD_LOG(LOG2_VERB, "qxsd_recv_request_len len=%u error\n", raw);
    return QXSD_NET_DATA_ERROR;
  }
  // The buffer is reused when it has at least 4 bytes beyond the padded table: capacity 28 takes
  // another table of 24, as 27 is below 28, but not one of 28. Old contents are not carried over.
  if ((uint64_t)padded + 3 >= c->reply_cap) {
    os_free(c->reply);
    c->reply = (uint8_t *)os_malloc(padded + 4);
    if (!c->reply) {
      QXSD_LOG(LOG2_ERR, "malloc [%d] erorr\n", (int)(padded + 4));
      // Zero capacity beside the null pointer makes the next receive allocate again.
      c->reply_cap = 0;
      return QXSD_MEMORY_ERROR;
    }
    c->reply_cap = padded + 4;
  }
  int want = (int)padded - 4;
  if (want > 0) {
    n = net_read(&c->conn, c->reply + 4, want);
    if (n < 0) return QXSD_NET_ERROR;
    if (n != want) {
      QXSD_LOG(LOG2_DBG, "net_read len=%d need=%d\n", n, want);
      return QXSD_DATA_LEN_ERROR;
    }
  }
  memcpy(c->reply, head + 4, 4);
  *length = (int)padded;
  return 0;
}

// Adds a single resume attempt to the plain receive. A memory error is returned as it is, because
// reconnecting would not cure it. When the resume fails, conn_failed is set and later sends and
// receives stop at once with the timeout status. The resuming flag keeps a receive made during a
// resume from starting another.
int client_recv_response(qxsd_cli_ctx *c, int *length) {
  if (c->conn_failed) {
    QXSD_LOG(LOG2_VERB, "have_fix_error_fail return\n");
    return QXSD_TIMEOUT_ERROR;
  }
  int st = client_recv_response_imp(c, length);
  if (st == 0 || st == QXSD_MEMORY_ERROR) return st;
  QXSD_LOG(LOG2_VERB, "ret=%d error:[%s]\n", st, qxsd_status_name(st));
  if (c->resume_on && !c->resuming) {
    QXSD_LOG(LOG2_DBG, "start fix..\n");
    if (client_fix_last_error(c, length) == 0) return 0;
    QXSD_LOG(LOG2_DBG, "ret=%d fix failed need reopen...\n", st);
    c->conn_failed = 1;
    return QXSD_TIMEOUT_ERROR;
  }
  if (c->resuming)
    QXSD_LOG(LOG2_DBG, "now_fix_last_error return\n");
  else
    QXSD_LOG(LOG2_DBG, "!net_error_reconnect return\n");
  return st;
}

// The first two fields must be present in every reply, the others only when the server's error
// number is 0. An error reply may thus leave later fields null, so callers check the number before
// using them.
int cli_blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, int length) {
  if (length < 0) length = 0;
  if (blobmsg_match(policy, count, fields, data, (size_t)length) < 0) return -1;
  for (int i = 0; i < 2 && i < count; i++) {
    if (!fields[i]) {
      QXSD_LOG(LOG2_VERB, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  if (blobmsg_get_i32(fields[0]) != 0) return 0;
  for (int i = 2; i < count; i++) {
    if (!fields[i]) {
      QXSD_LOG(LOG2_ERR, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

void qxsd_cli_set_last_error(qxsd_cli_ctx *c, int status) {
  errp_t *e = c->errp;
  if (!e) return;
  switch (status) {
    case 0:
      ERRP_SET(e, VERR_SUCCESS, nullptr);
      break;
    case 1: {
      // Copied before the formatting calls below, which could change errno. Zero means there is no
      // system error to name, and a general network code is used.
      int eno = errno;
      if (eno != 0) {
        char t[256];
        ERRP_SET(e, os_verr_get(eno), "read data net error: %s", os_errno_str(eno, t, sizeof t));
      } else {
        ERRP_SET(e, VERR_NET_IO_ERROR, "read data net error");
      }
      break;
    }
    case 2:
    case 8:
      ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
      break;
    case 3:
      ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
      break;
    case 4:
      ERRP_SET(e, c->last_error, "%s", c->errno_str);
      break;
    case 5:
      ERRP_SET(e, VERR_MEMORY_ALLOCATION_FAILED, "memory allocation failed");
      break;
    case 10:
      ERRP_SET(e, VERR_NOT_SUPPORTED, nullptr);
      break;
    case QXSD_TOO_LARGE:
      ERRP_SET(e, VERR_TOO_MUCH_DATA, "a qxsd frame of %u bytes would exceed the limit of %u bytes; nothing was sent",
               c->too_large, QXSD_FRAME_TABLE_MAX);
      break;
    default:
      ERRP_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", status);
      break;
  }
}

// Clears both failure notes with the table; without this call one refused request would make the
// following ones fail too.
void cli_req_begin(qxsd_cli_ctx *c) {
  c->build_failed = blob_buf_reset(&c->request, BLOBMSG_TYPE_TABLE) != 0;
  c->too_large = 0;
}
bool cli_req_room(qxsd_cli_ctx *c, const char *name, size_t len) {
  blob_attr *t = blob_buf_head(&c->request);
  // The sum is the current table, 4 bytes of field header, the name header and the payload,
  // rounded up to 4. With 20 bytes in use, a name header of 8 and a payload of 10, that is 42, so
  // 44. It is done in 64 bits so that a huge len cannot wrap.
  uint64_t need = (t ? blob_pad_len(t) : 4) + 4 + blobmsg_hdrlen(strlen(name ? name : "")) + (uint64_t)len;
  need = (need + 3) & ~(uint64_t)3;
  if (need <= QXSD_FRAME_TABLE_MAX) return true;
  c->too_large = need > 0xffffffffu ? 0xffffffffu : (uint32_t)need;
  c->build_failed = 1;
  return false;
}
void cli_req_str(qxsd_cli_ctx *c, const char *name, const char *s) {
  if (blobmsg_add_string(&c->request, name, s ? s : "") != 0) c->build_failed = 1;
}
void cli_req_u32(qxsd_cli_ctx *c, const char *name, uint32_t v) {
  if (blobmsg_add_u32(&c->request, name, v) != 0) c->build_failed = 1;
}
void cli_req_u64(qxsd_cli_ctx *c, const char *name, uint64_t v) {
  if (blobmsg_add_u64(&c->request, name, v) != 0) c->build_failed = 1;
}
void cli_req_bin(qxsd_cli_ctx *c, const char *name, const void *data, int len) {
  if (!cli_req_room(c, name, len > 0 ? (size_t)len : 0)) return;
  if (blobmsg_append(&c->request, BLOBMSG_TYPE_BINARY, name, data, len > 0 ? (size_t)len : 0) != 0)
    c->build_failed = 1;
}

int cli_request_noreply(qxsd_cli_ctx *c, int cmd) {
  // Tested first because cli_req_room sets build_failed as well; the other order would report a
  // memory error for an oversized request.
  if (c->too_large) return QXSD_TOO_LARGE;
  if (c->build_failed) return QXSD_MEMORY_ERROR;
  blob_attr *t = blob_buf_head(&c->request);
  return qxsd_send_request(c, cmd, t, (int)blob_pad_len(t));
}

int cli_request(qxsd_cli_ctx *c, int cmd, const blobmsg_policy *policy, int count, blob_attr **fields) {
  int st = cli_request_noreply(c, cmd);
  if (st) return st;
  int len = 0;
  st = client_recv_response(c, &len);
  if (st) return st;
  uint32_t raw = blob_be32(c->reply) & BLOB_ATTR_LEN_MASK;
  // The unpadded length bounds the parse, so padding is not read as a field; the 4 bytes taken off
  // are the header word.
  if (cli_blobmsg_parse(policy, count, fields, c->reply + 4, (int)raw - 4) < 0) return QXSD_NET_DATA_ERROR;
  int32_t eno = blobmsg_get_i32(fields[0]);
  if (eno != 0) {
    c->last_error = eno;
    str_safecopy(c->errno_str, sizeof c->errno_str, blobmsg_get_string(fields[1]));
    return QXSD_SRV_ERROR;
  }
  c->last_error = 0;
  return 0;
}

// Records its own error text, so callers return the result directly; a following
// qxsd_cli_set_last_error would replace it.
int cli_bad_count(qxsd_cli_ctx *c, const char *what, long long asked, const char *answer) {
  char shown[64];
  str_safecopy(shown, sizeof shown, answer);
  ERRP_SET(c->errp, VERR_NET_PROTOCOL_ERROR, "the qxsd server answered a %s of %lld bytes with the count [%s]", what,
           asked, shown);
  return -1;
}
