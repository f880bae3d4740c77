// The operands of qxdd: key=value words into the options record dd_opt.
//
// qxdd_parse is a pure function: it never prints, logs or exits. The front
// end turns its status into the usage text, the crit message or the run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libdd/dd_opt.h"

#define QXDD_VERSION "1.7.7.0"
#define QXDD_VERSION_NUM 0x01070700u
#define QXDD_DATE "2025-11-27"
#define QXDD_DESC "convert and copy a file [staic]"
// The two numbers of the usage text: upper ends of bs_count and diff_max_count.
#define QXDD_BS_COUNT_MAX 4096
#define QXDD_DIFF_MAX_MAX 8192

enum qxdd_parse_status {
  QXDD_PARSE_OK = 0,
  QXDD_PARSE_VERSION = 1,       // "-v" alone: print the version
  QXDD_PARSE_USAGE = -1,        // print the usage text, status 1
  QXDD_PARSE_INVALID_WORD = -2, // a flag word not in its list: crit "error: invalid arg [%s] in [%s]\n"
  QXDD_PARSE_BAD_VALUE = -3,    // a value out of range: crit with message
};

struct qxdd_parse_result {
  int status;             // qxdd_parse_status
  char word[256];         // INVALID_WORD: the word (cut to fit)
  char operand[32];       // INVALID_WORD, BAD_VALUE, USAGE: the operand's key (or the argument)
  char message[512];      // BAD_VALUE: the whole message, ending in a newline
  char level[32];         // the last level= value ("" when none)
};

// Fills opt (which the caller set to its defaults) from the arguments after
// the program name. Owned texts of opt are replaced, never leaked; free them
// with qxdd_opt_free whatever the status. Returns res->status.
int qxdd_parse(int argc, const char *const *argv, dd_opt *opt, qxdd_parse_result *res);
void qxdd_opt_free(dd_opt *opt);

// Bit n of *bits for the n-th word of the NULL-terminated list; an empty or
// unknown word gives -1 and its text in bad.
int parse_comma_flags(const char *text, const char *const *words, uint32_t *bits, char *bad, size_t bad_size);

// The n-th key of the operand table (0 first), NULL past its end; and the
// word list of a flag operand ("conv", "iflag", "oflag", "status"), NULL for
// any other key. What the documentation is checked against.
const char *qxdd_operand_key(int n);
const char *const *qxdd_flag_words(const char *key);

// The usage text, with its two numbers filled in.
void qxdd_usage_print(FILE *stream);

// The command line for the log: device names in their safe form, values of
// "key=" and password-like operands replaced by "_".
char *qxdd_cmdline_safe(int argc, const char *const *argv, char *buf, size_t size);
