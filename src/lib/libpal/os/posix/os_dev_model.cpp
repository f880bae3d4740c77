// Device model texts for block devices: ATA identify, SCSI inquiry, sysfs,
// MTD partitions and the kernel command line, first hit wins.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "libpal/os/os_file_int.h"
#include "libpal/os/os_file_std.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// Finds a model text for a block device by asking a chain of sources in turn and stopping at the
// first that gives one. The ioctl requests go through a replaceable table of functions, g_seam,
// while the parsers work on plain byte buffers and need no device. The later sources ignore the
// descriptor and start from the device path, reading sysfs and proc files through os_sys_path and
// os_cat. The text goes into the caller's buffer, which stays empty when no source answers.
int real_ata_identify(int fd, uint8_t out[512]) { return ioctl(fd, HDIO_GET_IDENTITY, out); }

int real_sg_version(int fd, int *version) { return ioctl(fd, SG_GET_VERSION_NUM, version); }

// Sends a six-byte INQUIRY command through SG_IO. The allocation length is a single byte of the
// command, so len must not exceed 255.
int real_scsi_inquiry(int fd, uint8_t *out, size_t len, int timeout_ms) {
    unsigned char cmd[6] = {0x12, 0, 0, 0, (unsigned char)len, 0};
    unsigned char sense[32];
    sg_io_hdr_t io = {};
    io.interface_id = 'S';
    io.cmd_len = sizeof(cmd);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxfer_len = (unsigned)len;
    io.dxferp = out;
    io.cmdp = cmd;
    io.sbp = sense;
    io.timeout = (unsigned)timeout_ms;
    if (ioctl(fd, SG_IO, &io) != 0) return -1;
    // A successful ioctl says just that the request was carried out; the device's own verdict is
    // in info. EIO gives the caller an errno for that case.
    if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
        errno = EIO;
        return -1;
    }
    return 0;
}

const os_dev_ioctl_seam kRealSeam = {real_ata_identify, real_sg_version, real_scsi_inquiry};
// Shared by the whole process and read at each request, without a lock.
const os_dev_ioctl_seam *g_seam = &kRealSeam;

// Copies a fixed-width field, trimmed of blanks and NULs at both ends.
void field(const uint8_t *src, size_t n, char *out, size_t size) {
    size_t a = 0, b = n;
    while (a < b && (src[a] == ' ' || src[a] == 0)) ++a;
    while (b > a && (src[b - 1] == ' ' || src[b - 1] == 0)) --b;
    // One byte is kept for the terminator, so size must be at least 1. Eight bytes "ACME    " give
    // k = 4 and the text "ACME".
    size_t k = b - a < size - 1 ? b - a : size - 1;
    memcpy(out, src + a, k);
    out[k] = 0;
    for (size_t i = 0; i < k; ++i)
        if (!isprint((unsigned char)out[i])) out[i] = ' ';
}

bool all_alnum(const char *s) {
    // An empty serial counts as unusable, so the model is then printed without a separator.
    if (!*s) return false;
    for (; *s; ++s)
        if (!isalnum((unsigned char)*s)) return false;
    return true;
}

char *trim(char *s) {
    while (*s && isspace((unsigned char)*s)) ++s;
    size_t n = strlen(s);
    while (n && isspace((unsigned char)s[n - 1])) s[--n] = 0;
    return s;
}

// First line of a sysfs attribute file, at most 255 bytes, trimmed.
char *read_attr(const char *path) {
    char *txt = os_cat(path);
    if (!txt) return nullptr;
    txt[strcspn(txt, "\n")] = 0;
    if (strlen(txt) > 255) txt[255] = 0;
    char *t = trim(txt);
    // The text moves to the start of the block because trim may return a pointer inside it, and
    // the caller must be able to pass the result to os_free. The ranges can overlap, hence
    // memmove.
    memmove(txt, t, strlen(t) + 1);
    return txt;
}

int mtd_model(const char *dev_path, char *buf, size_t size) {
    const char *p = strstr(dev_path, "mtdblock");
    if (!p) return -1;
    char name[64];
    // The colon is part of the first column in /proc/mtd, so "/dev/mtdblock1" becomes "mtd1:" and
    // cannot match the line of "mtd10:".
    snprintf(name, sizeof(name), "mtd%s:", p + strlen("mtdblock"));
    LOGV(0, "/dev/mtd dev_name=[%s]\n", name);
    char path[8192];
    char *txt = os_cat(os_sys_path("/proc/mtd", path, sizeof(path)));
    if (!txt) {
        LOGV(0, "open /proc/mtd failed\n");
        return -1;
    }
    int rc = -1;
    // Setting rc to 0 ends the loop at the first matching line. A line such as mtd1: 00080000
    // 00020000 "boot" yields boot.
    for (char *save = nullptr, *line = strtok_r(txt, "\n", &save); line && rc; line = strtok_r(nullptr, "\n", &save)) {
        char f[4][256] = {};
        // The name field is quoted and may hold blanks: take it whole.
        if (sscanf(line, "%255s %255s %255s %255[^\n]", f[0], f[1], f[2], f[3]) != 4) continue;
        if (strcmp(f[0], name) != 0) continue;
        char *v = f[3];
        char *w = v;
        for (char *r = v; *r; ++r)
            if (*r != '"') *w++ = *r;
        *w = 0;
        str_safecopy(buf, size, trim(v));
        rc = 0;
    }
    os_free(txt);
    return rc;
}

int cmdline_model(const char *dev_path, char *buf, size_t size) {
    const char *p = strstr(dev_path, "/mmcblk1p");
    size_t skip = strlen("/mmcblk1p");
    if (!p) {
        p = strstr(dev_path, "/bml");
        skip = strlen("/bml");
    }
    if (!p || !isdigit((unsigned char)p[skip])) return -1;
    // Partition numbers start at 1 and list items at 0: "/dev/mmcblk1p2" gives idx 1, and with
    // mtdparts=x:1M(boot),2M(root) the result is root. A partition number of 0 is refused below.
    int idx = atoi(p + skip) - 1;
    LOGV(0, "/proc/cmdline idx=[%d]\n", idx);
    if (idx < 0) return -1;
    char path[8192];
    char *txt = os_cat(os_sys_path("/proc/cmdline", path, sizeof(path)));
    if (!txt) {
        LOGV(0, "open /proc/cmdline failed\n");
        return -1;
    }
    LOGV(0, "/proc/cmdline 1==>\n");
    int rc = -1;
    if (char *m = strstr(txt, "mtdparts=")) {
        // The list ends at the first blank; without this cut, commas in later kernel arguments
        // would count as further partitions.
        m[strcspn(m, " \t\n")] = 0;
        int i = 0;
        for (char *save = nullptr, *item = strtok_r(m, ",", &save); item; item = strtok_r(nullptr, ",", &save), ++i) {
            if (i != idx) continue;
            // The name is what stands between the parentheses, so the size, and the prefix that
            // the first item still carries, need no parsing.
            char *o = strchr(item, '(');
            char *c = o ? strchr(o, ')') : nullptr;
            if (o && c) {
                *c = 0;
                str_safecopy(buf, size, o + 1);
                rc = 0;
            }
            break;
        }
    }
    os_free(txt);
    return rc;
}

}  // namespace

// The table is kept by pointer and must outlive its use; null brings back the real ioctls.
void os_dev_ioctl_seam_set(const os_dev_ioctl_seam *seam) { g_seam = seam ? seam : &kRealSeam; }

int os_dev_parse_ata_identify(const uint8_t id[512], char *buf, size_t size) {
    char model[41], serial[20];
    // The model is 40 bytes from offset 54 and the serial 19 bytes from offset 20. Model "DISK A"
    // with serial "X1" gives "DISK A|X1", while serial "X-1" is dropped and leaves "DISK A".
    field(id + 54, 40, model, sizeof(model));
    field(id + 20, 19, serial, sizeof(serial));
    if (!model[0]) {
        buf[0] = 0;
        return -1;
    }
    if (all_alnum(serial))
        snprintf(buf, size, "%s|%s", model, serial);
    else
        snprintf(buf, size, "%s", model);
    return 0;
}

int os_dev_parse_scsi_inquiry(const uint8_t *d, size_t len, char *buf, size_t size) {
    // The revision field ends at byte 36, so a shorter reply cannot be parsed. buf must hold at
    // least one byte, because failure empties it.
    if (!d || len < 36) {
        buf[0] = 0;
        return -1;
    }
    char vendor[9], product[17], rev[5];
    field(d + 8, 8, vendor, sizeof(vendor));
    field(d + 16, 16, product, sizeof(product));
    field(d + 32, 4, rev, sizeof(rev));
    LOGV(0, "1: %s\n", vendor);
    LOGV(0, "2: %s\n", product);
    LOGV(0, "3: %s\n", rev);
    // One of the two names is enough: a blank vendor with product "DISK" gives "-DISK".
    if (!vendor[0] && !product[0]) {
        buf[0] = 0;
        return -1;
    }
    snprintf(buf, size, "%s-%s", vendor, product);
    return 0;
}

// The device's sysfs directory comes from its device number, so partitions
// and renamed nodes resolve too; the attribute lives in the device's own
// "device" directory or, for a partition, in its parent's.
char *os_sysfs_block_attr(const char *dev_path, const char *attr) {
    if (!dev_path || !attr) return nullptr;
    char p[8192], q[8192];
    struct stat st;
    if (stat(dev_path, &st) == 0 && S_ISBLK(st.st_mode)) {
        snprintf(q, sizeof(q), "/sys/dev/block/%u:%u/device/%s", major(st.st_rdev), minor(st.st_rdev), attr);
        if (char *v = read_attr(os_sys_path(q, p, sizeof(p)))) return v;
        // The number entry is a symbolic link, so ".." leads to the parent of the real directory,
        // which for a partition is the whole disk.
        snprintf(q, sizeof(q), "/sys/dev/block/%u:%u/../device/%s", major(st.st_rdev), minor(st.st_rdev), attr);
        if (char *v = read_attr(os_sys_path(q, p, sizeof(p)))) return v;
    }
    // Falls back to the last path component when the node is missing, is no block device or has no
    // attribute under its number.
    const char *base = strrchr(dev_path, '/');
    base = base ? base + 1 : dev_path;
    snprintf(q, sizeof(q), "/sys/block/%s/device/%s", base, attr);
    return read_attr(os_sys_path(q, p, sizeof(p)));
}

// Each path returns 0, so callers learn of a miss from an empty buf, not from the result.
int os_dev_get_model_imp(int fd, char *buf, size_t size, const char *path) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!path) path = "";
    LOGV(0, "fd=%d name=%s\n", fd, path);
    // Identity requests go to real block devices only.
    struct stat st;
    // This also ends the search for the path-based sources, so a valid path does not help without
    // an open block device.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;

    char txt[256];
    {
        alignas(8) uint8_t id[512] = {};
        int r = g_seam->ata_identify(fd, id);
        LOGV(0, "HDIO_GET_IDENTITY ret=%d [%s]\n", r, r == 0 ? "ok" : strerror(errno));
        if (r == 0 && os_dev_parse_ata_identify(id, txt, sizeof(txt)) == 0) {
            LOGV(0, "tmp1=%s\n", txt);
            str_safecopy(buf, size, txt);
            return 0;
        }
    }
    {
        int ver = 0;
        int r = g_seam->sg_version(fd, &ver);
        LOGV(0, "SG_GET_VERSION_NUM ret=%d [%s]\n", r, r == 0 ? "ok" : strerror(errno));
        // Versions from 30000 up understand the sg_io_hdr request that the inquiry uses. The
        // inquiry may wait up to 20000 milliseconds.
        if (r == 0 && ver >= 30000) {
            uint8_t inq[96] = {};
            if (g_seam->scsi_inquiry(fd, inq, sizeof(inq), 20000) == 0 &&
                os_dev_parse_scsi_inquiry(inq, sizeof(inq), txt, sizeof(txt)) == 0) {
                str_safecopy(buf, size, txt);
                return 0;
            }
        }
    }
    LOGV(0, "read_device_sysfs_file ==>\n");
    {
        char *vendor = os_sysfs_block_attr(path, "vendor");
        char *model = os_sysfs_block_attr(path, "model");
        char *rev = os_sysfs_block_attr(path, "rev");
        // An attribute file that exists but is blank counts as a miss and lets the search go on.
        bool hit = model && model[0];
        if (hit) str_safecopy(buf, size, model);
        os_free(vendor);
        os_free(model);
        os_free(rev);
        if (hit) return 0;
    }
    LOGV(0, "/proc/mtd ==>\n");
    if (mtd_model(path, buf, size) == 0) return 0;
    LOGV(0, "/proc/cmdline ==>\n");
    if (cmdline_model(path, buf, size) == 0) return 0;
    buf[0] = 0;
    return 0;
}

int os_dev_get_model(int fd, char *buf, size_t size, const char *path) {
    if (!buf || size == 0) return 0;
    // These names are answered before fd is looked at, so it need not be valid for them.
    if (path && (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 || strcmp(path, "/dev/ram") == 0)) {
        str_safecopy(buf, size, "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, buf, size, path);
}
