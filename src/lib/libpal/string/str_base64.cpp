// Base64 encoders and decoders. Failures never log the input: these texts
// carry key material and proxy credentials.
#include "libpal/string/str_base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_safe.h"

namespace {

// Converts bytes to Base64 text and back. The encoders all end in str_base64_encode_imp, which
// picks the alphabet and the padding character, and the decoders in str_base64_decode, which takes
// both alphabets through one table. The other functions add a buffer policy: the _buf forms leave
// an empty string on failure, the _alloc forms return a new block or nullptr, and
// str_base64_encode_str appends.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time from kStd plus the two characters in which kUrl differs. Everything else
// stays -1, including '=' and ',', at which the decoder stops before it looks them up.
constexpr std::array<int8_t, 256> make_dec() {
  std::array<int8_t, 256> t{};
  for (auto &v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr auto kDec = make_dec();

}  // namespace

int str_base64_encode_imp(const void *bytes, size_t n, char *out, size_t size, int url_safe) {
  const void *ib = bytes;
  char *ob = out;
  size_t in = n, on = size;
  // The bound on the input also keeps the result, about 4/3 of it, within the int that is
  // returned.
  if (!(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)))) {
    TXT_CHK_FAIL("ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))");
    return -1;
  }
  const char *alpha = url_safe ? kUrl : kStd;
  const char pad = url_safe ? ',' : '=';
  const auto *p = static_cast<const uint8_t *>(bytes);
  size_t o = 0, i = 0;
  // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
  // giving 19, 22, 5, 46 and so "TWFu".
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[o++] = alpha[v >> 18];
    out[o++] = alpha[(v >> 12) & 63];
    out[o++] = alpha[(v >> 6) & 63];
    out[o++] = alpha[v & 63];
  }
  // A single byte fills two characters, the second with four zero bits at its end: "M" becomes
  // "TQ==" in the standard alphabet.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out[o++] = alpha[v >> 18];
    out[o++] = alpha[(v >> 12) & 63];
    out[o++] = pad;
    out[o++] = pad;
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out[o++] = alpha[v >> 18];
    out[o++] = alpha[(v >> 12) & 63];
    out[o++] = alpha[(v >> 6) & 63];
    out[o++] = pad;
  }
  out[o] = 0;
  return static_cast<int>(o);
}

int str_base64_encode(const void *bytes, size_t n, char *out, size_t size) {
  return str_base64_encode_imp(bytes, n, out, size, 0);
}

int str_base64url_encode(const void *bytes, size_t n, char *out, size_t size) {
  return str_base64_encode_imp(bytes, n, out, size, 1);
}

static char *encode_buf(const char *text, char *out, size_t size, int url_safe) {
  TXT_ASSERT(out != nullptr);
  // Clearing comes before the text is read, so text must not start at out.
  if (size) out[0] = 0;
  // The NUL is encoded too: "A" goes in as two bytes and gives "QQA=". A successful result is thus
  // never empty, and an empty out tells the caller of a failure.
  if (!text || str_base64_encode_imp(text, strlen(text) + 1, out, size, url_safe) < 0) {
    TXT_ERR("str_base64_encode ib_len=[%zu] failed", text ? strlen(text) + 1 : 0);
    txt_dump_stack();
    if (size) out[0] = 0;
  }
  return out;
}

char *str_base64_encode_buf(const char *text, char *out, size_t size) { return encode_buf(text, out, size, 0); }
char *str_base64url_encode_buf(const char *text, char *out, size_t size) { return encode_buf(text, out, size, 1); }

static char *encode_alloc(const void *bytes, size_t n, int url_safe) {
  // The length is checked before the size is computed from it; zero bytes at a valid pointer give
  // an empty string.
  if (!bytes || n >= UINT32_MAX / 4) return nullptr;
  size_t size = PL_BASE64_ENCODE_LEN(n);
  char *out = static_cast<char *>(txt_malloc(size));
  if (!out) return nullptr;
  if (str_base64_encode_imp(bytes, n, out, size, url_safe) < 0) {
    txt_free(out);
    return nullptr;
  }
  return out;
}

char *str_base64_encode_alloc(const void *bytes, size_t n) { return encode_alloc(bytes, n, 0); }
char *str_base64url_encode_alloc(const void *bytes, size_t n) { return encode_alloc(bytes, n, 1); }

char *str_base64_encode_str(const char *text, char *out, size_t size) {
  TXT_ASSERT(out != nullptr && size > 0);
  if (!text) return out;
  size_t n = strlen(text);
  size_t pos = strnlen(out, size);
  // With no NUL inside size there is no place to append, so out is emptied instead.
  if (pos >= size) {
    out[0] = 0;
    return out;
  }
  // Steps of three bytes leave padding to the last group only, so the groups joined together equal
  // the encoding of the whole text. out is NUL-terminated after each group.
  for (size_t i = 0; i < n; i += 3) {
    char group[5];
    size_t k = n - i < 3 ? n - i : 3;
    str_base64_encode_imp(text + i, k, group, sizeof group, 0);
    if (pos + 4 + 1 > size) {
      // Reported through the bounded append, which also empties out.
      str_safecat(out, size, group);
      return out;
    }
    memcpy(out + pos, group, 5);
    pos += 4;
  }
  return out;
}

int str_base64_decode(const char *text, void *out, size_t size) {
  if (!text || !out) return -1;
  auto *o = static_cast<uint8_t *>(out);
  size_t cnt = 0;
  uint32_t acc = 0;
  int bits = 0;
  // Decoding ends at the first padding character and ignores what follows. Padding is not
  // required, but blanks and line breaks count as invalid characters.
  for (const char *p = text; *p && *p != '=' && *p != ','; p++) {
    int v = kDec[static_cast<unsigned char>(*p)];
    if (v < 0) {
      unsigned c = static_cast<unsigned char>(*p);
      TXT_ERR("invalid chr=0x%x [%c]", c, c >= 33 && c <= 126 ? static_cast<char>(c) : '?');
      txt_dump_stack();
      return -1;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (cnt >= size) return -1;
      o[cnt++] = static_cast<uint8_t>(acc >> bits);
      // Keeps only the bits not yet written out. What remains at the end is less than a byte and
      // is dropped: "TQ" gives 'M' and four spare bits.
      acc &= (1u << bits) - 1;
    }
  }
  if (cnt < size) o[cnt] = 0;
  return static_cast<int>(cnt);
}

void *str_base64_decode_alloc(const char *text, size_t *len_out) {
  const char *ib = text;
  size_t *on = len_out;
  TXT_ASSERT(ib != NULL);
  TXT_ASSERT(on != NULL);
  *len_out = 0;
  // Decoded data is at most 3/4 of the text length, so this size has room for the NUL that
  // str_base64_decode adds.
  size_t size = strlen(text) + 1;
  void *out = txt_malloc(size);
  if (!out) return nullptr;
  int n = str_base64_decode(text, out, size);
  if (n < 0) {
    txt_free(out);
    return nullptr;
  }
  *len_out = static_cast<size_t>(n);
  return out;
}

char *str_base64_decode_buf(const char *text, char *out, size_t size) {
  TXT_ASSERT(out != nullptr);
  // A text made by str_base64_encode_buf carries its own NUL and comes back terminated even when
  // it fills out exactly.
  if (!text || str_base64_decode(text, out, size) < 0) {
    TXT_ERR("str_base64_decode ib_len=[%zu] failed", text ? strlen(text) : 0);
    txt_dump_stack();
    // A failed decode may already have written some bytes, so the result is emptied.
    if (size) out[0] = 0;
  }
  return out;
}
