// The URL model: every device, server and log target is one text, a local
// path, a URL with a scheme, or a session path ("///" name path), with its
// settings as query options (sector_size=4096&vol_idx=1).
//
// Texts live in URL_TEXT_SIZE buffers; names and values in URL_NAME_SIZE
// buffers unless a size is passed. Device names shown in messages and logs go
// through url_safe_fmt, which hides passwords and the values of secret keys.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libpal/string/str_kv.h"

#define URL_TEXT_SIZE 8192
#define URL_NAME_SIZE 4096

// Caller-owned; the texts point into buf (or at a shared empty text).
struct str_url {
  char *protocol;  // "file" for a plain path, "name" for a session path
  char *user;
  char *passwd;
  char *host;
  uint16_t port;   // 0 = not given
  char *path;      // "/" when a scheme URL has none
  char *query;     // after '?', without it
  char *hash;      // fragment after '#'
  char *buf;
  uint32_t buf_size;
};

enum url_type {
  URL_TYPE_UNKNOWN = 0,
  URL_TYPE_FILE = 1,
  URL_TYPE_HTTP = 3,
  URL_TYPE_QXP = 4,
  URL_TYPE_FTP = 5,
  URL_TYPE_DEV = 8,
  URL_TYPE_NET = 9,
  URL_TYPE_NAME = 16,
};

// Clears the record and up to URL_TEXT_SIZE bytes of buf, then parses. Fields
// are bounded by buf_size. -1 for a malformed URL (a port above 65535) or
// when the fields do not fit buf.
int url_parser(str_url *url, char *buf, uint32_t buf_size, const char *text);
int url_parser_imp(str_url *url, const char *text);
char *url_normalize(char *text);
int url_get_type(const char *text);
int url_get_protocol(const char *text, char *buf);        // buf: URL_NAME_SIZE
char *url_get_protocol_str(const char *text, char *buf);  // "proto://..."
int url_get_host(const char *text, char *buf);            // buf: URL_NAME_SIZE
int url_get_path(const char *text, char *buf, size_t size);
char *url_get_file_name(const char *text, char *buf, size_t size);
uint16_t url_get_port(const str_url *url);
bool url_is_net(const str_url *url);
bool url_is_ssl(const str_url *url);
bool url_is_plain_path(const char *text);
bool url_is_abs(const char *text);
bool path_is_num_colon(const char *text);

// Into URL_TEXT_SIZE buffers. url_fmt writes the password in clear: never log
// it. User and password are percent-escaped, an IPv6 host is bracketed.
char *url_fmt(const str_url *url, char *buf);
// Rebuilds a URL_TEXT_SIZE text without its password: 0 (also when it has
// none), -1 when it does not parse (the text is unchanged).
int url_del_passwd(char *text);
// True when a raw '/', '?' or '#' in the user information (a password)
// would end it early, which the parser refuses.
bool url_userinfo_is_split(const char *text);
// The proxy URL of a proxy_url value, which is the URL itself or its Base64
// (either alphabet, as the engine passes it in device names): 0 with the
// plain URL in out (empty for an empty value), -1 when it is neither.
int url_proxy_url_text(const char *value, char *out, size_t size);
char *url_safe_hide_fmt(const char *text, char *buf);
char *url_safe_fmt(const char *text, char *buf);
void url_dump(const str_url *url);
char *url_mem_fmt(char *buf, const void *addr, size_t size);
int url_mem_scan(const char *text, void **addr, size_t *size);
// name: URL_NAME_SIZE, rest: URL_TEXT_SIZE.
void url_split_name(const char *text, char *name, char *rest, bool keep_slash);
// True for the keys whose values are never shown: alg, key, password, pwd,
// cookie, proxy_url.
bool url_is_secret_key(const char *key);

// Query getters never fail: an absent key, an unparsable text or a value that
// does not fit gives the default. url_get_query returns 0, or 34 when the
// value did not fit out (logged without the value; out empty).
int url_get_query(const char *text, const char *key, const char *def, char *out, size_t size);
char *url_get_query_str(const char *text, const char *key, const char *def, char *out, size_t size);
char *url_get_query_dup(const char *text, const char *key, const char *def);
int url_get_query_int(const char *text, const char *key, int def);
int64_t url_get_query_i64(const char *text, const char *key, int64_t def);
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def);
bool url_has_query(const char *text, const char *key);
bool url_query_has_key(const char *text, const char *key);
struct str_map *url_get_query_map(const char *text);

// Query setters on a URL_TEXT_SIZE text in place: 0, or -1 with the text
// unchanged (a refused key or value, or a result that would not fit).
int url_set_query(char *text, const char *key, const char *value, int escape, int mode);
int url_set_query_str_mode(char *text, const char *key, const char *value, int mode);
int url_set_query_str(char *text, const char *key, const char *value);
int url_set_query_text(char *text, const char *key, const char *value);
int url_set_query_raw(char *text, const char *key, const char *value);
int url_set_query_int_mode(char *text, const char *key, int n, int mode);
int url_set_query_int(char *text, const char *key, int n);
int url_set_query_i64_mode(char *text, const char *key, long long n, int mode);
int url_set_query_i64(char *text, const char *key, long long n);
int url_set_query_base64(char *text, const char *key, const char *s);
int url_set_query_base64url(char *text, const char *key, const char *s);
int url_set_query_kv(char *text, const char *item);
int url_set_query_kv_raw(char *text, const char *item);
int url_del_query(char *text, const char *key);
int url_add_query_str(char *text, const char *items);
int url_add_path(char *text, const char *part);
