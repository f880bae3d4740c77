// Growable string vectors, pointer arrays, splitting and double-NUL lists.
#pragma once
#include <cstddef>
#include <cstdint>

enum str_vector_flag : uint32_t {
  STR_VEC_OWN = 0x1,       // items are copies owned by the vector
  STR_VEC_REF = 0x4,       // items point elsewhere (default)
  STR_VEC_ICASE = 0x10,    // finding ignores case
  STR_VEC_NO_EMPTY = 0x20, // pushing "" is skipped
  STR_VEC_UNIQUE = 0x40,   // pushing a present text is skipped
};

struct str_vector {
  char **items;
  uint32_t top;
  uint32_t capacity;
  uint32_t flags;
  uint32_t heap;
  char *data;  // private copy of the last text split (owned)
  uint32_t data_size;
};

// Shares its first four fields' order with str_vector so one sort serves both.
struct str_array {
  char **items;
  uint32_t len;
  uint32_t cap;
  uint32_t flags;
};

void str_vector_init(str_vector *vec, uint32_t flags);
str_vector *str_vector_new(uint32_t flags);
void str_vector_exit(str_vector *vec);
void str_vector_clear(str_vector *vec);
void str_vector_free(str_vector *vec);
int str_vector_push_back(str_vector *vec, const char *text);
int str_vector_find_str(const str_vector *vec, const char *text);
int str_vector_find_istr(const str_vector *vec, const char *text);
int str_vector_find(const str_vector *vec, const char *text);
int str_vector_remove(str_vector *vec, const char *text);
void str_vector_sort(str_vector *vec);
void str_vector_unique(str_vector *vec);
int str_vector_null_term(str_vector *vec);
int str_vector_from_zz(const char *list, long n, str_vector *vec);

// Splits replace the vector's items; max 0 means no maximum. The item after
// the last is always NULL. Return the item count, or -1.
int str_split(const char *text, const char *set, str_vector *vec);
int str_split_max(const char *text, const char *set, int max, str_vector *vec);
int str_split_copy_imp(const char *text, const char *sep, bool by_string, int max, str_vector *vec);
int str_split_inplace(char *text, const char *set, str_vector *vec);
int str_split_n(char *text, const char *set, int max, str_vector *vec);
int str_split_imp(char *text, const char *sep, bool by_string, int max, str_vector *vec);
int str_split_escape(const char *text, const char *set, const char *quotes, str_vector *vec);
char *str_sep_str(char **textp, const char *sep);

str_array *str_array_new(uint32_t cap, uint32_t flags);
int str_array_push(str_array *arr, const char *text);
void str_array_truncate(str_array *arr, uint32_t n);
void str_array_free(str_array *arr);
void str_array_sort(str_array *arr);
void str_array_unique(str_array *arr);
str_array *str_array_split(const char *text, const char *set);

// Double-NUL lists: items, each NUL-terminated, ended by an empty item.
int str_split_zz(const char *list, const char **items, int max, size_t *size_out);
char *str_zz_dup(const char *list, int max);
int str_zz_find(const char *list, const char *text);
