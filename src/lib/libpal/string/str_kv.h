// Key=value lists: items separated by any character of a set, each a key, a
// key/value separator and a value (trimmed when read). Query options of
// device URLs are built on these.
#pragma once
#include <cstddef>

enum str_kv_mode {
  STR_KV_SET_ALWAYS = 1,     // replace every item of the key, or append
  STR_KV_SET_NOT_EXIST = 2,  // append only when absent
  STR_KV_SET_EXIST = 3,      // replace only when present
  STR_KV_DEL_EXIST = 4,      // remove every item of the key
};
// "set_always", "set_not_exist", "set_exist", "del_exist", else "unkown(%d)".
const char *str_kv_mode_name(int mode);

// Lookups: 0, or -1 when absent (or when the value does not fit out). A
// non-empty item without a key/value separator is stepped over.
int str_kv_get_sep(const char *list, const char *set, char kvsep, const char *key, char *out, size_t size);
int str_kv_get(const char *list, const char *set, const char *key, char *out, size_t size);
int str_kv_get_line(const char *text, const char *key, char *out, size_t size);
int str_kv_get_url_arg(const char *list, const char *key, char *out, size_t size);
int str_kv_get_unquote(const char *list, const char *set, char kvsep, const char *key, char *out, size_t size);
int str_kv_get_unquote_line(const char *text, const char *key, char *out, size_t size);
int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size);
int str_kv_find_key(const char *list, const char *set, char kvsep, const char *value, char *key_out, size_t size);

// Sets, adds or removes key=value in list (size bytes) by mode. A key or value
// holding a separator character (or a key holding '=') is refused, so that no
// extra items can be injected. -1 leaves the list unchanged (also when the
// result would not fit).
int str_kv_set(char *list, size_t size, const char *sep, int mode, const char *key, const char *value);
// Appends "&key=value" with the value percent-escaped; -1 leaves list unchanged.
int str_kv_add_url_arg(char *list, size_t size, const char *key, const char *value);

int str_get_key_and_val(const char *item, const char *set, char *key, size_t key_size, char *val, size_t val_size);
char *str_get_field_n(const char *text, const char *set, int n, char *out, size_t size);
char *str_tok_nth(char *text, const char *set, int n);
char *str_tok_nth_dup(const char *text, const char *set, int n);
char *str_lines_get_field(const char *text, const char *set, const char *name, int a, int b);
char *str_lines_get_field_by_substr(const char *text, const char *substring, const char *set, int b);
int str_list_has(const char *list, const char *set, const char *text);
char *str_substr_buf(const char *text, size_t start, size_t length, char *buf, size_t size);
char *str_substr(const char *text, size_t start, size_t length);
char *str_get_sep_max_substr_buf(const char *text, char c, char *buf, size_t size);
// 1 for true,t,yes,y,on,up,running,enabled,available; 0 for their opposites;
// else -1.
int str_to_bool(const char *text);
