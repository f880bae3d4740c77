/*
 * Builds and reads nested binary attributes: a 4-byte big-endian word with id and length, then a
 * payload padded to 4 bytes, optionally led by a name header. Building starts with blob_buf_reset;
 * appends then go to the end of the container at the buffer's head, open makes a new container the
 * head, and close returns to the outer one and adds the inner length. Growth can move the buffer,
 * so positions that must survive it are kept as offsets. Readers return pointers into the caller's
 * data, and the matching functions check attributes before handing them out.
 */
#include "libqxsd/blobmsg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"

// Indexed by BLOB_ATTR type. A string needs at least its terminator; for the integers the value is
// an exact width, see blob_check_type.
static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {0, 0, 0, 1, 1, 2, 4, 8};

// The plain type a named field type is checked as; BLOB_ATTR_LAST = not looked into.
static const unsigned int blobmsg_plain_type[BLOBMSG_TYPE_LAST + 1] = {
    BLOB_ATTR_BINARY, BLOB_ATTR_LAST,  BLOB_ATTR_LAST,  BLOB_ATTR_BINARY, BLOB_ATTR_STRING,
    BLOB_ATTR_INT64,  BLOB_ATTR_INT32, BLOB_ATTR_INT16, BLOB_ATTR_INT8,
};

// Replaces the low length bits only, so the id and the extended flag survive.
static void blob_set_raw_len(blob_attr *a, size_t len) {
  uint32_t w = blob_id_len(a) & ~BLOB_ATTR_LEN_MASK;
  blob_put_be32(&a->id_len, w | ((uint32_t)len & BLOB_ATTR_LEN_MASK));
}

uint16_t blobmsg_namelen(const blob_attr *a) {
  // 4 header bytes plus the 2 bytes of the name length; anything shorter has no length to read.
  if (blob_raw_len(a) < 6) return 0;
  return blob_be16(a->data);
}

// Points into the attribute, so it lives as long as the data. That the name is terminated inside
// the attribute is established by blobmsg_valid, not here.
const char *blobmsg_name(const blob_attr *a) {
  if (!blob_is_extended(a) || blob_raw_len(a) < 6) return "";
  return (const char *)a->data + 2;
}

int blobmsg_type_of(const blob_attr *a) { return (int)blob_id(a); }

void *blobmsg_data(const blob_attr *a) {
  unsigned char *d = (unsigned char *)a->data;
  if (blob_is_extended(a)) d += blobmsg_hdrlen(blobmsg_namelen(a));
  return d;
}

size_t blobmsg_data_len(const blob_attr *a) {
  size_t len = blob_len(a);
  if (!blob_is_extended(a)) return len;
  size_t h = blobmsg_hdrlen(blobmsg_namelen(a));
  // A name header claiming more than the attribute holds yields 0 instead of wrapping to a huge
  // size.
  return len > h ? len - h : 0;
}

// These getters do not look at type or length; check the attribute first, for example through
// blobmsg_match. The blobmsg_ ones skip the name header, the blob_ ones read right after the
// 4-byte word.
uint8_t blobmsg_get_u8(const blob_attr *a) { return *(const uint8_t *)blobmsg_data(a); }
uint16_t blobmsg_get_u16(const blob_attr *a) { return blob_be16(blobmsg_data(a)); }
uint32_t blobmsg_get_u32(const blob_attr *a) { return blob_be32(blobmsg_data(a)); }
uint64_t blobmsg_get_u64(const blob_attr *a) { return blob_be64(blobmsg_data(a)); }
uint8_t blob_get_u8(const blob_attr *a) { return *(const uint8_t *)blob_data(a); }
uint16_t blob_get_u16(const blob_attr *a) { return blob_be16(blob_data(a)); }
uint32_t blob_get_u32(const blob_attr *a) { return blob_be32(blob_data(a)); }
uint64_t blob_get_u64(const blob_attr *a) { return blob_be64(blob_data(a)); }

// ---- building ----

bool blob_buf_grow_default(blob_buf *buf, int needed) {
  if (needed <= 0) return true;
  // Rounds up to 256-byte steps with at least one byte to spare: 255 adds 256, 256 adds 512. The
  // total must fit the int in buflen.
  long add = ((long)(needed / 256) + 1) * 256;
  long cap = (long)buf->buflen + add;
  if (cap > 0x7fffffffL) return false;
  void *n = os_realloc(buf->buf, (size_t)cap);
  if (!n) return false;
  memset((char *)n + buf->buflen, 0, (size_t)add);
  // Stored only after success, so a failed growth leaves the old buffer usable.
  buf->buf = n;
  buf->buflen = (int)cap;
  return true;
}

static bool blob_buf_grow(blob_buf *buf, int needed) {
  // The head points into the buffer and would dangle if growth moved it, so it is carried over as
  // an offset.
  size_t head_off = buf->head ? (size_t)((char *)buf->head - (char *)buf->buf) : 0;
  if (!buf->grow || !buf->grow(buf, needed)) return false;
  buf->head = (blob_attr *)((char *)buf->buf + head_off);
  return true;
}

// Starts an empty top-level table of length 4 and keeps the existing allocation. The old grow and
// buflen values are read, so the record must be initialised before its first reset.
int blob_buf_reset(blob_buf *buf, int type) {
  if (!buf->grow) buf->grow = blob_buf_grow_default;
  buf->head = (blob_attr *)buf->buf;
  if (buf->buflen < 4) {
    // If growth fails the head stays null, which makes later appends fail cleanly.
    buf->head = nullptr;
    if (!blob_buf_grow(buf, 4 - buf->buflen)) return -1;
    buf->head = (blob_attr *)buf->buf;
  }
  blob_put_be32(&buf->head->id_len, ((uint32_t)(type & 0x7f) << BLOB_ATTR_ID_SHIFT) | 4u);
  return 0;
}

// The grow function is kept, so blob_buf_reset can start the buffer again.
void blob_buf_release(blob_buf *buf) {
  os_free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  buf->buflen = 0;
}

// Makes room for an attribute of `payload` bytes at the end of the head and
// writes its header; the head's length covers it.
static blob_attr *blob_add(blob_buf *buf, int type, size_t payload) {
  if (!buf->head || payload > BLOB_ATTR_LEN_MASK - 8) return nullptr;
  // The new attribute starts at the head's padded end. Right after a reset that is 4; a payload of
  // 5 then takes 12 bytes, has length 9 and 3 zeroed padding bytes, and brings the head to 16.
  size_t off = (size_t)((char *)buf->head - (char *)buf->buf) + blob_pad_len(buf->head);
  size_t padded = (payload + 4 + 3) & ~(size_t)3;
  // The top-level table starts the buffer: its length field has 24 bits,
  // and a longer table would wrap it.
  if (off + padded > BLOB_ATTR_LEN_MASK) return nullptr;
  long needed = (long)(off + padded) - buf->buflen;
  if (needed > 0 && !blob_buf_grow(buf, (int)needed)) return nullptr;
  // Computed after the growth, which may have moved the buffer. For the same reason a returned
  // attribute is good only until the next append.
  blob_attr *a = (blob_attr *)((char *)buf->buf + off);
  blob_put_be32(&a->id_len, ((uint32_t)(type & 0x7f) << BLOB_ATTR_ID_SHIFT) | (uint32_t)(payload + 4));
  memset((char *)a + 4 + payload, 0, padded - payload - 4);
  blob_set_raw_len(buf->head, blob_pad_len(buf->head) + padded);
  return a;
}

blob_attr *blob_append(blob_buf *buf, int type, const void *data, size_t len) {
  blob_attr *a = blob_add(buf, type, len);
  if (a && len > 0 && data) memcpy(a->data, data, len);
  return a;
}

// Here len includes the 4-byte header, which blob_add counts itself. The header it writes is
// overwritten by the copied one, whose own length must agree with len.
blob_attr *blob_append_encoded(blob_buf *buf, const void *data, size_t len) {
  if (!data || len < 4) return nullptr;
  blob_attr *a = blob_add(buf, 0, len - 4);
  if (!a) return nullptr;
  memcpy(a, data, len);
  return a;
}

// Returns the outer container's offset as a token, since a pointer could go stale before the
// close. The cookie keeps offset 0 distinct from the null that reports failure.
void *blob_open(blob_buf *buf, int type) {
  blob_attr *prev = buf->head;
  if (!prev) return nullptr;
  size_t prev_off = (size_t)((char *)prev - (char *)buf->buf);
  blob_attr *a = blob_add(buf, type, 0);
  if (!a) return nullptr;
  buf->head = a;
  return (void *)(uintptr_t)(prev_off + BLOB_COOKIE);
}

// Containers must be closed innermost first, because the current head is taken to be the child.
// With an outer length of 8 after opening and 8 bytes added inside, the close sets 8 + 8 = 16.
void blob_close(blob_buf *buf, void *token) {
  size_t off = (size_t)(uintptr_t)token - BLOB_COOKIE;
  if (!buf->head || off + 4 > (size_t)buf->buflen) return;
  blob_attr *outer = (blob_attr *)((char *)buf->buf + off);
  blob_set_raw_len(outer, blob_pad_len(outer) + blob_len(buf->head));
  buf->head = outer;
}

// Writes the name header and leaves the payload for the caller to fill; its old bytes are not
// cleared. The payload pointer is valid until the buffer grows again. A null name is stored as an
// empty one.
blob_attr *blobmsg_reserve(blob_buf *buf, int type, const char *name, size_t len, void **payload) {
  if (!name) name = "";
  size_t namelen = strlen(name);
  if (namelen > 0xffff) return nullptr;
  size_t hdr = blobmsg_hdrlen(namelen);
  blob_attr *a = blob_add(buf, type, hdr + len);
  if (!a) return nullptr;
  // Set afterwards because blob_add masks the type to 7 bits.
  blob_put_be32(&a->id_len, blob_id_len(a) | BLOB_ATTR_EXTENDED);
  blob_put_be16(a->data, (uint16_t)namelen);
  memcpy(a->data + 2, name, namelen);
  memset(a->data + 2 + namelen, 0, hdr - 2 - namelen);
  if (payload) *payload = a->data + hdr;
  return a;
}

int blobmsg_append(blob_buf *buf, int type, const char *name, const void *data, size_t len) {
  void *p = nullptr;
  blob_attr *a = blobmsg_reserve(buf, type, name, len, &p);
  if (!a) return -1;
  if (len > 0 && data) memcpy(p, data, len);
  return 0;
}

void *blobmsg_reserve_binary(blob_buf *buf, const char *name, size_t len) {
  void *p = nullptr;
  if (!blobmsg_reserve(buf, BLOBMSG_TYPE_BINARY, name, len, &p)) return nullptr;
  return p;
}

// The attribute must be the last one in the current head, as the head's end is pulled back with
// it. With a 4-byte name header, going from 10 to 5 data bytes changes the length from 18 to 13
// and the padded size from 20 to 16, so the head loses 4.
int blobmsg_shrink_last(blob_buf *buf, blob_attr *attr, size_t len) {
  if (!attr || !buf->head) return -1;
  size_t hdr = blob_is_extended(attr) ? blobmsg_hdrlen(blobmsg_namelen(attr)) : 0;
  size_t old_pad = blob_pad_len(attr);
  size_t raw = 4 + hdr + len;
  if (raw > blob_raw_len(attr)) return -1;  // shrinking only
  blob_set_raw_len(attr, raw);
  size_t new_pad = blob_pad_len(attr);
  memset((char *)attr + raw, 0, new_pad - raw);
  blob_set_raw_len(buf->head, blob_raw_len(buf->head) - (old_pad - new_pad));
  return 0;
}

void *blobmsg_open(blob_buf *buf, const char *name, bool array) {
  blob_attr *prev = buf->head;
  if (!prev) return nullptr;
  size_t prev_off = (size_t)((char *)prev - (char *)buf->buf);
  blob_attr *a = blobmsg_reserve(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
  if (!a) return nullptr;
  // The name header comes back with the container's data length at close.
  prev = (blob_attr *)((char *)buf->buf + prev_off);
  // blob_close adds the child's whole data length, name header included, so the header is taken
  // out here to avoid counting it twice.
  blob_set_raw_len(prev, blob_pad_len(prev) - blobmsg_hdrlen(blobmsg_namelen(a)));
  buf->head = a;
  return (void *)(uintptr_t)(prev_off + BLOB_COOKIE);
}

// Formats twice, first to measure and then into the reserved space, restarting the argument list
// because the first pass consumes it.
int blobmsg_format(blob_buf *buf, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  void *p = nullptr;
  blob_attr *a = blobmsg_reserve(buf, BLOBMSG_TYPE_STRING, name, (size_t)n + 1, &p);
  if (!a) return -1;
  va_start(ap, fmt);
  int m = vsnprintf((char *)p, (size_t)n + 1, fmt, ap);
  va_end(ap);
  // A second pass that fails or no longer fits leaves an empty string; a shorter one is trimmed
  // below.
  if (m < 0 || m > n) m = 0;
  ((char *)p)[m] = 0;
  return blobmsg_shrink_last(buf, a, (size_t)m + 1);
}

// ---- reading ----

static bool blob_check_type(const void *data, size_t len, unsigned int type) {
  if (type >= BLOB_ATTR_LAST) return false;
  // Integers must match their width exactly, as the getters read that many bytes.
  if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) return len == blob_type_minlen[type];
  if (len < blob_type_minlen[type]) return false;
  if (type == BLOB_ATTR_STRING && ((const char *)data)[len - 1] != 0) return false;
  return true;
}

// Checks the inside of one attribute against its own length field. That this length fits the
// surrounding data is up to the caller, as blob_walk does before its callback.
bool blobmsg_valid(const blob_attr *attr, bool names_required) {
  if (!attr || blob_raw_len(attr) < 4) return false;
  size_t datalen = blob_raw_len(attr) - 4;
  if (datalen < 2) return false;
  size_t namelen = blob_be16(attr->data);
  if (names_required && namelen == 0) return false;
  // The terminator and the whole name header must lie inside the data, else
  // the payload would start past the attribute's end.
  if (namelen + 2 >= datalen || blobmsg_hdrlen(namelen) > datalen) return false;
  if (attr->data[2 + namelen] != 0) return false;
  unsigned int type = blob_id(attr);
  if (type > BLOBMSG_TYPE_LAST) return false;
  unsigned int plain = blobmsg_plain_type[type];
  // Containers pass without a look at their children; blobmsg_valid_array does that.
  if (plain >= BLOB_ATTR_LAST) return true;
  size_t hdr = blobmsg_hdrlen(namelen);
  return blob_check_type(attr->data + hdr, datalen - hdr, plain);
}

// Walks the attributes of `len` bytes at `data`; stops at the first that does
// not fit.
template <typename F>
static int blob_walk(const void *data, size_t len, F &&fn) {
  const unsigned char *p = (const unsigned char *)data;
  size_t left = len;
  while (left >= 4) {
    const blob_attr *a = (const blob_attr *)p;
    size_t pad = blob_pad_len(a);
    // A padded size below 4 would keep the walk from advancing. A cut-off tail ends the walk
    // without an error.
    if (pad < 4 || pad > left) break;
    int r = fn(a);
    if (r) return r;
    p += pad;
    left -= pad;
  }
  return 0;
}

// Fills fields by name and type with pointers into data. Unmatched entries stay null, and the
// first of several duplicates wins.
int blobmsg_match(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len) {
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) fields[i] = nullptr;
  if (!data) return 0;
  return blob_walk(data, len, [&](const blob_attr *a) -> int {
    int type = (int)blob_id(a);
    size_t namelen = blobmsg_namelen(a);
    for (int i = 0; i < count; i++) {
      if (!policy[i].name) continue;
      if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != type) continue;
      // Too short to carry a name length: malformed for any entry of its type.
      if (blob_raw_len(a) >= 6 && namelen != strlen(policy[i].name)) continue;
      // Reached once type and name length agree, so a malformed attribute fails the whole match
      // even if its name differs; one that agrees with no entry is skipped unchecked.
      if (!blobmsg_valid(a, true)) return -1;
      if (fields[i]) continue;
      if (memcmp(a->data + 2, policy[i].name, namelen) != 0) continue;
      fields[i] = (blob_attr *)a;
    }
    return 0;
  });
}

int blobmsg_match_all(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len) {
  if (blobmsg_match(policy, count, fields, data, len) < 0) return -1;
  for (int i = 0; i < count; i++)
    if (!fields[i]) return -1;
  return 0;
}

// Matches by position, but an element of the wrong type is skipped without using up its slot: for
// the policy int, string the data string, int, string fills the slots from the last two.
int blobmsg_match_array(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, size_t len) {
  for (int i = 0; i < count; i++) fields[i] = nullptr;
  if (!data) return 0;
  int slot = 0;
  return blob_walk(data, len, [&](const blob_attr *a) -> int {
    // All slots are filled: the 1 stops the walk, and the outer expression turns it into success.
    if (slot >= count) return 1;
    if (policy[slot].type != BLOBMSG_TYPE_UNSPEC && (int)blob_id(a) != policy[slot].type) return 0;
    if (!blobmsg_valid(a, false)) return -1;
    fields[slot++] = (blob_attr *)a;
    return 0;
  }) < 0
             ? -1
             : 0;
}

// Stricter than the walks above: leftover bytes or a child that does not fit make it fail.
// Children must all have the given type, with BLOBMSG_TYPE_UNSPEC being no wildcard here, and
// table entries need names. An empty container passes.
bool blobmsg_valid_array(const blob_attr *attr, int type) {
  if (!attr || !blobmsg_valid(attr, false)) return false;
  int t = (int)blob_id(attr);
  if (t != BLOBMSG_TYPE_ARRAY && t != BLOBMSG_TYPE_TABLE) return false;
  bool names = t == BLOBMSG_TYPE_TABLE;
  size_t len = blobmsg_data_len(attr);
  const unsigned char *p = (const unsigned char *)blobmsg_data(attr);
  size_t left = len;
  while (left > 0) {
    if (left < 4) return false;
    const blob_attr *a = (const blob_attr *)p;
    size_t pad = blob_pad_len(a);
    if (pad < 4 || pad > left) return false;
    if ((int)blob_id(a) != type || !blobmsg_valid(a, names)) return false;
    p += pad;
    left -= pad;
  }
  return true;
}

// Indexes attributes by id and returns how many distinct ids were found. Those that break their
// rule are skipped, and unlike blobmsg_match the last acceptable duplicate wins but is counted
// once. A zero minlen or maxlen sets no limit.
int blob_sort(const blob_attr *attr, const blob_attr **slots, const blob_attr_info *rules, int max) {
  if (max <= 0) return 0;
  for (int i = 0; i < max; i++) slots[i] = nullptr;
  if (!attr) return 0;
  int found = 0;
  blob_walk(blob_data(attr), blob_len(attr), [&](const blob_attr *a) -> int {
    unsigned int id = blob_id(a);
    if (id >= (unsigned)max) return 0;
    size_t len = blob_len(a);
    if (rules) {
      const blob_attr_info &r = rules[id];
      if (r.type < BLOB_ATTR_LAST && !blob_check_type(a->data, len, r.type)) return 0;
      if (r.minlen && len < r.minlen) return 0;
      if (r.maxlen && len > r.maxlen) return 0;
      if (r.validate && !r.validate(&r, a)) return 0;
    }
    if (!slots[id]) found++;
    slots[id] = a;
    return 0;
  });
  return found;
}

// Compares header, payload and padding bytes, so equal content matches only if the padding agrees
// too; the builders above zero it.
bool blob_same(const blob_attr *a, const blob_attr *b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (blob_pad_len(a) != blob_pad_len(b)) return false;
  return memcmp(a, b, blob_pad_len(a)) == 0;
}

// Copies the padding as well, so blob_same can read the copy to its padded end. The caller owns
// the result.
blob_attr *blob_copy(const blob_attr *attr) {
  if (!attr) return nullptr;
  size_t n = blob_pad_len(attr);
  blob_attr *c = (blob_attr *)os_malloc(n ? n : 4);
  if (c) memcpy(c, attr, n);
  return c;
}
