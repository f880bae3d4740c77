// Percent, JSON, CSV, tab and C-style escapes of texts that cross boundaries:
// query values in device URLs, log and protocol texts, double-NUL lists.
#pragma once
#include <cstddef>
#include <cstdint>

// Percent-escape sets: each escapes 0..31, 127..255 and blank, plus
// 0: # % ?   1: # % & + ; = ? (query values)   2: all reserved   3: " # % '
enum str_escape_set { STR_ESCAPE_URI = 0, STR_ESCAPE_ARGS = 1, STR_ESCAPE_ALL = 2, STR_ESCAPE_QUOTE = 3 };

// Escapes n bytes into out (which must hold the result); with out NULL only
// counts. Returns the escaped length + 1 (the NUL) either way.
size_t str_escape_uri_imp(char *out, const void *bytes, size_t n, int set);
// Set 1 into out; 0, or -1 (logged, out empty) when it does not fit.
int str_escape_url_args(const char *text, char *out, size_t size);
char *str_escape_url_args_dup(const char *text);

// Decoders. len counts the input with its NUL. uri != 0 stops after the first
// '?' (plain or %3F). The result is always NUL-terminated.
size_t str_unescape_uri_imp(char *out, const char *in, size_t len, int uri);
int str_unescape_url_args(const char *text, char *out, size_t size);
int str_unescape_uri(const char *text, char *out, size_t size);

// JSON string escaping; size 0 means out is known to be large enough.
size_t str_escape_json_len(const char *text);
char *str_escape_json(const char *text, char *dst, size_t size);
char *str_escape_json_dup(const char *text);
// JSON escaping, then double quotes around a field that holds ','.
char *str_escape_csv(const char *text, char *dst, size_t size);
char *str_escape_csv_dup(const char *text);

// Tab escaping: '\' doubled, control bytes as \0 \b \t \n \f \r or '\' + byte.
size_t str_escape_tab_len(const char *text, size_t n);
char *str_escape_tab_buf(const char *text, char *dst, size_t size);
char *str_escape_tab_dup(const char *text);
char *str_escape_tab_dup_n(const char *text, size_t n);
char *str_escape_tab_zz_buf(const char *list, size_t n, char *out, size_t size);
// Index of the first of the two NULs ending a double-NUL list within n bytes
// (0 means 65536), or -1.
int str_zz_len(const char *list, size_t n);

// Outside text quoted in a message: control bytes (0..31, 127) as \n, \r,
// \t or \xHH, so that a decoded line feed cannot split a log line. The
// result is cut to fit size.
char *str_escape_ctrl_buf(const char *text, char *dst, size_t size);
bool str_has_ctrl(const char *text);

// C-style unescaping.
int str_unescape_get_chr(const char **cursor);
char *str_unescape_cstr_buf(const char *text, char *buf, size_t size, size_t *len_out);
char *str_unescape_cstr_dup(const char *text, size_t *len_out);
char *str_unescape_cstr_inplace(char *text, size_t *len_out);
char *str_unescape_cstr_unquote(const char *text);
