// Rule sets.
#include "libpal/qexpr/qexpr.h"

#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_panic.h"
#include "libpal/qexpr/mem_find.h"
#include "libpal/string/str_glob.h"
#include "libpal/value/value2.h"

// Keeps ordered filter rules and decides by them whether an item is dropped. Parsed or added rules
// gather in the build lists, the commands among them are applied, and then both lists are swapped
// with the live ones under the mutex, so a failed load leaves the live lists in place. The mutex
// does not cover the build lists or the level, so one context takes one loading caller at a time.
// Filtering walks the main rules, then the included ones, and compares text with expr_operate_str
// and numbers with num_op.
#define QLOG(level, ...) log2_printf(NULL, (level), "pal", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

void free_list(qexpr_rule *r) {
  while (r) {
    qexpr_rule *n = r->next;
    os_free(r->var);
    os_free(r->value);
    os_free(r);
    r = n;
  }
}

// Adds at the tail, because rule order affects the verdict. Both strings are copied, so the caller
// keeps its own.
int append(qexpr_rule **list, int enabled, const char *var, int opcode, const char *value, int mode) {
  auto *r = static_cast<qexpr_rule *>(os_zalloc(sizeof(qexpr_rule)));
  if (!r) return -1;
  r->enabled = (uint8_t)(enabled ? 1 : 0);
  r->var = os_strdup(var);
  r->value = os_strdup(value);
  r->opcode = opcode;
  r->mode = mode;
  // The node is not linked yet and its next is null, so free_list releases this one rule and
  // leaves the list untouched.
  if (!r->var || !r->value) {
    free_list(r);
    return -1;
  }
  while (*list) list = &(*list)->next;
  *list = r;
  return 0;
}

// A failed copy clears ok but the walk goes on; the caller must then free the partial list.
qexpr_rule *copy_list(const qexpr_rule *r, bool *ok) {
  qexpr_rule *out = nullptr;
  for (; r; r = r->next)
    if (append(&out, r->enabled, r->var, r->opcode, r->value, r->mode) < 0) *ok = false;
  return out;
}

std::string date_word(const char *w) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  // Fields may leave their range here and mktime puts them right: 3 March minus 7 is day -4, which
  // becomes 24 February in a common year.
  if (strcmp(w, "last_week") == 0) tm.tm_mday -= 7;
  else if (strcmp(w, "last_mon") == 0) tm.tm_mon -= 1;
  else if (strcmp(w, "last_year") == 0) tm.tm_year -= 1;
  else if (strcmp(w, "today") != 0) return std::string();
  mktime(&tm);
  char b[32];
  snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

// Replaces $name and ${name}, asking the owner first, then the date words, then the environment. A
// name nobody knows yields nothing, while a '$' without a name or with an unclosed brace stays as
// text.
std::string expand(const qexpr_ctx *ctx, const char *v) {
  std::string out;
  for (const char *p = v; *p;) {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    const char *s = p + 1;
    bool brace = *s == '{';
    if (brace) s++;
    const char *e = s;
    while (isalnum((unsigned char)*e) || *e == '_') e++;
    if (e == s || (brace && *e != '}')) {
      out += *p++;
      continue;
    }
    std::string name(s, e);
    const char *val = nullptr;
    // Lives outside the block below because val may point into it until the append.
    std::string dw;
    if (ctx->owner && ctx->owner->get_var) val = ctx->owner->get_var(name.c_str(), ctx->owner->user);
    if (!val) {
      dw = date_word(name.c_str());
      if (!dw.empty()) val = dw.c_str();
    }
    if (!val) val = getenv(name.c_str());
    if (val) out += val;
    p = brace ? e + 1 : e;
  }
  return out;
}

// Without any value callback there is nothing to check against, so each name is accepted.
bool owner_knows(const qexpr_ctx *ctx, const char *var) {
  const qexpr_owner *o = ctx->owner;
  if (!o || (!o->get_value && !o->get_text)) return true;
  qexpr_val v;
  if (o->get_value && o->get_value(var, &v, o->user) == 0) return true;
  return o->get_text && o->get_text(var, o->user) != nullptr;
}

int add_cb(void *user, int enabled, const char *var, int opcode, const char *value, int exp, int mode) {
  auto *ctx = static_cast<qexpr_ctx *>(user);
  std::string v = exp ? expand(ctx, value) : std::string(value);
  // A command's var is the command name, not a variable, so the owner is not asked. The -2 sets an
  // unknown variable apart from the -1 of a failed append.
  if (mode != QEXPR_CMD && !owner_knows(ctx, var)) return -2;
  return append(ctx->level ? &ctx->build_inc : &ctx->build_main, enabled, var, opcode, v.c_str(), mode);
}

// The caller frees the result with os_free. The copy ends at the first zero byte, as it is made
// from a C string.
char *read_file(const char *path, std::string *why) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    *why = strerror(errno);
    return nullptr;
  }
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return os_strdup(s.c_str());
}

// A non-null err must have room for QEXPR_ERR_SIZE bytes; longer messages are cut.
void set_err(char *err, const std::string &m) {
  if (err) snprintf(err, QEXPR_ERR_SIZE, "%s", m.c_str());
}

// Declared early because load_level and apply_commands call each other: an include command loads
// another text, whose own commands are then applied. The level check stops this after one step.
int load_level(qexpr_ctx *ctx, const char *text, char *err);

// Applies the commands of the list just built at the current level.
int apply_commands(qexpr_ctx *ctx, qexpr_rule *list, char *err) {
  // The list cannot grow during this walk: included rules go to build_inc, and a list at level 1
  // may not include.
  for (qexpr_rule *r = list; r; r = r->next) {
    if (!r->enabled || r->mode != QEXPR_CMD) continue;
    if (strcmp(r->var, "rule_mode") == 0) {
      if (strcmp(r->value, "or") == 0) ctx->rule_mode = 0;
      else if (strcmp(r->value, "and") == 0) ctx->rule_mode = 1;
      else return set_err(err, std::string("rule_mode = ") + r->value + " error, [or and]"), -1;
    } else if (strcmp(r->var, "include") == 0) {
      if (ctx->level != 0) return set_err(err, "Only one level of include is supported"), -1;
      std::string path = expand(ctx, r->value), why;
      char *t = read_file(path.c_str(), &why);
      if (!t) return set_err(err, "include [" + std::string(r->value) + "][" + path + "] error: " + why), -1;
      // Level 1 sends the parsed rules to build_inc. It goes back to 0 before the result is
      // tested, so an error does not leave it raised.
      ctx->level = 1;
      int rr = load_level(ctx, t, err);
      ctx->level = 0;
      os_free(t);
      if (rr < 0) return -1;
    } else {
      return set_err(err, std::string("unsupprot cmd [") + r->var + "] error"), -1;
    }
  }
  return 0;
}

int load_level(qexpr_ctx *ctx, const char *text, char *err) {
  qexpr_rule **list = ctx->level ? &ctx->build_inc : &ctx->build_main;
  // Remembers the old tail so that only newly parsed rules have their commands applied. With two
  // includes, the second load does not run the first one's commands again.
  qexpr_rule *before = *list;
  while (before && before->next) before = before->next;
  if (qparser_parse(text, add_cb, ctx, err) < 0) return -1;
  qexpr_rule *fresh = before ? before->next : *list;
  return apply_commands(ctx, fresh, err);
}

bool word_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

const char *find_ci(const char *h, const char *n, bool icase) { return icase ? strcasestr(h, n) : strstr(h, n); }

// Finds whole words: "cat" is found in "a cat-flap" but not in "concat". Letters, digits and '_'
// count as word characters, and an empty word is never found.
bool gfind(const char *h, const char *n, bool icase) {
  size_t nl = strlen(n);
  if (!nl) return false;
  // Moves on by one character after a rejected hit, so a later or overlapping one is still tried.
  for (const char *p = h; (p = find_ci(p, n, icase)); p++) {
    bool l = p == h || !word_char(p[-1]);
    bool r = !word_char(p[nl]);
    if (l && r) return true;
  }
  return false;
}

// Codes 0 and 1 search the value's bytes as they lie in memory, so on a little-endian machine the
// 2-byte value 0x1234 is searched as 34 12. The other codes compare unsigned decimals.
int num_op(uint64_t left, int size, const char *right, int op) {
  if (op == 0 || op == 1) {
    bool f = mem_findhex(&left, (size_t)size, right) != nullptr;
    return op == 0 ? f : !f;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long r = strtoull(right, &end, 10);
  // Text that is empty, has trailing characters or overflows makes the comparison false, for "not
  // equal" too.
  if (end == right || *end || errno) return 0;
  switch (op) {
    case 2: return left == r;
    case 3: return left != r;
    case 6: return left < r;
    case 7: return left > r;
    case 10: return left <= r;
    case 11: return left >= r;
    default: return 0;
  }
}

// A disabled command carries both marks, "~ @ ", and a negated rule has its '!' directly before
// the variable.
void dump_list(std::string &out, const qexpr_rule *r) {
  for (; r; r = r->next) {
    std::string pre = r->enabled ? "" : "~ ";
    if (r->mode == QEXPR_CMD)
      out += pre + "@ " + r->var + " " + qparser_value_text(r->value, '\'') + "\n";
    else
      out += pre + (r->mode == QEXPR_NEG ? "!" : "") + r->var + " " + qexpr_opcode_name(r->opcode) + " " +
             qparser_value_text(r->value, '"') + "\n";
  }
}

// The caller frees the text with os_free. It also feeds qexpr_crc64, so a change to the layout
// changes the checksums.
char *dump_imp(qexpr_ctx *ctx, bool full) {
  chk_assert(ctx != NULL, nullptr);
  mutex_lock(ctx->mutex);
  std::string out = std::string("# rule_mode=") + (ctx->rule_mode ? "and" : "or") + "\n";
  out += "#main----------------------\n";
  dump_list(out, ctx->main_rules);
  if (full) {
    out += "#include-------------------\n";
    dump_list(out, ctx->inc_rules);
  }
  out += "#end-----------------------\n";
  mutex_unlock(ctx->mutex);
  return os_strdup(out.c_str());
}

}  // namespace

// Gives 1 when the comparison holds. A null on either side gives 0, even for the negated
// operators. Ordering is by characters, so "10" comes before "9" here, unlike in num_op.
int expr_operate_str(const char *left, const char *right, int op, int icase, int trace) {
  if (!left || !right) return 0;
  bool ic = icase != 0;
  int base = op;
  // Codes at +2 are the ignore-case forms.
  if (op >= 4 && qexpr_opcode_name(op)[0] && qexpr_opcode_by_name(qexpr_opcode_name(op)) != op) {
    base = op - 2;
    ic = true;
  }
  int r = 0;
  auto cmp = [&]() { return ic ? strcasecmp(left, right) : strcmp(left, right); };
  size_t ll = strlen(left), rl = strlen(right);
  switch (base) {
    case 0: r = mem_findhex(left, ll, right) != nullptr; break;
    case 1: r = mem_findhex(left, ll, right) == nullptr; break;
    case 2: r = cmp() == 0; break;
    case 3: r = cmp() != 0; break;
    case 6: r = cmp() < 0; break;
    case 7: r = cmp() > 0; break;
    case 10: r = cmp() <= 0; break;
    case 11: r = cmp() >= 0; break;
    case 14: r = find_ci(left, right, ic) != nullptr; break;
    case 15: r = find_ci(left, right, ic) == nullptr; break;
    case 18: r = gfind(left, right, ic); break;
    case 19: r = !gfind(left, right, ic); break;
    case 22: r = rl <= ll && (ic ? strncasecmp(left, right, rl) : strncmp(left, right, rl)) == 0; break;
    case 23: r = !(rl <= ll && (ic ? strncasecmp(left, right, rl) : strncmp(left, right, rl)) == 0); break;
    // The length test must come first, or the pointer would start before the text. With "abc" and
    // "bc" the comparison begins at index 1.
    case 26: r = rl <= ll && (ic ? strcasecmp(left + ll - rl, right) : strcmp(left + ll - rl, right)) == 0; break;
    case 27: r = !(rl <= ll && (ic ? strcasecmp(left + ll - rl, right) : strcmp(left + ll - rl, right)) == 0); break;
    case 30: r = pl_glob_list_match_imp(left, right, ic, false); break;
    case 31: r = !pl_glob_list_match_imp(left, right, ic, false); break;
    case 34:
    case 35: {
      // A pattern that does not compile counts as no match, so code 34 gives 0 and code 35 gives
      // 1.
      regex_t re;
      int m = 0;
      if (regcomp(&re, right, REG_EXTENDED | REG_NOSUB | (ic ? REG_ICASE : 0)) == 0) {
        m = regexec(&re, left, 0, nullptr, 0) == 0;
        regfree(&re);
      }
      r = base == 34 ? m : !m;
      break;
    }
    default: r = 0;
  }
  if (trace) QLOG(LOG2_DBG, "%s [%s] [%s]\n", qexpr_opcode_name(op), left, right);
  return r;
}

// The owner is kept by pointer and not freed here, so it must outlive the context. The zeroed
// memory means empty lists and "or" mode.
qexpr_ctx *qexpr_new(const qexpr_owner *owner) {
  auto *c = static_cast<qexpr_ctx *>(os_zalloc(sizeof(qexpr_ctx)));
  if (!c) return nullptr;
  c->owner = owner;
  c->mutex = mutex_malloc();
  if (!c->mutex) {
    os_free(c);
    return nullptr;
  }
  return c;
}

void qexpr_clear_build(qexpr_ctx *c) {
  if (!c) return;
  free_list(c->build_main);
  free_list(c->build_inc);
  c->build_main = c->build_inc = nullptr;
}

// Takes no lock, so no other thread may still be using the context.
void qexpr_free(qexpr_ctx *c) {
  if (!c) return;
  qexpr_clear_build(c);
  free_list(c->main_rules);
  free_list(c->inc_rules);
  mutex_free(c->mutex);
  os_free(c);
}

int qexpr_set_mode(qexpr_ctx *c, int mode) {
  if (!c || (mode != 0 && mode != 1)) return -1;
  c->rule_mode = mode;
  return 0;
}

// Counts commands and disabled rules as well, unlike qexpr_has_rules.
int qexpr_main_count(qexpr_ctx *c) {
  if (!c) return 0;
  mutex_lock(c->mutex);
  int n = 0;
  for (qexpr_rule *r = c->main_rules; r; r = r->next) n++;
  mutex_unlock(c->mutex);
  return n;
}

int qexpr_has_rules(qexpr_ctx *c) {
  if (!c) return 0;
  mutex_lock(c->mutex);
  int has = 0;
  for (qexpr_rule *l : {c->main_rules, c->inc_rules})
    for (qexpr_rule *r = l; r; r = r->next)
      if (r->enabled && r->mode != QEXPR_CMD) has = 1;
  mutex_unlock(c->mutex);
  return has;
}

// Holds one mutex at a time, so two contexts copying from each other cannot deadlock. The owner is
// not copied, and a failed copy leaves the target unchanged.
int qexpr_copy(qexpr_ctx *c, qexpr_ctx *from) {
  if (!c || !from || c == from) return -1;
  bool ok = true;
  mutex_lock(from->mutex);
  qexpr_rule *m = copy_list(from->main_rules, &ok), *i = copy_list(from->inc_rules, &ok);
  int mode = from->rule_mode;
  mutex_unlock(from->mutex);
  if (!ok) {
    free_list(m);
    free_list(i);
    return -1;
  }
  mutex_lock(c->mutex);
  std::swap(c->main_rules, m);
  std::swap(c->inc_rules, i);
  c->rule_mode = mode;
  mutex_unlock(c->mutex);
  // After the swap these are the target's old rules, freed outside the lock.
  free_list(m);
  free_list(i);
  return 0;
}

// The rule has no effect until qexpr_commit, and a qexpr_load_str in between discards it. The
// value is stored as given, without expansion. Commands have no operator and keep code -1.
int qexpr_add_rules(qexpr_ctx *c, int enabled, const char *var, const char *op, const char *value, int mode) {
  if (!c || !var || !value) return -1;
  int code = -1;
  if (mode != QEXPR_CMD) {
    code = qexpr_opcode_by_name(op);
    if (code < 0) {
      QLOG(LOG2_ERR, "opcode=[%s] Unsupported", op ? op : "");
      return -1;
    }
  }
  return append(c->level ? &c->build_inc : &c->build_main, enabled, var, code, value, mode);
}

// Replaces the live rules with the added ones; it does not merge them. On an error the added rules
// are thrown away.
int qexpr_commit(qexpr_ctx *c, char *err) {
  if (!c) return -1;
  if (apply_commands(c, c->build_main, err) < 0) {
    qexpr_clear_build(c);
    return -1;
  }
  mutex_lock(c->mutex);
  std::swap(c->main_rules, c->build_main);
  std::swap(c->inc_rules, c->build_inc);
  mutex_unlock(c->mutex);
  qexpr_clear_build(c);
  return 0;
}

int qexpr_load_str(qexpr_ctx *c, const char *text, char *err) {
  if (err) err[0] = 0;
  if (!c || !text) return -1;
  // Drops rules added but not committed, so they do not mix with the loaded text.
  qexpr_clear_build(c);
  c->level = 0;
  if (load_level(c, text, err) < 0) {
    qexpr_clear_build(c);
    return -1;
  }
  // Parsing and file reading are done by now, so filtering waits only for the pointer swaps. The
  // old lists land in the build lists and are freed after the unlock.
  mutex_lock(c->mutex);
  std::swap(c->main_rules, c->build_main);
  std::swap(c->inc_rules, c->build_inc);
  mutex_unlock(c->mutex);
  qexpr_clear_build(c);
  return 0;
}

int qexpr_load_file(qexpr_ctx *c, const char *path, char *err) {
  std::string why;
  char *t = path ? read_file(path, &why) : nullptr;
  if (!t) return 0;  // nothing to load: the rules stay
  // The check runs first, so text that fails it does not even disturb the build lists.
  int r = qparser_check(t, err) < 0 ? -1 : qexpr_load_str(c, t, err);
  os_free(t);
  return r;
}

// Gives 1 to drop and 0 to keep. The callbacks run with the mutex held, so they should be short
// and not call back into this context.
int qexpr_filter_drop(qexpr_ctx *c, qexpr_resolve_fn resolve, void *user) {
  if (!c) return 0;
  mutex_lock(c->mutex);
  const qexpr_owner *o = c->owner;
  bool icase = o ? o->icase != 0 : true;
  bool trace = o ? o->trace != 0 : false;
  bool present = false;
  int verdict = 0;
  bool decided = false;
  for (qexpr_rule *l : {c->main_rules, c->inc_rules}) {
    for (qexpr_rule *r = l; r && !decided; r = r->next) {
      if (!r->enabled || r->mode == QEXPR_CMD) continue;
      present = true;
      qexpr_val v;
      memset(&v, 0, sizeof v);
      int got = -1;
      // A given resolve function replaces the owner's callbacks entirely. Otherwise get_text is
      // tried once get_value has failed.
      if (resolve) {
        got = resolve(r->var, &v, user);
        if (got < 0) QLOG(LOG2_ERR, "var_proc get_arg1 [%s] failed\n", r->var);
      } else if (o) {
        if (o->get_value) got = o->get_value(r->var, &v, o->user);
        if (got < 0 && o->get_text && (v.str = o->get_text(r->var, o->user))) {
          v.type = VALUE_TYPE_STRING;
          got = 0;
        }
      }
      // The rule is skipped but already counts as present, so if no variable can be resolved the
      // verdict stays 0.
      if (got < 0) continue;
      int res;
      std::string shown;
      if (v.type == VALUE_TYPE_STRING) {
        res = expr_operate_str(v.str ? v.str : "", r->value, r->opcode, icase, 0);
        shown = v.str ? v.str : "";
      } else {
        // The width limits a hex search to the value's own bytes, so a one-byte value is not
        // matched against padding zeros.
        int size = v.type == VALUE_TYPE_U8 ? 1 : v.type == VALUE_TYPE_U16 ? 2 : v.type == VALUE_TYPE_U32 ? 4 : 8;
        res = num_op(v.num, size, r->value, r->opcode);
        shown = std::to_string(v.num);
      }
      if (trace)
        QLOG(LOG2_DBG, "%s%s %s[%s] [%s] = %d\n", r->mode == QEXPR_NEG ? "!" : "", qexpr_opcode_name(r->opcode),
             r->var, shown.c_str(), r->value, res);
      // Each rule overwrites the verdict, so when none decides, the last one evaluated counts. In
      // "or" mode two plain rules that both miss end with 1, a drop; a negated last rule that
      // misses ends with 0.
      verdict = r->mode == QEXPR_NEG ? res : !res;
      // "or" stops at the first match and "and" at the first miss. The flag also keeps the
      // included rules from running after a main rule has decided.
      if ((c->rule_mode == 0 && res) || (c->rule_mode == 1 && !res)) decided = true;
    }
  }
  int mode = c->rule_mode;
  mutex_unlock(c->mutex);
  // With no enabled rule, "or" drops since nothing matched, and "and" keeps since nothing failed.
  if (!present) return mode == 0 ? 1 : 0;
  return verdict;
}

// Visits the main rules alone, with the mutex held. The strings belong to the rules, so fn must
// copy what it wants to keep.
int qexpr_walk(qexpr_ctx *c, qexpr_walk_fn fn, void *user) {
  if (!c || !fn) return -1;
  mutex_lock(c->mutex);
  for (qexpr_rule *r = c->main_rules; r; r = r->next)
    fn(r->enabled, r->mode == QEXPR_CMD, r->var, r->mode == QEXPR_CMD ? 0 : r->opcode, r->value,
       r->mode == QEXPR_NEG, user);
  mutex_unlock(c->mutex);
  return 0;
}

char *qexpr_dump_main_rules(qexpr_ctx *c) { return dump_imp(c, false); }
char *qexpr_dump_rules_str(qexpr_ctx *c) { return dump_imp(c, true); }

// Covers the mode, the included rules and the disabled ones, so switching a rule off changes the
// result. 0 also means that no dump could be made.
uint64_t qexpr_crc64(qexpr_ctx *c) {
  char *d = qexpr_dump_rules_str(c);
  if (!d) return 0;
  uint64_t r = hash_crc64(d, strlen(d), 0);
  os_free(d);
  return r;
}
