// System and device information, against the machine and a fake /proc, /sys tree.
#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::LogCapture;
using qxtest::TmpDir;

// Checks the system and device readers in two ways. Some results are compared with shell tools,
// whose output this helper returns, newline included, or as an empty string if the command cannot
// start. Others come from a made-up /proc and /sys tree, which FakeRoot puts in place for the
// length of one test. The parsers for device answers and options work on buffers and tables built
// in the test, so they need no hardware.
std::string run(const char *cmd) {
    FILE *p = popen(cmd, "r");
    if (!p) return "";
    std::string s;
    char b[256];
    while (fgets(b, sizeof(b), p)) s += b;
    pclose(p);
    return s;
}

// Creates the parent directories first, so a test can name a deep path such as
// /sys/class/net/eth0/address directly.
void put(const std::string &path, const std::string &text) {
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Redirects the readers' root for as long as it lives. The destructor body runs before dir is
// destroyed, so the root never points to a directory that is already gone. Paths given to file
// must start with a slash.
struct FakeRoot {
    TmpDir dir;
    FakeRoot() { os_sys_root_set(dir.path().c_str()); }
    ~FakeRoot() { os_sys_root_set(""); }
    void file(const std::string &p, const std::string &text) { put(dir.path() + p, text); }
};

TEST(SysInfo, ProcessorsAndMemoryMatchTheMachine) {
    // nproc honours the affinity mask; the online count is getconf's.
    EXPECT_EQ(os_cpu_count(), atoi(run("getconf _NPROCESSORS_ONLN").c_str()));
    // An affinity mask can make nproc smaller than the online count, hence "at least" and not
    // "equal".
    EXPECT_GE(os_cpu_count(), atoi(run("nproc").c_str()));
    // The first count wins if it is positive, then the second, and 1 is the floor, so callers can
    // divide by the result.
    EXPECT_EQ(os_cpu_count_from(0, 0), 1);
    EXPECT_EQ(os_cpu_count_from(-1, 6), 6);
    EXPECT_EQ(os_cpu_count_from(4, 8), 4);

    unsigned long long kb = strtoull(run("awk '/^MemAvailable:/{print $2}' /proc/meminfo").c_str(), nullptr, 10);
    uint64_t avail = os_mem_get_available();
    // Available memory moves between the two readings, so a difference of up to 256 MiB is
    // accepted. The kB figure is multiplied by 1024 to get bytes.
    EXPECT_NEAR((double)avail, (double)kb * 1024, 256.0 * 1024 * 1024);
    unsigned long long total_kb = strtoull(run("awk '/^MemTotal:/{print $2}' /proc/meminfo").c_str(), nullptr, 10);
    EXPECT_NEAR((double)os_mem_get_total(), (double)total_kb * 1024, 64.0 * 1024 * 1024);
    int pct = os_mem_usage_percent();
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);
    EXPECT_NE(strstr(os_cpu_info(), " Core]"), nullptr);
    EXPECT_NE(strstr(os_mem_info_text(), " PS="), nullptr);
}

TEST(SysInfo, FakeProcTree) {
    FakeRoot r;
    r.file("/proc/meminfo", "MemTotal: 100 kB\nMemFree: 1 kB\nMemAvailable:   2048 kB\n");
    EXPECT_EQ(os_mem_get_available(), 2048u * 1024);
    r.file("/proc/meminfo", "MemTotal: 100 kB\n");
    // Without a MemAvailable line the answer is 0; MemTotal is not used in its place.
    EXPECT_EQ(os_mem_get_available(), 0u);
    r.file("/sys/class/net/eth0/address", "00:16:3e:aa:bb:cc\n");
    r.file("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    r.file("/sys/class/net/wlan0/address", "02:00:00:00:00:01\n");
    arr_u64_t *l = os_mac_list();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 2);  // the all-zero address is skipped
    arr_u64_free(l);
    // The six bytes are read as one number, highest byte first, so 00:16:3e:aa:bb:cc becomes
    // 0x00163eaabbcc.
    EXPECT_EQ(os_get_host_id(), 0x00163eaabbccull);  // first by name
    EXPECT_EQ(os_mac_min(), 0x00163eaabbccull);
    EXPECT_EQ(os_mac_max(), 0x020000000001ull);
    // The text drops leading zeros: 00163eaabbcc is shown as 163eaabbcc.
    EXPECT_STREQ(os_host_id_text(), "163eaabbcc");
    // Rebuilds the fingerprint in the shell: the MD5 of the host id text is appended to "disk" and
    // a tab, and the MD5 of that is the result. The command ends its output with a newline, so one
    // is added on the other side.
    std::string want = run("printf 'disk\\t%s' $(printf 163eaabbcc | md5sum | cut -c1-32) | md5sum | cut -c1-32");
    EXPECT_EQ(os_machine_fingerprint("disk") + std::string("\n"), want);
}

TEST(SysInfo, ThrottleSleeps) {
    // The values fit 200 ms plus twice the square of the excess: 95 against 80 gives 200 + 2 * 225
    // = 650. An excess of 50 would give 5200 but comes out as 2000, and below the threshold there
    // is no sleep.
    struct {
        int usage, threshold, ms;
    } cases[] = {{95, 80, 650}, {100, 80, 1000}, {79, 80, 0}, {80, 80, 200}, {100, 50, 2000}};
    for (auto &c : cases) EXPECT_EQ(os_mem_throttle_sleep_ms(c.usage, c.threshold), c.ms) << c.usage;
}

TEST(SysInfo, NamesAndTexts) {
    char b[256];
    EXPECT_EQ(os_get_info(b, sizeof(b)), 0);
    EXPECT_EQ(strncmp(b, "Linux ", 6), 0);
    EXPECT_EQ(strncmp(os_info_text(), "Linux", 5), 0);
    EXPECT_EQ(os_info_text()[strlen(os_info_text()) - 1] != ' ', true);
    char h[128];
    EXPECT_STRNE(os_get_hostname(h, sizeof(h)), "");
    char none[16] = "(none)";
    EXPECT_STREQ(os_hostname_fix(none), "none");
    char empty[16] = "";
    EXPECT_STREQ(os_hostname_fix(empty), "none");
    // Only as many characters as the library's own name has are compared, which also leaves out
    // the newline from uname.
    EXPECT_STREQ(os_get_arch(), run("uname -m").substr(0, strlen(os_get_arch())).c_str());
    EXPECT_STRNE(os_get_distro(), "");
}

TEST(SysInfo, FileSystems) {
    LogCapture cap;
    EXPECT_STREQ(os_fs_type(0xef53), "EXT4");
    EXPECT_STREQ(os_fs_type(0x01021994), "TMPFS");
    EXPECT_STREQ(os_fs_type(0x2011bab0), "exfat");
    // An unlisted number still gives a printable name and is logged in hex, so callers never get
    // NULL. The spelling is part of the expected text.
    EXPECT_STREQ(os_fs_type(0x12345), "UNKOWN");
    EXPECT_EQ(cap.count("unkown fs_type=0x12345"), 1);

    char mp[4096];
    // The path need not exist; an absolute mount point is still found for it.
    EXPECT_EQ(os_path_mount_point("/tmp/does/not/exist", mp), 0);
    EXPECT_EQ(mp[0], '/');
    os_disk_info_t di;
    ASSERT_EQ(os_disk_info("/tmp", &di), 0);
    EXPECT_GT(di.total_bytes, 0u);
    EXPECT_LE(di.free_bytes, di.total_bytes);
    EXPECT_GT(di.name_max, 0u);
    EXPECT_STRNE(di.fs_type, "");

    os_statvfs_t sv;
    EXPECT_EQ(os_statvfs_pl("/tmp", &sv), 0);
    EXPECT_GT(sv.f_blocks, 0u);
    char buf[256];
    EXPECT_EQ(os_dev_get_mount("proc", "mnt_type", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "proc");
    // The column name selects the mount field; this one is not offered, so the call fails instead
    // of returning other text.
    EXPECT_EQ(os_dev_get_mount("proc", "mnt_opts", buf, sizeof(buf)), -1);
}

// Canned answers: model and serial are space-padded ASCII at fixed offsets.
TEST(DevModel, ParsesIdentifyAndInquiry) {
    uint8_t id[512] = {};
    memcpy(id + 20, "  WD-WCC4N1234567   ", 20);
    memcpy(id + 54, "WDC WD10EZEX-08WN4A0                    ", 40);
    char b[128];
    ASSERT_EQ(os_dev_parse_ata_identify(id, b, sizeof(b)), 0);
    EXPECT_STREQ(b, "WDC WD10EZEX-08WN4A0");  // serial holds '-': dropped
    // Eight spaces and twelve characters fill the 20-byte field. Taking 19 bytes loses the final
    // 4, and trimming leaves S3Z9NB0K123.
    memcpy(id + 20, "        S3Z9NB0K1234", 20);
    ASSERT_EQ(os_dev_parse_ata_identify(id, b, sizeof(b)), 0);
    EXPECT_STREQ(b, "WDC WD10EZEX-08WN4A0|S3Z9NB0K123");  // first 19 bytes
    uint8_t blank[512] = {};
    // An answer of zero bytes has no model text, which counts as a failure.
    EXPECT_EQ(os_dev_parse_ata_identify(blank, b, sizeof(b)), -1);

    uint8_t inq[96] = {};
    // Vendor takes 8 bytes at offset 8 and product 16 bytes at offset 16. Both are trimmed and
    // joined with '-'; the revision at 32 stays out of the text.
    memcpy(inq + 8, "ATA     ", 8);
    memcpy(inq + 16, "Samsung SSD 860 ", 16);
    memcpy(inq + 32, "4B6Q", 4);
    ASSERT_EQ(os_dev_parse_scsi_inquiry(inq, sizeof(inq), b, sizeof(b)), 0);
    EXPECT_STREQ(b, "ATA-Samsung SSD 860");
    // Twenty bytes end inside the product field, so the answer is refused as too short.
    EXPECT_EQ(os_dev_parse_scsi_inquiry(inq, 20, b, sizeof(b)), -1);
}

// Device answers are outside input: random bytes give bounded texts.
TEST(DevModel, RandomAnswers) {
    // A fixed seed makes a failing round repeatable.
    srand(777);
    for (int i = 0; i < 2000; ++i) {
        uint8_t buf[512];
        // Three bytes in four are printable, codes 32 to 126, so the parsers get past their first
        // checks; the rest may be any value.
        for (uint8_t &c : buf) c = (uint8_t)(rand() % 4 ? ' ' + rand() % 95 : rand() % 256);
        char out[64];
        os_dev_parse_ata_identify(buf, out, sizeof(out));
        // The parser's result is ignored, so out must hold a terminated text even when parsing
        // fails.
        EXPECT_LT(strlen(out), sizeof(out));
        os_dev_parse_scsi_inquiry(buf, (size_t)(rand() % 100), out, sizeof(out));
        EXPECT_LT(strlen(out), sizeof(out));
    }
    LogCapture cap;
    for (int i = 0; i < 500; ++i) {
        char txt[64];
        int n = rand() % 63;
        for (int k = 0; k < n; ++k) txt[k] = "rw,.-readonlydirectsyncvss"[rand() % 26];
        txt[n] = 0;
        // The mask lists the flag bits that may come out; no mix of letters may set any other.
        EXPECT_EQ(os_sflag2pf(txt) & ~0x10845u, 0u) << txt;
    }
}

TEST(DevModel, MemoryPathsAndNonDevices) {
    char b[128] = "x";
    EXPECT_EQ(os_dev_get_model(-1, b, sizeof(b), "/dev/ram"), 0);
    EXPECT_STREQ(b, "PhysicalMemory");
    // A plain descriptor asks nothing and finds nothing.
    EXPECT_EQ(os_dev_get_model_imp(0, b, sizeof(b), "/dev/stdin"), 0);
    // The buffer still held "PhysicalMemory", so the empty text shows that it was cleared and not
    // just left alone.
    EXPECT_STREQ(b, "");
}

TEST(DevModel, SysfsAttributeByName) {
    FakeRoot r;
    r.file("/sys/block/sdq/device/model", "  Virtual Disk   \nsecond line\n");
    char *m = os_sysfs_block_attr("/dev/sdq", "model");
    ASSERT_NE(m, nullptr);
    // Only the first line is used, with the spaces trimmed at both ends.
    EXPECT_STREQ(m, "Virtual Disk");
    os_free(m);
    EXPECT_EQ(os_sysfs_block_attr("/dev/sdq", "vendor"), nullptr);
}

TEST(Options, TableFromTexts) {
    int timeout = 5;
    char *name = nullptr;
    // The rows hold a key, the variable to fill, its type and the text waiting to be applied. The
    // row with a null key ends the table.
    os_opt table[] = {
        {"timeout", &timeout, OS_OPT_INT, nullptr},
        {"name", &name, 1, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    LogCapture cap;
    EXPECT_EQ(os_opt_kv_get(table, "timeout"), -1);
    EXPECT_EQ(cap.count("timeout syntax error Example: k=v"), 1);
    // Keys match without regard to case. The text is only kept in the table for now: timeout stays
    // 5 until os_opt_apply converts it to 30.
    EXPECT_EQ(os_opt_kv_get(table, "TimeOut=30"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "name=disk"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "other=1"), -1);
    EXPECT_EQ(cap.count("unsupported key [other]"), 1);
    EXPECT_EQ(timeout, 5);
    EXPECT_EQ(os_opt_apply(table), 0);
    EXPECT_EQ(timeout, 30);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "disk");
    // Unlike os_opt_kv_get, this form changes the variable at once, with no separate apply step.
    EXPECT_EQ(os_opt_kv_set2(table, "NAME", "other"), 0);
    EXPECT_STREQ(name, "other");
    EXPECT_EQ(os_opt_kv_set2(table, "zzz", "1"), -1);
    // The string in name belongs to the caller, while os_opt_free clears the texts that the table
    // itself holds.
    os_free(name);
    EXPECT_EQ(os_opt_free(table), 0);
    EXPECT_EQ(table[0].value, nullptr);

    os_progress p{5, 10};
    EXPECT_DOUBLE_EQ(os_progress_percent(&p), 50.0);
    // Progress beyond the total is held at 100, and a total of zero gives 0 instead of a division
    // by zero.
    p = {20, 10};
    EXPECT_DOUBLE_EQ(os_progress_percent(&p), 100.0);
    p = {1, 0};
    EXPECT_DOUBLE_EQ(os_progress_percent(&p), 0.0);
}

TEST(Network, AdaptersAndMacs) {
    uint8_t mac[6];
    ASSERT_EQ(os_mac_parse("00:16:3e:01:02:03", mac), 0);
    EXPECT_EQ(os_mac_to_u64(mac, 6), 0x00163e010203ull);
    // Anything other than six bytes gives 0, which is not taken for an address.
    EXPECT_EQ(os_mac_to_u64(mac, 5), 0u);
    EXPECT_EQ(os_mac_parse("zz", mac), -1);
    char ip[64];
    // A machine may have no active adapter, so finding none is accepted; an address that is found
    // must not be loopback.
    if (os_adapter_get_active_ip(ip, sizeof(ip)) == 0) {
        EXPECT_STRNE(ip, "127.0.0.1");
    }
    arr_u64_t *l = os_mac_get_all2();
    if (l) arr_u64_free(l);
}

}  // namespace
