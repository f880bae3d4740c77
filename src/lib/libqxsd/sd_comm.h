// The qxsd client: connection record, handles, framing and request statuses.
// One request frame, one reply frame: "QX", version, command, then one blob
// table (big-endian header word, 24-bit length).
#pragma once
#include <stdint.h>

#include <vector>

#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libpal/comm/verrmsg.h"
#include "libqxsd/blobmsg.h"

#define QXSD_LOG(flags, ...) LOG2_PRINTF((flags), "sdcli", __VA_ARGS__)

enum qxsd_status {
  QXSD_OK = 0,
  QXSD_NET_ERROR = 1,
  QXSD_NET_DATA_ERROR = 2,
  QXSD_TIMEOUT_ERROR = 3,
  QXSD_SRV_ERROR = 4,
  QXSD_MEMORY_ERROR = 5,
  QXSD_USER_STOP_ERROR = 6,
  QXSD_UNPACK_ERROR = 7,
  QXSD_DATA_LEN_ERROR = 8,
  QXSD_LIST_ERROR = 9,
  QXSD_NOT_SUPPORTED = 10,
  QXSD_TOO_LARGE = 11,  // the request would not fit one frame; nothing was sent
};

// The largest table a frame carries: its length field has 24 bits.
#define QXSD_FRAME_TABLE_MAX 0xffffffu

enum qxsd_cmd {
  QXSD_CMD_LOGIN = 1,
  QXSD_CMD_EXIT = 2,
  QXSD_CMD_LSBLK = 3,
  QXSD_CMD_INFO = 4,
  QXSD_CMD_STATFS = 5,
  QXSD_CMD_STAT = 6,
  QXSD_CMD_STAT_L = 7,
  QXSD_CMD_IOCTL2 = 8,
  QXSD_CMD_PUT = 9,
  QXSD_CMD_OPEN = 10,
  QXSD_CMD_CLOSE = 11,
  QXSD_CMD_READ = 12,
  QXSD_CMD_WRITE = 13,
  QXSD_CMD_FSYNC = 14,
  QXSD_CMD_SEEK = 15,
  QXSD_CMD_TRUNCATE = 16,
  QXSD_CMD_DEVINFO = 19,
  QXSD_CMD_IOCTL = 20,
  QXSD_CMD_FSTAT = 21,
  QXSD_CMD_SET_TIMES = 22,
  QXSD_CMD_FD_RANGE = 23,
  QXSD_CMD_WOPEN = 24,
  QXSD_CMD_OPEN2 = 25,
  QXSD_CMD_FSTAT_L = 26,
  QXSD_CMD_SET_TIMES_NS = 27,
  QXSD_CMD_STAT2 = 28,
  QXSD_CMD_PREAD = 29,
  QXSD_CMD_PWRITE = 30,
  QXSD_CMD_OPENDIR = 41,
  QXSD_CMD_READDIR = 42,
  QXSD_CMD_CLOSEDIR = 43,
  QXSD_CMD_READDIR_L = 44,
  QXSD_CMD_OPENDIR_EX = 45,
  QXSD_CMD_PWRITEX = 50,
  QXSD_CMD_LOGIN2 = 90,
  QXSD_CMD_LOGIN3 = 91,
};

enum qxsd_handle_kind { QXSD_KIND_CLIENT = 0, QXSD_KIND_FILE = 1, QXSD_KIND_DIR = 2 };

struct qxsd_cli_file;
struct qxsd_cli_dir;

struct qxsd_cli_ctx {
  int kind;
  net_conn conn;
  uint8_t server_level;
  char lkey[41];
  char url[8192];  // holds the password: never logged
  char log_file[4096];
  char *host;
  int port;
  int read_timeout_ms;
  int write_timeout_ms;
  errp_t *errp;
  char *user;
  char *password;
  int os_type;
  int32_t last_error;
  char errno_str[4096];
  blob_buf request;
  uint8_t *reply;
  uint32_t reply_cap;
  int block_size;
  zcomp packer;
  char version[32];
  uint8_t has_182, has_153, has_164, has_185, windows;
  uint8_t resuming, conn_failed, last_command;
  uint64_t sent_count;
  uint64_t resume_addr;
  std::vector<qxsd_cli_file *> *files;
  std::vector<qxsd_cli_dir *> *dirs;
  int32_t fault_mode;
  uint8_t resume_on;
  uint8_t conn_open;  // the transport is open
  uint8_t build_failed;  // a request field failed to allocate
  uint32_t too_large;    // the table size a request field would have needed past the frame limit
};

// Frames.
int qxsd_send_request(qxsd_cli_ctx *c, int cmd, const void *table, int padded_len);
int client_recv_response_imp(qxsd_cli_ctx *c, int *length);
int client_recv_response(qxsd_cli_ctx *c, int *length);
int cli_blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **fields, const void *data, int length);
const char *qxsd_status_name(int status);
void qxsd_cli_set_last_error(qxsd_cli_ctx *c, int status);

// Request helpers: the request buffer is reset to an empty table by
// cli_req_begin; the adders note an allocation failure for cli_request.
void cli_req_begin(qxsd_cli_ctx *c);
void cli_req_str(qxsd_cli_ctx *c, const char *name, const char *s);
void cli_req_u32(qxsd_cli_ctx *c, const char *name, uint32_t v);
void cli_req_u64(qxsd_cli_ctx *c, const char *name, uint64_t v);
void cli_req_bin(qxsd_cli_ctx *c, const char *name, const void *data, int len);
// True when a field of `len` payload bytes still fits the request's frame;
// else notes the size for cli_request, which then refuses to send.
bool cli_req_room(qxsd_cli_ctx *c, const char *name, size_t len);
// Sends the built request, receives and parses the reply against policy
// (whose first two entries are "errno" and "errno_str"); gives a status.
int cli_request(qxsd_cli_ctx *c, int cmd, const blobmsg_policy *policy, int count, blob_attr **fields);
// Sends the built request without reading a reply.
int cli_request_noreply(qxsd_cli_ctx *c, int cmd);

// Records a server's count that does not fit the request it answers (a
// write of `asked` bytes); gives -1.
int cli_bad_count(qxsd_cli_ctx *c, const char *what, long long asked, const char *answer);

// Resume after a failed receive (reconnect, then answer or resend the last
// request through the server's command context); 0 with the reply in place.
int client_fix_last_error(qxsd_cli_ctx *c, int *length);

// Fault injection for tests: 0 off, 1 receives fail, 2 receives fail and
// requests are counted but not sent.
void qxsd_cli_set_fault_mode(qxsd_cli_ctx *c, int mode);
