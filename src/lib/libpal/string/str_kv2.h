// Typed field lists: separated texts read into or printed from variables by a
// '|'-separated type list of "u64", "x64", "u32", "x32", "int", "str" (and
// "estr", a C-escaped text, for reading).
#pragma once
#include <cstdarg>
#include <cstddef>

// Each field takes the address of its output, followed by that output's size
// when with_sizes is set. "str" gives a new string (copy form) or a pointer
// into text (in-place form). Returns the number of fields stored, or -1.
int str_scanf_sep_val(const char *text, const char *set, int with_sizes, const char *types, ...);
int str_scanf_sep_val2(char *text, const char *set, int with_sizes, const char *types, ...);
int str_scanf_sep_val_imp(char *text, const char *set, int in_place, int with_sizes, const char *types, va_list ap);
// Prints the values separated by sep; returns the count, or -1.
int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...);
