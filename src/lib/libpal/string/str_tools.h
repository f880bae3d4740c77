// Small text operations: trimming, deletion, searching, tests, tokens.
// Unless noted they change the text in place and return it.
#pragma once
#include <cstddef>

// Declares helpers for char text that edit in place, search, test and build new strings. The
// parameter types carry the contract: a plain char * parameter may be written to, so a string
// literal must not be passed there, while const char * input is only read. Functions that can
// lengthen the text inside its own buffer also take the size of that buffer.
char *str_trim(char *text);
char *str_trim_quote(char *text);
char *str_trim_chr(char *text, char c);
char *str_trim_fn(char *text, int (*test)(int), char c);
char *str_rtrim_set(char *text, const char *set);
char *str_rtrim_blank(char *text);
char *str_rtrim_chr(char *text, char c);
char *str_tolower(char *text);
char *str_toupper(char *text);
void str_wipe(char *text);
char *str_delchar(char *text, char c);
char *str_delchr_set(char *text, const char *set);
char *str_delchars(char *text, const char *set);
char *str_rdelchar(char *text, char c);
char *str_squeeze_chr(char *text, char c);
char *str_del_head_tail(char *text);
char *str_strip_pair(char *text, char open, char close);
char *str_unquote(char *text);
char *str_del_tail_str(char *text, const char *suffix);
char *str_del_range(char *text, size_t pos, size_t n);
// Leaves text untouched and writes to dst. No size is passed for dst, so the caller must provide
// room for the remaining characters and the terminator.
char *str_copy_del_range(char *dst, const char *text, size_t pos, size_t n);
bool str_del_substr(char *text, const char *sub);
int str_reverse(char *text);
char *str_resep(char *text, const char *sep);
char *str_to_crlf(const char *text);

// The text can grow by one character, so size is that of the whole buffer, terminator included,
// not the current length.
int str_add_chr_not_exist_tail(char *text, size_t size, char c);
char *str_add_head(char *text, size_t size, const char *head);
char *str_concat_dup(const char *a, const char *b);
char *str_add_chr_dup(const char *text, char c);

bool str_starts_with(const char *text, const char *prefix);
bool str_istarts_with(const char *text, const char *prefix);
bool str_ends_with(const char *text, const char *suffix);
bool str_iends_with(const char *text, const char *suffix);
const char *str_istr(const char *text, const char *sub);
const char *str_rstr(const char *text, const char *sub);
const char *str_find_word(const char *text, const char *word);
const char *str_ifind_word(const char *text, const char *word);
const char *str_find_any_chr(const char *text, const char *set);
const char *str_find_last_any_chr(const char *text, const char *set);
const char *str_find_nth_chr(const char *text, char c, int n);
int str_count_chr(const char *text, char c);
int str_count_chr_set(const char *text, const char *set);
int str_in_list(const char *text, const char *list, char sep);
bool str_is_enclosed(const char *text, char first, char last);
bool str_is_all_chr(const char *text, char c);
bool str_is_digits(const char *text);
bool str_has_multi_colon(const char *text);
// The key-name exclusion set: ; / \ " ' ? : @ # and blank.
extern const char STR_KEY_BAD_CHARS[];
bool str_name_is_valid(const char *name);
// Each value is a separate bit, so rules combine with |: STR_NAME_NOT_EMPTY | STR_NAME_NO_AMP is
// 9.
enum { STR_NAME_NOT_EMPTY = 1, STR_NAME_KEY = 2, STR_NAME_NO_AMP_EQ = 4, STR_NAME_NO_AMP = 8, STR_NAME_NO_BRACKET = 0x10 };
// A caller whose err buffer is smaller than 4096 bytes must pass err_size, because the default
// describes a buffer of that size.
bool str_name_check(const char *name, int flags, char *err, size_t err_size = 4096);
const char *str_skip_utf8_bom(const char *text);
const char *str_skip_to_space(const char *text);
int str_cmp_show_dbg(const char *a, const char *b);

// Copies text up to the first character of set into dst; returns the position
// of that character (or the end), or NULL when the part does not fit.
const char *str_ctok(const char *text, const char *set, char *dst, size_t size);
// size bounds dst while n counts the source bytes, which come from raw memory and so carry their
// own length.
char *str_copy_from_mem(char *dst, size_t size, const void *bytes, size_t n);
