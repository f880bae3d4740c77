// INI dictionary.
#include "libconf/ini/dictionary.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

namespace {

// Stores INI entries in four parallel arrays, where one slot number links key, value, comment and
// hash. Lookup walks the slots, using the hash to skip most string comparisons rather than to
// choose a position. Insertion fills free slots toward the end and doubles the arrays when none is
// left, while removal leaves a hole without moving other entries. A section has no structure of
// its own: deleting or renaming one scans for keys that begin with its name.
char *dup_or_null(const char *s) { return s ? os_strdup(s) : nullptr; }

// Lookup key cut to DICT_KEY_MAX bytes.
struct cut_key {
  char buf[DICT_KEY_MAX + 1];
  explicit cut_key(const char *k) {
    size_t n = strnlen(k, DICT_KEY_MAX);
    memcpy(buf, k, n);
    buf[n] = 0;
  }
};

// The byte after the name must end the key or be the TAB, or "net" would also match
// "network<TAB>port". It is read after the first sl bytes have matched, so it lies within the key.
bool in_section(const char *key, const char *sec, size_t sl) {
  return strncmp(key, sec, sl) == 0 && (key[sl] == 0 || key[sl] == '\t');
}

// The slot must be in use, since n drops by one each time. Other entries keep their slots.
void free_slot(dictionary *d, int i) {
  os_free(d->key[i]);
  os_free(d->val[i]);
  os_free(d->comment[i]);
  d->key[i] = d->val[i] = d->comment[i] = nullptr;
  d->hash[i] = 0;
  d->n--;
}

// Returns a larger copy with a zeroed tail and leaves the old array alone, so grow can still back
// out.
template <typename T>
T *grow_array(T *old, int oldn, int newn) {
  T *n = (T *)os_zalloc(sizeof(T) * (size_t)newn);
  if (!n) return nullptr;
  memcpy(n, old, sizeof(T) * (size_t)oldn);
  return n;
}

bool grow(dictionary *d) {
  // Keeps the doubled size within int: the largest growth is from 2^29 to 2^30 slots.
  if (d->size > (1 << 29)) return false;
  int ns = d->size * 2;
  char **v = grow_array(d->val, d->size, ns);
  char **k = grow_array(d->key, d->size, ns);
  char **c = grow_array(d->comment, d->size, ns);
  uint32_t *h = grow_array(d->hash, d->size, ns);
  // The old arrays are released after all four copies exist; a failure leaves the table as it was.
  if (!v || !k || !c || !h) {
    os_free(v);
    os_free(k);
    os_free(c);
    os_free(h);
    return false;
  }
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  d->val = v;
  d->key = k;
  d->comment = c;
  d->hash = h;
  d->size = ns;
  return true;
}

}  // namespace

// The one-at-a-time hash, in wrapping 32-bit arithmetic. Bytes are read as unsigned so that those
// above 127 hash alike whether or not char is signed.
uint32_t dictionary_hash(const char *key) {
  uint32_t h = 0;
  for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

dictionary *dictionary_new(int size) {
  if (size < DICT_MIN_SIZE) size = DICT_MIN_SIZE;
  dictionary *d = (dictionary *)os_zalloc(sizeof(dictionary));
  if (!d) return nullptr;
  d->size = size;
  d->val = (char **)os_zalloc(sizeof(char *) * (size_t)size);
  d->key = (char **)os_zalloc(sizeof(char *) * (size_t)size);
  d->comment = (char **)os_zalloc(sizeof(char *) * (size_t)size);
  d->hash = (uint32_t *)os_zalloc(sizeof(uint32_t) * (size_t)size);
  // dictionary_del copes with arrays that are still null, so it also cleans up a half-built table.
  if (!d->val || !d->key || !d->comment || !d->hash) {
    dictionary_del(d);
    return nullptr;
  }
  return d;
}

void dictionary_del(dictionary *d) {
  if (!d) return;
  for (int i = 0; i < d->size && d->key; i++) {
    os_free(d->key[i]);
    if (d->val) os_free(d->val[i]);
    if (d->comment) os_free(d->comment[i]);
  }
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  os_free(d->tail_comment);
  os_free(d);
}

int dictionary_find(const dictionary *d, const char *key) {
  if (!d || !key) return -1;
  // No key longer than the cut is ever stored: a longer one names none,
  // rather than one that shares its first DICT_KEY_MAX bytes.
  if (strnlen(key, DICT_KEY_MAX + 1) > DICT_KEY_MAX) return -1;
  cut_key k(key);
  uint32_t h = dictionary_hash(k.buf);
  // Goes over all slots, not just the first n, because removals leave holes.
  for (int i = 0; i < d->size; i++)
    if (d->key[i] && d->hash[i] == h && strcmp(d->key[i], k.buf) == 0) return i;
  return -1;
}

// The result points into the table and goes stale when the entry is set or removed. A section
// entry gives its null value, not def.
const char *dictionary_get(const dictionary *d, const char *key, const char *def) {
  int i = dictionary_find(d, key);
  return i < 0 ? def : d->val[i];
}

int dict_set(dictionary *d, const char *key, const char *val, const char *comment) {
  if (!d || !key) return -1;
  // Lookups cut keys to DICT_KEY_MAX: a longer one could be stored but
  // never found again (and every set would add another).
  size_t kl = strlen(key);
  if (kl > DICT_KEY_MAX) {
    const char *tab = strchr(key, '\t');
    // The joining TAB is left out of the reported length: a 24-byte section with a 1001-byte key
    // makes 1026 bytes and is reported as 1025.
    log2_printf(NULL, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                "%s [%.48s...] is %zu bytes long; a section name and a key name together may have at most %d\n",
                tab ? "key" : "section", tab ? tab + 1 : key, kl - (tab ? 1 : 0), DICT_KEY_MAX - 1);
    return DICT_KEY_TOO_LONG;
  }
  int i = dictionary_find(d, key);
  if (i >= 0) {
    // Copied before the old value is freed, so val may point at the stored value and a failed copy
    // changes nothing.
    char *nv = dup_or_null(val);
    if (val && !nv) return -1;
    os_free(d->val[i]);
    d->val[i] = nv;
    return 0;
  }
  if (d->n == d->size && !grow(d)) return -1;
  int slot = -1;
  // Starting at n keeps insertion order: with slots 0 to 2 used the next is 3, and after slot 1 is
  // removed n is 2, slot 2 is taken and 3 is still chosen. Earlier holes are used once the end is
  // full.
  for (int j = d->n; j < d->size; j++)
    if (!d->key[j]) {
      slot = j;
      break;
    }
  for (int j = 0; slot < 0 && j < d->n; j++)
    if (!d->key[j]) slot = j;
  if (slot < 0) return -1;
  char *k = os_strdup(key);
  char *v = dup_or_null(val);
  char *c = comment && comment[0] ? os_strdup(comment) : nullptr;
  // Nothing is stored until all copies exist, so a failure leaves no half-filled slot.
  if (!k || (val && !v) || (comment && comment[0] && !c)) {
    os_free(k);
    os_free(v);
    os_free(c);
    return -1;
  }
  d->key[slot] = k;
  d->val[slot] = v;
  d->comment[slot] = c;
  d->hash[slot] = dictionary_hash(k);
  d->n++;
  return 0;
}

void dictionary_unset(dictionary *d, const char *key) {
  int i = dictionary_find(d, key);
  if (i >= 0) free_slot(d, i);
}

int dict_del_section(dictionary *d, const char *sec) {
  if (!d || !sec) return -2;
  size_t sl = strlen(sec);
  int hits = 0;
  for (int i = 0; i < d->size; i++)
    if (d->key[i] && in_section(d->key[i], sec, sl)) {
      free_slot(d, i);
      hits++;
    }
  return hits ? 0 : -2;
}

int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name) {
  if (!d || !old_name || !new_name) return -2;
  // Refused if the new name has a section entry, which would mix the two sections' keys.
  if (dictionary_find(d, new_name) >= 0) {
    log2_printf(NULL, LOG2_ERR, "conf", __FILE__, __LINE__, __func__, "nsec=%s exist error\n", new_name);
    return -1;
  }
  size_t ol = strlen(old_name);
  int hits = 0;
  for (int i = 0; i < d->size; i++) {
    if (!d->key[i] || !in_section(d->key[i], old_name, ol)) continue;
    // Room for the new name, the rest from the TAB on, and the terminator: "lan<TAB>ip" renamed to
    // "wan0" needs 4 + 3 + 1 = 8 bytes.
    size_t need = strlen(new_name) + strlen(d->key[i] + ol) + 1;
    if (need > 4096) continue;
    char *full = (char *)os_malloc(need);
    if (!full) continue;
    memcpy(full, new_name, strlen(new_name));
    memcpy(full + strlen(new_name), d->key[i] + ol, strlen(d->key[i] + ol) + 1);
    os_free(d->key[i]);
    d->key[i] = full;
    // Lookups compare hashes first, so the entry could not be found under its new key with the old
    // hash.
    d->hash[i] = dictionary_hash(full);
    hits++;
  }
  return hits ? 0 : -2;
}

void dict_dump(const dictionary *d, FILE *out) {
  if (!d || !out) return;
  if (d->n < 1) {
    fprintf(out, "empty dictionary\n");
    return;
  }
  for (int i = 0; i < d->size; i++)
    if (d->key[i]) fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
}
