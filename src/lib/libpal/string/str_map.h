// A small array map from string keys to string values.
#pragma once
#include <cstdint>

enum str_map_flag : uint32_t {
  STR_MAP_KEY_INLINE = 0x1,   // the key text is stored in the entry
  STR_MAP_KEY_REF = 0x8,      // the entry points at the caller's key (default)
  STR_MAP_SORTED = 0x80,      // entries sorted by key, binary search
  STR_MAP_VAL_INLINE = 0x100, // the value text is stored in the entry
  STR_MAP_VAL_OWNED = 0x200,  // value pointers are freed on replace and remove
};

struct str_map {
  void **entries;
  uint32_t count;
  uint32_t capacity;  // may be preset before str_map_init
  uint32_t flags;
};

int str_map_init(str_map *map, uint32_t flags);
str_map *str_map_new(uint32_t flags);
int str_map_add(str_map *map, const char *key, const char *value);
int str_map_set(str_map *map, const char *key, const char *value);
int str_map_index(const str_map *map, const char *key);
const char *str_map_get(const str_map *map, const char *key);
const char *str_map_key_at(const str_map *map, uint32_t i);
const char *str_map_value_at(const str_map *map, uint32_t i);
int str_map_del(str_map *map, const char *key);
void str_map_sort(str_map *map);
void str_map_clear(str_map *map);
void str_map_exit(str_map *map);
void str_map_free(str_map *map);
