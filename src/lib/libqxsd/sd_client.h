// Public interface of the qxsd remote storage client.
#pragma once
#include <stdint.h>

#include "libpal/os/dev_info.h"
#include "libqxsd/sd_comm.h"

// Not a packed record: the compiler may leave gaps between a 32-bit member and the 64-bit one
// after it. Fill it member by member, not by copying bytes laid out by hand.
struct qxsd_stat {
  int32_t type;
  int32_t attrib_mode;
  int32_t uid;
  int32_t gid;
  int64_t len;
  int64_t time_access;
  int32_t time_access_ns;
  int64_t time_write;
  int32_t time_write_ns;
  int64_t time_create;
  int32_t time_create_ns;
  int64_t st_nlink, st_dev, st_rdev, st_ino;
  int64_t reserved;
  int64_t st_blksize, st_blocks;
};

// More than 4600 bytes, because the name and extra text are stored inline. Keep this in mind
// before placing arrays of it on the stack.
struct qxsd_dirent {
  qxsd_stat st;
  char name[4096];
  char extra[512];
};

// Time stamps (the 36-byte record), range and attribute records, file-system
// status; the server defines the meaning of their values.
#pragma pack(push, 1)
struct qxsd_times {
  // Three pairs of 8 + 4 bytes make 36 only because of the packing; with natural 8-byte alignment
  // each pair would take 16, or 48 in all. Members may therefore be misaligned, so copy them out
  // instead of taking their addresses.
  int64_t time_access;
  int32_t time_access_ns;
  int64_t time_write;
  int32_t time_write_ns;
  int64_t time_create;
  int32_t time_create_ns;
};
// 4 + 8 + 8 = 20 bytes when packed; natural 8-byte alignment would insert 4 bytes after type and
// give 24.
struct qxsd_range {
  int32_t type;
  int64_t offset;
  int64_t len;
};
#pragma pack(pop)
// These stop the build if a member or the packing changes, instead of letting a record of another
// size through.
static_assert(sizeof(qxsd_times) == 36, "time-stamp record");
static_assert(sizeof(qxsd_range) == 20, "range record");

struct qxsd_attr {
  int32_t v0;
  uint32_t x0, x1;
  uint64_t t0, t1, t2;
  uint32_t u0, u1;
};

struct qxsd_statfs {
  int32_t flags;
  int32_t name_len;
  int64_t avail_bytes, free_bytes, total_bytes;
  char fs_name[16];
  char vol_name[256];
};

// kind must stay first, because cli_get_ctx() reads it through an untyped pointer to tell files,
// directories and connections apart. The client pointer refers back to the connection and does not
// own it; ending the connection closes the file.
struct qxsd_cli_file {
  int kind;
  qxsd_cli_ctx *client;
  char *path;
  int flags;
  int64_t fd;
  int64_t pos;
  uint8_t read_timeout_pending;
  uint8_t write_timeout_pending;
};

// The same layout rule holds for kind here. One full entry is embedded, so each open directory
// costs several kilobytes besides its listing.
struct qxsd_cli_dir {
  int kind;
  qxsd_cli_ctx *client;
  int64_t fd;
  uint8_t *listing;
  int read_off;
  int listing_len;
  qxsd_dirent entry;
  uint64_t count;
};

// Used when the URL names no port; the TLS one applies to the qxps protocol.
#define QXSD_DEFAULT_PORT 6688
#define QXSD_DEFAULT_TLS_PORT 6686
// Each flag is a separate single bit, so they can be combined with OR and tested one by one.
#define QXSD_OPEN_PATH_LIST 0x80000
#define QXSD_OPEN_167 0x10000
#define QXSD_OPEN_182 0x100000
#define QXSD_OPEN_DRIVER 0x20000

// Library.
int qxsd_cli_init(void);
void qxsd_cli_global_exit(void);

// Connecting; the cause of a failure is in errp.
qxsd_cli_ctx *qxsd_cli_connect(const char *url, net_abort *stop, errp_t *errp);
// With login 0 the credentials in the URL are not sent, but the packer and information requests
// still are, so a server that refuses those without a login makes the connect fail.
qxsd_cli_ctx *qxsd_cli_connect3(const char *url, net_abort *stop, int login, errp_t *errp);
// The caller supplies URL_TEXT_SIZE bytes in work and should wipe them afterwards, as
// qxsd_cli_connect3() does.
qxsd_cli_ctx *qxsd_cli_connect3_imp(const char *url, net_abort *stop, int login, char *work, errp_t *errp);
qxsd_cli_ctx *qxsd_cli_connect_login(const char *url, errp_t *errp);
qxsd_cli_ctx *qxsd_cli_connect_nologin(const char *url, errp_t *errp);
int qxsd_cli_login(qxsd_cli_ctx *c, const char *user, const char *password);
int qxsd_cli_reconnect(qxsd_cli_ctx *c);
int qxsd_cli_resume_enable(qxsd_cli_ctx *c);
void qxsd_cli_resume_disable(qxsd_cli_ctx *c);
// Closes every file and directory still open on the connection and frees them with it, so none of
// those handles may be used or closed afterwards. Null is accepted and returns 0.
int qxsd_cli_exit(qxsd_cli_ctx *c);
// Does the same local cleanup without sending anything, for a connection that is already broken or
// must not be written to.
int qxsd_cli_exit_nosend(qxsd_cli_ctx *c);
int qxsd_cli_exit_imp(qxsd_cli_ctx *c, int send);

// Handles: any kind resolves to its connection (and descriptor).
qxsd_cli_ctx *cli_get_ctx(void *handle, int64_t *fd);
const char *qxsd_cli_get_last_error(void *handle);
// Returns -1 when the handle does not resolve, so that value does not have to be a code reported
// by the server.
int qxsd_cli_get_last_errno(void *handle);
int qxsd_cli_set_last_errno(void *handle, int code);
int qxsd_cli_copy_last_error(void *handle, errp_t *target);
int qxsd_cli_get_os_type(qxsd_cli_ctx *c, int *code);
bool qxsd_cli_is_windows(qxsd_cli_ctx *c);
// Accepts a file or directory as well as a connection, and answers false for a handle that does
// not resolve.
bool qxsd_cli_has_feature_182(void *handle);
int qxsd_cli_get_pack_type(void *handle);
void qxsd_cli_stop(qxsd_cli_ctx *c);
void qxsd_cli_clear_stop(qxsd_cli_ctx *c);

// Server information.
int qxsd_cli_info(qxsd_cli_ctx *c, char *buf, int size);
int qxsd_cli_lsblk(qxsd_cli_ctx *c, char *buf, int size);
// The text belongs to the connection and must not be freed or used after it ends. Null means that
// the server is older than 1.8.2; an empty string means that it reported no log file.
const char *qxsd_cli_log_path(qxsd_cli_ctx *c);
// True when the server's version is at least `need`; else records -12.
bool cli_version_gate(qxsd_cli_ctx *c, const char *need);
// Only compares and leaves the last error alone, which suits optional features; use the gate when
// the caller is going to fail.
bool cli_version_at_least(qxsd_cli_ctx *c, const char *need);

// Files.
qxsd_cli_file *qxsd_cli_open(qxsd_cli_ctx *c, const char *path, int flags);
// Must take the file off its connection's list, since ending a connection closes the last listed
// file until none remain.
int qxsd_cli_close(qxsd_cli_file *f);
int qxsd_cli_fsync(qxsd_cli_file *f);
int64_t qxsd_cli_seek(qxsd_cli_file *f, int64_t offset, int whence);
int qxsd_cli_ftruncate(qxsd_cli_file *f, int64_t length);
// Lengths are int while offsets are 64-bit, so a single transfer stays below 2 GiB even though the
// file may be larger.
int qxsd_cli_pread(qxsd_cli_file *f, void *buf, int len, int64_t offset);
int qxsd_cli_preadz(qxsd_cli_file *f, void *buf, int len, int *packed_len, int64_t offset);
int qxsd_cli_pwrite(qxsd_cli_file *f, const void *data, int len, int64_t offset);
int qxsd_cli_pwritez(qxsd_cli_file *f, const void *packed, int plain_len, int packed_len, int64_t offset);
int64_t qxsd_cli_get_size(qxsd_cli_file *f);
int64_t qxsd_cli_get_offset(qxsd_cli_file *f);
int qxsd_cli_fstat(qxsd_cli_file *f, qxsd_stat *st);
int qxsd_cli_stat(qxsd_cli_ctx *c, const char *path, qxsd_stat *st);
// Connecting uses it in two ways: with a zero-terminated text and len -1, and with null data and
// len 0. A return of 0 is success.
int qxsd_cli_ioctl(void *handle, int type, void *data, int len);
qxsd_cli_dir *qxsd_cli_opendir_ex(qxsd_cli_ctx *c, const char *path, const char *pattern, int flags);
qxsd_cli_dir *qxsd_cli_opendir(qxsd_cli_ctx *c, const char *path);
qxsd_dirent *qxsd_cli_readdir(qxsd_cli_dir *d);
// As with files, closing has to remove the directory from its connection's list, or ending the
// connection would never finish.
int qxsd_cli_closedir(qxsd_cli_dir *d);
uint64_t qxsd_cli_telldir(qxsd_cli_dir *d);
int qxsd_cli_seekdir(qxsd_cli_dir *d, uint64_t pos);
// The directory entry of one path; flags are the server's.
int qxsd_cli_stat_entry(void *handle, const char *path, unsigned flags, qxsd_dirent *e);

qxsd_cli_file *qxsd_cli_open2(qxsd_cli_ctx *c, const char *path, int flag, int mode);
qxsd_cli_file *qxsd_cli_wopen(qxsd_cli_ctx *c, const char *path, int desire_access, int share_mode,
                              const char *sec_attrib, int creat_disp, int flag_attrib, int64_t temp_handle);
int qxsd_cli_put(void *handle, const char *path, const char *name, const void *data, int len, int flags);
int qxsd_cli_stat2(qxsd_cli_ctx *c, const char *path, qxsd_stat *st);
int qxsd_cli_set_times(qxsd_cli_file *f, const qxsd_times *t);
int qxsd_cli_fd_range(qxsd_cli_file *f, int type, int64_t offset, int64_t len);
int qxsd_cli_close_attr(qxsd_cli_file *f, const qxsd_attr *attr);
int qxsd_cli_set_attr(qxsd_cli_file *f, const qxsd_attr *attr);
int qxsd_cli_set_attr_path(void *handle, const char *path, const qxsd_attr *attr);
int qxsd_cli_statfs(qxsd_cli_ctx *c, const char *path, qxsd_statfs *out);
int qxsd_cli_remove2(void *handle, const char *path, unsigned flag);
int qxsd_cli_rmdir2(void *handle, const char *path, unsigned flag);
int qxsd_cli_vss_mount(void *handle, const char *path, char *buf);

// Control requests.
int qxsd_cli_ioctl2(void *handle, int code, const char *text, int len, void *buf, int cap, int *out_len);
int qxsd_cli_ioctl2_ref(void *handle, int code, const char *text, int len, const void **ptr, int cap,
                        int *out_len);
int qxsd_cli_set_fd_read_timeout(qxsd_cli_file *f, int ms);
int qxsd_cli_set_fd_write_timeout(qxsd_cli_file *f, int ms);
int qxsd_cli_get_settings(void *handle, char *buf, int cap);
int qxsd_cli_query_readonly(qxsd_cli_ctx *c, int *flag);
int qxsd_cli_hash_init(qxsd_cli_file *f, uint32_t bits, uint32_t block_size, uint32_t use_pool, const char *text);
int qxsd_cli_hash_cal(qxsd_cli_file *f, int64_t offset, uint32_t len, void *buf, int cap);
int qxsd_cli_hash_get(qxsd_cli_file *f, uint32_t alg, void *buf, int cap);
int qxsd_cli_hash_get2(qxsd_cli_file *f, void *buf, int cap);
int qxsd_cli_get_hash_algo(qxsd_cli_file *f, uint64_t *bits);
int qxsd_cli_bcount_init(qxsd_cli_file *f, uint32_t bits, uint32_t block_size, int use_pool, const char *text);
int qxsd_cli_bcount_cal(qxsd_cli_file *f, int64_t offset, uint32_t len, void *buf, int cap);
int qxsd_cli_cpread(qxsd_cli_file *f, const void *list, int list_len, void *buf, int cap);
int qxsd_cli_cpwrite(qxsd_cli_file *f, const void *list, int list_len, void *buf, int cap);
int qxsd_cli_pwritex_init(qxsd_cli_file *f, uint32_t fill, uint32_t chunk_len);
int qxsd_cli_pwritex(qxsd_cli_file *f, uint32_t fill, uint32_t len, int64_t offset);
int qxsd_cli_user_ctl(void *handle, const char *text);

// Connection control requests the tool does not send: the server's disk tool
// (scan, health report, self-test, extended report; the answer is its output,
// the length or -1), eleven values for a text, and a hexadecimal query.
int qxsd_cli_disk_scan(void *handle, char *buf, int cap);
int qxsd_cli_disk_smart(void *handle, const char *dev, char *buf, int cap);
int qxsd_cli_disk_test(void *handle, const char *test, const char *dev, char *buf, int cap);
int qxsd_cli_disk_xall(void *handle, const char *dev, char *buf, int cap);
// The array size in the parameter is not enforced by the compiler, which sees a plain pointer; the
// caller must provide room for eleven values.
int qxsd_cli_query_values(void *handle, const char *text, int64_t values[11]);
int qxsd_cli_query_hex(void *handle, uint32_t arg, uint32_t *value);
