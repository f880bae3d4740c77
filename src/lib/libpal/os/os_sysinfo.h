// Read-only facts about the machine: memory, processors, operating system,
// file systems, disks and network adapters, and a small options table.
// Readers degrade to empty, zero or "unkown" answers instead of failing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/arr.h"

// Root under which /proc, /sys, /etc and /dev/disk are read ("" = the real
// tree); tests point it at a fake tree.
void os_sys_root_set(const char *root);
const char *os_sys_root(void);
// Writes root + path into buf; gives buf.
char *os_sys_path(const char *path, char *buf, size_t size);

// Memory and processors.
struct os_mem_throttle {
    int32_t threshold;    // usage in percent (default 80)
    int32_t check_ms;     // check interval (default 500)
    int32_t log_ms;       // log interval (default 15000)
    uint64_t last_log;    // monotonic ms
    uint64_t last_check;  // monotonic ms
};
uint64_t os_mem_get_total(void);
uint64_t os_mem_get_available(void);
int os_mem_usage_percent(void);
// The sleep the throttle takes at a usage and threshold (0 below the threshold).
int os_mem_throttle_sleep_ms(int usage, int threshold);
void os_mem_check_usage_sleep(os_mem_throttle *t);
const char *os_mem_info_text(void);
int os_cpu_count(void);
// The processor count from the two sysconf answers: online, else configured, else 1.
int os_cpu_count_from(long online, long configured);
const char *os_cpu_info(void);

// Operating system.
int os_get_info(char *buf, size_t size);
const char *os_info_text(void);
const char *os_get_distro(void);
const char *os_get_arch(void);
char *os_get_hostname(char *buf, size_t size);
// Host-name normalisation: empty or "(none)" becomes "none".
char *os_hostname_fix(char *name);
uint64_t os_get_host_id(void);
const char *os_host_id_text(void);
const char *os_machine_fingerprint(const char *text);

// File systems and devices.
struct os_disk_info_t {
    uint32_t reserved;
    uint32_t name_max;      // longest file-name length (255 when not told)
    uint64_t avail_bytes;   // available to unprivileged users
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_type[16];
    char label[256];
};
struct os_statvfs_t {
    uint64_t f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid,
        f_flag, f_namemax;
};
const char *os_fs_type(uint32_t magic);
int os_path_mount_point(const char *path, char *buf);
int os_disk_info(const char *path, os_disk_info_t *info);
int os_statvfs_pl(const char *path, os_statvfs_t *rec);
int os_dev_get_mount(const char *dev, const char *field, char *buf, size_t size);
// The device of the mount-table entry whose directory is the mount point.
int os_dev_of_mount(const char *mount_point, char *buf, size_t size);
int os_dev_get_model(int fd, char *buf, size_t size, const char *path);
int os_dev_get_model_imp(int fd, char *buf, size_t size, const char *path);
char *os_sysfs_block_attr(const char *dev_path, const char *attr);

// The requests the device-model lookup sends; tests replace them, since the
// disks they talk to are rarely present.
struct os_dev_ioctl_seam {
    int (*ata_identify)(int fd, uint8_t out[512]);                     // HDIO_GET_IDENTITY
    int (*sg_version)(int fd, int *version);                            // SG_GET_VERSION_NUM
    int (*scsi_inquiry)(int fd, uint8_t *out, size_t len, int timeout_ms);  // INQUIRY through SG_IO
};
void os_dev_ioctl_seam_set(const os_dev_ioctl_seam *seam);  // NULL restores the real requests
// Parsers of the answers: "model|serial" (or the model) and "vendor-product".
int os_dev_parse_ata_identify(const uint8_t id[512], char *buf, size_t size);
int os_dev_parse_scsi_inquiry(const uint8_t *data, size_t len, char *buf, size_t size);

// Network adapters.
arr_u64_t *os_mac_list(void);
uint64_t os_mac_first(int order);
uint64_t os_mac_min(void);
uint64_t os_mac_max(void);
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t len);
int os_mac_parse(const char *text, uint8_t out[6]);
arr_u64_t *os_mac_get_all2(void);
int os_adapter_get_active_ip(char *buf, size_t size);
int os_adapter_show(void);

// Options table, ended by an entry with a NULL key.
enum { OS_OPT_INT = 22 };
struct os_opt {
    const char *key;
    void *target;  // int* for OS_OPT_INT, else char** (a new copy)
    int type;
    char *value;   // current text (own copy) or NULL
};
int os_opt_kv_get(os_opt *table, const char *text);
int os_opt_apply(os_opt *table);
int os_opt_kv_set2(os_opt *table, const char *key, const char *value);
int os_opt_free(os_opt *table);

struct os_progress {
    uint64_t done;
    uint64_t total;
};
double os_progress_percent(const os_progress *p);
