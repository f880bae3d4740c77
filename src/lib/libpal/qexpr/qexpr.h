// Rule sets that decide whether a record is dropped: main rules and the
// rules of one included file, in "or" or "and" mode, with variables resolved
// per record by a caller's function or by the rule set's owner.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/mutex.h"
#include "libpal/qexpr/qparser.h"

struct qexpr_val {
  int type;  // VALUE_TYPE_U8/U16/U32/U64 or VALUE_TYPE_STRING
  uint64_t num;
  const char *str;
};

// resolver(name, out, user): 0, or negative when the name cannot be resolved.
typedef int (*qexpr_resolve_fn)(const char *name, qexpr_val *out, void *user);

struct qexpr_owner {
  qexpr_resolve_fn get_value;                        // typed map, may be NULL
  const char *(*get_text)(const char *name, void *user);  // text map, may be NULL
  const char *(*get_var)(const char *name, void *user);   // '$' variables, may be NULL
  int trace;
  int icase;
  void *user;
};

struct qexpr_rule {
  uint8_t enabled;
  char *var;
  int opcode;  // -1 for commands
  char *value;
  int mode;    // qexpr_mode
  qexpr_rule *next;
};

struct qexpr_ctx {
  const qexpr_owner *owner;
  int rule_mode;  // 0 or, 1 and
  pl_mutex_t mutex;
  qexpr_rule *main_rules, *inc_rules;
  qexpr_rule *build_main, *build_inc;
  int level;
};

qexpr_ctx *qexpr_new(const qexpr_owner *owner);
void qexpr_free(qexpr_ctx *ctx);
void qexpr_clear_build(qexpr_ctx *ctx);
int qexpr_set_mode(qexpr_ctx *ctx, int mode);
int qexpr_main_count(qexpr_ctx *ctx);
int qexpr_has_rules(qexpr_ctx *ctx);
int qexpr_copy(qexpr_ctx *ctx, qexpr_ctx *from);
int qexpr_load_str(qexpr_ctx *ctx, const char *text, char *err);
int qexpr_load_file(qexpr_ctx *ctx, const char *path, char *err);
int qexpr_add_rules(qexpr_ctx *ctx, int enabled, const char *var, const char *op, const char *value, int mode);
int qexpr_commit(qexpr_ctx *ctx, char *err);
int qexpr_filter_drop(qexpr_ctx *ctx, qexpr_resolve_fn resolve, void *user);
typedef int (*qexpr_walk_fn)(int enabled, int is_cmd, const char *var, int opcode, const char *value, int neg,
                             void *user);
int qexpr_walk(qexpr_ctx *ctx, qexpr_walk_fn fn, void *user);
char *qexpr_dump_main_rules(qexpr_ctx *ctx);
char *qexpr_dump_rules_str(qexpr_ctx *ctx);
uint64_t qexpr_crc64(qexpr_ctx *ctx);
int expr_operate_str(const char *left, const char *right, int opcode, int icase, int trace);
