// Block devices through the file driver: a disk of 4096-byte logical sectors
// (a loop device set up so) is addressed in its own sectors unless the name
// gives another sector size, and its partition table is read in them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/libpal.h"
#include "support/skip.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

namespace {

// A loop device on a file, detached at the end; empty when the kernel or the
// user may not have one.
class LoopDev {
  public:
    LoopDev(const std::string &file, int sector_size) {
        int st = 0;
        std::string out = qxtest::run_capture(
            "losetup --find --show --sector-size " + std::to_string(sector_size) + " " + file + " 2>&1", &st);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        if (st == 0 && out.rfind("/dev/", 0) == 0)
            dev_ = out;
        else
            why_ = out;
    }
    ~LoopDev() {
        if (!dev_.empty()) qxtest::run_capture("losetup -d " + dev_ + " 2>&1");
    }
    const std::string &dev() const { return dev_; }
    const std::string &why() const { return why_; }

  private:
    std::string dev_, why_;
};

TEST(BdFileDisk, FourKDiskUsesItsLogicalSectorSize) {
    pl_init();
    bd_init();
    if (geteuid() != 0) QX_SKIP() << "loop devices need root";
    qxtest::TmpDir dir;
    std::vector<uint8_t> data = qxtest::pattern(1 << 20, 11);
    std::string img = dir.file("disk.img");
    {
        FILE *f = fopen(img.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    LoopDev loop(img, 4096);
    if (loop.dev().empty()) QX_SKIP() << "no loop device could be set up (" << loop.why() << ")";

    struct {
        std::string query;
        int sector_size;
        size_t at;  // where sector_off=1 starts
    } cases[] = {
        {"?sector_off=1", 4096, 4096},
        {"?sector_size=512&sector_off=1", 512, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        errp_t e{};
        bd_dev *d = bd_open2s((loop.dev() + c.query).c_str(), 0x8001, nullptr, &e);
        ASSERT_NE(d, nullptr) << errp_str(&e);
        bd_info info;
        ASSERT_EQ(bd_get_info(d, &info), 0);
        EXPECT_EQ(info.sector_size, c.sector_size);
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), 4096) << bd_errstr(d);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + c.at, buf.size()));
        bd_close(d);
    }

    // A GPT that sgdisk writes on that disk counts in 4096-byte sectors.
    if (!qxtest::have_tool("sgdisk") && access("/usr/sbin/sgdisk", X_OK) != 0) QX_SKIP() << "sgdisk not installed";
    int st = 0;
    std::string out = qxtest::run_capture("/usr/sbin/sgdisk -o -n 1:64:+256K -n 2:0:+256K " + loop.dev() + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::vector<uint8_t> disk(data.size());
    {
        FILE *f = fopen(img.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fread(disk.data(), 1, disk.size(), f), disk.size());
        fclose(f);
    }
    errp_t e{};
    bd_dev *d = bd_open2s((loop.dev() + "?vol_idx=2").c_str(), 0x8001, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_EQ(bd_get_size(d), 256 * 1024);
    std::vector<uint8_t> buf(256 * 1024);
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), static_cast<int64_t>(buf.size())) << bd_errstr(d);
    EXPECT_EQ(0, memcmp(buf.data(), disk.data() + 128 * 4096, buf.size()));
    bd_close(d);
}

}  // namespace
