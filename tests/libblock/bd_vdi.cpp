// The "vdi" driver through the block layer: a qemu-img image reads as its
// source; only read-only opens are taken; control codes and edges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/libpal.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qxtest::run_capture;

// The command's output is thrown away, so a caller learns only whether the status that run_capture
// stored was zero.
bool sh(const std::string &cmd) {
    int st = 0;
    run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

class BdVdi : public ::testing::Test {
  protected:
    qxtest::TmpDir dir;
    Bytes src;
    std::string img;
    // Builds a source with three regions: 2 MiB of pattern, 1 MiB of zeros and a patterned tail of
    // 70000 bytes. The comparisons below thus cover data, a long run of zeros and data again after
    // it.
    void SetUp() override {
        pl_init();
        bd_init();
        src = qxtest::pattern(2 << 20, 8);
        src.resize(3 << 20, 0);
        Bytes t = qxtest::pattern(70000, 9);
        src.insert(src.end(), t.begin(), t.end());
        // Rounds the length up to whole sectors: 3215728 bytes become 6281 * 512 = 3215872, so 144
        // zero bytes follow the tail. The size check and the reads at the end count on this padded
        // length.
        src.resize((src.size() + 511) / 512 * 512, 0);
        std::ofstream(dir.file("src.raw"), std::ios::binary)
            .write(reinterpret_cast<const char *>(src.data()), static_cast<std::streamsize>(src.size()));
        // The upper-case extension makes the driver check below cover names in either case; the
        // format itself comes from the -O option.
        img = dir.file("disk.VDI");
        // A fatal failure here keeps the test body from running, so no test goes on without its
        // image.
        ASSERT_TRUE(sh("qemu-img convert -f raw -O vdi " + dir.file("src.raw") + " " + img));
    }
};

TEST_F(BdVdi, ReadsAsTheSourceThroughTheLayer) {
    errp_t e{};
    bd_dev *d = bd_open2s(img.c_str(), 0x8081, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_STREQ(bd_drv_name_of(d), "vdi");
    EXPECT_EQ(bd_get_size(d), static_cast<int64_t>(src.size()));
    Bytes got, buf(1 << 20);
    for (int64_t off = 0;;) {
        // 333333 is 651 sectors plus 21 bytes, so after a full first read the next one starts
        // inside a sector. Zero bytes is the only normal way out of the loop.
        int64_t n = bd_pread(d, buf.data(), 333333, off);
        ASSERT_GE(n, 0) << bd_errstr(d);
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        off += n;
    }
    EXPECT_TRUE(got == src);
    // 64 KiB from 512 bytes before the end: 512 bytes.
    int64_t end = static_cast<int64_t>(src.size());
    EXPECT_EQ(bd_pread(d, buf.data(), 65536, end - 512), 512);
    EXPECT_EQ(0, memcmp(buf.data(), src.data() + end - 512, 512));
    // A read exactly at the end gives 0 and not an error, which the loop above needs in order to
    // stop.
    EXPECT_EQ(bd_pread(d, buf.data(), 65536, end), 0);
    // Reads through the layer's own position.
    ASSERT_EQ(bd_seek(d, 4096), 0);
    ASSERT_EQ(bd_read(d, buf.data(), 4096), 4096);
    EXPECT_EQ(0, memcmp(buf.data(), src.data() + 4096, 4096));

    bd_info info;
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_STREQ(info.bd_type, "vdi");
    EXPECT_EQ(info.type, 6);
    EXPECT_EQ(info.offset, 8192);
    // Starts at -1, so the 0 expected below can only come from the call having stored it.
    int32_t cap = -1;
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_CAP, &cap, sizeof(cap)), 0);
    EXPECT_EQ(cap, 0);
    EXPECT_LT(bd_sync(d), 0);
    EXPECT_EQ(bd_get_errno(d), VERR_NOT_SUPPORTED);
    EXPECT_LT(bd_truncate(d, 0), 0);
    EXPECT_LT(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_LT(bd_pwrite(d, buf.data(), 512, 0), 0);
    EXPECT_EQ(bd_get_errno(d), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_errstr(d), "Not supported.");
    bd_close(d);
}

TEST_F(BdVdi, OnlyReadOnlyOpensBeforeTheFileIsTouched) {
    // Each of these flag sets must be refused. The exact message, with the flags in hex (0x8005
    // gives "oflag=0x8005 ..."), shows that the refusal came from the flags and not from the
    // absent file.
    for (uint32_t fl : {0x802cu, 0x8005u, 0x8003u, 0x8002u}) {
        errp_t e{};
        std::string missing = dir.file("missing.vdi");
        EXPECT_EQ(bd_open2s(missing.c_str(), fl, nullptr, &e), nullptr);
        char want[64];
        snprintf(want, sizeof(want), "oflag=0x%x Only read-only open files are supported", fl);
        EXPECT_STREQ(errp_str(&e), want);
        // A refused open must not leave a new file behind, even where the flags might ask for one.
        EXPECT_EQ(access(missing.c_str(), F_OK), -1);
    }
    // A wrong signature is -147.
    Bytes junk(4096, 0x5a);
    std::ofstream(dir.file("junk.vdi"), std::ios::binary).write(reinterpret_cast<const char *>(junk.data()), 4096);
    errp_t e{};
    EXPECT_EQ(bd_open2s(dir.file("junk.vdi").c_str(), 0x8081, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_FILE_HEAD) << errp_str(&e);
}

}  // namespace
