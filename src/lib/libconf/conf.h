// Configuration store: one handle over a back end chosen by the file name,
// values addressed by section and key, typed getters with defaults, list
// sections with numbered keys, and whole-file operations.
#pragma once

#include <stdint.h>

// Declares the interface between callers that read and write settings and the back ends that store
// them. A caller loads a handle, uses it with section and key names, saves if the changes are to
// last, and closes it. Each handle pairs a back end's private record with its function table, and
// the calls dispatch through that table.
struct str_vector;
struct str_map;

// Stands for "no such key" when passed as a default; it is compared by its text, not its address.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"
// A further registration beyond this many distinct back ends returns -1.
#define CONF_OPS_MAX 4

// A back end. Handles are the back end's own records.
struct conf_ops {
  int type;  // 0 = INI
  int (*probe)(const char *name);  // 0 when the back end takes the name
  // A null result means failure; nonzero create asks for a missing file to be made.
  void *(*load)(const char *name, int create);
  // May be null in a back end that cannot parse text; conf_load_str checks for that.
  void *(*load_str)(const char *text);
  void (*free)(void *h);
  // Returns def itself when the key is missing, which the typed getters rely on to recognise the
  // marker.
  const char *(*get)(void *h, const char *section, const char *key, const char *def);
  // Must return 0 on success and a negative number on failure: list writing tests for below 0,
  // merging for exactly 0.
  int (*set)(void *h, const char *section, const char *key, const char *value);
  str_vector *(*sections)(void *h);
  // The caller frees the returned vector.
  str_vector *(*keys)(void *h, const char *section);
  int (*del_section)(void *h, const char *section);
  int (*del_key)(void *h, const char *section, const char *key);
  int (*rename_section)(void *h, const char *old_name, const char *new_name);
  int (*rename_key)(void *h, const char *section, const char *old_name, const char *new_name);
  int (*dump)(void *h);
  int (*save)(void *h);
};

struct conf_handle {
  // Owned by the handle and released through ops->free in conf_close.
  void *h;
  // Shared by all handles of the back end and not freed with them, so the table must outlive them.
  conf_ops *ops;
};

int conf_ops_register(conf_ops *ops);

conf_handle *conf_load(const char *name);
conf_handle *conf_create_load(const char *name);
conf_handle *conf_load_imp(const char *name, int create);
conf_handle *conf_load_str(const char *text, int type);
int conf_close(conf_handle *c);

const char *conf_get_str(conf_handle *c, const char *section, const char *key, const char *def);
int conf_set_str(conf_handle *c, const char *section, const char *key, const char *value);
str_vector *conf_get_sections(conf_handle *c);
str_vector *conf_get_keys(conf_handle *c, const char *section);
int conf_del_section(conf_handle *c, const char *section);
int conf_del_key(conf_handle *c, const char *section, const char *key);
int conf_rename_section(conf_handle *c, const char *old_name, const char *new_name);
int conf_rename_key(conf_handle *c, const char *section, const char *old_name, const char *new_name);
int conf_dump(conf_handle *c);
int conf_save(conf_handle *c);

str_vector *conf_get_sections_match(conf_handle *c, const char *pattern);
int conf_get_int(conf_handle *c, const char *section, const char *key, int def);
int conf_get_int_path(conf_handle *c, const char *path, int def);
uint64_t conf_get_size(conf_handle *c, const char *section, const char *key, uint64_t def);
uint64_t conf_get_size_path(conf_handle *c, const char *path, uint64_t def);
const char *conf_get_str_path(conf_handle *c, const char *path, const char *def);
int conf_set_int(conf_handle *c, const char *section, const char *key, int n);
int conf_set_int_path(conf_handle *c, const char *path, int n);
int conf_set_str_path(conf_handle *c, const char *path, const char *value);
bool conf_has_section(conf_handle *c, const char *name);
bool conf_has_key(conf_handle *c, const char *section, const char *key);
str_map *conf_get_section_map(conf_handle *c, const char *section);

str_vector *conf_get_list(conf_handle *c, const char *section);
int conf_list_add(conf_handle *c, const char *section, const char *value);
int conf_list_del(conf_handle *c, const char *section, const char *value);
int conf_list_clear(conf_handle *c, const char *section);

char *conf_file_get_str(const char *file, const char *path, const char *def, char *buf, int size);
int conf_file_get_int(const char *file, const char *path, int def);
int conf_merge(const char *first, const char *second);
