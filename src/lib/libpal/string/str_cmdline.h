// Quoting of names and splitting / joining of command lines.
//
// Only str_escape_shell_sq is safe for text handed to a shell: the other
// quote forms merely enclose a name that holds blanks, and leave '$', '`',
// '"' and '\' inside it active. Build shell command lines with it alone.
#pragma once
#include <cstddef>

// A NULL or empty text gives two quote characters; a text holding a character
// of set and not starting with quote is enclosed; any other text is copied.
char *str_quote_imp(const char *text, const char *set, char quote, char *buf, size_t size);
char *str_quote_dq(const char *text, char *buf, size_t size);
char *str_quote_sq(const char *text, char *buf, size_t size);
char *str_quote_dq_vars(const char *text, char *buf, size_t size);
char *str_quote_sq_vars(const char *text, char *buf, size_t size);
char *str_quote_dq_comment(const char *text, char *buf, size_t size);
char *str_quote_dq_inplace(char *text);  // text in an 8192-byte buffer
char *str_quote_sq_inplace(char *text);
// POSIX shell single-quote form: it's -> 'it'\''s'; "" -> ''. Returns the end
// of the output in buf, or NULL when it does not fit.
char *str_escape_shell_sq(const char *text, char *buf, size_t size);

// Splits a command line ('"' and '\'' quote, backslashes escape quotes, the
// program name takes no backslash rules). argv (argc_out entries, the last
// NULL) and chars (chars_out bytes) may be NULL to count first.
int str_split_cmdline(const char *line, char **argv, char *chars, int *argc_out, size_t *chars_out);
// Each argument followed by a blank; one holding a blank in double quotes.
char *str_join_argv(int argc, const char *const *argv, char *buf, size_t size);
char *str_cut_first_arg(char *line);
char *str_get_first_word(const char *line, char *buf, size_t size);
char *str_replace_first_arg(const char *line, const char *first, char *buf, size_t size);
