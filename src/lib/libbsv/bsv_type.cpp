// bsv record types.
#include "libbsv/bsv_type.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"

namespace {

// Defines the layouts of the log, kernel-log and session records, and packs and unpacks the two
// log kinds. Packing writes the numbers at fixed little-endian offsets and puts six NUL-ended
// strings behind them, while unpacking finds each field by name through a descriptor made from the
// texts below. The two sides share no layout code, so a changed text needs the same change in the
// packing offsets and head sizes. The identity tables turn program names into ids, and id texts
// back into names.
const char kLogDesc[] = "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
// cpu_num, irql and level lie at 20, 22 and 23, so the strings start at 24 (BSV_KLOG_HEAD),
// against 21 in the plain log record.
const char kKlogDesc[] =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
// The numbers add up to 34 bytes, the BSV_NET_SESSION_HEAD that the packet code writes by hand.
const char kSessionDesc[] =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

// Not const, because the tables are sorted in place. Their row counts are written out as 11, 5 and
// 7 at each use, so a new row means changing those too.
pl_idname g_apps[] = {{1, "qxsd"}, {2, "qxbd"},     {3, "qxdk"}, {4, "qxdk-gui"}, {5, "qxdk-mnt"}, {6, "qxdk-setup"},
                      {7, "qxue"}, {8, "qxai"},     {9, "qxvl"}, {10, "qxpplug"}, {11, "qxdd"}};
pl_idname g_oses[] = {{1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"}};
pl_idname g_arches[] = {{1, "x86"},      {2, "x64"},          {10, "arm64"},        {12, "armv4tl"},
                        {20, "mips"},    {24, "loongarch32"}, {25, "loongarch64"}};
std::once_flag g_sort_once;

void sort_tables() {
  std::call_once(g_sort_once, [] {
    pl_idname_sort(g_apps, 11);
    pl_idname_sort(g_oses, 5);
    pl_idname_sort(g_arches, 7);
  });
}

void put_le(unsigned char *p, uint64_t v, int size) {
  for (int i = 0; i < size; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// Six strings into room bytes; a string that does not fit is cut, and every
// string after it still gets its NUL, so the record stays readable.
int put_strings(unsigned char *p, int room, const char *const *s, int n) {
  int used = 0;
  for (int i = 0; i < n; i++) {
    const char *t = s[i] ? s[i] : "";
    int left = room - used - (n - 1 - i);  // keep a NUL for each later string
    int l = (int)strnlen(t, (size_t)(left > 0 ? left : 0));
    // Room 10 with "abc", "defghijk" and "x" stores "abc", "defg" and "", using exactly 10 bytes.
    // A negative l means room is smaller than the number of strings.
    if (l >= left) l = left - 1;
    if (l < 0) return -1;
    memcpy(p + used, t, (size_t)l);
    p[used + l] = 0;
    used += l + 1;
  }
  return used;
}

// Time, thread id and thread name are taken here, so this has to run on the thread that logs the
// message.
int pack(unsigned char *o, bool klog, int level, const char *tag, const char *file, int line, const char *func,
         const char *msg) {
  if (!o) return -1;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  put_le(o, (uint64_t)ts.tv_sec, 8);
  put_le(o + 8, (uint64_t)(ts.tv_nsec / 1000), 4);
  put_le(o + 12, (uint64_t)getpid(), 4);
  put_le(o + 16, (uint64_t)os_gettid(), 4);
  int head = BSV_LOG_HEAD;
  if (klog) {
    // Kernel-log records made here carry the constants 1 for cpu_num and 2 for irql.
    put_le(o + 20, 1, 2);
    o[22] = 2;
    o[23] = (unsigned char)level;
    head = BSV_KLOG_HEAD;
  } else {
    o[20] = (unsigned char)level;
  }
  char name[128], lt[16];
  os_thread_name_get(name, sizeof name);
  snprintf(lt, sizeof lt, "%d", line);
  // Same order as the names in the descriptor texts. The message is last, so it is cut first when
  // an earlier string has used up the room.
  const char *s[6] = {tag, name, file, lt, func, msg};
  int n = put_strings(o + head, BSV_LOG_MAX - head, s, 6);
  return n < 0 ? -1 : head + n;
}

// The type decides whether cpu_num and irql are read, so a desc passed in must describe that same
// type.
int unpack(const void *rec, int len, const bsv_value *desc, int type, bsv_log_fields *out) {
  if (!rec || !out) return -1;
  bsv_value *own = nullptr;
  if (!desc) desc = own = bsv_type_open_value(type);
  if (!desc) return -1;
  memset(out, 0, sizeof *out);
  int r = 0;
  bsv_field_val v;
  // A failure sticks: once r is -1, this and str yield 0 or NULL for each later field, and the
  // function returns -1.
  auto num = [&](const char *n) -> uint64_t {
    if (bsv_value_get_by_name(desc, rec, len, n, &v) < 0) r = -1;
    return r < 0 ? 0 : v.num;
  };
  auto str = [&](const char *n) -> const char * {
    if (bsv_value_get_by_name(desc, rec, len, n, &v) < 0 || !v.str) r = -1;
    return r < 0 ? nullptr : v.str;
  };
  out->sec = num("sec");
  out->usec = (uint32_t)num("usec");
  out->pid = (uint32_t)num("pid");
  out->tid = (uint32_t)num("tid");
  if (type == BSV_TYPE_KLOG) {
    out->cpu_num = (uint16_t)num("cpu_num");
    out->irql = (uint8_t)num("irql");
  }
  out->level = (uint8_t)num("level");
  out->tag = str("tag");
  out->tid_name = str("tid_name");
  out->file = str("file");
  out->line = str("line");
  out->func = str("func");
  out->msg = str("msg");
  // Frees only a descriptor opened here. The strings in out point into rec, so they last as long
  // as the record does.
  bsv_value_exit(own);
  return r;
}

const char *by_text(const char *id_text, const pl_idname *t, int n) {
  sort_tables();
  // A NULL or non-numeric text is looked up as id 0.
  return pl_id2name_sorted(id_text ? atoi(id_text) : 0, t, n);
}

}  // namespace

const char *bsv_type_get_desc(int type) {
  switch (type) {
    // Both byte orders share one text; the difference is carried by the swap argument in
    // bsv_type_open_value.
    case BSV_TYPE_LOG:
    case BSV_TYPE_LOG_BE: return kLogDesc;
    case BSV_TYPE_KLOG: return kKlogDesc;
    case BSV_TYPE_SESSION:
    case BSV_TYPE_SESSION_BE: return kSessionDesc;
    default: return nullptr;
  }
}

bsv_value *bsv_type_open_value(int type) {
  const char *d = bsv_type_get_desc(type);
  // The descriptor keeps a pointer to its text, which is fine here because the texts are static.
  return d ? bsv_value_init(d, bsv_type_get_os_endian(type)) : nullptr;
}

int bsv_type_get_os_endian(int type) { return type == BSV_TYPE_LOG_BE || type == BSV_TYPE_SESSION_BE; }

int bsv_log_pack(void *out, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg) {
  return pack(static_cast<unsigned char *>(out), false, level, tag, file, line, func, msg);
}
int bsv_klog_pack(void *out, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg) {
  return pack(static_cast<unsigned char *>(out), true, level, tag, file, line, func, msg);
}
int bsv_log_unpack(const void *rec, int len, const bsv_value *desc, bsv_log_fields *out) {
  return unpack(rec, len, desc, BSV_TYPE_LOG, out);
}
int bsv_klog_unpack(const void *rec, int len, const bsv_value *desc, bsv_log_fields *out) {
  return unpack(rec, len, desc, BSV_TYPE_KLOG, out);
}

int bsv_app_id(const char *name) {
  if (!name || !name[0]) return 0;
  int id = pl_name2id(name, g_apps, 11);
  // A failed lookup becomes 0, since the id is sent as an unsigned 16-bit field.
  return id < 0 ? 0 : id;
}
const char *bsv_app_name(const char *id_text) { return by_text(id_text, g_apps, 11); }
const char *bsv_os_name(const char *id_text) { return by_text(id_text, g_oses, 5); }
const char *bsv_arch_name(const char *id_text) { return by_text(id_text, g_arches, 7); }
