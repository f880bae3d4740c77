// Expansion of $name, ${name} and %name% references in paths (log file and
// cache file names).
#pragma once
#include <cstddef>

#include "libpal/string/str_buf.h"

// Gives the value of a name, or NULL when it has none.
typedef const char *(*str_var_lookup_fn)(void *ctx, const char *name);

// Appends the value of name to out, or "${name}" after logging the failure.
int str_var_get(const char *text, str_buf *out, str_var_lookup_fn lookup, const char *name, void *ctx);

// New strings (empty when nothing was produced); NULL only when out of memory.
char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *ctx);
char *str_expand_vars(const char *text);
char *str_expand_vars_buf(const char *text, char *buf, size_t size);
// Every variable becomes the wildcard "?*".
char *str_expand_vars_glob(const char *text);
char *str_expand_vars_glob_buf(const char *text, char *buf, size_t size);

char *str_expand_pct_vars_imp(const char *text, str_var_lookup_fn lookup, void *ctx);
char *str_expand_pct_vars(const char *text);
char *str_expand_pct_vars_buf(const char *text, char *buf, size_t size);
