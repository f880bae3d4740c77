// Operand table of qxdd and its usage text.
#include "qxdd_opt.h"

#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Flag words in bit order; each list is shifted into place by its operand.
const char *const kConvWords[] = {"notrunc", "sync",       "noerror",      "fsync",           "swab",
                                  "resume",  "bad_read",   "off_blocks",   "cal_one_task",    "cal_force_local",
                                  nullptr};
const char *const kIflagWords[] = {"skip_bytes", "direct", "file", "vss", nullptr};
const char *const kOflagWords[] = {"seek_bytes", "direct", "file", nullptr};
const char *const kStatusWords[] = {"none", "noxfer", "md5", "sha1", nullptr};

// One bit per word of the list: ten conv words give 0x3ff, four give 0xf, three give 0x7. A word
// added to a list needs a wider mask here too, or it would parse without error and then be dropped
// by the AND in its operand.
constexpr uint32_t kConvMask = 0x3ffu << DD_CONV_SHIFT;
constexpr uint32_t kIflagMask = 0xfu << DD_IFLAG_SHIFT;
constexpr uint32_t kOflagMask = 0x7u << DD_OFLAG_SHIFT;
constexpr uint32_t kStatusMask = 0xfu << DD_STATUS_SHIFT;
// A word's index plus its list's shift must land on the engine's bit, so "file" at index 2 becomes
// bit 2 + DD_IFLAG_SHIFT. The asserts compare numbers and don't see the strings, so keep the order
// of the word lists by hand.
static_assert((1u << (2 + DD_IFLAG_SHIFT)) == DD_FLAG_IIMAGE, "iflag file is the third word");
static_assert((1u << (2 + DD_OFLAG_SHIFT)) == DD_FLAG_OIMAGE, "oflag file is the third word");
static_assert((1u << (2 + DD_STATUS_SHIFT)) == DD_FLAG_STATUS_MD5, "status md5 is the third word");
static_assert((1u << (7 + DD_CONV_SHIFT)) == DD_FLAG_OFF_BLOCKS, "conv off_blocks is the eighth word");

// Passed to each operand handler. The pointers are borrowed from the caller of qxdd_parse; key is
// the raw argument until the table lookup succeeds and the table's own key after that, so messages
// can name either.
struct parse_state {
  dd_opt *opt;
  qxdd_parse_result *res;
  const char *key;
};

// The statuses passed in are all negative, so a handler can return this result directly and the "<
// 0" test in qxdd_parse stops the run through the arguments.
int fail(parse_state &st, int status) {
  st.res->status = status;
  str_safecopy2(st.res->operand, sizeof st.res->operand, st.key);
  return status;
}

// The attribute lets the compiler check the arguments against fmt: fmt is parameter 2 and the
// variable ones start at 3. Texts and numbers passed here must match their conversions.
int bad_value(parse_state &st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int bad_value(parse_state &st, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s2(st.res->message, sizeof st.res->message, fmt, ap);
  va_end(ap);
  return fail(st, QXDD_PARSE_BAD_VALUE);
}

// The old text goes before the new one is stored, so "if=a if=b" ends with b and one allocation. v
// must not point into the old text, which is already freed when v is read.
void set_text(char **field, const char *v) {
  os_free(*field);
  *field = os_strdup(v);
}

// A size that must fit a positive 32-bit block size: a wrapped bs=4G would
// silently be 0, bs=5G 1 GiB.
int block_size(parse_state &st, const char *v, int32_t *out) {
  uint64_t u = 0;
  // The range is checked in 64 bits before the cast. 0 is refused as well, and so is 2G:
  // 2147483648 is one more than INT32_MAX. On an error *out keeps its former value.
  if (str_atosize_chk(v, &u) < 0 || u < 1 || u > INT32_MAX)
    return bad_value(st, "error: invalid size [%s] in [%s]: block sizes are 1 to %d bytes\n", v, st.key, INT32_MAX);
  *out = static_cast<int32_t>(u);
  return 0;
}

// Offsets and counts: a text the size parser refuses is an error, not 0.
int count_size(parse_state &st, const char *v, int64_t *out) {
  uint64_t u = 0;
  // 0 is accepted here, unlike in block_size. Values above INT64_MAX are refused because the cast
  // below would make them negative.
  if (str_atosize_chk(v, &u) < 0 || u > static_cast<uint64_t>(INT64_MAX))
    return bad_value(st, "error: invalid size [%s] in [%s]\n", v, st.key);
  *out = static_cast<int64_t>(u);
  return 0;
}

// Turns a comma list into engine flags. The parser numbers words from bit 0 and the shift then
// moves the whole set: oflag=direct is index 1, so 2 before the shift and 2 << DD_OFLAG_SHIFT
// after it. On a failure *bits is left unshifted and may hold earlier words, so callers must not
// use it.
int flags_word(parse_state &st, const char *v, const char *const *words, uint32_t shift, uint32_t *bits) {
  if (parse_comma_flags(v, words, bits, st.res->word, sizeof st.res->word) < 0)
    return fail(st, QXDD_PARSE_INVALID_WORD);
  *bits <<= shift;
  return 0;
}

int op_bs(parse_state &st, const char *v) {
  // Parsed into a local first, so that ibs and obs change together or not at all. Operands apply
  // from left to right: "bs=4096 ibs=512" leaves obs at 4096, while the reverse order sets both to
  // 4096.
  int32_t n = 0;
  if (block_size(st, v, &n) < 0) return -1;
  st.opt->ibs = st.opt->obs = n;
  return 0;
}
int op_mbs(parse_state &st, const char *v) { return block_size(st, v, &st.opt->hash_bs); }
int op_ibs(parse_state &st, const char *v) { return block_size(st, v, &st.opt->ibs); }
int op_obs(parse_state &st, const char *v) { return block_size(st, v, &st.opt->obs); }
int op_count(parse_state &st, const char *v) {
  if (count_size(st, v, &st.opt->count) < 0) return -1;
  // The flag records that a count was given, which keeps count=0 distinct from no count operand.
  st.opt->flags |= DD_FLAG_COUNT;
  return 0;
}
int op_seek(parse_state &st, const char *v) { return count_size(st, v, &st.opt->seek); }
int op_skip(parse_state &st, const char *v) { return count_size(st, v, &st.opt->skip); }
int op_offset(parse_state &st, const char *v) {
  int64_t n = 0;
  if (count_size(st, v, &n) < 0) return -1;
  // Overwrites an earlier seek= or skip=. A later one replaces its own half, but both byte flags
  // set below stay on.
  st.opt->seek = st.opt->skip = n;
  // Bytes unless conv=off_blocks, which the engine applies.
  st.opt->flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
  return 0;
}
int op_if(parse_state &st, const char *v) {
  set_text(&st.opt->in_file, v);
  return 0;
}
int op_of(parse_state &st, const char *v) {
  set_text(&st.opt->out_file, v);
  return 0;
}
int op_proxy(parse_state &st, const char *v) {
  set_text(&st.opt->proxy, v);
  return 0;
}
int op_proxy_url(parse_state &st, const char *v) {
  set_text(&st.opt->proxy_url, v);
  return 0;
}
int op_status(parse_state &st, const char *v) {
  // Needs no initial value, since parse_comma_flags zeroes it before looking at the text. The
  // flags are ORed in, so "status=md5 status=noxfer" has the same effect as "status=md5,noxfer".
  uint32_t b;
  if (flags_word(st, v, kStatusWords, DD_STATUS_SHIFT, &b) < 0) return -1;
  st.opt->flags |= b & kStatusMask;
  return 0;
}
int op_conv(parse_state &st, const char *v) {
  uint32_t b;
  if (flags_word(st, v, kConvWords, DD_CONV_SHIFT, &b) < 0) return -1;
  st.opt->flags |= b & kConvMask;
  return 0;
}
// "file" turns image parsing off instead of setting its bit.
int op_iflag(parse_state &st, const char *v) {
  uint32_t b;
  if (flags_word(st, v, kIflagWords, DD_IFLAG_SHIFT, &b) < 0) return -1;
  // The image bit is kept out of the OR and cleared on the next line. With "direct,file" the
  // direct bit is set and DD_FLAG_IIMAGE goes off; a later iflag=direct does not turn it on again.
  st.opt->flags |= b & kIflagMask & ~DD_FLAG_IIMAGE;
  if (b & DD_FLAG_IIMAGE) st.opt->flags &= ~DD_FLAG_IIMAGE;
  return 0;
}
int op_oflag(parse_state &st, const char *v) {
  uint32_t b;
  if (flags_word(st, v, kOflagWords, DD_OFLAG_SHIFT, &b) < 0) return -1;
  // The same inversion as in op_iflag, for the output side: "file" clears DD_FLAG_OIMAGE and the
  // other words set their bits.
  st.opt->flags |= b & kOflagMask & ~DD_FLAG_OIMAGE;
  if (b & DD_FLAG_OIMAGE) st.opt->flags &= ~DD_FLAG_OIMAGE;
  return 0;
}
int op_level(parse_state &st, const char *v) {
  // Stored without a check, because the parser itself does not touch the logger. The value
  // survives a failure in a later operand, so the front end can apply the level before it reports
  // that error.
  str_safecopy2(st.res->level, sizeof st.res->level, v);
  return 0;
}
int op_retry_open(parse_state &st, const char *v) {
  st.opt->retry_open = str_atoi(v);
  // retry_open= and retry_timeout_minutes= each select their own retry mode. If both are given,
  // both numbers are kept and the later operand decides the mode.
  st.opt->retry_mode = DD_RETRY_COUNT;
  return 0;
}
int op_bad_fill_str(parse_state &st, const char *v) {
  // A pattern that does not fit is refused: an empty field would fill bad
  // sectors with something else than the user asked for, without a word.
  if (strlen(v) >= sizeof st.opt->bad_fill_str)
    return bad_value(st, "error: invalid arg [%s] in [%s]: at most %d characters\n", v, st.key,
                     static_cast<int>(sizeof st.opt->bad_fill_str) - 1);
  str_safecopy2(st.opt->bad_fill_str, sizeof st.opt->bad_fill_str, v);
  return 0;
}
int op_bad_skip_sectors(parse_state &st, const char *v) {
  st.opt->bad_skip_sectors = str_atoi(v);
  return 0;
}
int op_bad_retry_count(parse_state &st, const char *v) {
  st.opt->bad_retry_count = str_atoi(v);
  return 0;
}
int op_retry_timeout_minutes(parse_state &st, const char *v) {
  st.opt->retry_timeout_minutes = str_atoi(v);
  st.opt->retry_mode = DD_RETRY_TIME;
  return 0;
}
int op_retry_delay_seconds(parse_state &st, const char *v) {
  st.opt->retry_delay_seconds = str_atoi(v);
  return 0;
}
int op_disable_os_hibernate(parse_state &st, const char *v) {
  st.opt->disable_os_hibernate = static_cast<uint8_t>(str_atoi(v));
  return 0;
}
int op_disable_pack_transport(parse_state &st, const char *v) {
  st.opt->disable_pack_transport = static_cast<uint8_t>(str_atoi(v));
  return 0;
}
// A-B or A_B: work A minutes, rest B minutes.
int op_cool_down(parse_state &st, const char *v) {
  // '-' is looked for first and '_' is the fallback; without either the usage text is requested.
  // "10-5" gives 600000 ms of work and 300000 ms of rest. The cast comes before the multiplication
  // because from 35792 minutes on the product no longer fits 32 bits.
  const char *sep = strchr(v, '-');
  if (!sep) sep = strchr(v, '_');
  if (!sep) return fail(st, QXDD_PARSE_USAGE);
  std::string work(v, static_cast<size_t>(sep - v));
  st.opt->cool_work_ms = static_cast<int64_t>(str_atoi(work.c_str())) * 60000;
  st.opt->cool_rest_ms = static_cast<int64_t>(str_atoi(sep + 1)) * 60000;
  return 0;
}
int op_bs_count(parse_state &st, const char *v) {
  int n = str_atoi(v);
  // Values below 1 are raised to 1. The hash, bcount, diff and sync modes write this field too, so
  // order matters: "hash_mode=md5 bs_count=8" ends with 8, the reverse with 32.
  st.opt->bs_count = n < 1 ? 1 : n;
  return 0;
}
// Hexadecimal: 00-FF a fill byte, 100 random data.
int op_clear_mode(parse_state &st, const char *v) {
  size_t len = strlen(v);
  // At most three hex digits, so the conversion cannot overflow. Three digits still reach FFF,
  // which is why the value is compared again below: "0FF" passes as 255, "100" as 256, and "1FF"
  // (511) is refused.
  if (len == 0 || len > 3 || strspn(v, "0123456789abcdefABCDEF") != len)
    return bad_value(st, "error: invalid arg [%s] in [%s]: 00 to FF fills with that byte, 100 with random data\n",
                     v, st.key);
  uint32_t c = str_ato32x(v);
  if (c > 0x100)
    return bad_value(st, "error: invalid arg [%s] in [%s]: 00 to FF fills with that byte, 100 with random data\n",
                     v, st.key);
  st.opt->clear_chr = static_cast<int32_t>(c);
  st.opt->mode = DD_MODE_CLEAR;
  return 0;
}
int op_hash_mode(parse_state &st, const char *v) {
  int bits = file_hash_mode_2_int(v);
  // Checked before anything is stored, so an unknown hash name leaves the mode and bs_count as
  // they were.
  if (bits < 0) return fail(st, QXDD_PARSE_USAGE);
  st.opt->mode = DD_MODE_HASH;
  st.opt->hash_mode = bits;
  st.opt->bs_count = 32;
  return 0;
}
// The value is ignored: any text after the '=' selects this mode.
int op_bcount_mode(parse_state &st, const char *) {
  st.opt->mode = DD_MODE_BCOUNT;
  st.opt->bs_count = 32;
  return 0;
}
int op_diff_mode(parse_state &st, const char *v) {
  dd_opt *o = st.opt;
  // The presets are written before v is looked at, and they replace earlier operands: "mbs=4096
  // diff_mode=bs" ends with a hash_bs of 65536. Put mbs=, bs_count= and diff_max_count= after
  // diff_mode= to keep their values. An unknown v fails with the presets already in place.
  o->mode = DD_MODE_DIFF;
  o->hash_mode = 0;
  o->diff_max = 8;
  o->bs_count = 1024;
  o->hash_bs = 65536;
  if (strcmp(v, "byte") == 0) {
    o->diff_unit = DD_DIFF_BYTES;
  } else if (strcmp(v, "bs") == 0) {
    o->diff_unit = DD_DIFF_BLOCKS;
  } else if (strcmp(v, "bin") == 0) {
    // Replaces the DD_MODE_DIFF set above; the sizes and limits stay the same as for "byte".
    o->mode = DD_MODE_DIFF_BIN;
    o->diff_unit = DD_DIFF_BYTES;
  } else {
    return fail(st, QXDD_PARSE_USAGE);
  }
  return 0;
}
int op_diff_max_count(parse_state &st, const char *v) {
  int n = str_atoi(v);
  // Negative numbers become 0, and 0 itself is stored as given.
  st.opt->diff_max = n < 0 ? 0 : n;
  return 0;
}
int op_sync_mode(parse_state &st, const char *) {
  // The value is ignored, as in bcount_mode. The two sizes match those of diff_mode and likewise
  // override an earlier bs_count= or mbs=.
  st.opt->mode = DD_MODE_SYNC;
  st.opt->bs_count = 1024;
  st.opt->hash_bs = 65536;
  return 0;
}

// A handler returns 0, or a negative number after calling fail or bad_value. It must not return a
// negative number without them: qxdd_parse then returns res->status, which would still be
// QXDD_PARSE_OK.
struct operand {
  const char *key;
  int (*fn)(parse_state &, const char *);
};

// The 33 keys, in this order.
const operand kOperands[] = {
    {"bs", op_bs},
    {"mbs", op_mbs},
    {"count", op_count},
    {"seek", op_seek},
    {"skip", op_skip},
    {"offset", op_offset},
    {"if", op_if},
    {"of", op_of},
    {"status", op_status},
    {"proxy", op_proxy},
    {"proxy_url", op_proxy_url},
    {"ibs", op_ibs},
    {"obs", op_obs},
    {"conv", op_conv},
    {"iflag", op_iflag},
    {"oflag", op_oflag},
    {"level", op_level},
    {"retry_open", op_retry_open},
    {"bad_fill_str", op_bad_fill_str},
    {"bad_skip_sectors", op_bad_skip_sectors},
    {"bad_retry_count", op_bad_retry_count},
    {"retry_timeout_minutes", op_retry_timeout_minutes},
    {"retry_delay_seconds", op_retry_delay_seconds},
    {"disable_os_hibernate", op_disable_os_hibernate},
    {"disable_pack_transport", op_disable_pack_transport},
    {"cool_down", op_cool_down},
    {"bs_count", op_bs_count},
    {"clear_mode", op_clear_mode},
    {"hash_mode", op_hash_mode},
    {"bcount_mode", op_bcount_mode},
    {"diff_mode", op_diff_mode},
    {"diff_max_count", op_diff_max_count},
    {"sync_mode", op_sync_mode},
};
static_assert(sizeof kOperands / sizeof kOperands[0] == 33, "the key list holds 33 keys");

}  // namespace

int parse_comma_flags(const char *text, const char *const *words, uint32_t *bits, char *bad, size_t bad_size) {
  *bits = 0;
  if (bad && bad_size) bad[0] = 0;
  // A null text is read as an empty one. That fails, since no list holds an empty word; "sync,"
  // fails the same way on the empty word after the comma.
  const char *p = text ? text : "";
  for (;;) {
    const char *end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    int found = -1;
    for (int i = 0; words[i]; i++) {
      // Comparing the length first makes the match exact, as p is not terminated at the comma.
      // "sync,swab" matches indexes 1 and 4 and gives 0x12, and "sync" is not taken for "fsync" or
      // for a prefix of a longer word.
      if (strlen(words[i]) == len && memcmp(words[i], p, len) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      // bad is optional. The length is cut to bad_size - 1 to leave room for the terminator.
      if (bad && bad_size) str_safencopy(bad, bad_size, p, len < bad_size ? len : bad_size - 1);
      return -1;
    }
    *bits |= 1u << found;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

int qxdd_parse(int argc, const char *const *argv, dd_opt *opt, qxdd_parse_result *res) {
  *res = qxdd_parse_result{};
  // Holds just for "-v" alone. Next to other arguments it has no '=' and ends in the usage status
  // below.
  if (argc == 1 && strcmp(argv[0], "-v") == 0) return res->status = QXDD_PARSE_VERSION;
  parse_state st{opt, res, ""};
  for (int i = 0; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) continue;
    // The first '=' splits the argument, so a value may contain more of them: "if=a=b" is key "if"
    // with value "a=b".
    const char *eq = strchr(arg, '=');
    st.key = arg;
    if (!eq) return fail(st, QXDD_PARSE_USAGE);
    std::string key(arg, static_cast<size_t>(eq - arg));
    const operand *op = nullptr;
    for (const auto &o : kOperands)
      if (key == o.key) op = &o;
    if (!op) return fail(st, QXDD_PARSE_USAGE);
    // From here on messages show the bare key, such as "bs", instead of the whole argument.
    st.key = op->key;
    // Handlers may return a plain -1, so the precise status is taken from res, where fail put it.
    // Operands before the failing one have already changed opt.
    if (op->fn(st, eq + 1) < 0) return res->status;
  }
  return res->status = QXDD_PARSE_OK;
}

const char *qxdd_operand_key(int n) {
  constexpr int kCount = static_cast<int>(sizeof kOperands / sizeof kOperands[0]);
  return n >= 0 && n < kCount ? kOperands[n].key : nullptr;
}

const char *const *qxdd_flag_words(const char *key) {
  if (!key) return nullptr;
  if (strcmp(key, "conv") == 0) return kConvWords;
  if (strcmp(key, "iflag") == 0) return kIflagWords;
  if (strcmp(key, "oflag") == 0) return kOflagWords;
  if (strcmp(key, "status") == 0) return kStatusWords;
  return nullptr;
}

void qxdd_opt_free(dd_opt *opt) {
  // The four texts that set_text allocates. A new text field in dd_opt has to be added here as
  // well, or it would leak.
  for (char **t : {&opt->in_file, &opt->out_file, &opt->proxy, &opt->proxy_url}) {
    os_free(*t);
    *t = nullptr;
  }
}

void qxdd_usage_print(FILE *f) {
  static const char *const kLines[] = {
      "bs=BYTES    read and write BYTES bytes at a time",
      "ibs=N       Read N bytes at a time",
      "obs=N       Write N bytes at a time",
      "mbs=N       Sync Diff N bytes at a time",
      "count=N     copy only N input blocksn",
      "seek=BLOCKS skip BLOCKS obs-sized blocks at start of output",
      "skip=BLOCKS skip BLOCKS ibs-sized blocks at start of input",
      "offset=BLOCKS offset BLOCKS at input and output default is bytes",
      "if=FILE     read from FILE instead of stdin",
      "of=FILE     write to FILE instead of stdout",
      "conv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]",
      "conv=notrunc   Don't truncate output file",
      "conv=noerror   Continue after read errors",
      "conv=bad_read  Allows damaged sector fills to continue reading",
      "conv=sync      Pad blocks with zeros",
      "conv=fsync     Physically write data out before finishing",
      "conv=swab      Swap every pair of bytes",
      "conv=resume    Continue writing at the end of the output file",
      "conv=off_blocks offset=N is in BLOCKS",
      "conv=cal_one_task [hash bcount] is computed using one thread",
      "conv=cal_force_local [hash bcount] force local calculation",
      "iflag=skip_bytes skip=N is in bytes",
      "oflag=seek_bytes seek=N is in bytes",
      "iflag=direct   use direct I/O for data",
      "iflag=file Open as a file, otherwise parse as a supported image format",
      "iflag=vss   use windows shadow copy file",
      "retry_timeout_minutes=NUM  Retry limit time minutes",
      "retry_delay_seconds=NUM  Retry delay interval seconds",
      "bad_fill_str=STR Write Pattern dor damaged source sectors",
      "bad_skip_sectors=NUM Avoid damaged areas, skip sectors",
      "bad_retry_count=NUM maximum number of retries for a sector read error",
      "disable_os_hibernate=[1|0] Prohibit os hibernate during operation",
      "disable_pack_transport=[1|0] disable pack transport",
      "cool_down=[N-N] specify the duty-cycle for cooling down the device",
      nullptr,  // bs_count, with its number
      "clear_mode=[00-100] 00-FF [100] clear characters for random",
      "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]",
      "bcount_mode=[u8] Calculate the distribution of data",
      "diff_mode=[byte|bs|bin] Compare mode",
      nullptr,  // diff_max_count, with its number
      "sync_mode=[auto] Synchronize file data",
      "status=noxfer  Suppress rate output",
      "status=none    Suppress all output",
      "status=md5     output MD5 value of copy data",
      "proxy_name=[name] qx_proxy.ini proxy_name",
      "proxy_url=[http|sock4|sock5] set proxy url",
      "level=LEVEL    set log level: [verb, dbg, info, warn, err]",
  };
  std::string t;
  t += "qxdd v" QXDD_VERSION " (" QXDD_DATE ") [little] - " QXDD_DESC "\n";
  t += "\n";
  t += "usage: qxdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n";
  t += "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n";
  t += "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n";
  t += "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n";
  // The null entries of kLines are filled by position: the first becomes the bs_count line, the
  // second the diff_max_count line. Moving one past the other would swap the two texts.
  int nulls = 0;
  for (const char *line : kLines) {
    t += '\t';
    if (line) {
      t += line;
    } else if (nulls++ == 0) {
      t += "bs_count=[1-" + std::to_string(QXDD_BS_COUNT_MAX) + "] The number of hash blocks is cal each time";
    } else {
      t += "diff_max_count=[1-" + std::to_string(QXDD_DIFF_MAX_MAX) +
           "] Record the maximum number of different positions";
    }
    t += '\n';
  }
  t += "\n\n";
  t += "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  fputs(t.c_str(), f);
}

namespace {

// Matches a word anywhere in the key and ignores ASCII case, so "Proxy_Pass" counts. No key of
// kOperands matches; this catches unknown operands, which the front end logs before they are
// parsed and refused.
bool secret_key(const std::string &k) {
  std::string l;
  for (char c : k) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char *w : {"key", "pass", "pwd", "secret", "token", "auth"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// A device name or proxy URL in its display form: no password, no values of
// secret query options.
std::string safe_name(const std::string &v) {
  // url_safe_fmt is given no size, so the buffer must already hold the longest text it can write.
  // The resize then cuts the string at the terminator.
  std::string buf(URL_TEXT_SIZE, '\0');
  url_safe_fmt(v.c_str(), buf.data());
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// Typed as the URL or as its Base64: shown as the URL's display form, and
// as "_" when it is neither (it may still hold a password).
std::string safe_proxy_url(const std::string &v) {
  std::string plain(URL_NAME_SIZE, '\0');
  std::string shown = url_proxy_url_text(v.c_str(), plain.data(), plain.size()) == 0 ? safe_name(plain.c_str()) : "_";
  // plain may hold a password, so it is wiped once shown has been built from it. explicit_bzero is
  // used because a compiler may drop a memset on a buffer that is not read again.
  explicit_bzero(plain.data(), plain.size());
  return shown;
}

}  // namespace

char *qxdd_cmdline_safe(int argc, const char *const *argv, char *buf, size_t size) {
  std::string line;
  for (int i = 0; i < argc && argv[i]; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    // Takes the full argv, unlike qxdd_parse: index 0 is the program path and stays as typed even
    // if it contains '='.
    if (i > 0 && eq != std::string::npos) {
      std::string k = a.substr(0, eq), v = a.substr(eq + 1);
      // Tested before the named keys, so a secret-looking key hides its whole value whatever its
      // form.
      if (secret_key(k))
        v = "_";
      else if (k == "proxy_url")
        v = safe_proxy_url(v);
      else if (k == "if" || k == "of" || k == "proxy")
        v = safe_name(v);
      a = k + "=" + v;
    }
    if (!line.empty()) line += ' ';
    if (a.find(' ') != std::string::npos)
      line += "\"" + a + "\"";
    else
      line += a;
  }
  // A line that is too long is cut to size - 1 characters. size must be at least 1, because size -
  // 1 would wrap at 0.
  str_safencopy(buf, size, line.c_str(), line.size() < size ? line.size() : size - 1);
  return buf;
}
