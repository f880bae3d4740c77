// Record descriptors.
#include "libbsv/value.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/value/value2.h"

// Turns a descriptor text into a table of field types, sizes and offsets, then uses that table to
// read fields out of raw records. The parser runs twice, first to count the fields and then to
// fill arrays of that size, after which an index sorted by name is built for lookups. Numbers are
// read at fixed offsets, while strings are found by walking over the ones before them. Records are
// never copied, so a string result points into the caller's record. A finished descriptor is only
// read by the access functions.
#define BSV_LOG(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

struct type_row {
  const char *name;
  int type;
  int size;
};
const type_row kTypes[] = {{"u8", VALUE_TYPE_U8, 1},
                           {"u16", VALUE_TYPE_U16, 2},
                           {"u32", VALUE_TYPE_U32, 4},
                           {"u64", VALUE_TYPE_U64, 8},
                           {"str", VALUE_TYPE_STRING, -1}};

bool add_field(bsv_value *v, int idx, const std::string &name, int type, int size, int offset) {
  // In the counting pass nothing is stored and the name is not checked, so an empty name or one
  // over 31 characters is rejected only in the filling pass.
  if (!v) return true;
  if (name.empty() || name.size() >= BSV_FIELD_NAME_SIZE) return false;
  bsv_field &f = v->val[idx];
  memcpy(f.name, name.c_str(), name.size() + 1);
  f.type = type;
  f.size = size;
  f.offset = offset;
  return true;
}

uint64_t read_num(const unsigned char *p, int size, int swap) {
  uint64_t x = 0;
  for (int i = 0; i < size; i++) {
    // Bytes 01 02 give 513 normally and 258 with swap, which therefore means big-endian data
    // whatever the host is.
    int b = swap ? i : size - 1 - i;  // little-endian unless swapped
    x = (x << 8) | p[b];
  }
  return x;
}

}  // namespace

// With v given, v->val must already have room for all the fields. For "a-u8,b-u32,c|d-str" the
// offsets are 0, 1, 5 and 5, str_idx is 2 and the result is 4.
int value_get_info(bsv_value *v, const char *text) {
  if (!text) return -1;
  std::string all(text);
  int count = 0, offset = 0, str_idx = -1;
  size_t pos = 0;
  // The <= lets an empty last item through, so an empty text or a trailing comma fails below for
  // want of a dash.
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    // The first dash splits the item, so a field name cannot contain one.
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", text, item.c_str());
      return -1;
    }
    std::string name = item.substr(0, dash), type = item.substr(dash + 1);
    const type_row *row = nullptr;
    for (const type_row &r : kTypes)
      if (type == r.name) row = &r;
    if (!row) {
      BSV_LOG(LOG2_ERR, "type=[%s] error\n", type.c_str());
      return -1;
    }
    if (str_idx >= 0) {  // strings come last
      BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", text, item.c_str());
      return -1;
    }
    if (row->size < 0) {
      str_idx = count;
      size_t p = 0;
      while (p <= name.size()) {
        size_t bar = name.find('|', p);
        std::string n = name.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
        p = bar == std::string::npos ? name.size() + 1 : bar + 1;
        // Each string gets the offset of the first one, because where the later ones start depends
        // on the record.
        if (!add_field(v, count, n, row->type, -1, offset)) {
          BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", text, item.c_str());
          return -1;
        }
        count++;
      }
    } else {
      if (!add_field(v, count, name, row->type, row->size, offset)) {
        BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", text, item.c_str());
        return -1;
      }
      offset += row->size;
      count++;
    }
  }
  // Without strings this equals count, an index that no field has.
  if (v) v->str_idx = str_idx >= 0 ? str_idx : count;
  return count;
}

bsv_value *bsv_value_init(const char *desc, int swap) {
  int n = value_get_info(nullptr, desc);
  if (n <= 0) {
    BSV_LOG(LOG2_DBG, "value_get_info failed\n");
    return nullptr;
  }
  auto *v = static_cast<bsv_value *>(os_zalloc(sizeof(bsv_value)));
  if (!v) return nullptr;
  v->val = static_cast<bsv_field *>(os_zalloc(sizeof(bsv_field) * (size_t)n));
  v->name_map = static_cast<int *>(os_zalloc(sizeof(int) * (size_t)n));
  // The second pass can fail although the first succeeded, because only this one checks the names.
  if (!v->val || !v->name_map || value_get_info(v, desc) != n) {
    BSV_LOG(LOG2_DBG, "value_get_info failed\n");
    bsv_value_exit(v);
    return nullptr;
  }
  // The text must outlive the descriptor, as only the pointer is kept.
  v->desc = desc;
  v->count_idx = n;
  v->swap = swap;
  for (int i = 0; i < n; i++) v->name_map[i] = i;
  // bsv_value_find searches with strcmp too, and the two orders must stay the same. The fields
  // themselves stay in record order; only their indexes are sorted.
  std::sort(v->name_map, v->name_map + n, [v](int a, int b) { return strcmp(v->val[a].name, v->val[b].name) < 0; });
  return v;
}

void bsv_value_exit(bsv_value *v) {
  if (!v) return;
  os_free(v->val);
  os_free(v->name_map);
  os_free(v);
}

int bsv_value_get_count(const bsv_value *v) { return v ? v->count_idx : 0; }

const char *bsv_value_get_name(const bsv_value *v, int idx) {
  if (!v || idx < 0 || idx >= v->count_idx) return nullptr;
  return v->val[idx].name;
}

uint64_t bsv_value_get(const bsv_value *v, const void *rec, int len, int idx) {
  if (!v || !rec || idx < 0 || idx >= v->count_idx) {
    if (v) BSV_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", "idx<ctx->count_idx");
    return 0;
  }
  const bsv_field &f = v->val[idx];
  const unsigned char *p = static_cast<const unsigned char *>(rec);
  if (f.size > 0) {
    // A record that is too short reads as 0, just like a stored zero. Use bsv_value_get_by_name
    // where the difference matters.
    if (f.offset + f.size > len) return 0;
    return read_num(p + f.offset, f.size, v->swap);
  }
  // The n-th string: past the strings before it, never past the record.
  int off = f.offset;
  // Needs no end condition: idx is a string field at or after str_idx, so the walk reaches it or
  // runs out of record. With strings "hi" and "yo" from offset 5, the second is found at 8.
  for (int i = v->str_idx;; i++) {
    if (off >= len) return 0;
    const void *nul = memchr(p + off, 0, (size_t)(len - off));
    if (!nul) return 0;
    if (i == idx) return (uint64_t)(uintptr_t)(p + off);
    off = (int)(static_cast<const unsigned char *>(nul) - p) + 1;
  }
}

uint8_t bsv_value_get_u8(const bsv_value *v, const void *rec, int len, int idx) {
  // Only the low bits are kept, so a field holding 300 reads as 44 here.
  return (uint8_t)bsv_value_get_u64(v, rec, len, idx);
}
uint16_t bsv_value_get_u16(const bsv_value *v, const void *rec, int len, int idx) {
  return (uint16_t)bsv_value_get_u64(v, rec, len, idx);
}
uint32_t bsv_value_get_u32(const bsv_value *v, const void *rec, int len, int idx) {
  return (uint32_t)bsv_value_get_u64(v, rec, len, idx);
}
uint64_t bsv_value_get_u64(const bsv_value *v, const void *rec, int len, int idx) {
  // Keeps the address of a string from being returned as a number. A NULL descriptor or a bad
  // index passes on to bsv_value_get, which returns 0.
  if (v && idx >= 0 && idx < v->count_idx && v->val[idx].type == VALUE_TYPE_STRING) {
    BSV_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", "ctx->val[idx].type!=VALUE_TYPE_STRING");
    return 0;
  }
  return bsv_value_get(v, rec, len, idx);
}
const char *bsv_value_get_str(const bsv_value *v, const void *rec, int len, int idx) {
  // Keeps a number in the record from being turned into a pointer.
  if (v && idx >= 0 && idx < v->count_idx && v->val[idx].type != VALUE_TYPE_STRING) {
    BSV_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", "ctx->val[idx].type==VALUE_TYPE_STRING");
    return nullptr;
  }
  return (const char *)(uintptr_t)bsv_value_get(v, rec, len, idx);
}

int bsv_value_find(const bsv_value *v, const char *name) {
  if (!v || !name) return -1;
  // Binary search over the half-open range lo to hi of name_map. For fields sec, usec, pid the map
  // is 2, 0, 1; looking for "pid" tries "sec", then finds map position 0 and returns field index
  // 2.
  int lo = 0, hi = v->count_idx;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(v->val[v->name_map[mid]].name, name);
    if (c == 0) return v->name_map[mid];
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

int bsv_value_get_by_name(const bsv_value *v, const void *rec, int len, const char *name, bsv_field_val *out) {
  int idx = bsv_value_find(v, name);
  if (idx < 0 || !out) return -1;
  const bsv_field &f = v->val[idx];
  // Set before the record is checked, so type is valid even when a known field turns out to lie
  // outside the record.
  out->type = f.type;
  if (f.type == VALUE_TYPE_STRING) {
    out->str = (const char *)(uintptr_t)bsv_value_get(v, rec, len, idx);
    out->num = 0;
    return out->str ? 0 : -1;
  }
  // Checked here as well because bsv_value_get would return 0 for a short record, which a caller
  // could not tell from a real zero. On this -1, num and str keep their old values.
  if (f.offset + f.size > len) return -1;
  out->num = bsv_value_get(v, rec, len, idx);
  out->str = nullptr;
  return 0;
}
