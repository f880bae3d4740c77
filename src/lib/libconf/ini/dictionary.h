// The INI back end's table: entries keyed by "section" (value NULL) or
// "section<TAB>key", each with the comment lines that stood before it.
#pragma once

#include <stdint.h>
#include <stdio.h>

#define DICT_MIN_SIZE 128
#define DICT_KEY_MAX 1024  // lookup keys are cut to this length
#define DICT_KEY_TOO_LONG -3  // dict_set: the key is longer than DICT_KEY_MAX

struct dictionary {
  int n;           // entries in use
  int size;        // slots
  char **val;      // NULL for a section entry
  char **key;      // NULL marks a free slot
  char **comment;  // lines before the entry, each ending in "\n"
  uint32_t *hash;
  char *tail_comment;  // after the last entry
};

uint32_t dictionary_hash(const char *key);
dictionary *dictionary_new(int size);
void dictionary_del(dictionary *d);
// Slot of the key, or -1.
int dictionary_find(const dictionary *d, const char *key);
const char *dictionary_get(const dictionary *d, const char *key, const char *def);
// A new key takes the comment; an existing one keeps its own. 0 or -1.
int dict_set(dictionary *d, const char *key, const char *val, const char *comment);
void dictionary_unset(dictionary *d, const char *key);
// The section entry and its keys; 0, or -2 when nothing matched.
int dict_del_section(dictionary *d, const char *sec);
// 0, -1 when the new name exists, -2 when nothing had the old name.
int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name);
void dict_dump(const dictionary *d, FILE *out);
