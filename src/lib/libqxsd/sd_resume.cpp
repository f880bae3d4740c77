// Reconnecting, and resuming after a lost reply: a server command context
// survives the connection, so a request whose reply was lost is answered
// again, and one that never arrived is sent again, each exactly once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/url.h"
#include "libpal/utils/var_chk.h"
#include "libqxsd/sd_client.h"

// Opens the connection anew and logs in again, and on top of that recovers a request whose reply
// was lost. qxsd_cli_resume_enable must have run first: it stores the address of the server's
// context, by which client_fix_last_error finds that context from a new connection. Recovery stops
// the old context, compares its last command index with the local sent_count, and then either
// takes the replayed reply or sends the saved request again. It ends with the reply in c->reply,
// as if nothing had been lost.
int qxsd_cli_reconnect(qxsd_cli_ctx *c) {
  if (!c) return -1;
  if (c->conn_open) net_close(&c->conn);
  c->conn_open = 0;
  net_conn_reset_flags(&c->conn);
  auto opts = std::make_unique<net_open_opts>();
  memset(opts.get(), 0, sizeof *opts);
  // The url gives seconds: the default of 6 becomes 6000 ms.
  opts->connect_timeout_ms = var_int_check(url_get_query_int(c->url, "connect_timeout", 6), nullptr, 1, 600, 6) * 1000;
  opts->sock_buf_size = 0x200000;
  opts->abort = c->conn.abort;
  c->conn.timeout_ms = c->read_timeout_ms;
  if (net_open3(&c->conn, c->url, opts.get(), c->errp) != 0) return -1;
  // Marked open before the login, so that after a failed login the next attempt closes this
  // connection first.
  c->conn_open = 1;
  int st = qxsd_cli_login(c, c->user, c->password);
  if (st) {
    qxsd_cli_set_last_error(c, st);
    return -1;
  }
  return 0;
}

int qxsd_cli_resume_enable(qxsd_cli_ctx *c) {
  if (qxsd_cli_ioctl2(c, 101, "0", -1, nullptr, 0, nullptr) != 0) return -1;
  char buf[64];
  int n = 0;
  if (qxsd_cli_ioctl2(c, 102, nullptr, 0, buf, sizeof buf - 1, &n) != 0) return -1;
  buf[n] = 0;
  c->resume_addr = strtoull(buf, nullptr, 10);
  // Set only once the address is known, since recovery cannot work without it.
  c->resume_on = 1;
  return 0;
}

void qxsd_cli_resume_disable(qxsd_cli_ctx *c) {
  // Local only: the server is not told, and the stored address remains.
  if (c) c->resume_on = 0;
}

static int ctl_text(qxsd_cli_ctx *c, int code, const char *arg, char *ans, int cap) {
  // One byte is held back for the terminator, so cap must be at least 1 when ans is given. With
  // ans null the answer is dropped.
  int n = 0;
  if (qxsd_cli_ioctl2(c, code, arg, -1, ans, ans ? cap - 1 : 0, &n) != 0) return -1;
  if (ans) ans[n] = 0;
  return 0;
}

int client_fix_last_error(qxsd_cli_ctx *c, int *length) {
  QXSD_LOG(LOG2_DBG, "==>\n");
  blob_attr *t = blob_buf_head(&c->request);
  // The control requests below are built in the same buffer, so the lost request is copied out
  // whole before the first of them.
  std::vector<unsigned char> keep((const unsigned char *)t, (const unsigned char *)t + blob_pad_len(t));
  int keep_cmd = c->last_command;
  c->resuming = 1;
  int st = -1;
  char addr[32], ans[600];
  snprintf(addr, sizeof addr, "%llu", (unsigned long long)c->resume_addr);
  auto fail = [&]() {
    c->resuming = 0;
    // Until a receive or send has set a positive status, each failure is reported as a timeout.
    return st > 0 ? st : QXSD_TIMEOUT_ERROR;
  };
  bool up = false;
  for (int i = 0; i < 3; i++) {
    if (qxsd_cli_reconnect(c) == 0) {
      up = true;
      break;
    }
    QXSD_LOG(LOG2_DBG, "qxsd_cli_reconnect eno=%d erorr: %s\n", c->errp ? c->errp->code : -1,
             c->errp ? errp_str(c->errp) : "");
    // Only a timeout is worth another of the three tries; any other error ends the loop at once.
    if (!c->errp || c->errp->code != VERR_TIMEOUT) break;
  }
  if (!up) return fail();
  QXSD_LOG(LOG2_DBG, "qxsd_cli_reconnect ok\n");
  int r = ctl_text(c, 107, addr, nullptr, 0);
  if (r) {
    QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", addr, r, qxsd_cli_get_last_error(c));
    return fail();
  }
  sleep(1);
  r = ctl_text(c, 106, addr, ans, sizeof ans);
  if (r) {
    QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", addr, r);
    return fail();
  }
  QXSD_LOG(LOG2_DBG, "run status=[%s]\n", ans);
  // A context still running could move its index after it was read, so the choice below would rest
  // on a stale number.
  if (strcmp(ans, "1") == 0) {
    QXSD_LOG(LOG2_DBG, "ctx thread now is runing\n");
    return fail();
  }
  r = ctl_text(c, 103, addr, ans, sizeof ans);
  if (r) {
    QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", addr, r);
    return fail();
  }
  unsigned long long idx = strtoull(ans, nullptr, 10);
  // With sent_count 7, an index of 7 means the request arrived and only its reply is missing; 6
  // means it never arrived and is sent again. Any other index fails, as neither step would be
  // right.
  if (idx == c->sent_count) {
    QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_ATTACH_CTX_REPLY\n");
    if (ctl_text(c, 105, addr, nullptr, 0) != 0) {
      QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", addr, -1);
      return fail();
    }
    st = client_recv_response_imp(c, length);
  } else if (idx + 1 == c->sent_count) {
    QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_ATTACH_CTX\n");
    if (ctl_text(c, 104, addr, nullptr, 0) != 0) {
      QXSD_LOG(LOG2_DBG, "QXSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", addr, -1);
      return fail();
    }
    st = qxsd_send_request(c, keep_cmd, keep.data(), (int)keep.size());
    if (st == 0) st = client_recv_response_imp(c, length);
  } else {
    QXSD_LOG(LOG2_ERR, "cmd_send_count=%llu srv_last_idx=%llu [%s]\n", (unsigned long long)c->sent_count, idx, ans);
    return fail();
  }
  if (st) return fail();
  // The reply is kept aside while the new position in the context is asked.
  c->fault_mode = 0;
  // The next control answer would overwrite c->reply.
  std::vector<unsigned char> reply(c->reply, c->reply + *length);
  r = ctl_text(c, 103, "0", ans, sizeof ans);
  if (r) {
    QXSD_LOG(LOG2_ERR, "QXSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", r);
    st = QXSD_NET_ERROR;
    return fail();
  }
  // The local count is replaced by one based on the server's: an answer of "12" gives 13.
  c->sent_count = strtoull(ans, nullptr, 10) + 1;
  c->resuming = 0;
  // Keeps at least four bytes spare behind the reply: 100 bytes fit a capacity of 104, while 103
  // is replaced. Freeing first loses nothing, as the reply is held in the copy.
  if (reply.size() + 3 >= c->reply_cap) {
    os_free(c->reply);
    c->reply = (uint8_t *)os_malloc(reply.size() + 4);
    c->reply_cap = c->reply ? (uint32_t)reply.size() + 4 : 0;
    if (!c->reply) return QXSD_MEMORY_ERROR;
  }
  memcpy(c->reply, reply.data(), reply.size());
  *length = (int)reply.size();
  QXSD_LOG(LOG2_DBG, "last_cmd_len=%d cmd_send_count=%llu fix ok\n", *length, (unsigned long long)c->sent_count);
  return 0;
}
