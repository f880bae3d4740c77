// Hex encoders and decoders.
#include "libpal/string/str_hex.h"

#include <array>
#include <cstring>

#include "libpal/string/str_text_priv.h"

namespace {

// Turns bytes into lower-case hex text and hex text back into bytes. Encoders share one loop that
// trusts its caller for the room, so each public form checks or allocates 2n + 1 bytes first.
// Decoders look digits up in one constant table and differ in what they accept: strict pairs, a
// fixed separator, loose separators, or patterns with '?' for any byte. The allocating forms
// return buffers that the caller frees.
constexpr char kHexLow[] = "0123456789abcdef";

// Built at compile time: no first-use race between threads.
constexpr std::array<int8_t, 256> make_hex_tab() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    // Non-digits get -1, since 0 is a real digit value; callers test for a negative result.
    if (c >= '0' && c <= '9') t[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = static_cast<int8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = static_cast<int8_t>(c - 'A' + 10);
    else t[c] = -1;
  }
  return t;
}
constexpr auto kHexTab = make_hex_tab();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline int hv(char c) { return kHexTab[static_cast<unsigned char>(c)]; }

// out must hold 2n + 1 bytes. With n == 0 only the NUL is written and in is not read.
void encode(const uint8_t *in, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHexLow[in[i] >> 4];
    out[2 * i + 1] = kHexLow[in[i] & 15];
  }
  out[2 * n] = 0;
}

}  // namespace

uint8_t str_hex_val(char c) {
  int v = hv(c);
  return v < 0 ? 255 : static_cast<uint8_t>(v);
}

int str_hex_val_tab(char c) { return hv(c); }

bool str_hex_digit(uint8_t *out, char c) {
  int v = hv(c);
  if (v < 0) return false;
  if (out) *out = static_cast<uint8_t>(v);
  return true;
}

int str_bin_encode_hex(const void *bytes, int n, char *out, size_t size) {
  // Any negative n means text to be measured; a null pointer then encodes as an empty string.
  if (n < 0) n = bytes ? static_cast<int>(strlen(static_cast<const char *>(bytes))) : 0;
  size_t need = 2 * static_cast<size_t>(n) + 1;
  if (!out) return static_cast<int>(need);
  if (size < need) return -1;
  encode(static_cast<const uint8_t *>(bytes), static_cast<size_t>(n), out);
  // The NUL is not counted here, though it is in the size query: 3 bytes ask for 7 and return 6.
  return 2 * n;
}

char *str_bin_encode_hex_alloc(const void *bytes, size_t n) {
  char *out = static_cast<char *>(txt_malloc(2 * n + 1));
  if (!out) return nullptr;
  encode(static_cast<const uint8_t *>(bytes), n, out);
  return out;
}

// A null text gives an allocated empty string, so nullptr here means that the allocation failed.
char *str_encode_hex_str(const char *text) { return str_bin_encode_hex_alloc(text, text ? strlen(text) : 0); }

bool str_bin_to_hex_buf(const void *bytes, size_t n, char *out, size_t size) {
  if (!out || size < 2 * n + 1) {
    // On failure the caller still gets a terminated empty string if there is room for one byte.
    if (out && size) out[0] = 0;
    return false;
  }
  encode(static_cast<const uint8_t *>(bytes), n, out);
  return true;
}

int str_hex_decode_bin(const char *hex, bool add_nul, void *out, size_t size) {
  if (!hex) return -1;
  size_t n = strlen(hex);
  size_t need = n / 2 + (add_nul ? 1 : 0);
  if (!out) return static_cast<int>(need);
  if (n % 2 || size < need) return -1;
  auto *o = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; i += 2) {
    int a = hv(hex[i]), b = hv(hex[i + 1]);
    // Pairs before the bad digit are already in out, so its contents count only after success.
    if (a < 0 || b < 0) return -1;
    o[i / 2] = static_cast<uint8_t>(a * 16 + b);
  }
  if (add_nul) o[n / 2] = 0;
  return static_cast<int>(n / 2);
}

// The extra NUL lets the result be used as text. An empty hex gives a one-byte buffer and length
// 0, not nullptr.
void *str_hex_decode_alloc(const char *hex, size_t *len_out) {
  if (len_out) *len_out = 0;
  if (!hex) return nullptr;
  size_t size = strlen(hex) / 2 + 1;
  void *out = txt_malloc(size);
  if (!out) return nullptr;
  int n = str_hex_decode_bin(hex, true, out, size);
  if (n < 0) {
    txt_free(out);
    return nullptr;
  }
  if (len_out) *len_out = static_cast<size_t>(n);
  return out;
}

void *str_hex_decode_alloc_trim(char *hex, size_t *len_out) {
  if (!hex) return nullptr;
  // Squeezes the whitespace out of the caller's own string; w never passes r, so nothing unread is
  // overwritten.
  char *w = hex;
  for (char *r = hex; *r; r++)
    if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n') *w++ = *r;
  *w = 0;
  return str_hex_decode_alloc(hex, len_out);
}

char *str_hex_decode_str_alloc(const char *hex) { return static_cast<char *>(str_hex_decode_alloc(hex, nullptr)); }

char *str_hex_decode_digits_swap(const char *hex, bool keep_order) {
  char *s = str_hex_decode_str_alloc(hex);
  if (!s) return nullptr;
  size_t n = strlen(s);
  // The length runs to the first zero byte decoded, and pairs can be swapped only in an even,
  // non-empty text.
  if (n == 0 || n % 2) {
    txt_free(s);
    return nullptr;
  }
  if (!keep_order) {
    // Swaps neighbouring digits: "32313433" decodes to "2143" and becomes "1234". Only this path
    // insists on decimal digits; keep_order returns the text as decoded.
    for (size_t i = 0; i < n; i += 2) {
      if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
        txt_free(s);
        return nullptr;
      }
      char t = s[i];
      s[i] = s[i + 1];
      s[i + 1] = t;
    }
  }
  return s;
}

int str_hex_decode_sep(const char *hex, char sep, void *out) {
  if (!hex || !out) return 1;
  auto *o = static_cast<uint8_t *>(out);
  const char *p = hex;
  while (*p) {
    int a = hv(p[0]);
    // The second character is read only after a valid first one, so a lone last digit never leads
    // past the NUL.
    int b = a >= 0 ? hv(p[1]) : -1;
    if (b < 0) return 1;
    *o++ = static_cast<uint8_t>(a * 16 + b);
    p += 2;
    // A separator is required between pairs and allowed after the last: with ':' both "41:42" and
    // "41:42:" pass.
    if (sep && *p) {
      if (*p != sep) return 1;
      p++;
    }
  }
  return 0;
}

int str_hex_decode_loose(const char *hex, size_t n, void *out, size_t size) {
  // An early size test for pairs with one separator between them: "41 42 43" has n = 8, so size
  // must exceed 2. Denser input is caught by the check before each store.
  if (!hex || !out || n <= 1 || size <= n / 3) return -1;
  auto *o = static_cast<uint8_t *>(out);
  size_t cnt = 0;
  int hi = -1;
  for (size_t i = 0; i < n && hex[i]; i++) {
    char c = hex[i];
    if (c == ' ' || c == '-' || c == '.' || c == ':' || c == '_') {
      // Separators may stand between pairs but not inside one: "4 1" is refused.
      if (hi >= 0) return -1;
      continue;
    }
    int v = hv(c);
    if (v < 0) return -1;
    if (hi < 0) {
      hi = v;
      continue;
    }
    if (cnt >= size) return -1;
    o[cnt++] = static_cast<uint8_t>(hi * 16 + v);
    hi = -1;
  }
  if (hi >= 0) return -1;
  return static_cast<int>(cnt);
}

bool str_hex_decode_exact(const char *hex, size_t n, void *out, size_t size, size_t *count_out) {
  if (count_out) *count_out = 0;
  if (!hex || !out || n % 2 || n / 2 > size) return false;
  auto *o = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; i += 2) {
    int a = hv(hex[i]);
    int b = a >= 0 ? hv(hex[i + 1]) : -1;
    if (b < 0) return false;
    o[i / 2] = static_cast<uint8_t>(a * 16 + b);
    // Kept up to date per byte, so after a failure it tells how many good bytes were stored:
    // "41zz" gives false and 1.
    if (count_out) *count_out = i / 2 + 1;
  }
  return true;
}

int str_hex_pattern_decode(const char *pattern, uint8_t *values, char *mask) {
  if (!pattern) return -1;
  int cnt = 0;
  for (const char *p = pattern; *p;) {
    // One '?' stands for a whole byte: "41?42" gives the values 41 00 42 in hex, the mask "_?_"
    // and the count 3.
    if (*p == '?') {
      if (values) values[cnt] = 0;
      if (mask) mask[cnt] = '?';
      cnt++;
      p++;
      continue;
    }
    int a = hv(p[0]);
    int b = a >= 0 ? hv(p[1]) : -1;
    if (b < 0) return -1;
    if (values) values[cnt] = static_cast<uint8_t>(a * 16 + b);
    if (mask) mask[cnt] = '_';
    cnt++;
    p += 2;
  }
  if (mask) mask[cnt] = 0;
  return cnt;
}

int str_hex_pattern_decode_alloc(const char *pattern, uint8_t **values_out, int *count_out, char **mask_out) {
  if (values_out) *values_out = nullptr;
  if (mask_out) *mask_out = nullptr;
  if (count_out) *count_out = 0;
  // The first pass only counts and validates, so the second can fill buffers of the right size
  // without failing.
  int n = str_hex_pattern_decode(pattern, nullptr, nullptr);
  if (n < 0) return -1;
  // The extra byte holds the mask's NUL and keeps an empty pattern from asking for zero bytes.
  auto *v = static_cast<uint8_t *>(txt_malloc(static_cast<size_t>(n) + 1));
  char *m = static_cast<char *>(txt_malloc(static_cast<size_t>(n) + 1));
  if (!v || !m) {
    txt_free(v);
    txt_free(m);
    return -1;
  }
  str_hex_pattern_decode(pattern, v, m);
  // Each buffer goes to the caller if asked for and is freed here otherwise.
  if (values_out) *values_out = v; else txt_free(v);
  if (mask_out) *mask_out = m; else txt_free(m);
  if (count_out) *count_out = n;
  return n;
}
