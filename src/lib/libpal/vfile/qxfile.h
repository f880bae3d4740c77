// qxfile: the buffered stream of the platform, a stdio-like VFILE over a small
// table of drivers (local files, a text in memory, a temporary file, command
// output, a raw descriptor). One lock per stream, a 256 KiB buffer, reading of
// text files with a UTF-8 byte-order mark or CR LF line ends, optional archive
// volumes inside paths and an optional cipher hook applied at file positions.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/env/mutex.h"

#define VFILE_MAGIC 0x5646494Cu
#define QXFILE_RW_BSIZE 0x40000
#define QXFILE_PATH_MAX 4096

// VFILE flag bits.
#define VF_NO_READ 0x002
#define VF_NO_WRITE 0x004
#define VF_APPEND 0x008
#define VF_BINARY 0x010
#define VF_TEXT_OUT 0x020  // each lone "\n" goes out as "\r\n"
#define VF_EOF 0x100
#define VF_ERR 0x200
#define VF_VOL_REF 0x800   // opened as "N:path" inside a mounted volume

// Driver type ids.
enum vfile_drv_type {
  VFILE_DRV_FILE = 0,
  VFILE_DRV_STR = 1,
  VFILE_DRV_TMPFILE = 2,
  VFILE_DRV_CMD = 3,
  VFILE_DRV_FD = 4,
  VFILE_DRV_MAX = 5,
};

// A driver: handles are opaque pointers (the fd driver keeps descriptor + 1).
// mount/umount serve archive drivers: mount(user, archive path, error text,
// its size) gives a volume item (its user data for open) or NULL.
struct vfile_drv {
  void *(*mount)(void *user, const char *path, char *err, size_t err_size);
  int (*umount)(void *vol);
  void *(*open)(void *user, const char *path, uint32_t oflags);
  int (*close)(void *h);
  int64_t (*size)(void *h);
  int64_t (*seek)(void *h, int64_t offset, int whence);
  ssize_t (*read)(void *h, void *buf, size_t len);
  ssize_t (*write)(void *h, const void *buf, size_t len);
  int (*sync)(void *h);
  void *user;
};

struct VFILE {
  uint32_t magic;
  int flags;
  vfile_drv *drv;
  unsigned char *rpos, *rend;          // unread bytes; NULL when not reading
  unsigned char *wend, *wpos, *wbase;  // pending bytes [wbase, wpos); NULL when not writing
  unsigned char *buf;
  size_t buf_size;
  pl_mutex_t mutex;
  int lbf;           // line-buffer character; always -1
  int close_handle;  // 0 for the standard streams
  int code_page;     // 65001 = UTF-8
  uintptr_t crypt;   // cipher handle, 0 = none
  void *h;           // driver handle
  void *vol;         // own archive volume item, NULL = none
};

// Cipher hooks: open(algorithm, key) gives a handle or 0; crypt transforms the
// bytes in place at a file position.
typedef uintptr_t (*qxfile_crypt_open_fn)(const char *alg, const char *key);
typedef void (*qxfile_crypt_close_fn)(uintptr_t h);
typedef int (*qxfile_crypt_fn)(uintptr_t h, int enc, void *data, size_t len, int64_t pos);

// Mode and share parsing: 0 or -1 (share: -2 with the invalid-parameter code).
int qxfile_mode_parse(const char *mode, uint32_t *oflags, int *vflags);
int qxfile_share_parse(int share, int vflags, uint32_t *oflags);

// Open and close.
VFILE *qxfile_open(const char *path, const char *mode);
VFILE *qxfile_open_share(const char *path, const char *mode, int share);
VFILE *qxfile_open_drv(const char *path, const char *mode, vfile_drv *drv);
VFILE *qxfile_open_imp(const char *path, const char *mode, int share, vfile_drv *drv);
VFILE *qxfile_open_str(const char *text);
VFILE *qxfile_tmpfile(void);
VFILE *qxfile_popen(const char *command, const char *mode);
VFILE *qxfile_open_handle(void *handle, int type, int close_handle, const char *mode);
VFILE *qxfile_fdopen(uintptr_t fd_handle, const char *mode);
VFILE *qxfile_reopen(const char *path, const char *mode, VFILE *f);
int qxfile_close(VFILE *f);

// Byte I/O.
size_t qxfile_write(const void *data, size_t size, size_t count, VFILE *f);
size_t qxfile_read(void *data, size_t size, size_t count, VFILE *f);
int qxfile_putc(int c, VFILE *f);
int qxfile_puts(const char *text, VFILE *f);
int qxfile_printf(VFILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qxfile_vprintf(VFILE *f, const char *fmt, va_list ap);
int qxfile_getc(VFILE *f);
int qxfile_ungetc(int c, VFILE *f);
char *qxfile_gets(char *buf, int size, VFILE *f);
char *qxgets_to_utf8(char *buf, int size, VFILE *f);
ssize_t qxfile_getline(char **line, size_t *cap, VFILE *f);
int qxputchar(int c);
int qxputs(const char *text);
int qxprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *qxgets(char *buf, int size);
int qxgetchar(void);

// Position and state.
int qxfile_flush(VFILE *f);
int qxfile_seek(VFILE *f, int64_t offset, int whence);
int qxfile_seeko(VFILE *f, int64_t offset, int whence);
int qxfile_seek_set(VFILE *f, int64_t offset);
void qxfile_rewind(VFILE *f);
int64_t qxfile_tell(VFILE *f);
int64_t qxfile_tello(VFILE *f);
int qxfile_getpos(VFILE *f, int64_t *pos);
int qxfile_eof(VFILE *f);
int qxfile_error(VFILE *f);
void qxfile_clearerr(VFILE *f);
int qxfile_fileno(VFILE *f);
int64_t qxfile_size(VFILE *f);
int qxfile_code_page(VFILE *f);

// Layer.
int qxfile_init(void);
int qxfile_exit(void);
int qxfile_check_api(void);
int qxfile_set_std(int which, void *os_file_handle);
VFILE *qxfile_std(int which);  // 0 stdin, 1 stdout, 2 stderr
#define qxstdin qxfile_std(0)
#define qxstdout qxfile_std(1)
#define qxstderr qxfile_std(2)
// Flushes stdout and stderr without waiting for a lock another thread or this
// one holds: for the last moments before _exit.
void qxfile_flush_std_try(void);
int qxfile_init_std_env(void);
int qxfile_set_rw_bsize(int bytes);
int qxfile_set_file_drv(const vfile_drv *ops);
vfile_drv *qxfile_get_drv(int type);
int qxfile_vfs_set_drv(vfile_drv *drv);
int qxfile_vfs_mount(const char *path, char *out, size_t out_size);
int qxfile_vfs_umount(const char *index);
int qxfile_vfs_umount_all(void);
int qxfile_set_crypt_func(qxfile_crypt_open_fn o, qxfile_crypt_close_fn c, qxfile_crypt_fn d);
int qxfile_crypt_attach(VFILE *f, const char *alg, const char *key);
