// The "curl" driver: a file behind an HTTP, HTTPS, FTP or FTPS URL as a
// read-only device; its length is learnt at open, every read is one ranged
// request through libcurl's easy interface.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libblock/bd_priv.h"
#include "libnet/proxy_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Turns a URL into a device by keeping one configured libcurl handle per open. bdrv_curl_open
// gathers timeouts, credentials, proxy and cookie into a curl_state, strips its own options from
// the URL, asks for the length on a separate short-lived handle and then builds the handle for
// reads. url_read_file points the state at the caller's buffer, and write_cb and range_header fill
// in data and range while the transfer runs. The answer is then checked against the request before
// a byte count is returned. The open device owns the state and its strings until free_state
// releases them.
std::once_flag g_curl_once;
bool g_curl_started = false;

// Zero-filled at open, so null strings and an empty proxy host mean not set. buf, room and filled
// describe the read in progress: buf belongs to the caller, and filled stays within room. One
// state therefore serves one read at a time.
struct curl_state {
  CURL *easy;
  proxy_conf proxy;
  int connect_timeout;
  int read_timeout;
  char *cookie, *user, *pass, *ftpport;
  int debug;
  uint8_t *buf;
  size_t room;
  size_t filled;
  int cls;
  // Also 1 for the two SSH schemes, not just for https and ftps.
  int tls;
  // The Content-Range of the last answer: -1 when it had none.
  long long range_first, range_last;
  char url[8192];
};

// Matches without regard to case and returns the scheme's class, or -1 for anything else; an
// upper-case HTTPS name gives 2. The :// in each prefix keeps http from matching an https name, so
// the table's order does not matter.
int bdrv_curl_is_url(const char *name) {
  static const struct {
    const char *prefix;
    int cls;
  } schemes[] = {{"http://", 1}, {"https://", 2}, {"ftp://", 4}, {"ftps://", 8}, {"scp://", 16}, {"sftp://", 32}};
  for (const auto &s : schemes)
    if (strncasecmp(name, s.prefix, strlen(s.prefix)) == 0) return s.cls;
  return -1;
}

// The trusted authorities for TLS peers: a setting; none is the library's
// default store.
const char *ca_bundle() {
  const char *s = getenv("QX_CA_BUNDLE");
  return s && s[0] ? s : nullptr;
}

// The SSH host keys a server must match: a setting, by default the user's
// own known_hosts. libcurl checks no host key without one, so with neither
// an empty list stands in and every server is refused.
void known_hosts(char *buf, size_t size) {
  const char *set = getenv("QX_SSH_KNOWN_HOSTS");
  const char *home = getenv("HOME");
  if (set && set[0]) {
    // A setting that str_safecopy refuses goes on to /dev/null, not to the user's own list.
    if (str_safecopy(buf, size, set) == 0) return;
  } else if (home && home[0] && str_sprintf_s2(buf, size, "%s/.ssh/known_hosts", home) > 0) {
    return;
  }
  str_safecopy(buf, size, "/dev/null");
}

bool ssh_class(int cls) { return cls == 16 || cls == 32; }

// libcurl takes a return below the offered size as a failure and ends the transfer with
// CURLE_WRITE_ERROR. With room 4096, filled 4000 and 200 bytes offered, 96 are copied and 96
// returned, so an oversized body stops here without overrunning the caller's buffer.
size_t write_cb(char *data, size_t size, size_t n, void *user) {
  auto *s = static_cast<curl_state *>(user);
  size_t offered = size * n;
  size_t take = s->room - s->filled < offered ? s->room - s->filled : offered;
  if (take) memcpy(s->buf + s->filled, data, take);
  s->filled += take;
  return take;
}

// Notes the range an answer says it holds ("Content-Range: bytes a-b/n").
size_t range_header(char *data, size_t size, size_t n, void *user) {
  auto *s = static_cast<curl_state *>(user);
  const size_t len = size * n;
  constexpr char kName[] = "content-range:";
  if (len > sizeof(kName) && strncasecmp(data, kName, sizeof(kName) - 1) == 0) {
    char line[128];
    const size_t k = std::min(len, sizeof(line) - 1);
    memcpy(line, data, k);
    line[k] = 0;
    long long a = -1, b = -1;
    if (sscanf(line + sizeof(kName) - 1, " bytes %lld-%lld", &a, &b) == 2 && a >= 0 && b >= a) {
      s->range_first = a;
      s->range_last = b;
    }
  }
  return len;
}

// These two report data as taken without touching the curl_state, since the length probe has no
// buffer to fill.
size_t drop_headers(char *, size_t size, size_t n, void *) { return size * n; }
size_t drop_body(char *, size_t size, size_t n, void *) { return size * n; }

// Applied to both the length probe and the read handle, so they share credentials, proxy and
// checks. libcurl copies string options, which lets kh, up and hp live on the stack. The state
// itself is passed by pointer and must outlive the handle.
void set_transfer_options(CURL *c, curl_state *s) {
  curl_easy_setopt(c, CURLOPT_URL, s->url);
  // TLS 1.0 and 1.1 are broken: 1.2 at least, also after a redirect to TLS.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
  if (s->tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *ca = ca_bundle()) {
      CURLcode r = curl_easy_setopt(c, CURLOPT_CAINFO, ca);
      BD_LOG(LOG2_DBG, "CURLOPT_CAINFO ret=%d\n", (int)r);
    }
  }
  if (ssh_class(s->cls)) {
    char kh[4096];
    known_hosts(kh, sizeof(kh));
    curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, kh);
  }
  if (s->cookie) curl_easy_setopt(c, CURLOPT_COOKIE, s->cookie);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, (long)s->connect_timeout);
  // Limits the whole transfer, not the wait between packets: with the default of 15, a large read
  // must finish within 15 seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, (long)s->read_timeout);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(c, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Makes an HTTP status of 400 or above a transfer error, so an error page is not taken as file
  // data.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, range_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, s);
  if (s->cls == 4 || s->cls == 8) {
    if (s->user && s->pass) {
      char up[1024];
      str_sprintf_s2(up, sizeof(up), "%s:%s", s->user, s->pass);
      curl_easy_setopt(c, CURLOPT_USERPWD, up);
      memset(up, 0, sizeof(up));
    }
    if (s->ftpport) curl_easy_setopt(c, CURLOPT_FTPPORT, s->ftpport);
  } else {
    if (s->user) curl_easy_setopt(c, CURLOPT_USERNAME, s->user);
    if (s->pass) curl_easy_setopt(c, CURLOPT_PASSWORD, s->pass);
  }
  if (s->proxy.host[0]) {
    char hp[300];
    // An IPv6 proxy keeps its brackets, or its port would read as part of it.
    bool v6 = strchr(s->proxy.host, ':') != nullptr;
    str_sprintf_s2(hp, sizeof(hp), v6 ? "[%s]:%d" : "%s:%d", s->proxy.host, s->proxy.port);
    curl_easy_setopt(c, CURLOPT_PROXY, hp);
    curl_easy_setopt(c, CURLOPT_PROXYTYPE,
                     s->proxy.type == 2 ? (long)CURLPROXY_SOCKS4 : s->proxy.type == 3 ? (long)CURLPROXY_SOCKS5
                                                                                      : (long)CURLPROXY_HTTP);
    if (s->proxy.user[0]) curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s->proxy.user);
    if (s->proxy.password[0]) curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s->proxy.password);
    // Asks an HTTP proxy for a CONNECT tunnel, so TLS or SSH runs end to end with the server
    // instead of with the proxy.
    if (s->tls) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  const char *protos = "http,https,ftp,ftps,scp,sftp";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protos);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protos);
  if (s->debug) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
}

char *dup_or_null(const char *v) { return v && v[0] ? os_strdup(v) : nullptr; }

// Serves the error exits of bdrv_curl_open as well as the close, so members may still be null. The
// easy handle goes first because it holds a pointer to the state.
void free_state(curl_state *s) {
  if (!s) return;
  if (s->easy) curl_easy_cleanup(s->easy);
  for (char *p : {s->cookie, s->user, s->pass, s->ftpport}) {
    if (p) memset(p, 0, strlen(p));
    os_free(p);
  }
  memset(&s->proxy, 0, sizeof(s->proxy));  // holds the proxy password
  os_free(s);
}

int bdrv_curl_probe(const char *path, uint32_t, void *, void *) { return bdrv_curl_is_url(path) != -1 ? 0 : -1; }

// The length at open. A HEAD request (or FTP SIZE): the body is never read,
// so a fast server cannot end the probe with a write error.
int64_t curl_get_len(bd_dev *dev, curl_state *s) {
  CURL *c = curl_easy_init();
  if (!c) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "curl_easy_init failed");
    return -1;
  }
  set_transfer_options(c, s);
  // These come after the shared options, as the last value set for an option counts. With write_cb
  // still in place, a room of 0 would fail the probe on the first body byte.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, drop_headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop_body);
  double len = -1;
  // Makes up to five requests, until one gives a length. A timeout does not end the probe, since
  // the length may already be known; other errors do.
  for (int i = 0; i < 5 && len == -1; i++) {
    CURLcode r = curl_easy_perform(c);
    if (r != CURLE_OK && r != CURLE_OPERATION_TIMEDOUT) {
      BD_LOG(LOG2_ERR, "error: %s\n", curl_easy_strerror(r));
      if (r == CURLE_PEER_FAILED_VERIFICATION && ssh_class(s->cls)) {
        char kh[4096];
        known_hosts(kh, sizeof(kh));
        bd_set_err(dev, VERR_GENERAL_FAILURE,
                   "%s: the server's host key is not in [%s], or differs from the one there (check the key's "
                   "fingerprint with its owner, then add it there; QX_SSH_KNOWN_HOSTS names another list)",
                   curl_easy_strerror(r), kh);
      } else {
        bd_set_err(dev, VERR_GENERAL_FAILURE, "%s", curl_easy_strerror(r));
      }
      curl_easy_cleanup(c);
      return -1;
    }
    curl_off_t cl = -1;
    CURLcode g = curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    BD_LOG(LOG2_DBG, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", (int)g, (long)cl);
    if (g == CURLE_OK) len = (double)cl;
  }
  curl_easy_cleanup(c);
  if (len < 1) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
    return -1;
  }
  return (int64_t)len;
}

// The URL, credentials, proxy and timeouts must be final before curl_get_len runs, because
// set_transfer_options hands their values to libcurl at that moment.
void *bdrv_curl_open(const char *name, bd_open_args *args) {
  bd_dev *dev = args->dev;
  if ((args->oflag & OS_FILE_ACCESS) != OS_FILE_READ) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  // The once flag keeps concurrent first opens from running libcurl's global setup twice.
  std::call_once(g_curl_once, [] { g_curl_started = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  auto *s = static_cast<curl_state *>(os_zalloc(sizeof(curl_state)));
  if (!s) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a URL handle");
    return nullptr;
  }
  s->connect_timeout = url_get_query_int(name, "connect_timeout", 6);
  s->read_timeout = url_get_query_int(name, "read_timeout", 15);
  if (s->connect_timeout <= 0) s->connect_timeout = 6;
  if (s->read_timeout <= 0) s->read_timeout = 15;
  s->cls = bdrv_curl_is_url(name);
  s->tls = (s->cls == 2 || s->cls == 8 || s->cls == 16 || s->cls == 32) ? 1 : 0;
  {
    str_url u;
    char ubuf[8192];
    if (url_parser(&u, ubuf, sizeof(ubuf), name) == 0) {
      s->user = dup_or_null(u.user);
      s->pass = dup_or_null(u.passwd);
    }
    memset(ubuf, 0, sizeof(ubuf));
  }
  str_safecopy2(s->url, sizeof(s->url), name);
  if (char *q = strchr(s->url, '?')) {
    char v[4096], pname[4096], purl[4096] = "";
    url_get_query(name, "proxy_url", "", purl, sizeof(purl));
    url_get_query(name, "proxy", "", pname, sizeof(pname));
    if (strlen(pname) > 255) {
      bd_set_err(dev, VERR_INVALID_PARAMETER, "proxy name longer than 255 characters");
      free_state(s);
      return nullptr;
    }
    if (purl[0] || pname[0]) {
      if (conf_proxy_get(purl, pname, &s->proxy, &dev->error) < 0) {
        memset(purl, 0, sizeof(purl));
        free_state(s);
        return nullptr;
      }
    }
    memset(purl, 0, sizeof(purl));
    int ct = url_get_query_int(name, "connect_timeout", 0), rt = url_get_query_int(name, "read_timeout", 0);
    // Zero, negative or missing values fall back to 6 and 15 seconds, so an option cannot switch a
    // limit off; libcurl would take a read timeout of 0 as no limit.
    s->connect_timeout = ct > 0 ? ct : 6;
    s->read_timeout = rt > 0 ? rt : 15;
    url_get_query(name, "username", "", v, sizeof(v));
    if (v[0]) {
      os_free(s->user);
      s->user = os_strdup(v);
    }
    url_get_query(name, "password", "", v, sizeof(v));
    if (v[0]) {
      os_free(s->pass);
      s->pass = os_strdup(v);
    }
    memset(v, 0, sizeof(v));
    url_get_query(name, "cookie", "", v, sizeof(v));
    s->cookie = dup_or_null(v);
    url_get_query(name, "ftpport", "", v, sizeof(v));
    s->ftpport = dup_or_null(v);
    s->debug = url_get_query_int(name, "debug", 0);
    // The block layer's own options never reach the server.
    static const char *const ours[] = {"proxy_url", "proxy", "connect_timeout", "read_timeout", "write_timeout",
                                       "username", "password", "cookie", "ftpport", "debug", "fsize",
                                       "sector_size", "acquiry_soft_ver", "alg", "key", "flags", "sector_off",
                                       "vol_idx"};
    // An HTTP query may belong to the server, so just the listed keys go: ?id=7&debug=1 keeps
    // id=7, and a lone ? left at the end is cut. Other schemes lose the whole query.
    if (s->cls == 1 || s->cls == 2) {
      for (const char *k : ours) url_del_query(s->url, k);
      size_t n = strlen(s->url);
      if (n && s->url[n - 1] == '?') s->url[n - 1] = 0;
    } else {
      *q = 0;
    }
  }
  {
    char shown[8192];
    BD_LOG(LOG2_DBG, "url=[%s]\n", url_safe_fmt(s->url, shown));
  }
  // Uses its own handle, so the no-body setting and the dropping callbacks never reach the read
  // handle.
  int64_t len = curl_get_len(dev, s);
  if (len < 0) {
    free_state(s);
    return nullptr;
  }
  dev->fsize = len;
  // Kept for the life of the device, which lets libcurl reuse a connection from one read to the
  // next.
  s->easy = curl_easy_init();
  if (!s->easy) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "curl_easy_init failed");
    free_state(s);
    return nullptr;
  }
  set_transfer_options(s->easy, s);
  return s;
}

int bdrv_curl_close(void *h) {
  free_state(static_cast<curl_state *>(h));
  return 0;
}

// Returns the bytes received, which may be fewer than asked, 0 for an offset outside the file, or
// -1 with the device error set.
int64_t url_read_file(bd_dev *dev, void *h, int64_t off, void *buf, size_t len) {
  auto *s = static_cast<curl_state *>(h);
  if (off < 0 || off >= dev->fsize) return 0;
  len = (size_t)bd_clamp_len(dev->fsize, off, (int64_t)len);
  if (len == 0) return 0;
  s->buf = static_cast<uint8_t *>(buf);
  s->room = len;
  s->filled = 0;
  char range[64];
  // Both ends are inclusive: off 1048576 with len 4096 asks for 1048576-1052671. A len of 0 would
  // put the end before the start, hence the return above.
  snprintf(range, sizeof(range), "%lli-%lli", (long long)off, (long long)(off + (int64_t)len - 1));
  curl_easy_setopt(s->easy, CURLOPT_RANGE, range);
  // Cleared so that an answer without Content-Range cannot pass on the numbers of an earlier read.
  s->range_first = s->range_last = -1;
  CURLcode r = curl_easy_perform(s->easy);
  if (s->cls == 1 || s->cls == 2) {
    // A server that ignores the range sends the file from its start: those
    // bytes must never stand in for the range asked. Its body overruns the
    // buffer, which stops the transfer, so the answer is looked at first.
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    // A code of 0 means no HTTP answer came, which the check of r below reports. An answer other
    // than 206 is accepted in one case: the read covers the whole file from offset 0 and the
    // transfer succeeded.
    if (code != 0 && code != 206 && !(r == CURLE_OK && off == 0 && (int64_t)len == dev->fsize)) {
      BD_LOG(LOG2_ERR, "code=%ld range=%s\n", code, range);
      bd_set_err(dev, VERR_GENERAL_FAILURE, "server answered %ld instead of a partial content (206) for range %s%s",
                 code, range, code == 200 ? ": it does not serve byte ranges" : "");
      return -1;
    }
    // A partial answer holds the range it names, which must begin where
    // asked and end within it; bytes of another range never stand in.
    const long long want_last = (long long)off + (long long)len - 1;
    // For a request of 0-4095, an answer of 0-1023 passes as a short read, while 512-4095 or
    // 0-8191 fails. More bytes than the stated range holds also fail.
    if (code == 206 && (s->range_first != (long long)off || s->range_last > want_last ||
                        (r == CURLE_OK && (long long)s->filled > s->range_last - s->range_first + 1))) {
      BD_LOG(LOG2_ERR, "asked %s, answer holds %lld-%lld\n", range, s->range_first, s->range_last);
      if (s->range_first < 0)
        bd_set_err(dev, VERR_GENERAL_FAILURE, "server answered range %s without saying which bytes it holds", range);
      else
        bd_set_err(dev, VERR_GENERAL_FAILURE, "server answered the range %lld-%lld when asked for %s",
                   s->range_first, s->range_last, range);
      return -1;
    }
  }
  if (r != CURLE_OK) {
    BD_LOG(LOG2_ERR, "error=%s\n", curl_easy_strerror(r));
    // SCP has no ranges: the whole file comes and overruns a smaller buffer.
    if (r == CURLE_WRITE_ERROR && s->cls == 16)
      bd_set_err(dev, VERR_GENERAL_FAILURE,
                 "scp:// sends whole files only, not the range %s: read it through sftp://, or with bs= at least "
                 "its size",
                 range);
    else
      bd_set_err(dev, VERR_GENERAL_FAILURE, "%s", curl_easy_strerror(r));
    return -1;
  }
  return (int64_t)s->filled;
}

int64_t bdrv_curl_write(bd_dev *dev, void *, int64_t, const void *, size_t) {
  bd_set_err(dev, VERR_NOT_SUPPORTED, "URL devices are read-only");
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_curl_size(bd_dev *dev, void *) { return dev->fsize; }

int bdrv_curl_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
  switch (code) {
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      memset(di, 0, sizeof(*di));
      di->type = DEV_INFO_BDEV;
      di->len = dev->fsize;
      di->sector_bytes = dev->sector_size;
      strcpy(di->info, "bd_type=curl");
      return 0;
    }
    default:
      return VERR_NOT_SUPPORTED;
  }
}

// Undoes the global setup if it succeeded. Devices must be closed by then, as their handles may
// not be used after libcurl's cleanup.
void bdrv_curl_exit(void) {
  if (g_curl_started) curl_global_cleanup();
  g_curl_started = false;
}

bd_drv bdrv_curl = {
    .type = BD_TYPE_CURL,
    .name = "curl",
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = url_read_file,
    .bdrv_write = bdrv_curl_write,
    .bdrv_size = bdrv_curl_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
    .bdrv_exit = bdrv_curl_exit,
};

}  // namespace

bd_drv *bdrv_curl_register(void) { return &bdrv_curl; }
