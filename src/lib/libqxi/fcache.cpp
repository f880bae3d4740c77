// "cache_wfile": the cache file holds a 24-byte header, the block map and
// whole-block copies appended in first-write order. A map entry is written
// when its block is first copied, so nothing is pending at close.
#include "libqxi/fcache.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

#define QXI_LOG(level, ...) log2_printf(nullptr, (level), "qxi", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kPath = 8192;
// Largest block size an existing cache may declare (the block buffer).
constexpr uint32_t kMaxBlock = 64u << 20;

// The header's fields in file order, at byte offsets 0, 4, 6, 8, 12 and 16. encode_head and the
// open code convert them one by one, because the file may be in either byte order.
struct qxi_head {
  char magic[4];
  uint16_t major;
  uint16_t minor;
  uint32_t sector_size;
  uint32_t block_size;
  uint64_t raw_size;
};

// State of one open cache. Writes in file mode share block_buf, and the map and counters have no
// lock here, so calls on one context must not overlap.
struct fcache_ctx {
  uint8_t read_fill;
  // Borrowed from the opener and used by every later call, so it must outlive the context.
  errp_t *errp;
  bd_dev *raw;
  os_file *f;
  // For an existing cache these values come from the file, not from the raw device.
  qxi_head head;
  uint8_t memory;
  // The header and the empty map are not yet in the file; the first write puts them there.
  uint8_t header_pending;
  uint8_t read_only;  // the opener asked for no writing
  int swap;           // 0 little-endian, 1 big-endian, -1 unset
  // One entry for each block, 0 while the block has no copy. Otherwise it is a file offset, or a
  // heap pointer when memory is set.
  uint64_t *map;
  uint32_t sectors_per_block;
  // Limit for filling on reads, in bytes, compared with filled; 0 means no limit.
  uint64_t max_fill;
  uint64_t filled;
  uint64_t nblocks;
  uint8_t *block_buf;
  char cache_path[kPath];
};

// Integers in the file's byte order.
void put_u(uint8_t *p, uint64_t v, int n, int swap) {
  // Byte i of the value, counted from the lowest, goes to index i or, swapped, to the mirrored
  // one. 0x1234 in 2 bytes is stored as 34 12 with swap 0 and as 12 34 with swap 1.
  for (int i = 0; i < n; i++) p[swap ? n - 1 - i : i] = (uint8_t)(v >> (8 * i));
}
uint64_t get_u(const uint8_t *p, int n, int swap) {
  uint64_t v = 0;
  // Starts at the highest byte and shifts down to the lowest, the exact reverse of put_u.
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[swap ? n - 1 - i : i];
  return v;
}

void encode_head(const fcache_ctx *c, uint8_t *b) {
  memcpy(b, c->head.magic, 4);
  put_u(b + 4, c->head.major, 2, c->swap);
  put_u(b + 6, c->head.minor, 2, c->swap);
  put_u(b + 8, c->head.sector_size, 4, c->swap);
  put_u(b + 12, c->head.block_size, 4, c->swap);
  put_u(b + 16, c->head.raw_size, 8, c->swap);
}

// fmt must take two strings: a, then the system's error text. The fallback code is used only when
// the last file error has no code of its own.
void os_fail(fcache_ctx *c, const char *func, verr_t fallback, const char *fmt, const char *a) {
  verr_t code = os_file_last_verr();
  if (code == 0) code = fallback;
  errp_set(c->errp, __FILE__, __LINE__, func, code, fmt, a, os_errno_last_str());
}

// Whole reads of the raw device; a short one carries the raw device's error.
bool raw_read(fcache_ctx *c, void *buf, size_t len, int64_t off) {
  size_t done = 0;
  while (done < len) {
    int64_t n = bd_pread(c->raw, static_cast<uint8_t *>(buf) + done, len - done, off + (int64_t)done);
    // A read of 0 bytes ends the loop as an error, since the callers ask only for bytes within the
    // device and repeating could go on for ever.
    if (n <= 0) {
      if (c->raw->error.code != 0)
        errp_copy(c->errp, &c->raw->error);
      else
        ERRP_SET(c->errp, VERR_GENERAL_FAILURE, "raw device: short read at %lld (%zu of %zu bytes)", (long long)off,
                 done, len);
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

bool cache_write(fcache_ctx *c, const void *buf, size_t len, uint64_t off) {
  ssize_t n = os_file_pwrit(c->f, buf, len, off);
  // The write is tried once and a short count is a failure. Both cases are reported as a full
  // disk, the text telling them apart.
  if (n != (ssize_t)len) {
    QXI_LOG(LOG2_ERR, "pwrit error: %s\n", os_errno_last_str());
    ERRP_SET(c->errp, VERR_DISK_IS_FULL, "cache [%s]: write of %zu bytes at %llu failed: %s", c->cache_path, len,
             (unsigned long long)off, n < 0 ? os_errno_last_str() : "short write");
    return false;
  }
  return true;
}

// Also serves the error paths of libfcache_open, so any member may still be unset. Closing the raw
// device is part of it.
void free_ctx(fcache_ctx *c) {
  if (!c) return;
  if (c->raw) bd_close(c->raw);
  if (c->f) os_file_close(c->f);
  // Only in memory mode are the map's values pointers; in file mode they are offsets and must not
  // be freed.
  if (c->map && c->memory)
    for (uint64_t j = 0; j < c->nblocks; j++) os_free(reinterpret_cast<void *>(c->map[j]));
  os_free(c->map);
  os_free(c->block_buf);
  os_free(c);
}

// Range check shared by reads and writes: sector multiples inside the device.
bool range_ok(fcache_ctx *c, size_t len, int64_t off) {
  // The header's sector size counts here. With 512-byte sectors and a device of 1000 bytes, offset
  // 512 with length 488 passes because it ends at the device's end.
  uint32_t ss = c->head.sector_size;
  // A device whose size is no sector multiple ends in a partial sector; the
  // transfer that ends exactly there is whole.
  bool at_end = off >= 0 && (uint64_t)off + len == c->head.raw_size;
  if (off < 0 || (uint64_t)off % ss != 0 || (len % ss != 0 && !at_end)) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER,
             "cache: offset %lld and length %zu must be multiples of the sector size %u", (long long)off, len, ss);
    return false;
  }
  // first is rounded down and end up. With blocks of 65536 bytes, offset 65536 and length 512 give
  // first 1 and end 2, so the device needs at least 2 blocks.
  uint64_t first = (uint64_t)off / c->head.block_size;
  uint64_t end = ((uint64_t)off + len + c->head.block_size - 1) / c->head.block_size;
  if (first > c->nblocks || end > c->nblocks) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache: range %lld+%zu beyond the device's %llu blocks", (long long)off,
             len, (unsigned long long)c->nblocks);
    return false;
  }
  return true;
}

// The cache path of the URL and project forms (steps of the default name,
// variable expansion and the directory a relative name goes to).
bool resolve_cache_path(fcache_ctx *c, fcache_open_param *p, char *out) {
  // Four path buffers come to 32 KiB, so they live in a scratch allocation, which can fail.
  struct bufs {
    char text[kPath], expanded[kPath], dir[kPath], joined[kPath];
  };
  qxi_scratch<bufs> b;
  if (!b) {
    ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the cache path");
    return false;
  }
  auto &text = b->text;
  if (!p->cache_file[0]) {
    // The default name is derived from the raw device's name for a project, and from the name the
    // caller gave for a URL.
    const char *base = p->proj_path ? p->raw_name : p->caller_path;
    qxi_default_cache_name(base ? base : "", text, sizeof(text));
    QXI_LOG(LOG2_DBG, "cache_file= use default\n");
  } else if (str_safecopy(text, sizeof(text), p->cache_file) != 0) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache file name too long");
    return false;
  }
  auto &expanded = b->expanded;
  if (!str_expand_pct_vars_buf(text, expanded, sizeof(expanded))) {
    ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory to expand [%s]", text);
    return false;
  }
  // Expansion comes before the absolute test, because a variable can turn a relative-looking name
  // into an absolute path.
  path_clean(expanded);
  QXI_LOG(LOG2_DBG, "cache_file_2=[%s]\n", expanded);
  if (!path_is_absolute(expanded)) {
    auto &dir = b->dir;
    // A relative name lies beside the project file: "c.bin" in "/data/p.qxi" becomes
    // "/data/c.bin". In the URL form the QX_CACHE directory takes that place.
    if (p->proj_path) {
      str_safecopy(dir, sizeof(dir), p->proj_path);
      path_get_dir(dir);
    } else if (const char *env = os_getenv("QX_CACHE"); env && env[0]) {
      str_safecopy(dir, sizeof(dir), env);
    }
    // With no directory the name stays relative and the working directory applies.
    if (dir[0]) {
      auto &joined = b->joined;
      if (str_sprintf_s(joined, sizeof(joined), "%s/%s", dir, expanded) < 0) {
        ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache path too long");
        return false;
      }
      path_clean(joined);
      if (!p->proj_path) QXI_LOG(LOG2_DBG, "t_path=[%s]\n", joined);
      str_safecopy(expanded, sizeof(expanded), joined);
    }
  }
  QXI_LOG(LOG2_DBG, "cache_file_real=[%s]\n", expanded);
  str_safecopy(out, kPath, expanded);
  return true;
}

// URL form: the project file beside the cache, so the pair can be opened again
// by its ".qxi" name.
void write_url_project(fcache_ctx *c, fcache_open_param *p) {
  // Every failure in this function is only logged: the cache itself works without its project
  // file.
  struct bufs {
    char proj[kPath], raw[kPath], cwd[kPath], abs[kPath];
  };
  qxi_scratch<bufs> b;
  if (!b) {
    QXI_LOG(LOG2_ERR, "qxi_create_wcache_proj error: no memory\n");
    return;
  }
  auto &proj = b->proj;
  str_safecopy(proj, sizeof(proj), c->cache_path);
  char *slash = strrchr(proj, '/');
  char *dot = strrchr(proj, '.');
  // A dot counts as an extension only behind the last slash, so "/a.b/c" becomes "/a.b/c.qxi" and
  // "/a.b/c.wc" gives the same name.
  if (dot && (!slash || dot > slash)) *dot = 0;
  if (str_safecat(proj, sizeof(proj), ".qxi") != 0) return;
  auto &raw = b->raw;
  str_safecopy(raw, sizeof(raw), p->caller_path ? p->caller_path : p->raw_name);
  // The cipher belongs to the device the user named, and the project file
  // is no place for a key or a password.
  for (const char *k : {"flags", "wcache", "wcache_read", "wcache_max_size", "alg", "key"}) url_del_query(raw, k);
  // If the name cannot be parsed, a password in it could not be removed, so no project is written.
  if (url_del_passwd(raw) != 0) {
    QXI_LOG(LOG2_ERR, "qxi_create_wcache_proj error: the raw device name does not parse\n");
    return;
  }
  // The project lies in the cache's directory, not the working directory: a
  // relative local name is stored absolute so that it names the same device.
  if (url_is_plain_path(raw) && !path_is_absolute(raw)) {
    auto &cwd = b->cwd;
    auto &abs = b->abs;
    if (!getcwd(cwd, sizeof(cwd)) || str_sprintf_s(abs, sizeof(abs), "%s/%s", cwd, raw) < 0) {
      QXI_LOG(LOG2_ERR, "qxi_create_wcache_proj error: no absolute name for [%s]\n", raw);
      return;
    }
    str_safecopy(raw, sizeof(raw), abs);
  }
  if (qxi_create_wcache_proj(proj, raw, c->cache_path) < 0) QXI_LOG(LOG2_ERR, "qxi_create_wcache_proj error: \n");
}

// Both may carry a key or a password (projects written before they were
// kept out of the file): only their display forms are logged.
void log_raw_name(const char *raw, const char *extra) {
  // The "?" put in front lets url_safe_fmt treat the bare parameters as a query; it is skipped
  // again when logging.
  std::string shown(kPath, '\0'), param = std::string("?") + (extra ? extra : ""), shown_p(kPath, '\0');
  url_safe_fmt(param.c_str(), shown_p.data());
  QXI_LOG(LOG2_DBG, "raw_file=[%s] param=[%s]\n", url_safe_fmt(raw, shown.data()),
          shown_p[0] == '?' ? shown_p.c_str() + 1 : "");
}

// Number of cache opens in progress on this thread. Opening the raw device can lead back into
// libfcache_open when that device is itself a cache.
thread_local int g_depth = 0;

}  // namespace

// Opens the raw device, finds or starts the cache, then loads or zeroes the map. Returns the
// context for the other calls, or null with p->errp set and whatever was opened released.
void *libfcache_open(fcache_open_param *p) {
  QXI_LOG(LOG2_DBG, "==>\n");
  auto *c = static_cast<fcache_ctx *>(os_zalloc(sizeof(fcache_ctx)));
  if (!c) {
    ERRP_SET(p->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a cache");
    return nullptr;
  }
  c->errp = p->errp;
  c->swap = -1;
  // The low six flag bits are replaced by plain reading, so the raw device is never opened for
  // writing and all changes stay in the cache.
  uint32_t raw_flags = (p->oflag & ~0x3Fu) | OS_FILE_READ;
  // A project naming itself (or a chain of them) would recurse for ever.
  if (g_depth >= 4) {
    std::string shown(kPath, '\0');
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache over cache nested too deep at [%s]",
             url_safe_fmt(p->raw_name, shown.data()));
    free_ctx(c);
    return nullptr;
  }

  struct bufs {
    char raw_name[kPath], dir[kPath], safe[kPath];
  };
  qxi_scratch<bufs> b;
  if (!b) {
    ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a cache");
    free_ctx(c);
    return nullptr;
  }
  // 2. The raw device's name.
  auto &raw_name = b->raw_name;
  if (p->proj_path) {
    log_raw_name(p->raw_name, p->extra_query);
    if (path_is_absolute(p->raw_name) || !url_is_plain_path(p->raw_name)) {
      str_safecopy(raw_name, sizeof(raw_name), p->raw_name);
    } else {
      auto &dir = b->dir;
      str_safecopy(dir, sizeof(dir), p->proj_path);
      path_get_dir(dir);
      if (str_sprintf_s(raw_name, sizeof(raw_name), "%s%s%s", dir, dir[0] ? "/" : "", p->raw_name) < 0) {
        ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "raw path too long");
        free_ctx(c);
        return nullptr;
      }
    }
    // Extra parameters join the name's query with "&" if it has one and start it with "?" if not.
    if (p->extra_query && p->extra_query[0] &&
        (str_safecat(raw_name, sizeof(raw_name), strchr(raw_name, '?') ? "&" : "?") != 0 ||
         str_safecat(raw_name, sizeof(raw_name), p->extra_query) != 0)) {
      ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "raw name too long");
      free_ctx(c);
      return nullptr;
    }
  } else {
    str_safecopy(raw_name, sizeof(raw_name), p->raw_name);
    // Left in, these options would ask for a cache again when the raw name is opened.
    for (const char *k : {"wcache", "wcache_read", "wcache_max_size"}) url_del_query(raw_name, k);
  }

  // 3. Open it read-only; its window options and its cipher belong to the
  // cache device (a cipher here too would decrypt twice).
  for (const char *k : {"flags", "sector_off", "vol_idx", "alg", "key"}) url_del_query(raw_name, k);
  auto &safe = b->safe;
  url_safe_fmt(raw_name, safe);
  QXI_LOG(LOG2_DBG, "url=[%s]\n", safe);
  // Raised only around the nested open. The first open sees 0, so four levels pass the test above
  // and a fifth is refused.
  g_depth++;
  c->raw = bd_open2s(raw_name, raw_flags, p->extra, c->errp);
  g_depth--;
  if (!c->raw) {
    QXI_LOG(LOG2_ERR, "bd_open2s url=%s oflag=0x%x error: %s\n", safe, raw_flags, errp_str(c->errp));
    free_ctx(c);
    return nullptr;
  }
  bd_info info;
  if (bd_get_info(c->raw, &info) < 0) {
    errp_copy(c->errp, &c->raw->error);
    free_ctx(c);
    return nullptr;
  }

  // 4-7. The cache file.
  QXI_LOG(LOG2_DBG, "cache_file=[%s]\n", p->cache_file);
  bool is_new = false;
  // Without either write flag, writes and filling on reads are both refused, in memory mode as
  // well.
  c->read_only = !(p->oflag & (OS_FILE_WRITE | OS_FILE_RDWR));
  // This exact word, compared before any expansion, selects a cache without a file. Such a cache
  // writes no project and is lost at close.
  if (strcmp(p->cache_file, "memory") == 0) {
    c->memory = 1;
    is_new = true;
    str_safecopy(c->cache_path, sizeof(c->cache_path), "memory");
  } else {
    if (!resolve_cache_path(c, p, c->cache_path)) {
      free_ctx(c);
      return nullptr;
    }
    if (!p->proj_path) write_url_project(c, p);
    // A directory would pass the existence test below, so it is rejected first with a clear
    // message.
    if (os_is_dir(c->cache_path) == 1) {
      QXI_LOG(LOG2_ERR, "cache_file=[%s] is_dir\n", c->cache_path);
      ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache file [%s] is a directory", c->cache_path);
      free_ctx(c);
      return nullptr;
    }
    bool exists = access(c->cache_path, F_OK) == 0;
    if (!exists) is_new = true;
    // A missing file in a read-only open is not created. c->f then stays null, the map stays empty
    // and all reads go to the raw device.
    if (exists || !c->read_only) {
      uint32_t fl = c->read_only ? OS_FILE_READ : OS_FILE_RDWR;
      if (!exists) {
        fl |= OS_FILE_CREATE;
        os_mkdirs_parent(c->cache_path);
      }
      c->f = os_file_open(c->cache_path, fl);
      if (!c->f) {
        QXI_LOG(LOG2_ERR, "os_file_open url=%s oflag=0x%x error: %s\n", c->cache_path, fl, os_errno_last_str());
        os_fail(c, __func__, VERR_FILE_NOT_FOUND, "open %s failed [%s]", c->cache_path);
        free_ctx(c);
        return nullptr;
      }
      int64_t fs = os_file_size(c->f);
      if (fs < 0) {
        os_fail(c, __func__, VERR_GENERAL_FAILURE, "size of %s failed [%s]", c->cache_path);
        free_ctx(c);
        return nullptr;
      }
      // An open that never wrote leaves an empty file, because the header waits for the first
      // write. Such a file starts afresh.
      if (fs == 0) is_new = true;
    }
  }

  // 8. The header.
  if (is_new) {
    // New caches are little-endian and take their sizes from the raw device as it is now.
    memcpy(c->head.magic, "QXI0", 4);
    c->head.major = 1;
    c->head.minor = 0;
    c->head.sector_size = (uint32_t)info.sector_size;
    c->head.block_size = QXI_BLOCK_SIZE;
    c->head.raw_size = (uint64_t)info.size;
    c->swap = 0;
    c->max_fill = p->max_fill;
    c->header_pending = c->f != nullptr;
  } else {
    uint8_t hb[QXI_HEAD_SIZE];
    ssize_t n = os_file_pread(c->f, hb, sizeof(hb), 0);
    if (n < 0) {
      QXI_LOG(LOG2_ERR, "os_file_pread url=%s error: %s\n", c->cache_path, os_errno_last_str());
      os_fail(c, __func__, VERR_GENERAL_FAILURE, "read [%s] failed [%s]", c->cache_path);
      free_ctx(c);
      return nullptr;
    }
    if (n != (ssize_t)sizeof(hb)) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", c->cache_path);
      free_ctx(c);
      return nullptr;
    }
    // The last character of the magic gives the byte order, so it must be read before any number
    // of the header.
    if (memcmp(hb, "QXI0", 4) == 0) {
      c->swap = 0;
    } else if (memcmp(hb, "QXI1", 4) == 0) {
      c->swap = 1;
    } else {
      ERRP_SET(c->errp, VERR_INVALID_MAGIC, "[%s] invalid magic", c->cache_path);
      free_ctx(c);
      return nullptr;
    }
    QXI_LOG(LOG2_DBG, "endian=%d\n", c->swap);
    memcpy(c->head.magic, hb, 4);
    c->head.major = (uint16_t)get_u(hb + 4, 2, c->swap);
    c->head.minor = (uint16_t)get_u(hb + 6, 2, c->swap);
    c->head.sector_size = (uint32_t)get_u(hb + 8, 4, c->swap);
    c->head.block_size = (uint32_t)get_u(hb + 12, 4, c->swap);
    c->head.raw_size = get_u(hb + 16, 8, c->swap);
    // The map is laid out for one device size, so a raw device of another size cannot go with this
    // cache.
    if (c->head.raw_size != (uint64_t)info.size) {
      ERRP_SET(c->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->cache_path);
      free_ctx(c);
      return nullptr;
    }
    // Later code divides by both values, so neither may be 0. Blocks must be whole sectors, or the
    // pieces of a transfer would start off a sector boundary.
    uint32_t ss = c->head.sector_size, bs = c->head.block_size;
    if (!bd_sector_size_valid((int)ss) || bs < ss || bs > kMaxBlock || bs % ss != 0) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head: sector_size=%u block_size=%u", c->cache_path, ss,
               bs);
      free_ctx(c);
      return nullptr;
    }
    c->max_fill = 0;  // an existing cache is filled without limit
  }

  // 9. The map.
  c->nblocks = (c->head.raw_size + c->head.block_size - 1) / c->head.block_size;
  c->sectors_per_block = c->head.block_size / c->head.sector_size;
  // Each map entry takes 8 bytes. A device of 1,000,000 bytes in blocks of 65536 needs 16 entries,
  // so 128 bytes.
  size_t blen = (size_t)c->nblocks * 8;
  // Zeroed, so every block starts without a copy. The 8-byte minimum keeps a device of size 0 from
  // asking for an empty allocation.
  c->map = static_cast<uint64_t *>(os_zalloc(blen ? blen : 8));
  if (!c->map) {
    QXI_LOG(LOG2_ERR, "malloc blen=%zu alloc failed\n", blen);
    ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the map of %llu blocks",
             (unsigned long long)c->nblocks);
    free_ctx(c);
    return nullptr;
  }
  if (!is_new) {
    // The entries are read into a buffer of their own, then checked and converted from the file's
    // byte order one at a time.
    auto *raw = static_cast<uint8_t *>(os_malloc(blen ? blen : 8));
    if (!raw) {
      ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the map");
      free_ctx(c);
      return nullptr;
    }
    ssize_t n = os_file_pread(c->f, raw, blen, QXI_HEAD_SIZE);
    if (n < 0) {
      os_fail(c, __func__, VERR_GENERAL_FAILURE, "read [%s] failed [%s]", c->cache_path);
      os_free(raw);
      free_ctx(c);
      return nullptr;
    }
    if ((size_t)n != blen) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->cache_path);
      os_free(raw);
      free_ctx(c);
      return nullptr;
    }
    // Every copy must lie behind the map and inside the file, or a write
    // through a damaged entry would land on the header or the map.
    uint64_t data_start = QXI_HEAD_SIZE + blen;
    uint64_t fsz = (uint64_t)os_file_size(c->f);
    for (uint64_t j = 0; j < c->nblocks; j++) {
      uint64_t e = get_u(raw + 8 * j, 8, c->swap);
      // e > fsz is tested before the subtraction, which would otherwise wrap. A full block must
      // fit behind e, even for the device's short last block.
      if (e != 0 && (e < data_start || e > fsz || fsz - e < c->head.block_size)) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid map entry %llu", c->cache_path, (unsigned long long)j);
        os_free(raw);
        free_ctx(c);
        return nullptr;
      }
      c->map[j] = e;
    }
    os_free(raw);
  }

  // 10.
  if (c->f) {
    // Needed only in file mode, to put a block together before it is written; in memory mode each
    // copy has its own allocation.
    c->block_buf = static_cast<uint8_t *>(os_malloc(c->head.block_size));
    if (!c->block_buf) {
      ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a cache block");
      free_ctx(c);
      return nullptr;
    }
  }
  c->read_fill = p->read_fill;
  QXI_LOG(LOG2_DBG, "cache_read=%d block_size=%d", c->read_fill, (int)c->head.block_size);
  return c;
}

// Stores the data in the cache only, piece by piece. A block without a copy is first completed
// from the raw device. On -1, pieces before the failing one may already be stored.
int64_t libfcache_pwrite(void *ctx, const void *buf, size_t len, int64_t off) {
  auto *c = static_cast<fcache_ctx *>(ctx);
  if (!range_ok(c, len, off)) return -1;
  // range_ok works in whole blocks, so a sector-sized write over the end of the last block gets
  // past it: 512 bytes at 512 on a device of 1000 bytes is stopped here.
  if ((uint64_t)off + len > c->head.raw_size) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache: write %lld+%zu beyond the device size %llu", (long long)off, len,
             (unsigned long long)c->head.raw_size);
    return -1;
  }
  if (c->read_only || (!c->f && !c->memory)) {
    ERRP_SET(c->errp, VERR_ACCESS_DENIED, "cache [%s] is open read-only", c->cache_path);
    return -1;
  }
  if (len == 0) return 0;
  // The header and a zeroed map must be in the file before the first copy, because copies are
  // appended at the file's end and that end must lie behind the map.
  if (c->header_pending) {
    uint8_t hb[QXI_HEAD_SIZE];
    encode_head(c, hb);
    size_t blen = (size_t)c->nblocks * 8;
    auto *zero = static_cast<uint8_t *>(os_zalloc(blen ? blen : 8));
    if (!zero) {
      ERRP_SET(c->errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the map");
      return -1;
    }
    bool ok = cache_write(c, hb, sizeof(hb), 0) && cache_write(c, zero, blen, QXI_HEAD_SIZE);
    os_free(zero);
    // header_pending stays set on failure, so the next write tries again.
    if (!ok) return -1;
    c->header_pending = 0;
  }
  const uint32_t bs = c->head.block_size;
  const auto *src = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    uint64_t pos = (uint64_t)off + done;
    // A transfer is cut at block borders. With blocks of 65536, 1024 bytes at 65024 become 512 at
    // the end of block 0 and 512 at the start of block 1.
    uint64_t j = pos / bs;
    uint32_t in = (uint32_t)(pos % bs);
    size_t piece = bs - in;
    if (piece > len - done) piece = len - done;
    // Less than bs only for a short last block: 1,000,000 - 15 * 65536 = 16960 bytes.
    uint64_t have = c->head.raw_size - j * bs;  // bytes of this block on the raw device
    if (have > bs) have = bs;
    bool whole = in == 0 && piece >= have;  // nothing of the raw block survives
    if (c->map[j] == 0) {
      if (c->memory) {
        // Zeroed, so the part of a last block behind the device's end has a defined content.
        auto *blk = static_cast<uint8_t *>(os_zalloc(bs));
        if (!blk) {
          QXI_LOG(LOG2_ERR, "malloc %d failed\n", (int)bs);
          ERRP_SET(c->errp, VERR_DISK_IS_FULL, "no memory for a cache block of %u bytes", bs);
          return -1;
        }
        if (!whole && !raw_read(c, blk, (size_t)have, (int64_t)(j * bs))) {
          os_free(blk);
          return -1;
        }
        memcpy(blk + in, src + done, piece);
        // Set only once the block is complete, so a failed raw read leaves no half-filled copy
        // behind.
        c->map[j] = reinterpret_cast<uintptr_t>(blk);
      } else {
        // The copy goes to the present end of the file. The file grows by a full block even when
        // fewer bytes are written, which the check of map entries at the next open requires.
        int64_t at = os_file_size(c->f);
        if (at < 0 || !os_file_ftruncate(c->f, (uint64_t)at + bs)) {
          QXI_LOG(LOG2_ERR, "ftruncate error: %s\n", os_errno_last_str());
          ERRP_SET(c->errp, VERR_DISK_IS_FULL, "cache [%s]: cannot grow by %u bytes: %s", c->cache_path, bs,
                   os_errno_last_str());
          return -1;
        }
        // The buffer still holds the block of an earlier write, so it is cleared before the new
        // one is put together.
        memset(c->block_buf, 0, bs);
        if (!whole && !raw_read(c, c->block_buf, (size_t)have, (int64_t)(j * bs))) return -1;
        // The raw block and the caller's piece go out in one write.
        memcpy(c->block_buf + in, src + done, piece);
        if (!cache_write(c, c->block_buf, (size_t)have, (uint64_t)at)) return -1;
        uint8_t e[8];
        put_u(e, (uint64_t)at, 8, c->swap);
        // The entry follows the data, so a failure before this point leaves unused space in the
        // file but no entry for an incomplete block. Block 3's entry is at 24 + 8 * 3 = 48.
        if (!cache_write(c, e, 8, QXI_HEAD_SIZE + 8 * j)) return -1;
        // Updated last, so that the map in memory names no block that the file's map lacks.
        c->map[j] = (uint64_t)at;
      }
    } else if (c->memory) {
      // A block that has a copy is overwritten in place, with no need for the raw device.
      memcpy(reinterpret_cast<uint8_t *>(c->map[j]) + in, src + done, piece);
    } else if (!cache_write(c, src + done, piece, c->map[j] + in)) {
      return -1;
    }
    done += piece;
  }
  return (int64_t)done;
}

// Takes each piece from its cached copy or, without one, from the raw device, and may then store
// it. Returns the bytes read, which are fewer than asked only at the device's end.
int64_t libfcache_pread(void *ctx, void *buf, size_t len, int64_t off) {
  auto *c = static_cast<fcache_ctx *>(ctx);
  // At or behind the end the result is 0, not an error. A negative offset skips both tests and is
  // refused by range_ok.
  if (off >= 0 && (uint64_t)off >= c->head.raw_size) return 0;
  // Cutting the length to the device's end is also what lets range_ok accept a final partial
  // sector.
  if (off >= 0 && (uint64_t)off + len > c->head.raw_size) len = (size_t)(c->head.raw_size - (uint64_t)off);
  if (!range_ok(c, len, off)) return -1;
  const uint32_t bs = c->head.block_size;
  auto *dst = static_cast<uint8_t *>(buf);
  bool can_fill = c->read_fill && !c->read_only && (c->f || c->memory);
  size_t done = 0;
  while (done < len) {
    uint64_t pos = (uint64_t)off + done;
    uint64_t j = pos / bs;
    uint32_t in = (uint32_t)(pos % bs);
    size_t piece = bs - in;
    if (piece > len - done) piece = len - done;
    // Copies come first, since they hold writes that the raw device never received.
    if (c->map[j] != 0) {
      if (c->memory) {
        memcpy(dst + done, reinterpret_cast<uint8_t *>(c->map[j]) + in, piece);
      } else {
        ssize_t n = os_file_pread(c->f, dst + done, piece, c->map[j] + in);
        if (n != (ssize_t)piece) {
          QXI_LOG(LOG2_ERR, "pread offset=%llilen=%d rlen=%d  error: %s\n", (long long)(c->map[j] + in), (int)piece,
                  (int)n, os_errno_last_str());
          ERRP_SET(c->errp, VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS, "cache [%s]: short read of block %llu",
                   c->cache_path, (unsigned long long)j);
          return -1;
        }
      }
    } else {
      // Reads straight into the caller's buffer, and only the piece that was asked for.
      if (!raw_read(c, dst + done, piece, (int64_t)pos)) return -1;
      // The limit is tested before a fill, so the last one may go past it.
      if (can_fill && (c->max_fill == 0 || c->max_fill > c->filled)) {
        // A failed fill does not fail the read: the data came from the raw
        // device and the caller's error record keeps no trace of it.
        errp_t keep = *c->errp;
        // Uses the ordinary write path, so a piece smaller than its block makes it read the rest
        // of the block from the raw device as well.
        int64_t w = libfcache_pwrite(c, dst + done, piece, (int64_t)pos);
        *c->errp = keep;
        // Counts the bytes of the reads that were stored; writes by the caller do not use up the
        // limit.
        if (w == (int64_t)piece) c->filled += piece;
      }
    }
    done += piece;
  }
  return (int64_t)done;
}

int libfcache_fsync(void *ctx) {
  auto *c = static_cast<fcache_ctx *>(ctx);
  // A memory cache, or a read-only one without a file, has nothing to bring to disk.
  if (!c->f) return 0;
  if (!os_file_fsync(c->f)) {
    os_fail(c, __func__, VERR_GENERAL_FAILURE, "fsync [%s] failed [%s]", c->cache_path);
    return -1;
  }
  return 0;
}

int libfcache_close(void *ctx) {
  QXI_LOG(LOG2_DBG, "==>\n");
  // Releases the context, so ctx must not be used again. It also closes the raw device and drops
  // the blocks of a memory cache.
  free_ctx(static_cast<fcache_ctx *>(ctx));
  return 0;
}

// The raw device's size, not that of the cache file; open has made sure that an existing header
// agrees with it.
int64_t libfcache_size(void *ctx) { return (int64_t) static_cast<fcache_ctx *>(ctx)->head.raw_size; }

// For an existing cache this is the sector size it was created with, and range_ok measures
// transfers by it.
int libfcache_sector_size(void *ctx) { return (int)static_cast<fcache_ctx *>(ctx)->head.sector_size; }
