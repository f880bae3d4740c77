// INI parser and writer.
#include "libconf/ini/iniparser.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/qxfile.h"

// Reads INI text into a dictionary, answers lookups on it and writes it back as INI. The loader
// joins continued lines, lets parse_line classify each one and stores keys as section, TAB, name,
// while a section is an entry without TAB or value; the lookup, listing and writing code relies on
// that form. Comments and blank lines travel with the entry that follows them, so a load and a
// dump keep them. The writer's checks mirror the parser's rules, so a change to one side needs the
// same change in the other.
#define CONF_LOG(flags, ...) log2_printf(NULL, (flags), "conf", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

int default_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return r;
}

// Never holds NULL, since the setter swaps NULL for default_error; callers therefore call what
// they load without a check. Atomic, so the callback can be changed while another thread reports.
std::atomic<ini_error_fn> g_err{default_error};

bool ini_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Trims in place at both ends; returns the new length.
size_t strip(char *s) {
  // For "  ab " the tail loop leaves n at 4 and the head loop gives b = 2; the move then takes 3
  // bytes, the terminator included, and 2 is returned.
  size_t n = strlen(s);
  while (n && ini_space(s[n - 1])) s[--n] = 0;
  size_t b = 0;
  while (s[b] && ini_space(s[b])) b++;
  if (b) memmove(s, s + b, n - b + 1);
  return n - b;
}

enum line_status { LINE_EMPTY, LINE_COMMENT, LINE_SECTION, LINE_VALUE, LINE_ERROR };

// Tries the value forms from strict to loose, and the order matters: the bare pattern would also
// match k = "a;b" and cut the value to "a at the semicolon. All three output buffers are reset on
// every call, whatever the line turns out to be.
line_status parse_line(const char *input, std::vector<char> &section, std::vector<char> &key,
                       std::vector<char> &value) {
  // Each output gets the size of the whole input line. The scans below carry no width limit, and
  // this is what keeps them in bounds, as no piece can be longer than its line.
  size_t cap = strlen(input) + 1;
  std::vector<char> lb(input, input + cap);
  char *line = lb.data();
  size_t len = strip(line);
  section.assign(cap, 0);
  key.assign(cap, 0);
  value.assign(cap, 0);
  char *sec = section.data(), *k = key.data(), *v = value.data();
  if (len < 1) return LINE_EMPTY;
  if (line[0] == '#' || line[0] == ';') return LINE_COMMENT;
  if (line[0] == '[' && line[len - 1] == ']') {
    // The name ends at the first closing bracket, and the scan needs at least one character, so []
    // is an error.
    if (sscanf(line, "[%[^]]", sec) != 1) return LINE_ERROR;
    strip(sec);
    // TAB joins section and key names: it cannot be part of one.
    return sec[0] && !strchr(sec, '\t') ? LINE_SECTION : LINE_ERROR;
  }
  // A quoted value is not stripped, so spaces inside the quotes survive, and text after the
  // closing quote is ignored.
  if (sscanf(line, "%[^=] = \"%[^\"]\"", k, v) == 2 || sscanf(line, "%[^=] = '%[^\']'", k, v) == 2) {
    strip(k);
    return k[0] && !strchr(k, '\t') ? LINE_VALUE : LINE_ERROR;
  }
  if (sscanf(line, "%[^=] = %[^;#]", k, v) == 2) {
    strip(k);
    strip(v);
    // An empty pair of quotes gets here because the quoted patterns need at least one character
    // between the quotes.
    if (strcmp(v, "\"\"") == 0 || strcmp(v, "''") == 0) v[0] = 0;
    return k[0] && !strchr(k, '\t') ? LINE_VALUE : LINE_ERROR;
  }
  // A key without a value: "k = ;note" matches the first pattern and "k =" the second. The scan
  // has put the comment sign or the equals sign in v, hence the reset.
  if (sscanf(line, "%[^=] = %[;#]", k, v) == 2 || sscanf(line, "%[^=] %[=]", k, v) == 2) {
    strip(k);
    v[0] = 0;
    return k[0] && !strchr(k, '\t') ? LINE_VALUE : LINE_ERROR;
  }
  return LINE_ERROR;
}

// How a value is written: 0 bare, or the quote that makes it read back
// unchanged; -1 when nothing can carry it.
int quote_of(const char *v) {
  size_t n = strlen(v);
  if (strpbrk(v, "\r\n")) return -1;
  // These are the values a bare line would change: a comment sign cuts them, outer spaces are
  // stripped, a leading quote is taken as quoting, and a final backslash would join the next line.
  // Thus a;b gets double quotes, while it's fine stays bare.
  bool need = n && (strpbrk(v, ";#") || ini_space(v[0]) || ini_space(v[n - 1]) || v[0] == '"' || v[0] == '\'' ||
                    v[n - 1] == '\\');
  if (!need) return 0;
  return !strchr(v, '"') ? '"' : !strchr(v, '\'') ? '\'' : -1;
}

bool name_ok(const char *name, bool is_section) {
  size_t n = strlen(name);
  // The parser strips names, so one with outer spaces would come back different.
  if (!n || strpbrk(name, "\r\n") || ini_space(name[0]) || ini_space(name[n - 1])) return false;
  if (is_section) return !strchr(name, ']');
  // An equals sign would end the name early, the leading characters could turn the line into a
  // section or a comment, and TAB is the joint of the stored key.
  return !strchr(name, '=') && name[0] != '[' && name[0] != '#' && name[0] != ';' && !strchr(name, '\t');
}

const char *key_part(const char *joined) {
  const char *t = strchr(joined, '\t');
  return t ? t + 1 : joined;
}

bool in_section(const char *key, const char *sec, size_t sl) {
  // The TAB test keeps section "net" from claiming keys of "network". With an empty section name
  // it matches the keys that stand before the first section, which are stored with a leading TAB.
  return strncmp(key, sec, sl) == 0 && key[sl] == '\t';
}

bool is_section_entry(const dictionary *d, int i) { return d->key[i] && !d->val[i] && !strchr(d->key[i], '\t'); }

}  // namespace

void ini_set_error_callback(ini_error_fn fn) { g_err.store(fn ? fn : default_error); }

// Returns NULL on an overlong line, a read error or a failed store, never a partly filled
// dictionary. The stream stays open for the caller to close.
dictionary *iniparser_load_all(VFILE *in) {
  if (!in) return nullptr;
  dictionary *d = dictionary_new(0);
  str_buf *comment = str_buf_new();
  if (!d || !comment) {
    dictionary_del(d);
    str_buf_free(comment);
    return nullptr;
  }
  // Room for a full line and its CR LF.
  char line[INI_LINE_MAX + 3];
  std::vector<char> sec_cur(1, 0), sec, key, val;
  int lineno = 0;
  // Where the next read lands in line: 0 for a fresh line, otherwise the end of the text kept from
  // a continued one.
  size_t last = 0;
  bool failed = false;
  memset(line, 0, sizeof line);
  while (qxfile_gets(line + last, (int)(sizeof line - last), in)) {
    lineno++;
    size_t len = strlen(line);
    if (len <= 1) {
      str_buf_add_chr(comment, '\n');
      continue;
    }
    size_t content = len;
    if (content && line[content - 1] == '\n') content--;
    if (content && line[content - 1] == '\r') content--;
    // The buffer takes 1025 characters and a terminator, so 1023 plus CR LF just passes. A longer
    // line either shows no line end before the end of the file or has content above the limit. For
    // continued lines the limit covers the joined text.
    if ((line[len - 1] != '\n' && !qxfile_eof(in)) || content > INI_LINE_MAX) {
      CONF_LOG(LOG2_ERR, "input line too long in (%d): \n", lineno);
      failed = true;
      break;
    }
    while (len && ini_space(line[len - 1])) line[--len] = 0;
    // The next read overwrites the backslash: "a = 1\" has length 6, so last is 5, and a following
    // "2" makes "a = 12". This comes before parsing, so a comment line can be continued too.
    if (len && line[len - 1] == '\\') {
      CONF_LOG(LOG2_DBG, "null_line_3\n");
      last = len - 1;
      continue;
    }
    last = 0;
    switch (parse_line(line, sec, key, val)) {
      case LINE_EMPTY:
        str_buf_add_chr(comment, '\n');
        break;
      case LINE_COMMENT:
        str_buf_add_str(comment, line);
        str_buf_add_chr(comment, '\n');
        break;
      case LINE_SECTION:
        // The name needs its own copy, because parse_line clears sec on the next line.
        sec_cur.assign(sec.begin(), sec.end());
        // The NULL value marks the entry as a section; a key without a value is stored with an
        // empty string instead. A name that is too long costs only this line, any other error the
        // whole load.
        if (int r = dict_set(d, sec.data(), nullptr, comment->data); r == DICT_KEY_TOO_LONG)
          CONF_LOG(LOG2_ERR, "line %d: the section name is too long; the line is skipped\n", lineno);
        else if (r < 0)
          failed = true;
        // Cleared even when the line was skipped, so that its comment does not move to the next
        // entry.
        str_buf_clear(comment);
        break;
      case LINE_VALUE: {
        str_buf *full = str_buf_new();
        if (!full) {
          failed = true;
          break;
        }
        str_buf_add_str(full, sec_cur.data());
        str_buf_add_chr(full, '\t');
        str_buf_add_str(full, key.data());
        if (int r = dict_set(d, full->data, val.data(), comment->data); r == DICT_KEY_TOO_LONG)
          CONF_LOG(LOG2_ERR, "line %d: section and key names too long; the key is skipped\n", lineno);
        else if (r < 0)
          failed = true;
        str_buf_free(full);
        str_buf_clear(comment);
        break;
      }
      // A malformed line is dropped and loading goes on; comments gathered so far wait for the
      // next entry.
      case LINE_ERROR:
        CONF_LOG(LOG2_DBG, "syntax error in (%d):\n-> %s\n", lineno, line);
        break;
    }
    memset(line, 0, sizeof line);
    if (failed) {
      CONF_LOG(LOG2_ERR, "memory allocation failure\n");
      break;
    }
  }
  if (!failed && last) {
    // A continuation at the very end: the joined text is the last line.
    line[last] = 0;
    if (parse_line(line, sec, key, val) == LINE_VALUE) {
      str_buf *full = str_buf_new();
      if (full) {
        str_buf_add_str(full, sec_cur.data());
        str_buf_add_chr(full, '\t');
        str_buf_add_str(full, key.data());
        dict_set(d, full->data, val.data(), comment->data);
        str_buf_free(full);
        str_buf_clear(comment);
      }
    }
  }
  // The read loop ends the same way on an error as at the end of the file, so without this test a
  // truncated read would pass for a complete one.
  if (!failed && qxfile_error(in)) {
    CONF_LOG(LOG2_ERR, "read error after line %d\n", lineno);
    failed = true;
  }
  if (failed) {
    dictionary_del(d);
    str_buf_free(comment);
    return nullptr;
  }
  // Lines after the last entry have nothing to attach to; ini_dict_dump_ini writes them at the
  // end.
  if (comment->len) d->tail_comment = os_strdup(comment->data);
  str_buf_free(comment);
  return d;
}

dictionary *ini_load_file(const char *name) {
  if (!name) return nullptr;
  if (pl_glob_list_imatch(name, "*.dat")) {
    // Encoded settings need a decoding hook; none is installed.
    g_err.load()("iniparser: cannot open %s\n", name);
    return nullptr;
  }
  VFILE *f = qxfile_open(name, "r");
  if (!f) {
    g_err.load()("iniparser: cannot open %s\n", name);
    return nullptr;
  }
  dictionary *d = iniparser_load_all(f);
  qxfile_close(f);
  return d;
}

dictionary *ini_load_str(const char *text) {
  VFILE *f = text ? qxfile_open_str(text) : nullptr;
  if (!f) {
    g_err.load()("iniparser: cannot open [str]\n");
    return nullptr;
  }
  dictionary *d = iniparser_load_all(f);
  qxfile_close(f);
  return d;
}

const char *ini_dict_get(const dictionary *d, const char *key, const char *def) {
  return dictionary_get(d, key, def);
}

// Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8. The default covers a
// missing or empty value only; text that is no number gives 0.
int ini_dict_get_int(const dictionary *d, const char *key, int def) {
  const char *v = dictionary_get(d, key, nullptr);
  if (!v || !v[0]) return def;
  return (int)strtol(v, nullptr, 0);
}

double ini_dict_get_double(const dictionary *d, const char *key, double def) {
  const char *v = dictionary_get(d, key, nullptr);
  return v && v[0] ? strtod(v, nullptr) : def;
}

// Only the first character counts, so "yes" and "10" are 1, while "on" and "off" both give the
// default.
int ini_dict_get_bool(const dictionary *d, const char *key, int def) {
  const char *v = dictionary_get(d, key, nullptr);
  if (!v) return def;
  switch (v[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1': return 1;
    case 'n': case 'N': case 'f': case 'F': case '0': return 0;
    default: return def;
  }
}

int ini_dict_has(const dictionary *d, const char *key) { return dictionary_find(d, key) >= 0; }
int ini_dict_set(dictionary *d, const char *key, const char *val) { return dict_set(d, key, val, nullptr); }
void ini_dict_unset(dictionary *d, const char *key) { dictionary_unset(d, key); }
int ini_dict_del_section(dictionary *d, const char *sec) { return dict_del_section(d, sec); }
int ini_dict_rename_section(dictionary *d, const char *o, const char *n) { return dictionary_secrename(d, o, n); }

int ini_dict_nsec(const dictionary *d) {
  int n = 0;
  for (int i = 0; d && i < d->size; i++)
    if (is_section_entry(d, i)) n++;
  return n;
}

// The count drops only at section entries, so keys between them do not matter. The result points
// into the dictionary and is not a copy.
const char *ini_dict_secname(const dictionary *d, int n) {
  for (int i = 0; d && i < d->size; i++)
    if (is_section_entry(d, i) && n-- == 0) return d->key[i];
  return nullptr;
}

int ini_dict_sec_nkeys(const dictionary *d, const char *sec) {
  if (!d || !sec) return 0;
  size_t sl = strlen(sec);
  int n = 0;
  for (int i = 0; i < d->size; i++)
    if (d->key[i] && in_section(d->key[i], sec, sl)) n++;
  return n;
}

// On a failed push the names added before it stay in keys.
int ini_dict_sec_keys(const dictionary *d, const char *sec, str_vector *keys) {
  if (!d || !sec || !keys) return -1;
  size_t sl = strlen(sec);
  for (int i = 0; i < d->size; i++)
    if (d->key[i] && in_section(d->key[i], sec, sl) && str_vector_push_back(keys, d->key[i] + sl + 1) < 0) return -1;
  return 0;
}

namespace {

bool write_key(const dictionary *d, int i, str_buf *out, int strict, bool spaced) {
  const char *k = key_part(d->key[i]);
  const char *v = d->val[i] ? d->val[i] : "";
  if (d->comment[i]) str_buf_add_str(out, d->comment[i]);
  if (strict && !name_ok(k, false)) {
    CONF_LOG(LOG2_ERR, "key [%s]: the name cannot be written as INI\n", k);
    return false;
  }
  str_buf_add_str(out, k);
  str_buf_add_str(out, spaced ? " = " : "=");
  int q = quote_of(v);
  if (q < 0 && strict) {
    CONF_LOG(LOG2_ERR, "key [%s]: the value holds a line break or both quote kinds and cannot be written\n", k);
    return false;
  }
  // Counts the line as it will be written, without its line end: key a with value x;y is a="x;y",
  // so 1 + 1 + 3 + 2 = 7.
  size_t line_len = strlen(k) + (spaced ? 3 : 1) + strlen(v) + (q > 0 ? 2 : 0);
  if (strict && line_len > INI_LINE_MAX) {
    CONF_LOG(LOG2_ERR, "key [%s]: the line would be %zu characters, more than the %d a file line may hold\n", k, line_len,
             INI_LINE_MAX);
    return false;
  }
  if (q > 0) str_buf_add_chr(out, q);
  str_buf_add_str(out, v);
  if (q > 0) str_buf_add_chr(out, q);
  str_buf_add_chr(out, '\n');
  return true;
}

}  // namespace

// The text is built in memory and written in one go at the end, so a refused name or value leaves
// out untouched. Keys without a section must come first, or they would read back as part of the
// section above them.
int ini_dict_dump_ini(const dictionary *d, FILE *out, int strict) {
  if (!d || !out) return -1;
  str_buf *b = str_buf_new();
  if (!b) return -1;
  bool ok = true;
  int nsec = ini_dict_nsec(d);
  // Keys before the first section have an empty section part.
  for (int i = 0; ok && i < d->size; i++)
    if (d->key[i] && d->val[i] && d->key[i][0] == '\t') ok = write_key(d, i, b, strict, nsec == 0);
  if (nsec == 0) {
    if (ok && d->tail_comment) str_buf_add_str(b, d->tail_comment);
  } else {
    bool first = true;
    // All slots are scanned again for each section, which groups its keys even when their slots
    // are scattered. Keys are reached only through their section's entry.
    for (int s = 0; ok && s < d->size; s++) {
      if (!is_section_entry(d, s)) continue;
      const char *sec = d->key[s];
      if (strict && !name_ok(sec, true)) {
        CONF_LOG(LOG2_ERR, "section [%s]: the name cannot be written as INI\n", sec);
        ok = false;
        break;
      }
      if (d->comment[s]) str_buf_add_str(b, d->comment[s]);
      else if (!first) str_buf_add_chr(b, '\n');
      first = false;
      if (strict && strlen(sec) + 2 > INI_LINE_MAX) {
        CONF_LOG(LOG2_ERR, "section [%.64s...]: the name is longer than a file line may hold\n", sec);
        ok = false;
        break;
      }
      str_buf_add_chr(b, '[');
      str_buf_add_str(b, sec);
      str_buf_add_str(b, "]\n");
      size_t sl = strlen(sec);
      for (int i = 0; ok && i < d->size; i++)
        if (d->key[i] && in_section(d->key[i], sec, sl)) ok = write_key(d, i, b, strict, false);
    }
    // The closing blank line reads back as a tail comment of one line end, so repeated loads and
    // dumps do not make the file grow.
    if (ok) str_buf_add_str(b, d->tail_comment ? d->tail_comment : "\n");
  }
  // A short write counts as failure, but out is not flushed here: errors on buffered data show up
  // only when the caller flushes or closes it.
  if (ok && b->len && fwrite(b->data, 1, b->len, out) != b->len) ok = false;
  str_buf_free(b);
  return ok ? 0 : -1;
}

// A listing for people: values appear without the quotes they may need, and comments are left out.
void ini_dict_dump_section(const dictionary *d, const char *sec, FILE *out) {
  if (!d || !sec || !out) return;
  fprintf(out, "[%s]\n", sec);
  size_t sl = strlen(sec);
  for (int i = 0; i < d->size; i++)
    if (d->key[i] && in_section(d->key[i], sec, sl))
      fprintf(out, "%-30s = %s\n", d->key[i] + sl + 1, d->val[i] ? d->val[i] : "");
  fprintf(out, "\n");
}

void ini_dict_dump(const dictionary *d, FILE *out) {
  if (!d || !out) return;
  for (int i = 0; i < d->size; i++) {
    if (!d->key[i]) continue;
    if (d->val[i]) fprintf(out, "[%s]=[%s]\n", d->key[i], d->val[i]);
    else fprintf(out, "[%s]=UNDEF\n", d->key[i]);
  }
}
