// Key=value lists.
#include "libpal/string/str_kv.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "libpal/env/pl_env.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_safe.h"

namespace {

// Reads and edits lists of key=value items held in plain strings, and picks fields, tokens and
// substrings out of text. Lookups share one walker that copies each item to a heap buffer of this
// size, splits and trims it, and hands key and value to a callback that may stop the walk. Setting
// a key instead rebuilds the list aside and copies it back only when it fits. Functions that
// return a new string leave it to the caller to free.
constexpr size_t kItem = 8192;

// Makes unique_ptr release through txt_free, the partner of the txt_malloc in alloc, on every
// return path.
struct FreeDel {
  void operator()(void *p) const { txt_free(p); }
};
using Buf = std::unique_ptr<char, FreeDel>;
Buf alloc(size_t n) { return Buf(static_cast<char *>(txt_malloc(n))); }

// Walks items; calls fn(key, value) for each item holding kvsep (both
// trimmed, in a writable buffer); stops when fn returns true.
template <class Fn>
bool kv_walk(const char *list, const char *set, char kvsep, Fn fn) {
  if (!list || !set) return false;
  Buf item = alloc(kItem);
  if (!item) return false;
  const char *p = list;
  for (;;) {
    const char *end = str_ctok(p, set, item.get(), kItem);
    if (!end) return false;
    char *it = item.get();
    // The first kvsep splits the item, so "a=b=c" has the key "a" and the value "b=c".
    char *eq = strchr(it, kvsep);
    if (*it && eq) {
      *eq = 0;
      char *key = str_trim(it);
      char *val = str_trim(eq + 1);
      // Both pointers lie in the item buffer, which the next item overwrites; fn must copy what it
      // wants to keep.
      if (fn(key, val)) return true;
    }
    // end is where the item stopped: at the NUL the list is done, at a separator the walk goes on
    // behind it.
    if (!*end) return false;
    p = end + 1;
  }
}

char *unquote_value(char *v) {
  size_t n = strlen(v);
  // Strips one matching outer pair. The length test keeps a single quote character from serving as
  // both its start and its end.
  if (n >= 2 && ((v[0] == '\'' && v[n - 1] == '\'') || (v[0] == '"' && v[n - 1] == '"') ||
                 (v[0] == '[' && v[n - 1] == ']'))) {
    memmove(v, v + 1, n - 2);
    v[n - 2] = 0;
  }
  return v;
}

}  // namespace

const char *str_kv_mode_name(int mode) {
  static const pl_idname names[] = {{STR_KV_SET_ALWAYS, "set_always"},
                                     {STR_KV_SET_NOT_EXIST, "set_not_exist"},
                                     {STR_KV_SET_EXIST, "set_exist"},
                                     {STR_KV_DEL_EXIST, "del_exist"}};
  // The count must follow the table when a mode is added.
  return pl_id2name(mode, names, 4);
}

int str_kv_get_sep(const char *list, const char *set, char kvsep, const char *key, char *out, size_t size) {
  if (!key || !out || size == 0) return -1;
  int rc = -1;
  kv_walk(list, set, kvsep, [&](char *k, char *v) {
    // The first item with the key decides, and case matters. If no item has it, out is left as it
    // was.
    if (strcmp(k, key) != 0) return false;
    size_t n = strlen(v);
    if (n + 1 > size) {
      // Values may be passwords: report the sizes only.
      TXT_ERR("key=[%s] buf_size=%u need_size=%u error: value does not fit\n", key, static_cast<unsigned>(size),
              static_cast<unsigned>(n + 1));
      txt_dump_stack();
      // A value too long leaves an empty out and still ends the walk, so a later item with the
      // same key is not taken instead.
      out[0] = 0;
      return true;
    }
    memcpy(out, v, n + 1);
    rc = 0;
    return true;
  });
  return rc;
}

int str_kv_get(const char *list, const char *set, const char *key, char *out, size_t size) {
  return str_kv_get_sep(list, set, '=', key, out, size);
}

int str_kv_get_line(const char *text, const char *key, char *out, size_t size) {
  return str_kv_get_sep(text, "\r\n", '=', key, out, size);
}

int str_kv_get_url_arg(const char *list, const char *key, char *out, size_t size) {
  Buf tmp = alloc(kItem);
  // The list is split before unescaping, so a "%26" inside a value does not act as the '&' between
  // items.
  if (!tmp || str_kv_get_sep(list, "&", '=', key, tmp.get(), kItem) < 0) return -1;
  return str_unescape_url_args(tmp.get(), out, size);
}

int str_kv_get_unquote(const char *list, const char *set, char kvsep, const char *key, char *out, size_t size) {
  if (str_kv_get_sep(list, set, kvsep, key, out, size) < 0) return -1;
  // The quotes are removed inside out, so out must have room for them: 'ab' needs 5 bytes although
  // the result uses 3.
  unquote_value(out);
  return 0;
}

int str_kv_get_unquote_line(const char *text, const char *key, char *out, size_t size) {
  return str_kv_get_unquote(text, "\n", '=', key, out, size);
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size) {
  Buf tmp = alloc(kItem);
  if (!tmp || !out || size == 0 || str_kv_get_sep(text, "\n", '=', key, tmp.get(), kItem) < 0) return -1;
  char *a = strchr(tmp.get(), '[');
  char *b = strrchr(tmp.get(), ']');
  // Takes the text from the first '[' to the last ']': "k=[a[b]c]" gives "a[b]c". A ']' that comes
  // before the '[' is refused, as the length below would wrap.
  if (!a || !b || b < a) return -1;
  size_t n = static_cast<size_t>(b - a - 1);
  if (n + 1 > size) return -1;
  memcpy(out, a + 1, n);
  out[n] = 0;
  return 0;
}

int str_kv_find_key(const char *list, const char *set, char kvsep, const char *value, char *key_out, size_t size) {
  if (!value || !key_out || size == 0) return -1;
  int rc = -1;
  kv_walk(list, set, kvsep, [&](char *k, char *v) {
    // The reverse lookup: the first item with exactly this value gives its key, and a key that
    // does not fit gives -1.
    if (strcmp(v, value) != 0) return false;
    rc = str_safecopy(key_out, size, k) == 0 ? 0 : -1;
    return true;
  });
  return rc;
}

int str_kv_set(char *list, size_t size, const char *sep, int mode, const char *key, const char *value) {
  if (!list || !sep || !*sep || !key || !*key || size == 0) return -1;
  if (mode < STR_KV_SET_ALWAYS || mode > STR_KV_DEL_EXIST) return -1;
  // Deleting ignores value, which may then be null; the checks below skip it for the same reason.
  if (mode != STR_KV_DEL_EXIST && !value) return -1;
  // A separator inside the key or value would split into extra items.
  if (strpbrk(key, sep) || strchr(key, '=') || (mode != STR_KV_DEL_EXIST && strpbrk(value, sep))) {
    TXT_ERR("key=[%s] error: key or value holds a separator of [%s]\n", key, sep);
    return -1;
  }
  str_vector vec;
  str_vector_init(&vec, STR_VEC_NO_EMPTY);
  if (str_split(list, sep, &vec) < 0) {
    str_vector_exit(&vec);
    return -1;
  }
  TxtOut out;
  size_t kl = strlen(key);
  bool matched = false;
  for (uint32_t i = 0; i < vec.top; i++) {
    const char *it = vec.items[i];
    // The '=' must follow the key at once, or "a" would also match "ab=1". The equal prefix proves
    // that it[kl] is still within the item.
    if (strncmp(it, key, kl) == 0 && it[kl] == '=') {
      matched = true;
      if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST) out.add(key).add("=").add(value).add(sep);
      else if (mode == STR_KV_SET_NOT_EXIST) out.add(it).add(sep);
      // In delete mode nothing was added above, which is what removes the item.
      continue;
    }
    out.add(it).add(sep);
  }
  str_vector_exit(&vec);
  if (!matched && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST))
    out.add(key).add("=").add(value).add(sep);
  if (out.failed) return -1;
  // Each item was added with a whole sep behind it, so the last one is cut: setting a to 9 in
  // "a=1,b=2" builds "a=9,b=2," and keeps 7 characters. With no items left the list becomes empty.
  if (out.len) out.len -= strlen(sep);
  if (out.len + 1 > size) {
    TXT_ERR("buf_size=%u need_size=%u key=[%s] error: list too long\n", static_cast<unsigned>(size),
            static_cast<unsigned>(out.len + 1), key);
    return -1;
  }
  // The first write to list; the failures above return before it, so the caller's text is still
  // whole then.
  memcpy(list, out.c_str(), out.len);
  list[out.len] = 0;
  return 0;
}

int str_kv_add_url_arg(char *list, size_t size, const char *key, const char *value) {
  if (!list || !key || !value || size == 0) return -1;
  char *esc = str_escape_url_args_dup(value);
  if (!esc) return -1;
  size_t len = strnlen(list, size);
  // Counts the '&' (only after existing text), key, '=', escaped value and NUL: adding b=x to
  // "a=1" needs 3+1+1+1+1+1 = 8 bytes.
  size_t need = len + (len ? 1 : 0) + strlen(key) + 1 + strlen(esc) + 1;
  int rc = -1;
  if (need <= size) {
    strcat_printf(list, size, "%s%s=%s", len ? "&" : "", key, esc);
    rc = 0;
  } else {
    TXT_ERR("buf_size=%u need_size=%u key=[%s] error: list too long\n", static_cast<unsigned>(size),
            static_cast<unsigned>(need), key);
  }
  txt_free(esc);
  return rc;
}

char *str_get_field_n(const char *text, const char *set, int n, char *out, size_t size) {
  if (!text || !set || !out || size == 0 || n < 0) return nullptr;
  const char *p = text;
  // Each separator ends a field, so empty ones count: in "a,,b" field 1 is empty and field 2 is
  // "b". Fewer than n separators give nullptr.
  for (int i = 0; i < n; i++) {
    p += strcspn(p, set);
    if (!*p) return nullptr;
    p++;
  }
  size_t len = strcspn(p, set);
  if (len + 1 > size) return nullptr;
  memcpy(out, p, len);
  out[len] = 0;
  return out;
}

int str_get_key_and_val(const char *item, const char *set, char *key, size_t key_size, char *val, size_t val_size) {
  // Only fields 0 and 1 are used, so "k=v=w" split at '=' gives the value "v". key may already be
  // filled when the value fails.
  if (!str_get_field_n(item, set, 0, key, key_size)) return -1;
  if (!str_get_field_n(item, set, 1, val, val_size)) return -1;
  return 0;
}

char *str_tok_nth(char *text, const char *set, int n) {
  if (!text || !set || n < 0) return nullptr;
  char *save = nullptr;
  // strtok_r writes NULs into text and treats a run of separators as one, so token 1 of "a,,b" is
  // "b". The result points into text.
  char *tok = strtok_r(text, set, &save);
  for (int i = 0; tok && i < n; i++) tok = strtok_r(nullptr, set, &save);
  return tok;
}

char *str_tok_nth_dup(const char *text, const char *set, int n) {
  if (!text) return nullptr;
  char *copy = txt_strdup(text);
  if (!copy) return nullptr;
  char *tok = str_tok_nth(copy, set, n);
  // The token lies inside copy, so it is duplicated before copy is freed.
  char *out = tok ? txt_strdup(tok) : nullptr;
  txt_free(copy);
  return out;
}

char *str_lines_get_field(const char *text, const char *set, const char *name, int a, int b) {
  if (!text || !set || !name) return nullptr;
  char *copy = txt_strdup(text);
  if (!copy) return nullptr;
  char *out = nullptr;
  char *save = nullptr;
  for (char *line = strtok_r(copy, "\n", &save); line && !out; line = strtok_r(nullptr, "\n", &save)) {
    // Finding field a cuts up the line, so field b is taken from a second copy; a and b may then
    // come in either order. A line whose name matches but which lacks field b does not end the
    // search.
    char *la = txt_strdup(line);
    char *lb = txt_strdup(line);
    if (la && lb) {
      char *ta = str_tok_nth(la, set, a);
      if (ta && strcmp(ta, name) == 0) {
        char *tb = str_tok_nth(lb, set, b);
        if (tb) out = txt_strdup(str_trim(tb));
      }
    }
    txt_free(la);
    txt_free(lb);
  }
  txt_free(copy);
  return out;
}

char *str_lines_get_field_by_substr(const char *text, const char *substring, const char *set, int b) {
  if (!text || !substring || !set) return nullptr;
  char *copy = txt_strdup(text);
  if (!copy) return nullptr;
  char *out = nullptr;
  char *save = nullptr;
  for (char *line = strtok_r(copy, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    if (!strstr(line, substring)) continue;
    char *tb = str_tok_nth(line, set, b);
    if (tb) out = txt_strdup(str_trim(tb));
    // Only the first line with the substring counts, even when it has no token b.
    break;
  }
  txt_free(copy);
  return out;
}

// Returns 0 when found and -1 otherwise, so the result must not be used as a truth value. Items
// are trimmed before comparing, text is not.
int str_list_has(const char *list, const char *set, const char *text) {
  if (!list || !set || !text) return -1;
  Buf item = alloc(kItem);
  if (!item) return -1;
  for (const char *p = list;;) {
    const char *end = str_ctok(p, set, item.get(), kItem);
    if (!end) return -1;
    if (strcmp(str_trim(item.get()), text) == 0) return 0;
    if (!*end) return -1;
    p = end + 1;
  }
}

char *str_substr_buf(const char *text, size_t start, size_t length, char *buf, size_t size) {
  const char *srcstr = text;
  TXT_ASSERT(length > 0);
  TXT_ASSERT(srcstr != NULL);
  if (!buf || size == 0) return buf;
  buf[0] = 0;
  size_t n = strlen(text);
  if (start >= n) return buf;
  // Limited by the text left, by length and by the buffer: start 4 and length 5 in "abcdef" give
  // "ef". A start at or past the end leaves an empty string.
  size_t k = n - start < length ? n - start : length;
  if (k > size - 1) k = size - 1;
  memcpy(buf, text + start, k);
  buf[k] = 0;
  return buf;
}

char *str_substr(const char *text, size_t start, size_t length) {
  const char *srcstr = text;
  TXT_ASSERT(length > 0);
  TXT_ASSERT(srcstr != NULL);
  size_t n = strlen(text);
  // A start at or past the end gives nullptr here, where the buffer form gives an empty string.
  if (start >= n) return nullptr;
  size_t k = n - start < length ? n - start : length;
  return txt_strndup(text + start, k);
}

char *str_get_sep_max_substr_buf(const char *text, char c, char *buf, size_t size) {
  size_t blen = size;
  TXT_ASSERT(blen >= 2);
  buf[0] = 0;
  if (!text) return buf;
  size_t n = strlen(text);
  if (n < size) {
    memcpy(buf, text, n + 1);
    return buf;
  }
  size_t k = size - 1;
  // Cuts before the last c among the first size - 1 characters: "a,b,c" with ',' and size 5 gives
  // "a,b". Without a c there, the text is cut at size - 1.
  for (size_t i = k; i > 0; i--) {
    if (text[i - 1] == c) {
      k = i - 1;
      break;
    }
  }
  memcpy(buf, text, k);
  buf[k] = 0;
  return buf;
}

int str_to_bool(const char *text) {
  char b[16];
  // All the words below fit in 16 bytes, so a text that does not copy is treated as empty, which
  // matches none and gives -1.
  if (!text || str_safecopy(b, sizeof b, text) != 0) b[0] = 0;
  str_tolower(b);
  static const char *yes[] = {"true", "t", "yes", "y", "on", "up", "running", "enabled", "available"};
  static const char *no[] = {"false", "f", "no", "n", "off", "down", "unused", "disabled", "unavailable"};
  for (const char *s : yes)
    if (strcmp(b, s) == 0) return 1;
  for (const char *s : no)
    if (strcmp(b, s) == 0) return 0;
  return -1;
}
