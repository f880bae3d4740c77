// The qxz driver through the block layer: opening by name, the pack control
// codes, plain and compressed transport, device information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/libpal.h"
#include "support/tmp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Generates bytes, writes them as a qxz image one block at a time, finishes and closes it, then
// reopens it and compares. These flags select reading, creating and resuming. Pack parameters,
// when given, go in before the first write. The compressed path sets readz and writez on two open
// devices and copies packed records from one to the other.
constexpr uint32_t kIn = 0x8081, kOut = 0x802c, kResume = 0x801c;

using qxtest::TmpDir;

// Runs of 3000 bytes alternate: bytes 0 to 2999 repeat every 7, bytes 3000 to 5999 are random, so
// a 65536-byte block holds both compressible and incompressible data. A fixed seed gives the same
// bytes on each run.
Bytes mixed(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (i / 3000) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 7);
    return v;
}

class BdQxz : public ::testing::Test {
  protected:
    TmpDir d;
    void SetUp() override {
        pl_init();
        bd_init();
    }
    bd_dev *open(const std::string &name, uint32_t fl, errp_t *e) {
        bd_dev *dev = bd_open2s(name.c_str(), fl, nullptr, e);
        EXPECT_NE(dev, nullptr) << name << ": " << errp_str(e);
        return dev;
    }
    // Writes src through the layer, one block per write, then finishes.
    void write_image(const std::string &img, const Bytes &src, uint32_t bl, bool set_pack, uint32_t ss = 512) {
        errp_t e{};
        bd_dev *o = open(img, kOut, &e);
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(bd_drv_name_of(o), "qxz");
        bd_pack_param p{};
        ASSERT_EQ(bd_get_pack_param(o, &p), 0);
        EXPECT_EQ(p.new_file, 1u);
        EXPECT_EQ(p.pack_type, 1u);
        if (set_pack) {
            p.sector_size = ss;
            p.block_len = bl;
            ASSERT_EQ(bd_set_pack_param(o, &p), 0) << bd_errstr(o);
        }
        // For 5 * 65536 + 333 bytes this makes five full writes and a last one of 333. A failed
        // assertion leaves only this helper, so the caller goes on to its own checks.
        for (size_t off = 0; off < src.size(); off += bl) {
            size_t n = std::min<size_t>(bl, src.size() - off);
            ASSERT_EQ(bd_pwrite(o, src.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n))
                << bd_errstr(o);
        }
        ASSERT_EQ(bd_ioctl(o, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(o);
        EXPECT_EQ(bd_close(o), 0);
    }
    Bytes read_back(const std::string &img) {
        errp_t e{};
        bd_dev *i = open(img, kIn, &e);
        if (!i)
            return {};
        int64_t size = bd_get_size(i);
        Bytes out(static_cast<size_t>(size));
        // Advances by what was really read, and stops on 0 or an error so that a bad image cannot
        // loop endlessly; the expectation has by then failed the test.
        for (int64_t off = 0; off < size;) {
            int64_t n = bd_pread(i, out.data() + off, 1 << 20, off);
            EXPECT_GT(n, 0) << bd_errstr(i);
            if (n <= 0)
                break;
            off += n;
        }
        bd_close(i);
        return out;
    }
};

TEST_F(BdQxz, WriteReadAndDeviceInfo) {
    std::string img = d.file("a.qxz");
    Bytes src = mixed(5 * 65536 + 333, 1);
    write_image(img, src, 65536, true, 4096);
    EXPECT_EQ(access((img + "_off").c_str(), F_OK), -1);
    EXPECT_EQ(read_back(img), src);

    errp_t e{};
    bd_dev *i = open(img, kIn | 0x40, &e);  // "direct" is dropped for qxz files
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->sector_size, 4096);  // the image's sector size reaches the device
    bd_info info{};
    ASSERT_EQ(bd_get_info(i, &info), 0);
    EXPECT_STREQ(info.bd_type, "qxz");
    EXPECT_EQ(info.size, static_cast<int64_t>(src.size()));
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);  // its last block is short
    EXPECT_EQ(bd_get_pack_cap(i), 1);
    uint8_t b[100];
    // Crosses the block boundary at 65536: 36 bytes come from the first block and 64 from the
    // second.
    ASSERT_EQ(bd_pread(i, b, 100, 65500), 100);
    EXPECT_EQ(memcmp(b, src.data() + 65500, 100), 0);
    ASSERT_EQ(bd_seek(i, 10), 0);
    // Offset -1 means the current position, which the seek set to 10.
    ASSERT_EQ(bd_pread(i, b, 5, -1), 5);
    EXPECT_EQ(memcmp(b, src.data() + 10, 5), 0);
    EXPECT_EQ(bd_ioctl(i, BLOCK_GET_PATH + 100, nullptr, 0), -1);
    EXPECT_STREQ(bd_errstr(i), "Not supported.");
    bd_close(i);
}

// disable_pack_transport: nobody sends code 14; the first write sets the
// block length.
TEST_F(BdQxz, WithoutPackParameters) {
    std::string img = d.file("b.qxz");
    Bytes src = mixed(4 * 32768, 2);
    write_image(img, src, 32768, false);
    EXPECT_EQ(read_back(img), src);
    errp_t e{};
    bd_dev *i = open(img, kIn, &e);
    bd_info info{};
    ASSERT_EQ(bd_get_info(i, &info), 0);
    // Four full blocks and no short one, so the image can still grow, unlike the one with the
    // 333-byte ending above.
    EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
    bd_pack_param p{};
    ASSERT_EQ(bd_get_pack_param(i, &p), 0);
    EXPECT_EQ(p.block_len, 32768u);
    EXPECT_EQ(p.new_file, 0u);
    bd_close(i);
}

// Code 14 on an image that holds data changes nothing.
TEST_F(BdQxz, SetPackOnExistingImageFails) {
    std::string img = d.file("c.qxz");
    Bytes src = mixed(2 * 4096, 3);
    write_image(img, src, 4096, true);
    errp_t e{};
    bd_dev *o = open(img, kResume, &e);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(bd_get_size(o), static_cast<int64_t>(src.size()));
    bd_pack_param p{0, 0, 512, 8192};
    // The image already holds data, so new parameters are refused; the writes that follow show
    // that the device stays usable after the refusal.
    EXPECT_EQ(bd_set_pack_param(o, &p), -1);
    EXPECT_EQ(bd_get_pack_cap(o), 1);
    bd_pack_param bad{0, 9, 512, 4096};
    EXPECT_EQ(bd_set_pack_param(o, &bad), -1);
    // Continue at the end, as a resumed copy does.
    Bytes more = mixed(4096, 4);
    ASSERT_EQ(bd_seek(o, static_cast<int64_t>(src.size())), 0);
    ASSERT_EQ(bd_pwrite(o, more.data(), more.size(), -1), 4096) << bd_errstr(o);
    // The append moved the end to 8192 + 4096 = 12288, so offset 0 is not the tail. The read back
    // at the end confirms that the refused write changed nothing.
    EXPECT_EQ(bd_pwrite(o, more.data(), more.size(), 0), -1);
    EXPECT_STREQ(bd_errstr(o), "Only supports tail write data");
    ASSERT_EQ(bd_ioctl(o, BLOCK_FINISH, nullptr, 0), 0);
    bd_close(o);
    src.insert(src.end(), more.begin(), more.end());
    EXPECT_EQ(read_back(img), src);
}

// qxz to qxz with compressed transport: records move without being unpacked.
TEST_F(BdQxz, CompressedTransport) {
    std::string a = d.file("a.qxz"), b = d.file("b.qxz");
    const uint32_t bl = 65536;
    Bytes src = mixed(9 * bl + 17, 5);
    write_image(a, src, bl, true);
    errp_t ei{}, eo{};
    bd_dev *in = open(a, kIn, &ei);
    bd_dev *out = open(b, kOut, &eo);
    ASSERT_TRUE(in && out);
    bd_pack_param pi{}, po{};
    ASSERT_EQ(bd_get_pack_param(in, &pi), 0);
    ASSERT_EQ(bd_get_pack_param(out, &po), 0);
    // The output takes the input's packing type and block length because its records are stored as
    // they come, without repacking.
    po.pack_type = static_cast<uint32_t>(bd_get_pack_cap(in));
    po.sector_size = 512;
    po.block_len = pi.block_len;
    ASSERT_EQ(bd_set_pack_param(out, &po), 0);
    // Switches both devices to packed transfers, after the output's parameters are set.
    in->readz = 1;
    out->writez = 1;
    Bytes buf(2 * bl);
    int64_t off = 0;
    for (;;) {
        uint32_t zlen = 0;
        // n counts plain bytes and zlen the packed ones in buf, so off moves through the plain
        // image by n. At one block a round, 9 * 65536 + 17 bytes take ten rounds, the last with n
        // = 17, and then 0 ends the loop.
        int64_t n = bd_preadz(in, buf.data(), bl, &zlen, off);
        ASSERT_GE(n, 0) << bd_errstr(in);
        if (n == 0)
            break;
        EXPECT_GT(zlen, 0u);
        ASSERT_EQ(bd_pwritez(out, buf.data(), static_cast<size_t>(n), zlen, off), n) << bd_errstr(out);
        off += n;
    }
    ASSERT_EQ(bd_ioctl(out, BLOCK_FINISH, nullptr, 0), 0);
    bd_close(in);
    bd_close(out);
    EXPECT_EQ(read_back(b), src);
}

TEST_F(BdQxz, DamagedImageFailsToOpenWithItsReason) {
    std::string img = d.file("bad.qxz");
    std::ofstream(img, std::ios::binary) << "QXZ9 this is no qxz image at all, but long enough to have a header..";
    errp_t e{};
    // Null comes back and e carries the code and the reason, since there is no device to ask.
    EXPECT_EQ(bd_open2s(img.c_str(), kIn, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -3);
    EXPECT_NE(std::string(errp_str(&e)).find("not a qxz image"), std::string::npos) << errp_str(&e);
}

}  // namespace
