// Open-addressing hash table.
#include "libpal/basic/dict.h"

#include <string.h>

#include <limits>

#include "libpal/env/malloc.h"
#include "libpal/hash/hash_func.h"
#include "libpal/os/os_panic.h"

namespace {

// Hash table that stores its entries in one slot array and resolves collisions by probing on to
// other slots. Setting, getting and deleting all hash the key with key_hash and find its slot with
// lookup. Deleted entries leave a marker behind, which a rebuild in resize drops. Flags decide
// whether keys are strings or opaque pointers, and whether keys and values are copied or released.
const void *default_hash(const void *key, size_t *len) {
  if (!key) {
    *len = 0;
    return nullptr;
  }
  *len = strlen(static_cast<const char *>(key));
  return key;
}

int default_compare(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void default_free(void *, void *value) { os_free(value); }

bool string_keys(const dict *d) { return d->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_STR_REF); }
bool releases_values(const dict *d) { return d->flags & (PL_MAP_VAL_STR | PL_MAP_VAL_FREE); }
bool live(const dict_slot *s) { return s->key && s->key != DICT_DELETED; }

// Opaque keys without a custom hash are hashed by the bytes of the pointer itself, since
// default_hash would read them as text. No bytes or a zero length gives hash 0.
uint32_t key_hash(const dict *d, const void *key) {
  if (!string_keys(d) && d->hash == default_hash) return hash_murmur2(&key, sizeof key);
  size_t len = 0;
  const void *bytes = d->hash(key, &len);
  return bytes && len ? hash_murmur2(bytes, len) : 0;
}

// Opaque keys are compared by identity only: compare is never called on them.
bool same_key(const dict *d, const dict_slot *s, const void *key, uint32_t h) {
  if (s->key == key) return true;
  // The live test keeps compare away from the deleted marker, and the stored hash spares most
  // string comparisons.
  return string_keys(d) && live(s) && s->hash == h && d->compare(s->key, key) == 0;
}

// The slot holding the key, or the slot where it should go, or NULL.
dict_slot *lookup(const dict *d, const void *key, uint32_t h) {
  // The mask works because size starts at 8 and only doubles, so it stays a power of two.
  uint32_t mask = (uint32_t)d->size - 1;
  uint32_t i = h & mask;
  dict_slot *s = &d->slots[i];
  if (!s->key || same_key(d, s, key, h)) return s;
  // A deleted slot is only remembered, because the key may still lie further along; taking it at
  // once could store the key twice.
  dict_slot *free_slot = s->key == DICT_DELETED ? s : nullptr;
  uint32_t perturb = h;
  for (int n = 0; n < d->size; n++) {
    // With size 8 and hash 13 the probes go to 5, then (25 + 13 + 1) & 7 = 7, then 4 once perturb
    // has reached 0. Mixing in the higher hash bits separates keys that share a first slot.
    i = (5 * i + perturb + 1) & mask;
    s = &d->slots[i];
    if (!s->key) return free_slot ? free_slot : s;
    if (same_key(d, s, key, h)) return s;
    if (s->key == DICT_DELETED && !free_slot) free_slot = s;
    perturb >>= 5;
  }
  return free_slot;
}

// Picks the first doubling above four times the live entries, or twice for large tables: 6 entries
// in 8 slots give a limit of 24 and a new size of 32.
int resize(dict *d) {
  int64_t limit = (int64_t)d->used * (d->size >= 64001 ? 2 : 4);
  int64_t size = d->size;
  while (size <= limit) size *= 2;
  if (size == d->size) return 0;
  if (size > std::numeric_limits<int>::max()) return -1;
  dict_slot *slots = static_cast<dict_slot *>(os_calloc((size_t)size, sizeof(dict_slot)));
  if (!slots) return -1;
  dict_slot *old = d->slots;
  int old_size = d->size;
  // The new array and size must be in place before the loop, because lookup reads both. Stored
  // hashes are reused, so no key is hashed again.
  d->slots = slots;
  d->size = (int)size;
  d->fill = d->used = 0;
  for (int i = 0; i < old_size; i++) {
    if (!live(&old[i])) continue;
    dict_slot *s = lookup(d, old[i].key, old[i].hash);
    *s = old[i];
    d->used++;
    d->fill++;
  }
  os_free(old);
  return 0;
}

void release_value(dict *d, void *value) {
  if (value && releases_values(d)) d->free(d->user, value);
}

}  // namespace

extern "C" {

dict *dict_new(const pl_map_opt *opt) {
  dict *d = static_cast<dict *>(os_zalloc(sizeof(dict)));
  if (!d) return nullptr;
  d->size = 8;
  d->slots = static_cast<dict_slot *>(os_calloc(8, sizeof(dict_slot)));
  if (!d->slots) {
    os_free(d);
    return nullptr;
  }
  if (opt) {
    d->flags = opt->flags;
    d->hash = opt->hash;
    d->compare = opt->compare;
    d->free = opt->free;
    d->user = opt->user;
  }
  if (!d->hash) d->hash = default_hash;
  if (!d->compare) d->compare = default_compare;
  if (!d->free) d->free = default_free;
  return d;
}

dict *dict_new_flags(int flags) {
  pl_map_opt opt = {};
  opt.flags = flags;
  return dict_new(&opt);
}

int dict_set(dict *d, void *key, void *value) {
  if (!d || !key || key == DICT_DELETED) return -1;
  uint32_t h = key_hash(d, key);
  dict_slot *s = lookup(d, key, h);
  if (!s) {
    if (resize(d) < 0) return -1;
    s = lookup(d, key, h);
    if (!s) return -1;
  }
  // Copies are made before anything changes, so a failure leaves the dict
  // as it was (an old value stays in place).
  void *new_value = value;
  if ((d->flags & PL_MAP_VAL_STR) && value) {
    new_value = os_strdup(static_cast<const char *>(value));
    if (!new_value) return -1;
  }
  // On an update the stored key stays and the caller's key is not kept. Under PL_MAP_VAL_FREE, the
  // old value is spared when the same pointer is set again.
  if (live(s)) {
    void *old = s->value;
    s->value = new_value;
    if (d->flags & PL_MAP_VAL_STR)
      os_free(old);
    else if ((d->flags & PL_MAP_VAL_FREE) && old && old != value)
      d->free(d->user, old);
    return 0;
  }
  void *stored_key = key;
  if (d->flags & PL_MAP_KEY_STR) {
    stored_key = os_strdup(static_cast<const char *>(key));
    if (!stored_key) {
      if (new_value != value) os_free(new_value);
      return -1;
    }
  }
  s->key = stored_key;
  s->value = new_value;
  s->hash = h;
  d->used++;
  d->fill++;
  // The entry is in; a failed grow only postpones growing to the next insert.
  if ((int64_t)d->fill * 3 >= (int64_t)d->size * 2) resize(d);
  return 0;
}

// A key stored with a null value gives null, not def.
void *dict_get(dict *d, const void *key, void *def) {
  if (!d || !key || key == DICT_DELETED) return def;
  dict_slot *s = lookup(d, key, key_hash(d, key));
  return s && live(s) ? s->value : def;
}

int dict_del(dict *d, const void *key) {
  if (!d || !key || key == DICT_DELETED) return -1;
  dict_slot *s = lookup(d, key, key_hash(d, key));
  if (!s || !live(s)) return -1;
  if (d->flags & PL_MAP_KEY_STR) os_free(s->key);
  // Clearing the slot to null would end the probe early: if two keys start at slot 5 and the
  // second went to 7, it could no longer be found. fill is not lowered, as the slot is still taken
  // for probing.
  s->key = DICT_DELETED;
  release_value(d, s->value);
  s->value = nullptr;
  d->used--;
  return 0;
}

int dict_count(const dict *d) { return d ? d->used : 0; }

// Start with index 0 and pass each result back in: with live slots 2 and 5 the calls give 3, 6 and
// then -1. Deleting moves no slot, but an insert may rebuild the table and upset the walk.
int dict_next(const dict *d, int index, void **key, void **value) {
  if (!d || !key || !value || index < 0) {
    if (key) *key = nullptr;
    if (value) *value = nullptr;
    return -1;
  }
  for (int i = index; i < d->size; i++) {
    if (live(&d->slots[i])) {
      *key = d->slots[i].key;
      *value = d->slots[i].value;
      return i + 1;
    }
  }
  *key = nullptr;
  *value = nullptr;
  return -1;
}

int dict_get_key_list(const dict *d, dict_key_node **list) {
  pl_assert(d != NULL);
  *list = nullptr;
  dict_key_node **tail = list;
  for (int i = 0; i < d->size; i++) {
    const dict_slot *s = &d->slots[i];
    if (!live(s)) continue;
    dict_key_node *n = static_cast<dict_key_node *>(os_zalloc(sizeof(dict_key_node)));
    void *k = s->key;
    // String keys are copied even when the dict only refers to them, so the list does not depend
    // on the dict's keys.
    if (n && string_keys(d)) {
      k = os_strdup(static_cast<const char *>(s->key));
      if (!k) {
        os_free(n);
        n = nullptr;
      }
    }
    // Either failed allocation ends here: the part built so far is freed and the caller gets an
    // empty list.
    if (!n) {
      dict_key_list_free(*list, d->flags);
      *list = nullptr;
      return -2;
    }
    n->key = k;
    *tail = n;
    tail = &n->next;
  }
  return -1;
}

// Needs the flags of the dict that made the list, as they tell whether its keys are copies.
void dict_key_list_free(dict_key_node *list, int flags) {
  while (list) {
    dict_key_node *next = list->next;
    if (flags & (PL_MAP_KEY_STR | PL_MAP_KEY_STR_REF)) os_free(list->key);
    os_free(list);
    list = next;
  }
}

void dict_exit(dict *d) {
  pl_assert(d != NULL);
  for (int i = 0; i < d->size; i++) {
    dict_slot *s = &d->slots[i];
    if (!live(s)) continue;
    // Keys that were only referred to stay with the caller.
    if (d->flags & PL_MAP_KEY_STR) os_free(s->key);
    release_value(d, s->value);
  }
  os_free(d->slots);
  os_free(d);
}

}  // extern "C"
