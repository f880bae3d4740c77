// System information: memory, processors, operating system, file systems,
// network adapters and the options table.
#include "libpal/os/os_sysinfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "libpal/hash/md5.h"
#include "libpal/os/os_file_int.h"
#include "libpal/os/os_file_std.h"

namespace {

// Collects facts about the machine from sysconf, uname, /proc, /sys, the mount table and network
// ioctls, and keeps a small options table. This prefix is shared state: os_sys_path puts it before
// file and directory paths, while sysconf, uname, statfs and the ioctls still ask the running
// system. Disk queries go from a path to its mount point, then to sizes, type, device and label.
// The host id is the first address from os_mac_list and feeds the fingerprint. Several texts are
// cached on first use, so a root set later does not change them.
char g_root[4096];

// Trims blanks at both ends, in place.
char *trim(char *s) {
    while (*s && isspace((unsigned char)*s)) ++s;
    // s has moved past the leading blanks, so the result can point into the middle of the caller's
    // text. An allocated text must be freed through its original pointer.
    size_t n = strlen(s);
    while (n && isspace((unsigned char)s[n - 1])) s[--n] = 0;
    return s;
}

// Reads a whole file below the root. The text belongs to the caller, who releases it with os_free;
// callers treat NULL as "no such information".
char *cat_sys(const char *path) {
    char p[8192];
    return os_cat(os_sys_path(path, p, sizeof(p)));
}

}  // namespace

void os_sys_root_set(const char *root) { str_safecopy(g_root, sizeof(g_root), root ? root : ""); }
const char *os_sys_root(void) { return g_root; }

// Plain joining without a separator: root "/tmp/t" and path "/proc/meminfo" give
// "/tmp/t/proc/meminfo", so the path must start with a slash. A result longer than the buffer is
// cut by snprintf.
char *os_sys_path(const char *path, char *buf, size_t size) {
    snprintf(buf, size, "%s%s", g_root, path);
    return buf;
}

// ---- memory and processors -------------------------------------------------

uint64_t os_mem_get_total(void) {
    long pages = sysconf(_SC_PHYS_PAGES), ps = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when it does not know a value; as an unsigned number that would turn into
    // a huge size.
    if (pages <= 0 || ps <= 0) return 0;
    // Both factors are widened first, since the product can exceed a 32-bit long.
    return (uint64_t)pages * (uint64_t)ps;
}

uint64_t os_mem_get_available(void) {
    char *txt = cat_sys("/proc/meminfo");
    if (!txt) return 0;
    uint64_t kb = 0;
    const char *p = strstr(txt, "MemAvailable:");
    // The match must begin a line, so a longer field name that merely ends in the same text is not
    // taken.
    if (p && (p == txt || p[-1] == '\n')) {
        unsigned long long v = 0;
        if (sscanf(p + strlen("MemAvailable:"), "%llu", &v) == 1) kb = v;
    }
    os_free(txt);
    // The file counts in units of 1024 bytes: a value of 2048 gives 2097152. A missing field gives
    // 0.
    return kb * 1024;
}

int os_mem_usage_percent(void) {
    uint64_t total = os_mem_get_total();
    if (total == 0) return 0;
    // The two figures come from different sources, so the available one is capped at the total.
    // Otherwise the unsigned subtraction below could wrap round. With 8000 in total and 2000
    // available the result is 75.
    uint64_t avail = std::min(os_mem_get_available(), total);
    return (int)((total - avail) * 100 / total);
}

// The pause grows with the square of the excess. At the threshold it is 2 * (0 + 100) = 200 ms, 5
// points above it 2 * (25 + 100) = 250 ms, and from 30 points above it the limit of 2000 ms holds.
int os_mem_throttle_sleep_ms(int usage, int threshold) {
    if (usage < threshold) return 0;
    int64_t d = usage - threshold;
    return (int)std::min<int64_t>(2 * (d * d + 100), 2000);
}

// Meant to be called often from a busy loop: it measures at most once per check interval and
// sleeps in the calling thread when usage is too high. The caller keeps the structure between
// calls, because the time stamps in it carry the intervals.
void os_mem_check_usage_sleep(os_mem_throttle *t) {
    if (!t) return;
    // Values below 1 are replaced by defaults, so a zeroed structure is a valid start.
    if (t->threshold < 1) t->threshold = 80;
    if (t->check_ms < 1) t->check_ms = 500;
    if (t->log_ms < 1) t->log_ms = 15000;
    uint64_t now = os_clock_ms();
    // A last_check of 0 means no check has been made yet, so the first call goes through.
    if (t->last_check && now - t->last_check < (uint64_t)t->check_ms) return;
    // Stamped before the sleep, so the time slept counts towards the next interval. A sleep of 600
    // ms with a 500 ms interval lets the next call measure at once.
    t->last_check = now;
    int usage = os_mem_usage_percent();
    int ms = os_mem_throttle_sleep_ms(usage, t->threshold);
    if (ms == 0) return;
    os_sleep_ms(ms);
    // The clock is read again because the sleep has moved it on; the log interval then runs from
    // the end of the sleep.
    now = os_clock_ms();
    if (!t->last_log || now - t->last_log >= (uint64_t)t->log_ms) {
        LOGD(0, "mem_usage=%d%% sleep %d ms ...", usage, ms);
        t->last_log = now;
    }
}

const char *os_mem_info_text(void) {
    // The returned text lives in this static buffer and is rewritten by each call, so a caller
    // that wants to keep it must copy it.
    static char buf[128];
    char sz[32];
    str_sprintf_s(buf, sizeof(buf), "%s PS=%u", str_fmt_size(os_mem_get_total(), 0, sz, sizeof(sz)),
                  (unsigned)sysconf(_SC_PAGESIZE));
    return buf;
}

// sysconf gives -1 for an unknown count, hence the tests for more than 0. The final 1 means
// callers can size a pool or divide by the result: (-1, 8) gives 8 and (-1, -1) gives 1.
int os_cpu_count_from(long online, long configured) {
    if (online > 0) return (int)online;
    if (configured > 0) return (int)configured;
    return 1;
}

int os_cpu_count(void) {
    // Asked by thread pools that start on several threads at once.
    static const int cached = os_cpu_count_from(sysconf(_SC_NPROCESSORS_ONLN), sysconf(_SC_NPROCESSORS_CONF));
    // The count is taken once per process, so processors brought online later are not seen.
    return cached;
}

const char *os_cpu_info(void) {
    static char buf[256];
    static bool done;
    if (done) return buf;
    char model[200] = "";
    if (char *txt = cat_sys("/proc/cpuinfo")) {
        // strtok_r cuts the text in place and the colon is overwritten with a terminator, so each
        // line splits into name and value without copies. The first "model name" is enough, as the
        // file repeats it for each processor.
        for (char *save = nullptr, *line = strtok_r(txt, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            char *colon = strchr(line, ':');
            if (!colon) continue;
            *colon = 0;
            if (strcmp(trim(line), "model name") == 0) {
                // The model must be copied out before txt is freed, since trim returns a pointer
                // into it.
                str_safecopy(model, sizeof(model), trim(colon + 1));
                break;
            }
        }
        os_free(txt);
    }
    if (model[0])
        snprintf(buf, sizeof(buf), "%s [%u Core]", model, (unsigned)os_cpu_count());
    else
        snprintf(buf, sizeof(buf), "unkown cpu [%u Core]", (unsigned)os_cpu_count());
    // Set only after the text is complete; from then on the same buffer is returned without
    // reading the file again.
    done = true;
    return buf;
}

// ---- operating system ------------------------------------------------------

int os_get_info(char *buf, size_t size) {
    struct utsname u;
    if (uname(&u) != 0) {
        LOGD(LOG2_ERRNO, "uname error: ");
        // With a size of 0 there is no byte to clear.
        if (size) buf[0] = 0;
        return -1;
    }
    // The last argument is empty, so the text ends in a blank; os_info_text trims it off.
    snprintf(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine, "");
    return 0;
}

const char *os_info_text(void) {
    static char buf[256];
    static bool done;
    if (!done) {
        if (os_get_info(buf, sizeof(buf)) == 0) {
            char *t = trim(buf);
            // trim may return a pointer inside buf while callers get buf itself, so the text is
            // shifted to the front. The ranges overlap, which memmove allows and strcpy does not;
            // the + 1 takes the terminator along.
            memmove(buf, t, strlen(t) + 1);
        }
        // Also set after a failure, so an empty text then stays for the life of the process.
        done = true;
    }
    return buf;
}

// Tries two sources in order and falls back to a fixed text, so the result is not empty. Whatever
// the first call finds is kept for later calls.
const char *os_get_distro(void) {
    static char buf[64];
    static bool done;
    if (done) return buf;
    done = true;
    if (char *txt = cat_sys("/etc/lsb-release")) {
        for (char *save = nullptr, *line = strtok_r(txt, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            char *eq = strchr(line, '=');
            if (!eq) continue;
            *eq = 0;
            if (strcmp(trim(line), "DISTRIB_DESCRIPTION") != 0) continue;
            char *v = trim(eq + 1);
            size_t n = strlen(v);
            // Quotes are dropped only as a matching pair, so "Name 1" in quotes becomes Name 1.
            // The length test keeps a single quote character from being taken as both ends.
            if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
                v[n - 1] = 0;
                ++v;
            }
            str_safecopy(buf, sizeof(buf), v);
            break;
        }
        os_free(txt);
        // A file without the key, or with an empty value, leaves buf empty and lets the next
        // source have its turn.
        if (buf[0]) return buf;
    }
    if (char *txt = cat_sys("/etc/redhat-release")) {
        char *line = trim(txt);
        // Trimming came first, so leading empty lines are gone and the cut at the line break keeps
        // the first line that has text.
        line[strcspn(line, "\n")] = 0;
        str_safecopy(buf, sizeof(buf), trim(line));
        os_free(txt);
        if (buf[0]) return buf;
    }
    str_safecopy(buf, sizeof(buf), "unkown linux");
    return buf;
}

// The 32-bit machine names i386 to i686 are folded into "x86"; others such as x86_64 stay as uname
// gives them, cut to 15 characters to fit the buffer.
const char *os_get_arch(void) {
    static char buf[16];
    static bool done;
    if (done) return buf;
    done = true;
    struct utsname u;
    if (uname(&u) != 0) {
        LOGD(LOG2_ERRNO, "uname error: ");
        str_safecopy(buf, sizeof(buf), "unkown");
    } else if (fnmatch("i?86", u.machine, 0) == 0) {
        str_safecopy(buf, sizeof(buf), "x86");
    } else {
        snprintf(buf, sizeof(buf), "%.15s", u.machine);
    }
    return buf;
}

// Works in place, so the buffer needs at least 5 bytes for "none" and its terminator, even when
// the name is empty. os_get_hostname refuses smaller buffers for this reason.
char *os_hostname_fix(char *name) {
    if (!name[0] || strcmp(name, "(none)") == 0) strcpy(name, "none");
    return name;
}

char *os_get_hostname(char *buf, size_t size) {
    if (!buf || size < 5) return buf;
    if (gethostname(buf, size) != 0) buf[0] = 0;
    // gethostname need not terminate a name that it had to cut, so the last byte is set here.
    buf[size - 1] = 0;
    return os_hostname_fix(buf);
}

// Order 0 takes the first usable address by interface name. The id is 0 when there is none, and it
// can change when adapters are added, removed or renamed.
uint64_t os_get_host_id(void) { return os_mac_first(0); }

const char *os_host_id_text(void) {
    static char buf[256];
    snprintf(buf, sizeof(buf), "%llx", (unsigned long long)os_get_host_id());
    return buf;
}

// Hashes the host id, joins the caller's text, a tab and that hash, and hashes the result. The
// same text on the same host id gives the same 32 hex digits, while another text gives an
// unrelated value. NULL counts as an empty text. The result sits in a static buffer that the next
// call overwrites, and it is empty when the joined text cannot be built.
const char *os_machine_fingerprint(const char *text) {
    static char out[64];
    char id_md5[33];
    pl_md5_str(os_host_id_text(), id_md5);
    char *joined = nullptr;
    if (os_asprintf(&joined, "%s\t%s", text ? text : "", id_md5) < 0 || !joined) {
        out[0] = 0;
        return out;
    }
    char md5[33];
    pl_md5_str(joined, md5);
    os_free(joined);
    str_safecopy(out, sizeof(out), md5);
    return out;
}

// ---- file systems ----------------------------------------------------------

namespace {
struct fs_name {
    uint32_t magic;
    const char *name;
};
// Searched from the top by os_fs_type. Several numbers may share a name, as with MINIX or AFS. The
// ext2, ext3 and ext4 file systems share one number, so all three are reported as EXT4.
const fs_name kFsTypes[] = {
    {0x2f, "QNX4"}, {0x187, "AUTOFS"}, {0x137f, "MINIX"}, {0x138f, "MINIX"}, {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"}, {0x2478, "MINIX2"}, {0x3434, "NILFS"}, {0x4d44, "MSDOS"}, {0x4d5a, "MINIX3"},
    {0x517b, "SMB"}, {0x564c, "NCP"}, {0x6969, "NFS"}, {0x72b6, "JFFS2"}, {0x9660, "ISOFS"},
    {0x9fa0, "PROC"}, {0x9fa1, "OPENPROM"}, {0x9fa2, "USBDEVICE"}, {0xadf5, "ADFS"}, {0xadff, "AFFS"},
    {0xef53, "EXT4"}, {0xf15f, "ECRYPTFS"}, {0x27e0eb, "CGROUP"}, {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"}, {0x1021994, "TMPFS"}, {0x1021997, "V9FS"}, {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"}, {0xbad1dea, "FUTEXFS"}, {0x11307854, "MTD"}, {0x13661366, "BALLOON"},
    {0x15013346, "UDF"}, {0x2011bab0, "exfat"}, {0x28cd3d45, "CRAMFS"}, {0x453dcd28, "CRAMFS"},
    {0x2fc12fc1, "ZFS"}, {0x42494e4d, "BINFMTFS"}, {0x43415d53, "SMACK"}, {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"}, {0x5346414f, "AFS"}, {0x6b414653, "AFS"}, {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"}, {0x564f4654, "vfat"}, {0x57ac6e9d, "STACK"}, {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"}, {0x6165676c, "PSTOREFS"}, {0x62646576, "BDEVFS"}, {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"}, {0x64626720, "DEBUGFS"}, {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"}, {0x68191122, "QNX6"}, {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"}, {0x73717368, "SQUASHFS"}, {0x73727279, "BTRFS"},
    {0x9123683e, "BTRFS"}, {0x73757245, "CODA"}, {0x7461636f, "OCFS2"}, {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"}, {0x858458f6, "RAMFS"}, {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"}, {0xcafe4a11, "BPF"}, {0xde5e81e4, "EFIVARFS"}, {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"}, {0xf995e849, "HPFS"},
};

// Falls back to the kernel's own list when /etc/mtab cannot be opened. The caller closes a
// non-NULL result with endmntent.
FILE *open_mount_table(void) {
    char p[8192];
    FILE *f = setmntent(os_sys_path("/etc/mtab", p, sizeof(p)), "r");
    if (!f) f = setmntent(os_sys_path("/proc/mounts", p, sizeof(p)), "r");
    if (!f) LOGE(0, "setmntent failed\n");
    return f;
}
}  // namespace

const char *os_fs_type(uint32_t magic) {
    for (const fs_name &f : kFsTypes)
        if (f.magic == magic) return f.name;
    LOGV(0, "unkown fs_type=0x%x\n", magic);
    return "UNKOWN";
}

// Finds the mount by device number instead of by comparing path prefixes, so links in the path do
// not matter. buf must hold 4096 bytes and is left empty on failure.
int os_path_mount_point(const char *path, char *buf) {
    char parent[4096];
    buf[0] = 0;
    // The path itself need not exist yet, for example a file about to be created; the lookup goes
    // on with the parent found here.
    if (os_path_existing_parent(path, parent, sizeof(parent)) != 0) return -1;
    struct stat st;
    if (stat(parent, &st) != 0) return -1;
    FILE *mt = open_mount_table();
    if (!mt) return -1;
    int rc = -1;
    struct mntent ent;
    char work[8192];
    while (getmntent_r(mt, &ent, work, sizeof(work))) {
        struct stat ms;
        // The first entry on the same device wins, so when a device is mounted in several places
        // the result may be a different directory from the one above the path.
        if (stat(ent.mnt_dir, &ms) == 0 && ms.st_dev == st.st_dev) {
            str_safecopy(buf, 4096, ent.mnt_dir);
            rc = 0;
            break;
        }
    }
    endmntent(mt);
    return rc;
}

// The volume label: the name in /dev/disk/by-label whose link resolves to the
// device mounted at the mount point (no command is run).
static void find_label(const char *mount_point, char *label, size_t size) {
    // Emptied first, so each early return below means "no label" and os_disk_info still succeeds.
    label[0] = 0;
    char dev[4096] = "";
    if (os_dev_of_mount(mount_point, dev, sizeof(dev)) != 0) return;
    struct stat ds;
    // Mounts without a block device, such as tmpfs or network shares, stop here.
    if (stat(dev, &ds) != 0 || !S_ISBLK(ds.st_mode)) return;
    char dir[8192];
    os_sys_path("/dev/disk/by-label", dir, sizeof(dir));
    DIR *d = opendir(dir);
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char p[8192 + 256];
        snprintf(p, sizeof(p), "%s/%s", dir, e->d_name);
        struct stat ls;
        // stat follows the link to the device node. st_rdev is the number of the device that node
        // stands for, whereas st_dev would only tell where the node is stored.
        if (stat(p, &ls) == 0 && S_ISBLK(ls.st_mode) && ls.st_rdev == ds.st_rdev) {
            str_safecopy(label, size, e->d_name);
            break;
        }
    }
    closedir(d);
}

int os_dev_of_mount(const char *mount_point, char *buf, size_t size) {
    FILE *mt = open_mount_table();
    if (!mt) return -1;
    int rc = -1;
    struct mntent ent;
    char work[8192];
    while (getmntent_r(mt, &ent, work, sizeof(work))) {
        // The search goes on after a match, so the last entry wins: a later mount on the same
        // directory covers the earlier one.
        if (strcmp(ent.mnt_dir, mount_point) == 0) {
            str_safecopy(buf, size, ent.mnt_fsname);
            rc = 0;
        }
    }
    endmntent(mt);
    return rc;
}

// Resolves the mount point first and asks statfs about that, so it also answers for a path that
// does not exist yet. The structure is cleared up front and stays zero when the mount point or
// statfs fails; a missing label is no failure.
int os_disk_info(const char *path, os_disk_info_t *info) {
    if (!path || !info) return -1;
    memset(info, 0, sizeof(*info));
    char mp[4096];
    if (os_path_mount_point(path, mp) != 0) return -1;
    struct statfs sf;
    if (statfs(mp, &sf) != 0) return -1;
    // Both factors are widened before multiplying, so large disks do not overflow. f_bavail leaves
    // out the blocks reserved for root, so it can be lower than f_bfree; 1000 blocks of 4096 bytes
    // give 4096000.
    info->avail_bytes = (uint64_t)sf.f_bavail * (uint64_t)sf.f_bsize;
    info->free_bytes = (uint64_t)sf.f_bfree * (uint64_t)sf.f_bsize;
    info->total_bytes = (uint64_t)sf.f_blocks * (uint64_t)sf.f_bsize;
    info->name_max = sf.f_namelen > 0 ? (uint32_t)sf.f_namelen : 255;
    // The cast keeps the low 32 bits, so a number with the top bit set still matches the table
    // where f_type is a signed type.
    str_safecopy(info->fs_type, sizeof(info->fs_type), os_fs_type((uint32_t)sf.f_type));
    find_label(mp, info->label, sizeof(info->label));
    return 0;
}

// Asks about the path as given, so unlike os_disk_info it needs one that exists. The values are
// copied by position: the order of the fields in os_statvfs_t must stay in step with the list
// below. On failure the record is left untouched.
int os_statvfs_pl(const char *path, os_statvfs_t *r) {
    struct statvfs s;
    if (!path || !r || statvfs(path, &s) != 0) return -1;
    *r = {s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
          s.f_ffree, s.f_favail, s.f_fsid,   s.f_flag,  s.f_namemax};
    return 0;
}

int os_dev_get_mount(const char *dev, const char *field, char *buf, size_t size) {
    bool dir = field && strcmp(field, "mnt_dir") == 0;
    bool type = field && strcmp(field, "mnt_type") == 0;
    // Exactly one of the two flags is true past this point, which is why the copy below needs to
    // test only one.
    if (!dev || !buf || (!dir && !type)) return -1;
    FILE *mt = open_mount_table();
    if (!mt) return -1;
    int rc = -1;
    struct mntent ent;
    char work[8192];
    while (getmntent_r(mt, &ent, work, sizeof(work))) {
        // The device name must match the table's text exactly, and the first entry wins when the
        // device is mounted more than once.
        if (strcmp(ent.mnt_fsname, dev) == 0) {
            str_safecopy(buf, size, dir ? ent.mnt_dir : ent.mnt_type);
            rc = 0;
            break;
        }
    }
    endmntent(mt);
    return rc;
}

// ---- network adapters ------------------------------------------------------

uint64_t os_mac_to_u64(const uint8_t *b, size_t len) {
    // Fewer than 6 bytes is no adapter address, and more than 8 would not fit the result.
    if (!b || len < 6 || len > 8) return 0;
    uint64_t v = 0;
    // The first byte ends up highest, so numeric order equals byte order: 00:11:22:33:44:55
    // becomes 0x1122334455.
    for (size_t i = 0; i < len; ++i) v = (v << 8) | b[i];
    return v;
}

int os_mac_parse(const char *text, uint8_t out[6]) {
    unsigned v[6];
    // Each field takes at most two hex digits and all six must be there. Text after the sixth is
    // ignored, which lets the line break at the end of a sysfs file pass.
    if (!text || sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    for (int i = 0; i < 6; ++i) out[i] = (uint8_t)v[i];
    return 0;
}

// Reads the address file of each interface in name order. NULL means the directory could not be
// opened or the list not created; an empty list means no usable address. The caller frees the list
// with arr_u64_free.
arr_u64_t *os_mac_list(void) {
    char dir[8192];
    os_sys_path("/sys/class/net", dir, sizeof(dir));
    DIR *d = opendir(dir);
    if (!d) return nullptr;
    arr_u64_t *list = arr_u64_new(0);
    if (!list) {
        closedir(d);
        return nullptr;
    }
    // Directory order differs between runs; the names give a stable order.
    arr_ptr_t *names = arr_ptr_new(0);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The name is copied because the entry from readdir may be overwritten by the next call.
        if (names) arr_ptr_push(names, os_strdup(e->d_name));
    }
    closedir(d);
    if (names) {
        std::sort(names->items, names->items + names->count,
                  [](void *a, void *b) { return strcmp((char *)a, (char *)b) < 0; });
        for (int i = 0; i < names->count; ++i) {
            char *name = (char *)names->items[i];
            if (!name) continue;
            char p[8192 + 512];
            snprintf(p, sizeof(p), "%s/%s/address", dir, name);
            if (char *txt = os_cat(p)) {
                uint8_t mac[6];
                if (os_mac_parse(txt, mac) == 0) {
                    uint64_t v = os_mac_to_u64(mac, 6);
                    // Drops addresses whose first three bytes are zero, among them the all-zero
                    // one of the loopback interface: 00:00:00:ff:ff:ff is exactly 0xffffff and is
                    // left out.
                    if (v > 0xffffff) arr_u64_push(list, v);
                }
                os_free(txt);
            }
            os_free(name);
        }
        arr_ptr_free(names);
    }
    return list;
}

// Order 0 keeps the interface-name order, while 1 and 2 sort the values first for os_mac_min and
// os_mac_max. A result of 0 always means "none", because the list holds no value that small.
uint64_t os_mac_first(int order) {
    arr_u64_t *l = os_mac_list();
    if (!l) return 0;
    if (order == 1) arr_u64_sort(l, 0);
    if (order == 2) arr_u64_sort(l, 1);
    uint64_t v = l->count > 0 ? l->items[0] : 0;
    arr_u64_free(l);
    return v;
}

uint64_t os_mac_min(void) { return os_mac_first(1); }
uint64_t os_mac_max(void) { return os_mac_first(2); }

// Asks the kernel through a socket instead of reading /sys, so the root prefix has no effect. It
// covers only interfaces that are up and that SIOCGIFCONF reports, which are those with an IPv4
// address. The caller frees the list.
arr_u64_t *os_mac_get_all2(void) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    struct ifreq reqs[16];
    struct ifconf ifc = {};
    // On input this is the room in bytes, on return the bytes filled, from which the number of
    // entries is worked out. At most 16 entries fit.
    ifc.ifc_len = sizeof(reqs);
    ifc.ifc_req = reqs;
    if (ioctl(s, SIOCGIFCONF, &ifc) != 0) {
        LOGV(LOG2_ERRNO, "ioctl: SIOCGIFCONF error: ");
        close(s);
        return nullptr;
    }
    arr_u64_t *list = arr_u64_new(0);
    int n = ifc.ifc_len / (int)sizeof(struct ifreq);
    LOGV(0, "interface num is intrface=%d\n", n);
    for (int i = n - 1; list && i >= 0; --i) {
        // A copy is used because each request below writes its answer into the same union, over
        // the previous one; only the name stays valid throughout.
        struct ifreq r = reqs[i];
        LOGV(0, "net device %s\n", r.ifr_name);
        if (ioctl(s, SIOCGIFFLAGS, &r) != 0) {
            LOGV(LOG2_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", r.ifr_name);
            continue;
        }
        if (!(r.ifr_flags & IFF_UP)) {
            LOGV(0, "interface status is DOWN\n");
            continue;
        }
        LOGV(0, "interface status is UP\n");
        // The address is only logged, so a failure here does not keep the hardware address out of
        // the list.
        if (ioctl(s, SIOCGIFADDR, &r) != 0) {
            LOGV(LOG2_ERRNO, "ioctl %s SIOCGIFADDR error: ", r.ifr_name);
        } else {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &((struct sockaddr_in *)&r.ifr_addr)->sin_addr, ip, sizeof(ip));
            LOGV(0, "ip=%s\n", ip);
        }
        if (ioctl(s, SIOCGIFHWADDR, &r) != 0) {
            LOGV(LOG2_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", r.ifr_name);
            continue;
        }
        const uint8_t *m = (const uint8_t *)r.ifr_hwaddr.sa_data;
        LOGV(0, "%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        uint64_t v = os_mac_to_u64(m, 6);
        if (v > 0xffffff) arr_u64_push(list, v);
    }
    close(s);
    return list;
}

static bool numeric_addr_ok(const char *txt) {
    char a[INET6_ADDRSTRLEN + 1];
    str_safecopy(a, sizeof(a), txt);
    // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1". The cut is made
    // in the local copy and the caller's text keeps its zone.
    a[strcspn(a, "%")] = 0;  // drop an IPv6 zone
    unsigned char tmp[16];
    return inet_pton(AF_INET, a, tmp) == 1 || inet_pton(AF_INET6, a, tmp) == 1;
}

// Takes the first IPv4 or IPv6 address in the order of getifaddrs that passes the tests below.
// When none does, the result is -1 and buf is left untouched.
int os_adapter_get_active_ip(char *buf, size_t size) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int rc = -1;
    for (struct ifaddrs *i = list; i && rc != 0; i = i->ifa_next) {
        // An interface without an address still has an entry, with a NULL pointer here.
        if (!i->ifa_addr) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        char host[NI_MAXHOST];
        // getnameinfo needs the structure size that belongs to the family.
        socklen_t len = fam == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        int e = getnameinfo(i->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        if (e != 0) {
            LOGE(0, "getnameinfo() failed: %s\n", gai_strerror(e));
            continue;
        }
        if (strcmp(host, "127.0.0.1") == 0 || !numeric_addr_ok(host)) continue;
        str_safecopy(buf, size, host);
        rc = 0;
    }
    freeifaddrs(list);
    return rc;
}

// Prints one line for each entry, so an interface with several addresses appears several times.
// Link-level entries get no address line, and an address that cannot be turned into text is logged
// and passed over.
int os_adapter_show(void) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        int fam = i->ifa_addr->sa_family;
        const char *fn = fam == AF_PACKET ? "AF_PACKET" : fam == AF_INET ? "AF_INET" : fam == AF_INET6 ? "AF_INET6" : "???";
        printf("%-8s %s (%d)\n", i->ifa_name, fn, fam);
        if (fam == AF_INET || fam == AF_INET6) {
            char host[NI_MAXHOST];
            socklen_t len = fam == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            int e = getnameinfo(i->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
            if (e != 0) {
                LOGE(0, "getnameinfo() failed: %s\n", gai_strerror(e));
                continue;
            }
            printf("\t\taddress: <%s>\n", host);
        }
    }
    freeifaddrs(list);
    return 0;
}

// ---- options table ---------------------------------------------------------

static os_opt *opt_find(os_opt *t, const char *key) {
    // The entry with a NULL key ends the table; without it the search would run past the end. Case
    // is ignored, and the first of two equal keys wins.
    for (; t && t->key; ++t)
        if (strcasecmp(t->key, key) == 0) return t;
    return nullptr;
}

// Writes a text into the variable behind an option. Numbers are read in base 10 up to the first
// other character: "12ab" gives 12 and "abc" gives 0.
static void opt_store(os_opt *e, const char *value) {
    if (!e->target) return;
    if (e->type == OS_OPT_INT) {
        *(int *)e->target = (int)strtol(value, nullptr, 10);
    } else {
        char **dst = (char **)e->target;
        // The old text is released, so a string target must start as NULL or as a text from the
        // os_ allocator, not as a literal. The new value must not point into that old text.
        os_free(*dst);
        *dst = os_strdup(value);
    }
}

// Only records the text in the entry; the target variable changes when os_opt_apply runs. The word
// "list" prints the keys and ends the process with status 0.
int os_opt_kv_get(os_opt *table, const char *text) {
    if (!table || !text) return -1;
    if (strcmp(text, "list") == 0) {
        printf("support the following key settings\n");
        for (os_opt *t = table; t->key; ++t) printf("%s\n", t->key);
        // Flushed so the list reaches the terminal or pipe before the process ends.
        fflush(stdout);
        exit(0);
    }
    char key[256], val[256];
    if (str_get_key_and_val(text, "=", key, sizeof(key), val, sizeof(val)) != 0) {
        LOGE(0, "%s syntax error Example: k=v\n", text);
        return -1;
    }
    os_opt *e = opt_find(table, key);
    if (!e) {
        LOGE(0, "unsupported key [%s]\n", key);
        return -1;
    }
    // The copy is made before the old value is freed, so a failed allocation leaves the earlier
    // setting in place. When a key is given twice, the last one counts.
    char *copy = os_strdup(val);
    if (!copy) return -1;
    os_free(e->value);
    e->value = copy;
    return 0;
}

// Passes the recorded texts on to their targets. Entries without a text are skipped, so the
// defaults in their variables stay.
int os_opt_apply(os_opt *table) {
    for (os_opt *t = table; t && t->key; ++t)
        if (t->value) opt_store(t, t->value);
    return 0;
}

// Writes straight to the target and leaves the recorded text alone, so a later os_opt_apply puts a
// recorded value back over this one.
int os_opt_kv_set2(os_opt *table, const char *key, const char *value) {
    os_opt *e = key ? opt_find(table, key) : nullptr;
    if (!e || !value) {
        LOGD(0, "unsupported key=[%s] val=[%s]\n", key ? key : "", value ? value : "");
        return -1;
    }
    opt_store(e, value);
    return 0;
}

// Releases the recorded texts only; strings stored in the targets stay with their owners. The
// pointers are reset, so a second call or a later os_opt_apply finds nothing to do.
int os_opt_free(os_opt *table) {
    for (os_opt *t = table; t && t->key; ++t) {
        os_free(t->value);
        t->value = nullptr;
    }
    return 0;
}

double os_progress_percent(const os_progress *p) {
    if (!p || p->total == 0) return 0;
    // Capped so that a count running past the total shows 100 and not more. 1 of 4 gives 25, and a
    // total of 0 gives 0 instead of a division by zero.
    uint64_t done = std::min(p->done, p->total);
    return (double)done / (double)p->total * 100.0;
}
