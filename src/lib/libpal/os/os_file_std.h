// Companions of the file-object layer: the standard-stream file objects, a
// descriptor-style interface over a process-wide table of file objects, and
// functions that read or write a whole file in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_file.h"

// Standard streams.
int os_file_std_init(void);
int os_file_std_exit(void);
// The standard object of descriptor 0, 1 or 2 (NULL before os_file_std_init).
os_file *os_file_std(int fd);
bool os_file_set_std_fd_proc(os_file *std, os_file_h h, os_file_read_fn rd, os_file_write_fn wr);
void os_file_std_reset(void);
bool os_file_is_std(int fd, os_file *f);

// Descriptor API over the table (slots 0 to 2 are the standard streams).
int os_fd_open(const char *path, uint32_t pl_flags);
int os_fd_close(int fd);
ssize_t os_fd_read(int fd, void *buf, size_t len);
ssize_t os_fd_write(int fd, const void *buf, size_t len);
ssize_t os_fd_pread(int fd, void *buf, size_t len, uint64_t offset);
ssize_t os_fd_pwrite(int fd, const void *buf, size_t len, uint64_t offset);
int64_t os_fd_lseek(int fd, int64_t offset, int whence);
int os_fd_move(int old_fd, int new_fd);
os_file *os_fd_get(int fd);

// Path calls (0 or -1).
int pl_access(const char *path, int mode);
int pl_mkdir(const char *path, int mode);
int pl_unlink(const char *path);
int pl_remove(const char *path);
int pl_rmdir(const char *path);
int pl_rename(const char *old_path, const char *new_path);
int pl_link(const char *old_path, const char *new_path);
int pl_symlink(const char *target, const char *link);
int pl_stat(const char *path, void *st);
int pl_lstat(const char *path, void *st);

// Whole files. Texts and buffers are freed with os_free.
char *os_cat(const char *path);
void *os_file_load(const char *path, size_t *len);
char *os_file_load_str(const char *path);
int os_file_save_str(const char *path, const char *text);
int os_file_save(const char *path, const void *buf, size_t len);
int os_file_copy(const char *src, const char *dst);
int os_is_file(const char *path);
int os_file_touch(const char *path);
int os_path_remove(const char *path);
int os_file_touch_times(const char *path);
int os_file_save_space_check(const char *path, uint64_t len);
int os_disk_space_check(const char *path, uint64_t needed, char msg[4096]);
int os_file_skip_bom(FILE *f);
size_t os_file_write_bom(FILE *f);
