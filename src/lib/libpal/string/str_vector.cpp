// String vectors, arrays, splitting and double-NUL lists.
#include "libpal/string/str_vector.h"

#include <strings.h>

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"
#include "libpal/string/str_text_priv.h"

namespace {

// Keeps growable arrays of string pointers and fills them by splitting text or walking double-NUL
// lists. STR_VEC_OWN decides whether an item is a private duplicate to be freed or a borrowed
// pointer. Splitting writes zeros over the separators, so the copying variants first place the
// text in vec->data, where borrowed items stay valid until that buffer is reused or freed. A
// repeated split replaces the old items. str_array keeps a NULL after its last item on each push,
// while a vector gets one from str_vector_null_term.
uint32_t default_flags(uint32_t flags) { return (flags & 0xF) ? flags : (flags | STR_VEC_REF); }

bool grow_items(str_vector *vec, uint32_t need) {
  if (need <= vec->capacity) return true;
  // Capacity starts at 16 and doubles, so a need of 17 gives 32.
  uint32_t cap = vec->capacity ? vec->capacity * 2 : 16;
  while (cap < need) cap *= 2;
  auto **items = static_cast<char **>(txt_realloc(vec->items, sizeof(char *) * cap));
  if (!items) return false;
  vec->items = items;
  vec->capacity = cap;
  return true;
}

// Owned items of a previous split must outlive the new split when the text
// being split is one of them; they are freed afterwards.
struct OldItems {
  char **items = nullptr;
  uint32_t n = 0;
  explicit OldItems(str_vector *vec) {
    // The pointers must be saved before top is reset below, since top is the only record of how
    // many there are.
    if ((vec->flags & STR_VEC_OWN) && vec->top) {
      items = static_cast<char **>(txt_malloc(sizeof(char *) * vec->top));
      if (items) {
        memcpy(items, vec->items, sizeof(char *) * vec->top);
        n = vec->top;
      }
    }
    vec->top = 0;
  }
  // Runs on each return from the splitting function, when the new items have already been
  // duplicated.
  ~OldItems() {
    for (uint32_t i = 0; i < n; i++) txt_free(items[i]);
    txt_free(items);
  }
};

// A max of 0 or less means no limit. Otherwise the last item takes the unsplit rest: "a,b,c" with
// max 2 gives "a" and "b,c". Returns the number of stored items, or -1.
int split_fields(char *text, const char *sep, bool by_string, int max, str_vector *vec) {
  OldItems old(vec);
  if (max == 1) {
    if (str_vector_push_back(vec, text) < 0) return -1;
    return str_vector_null_term(vec) < 0 ? -1 : static_cast<int>(vec->top);
  }
  size_t seplen = by_string ? strlen(sep) : 0;
  char *p = text;
  for (;;) {
    // The limit is compared with stored items, so fields skipped by STR_VEC_NO_EMPTY or
    // STR_VEC_UNIQUE do not count towards it.
    if (max > 1 && vec->top + 1 == static_cast<uint32_t>(max)) {
      if (str_vector_push_back(vec, p) < 0) return -1;
      break;
    }
    char *end = nullptr;
    if (by_string) {
      // An empty separator would match at p each time without advancing, so it is treated as not
      // found.
      end = seplen ? strstr(p, sep) : nullptr;
    } else {
      // Any single character of the set separates, so "a,,b" gives an empty middle field.
      end = p + strcspn(p, sep);
      if (*end == 0) end = nullptr;
    }
    // The field must be terminated before the push, which compares or duplicates it as a complete
    // string.
    if (end) *end = 0;
    if (str_vector_push_back(vec, p) < 0) return -1;
    if (!end) break;
    p = end + (by_string ? seplen : 1);
  }
  return str_vector_null_term(vec) < 0 ? -1 : static_cast<int>(vec->top);
}

bool set_private_copy(str_vector *vec, const char *text) {
  size_t n = strlen(text) + 1;
  // data_size keeps the allocated size even after a shorter text, so the buffer can be reused
  // later. memmove allows text to point further inside the same buffer.
  if (vec->data && vec->data_size >= n && vec->data != text) {
    memmove(vec->data, text, n);
    return true;
  }
  // The copy is made before the old buffer is freed, because text may be that buffer.
  char *copy = txt_strdup(text);
  if (!copy) return false;
  txt_free(vec->data);
  vec->data = copy;
  vec->data_size = static_cast<uint32_t>(n);
  return true;
}

bool grow_array(str_array *arr) {
  if (arr->len < arr->cap) return true;
  // Grows 0 to 16, then fourfold (16, 64, 256) while below 64001, then twofold. cap excludes the
  // closing NULL, hence the extra slot in the allocation.
  uint32_t cap = arr->cap == 0 ? 16 : (arr->cap < 64001 ? arr->cap * 4 : arr->cap * 2);
  auto **items = static_cast<char **>(txt_realloc(arr->items, sizeof(char *) * (cap + 1)));
  if (!items) return false;
  arr->items = items;
  arr->cap = cap;
  return true;
}

}  // namespace

void str_vector_init(str_vector *vec, uint32_t flags) {
  // Overwrites the pointers without freeing them, so a vector in use must go through
  // str_vector_exit first.
  memset(vec, 0, sizeof *vec);
  // If none of the low four flag bits is set, STR_VEC_REF is added. Sorting later picks its
  // comparison from the same bits.
  vec->flags = default_flags(flags);
}

str_vector *str_vector_new(uint32_t flags) {
  auto *vec = static_cast<str_vector *>(txt_malloc(sizeof(str_vector)));
  if (!vec) return nullptr;
  str_vector_init(vec, flags);
  // Must follow the init call, which zeroes the field. str_vector_free uses it to tell a heap
  // vector from one embedded by the caller.
  vec->heap = 1;
  return vec;
}

static void free_owned(str_vector *vec) {
  if (vec->flags & STR_VEC_OWN)
    for (uint32_t i = 0; i < vec->top; i++) txt_free(vec->items[i]);
}

// flags and heap survive, so the vector can be filled again; the zero capacity makes the next push
// allocate.
void str_vector_exit(str_vector *vec) {
  if (!vec) return;
  free_owned(vec);
  txt_free(vec->items);
  txt_free(vec->data);
  vec->items = nullptr;
  vec->data = nullptr;
  vec->data_size = 0;
  vec->top = vec->capacity = 0;
}

// Unlike str_vector_exit, this keeps the pointer array and its capacity for the next fill.
void str_vector_clear(str_vector *vec) {
  if (!vec) return;
  free_owned(vec);
  txt_free(vec->data);
  vec->data = nullptr;
  vec->data_size = 0;
  vec->top = 0;
  if (vec->items) vec->items[0] = nullptr;
}

void str_vector_free(str_vector *vec) {
  if (!vec) return;
  uint32_t heap = vec->heap;
  str_vector_exit(vec);
  if (heap == 1) txt_free(vec);
}

// Returns 0 also when an empty or duplicate text is skipped, so success does not prove that top
// grew. No NULL is written behind the new item.
int str_vector_push_back(str_vector *vec, const char *text) {
  const char *str = text;
  if (!TXT_CHK(str != NULL)) return -1;
  if ((vec->flags & STR_VEC_NO_EMPTY) && !*text) return 0;
  if (vec->top >= vec->capacity && !grow_items(vec, vec->top + 1)) return -1;
  // This is a linear search under the STR_VEC_ICASE rule, so filling a unique vector takes
  // quadratic time.
  if ((vec->flags & STR_VEC_UNIQUE) && str_vector_find(vec, text) >= 0) return 0;
  char *item = const_cast<char *>(text);
  if (vec->flags & STR_VEC_OWN) {
    item = txt_strdup(text);
    if (!item) return -1;
  }
  vec->items[vec->top++] = item;
  return 0;
}

int str_vector_find_str(const str_vector *vec, const char *text) {
  for (uint32_t i = 0; i < vec->top; i++)
    if (strcmp(vec->items[i], text) == 0) return static_cast<int>(i);
  return -1;
}

int str_vector_find_istr(const str_vector *vec, const char *text) {
  for (uint32_t i = 0; i < vec->top; i++)
    if (strcasecmp(vec->items[i], text) == 0) return static_cast<int>(i);
  return -1;
}

int str_vector_find(const str_vector *vec, const char *text) {
  return (vec->flags & STR_VEC_ICASE) ? str_vector_find_istr(vec, text) : str_vector_find_str(vec, text);
}

// Removes each match, not just the first, and keeps the order of the rest. Returns -1 when nothing
// matched.
int str_vector_remove(str_vector *vec, const char *text) {
  bool icase = vec->flags & STR_VEC_ICASE;
  uint32_t w = 0;
  bool found = false;
  // text may be one of the owned items: compare against a copy.
  char *key = txt_strdup(text);
  if (!key) return -1;
  // w never passes r, so items can be moved down in the same array.
  for (uint32_t r = 0; r < vec->top; r++) {
    char *it = vec->items[r];
    if ((icase ? strcasecmp(it, key) : strcmp(it, key)) == 0) {
      found = true;
      if (vec->flags & STR_VEC_OWN) txt_free(it);
      continue;
    }
    vec->items[w++] = it;
  }
  txt_free(key);
  vec->top = w;
  // A full array is left without a NULL here; str_vector_null_term is the call that grows it.
  if (w < vec->capacity) vec->items[w] = nullptr;
  return found ? 0 : -1;
}

void str_vector_sort(str_vector *vec) {
  if (vec->top < 2) return;
  auto cmp = cmp_array_get_proc(vec->flags & 0xF, nullptr, false);
  // Without a comparison for these flags, the order stays as it is.
  if (cmp) pl_sort(vec->items, vec->top, sizeof(char *), cmp);
}

void str_vector_unique(str_vector *vec) {
  if (vec->top < 2) return;
  auto cmp = cmp_array_get_proc(vec->flags & 0xF, nullptr, false);
  if (!cmp) return;
  uint32_t kept = static_cast<uint32_t>(pl_unique(vec->items, vec->top, sizeof(char *), cmp));
  // The dropped duplicates now lie behind the kept items.
  if (vec->flags & STR_VEC_OWN)
    for (uint32_t i = kept; i < vec->top; i++) txt_free(vec->items[i]);
  vec->top = kept;
  if (kept < vec->capacity) vec->items[kept] = nullptr;
}

int str_vector_null_term(str_vector *vec) {
  // The NULL takes a slot beyond top but is not counted: 16 items in a capacity of 16 grow the
  // array to 32.
  if (vec->top >= vec->capacity && !grow_items(vec, vec->top + 1)) return -1;
  vec->items[vec->top] = nullptr;
  return 0;
}

// A negative n sets no byte limit, and the walk then ends at the empty string. For "a\0bc\0\0" the
// offsets are 0, 2 and 5, where the zero stops it.
int str_vector_from_zz(const char *list, long n, str_vector *vec) {
  OldItems old(vec);
  if (!list) return str_vector_null_term(vec);
  size_t off = 0;
  while ((n < 0 || off < static_cast<size_t>(n)) && list[off]) {
    if (str_vector_push_back(vec, list + off) < 0) return -1;
    off += strlen(list + off) + 1;
  }
  return str_vector_null_term(vec) < 0 ? -1 : static_cast<int>(vec->top);
}

// Bad arguments are refused before the old items are dropped. Without STR_VEC_OWN the items point
// into text, which must then outlive them.
int str_split_imp(char *text, const char *sep, bool by_string, int max, str_vector *vec) {
  if (!text || !sep || !vec) return -1;
  return split_fields(text, sep, by_string, max, vec);
}

int str_split_inplace(char *text, const char *set, str_vector *vec) { return str_split_imp(text, set, false, 0, vec); }

int str_split_n(char *text, const char *set, int max, str_vector *vec) { return str_split_imp(text, set, false, max, vec); }

int str_split_copy_imp(const char *text, const char *sep, bool by_string, int max, str_vector *vec) {
  if (!text || !sep || !vec) return -1;
  // The text is copied before split_fields releases the old items, so it may itself be an item of
  // this vector.
  if (!set_private_copy(vec, text)) return -1;
  return split_fields(vec->data, sep, by_string, max, vec);
}

int str_split(const char *text, const char *set, str_vector *vec) { return str_split_copy_imp(text, set, false, 0, vec); }

int str_split_max(const char *text, const char *set, int max, str_vector *vec) {
  return str_split_copy_imp(text, set, false, max, vec);
}

// Separators between quotes do not split, and the quotes stay in the fields: a,"b,c" gives a and
// "b,c". Any character of quotes opens or closes; different quote characters are not matched with
// each other.
int str_split_escape(const char *text, const char *set, const char *quotes, str_vector *vec) {
  if (!text || !set || !vec) return -1;
  size_t nq = 0;
  if (quotes && *quotes)
    for (const char *p = text; *p; p++)
      if (strchr(quotes, *p)) nq++;
  // An odd count leaves a quote open, and it is refused before the vector changes.
  if (nq % 2) {
    TXT_ERR("syntax error\n");
    return -1;
  }
  if (!set_private_copy(vec, text)) return -1;
  // This also covers NULL quotes, so the loop below can pass quotes to strchr.
  if (nq == 0) return split_fields(vec->data, set, false, 0, vec);
  OldItems old(vec);
  bool inq = false;
  char *start = vec->data;
  for (char *p = vec->data;; p++) {
    // The end must be tested first, because strchr also finds the terminator of its set.
    if (*p == 0) {
      // An empty last field is not stored on this path.
      if (*start && str_vector_push_back(vec, start) < 0) return -1;
      break;
    }
    if (strchr(quotes, *p)) {
      inq = !inq;
    } else if (!inq && strchr(set, *p)) {
      *p = 0;
      if (str_vector_push_back(vec, start) < 0) return -1;
      start = p + 1;
    }
  }
  return str_vector_null_term(vec) < 0 ? -1 : static_cast<int>(vec->top);
}

// Hands out one field per call. "a--b" with "--" returns "a", then "b" and sets *textp to NULL, so
// the third call returns NULL. An empty separator returns the whole rest.
char *str_sep_str(char **textp, const char *sep) {
  if (!textp || !*textp) return nullptr;
  char *field = *textp;
  char *end = (sep && *sep) ? strstr(field, sep) : nullptr;
  if (end) {
    *end = 0;
    *textp = end + strlen(sep);
  } else {
    *textp = nullptr;
  }
  return field;
}

str_array *str_array_new(uint32_t cap, uint32_t flags) {
  auto *arr = static_cast<str_array *>(txt_malloc(sizeof(str_array)));
  if (!arr) return nullptr;
  memset(arr, 0, sizeof *arr);
  arr->flags = default_flags(flags);
  // The extra slot holds the closing NULL, so even a cap of 0 gives a usable array.
  arr->items = static_cast<char **>(txt_malloc(sizeof(char *) * (cap + 1)));
  if (!arr->items) {
    txt_free(arr);
    return nullptr;
  }
  arr->items[0] = nullptr;
  arr->cap = cap;
  return arr;
}

int str_array_push(str_array *arr, const char *text) {
  if (!arr || !text) return -1;
  // Growth comes before duplication, so a failure here leaves no copy to free.
  if (!grow_array(arr)) return -1;
  char *item = const_cast<char *>(text);
  if (arr->flags & STR_VEC_OWN) {
    item = txt_strdup(text);
    if (!item) return -1;
  }
  arr->items[arr->len++] = item;
  arr->items[arr->len] = nullptr;
  return 0;
}

// Only shortens: an n at or above len changes nothing. Cleared slots keep the array
// NULL-terminated.
void str_array_truncate(str_array *arr, uint32_t n) {
  if (!arr || n >= arr->len) return;
  for (uint32_t i = n; i < arr->len; i++) {
    if (arr->flags & STR_VEC_OWN) txt_free(arr->items[i]);
    arr->items[i] = nullptr;
  }
  arr->len = n;
}

void str_array_free(str_array *arr) {
  if (!arr) return;
  // Owned strings must go first, while the pointer array can still be read.
  str_array_truncate(arr, 0);
  txt_free(arr->items);
  txt_free(arr);
}

void str_array_sort(str_array *arr) {
  if (!arr || arr->len < 2) return;
  auto cmp = cmp_array_get_proc(arr->flags & 0xF, nullptr, false);
  if (cmp) pl_sort(arr->items, arr->len, sizeof(char *), cmp);
}

void str_array_unique(str_array *arr) {
  if (!arr || arr->len < 2) return;
  auto cmp = cmp_array_get_proc(arr->flags & 0xF, nullptr, false);
  if (!cmp) return;
  // The truncation releases whatever lies behind the kept count when the array owns its items.
  str_array_truncate(arr, static_cast<uint32_t>(pl_unique(arr->items, arr->len, sizeof(char *), cmp)));
}

// Duplicates each field directly from text, which is never written to. Empty text gives one empty
// field.
str_array *str_array_split(const char *text, const char *set) {
  if (!text || !set) return nullptr;
  str_array *arr = str_array_new(16, STR_VEC_OWN);
  if (!arr) return nullptr;
  const char *p = text;
  for (;;) {
    size_t n = strcspn(p, set);
    char *field = txt_strndup(p, n);
    if (!field) {
      str_array_free(arr);
      return nullptr;
    }
    // The array owns the field already; push the pointer without a copy.
    arr->flags &= ~STR_VEC_OWN;
    int r = str_array_push(arr, field);
    arr->flags |= STR_VEC_OWN;
    // STR_VEC_OWN is set again by now, so freeing the array releases the earlier fields. This
    // field never got in and is freed separately.
    if (r < 0) {
      txt_free(field);
      str_array_free(arr);
      return nullptr;
    }
    // Leaving only at the terminator means a trailing separator adds an empty field: "a," gives
    // "a" and "".
    if (!p[n]) break;
    p += n + 1;
  }
  return arr;
}

int str_split_zz(const char *list, const char **items, int max, size_t *size_out) {
  const char *str = list;
  TXT_ASSERT(str != NULL);
  int cnt = 0;
  size_t off = 0;
  while (list[off]) {
    // Tested before the store, so items receives at most max pointers; a list of exactly max
    // entries passes.
    if (cnt >= max) {
      TXT_ERR("[%s] error: more '0' sep, max_sep=%d\n", list, max);
      txt_dump_stack();
      return -1;
    }
    if (items) items[cnt] = list + off;
    cnt++;
    off += strlen(list + off) + 1;
  }
  // off stands on the closing zero, and adding one includes it: "a\0bc\0\0" gives 6, an empty list
  // 1.
  if (size_out) *size_out = off + 1;
  return cnt;
}

char *str_zz_dup(const char *list, int max) {
  if (!list) return nullptr;
  size_t size = 0;
  // The first pass only measures the list, and one with more than max entries is not copied.
  if (str_split_zz(list, nullptr, max, &size) < 0) return nullptr;
  auto *out = static_cast<char *>(txt_malloc(size));
  if (!out) return nullptr;
  memcpy(out, list, size);
  return out;
}

// Returns the entry's index, not its byte offset. An empty text is never found, because an empty
// entry ends the list.
int str_zz_find(const char *list, const char *text) {
  if (!list || !text) return -1;
  int i = 0;
  for (size_t off = 0; list[off]; i++) {
    if (strcmp(list + off, text) == 0) return i;
    off += strlen(list + off) + 1;
  }
  return -1;
}
