// Rule texts: statements of a variable, an operator and a value, with the
// markers '~' (disabled), '!' (negated) and '@' (command).
#pragma once

#include <stddef.h>

#define QEXPR_ERR_SIZE 4096
#define QEXPR_VAR_MAX 255
#define QEXPR_VAL_MAX 255
#define QEXPR_OP_MAX 63

enum qexpr_mode { QEXPR_PLAIN = 0, QEXPR_NEG = 1, QEXPR_CMD = 2 };

// add(user, enabled, variable, opcode (-1 for commands), value, expand, mode):
// 0, -2 for an unknown variable, other negative for no memory.
typedef int (*qparser_add_fn)(void *user, int enabled, const char *var, int opcode, const char *value, int expand,
                              int mode);

// 0 or -1 with the reason in err (QEXPR_ERR_SIZE bytes, may be NULL).
int qparser_parse(const char *text, qparser_add_fn add, void *user, char *err);
int qparser_check(const char *text, char *err);
// A new text in normal form (os_free), or NULL.
char *qparser_format(const char *text, char *err);
int qparser_check_file(const char *path, char *err);
char *qparser_format_file(const char *path, char *err);

#ifdef __cplusplus
#include <string>
// A value as a dump writes it, so that the text parses back to the same
// value: backslash, TAB, control characters and quotes escaped (the parser
// unescapes every value); quoted when it is empty or holds a blank, ';' or
// '#', in single quotes when it holds '$' (no expansion on reload, the
// value was expanded when it was loaded). quote: the quote for a blank in
// the value ('"' or '\'').
std::string qparser_value_text(const char *value, char quote);
#endif

// Operator table.
int qexpr_opcode_by_name(const char *name);  // -1 when unknown
const char *qexpr_opcode_name(int code);     // "" when unknown
