// Path texts from Windows or Unix users alike: '/' and '\' both separate,
// drive letters, a leading '~', "." and "..". Editors work in place and
// return the path; work buffers are 4096 bytes unless a size is passed.
#pragma once

#include <stddef.h>
#include <wchar.h>

char *path_clean(char *path);
char *path_clean_copy(const char *path, char *buf, size_t size);
char *path_drive_to_unix(char *path, size_t size);
char *path_drive_to_unix_copy(const char *path, char *buf, size_t size);
char *path_merge_sep(char *path, char sep);
char *path_merge_slash(char *path);
wchar_t *wpath_merge_backslash(wchar_t *text);
char *path_cut_name(char *path);
char *path_get_dir(char *path);
const char *path_get_dir_static(const char *path);  // one shared buffer
char *path_del_ext(char *path);
char *path_del_sep_tail(char *path);
// Leaves the path as it is when the separator does not fit.
char *path_add_sep_not_exist_tail2(char *path, size_t size, char sep);
char *path_add_sep_not_exist_tail(char *path, size_t size);
char *path_cat(char *path, size_t size, const char *name);
char *path_join(char *buf, size_t size, const char *dir, const char *name);
char *path_quote(char *path, size_t size);
char *path_quote_buf(const char *path, char *buf, size_t size);
char *path_build_unescape_name(char *buf, size_t size, const char *dir, const char *escaped_name);
// buf holds 4096 bytes: the path without its extension and a new GUID text.
char *path_build_guid_name(const char *path, char *buf);

bool path_is_absolute(const char *path);
bool path_is_drive(const char *path);
bool path_is_root_only(const char *path);
bool path_is_sep_tail(const char *path);
bool path_is_sep_head(const char *path);
bool path_has_no_sep(const char *path);
int path_count_sep(const char *path);
const char *path_get_name(const char *path);
bool path_is_same_dir(const char *a, const char *b);
int path_cmp(const char *a, const char *b);
int path_icmp(const char *a, const char *b);
// buf holds PATH_MAX (4096) bytes. NULL when the path cannot be resolved.
char *path_realpath(const char *path, char *buf);

char *path_expand_home(const char *path, char *buf, size_t size);
char *path_get_full_imp(bool unix_form, const char *path, const char *base, char *out, size_t size);
char *path_get_full(const char *path, const char *base, char *out, size_t size);
char *path_get_full_unix(const char *path, const char *base, char *out, size_t size);
// Folds ".", ".." and repeated separators; NULL when the result does not fit.
char *path_resolve_dots(char *out, size_t size, const char *path);
