// Where a connection's proxy comes from, and the proxy file qx_proxy.ini.
// The password lives in the file as hex of its bytes; it never reaches a log
// line or an error message.
#include "libnet/proxy_conf.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "libconf/conf.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

// A proxy record is filled from an explicit URL, else from a named section of the proxy file, else
// from the http_proxy variable; the first source that is given decides, and its failure does not
// fall through to the next. URLs are parsed and copied field by field, while a section is read
// straight into the record. The remaining functions maintain the file, whose path comes from
// QX_PROXY_FILE. Each of them loads the file anew and closes it again, so no state is kept between
// calls.
#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

namespace {

const char *type_name(int type) {
  switch (type) {
    case PROXY_TYPE_HTTP: return "http";
    case PROXY_TYPE_SOCKS4: return "socks4";
    case PROXY_TYPE_SOCKS5: return "socks5";
    default: return "unkown";
  }
}

// Bounded copy: a text that does not fit leaves the field empty. Silent, as
// the overflow log of the platform copy would show the head of a secret.
void put_n(char *field, size_t size, const char *text) {
  // strnlen stops at size, so a result equal to size means there is no room for the terminator. A
  // field of 32 bytes takes 31 characters; a text of 32 leaves it empty.
  size_t n = text ? strnlen(text, size) : 0;
  if (n >= size) n = 0;
  if (n) memcpy(field, text, n);
  field[n] = '\0';
}

template <size_t N>
void put(char (&field)[N], const char *text) {
  put_n(field, N, text);
}

const char *proxy_file(void) {
  const char *f = os_getenv("QX_PROXY_FILE");
  return f && *f ? f : nullptr;
}

// The record from a parsed proxy URL.
int from_url(const str_url *u, proxy_conf *pc, errp_t *errp) {
  int type = conf_proxy_2_id(u->protocol, errp);
  if (type < 0) return -1;
  pc->type = type;
  put(pc->proto, u->protocol);
  return 0;
}

// A host too long for its field or a port out of range arrives here as empty or 0, so this also
// refuses values that were given but could not be stored.
int check_endpoint(proxy_conf *pc, errp_t *errp) {
  if (!pc->host[0]) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
    return -1;
  }
  if (!pc->port) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
    return -1;
  }
  return 0;
}

}  // namespace

int conf_proxy_2_id(const char *name, errp_t *errp) {
  if (name) {
    if (strcmp(name, "http") == 0) return PROXY_TYPE_HTTP;
    if (strcmp(name, "socks4") == 0) return PROXY_TYPE_SOCKS4;
    if (strcmp(name, "socks5") == 0) return PROXY_TYPE_SOCKS5;
  }
  if (errp) ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", name ? name : "");
  return -1;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *pc, errp_t *errp) {
  chk_assert(pc, -1);
  auto buf = std::make_unique<char[]>(URL_TEXT_SIZE);
  auto safe = std::make_unique<char[]>(URL_TEXT_SIZE);
  str_url u;
  if (proxy_url && *proxy_url) {
    // The one place where the option's value (the URL or its Base64) becomes
    // the proxy URL, for every remote scheme.
    auto plain = std::make_unique<char[]>(URL_TEXT_SIZE);
    if (url_proxy_url_text(proxy_url, plain.get(), URL_TEXT_SIZE) != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER,
               "proxy_url is neither a proxy URL (http://, socks4://, socks5://) nor the Base64 of one");
      return -1;
    }
    int pr = url_parser(&u, buf.get(), URL_TEXT_SIZE, plain.get());
    // The printable form for the error message must be made before plain is wiped. The fields of u
    // are read after the wipe, so they must not point into plain.
    if (pr != 0) url_safe_fmt(plain.get(), safe.get());
    explicit_bzero(plain.get(), URL_TEXT_SIZE);
    if (pr != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid", safe.get());
      return -1;
    }
  } else if (proxy_name && *proxy_name) {
    const char *file = proxy_file();
    if (!file) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "%%QX_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    auto url = std::make_unique<char[]>(URL_TEXT_SIZE);
    if (conf_proxy_load(file, proxy_name, pc, url.get(), errp) != 0) return -1;
    NET_LOG(LOG2_DBG, "use proxy=%s [%s://%s:%u]\n", proxy_name, pc->proto, pc->host, pc->port);
    memset(url.get(), 0, URL_TEXT_SIZE);
    // The record as loaded: re-reading its URL would mangle a password
    // holding ':', '@' or '/'.
    return check_endpoint(pc, errp);
  } else {
    const char *env = os_getenv("http_proxy");
    // No source is set: the record stays untouched and 1 tells the caller to connect directly.
    if (!env || !*env) return 1;
    if (url_parser(&u, buf.get(), URL_TEXT_SIZE, env) != 0) {
      // The message names the variable and not its value, which may hold a password.
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "env url [%s] invalid", "http_proxy");
      return -1;
    }
    // Neither the user nor the password of the proxy goes to the log.
    NET_LOG(LOG2_DBG, "use http_proxy=%s://%s:%u\n", u.protocol, u.host, u.port);
  }
  if (from_url(&u, pc, errp) != 0) return -1;
  put(pc->host, u.host);
  pc->port = u.port;
  put(pc->user, u.user);
  put(pc->password, u.passwd);
  if (check_endpoint(pc, errp) != 0) return -1;
  return 0;
}

// Every failure after the load leaves through break, so that conf_close runs on each path. The
// record may then be half filled: an unknown proto is already copied while type keeps its old
// value. An empty host or a port of 0 is not an error here; conf_proxy_get checks for these
// itself.
int conf_proxy_load(const char *file, const char *name, proxy_conf *pc, char *url_out, errp_t *errp) {
  chk_assert(file && name && pc, -1);
  conf_handle *c = conf_load(file);
  if (!c) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_load [%s] failed", file);
    return -1;
  }
  int rc = -1;
  do {
    if (!conf_has_section(c, name)) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name);
      break;
    }
    put(pc->proto, conf_get_str(c, name, "proto", ""));
    int type = conf_proxy_2_id(pc->proto, errp);
    if (type < 0) break;
    pc->type = type;
    put(pc->host, conf_get_str(c, name, "ip", ""));
    int port = conf_get_int(c, name, "port", 0);
    // Out-of-range ports become 0 instead of being cut to 16 bits, where 65616 would pass as 80.
    pc->port = port > 0 && port <= 65535 ? uint16_t(port) : 0;
    put(pc->user, conf_get_str(c, name, "user", ""));
    char pwd[256];
    put(pwd, conf_get_str(c, name, "pwd", ""));
    pc->password[0] = '\0';
    if (pwd[0] && str_hex_decode_bin(pwd, true, pc->password, sizeof pc->password) < 0) {
      pc->password[0] = '\0';
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", name);
      break;
    }
    if (url_out) {
      std::string u;
      // Rebuilt through the URL model: the user and password escaped, an
      // IPv6 host in brackets.
      str_url r{};
      r.protocol = pc->proto;
      // A user without a password is left out of the URL, though the record keeps it.
      r.user = pc->password[0] ? pc->user : const_cast<char *>("");
      r.passwd = pc->password;
      r.host = pc->host;
      r.port = pc->port;
      r.path = const_cast<char *>("");
      r.query = r.hash = const_cast<char *>("");
      u.resize(URL_TEXT_SIZE);
      url_fmt(&r, u.data());
      u.resize(strlen(u.c_str()));
      put_n(url_out, URL_TEXT_SIZE, u.c_str());
      memset(u.data(), 0, u.size());
    }
    rc = 0;
  } while (0);
  conf_close(c);
  return rc;
}

int conf_proxy_save(const char *file, const char *name, const proxy_conf *pc) {
  chk_assert(file && name && pc, -1);
  conf_handle *c = conf_create_load(file);
  if (!c) {
    NET_LOG(LOG2_ERR, "conf_create_load %s failed\n", file);
    return -1;
  }
  char pwd[257];
  int n = int(strnlen(pc->password, sizeof pc->password));
  // Encoding comes before the first conf_set call, so a password that cannot be encoded leaves the
  // section as it was.
  if (str_bin_encode_hex(pc->password, n, pwd, sizeof pwd) < 0) {
    NET_LOG(LOG2_ERR, "encode data failed\n");
    conf_close(c);
    return -1;
  }
  // The stored proto is derived from type; the proto text in the record is not read, so callers
  // must set type.
  conf_set_str(c, name, "proto", type_name(pc->type));
  conf_set_str(c, name, "ip", pc->host);
  conf_set_int(c, name, "port", pc->port);
  conf_set_str(c, name, "user", pc->user);
  conf_set_str(c, name, "pwd", pwd);
  int rc = conf_save(c);
  conf_close(c);
  // The file holds proxy passwords: its owner alone may read it.
  chmod(file, 0600);
  return rc == 0 ? 0 : -1;
}

// The caller owns the vector and releases it with str_vector_free. NULL means that no file is
// configured or that it could not be loaded.
str_vector *conf_proxy_list(void) {
  const char *file = proxy_file();
  if (!file) return nullptr;
  conf_handle *c = conf_load(file);
  if (!c) return nullptr;
  str_vector *v = conf_get_sections(c);
  conf_close(c);
  return v;
}

// Indexes start at 1: index 1 gives items[0], and index top gives the last name. name_out must
// hold 256 bytes and is emptied first, so it is a valid string on failure too. As the file is read
// on each call, an index holds only while the sections stay unchanged.
int conf_proxy_name_at(int index, char *name_out) {
  chk_assert(name_out, -1);
  name_out[0] = '\0';
  if (index <= 0) return -1;
  str_vector *v = conf_proxy_list();
  if (!v) return -1;
  int rc = -1;
  if (uint32_t(index) <= v->top) {
    put_n(name_out, 256, v->items[index - 1]);
    rc = name_out[0] ? 0 : -1;
  }
  str_vector_free(v);
  return rc;
}

int conf_proxy_load_at(int index, char *name_out, proxy_conf *pc) {
  if (conf_proxy_name_at(index, name_out) != 0) return -1;
  errp_t err;
  // The name lookup has already succeeded, which needs a configured file, so the path is not null
  // here. The error text is dropped and only the result is passed on.
  return conf_proxy_load(proxy_file(), name_out, pc, nullptr, &err);
}

int conf_proxy_url(const char *name, char *url_out) {
  chk_assert(name && url_out, -1);
  const char *file = proxy_file();
  if (!file) return -1;
  auto pc = std::make_unique<proxy_conf>();
  errp_t err;
  return conf_proxy_load(file, name, pc.get(), url_out, &err);
}

int conf_proxy_update(const char *old_name, const char *new_name, const proxy_conf *pc) {
  chk_assert(new_name && pc, -1);
  const char *file = proxy_file();
  if (!file) return -1;
  // The rename is saved and closed before conf_proxy_save loads the file afresh; otherwise that
  // load would miss it and the old section would remain beside the new one. With no old name, or
  // an equal one, the section is simply written.
  if (old_name && *old_name && strcmp(old_name, new_name) != 0) {
    conf_handle *c = conf_create_load(file);
    if (!c) return -1;
    conf_rename_section(c, old_name, new_name);
    conf_save(c);
    conf_close(c);
  }
  return conf_proxy_save(file, new_name, pc);
}
