// Typed scalar values and the value type codes shared with the comparators
// and the binary records.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Even codes hold the value; the odd code above one reaches the same kind of
// value through a pointer.
enum value_type {
  VALUE_TYPE_U8 = 2,
  VALUE_TYPE_U16 = 6,
  VALUE_TYPE_U16_P = 7,
  VALUE_TYPE_I32 = 8,
  VALUE_TYPE_U32 = 10,
  VALUE_TYPE_U32_P = 11,
  VALUE_TYPE_I64 = 12,
  VALUE_TYPE_U64 = 14,
  VALUE_TYPE_U64_P = 15,
  VALUE_TYPE_CHAR = 16,
  VALUE_TYPE_CHAR_P = 17,
  VALUE_TYPE_INT = 22,
  VALUE_TYPE_INT_P = 23,
  VALUE_TYPE_PTR = 24,
  VALUE_TYPE_PTR_P = 25,
  VALUE_TYPE_DOUBLE = 26,
  VALUE_TYPE_STRING = 28,
  VALUE_TYPE_STRING_P = 29,
};

// Types 8/10/22 keep their value in the first 4 data bytes, 12/14/26 in the
// first 8, 23 a pointer to an int, 28 a pointer to a string.
typedef struct value2 {
  int type;
  union {
    uint8_t data[16];
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    int i;
    int *pi;
    char *str;
    void *ptr;
  };
} value2;

static_assert(sizeof(((value2 *)0)->data) == 16, "value2 keeps 16 data bytes");

// Unsupported types log "unsupport type=%d", dump the stack and give -1.
uint64_t value2_get_u64(const value2 *v);
int64_t value2_get_i64(const value2 *v);
double value2_get_double(const value2 *v);
// Negates in place: 0, -2 when a signed value was already negative, -1 for
// an unsupported type.
int value2_minus(value2 *v);
// Types 22 and 23 only.
int value2_set_str(value2 *v, const char *text);
int value2_get_str(const value2 *v, char *buf, size_t len);
