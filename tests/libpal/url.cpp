// URL model: parser, scheme classes, query getters and setters, the display
// forms, secrecy of passwords and keys in every message, and a bounded
// random-input run over the parser and the decoders.
#include "libpal/string/url.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_utf.h"
#include "liblog/log2.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Every message of the global logger while in scope.
struct LogCapture {
  static std::string &text() {
    static std::string t;
    return t;
  }
  static int hook(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    text() += buf;
    return 0;
  }
  LogCapture() {
    text().clear();
    log2_set_hook(nullptr, &hook);
  }
  ~LogCapture() { log2_set_hook(nullptr, nullptr); }
};

struct Parsed {
  std::string protocol, user, passwd, host, path, query, hash;
  int port;
  bool operator==(const Parsed &o) const {
    return protocol == o.protocol && user == o.user && passwd == o.passwd && host == o.host && port == o.port &&
           path == o.path && query == o.query && hash == o.hash;
  }
};

std::ostream &operator<<(std::ostream &os, const Parsed &p) {
  return os << p.protocol << "|" << p.user << "|" << p.passwd << "|" << p.host << "|" << p.port << "|" << p.path
            << "|" << p.query << "|" << p.hash;
}

bool parse(const char *text, Parsed *out) {
  str_url u;
  char buf[URL_TEXT_SIZE];
  if (url_parser(&u, buf, sizeof buf, text) != 0) return false;
  *out = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash, u.port};
  return true;
}

TEST(UrlParser, Table) {
  struct { const char *text; Parsed want; } cases[] = {
      {"qxp://bob:s3cr3t@store.example:6688/dir/f?pack=lz4#x",
       {"qxp", "bob", "s3cr3t", "store.example", "/dir/f", "pack=lz4", "x", 6688}},
      {"/dev/sdb?sector_size=4096", {"file", "", "", "", "/dev/sdb", "sector_size=4096", "", 0}},
      {"///proj/a/b", {"name", "", "", "proj", "/a/b", "", "", 0}},
      {"http://[fe80::1]:8080/", {"http", "", "", "fe80::1", "/", "", "", 8080}},
      {"http://host", {"http", "", "", "host", "/", "", "", 0}},
      {"  \"'ftp://u@h/p'\"  ", {"ftp", "u", "", "h", "/p", "", "", 0}},
      {"C:\\img\\a.e01", {"file", "", "", "", "C:/img/a.e01", "", "", 0}},
      {"file:///tmp/x?a=1#b", {"file", "", "", "", "/tmp/x", "a=1#b", "", 0}},
      {"http://h/p??  q=1#f", {"http", "", "", "h", "/p", "q=1", "f", 0}},
      {"http://h:/p", {"http", "", "", "h", "/p", "", "", 0}},
      {"http://h:65535", {"http", "", "", "h", "/", "", "", 65535}},
      {"http://[::1", {"http", "", "", "::1", "/", "", "", 0}},
      // The user information ends at the last '@' of the authority only.
      {"qxp://host/dir/a@evil/f", {"qxp", "", "", "host", "/dir/a@evil/f", "", "", 0}},
      {"qxp://host/f?proxy=a@evil", {"qxp", "", "", "host", "/f", "proxy=a@evil", "", 0}},
      {"qxp://u:p@ss@host/f", {"qxp", "u", "p@ss", "host", "/f", "", "", 0}},
      // A fragment right after the path.
      {"http://h/p#frag", {"http", "", "", "h", "/p", "", "frag", 0}},
      {"http://h#frag", {"http", "", "", "h", "/", "", "frag", 0}},
      {"", {"file", "", "", "", "", "", "", 0}},
  };
  for (auto &c : cases) {
    Parsed p;
    ASSERT_TRUE(parse(c.text, &p)) << c.text;
    EXPECT_EQ(p, c.want) << c.text;
  }
}

TEST(UrlParser, RefusesPortsAbove65535AndSmallBuffers) {
  LogCapture log;
  Parsed p;
  EXPECT_FALSE(parse("qxp://h:70000/x", &p));
  EXPECT_FALSE(parse("qxp://h:65536/x", &p));
  EXPECT_NE(log.text().find("out of range"), std::string::npos);
  EXPECT_EQ(url_get_type("qxp://h:70000/x"), URL_TYPE_UNKNOWN);
  // The buffer size is honoured, never assumed to be 8192.
  str_url u;
  char small[24];
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(url_parser(&u, small, 16, "http://a-long-host-name/p"), -1);
  EXPECT_EQ(small[16], 'Z');
  EXPECT_EQ(url_parser(&u, small, 16, "/short"), 0);
  EXPECT_STREQ(u.path, "/short");
  // A text longer than 8191 bytes parses as an empty plain path.
  std::string longtext(9000, 'a');
  char buf[URL_TEXT_SIZE];
  EXPECT_EQ(url_parser(&u, buf, sizeof buf, longtext.c_str()), 0);
  EXPECT_STREQ(u.protocol, "file");
  EXPECT_STREQ(u.path, "");
}

TEST(UrlClasses, TypesPortsAndTests) {
  struct { const char *text; int type; } types[] = {
      {"HTTPS://x", URL_TYPE_HTTP}, {"/dev/sdb", URL_TYPE_FILE}, {"abc://x", URL_TYPE_UNKNOWN},
      {"qxps://h/p", URL_TYPE_QXP}, {"FTP://h", URL_TYPE_FTP},   {"dev://x", URL_TYPE_DEV},
      {"net://x", URL_TYPE_NET},    {"///s/p", URL_TYPE_NAME},   {"file:///x", URL_TYPE_FILE}};
  for (auto &t : types) EXPECT_EQ(url_get_type(t.text), t.type) << t.text;
  struct { const char *text; int port; bool net, ssl; } ports[] = {
      {"http://h", 80, true, false}, {"HTTPS://h", 443, false, false}, {"https://h", 443, true, true},
      {"qxp://h", 0, true, false},   {"qxps://h:9", 9, true, true},     {"/dev/x", 0, false, false}};
  for (auto &p : ports) {
    str_url u;
    char buf[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, p.text), 0);
    EXPECT_EQ(url_get_port(&u), p.port) << p.text;
    EXPECT_EQ(url_is_net(&u), p.net) << p.text;
    EXPECT_EQ(url_is_ssl(&u), p.ssl) << p.text;
  }
  EXPECT_TRUE(url_is_plain_path("\"C:\\x\""));
  EXPECT_FALSE(url_is_plain_path("http://x"));
  EXPECT_TRUE(url_is_abs("C:x"));
  EXPECT_TRUE(url_is_abs("/x"));
  EXPECT_FALSE(url_is_abs("rel/x"));
  EXPECT_TRUE(path_is_num_colon("0:x"));
  EXPECT_FALSE(path_is_num_colon("a:x"));
  char b[URL_NAME_SIZE];
  EXPECT_EQ(url_get_protocol("qxp://h/p", b), 0);
  EXPECT_STREQ(b, "qxp");
  EXPECT_STREQ(url_get_protocol_str("/x", b), "file://...");
  EXPECT_EQ(url_get_host("/dev/x", b), -1);
  EXPECT_EQ(url_get_host("qxp://u@h:1/p", b), 0);
  EXPECT_STREQ(b, "h");
  char path[64];
  EXPECT_EQ(url_get_path("qxp://h/a/b.qxz?x=1", path, sizeof path), 0);
  EXPECT_STREQ(path, "/a/b.qxz");
  EXPECT_STREQ(url_get_file_name("qxp://h/a/b.qxz?x=1", path, sizeof path), "b.qxz");
  char mem[URL_TEXT_SIZE];
  int x;
  url_mem_fmt(mem, &x, 4096);
  void *addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(url_mem_scan(mem, &addr, &size), 0);
  EXPECT_EQ(addr, &x);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(url_mem_scan("mem://zz", &addr, &size), -1);
}

TEST(UrlSplitName, SessionPaths) {
  char name[URL_NAME_SIZE], rest[URL_TEXT_SIZE];
  url_split_name("///proj/a/b", name, rest, true);
  EXPECT_STREQ(name, "proj");
  EXPECT_STREQ(rest, "/a/b");
  url_split_name("///proj/a/b", name, rest, false);
  EXPECT_STREQ(rest, "a/b");
  url_split_name("///proj", name, rest, true);
  EXPECT_STREQ(rest, "");
  url_split_name("///proj", name, rest, false);
  EXPECT_STREQ(rest, "/");
  url_split_name("qxp://h/p", name, rest, true);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(rest, "qxp://h/p");
}

TEST(UrlQueryGet, ValuesDefaultsAndTypes) {
  const char *u = "qxp://h/f?sector_size=4096&name=a%20b&empty=&big=1k& sp = 7 &n=-3&x=1&x=2";
  char out[64];
  EXPECT_EQ(url_get_query(u, "name", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "a b");
  EXPECT_STREQ(url_get_query_str(u, "none", "dflt", out, sizeof out), "dflt");
  EXPECT_STREQ(url_get_query_str(u, "x", "", out, sizeof out), "1");
  EXPECT_EQ(url_get_query_int(u, "sector_size", 512), 4096);
  EXPECT_EQ(url_get_query_int(u, "empty", 512), 512);
  EXPECT_EQ(url_get_query_int(u, "absent", -1), -1);
  EXPECT_EQ(url_get_query_int(u, "sp", 0), 7);
  EXPECT_EQ(url_get_query_i64(u, "n", 0), -3);
  EXPECT_EQ(url_get_query_size(u, "big", 0), 1024u);
  char *d = url_get_query_dup(u, "name", nullptr);
  EXPECT_STREQ(d, "a b");
  os_free(d);
  EXPECT_TRUE(url_has_query(u, "empty"));
  EXPECT_FALSE(url_has_query(u, "nam"));
  EXPECT_TRUE(url_has_query("vol_idx=2", "vol_idx"));  // no '?': the whole text
  EXPECT_FALSE(url_query_has_key("vol_idx=2", "vol_idx"));
  EXPECT_TRUE(url_query_has_key(u, "big"));
  // Typed getters read 64 bytes at most: a longer value is absent.
  std::string longv = "/f?n=" + std::string(64, '1');
  LogCapture log;
  EXPECT_EQ(url_get_query_int(longv.c_str(), "n", 5), 5);
  EXPECT_NE(log.text().find("does not fit"), std::string::npos);
  EXPECT_EQ(url_get_query_int(("/f?n=" + std::string(63, '0') + "").c_str(), "n", 5), 0);
}

TEST(UrlQueryGet, Map) {
  str_map *m = url_get_query_map("qxp://h/f?a=1&b=x%26y&a=1&flag&c=3");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(str_map_get(m, "a"), "1");
  EXPECT_STREQ(str_map_get(m, "b"), "x&y");
  EXPECT_STREQ(str_map_get(m, "c"), "3");  // a flag word does not hide later options
  EXPECT_EQ(m->count, 3u);
  str_map_free(m);
  EXPECT_EQ(url_get_query_map("qxp://h/f"), nullptr);
}

std::string set(const char *text, const char *key, const char *val, int escape, int mode, int want = 0) {
  char buf[URL_TEXT_SIZE];
  strcpy(buf, text);
  EXPECT_EQ(url_set_query(buf, key, val, escape, mode), want) << text << " " << key;
  return buf;
}

TEST(UrlQuerySet, ModesAndChecks) {
  EXPECT_EQ(set("/f?a=1&b=2", "b", "3", 1, 1), "/f?a=1&b=3");
  EXPECT_EQ(set("/f?a=1&b=2", "b", "3", 1, 2), "/f?a=1&b=2");
  EXPECT_EQ(set("/f?a=1&b=2", "c", "3", 1, 2), "/f?a=1&b=2&c=3");
  EXPECT_EQ(set("/f?a=1&b=2", "a", "", 1, 4), "/f?b=2");
  EXPECT_EQ(set("/f?a=1&b=2", "c", "3", 1, 3), "/f?a=1&b=2");
  EXPECT_EQ(set("/f", "b", "3", 1, 1), "/f?b=3");
  EXPECT_EQ(set("/f?", "b", "3", 1, 3), "/f");
  EXPECT_EQ(set("/f", "b", "3", 1, 4), "/f");
  EXPECT_EQ(set("/f?a=1&a=1", "b", "2", 1, 1), "/f?a=1&b=2");
  EXPECT_EQ(set("/f?a=1&a=2&c=3", "a", "9", 1, 1), "/f?a=9&a=9&c=3");
  EXPECT_EQ(set("/f?ab=1", "a", "2", 1, 1), "/f?ab=1&a=2");
  EXPECT_EQ(set("/f?a=1#frag", "b", "2", 1, 1), "/f?a=1#frag&b=2");
  EXPECT_EQ(set("/f", "v", "a&b c", 1, 1), "/f?v=a%26b%20c");
  LogCapture log;
  EXPECT_EQ(set("/f?a=1", "k=x", "2", 1, 1, -1), "/f?a=1");
  EXPECT_NE(log.text().find("key cannot contain [;/\\\"'?:@# &=]"), std::string::npos) << log.text();
  EXPECT_EQ(set("/f?a=1", "v", "a&b", 0, 1, -1), "/f?a=1");
  EXPECT_NE(log.text().find("escape_val cannot contain [&]"), std::string::npos);
  EXPECT_EQ(set("/f?a=1", "", "2", 1, 1, -1), "/f?a=1");
  EXPECT_NE(log.text().find("key cannot be empty"), std::string::npos);
  EXPECT_EQ(set("/f?a=1", "v", "", 1, 1, -1), "/f?a=1");
  EXPECT_NE(log.text().find("val cannot be empty"), std::string::npos);
  EXPECT_NE(log.text().find("mode=[set_always]"), std::string::npos);
  char buf[URL_TEXT_SIZE] = "/f";
  EXPECT_EQ(url_set_query(buf, nullptr, "x", 1, 1), -1);
  EXPECT_NE(log.text().find("key or val cannot be null"), std::string::npos);
  // A result longer than the text buffer is refused, the text unchanged.
  std::string big = "/f?a=" + std::string(8000, 'x');
  strcpy(buf, big.c_str());
  EXPECT_EQ(url_set_query_str(buf, "b", std::string(300, 'y').c_str()), -1);
  EXPECT_EQ(std::string(buf), big);
}

TEST(UrlQuerySet, TypedAndEditors) {
  char b[URL_TEXT_SIZE] = "qxp://h/f";
  EXPECT_EQ(url_set_query_int(b, "sector_size", 4096), 0);
  EXPECT_EQ(url_set_query_i64(b, "off", -5000000000LL), 0);
  EXPECT_EQ(url_set_query_int_mode(b, "sector_size", 512, 2), 0);
  EXPECT_STREQ(b, "qxp://h/f?sector_size=4096&off=-5000000000");
  EXPECT_EQ(url_set_query_raw(b, "p", "a%20b"), 0);
  char out[64];
  url_get_query(b, "p", "", out, sizeof out);
  EXPECT_STREQ(out, "a b");
  EXPECT_EQ(url_set_query_kv(b, "q=1=2"), 0);
  EXPECT_EQ(url_get_query_int(b, "q", 0), 1);
  EXPECT_EQ(url_set_query_kv(b, "noeq"), -1);
  EXPECT_EQ(url_del_query(b, "off"), 0);
  EXPECT_EQ(url_set_query_str_mode(b, "p", "z", 3), 0);
  EXPECT_STREQ(b, "qxp://h/f?sector_size=4096&p=z&q=1");
  // Base64 values travel escaped and read back with the NUL included.
  EXPECT_EQ(url_set_query_base64(b, "proxy_url", "http://u:pw@proxy:3128"), 0);
  EXPECT_EQ(url_set_query_base64url(b, "b64u", "\xfb\xff"), 0);
  char raw[URL_TEXT_SIZE];
  url_get_query(b, "proxy_url", "", raw, sizeof raw);
  char dec[128];
  EXPECT_EQ(str_base64_decode(raw, dec, sizeof dec), 23);
  EXPECT_STREQ(dec, "http://u:pw@proxy:3128");
  url_get_query(b, "b64u", "", raw, sizeof raw);
  EXPECT_STREQ(raw, "-_8A");
  char t[URL_TEXT_SIZE] = "/f";
  EXPECT_EQ(url_add_query_str(t, "a=1"), 0);
  EXPECT_EQ(url_add_query_str(t, "b=2"), 0);
  EXPECT_STREQ(t, "/f?a=1&b=2");
  char s[URL_TEXT_SIZE] = "///proj?x=1";
  EXPECT_EQ(url_add_path(s, "/a/b"), 0);
  EXPECT_STREQ(s, "///proj/a/b?x=1");
  EXPECT_EQ(url_add_path(s, "c"), 0);
  EXPECT_STREQ(s, "///proj/a/b/c?x=1");
  char n[URL_TEXT_SIZE] = "qxp://h";
  EXPECT_EQ(url_add_path(n, "/d"), 0);
  EXPECT_STREQ(n, "qxp://h/d");
}

TEST(UrlDisplay, SafeAndHiddenForms) {
  struct { const char *text, *safe, *hide; } cases[] = {
      {"qxp://bob:s3cr3t@h:6688/dir/f?pack=lz4&key=K3Y&alg=aes#x", "qxp://bob@h:6688/dir/f?pack=lz4&key=_&alg=_#x",
       "qxp://user:pwd@host:port/dir/f?pack=lz4&key=_&alg=_#hash"},
      {"/dev/sdb?sector_size=4096", "/dev/sdb?sector_size=4096", "/dev/sdb?sector_size=4096"},
      {"///proj/a/b", "///proj/a/b", "///host/a/b"},
      {"http://u@h/", "http://u@h/", "http://user@host/"},
      {"/x?password=p&pwd=q&cookie=c&proxy_url=aGk%3D& key =k&KEY=k2", "/x?password=_&pwd=_&cookie=_&proxy_url=_& key =_&KEY=_",
       "/x?password=_&pwd=_&cookie=_&proxy_url=_& key =_&KEY=_"},
      {"qxp://h:70000/", "url parser error", "url parser error"},
  };
  for (auto &c : cases) {
    char buf[URL_TEXT_SIZE];
    EXPECT_STREQ(url_safe_fmt(c.text, buf), c.safe) << c.text;
    EXPECT_STREQ(url_safe_hide_fmt(c.text, buf), c.hide) << c.text;
  }
  str_url u;
  char ub[URL_TEXT_SIZE], f[URL_TEXT_SIZE];
  url_parser(&u, ub, sizeof ub, "qxp://bob:pw@h:1/p?q=1#z");
  EXPECT_STREQ(url_fmt(&u, f), "qxp://bob:pw@h:1/p?q=1#z");
  url_parser(&u, ub, sizeof ub, "/dev/sdb?x=1");
  EXPECT_STREQ(url_fmt(&u, f), "file:///dev/sdb");
}

// Passwords holding the URL's own separators: written percent-escaped they
// parse back exactly, and the rebuilt and display forms never show them; a
// raw separator that would split the user information is refused without
// quoting any of it.
TEST(UrlUserInfo, EscapedSeparatorsRoundTripAndRawOnesAreRefused) {
  const char *pwds[] = {"TOP/SECRET", "a?b", "c#d", "e@f", "g:h", "i%j", "k;l", "m n", "/?#@:%; "};
  for (const char *pw : pwds) {
    std::string esc;
    for (const char *c = pw; *c; c++) {
      char e[4];
      if (strchr("/?#@:%; ", *c)) snprintf(e, sizeof e, "%%%02X", (unsigned char)*c), esc += e;
      else esc += *c;
    }
    for (const char *scheme : {"qxp", "qxps", "http", "https", "ftp"}) {
      std::string url = std::string(scheme) + "://bob:" + esc + "@127.0.0.1:1/f?x=1";
      Parsed p;
      ASSERT_TRUE(parse(url.c_str(), &p)) << url;
      EXPECT_EQ(p.user, "bob");
      EXPECT_EQ(p.passwd, pw) << url;
      EXPECT_EQ(p.host, "127.0.0.1");
      EXPECT_EQ(p.port, 1);
      // Rebuilt, it parses to the same record.
      str_url u;
      char ub[URL_TEXT_SIZE], f[URL_TEXT_SIZE];
      ASSERT_EQ(url_parser(&u, ub, sizeof ub, url.c_str()), 0);
      url_fmt(&u, f);
      Parsed q;
      ASSERT_TRUE(parse(f, &q)) << f;
      EXPECT_EQ(q, p) << f;
      char buf[URL_TEXT_SIZE];
      EXPECT_EQ(std::string(url_safe_fmt(url.c_str(), buf)), std::string(scheme) + "://bob@127.0.0.1:1/f?x=1");
      EXPECT_EQ(std::string(url_safe_hide_fmt(url.c_str(), buf)), std::string(scheme) + "://user:pwd@host:port/f?x=1");
      char t[URL_TEXT_SIZE];
      strcpy(t, url.c_str());
      ASSERT_EQ(url_del_passwd(t), 0);
      EXPECT_EQ(std::string(t), std::string(scheme) + "://bob@127.0.0.1:1/f?x=1");
    }
  }
  // Raw separators inside the password.
  LogCapture log;
  for (const char *raw : {"qxp://bob:TOP/SECRET@127.0.0.1:1/f", "qxp://bob:TOP?SECRET@127.0.0.1:1/f",
                          "qxp://bob:TOP#SECRET@127.0.0.1:1/f", "qxp://bob:12/SECRET@127.0.0.1:1/f",
                          "qxp://bob:/SECRET@h/f", "https://bob:12?SECRET@h/f"}) {
    Parsed p;
    EXPECT_FALSE(parse(raw, &p)) << raw << " -> " << p;
    char buf[URL_TEXT_SIZE];
    EXPECT_STREQ(url_safe_fmt(raw, buf), "url parser error");
    EXPECT_STREQ(url_safe_hide_fmt(raw, buf), "url parser error");
  }
  EXPECT_NE(log.text().find("url user information error"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("TOP"), std::string::npos) << log.text();
  // Still read as before: '@' in a path or a query, ports, IPv6 literals.
  for (const char *ok : {"http://h:8080/@scope/pkg", "http://h/a@b", "qxp://h:1/f?mail=a@b", "http://[::1]:80/a@b"}) {
    Parsed p;
    EXPECT_TRUE(parse(ok, &p)) << ok;
    EXPECT_EQ(p.user, "") << ok;
  }
}

// An IPv6 literal keeps its brackets when the URL is rebuilt or shown, so
// the port stays a port.
TEST(UrlUserInfo, Ipv6HostsKeepTheirBrackets) {
  str_url u;
  char ub[URL_TEXT_SIZE], f[URL_TEXT_SIZE], buf[URL_TEXT_SIZE];
  ASSERT_EQ(url_parser(&u, ub, sizeof ub, "qxp://u:p@[::1]:6688/f?x=1"), 0);
  EXPECT_STREQ(url_fmt(&u, f), "qxp://u:p@[::1]:6688/f?x=1");
  Parsed p;
  ASSERT_TRUE(parse(f, &p));
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 6688);
  EXPECT_STREQ(url_safe_fmt("qxp://u:p@[fe80::1]:1/f", buf), "qxp://u@[fe80::1]:1/f");
  char t[URL_TEXT_SIZE] = "qxps://u:p@[::1]:7/f";
  ASSERT_EQ(url_del_passwd(t), 0);
  EXPECT_STREQ(t, "qxps://u@[::1]:7/f");
}

// A proxy_url value is the URL or its Base64 in either alphabet.
TEST(UrlProxy, PlainAndBase64FormsGiveTheSameUrl) {
  const char *plain = "http://pu:p%40ss@proxy:8080";
  char b64[256], b64u[256], out[URL_NAME_SIZE];
  str_base64_encode_buf(plain, b64, sizeof b64);
  str_base64url_encode_buf(plain, b64u, sizeof b64u);
  for (const char *v : {plain, (const char *)b64, (const char *)b64u}) {
    ASSERT_EQ(url_proxy_url_text(v, out, sizeof out), 0) << v;
    EXPECT_STREQ(out, plain) << v;
  }
  EXPECT_EQ(url_proxy_url_text("", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  LogCapture log;
  for (const char *bad : {"not a url", "aGVsbG8=", "s3cr*t"}) {
    EXPECT_EQ(url_proxy_url_text(bad, out, sizeof out), -1) << bad;
    EXPECT_STREQ(out, "");
  }
  EXPECT_EQ(log.text().find("s3cr"), std::string::npos) << log.text();
}

// Decoded query values and odd user names may hold control bytes: no
// message and no display form is split by them.
TEST(UrlDisplay, ControlBytesAreEscapedInMessagesAndDisplays) {
  LogCapture log;
  EXPECT_EQ(url_get_query_int("/f?n=12%0aFORGED%20line", "n", 7), 0);
  EXPECT_EQ(url_get_query_size("/f?n=1%0d%0aX", "n", 3), 0u);
  url_get_query_i64("/f?n=%0a", "n", 0);
  EXPECT_NE(log.text().find("illegal char [12\\nFORGED line]"), std::string::npos) << log.text();
  char t[URL_TEXT_SIZE] = "/f?a=1";
  EXPECT_EQ(url_set_query(t, "k\nFORGED2 =", "v\r\nFORGED3", 0, 1), -1);
  EXPECT_NE(log.text().find("key=[k\\nFORGED2 =] val=[v\\r\\nFORGED3]"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("\nFORGED"), std::string::npos) << log.text();
  char buf[URL_TEXT_SIZE];
  EXPECT_STREQ(url_safe_fmt("http://b%0aob@h/p", buf), "http://b%0Aob@h/p");
  EXPECT_STREQ(url_safe_fmt("/tmp/a\tb?x=\n1", buf), "/tmp/a\\tb?x=\\n1");
}

TEST(UrlSecrecy, NoSecretReachesLogsOrDisplays) {
  const char *secrets[] = {"Pa55w0rdXyZ", "K3yMat3rialQq", "AlgS3cr3tWw", "PwdV4lu3Ee", "C00kieJarRr", "UHJveHlDcmVk"};
  std::string proxy = "UHJveHlDcmVk";  // Base64 of a proxy URL with credentials
  std::vector<std::string> urls = {
      std::string("qxp://bob:") + secrets[0] + "@store:6688/img.qxz?key=" + secrets[1] + "&alg=" + secrets[2],
      std::string("https://h/f?password=") + secrets[0] + "&pwd=" + secrets[3] + "&cookie=" + secrets[4],
      "/dev/sdb?proxy_url=" + proxy + "&sector_size=512",
      std::string("///sess/p?key=") + secrets[1] + "#" + "frag",
  };
  LogCapture log;
  CaptureStdout();
  std::string shown;
  for (auto &u : urls) {
    char buf[URL_TEXT_SIZE];
    shown += url_safe_fmt(u.c_str(), buf);
    shown += url_safe_hide_fmt(u.c_str(), buf);
    str_url pu;
    char pb[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&pu, pb, sizeof pb, u.c_str()), 0);
    url_dump(&pu);
    // Failing updates log the text and the refused value.
    char t[URL_TEXT_SIZE];
    strcpy(t, u.c_str());
    url_set_query(t, "key", "", 1, 1);
    url_set_query(t, "key=", secrets[1], 1, 1);
    url_set_query(t, "pwd", "a&b", 0, 1);
    url_set_query(t, "proxy_url", "", 1, 1);
    // Values that do not fit their buffer are reported by size.
    char small[4];
    url_get_query(u.c_str(), "key", "", small, sizeof small);
    url_get_query(u.c_str(), "password", "", small, sizeof small);
    url_get_query(u.c_str(), "proxy_url", "", small, sizeof small);
  }
  // A text too long for the parser.
  std::string longurl = std::string("qxp://bob:") + secrets[0] + "@h/" + std::string(9000, 'p');
  char lb[URL_TEXT_SIZE];
  url_safe_fmt(longurl.c_str(), lb);
  char nm[URL_NAME_SIZE], rest[URL_TEXT_SIZE];
  url_split_name(longurl.c_str(), nm, rest, true);
  // Base64 failures.
  char tiny[4];
  str_base64_encode_buf(secrets[1], tiny, sizeof tiny);
  str_base64_decode_buf((proxy + "*").c_str(), tiny, sizeof tiny);
  std::string out = GetCapturedStdout();
  std::string all = log.text() + shown + out;
  EXPECT_FALSE(log.text().empty());
  for (const char *s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
  EXPECT_NE(out.find("passwd=(set)"), std::string::npos);
}

// Bounded random inputs over the parser, the display forms, the query
// editors and the percent, Base64, C-escape and UTF decoders; the sanitizer build turns any stray access into
// a failure.
TEST(UrlRobustness, RandomInputs) {
  const std::string alpha = "qxp:/@?#&=%[]\\ \t\"'abcXYZ019.-_~+,;*$\x01\xff";
  uint32_t x = 0x9e3779b9;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  LogCapture quiet;  // keeps the expected error lines off the console
  for (int iter = 0; iter < 20000; iter++) {
    size_t n = (iter % 97 == 0) ? 8150 + next() % 100 : next() % 80;
    std::string s;
    for (size_t k = 0; k < n; k++) s += (next() % 8 == 0) ? char(next() % 255 + 1) : alpha[next() % alpha.size()];
    str_url u;
    char buf[URL_TEXT_SIZE];
    uint32_t bsize = (iter % 5 == 0) ? 1 + next() % 64 : URL_TEXT_SIZE;
    if (url_parser(&u, buf, bsize, s.c_str()) == 0) {
      for (const char *f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash}) {
        size_t len = strlen(f);
        bool inside = f >= buf && f + len < buf + bsize;
        ASSERT_TRUE(inside || len == 0);
      }
      char f2[URL_TEXT_SIZE];
      url_fmt(&u, f2);
    }
    char d[URL_TEXT_SIZE];
    url_safe_fmt(s.c_str(), d);
    url_safe_hide_fmt(s.c_str(), d);
    url_get_type(s.c_str());
    url_get_query(s.c_str(), "a", "", d, sizeof d);
    char t[URL_TEXT_SIZE];
    str_safecopy2(t, sizeof t, s.c_str());
    url_set_query(t, "k", "v&w", 1, 1 + iter % 4);
    ASSERT_LT(strlen(t), sizeof t);
    str_map *m = url_get_query_map(s.c_str());
    str_map_free(m);
    char dec[URL_TEXT_SIZE];
    str_unescape_url_args(s.c_str(), dec, sizeof dec);
    str_unescape_uri(s.c_str(), dec, sizeof dec);
    str_base64_decode(s.c_str(), dec, 1 + next() % 64);
    size_t clen = 0;
    str_unescape_cstr_buf(s.c_str(), dec, 1 + next() % 128, &clen);
    for (int from : {STR_UTF8, STR_UTF16LE}) {
      const char *in = s.data();
      size_t left = s.size();
      char *o = dec;
      size_t oleft = next() % 256;
      long r = str_utf_convert(from, from == STR_UTF8 ? STR_UTF16LE : STR_UTF8, &in, &left, &o, &oleft);
      ASSERT_LE(r, 256);
      ASSERT_EQ(in + left, s.data() + s.size());
    }
  }
}

}  // namespace
