// Texts to numbers: the strict decimal and hexadecimal parsers, the size
// parser with its unit suffixes, dotted versions, C-style number literals
// and the character-class test.
//
// The strict parsers never fail loudly: every refused text gives 0 and a log
// line ("null str", "illegal char", "overflow", "overlimit"). Callers that
// must tell a refusal from a real 0 use the *_chk forms, which also report
// whether the text was a valid number that fits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_fmt.h"
#include "libpal/value/value2.h"

int32_t str_atoi(const char *s);
int64_t str_atoll(const char *s);
uint64_t str_ato64u(const char *s);
uint32_t str_ato32u(const char *s);
uint16_t str_ato16u(const char *s);
uint8_t str_ato8u(const char *s);
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint16_t str_ato16x(const char *s);
uint8_t str_ato8x(const char *s);

// One row of a unit-suffix table; a table ends with a row whose suffix is "".
typedef struct str_size_unit {
  const char *suffix;
  uint64_t mul;
} str_size_unit;

// The built-in table: c w b kB kD k KB KD K MB MD M GB GD G TB T PB P.
extern const str_size_unit g_str_size_units[];

// Size with unit suffixes, matched without regard to case in table order.
// 0 for a refused text, and also for a value of 2^64 or more.
uint64_t str_atosize(const char *s);
uint64_t str_atosize_imp(const char *s, const str_size_unit *table);
// As str_atosize, but tells a refused or overflowing text (-1, *out = 0)
// from a real size (0). For operands where a wrapped or silent 0 would be
// taken as a real value.
int str_atosize_chk(const char *s, uint64_t *out);

// Up to four dotted decimal fields at bits 48, 32, 16, 0; 0 when invalid.
uint64_t str_version_to_u64(const char *s);
// 1 when a is higher, 0 equal, -1 lower.
int str_version_cmp(const char *a, const char *b);

// C-style number literal: base 0 detects 0x/0b/0 prefixes. Errors give type 14
// with value 0; log false keeps errors silent.
value2 str_parse_all_number_s(const char *text, int base, bool log);
uint64_t str_parse_u64(const char *text);
int64_t str_parse_i64(const char *text);
double str_parse_double(const char *text);
uint64_t str_parse_hex_u64(const char *text);

// Character classes of str_check_class.
#define STR_CLASS_ALPHA 1
#define STR_CLASS_DIGIT 2
#define STR_CLASS_XDIGIT 4
// True when every character belongs to one of the classes; true for "".
bool str_check_class(const char *text, int flags);
