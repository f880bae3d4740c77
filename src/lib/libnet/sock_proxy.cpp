// Proxy handshakes: HTTP CONNECT (RFC 7231 4.3.6, Basic authorization),
// SOCKS4 with the SOCKS4a name form, SOCKS5 (RFC 1928) with the user-name and
// password sub-negotiation (RFC 1929). Credentials are never logged.
#include "libnet/sock_proxy.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "libnet/sock_cli.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/string/str_base64.h"
#include "liblog/log2.h"

#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

namespace {

// Upper limit for the header bytes read after the status code, so that an endless header cannot
// keep the loop going.
constexpr size_t kMaxHeader = 64 * 1024;

int colons(const char *s) {
  int n = 0;
  for (; *s; s++)
    if (*s == ':') n++;
  return n;
}

// The whole handshake shares one deadline, the connect timeout: a proxy
// that answers a byte at a time cannot stretch it read by read.
struct handshake {
  net_conn *nc;
  uint64_t deadline;
  bool expired() const { return os_clock_ms() >= deadline; }
  // Gives the next read or write only the time that is left: with a deadline of 6000 and a clock
  // of 4500 it gets 1500 ms. The test against the deadline keeps the unsigned subtraction from
  // wrapping if the clock moved on since expired() was asked.
  void arm() const {
    uint64_t now = os_clock_ms();
    nc->timeout_ms = now >= deadline ? 0 : int(deadline - now);
  }
};

// A partial write counts as failure, as does a deadline that has already passed.
bool send_all(const handshake &hs, const void *data, size_t n) {
  if (hs.expired()) return false;
  hs.arm();
  return net_write(hs.nc, data, int(n)) == int(n);
}

// An expired deadline yields -1, so callers need only compare the result with the length they
// wanted.
int hs_read(const handshake &hs, void *buf, int n) {
  if (hs.expired()) return -1;
  hs.arm();
  return net_read(hs.nc, buf, n);
}

// Sends the request, checks the status code and reads the header to its end. On 0 the next byte on
// the socket is the first one of the tunnel.
int proxy_http_init(const handshake &nc, const proxy_conf *pc, const char *host, int port, errp_t *errp) {
  char head[2600];
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" and 443 become
  // "[::1]:443".
  const char *fmt = colons(host) >= 2 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                      : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  snprintf(head, sizeof head, fmt, host, port, host, port);
  // Logged at this point because the authorization line is not part of the text yet.
  NET_LOG(LOG2_VERB, "[%s]", head);
  std::string req = head;
  if (pc->user[0]) {
    std::string cred = std::string(pc->user) + ":" + pc->password;
    // Base64 turns every 3 bytes, the last group padded, into 4 characters. For 10 bytes of
    // credentials that is 16 characters and a terminator, and the formula gives 13 + 8 = 21.
    std::unique_ptr<char[]> b64(new char[cred.size() * 4 / 3 + 8]);
    str_base64_encode(cred.data(), cred.size(), b64.get(), cred.size() * 4 / 3 + 8);
    req += "Proxy-Authorization: Basic ";
    req += b64.get();
    req += "\r\n";
    // Wipe the copies of the credentials.
    memset(cred.data(), 0, cred.size());
    memset(b64.get(), 0, cred.size() * 4 / 3 + 8);
  }
  req += "\r\n";
  bool sent = send_all(nc, req.data(), req.size());
  // The request contains the encoded credentials, so it is cleared whether or not it was sent; the
  // outcome is kept in sent for the check below.
  memset(req.data(), 0, req.size());
  if (!sent) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  char buf[13] = {};
  // Twelve bytes reach exactly to the end of the status code, as in "HTTP/1.1 200", which puts its
  // first digit at index 9. Any 2xx code is accepted.
  int r = hs_read(nc, buf, 12);
  if (r != 12) {
    NET_LOG(LOG2_DBG, "net_read ret=%d !=12 error\n", r);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy recv len error");
    return -1;
  }
  if (buf[9] != '2') {
    buf[11] = '\0';
    NET_LOG(LOG2_DBG, "net_read [%s] buf[9]=%c !=2 error\n", buf, buf[9]);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    return -1;
  }
  NET_LOG(LOG2_VERB, "read last...\n");
  // The rest of the header, byte by byte, so that no tunnel byte is taken.
  int state = 0;  // 1 CR, 2 CR LF, 3 CR LF CR
  for (size_t total = 0;; total++) {
    char c;
    if (total >= kMaxHeader || hs_read(nc, &c, 1) != 1) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
      return -1;
    }
    if (c == '\r') {
      state = state == 2 ? 3 : 1;
    } else if (c == '\n') {
      if (state == 1) {
        state = 2;
      } else if (state == 2 || state == 3) {
        break;
      } else {
        state = 0;
      }
    } else {
      state = 0;
    }
  }
  NET_LOG(LOG2_DBG, "proxy init ok!!\n");
  return 0;
}

// Looks the host up on this side and sends the IPv4 address, or sends the name itself in the
// SOCKS4a form. There is no field for a password, so only the user name is used.
int proxy_sock4_init(const handshake &nc, const proxy_conf *pc, const char *host, int port, errp_t *errp) {
  if (colons(host) >= 2) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  os_ipaddr addr;
  memset(&addr, 0, sizeof addr);
  os_ipaddr_family_set(&addr, OS_IPADDR_IPV4);
  if (!os_addrinfo_addr(host, &addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
    return -1;
  }
  // Checked after the lookup because the code below reads the four bytes of the IPv4 member of the
  // union.
  if (os_ipaddr_family(&addr) != OS_IPADDR_IPV4) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  const uint8_t *ip = addr.u.ipv4.addr;
  bool socks4a = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
  std::string req;
  // Version 4, command 1 (connect), then the port with its high byte first: 443 is sent as 01 BB.
  req += char(4);
  req += char(1);
  req += char((port >> 8) & 0xFF);
  req += char(port & 0xFF);
  if (socks4a) {
    NET_LOG(LOG2_DBG, "use socks4a\n");
    // The length is given because the literal starts with zero bytes and would otherwise count as
    // empty.
    req.append("\0\0\0\1", 4);
  } else {
    req.append(reinterpret_cast<const char *>(ip), 4);
  }
  NET_LOG(LOG2_VERB, "hostaddr=%x\n", unsigned(ip[0]) << 24 | unsigned(ip[1]) << 16 | unsigned(ip[2]) << 8 | ip[3]);
  req += pc->user;
  // The terminator is sent even for an empty user, since the proxy reads the field up to it.
  req += '\0';
  if (socks4a) {
    req += host;
    req += '\0';
  }
  if (!send_all(nc, req.data(), req.size())) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  // The reply is always 8 bytes and 90 means granted. The port and address in it are not used, but
  // must be read so that they do not show up as tunnel data.
  uint8_t rep[8] = {};
  int r = hs_read(nc, rep, 8);
  if (r != 8 || rep[0] != 0 || rep[1] != 90) {
    NET_LOG(LOG2_DBG, "ret=%d error\n", r);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}

// Returns null for codes without a text, 0 among them; the caller then prints the number.
const char *socks5_reply_text(int code) {
  switch (code) {
    case 1: return "General SOCKS server failure!";
    case 2: return "Connection not allowed by ruleset!";
    case 3: return "Network unreachable!";
    case 4: return "Host unreachable!";
    case 5: return "Connection refused!";
    case 6: return "TTL (packet time to live) expired!";
    case 7: return "SOCKS Command not supported!";
    case 8: return "Address type not supported!";
    default: return nullptr;
  }
}

// Up to three exchanges in a fixed order: choice of method, user name and password if the proxy
// picked that method, then the connect request. Each reply must be read in full before the next
// message is sent.
int proxy_sock5_init(const handshake &nc, const proxy_conf *pc, const char *host, int port, errp_t *errp) {
  bool with_user = pc->user[0] != '\0';
  static const uint8_t hello_anon[3] = {5, 1, 0};
  // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. Both are offered here, so a proxy that wants no login can still be used.
  static const uint8_t hello_user[4] = {5, 2, 0, 2};
  bool sent = with_user ? send_all(nc, hello_user, sizeof hello_user) : send_all(nc, hello_anon, sizeof hello_anon);
  if (!sent) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  uint8_t buf[4] = {};
  int r = hs_read(nc, buf, 2);
  // The proxy may only pick a method that was offered; 0xFF means that it accepts none of them.
  bool refused = r != 2 || buf[0] != 5 || buf[1] == 0xFF || (!with_user && buf[1] != 0) ||
                 (with_user && buf[1] != 0 && buf[1] != 2);
  if (refused) {
    NET_LOG(LOG2_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, buf[0], buf[1]);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
    return -1;
  }
  if (buf[1] == 2) {
    size_t ulen = strlen(pc->user), plen = strlen(pc->password);
    // Each length travels in a single byte, so anything above 255 could not be expressed.
    if (ulen > 255 || plen > 255) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
      return -1;
    }
    std::string auth;
    auth += char(1);
    auth += char(ulen);
    auth.append(pc->user, ulen);
    auth += char(plen);
    auth.append(pc->password, plen);
    sent = send_all(nc, auth.data(), auth.size());
    memset(auth.data(), 0, auth.size());
    r = sent ? hs_read(nc, buf, 2) : -1;
    if (r != 2 || buf[1] != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
      return -1;
    }
  }
  // The explicit length keeps the third, reserved byte, which is zero and would otherwise end the
  // string. The first two are version 5 and command 1 (connect).
  std::string req("\5\1\0", 3);
  os_ipv4 v4;
  os_ipv6 v6;
  // Address type 1 is IPv4, 4 is IPv6 and 3 is a name with a length byte in front. A host that
  // does not parse as a literal goes out as a name and is left to the proxy to resolve.
  if (colons(host) < 2 && os_ipv4_cstr_set(&v4, host)) {
    req += char(1);
    req.append(reinterpret_cast<const char *>(v4.addr), 4);
  } else if (colons(host) >= 2 && os_ipv6_cstr_set(&v6, host)) {
    req += char(4);
    req.append(reinterpret_cast<const char *>(v6.addr), 16);
  } else {
    size_t n = strlen(host);
    if (n > 255) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "host name too long for SOCKS5: %zu bytes", n);
      return -1;
    }
    req += char(3);
    req += char(n);
    req += host;
  }
  req += char((port >> 8) & 0xFF);
  req += char(port & 0xFF);
  if (!send_all(nc, req.data(), req.size())) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  memset(buf, 0, sizeof buf);
  r = hs_read(nc, buf, 4);
  if (r == 4 && buf[0] == 5 && buf[1] == 0) {
    // A granted reply ends with the bound address and a 2-byte port, which must be consumed before
    // tunnel data: 4 + 2 for IPv4, 16 + 2 for IPv6, length + 2 for a name. The longest name needs
    // 257 bytes, which fits bound.
    int rest = 0;
    uint8_t len = 0;
    bool ok = true;
    if (buf[3] == 3) {
      ok = hs_read(nc, &len, 1) == 1;
      rest = len + 2;
    } else if (buf[3] == 4) {
      rest = 18;
    } else if (buf[3] == 1) {
      rest = 6;
    }
    uint8_t bound[300];
    if (ok && (rest == 0 || hs_read(nc, bound, rest) == rest)) return 0;
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", 0);
    return -1;
  }
  // A short reply or a wrong version has no usable code and is reported as 0.
  int code = r == 4 && buf[0] == 5 ? buf[1] : 0;
  const char *text = socks5_reply_text(code);
  if (text)
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", text);
  else
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", code);
  return -1;
}

}  // namespace

os_socket proxy_tcp_connect(const char *host, int port, net_open_opts *opts, errp_t *errp) {
  NET_LOG(LOG2_VERB, "==>\n");
  proxy_conf *pc = &opts->proxy;
  int type = pc->type;
  // The connect call gets the same options, so the proxy type is hidden from it to make it go
  // straight to the proxy. It is put back on success and failure alike; until then the caller's
  // options are changed and must not be used by another thread.
  pc->type = PROXY_TYPE_NONE;
  os_socket sock = sock_tcp_connect(pc->host, pc->port, opts, errp);
  pc->type = type;
  if (!sock) {
    NET_LOG(LOG2_DBG, "connect proxy server %s:%d failed\n", pc->host, pc->port);
    return 0;
  }
  NET_LOG(LOG2_DBG, "connect proxy ip=%s port=%d ok!\n", pc->host, pc->port);
  // Serves the handshake only and is freed on return. The result is the bare socket.
  auto nc = std::make_unique<net_conn>();
  memset(nc.get(), 0, sizeof(net_conn));
  nc->type = NET_TCP_TYPE;
  net_conn_set_sock(nc.get(), sock);
  // Without a configured timeout the handshake gets 6000 ms. The clock starts after the TCP
  // connection is up, so the time spent connecting is not deducted.
  const int limit_ms = opts->connect_timeout_ms > 0 ? opts->connect_timeout_ms : 6000;
  nc->timeout_ms = limit_ms;
  nc->abort = opts->abort;
  const handshake hs{nc.get(), os_clock_ms() + uint64_t(limit_ms)};
  int rc;
  switch (type) {
    case PROXY_TYPE_HTTP: rc = proxy_http_init(hs, pc, host, port, errp); break;
    case PROXY_TYPE_SOCKS4: rc = proxy_sock4_init(hs, pc, host, port, errp); break;
    case PROXY_TYPE_SOCKS5: rc = proxy_sock5_init(hs, pc, host, port, errp); break;
    default:
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", type);
      rc = -1;
      break;
  }
  if (rc != 0) {
    // When time runs out, the handshake functions see just a failed send or read; this names the
    // real cause.
    if (hs.expired())
      ERRP_SET(errp, VERR_TIMEOUT, "proxy %s:%d did not finish its handshake within the connect timeout of %d ms",
               pc->host, pc->port, limit_ms);
    sock_close(sock);
    return 0;
  }
  return sock;
}
