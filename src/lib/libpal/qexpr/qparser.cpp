// Rule-text parser.
#include "libpal/qexpr/qparser.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"

namespace {

// Reads rule text one character at a time, turns it into statements, and writes statements back as
// text in one normal form. qparser_parse collects each statement in a stmt, checks its operator
// against kOps and hands it to finish, which unescapes the value and calls the caller's add
// function. Checking is a parse without an add function, and formatting is a parse whose add
// function prints. The first error ends the parse with -1.
struct opname {
  int code;
  const char *name;
};
// A name with '!' takes the odd code after its plain form, as find 14 and !find 15. Codes such as
// 16 and 17 are left out here because qexpr_opcode_name treats them as the ignore-case forms.
const opname kOps[] = {{2, "=="},          {3, "!="},           {6, "<"},           {10, "<="},     {7, ">"},
                       {11, ">="},         {14, "find"},        {15, "!find"},      {18, "gfind"},  {19, "!gfind"},
                       {0, "findhex"},     {1, "!findhex"},     {22, "startswith"}, {23, "!startswith"},
                       {26, "endswith"},   {27, "!endswith"},   {30, "glob"},       {31, "!glob"},  {34, "match"},
                       {35, "!match"}};

bool blank(char c) { return c == ' ' || c == '\t'; }
// The cast keeps bytes above 0x7f from reaching isalpha as negative numbers, for which its result
// is undefined.
bool name_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool name_char(char c) { return isalnum((unsigned char)c) || c == '.' || c == '@' || c == '_' || c == '-'; }
bool op_char(char c) { return c == '=' || c == '!' || c == '<' || c == '>'; }

void set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *err, const char *fmt, ...) {
  if (!err) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
  va_end(ap);
}

// quote stays 0 for an unquoted value; finish needs it to tell single quotes, which switch
// expansion off, from the other forms.
struct stmt {
  int enabled = 1, mode = QEXPR_PLAIN, quote = 0;
  std::string var, op, val;
};

int finish(const stmt &s, int line, qparser_add_fn add, void *user, char *err) {
  int code = -1;
  if (s.mode != QEXPR_CMD) {
    code = qexpr_opcode_by_name(s.op.c_str());
    if (code < 0) {
      set_err(err, "%d:0 opcode=[%s] Unsupported", line, s.op.c_str());
      return -1;
    }
  }
  std::string v = s.val;
  size_t n = 0;
  char *u = str_unescape_cstr_dup(s.val.c_str(), &n);
  if (u) {
    // The value ends at the first NUL, so an escape that yields a zero byte cuts off what follows
    // it. If unescaping fails, the text is used as written.
    v.assign(u, strnlen(u, n));
    os_free(u);
  } else {
    log2_printf(NULL, LOG2_DBG, "pal", __FILE__, __LINE__, __func__, "avg2=%s escape fail\n", s.val.c_str());
  }
  // The limit applies to the unescaped bytes; the parse loop has only bounded the written form.
  if (v.size() > QEXPR_VAL_MAX) {
    set_err(err, "%d:0 error: value longer than %d bytes", line, QEXPR_VAL_MAX);
    return -1;
  }
  // Without an add function the statement has still passed the operator and length checks, which
  // is what qparser_check relies on.
  if (!add) return 0;
  int r = add(user, s.enabled, s.var.c_str(), code, v.c_str(), s.mode != QEXPR_CMD && s.quote != '\'', s.mode);
  if (r == -2) {
    set_err(err, "var [%s] does not exist", s.var.c_str());
    return -1;
  }
  if (r < 0) {
    set_err(err, "expr malloc failed");
    return -1;
  }
  return 0;
}

}  // namespace

int qexpr_opcode_by_name(const char *name) {
  if (!name) return -1;
  for (const opname &o : kOps)
    if (strcmp(o.name, name) == 0) return o.code;
  return -1;
}

const char *qexpr_opcode_name(int code) {
  int base = code;
  // Ignore-case forms sit at code + 2.
  for (const opname &o : kOps)
    if (o.code == base) return o.name;
  // Code 16 has no entry of its own, so it is found as 14 + 2 and gives "find". The returned name
  // does not show that the code was an ignore-case one.
  for (const opname &o : kOps)
    if (o.code >= 2 && o.code + 2 == base && (o.code % 4 == 2 || o.code % 4 == 3)) return o.name;
  return "";
}

int qparser_parse(const char *text, qparser_add_fn add, void *user, char *err) {
  if (err) err[0] = 0;
  if (!text) return -1;
  const char *p = text;
  int line = 1, col = 0;
  // Every step forward goes through here, so that line and col in the error messages stay right,
  // also across a quoted value that spans lines.
  auto adv = [&]() {
    if (*p == '\n') {
      line++;
      col = 0;
    } else {
      col++;
    }
    p++;
  };
  auto bad = [&](int code) {
    set_err(err, "%d:%d [%c-0x%2x] syntax error=%d", line, col, isprint((unsigned char)*p) ? *p : '?',
            (unsigned char)*p, code);
    return -1;
  };
  while (*p) {
    // Between statements.
    if (blank(*p) || *p == '\r' || *p == '\n' || *p == ';') {
      adv();
      continue;
    }
    // A comment ends at ';' as well as at the line end: in "# x; a == 1" the statement after the
    // ';' is parsed.
    if (*p == '#') {
      while (*p && *p != '\n' && *p != ';') adv();
      continue;
    }
    // A single-quoted text where a statement could start is skipped like a comment; if it is not
    // closed, it runs to the end of the text.
    if (*p == '\'') {
      adv();
      while (*p && *p != '\'') adv();
      if (*p) adv();
      continue;
    }
    stmt s;
    // The markers have a fixed order: '~' first, then one of '!' or '@', with blanks allowed after
    // each.
    if (*p == '~') {
      s.enabled = 0;
      adv();
      while (blank(*p)) adv();
    }
    if (*p == '!' || *p == '@') {
      s.mode = *p == '!' ? QEXPR_NEG : QEXPR_CMD;
      adv();
      while (blank(*p)) adv();
    }
    if (!name_start(*p)) {
      if (!*p) {
        set_err(err, "%d:0 mode=%d Incomplete expression error", line, 0);
        return -1;
      }
      if (!s.enabled)
        set_err(err, "%d:%d [%c-0x%2x] error:  ban_cmd character cannot appear", line, col,
                isprint((unsigned char)*p) ? *p : '?', (unsigned char)*p);
      else
        set_err(err, "%d:%d [%c-0x%2x] error: Var must start with letter or underscore", line, col,
                isprint((unsigned char)*p) ? *p : '?', (unsigned char)*p);
      return -1;
    }
    while (name_char(*p) || *p == '\r') {
      if (*p != '\r') s.var += *p;
      adv();
    }
    if (s.var.size() > QEXPR_VAR_MAX) {
      set_err(err, "%d:%d error: variable name longer than %d bytes", line, col, QEXPR_VAR_MAX);
      return -1;
    }
    bool had_blank = false;
    if (blank(*p)) {
      had_blank = true;
      while (blank(*p)) adv();
    }
    if (!*p) {
      set_err(err, "%d:0 mode=%d Incomplete expression error", line, 1);
      return -1;
    }
    if (s.mode == QEXPR_CMD && had_blank) {
      // A command goes straight to its value.
    } else {
      // Without a blank after the name only a symbol can follow, since letters would have been
      // read as part of the name. A word such as "find" therefore needs the blank.
      if (!op_char(*p) && !(had_blank && isalpha((unsigned char)*p))) return bad(had_blank ? 3 : 2);
      char c0 = *p;
      s.op += *p;
      adv();
      while (*p) {
        if (blank(*p)) break;
        if (op_char(*p)) {
          s.op += *p;
          adv();
          continue;
        }
        if (isalnum((unsigned char)*p)) {
          // After '=', '<' or '>' a letter or digit begins the value, so "a==5" gives "==" and
          // "5". After '!' or a letter it extends the operator, which lets "!find" be read whole;
          // "!=" thus needs a blank or a quote before its value.
          if (c0 == '=' || c0 == '<' || c0 == '>') break;  // the value starts here
          s.op += *p;
          adv();
          continue;
        }
        if (*p == '"' || *p == '\'' || *p == '\r' || *p == '\n') break;
        return bad(4);
      }
      if (s.op.size() > QEXPR_OP_MAX) {
        set_err(err, "%d:%d error: operator longer than %d bytes", line, col, QEXPR_OP_MAX);
        return -1;
      }
      if (s.mode == QEXPR_CMD) s.op.clear();  // "name=value"
      else if (qexpr_opcode_by_name(s.op.c_str()) < 0) {
        set_err(err, "%d:0 opcode=[%s] Unsupported", line, s.op.c_str());
        return -1;
      }
    }
    while (blank(*p)) adv();
    if (!*p) {
      set_err(err, "%d:0 mode=%d Incomplete expression error", line, 2);
      return -1;
    }
    if (*p == '\r' || *p == '\n') return bad(5);
    if (*p == '"' || *p == '\'') {
      char q = *p;
      s.quote = q;
      adv();
      while (*p && *p != q) {
        s.val += *p;
        adv();
      }
      if (!*p) {
        set_err(err, "%d:0 mode=%d Incomplete expression error", line, 3);
        return -1;
      }
      adv();
      while (blank(*p) || *p == '\r') adv();
      if (*p && *p != ';' && *p != '\n' && *p != '#') return bad(6);
    } else {
      // A ';' or '#' directly after the operator leaves the value empty, and the statement is
      // still accepted.
      while (*p && !blank(*p) && *p != '\r' && *p != ';' && *p != '\n' && *p != '#') {
        s.val += *p;
        adv();
      }
      // Only the end of the statement or a comment may follow the blanks, so a value with a blank
      // inside has to be quoted.
      if (blank(*p) || *p == '\r') {
        while (blank(*p) || *p == '\r') adv();
        if (*p && *p != ';' && *p != '\n' && *p != '#') return bad(6);
      }
    }
    // The limit is on the value itself; its written form may be up to four
    // times longer where a dump escaped it.
    if (s.val.size() > 4 * QEXPR_VAL_MAX) {
      set_err(err, "%d:%d error: value longer than %d bytes", line, col, QEXPR_VAL_MAX);
      return -1;
    }
    // Statements are delivered as they are read. When a later one fails, the earlier ones have
    // already reached add, and the caller has to discard them.
    if (finish(s, line, add, user, err) < 0) return -1;
  }
  return 0;
}

int qparser_check(const char *text, char *err) { return qparser_parse(text, nullptr, nullptr, err); }

// The parser knows no escaped quote and ends a quoted value at the next matching character. Quotes
// are therefore written as octal, '"' as \042, which also lets the value stand in either kind of
// quote.
std::string qparser_value_text(const char *value, char quote) {
  std::string v;
  bool plain = value[0] != 0, dollar = false;
  for (const char *p = value; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c == '\\') {
      v += "\\\\";
    } else if (c == '\t') {
      v += "\\t";
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') {
      // Three octal digits: a hex escape would swallow hex digits after it.
      char b[8];
      snprintf(b, sizeof b, "\\%03o", c);
      v += b;
    } else {
      if (c == ' ' || c == ';' || c == '#') plain = false;
      if (c == '$') dollar = true;
      v += *p;
    }
  }
  // Tested before plain, because a value with '$' needs single quotes even when it holds no blank.
  if (dollar) return "'" + v + "'";
  if (plain) return v;
  return std::string(1, quote) + v + std::string(1, quote);
}

namespace {

// Comments and blank lines never reach an add function, so the formatted text loses them; disabled
// statements are kept with their '~'.
int fmt_add(void *user, int enabled, const char *var, int opcode, const char *value, int, int mode) {
  auto *out = static_cast<std::string *>(user);
  if (!enabled) *out += "~ ";
  if (mode == QEXPR_CMD) {
    *out += std::string("@ ") + var + " " + qparser_value_text(value, '"') + "\n";
  } else {
    *out += std::string(mode == QEXPR_NEG ? "!" : "") + var + " " + qexpr_opcode_name(opcode) + " " +
            qparser_value_text(value, '"') + "\n";
  }
  return 0;
}

char *read_all(const char *path) {
  FILE *f = path ? fopen(path, "rb") : nullptr;
  if (!f) return nullptr;
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  // The copy is a C string, so a file with a NUL byte is parsed only up to that byte.
  return os_strdup(s.c_str());
}

}  // namespace

char *qparser_format(const char *text, char *err) {
  std::string out;
  // A NULL result means a parse error or NULL text; a text without statements gives an empty
  // string.
  if (qparser_parse(text, fmt_add, &out, err) < 0) return nullptr;
  return os_strdup(out.c_str());
}

int qparser_check_file(const char *path, char *err) {
  char *t = read_all(path);
  if (!t) {
    set_err(err, "file open failed");
    return -1;
  }
  int r = qparser_check(t, err);
  os_free(t);
  return r;
}

char *qparser_format_file(const char *path, char *err) {
  char *t = read_all(path);
  if (!t) {
    set_err(err, "file open failed");
    return nullptr;
  }
  char *r = qparser_format(t, err);
  os_free(t);
  return r;
}
