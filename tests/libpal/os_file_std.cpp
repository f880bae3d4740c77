// Standard-stream objects, the descriptor table and whole-file functions.
#include "libpal/os/os_file_std.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_sysinfo.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::LogCapture;
using qxtest::TmpDir;

// Checks the descriptor table, the three standard-stream objects and the whole-file functions
// against real files in temporary directories. The StdStreams tests run between os_file_std_init
// and os_file_std_exit, so slots 0 to 2 are filled when a body starts; the WholeFile tests run
// without that fixture. Files are prepared and read back with plain stdio where it matters, so a
// reading error in the library cannot hide a writing error. A file that cannot be opened reads as
// "<missing>", which keeps it apart from an empty one. The last test reaches the same table
// through pl_init and pl_exit.
std::string slurp(const std::string &p) {
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

// A failed assertion here returns from this helper only, so the calling test goes on and meets the
// missing file in its own checks.
void put(const std::string &p, const std::string &s) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

class StdStreams : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test dereferences slots that were not
    // filled; TearDown still runs.
    void SetUp() override { ASSERT_EQ(os_file_std_init(), 0); }
    void TearDown() override { os_file_std_exit(); }
};

TEST_F(StdStreams, TableHoldsTheStreams) {
    for (int i = 0; i < 3; ++i) {
        os_file *f = os_fd_get(i);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(os_file_is_std(i, f));
        // The handle is the descriptor plus one, so stdin has handle 1 and a zero handle never
        // stands for a real stream.
        EXPECT_EQ(os_file_handle(f), (os_file_h)(i + 1));
    }
    EXPECT_STREQ(os_fd_get(0)->ops->name, "stdin");
    EXPECT_STREQ(os_fd_get(2)->ops->name, "stderr");
    EXPECT_FALSE(os_file_is_std(3, os_fd_get(1)));
}

TEST_F(StdStreams, DescriptorApiAndMove) {
    TmpDir d;
    std::string p = d.file("fd.txt");
    int fd = os_fd_open(p.c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC);
    ASSERT_EQ(fd, 3);  // lowest empty slot
    EXPECT_EQ(os_fd_write(fd, "hello", 5), 5);
    // Writes at an explicit offset: "hello" becomes "Jello". The buffer below is zero-filled, so
    // the five bytes read back form a terminated string.
    EXPECT_EQ(os_fd_pwrite(fd, "J", 1, 0), 1);
    char b[8] = {};
    EXPECT_EQ(os_fd_pread(fd, b, 5, 0), 5);
    EXPECT_STREQ(b, "Jello");
    // Seeking to 1 and then reading 2 bytes leaves the position at 3. The later write through
    // descriptor 1 lands there and turns "Jello" into "Jel!o".
    EXPECT_EQ(os_fd_lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(os_fd_read(fd, b, 2), 2);
    EXPECT_EQ(std::string(b, 2), "el");
    EXPECT_EQ(os_fd_read(42, b, 1), -1);

    // Moving 3 onto 1: slot 3 empty, 1 is the file, the old stdout object stays open.
    os_file *old_out = os_fd_get(1);
    // Both pointers are taken before the move, because slot 3 is empty afterwards and slot 1 no
    // longer leads to the old object.
    os_file *file = os_fd_get(3);
    EXPECT_EQ(os_fd_move(3, 1), 1);
    EXPECT_EQ(os_fd_get(3), nullptr);
    EXPECT_EQ(os_fd_get(1), file);
    EXPECT_EQ(os_fd_write(1, "!", 1), 1);
    // os_file_std keeps answering with the original stream object, whatever object the table slot
    // holds.
    EXPECT_EQ(os_file_std(1), old_out);
    EXPECT_EQ(os_file_write(old_out, "", 0), 0);  // still usable
    EXPECT_EQ(os_fd_close(1), 0);
    EXPECT_EQ(os_fd_close(1), 0);  // already empty
    // Closing an empty slot succeeds, but a number such as 1000 is an error.
    EXPECT_EQ(os_fd_close(1000), -1);
    EXPECT_EQ(slurp(p), "Jel!o");  // written at the position left by the read
    int fd2 = os_fd_open(p.c_str(), PL_O_RDONLY);
    EXPECT_EQ(fd2, 1);  // reuses the emptied slot
    EXPECT_EQ(os_fd_close(fd2), 0);
}

// Reports ten times the length, a count no real write gives, so a result of 30 for 3 bytes proves
// that the replacement ran.
ssize_t fake_write(os_file_h, const void *, size_t len) { return (ssize_t)len * 10; }

TEST_F(StdStreams, ReplacedProcedures) {
    os_file *out = os_file_std(1);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(os_file_set_std_fd_proc(out, 77, nullptr, fake_write));
    // A replaced handle is taken as given: 77 stays 77, without the plus one of the built-in
    // streams. The reset below brings back 1 + 1 = 2.
    EXPECT_EQ(os_file_handle(out), (os_file_h)77);
    EXPECT_EQ(os_file_write(out, "abc", 3), 30);
    os_file_std_reset();
    EXPECT_EQ(os_file_handle(out), (os_file_h)2);
    EXPECT_EQ(os_file_write(out, "", 0), 0);

    TmpDir d;
    std::string p = d.file("x");
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    // Capture starts after the open, so only messages from the refused call are counted. An
    // ordinary file object must not accept stream procedures.
    LogCapture cap;
    EXPECT_FALSE(os_file_set_std_fd_proc(f, 1, nullptr, fake_write));
    EXPECT_EQ(cap.count("error: only support stdin|stdout|stderr"), 1);
    os_file_close(f);
}

TEST(WholeFile, CatLoadSave) {
    TmpDir d;
    std::string p = d.file("sub/dir/settings.ini");
    // The directories sub and dir do not exist yet; saving has to create them.
    ASSERT_EQ(os_file_save_str(p.c_str(), "[log]\nlevel=dbg\n"), 0);
    EXPECT_EQ(slurp(p), "[log]\nlevel=dbg\n");
    char *t = os_cat(p.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "[log]\nlevel=dbg\n");
    // The text belongs to the caller and goes back through os_free, as do the buffers from the
    // load functions.
    os_free(t);

    // Large binary content across many 4096-byte pieces, with NULs.
    std::string big(3 * 4096 + 17, '\0');
    // The 12305 bytes end in a partial piece of 17. As 31 is odd, i * 31 runs through all 256 byte
    // values in every 256 steps, so NULs and high bytes fall throughout.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 31);
    std::string b = d.file("big.bin");
    ASSERT_EQ(os_file_save(b.c_str(), big.data(), big.size()), 0);
    size_t len = 0;
    void *data = os_file_load(b.c_str(), &len);
    ASSERT_NE(data, nullptr);
    // The string is built from len, since the data starts with a NUL and strlen would give 0.
    EXPECT_EQ(std::string((char *)data, len), big);
    os_free(data);

    // A saved file keeps its mode and no temporary file is left.
    chmod(p.c_str(), 0600);
    ASSERT_EQ(os_file_save_str(p.c_str(), "x"), 0);
    struct stat st;
    stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Lists dot files too, so a hidden leftover would raise the count above the one settings file.
    EXPECT_EQ(system(("test $(ls -A " + d.file("sub/dir") + " | wc -l) -eq 1").c_str()), 0);

    std::string e = d.file("empty");
    put(e, "");
    EXPECT_EQ(os_cat(e.c_str()), nullptr);  // an empty text detaches as NULL
    EXPECT_EQ(os_cat(d.file("nope").c_str()), nullptr);
    // This content begins with a NUL byte, so judging emptiness by the first character would
    // wrongly give NULL here.
    char *s = os_file_load_str(b.c_str());
    ASSERT_NE(s, nullptr);
    os_free(s);
    // /proc files report size 0 but have content.
    char *st_txt = os_cat("/proc/self/status");
    ASSERT_NE(st_txt, nullptr);
    EXPECT_NE(strstr(st_txt, "Name:"), nullptr);
    os_free(st_txt);
}

TEST(WholeFile, CopyIntoDirectoryAndFailures) {
    TmpDir d;
    std::string src = d.file("a.txt");
    put(src, std::string(10000, 'q'));
    ASSERT_EQ(mkdir(d.file("out").c_str(), 0755), 0);
    // The trailing slash names a directory, so the source's own file name is appended and the copy
    // lands in out/a.txt.
    ASSERT_EQ(os_file_copy(src.c_str(), (d.file("out") + "/").c_str()), 0);
    EXPECT_EQ(slurp(d.file("out/a.txt")), std::string(10000, 'q'));
    ASSERT_EQ(os_file_copy(src.c_str(), d.file("new/deep/b.txt").c_str()), 0);
    EXPECT_EQ(slurp(d.file("new/deep/b.txt")), std::string(10000, 'q'));
    EXPECT_EQ(os_file_copy(d.file("missing").c_str(), d.file("c").c_str()), -1);
    // A source that cannot be read (a directory) is a failure, not an empty copy.
    EXPECT_EQ(os_file_copy(d.path().c_str(), d.file("dcopy").c_str()), -1);
    // A full device surfaces at the final flush.
    if (access("/dev/full", W_OK) == 0) {
        // Cleared first, so that ENOSPC below can only come from this copy. The block is skipped
        // where the device is absent or not writable.
        errno = 0;
        EXPECT_EQ(os_file_copy(src.c_str(), "/dev/full"), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(os_file_save("/dev/full", "abc", 3), -1);
    }
}

TEST(WholeFile, PathTests) {
    TmpDir d;
    std::string f = d.file("t/u/touched");
    // Three answers are possible here: -1 for a missing path, 1 for a file and 0 for a directory.
    EXPECT_EQ(os_is_file(f.c_str()), -1);
    EXPECT_EQ(os_file_touch(f.c_str()), 0);
    EXPECT_EQ(os_is_file(f.c_str()), 1);
    EXPECT_EQ(os_is_file(d.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(os_file_touch(d.path().c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_file_touch_times(f.c_str()), 0);
    EXPECT_EQ(pl_mkdir(d.file("t").c_str(), 0755), 0);  // already a directory
    errno = 0;
    // A plain file in the way gives EACCES, not the EEXIST that POSIX mkdir reports; callers that
    // test errno depend on this.
    EXPECT_EQ(pl_mkdir(f.c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    // The file goes first, so t/u is empty when it is removed itself. The same call serves both
    // kinds.
    EXPECT_EQ(os_path_remove(f.c_str()), 0);
    EXPECT_EQ(os_path_remove(d.file("t/u").c_str()), 0);
    EXPECT_EQ(os_is_file(d.file("t/u").c_str()), -1);
    LogCapture cap;
    struct stat st;
    EXPECT_EQ(pl_stat(d.path().c_str(), &st), -1);
    EXPECT_EQ(cap.count("no imp!"), 1);
}

TEST(WholeFile, SpaceChecks) {
    TmpDir d;
    std::string p = d.file("space.bin");
    put(p, "abc");
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1 << 20), 0);
    EXPECT_EQ(slurp(p), "abc");  // back to its old size
    // Far beyond what the file system can hold: refused, file unchanged.
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1ull << 62), -1);
    EXPECT_EQ(slurp(p), "abc");
    std::string fresh = d.file("fresh.bin");
    EXPECT_EQ(os_file_save_space_check(fresh.c_str(), 1ull << 62), -1);
    // A refused check on a path that did not exist must not leave the file behind.
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);

    char msg[4096];
    EXPECT_EQ(os_disk_space_check(p.c_str(), 1, msg), 0);
    // Too little space is 1 here, not -1, and the message explains it. The size 2^62 is 4 * 2^60,
    // hence the "4.0E" below.
    EXPECT_EQ(os_disk_space_check(p.c_str(), 1ull << 62, msg), 1);
    EXPECT_NE(strstr(msg, " free=["), nullptr);
    EXPECT_NE(strstr(msg, "need=[4.0E] not enough space"), nullptr) << msg;
}

TEST(WholeFile, ByteOrderMark) {
    TmpDir d;
    std::string p = d.file("bom.txt");
    FILE *f = fopen(p.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write_bom(f), 3u);
    fputs("x=1", f);
    // Stdio needs a repositioning call between writing and reading on the same stream; this one
    // also returns to the mark.
    rewind(f);
    EXPECT_EQ(os_file_skip_bom(f), 0);
    EXPECT_EQ(fgetc(f), 'x');
    fclose(f);
    put(p, "abc");
    f = fopen(p.c_str(), "r");
    // The result is 0 with or without a mark, so only the next character shows that nothing was
    // swallowed.
    EXPECT_EQ(os_file_skip_bom(f), 0);
    EXPECT_EQ(fgetc(f), 'a');
    fclose(f);
}

}  // namespace

// Runs outside the fixture, because pl_init itself must fill the table. After pl_exit the table
// and the stream objects are gone, yet descriptor 1 must still work for the test output that
// follows.
TEST(StdStreamsStartUp, PlatformStartOpensAndEndCloses) {
    ASSERT_EQ(pl_init(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(os_file_is_std(i, os_fd_get(i))) << i;
    char host[128];
    EXPECT_STREQ(pl_sysinfo.host_name, os_get_hostname(host, sizeof(host)));
    ASSERT_EQ(pl_exit(), 0);
    EXPECT_EQ(os_fd_get(0), nullptr);
    EXPECT_EQ(os_file_std(1), nullptr);
    EXPECT_NE(fcntl(1, F_GETFD), -1);  // the OS descriptors stay open
}
