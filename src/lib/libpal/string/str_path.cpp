// Path texts.
#include "libpal/string/str_path.h"

#include <ctype.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "libpal/hash/guid.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace {

// Edits, joins, compares and resolves path texts, treating both slash and backslash as separators.
// Many functions change the caller's buffer in place and return it; the comparing ones work on
// bounded local copies. Functions that build a longer path empty the buffer when the result does
// not fit, so a cut path is not mistaken for a real one. Full paths are built by choosing a
// starting directory, cleaning the separators and then letting path_resolve_dots remove "." and
// ".." by text alone, without consulting the file system.
constexpr size_t kWork = 4096;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void replace_chr(char *s, char from, char to) {
  for (; *s; s++)
    if (*s == from) *s = to;
}

// Collapses each run of c into one.
void squeeze(char *s, char c) {
  // The write position cannot pass the read position, so the text is compacted in place.
  char *w = s;
  for (const char *r = s; *r; r++)
    if (!(*r == c && w > s && w[-1] == c)) *w++ = *r;
  *w = 0;
}

// Bounded copy into a work buffer; a text too long comes out empty (logged).
void work_copy(char (&buf)[kWork], const char *s) {
  if (s == NULL || str_safecopy(buf, sizeof buf, s) != 0) buf[0] = 0;
}

const char *last_sep(const char *s) {
  const char *r = NULL;
  for (; *s; s++)
    if (is_sep(*s)) r = s;
  return r;
}

}  // namespace

char *path_clean(char *path) {
  if (path == NULL) return path;
  str_trim(path);
  replace_chr(path, '\\', '/');
  if (path[0] && strspn(path, "/") == strlen(path)) {
    path[1] = 0;
    return path;
  }
  if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
  squeeze(path, '/');
  return path;
}

// buf must have room for at least one byte, since it is emptied when the copy fails.
char *path_clean_copy(const char *path, char *buf, size_t size) {
  if (str_safecopy(buf, size, path ? path : "") != 0) buf[0] = 0;
  return path_clean(buf);
}

// Rewrites a drive prefix as a directory: "C:\a" becomes "/C_/a" and "/c:/x" becomes "/c_/x".
char *path_drive_to_unix(char *path, size_t size) {
  if (path == NULL) return path;
  str_trim(path);
  replace_chr(path, '\\', '/');
  squeeze(path, '/');
  if (path[0] == '/' && path[1] && path[2] == ':') {
    path[2] = '_';
  } else if (path[0] && path[1] == ':') {
    size_t n = strlen(path);
    // The result is one byte longer: "C:/a" has 4 characters and needs 6 bytes with the new slash
    // and the terminator. Without that room the colon form is kept.
    if (n + 2 <= size) {
      memmove(path + 1, path, n + 1);
      path[0] = '/';
      path[2] = '_';
    }
  }
  return path;
}

char *path_drive_to_unix_copy(const char *path, char *buf, size_t size) {
  if (str_safecopy(buf, size, path ? path : "") != 0) buf[0] = 0;
  return path_drive_to_unix(buf, size);
}

char *path_merge_sep(char *path, char sep) {
  if (path == NULL) return path;
  replace_chr(path, sep == '/' ? '\\' : '/', sep);
  squeeze(path, sep);
  return path;
}

char *path_merge_slash(char *path) { return path_merge_sep(path, '/'); }

// Converts and squeezes in one pass, so the converted character is what gets compared with the
// last one written. A leading pair of separators is reduced to one as well.
wchar_t *wpath_merge_backslash(wchar_t *text) {
  if (text == NULL) return text;
  wchar_t *w = text;
  for (const wchar_t *r = text; *r; r++) {
    wchar_t c = *r == L'/' ? L'\\' : *r;
    if (!(c == L'\\' && w > text && w[-1] == L'\\')) *w++ = c;
  }
  *w = 0;
  return text;
}

// Removes the separator along with the name: "a/b" gives "a" and "/b" gives "". A path without a
// separator is left whole, whereas path_get_dir keeps the separator and empties such a path.
char *path_cut_name(char *path) {
  if (path == NULL) return path;
  char *s = (char *)last_sep(path);
  if (s) *s = 0;
  return path;
}

char *path_get_dir(char *path) {
  if (path == NULL) return path;
  char *s = (char *)last_sep(path);
  if (s) s[1] = 0;
  else path[0] = 0;
  return path;
}

const char *path_get_dir_static(const char *path) {
  // One buffer serves all callers, so a result lasts until the next call and must not be shared
  // between threads.
  static char buf[kWork];
  work_copy(buf, path);
  return path_get_dir(buf);
}

char *path_del_ext(char *path) {
  if (path == NULL) return path;
  // The dot is looked for in the last component, so "a.b/c" is unchanged. Just the last extension
  // goes: "x.tar.gz" becomes "x.tar".
  const char *name = path_get_name(path);
  char *dot = strrchr((char *)name, '.');
  if (dot) *dot = 0;
  return path;
}

char *path_del_sep_tail(char *path) {
  if (path == NULL) return path;
  size_t n = strlen(path);
  // The length test keeps a lone "/" intact. One separator is removed, so "a//" becomes "a/".
  if (n > 1 && is_sep(path[n - 1])) path[n - 1] = 0;
  return path;
}

char *path_add_sep_not_exist_tail2(char *path, size_t size, char sep) {
  if (path == NULL) return path;
  size_t n = strlen(path);
  if (n && is_sep(path[n - 1])) return path;
  if (n + 2 > size) return path;  // no room: left as it is
  path[n] = sep;
  path[n + 1] = 0;
  return path;
}

char *path_add_sep_not_exist_tail(char *path, size_t size) { return path_add_sep_not_exist_tail2(path, size, '/'); }

// Ensures one separator at the join: "a/" and "/b" give "a/b". An empty path counts as lacking a
// separator and gives "/b", and a null name leaves "a/".
char *path_cat(char *path, size_t size, const char *name) {
  if (path == NULL || size == 0) return path;
  size_t n = strlen(path);
  if (n == 0 || !is_sep(path[n - 1])) {
    if (str_safecat_chr(path, size, '/') != 0) {
      path[0] = 0;
      return path;
    }
  }
  if (name) {
    if (is_sep(name[0])) name++;
    if (str_safecat(path, size, name) != 0) path[0] = 0;
  }
  return path;
}

// dir is copied into buf before name is read, so name must not point into buf.
char *path_join(char *buf, size_t size, const char *dir, const char *name) {
  if (buf == NULL || size == 0) return buf;
  if (str_safecopy(buf, size, dir ? dir : "") != 0) {
    buf[0] = 0;
    return buf;
  }
  return path_cat(buf, size, name);
}

char *path_quote(char *path, size_t size) {
  // Paths without a blank, tab or semicolon are left unquoted.
  if (path == NULL || strpbrk(path, " \t;") == NULL) return path;
  // Quoting reads path while producing a longer text, so the result is built apart and then copied
  // back if it fits.
  char tmp[8192];
  str_quote_dq(path, tmp, sizeof tmp);
  if (str_safecopy(path, size, tmp) != 0) path[0] = 0;
  return path;
}

char *path_quote_buf(const char *path, char *buf, size_t size) {
  if (str_safecopy(buf, size, path ? path : "") != 0) {
    buf[0] = 0;
    return buf;
  }
  return path_quote(buf, size);
}

char *path_build_unescape_name(char *buf, size_t size, const char *dir, const char *escaped_name) {
  if (buf == NULL || size == 0) return buf;
  if (str_safecopy(buf, size, dir ? dir : "") != 0) {
    buf[0] = 0;
    return buf;
  }
  // Having no name is not an error here and returns dir alone, whereas a name that unescapes to
  // nothing empties the buffer.
  if (escaped_name == NULL || escaped_name[0] == 0) return buf;
  size_t n = strlen(buf);
  if (n == 0 || !is_sep(buf[n - 1])) {
    if (str_safecat_chr(buf, size, '/') != 0) {
      buf[0] = 0;
      return buf;
    }
  }
  char name[kWork];
  size_t len = 0;
  str_unescape_cstr_buf(escaped_name, name, sizeof name, &len);
  if (name[0] == 0) {
    buf[0] = 0;
    return buf;
  }
  const char *rest = is_sep(name[0]) ? name + 1 : name;
  // The length can be tested only after unescaping, as escapes change it. Checking before the
  // append lets the message still show the directory.
  if (strlen(buf) + 1 + strlen(rest) + 1 > size) {
    PAL_LOG(LOG2_ERR, "path=[%s] escape_name=[%s] error: too long!!", buf, escaped_name);
    pl_dump_stack();
    buf[0] = 0;
    return buf;
  }
  str_safecat(buf, size, rest);
  return buf;
}

// buf must hold at least kWork bytes, as no size is passed. The guid replaces the extension with
// no separator between: "a/b.txt" becomes "a/b" followed by the guid.
char *path_build_guid_name(const char *path, char *buf) {
  char guid[PL_GUID_MAX_STR];
  if (str_safecopy(buf, kWork, path ? path : "") != 0) buf[0] = 0;
  path_del_ext(buf);
  guid_get_str(guid, sizeof guid);
  if (str_safecat(buf, kWork, guid) != 0) buf[0] = 0;
  return buf;
}

// Besides a leading separator, a drive letter with a colon is enough, even without a slash after
// it, and so is "://" anywhere in the text, so URLs count as absolute.
bool path_is_absolute(const char *path) {
  chk_assert(path, false);
  if (is_sep(path[0])) return true;
  if (is_letter(path[0]) && path[1] == ':') return true;
  return strstr(path, "://") != NULL || strstr(path, ":\\") != NULL;
}

bool path_is_drive(const char *path) {
  if (path == NULL) return false;
  return (path[0] && path[1] == ':') || path[0] == '\\';
}

bool path_is_root_only(const char *path) {
  if (path == NULL) return false;
  char buf[kWork];
  work_copy(buf, path);
  // Separators are unified first so that "/" and "//" match the backslash forms in the list.
  replace_chr(buf, '/', '\\');
  for (const char *r : {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"})
    if (strcmp(buf, r) == 0) return true;
  return false;
}

bool path_is_sep_tail(const char *path) {
  size_t n = path ? strlen(path) : 0;
  return n && is_sep(path[n - 1]);
}

bool path_is_sep_head(const char *path) { return path && is_sep(path[0]); }

bool path_has_no_sep(const char *path) { return path && !strpbrk(path, "/\\"); }

int path_count_sep(const char *path) {
  if (path == NULL) return 0;
  char buf[kWork];
  work_copy(buf, path);
  replace_chr(buf, '\\', '/');
  int n = 0;
  for (const char *p = buf; *p; p++) n += *p == '/';
  return n;
}

// Returns a pointer into path, not a copy, so it lives as long as path does. "a/" gives an empty
// name.
const char *path_get_name(const char *path) {
  if (path == NULL) return path;
  const char *s = last_sep(path);
  return s ? s + 1 : path;
}

// Cuts the names first and then cleans what is left, so "a/x" and "a//y" match. The comparison is
// of text: links and ".." are not resolved, and two names without a directory count as the same.
bool path_is_same_dir(const char *a, const char *b) {
  char x[kWork], y[kWork];
  work_copy(x, a);
  work_copy(y, b);
  path_clean(path_get_dir(x));
  path_clean(path_get_dir(y));
  return strcmp(x, y) == 0;
}

int path_cmp(const char *a, const char *b) {
  char x[kWork], y[kWork];
  work_copy(x, a);
  work_copy(y, b);
  return strcmp(path_clean(x), path_clean(y));
}

int path_icmp(const char *a, const char *b) {
  char x[kWork], y[kWork];
  work_copy(x, a);
  work_copy(y, b);
  return strcasecmp(path_clean(x), path_clean(y));
}

// With a null buf, realpath allocates the result and the caller must free it; otherwise buf needs
// PATH_MAX bytes. The path has to exist.
char *path_realpath(const char *path, char *buf) { return path ? realpath(path, buf) : NULL; }

char *path_expand_home(const char *path, char *buf, size_t size) {
  if (buf == NULL || size == 0) return buf;
  const char *home = getenv("HOME");
  // Declared out here because home may point into it until the final print.
  char pwbuf[4096];
  struct passwd pw, *res = NULL;
  if (home == NULL || home[0] == 0) {
    if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &res) == 0 && res && res->pw_dir) home = res->pw_dir;
    else home = "";
  }
  // Drops the first character without checking it, so the caller must have seen the "~". With a
  // home of "/home/u", "~/a" becomes "/home/u/a".
  const char *rest = path && path[0] ? path + 1 : "";
  if (str_sprintf_s(buf, size, "%s%s", home, rest) >= (int)size) buf[0] = 0;
  return buf;
}

// Picks the starting point, then normalizes. A null path returns out as an empty text, while a
// path that cannot be resolved returns NULL. base may be null, in which case the working directory
// is used.
char *path_get_full_imp(bool unix_form, const char *path, const char *base, char *out, size_t size) {
  if (out == NULL || size == 0) return out;
  out[0] = 0;
  if (path == NULL) return out;
  // A path, base or working directory too long for the work buffer is a
  // failure (NULL, out empty): cut to nothing it would resolve to "./" or,
  // joined, to a name under "/".
  char work[kWork];
  if (path_is_absolute(path)) {
    work_copy(work, path);
  } else if (path[0] == '~') {
    path_expand_home(path, work, sizeof work);
  } else {
    char cwd[kWork];
    if (base == NULL && getcwd(cwd, sizeof cwd) == NULL) return NULL;
    path_join(work, sizeof work, base ? base : cwd, path);
  }
  if (work[0] == 0 && path[0] != 0) return NULL;
  if (unix_form) {
    path_drive_to_unix(work, sizeof work);
    return path_resolve_dots(out, size, work) ? out : (out[0] = 0, nullptr);
  }
  path_clean(work);
  // The drive is written separately and kept from the resolver, so ".." cannot remove it:
  // "C:\a\..\b" gives "C:/b".
  if (is_letter(work[0]) && work[1] == ':') {
    if (size < 3) return NULL;
    out[0] = work[0];
    out[1] = ':';
    if (path_resolve_dots(out + 2, size - 2, work + 2) == NULL) {
      out[0] = 0;
      return NULL;
    }
    return out;
  }
  return path_resolve_dots(out, size, work) ? out : (out[0] = 0, nullptr);
}

char *path_get_full(const char *path, const char *base, char *out, size_t size) {
  return path_get_full_imp(false, path, base, out, size);
}

char *path_get_full_unix(const char *path, const char *base, char *out, size_t size) {
  return path_get_full_imp(true, path, base, out, size);
}

// Copies components one at a time and steps back on "..". In "a/b/../c" the starts are 0 and 2;
// ".." returns the length to 2 and c is written there, giving "a/c". On running out of room it
// returns NULL with partial text in out, which path_get_full_imp clears.
char *path_resolve_dots(char *out, size_t size, const char *path) {
  if (out == NULL || size < 3 || path == NULL) {
    if (out && size) out[0] = 0;
    return NULL;
  }
  size_t len = 0;  // bytes written
  // Starts of the components written, to remove them again for "..".
  size_t starts[kWork];
  size_t nstart = 0;
  const char *p = path;
  bool absolute = *p == '/';
  if (absolute) out[len++] = '/';
  while (*p) {
    while (*p == '/') p++;
    if (*p == 0) break;
    const char *e = p;
    while (*e && *e != '/') e++;
    size_t n = (size_t)(e - p);
    // A separator is written only if the input had one after the component, so "a/b/" keeps its
    // final slash and "a/b" gains none.
    bool slash = *e == '/';
    if (n == 1 && p[0] == '.') {
      // dropped
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (nstart) {
        len = starts[--nstart];
      } else if (!absolute) {
        if (len + 3 >= size) {
          out[len] = 0;
          return NULL;
        }
        // A leading "../" of a relative path is never removed again.
        memcpy(out + len, "../", 3);
        len += 3;
      }
    } else {
      // Using >= leaves one byte for the terminator.
      if (nstart >= sizeof starts / sizeof starts[0] || nstart >= size - 1 || len + n + (slash ? 1 : 0) >= size) {
        out[len] = 0;
        return NULL;
      }
      starts[nstart++] = len;
      memcpy(out + len, p, n);
      len += n;
      if (slash) out[len++] = '/';
    }
    p = e;
  }
  // Everything cancelled out, as in "a/..". An absolute path cannot get here, because its root
  // slash lies before the first recorded start. The size test at the top guarantees the 3 bytes.
  if (len == 0) {
    memcpy(out, "./", 3);
    return out;
  }
  out[len] = 0;
  return out;
}
