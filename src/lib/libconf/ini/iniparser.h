// INI syntax: reading lines into a dictionary, access by joined key
// ("section<TAB>key"), and writing the INI form back.
#pragma once

#include <stdio.h>

#include "libconf/ini/dictionary.h"

struct VFILE;
struct str_vector;

#define INI_LINE_MAX 1023  // characters of a line, line end not counted

typedef int (*ini_error_fn)(const char *fmt, ...);
// NULL restores the default, which prints to stderr.
void ini_set_error_callback(ini_error_fn fn);

dictionary *iniparser_load_all(VFILE *in);
dictionary *ini_load_file(const char *name);
dictionary *ini_load_str(const char *text);

const char *ini_dict_get(const dictionary *d, const char *key, const char *def);
int ini_dict_get_int(const dictionary *d, const char *key, int def);
double ini_dict_get_double(const dictionary *d, const char *key, double def);
int ini_dict_get_bool(const dictionary *d, const char *key, int def);
int ini_dict_has(const dictionary *d, const char *key);
int ini_dict_set(dictionary *d, const char *key, const char *val);
void ini_dict_unset(dictionary *d, const char *key);
int ini_dict_del_section(dictionary *d, const char *sec);
int ini_dict_rename_section(dictionary *d, const char *old_name, const char *new_name);
int ini_dict_nsec(const dictionary *d);
// Name of the n-th section in slot order, or NULL.
const char *ini_dict_secname(const dictionary *d, int n);
int ini_dict_sec_nkeys(const dictionary *d, const char *sec);
// Key names of a section in slot order, pushed into keys (an owning vector).
int ini_dict_sec_keys(const dictionary *d, const char *sec, str_vector *keys);

// The INI form. strict: refuse (-1, logged) names and values that would not
// read back unchanged (line breaks, a value needing both quote kinds). 0 or -1.
int ini_dict_dump_ini(const dictionary *d, FILE *out, int strict);
void ini_dict_dump_section(const dictionary *d, const char *sec, FILE *out);
void ini_dict_dump(const dictionary *d, FILE *out);
