// INI back end.
#include "libconf/ini/ini_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libconf/ini/iniparser.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

// Adapts the INI dictionary and parser to the back end table of the configuration store. A load
// parses a file or text into a dictionary and pairs it with the path; gets and sets then join
// section and key with a TAB and work on that dictionary in memory. Saving writes the whole
// dictionary to a temporary file and swaps it in for the target. A record made from text has no
// path and so cannot be saved.
#define CONF_LOG(flags, ...) log2_printf(NULL, (flags), "conf", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ini_conf *conf_of(void *h) { return (ini_conf *)h; }

// "section<TAB>key" in a buffer of the given size; false when it does not fit.
bool join(char *buf, size_t size, const char *section, const char *key) {
  // The lengths are checked as well as the print result; the 2 is for the TAB and the terminator,
  // so "net" and "port" need 9 bytes.
  return str_sprintf_s2(buf, size, "%s\t%s", section ? section : "", key ? key : "") >= 0 &&
         strlen(section ? section : "") + strlen(key ? key : "") + 2 <= size;
}

// Takes over the dictionary, also on failure, when it is deleted here.
ini_conf *make(const char *path, dictionary *d) {
  ini_conf *c = (ini_conf *)os_zalloc(sizeof(ini_conf));
  if (!c) {
    dictionary_del(d);
    return nullptr;
  }
  c->path = path ? os_strdup(path) : nullptr;
  c->dict = d;
  if (path && !c->path) {
    dictionary_del(d);
    os_free(c);
    return nullptr;
  }
  return c;
}

// Settings that hold credentials make a new file private.
bool holds_secrets(const dictionary *d) {
  for (int i = 0; i < d->size; i++) {
    // Section entries and empty values hold nothing to protect and do not count.
    if (!d->key[i] || !d->val[i] || !d->val[i][0]) continue;
    // The patterns apply to the key name alone, so the section name has no influence.
    const char *k = strchr(d->key[i], '\t');
    k = k ? k + 1 : d->key[i];
    if (pl_glob_list_imatch(k, "*pass*|*pwd*|*secret*|*token*|key|*_key|*cred*")) return true;
  }
  return false;
}

}  // namespace

// Judges by the name without opening the file, so a file yet to be created can be accepted.
int ini_conf_probe(const char *name) {
  return name && pl_glob_list_imatch(name, "*.ini|*.qxi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void *ini_conf_load(const char *name, int create) {
  if (!name) return nullptr;
  if (access(name, R_OK) != 0) {
    // Creation is tried when the file is missing, not when it exists but cannot be read.
    if (!create || errno != ENOENT) return nullptr;
    // Created private: it may come to hold credentials.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      char et[256];
      CONF_LOG(LOG2_ERR, "create [%s] err: %s\n", name, os_errno_str(errno, et, sizeof et));
      return nullptr;
    }
    // The empty file is closed and then loaded by name like an existing one.
    close(fd);
  }
  dictionary *d = ini_load_file(name);
  if (!d) return nullptr;
  return make(name, d);
}

void *ini_conf_load_str(const char *text) {
  dictionary *d = ini_load_str(text);
  return d ? make(nullptr, d) : nullptr;
}

void ini_conf_free(void *h) {
  ini_conf *c = conf_of(h);
  if (!c) return;
  dictionary_del(c->dict);
  os_free(c->path);
  os_free(c);
}

// TAB joins the two names, so neither may hold one.
bool names_ok(const char *section, const char *key) {
  return !(section && strchr(section, '\t')) && !(key && strchr(key, '\t'));
}

// Names that hold a TAB or do not fit the buffer read as missing and give def.
const char *ini_conf_get(void *h, const char *section, const char *key, const char *def) {
  char k[8192];
  if (!h || !names_ok(section, key) || !join(k, sizeof k, section, key)) return def;
  return dictionary_get(conf_of(h)->dict, k, def);
}

int ini_conf_set(void *h, const char *section, const char *key, const char *value) {
  ini_conf *c = conf_of(h);
  char k[8192];
  if (!c || !section || !key || !names_ok(section, key) || !join(k, sizeof k, section, key)) return -1;
  // Too long a name is refused (with its message) before the section is made.
  if (strlen(k) > DICT_KEY_MAX) return dict_set(c->dict, k, value ? value : "", nullptr);
  // The empty section holds the keys before the first section: no entry.
  if (section[0] && dictionary_find(c->dict, section) < 0 && dict_set(c->dict, section, nullptr, nullptr) < 0)
    return -1;
  // A null value is stored as empty text, because a null in the dictionary marks a section entry.
  return dict_set(c->dict, k, value ? value : "", nullptr);
}

str_vector *ini_conf_sections(void *h) {
  ini_conf *c = conf_of(h);
  str_vector *v = str_vector_new(STR_VEC_OWN);
  // A null handle gives an empty list, while null is kept for failed allocation.
  if (!v || !c) return v;
  // Section indexes run from 0 until the parser returns null.
  for (int i = 0; const char *s = ini_dict_secname(c->dict, i); i++)
    if (str_vector_push_back(v, s) < 0) {
      str_vector_free(v);
      return nullptr;
    }
  return v;
}

str_vector *ini_conf_keys(void *h, const char *section) {
  ini_conf *c = conf_of(h);
  str_vector *v = str_vector_new(STR_VEC_OWN);
  if (!v || !c || !section) return v;
  if (ini_dict_sec_keys(c->dict, section, v) < 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

int ini_conf_del_section(void *h, const char *section) {
  return h && section ? dict_del_section(conf_of(h)->dict, section) : -2;
}

int ini_conf_del_key(void *h, const char *section, const char *key) {
  char k[4096];
  if (!h || !names_ok(section, key) || !join(k, sizeof k, section, key)) return -1;
  // Looked up first because dictionary_unset does not report whether the key existed.
  if (dictionary_find(conf_of(h)->dict, k) < 0) return -1;
  dictionary_unset(conf_of(h)->dict, k);
  return 0;
}

int ini_conf_rename_section(void *h, const char *old_name, const char *new_name) {
  return h ? dictionary_secrename(conf_of(h)->dict, old_name, new_name) : -2;
}

int ini_conf_rename_key(void *, const char *, const char *, const char *) {
  CONF_LOG(LOG2_WARN, "noimpl\n");
  return 0;
}

int ini_conf_dump(void *h) {
  if (!h) return -1;
  int r = ini_dict_dump_ini(conf_of(h)->dict, stdout, 0);
  fflush(stdout);
  return r;
}

// Written to a temporary file beside the target, synced, then renamed over
// it: a failed save leaves the old file whole. The file keeps its mode; a
// new one holding credentials is made 0600.
int ini_conf_save(void *h) {
  ini_conf *c = conf_of(h);
  if (!c || !c->path) return -1;
  char et[256];
  char target[PATH_MAX];
  // Through a symbolic link the file it names is replaced, not the link.
  if (!realpath(c->path, target)) {
    // A missing target is normal for a first save, and the path is then used as given. Other
    // errors end the save.
    if (errno != ENOENT) {
      CONF_LOG(LOG2_ERR, "fopen [%s] err: %s\n", c->path, os_errno_str(errno, et, sizeof et));
      return -1;
    }
    if (str_safecopy2(target, sizeof target, c->path) < 0 || strlen(c->path) >= sizeof target) return -1;
  }
  struct stat st;
  bool exists = stat(target, &st) == 0;
  // The rename would put a plain file in place of a device or pipe.
  if (exists && !S_ISREG(st.st_mode)) {
    CONF_LOG(LOG2_ERR, "fopen [%s] err: not a regular file\n", target);
    return -1;
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once.
    mode_t um = umask(0);
    umask(um);
    // With a mask of 022 an ordinary new file gets 0666 & ~022 = 0644.
    mode = holds_secrets(c->dict) ? 0600 : (0666 & ~um);
  }
  char tmp[PATH_MAX + 16];
  // The suffix takes 7 characters and the terminator one, hence the 8. Staying in the target's
  // directory keeps the rename within one file system, where it replaces the target in one step.
  if (str_sprintf_s2(tmp, sizeof tmp, "%s.XXXXXX", target) < 0 || strlen(target) + 8 > sizeof tmp) return -1;
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    CONF_LOG(LOG2_ERR, "fopen [%s] err: %s\n", tmp, os_errno_str(errno, et, sizeof et));
    return -1;
  }
  // mkostemp creates the file as 0600, so the wanted mode is set explicitly. The old owner is
  // restored when running as root, since giving a file away needs that privilege.
  if (fchmod(fd, mode) != 0 || (exists && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0)) {
    CONF_LOG(LOG2_ERR, "fopen [%s] err: %s\n", tmp, os_errno_str(errno, et, sizeof et));
    close(fd);
    unlink(tmp);
    return -1;
  }
  FILE *f = fdopen(fd, "w+");
  // Until fdopen succeeds the descriptor must be closed directly; afterwards fclose does it.
  if (!f) {
    close(fd);
    unlink(tmp);
    return -1;
  }
  static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  int r = fwrite(bom, 1, 3, f) == 3 ? 0 : -1;
  if (r == 0) r = ini_dict_dump_ini(c->dict, f, 1);
  // Buffered write errors may show up first at the flush, and fsync covers only what has left the
  // stdio buffer, so the flush comes before it.
  if (fflush(f) != 0 || ferror(f)) r = -1;
  if (r == 0 && fsync(fileno(f)) != 0) r = -1;
  // Runs whatever happened before, to release the stream, and its own failure also stops the
  // rename.
  if (fclose(f) != 0) r = -1;
  if (r == 0 && rename(tmp, target) != 0) {
    CONF_LOG(LOG2_ERR, "rename [%s] err: %s\n", target, os_errno_str(errno, et, sizeof et));
    r = -1;
  }
  if (r != 0) {
    unlink(tmp);
    return r;
  }
  // The rename itself reaches the disk with its directory.
  char dir[PATH_MAX];
  str_safecopy2(dir, sizeof dir, target);
  char *slash = strrchr(dir, '/');
  // "/etc/a.ini" becomes "/etc", while "/a.ini" keeps its slash and becomes "/". Without a slash
  // the current directory is synced.
  if (slash) *(slash == dir ? slash + 1 : slash) = 0;
  int dfd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so a directory that cannot be opened or synced does not fail
  // the save.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

conf_ops *ini_conf_ops(void) {
  // One static table, so each call returns the same pointer and registration recognises it. The
  // entries are positional and must follow the field order of conf_ops.
  static conf_ops ops = {0,
                         ini_conf_probe,
                         ini_conf_load,
                         ini_conf_load_str,
                         ini_conf_free,
                         ini_conf_get,
                         ini_conf_set,
                         ini_conf_sections,
                         ini_conf_keys,
                         ini_conf_del_section,
                         ini_conf_del_key,
                         ini_conf_rename_section,
                         ini_conf_rename_key,
                         ini_conf_dump,
                         ini_conf_save};
  return &ops;
}
