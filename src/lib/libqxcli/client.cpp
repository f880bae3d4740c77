/*
 * Reads and edits the client's ini file and turns named sessions into device URLs. The two static
 * paths are the shared state: qx_conf_find_path or qx_conf_set_path must fill them before a
 * setting or session can be read from or written to the file. Each access then loads the file
 * afresh and closes it again, and each change saves it, so no parsed copy outlives a call. A name
 * such as ///box/disk passes through conf_client_resolve_path, which has the session loaded into a
 * conf_client_info, turned into a URL and joined with the rest of the path.
 */
#include "libqxcli/client.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file_std.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/url.h"

#define QXCLI_LOG(flags, ...) LOG2_PRINTF((flags), "qxcli", __VA_ARGS__)

namespace {

// An empty string means that no directory has been chosen yet; functions here test the first byte
// for that.
char g_client_path[4096];
char g_proxy_path[4096];

// Closes the handle on every way out of a scope. It holds null after a failed load, and it must
// not be copied, since both copies would close the same handle.
struct ConfGuard {
  conf_handle *c;
  explicit ConfGuard(conf_handle *h) : c(h) {}
  ~ConfGuard() {
    if (c) conf_close(c);
  }
};

bool try_dir(const char *dir) {
  char p[4096];
  if (!dir || !*dir || !path_join(p, sizeof p, dir, QX_CLIENT_INI) || os_is_file(p) != 1) return false;
  // The path is stored before qx_conf_get_str is called below, because that function reads the
  // file named by g_client_path.
  str_safecopy(g_client_path, sizeof g_client_path, p);
  if (path_join(p, sizeof p, dir, QX_PROXY_INI)) {
    str_safecopy(g_proxy_path, sizeof g_proxy_path, p);
    os_setenv("QX_PROXY_FILE", g_proxy_path, 1);
  }
  char cache[4096];
  // The last argument 0 keeps a QX_CACHE that is already set; set_path passes 1 instead.
  if (qx_conf_get_str("cache_dir", cache, sizeof cache) == 0 && cache[0]) os_setenv("QX_CACHE", cache, 0);
  return true;
}

// Also serves as the list of known integer settings: -1 tells qx_conf_get_int that the name is not
// one of them.
int conf_default(const char *name) {
  if (strcmp(name, "connect_timeout") == 0) return 6;
  if (strcmp(name, "read_timeout") == 0) return 15;
  if (strcmp(name, "write_timeout") == 0) return 8;
  return -1;
}

// Owner-only access for a file that may hold passwords.
void owner_only(const char *path) { chmod(path, 0600); }

std::string session(const char *name) { return std::string("session/") + (name ? name : ""); }

}  // namespace

void qx_conf_reset_for_test(void) {
  g_client_path[0] = 0;
  g_proxy_path[0] = 0;
}

const char *qx_conf_client_path(void) { return g_client_path; }

// Tries the directory from the environment, then the working directory, then the executable's, and
// stops at the first that holds the client file. Once a path is set, later calls return 0 without
// searching again.
int qx_conf_find_path(void) {
  if (g_client_path[0]) return 0;
  const char *env = os_getenv("QX_ENV_CONF_DIR");
  if (env && *env && try_dir(env)) return 0;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) && try_dir(cwd)) return 0;
  char exe[4096];
  if (os_exe_get_dir(exe, sizeof exe) == 0 && try_dir(exe)) return 0;
  g_client_path[0] = 0;
  return -1;
}

// Unlike qx_conf_find_path this takes the directory without a search and gives 0 even when no
// client file is there, so that a later write can create it. The environment's directory wins over
// the argument.
int qx_conf_set_path(const char *dir) {
  const char *env = os_getenv("QX_ENV_CONF_DIR");
  if (env && *env) {
    QXCLI_LOG(LOG2_DBG, "use env_conf_dir=[%s]\n", env);
    dir = env;
  }
  QXCLI_LOG(LOG2_VERB, "path=[%s] epath=[%s]\n", dir ? dir : "", env ? env : "");
  char p[4096];
  snprintf(p, sizeof p, "%s\\%s", dir ? dir : "", "qxdk-gui-user.ini");
  path_clean(p);
  // The user file of the GUI is preferred if it exists; otherwise the standard name is taken,
  // whether or not that file exists.
  if (os_is_file(p) != 1) {
    snprintf(p, sizeof p, "%s\\%s", dir ? dir : "", QX_CLIENT_INI);
    path_clean(p);
  }
  str_safecopy(g_client_path, sizeof g_client_path, p);
  snprintf(p, sizeof p, "%s\\%s", dir ? dir : "", QX_PROXY_INI);
  path_clean(p);
  str_safecopy(g_proxy_path, sizeof g_proxy_path, p);
  os_setenv("QX_PROXY_FILE", g_proxy_path, 1);
  char cache[4096] = "";
  // qx_conf_get_str looks at QX_CACHE before the file, so a value already in the environment is
  // written back unchanged. Only when it is unset or empty does the file's cache_dir take its
  // place.
  qx_conf_get_str("cache_dir", cache, sizeof cache);
  os_setenv("QX_CACHE", cache, 1);
  QXCLI_LOG(LOG2_VERB, "conf_client=[%s] conf_proxy=[%s]\n", g_client_path, g_proxy_path);
  return 0;
}

// A name missing from conf_default gives 0 without a look at the file, so a new integer setting
// has to be added there too. With no path or no loadable file the default is returned.
int qx_conf_get_int(const char *name) {
  if (!name) return 0;
  int def = conf_default(name);
  if (def < 0) return 0;
  if (!g_client_path[0]) return def;
  ConfGuard g(conf_load(g_client_path));
  if (!g.c) return def;
  return conf_get_int(g.c, "conf", name, def);
}

// Loads the file, changes one key of [conf] and saves it, so the other settings survive.
static int conf_write(const char *name, const char *value) {
  if (!g_client_path[0]) return -1;
  ConfGuard g(conf_create_load(g_client_path));
  if (!g.c) {
    QXCLI_LOG(LOG2_ERR, "conf_create_load [%s] fail\n", g_client_path);
    return -1;
  }
  if (conf_set_str(g.c, "conf", name, value) != 0) return -1;
  return conf_save(g.c) == 0 ? 0 : -1;
}

int qx_conf_set_int(const char *name, int value) {
  char t[32];
  snprintf(t, sizeof t, "%d", value);
  return conf_write(name, t);
}

// A missing file or key is no error: the result is 0 with an empty string. -1 means bad arguments
// or a value that does not fit.
int qx_conf_get_str(const char *name, char *out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  if (!name) return -1;
  if (strcmp(name, "cache_dir") == 0) {
    const char *env = os_getenv("QX_CACHE");
    if (env && *env) return str_safecopy(out, size, env) == 0 ? 0 : -1;
  }
  if (!g_client_path[0]) return 0;
  ConfGuard g(conf_load(g_client_path));
  if (!g.c) return 0;
  const char *v = conf_get_str(g.c, "conf", name, "");
  if (str_safecopy(out, size, v ? v : "") != 0) return -1;
  // Non-empty values from the file go through path_clean, so this getter suits settings that are
  // paths.
  if (out[0]) path_clean(out);
  return 0;
}

int qx_conf_set_str(const char *name, const char *value) {
  // The getter prefers QX_CACHE to the file, so without this the process would go on seeing the
  // old directory.
  if (name && strcmp(name, "cache_dir") == 0) os_setenv("QX_CACHE", value ? value : "", 1);
  return conf_write(name, value ? value : "");
}

int qx_conf_url_set_timeouts(char *url) {
  if (!url) return -1;
  int r = 0;
  // The results are or-ed so that a failure on one timeout does not keep the others from being
  // set.
  r |= url_set_query_int_mode(url, "connect_timeout", qx_conf_get_int("connect_timeout"), 2);
  r |= url_set_query_int_mode(url, "read_timeout", qx_conf_get_int("read_timeout"), 2);
  r |= url_set_query_int_mode(url, "write_timeout", qx_conf_get_int("write_timeout"), 2);
  return r ? -1 : 0;
}

// Fills cc from [session/name]. cc is zeroed first, so fields that do not apply to the protocol,
// or were not reached before an error, are empty.
int conf_client_get_info(const char *name, conf_client_info *cc, errp_t *errp) {
  memset(cc, 0, sizeof *cc);
  ConfGuard g(g_client_path[0] ? conf_load(g_client_path) : nullptr);
  if (!g.c) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_load [%s] failed", g_client_path);
    return -1;
  }
  str_safecopy(cc->name, sizeof cc->name, name ? name : "");
  std::string sec = session(name);
  // The odd default marks a missing key, which an empty string could not tell from an empty value.
  // A section without prot counts as a session that does not exist.
  const char *prot = conf_get_str(g.c, sec.c_str(), "prot", "error_val!!!");
  if (!prot || strcmp(prot, "error_val!!!") == 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "'%s' does not exist", name ? name : "");
    return -1;
  }
  if (strcmp(prot, "net") == 0) {
    cc->prot = CONF_CLIENT_NET;
    return 0;
  }
  if (strcmp(prot, "loc") == 0) {
    cc->prot = CONF_CLIENT_LOC;
    return 0;
  }
  if (strcmp(prot, "qxp") != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
    return -1;
  }
  cc->prot = CONF_CLIENT_QXP;
  const char *ip = conf_get_str(g.c, sec.c_str(), "ip", "error_val!!!");
  if (!ip || strcmp(ip, "error_val!!!") == 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Failed to get ip");
    return -1;
  }
  str_safecopy(cc->ip, sizeof cc->ip, ip);
  cc->use_ssl = (uint8_t)conf_get_int(g.c, sec.c_str(), "use_ssl", 0);
  // A value too long for its field is emptied rather than cut: fmod has 4 bytes, so "644" fits but
  // "0644" leaves it empty.
  auto field = [&](const char *key, char *out, size_t size, const char *def) {
    const char *v = conf_get_str(g.c, sec.c_str(), key, def);
    if (str_safecopy(out, size, v ? v : def) != 0) out[0] = 0;
  };
  field("port", cc->port, sizeof cc->port, "");
  field("user", cc->user, sizeof cc->user, "");
  field("pwd", cc->pwd, sizeof cc->pwd, "");
  field("bs", cc->bs, sizeof cc->bs, "2M");
  field("fmod", cc->fmod, sizeof cc->fmod, "644");
  field("dmod", cc->dmod, sizeof cc->dmod, "755");
  field("proxy", cc->proxy, sizeof cc->proxy, "");
  return 0;
}

// The first call, with no output buffer, gives the size to reserve; the second writes the text,
// and resize drops the terminator and any spare bytes.
static std::string userinfo_escaped(const char *s) {
  size_t n = strlen(s);
  std::string out(str_escape_uri_imp(nullptr, s, n, STR_ESCAPE_ALL), '\0');
  str_escape_uri_imp(out.data(), s, n, STR_ESCAPE_ALL);
  out.resize(strlen(out.c_str()));
  return out;
}

int conf_client_info_to_url(const conf_client_info *cc, char *out, size_t size) {
  if (!cc || !out || size == 0) return -1;
  std::string u;
  switch (cc->prot) {
    case CONF_CLIENT_QXP: {
      u = cc->use_ssl ? "qxps://" : "qxp://";
      // Percent-escaped: a password holding '@' or '/' would else end the
      // user information early and reach the host name.
      if (cc->user[0] && cc->pwd[0])
        u += userinfo_escaped(cc->user) + ":" + userinfo_escaped(cc->pwd) + "@";
      else if (cc->user[0])
        u += userinfo_escaped(cc->user) + "@";
      // An underscore in the stored address stands for a colon, and a host with colons needs
      // brackets in a URL: "fe80__1" becomes "[fe80::1]".
      std::string host = cc->ip;
      for (auto &ch : host)
        if (ch == '_') ch = ':';
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      u += host;
      // These port values are words, not numbers. With the matching scheme they mean its default
      // port, so nothing is appended.
      bool def = (cc->use_ssl == 0 && strcmp(cc->port, "QXP_DEF_PORT") == 0) ||
                 (cc->use_ssl == 1 && strcmp(cc->port, "QXPS_DEF_PORT") == 0);
      if (cc->port[0] && !def) u += std::string(":") + cc->port;
      break;
    }
    case CONF_CLIENT_NET:
      u = std::string("net://") + cc->name;
      break;
    case CONF_CLIENT_LOC:
      u = "loc://";
      break;
    default:
      return 0;
  }
  // Room for the terminator is needed too, so a URL of exactly size characters is refused.
  if (u.size() >= size) {
    out[0] = 0;
    return -1;
  }
  memcpy(out, u.c_str(), u.size() + 1);
  // url_set_query_str is given no buffer size, so the proxy is added only when out has the full
  // URL_TEXT_SIZE.
  if (cc->prot == CONF_CLIENT_QXP && cc->proxy[0] && size >= URL_TEXT_SIZE) url_set_query_str(out, "proxy", cc->proxy);
  return 0;
}

// out must hold URL_TEXT_SIZE bytes, since no size is passed in.
int conf_client_get_url(const char *name, char *out, errp_t *errp) {
  conf_client_info cc;
  int r = conf_client_get_info(name, &cc, errp);
  if (r == 0) r = conf_client_info_to_url(&cc, out, URL_TEXT_SIZE);
  memset(cc.pwd, 0, sizeof cc.pwd);
  return r;
}

// An empty session name gives an empty URL and success, which lets a caller append a plain path to
// it.
int conf_client_name_to_url(const char *name, char *out, errp_t *errp) {
  if (!name || !*name) {
    out[0] = 0;
    return 0;
  }
  return conf_client_get_url(name, out, errp);
}

int conf_client_resolve_path(const char *text, char *out, errp_t *errp) {
  char work[URL_TEXT_SIZE];
  if (!text || str_safecopy(work, sizeof work, text) != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "device name too long");
    return -1;
  }
  url_normalize(work);
  // Only names starting with three slashes refer to a session; others are just normalized and
  // copied.
  if (strncmp(work, "///", 3) != 0) {
    str_safecopy(out, URL_TEXT_SIZE, work);
    return 0;
  }
  char name[URL_NAME_SIZE], rest[URL_TEXT_SIZE], url[URL_TEXT_SIZE];
  url_split_name(work, name, rest, true);
  if (conf_client_name_to_url(name, url, errp) != 0) return -1;
  // A local session adds no scheme, so the result is the bare path.
  if (strcmp(url, "loc://") == 0) url[0] = 0;
  // The options are split from the path because the session's URL may already have a query, such
  // as its proxy, and path and options must be added to their own parts.
  char *q = strchr(rest, '?');
  if (q) {
    *q = 0;
    if (url_add_query_str(url, q + 1) != 0) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "session path options do not fit");
      return -1;
    }
  }
  if (url_add_path(url, rest) != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "session path too long");
    return -1;
  }
  url_normalize(url);
  str_safecopy(out, URL_TEXT_SIZE, url);
  memset(url, 0, sizeof url);
  return 0;
}

// text must be a buffer of URL_TEXT_SIZE bytes. It is replaced only on success and keeps its old
// content when resolving fails.
int conf_client_resolve_inplace(char *text, errp_t *errp) {
  char out[URL_TEXT_SIZE];
  if (conf_client_resolve_path(text, out, errp) != 0) return -1;
  str_safecopy(text, URL_TEXT_SIZE, out);
  memset(out, 0, sizeof out);
  return 0;
}

// Gives 1, 0 or -1 for no usable file. Only the section is looked for, so a session without prot
// exists here although conf_client_get_info rejects it.
int conf_client_is_exist(const char *name) {
  if (!g_client_path[0]) return -1;
  ConfGuard g(conf_create_load(g_client_path));
  if (!g.c) {
    QXCLI_LOG(LOG2_ERR, "conf_load [%s] failed\n", g_client_path);
    return -1;
  }
  return conf_has_section(g.c, session(name).c_str()) ? 1 : 0;
}

// Makes sure the two built-in sessions are in the file, then calls cb for each session that loads,
// except the two names skipped below. The callback's result is ignored.
int conf_walk_item(int (*cb)(void *user, const char *name, int prot, int flags), void *user) {
  if (!g_client_path[0]) return -1;
  std::vector<std::string> names;
  {
    ConfGuard g(conf_create_load(g_client_path));
    if (!g.c) {
      QXCLI_LOG(LOG2_ERR, "conf_load %s failed\n", g_client_path);
      return -1;
    }
    conf_set_str(g.c, "session/localhost", "prot", "loc");
    conf_set_str(g.c, "session/network", "prot", "net");
    conf_save(g.c);
    str_vector *v = conf_get_sections_match(g.c, "session/*");
    if (v) {
      // The 8 skipped characters are "session/", leaving the bare name.
      for (uint32_t i = 0; i < v->top; i++)
        if (v->items[i]) names.push_back(v->items[i] + 8);
      str_vector_free(v);
    }
  }
  // The file is closed by now and the names are copies, so the callback may itself change
  // sessions. One that it deletes fails to load later and is skipped.
  for (auto &n : names) {
    if (n == "network" || n == "_Quick_Connection") continue;
    conf_client_info cc;
    errp_t e{};
    if (conf_client_get_info(n.c_str(), &cc, &e) != 0) continue;
    memset(cc.pwd, 0, sizeof cc.pwd);
    if (cb) cb(user, n.c_str(), cc.prot, 0);
  }
  return 0;
}

// Creates or overwrites a session named by cc->name. Only the qxp and net protocols can be stored;
// any other value returns before the save.
int conf_client_set_info(void *, const conf_client_info *cc) {
  if (!g_client_path[0] || !cc) return -1;
  ConfGuard g(conf_create_load(g_client_path));
  if (!g.c) {
    QXCLI_LOG(LOG2_ERR, "conf_load %s failed\n", g_client_path);
    return -1;
  }
  std::string s = session(cc->name);
  const char *sec = s.c_str();
  if (cc->prot == CONF_CLIENT_QXP) {
    conf_set_str(g.c, sec, "prot", "qxp");
    conf_set_int(g.c, sec, "use_ssl", cc->use_ssl);
    conf_set_str(g.c, sec, "ip", cc->ip);
    conf_set_str(g.c, sec, "port", cc->port);
    conf_set_str(g.c, sec, "user", cc->user);
    conf_set_str(g.c, sec, "pwd", cc->pwd);
    conf_set_str(g.c, sec, "bs", cc->bs);
    conf_set_str(g.c, sec, "fmod", cc->fmod);
    conf_set_str(g.c, sec, "dmod", cc->dmod);
    conf_set_str(g.c, sec, "proxy", cc->proxy);
  } else if (cc->prot == CONF_CLIENT_NET) {
    conf_set_str(g.c, sec, "prot", "net");
  } else {
    QXCLI_LOG(LOG2_ERR, "cc->prot=%d error\n", cc->prot);
    return -1;
  }
  int r = conf_save(g.c) == 0 ? 0 : -1;
  if (cc->prot == CONF_CLIENT_QXP && cc->pwd[0]) owner_only(g_client_path);
  return r;
}

// Loads without creating, so a missing file is a failure. The result is that of the save, not
// whether the section was there.
int conf_client_delete(const char *name) {
  if (!g_client_path[0]) return -1;
  ConfGuard g(conf_load(g_client_path));
  if (!g.c) return -1;
  conf_del_section(g.c, session(name).c_str());
  return conf_save(g.c) == 0 ? 0 : -1;
}

// Only renames the section: the old name is gone afterwards. If the rename fails, the file is not
// saved.
int conf_client_copy_move(const char *old_name, const char *new_name) {
  if (!g_client_path[0]) return -1;
  ConfGuard g(conf_load(g_client_path));
  if (!g.c) {
    QXCLI_LOG(LOG2_ERR, "conf_load %s failed\n", g_client_path);
    return -1;
  }
  if (conf_rename_section(g.c, session(old_name).c_str(), session(new_name).c_str()) != 0) return -1;
  return conf_save(g.c) == 0 ? 0 : -1;
}
