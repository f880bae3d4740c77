// Buffered virtual file.
#include "libpal/vfile/qxfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror2.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_std.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_process.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "libpal/string/url.h"

// A macro, so that __FILE__, __LINE__ and __func__ name the place that logs and not a helper.
#define QX_LOG(flags, ...) log2_printf(NULL, (flags), "pal", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Room kept free in front of the buffer. qxfile_ungetc steps rpos back into it, so 8 bytes can be
// pushed back even when rpos stands at the buffer's start.
constexpr size_t kUngetRoom = 8;
// Fill level at which write_piece sends its translated block. One input byte can become two, so
// the block is declared 2 bytes larger: at 8189 bytes a '\n' can still bring it to 8191.
constexpr size_t kTextBlock = 8190;

// ---- drivers ---------------------------------------------------------------

// Local files through the file-object layer.
void *file_open(void *, const char *path, uint32_t oflags) { return os_file_open(path, oflags); }
// The os layer reports success as non-zero, while a driver gives 0 or -1, which
// close_unlocked_free ORs into its own result.
int file_close(void *h) { return os_file_close((os_file *)h) ? 0 : -1; }
int64_t file_size(void *h) { return os_file_size((os_file *)h); }
int64_t file_seek(void *h, int64_t off, int whence) { return os_file_seek((os_file *)h, off, whence); }
ssize_t file_read(void *h, void *buf, size_t len) { return os_file_read((os_file *)h, buf, len); }
ssize_t file_write(void *h, const void *buf, size_t len) { return os_file_write((os_file *)h, buf, len); }
int file_sync(void *h) { return os_file_fsync((os_file *)h) ? 0 : -1; }

const vfile_drv kFileDrv = {nullptr, nullptr, file_open, file_close, file_size, file_seek,
                            file_read, file_write, file_sync, nullptr};

// A text in memory (not copied) or, for command output, a text the record owns.
struct str_h {
  // A borrowed text has to stay valid until the stream is closed, and its length is measured once,
  // in str_h_new.
  const char *text;
  size_t pos;
  size_t len;
  // Null for a borrowed text. Otherwise it is the same pointer as text, and str_close frees it.
  char *owned;
};

// Ownership of owned passes to the record on success. On a null result the caller still has to
// free it, as cmd_open does.
str_h *str_h_new(const char *text, char *owned) {
  str_h *s = (str_h *)os_zalloc(sizeof(str_h));
  if (!s) return nullptr;
  s->text = text;
  s->len = strlen(text);
  s->owned = owned;
  return s;
}
void *str_open(void *, const char *text, uint32_t) { return text ? str_h_new(text, nullptr) : nullptr; }
int str_close(void *h) {
  str_h *s = (str_h *)h;
  if (s) os_free(s->owned);
  os_free(s);
  return 0;
}
int64_t str_size(void *h) { return (int64_t)((str_h *)h)->len; }
// An unknown whence gives base -1 and fails, as does a target before the start. From pos 5, an
// offset of -3 with SEEK_CUR gives 2 and -6 gives -1. A target past the end is accepted; str_read
// then returns 0.
int64_t str_seek(void *h, int64_t off, int whence) {
  str_h *s = (str_h *)h;
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64_t)s->pos : whence == SEEK_END ? (int64_t)s->len : -1;
  if (base < 0 || (off < 0 && -off > base)) return -1;
  s->pos = (size_t)(base + off);
  return (int64_t)s->pos;
}
ssize_t str_read(void *h, void *buf, size_t len) {
  str_h *s = (str_h *)h;
  if (s->pos >= s->len) return 0;
  size_t n = std::min(len, s->len - s->pos);
  memcpy(buf, s->text + s->pos, n);
  s->pos += n;
  return (ssize_t)n;
}

// There is no write entry, and drv_write_all answers EBADF for such a driver.
const vfile_drv kStrDrv = {nullptr, nullptr, str_open, str_close, str_size, str_seek, str_read, nullptr, nullptr, nullptr};

// Raw descriptors: the handle is the descriptor plus 1.
int fd_of(void *h) { return (int)((uintptr_t)h - 1); }
int fd_close(void *h) { return close(fd_of(h)); }
int64_t fd_size(void *h) {
  struct stat st;
  return fstat(fd_of(h), &st) == 0 ? (int64_t)st.st_size : -1;
}
int64_t fd_seek(void *h, int64_t off, int whence) { return (int64_t)lseek(fd_of(h), (off_t)off, whence); }
ssize_t fd_read(void *h, void *buf, size_t len) {
  ssize_t r;
  // A signal that arrives before any byte has moved is not a failure, so the call is repeated;
  // other errors go back to the caller with errno intact.
  do r = read(fd_of(h), buf, len);
  while (r < 0 && errno == EINTR);
  return r;
}
ssize_t fd_write(void *h, const void *buf, size_t len) {
  ssize_t r;
  do r = write(fd_of(h), buf, len);
  while (r < 0 && errno == EINTR);
  return r;
}
int fd_sync(void *h) { return fsync(fd_of(h)); }

// There is no open entry: the descriptor comes from the caller, through qxfile_fdopen or
// qxfile_open_handle. qxfile_open_imp answers EBADF if it is given this driver.
const vfile_drv kFdDrv = {nullptr, nullptr, nullptr, fd_close, fd_size, fd_seek, fd_read, fd_write, fd_sync, nullptr};

// Temporary files: the C library makes and removes the file; I/O goes to its
// descriptor so that there is one buffer only, ours.
void *tmp_open(void *, const char *, uint32_t) { return tmpfile(); }
// Closing the FILE also deletes the temporary file, so the FILE has to live as long as the stream.
int tmp_close(void *h) { return fclose((FILE *)h) == 0 ? 0 : -1; }
int64_t tmp_size(void *h) {
  struct stat st;
  return fstat(fileno((FILE *)h), &st) == 0 ? (int64_t)st.st_size : -1;
}
int64_t tmp_seek(void *h, int64_t off, int whence) { return (int64_t)lseek(fileno((FILE *)h), (off_t)off, whence); }
// fd_read expects a descriptor plus 1, so descriptor 7 is passed as 8 and fd_of turns it back into
// 7.
ssize_t tmp_read(void *h, void *buf, size_t len) { return fd_read((void *)(uintptr_t)(fileno((FILE *)h) + 1), buf, len); }
ssize_t tmp_write(void *h, const void *buf, size_t len) {
  return fd_write((void *)(uintptr_t)(fileno((FILE *)h) + 1), buf, len);
}
int tmp_sync(void *h) { return fsync(fileno((FILE *)h)); }

const vfile_drv kTmpDrv = {nullptr, nullptr, tmp_open, tmp_close, tmp_size, tmp_seek, tmp_read, tmp_write, tmp_sync, nullptr};

// ---- layer state -----------------------------------------------------------

vfile_drv g_drv[VFILE_DRV_MAX];
// Set after the whole of g_drv is filled, so a thread that sees true may read the table without
// the mutex.
std::atomic<bool> g_drv_ready{false};
std::mutex g_drv_mutex;
std::atomic<int> g_inited{0};
// Read by make_stream when a stream is created. Streams already open keep the buffer size they
// started with.
std::atomic<size_t> g_bsize{QXFILE_RW_BSIZE};
VFILE *g_std[3];

// Writable streams, for qxfile_flush(NULL). Guarded: streams may be opened
// and closed by several threads.
std::mutex g_list_mutex;
// Holds plain pointers and owns nothing. qxfile_close takes a stream out before freeing it.
VFILE **g_write_fp_array;
int g_write_fp_count;
int g_write_fp_cap;

// Archive volumes.
vfile_drv *g_vfs_drv;
// Also guarded by g_list_mutex. The slot number is the volume digit in paths such as "0:dir/file",
// and a slot is null once its volume is unmounted.
void **g_vfs_mount_array;
int g_vfs_count;
int g_vfs_cap;

// Set together by qxfile_set_crypt_func. A stream is enciphered when it also has a crypt handle of
// its own, so plain and enciphered streams can be open side by side.
qxfile_crypt_open_fn g_crypt_open;
qxfile_crypt_close_fn g_crypt_close;
qxfile_crypt_fn g_crypt;

// Command output: the whole standard output, or the standard error when the
// output is empty, read as a text. The command is this program's own text.
void *cmd_open(void *, const char *command, uint32_t) {
  char *out = nullptr, *err = nullptr;
  // A command that failed still gives a stream if it left text on either output.
  if (os_exec_output_sh(command, &out, &err) < 0 && !out && !err) return nullptr;
  char *text = out && out[0] ? out : err;
  // One text is kept and the other freed. With out "" and err "not found", the stream reads "not
  // found".
  if (text == out) os_free(err);
  else os_free(out);
  // The output was empty and there was no error text: give an empty stream, not a failed open.
  if (!text) text = os_strdup("");
  if (!text) return nullptr;
  str_h *h = str_h_new(text, text);
  if (!h) os_free(text);
  return h;
}

vfile_drv g_cmd_drv_ops = {nullptr, nullptr, cmd_open, str_close, str_size, str_seek, str_read, nullptr, nullptr, nullptr};

// Grows 8, 16, 32 and so on. The list is replaced after the realloc has succeeded, so a failure
// leaves the old items, count and capacity as they were. The caller holds the lock that guards the
// list.
bool ptr_list_add(void ***items, int *count, int *cap, void *p) {
  if (*count == *cap) {
    int ncap = *cap ? *cap * 2 : 8;
    void **n = (void **)os_realloc(*items, sizeof(void *) * (size_t)ncap);
    if (!n) return false;
    *items = n;
    *cap = ncap;
  }
  (*items)[(*count)++] = p;
  return true;
}

// Removes the first match and keeps the order of the rest; a pointer that is not listed changes
// nothing. Removing index 1 of 5 moves 3 pointers down.
void ptr_list_del(void **items, int *count, void *p) {
  for (int i = 0; i < *count; i++)
    if (items[i] == p) {
      memmove(items + i, items + i + 1, sizeof(void *) * (size_t)(*count - i - 1));
      (*count)--;
      return;
    }
}

void fill_drivers() {
  if (g_drv_ready.load()) return;
  std::lock_guard<std::mutex> lk(g_drv_mutex);
  // Another thread may have filled the table while this one waited for the mutex. Filling it again
  // would undo a driver set by qxfile_set_file_drv.
  if (g_drv_ready.load()) return;
  g_drv[VFILE_DRV_FILE] = kFileDrv;
  g_drv[VFILE_DRV_TMPFILE] = kTmpDrv;
  g_drv[VFILE_DRV_STR] = kStrDrv;
  g_drv[VFILE_DRV_CMD] = g_cmd_drv_ops;
  g_drv[VFILE_DRV_FD] = kFdDrv;
  g_drv_ready.store(true);
}

// ---- stream core (callers hold the stream lock) ---------------------------

#define QXLOCK(f)                          \
  do {                                     \
    pl_assert(f!=NULL);                    \
    pl_assert(f->magic==VFILE_MAGIC);      \
    mutex_lock((f)->mutex);                \
  } while (0)

void qxfile_unlock(VFILE *f) { mutex_unlock(f->mutex); }

// Holds the stream mutex for a scope, so that early returns release it too. The null and magic
// checks run before the lock is taken. The stream must not be freed inside that scope, because the
// destructor still uses it.
struct stream_lock {
  VFILE *f;
  explicit stream_lock(VFILE *v) : f(v) { QXLOCK(v); }
  ~stream_lock() { qxfile_unlock(f); }
};

// A null rpos means that the stream is not reading. The driver stands at rend, so this is also how
// far the driver is ahead of the caller's position.
size_t unread(const VFILE *f) { return f->rpos && f->rend > f->rpos ? (size_t)(f->rend - f->rpos) : 0; }
// A null wbase means that the stream is not writing. The driver is this many bytes behind the
// caller's position.
size_t pending(const VFILE *f) { return f->wbase && f->wpos > f->wbase ? (size_t)(f->wpos - f->wbase) : 0; }

int64_t drv_pos(VFILE *f) { return f->drv->seek ? f->drv->seek(f->h, 0, SEEK_CUR) : -1; }

// One write to the driver, whole: a driver that takes nothing is an error.
bool drv_write_all(VFILE *f, const unsigned char *p, size_t len, size_t *done) {
  if (!f->drv->write) {
    errno = EBADF;
    return false;
  }
  while (len) {
    // A driver may take part of the data: if 600 of 1000 bytes are taken, the loop offers the
    // other 400. done is updated after each step, so it stays right when a later step fails.
    ssize_t r = f->drv->write(f->h, p, len);
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    len -= (size_t)r;
    if (done) *done += (size_t)r;
  }
  return true;
}

// Enciphers a copy: the caller's bytes (and our own buffer) stay plain.
bool drv_write_crypt(VFILE *f, const unsigned char *p, size_t len, size_t *done) {
  if (!f->crypt || !g_crypt) return drv_write_all(f, p, len, done);
  // The cipher works by file offset. Appended bytes land at the end wherever the driver stands, so
  // the size is their offset; otherwise the driver's position is.
  int64_t pos = (f->flags & VF_APPEND) && f->drv->size ? f->drv->size(f->h) : drv_pos(f);
  if (pos < 0) return false;
  // Large data is enciphered in pieces of at most 64 KiB, which bounds the copy. A length of 0
  // still allocates 1 byte, so that a null result can mean failure alone.
  size_t chunk = std::min<size_t>(len, 0x10000);
  unsigned char *tmp = (unsigned char *)os_malloc(chunk ? chunk : 1);
  if (!tmp) return false;
  bool ok = true;
  while (len && ok) {
    size_t n = std::min(len, chunk);
    memcpy(tmp, p, n);
    g_crypt(f->crypt, 1, tmp, n, pos);
    ok = drv_write_all(f, tmp, n, done);
    p += n;
    len -= n;
    // The next piece is enciphered for the offset at which it will be stored, so the pieces read
    // back as one run.
    pos += (int64_t)n;
  }
  os_free(tmp);
  return ok;
}

// Writes one piece at the driver's position (the end when appending); *done
// counts the bytes of the piece that went out (not kept in text-out mode).
bool write_piece(VFILE *f, const unsigned char *p, size_t len, size_t *done = nullptr) {
  if (!len) return true;
  // Reads on an append stream may have moved the driver, so it goes back to the end before each
  // piece.
  if ((f->flags & VF_APPEND) && f->drv->seek && f->drv->seek(f->h, 0, SEEK_END) < 0) return false;
  if (!(f->flags & VF_TEXT_OUT)) return drv_write_crypt(f, p, len, done);
  unsigned char blk[kTextBlock + 2];
  size_t n = 0;
  unsigned char prev = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = p[i];
    // A line feed gets a carriage return unless the byte before it in this piece was one:
    // "a\nb\r\n" goes out as "a\r\nb\r\n".
    if (c == '\n' && prev != '\r') blk[n++] = '\r';
    blk[n++] = c;
    prev = c;
    if (n >= kTextBlock) {
      // The byte count of the block includes the added carriage returns and does not match the
      // caller's data, so done is not passed on.
      if (!drv_write_crypt(f, blk, n, nullptr)) return false;
      n = 0;
    }
  }
  return drv_write_crypt(f, blk, n, nullptr);
}

// Puts the stream in neither state without writing or seeking. Pending and unread bytes must be
// dealt with first, or they are lost.
void clear_areas(VFILE *f) {
  f->rpos = f->rend = nullptr;
  f->wbase = f->wpos = f->wend = nullptr;
}

// Pending bytes out; 0 or -1 (error flag set, pending bytes dropped).
int flush_write(VFILE *f) {
  size_t n = pending(f);
  if (n && !write_piece(f, f->wbase, n)) {
    f->wbase = f->wpos = f->wend = nullptr;
    f->flags |= VF_ERR;
    return -1;
  }
  f->wbase = f->wpos = f->wend = nullptr;
  return 0;
}

// Unread buffered bytes given back to the driver position.
int drop_read(VFILE *f) {
  size_t n = unread(f);
  f->rpos = f->rend = nullptr;
  // The driver has read ahead of the caller. With 4096 bytes read and 4000 still unread, it moves
  // back 4000, to offset 96, where the caller really is. A driver that cannot seek fails here if
  // anything is unread.
  if (n && (!f->drv->seek || f->drv->seek(f->h, -(int64_t)n, SEEK_CUR) < 0)) {
    f->flags |= VF_ERR;
    return -1;
  }
  return 0;
}

int to_write(VFILE *f) {
  if (f->flags & VF_NO_WRITE) {
    f->flags |= VF_ERR;
    errno = EBADF;
    return -1;
  }
  // The two states share one buffer, so at most one of rpos and wbase is set. Unread bytes go back
  // first, otherwise new data would be stored after the read-ahead and not at the caller's
  // position.
  if (f->rpos && drop_read(f) < 0) return -1;
  if (!f->wbase) {
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
  }
  return 0;
}

int to_read(VFILE *f) {
  if (f->flags & VF_NO_READ) {
    f->flags |= VF_ERR;
    errno = EBADF;
    return -1;
  }
  // Pending bytes occupy the buffer that the next fill overwrites, and the driver has to be past
  // them before it reads.
  if (f->wbase && flush_write(f) < 0) return -1;
  return 0;
}

// One driver read, deciphered in place at its position.
ssize_t drv_read(VFILE *f, void *dst, size_t len) {
  if (!f->drv->read) {
    errno = EBADF;
    return -1;
  }
  // The position is taken before the read, which moves it: the cipher needs the offset of the
  // first byte read.
  int64_t pos = f->crypt && g_crypt ? drv_pos(f) : 0;
  ssize_t r = f->drv->read(f->h, dst, len);
  if (r > 0 && f->crypt && g_crypt) g_crypt(f->crypt, 0, dst, (size_t)r, pos);
  return r;
}

// Refills the buffer: >0 bytes, 0 end of file, -1 error (flags set).
ssize_t fill(VFILE *f) {
  ssize_t r = drv_read(f, f->buf, f->buf_size);
  if (r <= 0) {
    f->flags |= r == 0 ? VF_EOF : VF_ERR;
    // An empty area that is not null: the stream still counts as reading, with nothing left in the
    // buffer.
    f->rpos = f->rend = f->buf;
    return r < 0 ? -1 : 0;
  }
  f->rpos = f->buf;
  f->rend = f->buf + r;
  return r;
}

size_t write_unlocked(VFILE *f, const void *data, size_t n) {
  if (!n) return 0;
  // This also sets up the write area, so wpos and wend are valid below.
  if (to_write(f) < 0) return 0;
  const unsigned char *p = (const unsigned char *)data;
  // An exact fit stays in the buffer; the next write finds no room and flushes it.
  if ((size_t)(f->wend - f->wpos) >= n) {
    memcpy(f->wpos, p, n);
    f->wpos += n;
    return n;
  }
  // Pending bytes first, then the new data straight to the driver when it
  // would not fit an empty buffer either.
  if (flush_write(f) < 0) return 0;
  // With a 4096-byte buffer and 4000 bytes pending, a write of 200 flushes and is then buffered,
  // while a write of 5000 flushes and goes straight to the driver. The order of the bytes is kept
  // either way.
  if (n >= f->buf_size) {
    size_t done = 0;
    if (!write_piece(f, p, n, &done)) {
      f->flags |= VF_ERR;
      return done;  // what went out before the failure
    }
    return n;
  }
  // flush_write has cleared the write area, so it is opened again before the copy.
  f->wbase = f->wpos = f->buf;
  f->wend = f->buf + f->buf_size;
  memcpy(f->wpos, p, n);
  f->wpos += n;
  return n;
}

// Uses up the buffer first, then reads a remainder of at least a buffer's size straight into dst
// and a smaller one through fill. Stops at end of file or on an error, with the flag set, and
// returns the bytes obtained so far.
size_t read_bin(VFILE *f, unsigned char *dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t have = unread(f);
    if (have) {
      size_t k = std::min(have, n - got);
      memcpy(dst + got, f->rpos, k);
      f->rpos += k;
      got += k;
      continue;
    }
    if (to_read(f) < 0) break;
    size_t need = n - got;
    if (need >= f->buf_size) {
      ssize_t r = drv_read(f, dst + got, need);
      // The data went past the buffer, which is marked as reading but empty, so that unread gives
      // 0 and a later write sees the change of state.
      f->rpos = f->rend = f->buf;
      if (r <= 0) {
        f->flags |= r == 0 ? VF_EOF : VF_ERR;
        break;
      }
      got += (size_t)r;
      continue;
    }
    if (fill(f) <= 0) break;
  }
  return got;
}

// The next byte (CR skipped outside binary mode), or -1.
int getc_unlocked_(VFILE *f) {
  for (;;) {
    if (!unread(f)) {
      if (to_read(f) < 0 || fill(f) <= 0) return -1;
    }
    int c = *f->rpos++;
    // The carriage return is dropped wherever it stands, not just before a line feed, and the loop
    // goes on, refilling when needed.
    if (c == '\r' && !(f->flags & VF_BINARY)) continue;
    return c;
  }
}

// n counts the bytes kept, so the loop reads on until n bytes other than '\r' are stored: from
// "a\r\nb", a request for 3 gives "a\nb".
size_t read_text(VFILE *f, unsigned char *dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!unread(f)) {
      if (to_read(f) < 0 || fill(f) <= 0) break;
    }
    while (got < n && f->rpos < f->rend) {
      unsigned char c = *f->rpos++;
      if (c != '\r') dst[got++] = c;
    }
  }
  return got;
}

// Brings the driver to the caller's position from either state: pending bytes go out, unread ones
// are given back. Afterwards others may use the handle directly, and the next read or write starts
// afresh.
int flush_unlocked(VFILE *f) {
  int r = 0;
  if (f->wbase) r = flush_write(f);
  if (f->rpos && drop_read(f) < 0) r = -1;
  clear_areas(f);
  return r;
}

int64_t tell_unlocked(VFILE *f) {
  int64_t pos;
  size_t pend = pending(f);
  // An append driver may stand anywhere until the piece is written, so the size is the base: 500
  // bytes in the file and 20 pending give 520.
  if ((f->flags & VF_APPEND) && pend && f->drv->size)
    pos = f->drv->size(f->h);
  else
    pos = drv_pos(f);
  if (pos < 0) return -1;
  // At most one of the two terms is non-zero. With the driver at 4096 and 4000 bytes unread the
  // result is 96; with the driver at 100 and 30 pending it is 130.
  return pos - (int64_t)unread(f) + (int64_t)pend;
}

int seek_unlocked(VFILE *f, int64_t off, int whence) {
  // The driver is ahead by the unread bytes. With the driver at 100 and 40 unread, the caller is
  // at 60; a move of +10 becomes -30 and ends at 70.
  if (whence == SEEK_CUR) off -= (int64_t)unread(f);
  int r = 0;
  if (f->wbase) r = flush_write(f);
  // Dropped without the seek back that drop_read makes, because the driver seek below already
  // allows for it.
  f->rpos = f->rend = nullptr;
  if (r < 0) return -1;
  if (!f->drv->seek || f->drv->seek(f->h, off, whence) < 0) return -1;
  clear_areas(f);
  f->flags &= ~VF_EOF;
  return 0;
}

char *gets_unlocked(VFILE *f, char *buf, int size) {
  if (size <= 0 || !buf) return nullptr;
  // There is room for the terminator alone; an empty string is returned and nothing is read.
  if (size == 1) {
    buf[0] = 0;
    return buf;
  }
  size_t lim = (size_t)size - 1, got = 0;
  bool err = false;
  bool binary = f->flags & VF_BINARY;
  while (got < lim) {
    if (!unread(f)) {
      if (to_read(f) < 0) {
        err = true;
        break;
      }
      ssize_t r = fill(f);
      if (r < 0) err = true;
      if (r <= 0) break;
    }
    // The search stays within both the buffered bytes and the room left, so a long line is cut at
    // size - 1 bytes and the next call goes on from there.
    size_t avail = std::min(unread(f), lim - got);
    unsigned char *nl = (unsigned char *)memchr(f->rpos, '\n', avail);
    size_t k = nl ? (size_t)(nl - f->rpos) + 1 : avail;
    memcpy(buf + got, f->rpos, k);
    f->rpos += k;
    got += k;
    if (nl) break;
  }
  buf[got] = 0;
  // A read error gives null even if part of a line was copied. End of file gives null when nothing
  // was read, so a last line without '\n' is still returned.
  if (err || got == 0) return nullptr;
  if (!binary) {
    // The line is copied raw, so its ending is trimmed here: "ab\r\n" becomes "ab\n". Unlike
    // getc_unlocked_, a '\r' inside the line stays.
    if (got >= 2 && buf[got - 2] == '\r' && buf[got - 1] == '\n') {
      buf[got - 2] = '\n';
      buf[got - 1] = 0;
    } else if (buf[got - 1] == '\r') {
      // The line was cut between '\r' and '\n', or the data ends in '\r'. With size 4, "ab\r\n"
      // gives "ab" and the next call gives "\n".
      buf[got - 1] = 0;
    }
  }
  return buf;
}

// ---- making and closing streams -------------------------------------------

void list_add(VFILE *f) {
  if (f->flags & VF_NO_WRITE) return;
  std::lock_guard<std::mutex> lk(g_list_mutex);
  ptr_list_add((void ***)&g_write_fp_array, &g_write_fp_count, &g_write_fp_cap, f);
}

void list_del(VFILE *f) {
  std::lock_guard<std::mutex> lk(g_list_mutex);
  if (g_write_fp_array) ptr_list_del((void **)g_write_fp_array, &g_write_fp_count, f);
}

// Takes over h on success; on null the caller still has to close it. close_handle 0 leaves h open
// when the stream is closed, as for the standard streams.
VFILE *make_stream(vfile_drv *drv, void *h, int vflags, int close_handle) {
  size_t bs = g_bsize.load();
  VFILE *f = (VFILE *)os_malloc(sizeof(VFILE) + kUngetRoom + bs);
  if (!f) return nullptr;
  memset(f, 0, sizeof(VFILE));
  f->mutex = mutex_malloc();
  if (!f->mutex) {
    os_free(f);
    return nullptr;
  }
  f->magic = VFILE_MAGIC;
  f->flags = vflags;
  f->drv = drv;
  // One allocation holds the VFILE, the push-back room and the buffer, in that order, so a single
  // free releases them all.
  f->buf = (unsigned char *)(f + 1) + kUngetRoom;
  f->buf_size = bs;
  f->lbf = -1;
  f->close_handle = close_handle;
  f->code_page = 65001;
  f->h = h;
  list_add(f);
  return f;
}

void free_stream(VFILE *f) {
  f->magic = 0;
  mutex_free(f->mutex);
  os_free(f);
}

// A readable text stream on a driver that can seek skips a UTF-8 byte-order
// mark. Pipes and terminals are left alone: a read there cannot be undone and
// would block the open.
void skip_bom(VFILE *f) {
  if (f->flags & (VF_NO_READ | VF_BINARY)) return;
  // Asking for the current position shows whether the handle can seek at all; a pipe fails here,
  // before anything is read.
  if (!f->drv->seek || !f->drv->read || f->drv->seek(f->h, 0, SEEK_CUR) < 0) return;
  ssize_t r = fill(f);
  // End of file or an error in this trial read is not the caller's: an empty file opens with no
  // flag set, and the first real read finds the end itself.
  f->flags &= ~(VF_EOF | VF_ERR);
  if (r >= 3 && f->rpos[0] == 0xEF && f->rpos[1] == 0xBB && f->rpos[2] == 0xBF) {
    // The rest stays in the buffer for the first read. On a "r+" stream the first write goes
    // through drop_read, so it lands right after the mark, or at offset 0 when there is none.
    f->rpos += 3;
    f->code_page = 65001;
  }
  if (r <= 0) f->rpos = f->rend = nullptr;
}

int close_unlocked_free(VFILE *f) {
  // The flush comes first because it needs the driver handle and the cipher, which are released
  // below. The handle is closed before the volume it was opened on.
  int r = flush_unlocked(f);
  if (f->close_handle && f->drv->close && f->h) r |= f->drv->close(f->h);
  if (f->vol && !(f->flags & VF_VOL_REF) && g_vfs_drv && g_vfs_drv->umount) g_vfs_drv->umount(f->vol);
  if (f->crypt && g_crypt_close) g_crypt_close(f->crypt);
  return r;
}

// "3:dir/a" gives 3. A single digit is read, so a path can name volumes 0 to 9.
int vol_index(const char *path) {
  if (path[0] >= '0' && path[0] <= '9' && path[1] == ':') return path[0] - '0';
  return -1;
}

// Archive paths: "<...>.zip/<inner>" or ".7z\": the position after the
// archive name, or NULL.
const char *archive_split(const char *path) {
  // The first match wins and case is ignored. "d/a.ZIP/b.txt" gives the position of "/b.txt", so
  // the caller gets "d/a.ZIP" and "b.txt". An archive name with nothing after it gives null and
  // opens as a plain file.
  for (const char *p = path; *p; p++) {
    size_t k = 0;
    if (strncasecmp(p, ".zip", 4) == 0) k = 4;
    else if (strncasecmp(p, ".7z", 3) == 0) k = 3;
    if (k && (p[k] == '/' || p[k] == '\\')) return p + k;
  }
  return nullptr;
}

}  // namespace

// ---- modes -----------------------------------------------------------------

int qxfile_mode_parse(const char *mode, uint32_t *oflags, int *vflags) {
  if (!mode) return -1;
  uint32_t of;
  int vf;
  switch (mode[0]) {
    case 'r': of = OS_FILE_READ; vf = VF_NO_WRITE; break;
    case 'w': of = OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC; vf = VF_NO_READ; break;
    case 'a': of = OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_APPEND; vf = VF_NO_READ | VF_APPEND; break;
    default: return -1;
  }
  bool b = false, plus = false;
  // A repeated or unknown letter, or a 't' after 'b', ends the parse without an error; just a bad
  // first letter fails. "rb+" and "r+b" both give read and write access with VF_BINARY.
  for (const char *p = mode + 1; *p; p++) {
    if (*p == 'b') {
      if (b) break;
      b = true;
      vf |= VF_BINARY;
    } else if (*p == '+') {
      if (plus) break;
      plus = true;
      // The access bits are replaced, while create, truncate and append stay, so "w+" still
      // empties the file and "a+" still appends.
      of = (of & ~(uint32_t)(OS_FILE_READ | OS_FILE_WRITE)) | OS_FILE_RDWR;
      vf &= ~(VF_NO_READ | VF_NO_WRITE);
    } else if (*p == 't') {
      if (b) break;
    } else {
      break;
    }
  }
  *oflags = of;
  *vflags = vf;
  return 0;
}

// Adds its bits to those from qxfile_mode_parse, so it has to run after it. A value not listed
// sets the error and gives -2.
int qxfile_share_parse(int share, int vflags, uint32_t *oflags) {
  switch (share) {
    case 16: return 0;
    case 32: *oflags |= 0x500; return 0;
    case 48: *oflags |= 0x600; return 0;
    case 64: *oflags |= 0x700; return 0;
    case 128:
      if (vflags & VF_NO_WRITE) *oflags |= 0x100;
      return 0;
    default:
      verr_set_errno(VERR_INVALID_PARAMETER);
      return -2;
  }
}

// ---- open ------------------------------------------------------------------

VFILE *qxfile_open(const char *path, const char *mode) { return qxfile_open_share(path, mode, 32); }
VFILE *qxfile_open_share(const char *path, const char *mode, int share) {
  return qxfile_open_imp(path, mode, share, nullptr);
}
VFILE *qxfile_open_drv(const char *path, const char *mode, vfile_drv *drv) {
  return qxfile_open_imp(path, mode, 32, drv);
}

VFILE *qxfile_open_imp(const char *path, const char *mode, int share, vfile_drv *drv) {
  qxfile_check_api();
  uint32_t of;
  int vf;
  if (!path || qxfile_mode_parse(mode, &of, &vf) < 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (qxfile_share_parse(share, vf, &of) < 0) return nullptr;
  // A name that does not fit, or whose query would be cut off unread, must
  // not open some other file.
  size_t plen = strlen(path);
  if (plen >= QXFILE_PATH_MAX) {
    QX_LOG(LOG2_ERR, "path too long (%zu bytes, at most %d)\n", plen, QXFILE_PATH_MAX - 1);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const char *q = strchr(path, '?');
  // A query has a reader when a driver was passed or a cipher is installed. In both cases the '?'
  // and what follows are cut from the name that is opened.
  bool query_used = drv != nullptr || g_crypt_open != nullptr;
  if (q && !query_used) {
    QX_LOG(LOG2_ERR, "[%.*s]: a query is not taken here; name the file without '?'\n", (int)(q - path), path);
    verr_set_errno(VERR_INVALID_PARAMETER);
    return nullptr;
  }
  char stripped[QXFILE_PATH_MAX];
  size_t blen = q ? (size_t)(q - path) : plen;
  memcpy(stripped, path, blen);
  stripped[blen] = 0;

  int code_page = 65001;
  void *h = nullptr;
  void *vol = nullptr;
  vfile_drv *use = drv;
  int extra = 0;
  if (!drv) {
    use = &g_drv[VFILE_DRV_FILE];
    if (g_vfs_drv) {
      int idx = vol_index(stripped);
      if (idx >= 0) {
        void *item = nullptr;
        {
          std::lock_guard<std::mutex> lk(g_list_mutex);
          if (idx < g_vfs_count) item = g_vfs_mount_array[idx];
        }
        if (!item) {
          QX_LOG(LOG2_ERR, "vol_idx=%d > max_vol_count=%d", idx, g_vfs_count);
          return nullptr;
        }
        // The volume is owned by the mount table, so vol stays null and closing the stream does
        // not unmount it. The "N:" prefix is cut off, leaving the path inside the volume.
        h = g_vfs_drv->open(item, stripped + 2, of);
        if (!h) return nullptr;
        use = g_vfs_drv;
      } else if (const char *cut = archive_split(stripped)) {
        char arch[QXFILE_PATH_MAX];
        memcpy(arch, stripped, (size_t)(cut - stripped));
        arch[cut - stripped] = 0;
        char err[256] = "";
        // This mount is private to the stream: it is stored in f->vol and undone when the stream
        // is closed.
        vol = g_vfs_drv->mount(g_vfs_drv->user, arch, err, sizeof err);
        if (!vol) {
          QX_LOG(LOG2_ERR, "mount [%s] error: %s", arch, err);
          return nullptr;
        }
        h = g_vfs_drv->open(vol, cut + 1, of);
        if (!h) {
          g_vfs_drv->umount(vol);
          return nullptr;
        }
        use = g_vfs_drv;
      }
    }
  } else if (q) {
    char type[256];
    url_get_query(path, "type", "", type, sizeof type);
    if (type[0]) {
      char withtype[QXFILE_PATH_MAX];
      // The driver gets the type as part of the name, so "x?cp=1251&type=t" is opened as
      // "x?type=t". A result that fills the buffer is taken as cut off and refused.
      if (str_sprintf_s2(withtype, sizeof withtype, "%s?type=%s", stripped, type) < 0 ||
          strlen(withtype) >= sizeof withtype - 1) {
        errno = ENAMETOOLONG;
        return nullptr;
      }
      str_safecopy2(stripped, sizeof stripped, withtype);
      of |= 0x100000;
    }
    // The code page does not change what is read; qxgets_to_utf8 uses it to convert lines.
    if (url_has_query(path, "cp")) code_page = url_get_query_int(path, "cp", 65001);
  }
  if (!h) {
    // h is already set when a volume or an archive supplied it; all other paths are opened by the
    // driver here.
    if (!use->open) {
      errno = EBADF;
      return nullptr;
    }
    h = use->open(use->user, stripped, of);
    if (!h) return nullptr;
  }
  VFILE *f = make_stream(use, h, vf, 1);
  if (!f) {
    if (use->close) use->close(h);
    if (vol) g_vfs_drv->umount(vol);
    return nullptr;
  }
  f->vol = vol;
  f->code_page = code_page;
  if (vol_index(stripped) >= 0) extra |= VF_VOL_REF;
  f->flags |= extra;
  if (g_crypt_open && q) {
    char key[512], alg[128];
    url_get_query(path, "key", "", key, sizeof key);
    if (key[0]) {
      url_get_query(path, "alg", "", alg, sizeof alg);
      int r = qxfile_crypt_attach(f, alg, key);
      memset(key, 0, sizeof key);
      if (r < 0) {
        // The stream already owns the handle and any private volume, so closing it releases both.
        qxfile_close(f);
        return nullptr;
      }
    }
  }
  // This has to come after the cipher is attached: the trial read fills the buffer, which must
  // hold deciphered bytes.
  skip_bom(f);
  return f;
}

VFILE *qxfile_open_str(const char *text) {
  qxfile_check_api();
  if (!text) return nullptr;
  void *h = str_open(nullptr, text, 0);
  if (!h) return nullptr;
  VFILE *f = make_stream(&g_drv[VFILE_DRV_STR], h, VF_NO_WRITE, 1);
  if (!f) {
    str_close(h);
    return nullptr;
  }
  skip_bom(f);
  return f;
}

VFILE *qxfile_tmpfile(void) {
  qxfile_check_api();
  void *h = tmp_open(nullptr, nullptr, 0);
  if (!h) return nullptr;
  // Binary, so '\r' is kept on reading, and open for both reading and writing, since neither
  // VF_NO_READ nor VF_NO_WRITE is set.
  VFILE *f = make_stream(&g_drv[VFILE_DRV_TMPFILE], h, VF_BINARY, 1);
  if (!f) tmp_close(h);
  return f;
}

VFILE *qxfile_open_handle(void *handle, int type, int close_handle, const char *mode) {
  qxfile_check_api();
  uint32_t of;
  int vf;
  // A null handle is refused, which is why descriptors are passed plus 1: descriptor 0 arrives as
  // 1. If this call fails, the handle stays open and belongs to the caller.
  if (!handle || type < 0 || type >= VFILE_DRV_MAX || qxfile_mode_parse(mode, &of, &vf) < 0) return nullptr;
  VFILE *f = make_stream(&g_drv[type], handle, vf, close_handle);
  if (f) skip_bom(f);
  return f;
}

VFILE *qxfile_fdopen(uintptr_t fd_handle, const char *mode) {
  // fd_handle is already the descriptor plus 1: pass 6 for descriptor 5.
  return qxfile_open_handle((void *)fd_handle, VFILE_DRV_FD, 1, mode);
}

int qxfile_close(VFILE *f) {
  pl_assert(f!=NULL);
  pl_assert(f->magic==VFILE_MAGIC);
  // Taken off the list before the stream is locked. qxfile_flush(NULL) locks the list and then a
  // stream, so the opposite order could deadlock, and once off the list the stream cannot be
  // reached from there.
  list_del(f);
  for (int i = 0; i < 3; i++)
    if (g_std[i] == f) g_std[i] = nullptr;
  mutex_lock(f->mutex);
  int r = close_unlocked_free(f);
  mutex_unlock(f->mutex);
  free_stream(f);
  return r;
}

VFILE *qxfile_reopen(const char *path, const char *mode, VFILE *f) {
  pl_assert(f!=NULL);
  qxfile_flush(f);
  // The caller's VFILE keeps its address and takes over what the new stream opened. A null path or
  // a failed open closes f and gives null, so f must not be used after that.
  VFILE *n = path ? qxfile_open(path, mode) : nullptr;
  if (!n) {
    qxfile_close(f);
    return nullptr;
  }
  // Both leave the list before f is locked, which keeps the lock order of list first, then stream.
  // f is listed again at the end if its new mode can write.
  list_del(n);
  list_del(f);
  {
    stream_lock lk(f);
    // If both streams have the same handle, closing the old one would close the new one as well.
    bool shared = n->h == f->h;
    if (!shared && f->close_handle && f->drv->close && f->h) f->drv->close(f->h);
    if (f->vol && !(f->flags & VF_VOL_REF) && g_vfs_drv && g_vfs_drv->umount) g_vfs_drv->umount(f->vol);
    f->h = n->h;
    f->drv = n->drv;
    f->vol = n->vol;
    f->flags = (n->flags & ~0x001) | (f->flags & 0x001);
    f->code_page = n->code_page;
    clear_areas(f);
    // The new object's read-ahead goes back to the driver; the mark check
    // runs again on the moved stream.
    if (unread(n) && n->drv->seek) n->drv->seek(n->h, -(int64_t)unread(n), SEEK_CUR);
    // The handle and the volume now belong to f. The shell of n is freed without closing them.
    n->h = nullptr;
    n->vol = nullptr;
    clear_areas(n);
    skip_bom(f);
  }
  n->close_handle = 0;
  free_stream(n);
  if (!(f->flags & VF_NO_WRITE)) list_add(f);
  return f;
}

// ---- byte I/O --------------------------------------------------------------

size_t qxfile_write(const void *data, size_t size, size_t count, VFILE *f) {
  stream_lock lk(f);
  if (!size || !count || !data) return 0;
  // size * count would wrap around, so nothing is written. The result counts whole items: 10 bytes
  // written with size 4 give 2.
  if (count > SIZE_MAX / size) return 0;
  return write_unlocked(f, data, size * count) / size;
}

size_t qxfile_read(void *data, size_t size, size_t count, VFILE *f) {
  stream_lock lk(f);
  if (!size || !count || !data) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t n = size * count;
  // In text mode '\r' does not count towards n, so more bytes may be taken from the file than are
  // returned.
  size_t got = (f->flags & VF_BINARY) ? read_bin(f, (unsigned char *)data, n) : read_text(f, (unsigned char *)data, n);
  return got / size;
}

int qxfile_putc(int c, VFILE *f) {
  stream_lock lk(f);
  unsigned char b = (unsigned char)c;
  return write_unlocked(f, &b, 1) == 1 ? b : -1;
}

int qxfile_puts(const char *text, VFILE *f) {
  stream_lock lk(f);
  size_t n = strlen(text);
  if (write_unlocked(f, text, n) != n || write_unlocked(f, "\n", 1) != 1) return -1;
  return '\n';
}

int qxfile_vprintf(VFILE *f, const char *fmt, va_list ap) {
  char *s = nullptr;
  // The text is formatted before the lock is taken, so slow formatting does not hold up other
  // users of the stream.
  int n = os_vasprintf(&s, fmt, ap);
  if (n < 0) return n;
  size_t w;
  {
    stream_lock lk(f);
    w = write_unlocked(f, s, (size_t)n);
  }
  os_free(s);
  return w == (size_t)n ? n : -1;
}

int qxfile_printf(VFILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = qxfile_vprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

int qxfile_getc(VFILE *f) {
  stream_lock lk(f);
  return getc_unlocked_(f);
}

int qxfile_ungetc(int c, VFILE *f) {
  stream_lock lk(f);
  if (c == -1) return -1;
  // With no read area, pending writes go out first, and an empty area is opened at the buffer's
  // start so that the byte goes into the room in front of it.
  if (!f->rpos) {
    if (to_read(f) < 0) return -1;
    f->rpos = f->rend = f->buf;
  }
  // The room is used up after 8 bytes from the buffer's start. After reads there is more, since
  // bytes already read may be overwritten.
  if (f->rpos <= f->buf - kUngetRoom) return -1;
  *--f->rpos = (unsigned char)c;
  f->flags &= ~VF_EOF;
  return (unsigned char)c;
}

char *qxfile_gets(char *buf, int size, VFILE *f) {
  stream_lock lk(f);
  return gets_unlocked(f, buf, size);
}

char *qxgets_to_utf8(char *buf, int size, VFILE *f) {
  stream_lock lk(f);
  if (!gets_unlocked(f, buf, size)) return nullptr;
  // The line is UTF-8 already and needs no conversion.
  if (f->code_page == 65001) return buf;
  char cs[32];
  str_sprintf_s2(cs, sizeof cs, "CP%d", f->code_page);
  char *u = str_iconv_to_utf8(cs, buf, strlen(buf));
  if (!u) {
    QX_LOG(LOG2_ERR, "str_iconv_to_utf8 failed");
    return nullptr;
  }
  // The converted text may be longer than the line read, and it is copied within size.
  str_safecopy2(buf, (size_t)size, u);
  os_free(u);
  return buf;
}

ssize_t qxfile_getline(char **line, size_t *cap, VFILE *f) {
  if (!line || !cap) return -1;
  stream_lock lk(f);
  size_t n = 0;
  for (;;) {
    int c = getc_unlocked_(f);
    if (c < 0) break;
    // Room for this byte and the terminator: with a capacity of 128 the byte at index 127 makes it
    // grow to 256. *line must be null or come from the os allocator, and the caller frees it, even
    // after -1.
    if (n + 2 > *cap) {
      size_t nc = *cap ? *cap * 2 : 128;
      char *p = (char *)os_realloc(*line, nc);
      if (!p) return -1;
      *line = p;
      *cap = nc;
    }
    (*line)[n++] = (char)c;
    if (c == '\n') break;
  }
  // A last line without '\n' is returned with its length. An error flag left from an earlier call
  // also gives -1 until it is cleared.
  if (n == 0 || (f->flags & VF_ERR)) return -1;
  (*line)[n] = 0;
  return (ssize_t)n;
}

int qxputchar(int c) { return qxstdout ? qxfile_putc(c, qxstdout) : -1; }
int qxputs(const char *text) { return qxstdout ? qxfile_puts(text, qxstdout) : -1; }
int qxprintf(const char *fmt, ...) {
  if (!qxstdout) return -1;
  va_list ap;
  va_start(ap, fmt);
  int r = qxfile_vprintf(qxstdout, fmt, ap);
  va_end(ap);
  return r;
}
char *qxgets(char *buf, int size) { return qxstdin ? qxfile_gets(buf, size, qxstdin) : nullptr; }
int qxgetchar(void) { return qxstdin ? qxfile_getc(qxstdin) : -1; }

// ---- position and state ----------------------------------------------------

int qxfile_flush(VFILE *f) {
  if (f) {
    stream_lock lk(f);
    return flush_unlocked(f);
  }
  int r = 0;
  // The list stays locked during the whole pass, so none of the streams can be freed under it.
  // Code that holds a stream lock must not take this mutex.
  std::lock_guard<std::mutex> lk(g_list_mutex);
  for (int i = 0; i < g_write_fp_count; i++) {
    VFILE *s = g_write_fp_array[i];
    mutex_lock(s->mutex);
    r |= flush_unlocked(s);
    mutex_unlock(s->mutex);
  }
  return r;
}

int qxfile_seek(VFILE *f, int64_t offset, int whence) {
  stream_lock lk(f);
  return seek_unlocked(f, offset, whence);
}
int qxfile_seeko(VFILE *f, int64_t offset, int whence) { return qxfile_seek(f, offset, whence); }
int qxfile_seek_set(VFILE *f, int64_t offset) { return qxfile_seek(f, offset, SEEK_SET); }
void qxfile_rewind(VFILE *f) {
  stream_lock lk(f);
  seek_unlocked(f, 0, SEEK_SET);
  // Unlike qxfile_seek, this clears the error flag too, even if the seek failed.
  f->flags &= ~VF_ERR;
}

int64_t qxfile_tell(VFILE *f) {
  stream_lock lk(f);
  return tell_unlocked(f);
}
int64_t qxfile_tello(VFILE *f) { return qxfile_tell(f); }
int qxfile_getpos(VFILE *f, int64_t *pos) {
  int64_t p = qxfile_tell(f);
  if (p < 0 || !pos) return -1;
  *pos = p;
  return 0;
}

int qxfile_eof(VFILE *f) {
  stream_lock lk(f);
  return (f->flags & VF_EOF) != 0;
}
int qxfile_error(VFILE *f) {
  stream_lock lk(f);
  return (f->flags & VF_ERR) != 0;
}
void qxfile_clearerr(VFILE *f) {
  stream_lock lk(f);
  f->flags &= ~(VF_EOF | VF_ERR);
}

int qxfile_fileno(VFILE *f) {
  stream_lock lk(f);
  if (!f->h) return 0;
  // The driver is recognised by the address of its table slot, since that tells what type h has.
  // Text, command and archive streams have no descriptor and give -1.
  if (f->drv == &g_drv[VFILE_DRV_FD]) return fd_of(f->h);
  if (f->drv == &g_drv[VFILE_DRV_FILE]) return os_file_fd((os_file *)f->h);
  if (f->drv == &g_drv[VFILE_DRV_TMPFILE]) return fileno((FILE *)f->h);
  return -1;
}

int64_t qxfile_size(VFILE *f) {
  stream_lock lk(f);
  if (!f->drv->size) return -1;
  int64_t s = f->drv->size(f->h);
  // Pending bytes past the driver's end count too.
  if (s >= 0 && f->wbase) {
    // With 100 bytes stored, the driver at 90 and 30 bytes pending, the end will be at 120, so 120
    // is returned. An overwrite inside the file leaves the size as it is.
    int64_t end = tell_unlocked(f);
    if (end > s) s = end;
  }
  return s;
}

int qxfile_code_page(VFILE *f) {
  stream_lock lk(f);
  return f->code_page;
}

// ---- layer -----------------------------------------------------------------

int qxfile_init(void) {
  int expected = 0;
  // A second call returns at once; qxfile_exit sets the state back, so the layer can be started
  // again.
  if (!g_inited.compare_exchange_strong(expected, 1)) return 0;
  fill_drivers();
  {
    std::lock_guard<std::mutex> lk(g_list_mutex);
    if (!g_write_fp_array) {
      g_write_fp_array = (VFILE **)os_zalloc(sizeof(VFILE *) * 8);
      g_write_fp_cap = 8;
    }
    if (!g_vfs_mount_array) {
      g_vfs_mount_array = (void **)os_zalloc(sizeof(void *) * 8);
      g_vfs_cap = 8;
    }
  }
  pl_assert(g_write_fp_array!=NULL);
  pl_assert(g_vfs_mount_array!=NULL);
  static const char *const modes[3] = {"r", "w", "w"};
  for (int i = 0; i < 3; i++) {
    os_file *o = os_file_std(i);
    if (!o || g_std[i]) continue;
    uint32_t of;
    int vf;
    qxfile_mode_parse(modes[i], &of, &vf);
    // The standard handles are borrowed: close_handle 0 keeps them open when the stream is closed.
    g_std[i] = make_stream(&g_drv[VFILE_DRV_FILE], o, vf, 0);
  }
  log2_set_exit_flush(qxfile_flush_std_try);
  return 0;
}

int qxfile_exit(void) {
  int expected = 1;
  if (!g_inited.compare_exchange_strong(expected, 0)) return 0;
  // The hook is removed first, so that it is not run on streams that are about to be closed.
  log2_set_exit_flush(nullptr);
  qxfile_flush(nullptr);
  for (int i = 0; i < 3; i++)
    if (g_std[i]) qxfile_close(g_std[i]);
  std::lock_guard<std::mutex> lk(g_list_mutex);
  os_free(g_write_fp_array);
  g_write_fp_array = nullptr;
  g_write_fp_count = g_write_fp_cap = 0;
  os_free(g_vfs_mount_array);
  g_vfs_mount_array = nullptr;
  g_vfs_count = g_vfs_cap = 0;
  return 0;
}

int qxfile_check_api(void) {
  if (!pl_is_init()) {
    QX_LOG(LOG2_WARN, "pl_init must call..");
    pl_init();
  }
  fill_drivers();
  return 0;
}

VFILE *qxfile_std(int which) { return which >= 0 && which < 3 ? g_std[which] : nullptr; }

int qxfile_set_std(int which, void *handle) {
  if (which < 0 || which > 2) return -1;
  fill_drivers();
  if (g_std[which]) {
    // Buffered bytes belong to the old handle, so they are flushed before it is replaced. The old
    // handle is not closed, and the stream keeps its address and mode.
    stream_lock lk(g_std[which]);
    flush_unlocked(g_std[which]);
    g_std[which]->h = handle;
    g_std[which]->drv = &g_drv[VFILE_DRV_FILE];
    return 0;
  }
  if (!handle) return 0;
  uint32_t of;
  int vf;
  qxfile_mode_parse(which == 0 ? "r" : "w", &of, &vf);
  g_std[which] = make_stream(&g_drv[VFILE_DRV_FILE], handle, vf, 0);
  return g_std[which] ? 0 : -1;
}

void qxfile_flush_std_try(void) {
  for (int i = 1; i < 3; i++) {
    VFILE *f = g_std[i];
    if (!f || f->magic != VFILE_MAGIC) continue;
    // A stream that is locked is skipped, since waiting for its holder at exit could hang the
    // process.
    if (mutex_trylock(f->mutex)) {
      flush_unlocked(f);
      mutex_unlock(f->mutex);
    }
  }
}

int qxfile_init_std_env(void) {
  static const char *const names[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  static const char *const modes[3] = {"r", "w", "w"};
  for (int i = 0; i < 3; i++) {
    if (g_std[i]) continue;
    uint32_t of;
    int vf;
    qxfile_mode_parse(modes[i], &of, &vf);
    os_file *o = os_file_std(i);
    if (!o) o = os_file_open(names[i], of);
    // A handle opened here belongs to the stream and is closed with it; one from os_file_std does
    // not.
    if (o) g_std[i] = make_stream(&g_drv[VFILE_DRV_FILE], o, vf, os_file_std(i) ? 0 : 1);
    if (i == 0) pl_assert(g_std[0] != NULL && "stdin");
    if (i == 1) pl_assert(g_std[1] != NULL && "stdout");
    if (i == 2) pl_assert(g_std[2] != NULL && "stderr");
  }
  return 0;
}

int qxfile_set_rw_bsize(int bytes) {
  if (bytes <= 0) return -1;
  if (bytes < QXFILE_RW_BSIZE) QX_LOG(LOG2_WARN, "bs=%d error: may too small", bytes);
  g_bsize.store((size_t)bytes);
  return 0;
}

int qxfile_set_file_drv(const vfile_drv *ops) {
  // The table has to be filled first, or the first later call would overwrite this driver with the
  // default.
  fill_drivers();
  // Streams point at the slot and hold no copy, so open file streams use the new functions as
  // well. Null puts the default back.
  g_drv[VFILE_DRV_FILE] = ops ? *ops : kFileDrv;
  return 0;
}

vfile_drv *qxfile_get_drv(int type) {
  fill_drivers();
  return type >= 0 && type < VFILE_DRV_MAX ? &g_drv[type] : nullptr;
}

int qxfile_vfs_set_drv(vfile_drv *drv) {
  pl_assert(drv != NULL);
  pl_assert(drv->mount != NULL);
  pl_assert(drv->umount != NULL);
  // The pointer itself is kept, so the driver has to outlive its use. The asserts allow the mount
  // and unmount calls in this layer to go without null checks.
  g_vfs_drv = drv;
  return 0;
}

int qxfile_vfs_mount(const char *path, char *out, size_t out_size) {
  if (!g_vfs_drv || !path || !out) return -1;
  char err[256] = "";
  void *vol = g_vfs_drv->mount(g_vfs_drv->user, path, err, sizeof err);
  if (!vol) {
    QX_LOG(LOG2_ERR, "mount [%s] error: %s", path, err);
    return -1;
  }
  int idx;
  {
    std::lock_guard<std::mutex> lk(g_list_mutex);
    // The next free slot is the volume's number. It is read under the same lock as the insertion,
    // so two mounts cannot get the same one.
    idx = g_vfs_count;
    if (!ptr_list_add(&g_vfs_mount_array, &g_vfs_count, &g_vfs_cap, vol)) idx = -1;
  }
  if (idx < 0) {
    g_vfs_drv->umount(vol);
    return -1;
  }
  str_sprintf_s2(out, out_size, "%d", idx);
  return 0;
}

int qxfile_vfs_umount(const char *index) {
  if (!g_vfs_drv || !index) return -1;
  int idx = atoi(index);
  void *vol = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_list_mutex);
    if (idx < 0 || idx >= g_vfs_count || !g_vfs_mount_array[idx]) return -1;
    // The slot stays, so that the indexes of the other volumes keep meaning.
    vol = g_vfs_mount_array[idx];
    // The slot is cleared under the lock and the volume unmounted outside it, so two callers
    // cannot unmount the same volume twice.
    g_vfs_mount_array[idx] = nullptr;
  }
  return g_vfs_drv->umount(vol);
}

int qxfile_vfs_umount_all(void) {
  if (!g_vfs_drv) return 0;
  std::lock_guard<std::mutex> lk(g_list_mutex);
  for (int i = 0; i < g_vfs_count; i++)
    if (g_vfs_mount_array[i]) g_vfs_drv->umount(g_vfs_mount_array[i]);
  // Numbering starts again at 0; the array itself is kept for later mounts.
  g_vfs_count = 0;
  return 0;
}

int qxfile_set_crypt_func(qxfile_crypt_open_fn o, qxfile_crypt_close_fn c, qxfile_crypt_fn d) {
  pl_assert(o!=NULL);
  pl_assert(c!=NULL);
  pl_assert(d!=NULL);
  g_crypt_open = o;
  g_crypt_close = c;
  g_crypt = d;
  return 0;
}

int qxfile_crypt_attach(VFILE *f, const char *alg, const char *key) {
  if (!g_crypt_open) return -1;
  uintptr_t h = g_crypt_open(alg ? alg : "", key ? key : "");
  if (!h) return -1;
  stream_lock lk(f);
  // The old cipher is released after the new one has opened, so a failure above leaves the stream
  // as it was.
  if (f->crypt && g_crypt_close) g_crypt_close(f->crypt);
  f->crypt = h;
  return 0;
}

VFILE *qxfile_popen(const char *command, const char *mode) {
  qxfile_check_api();
  uint32_t of;
  int vf;
  // "r+" is refused too, because it clears VF_NO_WRITE.
  if (!command || qxfile_mode_parse(mode, &of, &vf) < 0 || !(vf & VF_NO_WRITE)) {
    errno = EINVAL;  // command output is read only
    return nullptr;
  }
  vfile_drv *d = &g_drv[VFILE_DRV_CMD];
  // The command has run to its end before this returns, and the stream then reads the stored text,
  // so it can seek and knows its size.
  void *h = d->open(nullptr, command, of);
  if (!h) return nullptr;
  VFILE *f = make_stream(d, h, vf, 1);
  if (!f) {
    d->close(h);
    return nullptr;
  }
  skip_bom(f);
  return f;
}
