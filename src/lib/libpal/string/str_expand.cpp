// Variable expansion.
#include "libpal/string/str_expand.h"

#include <cstring>

#include "libpal/os/os_env.h"
#include "libpal/string/str_text_priv.h"

namespace {

// Names are collected in a 4096-byte area; a longer one is kept as text.
constexpr size_t kNameMax = 4095;

// Both expanders scan the text once and ask a lookup callback for each name they find; inserted
// values are not scanned again. This callback reads the environment and the next one answers any
// name with a wildcard, so neither uses ctx.
const char *env_lookup(void *, const char *name) { return os_getenv(name); }
const char *glob_lookup(void *, const char *) { return "?*"; }

// Characters that end an unbraced name. A '.' or a blank is not among them, so $A.log asks for
// "A.log" and ${A}.log has to be used to ask for "A".
inline bool ends_name(char c) {
  return c == '$' || c == '-' || c == '/' || c == ':' || c == '=' || c == '\\';
}

char *finish(str_buf *out) { return out ? str_buf_detach_dup(out) : nullptr; }

// Takes ownership of s and releases it on both paths. A NULL s, from a failed expansion, leaves
// buf empty.
char *to_buf(char *s, char *buf, size_t size) {
  if (!buf || size == 0) {
    txt_free(s);
    return buf;
  }
  buf[0] = 0;
  if (s) str_safecopy(buf, size, s);
  txt_free(s);
  return buf;
}

}  // namespace

// An unresolved name is written back in braces whichever form the text used, so $A and ${A} both
// come out as ${A}.
int str_var_get(const char *text, str_buf *out, str_var_lookup_fn lookup, const char *name, void *ctx) {
  const char *v = lookup ? lookup(ctx, name) : nullptr;
  if (!v) {
    TXT_ERR("[%s] var=[%s] get_failed", text ? text : "", name);
    return str_buf_printf(out, "${%s}", name) < 0 ? -1 : 0;
  }
  return str_buf_add_str(out, v);
}

// Runs a three-state machine over the text: PLAIN copies, NAME collects after '$', BRACE collects
// after "${". With A set to x, "$A/b" gives "x/b". A '$' or "${}" without a name produces nothing.
char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *ctx) {
  str_buf *out = str_buf_new();
  if (!out) return nullptr;
  if (!text) return finish(out);
  enum { PLAIN, NAME, BRACE } st = PLAIN;
  char name[kNameMax + 1];
  size_t nl = 0;
  for (const char *p = text; *p; p++) {
    char c = *p;
    if (st == PLAIN) {
      if (c == '$') {
        st = NAME;
        nl = 0;
      } else {
        str_buf_add_chr(out, c);
      }
      continue;
    }
    if (st == NAME) {
      // A brace opens the braced form only directly after '$'; later it is part of the name.
      if (c == '{' && nl == 0) {
        st = BRACE;
        continue;
      }
      if (!ends_name(c)) {
        if (nl == kNameMax) {
          // Too long for a name: keep the text as written.
          str_buf_add_chr(out, '$');
          str_buf_append(out, name, nl);
          str_buf_add_chr(out, c);
          st = PLAIN;
          continue;
        }
        name[nl++] = c;
        continue;
      }
      if (nl) {
        name[nl] = 0;
        str_var_get(text, out, lookup, name, ctx);
      }
      nl = 0;
      // The character that ended the name is copied as text, except that a '$' starts the next
      // name at once, as in $A$B.
      if (c != '$') {
        str_buf_add_chr(out, c);
        st = PLAIN;
      }
      continue;
    }
    // BRACE
    if (c == '}') {
      if (nl) {
        name[nl] = 0;
        str_var_get(text, out, lookup, name, ctx);
      }
      st = PLAIN;
      nl = 0;
      continue;
    }
    // The braced name is too long: what was collected goes back with its "${", and the remainder,
    // including '}', is copied as plain text.
    if (nl == kNameMax) {
      str_buf_add_str(out, "${");
      str_buf_append(out, name, nl);
      str_buf_add_chr(out, c);
      st = PLAIN;
      continue;
    }
    name[nl++] = c;
  }
  // The end of the text also ends an unbraced name, which still has to be looked up here.
  if (st == NAME && nl) {
    name[nl] = 0;
    str_var_get(text, out, lookup, name, ctx);
  } else if (st == BRACE) {
    TXT_ERR("[%s] syntax error", text);
    str_buf_add_str(out, "${");
    str_buf_append(out, name, nl);
  }
  return finish(out);
}

char *str_expand_vars(const char *text) { return str_expand_vars_imp(text, env_lookup, nullptr); }
char *str_expand_vars_buf(const char *text, char *buf, size_t size) { return to_buf(str_expand_vars(text), buf, size); }
char *str_expand_vars_glob(const char *text) { return str_expand_vars_imp(text, glob_lookup, nullptr); }
char *str_expand_vars_glob_buf(const char *text, char *buf, size_t size) {
  return to_buf(str_expand_vars_glob(text), buf, size);
}

// Unlike the '$' form, an unknown name is put back with its percent signs and is not logged.
// "%A%.log" with A set to x gives "x.log", and "%%" gives nothing.
char *str_expand_pct_vars_imp(const char *text, str_var_lookup_fn lookup, void *ctx) {
  str_buf *out = str_buf_new();
  if (!out) return nullptr;
  if (!text) return finish(out);
  for (const char *p = text; *p;) {
    if (*p != '%') {
      str_buf_add_chr(out, *p++);
      continue;
    }
    const char *end = strchr(p + 1, '%');
    size_t nl = end ? static_cast<size_t>(end - p - 1) : strlen(p + 1);
    if (!end || nl > kNameMax) {
      // Unclosed (or too long): written back as it stands.
      size_t n = end ? nl + 2 : nl + 1;
      str_buf_append(out, p, n);
      p += n;
      continue;
    }
    if (nl) {
      char name[kNameMax + 1];
      memcpy(name, p + 1, nl);
      name[nl] = 0;
      const char *v = lookup ? lookup(ctx, name) : nullptr;
      if (v) str_buf_add_str(out, v);
      else str_buf_append(out, p, nl + 2);
    }
    p = end + 1;
  }
  return finish(out);
}

char *str_expand_pct_vars(const char *text) { return str_expand_pct_vars_imp(text, env_lookup, nullptr); }
char *str_expand_pct_vars_buf(const char *text, char *buf, size_t size) {
  return to_buf(str_expand_pct_vars(text), buf, size);
}
