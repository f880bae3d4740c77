// Extended-attribute driver and calls, on /tmp with user.* attributes.
#include "libpal/os/os_xattr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/xattr.h>

#include "libpal/env/malloc.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

using qxtest::LogCapture;
using qxtest::TmpDir;

// Exercises extended attributes both as file handles, opened through a packed path, and through
// direct calls, with setxattr and getxattr as the independent check of what the file system holds.
// The packed path is file, type and name, each ended by a NUL, with one more NUL to close the
// list. It travels as a bare pointer, so that double NUL is what marks its end. The NULs are
// pushed singly because appending a "\0" literal would add nothing.
std::string zz(const std::string &file, const std::string &type, const std::string &name) {
    std::string s = file;
    s.push_back('\0');
    s += type;
    s.push_back('\0');
    s += name;
    s.push_back('\0');
    s.push_back('\0');
    return s;
}

// Gives each test an empty file in its own directory, and skips the test where the file system
// refuses user attributes.
class Xattr : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("f");
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        if (setxattr(path_.c_str(), "user.probe", "1", 1, 0) != 0)
            QX_SKIP() << "the file system of /tmp has no user extended attributes";
        // The probe must go again, since the listing test counts the attributes on this file.
        removexattr(path_.c_str(), "user.probe");
    }
    TmpDir dir_;
    std::string path_;
};

TEST_F(Xattr, ReadInPiecesAndAtOffsets) {
    ASSERT_EQ(setxattr(path_.c_str(), "user.ten", "0123456789", 10, 0), 0);
    std::string p = zz(path_, "X", "user.ten");
    os_file *f = os_file_open(p.c_str(), OS_FILE_READ | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    // Compared by length, because a string compare would stop at the first NUL, right after the
    // file name.
    EXPECT_EQ(memcmp(os_file_path(f), p.data(), p.size()), 0);  // the whole double-NUL text
    EXPECT_EQ(os_file_size(f), 10);
    char b[4];
    EXPECT_EQ(os_file_read(f, b, 4), 4);
    EXPECT_EQ(os_file_read(f, b, 4), 4);
    // Ten bytes read in fours come as 4, 4 and 2, then 0 at the end.
    EXPECT_EQ(os_file_read(f, b, 4), 2);
    EXPECT_EQ(std::string(b, 2), "89");
    EXPECT_EQ(os_file_read(f, b, 4), 0);
    // Two bytes remain from offset 8. The positional read leaves the handle's own offset at 10, as
    // checked below.
    EXPECT_EQ(os_file_pread(f, b, 4, 8), 2);
    EXPECT_EQ(std::string(b, 2), "89");
    EXPECT_EQ(os_file_offset(f), 10);
    // Seeking is refused even to the start; rereading goes through pread.
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
    EXPECT_FALSE(os_file_fsync(f));
    EXPECT_FALSE(os_file_ftruncate(f, 0));
    dev_info di;
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &di, sizeof(di)));
    // The unary plus hands the macro a plain value instead of a reference to the field, which also
    // works for packed or bit-field members.
    EXPECT_EQ(+di.type, DEV_INFO_FILE);
    EXPECT_EQ(+di.len, 10);
    EXPECT_EQ(+di.offset, 10);
    EXPECT_EQ(+di.sector_bytes, 512);
    EXPECT_FALSE(os_file_ioctl(f, OS_FILE_CODE10, &di, 8));
    EXPECT_TRUE(os_file_close(f));

    // Cleared first, so that ENODATA can only come from this open.
    errno = 0;
    EXPECT_EQ(os_file_open(zz(path_, "X", "user.none").c_str(), OS_FILE_READ | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, ENODATA);
}

// A value written in pieces keeps every piece, and the handle reads what it wrote.
TEST_F(Xattr, WritesInPiecesKeepAllPieces) {
    std::string p = zz(path_, "X", "user.w");
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "hello", 5), 5);
    EXPECT_EQ(os_file_write(f, " world", 6), 6);
    // Offset 6 is the 'w' of "hello world", so one byte is replaced and the length stays 11.
    EXPECT_EQ(os_file_pwrit(f, "W", 1, 6), 1);
    EXPECT_EQ(os_file_write(f, "", 0), 0);
    char b[32] = {};
    // The handle was opened for writing, yet it can read back its own value before the close.
    EXPECT_EQ(os_file_pread(f, b, sizeof(b), 0), 11);
    EXPECT_EQ(std::string(b, 11), "hello World");
    EXPECT_TRUE(os_file_close(f));
    ssize_t n = getxattr(path_.c_str(), "user.w", b, sizeof(b));
    // getxattr returns -1 on failure; the guard turns that into an empty string, which fails the
    // comparison instead of becoming a huge length.
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "hello World");

    // Opened without read, the old value is replaced by what is written.
    f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    // Five bytes replace eleven: a leftover tail would show as "abcde World".
    EXPECT_EQ(os_file_write(f, "abcde", 5), 5);
    EXPECT_TRUE(os_file_close(f));
    n = getxattr(path_.c_str(), "user.w", b, sizeof(b));
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "abcde");

    // Opened without read, a first write further in merges into the value as
    // it is, rather than putting zeros before it.
    ASSERT_EQ(setxattr(path_.c_str(), "user.w", "0123456789", 10, 0), 0);
    f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, "AB", 2, 3), 2);
    // The plain write lands at 5, right behind the positional one: "012AB56789" becomes
    // "012ABc6789".
    EXPECT_EQ(os_file_write(f, "c", 1), 1);
    EXPECT_TRUE(os_file_close(f));
    n = getxattr(path_.c_str(), "user.w", b, sizeof(b));
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "012ABc6789");
    // ... and where there is no value yet, the gap before it is zeros.
    f = os_file_open(zz(path_, "X", "user.new").c_str(), OS_FILE_WRITE | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, "xy", 2, 2), 2);
    EXPECT_TRUE(os_file_close(f));
    n = getxattr(path_.c_str(), "user.new", b, sizeof(b));
    // The explicit length 4 is needed because the literal starts with NUL bytes.
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), std::string("\0\0xy", 4));
    ASSERT_EQ(setxattr(path_.c_str(), "user.w", "abcde", 5, 0), 0);

    // Read-write: a write in the middle merges into the existing value.
    f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    // Offsets 1 and 2 change, so "abcde" becomes "aZZde"; the bytes around them come from the
    // stored value.
    EXPECT_EQ(os_file_pwrit(f, "ZZ", 2, 1), 2);
    EXPECT_TRUE(os_file_close(f));
    n = getxattr(path_.c_str(), "user.w", b, sizeof(b));
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "aZZde");

    // Delete-at-close removes the attribute, never the file.
    f = os_file_open(p.c_str(), OS_FILE_READ | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    // The mark is accepted on a handle opened for reading and takes effect at the close.
    EXPECT_TRUE(os_file_set_delete_on_close(f, true));
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(getxattr(path_.c_str(), "user.w", b, sizeof(b)), -1);
    EXPECT_EQ(access(path_.c_str(), F_OK), 0);
}

TEST_F(Xattr, CallsAndListing) {
    ASSERT_EQ(os_lsetxattr(path_.c_str(), "user.a", "abc", 3, PL_XATTR_SET), 0);
    ASSERT_EQ(os_lsetxattr(path_.c_str(), "user.b", "", 0, PL_XATTR_CREATE), 0);
    errno = 0;
    // Create refuses a name that exists, even though its value is empty; replace, below, refuses
    // one that does not.
    EXPECT_EQ(os_lsetxattr(path_.c_str(), "user.b", "x", 1, PL_XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_lsetxattr(path_.c_str(), "user.c", "x", 1, PL_XATTR_REPLACE), -1);
    // A null buffer of size 0 asks for the length of the value.
    EXPECT_EQ(os_lgetxattr(path_.c_str(), "user.a", nullptr, 0), 3);

    char *info = os_get_file_xattr_info(path_.c_str());
    ASSERT_NE(info, nullptr);
    std::string s(info);
    // The caller owns the returned text, so it is copied into s before being released.
    os_free(info);
    EXPECT_NE(s.find("user.a\tX\t3\n"), std::string::npos);
    EXPECT_NE(s.find("user.b\tX\t0\n"), std::string::npos);
    // Exactly two lines also shows that the refused call for user.c left nothing behind.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);

    char names[256];
    ssize_t n = os_llistxattr(path_.c_str(), names, sizeof(names));
    // Names come back to back, each with its own NUL: 6 + 6 + 2 = 14 bytes.
    EXPECT_EQ(n, (ssize_t)(strlen("user.a") + strlen("user.b") + 2));
    EXPECT_EQ(os_lremovexattr(path_.c_str(), "user.a"), 0);
    EXPECT_EQ(os_lremovexattr(path_.c_str(), "user.b"), 0);
    // No attributes and no file give the same null result, so a caller cannot tell them apart by
    // it.
    EXPECT_EQ(os_get_file_xattr_info(path_.c_str()), nullptr);
    EXPECT_EQ(os_get_file_xattr_info(dir_.file("missing").c_str()), nullptr);
}

TEST(XattrFlags, Mapping) {
    LogCapture cap;
    EXPECT_EQ(pl_setxattr_flag_2_os(0), 0);
    EXPECT_EQ(pl_setxattr_flag_2_os(1), XATTR_CREATE);
    EXPECT_EQ(pl_setxattr_flag_2_os(2), XATTR_REPLACE);
    EXPECT_EQ(os_setxattr_flag_2_pl(2), 2);
    // Create and replace together have no counterpart; the result falls back to 0 and one message
    // is logged.
    EXPECT_EQ(pl_setxattr_flag_2_os(3), 0);
    EXPECT_EQ(cap.count("flag=3 error: unspport"), 1);
}

}  // namespace
