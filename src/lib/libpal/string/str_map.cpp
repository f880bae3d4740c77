// String map: an array of entries, each holding key and value inline or by
// pointer as the flags say.
#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"
#include "libpal/string/str_text_priv.h"

namespace {

// Keeps a growable array of pointers to entries, each entry being one allocated block with a key
// part followed by a value part. Either part is the text itself or a pointer to it, as the map's
// flags say, so those flags must not change while entries exist. Additions append through grow and
// make_entry; lookups go through str_map_index, which scans in order or, once str_map_sort has set
// STR_MAP_SORTED, uses a binary search. After str_map_add on a sorted map the caller must sort
// again before looking up keys, while str_map_set does so itself.
uint32_t fix_flags(uint32_t f) { return (f & 0xF) ? f : (f | STR_MAP_KEY_REF); }

const char *key_of(const str_map *m, const void *e) {
  if (m->flags & STR_MAP_KEY_INLINE) return static_cast<const char *>(e);
  const char *k;
  memcpy(&k, e, sizeof k);
  return k;
}

// With inline keys the value offset differs per entry: key "ab" takes 3 bytes, so its value starts
// at offset 3. A pointer stored there may be unaligned, which is why pointers go in and out by
// memcpy.
size_t val_off(const str_map *m, const void *e) {
  return (m->flags & STR_MAP_KEY_INLINE) ? strlen(static_cast<const char *>(e)) + 1 : sizeof(char *);
}

const char *val_of(const str_map *m, const void *e) {
  const char *p = static_cast<const char *>(e) + val_off(m, e);
  if (m->flags & STR_MAP_VAL_INLINE) return p;
  const char *v;
  memcpy(&v, p, sizeof v);
  return v;
}

void *make_entry(const str_map *m, const char *key, const char *value) {
  size_t kl = (m->flags & STR_MAP_KEY_INLINE) ? strlen(key) + 1 : sizeof(char *);
  // A null value turns into an empty text in inline form; in pointer form the null itself is
  // stored and val_of gives it back.
  const char *v = value ? value : "";
  size_t vl = (m->flags & STR_MAP_VAL_INLINE) ? strlen(v) + 1 : sizeof(char *);
  auto *e = static_cast<char *>(txt_malloc(kl + vl));
  if (!e) return nullptr;
  if (m->flags & STR_MAP_KEY_INLINE) memcpy(e, key, kl);
  else memcpy(e, &key, sizeof key);
  if (m->flags & STR_MAP_VAL_INLINE) memcpy(e + kl, v, vl);
  else memcpy(e + kl, &value, sizeof value);
  return e;
}

void free_entry(const str_map *m, void *e) {
  if (!e) return;
  // The value pointer lives inside the entry, so it has to be read and freed before the entry is.
  if ((m->flags & STR_MAP_VAL_OWNED) && !(m->flags & STR_MAP_VAL_INLINE))
    txt_free(const_cast<char *>(val_of(m, e)));
  txt_free(e);
}

bool grow(str_map *m) {
  if (m->entries && m->count < m->capacity) return true;
  // Capacities run 16, 64, 256 and so on to 65536, then double.
  uint32_t cap = m->capacity == 0 ? 16 : (m->capacity < 64001 ? m->capacity * 4 : m->capacity * 2);
  // A preset capacity without an array is allocated at that size, not multiplied.
  if (!m->entries && m->capacity) cap = m->capacity;
  auto **e = static_cast<void **>(txt_realloc(m->entries, sizeof(void *) * cap));
  if (!e) return false;
  m->entries = e;
  m->capacity = cap;
  return true;
}

auto key_cmp(const str_map *m) {
  // Inline keys: each entry pointer is a char *; otherwise it points at one.
  return cmp_array_get_proc((m->flags & STR_MAP_KEY_INLINE) ? 1 : 8, nullptr, false);
}

}  // namespace

int str_map_init(str_map *map, uint32_t flags) {
  map->flags = fix_flags(flags);
  map->count = 0;
  map->entries = nullptr;
  // The capacity is an input here, so the caller must have zeroed or preset it.
  if (map->capacity) {
    map->entries = static_cast<void **>(txt_malloc(sizeof(void *) * map->capacity));
    if (!map->entries) {
      map->capacity = 0;
      return -1;
    }
  }
  return 0;
}

str_map *str_map_new(uint32_t flags) {
  auto *m = static_cast<str_map *>(txt_malloc(sizeof(str_map)));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  // The zeroed capacity makes init skip its allocation, so it cannot fail here.
  str_map_init(m, flags);
  return m;
}

// Does not look for an existing key: a duplicate becomes another entry, and the linear lookup
// finds the earlier one.
int str_map_add(str_map *map, const char *key, const char *value) {
  if (!map || !key) return -1;
  if (!grow(map)) return -1;
  void *p = make_entry(map, key, value);
  if (!TXT_CHK(p)) return -1;
  map->entries[map->count++] = p;
  return 0;
}

int str_map_index(const str_map *map, const char *key) {
  if (!map || !key || !map->count) return -1;
  if (map->flags & STR_MAP_SORTED) {
    // Inline keys: each entry pointer is the key text; else it points at one.
    ssize_t r = (map->flags & STR_MAP_KEY_INLINE)
                    ? pl_bsearch_str(key, reinterpret_cast<char *const *>(map->entries), map->count)
                    : pl_bsearch_str_p(key, reinterpret_cast<char **const *>(map->entries), map->count);
    return static_cast<int>(r);
  }
  for (uint32_t i = 0; i < map->count; i++)
    if (strcmp(key_of(map, map->entries[i]), key) == 0) return static_cast<int>(i);
  return -1;
}

int str_map_set(str_map *map, const char *key, const char *value) {
  if (!map || !key) return -1;
  int i = str_map_index(map, key);
  if (i < 0) {
    if (str_map_add(map, key, value) < 0) return -1;
    if (map->flags & STR_MAP_SORTED) str_map_sort(map);
    return 0;
  }
  void *e = map->entries[i];
  size_t off = val_off(map, e);
  if (map->flags & STR_MAP_VAL_INLINE) {
    const char *v = value ? value : "";
    char *old = static_cast<char *>(e) + off;
    // A value no longer than the present one is written over it. The present length is the limit,
    // so after "abcd" is replaced by "ab", a later "abc" needs a new entry.
    if (strlen(v) <= strlen(old)) {
      memmove(old, v, strlen(v) + 1);
      return 0;
    }
    // The new entry is built before the old one is freed, because an inline key is copied out of
    // the old block.
    void *nval = make_entry(map, key_of(map, e), v);
    if (!TXT_CHK(nval)) return -1;
    map->entries[i] = nval;
    txt_free(e);
    return 0;
  }
  const char *old = val_of(map, e);
  // Setting the pointer that is already stored must not free it, or the map would keep a dangling
  // value.
  if ((map->flags & STR_MAP_VAL_OWNED) && old != value) txt_free(const_cast<char *>(old));
  memcpy(static_cast<char *>(e) + off, &value, sizeof value);
  return 0;
}

const char *str_map_get(const str_map *map, const char *key) {
  int i = str_map_index(map, key);
  return i < 0 ? nullptr : val_of(map, map->entries[i]);
}

const char *str_map_key_at(const str_map *map, uint32_t i) {
  return map && i < map->count ? key_of(map, map->entries[i]) : nullptr;
}

const char *str_map_value_at(const str_map *map, uint32_t i) {
  return map && i < map->count ? val_of(map, map->entries[i]) : nullptr;
}

int str_map_del(str_map *map, const char *key) {
  int i = str_map_index(map, key);
  if (i < 0) return -1;
  free_entry(map, map->entries[i]);
  // Closing the gap keeps the order, so a sorted map stays sorted. With 5 entries, deleting index
  // 1 moves 3 pointers.
  memmove(map->entries + i, map->entries + i + 1, sizeof(void *) * (map->count - static_cast<uint32_t>(i) - 1));
  map->count--;
  return 0;
}

void str_map_sort(str_map *map) {
  if (!map) return;
  if (map->count > 1) {
    auto cmp = key_cmp(map);
    if (cmp) pl_sort(map->entries, map->count, sizeof(void *), cmp);
  }
  map->flags |= STR_MAP_SORTED;
}

// Keeps the array, its capacity and the flags, so the map can be filled again without a new
// allocation.
void str_map_clear(str_map *map) {
  if (!map) return;
  for (uint32_t i = 0; i < map->count; i++) free_entry(map, map->entries[i]);
  map->count = 0;
}

void str_map_exit(str_map *map) {
  if (!map) return;
  str_map_clear(map);
  txt_free(map->entries);
  map->entries = nullptr;
  map->capacity = 0;
}

void str_map_free(str_map *map) {
  if (!map) return;
  str_map_exit(map);
  txt_free(map);
}
