// Record descriptors: "name-u32,...,a|b|c-str" texts that say where each
// field of a bsv record lies, and typed access to the fields of a record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BSV_FIELD_NAME_SIZE 32

struct bsv_field {
  char name[BSV_FIELD_NAME_SIZE];
  int type;    // VALUE_TYPE_U8/U16/U32/U64/STRING
  int size;    // -1 for strings
  int offset;  // strings: offset of the first string
};

struct bsv_value {
  const char *desc;  // not copied
  int count_idx;     // number of fields
  int str_idx;       // index of the first string field (count_idx when none)
  int swap;          // multi-byte fields are byte-swapped on reading
  bsv_field *val;
  int *name_map;     // field indexes sorted by name
};

struct bsv_field_val {
  int type;
  uint64_t num;
  const char *str;
};

// Parses a descriptor; NULL on a malformed one (logged).
bsv_value *bsv_value_init(const char *desc, int swap);
// value NULL: only counts. The number of fields, or -1.
int value_get_info(bsv_value *value, const char *text);
void bsv_value_exit(bsv_value *value);
int bsv_value_get_count(const bsv_value *value);
const char *bsv_value_get_name(const bsv_value *value, int idx);
// The raw field: a number, or the string's address (0 when the record is too
// short or the string is not ended inside it).
uint64_t bsv_value_get(const bsv_value *value, const void *rec, int len, int idx);
uint8_t bsv_value_get_u8(const bsv_value *value, const void *rec, int len, int idx);
uint16_t bsv_value_get_u16(const bsv_value *value, const void *rec, int len, int idx);
uint32_t bsv_value_get_u32(const bsv_value *value, const void *rec, int len, int idx);
uint64_t bsv_value_get_u64(const bsv_value *value, const void *rec, int len, int idx);
const char *bsv_value_get_str(const bsv_value *value, const void *rec, int len, int idx);
int bsv_value_find(const bsv_value *value, const char *name);  // index or -1
// 0, or -1 for an unknown name or a field outside the record.
int bsv_value_get_by_name(const bsv_value *value, const void *rec, int len, const char *name, bsv_field_val *out);
