// Quoting and command lines.
#include "libpal/string/str_cmdline.h"

#include <cstring>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_text_priv.h"

// Encloses names in quotes, escapes text for a POSIX shell, and splits, joins or edits command
// lines in buffers owned by the caller. The short quote wrappers differ in the quote character and
// in the set of characters that calls for it, and they share str_quote_imp. The in-place forms go
// through a temporary buffer, because enclosing reads the text while the output is written.
// Splitting can run once to count and again to fill arrays of the counted sizes.
char *str_quote_imp(const char *text, const char *set, char quote, char *buf, size_t size) {
  TXT_ASSERT(buf != nullptr && size > 0);
  if (!text || !*text) {
    str_sprintf_s(buf, size, "%c%c", quote, quote);
    return buf;
  }
  // A text that already starts with the quote character is taken as quoted and falls through to
  // the plain copy, so quoting twice does not nest.
  if (text[0] != quote && strpbrk(text, set)) {
    str_sprintf_s(buf, size, "%c%s%c", quote, text, quote);
    return buf;
  }
  // With buf equal to text the result is already in place, and a copy onto itself is skipped.
  if (buf != text) str_safecopy(buf, size, text);
  return buf;
}

char *str_quote_dq(const char *text, char *buf, size_t size) { return str_quote_imp(text, " \t;", '"', buf, size); }
char *str_quote_sq(const char *text, char *buf, size_t size) { return str_quote_imp(text, " \t;", '\'', buf, size); }
char *str_quote_dq_vars(const char *text, char *buf, size_t size) { return str_quote_imp(text, " \t$%;", '"', buf, size); }
char *str_quote_sq_vars(const char *text, char *buf, size_t size) { return str_quote_imp(text, " \t$%;", '\'', buf, size); }
char *str_quote_dq_comment(const char *text, char *buf, size_t size) { return str_quote_imp(text, " #;", '"', buf, size); }

static char *quote_inplace(char *text, char quote) {
  if (!text) return text;
  char tmp[8192];
  str_quote_imp(text, " \t;", quote, tmp, sizeof tmp);
  // Even an empty text gives two quotes, so an empty tmp means there is no result and text keeps
  // its old content. The caller's buffer needs room for two more characters.
  if (tmp[0]) memcpy(text, tmp, strlen(tmp) + 1);
  return text;
}

char *str_quote_dq_inplace(char *text) { return quote_inplace(text, '"'); }
char *str_quote_sq_inplace(char *text) { return quote_inplace(text, '\''); }

char *str_escape_shell_sq(const char *text, char *buf, size_t size) {
  if (!buf || size == 0) return nullptr;
  buf[0] = 0;
  if (!text) text = "";
  size_t o = 0;
  auto put = [&](const char *s, size_t n) {
    // The extra 1 keeps a byte free for the final NUL, so buf[o] = 0 is in range after any
    // successful put.
    if (o + n + 1 > size) return false;
    memcpy(buf + o, s, n);
    o += n;
    return true;
  };
  // An empty argument must still reach the shell as one.
  if (!*text) {
    if (!put("''", 2)) return nullptr;
    buf[o] = 0;
    return buf + o;
  }
  for (const char *p = text; *p;) {
    size_t n = strcspn(p, "'");
    if (n) {
      if (!put("'", 1) || !put(p, n) || !put("'", 1)) {
        buf[0] = 0;
        return nullptr;
      }
      p += n;
      continue;
    }
    size_t q = strspn(p, "'");
    // A single quote cannot stand inside single quotes, so a run of them is written between the
    // quoted pieces: one as \', several inside double quotes. For example a''b becomes 'a'"''"'b'.
    bool ok = q == 1 ? put("\\'", 2) : (put("\"", 1) && put(p, q) && put("\"", 1));
    if (!ok) {
      buf[0] = 0;
      return nullptr;
    }
    p += q;
  }
  buf[o] = 0;
  return buf + o;
}

// Walks the line the same way whether or not argv and chars are given, so the counts of a first
// pass fit the second. For prog "a b" c it returns 3, with 4 in argc_out for the closing NULL and
// 11 in chars_out (5 + 4 + 2, NULs included).
int str_split_cmdline(const char *line, char **argv, char *chars, int *argc_out, size_t *chars_out) {
  int argc = 1;
  size_t nch = 0;
  int nargs = 0;
  auto emit = [&](char c) {
    if (chars) chars[nch] = c;
    nch++;
  };
  auto start_arg = [&]() {
    if (argv) argv[nargs] = chars ? chars + nch : nullptr;
    nargs++;
  };
  const char *p = line ? line : "";
  while (*p == ' ' || *p == '\t') p++;
  if (*p) {
    // The program: quotes switch the state and are dropped, no backslash rules.
    start_arg();
    bool inq = false;
    for (; *p && (inq || (*p != ' ' && *p != '\t')); p++) {
      if (*p == '"' || *p == '\'') inq = !inq;
      else emit(*p);
    }
    emit(0);
  }
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    start_arg();
    bool inq = false;
    while (*p) {
      if (!inq && (*p == ' ' || *p == '\t')) break;
      if (*p == '\\') {
        size_t n = strspn(p, "\\");
        // Backslashes are special only in front of a quote: each pair gives one, and an odd one
        // left over makes the quote literal. Three backslashes and a quote give one backslash and
        // a quote character; two give one backslash, and the quote then switches the state.
        if (p[n] == '"' || p[n] == '\'') {
          for (size_t i = 0; i < n / 2; i++) emit('\\');
          if (n % 2) {
            emit(p[n]);
            p += n + 1;
          } else {
            p += n;  // the quote is handled below
          }
        } else {
          for (size_t i = 0; i < n; i++) emit('\\');
          p += n;
        }
        continue;
      }
      if (*p == '"' || *p == '\'') {
        if (inq && p[1] == *p) {
          // Two quotes inside quotes give one literal quote.
          emit(*p);
          p += 2;
          continue;
        }
        inq = !inq;
        p++;
        continue;
      }
      emit(*p++);
    }
    emit(0);
  }
  if (argv) argv[nargs] = nullptr;
  argc = nargs + 1;
  if (argc_out) *argc_out = argc;
  if (chars_out) *chars_out = nch;
  return nargs;
}

char *str_join_argv(int argc, const char *const *argv, char *buf, size_t size) {
  TXT_ASSERT(buf != nullptr && size > 0);
  buf[0] = 0;
  // Stops at argc or at the first NULL entry, whichever comes first, and gives up once an append
  // reports failure.
  for (int i = 0; i < argc && argv && argv[i]; i++) {
    int r = strchr(argv[i], ' ') ? strcat_printf(buf, size, "\"%s\" ", argv[i]) : strcat_printf(buf, size, "%s ", argv[i]);
    if (r < 0) break;
  }
  return buf;
}

// Ends the first argument by writing a NUL into line and returns the address of that NUL, so the
// remainder starts one past it. Quotes around the first argument stay. NULL means that nothing
// follows it, and line is then unchanged.
char *str_cut_first_arg(char *line) {
  if (!line || !*line) return nullptr;
  char *cut;
  if (line[0] == '"') {
    cut = strchr(line + 1, '"');
    if (!cut) return nullptr;
    cut++;
  } else {
    cut = strchr(line, ' ');
  }
  if (!cut || !*cut) return nullptr;
  *cut = 0;
  return cut;
}

char *str_get_first_word(const char *line, char *buf, size_t size) {
  TXT_ASSERT(buf != nullptr && size > 0);
  buf[0] = 0;
  if (!line) return buf;
  size_t n = strcspn(line, " ");
  // A word that does not fit is cut to size - 1 characters without any report.
  if (n + 1 > size) n = size - 1;
  memcpy(buf, line, n);
  buf[n] = 0;
  return buf;
}

char *str_replace_first_arg(const char *line, const char *first, char *buf, size_t size) {
  TXT_ASSERT(buf != nullptr && size > 0);
  buf[0] = 0;
  if (!line || !first) return buf;
  // The remainder keeps its leading blank: "old -v" with first "new" gives "new -v". As buf is
  // emptied before line is read, the two must not be the same memory.
  const char *rest = strchr(line, ' ');
  str_sprintf_s(buf, size, "%s%s", first, rest ? rest : "");
  return buf;
}
