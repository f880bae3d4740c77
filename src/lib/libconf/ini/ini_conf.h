// The INI back end of the configuration store.
#pragma once

#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"

// Pairs a parsed dictionary with the path it belongs to, and declares the functions that work on
// the pair through an untyped handle. A load function hands out that handle, the calls that read,
// edit, dump or save take it as their first argument, and ini_conf_free ends its use.
struct ini_conf {
  char *path;  // NULL for a store loaded from text
  dictionary *dict;
};

int ini_conf_probe(const char *name);
void *ini_conf_load(const char *name, int create);
void *ini_conf_load_str(const char *text);
void ini_conf_free(void *h);
const char *ini_conf_get(void *h, const char *section, const char *key, const char *def);
int ini_conf_set(void *h, const char *section, const char *key, const char *value);
str_vector *ini_conf_sections(void *h);
str_vector *ini_conf_keys(void *h, const char *section);
int ini_conf_del_section(void *h, const char *section);
int ini_conf_del_key(void *h, const char *section, const char *key);
int ini_conf_rename_section(void *h, const char *old_name, const char *new_name);
int ini_conf_rename_key(void *h, const char *section, const char *old_name, const char *new_name);
int ini_conf_dump(void *h);
int ini_conf_save(void *h);
conf_ops *ini_conf_ops(void);
