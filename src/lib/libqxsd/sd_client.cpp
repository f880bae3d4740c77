/*
 * Opens, authenticates and closes connections to the storage server, and resolves client, file and
 * directory handles to the connection behind them. Connecting runs in a fixed order: parse the
 * URL, open the network link, fill the context, log in if asked, announce the packer, read the
 * server's information text, then time round trips to pick a block size. Each later step uses
 * state set by an earlier one, and a failure after the context exists unwinds through cli_free().
 * Requests are built in the context, sent, and their replies matched against a policy whose first
 * two entries are the error number and text. Errors end up in the caller's errp, which the context
 * keeps a pointer to.
 */
#include "libqxsd/sd_client.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/utils/var_chk.h"
#include "libpwd/libpwd.h"

// Both flags only ever go from false to true. After the global exit, another init returns 0
// without setting anything up again, so the exit belongs at the very end of the process.
static bool g_cli_started;
static bool g_cli_ended;

// Placed first in every reply policy here, so tb[0] and tb[1] are the error pair and
// request-specific fields start at index 2.
static const blobmsg_policy k_pol_err[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};

int qxsd_cli_init(void) {
  if (g_cli_started) return 0;
  g_cli_started = true;
  QXSD_LOG(LOG2_DBG, "==>\n");
  zcomp_init();
  return 0;
}

void qxsd_cli_global_exit(void) {
  if (!g_cli_started || g_cli_ended) return;
  g_cli_ended = true;
  net_env_exit();
}

// The kind is read as an int at the handle's address before its type is known, so it must remain
// the first member of the client, file and directory structs. For a client handle *fd stays 0, as
// it does on failure.
qxsd_cli_ctx *cli_get_ctx(void *handle, int64_t *fd) {
  if (fd) *fd = 0;
  if (!handle) {
    QXSD_LOG(LOG2_ERR, "invalid handle\n");
    return nullptr;
  }
  int kind = *(int *)handle;
  switch (kind) {
    case QXSD_KIND_CLIENT:
      return (qxsd_cli_ctx *)handle;
    case QXSD_KIND_FILE:
      if (fd) *fd = ((qxsd_cli_file *)handle)->fd;
      return ((qxsd_cli_file *)handle)->client;
    case QXSD_KIND_DIR:
      if (fd) *fd = ((qxsd_cli_dir *)handle)->fd;
      return ((qxsd_cli_dir *)handle)->client;
    default:
      QXSD_LOG(LOG2_ERR, "invalid handle\n");
      return nullptr;
  }
}

const char *qxsd_cli_get_last_error(void *handle) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  // The text also covers a context that has no errp yet, as during the network open while
  // connecting.
  if (!c || !c->errp) return "invalid handle";
  return errp_str(c->errp);
}

int qxsd_cli_get_last_errno(void *handle) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !c->errp) return -1;
  return c->errp->code;
}

int qxsd_cli_set_last_errno(void *handle, int code) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !c->errp) return -1;
  ERRP_SET(c->errp, code, nullptr);
  return 0;
}

int qxsd_cli_copy_last_error(void *handle, errp_t *target) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  if (!c || !c->errp || !target) return -1;
  errp_copy(target, c->errp);
  return 0;
}

// The return value is 0 even for a null context, which reports type 0. The type comes from the
// plain login reply, so without a login it is still 0.
int qxsd_cli_get_os_type(qxsd_cli_ctx *c, int *code) {
  if (code) *code = c ? c->os_type : 0;
  return 0;
}

// Unlike the calls that take any handle, this one accepts the connection only; the kind test turns
// away a file or directory pointer passed by cast.
bool qxsd_cli_is_windows(qxsd_cli_ctx *c) { return c && c->kind == QXSD_KIND_CLIENT && c->windows; }

bool qxsd_cli_has_feature_182(void *handle) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  return c && c->has_182;
}

int qxsd_cli_get_pack_type(void *handle) {
  qxsd_cli_ctx *c = cli_get_ctx(handle, nullptr);
  return c ? c->packer.id : 0;
}

void qxsd_cli_stop(qxsd_cli_ctx *c) {
  if (c) net_conn_stop(&c->conn, 1);
}
// Detaches the abort object given at connect time; the connection holds only a pointer to it, so
// this must come before that object is destroyed if the connection lives on.
void qxsd_cli_clear_stop(qxsd_cli_ctx *c) {
  if (c) c->conn.abort = nullptr;
}

bool cli_version_at_least(qxsd_cli_ctx *c, const char *need) { return str_version_cmp(c->version, need) >= 0; }

bool cli_version_gate(qxsd_cli_ctx *c, const char *need) {
  if (cli_version_at_least(c, need)) return true;
  ERRP_SET(c->errp, VERR_NOT_IMPLEMENTED, "not supported, please upgrade qxsd to the latest version");
  return false;
}

// ---- server information ----

static int cli_text_request(qxsd_cli_ctx *c, int cmd, const char *field, char *buf, int size,
                            std::string *whole = nullptr) {
  cli_req_begin(c);
  cli_req_str(c, "param", "");
  // The wanted field follows the error pair, which puts its text in tb[2].
  blobmsg_policy pol[] = {k_pol_err[0], k_pol_err[1], {field, BLOBMSG_TYPE_STRING}};
  blob_attr *tb[3];
  int st = cli_request(c, cmd, pol, 3, tb);
  // The two outputs are independent: buf receives at most size bytes, while whole receives the
  // complete text whatever its length. A caller that must not lose the tail passes whole.
  if (st == 0 && buf && size > 0) str_safecopy(buf, (size_t)size, blobmsg_get_string(tb[2]));
  if (st == 0 && whole) *whole = blobmsg_get_string(tb[2]);
  qxsd_cli_set_last_error(c, st);
  return st ? -1 : 0;
}

int qxsd_cli_info(qxsd_cli_ctx *c, char *buf, int size) { return cli_text_request(c, QXSD_CMD_INFO, "info", buf, size); }
int qxsd_cli_lsblk(qxsd_cli_ctx *c, char *buf, int size) {
  return cli_text_request(c, QXSD_CMD_LSBLK, "lsblk", buf, size);
}

const char *qxsd_cli_log_path(qxsd_cli_ctx *c) {
  if (!cli_version_gate(c, "1.8.2")) return nullptr;
  return c->log_file;
}

// ---- login ----

static int cli_login_plain(qxsd_cli_ctx *c, const char *user, const char *password) {
  char form[64];
  libpwd_sha_passwd(password, form, sizeof form);
  cli_req_begin(c);
  cli_req_str(c, "user", user);
  cli_req_str(c, "passwd", form);
  memset(form, 0, sizeof form);
  int st = cli_request_noreply(c, QXSD_CMD_LOGIN);
  if (st) {
    QXSD_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", st);
    return st;
  }
  int len = 0;
  st = client_recv_response(c, &len);
  if (st) {
    QXSD_LOG(LOG2_VERB, "client_recv_response ret=%d error: %s\n", st, qxsd_status_name(st));
    return st;
  }
  blobmsg_policy pol[] = {k_pol_err[0], k_pol_err[1], {"os_type", BLOBMSG_TYPE_INT32}};
  blob_attr *tb[3];
  // The length counts the reply's own 4-byte header, so with raw 44 the fields are the 40 bytes
  // starting at reply + 4.
  uint32_t raw = blob_be32(c->reply) & BLOB_ATTR_LEN_MASK;
  // Both error fields are required even on success, where errno is present with value 0; a reply
  // without them is malformed.
  if (blobmsg_match(pol, 3, tb, c->reply + 4, raw - 4) < 0 || !tb[0] || !tb[1]) {
    QXSD_LOG(LOG2_VERB, "blobmsg_parse ret=%d\n", -1);
    return QXSD_NET_DATA_ERROR;
  }
  // Taken before errno is examined, so that even a refused login, such as the first probe in
  // qxsd_cli_login(), records the server's type. The field is optional.
  if (tb[2]) c->os_type = blobmsg_get_i32(tb[2]);
  int32_t eno = blobmsg_get_i32(tb[0]);
  if (eno) {
    c->last_error = eno;
    str_safecopy(c->errno_str, sizeof c->errno_str, blobmsg_get_string(tb[1]));
    return QXSD_SRV_ERROR;
  }
  c->last_error = 0;
  return 0;
}

// Takes two round trips: the first sends the user name and receives a cert text, the second sends
// a key built from user, password and that text. The password itself is not put in either request.
static int cli_login_challenge(qxsd_cli_ctx *c, const char *user, const char *password) {
  cli_req_begin(c);
  cli_req_str(c, "user", user);
  cli_req_u32(c, "ver", 1);
  blobmsg_policy pol[] = {k_pol_err[0], k_pol_err[1], {"ver", BLOBMSG_TYPE_INT32}, {"cert", BLOBMSG_TYPE_STRING}};
  blob_attr *tb[4];
  int st = cli_request(c, QXSD_CMD_LOGIN2, pol, 4, tb);
  if (st) {
    QXSD_LOG(LOG2_VERB, "cli_init2 ret=%d error: %s\n", st, qxsd_status_name(st));
    return st;
  }
  char cert[257];
  str_safecopy(cert, sizeof cert, blobmsg_get_string(tb[3]));
  // Must happen before the second request, which reuses tb for its own reply.
  libpwd_build_key(user, password, cert, c->lkey, sizeof c->lkey);
  cli_req_begin(c);
  cli_req_str(c, "lkey", c->lkey);
  st = cli_request(c, QXSD_CMD_LOGIN3, k_pol_err, 2, tb);
  if (st) QXSD_LOG(LOG2_VERB, "cli_init3 ret=%d error: %s\n", st, qxsd_status_name(st));
  return st;
}

// Both login forms can be replayed or guessed at by whoever sees them: one
// line on standard error, once per process, when they go without TLS.
static void warn_plain_login(qxsd_cli_ctx *c) {
  static std::atomic<bool> warned{false};
  // TLS is tested first, so an encrypted connection does not use up the single warning. exchange()
  // returns the old value, so of several threads arriving together just one prints.
  if (c->conn.tls || warned.exchange(true)) return;
  fprintf(stderr, "warning: the login to %s:%d is sent over plain qxp://, not TLS; use qxps:// to protect it\n",
          c->host ? c->host : "", c->port);
}

int qxsd_cli_login(qxsd_cli_ctx *c, const char *user, const char *password) {
  // Probes with the user ":" and an empty password. Success means that no credentials are needed,
  // and only a server refusal with error 1 leads on to the real login; any other outcome is
  // returned as final.
  int st = cli_login_plain(c, ":", "");
  if (st != QXSD_SRV_ERROR || c->last_error != 1) return st;
  if ((user && user[0]) || (password && password[0])) warn_plain_login(c);
  // Level 1 selects the single-message form, any other level the challenge form. Null credentials
  // are sent as empty strings.
  if (c->server_level == 1) return cli_login_plain(c, user ? user : "", password ? password : "");
  return cli_login_challenge(c, user ? user : "", password ? password : "");
}

// ---- connect and exit ----

static int cli_ping(void *user) {
  qxsd_cli_ctx *c = (qxsd_cli_ctx *)user;
  if (qxsd_cli_ioctl(c, 10002, nullptr, 0) == 0) return 0;
  // Servers without the ping still answered: their round trip counts.
  if (strstr(qxsd_cli_get_last_error(c), "unsupported")) return 0;
  return -1;
}

// Also accepts a half-built context: it starts zeroed, and conn_open is set only once the network
// open has succeeded. Deleting the two lists does not close the handles in them, so
// qxsd_cli_exit_imp() empties them first.
static void cli_free(qxsd_cli_ctx *c) {
  if (!c) return;
  if (c->conn_open) net_close(&c->conn);
  zcomp_close(&c->packer);
  blob_buf_release(&c->request);
  os_free(c->reply);
  os_free(c->host);
  os_free(c->user);
  if (c->password) {
    memset(c->password, 0, strlen(c->password));
    os_free(c->password);
  }
  memset(c->url, 0, sizeof c->url);
  memset(c->lkey, 0, sizeof c->lkey);
  delete c->files;
  delete c->dirs;
  delete c;
}

// The URL gives seconds and the result is in milliseconds, so a default of 6 yields 6000. The
// limits passed are 1 and 600 seconds, whose largest product, 600000, fits an int.
static int query_secs(const char *url, const char *key, const char *logname, int def) {
  return var_int_check(url_get_query_int(url, key, def), logname, 1, 600, def) * 1000;
}

// work is scratch space of URL_TEXT_SIZE bytes for the parsed URL. The host, user and password are
// duplicated into the context, so it does not depend on work afterwards.
qxsd_cli_ctx *qxsd_cli_connect3_imp(const char *url, net_abort *stop, int login, char *work, errp_t *errp) {
  pl_assert(errp != NULL);
  str_url u;
  if (!url || url_parser(&u, work, URL_TEXT_SIZE, url) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid qxsd url");
    return nullptr;
  }
  // Port 0 stands for a URL without a port: qxps, in any letter case, then gets 6686 and other
  // protocols 6688.
  if (!u.port) u.port = strcasecmp(u.protocol, "qxps") == 0 ? QXSD_DEFAULT_TLS_PORT : QXSD_DEFAULT_PORT;
  int conn_to = query_secs(url, "connect_timeout", "conn_timeout", 6);
  int read_to = query_secs(url, "read_timeout", "read_timeout", 15);
  int write_to = query_secs(url, "write_timeout", "write_timeout", 8);

  qxsd_cli_ctx *c = new (std::nothrow) qxsd_cli_ctx{};
  if (!c) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "memory allocation failed");
    return nullptr;
  }
  c->kind = QXSD_KIND_CLIENT;
  c->conn.timeout_ms = read_to;
  c->conn.abort = stop;
  url_fmt(&u, c->url);

  auto opts = std::make_unique<net_open_opts>();
  memset(opts.get(), 0, sizeof *opts);
  opts->connect_timeout_ms = conn_to;
  opts->sock_buf_size = 0x200000;
  opts->abort = stop;
  if (net_open3(&c->conn, c->url, opts.get(), errp) != 0) {
    QXSD_LOG(LOG2_VERB, "connect ip=%s port=%d failed\n", u.host, (int)u.port);
    cli_free(c);
    return nullptr;
  }
  // Set right after the open, so that every later failure path closes the link in cli_free().
  c->conn_open = 1;
  url_get_query(url, "pack", "lz4", c->packer.name, sizeof c->packer.name);
  // From here on, requests report into the caller's object; it must outlive the connection.
  c->errp = errp;
  c->host = os_strdup(u.host);
  c->port = u.port;
  c->read_timeout_ms = read_to;
  c->write_timeout_ms = write_to;
  c->user = os_strdup(u.user ? u.user : "");
  c->password = os_strdup(u.passwd ? u.passwd : "");
  c->files = new (std::nothrow) std::vector<qxsd_cli_file *>();
  c->dirs = new (std::nothrow) std::vector<qxsd_cli_dir *>();
  if (!c->host || !c->user || !c->password || !c->files || !c->dirs) {
    ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "memory allocation failed");
    cli_free(c);
    return nullptr;
  }

  if (login) {
    int st = qxsd_cli_login(c, c->user, c->password);
    if (st) {
      QXSD_LOG(LOG2_VERB, "cli_init ret=%d\n", st);
      // Moves the failure into errp while the context still exists; cli_free() would discard the
      // details.
      qxsd_cli_set_last_error(c, st);
      cli_free(c);
      return nullptr;
    }
  }
  char name[16];
  // The ioctl takes a non-const pointer, so it gets a copy and packer.name stays as configured.
  // The copy reads 16 bytes, so packer.name must be at least that large.
  memcpy(name, c->packer.name, sizeof name);
  if (qxsd_cli_ioctl(c, 10001, name, -1) != 0) {
    cli_free(c);
    return nullptr;
  }
  // The whole text: a long one cut to a fixed buffer would lose the version
  // and make the server look like the oldest one.
  std::string info;
  if (cli_text_request(c, QXSD_CMD_INFO, "info", nullptr, 0, &info) != 0) {
    cli_free(c);
    return nullptr;
  }
  // Lines longer than any field kept here are no key=[value] of ours, and
  // the key reader stops at them.
  {
    std::string kept;
    size_t at = 0;
    while (at < info.size()) {
      size_t nl = info.find('\n', at);
      // A last line without a newline ends at the end of the text; at then becomes size + 1 and
      // the loop stops. Kept lines get a newline either way.
      if (nl == std::string::npos) nl = info.size();
      if (nl - at < 8000) kept.append(info, at, nl - at).push_back('\n');
      at = nl + 1;
    }
    info.swap(kept);
  }
  char plat[64] = "";
  if (str_kv_get_bracket(info.c_str(), "ver", c->version, sizeof c->version) < 0) c->version[0] = 0;
  str_kv_get_bracket(info.c_str(), "plat", plat, sizeof plat);
  if (str_kv_get_bracket(info.c_str(), "log_file", c->log_file, sizeof c->log_file) < 0) c->log_file[0] = 0;
  // Worked out once so later calls test a flag instead of comparing text. Version 1.6.4 sets
  // has_153 and has_164 but not the two after them.
  c->has_153 = cli_version_at_least(c, "1.5.3");
  c->has_164 = cli_version_at_least(c, "1.6.4");
  c->has_182 = cli_version_at_least(c, "1.8.2");
  c->has_185 = cli_version_at_least(c, "1.8.5");
  c->windows = strcmp(plat, "windows") == 0;

  double mean = 0;
  int bs = net_measure_rtt_bs(cli_ping, c, &mean);
  if (bs <= 0) {
    // Keeps a more specific error if a ping has already recorded one.
    if (errp->code == 0) ERRP_SET(errp, VERR_GENERAL_FAILURE, "qxsd round-trip probe failed");
    cli_free(c);
    return nullptr;
  }
  c->block_size = bs;
  QXSD_LOG(LOG2_DBG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, mean);
  QXSD_LOG(LOG2_VERB, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", c->host, c->port,
           c->read_timeout_ms, c->write_timeout_ms, c->block_size, c->packer.name);
  // Clears what tolerated failures left behind, such as a ping answered with "unsupported", so a
  // returned connection starts with a success code.
  ERRP_SET(errp, VERR_SUCCESS, nullptr);
  return c;
}

qxsd_cli_ctx *qxsd_cli_connect3(const char *url, net_abort *stop, int login, errp_t *errp) {
  auto work = std::make_unique<char[]>(URL_TEXT_SIZE);
  qxsd_cli_ctx *c = qxsd_cli_connect3_imp(url, stop, login, work.get(), errp);
  // The scratch text can hold the URL's password, so it is wiped on success and failure alike
  // before being freed.
  memset(work.get(), 0, URL_TEXT_SIZE);
  return c;
}

qxsd_cli_ctx *qxsd_cli_connect(const char *url, net_abort *stop, errp_t *errp) {
  return qxsd_cli_connect3(url, stop, 1, errp);
}
qxsd_cli_ctx *qxsd_cli_connect_login(const char *url, errp_t *errp) { return qxsd_cli_connect3(url, nullptr, 1, errp); }
qxsd_cli_ctx *qxsd_cli_connect_nologin(const char *url, errp_t *errp) {
  return qxsd_cli_connect3(url, nullptr, 0, errp);
}

// The context is freed whatever the result, so a nonzero return reports only that sending the exit
// message failed, and there is nothing to retry. The loops below take the last handle until the
// lists are empty, which relies on the close functions removing their handle from the list.
int qxsd_cli_exit_imp(qxsd_cli_ctx *c, int send) {
  if (!c) return 0;
  QXSD_LOG(LOG2_DBG, "==>\n");
  bool live = send && c->conn_open && !c->conn_failed;
  if (!live) c->conn_failed = 1;  // closes below send nothing
  while (c->files && !c->files->empty()) qxsd_cli_close(c->files->back());
  while (c->dirs && !c->dirs->empty()) qxsd_cli_closedir(c->dirs->back());
  int st = 0;
  // Sent after the handles are closed, since those closes still need the session, and before
  // cli_free() drops the link. No reply is awaited.
  if (live) {
    cli_req_begin(c);
    st = cli_request_noreply(c, QXSD_CMD_EXIT);
  }
  cli_free(c);
  QXSD_LOG(LOG2_DBG, "<==\n");
  return st;
}

int qxsd_cli_exit(qxsd_cli_ctx *c) { return qxsd_cli_exit_imp(c, 1); }
int qxsd_cli_exit_nosend(qxsd_cli_ctx *c) { return qxsd_cli_exit_imp(c, 0); }
