// The options record that the front end fills from the operands and the copy
// engine reads. Nothing else in the front end touches a device.
#pragma once

#include <cstdint>

// Engine modes.
enum dd_mode : int32_t {
  DD_MODE_COPY = 0,
  DD_MODE_CLEAR = 1,
  DD_MODE_HASH = 2,
  DD_MODE_DIFF = 3,  // the engine turns it into DD_MODE_DIFF_HASH
  DD_MODE_DIFF_HASH = 4,
  DD_MODE_DIFF_BIN = 5,
  DD_MODE_SYNC = 6,
  DD_MODE_BCOUNT = 7,
};

// The flags word. Each operand's words take consecutive bits from its shift:
// conv from 0, iflag from 16, oflag from 20, status from 24; the engine's own
// bits follow. Every user of the word goes through these names.
enum dd_flags : uint32_t {
  DD_CONV_SHIFT = 0,
  DD_IFLAG_SHIFT = 16,
  DD_OFLAG_SHIFT = 20,
  DD_STATUS_SHIFT = 24,

  DD_FLAG_NOTRUNC = 1u << 0,
  DD_FLAG_SYNC = 1u << 1,
  DD_FLAG_NOERROR = 1u << 2,
  DD_FLAG_FSYNC = 1u << 3,
  DD_FLAG_SWAB = 1u << 4,  // parsed and kept; nothing acts on it
  DD_FLAG_RESUME = 1u << 5,
  DD_FLAG_BAD_READ = 1u << 6,
  DD_FLAG_OFF_BLOCKS = 1u << 7,
  DD_FLAG_CAL_ONE_TASK = 1u << 8,
  DD_FLAG_CAL_FORCE_LOCAL = 1u << 9,

  DD_FLAG_SKIP_BYTES = 1u << 16,
  DD_FLAG_IDIRECT = 1u << 17,
  DD_FLAG_IIMAGE = 1u << 18,  // default; iflag=file clears it
  DD_FLAG_IVSS = 1u << 19,

  DD_FLAG_SEEK_BYTES = 1u << 20,
  DD_FLAG_ODIRECT = 1u << 21,
  DD_FLAG_OIMAGE = 1u << 22,  // default; oflag=file clears it

  DD_FLAG_STATUS_NONE = 1u << 24,
  DD_FLAG_STATUS_NOXFER = 1u << 25,
  DD_FLAG_STATUS_MD5 = 1u << 26,
  DD_FLAG_STATUS_SHA1 = 1u << 27,

  DD_FLAG_REBLOCK = 1u << 28,  // ibs differs from obs
  DD_FLAG_COUNT = 1u << 29,    // a count was given
  DD_FLAG_STOP = 1u << 30,     // stop requested (the engine also keeps its own atomic flag)

  DD_FLAGS_DEFAULT = DD_FLAG_IIMAGE | DD_FLAG_OIMAGE,
};

// Retry modes.
enum dd_retry_mode : int32_t {
  DD_RETRY_TIME = 1,   // retry within retry_timeout_minutes
  DD_RETRY_COUNT = 2,  // retry retry_open times
};

// Difference units.
enum dd_diff_unit : int32_t {
  DD_DIFF_BYTES = 2,
  DD_DIFF_BLOCKS = 4,
};

struct dd_opt {
  int32_t mode;             // dd_mode
  uint32_t flags;           // dd_flags
  char *in_file;            // owned; none means "/dev/stdin"
  char *out_file;           // owned; none means "/dev/stdout"
  char *proxy;              // owned
  char *proxy_url;          // owned
  int64_t count;            // input blocks, valid with DD_FLAG_COUNT
  int64_t seek;             // output start in obs blocks (bytes with seek_bytes)
  int64_t skip;             // input start in ibs blocks (bytes with skip_bytes)
  int32_t ibs;
  int32_t obs;
  int32_t hash_bs;          // mbs
  int32_t bs_count;
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  char bad_fill_str[33];
  int32_t retry_mode;       // dd_retry_mode
  int32_t retry_delay_seconds;
  int32_t retry_timeout_minutes;
  int32_t retry_open;
  uint8_t disable_os_hibernate;
  uint8_t disable_pack_transport;
  int64_t cool_work_ms;
  int64_t cool_rest_ms;
  int32_t clear_chr;        // 0-255, 256 = random data
  int32_t hash_mode;        // file_hash_mode bits
  int32_t bcount_param;     // never set by the command line
  int32_t diff_unit;        // dd_diff_unit
  int32_t diff_max;
  void *thread_extra;       // never set by the command line
};

constexpr int32_t DD_DEFAULT_BS = 2097152;

// Defaults of a new record (no allocation: the texts are none).
inline void dd_opt_defaults(dd_opt *o) {
  *o = dd_opt{};
  o->mode = DD_MODE_COPY;
  o->flags = DD_FLAGS_DEFAULT;
  o->ibs = DD_DEFAULT_BS;
  o->obs = DD_DEFAULT_BS;
  o->retry_mode = DD_RETRY_TIME;
  o->retry_delay_seconds = 5;
  o->retry_timeout_minutes = 1;
  o->disable_os_hibernate = 1;
}
