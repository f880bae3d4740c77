// File-system services on names.
#include "libpal/os/os_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/posix/verror2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/guid.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Wraps file-system calls on names: resolving paths and links, reading and applying attributes,
// creating and removing entries, and listing directories. Directory reading centres on os_dir,
// which pairs a stream for listing with a descriptor for looking up names. os_readdir and
// os_ldirent both fill their entry through fill_entry, while creation applies the attributes of
// such an entry through os_set_file_lstat. Plain wrappers report through errno; several others use
// the library's own error codes. kWork sizes the path buffers used throughout.
constexpr size_t kWork = 4096;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool copy_ok(char *dst, size_t size, const char *src) { return str_safecopy(dst, size, src) == 0; }

}  // namespace

// ---- paths, links, attributes ----

char *os_realpath(const char *path, char *buf) {
  // No size is passed in, so buf must hold kWork bytes. It stays empty when the path cannot be
  // resolved, which is what os_which tests.
  char tmp[PATH_MAX];
  buf[0] = 0;
  if (path && realpath(path, tmp)) str_safecopy(buf, kWork, tmp);
  return buf;
}

ssize_t os_readlink(const char *path, char *buf, size_t size) {
  if (path == NULL || buf == NULL || size == 0) return -1;
  // readlink adds no terminator, so one byte is held back for it. A target longer than size - 1 is
  // cut without an error.
  ssize_t n = readlink(path, buf, size - 1);
  if (n < 0) {
    buf[0] = 0;
    return -1;
  }
  buf[n] = 0;
  return n;
}

// Follows one link, not a chain. A relative target counts from the directory that holds the link,
// not from the working directory, so it is joined to the directory part of path.
ssize_t os_readlink_abs(const char *path, char *buf, size_t size) {
  char target[kWork];
  if (os_readlink(path, target, sizeof target) < 0) {
    if (size) buf[0] = 0;
    return -1;
  }
  if (target[0] == '/') {
    if (!copy_ok(buf, size, target)) return -1;
    return (ssize_t)strlen(buf);
  }
  char dir[kWork];
  if (!copy_ok(dir, sizeof dir, path)) return -1;
  path_get_dir(dir);
  path_join(buf, size, dir[0] ? dir : ".", target);
  return buf[0] ? (ssize_t)strlen(buf) : -1;
}

// Any failure to read a link, including the usual case that path is not a link, falls back to
// copying the path itself.
int os_resolve_link_or_copy(const char *path, char *buf, size_t size) {
  if (os_readlink_abs(path, buf, size) >= 0) return 0;
  return copy_ok(buf, size, path) ? 0 : -1;
}

int os_which(const char *prog, char *buf, size_t size) {
  if (prog == NULL || buf == NULL || size == 0) return -1;
  char res[kWork];
  if (prog[0] == '/') {
    os_realpath(prog, res);
    if (res[0] && copy_ok(buf, size, res)) return 0;
    // On failure the caller still gets the name as it was given, together with -1.
    str_safecopy2(buf, size, prog);
    return -1;
  }
  const char *env = getenv("PATH");
  std::string paths = env ? env : "";
  size_t start = 0;
  // The last piece sets start one past the size, which ends the loop. For "/bin:/usr/bin", 13
  // characters long, start runs 0, 5, 14.
  while (start <= paths.size()) {
    size_t colon = paths.find(':', start);
    std::string dir = paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? paths.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    char cand[kWork];
    path_join(cand, sizeof cand, dir.c_str(), prog);
    if (cand[0] && access(cand, X_OK) == 0) {
      os_realpath(cand, res);
      if (res[0] && copy_ok(buf, size, res)) return 0;
    }
  }
  str_safecopy2(buf, size, prog);
  return -1;
}

// Resolves the first word of a command line and puts the rest back unchanged after the first
// blank. An unknown program still yields a complete command in buf; rc then carries the -1 from
// os_which.
int os_which_cmd(const char *cmd, char *buf, size_t size) {
  if (cmd == NULL || buf == NULL || size == 0) return -1;
  const char *blank = strchr(cmd, ' ');
  std::string first = blank ? std::string(cmd, blank - cmd) : std::string(cmd);
  char prog[kWork];
  int rc = os_which(first.c_str(), prog, sizeof prog);
  path_quote(prog, sizeof prog);
  if (str_sprintf_s(buf, size, "%s%s%s", prog, blank ? " " : "", blank ? blank + 1 : "") >= (int)size) return -1;
  return rc;
}

int os_access(const char *path, int mode) { return access(path, mode); }
FILE *os_fopen(const char *path, const char *mode) { return fopen(path, mode); }
char *os_getcwd(char *buf, size_t size) { return getcwd(buf, size); }
int os_chdir(const char *path) { return chdir(path); }
mode_t os_umask(mode_t mask) { return umask(mask); }
int os_chmod(const char *path, mode_t mode) { return chmod(path, mode); }
int os_lchmod(const char *path, mode_t mode) { return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); }
int os_chown(const char *path, uid_t uid, gid_t gid) { return chown(path, uid, gid); }
int os_lchown(const char *path, uid_t uid, gid_t gid) { return lchown(path, uid, gid); }
int os_mknod(const char *path, mode_t mode, dev_t dev) { return mknod(path, mode, dev); }
int os_mkfifo(const char *path, mode_t mode) { return mkfifo(path, mode); }
int os_link(const char *oldpath, const char *newpath) { return link(oldpath, newpath); }
int os_symlink(const char *target, const char *linkpath) { return symlink(target, linkpath); }
int os_unlink(const char *path) { return unlink(path); }
int os_file_remove(const char *path) { return remove(path); }
int os_truncate_path(const char *path, uint64_t length) { return truncate(path, (off_t)length); }

int os_rename(const char *oldpath, const char *newpath, int overwrite) {
  if (overwrite) return rename(oldpath, newpath);
  // Atomic: a check before a plain rename would let another writer slip in.
  if (renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the flag is not supported. Others, such as EEXIST for a taken name,
  // are the real answer and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link fails on an existing name.
  struct stat st;
  if (lstat(oldpath, &st) != 0) return -1;
  // With the second name in place, removing the first completes the move. Directories are left out
  // because they cannot be hard-linked.
  if (!S_ISDIR(st.st_mode) && link(oldpath, newpath) == 0) return unlink(oldpath);
  if (errno == EEXIST) return -1;
  // Directories arrive here, and so do files whose link call failed for a reason other than an
  // existing name.
  if (lstat(newpath, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(oldpath, newpath);
}

namespace {
// Shared by the two functions below, which differ in whether a final symbolic link is followed. A
// time whose seconds are 0 counts as not given and leaves that timestamp of the file unchanged,
// even if its nanoseconds are set.
int set_times(const char *path, const os_file_times *t, int flags) {
  if (t == NULL) {
    errno = EINVAL;
    return -1;
  }
  struct timespec ts[2];
  ts[0].tv_sec = (time_t)t->atime.sec;
  ts[0].tv_nsec = t->atime.sec ? (long)t->atime.nsec : UTIME_OMIT;
  ts[1].tv_sec = (time_t)t->mtime.sec;
  ts[1].tv_nsec = t->mtime.sec ? (long)t->mtime.nsec : UTIME_OMIT;
  return utimensat(AT_FDCWD, path, ts, flags);
}
}  // namespace

int os_utimes(const char *path, const os_file_times *t) { return set_times(path, t, 0); }
int os_lutimes(const char *path, const os_file_times *t) { return set_times(path, t, AT_SYMLINK_NOFOLLOW); }

// Shortens the path by one name at a time until something exists: with only /a present, "/a/b/c"
// becomes "/a/b" and then "/a". lstat lets a dangling link count as existing. When no parent is
// left, the result is "/".
int os_path_existing_parent(const char *path, char *buf, size_t size) {
  if (path == NULL || !copy_ok(buf, size, path)) return -1;
  path_del_sep_tail(buf);
  struct stat st;
  while (buf[0] && lstat(buf, &st) != 0) {
    char *s = strrchr(buf, '/');
    if (s == NULL || s == buf) {
      buf[0] = 0;
      break;
    }
    *s = 0;
  }
  if (buf[0] == 0) str_safecopy(buf, size, "/");
  return 0;
}

// The kind set here tells only directories, links and the rest apart; fill_entry replaces it with
// a finer one for directory entries.
void os_stat_to_pl(const struct stat *st, os_stat_pl_t *out) {
  memset(out, 0, sizeof *out);
  out->kind = S_ISDIR(st->st_mode) ? OS_KIND_DIR : OS_KIND_FILE;
  if (S_ISLNK(st->st_mode)) out->kind |= OS_KIND_LINK;
  out->mode = st->st_mode;
  out->uid = st->st_uid;
  out->gid = st->st_gid;
  out->size = (uint64_t)st->st_size;
  out->atime = {st->st_atim.tv_sec, (uint32_t)st->st_atim.tv_nsec};
  out->mtime = {st->st_mtim.tv_sec, (uint32_t)st->st_mtim.tv_nsec};
  out->ctime = {st->st_ctim.tv_sec, (uint32_t)st->st_ctim.tv_nsec};
  out->nlink = (uint32_t)st->st_nlink;
  out->dev = st->st_dev;
  out->rdev = st->st_rdev;
  out->ino = st->st_ino;
  out->blksize = st->st_blksize;
  out->blocks = (uint64_t)st->st_blocks;
}

void os_pl_to_stat(const os_stat_pl_t *in, struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = in->mode;
  // With this flag the stored permissions give way to 0775 for directories and regular files,
  // while the type bits stay: 0100600 becomes 0100775.
  if ((in->kind & OS_KIND_MODE_CHOICE) && (S_ISDIR(in->mode) || S_ISREG(in->mode)))
    st->st_mode = (in->mode & S_IFMT) | 0775;
  st->st_uid = in->uid;
  st->st_gid = in->gid;
  st->st_size = (off_t)in->size;
  st->st_atim = {(time_t)in->atime.sec, (long)in->atime.nsec};
  st->st_mtim = {(time_t)in->mtime.sec, (long)in->mtime.nsec};
  st->st_ctim = {(time_t)in->ctime.sec, (long)in->ctime.nsec};
  st->st_nlink = in->nlink;
  st->st_dev = in->dev;
  st->st_rdev = in->rdev;
  st->st_ino = in->ino;
  st->st_blksize = (blksize_t)in->blksize;
  st->st_blocks = (blkcnt_t)in->blocks;
}

void os_statfs_to_pl(const struct statfs *st, os_statfs_pl_t *out) {
  out->type = (uint64_t)st->f_type;
  out->bsize = (uint64_t)st->f_bsize;
  out->blocks = st->f_blocks;
  out->bfree = st->f_bfree;
  out->bavail = st->f_bavail;
  out->files = st->f_files;
  out->ffree = st->f_ffree;
  out->namelen = (uint64_t)st->f_namelen;
  out->frsize = (uint64_t)st->f_frsize;
  out->flags = (uint64_t)st->f_flags;
}

int os_stat_pl(const char *path, os_stat_pl_t *out) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0) return -1;
  os_stat_to_pl(&st, out);
  return 0;
}

int os_lstat_pl(const char *path, os_stat_pl_t *out) {
  struct stat st;
  if (path == NULL || lstat(path, &st) != 0) return -1;
  os_stat_to_pl(&st, out);
  return 0;
}

bool os_same_file(const char *a, const char *b) {
  struct stat x, y;
  if (a == NULL || b == NULL || stat(a, &x) != 0 || stat(b, &y) != 0) return false;
  // An inode number is unique only within its device, so both must match. Since stat follows
  // links, a link and its target count as the same file. A false result can also mean that one of
  // the paths could not be examined.
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Applies owner, mode and times in turn. A failing step is logged and the later ones still run, so
// -1 means that at least one attribute was not applied. The owner must come before the mode,
// because changing the owner can clear the set-id bits that chmod then sets.
int os_set_file_lstat(const char *path, const os_dirent *e) {
  int ret = 0;
  mode_t mode = e->st.mode & 07777;
  if (lchown(path, e->st.uid, e->st.gid) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchown [%s] uid=%u gid=%u err: ", path, e->st.uid, e->st.gid);
    mode &= ~(mode_t)(S_ISUID | S_ISGID);  // never hand set-id bits to another owner's file
    ret = -1;
  }
  bool is_link = (e->st.kind & OS_KIND_LINK) || S_ISLNK(e->st.mode);
  if (!is_link && chmod(path, mode) != 0) {  // the mode of a link itself means nothing on Linux
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchmod [%s] mode=0%o err: ", path, (unsigned)mode);
    ret = -1;
  }
  os_file_times t{};
  t.atime = {e->st.atime.sec, e->st.atime.nsec};
  t.mtime = {e->st.mtime.sec, e->st.mtime.nsec};
  if (os_lutimes(path, &t) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lutime [%s] err: ", path);
    ret = -1;
  }
  return ret;
}

// Creates what the entry describes and then applies its attributes. An existing directory is kept
// and an existing file is emptied. A failure while applying attributes returns -1 but leaves the
// new object in place.
int os_create_file_or_dir(const char *path, const os_dirent *e) {
  if (path == NULL || e == NULL) return -1;
  if (e->st.kind & OS_KIND_JUNCTION) {
    PAL_LOG(LOG2_ERR, "os_create_junction [%s]->[%s] error: not supported", path, e->link);
    verr_set_errno(VERR_NOT_SUPPORTED);
    return VERR_NOT_SUPPORTED;
  }
  if (e->st.kind & OS_KIND_LINK) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      // symlink does not replace an existing name, so the old object goes first. rmdir takes only
      // empty directories, so one with content makes the call fail and stays intact.
      if (S_ISDIR(st.st_mode) ? rmdir(path) != 0 : unlink(path) != 0) return -1;
    }
    if (symlink(e->link, path) != 0) return -1;
  } else if ((e->st.kind & 0xff) == OS_KIND_DIR) {
    if (os_mkdirs(path) != 0) return -1;
  } else {
    // The file starts out accessible to its owner alone; os_set_file_lstat sets the wanted mode
    // afterwards.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
  }
  return os_set_file_lstat(path, e);
}

namespace {
// Items of a double-NUL path: file path, type, name.
int split_zz(const char *path, const char *items[3]) {
  // Each step jumps over one terminator, and an empty item ends the list: "/f", "X", "user.a" and
  // a closing empty item give 3. Even a lone path therefore needs a second NUL after its own, as
  // the loop looks at the byte that follows.
  int n = 0;
  const char *p = path;
  while (*p && n < 3) {
    items[n++] = p;
    p += strlen(p) + 1;
  }
  return n;
}
}  // namespace

// With plain set, path is an ordinary string. Otherwise it is a double-NUL list: one item removes
// the file, and type "X" removes the extended attribute named by the third item. Other types are
// refused.
int os_remove_any(const char *path, int plain) {
  if (path == NULL) return -1;
  if (plain) return os_file_remove(path);
  const char *items[3] = {NULL, NULL, NULL};
  int n = split_zz(path, items);
  if (n == 0) {
    verr_set_errno(VERR_INVALID_PARAMETER);
    return VERR_INVALID_PARAMETER;
  }
  if (n == 1) return os_file_remove(items[0]);
  if (strcmp(items[1], "X") == 0) return os_lremovexattr(items[0], n > 2 ? items[2] : "");
  verr_set_errno(VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

// Mirrors os_remove_any for list paths. A single item needs e to describe the new object; type "X"
// creates an attribute with an empty value and does not use e.
int os_create_any(const char *path, const os_dirent *e) {
  if (path == NULL) return -1;
  const char *items[3] = {NULL, NULL, NULL};
  int n = split_zz(path, items);
  if (n == 0) {
    verr_set_errno(VERR_INVALID_PARAMETER);
    return VERR_INVALID_PARAMETER;
  }
  if (n == 1) return os_create_file_or_dir(items[0], e);
  if (strcmp(items[1], "X") == 0) return os_lsetxattr(items[0], n > 2 ? items[2] : "", "", 0, PL_XATTR_SET);
  verr_set_errno(VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int os_create_unsupported(void) {
  verr_set_errno(VERR_NOT_SUPPORTED);
  return -1;
}

int os_create_nop(void) { return 0; }

int os_file_create_empty(const char *path) {
  if (path == NULL) return -1;
  // The result is not checked: it is also -1 for a bare file name, which needs no parent, and a
  // parent that is really absent makes open fail.
  os_mkdirs_parent(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Returns 1 when the file system leaves holes unallocated, 0 when it does not and -1 when that
// could not be found out. Unless the file at path already proves it, a probe file is written
// beside it, or inside path when that is a directory.
int os_fs_supports_sparse(const char *path) {
  struct stat st;
  if (path == NULL) return -1;
  // st_blocks counts units of 512 bytes whatever the block size is. A file that occupies less than
  // its length already has the answer.
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_blocks * 512 < (uint64_t)st.st_size) return 1;
  char dir[kWork], probe[kWork], guid[PL_GUID_MAX_STR];
  if (!copy_ok(dir, sizeof dir, path)) return -1;
  if (!(stat(path, &st) == 0 && S_ISDIR(st.st_mode))) path_get_dir(dir);
  path_join(probe, sizeof probe, dir[0] ? dir : ".", guid_get_str(guid, sizeof guid));
  if (probe[0] == 0) return -1;
  int fd = open(probe, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int ret = -1;
  // One byte at offset 16384 makes the size 16385. With 4096-byte blocks, a hole leaves 8 * 512 =
  // 4096 bytes allocated, while a filled file takes 40 * 512 = 20480. fsync comes first because
  // allocation may be delayed until the data is written out.
  if (pwrite(fd, "", 1, 0x4000) == 1 && fsync(fd) == 0 && fstat(fd, &st) == 0)
    ret = (uint64_t)st.st_blocks * 512 < (uint64_t)st.st_size ? 1 : 0;
  close(fd);
  unlink(probe);
  return ret;
}

bool os_fs_is_sparse(const char *path) { return os_fs_supports_sparse(path) == 1; }

char *os_path_copy(const char *path, char *buf, size_t size) {
  str_safecopy(buf, size, path ? path : "");
  return buf;
}

// ---- directories ----

int os_is_dir(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// An existing directory counts as success, and its mode and owner are left alone. For a new one,
// the umask still applies to mode, and the owner changes only if both uid and gid are given.
int os_mkdir_ex(const char *path, mode_t mode, int uid, int gid) {
  int d = os_is_dir(path);
  if (d == 1) return 0;
  if (d == 0) {
    errno = EACCES;
    return -1;
  }
  if (mkdir(path, mode) != 0) {
    if (errno == EEXIST && os_is_dir(path) == 1) return 0;  // made meanwhile by another
    return -1;
  }
  if (uid != -1 && gid != -1 && chown(path, (uid_t)uid, (gid_t)gid) != 0) return -1;
  return 0;
}

int os_mkdir(const char *path, mode_t mode) { return os_mkdir_ex(path, mode, -1, -1); }
int os_mkdir0755(const char *path) { return os_mkdir(path, 0755); }

int os_mkdirs(const char *path) {
  char buf[kWork];
  if (path == NULL || path[0] == 0 || !copy_ok(buf, sizeof buf, path)) return -1;
  // Starting at 1 keeps a leading separator from producing an empty name. For "/a/b/c" the loop
  // ensures "/a" and "/a/b", and the call after it makes the last level.
  for (size_t i = 1; buf[i]; i++) {
    if (!is_sep(buf[i])) continue;
    char c = buf[i];
    buf[i] = 0;
    struct stat st;
    // Whatever exists is accepted here; if it is not a directory, creating the next level fails.
    if (stat(buf, &st) != 0 && os_mkdir0755(buf) != 0) return -1;
    buf[i] = c;
  }
  return os_mkdir0755(buf);
}

int os_mkdirs_parent(const char *path) {
  char buf[kWork];
  if (path == NULL || !copy_ok(buf, sizeof buf, path)) return -1;
  char *s = NULL;
  for (char *p = buf; *p; p++)
    if (is_sep(*p)) s = p;
  // A bare name has no parent part to create and is reported as -1, which differs from the root
  // case below.
  if (s == NULL) return -1;
  if (s == buf) return 0;  // the root
  *s = 0;
  return os_mkdirs(buf);
}

int os_rmdir(const char *path) { return rmdir(path); }

// A link's own mode counts as a file here; fill_entry calls again with the target's mode to
// classify what the link leads to. d serves the log text alone and may be NULL, as it is for
// os_ldirent.
int get_file_type(os_dir *d, mode_t mode) {
  if (S_ISDIR(mode)) return OS_KIND_DIR;
  if (S_ISREG(mode) || S_ISLNK(mode)) return OS_KIND_FILE;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return OS_KIND_DEV;
  PAL_LOG(LOG2_ERR, "dir=[%s] item=[%s] unrecognized mode 0x%x", d && d->path ? d->path : "",
          d ? d->ent.name : "", (unsigned)mode);
  return OS_KIND_FILE;
}

namespace {

// Fills e for `name` inside the directory open as dirfd (at `dirpath`).
int fill_entry(int dirfd, const char *dirpath, const char *name, int flags, uint64_t dir_dev, os_dir *owner,
               os_dirent *e) {
  // The attribute text of the previous entry is released before the record is cleared, so
  // e->xattr_info must be valid or NULL on entry.
  os_free(e->xattr_info);
  memset(e, 0, sizeof *e);
  str_safecopy2(e->name, sizeof e->name, name);
  struct stat st;
  // Describes the link itself, not its target. On failure errno must survive until the return,
  // since os_readdir tests it for ENOENT.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  os_stat_to_pl(&st, &e->st);
  uint32_t kind = (uint32_t)get_file_type(owner, st.st_mode);
  char full[kWork];
  path_join(full, sizeof full, dirpath, name);
  if (S_ISLNK(st.st_mode)) {
    ssize_t n = readlinkat(dirfd, name, e->link, sizeof e->link - 1);
    e->link[n > 0 ? n : 0] = 0;
    if ((flags & OS_DIR_LINK_ABS) && n > 0 && e->link[0] != '/') {
      char abs[kWork];
      path_join(abs, sizeof abs, dirpath, e->link);
      if (abs[0]) str_safecopy2(e->link, sizeof e->link, abs);
    }
    struct stat tst;
    // A link takes the type of its target, so a link to a directory is marked as both. A dangling
    // link keeps the file type from its own mode.
    if (fstatat(dirfd, name, &tst, 0) == 0) kind = (uint32_t)get_file_type(owner, tst.st_mode);
    kind |= OS_KIND_LINK;
  }
  if ((flags & OS_DIR_XATTR) && full[0]) e->xattr_info = os_get_file_xattr_info(full);
  if (S_ISDIR(st.st_mode)) {
    // A different device number reveals a mount point, which is then marked as a link to ".". The
    // parent entry is excluded because it lies on another device whenever the listed directory is
    // itself the root of a mount.
    if ((flags & OS_DIR_MOUNT) && st.st_dev != dir_dev && strcmp(name, "..") != 0) {
      kind |= OS_KIND_LINK;
      str_safecopy2(e->link, sizeof e->link, ".");
    }
    if ((flags & OS_DIR_SUBDIR) && strcmp(name, ".") && strcmp(name, "..")) {
      int r = full[0] ? os_dir_has_subdir(full) : -1;
      if (r < 0) PAL_LOG(LOG2_VERB | LOG2_ERRNO, "os_dir_is_has_subdir [%s] err: ", full);
      if (r == 1) kind |= OS_KIND_HAS_SUBDIR;
    }
  } else if (S_ISREG(st.st_mode) && (uint64_t)st.st_blocks * 512 < (uint64_t)st.st_size) {
    kind |= OS_KIND_SPARSE;  // a link's own size is its target text, never allocated
  }
  // Overwrites the coarse kind from os_stat_to_pl, so it must come after that conversion.
  e->st.kind = kind;
  return 0;
}

}  // namespace

os_dir *os_opendir_ex(const char *path, const char *pattern, int flags) {
  if (path == NULL) {
    errno = EINVAL;
    return NULL;
  }
  os_dir *d = (os_dir *)os_zalloc(sizeof *d);
  if (d == NULL) return NULL;
  d->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d->fd < 0) {
    os_free(d);
    return NULL;
  }
  // closedir also closes the descriptor given to fdopendir. The duplicate lets d->fd stay open on
  // its own for lookups and for unlinkat.
  d->dir = fdopendir(dup(d->fd));
  struct stat st;
  char resolved[kWork];
  os_resolve_link_or_copy(path, resolved, sizeof resolved);
  d->path = os_strdup(resolved);
  d->pattern = pattern ? os_strdup(pattern) : NULL;
  // The steps above are checked together because os_closedir copes with a partly built object.
  // errno is saved around it, since the cleanup calls may change it.
  if (d->dir == NULL || d->path == NULL || (pattern && d->pattern == NULL) || fstat(d->fd, &st) != 0) {
    int e = errno;
    os_closedir(d);
    errno = e;
    return NULL;
  }
  d->flags = flags;
  // Kept so that fill_entry can recognise entries that lie on another device.
  d->dev = st.st_dev;
  return d;
}

os_dir *os_opendir(const char *path) { return os_opendir_ex(path, NULL, 0); }
os_dir *os_opendir_pattern(const char *path, const char *pattern) { return os_opendir_ex(path, pattern, 0); }

// Returns the one entry stored inside d, so its contents, attribute text included, last until the
// next read or the close. A caller must look at errno after NULL: 0 means the end of the listing.
// The entries "." and ".." are delivered too.
os_dirent *os_readdir(os_dir *d) {
  if (d == NULL) {
    errno = EINVAL;
    return NULL;
  }
  os_free(d->ent.xattr_info);
  d->ent.xattr_info = NULL;
  for (;;) {
    errno = 0;
    struct dirent *de = readdir(d->dir);
    if (de == NULL) return NULL;  // errno tells the end (0) from an error
    // Counted before the pattern test, so the position numbers raw entries and os_dir_seek can
    // reproduce it by plain reading.
    d->count++;
    if (d->pattern && !pl_glob_match(d->pattern, de->d_name, false, false)) continue;
    if (fill_entry(d->fd, d->path, de->d_name, d->flags, d->dev, d, &d->ent) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return NULL;
    }
    errno = 0;
    return &d->ent;
  }
}

void os_closedir(os_dir *d) {
  if (d == NULL) return;
  if (d->dir) closedir(d->dir);
  if (d->fd >= 0) close(d->fd);
  os_free(d->ent.xattr_info);
  os_free(d->pattern);
  os_free(d->path);
  os_free(d);
}

const char *os_dir_path(os_dir *d) { return d ? d->path : NULL; }
uint64_t os_dir_tell(os_dir *d) { return d ? d->count : 0; }

int os_dir_seek(os_dir *d, uint64_t index) {
  if (d == NULL) return -1;
  // The stream moves forward only, so an earlier position is reached by starting again: from 7 to
  // 3 it rewinds and reads three entries.
  if (index < d->count) {
    rewinddir(d->dir);
    d->count = 0;
  }
  while (d->count < index) {
    errno = 0;
    if (readdir(d->dir) == NULL) break;
    d->count++;
  }
  d->count = index;
  return 0;
}

// Fills an entry for a single path without listing its directory. The path is split into directory
// and name because fill_entry looks names up relative to an open directory. After success the
// caller owns e->xattr_info.
int os_ldirent(const char *path, int flags, os_dirent *e) {
  if (path == NULL || e == NULL) return -1;
  char dir[kWork];
  if (!copy_ok(dir, sizeof dir, path)) return -1;
  path_del_sep_tail(dir);
  const char *name = path_get_name(dir);
  // The copy is needed because name comes from dir, which path_get_dir changes on the next line.
  std::string n = name[0] ? name : ".";
  path_get_dir(dir);
  if (dir[0] == 0) str_safecopy(dir, sizeof dir, ".");
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  uint64_t dev = fstat(fd, &st) == 0 ? st.st_dev : 0;
  // e may come in uninitialised, and fill_entry frees this pointer first. A caller that reuses an
  // entry must release the old text itself.
  e->xattr_info = NULL;
  int rc = fill_entry(fd, dir, n.c_str(), flags, dev, NULL, e);
  close(fd);
  return rc;
}

int os_dir_has_subdir(const char *path) {
  DIR *dir = path ? opendir(path) : NULL;
  if (dir == NULL) return -1;
  int fd = dirfd(dir);
  int found = 0;
  while (struct dirent *de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    bool is_dir = de->d_type == DT_DIR;
    // Some file systems do not report a type in the listing, so the entry is examined directly.
    // Links to directories do not count in either case.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      found = 1;
      break;
    }
  }
  closedir(dir);
  return found;
}

namespace {
// True when the pattern holds at least one character outside '*', '?', '\'
// and bracket classes.
bool has_literal(const char *p) {
  // Wildcards and complete bracket classes are skipped, and the first other character decides:
  // "*.log" gives true, "[0-9]*" gives false.
  for (; *p; p++) {
    if (*p == '*' || *p == '?') continue;
    if (*p == '[') {
      const char *q = p + 1;
      if (*q == '!') q++;
      // A ']' in first place is a member of the class and does not close it, as in "[]a]".
      if (*q == ']') q++;
      while (*q && *q != ']') q++;
      if (*q == ']') {
        p = q;
        continue;
      }
      return true;  // an unclosed '[' is an ordinary character
    }
    if (*p == '\\') {
      // A backslash makes the next character literal, so "\*" stands for a real asterisk and
      // counts.
      if (p[1]) return true;
      continue;
    }
    return true;
  }
  return false;
}
}  // namespace

// Deletes matching files until keep are left, starting with the lowest names in byte order. This
// removes the oldest first only if the names sort by age: "log.10" comes before "log.9". Names are
// collected before deletion begins, so the directory is not changed while it is being read.
int os_dir_trim_files(const char *dir, const char *pattern, int keep) {
  // A pattern made of wildcards alone, such as "*", could match everything in the directory, so it
  // is refused.
  if (dir == NULL || pattern == NULL || !has_literal(pattern)) {
    PAL_LOG(LOG2_ERR, "os_dir_trim_files [%s] pattern=[%s] error: the pattern must name a literal part",
            dir ? dir : "", pattern ? pattern : "");
    errno = EINVAL;
    return -1;
  }
  if (keep < 0) keep = 0;
  os_dir *d = os_opendir_pattern(dir, pattern);
  if (d == NULL) return -1;
  std::vector<std::string> names;
  while (os_dirent *e = os_readdir(d)) {
    // A link whose target is a file, or is missing, also has this type; unlinkat then removes the
    // link, not the target.
    if ((e->st.kind & 0xff) != OS_KIND_FILE) continue;
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    names.emplace_back(e->name);
  }
  // errno still belongs to the final os_readdir here and must be read before other calls change
  // it.
  int ret = errno ? -1 : 0;
  if (names.size() > (size_t)keep) {
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
      return strcmp(a.c_str(), b.c_str()) < 0;
    });
    // With five names and keep 2, drop is 3 and the two highest names survive.
    size_t drop = names.size() - (size_t)keep;
    for (size_t i = 0; i < drop; i++) {
      if (unlinkat(d->fd, names[i].c_str(), 0) != 0) {
        PAL_LOG(LOG2_WARN | LOG2_ERRNO, "unlink [%s/%s] error: ", dir, names[i].c_str());
        ret = -1;
      }
    }
  }
  os_closedir(d);
  return ret;
}

// ---- resolution relative to a directory ----

char *os_realpath_at(const char *path, const char *dir, char *buf, size_t size) {
  if (buf == NULL || size == 0) return buf;
  buf[0] = 0;
  if (path == NULL) return buf;
  // Joining and resolving keeps the process's working directory: other
  // threads open relative paths meanwhile.
  char joined[kWork];
  // An absolute path, or a missing or empty dir, leaves path as it is; a relative one then counts
  // from the working directory.
  if (path[0] == '/' || dir == NULL || dir[0] == 0) str_safecopy2(joined, sizeof joined, path);
  else path_join(joined, sizeof joined, dir, path);
  char tmp[PATH_MAX];
  if (joined[0] && realpath(joined, tmp)) str_safecopy(buf, size, tmp);
  return buf;
}

// Moves the directory text in cur, not the working directory of the process. The new path is built
// and checked in next, and cur is written by the final copy, so an unresolved argument or a path
// that does not exist leaves it unchanged.
int os_chdir_mt(char *cur, size_t size, const char *arg) {
  if (cur == NULL || arg == NULL) return -1;
  char next[kWork];
  if (strcmp(arg, ".") == 0) {
    return 0;
  } else if (strcmp(arg, "..") == 0) {
    if (!copy_ok(next, sizeof next, cur)) return -1;
    path_del_sep_tail(next);
    // ".." works on the text by removing the last name, without resolving links. At the root it
    // stays there.
    if (strcmp(next, "/") != 0) {
      path_cut_name(next);
      if (next[0] == 0) str_safecopy(next, sizeof next, "/");
    }
  } else if (path_get_full(arg, cur, next, sizeof next) == NULL) {
    next[0] = 0;
  }
  if (next[0] == 0) {
    PAL_LOG(LOG2_ERR, "realpath_mt [%s] failed", arg);
    return -1;
  }
  int d = os_is_dir(next);
  if (d < 0) {
    verr_set_errno(VERR_PATH_NOT_FOUND);
    return -1;
  }
  // Naming an existing file moves to the directory that holds it.
  if (d == 0) path_get_dir(next);
  path_add_sep_not_exist_tail(next, sizeof next);
  if (!copy_ok(cur, size, next)) return -1;
  return 0;
}
