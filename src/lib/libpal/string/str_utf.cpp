// UTF-8 / UTF-16LE converter.
#include "libpal/string/str_utf.h"

#include <cerrno>
#include <cstring>

namespace {

// Converts between UTF-8 and UTF-16LE one character at a time: a decoder yields a code point and
// its byte count, and an encoder turns the code point into one to four bytes. str_utf_convert
// drives that loop and advances the caller's pointers only after a whole character is done. The
// wrappers for zero-terminated text count the terminator as input, so the loop writes the output
// terminator too, and they treat leftover input as failure. The length functions run the same loop
// without an output buffer.
enum { OK = 0, INCOMPLETE = 1, ILLEGAL = 2 };

// Builds the unit from single bytes, so neither alignment nor host byte order matters: 3D D8 gives
// 0xD83D.
inline uint32_t u16(const unsigned char *p) { return p[0] | (uint32_t{p[1]} << 8); }

// Decodes one UTF-8 character; *used receives its byte count.
int dec_utf8(const unsigned char *p, size_t left, uint32_t *cp, size_t *used) {
  unsigned c = p[0];
  if (c < 0x80) {
    *cp = c;
    *used = 1;
    return OK;
  }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    // C0 and C1 could only encode values below 0x80, which have a one-byte form.
    if (c < 0xC2) return ILLEGAL;  // overlong
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return ILLEGAL;
  }
  // Check the bytes that are there before deciding the sequence is merely cut.
  for (size_t i = 1; i < n && i < left; i++)
    if ((p[i] & 0xC0) != 0x80) return ILLEGAL;
  // These limits need only the second byte: E0 and F0 would be overlong, ED would give a surrogate
  // and F4 would pass 0x10FFFF. Testing them before the length check reports a hopeless sequence
  // as illegal even when it is cut.
  if (left >= 2) {
    if (c == 0xE0 && p[1] < 0xA0) return ILLEGAL;
    if (c == 0xF0 && p[1] < 0x90) return ILLEGAL;
    if (c == 0xED && p[1] >= 0xA0) return ILLEGAL;
    if (c == 0xF4 && p[1] >= 0x90) return ILLEGAL;
    if (c > 0xF4) return ILLEGAL;
  }
  if (left < n) return INCOMPLETE;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (size_t i = 1; i < n; i++) v = (v << 6) | (p[i] & 0x3F);
  // These two noncharacters are refused although their three-byte form is otherwise well formed.
  if (v == 0xFFFE || v == 0xFFFF) return ILLEGAL;
  *cp = v;
  *used = n;
  return OK;
}

int dec_utf16(const unsigned char *p, size_t left, uint32_t *cp, size_t *used) {
  if (left < 2) return INCOMPLETE;
  uint32_t u = u16(p);
  // A low surrogate is valid only as the second half of a pair, which is consumed below.
  if (u >= 0xDC00 && u <= 0xDFFF) return ILLEGAL;
  if (u >= 0xD800 && u <= 0xDBFF) {
    // Surrogate pairs (GPT names may hold characters beyond the basic plane).
    if (left < 4) return INCOMPLETE;
    // Each half supplies ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    uint32_t lo = u16(p + 2);
    if (lo < 0xDC00 || lo > 0xDFFF) return ILLEGAL;
    *cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    *used = 4;
    return OK;
  }
  *cp = u;
  *used = 2;
  return OK;
}

// o needs room for four bytes. The range of v is not tested here; str_utf_convert has already
// refused surrogates and values above 0x10FFFF.
size_t enc_utf8(uint32_t v, unsigned char *o) {
  if (v <= 0x7F) {
    o[0] = static_cast<unsigned char>(v);
    return 1;
  }
  if (v <= 0x7FF) {
    o[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v <= 0xFFFF) {
    o[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
  return 4;
}

size_t enc_utf16(uint32_t v, unsigned char *o) {
  if (v <= 0xFFFF) {
    o[0] = static_cast<unsigned char>(v);
    o[1] = static_cast<unsigned char>(v >> 8);
    return 2;
  }
  // Subtracting 0x10000 leaves 20 bits to share out: 0x1F600 becomes 0xF600, which gives D83D and
  // DE00.
  uint32_t hi = 0xD800 + ((v - 0x10000) >> 10), lo = 0xDC00 + ((v - 0x10000) & 0x3FF);
  o[0] = static_cast<unsigned char>(hi);
  o[1] = static_cast<unsigned char>(hi >> 8);
  o[2] = static_cast<unsigned char>(lo);
  o[3] = static_cast<unsigned char>(lo >> 8);
  return 4;
}

// Counts bytes up to and including the terminator. Both bytes of a unit must be zero to end the
// text, since 'A' is stored as 41 00.
size_t u16_bytes(const void *units) {
  const auto *p = static_cast<const unsigned char *>(units);
  size_t n = 0;
  while (p[n] || p[n + 1]) n += 2;
  return n + 2;
}

}  // namespace

long str_utf_convert(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft) {
  // Absent or empty input returns 0 before the encodings are checked, and errno stays as it was.
  if (!in || !*in || !inleft || *inleft == 0) return 0;
  if ((from != STR_UTF8 && from != STR_UTF16LE) || (to != STR_UTF8 && to != STR_UTF16LE)) {
    errno = EBADF;
    return -1;
  }
  bool counting = !out || !*out;
  long produced = 0;
  while (*inleft) {
    const auto *p = reinterpret_cast<const unsigned char *>(*in);
    uint32_t cp = 0;
    size_t used = 0;
    int r = from == STR_UTF8 ? dec_utf8(p, *inleft, &cp, &used) : dec_utf16(p, *inleft, &cp, &used);
    if (r == INCOMPLETE) {
      // *in and *inleft still describe the cut character, so a caller can tell this from a full
      // conversion by the nonzero *inleft.
      errno = EINVAL;
      return produced;
    }
    if (r == ILLEGAL || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      errno = EILSEQ;
      return -1;
    }
    unsigned char tmp[4];
    size_t k = to == STR_UTF8 ? enc_utf8(cp, tmp) : enc_utf16(cp, tmp);
    if (!counting) {
      // The whole character must fit before anything is copied, so the output never ends in half a
      // character.
      if (!outleft || *outleft < k) {
        errno = E2BIG;
        return -1;
      }
      memcpy(*out, tmp, k);
      *out += k;
      *outleft -= k;
    }
    produced += static_cast<long>(k);
    *in += used;
    *inleft -= used;
  }
  return produced;
}

char *str_utf16_to_utf8(const void *units, char *out, size_t size) {
  if (!out || size == 0) return nullptr;
  out[0] = 0;
  if (!units) return nullptr;
  const char *in = static_cast<const char *>(units);
  size_t inleft = u16_bytes(units);
  char *o = out;
  size_t left = size;
  long r = str_utf_convert(STR_UTF16LE, STR_UTF8, &in, &inleft, &o, &left);
  // A nonnegative result with input left over means a cut character. The output is emptied so that
  // no partial text is taken for a result.
  if (r < 0 || inleft) {
    if (r >= 0) errno = EINVAL;
    out[0] = 0;
    return nullptr;
  }
  return out;
}

size_t str_utf16_to_utf8_len(const void *units) {
  if (!units) return 0;
  const char *in = static_cast<const char *>(units);
  size_t inleft = u16_bytes(units);
  long r = str_utf_convert(STR_UTF16LE, STR_UTF8, &in, &inleft, nullptr, nullptr);
  // Even an empty text counts one byte for its terminator, so 0 can only mean failure.
  return r < 0 || inleft ? 0 : static_cast<size_t>(r);
}

bool str_utf16_to_utf8_n(char *out, size_t *size, const void *units) {
  if (!size) return false;
  // Without a buffer this is a size query: *size receives the bytes needed, or 0 together with a
  // false return. With a buffer, *size is only read.
  if (!out) {
    size_t n = str_utf16_to_utf8_len(units);
    *size = n;
    return n != 0;
  }
  return str_utf16_to_utf8(units, out, *size) != nullptr;
}

void *str_utf8_to_utf16(const char *text, void *out, size_t size) {
  // Two bytes are the least that can hold a UTF-16 terminator.
  if (!out || size < 2 || !text) return nullptr;
  auto *ob = static_cast<unsigned char *>(out);
  ob[0] = ob[1] = 0;
  const char *in = text;
  size_t inleft = strlen(text) + 1;
  char *o = static_cast<char *>(out);
  size_t left = size;
  long r = str_utf_convert(STR_UTF8, STR_UTF16LE, &in, &inleft, &o, &left);
  if (r < 0 || inleft) {
    if (r >= 0) errno = EINVAL;
    ob[0] = ob[1] = 0;
    return nullptr;
  }
  return out;
}

size_t str_utf8_to_utf16_len(const char *text) {
  if (!text) return 0;
  const char *in = text;
  size_t inleft = strlen(text) + 1;
  long r = str_utf_convert(STR_UTF8, STR_UTF16LE, &in, &inleft, nullptr, nullptr);
  return r < 0 || inleft ? 0 : static_cast<size_t>(r);
}

// Counts 16-bit units, so a surrogate pair counts as two. NULL counts as empty.
size_t wstr16_len(const uint16_t *s) {
  size_t n = 0;
  if (s)
    while (s[n]) n++;
  return n;
}

uint16_t *wstr16_copy(uint16_t *dst, size_t size, const uint16_t *src) {
  if (!dst || size == 0) return dst;
  size_t n = wstr16_len(src);
  // Keeps one unit for the terminator; longer text is cut.
  if (n >= size) n = size - 1;
  if (n) memcpy(dst, src, n * 2);
  dst[n] = 0;
  return dst;
}

uint16_t *wstr16_cat(uint16_t *dst, size_t size, const uint16_t *src) {
  if (!dst || size == 0) return dst;
  size_t d = 0;
  while (d < size && dst[d]) d++;
  // No terminator was found within size units, so nothing can be appended and the last unit is
  // overwritten to end the text.
  if (d >= size) {
    dst[size - 1] = 0;
    return dst;
  }
  // The copy starts on the old terminator. With size 8 and d 3 it has 5 units, so at most 4 are
  // appended.
  wstr16_copy(dst + d, size - d, src);
  return dst;
}

char *str_iconv_to_utf8(const char *, const void *, size_t) { return nullptr; }
