// URL model and query options.
#include "libpal/string/url.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"

namespace {

// Stands for every text field the parser found nothing for, so readers can dereference fields
// without null checks. It is shared and also compared by address, so nothing may write into it.
char g_empty[1];

// Used in two ways: url_is_secret_key wants the whole key to match, key_mentions_secret is content
// with a part of it. Both ignore case.
const char *const kSecretKeys[] = {"alg", "key", "password", "pwd", "cookie", "proxy_url"};
// url_set_query writes keys without escaping, so a key holding one of these is refused. A '&' or
// '=' in a key, for example, would change how the query splits into items.
const char kBadKeyChars[] = ";/\\\"'?:@# &=";

inline bool is_ws(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Gives 0-15, or -1 for any other character, the NUL included. pct_decode relies on that to stop
// at the end of the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// User information is percent-decoded, so that '/', '?', '#', '@', ':' and
// '%' can be written in it. A '%' without two hex digits, or %00, stays.
void pct_decode(char *s) {
  // Decoding in place works because three bytes become one, so the write position cannot overtake
  // the read position.
  char *o = s;
  for (const char *p = s; *p;) {
    // p[2] is looked at only when p[1] is a hex digit, so a '%' at the end of the text is not read
    // past its NUL.
    int h = p[0] == '%' ? hex_digit(p[1]) : -1, l = h >= 0 ? hex_digit(p[2]) : -1;
    // h || l is false only for %00, whose zero byte would end the string early. "%2F" gives h=2,
    // l=15 and so 47, which is '/'.
    if (l >= 0 && (h || l)) {
      *o++ = static_cast<char>(h * 16 + l);
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  *o = 0;
}

// The user information written back: everything but the unreserved and
// sub-delimiter characters is percent-escaped, so the text parses again to
// the same user and password.
void add_userinfo(TxtOut &out, const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned, otherwise one above 127 would be negative and index hex out of
  // range.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
        strchr("-._~!$&'()*+,;=", *p)) {
      out.add(static_cast<char>(*p));
    } else {
      // A ':' is 0x3A and becomes "%3A", a '%' becomes "%25". Both would otherwise be read as
      // syntax by the next parse.
      char e[3] = {'%', hex[*p >> 4], hex[*p & 15]};
      out.add(e, 3);
    }
  }
}

// An IPv6 literal keeps its brackets wherever a URL is rebuilt.
void add_host(TxtOut &out, const char *host) {
  // The parser ends an unbracketed host at the first ':', so a host that contains one came from
  // brackets, which were stripped when it was stored.
  if (strchr(host, ':')) out.add('[').add(host).add(']');
  else out.add(host);
}

// Without an '@' in the authority, a raw '/', '?' or '#' in a password would
// turn the user name into the host and the rest into the path, which is then
// looked up and shown. Such a split shows as a port that is no number, or as
// an '@' in the text right after the authority ("u:12/pw@host").
bool userinfo_split(const char *p, size_t auth) {
  // The colons inside an IPv6 literal would look like a port that is no number.
  if (*p == '[') return false;
  const char *colon = static_cast<const char *>(memchr(p, ':', auth));
  if (!colon) return false;
  // "u:p/w@host" has auth 3 and the non-digit 'p' after the colon, so an '@' anywhere in the rest
  // decides it. Without one this is merely an odd port, left to the rest of the parser.
  for (const char *q = colon + 1; q < p + auth; q++)
    if (*q < '0' || *q > '9') return strchr(p + auth, '@') != nullptr;
  // The authority reaches the end of the text, so no cut-off password can follow.
  if (!p[auth]) return false;
  const char *next = p + auth + 1;
  // With a numeric port only the first segment counts: "u:12/pw@host" is a split, "host:80/a/b@c"
  // is an ordinary path because the segment is just "a".
  size_t seg = strcspn(next, "/?#&=");
  const char *at = static_cast<const char *>(memchr(next, '@', seg));
  // An '@' that opens the segment, as in "host:80/@x", is taken as part of a path.
  return at && at > next;
}

// Lays the parsed texts one after another into the record's buffer.
struct Placer {
  char *buf;
  size_t size, pos = 0;
  char *put(const char *s, size_t n) {
    // Each text costs its length plus one for the NUL. When it does not fit nothing is written and
    // pos stays, and the parser turns the null into -1.
    if (pos + n + 1 > size) return nullptr;
    char *d = buf + pos;
    memcpy(d, s, n);
    d[n] = 0;
    pos += n + 1;
    return d;
  }
};

// A text that does not fit is reported by its length only: its head may
// hold a password. It then counts as an empty plain path.
void copy_url_text(char *work, const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (n >= URL_TEXT_SIZE) {
    TXT_ERR("url of %zu bytes error: longer than %d bytes\n", n, URL_TEXT_SIZE - 1);
    txt_dump_stack();
    n = 0;
  }
  // text may be null here, and then n is 0 and the copy is skipped.
  if (n) memcpy(work, text, n);
  work[n] = 0;
}

// Parses for the getters. buf must hold URL_TEXT_SIZE bytes and live as long as u, whose fields
// point into it. False means the parser refused the text.
bool parse_text(str_url *u, char *buf, const char *text) {
  memset(u, 0, sizeof *u);
  u->buf = buf;
  u->buf_size = URL_TEXT_SIZE;
  memset(buf, 0, URL_TEXT_SIZE);
  return url_parser_imp(u, text) == 0;
}

// The query part of a text for the getters: after the first '?', or all.
const char *query_of(const char *text) {
  // A text without '?' counts as a bare query, so "a=1&b=2" can be searched directly. Callers that
  // need a real URL query must check for the '?' themselves, as url_query_has_key does.
  const char *q = strchr(text, '?');
  return q ? q + 1 : text;
}

// Copies the query with the values of secret keys replaced by "_".
void hide_query(const char *query, TxtOut &out) {
  for (const char *p = query;;) {
    // Walks item by item. "a=1&key=abc" comes out as "a=1&key=_", and empty items keep their '&'.
    size_t n = strcspn(p, "&");
    // Limited to n bytes, so that an item without '=' does not pick up the '=' of a later one.
    const char *eq = static_cast<const char *>(memchr(p, '=', n));
    bool secret = false;
    if (eq) {
      char key[URL_NAME_SIZE];
      size_t kl = static_cast<size_t>(eq - p);
      if (kl < sizeof key) {
        memcpy(key, p, kl);
        key[kl] = 0;
        secret = url_is_secret_key(str_trim(key));
      } else {
        secret = true;  // not a key anyone reads; hide it all the same
      }
    }
    // secret is set only when eq was found, so eq is valid here. The key and its '=' are kept, and
    // only the value is replaced.
    if (secret) out.add(p, static_cast<size_t>(eq - p) + 1).add('_');
    else out.add(p, n);
    if (!p[n]) break;
    out.add('&');
    p += n + 1;
  }
}

// Any key that names a secret (also inside a refused key) hides its value.
bool key_mentions_secret(const char *key) {
  if (!key) return false;
  for (const char *s : kSecretKeys)
    if (strcasestr(key, s)) return true;
  return false;
}

// Logs a refused change and returns -1, so that url_set_query can return the call directly. The
// URL goes through url_safe_fmt, which drops the password and hides secret query values.
int set_query_fail(const char *text, const char *key, const char *value, int escape, int mode, const char *err) {
  char safe[URL_TEXT_SIZE];
  url_safe_fmt(text ? text : "", safe);
  // Key and value may come from outside: one line, whatever they hold.
  char key_shown[URL_NAME_SIZE], val_shown[URL_NAME_SIZE];
  str_escape_ctrl_buf(key ? key : "(null)", key_shown, sizeof key_shown);
  str_escape_ctrl_buf(!value ? "(null)" : key_mentions_secret(key) ? "_" : value, val_shown, sizeof val_shown);
  TXT_ERR("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", safe, key_shown, val_shown, escape,
          str_kv_mode_name(mode), err);
  return -1;
}

}  // namespace

// Works in place, so text must be writable. The whole text is covered, query included: a backslash
// meant literally has to be written as %5C.
char *url_normalize(char *text) {
  if (!text) return text;
  str_unquote(text);
  for (char *p = text; *p; p++)
    if (*p == '\\') *p = '/';
  return text;
}

// Splits a private copy of text and stores the pieces in url->buf, which the caller must have set
// together with buf_size. The order is fixed: protocol, user information, host, port, path, then
// query and fragment, each step starting where the last one stopped. On -1 some fields may already
// be filled, and the rest are empty.
int url_parser_imp(str_url *url, const char *text) {
  if (!TXT_CHK(url != NULL && url->buf != NULL && url->buf_size > 0)) return -1;
  char work[URL_TEXT_SIZE];
  copy_url_text(work, text);
  url_normalize(work);
  Placer pl{url->buf, url->buf_size};
  // Set before any early return, so that even a refused text leaves non-null strings behind.
  url->user = url->passwd = url->host = url->query = url->hash = g_empty;
  url->port = 0;
  url->protocol = url->path = g_empty;

  const char *p = work;
  const char *proto = nullptr;
  size_t proto_len = 0;
  const char *sep;
  // "///cam/x" is short for a "name" URL: after the three slashes "cam" becomes the host and "/x"
  // the path.
  if (strncmp(work, "///", 3) == 0) {
    proto = "name";
    proto_len = 4;
    p = work + 3;
  } else if ((sep = strstr(work, "://")) != nullptr) {
    proto = work;
    proto_len = static_cast<size_t>(sep - work);
    p = sep + 3;
  } else {
    // No scheme at all: p stays at the start, and the whole text up to a '?' is the path.
    proto = "file";
    proto_len = 4;
  }
  char *pr = pl.put(proto, proto_len);
  if (!TXT_CHK(pr != NULL)) return -1;
  url->protocol = pr;

  if (strcmp(pr, "file") == 0) {
    size_t n = strcspn(p, "?");
    char *path = pl.put(p, n);
    if (!TXT_CHK(path != NULL)) return -1;
    url->path = path;
    if (p[n] == '?') {
      char *q = pl.put(p + n + 1, strlen(p + n + 1));
      if (!TXT_CHK(q != NULL)) return -1;
      url->query = q;
    }
    return 0;
  }

  // User information: only inside the authority, so that an '@' in the path
  // or the query cannot name another host. The last '@' there ends it.
  size_t auth = strcspn(p, "/?#");
  const char *at = nullptr;
  for (size_t i = 0; i < auth; i++)
    if (p[i] == '@') at = p + i;
  // Must run before the host is stored: otherwise a user name would be kept as the host and part
  // of a password as the path.
  if (!at && userinfo_split(p, auth)) {
    // Nothing of the text is quoted: it may be a password. Every getter
    // parses, so this is a debug line; openers say it once (url_userinfo_is_split).
    PAL_LOG(LOG2_DBG, "url user information error: a raw '/', '?' or '#' ends it early; write them as %%2F, %%3F, %%23\n");
    return -1;
  }
  if (at) {
    // The first ':' ends the user, so a password may hold further ones: "u:a:b@h" gives user "u"
    // and password "a:b".
    const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(at - p)));
    const char *ue = colon ? colon : at;
    char *user = pl.put(p, static_cast<size_t>(ue - p));
    char *pw = colon ? pl.put(colon + 1, static_cast<size_t>(at - colon - 1)) : g_empty;
    if (!TXT_CHK(user && pw && p)) return -1;
    // Decoded only after the cuts were made, so that an escaped "%40" or "%3A" is plain text and
    // not a delimiter. The result is no longer than its slot.
    pct_decode(user);
    // Without a ':' pw is the shared empty string, which must not be written to.
    if (pw != g_empty) pct_decode(pw);
    url->user = user;
    url->passwd = pw;
    p = at + 1;
  }

  // Host.
  const char *hs = p;
  size_t hn;
  // "[::1]:80/x" stores "::1" and goes on at ":80/x". If the ']' is missing, the rest of the text
  // is the host.
  if (*p == '[') {
    hs = p + 1;
    const char *close = strchr(hs, ']');
    hn = close ? static_cast<size_t>(close - hs) : strlen(hs);
    p = close ? close + 1 : hs + hn;
  } else {
    // Whitespace ends the host as well. What stands before the path is skipped further down.
    hn = strcspn(p, ":/?\\ \t\n\v\f\r&#");
    p += hn;
  }
  char *host = pl.put(hs, hn);
  if (!TXT_CHK(host && p)) return -1;
  url->host = host;

  // Port: refused when above 65535 rather than cut to 16 bits.
  if (*p == ':') {
    p++;
    // The loop below takes at most 12 digits, so v stays under 10^12 and cannot wrap before the
    // range check. With no digits, as in "host:/x", the port is 0, which url_get_port treats as
    // not given.
    uint64_t v = 0;
    int nd = 0;
    while (nd < 12 && p[nd] >= '0' && p[nd] <= '9') v = v * 10 + static_cast<uint64_t>(p[nd++] - '0');
    if (v > 65535) {
      TXT_ERR("url port [%.*s] error: out of range 0-65535\n", nd, p);
      return -1;
    }
    url->port = static_cast<uint16_t>(v);
    p += nd;
  }

  // Path.
  while (is_ws(*p)) p++;
  size_t pn = strcspn(p, "?#");
  char *path = pn ? pl.put(p, pn) : pl.put("/", 1);
  if (!TXT_CHK(path && p)) return -1;
  url->path = path;
  p += pn;

  if (*p == '#') {
    const char *q = strchr(p, '?');
    if (!q) {
      // A fragment straight after the path, with no query after it.
      char *h = pl.put(p + 1, strlen(p + 1));
      if (!TXT_CHK(h != NULL)) return -1;
      url->hash = h;
      return 0;
    }
    // With a '?' further on, the query starts there and the text between '#' and '?' is not kept:
    // "/a#b?c=1" gives the query "c=1".
    p = q;
  }
  if (*p == '?') {
    while (*p == '?' || is_ws(*p)) p++;
    size_t qn = strcspn(p, "#");
    char *query = pl.put(p, qn);
    if (!TXT_CHK(query && p)) return -1;
    url->query = query;
    p += qn;
    if (*p == '#') {
      char *h = pl.put(p + 1, strlen(p + 1));
      if (!TXT_CHK(h != NULL)) return -1;
      url->hash = h;
    }
  }
  return 0;
}

// Parses into a buffer of the caller, which must outlive url because the fields point into it. If
// the buffer cannot hold the pieces with their NULs, the result is -1.
int url_parser(str_url *url, char *buf, uint32_t buf_size, const char *text) {
  if (!TXT_CHK(url != NULL && buf != NULL && buf_size > 0)) return -1;
  memset(url, 0, sizeof *url);
  // At most URL_TEXT_SIZE bytes are cleared, even when the buffer is larger.
  memset(buf, 0, buf_size < URL_TEXT_SIZE ? buf_size : URL_TEXT_SIZE);
  url->buf = buf;
  url->buf_size = buf_size;
  return url_parser_imp(url, text);
}

// Names are compared without case, and the TLS form shares the type of its plain form. A text
// without a scheme counts as a file; one the parser refuses is unknown.
int url_get_type(const char *text) {
  char buf[URL_NAME_SIZE];
  if (url_get_protocol(text, buf) != 0) return URL_TYPE_UNKNOWN;
  static const struct { const char *name; int type; } types[] = {
      {"file", URL_TYPE_FILE}, {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET}, {"name", URL_TYPE_NAME},
      {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP}, {"ftp", URL_TYPE_FTP}, {"ftps", URL_TYPE_FTP},
      {"qxp", URL_TYPE_QXP},   {"qxps", URL_TYPE_QXP}};
  for (const auto &t : types)
    if (strcasecmp(buf, t.name) == 0) return t.type;
  return URL_TYPE_UNKNOWN;
}

// buf must hold URL_NAME_SIZE bytes. It is emptied first, so a refused text leaves "" along with
// the -1. A plain path yields "file".
int url_get_protocol(const char *text, char *buf) {
  TXT_ASSERT(buf != nullptr);
  buf[0] = 0;
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!parse_text(&u, ub, text)) return -1;
  return str_safecopy(buf, URL_NAME_SIZE, u.protocol) == 0 ? 0 : -1;
}

char *url_get_protocol_str(const char *text, char *buf) {
  TXT_ASSERT(buf != nullptr);
  char proto[URL_NAME_SIZE];
  if (url_get_protocol(text, proto) != 0) str_safecopy(proto, sizeof proto, "file");
  str_sprintf_s(buf, URL_NAME_SIZE, "%s://...", proto);
  return buf;
}

// An IPv6 host comes back without its brackets. A plain path has no host and gives -1.
int url_get_host(const char *text, char *buf) {
  TXT_ASSERT(buf != nullptr);
  buf[0] = 0;
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!parse_text(&u, ub, text) || !*u.host) return -1;
  return str_safecopy(buf, URL_NAME_SIZE, u.host) == 0 ? 0 : -1;
}

// The path excludes query and fragment; for a URL with a host but no path it is "/".
int url_get_path(const char *text, char *buf, size_t size) {
  TXT_ASSERT(buf != nullptr && size > 0);
  buf[0] = 0;
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!parse_text(&u, ub, text) || !*u.path) return -1;
  return str_safecopy(buf, size, u.path) == 0 ? 0 : -1;
}

char *url_get_file_name(const char *text, char *buf, size_t size) {
  if (url_get_path(text, buf, size) != 0) return buf;
  char *slash = strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// An explicit port wins; otherwise http gives 80 and https 443. Any other protocol without a port
// gives 0, which callers must handle.
uint16_t url_get_port(const str_url *url) {
  if (!url) return 0;
  if (url->port) return url->port;
  if (url->protocol && strcasecmp(url->protocol, "http") == 0) return 80;
  if (url->protocol && strcasecmp(url->protocol, "https") == 0) return 443;
  return 0;
}

// str_in_list reports a match with 0, hence the comparison. A protocol added to the TLS list in
// url_is_ssl belongs here too.
bool url_is_net(const str_url *url) {
  return url && url->protocol && str_in_list(url->protocol, "tcp|tcps|http|https|qxp|qxps", '|') == 0;
}

bool url_is_ssl(const str_url *url) {
  return url && url->protocol && str_in_list(url->protocol, "tcps|https|qxps", '|') == 0;
}

// Normalizing a copy first makes a scheme written with backslashes count as a URL, as it does in
// the parser.
bool url_is_plain_path(const char *text) {
  char work[URL_TEXT_SIZE];
  str_safecopy2(work, sizeof work, text ? text : "");
  return strstr(url_normalize(work), "://") == nullptr;
}

// Absolute means a scheme, a leading slash of either kind, or a ':' as second character, as in
// "C:\a". work[1] is read only when work[0] is not the NUL.
bool url_is_abs(const char *text) {
  char work[URL_TEXT_SIZE];
  str_safecopy2(work, sizeof work, text ? text : "");
  url_normalize(work);
  return strstr(work, "://") || work[0] == '/' || (work[0] && work[1] == ':');
}

// True for exactly one digit before the colon: "3:x" matches, "12:x" does not.
bool path_is_num_colon(const char *text) { return text && text[0] >= '0' && text[0] <= '9' && text[1] == ':'; }

// Rebuilds a parsed URL into buf, which must hold URL_TEXT_SIZE bytes. The file form writes only
// protocol and path. If the text cannot be built, buf stays empty, and url_del_passwd reads that
// as failure.
char *url_fmt(const str_url *url, char *buf) {
  TXT_ASSERT(url != nullptr && buf != nullptr);
  buf[0] = 0;
  if (strcmp(url->protocol, "file") == 0) {
    str_sprintf_s(buf, URL_TEXT_SIZE, "%s://%s", url->protocol, url->path);
    return buf;
  }
  TxtOut out;
  out.add(url->protocol).add("://");
  // The password is written only together with a user. Both are escaped again because the parser
  // decoded them.
  if (*url->user) {
    add_userinfo(out, url->user);
    if (*url->passwd) add_userinfo(out.add(':'), url->passwd);
    out.add('@');
  }
  add_host(out, url->host);
  if (url->port) {
    char pb[16];
    snprintf(pb, sizeof pb, ":%d", url->port);
    out.add(pb);
  }
  out.add(url->path);
  if (*url->query) out.add('?').add(url->query);
  if (*url->hash) out.add('#').add(url->hash);
  if (!out.failed) strcat_printf(buf, URL_TEXT_SIZE, "%s", out.c_str());
  if (out.data) explicit_bzero(out.data, out.len);  // it held the password
  return buf;
}

// Tells an opener whether a text was refused because of a raw delimiter in its user information.
// Names starting with "///", plain paths, null and a failed allocation give false.
bool url_userinfo_is_split(const char *text) {
  if (!text) return false;
  // On the heap: openers call it deep in a worker's stack.
  char *work = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  if (!work) return false;
  copy_url_text(work, text);
  url_normalize(work);
  const char *sep = strncmp(work, "///", 3) == 0 ? nullptr : strstr(work, "://");
  bool split = false;
  if (sep) {
    const char *p = sep + 3;
    size_t auth = strcspn(p, "/?#");
    // The same two conditions make url_parser_imp give up on the user information, so keep both
    // places alike.
    split = !memchr(p, '@', auth) && userinfo_split(p, auth);
  }
  // The copy may hold a password, so it is cleared before the memory goes back.
  explicit_bzero(work, URL_TEXT_SIZE);
  txt_free(work);
  return split;
}

// Accepts a proxy URL either as it is or as base64, told apart by "://", which the base64 alphabet
// cannot contain. An empty value is no error: it returns 0 with an empty out.
int url_proxy_url_text(const char *value, char *out, size_t size) {
  TXT_ASSERT(out != nullptr && size > 0);
  out[0] = 0;
  if (!value || !*value) return 0;
  if (strstr(value, "://")) {
    size_t len = strlen(value);
    if (len >= size) return -1;
    memcpy(out, value, len + 1);
    return 0;
  }
  // Checked here so that the decoder never names a character of it.
  size_t n = strspn(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_");
  // After the alphabet only a tail of '=' and ',' may follow, up to the very end. "abc=" passes,
  // "abc=d" does not.
  if (value[n] && strspn(value + n, "=,") != strlen(value + n)) return -1;
  int got = str_base64_decode(value, out, size - 1);
  // Text that decodes but is no URL, or holds control characters, is refused. out is wiped because
  // it may already hold part of a credential.
  if (got < 0 || !strstr(out, "://") || str_has_ctrl(out)) {
    explicit_bzero(out, size);
    out[0] = 0;
    return -1;
  }
  return 0;
}

// Rebuilds the URL without its password and writes it back, so text needs room for URL_TEXT_SIZE
// bytes: escaping the user again can make it longer. Without a password text stays untouched and
// the result is 0.
int url_del_passwd(char *text) {
  if (!text) return -1;
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!parse_text(&u, ub, text)) return -1;
  if (!*u.passwd) return 0;
  // url_fmt leaves out the ':' along with an empty password, so "u:p@h" becomes "u@h".
  u.passwd = g_empty;
  char out[URL_TEXT_SIZE];
  url_fmt(&u, out);
  // url_fmt leaves an empty buffer when it fails. text is then kept as it was.
  bool ok = out[0] != 0;
  if (ok) memcpy(text, out, strlen(out) + 1);
  explicit_bzero(ub, sizeof ub);
  explicit_bzero(out, sizeof out);
  return ok ? 0 : -1;
}

// The whole key has to match, case aside: "KEY" is secret, "keys" is not.
bool url_is_secret_key(const char *key) {
  if (!key) return false;
  for (const char *s : kSecretKeys)
    if (strcasecmp(key, s) == 0) return true;
  return false;
}

static char *safe_fmt(const char *text, char *buf, bool hide) {
  TXT_ASSERT(buf != nullptr);
  buf[0] = 0;
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!text || !parse_text(&u, ub, text)) {
    str_safecopy(buf, URL_TEXT_SIZE, "url parser error");
    return buf;
  }
  TxtOut out;
  bool plain = strcmp(u.protocol, "file") == 0;
  // Names and plain paths are shown in their short form, without the "name" or "file" protocol the
  // parser filled in.
  if (strcmp(u.protocol, "name") == 0) out.add("///");
  else if (!plain) out.add(u.protocol).add("://");
  if (*u.user) {
    if (hide) out.add(*u.passwd ? "user:pwd@" : "user@");
    else add_userinfo(out, u.user), out.add('@');
  }
  if (*u.host) {
    if (hide) out.add("host");
    else add_host(out, u.host);
  }
  if (u.port) {
    if (hide) {
      out.add(":port");
    } else {
      char pb[16];
      snprintf(pb, sizeof pb, ":%d", u.port);
      out.add(pb);
    }
  }
  out.add(u.path);
  if (*u.query) {
    out.add('?');
    hide_query(u.query, out);
  }
  if (*u.hash) {
    if (hide) out.add("#hash");
    else out.add('#').add(u.hash);
  }
  explicit_bzero(ub, sizeof ub);  // it held the password
  // Out of memory: the caller gets an empty string, not a partial URL.
  if (out.failed) return buf;
  // The display form is allowed to be cut, never to fail, and is one line.
  str_escape_ctrl_buf(out.c_str(), buf, URL_TEXT_SIZE);
  return buf;
}

char *url_safe_hide_fmt(const char *text, char *buf) { return safe_fmt(text, buf, true); }
char *url_safe_fmt(const char *text, char *buf) { return safe_fmt(text, buf, false); }

// Prints only the fields that are set. They must be non-null, as the parser leaves them. The
// password shows as "(set)", and secret query values go through hide_query.
void url_dump(const str_url *url) {
  if (!url) return;
  if (*url->protocol) printf("protocol=%s\n", url->protocol);
  if (*url->user) printf("user=%s\n", url->user);
  if (*url->passwd) printf("passwd=%s\n", "(set)");
  if (*url->host) printf("host=%s\n", url->host);
  if (url->port) printf("port=%d\n", url->port);
  if (*url->path) printf("path=%s\n", url->path);
  if (*url->query) {
    TxtOut q;
    hide_query(url->query, q);
    printf("query=%s\n", q.c_str());
  }
  if (*url->hash) printf("hash=%s\n", url->hash);
}

// Writes an address and size as text for url_mem_scan to read back. The address means something
// only inside the same process.
char *url_mem_fmt(char *buf, const void *addr, size_t size) {
  str_sprintf_s(buf, URL_TEXT_SIZE, "mem://%p_%zu", addr, size);
  return buf;
}

int url_mem_scan(const char *text, void **addr, size_t *size) {
  // Read into locals first, so that the caller's variables keep their values unless both parts
  // were found. The '_' is no hex digit and so ends the address.
  void *a = nullptr;
  size_t s = 0;
  if (!text || sscanf(text, "mem://%p_%zu", &a, &s) != 2) return -1;
  if (addr) *addr = a;
  if (size) *size = s;
  return 0;
}

// Splits "///cam/live" into "cam" and "/live", or "live" without keep_slash. Any other text leaves
// name empty and goes to rest whole, normalized. name needs URL_NAME_SIZE bytes and rest
// URL_TEXT_SIZE.
void url_split_name(const char *text, char *name, char *rest, bool keep_slash) {
  TXT_ASSERT(name != nullptr && rest != nullptr);
  char work[URL_TEXT_SIZE];
  copy_url_text(work, text);
  url_normalize(work);
  name[0] = rest[0] = 0;
  if (strncmp(work, "///", 3) != 0) {
    str_safecopy(rest, URL_TEXT_SIZE, work);
    return;
  }
  const char *n = work + 3;
  const char *slash = strchr(n, '/');
  size_t nl = slash ? static_cast<size_t>(slash - n) : strlen(n);
  // A name that is too long is cut to fit, while rest still begins at the real slash.
  if (nl >= URL_NAME_SIZE) nl = URL_NAME_SIZE - 1;
  memcpy(name, n, nl);
  name[nl] = 0;
  if (!slash) {
    // With no slash after the name, rest is "" when slashes are kept and "/" when they are not.
    str_safecopy(rest, URL_TEXT_SIZE, keep_slash ? "" : "/");
    return;
  }
  str_safecopy(rest, URL_TEXT_SIZE, keep_slash ? slash : slash + 1);
}

// Looks up one option and unescapes it. A missing key, a failed unescape or a failed allocation
// gives def and still returns 0, so the result does not tell whether the key exists; url_has_query
// does. If the value does not fit, out is empty and the result is 34.
int url_get_query(const char *text, const char *key, const char *def, char *out, size_t size) {
  TXT_ASSERT(out != nullptr && size > 0);
  out[0] = 0;
  const char *val = def ? def : "";
  char *item = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  char *dec = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  int rc = 0;
  if (item && dec && text && key) {
    if (str_kv_get_sep(query_of(text), "&", '=', key, item, URL_TEXT_SIZE) == 0 &&
        str_unescape_url_args(item, dec, URL_TEXT_SIZE) == 0)
      val = dec;
  }
  size_t n = strlen(val);
  if (n + 1 > size) {
    // Query values may be keys or passwords: report the size, not the text.
    TXT_ERR("key=[%s] buf_size=%u need_size=%u error: value does not fit\n", key ? key : "",
            static_cast<unsigned>(size), static_cast<unsigned>(n + 1));
    txt_dump_stack();
    rc = 34;
  } else {
    memcpy(out, val, n + 1);
  }
  // val may point into dec, so the buffers are released only after the copy.
  txt_free(item);
  txt_free(dec);
  return rc;
}

char *url_get_query_str(const char *text, const char *key, const char *def, char *out, size_t size) {
  url_get_query(text, key, def, out, size);
  return out;
}

// The caller owns the result, which comes from txt_malloc. A value that does not fit into
// URL_NAME_SIZE bytes gives "", and null means only that the allocation failed.
char *url_get_query_dup(const char *text, const char *key, const char *def) {
  char *out = static_cast<char *>(txt_malloc(URL_NAME_SIZE));
  if (!out) return nullptr;
  url_get_query(text, key, def, out, URL_NAME_SIZE);
  return out;
}

// Typed values are read into 64 bytes: a longer value counts as absent.
static bool typed_value(const char *text, const char *key, char *v) {
  // An empty value counts as absent too, so "n=" gives the caller's default.
  return url_get_query(text, key, "", v, 64) == 0 && v[0];
}

int url_get_query_int(const char *text, const char *key, int def) {
  char v[64];
  // def covers only an absent, empty or overlong value. Any other text goes to str_atoi, number or
  // not.
  return typed_value(text, key, v) ? str_atoi(v) : def;
}

int64_t url_get_query_i64(const char *text, const char *key, int64_t def) {
  char v[64];
  return typed_value(text, key, v) ? str_atoll(v) : def;
}

uint64_t url_get_query_size(const char *text, const char *key, uint64_t def) {
  char v[64];
  return typed_value(text, key, v) ? str_atosize(v) : def;
}

// Only the presence of the item matters; the value copied into the buffer is dropped. A text
// without '?' is searched as a bare query.
bool url_has_query(const char *text, const char *key) {
  if (!text || !key) return false;
  char *item = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  if (!item) return false;
  bool r = str_kv_get_sep(query_of(text), "&", '=', key, item, URL_TEXT_SIZE) == 0;
  txt_free(item);
  return r;
}

// Unlike url_has_query, this wants a real '?' in the text, so a plain "a=1" has no keys here.
bool url_query_has_key(const char *text, const char *key) { return text && strchr(text, '?') && url_has_query(text, key); }

// Returns a new map of unescaped options, owned by the caller, or null when the text has no query,
// cannot be parsed or memory runs out. Items that cannot be split or unescaped are left out. If
// splitting the query fails, the map comes back empty.
str_map *url_get_query_map(const char *text) {
  str_url u;
  char ub[URL_TEXT_SIZE];
  if (!text || !parse_text(&u, ub, text) || !*u.query) return nullptr;
  str_map *map = static_cast<str_map *>(txt_malloc(sizeof(str_map)));
  if (!map) return nullptr;
  memset(map, 0, sizeof *map);
  // Set after the memset, which would erase it, and before str_map_init.
  map->capacity = 257;
  if (str_map_init(map, STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE) < 0) {
    txt_free(map);
    return nullptr;
  }
  str_vector vec;
  str_vector_init(&vec, STR_VEC_UNIQUE);
  if (str_split(u.query, "&", &vec) >= 0) {
    char key[URL_NAME_SIZE], val[URL_TEXT_SIZE], dec[URL_NAME_SIZE];
    for (uint32_t i = 0; i < vec.top; i++) {
      if (str_get_key_and_val(vec.items[i], "=", key, sizeof key, val, sizeof val) < 0) {
        // An item without '=' is a flag word, not an option: name its head only.
        char head[32];
        str_safecopy2(head, sizeof head, vec.items[i]);
        head[strcspn(head, "=")] = 0;
        char shown[sizeof head * 4];
        TXT_ERR("str_get_key_and_val [%s] failed\n", str_escape_ctrl_buf(head, shown, sizeof shown));
        continue;
      }
      if (str_unescape_url_args(val, dec, sizeof dec) < 0) continue;
      str_map_set(map, key, dec);
    }
  }
  str_vector_exit(&vec);
  return map;
}

// All query setters end up here. text must be a buffer of URL_TEXT_SIZE bytes and is changed in
// place. The new URL is built aside, so on -1 text is as it was. Depending on mode an item is
// replaced or added, only replaced, only added when missing, or deleted.
int url_set_query(char *text, const char *key, const char *value, int escape, int mode) {
  if (!text) return -1;
  if (!key || !value) return set_query_fail(text, key, value, escape, mode, "key or val cannot be null");
  if (!*key) return set_query_fail(text, key, value, escape, mode, "key cannot be empty");
  if (strpbrk(key, kBadKeyChars)) {
    char err[64];
    str_sprintf_s2(err, sizeof err, "key cannot contain [%s]", kBadKeyChars);
    return set_query_fail(text, key, value, escape, mode, err);
  }
  // An unescaped '&' would split the value into two items.
  if (!escape && strchr(value, '&')) return set_query_fail(text, key, value, escape, mode, "escape_val cannot contain [&]");
  if (mode < STR_KV_SET_ALWAYS || mode > STR_KV_DEL_EXIST) return set_query_fail(text, key, value, escape, mode, "invalid mode");

  // A private copy from here on, which every later exit has to free.
  char *nval = escape ? str_escape_url_args_dup(value) : txt_strdup(value);
  if (!nval) return set_query_fail(text, key, value, escape, mode, "memory allocation failed");
  if (strlen(nval) >= URL_TEXT_SIZE) {
    txt_free(nval);
    return set_query_fail(text, key, value, escape, mode, "val too long");
  }
  // Deleting ignores the value, so url_del_query can pass "".
  if (!*nval && mode != STR_KV_DEL_EXIST) {
    txt_free(nval);
    return set_query_fail(text, key, value, escape, mode, "val cannot be empty");
  }

  TxtOut out;
  char *q = strchr(text, '?');
  const char *query = q ? q + 1 : "";
  if (!q || !*query) {
    if (mode == STR_KV_SET_EXIST || mode == STR_KV_DEL_EXIST) {
      // Nothing to replace or delete, but a bare '?' at the end is cut: "h/a?" becomes "h/a".
      if (q) *q = 0;
      txt_free(nval);
      return 0;
    }
    out.add(text, q ? static_cast<size_t>(q - text) : strlen(text)).add('?').add(key).add('=').add(nval);
  } else {
    str_vector vec;
    str_vector_init(&vec, STR_VEC_UNIQUE);
    if (str_split(query, "&", &vec) < 0) {
      str_vector_exit(&vec);
      txt_free(nval);
      return set_query_fail(text, key, value, escape, mode, "memory allocation failed");
    }
    out.add(text, static_cast<size_t>(q - text));
    // The first item written gets the '?', later ones a '&'. Deleting a from "u?a=1&b=2" gives
    // "u?b=2", and deleting the only item leaves no '?' behind.
    char joiner = '?';
    size_t kl = strlen(key);
    bool matched = false;
    for (uint32_t i = 0; i < vec.top; i++) {
      const char *it = vec.items[i];
      // The '=' must follow at once, so the key "a" matches neither "ab=1" nor a bare "a". Case
      // counts.
      if (strncmp(it, key, kl) == 0 && it[kl] == '=') {
        matched = true;
        if (mode == STR_KV_DEL_EXIST) continue;
        // Each matching item is rewritten at its own place, so the order of the options is kept.
        if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST) {
          out.add(joiner).add(key).add('=').add(nval);
          joiner = '&';
          continue;
        }
      }
      // Reached by items with other keys, and by a match under STR_KV_SET_NOT_EXIST, which keeps
      // its old value.
      out.add(joiner).add(it);
      joiner = '&';
    }
    // The items were copied into out by now, so the vector can go.
    str_vector_exit(&vec);
    if (!matched && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST))
      out.add(joiner).add(key).add('=').add(nval);
  }
  txt_free(nval);
  if (out.failed) return set_query_fail(text, key, value, escape, mode, "memory allocation failed");
  // len leaves out the NUL, so the longest URL has URL_TEXT_SIZE - 1 characters.
  if (out.len >= URL_TEXT_SIZE) return set_query_fail(text, key, value, escape, mode, "url too long");
  memcpy(text, out.c_str(), out.len + 1);
  return 0;
}

int url_set_query_str_mode(char *text, const char *key, const char *value, int mode) {
  return url_set_query(text, key, value, 1, mode);
}
int url_set_query_str(char *text, const char *key, const char *value) { return url_set_query(text, key, value, 1, 1); }
int url_set_query_text(char *text, const char *key, const char *value) { return url_set_query(text, key, value, 1, 1); }
// The value is written as given, so the caller must have escaped it. One with '&' is refused.
int url_set_query_raw(char *text, const char *key, const char *value) { return url_set_query(text, key, value, 0, 1); }

int url_set_query_int_mode(char *text, const char *key, int n, int mode) {
  char v[32];
  str_sprintf_s(v, sizeof v, "%d", n);
  return url_set_query(text, key, v, 1, mode);
}
int url_set_query_int(char *text, const char *key, int n) { return url_set_query_int_mode(text, key, n, 1); }

int url_set_query_i64_mode(char *text, const char *key, long long n, int mode) {
  char v[32];
  str_sprintf_s(v, sizeof v, "%lli", n);
  return url_set_query(text, key, v, 1, mode);
}
int url_set_query_i64(char *text, const char *key, long long n) { return url_set_query_i64_mode(text, key, n, 1); }

static int set_base64(char *text, const char *key, const char *s, int url_safe) {
  // Passed on only so that url_set_query reports the null and returns -1.
  if (!s) return url_set_query(text, key, s, 1, 1);
  // The NUL is encoded as well, so the decoded bytes end in one: "ab" is three bytes and becomes
  // "YWIA".
  size_t n = strlen(s) + 1;
  // "_" stands in for the value, so that the text to be encoded does not reach the log.
  if (n >= URL_TEXT_SIZE) return set_query_fail(text, key, "_", 1, 1, "val too long");
  char enc[PL_BASE64_ENCODE_LEN(URL_TEXT_SIZE)];
  if (str_base64_encode_imp(s, n, enc, sizeof enc, url_safe) < 0) return set_query_fail(text, key, "_", 1, 1, "base64 failed");
  // Escaped like any other value, since plain base64 can hold '+', '/' and '='.
  int r = url_set_query(text, key, enc, 1, 1);
  str_wipe(enc);
  return r;
}

int url_set_query_base64(char *text, const char *key, const char *s) { return set_base64(text, key, s, 0); }
int url_set_query_base64url(char *text, const char *key, const char *s) { return set_base64(text, key, s, 1); }

// Takes one "key=value" item. A null item, one without '=' or a failed allocation gives -1 and
// leaves text alone.
static int set_kv(char *text, const char *item, int escape) {
  char *key = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  char *val = static_cast<char *>(txt_malloc(URL_TEXT_SIZE));
  int r = -1;
  if (key && val && item && strchr(item, '=') &&
      str_get_key_and_val(item, "=", key, URL_TEXT_SIZE, val, URL_TEXT_SIZE) == 0)
    r = url_set_query(text, key, val, escape, 1);
  txt_free(key);
  txt_free(val);
  return r;
}

int url_set_query_kv(char *text, const char *item) { return set_kv(text, item, 1); }
int url_set_query_kv_raw(char *text, const char *item) { return set_kv(text, item, 0); }
// Deleting a key that is not there also returns 0.
int url_del_query(char *text, const char *key) { return url_set_query(text, key, "", 1, STR_KV_DEL_EXIST); }

// Appends items such as "a=1&b=2" as they stand, so they must be escaped already, and keys present
// in text are not looked for. text must be a buffer of URL_TEXT_SIZE bytes.
int url_add_query_str(char *text, const char *items) {
  if (!text || !items) return -1;
  return strcat_printf(text, URL_TEXT_SIZE, strchr(text, '?') ? "&%s" : "?%s", items) < 0 ? -1 : 0;
}

int url_add_path(char *text, const char *part) {
  if (!text || !part) return -1;
  char *q = strchr(text, '?');
  if (!q) return str_safecat(text, URL_TEXT_SIZE, part) == 0 ? 0 : -1;
  char saved[URL_TEXT_SIZE];
  str_safecopy(saved, sizeof saved, q);
  TxtOut out;
  out.add(text, static_cast<size_t>(q - text));
  if (part[0] != '/' && part[0] != '\\') out.add('/');
  out.add(part).add(saved);
  // Checked before text is touched, so a result that is too long leaves the old URL in place.
  if (out.failed || out.len >= URL_TEXT_SIZE) {
    TXT_ERR("buf_size=%u need_size=%u error: url too long\n", URL_TEXT_SIZE, static_cast<unsigned>(out.len + 1));
    return -1;
  }
  memcpy(text, out.c_str(), out.len + 1);
  return 0;
}
