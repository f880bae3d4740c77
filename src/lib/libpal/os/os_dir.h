// File-system services on names: the portable stat record, links and
// attributes, program lookup, directories and their listings, and path
// resolution relative to a directory without touching the working directory.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"  // os_file_times

struct statfs;

typedef struct os_pl_time {
  int64_t sec;
  uint32_t nsec;
} os_pl_time;

// Kind codes of the stat and entry records, with their added bits.
enum {
  OS_KIND_DIR = 1,
  OS_KIND_FILE = 2,  // the stat record's "other"; entries: regular file or link
  OS_KIND_DEV = 3,   // entries: character or block device, FIFO or socket
  OS_KIND_LINK = 0x100,
  OS_KIND_JUNCTION = 0x200,  // a Windows junction: never created here
  OS_KIND_SPARSE = 0x400,
  OS_KIND_MODE_CHOICE = 0x800,  // os_pl_to_stat writes mode 0775
  OS_KIND_HAS_SUBDIR = 0x1000,
};

// Portable stat record (control code 2 of the file-object layer).
typedef struct os_stat_pl_t {
  uint32_t kind;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  os_pl_time atime;
  os_pl_time mtime;
  os_pl_time ctime;
  uint32_t nlink;
  uint32_t reserved;
  uint64_t dev;
  uint64_t rdev;
  uint64_t ino;
  uint8_t reserved2[8];
  int64_t blksize;
  uint64_t blocks;  // 512-byte blocks
} os_stat_pl_t;

// File-system statistics in 64-bit fields.
typedef struct os_statfs_pl_t {
  uint64_t type;
  uint64_t bsize;
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint64_t namelen;
  uint64_t frsize;
  uint64_t flags;
} os_statfs_pl_t;

// Directory entry record.
typedef struct os_dirent {
  os_stat_pl_t st;
  char link[4096];
  char name[512];
  char *xattr_info;  // own, with OS_DIR_XATTR
} os_dirent;

// Directory flags.
enum {
  OS_DIR_LINK_ABS = 0x2,      // link targets made absolute against their directory
  OS_DIR_XATTR = 0x4,         // collect extended-attribute information
  OS_DIR_SUBDIR = 0x20,       // tell whether a subdirectory has subdirectories
  OS_DIR_MOUNT = 0x10000,     // mark mount points
};

typedef struct os_dir {
  DIR *dir;
  int flags;
  int fd;
  char *pattern;
  uint64_t count;
  os_dirent ent;
  char *path;
  uint64_t dev;
} os_dir;

// ---- paths, links, attributes ----
char *os_realpath(const char *path, char *buf);  // buf: 4096 bytes; empty on failure
ssize_t os_readlink(const char *path, char *buf, size_t size);
ssize_t os_readlink_abs(const char *path, char *buf, size_t size);
int os_resolve_link_or_copy(const char *path, char *buf, size_t size);
int os_which(const char *prog, char *buf, size_t size);
int os_which_cmd(const char *cmd, char *buf, size_t size);
int os_access(const char *path, int mode);
FILE *os_fopen(const char *path, const char *mode);
char *os_getcwd(char *buf, size_t size);
int os_chdir(const char *path);
mode_t os_umask(mode_t mask);
int os_chmod(const char *path, mode_t mode);
int os_lchmod(const char *path, mode_t mode);
int os_chown(const char *path, uid_t uid, gid_t gid);
int os_lchown(const char *path, uid_t uid, gid_t gid);
int os_mknod(const char *path, mode_t mode, dev_t dev);
int os_mkfifo(const char *path, mode_t mode);
int os_link(const char *oldpath, const char *newpath);
int os_symlink(const char *target, const char *linkpath);
int os_unlink(const char *path);
int os_file_remove(const char *path);
int os_truncate_path(const char *path, uint64_t length);
// Without overwrite an existing newpath fails with EEXIST (atomically).
int os_rename(const char *oldpath, const char *newpath, int overwrite);
// A time whose seconds are 0 is left as it is.
int os_utimes(const char *path, const os_file_times *t);
int os_lutimes(const char *path, const os_file_times *t);
int os_path_existing_parent(const char *path, char *buf, size_t size);
int os_stat_pl(const char *path, os_stat_pl_t *out);
int os_lstat_pl(const char *path, os_stat_pl_t *out);
void os_stat_to_pl(const struct stat *st, os_stat_pl_t *out);
void os_pl_to_stat(const os_stat_pl_t *in, struct stat *st);
void os_statfs_to_pl(const struct statfs *st, os_statfs_pl_t *out);
bool os_same_file(const char *a, const char *b);
int os_set_file_lstat(const char *path, const os_dirent *e);
int os_create_file_or_dir(const char *path, const os_dirent *e);
// Double-NUL paths: file path, type ("X" extended attribute), name.
int os_remove_any(const char *path, int plain);
int os_create_any(const char *path, const os_dirent *e);
int os_create_unsupported(void);
int os_create_nop(void);
int os_file_create_empty(const char *path);
int os_fs_supports_sparse(const char *path);
bool os_fs_is_sparse(const char *path);
char *os_path_copy(const char *path, char *buf, size_t size);

// ---- directories ----
int os_is_dir(const char *path);  // 1 directory, 0 no directory, -1 stat failed
int os_mkdir_ex(const char *path, mode_t mode, int uid, int gid);
int os_mkdir(const char *path, mode_t mode);
int os_mkdir0755(const char *path);
int os_mkdirs(const char *path);
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);
os_dir *os_opendir(const char *path);
os_dir *os_opendir_pattern(const char *path, const char *pattern);
os_dir *os_opendir_ex(const char *path, const char *pattern, int flags);
// NULL at the end (errno 0) or on an error (errno set).
os_dirent *os_readdir(os_dir *d);
void os_closedir(os_dir *d);
const char *os_dir_path(os_dir *d);
uint64_t os_dir_tell(os_dir *d);
int os_dir_seek(os_dir *d, uint64_t index);
int os_ldirent(const char *path, int flags, os_dirent *e);
int os_dir_has_subdir(const char *path);
// Keeps the `keep` files whose names sort last; refuses a pattern without
// a literal character (one of only wildcards would match every file).
int os_dir_trim_files(const char *dir, const char *pattern, int keep);
int get_file_type(os_dir *d, mode_t mode);

// ---- resolution relative to a directory ----
// Resolves without changing the process's working directory.
char *os_realpath_at(const char *path, const char *dir, char *buf, size_t size);
int os_chdir_mt(char *cur, size_t size, const char *arg);
