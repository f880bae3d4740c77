// Typed, length-prefixed, 4-byte-aligned attribute trees (plain attributes and
// named message fields). Every number on the wire is big-endian. Messages are
// built in a growable blob_buf and parsed in place without copying.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define BLOB_COOKIE 0x01234567
// The header word packs three things: the top bit flags an extended attribute, the next seven bits
// hold the id, and the low 24 bits hold the length. That length counts the header itself but not
// the padding, so id 3 with 6 payload bytes is 0x0300000a. No attribute can exceed 0xffffff bytes,
// header included.
#define BLOB_ATTR_EXTENDED 0x80000000u
#define BLOB_ATTR_ID_MASK 0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu

// Plain attribute types.
enum blob_attr_type {
  BLOB_ATTR_UNSPEC = 0,
  BLOB_ATTR_NESTED = 1,
  BLOB_ATTR_BINARY = 2,
  BLOB_ATTR_STRING = 3,
  BLOB_ATTR_INT8 = 4,
  BLOB_ATTR_INT16 = 5,
  BLOB_ATTR_INT32 = 6,
  BLOB_ATTR_INT64 = 7,
  BLOB_ATTR_LAST = 8,
};

// Named field types.
enum blobmsg_type {
  BLOBMSG_TYPE_UNSPEC = 0,
  BLOBMSG_TYPE_ARRAY = 1,
  BLOBMSG_TYPE_TABLE = 2,
  BLOBMSG_TYPE_BINARY = 3,
  BLOBMSG_TYPE_STRING = 4,
  BLOBMSG_TYPE_INT64 = 5,
  BLOBMSG_TYPE_INT32 = 6,
  BLOBMSG_TYPE_INT16 = 7,
  BLOBMSG_TYPE_INT8 = 8,
  // An inclusive bound, equal to the highest valid type, whereas BLOB_ATTR_LAST is one past the
  // highest plain type. Range checks need <= here and < there.
  BLOBMSG_TYPE_LAST = 8,
};

// A view laid over raw bytes, not an object to copy by value: sizeof covers only the header. Read
// id_len through blob_id_len(), since it stays in wire order in memory.
struct blob_attr {
  uint32_t id_len;  // big-endian header word
  unsigned char data[];
};

struct blob_buf {
  blob_attr *head;
  bool (*grow)(blob_buf *buf, int needed);
  int buflen;
  void *buf;
};

struct blobmsg_policy {
  const char *name;
  int type;  // blobmsg_type
};

struct blob_attr_info {
  unsigned int type;  // plain type to check, BLOB_ATTR_LAST or above: none
  unsigned int minlen;
  unsigned int maxlen;
  bool (*validate)(const blob_attr_info *info, const blob_attr *attr);
};

// Big-endian readers and writers.
static inline uint16_t blob_be16(const void *p) {
  // Working byte by byte makes the result independent of the host's byte order and lets p have any
  // alignment.
  const unsigned char *b = (const unsigned char *)p;
  return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t blob_be32(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  // Each high byte is widened to unsigned before shifting; as a promoted int, a first byte of 0x80
  // or more would be shifted into the sign bit.
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t blob_be64(const void *p) {
  return ((uint64_t)blob_be32(p) << 32) | blob_be32((const unsigned char *)p + 4);
}
static inline void blob_put_be16(void *p, uint16_t v) {
  unsigned char *b = (unsigned char *)p;
  b[0] = (unsigned char)(v >> 8);
  b[1] = (unsigned char)v;
}
static inline void blob_put_be32(void *p, uint32_t v) {
  unsigned char *b = (unsigned char *)p;
  b[0] = (unsigned char)(v >> 24);
  b[1] = (unsigned char)(v >> 16);
  b[2] = (unsigned char)(v >> 8);
  b[3] = (unsigned char)v;
}
static inline void blob_put_be64(void *p, uint64_t v) {
  blob_put_be32(p, (uint32_t)(v >> 32));
  blob_put_be32((unsigned char *)p + 4, (uint32_t)v);
}

// Attribute accessors (plain layer).
static inline uint32_t blob_id_len(const blob_attr *a) { return blob_be32(&a->id_len); }
// The mask drops the extended flag as well as the length, so 0x8300000a still gives id 3.
static inline unsigned int blob_id(const blob_attr *a) {
  return (blob_id_len(a) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}
static inline bool blob_is_extended(const blob_attr *a) { return (blob_id_len(a) & BLOB_ATTR_EXTENDED) != 0; }
static inline size_t blob_raw_len(const blob_attr *a) { return blob_id_len(a) & BLOB_ATTR_LEN_MASK; }
// Distance to the next sibling: raw length 10 gives 12, and 12 stays 12.
static inline size_t blob_pad_len(const blob_attr *a) { return (blob_raw_len(a) + 3) & ~(size_t)3; }
// Payload length of a plain attribute; 0 for a header claiming less than itself.
static inline size_t blob_len(const blob_attr *a) {
  size_t r = blob_raw_len(a);
  return r >= 4 ? r - 4 : 0;
}
static inline void *blob_data(const blob_attr *a) { return (void *)a->data; }
// Does no bounds check. Before stepping, a walk must know that the raw length is at least 4 and
// fits the bytes left; a raw length of 0 would return the same attribute again.
static inline const blob_attr *blob_next(const blob_attr *a) {
  return (const blob_attr *)((const char *)a + blob_pad_len(a));
}

// Named layer.
static inline size_t blobmsg_hdrlen(size_t namelen) { return (namelen + 6) & ~(size_t)3; }
uint16_t blobmsg_namelen(const blob_attr *a);
const char *blobmsg_name(const blob_attr *a);
int blobmsg_type_of(const blob_attr *a);
void *blobmsg_data(const blob_attr *a);
size_t blobmsg_data_len(const blob_attr *a);
static inline size_t blobmsg_len(const blob_attr *a) { return blobmsg_data_len(a); }

uint8_t blobmsg_get_u8(const blob_attr *a);
uint16_t blobmsg_get_u16(const blob_attr *a);
uint32_t blobmsg_get_u32(const blob_attr *a);
uint64_t blobmsg_get_u64(const blob_attr *a);
static inline int32_t blobmsg_get_i32(const blob_attr *a) { return (int32_t)blobmsg_get_u32(a); }
static inline int64_t blobmsg_get_i64(const blob_attr *a) { return (int64_t)blobmsg_get_u64(a); }
// Passes a null attribute through as a null string, so an absent optional field must be tested
// before the text is used.
static inline const char *blobmsg_get_string(const blob_attr *a) { return a ? (const char *)blobmsg_data(a) : nullptr; }

uint8_t blob_get_u8(const blob_attr *a);
uint16_t blob_get_u16(const blob_attr *a);
uint32_t blob_get_u32(const blob_attr *a);
uint64_t blob_get_u64(const blob_attr *a);

// Building.
bool blob_buf_grow_default(blob_buf *buf, int needed);
int blob_buf_reset(blob_buf *buf, int type);
void blob_buf_release(blob_buf *buf);
static inline blob_attr *blob_buf_head(blob_buf *buf) { return (blob_attr *)buf->buf; }

blob_attr *blob_append(blob_buf *buf, int type, const void *data, size_t len);
blob_attr *blob_append_encoded(blob_buf *buf, const void *data, size_t len);
void *blob_open(blob_buf *buf, int type);
void blob_close(blob_buf *buf, void *token);

int blobmsg_append(blob_buf *buf, int type, const char *name, const void *data, size_t len);
blob_attr *blobmsg_reserve(blob_buf *buf, int type, const char *name, size_t len, void **payload);
void *blobmsg_reserve_binary(blob_buf *buf, const char *name, size_t len);
int blobmsg_shrink_last(blob_buf *buf, blob_attr *attr, size_t len);
void *blobmsg_open(blob_buf *buf, const char *name, bool array);
int blobmsg_format(blob_buf *buf, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The terminating zero is sent as part of the payload, so the receiver can use the text in place:
// "abc" has length 4. A null s is sent as an empty string of length 1 and cannot be told from one
// by the receiver.
static inline int blobmsg_add_string(blob_buf *buf, const char *name, const char *s) {
  size_t n = 0;
  while (s && s[n]) n++;
  if (!s) s = "";
  return blobmsg_append(buf, BLOBMSG_TYPE_STRING, name, s, n + 1);
}
static inline int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t v) {
  // blobmsg_append() takes raw bytes, so the value is put in wire order first.
  unsigned char b[4];
  blob_put_be32(b, v);
  return blobmsg_append(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}
static inline int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t v) {
  unsigned char b[8];
  blob_put_be64(b, v);
  return blobmsg_append(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}

// Reading.
bool blobmsg_valid(const blob_attr *attr, bool names_required);
// Results are positional: fields[i] belongs to policy[i], so the array needs count entries, and
// callers test an entry for null before relying on it. The entries point at attributes inside data
// and are usable only while that buffer is unchanged.
int blobmsg_match(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len);
int blobmsg_match_all(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len);
int blobmsg_match_array(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len);
bool blobmsg_valid_array(const blob_attr *attr, int type);
int blob_sort(const blob_attr *attr, const blob_attr **slots, const blob_attr_info *rules, int max);
bool blob_same(const blob_attr *a, const blob_attr *b);
blob_attr *blob_copy(const blob_attr *attr);
