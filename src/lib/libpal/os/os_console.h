// Console output for the user: the colour printer, a line reader on standard
// input and a wait for a key.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// Colour codes of the colour printer.
enum os_color {
  OS_COLOR_NONE = 0,      // the text unchanged
  OS_COLOR_REVERSE = 2,   // "\033[07;37m": results
  OS_COLOR_GREEN = 3,     // "\033[32m"
  OS_COLOR_CYAN = 5,      // "\033[36m"
  OS_COLOR_YELLOW = 7,    // "\033[01;33m"
  OS_COLOR_RED = 8,       // "\033[01;31m": errors
  OS_COLOR_RED_REV = 9,   // "\033[01;07;31m"
  OS_COLOR_WHITE = 1,     // any other code: "\033[37m"
};

#define OS_COLOR_END "\033[0m"
#define OS_COLOR_BUF_SIZE 8192

// The prefix of a code ("" for 0).
const char *os_color_code(int code);
// 1 when the stream is a terminal.
int os_isatty(FILE *stream);
// 1 when texts for the stream are coloured: a terminal, and NO_COLOR unset
// (any value, even empty, turns colour off). Escapes in a file or a pipe
// would be part of what a script reads.
int os_color_on(FILE *stream);
// The text wrapped in the prefix and "\033[0m" in one stdio call, so that
// concurrent prints do not interleave inside a text; the bare text for code 0
// and where os_color_on is 0. Returns 0.
int os_color_fputs(FILE *stream, int code, const char *text);
// Formats, then os_color_fputs. A text longer than the 8192-byte buffer is
// printed whole from a heap copy; only when that fails is it cut, with a mark.
int os_color_fprintf(FILE *stream, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int os_color_vfprintf(FILE *stream, int code, const char *fmt, va_list ap);

// One line of standard input (fgets); NULL at the end or on error.
char *os_stdin_gets(char *buf, int size);
// Waits until a key can be read from the terminal on standard input; the key
// is left unread.
void os_wait_key(void);
