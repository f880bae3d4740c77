// Configuration store.
#include "libconf/conf.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "libconf/ini/ini_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"

namespace {

// Gives callers one interface to configuration files whatever their format, by forwarding each
// basic operation to a table of functions picked at load time. Loading registers the INI back end
// if needed, asks the registered back ends in slot order whether they take the name, and wraps the
// chosen one's record in a handle. Typed getters, path forms, numbered lists and merging are all
// built on the basic get, set and delete calls. Changes stay in the loaded record until conf_save;
// conf_close does not save.
conf_ops *g_ops[CONF_OPS_MAX];
// Held while a slot is searched and filled, so two registrations cannot take the same one.
std::mutex g_ops_mutex;
std::once_flag g_ini_once;

// Runs at each load but registers once. A back end registered before the first load gets an
// earlier slot and is asked first.
void register_ini() {
  std::call_once(g_ini_once, [] { conf_ops_register(ini_conf_ops()); });
}

// Getters pass the marker text as the default, which tells a missing key from one stored with an
// empty value.
bool absent(const char *v) { return v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0; }

// Section before the first TAB, else before the first ':'; the key after it.
bool split_path(const char *path, char *section, size_t size, const char **key) {
  if (!path) return false;
  // TAB wins so that a section name may contain colons: "a:b<TAB>c" gives section "a:b" and key
  // "c", while "a:b" alone gives "a" and "b".
  const char *sep = strchr(path, '\t');
  if (!sep) sep = strchr(path, ':');
  if (!sep) return false;
  size_t n = (size_t)(sep - path);
  // A section longer than the buffer is cut to leave room for the terminator. The key is not
  // copied: it points into path and lives as long as that does.
  if (n >= size) n = size - 1;
  memcpy(section, path, n);
  section[n] = 0;
  *key = sep + 1;
  return true;
}

// Takes over h: if the handle cannot be allocated, the back end frees its record here and the
// caller has nothing to release.
conf_handle *wrap(conf_ops *ops, void *h) {
  if (!h) return nullptr;
  conf_handle *c = (conf_handle *)os_zalloc(sizeof(conf_handle));
  if (!c) {
    ops->free(h);
    return nullptr;
  }
  c->h = h;
  c->ops = ops;
  return c;
}

// Values of the digit-only keys, in stored key order.
str_vector *list_values(conf_handle *c, const char *section, str_vector **keys_out) {
  str_vector *keys = conf_get_keys(c, section);
  if (!keys) return nullptr;
  str_vector *vals = str_vector_new(STR_VEC_OWN);
  if (!vals) {
    str_vector_free(keys);
    return nullptr;
  }
  for (uint32_t i = 0; i < keys->top; i++) {
    const char *k = keys->items[i];
    // Other keys may share the section and are passed over: with keys "0", "name" and "7" the list
    // has two values.
    if (!k[0] || !str_is_digits(k)) continue;
    const char *v = conf_get_str(c, section, k, "");
    if (str_vector_push_back(vals, v) < 0) {
      str_vector_free(vals);
      str_vector_free(keys);
      return nullptr;
    }
  }
  // The caller gets the full key list, not just the numbered keys, and must free it. It is set on
  // success alone.
  if (keys_out) *keys_out = keys;
  else str_vector_free(keys);
  return vals;
}

// Walks a key list taken beforehand, so deleting entries does not disturb the loop.
int clear_digit_keys(conf_handle *c, const char *section, str_vector *keys) {
  for (uint32_t i = 0; i < keys->top; i++)
    if (keys->items[i][0] && str_is_digits(keys->items[i])) conf_del_key(c, section, keys->items[i]);
  return 0;
}

// Numbers the values afresh from 0 and stops at the first that cannot be stored.
int write_list(conf_handle *c, const char *section, str_vector *vals) {
  char k[32];
  for (uint32_t i = 0; i < vals->top; i++) {
    snprintf(k, sizeof k, "%u", i);
    if (conf_set_str(c, section, k, vals->items[i]) < 0) return -1;
  }
  return 0;
}

}  // namespace

// Returns the slot. Slots fill from the front and are not emptied, so a repeated registration
// meets its own entry before a free slot. With the table full the result is -1.
int conf_ops_register(conf_ops *ops) {
  if (!ops) return -1;
  std::lock_guard<std::mutex> lk(g_ops_mutex);
  for (int i = 0; i < CONF_OPS_MAX; i++) {
    if (g_ops[i] == ops) return i;
    if (!g_ops[i]) {
      g_ops[i] = ops;
      return i;
    }
  }
  return -1;
}

conf_handle *conf_load(const char *name) { return conf_load_imp(name, 0); }
conf_handle *conf_create_load(const char *name) { return conf_load_imp(name, 1); }

conf_handle *conf_load_imp(const char *name, int create) {
  chk_assert(name != NULL, nullptr);
  register_ini();
  for (int i = 0; i < CONF_OPS_MAX; i++) {
    conf_ops *ops = g_ops[i];
    // The first back end to accept the name decides: if its load then fails, the others are not
    // tried.
    if (!ops || !ops->probe || ops->probe(name) != 0) continue;
    return wrap(ops, ops->load(name, create));
  }
  return nullptr;
}

conf_handle *conf_load_str(const char *text, int type) {
  register_ini();
  if (!text) return nullptr;
  for (int i = 0; i < CONF_OPS_MAX; i++) {
    conf_ops *ops = g_ops[i];
    // Chosen by type because text has no file name to probe; a back end without load_str gives
    // null.
    if (ops && ops->type == type) return ops->load_str ? wrap(ops, ops->load_str(text)) : nullptr;
  }
  return nullptr;
}

int conf_close(conf_handle *c) {
  if (!c) return 0;
  c->ops->free(c->h);
  os_free(c);
  return 0;
}

// With the INI back end the result points into its table, so copy it before changing or deleting
// the key or closing the handle.
const char *conf_get_str(conf_handle *c, const char *section, const char *key, const char *def) {
  return c ? c->ops->get(c->h, section, key, def) : def;
}
int conf_set_str(conf_handle *c, const char *section, const char *key, const char *value) {
  return c ? c->ops->set(c->h, section, key, value) : -1;
}
str_vector *conf_get_sections(conf_handle *c) { return c ? c->ops->sections(c->h) : nullptr; }
str_vector *conf_get_keys(conf_handle *c, const char *section) { return c ? c->ops->keys(c->h, section) : nullptr; }
int conf_del_section(conf_handle *c, const char *section) { return c ? c->ops->del_section(c->h, section) : -1; }
int conf_del_key(conf_handle *c, const char *section, const char *key) {
  return c ? c->ops->del_key(c->h, section, key) : -1;
}
int conf_rename_section(conf_handle *c, const char *o, const char *n) {
  return c ? c->ops->rename_section(c->h, o, n) : -1;
}
int conf_rename_key(conf_handle *c, const char *section, const char *o, const char *n) {
  return c ? c->ops->rename_key(c->h, section, o, n) : -1;
}
int conf_dump(conf_handle *c) { return c ? c->ops->dump(c->h) : -1; }
int conf_save(conf_handle *c) { return c ? c->ops->save(c->h) : -1; }

// Filters the list in place, keeping its order; a null pattern keeps everything.
str_vector *conf_get_sections_match(conf_handle *c, const char *pattern) {
  str_vector *v = conf_get_sections(c);
  if (!v || !pattern) return v;
  uint32_t w = 0;
  for (uint32_t i = 0; i < v->top; i++) {
    // Matches move down over the gaps and rejects are freed. For a, b, c with b rejected, w ends
    // at 2 and slot 2 still repeats c.
    if (pl_glob_list_match(v->items[i], pattern)) v->items[w++] = v->items[i];
    else os_free(v->items[i]);
  }
  // Clears the leftover pointers, which were either moved down or freed already.
  for (uint32_t i = w; i < v->top; i++) v->items[i] = nullptr;
  v->top = w;
  return v;
}

// The default covers a missing key or a null handle; an empty stored value still goes to str_atoi.
int conf_get_int(conf_handle *c, const char *section, const char *key, int def) {
  const char *v = conf_get_str(c, section, key, CONF_NOT_EXIST_VAL);
  return absent(v) ? def : str_atoi(v);
}

int conf_get_int_path(conf_handle *c, const char *path, int def) {
  char sec[8192];
  const char *key;
  return split_path(path, sec, sizeof sec, &key) ? conf_get_int(c, sec, key, def) : def;
}

uint64_t conf_get_size(conf_handle *c, const char *section, const char *key, uint64_t def) {
  const char *v = conf_get_str(c, section, key, CONF_NOT_EXIST_VAL);
  return absent(v) ? def : str_atosize(v);
}

uint64_t conf_get_size_path(conf_handle *c, const char *path, uint64_t def) {
  char sec[8192];
  const char *key;
  return split_path(path, sec, sizeof sec, &key) ? conf_get_size(c, sec, key, def) : def;
}

const char *conf_get_str_path(conf_handle *c, const char *path, const char *def) {
  char sec[8192];
  const char *key;
  return split_path(path, sec, sizeof sec, &key) ? conf_get_str(c, sec, key, def) : def;
}

int conf_set_int(conf_handle *c, const char *section, const char *key, int n) {
  char v[32];
  snprintf(v, sizeof v, "%d", n);
  return conf_set_str(c, section, key, v);
}

int conf_set_int_path(conf_handle *c, const char *path, int n) {
  char sec[8192];
  const char *key;
  return split_path(path, sec, sizeof sec, &key) ? conf_set_int(c, sec, key, n) : -1;
}

int conf_set_str_path(conf_handle *c, const char *path, const char *value) {
  char sec[8192];
  const char *key;
  return split_path(path, sec, sizeof sec, &key) ? conf_set_str(c, sec, key, value) : -1;
}

bool conf_has_section(conf_handle *c, const char *name) {
  str_vector *v = conf_get_sections(c);
  bool found = v && name && str_vector_find(v, name) >= 0;
  str_vector_free(v);
  return found;
}

// A key with an empty value counts as present; a null handle hands back the marker and so gives
// false.
bool conf_has_key(conf_handle *c, const char *section, const char *key) {
  return !absent(conf_get_str(c, section, key, CONF_NOT_EXIST_VAL));
}

str_map *conf_get_section_map(conf_handle *c, const char *section) {
  str_vector *keys = conf_get_keys(c, section);
  if (!keys) return nullptr;
  str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
  // A failed insert sets m to null, which ends the loop and still lets the keys be freed in one
  // place.
  for (uint32_t i = 0; m && i < keys->top; i++)
    if (str_map_set(m, keys->items[i], conf_get_str(c, section, keys->items[i], "")) < 0) {
      str_map_free(m);
      m = nullptr;
    }
  str_vector_free(keys);
  return m;
}

str_vector *conf_get_list(conf_handle *c, const char *section) { return list_values(c, section, nullptr); }

// Adds a value unless it is already listed, in which case nothing is rewritten and the result is
// 0.
int conf_list_add(conf_handle *c, const char *section, const char *value) {
  if (!value) return -1;
  str_vector *keys = nullptr;
  str_vector *vals = list_values(c, section, &keys);
  if (!vals) return -1;
  int r = 0;
  if (str_vector_find(vals, value) < 0) {
    if (str_vector_push_back(vals, value) < 0) r = -1;
    if (r == 0) {
      // Old numbers go before new ones are written, or gaps would leave stale entries: 1=a, 5=b
      // plus c becomes 0=a, 1=b, 2=c with no 5 left.
      clear_digit_keys(c, section, keys);
      r = write_list(c, section, vals);
    }
  }
  str_vector_free(vals);
  str_vector_free(keys);
  return r;
}

int conf_list_del(conf_handle *c, const char *section, const char *value) {
  if (!value) return -1;
  str_vector *keys = nullptr;
  str_vector *vals = list_values(c, section, &keys);
  if (!vals) return -1;
  uint32_t before = vals->top;
  str_vector_remove(vals, value);
  int r = 0;
  // The count shows whether anything was removed; if so the rest closes up: 0=a, 1=b, 2=c without
  // b becomes 0=a, 1=c.
  if (vals->top != before) {
    clear_digit_keys(c, section, keys);
    r = write_list(c, section, vals);
  }
  str_vector_free(vals);
  str_vector_free(keys);
  return r;
}

// Removes the numbered keys and leaves the section and its other keys.
int conf_list_clear(conf_handle *c, const char *section) {
  str_vector *keys = conf_get_keys(c, section);
  if (!keys) return -1;
  clear_digit_keys(c, section, keys);
  str_vector_free(keys);
  return 0;
}

char *conf_file_get_str(const char *file, const char *path, const char *def, char *buf, int size) {
  if (!buf || size <= 0) return buf;
  conf_handle *c = file ? conf_load(file) : nullptr;
  const char *v = c ? conf_get_str_path(c, path, def) : def;
  // Copied before the close, because the value may belong to the handle. No value and no default
  // give an empty string.
  str_safecopy2(buf, (size_t)size, v ? v : "");
  conf_close(c);
  return buf;
}

int conf_file_get_int(const char *file, const char *path, int def) {
  conf_handle *c = file ? conf_load(file) : nullptr;
  int v = c ? conf_get_int_path(c, path, def) : def;
  conf_close(c);
  return v;
}

// Overwrites values in the first file with those of the second for keys both have. Keys found just
// in the second are not added: a=1, b=2 merged with b=3, c=4 gives a=1, b=3.
int conf_merge(const char *first, const char *second) {
  conf_handle *a = first ? conf_load(first) : nullptr;
  conf_handle *b = second ? conf_load(second) : nullptr;
  str_vector *secs = a && b ? conf_get_sections(a) : nullptr;
  if (!secs) {
    conf_close(a);
    conf_close(b);
    return -1;
  }
  int copied = 0;
  for (uint32_t i = 0; i < secs->top; i++) {
    str_vector *keys = conf_get_keys(a, secs->items[i]);
    for (uint32_t j = 0; keys && j < keys->top; j++) {
      const char *v = conf_get_str(b, secs->items[i], keys->items[j], CONF_NOT_EXIST_VAL);
      if (absent(v)) continue;
      if (conf_set_str(a, secs->items[i], keys->items[j], v) == 0) copied++;
    }
    str_vector_free(keys);
  }
  str_vector_free(secs);
  // The first file is rewritten when at least one value was set, even to the same text; the second
  // is only read.
  int r = copied ? conf_save(a) : 0;
  conf_close(a);
  conf_close(b);
  return r < 0 ? -1 : 0;
}
