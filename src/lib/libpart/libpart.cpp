// The list of partitions of a device, and the block layer's vol_idx window.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpart/part_priv.h"

// Gives 0 only when all len bytes arrive; a short read counts as a failure, with its own error
// text. As -2 ends the whole scan in libpart_get, readers compare a link with c->size first when a
// bad link should only mean a damaged table.
int part_read(part_ctx *c, void *buf, uint32_t len, uint64_t off) {
  int64_t n = bd_pread_buf(c->dev, buf, len, (int64_t)off);
  if (n < 0) return -2;
  if (n != (int64_t)len) {
    PART_LOG(LOG2_ERR, "read len %d!=%d error\n", (int)n, (int)len);
    bd_set_err(c->dev, VERR_END_OF_FILE, "short read of %u bytes at %llu", len, (unsigned long long)off);
    return -2;
  }
  return 0;
}

// Tests and records in one step: the first call for a block gives false, the next one true. A
// reader has to clear c->seen before its walk, or blocks noted by an earlier reader would look
// like loops.
bool part_seen(part_ctx *c, uint64_t block) {
  for (uint64_t b : c->seen)
    if (b == block) return true;
  c->seen.push_back(block);
  return false;
}

// start and n are in device sectors. The order of calls becomes the vol_idx order, and no range is
// checked here; libpart_get_vol does that when a partition is chosen.
void part_add(part_ctx *c, uint64_t start, uint64_t n, const char *name) {
  libpart_entry e{};
  e.start_sector = start;
  e.nsectors = n;
  str_safecopy2(e.name, sizeof(e.name), name ? name : "");
  c->entries.push_back(e);
}

// The kind is the index, so the names must stay in the order of the LIBPART_ constants.
const char *libpart_kind_name(int kind) {
  static const char *const names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
  return (kind >= 0 && kind <= 5) ? names[kind] : "UNKOWN";
}

// Frees the entries and their array but not the list struct, which belongs to the caller. The
// count must cover only filled slots.
void libpart_free(libpart_list *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) os_free(list->entries[i]);
  os_free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

// On 0 the caller owns the entries and releases them with libpart_free; on -1 or -2 there is
// nothing to free. The list is overwritten without being freed, so a used one must be released
// first. errtext may be null, else it needs room for 4096 bytes.
int libpart_get(const char *path, libpart_list *list, char *errtext) {
  memset(list, 0, sizeof(*list));
  bd_dev *dev = bd_open(path, 0x8001, errtext);
  if (!dev) {
    char safe[8192];
    url_safe_fmt(path, safe);
    PART_LOG(LOG2_DBG, "open [%s] error: %s\n", safe, errtext ? errtext : "");
    return -1;
  }
  bd_info info;
  if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) {
    if (errtext) str_safecopy2(errtext, 4096, bd_errstr(dev));
    bd_close(dev);
    return -1;
  }
  part_ctx c{dev, (uint32_t)info.sector_size, (uint64_t)info.size, {}, LIBPART_VOLUME, UINT64_MAX, 0, {}, {}};
  if (c.size < c.sector_bytes) {
    PART_LOG(LOG2_DBG, "size=%llu sector_bytes=%u\n", (unsigned long long)c.size, c.sector_bytes);
    if (errtext) str_safecopy2(errtext, 4096, "invalid image file size");
    bd_close(dev);
    return -1;
  }
  // A device of this type skips the readers and gets the single whole-device entry below.
  if (dev->drv->type != BD_TYPE_KMEM) {
    struct {
      int (*fn)(part_ctx *);
      int kind;
      const char *name;
    } readers[] = {{dvh_get_parts, LIBPART_DVH, "dvh_get_parts failed"},
                   {amiga_get_parts, LIBPART_AMIGA, "amiga_get_parts failed"},
                   {apple_get_parts, LIBPART_APPLE, "apple_get_parts failed"},
                   {dos_get_parts, LIBPART_VOLUME, "dos_get_parts failed"}};
    // The first reader that leaves entries wins, whatever it returned short of -2 or -3. The kind
    // is preset for each one, and the last reader replaces it with MBR or GPT itself.
    for (const auto &r : readers) {
      c.kind = r.kind;
      int ret = r.fn(&c);
      // A read error ends the scan, since trying on could present an unreadable disk as one
      // without partitions.
      if (ret == -2) {
        PART_LOG(LOG2_DBG, "%s\n", r.name);
        if (errtext) {
          const char *why = bd_errstr(dev);
          str_sprintf_s2(errtext, 4096, "reading the partition table failed: %s",
                         why && why[0] ? why : "read error");
        }
        bd_close(dev);
        return -2;
      }
      if (ret == -3) {
        PART_LOG(LOG2_WARN, "%s\n", c.why.c_str());
        if (errtext) str_safecopy2(errtext, 4096, c.why.c_str());
        bd_close(dev);
        return -1;
      }
      if (!c.entries.empty()) break;
    }
  }
  // A successful list thus has at least one entry. A partial last sector is dropped: 1000000 bytes
  // at 512 give 1953 sectors.
  if (c.entries.empty()) {
    c.kind = LIBPART_VOLUME;
    part_add(&c, 0, c.size / c.sector_bytes, "disk or volume");
  }
  list->entries = static_cast<libpart_entry **>(os_zalloc(sizeof(libpart_entry *) * c.entries.size()));
  if (!list->entries) {
    if (errtext) str_safecopy2(errtext, 4096, "no memory for the partition list");
    bd_close(dev);
    return -1;
  }
  for (const auto &e : c.entries) {
    auto *p = static_cast<libpart_entry *>(os_malloc(sizeof(libpart_entry)));
    if (!p) {
      if (errtext) str_safecopy2(errtext, 4096, "no memory for the partition list");
      // The count grows only after a copy is stored, so this frees exactly the copies made so far.
      libpart_free(list);
      bd_close(dev);
      return -1;
    }
    *p = e;
    list->entries[list->count++] = p;
  }
  list->size = c.size;
  list->sector_bytes = c.sector_bytes;
  list->kind = c.kind;
  list->kind_name = libpart_kind_name(c.kind);
  str_safecopy2(list->info, sizeof(list->info), info.info);
  bd_close(dev);
  return 0;
}

// Turns a partition number, counted from 1, into a byte window. win is written only on success,
// and every failure gives -1, including the -2 of libpart_get.
int libpart_get_vol(const char *path, int vol_idx, libpart_window *win, char *errtext) {
  libpart_list list;
  if (libpart_get(path, &list, errtext) < 0) return -1;
  if (vol_idx < 1 || vol_idx > list.count) {
    if (errtext) str_sprintf_s2(errtext, 4096, "vol_idx=%d valid values: 1-%d", vol_idx, list.count);
    libpart_free(&list);
    return -1;
  }
  const libpart_entry *e = list.entries[vol_idx - 1];
  // A partition that runs past the disk's end would be copied short or cut
  // without a word: the table or the image is damaged.
  uint64_t disk_sectors = list.size / list.sector_bytes;
  // Subtracting avoids a sum that could wrap. On a 1000-sector disk, start 900 with 200 sectors
  // fails because 200 > 100. Passing also bounds the byte products below by the disk size.
  if (e->start_sector > disk_sectors || e->nsectors > disk_sectors - e->start_sector) {
    if (errtext)
      str_sprintf_s2(errtext, 4096,
                     "vol_idx=%d: the partition (sectors %llu-%llu of %u bytes) ends at byte %llu, past the end of "
                     "the disk (%llu bytes): the partition table or the image is damaged or cut",
                     vol_idx, (unsigned long long)e->start_sector,
                     (unsigned long long)(e->start_sector + e->nsectors - 1), list.sector_bytes,
                     (unsigned long long)((e->start_sector + e->nsectors) * list.sector_bytes),
                     (unsigned long long)list.size);
    libpart_free(&list);
    return -1;
  }
  win->start = (int64_t)(e->start_sector * list.sector_bytes);
  win->size = (int64_t)(e->nsectors * list.sector_bytes);
  libpart_free(&list);
  return 0;
}

// Adapts libpart_get_vol to the block layer's callback form. The text buffer has the 4096 bytes
// that libpart_get assumes, and starts empty so that a failure without a message gets the default
// one.
static int part_reader(const char *url, int vol_idx, int64_t *start, int64_t *size, errp_t *errp) {
  char text[4096] = "";
  libpart_window w{};
  if (libpart_get_vol(url, vol_idx, &w, text) < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", text[0] ? text : "no partition table");
    return -1;
  }
  *start = w.start;
  *size = w.size;
  return 0;
}

// Until this has run, the block layer does not have this reader for vol_idx.
void libpart_register(void) { bd_set_part_reader(part_reader); }
