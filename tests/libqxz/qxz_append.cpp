// Continuing an image: after a clean stop, after a finish, and after an
// unclean stop whose header length lags behind the records.
#include "qxz_test_util.h"

using namespace qxt;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint32_t kBl = 16 * 1024;

void check_ref(const std::string &img, const Bytes &want) {
    if (!have_py_lz4())
        return;
    ASSERT_EQ(ref_read(img, img + ".ref"), 0);
    EXPECT_EQ(read_file(img + ".ref"), want);
}

qxz_handle *open_resume(const std::string &img, errp_t *e) {
    qxz_handle *h = qxz_open(img.c_str(), kOutResume, e);
    EXPECT_NE(h, nullptr) << errp_str(e);
    return h;
}

TEST(QxzAppend, ContinueAfterCleanStop) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(40 * kBl + 77, Kind::Mixed);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, kBl), 0);
    append(h, Bytes(src.begin(), src.begin() + 17 * kBl), kBl);
    qxz_close(h);  // stopped: no finish
    EXPECT_TRUE(exists(img + "_off"));

    // A reader sees what is there so far.
    EXPECT_EQ(read_image(img), Bytes(src.begin(), src.begin() + 17 * kBl));

    h = open_resume(img, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_is_new(h), 0);
    ASSERT_EQ(qxz_size(h), 17 * kBl);
    append(h, src, kBl, 17 * kBl);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_FALSE(exists(img + "_off"));
    EXPECT_EQ(read_image(img), src);
    check_ref(img, src);
}

// Appending to a finished image moves its trailer: the new records never lie
// behind it and the new trailer never lies over records.
TEST(QxzAppend, ContinueAfterFinish) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    const uint32_t bl = 1 << 20;
    // Mostly zeros compress to almost nothing: 260 MiB gives two index
    // entries, the first already in the trailer of the first part.
    Bytes src(260u * bl);
    for (size_t i = 0; i < src.size(); i += 4093)
        src[i] = static_cast<uint8_t>(i >> 12);
    const size_t first = 130u * bl;
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, bl), 0);
    append(h, Bytes(src.begin(), src.begin() + static_cast<long>(first)), bl);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_NE(head_of_off_cache(img), 0);

    // Opening for writing alone changes nothing.
    Bytes before = read_file(img);
    h = open_resume(img, &e);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_file(img), before);

    h = open_resume(img, &e);
    append(h, src, bl, first);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_image(img), src);
    check_ref(img, src);
    if (have_py_lz4()) {
        std::string info = ref_info(img);
        EXPECT_NE(info.find("\"trailer\": [") , std::string::npos) << info;
        EXPECT_EQ(info.find("\"trailer\": []"), std::string::npos) << info;
    }
}

// After an unclean stop the header's length lags: records beyond it are
// stale and must never be read as the blocks that a resumed copy writes.
TEST(QxzAppend, StaleRecordsAfterUncleanStopAreDropped) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes old = pattern(12 * kBl, Kind::Random, 1);
    Bytes fresh = pattern(12 * kBl, Kind::Random, 2);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, kBl), 0);
    append(h, old, kBl);
    qxz_close(h);
    poke64(img, 24, 5 * kBl);  // the header as it stood when the copy died

    h = open_resume(img, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_size(h), 5 * kBl);
    append(h, fresh, kBl, 5 * kBl);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    Bytes want(old.begin(), old.begin() + 5 * kBl);
    want.insert(want.end(), fresh.begin() + 5 * kBl, fresh.end());
    EXPECT_EQ(read_image(img), want);
    check_ref(img, want);
}

// Records that end before the header's length mean damage: the image is not
// touched and not appended to.
TEST(QxzAppend, MissingRecordsRefuseAppend) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(6 * kBl, Kind::Random);
    make_image(img, src, kBl);
    poke64(img, 24, 9 * kBl);
    Bytes before = read_file(img);
    errp_t e{};
    qxz_handle *h = open_resume(img, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_pwrite(h, -1, src.data(), kBl), -1);
    EXPECT_EQ(e.code, -148);
    EXPECT_NE(std::string(errp_str(&e)).find("not appended to"), std::string::npos) << errp_str(&e);
    EXPECT_EQ(std::string(errp_str(&e)), "qxz [" + img + "]: the records end at file offset " +
                                             std::to_string(before.size()) + " (block at " + std::to_string(6 * kBl) +
                                             " of " + std::to_string(9 * kBl) +
                                             " bytes): image damaged, not appended to");
    qxz_close(h);
    EXPECT_EQ(read_file(img), before);
}

// A companion of another image is not used for reading; for writing it is
// rebuilt from the records.
TEST(QxzAppend, ForeignCompanion) {
    TmpDir d;
    std::string a = d.file("a.qxz"), b = d.file("b.qxz");
    Bytes src = pattern(8 * kBl, Kind::Random);
    make_image(a, src, kBl);
    Bytes guid(16, 0xEE), ent(8, 0);
    ent[0] = 0x44;  // points at no record
    Bytes comp = guid;
    comp.insert(comp.end(), ent.begin(), ent.end());
    write_file(a + "_off", comp);
    EXPECT_EQ(read_image(a), src);

    errp_t e{};
    qxz_handle *h = open_resume(a, &e);
    append(h, pattern(2 * kBl, Kind::Random, 9), kBl);
    qxz_close(h);
    Bytes c = read_file(a + "_off");
    ASSERT_GE(c.size(), 16u);
    EXPECT_NE(Bytes(c.begin(), c.begin() + 16), guid);
    Bytes want = src;
    Bytes more = pattern(2 * kBl, Kind::Random, 9);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(read_image(a), want);
}

}  // namespace
