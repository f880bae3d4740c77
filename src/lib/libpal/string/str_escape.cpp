// Percent, JSON, CSV, tab and C-style escapes.
#include "libpal/string/str_escape.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "libpal/string/str_hex.h"
#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_safe.h"

namespace {

// Converts text to and from percent, JSON, CSV, tab and C-style escapes. The JSON and tab encoders
// turn one byte at a time into a small piece and append it through put, which holds the bounds
// check. The functions that allocate first measure the result, or rely on decoding never
// lengthening a text, and then fill a block from txt_malloc. Length functions therefore have to
// agree with their encoders byte for byte, and their results include the NUL.
constexpr char kHexUp[] = "0123456789ABCDEF";

using EscTable = std::array<std::array<bool, 256>, 4>;

// Builds one lookup table for each escape set at compile time; the row index is the str_escape_set
// value, so the order of extra must match that enum.
constexpr EscTable make_tables() {
  EscTable t{};
  const char *extra[4] = {"#%?", "#%&+;=?", "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}", "\"#%'"};
  for (int s = 0; s < 4; s++) {
    for (int c = 0; c < 256; c++) t[s][c] = c < 32 || c >= 127 || c == ' ';
    for (const char *p = extra[s]; *p; p++) t[s][static_cast<unsigned char>(*p)] = true;
  }
  return t;
}
constexpr EscTable kEsc = make_tables();

// Appends piece to dst at *pos within size; on overflow hands the text to
// str_safecat so the standard overflow message is logged and dst emptied.
bool put(char *dst, size_t size, size_t *pos, const char *piece, size_t n) {
  // Size 0 switches the bounds check off; the caller then vouches that dst is large enough.
  if (size == 0) {
    memcpy(dst + *pos, piece, n);
    *pos += n;
    dst[*pos] = 0;
    return true;
  }
  if (*pos + n + 1 > size) {
    dst[*pos] = 0;
    // Pieces may be at most 7 bytes here; the longest one passed in is the 6-byte JSON form. The
    // false result tells the caller to stop, since pos no longer matches the emptied dst.
    char tmp[8];
    memcpy(tmp, piece, n);
    tmp[n] = 0;
    str_safecat(dst, size, tmp);
    dst[0] = 0;
    return false;
  }
  memcpy(dst + *pos, piece, n);
  *pos += n;
  dst[*pos] = 0;
  return true;
}

// One JSON escape of byte c into piece; returns its length.
size_t json_piece(unsigned char c, char *piece) {
  switch (c) {
    case '"': piece[0] = '\\'; piece[1] = '"'; return 2;
    case '\\': piece[0] = '\\'; piece[1] = '\\'; return 2;
    case 8: piece[0] = '\\'; piece[1] = 'b'; return 2;
    case 9: piece[0] = '\\'; piece[1] = 't'; return 2;
    case 10: piece[0] = '\\'; piece[1] = 'n'; return 2;
    case 12: piece[0] = '\\'; piece[1] = 'f'; return 2;
    case 13: piece[0] = '\\'; piece[1] = 'r'; return 2;
    default: break;
  }
  if (c < 32) {
    memcpy(piece, "\\u00", 4);
    piece[4] = kHexUp[c >> 4];
    piece[5] = kHexUp[c & 15];
    return 6;
  }
  piece[0] = static_cast<char>(c);
  return 1;
}

size_t tab_piece(unsigned char c, char *piece) {
  // The backslash is written in advance for the two-byte forms; a plain byte overwrites it at the
  // end.
  piece[0] = '\\';
  switch (c) {
    case '\\': piece[1] = '\\'; return 2;
    case 0: piece[1] = '0'; return 2;
    case 8: piece[1] = 'b'; return 2;
    case 9: piece[1] = 't'; return 2;
    case 10: piece[1] = 'n'; return 2;
    case 12: piece[1] = 'f'; return 2;
    case 13: piece[1] = 'r'; return 2;
    default: break;
  }
  if (c < 32) {
    piece[1] = static_cast<char>(c);
    return 2;
  }
  piece[0] = static_cast<char>(c);
  return 1;
}

// Takes a length instead of stopping at a NUL, so that NULs within the text can be shown as \0.
char *tab_escape(const char *text, size_t n, char *dst, size_t size) {
  size_t pos = 0;
  dst[0] = 0;
  char piece[2];
  for (size_t i = 0; i < n; i++) {
    size_t k = tab_piece(static_cast<unsigned char>(text[i]), piece);
    if (!put(dst, size, &pos, piece, k)) return dst;
  }
  return dst;
}

}  // namespace

// Measuring and writing share one loop, so a call with out NULL gives exactly the space the second
// call needs. "a b" becomes a%20b and returns 6. Output can run ahead of the input, so out must
// not overlap bytes.
size_t str_escape_uri_imp(char *out, const void *bytes, size_t n, int set) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  // The mask keeps any set value, even a negative one, within the four tables.
  const auto &tab = kEsc[static_cast<unsigned>(set) & 3];
  size_t len = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = in[i];
    if (tab[c]) {
      if (out) {
        out[len] = '%';
        out[len + 1] = kHexUp[c >> 4];
        out[len + 2] = kHexUp[c & 15];
      }
      len += 3;
    } else {
      if (out) out[len] = static_cast<char>(c);
      len++;
    }
  }
  if (out) out[len] = 0;
  return len + 1;
}

int str_escape_url_args(const char *text, char *out, size_t size) {
  TXT_ASSERT(out != nullptr);
  if (size) out[0] = 0;
  if (!text) return -1;
  size_t n = strlen(text);
  size_t rlen = str_escape_uri_imp(nullptr, text, n, STR_ESCAPE_ARGS);
  size_t bsize = size;
  // The size is checked before anything is written, so a text that is too long leaves out empty
  // and never holds part of an escape.
  if (!TXT_CHK(rlen<=bsize)) return -1;
  str_escape_uri_imp(out, text, n, STR_ESCAPE_ARGS);
  return 0;
}

char *str_escape_url_args_dup(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  size_t rlen = str_escape_uri_imp(nullptr, text, n, STR_ESCAPE_ARGS);
  char *out = static_cast<char *>(txt_malloc(rlen));
  if (!out) return nullptr;
  str_escape_uri_imp(out, text, n, STR_ESCAPE_ARGS);
  return out;
}

// Output never gets ahead of input, as each step consumes at least as many bytes as it writes. A
// buffer of len bytes is therefore enough when len includes the NUL. The return value is the
// decoded length without the NUL.
size_t str_unescape_uri_imp(char *out, const char *in, size_t len, int uri) {
  size_t o = 0, i = 0;
  while (i < len) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0) break;
    if (c == '%') {
      int h1 = i + 1 < len ? str_hex_val_tab(in[i + 1]) : -1;
      if (h1 < 0) {
        // '%' and a non-hex character: drop the '%', keep the character.
        i++;
        continue;
      }
      int h2 = i + 2 < len ? str_hex_val_tab(in[i + 2]) : -1;
      if (h2 < 0) {
        // '%' and one hex digit: drop both and the character after them.
        if (i + 2 < len && in[i + 2] == 0) break;
        i += 3;
        continue;
      }
      c = static_cast<unsigned char>(h1 * 16 + h2);
      i += 3;
    } else {
      i++;
    }
    out[o++] = static_cast<char>(c);
    // The '?' itself has already been stored, so "/a?b=1" gives "/a?".
    if (uri && c == '?') break;
  }
  out[o] = 0;
  return o;
}

int str_unescape_url_args(const char *text, char *out, size_t size) {
  TXT_ASSERT(out != nullptr);
  if (!text) text = "";
  size_t len = strlen(text) + 1;
  size_t bsize = size;
  // Compares the undecoded length, which is an upper bound: "a%20b" needs size 6 although the
  // result takes 4 bytes.
  if (!TXT_CHK(len<=bsize)) {
    if (size) out[0] = 0;
    return -1;
  }
  str_unescape_uri_imp(out, text, len, 0);
  return 0;
}

int str_unescape_uri(const char *text, char *out, size_t size) {
  TXT_ASSERT(out != nullptr);
  if (!text) text = "";
  size_t len = strlen(text) + 1;
  size_t bsize = size;
  if (!TXT_CHK(len<=bsize)) {
    if (size) out[0] = 0;
    return -1;
  }
  str_unescape_uri_imp(out, text, len, 1);
  return 0;
}

// Runs the same json_piece as the encoder, so the two cannot disagree. A NULL text counts as empty
// and gives 1.
size_t str_escape_json_len(const char *text) {
  size_t n = 1;
  char piece[6];
  for (const char *p = text ? text : ""; *p; p++) n += json_piece(static_cast<unsigned char>(*p), piece);
  return n;
}

char *str_escape_json(const char *text, char *dst, size_t size) {
  TXT_ASSERT(dst != nullptr);
  size_t pos = 0;
  dst[0] = 0;
  if (!text) return dst;
  char piece[6];
  for (const char *p = text; *p; p++) {
    size_t k = json_piece(static_cast<unsigned char>(*p), piece);
    if (!put(dst, size, &pos, piece, k)) return dst;
  }
  return dst;
}

// A NULL text gives a new empty string; NULL is returned only when the allocation fails.
char *str_escape_json_dup(const char *text) {
  size_t n = str_escape_json_len(text);
  char *out = static_cast<char *>(txt_malloc(n));
  if (!out) return nullptr;
  return str_escape_json(text, out, n);
}

char *str_escape_csv(const char *text, char *dst, size_t size) {
  TXT_ASSERT(dst != nullptr);
  size_t nsize = str_escape_json_len(text);
  size_t dsize = size;
  // Room for the two enclosing quotes is demanded even when the field turns out to need none. With
  // size 0 the caller has to allow for them.
  if (size && !TXT_CHK(dsize >= (nsize + 2))) {
    dst[0] = 0;
    return dst;
  }
  str_escape_json(text, dst, size);
  if (strchr(dst, ',') && dst[0] != '"') {
    size_t n = strlen(dst);
    // Moves the text up by one without its NUL, which is written anew after the closing quote. For
    // a,b n is 3, the closing quote goes to index 4 and the NUL to index 5.
    memmove(dst + 1, dst, n);
    dst[0] = '"';
    dst[n + 1] = '"';
    dst[n + 2] = 0;
  }
  return dst;
}

char *str_escape_csv_dup(const char *text) {
  size_t n = str_escape_json_len(text) + 2;
  char *out = static_cast<char *>(txt_malloc(n));
  if (!out) return nullptr;
  return str_escape_csv(text, out, n);
}

size_t str_escape_tab_len(const char *text, size_t n) {
  size_t len = 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Must match tab_piece, where the backslash and each byte below 32 take two bytes and any
    // other takes one.
    len += (c < 32 || c == '\\') ? 2 : 1;
  }
  return len;
}

char *str_escape_tab_buf(const char *text, char *dst, size_t size) {
  TXT_ASSERT(dst != nullptr);
  if (!text) {
    dst[0] = 0;
    return dst;
  }
  return tab_escape(text, strlen(text), dst, size);
}

char *str_escape_tab_dup_n(const char *text, size_t n) {
  // The length is forced to 0 for a NULL text, which then gives a new empty string.
  if (!text) n = 0;
  size_t len = str_escape_tab_len(text, n);
  char *out = static_cast<char *>(txt_malloc(len));
  if (!out) return nullptr;
  return tab_escape(text ? text : "", n, out, len);
}

char *str_escape_tab_dup(const char *text) { return str_escape_tab_dup_n(text, text ? strlen(text) : 0); }

// The cast to unsigned matters where char is signed: bytes from 128 up would otherwise be negative
// and count as control bytes.
bool str_has_ctrl(const char *text) {
  for (const char *p = text ? text : ""; *p; p++)
    if (static_cast<unsigned char>(*p) < 32 || *p == 127) return true;
  return false;
}

char *str_escape_ctrl_buf(const char *text, char *dst, size_t size) {
  TXT_ASSERT(dst != nullptr && size > 0);
  size_t o = 0;
  for (const char *p = text ? text : ""; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    char e[5];
    size_t n;
    if (c >= 32 && c != 127) {
      e[0] = static_cast<char>(c);
      n = 1;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      e[0] = '\\';
      e[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      n = 2;
    } else {
      snprintf(e, sizeof e, "\\x%02x", c);
      n = 4;
    }
    // An escape is stored whole or not at all, so a cut never leaves half of one, and the
    // comparison keeps a byte for the NUL.
    if (o + n >= size) break;
    memcpy(dst + o, e, n);
    o += n;
  }
  dst[o] = 0;
  return dst;
}

int str_zz_len(const char *list, size_t n) {
  if (!list) return -1;
  if (n == 0) n = 65536;
  // Testing i + 1 keeps both reads within n bytes. For the bytes a b NUL c d NUL NUL the result is
  // 5.
  for (size_t i = 0; i + 1 < n; i++)
    if (list[i] == 0 && list[i + 1] == 0) return static_cast<int>(i);
  return -1;
}

char *str_escape_tab_zz_buf(const char *list, size_t n, char *out, size_t size) {
  TXT_ASSERT(out != nullptr);
  int end = -1;
  // An empty list skips the search, so it is shown without being logged as an error.
  if (list && list[0] != 0) {
    end = str_zz_len(list, n);
    if (end < 0) {
      TXT_ERR("[%.32s] error: not zz end", list);
      txt_dump_stack();
    }
  }
  if (end < 0) {
    // An empty or unterminated list shows as the empty list.
    size_t pos = 0;
    out[0] = 0;
    put(out, size, &pos, "\\0\\0", 4);
    return out;
  }
  // Adding 2 takes in both closing NULs, so the end of the list is visible as \0\0.
  return tab_escape(list, static_cast<size_t>(end) + 2, out, size);
}

// Returns the next character value and moves the cursor past it, or -1 at the end of the text with
// the cursor unmoved. Plain bytes are read as unsigned, so byte 255 cannot be mistaken for -1. An
// escape such as \0 gives 0, which is a value and not the end.
int str_unescape_get_chr(const char **cursor) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(*cursor);
  if (*p == 0) return -1;
  if (*p != '\\') {
    *cursor = reinterpret_cast<const char *>(p + 1);
    return *p;
  }
  p++;
  unsigned c = *p;
  int v;
  if (c == 0) {
    // A lone backslash at the end stands for itself.
    *cursor = reinterpret_cast<const char *>(p);
    return '\\';
  }
  switch (c) {
    case '"': case '\'': case '?': case '\\': v = static_cast<int>(c); p++; break;
    case 'a': v = 7; p++; break;
    case 'b': v = 8; p++; break;
    case 'e': v = 27; p++; break;
    case 'f': v = 12; p++; break;
    case 'n': v = 10; p++; break;
    case 'r': v = 13; p++; break;
    case 't': v = 9; p++; break;
    case 'v': v = 11; p++; break;
    case 'x': case 'u': case 'U': {
      p++;
      unsigned long long acc = 0;
      int h;
      // Takes every hex digit that follows, not just two: \x41 gives 65, while \x41b gives 1051.
      // The mask keeps the value non-negative, since callers read a negative result as the end.
      while ((h = str_hex_val_tab(static_cast<char>(*p))) >= 0) {
        acc = (acc << 4) | static_cast<unsigned>(h);
        acc &= 0x7fffffffULL;
        p++;
      }
      v = static_cast<int>(acc);
      break;
    }
    default:
      if (c >= '0' && c <= '7') {
        v = 0;
        // At most three octal digits are taken: \101 goes 1, 8, 65.
        for (int k = 0; k < 3 && *p >= '0' && *p <= '7'; k++, p++) v = v * 8 + (*p - '0');
      } else {
        if (c >= 33 && c <= 126)
          TXT_ERR("unknown escape sequence: '\\%c'\n", static_cast<char>(c));
        else
          TXT_ERR("unknown escape sequence: '\\x%x'", c);
        txt_dump_stack();
        v = static_cast<int>(c);
        p++;
      }
      break;
  }
  *cursor = reinterpret_cast<const char *>(p);
  return v;
}

// The length given back includes the NUL. It can exceed strlen(buf) + 1, because an escape may
// produce a NUL inside the result.
char *str_unescape_cstr_buf(const char *text, char *buf, size_t size, size_t *len_out) {
  TXT_ASSERT(buf != nullptr && size > 0);
  size_t o = 0;
  buf[0] = 0;
  if (!text) {
    if (len_out) *len_out = 1;
    return buf;
  }
  const char *cur = text;
  int v;
  while ((v = str_unescape_get_chr(&cur)) >= 0) {
    if (o + 1 >= size) {
      TXT_ERR("blen=%d error: too small", static_cast<int>(size));
      txt_dump_stack();
      buf[0] = 0;
      if (len_out) *len_out = 1;
      return buf;
    }
    // Only the low byte of a value is kept, so a longer hex escape still fills one char.
    buf[o++] = static_cast<char>(v);
  }
  buf[o] = 0;
  if (len_out) *len_out = o + 1;
  return buf;
}

char *str_unescape_cstr_dup(const char *text, size_t *len_out) {
  if (len_out) *len_out = 0;
  if (!text || !*text) return nullptr;
  // Unescaping never lengthens a text.
  size_t size = strlen(text) + 1;
  char *buf = static_cast<char *>(txt_malloc(size));
  if (!buf) return nullptr;
  size_t len = 0;
  str_unescape_cstr_buf(text, buf, size, &len);
  if (len <= 1) {
    txt_free(buf);
    return nullptr;
  }
  if (len_out) *len_out = len;
  return buf;
}

// Needs a separate work buffer because str_unescape_cstr_buf clears its output before it reads the
// text. Up to 8192 bytes, NUL included, that buffer is on the stack. If a longer one cannot be
// allocated, text stays as it was and its present size is reported.
char *str_unescape_cstr_inplace(char *text, size_t *len_out) {
  if (!text) {
    if (len_out) *len_out = 1;
    return text;
  }
  size_t size = strlen(text) + 1;
  char small[8192];
  char *work = size <= sizeof small ? small : static_cast<char *>(txt_malloc(size));
  if (!work) {
    if (len_out) *len_out = size;
    return text;
  }
  size_t len = 0;
  str_unescape_cstr_buf(text, work, size, &len);
  // Copies by length, so NULs produced by escapes and what follows them are carried over too.
  memcpy(text, work, len);
  if (work != small) txt_free(work);
  if (len_out) *len_out = len;
  return text;
}

char *str_unescape_cstr_unquote(const char *text) {
  size_t len = 0;
  char *s = str_unescape_cstr_dup(text, &len);
  if (!s) return nullptr;
  size_t n = strlen(s);
  // The length test stops a lone quote from being taken as both the opening and the closing one.
  if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
    memmove(s, s + 1, n - 2);
    s[n - 2] = 0;
  }
  return s;
}
