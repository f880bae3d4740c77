// Syslog client.
#include "liblog/lognet.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "libpal/env/pl_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// Sends log lines as BSD syslog datagrams or stream records to one configured server. log_net_open
// parses the URL into a log_net_target without touching the network; the first log_net_write
// connects through syslog_open, and each line is then formatted and sent by syslog_write. A failed
// send closes the socket and tries one reconnect and one resend for that line. The target's state,
// sock, retry_at and backoff carry the connection between calls, with no locking here, so calls on
// one target must be serialised by the caller.
#define DIAG(...) log2_diag_printf(__VA_ARGS__)

namespace {

// A TCP peer that does not answer must not hold the logger for long.
constexpr int kConnectMs = 3000;

char g_host[128];
std::once_flag g_host_once;

const char *host_name() {
  // The name is looked up once per process and then shared by every line. gethostname need not
  // terminate a name it cuts short, hence the explicit zero in the last byte.
  std::call_once(g_host_once, [] {
    if (gethostname(g_host, sizeof g_host) != 0) g_host[0] = 0;
    g_host[sizeof g_host - 1] = 0;
    if (!g_host[0] || strcmp(g_host, "(none)") == 0) str_safecopy2(g_host, sizeof g_host, "unknown");
  });
  return g_host;
}

struct code_name {
  const char *name;
  int code;
};
const code_name kFacilities[] = {{"auth", 32},    {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
                                 {"kern", 0},     {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
                                 {"security", 32}, {"syslog", 40},  {"user", 8},     {"uucp", 64},    {"local0", 128},
                                 {"local1", 136}, {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
                                 {"local6", 176}, {"local7", 184}};
const code_name kPriorities[] = {{"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},  {"err", 3},
                                 {"error", 3}, {"info", 6},  {"none", 16},  {"notice", 5}, {"panic", 0},
                                 {"warn", 4},  {"warning", 4}};

// Looks a name up without regard to case, or accepts a number provided the table holds that code:
// "24" gives 24 in kFacilities, while "5" gives -1 there. An empty name is not taken as a number
// and matches no entry, so it gives -1 too.
template <size_t N>
int decode(const char *name, const code_name (&table)[N]) {
  bool digits = name[0] != 0;
  for (const char *p = name; *p; p++)
    if (*p < '0' || *p > '9') digits = false;
  if (digits) {
    long v = strtol(name, nullptr, 10);
    for (const code_name &c : table)
      if (c.code == v) return (int)v;
    return -1;
  }
  for (const code_name &c : table)
    if (strcasecmp(c.name, name) == 0) return c.code;
  return -1;
}

int connect_timed(int fd, const struct sockaddr *a, socklen_t len) {
  int fl = fcntl(fd, F_GETFL);
  // Non-blocking only for the connect, so that poll can bound the wait; the old flags come back
  // before returning because later sends rely on a blocking socket with a send timeout. The
  // descriptor stays the caller's to close on failure.
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int r = connect(fd, a, len);
  if (r < 0 && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    r = -1;
    if (poll(&p, 1, kConnectMs) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) r = 0;
      else errno = err;
    } else {
      errno = ETIMEDOUT;
    }
  }
  fcntl(fd, F_SETFL, fl);
  return r;
}

// A server that is down or does not accept costs one connect timeout per
// interval, not one per line: after a failure no new attempt is made until
// the interval (doubled by each failure) has passed; the lines meanwhile are
// lost for this output.
int open_gated(log_net_target *t, const char *port) {
  // A retry_at of 0 means no failure is pending, so a working connection that breaks is reopened
  // at once. Repeated failures wait 5, 10, 20, 40, 80, 160 and then 300 seconds, as 320 is cut to
  // the maximum.
  if (t->retry_at && (int64_t)os_clock_ms() < t->retry_at) return -1;
  int fd = syslog_open(t->host, port, t->transport);
  if (fd >= 0) {
    t->retry_at = 0;
    t->backoff = 0;
    return fd;
  }
  t->backoff = t->backoff ? std::min(t->backoff * 2, LOG_NET_BACKOFF_MAX_MS) : LOG_NET_BACKOFF_FIRST_MS;
  // The clock is read again after the attempt, so time spent connecting does not shorten the wait.
  t->retry_at = (int64_t)os_clock_ms() + t->backoff;
  return -1;
}

}  // namespace

const char *syslog_level_name(int level) {
  switch (level) {
    case 0: return "panic";
    case 1: return "alert";
    case LOG2_CRIT: return "crit";
    case LOG2_ERR: return "error";
    case LOG2_WARN: return "warn";
    case LOG2_NOTI: return "notice";
    case LOG2_INFO: return "info";
    // Debug and any level without a case of its own end up here, so the result is a name
    // kPriorities knows.
    default: return "debug";
  }
}

// Without a dot the whole text is the severity and the facility is user (8). The facility codes
// are already multiples of 8, so the two parts are simply or-ed: "user.warn" is 8 | 4 = 12 and
// "local0.err" is 128 | 3 = 131.
int syslog_decode_priority(const char *text) {
  if (!text) return -1;
  char fac[64];
  const char *dot = strchr(text, '.');
  const char *sev = text;
  int facility = 8;
  if (dot) {
    size_t n = (size_t)(dot - text);
    if (n >= sizeof fac) n = sizeof fac - 1;
    memcpy(fac, text, n);
    fac[n] = 0;
    facility = decode(fac, kFacilities);
    if (facility < 0) {
      fprintf(stderr, "unknown facility name: %s", fac);
      return -1;
    }
    sev = dot + 1;
  }
  int severity = decode(sev, kPriorities);
  if (severity < 0) {
    fprintf(stderr, "unknown priority name: %s", sev);
    return -1;
  }
  return (facility & 0x3f8) | (severity & 7);
}

void log_net_target_init(log_net_target *t, log2_ctx *ctx) {
  memset(t, 0, sizeof *t);
  t->sock = -1;
  t->transport = LOG_NET_UDP;
  t->ctx = ctx;
}

int log_net_open(log_net_target *t, const char *url) {
  if (!url) return -1;
  char shown[URL_TEXT_SIZE];
  str_url u;
  char buf[LOG_NET_URL_SIZE * 2];
  int r = url_parser(&u, buf, sizeof buf, url);
  if (r < 0 || !u.host || !u.host[0]) {
    // Logged after the caller lets the context go: a nested call is dropped.
    DIAG("url_parser %s failed\n", url_safe_fmt(url, shown));
    return -1;
  }
  // Reached only once the new URL has parsed, so a bad URL leaves the current connection and
  // settings in use.
  if (t->sock >= 0) syslog_close(t->sock);
  t->sock = -1;
  t->transport = (u.protocol && strcmp(u.protocol, "tcp") == 0) ? LOG_NET_TCP : LOG_NET_UDP;
  str_safecopy2(t->host, sizeof t->host, u.host);
  t->port = u.port;
  // A new server starts without the waiting time earned by the previous one.
  t->retry_at = 0;
  t->backoff = 0;
  // Kept for display only (the socket uses host and port): no password.
  str_safecopy2(t->url, sizeof t->url, url_safe_fmt(url, shown));
  // The connection is left to the first log_net_write, which keeps configuration from blocking on
  // the network.
  t->state = 1;
  return r;
}

int log_net_close(log_net_target *t) {
  if (t->sock >= 0) syslog_close(t->sock);
  t->sock = -1;
  // State 0 turns later writes into no-ops that return 0. The host, port and waiting time stay
  // behind, but log_net_open sets them all again.
  t->state = 0;
  t->url[0] = 0;
  return 0;
}

int syslog_open(const char *host, const char *port, int transport) {
  DIAG("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
  host_name();
  if (!host) return -1;
  // transport is a bit mask: with both bits set UDP is tried before TCP. A failed connect moves on
  // to the next bit, whereas a failed name lookup ends the call.
  for (int bit : {LOG_NET_UDP, LOG_NET_TCP}) {
    if (!(transport & bit)) continue;
    const char *svc = port ? port : (bit == LOG_NET_UDP ? "syslog" : "syslog-conn");
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = bit == LOG_NET_UDP ? SOCK_DGRAM : SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int e = getaddrinfo(host, svc, &hints, &res);
    if (e != 0) {
      fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(e));
      fprintf(stderr, "failed to resolve name %s port %s\n", host, svc);
      return -1;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    // For UDP this connect only fixes the peer address and exchanges no packets, so success does
    // not show that a server is listening. It does let syslog_write use plain send.
    if (fd >= 0 && connect_timed(fd, res->ai_addr, res->ai_addrlen) == 0) {
      freeaddrinfo(res);
      // A server that stops reading must not hold a line for ever either.
      struct timeval tv = {kConnectMs / 1000, (kConnectMs % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
  }
  fprintf(stderr, "failed to connect to %s port %s\n", host, port ? port : "(service)");
  return -1;
}

void syslog_close(int sock) {
  if (sock >= 0) close(sock);
}

int syslog_write(log2_ctx *ctx, int sock, const char *priority, const char *tag, const char *line) {
  if (sock < 0 || !line) return -1;
  size_t skip = 0;
  // The header below carries its own time, so the time at the front of the line is dropped: 9 or
  // 13 characters, depending on the context's fields. A shorter line becomes empty rather than
  // being read past its end.
  if (ctx && (ctx->fields & LOG2_F_TIME)) skip = 9;
  else if (ctx && (ctx->fields & LOG2_F_TIME_MS)) skip = 13;
  size_t ll = strlen(line);
  const char *msg = line + (skip <= ll ? skip : ll);
  time_t now = time(nullptr);
  char tb[32];
  if (!ctime_r(&now, tb)) tb[0] = 0;
  // ctime_r gives "Wed Jun 30 21:49:08 1993"; skipping 4 characters and printing 15 leaves "Jun 30
  // 21:49:08", the syslog form.
  const char *when = strlen(tb) > 4 ? tb + 4 : tb;
  char pid[16];
  snprintf(pid, sizeof pid, "[%d]", (int)getpid());
  char out[1536];
  // The precision limits keep the record well below the size of out: a message is cut at 800
  // bytes, the host name at 32 and the tag at 64.
  int n = snprintf(out, sizeof out, "<%d>%.15s %.32s %.64s%s: %.800s", syslog_decode_priority(priority), when,
                   host_name(), tag && tag[0] ? tag : "<someone>", pid, msg);
  if (n < 0) return -1;
  // The terminating zero is sent as well; on a TCP stream it separates one record from the next.
  size_t len = strlen(out) + 1;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE could
  // otherwise end the process.
  return (int)send(sock, out, len, MSG_NOSIGNAL);
}

int log_net_write(log_net_target *t, int level, const char *tag, const char *line, int) {
  if (t->state == 0) return 0;
  char port[16];
  if (t->port) snprintf(port, sizeof port, "%d", t->port);
  const char *svc = t->port ? port : nullptr;
  if (t->state == 1) {
    t->sock = open_gated(t, svc);
    // Set even when the connect failed; from here on the retry path below does the reconnecting.
    t->state = 2;
  }
  char pri[32];
  snprintf(pri, sizeof pri, "user.%s", syslog_level_name(level));
  int r = t->sock >= 0 ? syslog_write(t->ctx, t->sock, pri, tag, line) : -1;
  // Covers both a missing socket and a failed send. If the first connect has just failed,
  // open_gated refuses at once because the wait has begun, so the line costs one timeout and not
  // two.
  if (r < 0) {
    syslog_close(t->sock);
    t->sock = open_gated(t, svc);
    if (t->sock >= 0) {
      r = syslog_write(t->ctx, t->sock, pri, tag, line);
      if (r < 0) fprintf(stderr, "syslog_write %s err\n", t->url);
    }
  }
  return r;
}
