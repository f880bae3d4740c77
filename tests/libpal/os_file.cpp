// File-object layer: real files, sparse files, pseudo-devices, pipes and,
// where this machine allows it, a loop device.
#include "libpal/os/os_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_dir.h"
#include "libpal/os/os_sysinfo.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

using qxtest::LogCapture;
using qxtest::TmpDir;

// Gives repeatable test bytes. The i * 7 part repeats every 256 bytes, so the i >> 9 part shifts
// the values for each 512-byte sector and a misplaced sector shows up. With seed 1, byte 0 is 1
// and byte 512 is 1 + 3584 + 1 = 3586, which is 2 modulo 256. The whole pattern repeats after 128
// KiB.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7 + (i >> 9));
    return v;
}

// The assertions need a function returning void, and a failure leaves only this helper, so the
// calling test goes on.
void write_file(const std::string &p, const std::vector<uint8_t> &data) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// A file that cannot be opened gives the same empty vector as an empty file, so a caller has to
// compare the size or the contents.
std::vector<uint8_t> read_file(const std::string &p) {
    std::vector<uint8_t> v;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// The result stays zeroed when the call fails, so a missing file shows size 0 and mode 0.
struct stat stat_of(const std::string &p) {
    struct stat st = {};
    stat(p.c_str(), &st);
    return st;
}

TEST(OsFile, PositionalAndVectoredRoundTrip) {
    TmpDir d;
    std::string p = d.file("rt.bin");
    os_file *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    // The handle is the descriptor plus one, so descriptor 0 still has a handle other than 0.
    EXPECT_EQ(os_file_fd(f), (int)os_file_handle(f) - 1);

    auto a = pattern(8192, 1), b = pattern(4096, 2), c = pattern(1000, 3);
    EXPECT_EQ(os_file_pwrit(f, a.data(), a.size(), 1 << 20), (ssize_t)a.size());
    EXPECT_EQ(os_file_pwrit(f, b.data(), b.size(), 0), (ssize_t)b.size());
    EXPECT_EQ(os_file_offset(f), 0);  // positional calls leave the position

    // Vectored write at an offset, read back in different pieces.
    struct iovec wv[2] = {{b.data(), b.size()}, {c.data(), c.size()}};
    // The two pieces cover 20000 to 25096, clear of the data at 0 and at 1 MiB, so no later check
    // sees mixed content.
    EXPECT_EQ(os_file_pwritv(f, wv, 2, 20000), (ssize_t)(b.size() + c.size()));
    EXPECT_EQ(os_file_offset(f), 0);
    // The 5096 bytes went out as 4096 + 1000 and come back as 3000 + 2096, so a read that confused
    // the piece boundaries would not match.
    std::vector<uint8_t> r1(3000), r2(b.size() + c.size() - 3000);
    struct iovec rv[2] = {{r1.data(), r1.size()}, {r2.data(), r2.size()}};
    EXPECT_EQ(os_file_preadv(f, rv, 2, 20000), (ssize_t)(b.size() + c.size()));
    std::vector<uint8_t> joined(r1);
    joined.insert(joined.end(), r2.begin(), r2.end());
    std::vector<uint8_t> want(b);
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(joined, want);

    std::vector<uint8_t> back(a.size());
    EXPECT_EQ(os_file_pread(f, back.data(), back.size(), 1 << 20), (ssize_t)a.size());
    EXPECT_EQ(back, a);
    EXPECT_EQ(os_file_size(f), (1 << 20) + (int64_t)a.size());

    // Non-positional calls move the position.
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 100);
    // A count of 1 sends only the first piece, 4096 bytes, which moves the position from 100 to
    // 4196.
    EXPECT_EQ(os_file_writv(f, wv, 1), (ssize_t)b.size());
    EXPECT_EQ(os_file_offset(f), 100 + (int64_t)b.size());
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 100);
    std::vector<uint8_t> rb(b.size());
    EXPECT_EQ(os_file_read(f, rb.data(), rb.size()), (ssize_t)rb.size());
    EXPECT_EQ(rb, b);
    // Reading past the end gives 0.
    EXPECT_EQ(os_file_pread(f, rb.data(), rb.size(), 10 << 20), 0);

    // Cuts the file from 1056768 bytes to 5000. The size is checked again after the close, which
    // must not bring back the old length.
    EXPECT_TRUE(os_file_ftruncate(f, 5000));
    EXPECT_EQ(os_file_size(f), 5000);
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(stat_of(p).st_size, 5000);
}

// The engine opens conv=notrunc and resume outputs with the append flag; a
// positional write must still land at its offset.
TEST(OsFile, AppendFlagKeepsPositionalWritesInPlace) {
    TmpDir d;
    std::string p = d.file("out.img");
    auto old = pattern(1 << 20, 9);
    write_file(p, old);
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_APPEND | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    auto blk = pattern(65536, 77);
    // On Linux a positional write to a descriptor with O_APPEND goes to the end whatever its
    // offset, so the layer has to keep that flag off the descriptor and do the appending itself.
    EXPECT_EQ(os_file_pwrit(f, blk.data(), blk.size(), 0), (ssize_t)blk.size());
    // Offset 12288 lies inside the 64 KiB just written, so this replaces part of the new block
    // with that block's own first 512 bytes.
    EXPECT_EQ(os_file_pwrit(f, blk.data(), 512, 4096 * 3), 512);
    EXPECT_EQ(fcntl(os_file_fd(f), F_GETFL) & O_APPEND, 0);
    // A non-positional write still appends.
    EXPECT_EQ(os_file_write(f, "tail", 4), 4);
    EXPECT_TRUE(os_file_close(f));

    auto got = read_file(p);
    // Growth of exactly 4 bytes shows that neither positional write went to the end; either one
    // would have added 65536 or 512 more.
    ASSERT_EQ(got.size(), old.size() + 4);
    std::vector<uint8_t> want(old);
    // The expected image is built in the order of the writes, since the second copy overlaps the
    // first.
    std::copy(blk.begin(), blk.end(), want.begin());
    std::copy(blk.begin(), blk.begin() + 512, want.begin() + 4096 * 3);
    want.insert(want.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(got, want);
}

TEST(OsFile, SparseNewFileLeavesHoles) {
    TmpDir d;
    std::string p = d.file("sparse.img");
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    // The open flag is a request; this field tells whether the layer took it up. For a block
    // device it stays false.
    ASSERT_TRUE(f->sparse);
    std::vector<uint8_t> zeros(1 << 20, 0);
    auto data = pattern(512, 5);
    // This buffer covers the first 1 MiB, and nothing is written from there to 4 MiB. Both the
    // zeros passed in and the untouched gap have to end up as one hole.
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), (ssize_t)zeros.size());
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 4 << 20), 512);
    // Trailing zeros still count in the size at close.
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), 65536, (4 << 20) + 512), 65536);
    EXPECT_TRUE(os_file_close(f));

    struct stat st = stat_of(p);
    // The size is 4194304 + 512 + 65536 = 4260352. If the skipped trailing zeros were forgotten at
    // close, the file would end at 4194816.
    EXPECT_EQ(st.st_size, (4 << 20) + 512 + 65536);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_DATA), 4 << 20);  // the first 4 MiB are a hole
    close(fd);
    // st_blocks counts units of 512 bytes, so this compares allocated space, not length: under 1
    // MiB for a file of more than 4 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    auto got = read_file(p);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + (4 << 20)));
}

// Zeros written where data already is must read back as zeros: over old data
// of an existing file, and over a range this handle wrote before (a retry).
TEST(OsFile, SparseZerosOverDataReadBackZeros) {
    TmpDir d;
    const size_t kLen = 1 << 20;
    std::vector<uint8_t> zeros(kLen, 0);
    auto data = pattern(kLen, 3);

    std::string p1 = d.file("existing.img");
    write_file(p1, data);
    // Neither create nor truncate is given, so the old pattern is still under the range that
    // receives zeros.
    os_file *f = os_file_open(p1.c_str(), OS_FILE_WRITE | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    // The zeros cover 128 KiB to 384 KiB, with old data left on both sides to show that the range
    // is not widened.
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), 256 * 1024, 128 * 1024), 256 * 1024);
    EXPECT_TRUE(os_file_close(f));
    auto got = read_file(p1);
    ASSERT_EQ(got.size(), kLen);
    std::vector<uint8_t> want(data);
    std::fill(want.begin() + 128 * 1024, want.begin() + 384 * 1024, 0);
    EXPECT_EQ(got, want);
    int fd = open(p1.c_str(), O_RDONLY);
    // The seek returns its own start only when that offset is in a hole. Zeros stored as ordinary
    // data would give a later offset, at the latest the end of the file.
    EXPECT_EQ(lseek(fd, 128 * 1024, SEEK_HOLE), 128 * 1024);  // punched, not just written
    close(fd);

    std::string p2 = d.file("retry.img");
    f = os_file_open(p2.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    // Fills the range through this same handle first, so the handle cannot treat the file as empty
    // just because it was truncated at open.
    EXPECT_EQ(os_file_pwrit(f, data.data(), kLen, 0), (ssize_t)kLen);
    // Mixed buffer rewritten over the same range: data, zeros, data.
    std::vector<uint8_t> mixed(kLen, 0);
    // Only the first and last 64 KiB hold data and the 896 KiB between are zeros. Skipping those
    // zeros without clearing the range would leave bytes of the first write there.
    std::copy(data.begin(), data.begin() + 65536, mixed.begin());
    std::copy(data.end() - 65536, data.end(), mixed.end() - 65536);
    EXPECT_EQ(os_file_pwrit(f, mixed.data(), kLen, 0), (ssize_t)kLen);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(read_file(p2), mixed);
}

TEST(OsFile, SparseNonPositionalWritesSurviveClose) {
    TmpDir d;
    std::string p = d.file("seq.img");
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    auto a = pattern(10000, 4);
    EXPECT_EQ(os_file_write(f, a.data(), a.size()), (ssize_t)a.size());
    struct iovec v = {a.data(), 100};
    EXPECT_EQ(os_file_writv(f, &v, 1), 100);
    // The largest 64-bit offset means "at the current position", so these 10 bytes follow the
    // 10000 and 100 before them.
    EXPECT_EQ(os_file_pwrit(f, a.data(), 10, UINT64_MAX), 10);  // at the position, bypassing sparse
    EXPECT_TRUE(os_file_close(f));
    // 10000 + 100 + 10 = 10110. The size handling at close must not cut off what the
    // non-positional calls wrote.
    EXPECT_EQ(stat_of(p).st_size, 10110);
}

TEST(OsFile, CreatesMissingParentsWithMode0644) {
    TmpDir d;
    // The mask belongs to the whole process and affects the mode of new files, so it is fixed for
    // the open and put back before an assertion can leave the test.
    mode_t old = umask(022);
    std::string p = d.file("a/b/new.bin");
    os_file *f = os_file_open(p.c_str(), OS_FILE_WRITE | OS_FILE_CREATE);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(stat_of(p).st_mode & 0777, 0644u);
    EXPECT_TRUE(S_ISDIR(stat_of(d.file("a/b")).st_mode));
    // Without the create flag nothing is made.
    errno = 0;
    // Two directory levels are missing here, as above, which shows that making parents depends on
    // the create flag.
    EXPECT_EQ(os_file_open(d.file("c/d/x").c_str(), OS_FILE_READ), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OsFile, PathsSelectDrivers) {
    struct Case {
        const char *path;
        const char *driver;
    } cases[] = {
        {"/dev/null", "null"},       {"/dev/zero", "zero"},   {"/dev/random", "random"},
        {"/dev/stdin", "stdin"},     {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev//null", "null"},      {"file:///dev/zero", "zero"}, {"/dev/urandom", "file"},
        {" /dev/zero ", "zero"},     {"\\dev\\null", "null"},
        {"/dev/nullx", "file"},      {"/tmp/x", "file"},
    };
    for (const Case &c : cases) {
        char buf[4096];
        ASSERT_EQ(os_file_path_prepare(c.path, false, buf, sizeof(buf)), 0) << c.path;
        EXPECT_STREQ(os_file_drv_find(buf)->name, c.driver) << c.path;
    }
    char buf[4096];
    // With the second argument true the doubled slash stays, so the text no longer matches the
    // null device.
    ASSERT_EQ(os_file_path_prepare("/dev//null", true, buf, sizeof(buf)), 0);
    EXPECT_STREQ(os_file_drv_find(buf)->name, "file");  // unchanged path
}

TEST(OsFile, PseudoDevices) {
    // A fill other than zero makes sure that the zeros counted later came from the read.
    std::vector<uint8_t> buf(100000, 0xaa);

    os_file *n = os_file_open("/dev/null", OS_FILE_WRITE);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(os_file_write(n, buf.data(), buf.size()), (ssize_t)buf.size());
    EXPECT_EQ(os_file_pwrit(n, buf.data(), 10, 12345), 10);
    EXPECT_EQ(os_file_read(n, buf.data(), 10), 0);  // end of file, as the device
    EXPECT_EQ(os_file_size(n), 0);
    // Asking for 100 returns 0, as this device keeps no position.
    EXPECT_EQ(os_file_seek(n, 100, SEEK_SET), 0);
    dev_info di;
    ASSERT_TRUE(os_file_ioctl(n, OS_FILE_GET_INFO, &di, sizeof(di)));
    // The unary plus hands the macro a plain value instead of a reference to the record's field.
    EXPECT_EQ(+di.type, DEV_INFO_PSEUDO);
    EXPECT_EQ(+di.sector_bytes, 512);
    EXPECT_EQ(+di.len, 0);
    EXPECT_STREQ(di.info, "");
    // Starts at 9 so that a call that reports success without storing a class is caught.
    uint32_t cls = 9;
    EXPECT_TRUE(os_file_ioctl(n, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
    EXPECT_EQ(cls, 0u);
    errno = 0;
    EXPECT_FALSE(os_file_ioctl(n, OS_FILE_CODE10, buf.data(), 8));
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(os_file_close(n));

    os_file *z = os_file_open("/dev/zero", OS_FILE_READ);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(os_file_pread(z, buf.data(), buf.size(), 999), (ssize_t)buf.size());
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), (long)buf.size());
    {
        LogCapture cap;
        // An operation the driver lacks has to end in a logged assertion and -1, not in a call
        // through an empty slot. The capture lives in its own block to cover just this call.
        EXPECT_EQ(os_file_write(z, buf.data(), 1), -1);  // no write slot
        EXPECT_EQ(cap.count("expr[ctx->ops->writ]: chk_assert failed"), 1);
    }
    EXPECT_TRUE(os_file_close(z));

    // "/dev/random" comes from the kernel: two reads differ and look random.
    os_file *r = os_file_open("/dev/random", OS_FILE_READ);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> r1(4096), r2(4096);
    EXPECT_EQ(os_file_read(r, r1.data(), r1.size()), 4096);
    EXPECT_EQ(os_file_read(r, r2.data(), r2.size()), 4096);
    EXPECT_NE(r1, r2);
    int counts[256] = {};
    for (uint8_t b : r1) counts[b]++;
    // In 4096 random bytes each value is expected 4096 / 256 = 16 times, so 60 leaves ample room
    // for chance and still catches constant or heavily skewed output.
    EXPECT_LT(*std::max_element(counts, counts + 256), 60);
    EXPECT_TRUE(os_file_close(r));
}

TEST(OsFile, StandardStreamsIgnoreOffsetsAndStayOpen) {
    TmpDir d;
    std::string p = d.file("stdout.txt");
    // Keeps a copy of the real standard output, which is put back once the handle is closed.
    int saved = dup(1);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Text still buffered in stdio has to go out before descriptor 1 changes, or it would land in
    // the file and spoil the comparison.
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
    os_file *o = os_file_open("/dev/stdout", OS_FILE_WRITE);
    ASSERT_NE(o, nullptr);
    // If offsets were honoured, "def" would sit at the start and "abc" at 1000. The expected
    // "abcdef" is plain writing in call order.
    EXPECT_EQ(os_file_pwrit(o, "abc", 3, 1000), 3);
    EXPECT_EQ(os_file_pwrit(o, "def", 3, 0), 3);
    EXPECT_TRUE(os_file_fsync(o));
    EXPECT_TRUE(os_file_close(o));
    EXPECT_NE(fcntl(1, F_GETFD), -1);  // descriptor 1 still open
    // The real output returns before the contents are checked, so a failure message does not go
    // into the file.
    dup2(saved, 1);
    close(saved);
    auto got = read_file(p);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");

    os_file *e = os_file_open("/dev/stderr", OS_FILE_WRITE);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(os_file_close(e));
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST(OsFile, StdinReadsAPipe) {
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    int saved = dup(0);
    dup2(pfd[0], 0);
    close(pfd[0]);
    pid_t pid = fork();
    if (pid == 0) {
        // A writer that delivers in pieces.
        for (int i = 0; i < 4; ++i) {
            char b[1000];
            memset(b, 'a' + i, sizeof(b));
            if (write(pfd[1], b, sizeof(b)) != (ssize_t)sizeof(b)) _exit(1);
            // The pause splits the delivery, so the reader meets short reads and has to carry on
            // until the end of the stream.
            usleep(2000);
        }
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process.
        _exit(0);
    }
    // The parent must drop its own writing end. While any copy stays open the pipe has no end of
    // file, and the read loop below would wait forever.
    close(pfd[1]);
    os_file *in = os_file_open("/dev/stdin", OS_FILE_READ);
    ASSERT_NE(in, nullptr);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = os_file_pread(in, buf, sizeof(buf), 777)) > 0) all.append(buf, (size_t)n);
    // The loop also stops on an error, so 0 is checked to show that it reached the end of the
    // stream.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(all.size(), 4000u);
    // Piece 3 starts at byte 3000 and is filled with 'a' + 3 = 'd'. Offset 777, passed on each
    // read, has no effect.
    EXPECT_EQ(all.substr(3000, 3), "ddd");
    EXPECT_TRUE(os_file_close(in));
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    int st = 0;
    waitpid(pid, &st, 0);
    dup2(saved, 0);
    close(saved);
}

TEST(OsFile, NamedPipeThroughFileDriver) {
    TmpDir d;
    std::string p = d.file("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
        usleep(50000);  // the reader opens first and must wait, not see EOF
        int fd = open(p.c_str(), O_WRONLY);
        if (write(fd, "hello fifo", 10) != 10) _exit(1);
        _exit(0);
    }
    // The child has not opened its end yet. A pipe opened without blocking would return 0 from a
    // read before the writer arrives, and the loop below would end with no text.
    os_file *f = os_file_open(p.c_str(), OS_FILE_READ);
    ASSERT_NE(f, nullptr);
    dev_info di;
    // The query runs before the first read, so any bytes it consumed would be missing from the
    // text compared below.
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &di, sizeof(di)));
    EXPECT_EQ(+di.type, DEV_INFO_FILE);
    EXPECT_EQ(+di.sector_bytes, 512);  // not probed by reading: that would eat data
    EXPECT_FALSE(os_file_can_sparse(f));
    char buf[64] = {};
    std::string all;
    ssize_t n;
    while ((n = os_file_read(f, buf, sizeof(buf))) > 0) all.append(buf, (size_t)n);
    EXPECT_EQ(all, "hello fifo");
    EXPECT_TRUE(os_file_close(f));
    int st = 0;
    waitpid(pid, &st, 0);
}

TEST(OsFile, InfoOfFilesDirectoriesAndCharacterDevices) {
    TmpDir d;
    std::string p = d.file("info.bin");
    write_file(p, pattern(3000, 1));
    dev_info di;
    // Takes a path instead of an open handle. The length must come back as the exact 3000 bytes,
    // not rounded to the 512-byte sector.
    ASSERT_TRUE(os_file_get_info_path(p.c_str(), &di));
    EXPECT_EQ(+di.type, DEV_INFO_FILE);
    EXPECT_EQ(+di.len, 3000);
    EXPECT_EQ(+di.sector_bytes, 512);
    EXPECT_STREQ(di.info, "");

    os_file *dir = os_file_open(d.path().c_str(), OS_FILE_READ);
    // Opening a directory for reading has to work, so that its kind can be queried through the
    // same call as for files.
    ASSERT_NE(dir, nullptr);
    ASSERT_TRUE(os_file_ioctl(dir, OS_FILE_GET_INFO, &di, sizeof(di)));
    EXPECT_EQ(+di.type, DEV_INFO_DIR);
    EXPECT_EQ(+di.sector_bytes, 512);
    EXPECT_FALSE(os_file_can_sparse(dir));
    EXPECT_TRUE(os_file_close(dir));

    // A generator has no size: "unknown" (0), quickly, never a huge figure.
    os_file *u = os_file_open("/dev/urandom", OS_FILE_READ);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->ops->name, "file");
    EXPECT_EQ(os_file_size(u), 0);
    ASSERT_TRUE(os_file_ioctl(u, OS_FILE_GET_INFO, &di, sizeof(di)));
    EXPECT_EQ(+di.type, DEV_INFO_FILE);
    EXPECT_EQ(+di.len, 0);
    EXPECT_EQ(+di.sector_bytes, 512);
    EXPECT_TRUE(os_file_close(u));

    // A file that reports size 0 but can be read is probed.
    os_file *pm = os_file_open("/proc/self/maps", OS_FILE_READ);
    ASSERT_NE(pm, nullptr);
    int64_t sz = os_file_size(pm);
    EXPECT_GE(sz, 0);
    // The map list differs from run to run, so the test fixes only the form of the probed size:
    // not negative and a multiple of 4096.
    EXPECT_EQ(sz % 4096, 0);
    EXPECT_TRUE(os_file_close(pm));
}

TEST(OsFile, DirectIoWithAlignedBuffers) {
    TmpDir d;
    std::string p = d.file("direct.bin");
    auto data = pattern(1 << 20, 8);
    write_file(p, data);
    os_file *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_DIRECT);
    // EINVAL is how the system refuses direct I/O on a file system without it. Any other failure
    // falls through to the assertion. errno is read straight after the open, before another call
    // can change it.
    if (!f && errno == EINVAL) QX_SKIP() << "the file system of /tmp has no direct I/O";
    ASSERT_NE(f, nullptr);
    dev_info di;
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &di, sizeof(di)));
    EXPECT_TRUE(di.sector_bytes == 512 || di.sector_bytes == 4096) << di.sector_bytes;
    // Direct I/O needs the buffer address, the length and the offset aligned to the sector. 4096
    // suits both sector sizes accepted above, and 65536 is a multiple of it.
    void *buf = aligned_alloc(4096, 65536);
    ASSERT_EQ(os_file_pread(f, buf, 65536, 65536), 65536);
    EXPECT_EQ(memcmp(buf, data.data() + 65536, 65536), 0);
    memset(buf, 0x5a, 65536);
    ASSERT_EQ(os_file_pwrit(f, buf, 65536, 0), 65536);
    EXPECT_TRUE(os_file_close(f));
    free(buf);
    auto got = read_file(p);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 65536, 0x5a), 65536);
}

TEST(OsFile, ControlCodes) {
    TmpDir d;
    std::string p = d.file("ctl.bin");
    write_file(p, pattern(1 << 20, 2));
    os_file *f = os_file_open(p.c_str(), OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(os_file_can_sparse(f));
    // Clears 64 KiB starting at 64 KiB. The range must read back as zeros while the size stays 1
    // MiB.
    EXPECT_TRUE(os_file_punch_hole(f, nullptr, 65536, 65536));
    std::vector<uint8_t> b(65536);
    EXPECT_EQ(os_file_pread(f, b.data(), b.size(), 65536), 65536);
    EXPECT_EQ(std::count(b.begin(), b.end(), 0), 65536);
    EXPECT_EQ(os_file_size(f), 1 << 20);

    EXPECT_TRUE(os_file_chmod(f, 0600));
    EXPECT_EQ(stat_of(p).st_mode & 0777, 0600u);
    os_stat_pl_t ps;
    ASSERT_TRUE(os_file_stat(f, &ps, sizeof(ps)));
    EXPECT_EQ(ps.size, 1u << 20);
    EXPECT_EQ(ps.mode & 0777, 0600u);
    EXPECT_EQ(ps.kind, (uint32_t)OS_KIND_FILE);
    EXPECT_FALSE(os_file_stat(f, &ps, 8));  // record too small
    // Passing the process's own user and group is a change that needs no special rights, so the
    // test also works without root.
    EXPECT_TRUE(os_file_chown(f, getuid(), getgid()));
    // Locks the first 4096 bytes without waiting; the next call releases the same range.
    EXPECT_TRUE(os_file_lock(f, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 4096));
    EXPECT_TRUE(os_file_lock(f, OS_FILE_LOCK_UNLOCK, 0, 4096));
    EXPECT_TRUE(os_file_set_read_timeout(f, 15000));

    errno = 0;
    EXPECT_FALSE(os_file_ioctl_code10(f, 1));
    EXPECT_EQ(errno, EPERM);
    {
        LogCapture cap;
        EXPECT_FALSE(os_file_get_sparse_ranges(f));
        EXPECT_EQ(cap.count("OS_FILE_GET_SPARSE_RANGES not imp!"), 1);
    }
    // errno is set by hand to stand for a failed read. The query classifies the current errno, so
    // no call that may change it belongs between these lines.
    errno = EIO;
    uint32_t cls = 0;
    EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
    EXPECT_EQ(cls, (uint32_t)OS_FILE_ERR_IO);
    EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0));

    EXPECT_TRUE(os_file_set_delete_on_close(f, true));
    EXPECT_TRUE(os_file_close(f));
    // The file is gone only because the flag was set on the handle: the unlink belongs to the
    // close.
    EXPECT_NE(access(p.c_str(), F_OK), 0);

    // A pseudo-device never unlinks its node.
    os_file *n = os_file_open("/dev/null", OS_FILE_WRITE);
    ASSERT_NE(n, nullptr);
    // Setting the flag still succeeds here. The driver has to ignore it at close, because a test
    // run as root could otherwise remove the machine's own device node.
    EXPECT_TRUE(os_file_set_delete_on_close(n, true));
    EXPECT_TRUE(os_file_close(n));
    EXPECT_EQ(access("/dev/null", F_OK), 0);
}

TEST(OsFile, TimeoutBounds) {
    TmpDir d;
    std::string p = d.file("t");
    write_file(p, {1});
    os_file *f = os_file_open(p.c_str(), OS_FILE_READ);
    ASSERT_NE(f, nullptr);
    LogCapture cap;
    // Timeouts are given in milliseconds and handled in whole seconds. 500 becomes 0 s and is
    // raised to 1 s; 700000 becomes 700 s and is lowered to 600 s. Both calls still return true
    // and only log the correction.
    EXPECT_TRUE(os_file_set_read_timeout(f, 500));
    EXPECT_TRUE(os_file_set_write_timeout(f, 700000));
    EXPECT_EQ(cap.count("timeout=0s fix=1s error: too short"), 1);
    EXPECT_EQ(cap.count("timeout=700s fix=600s error: too long"), 1);
    os_file_close(f);
}

TEST(OsFile, FlagTexts) {
    LogCapture cap;
    // Comma, dot and dash all separate words, and case does not matter. In this text "rw" supplies
    // 0x4 of the result.
    EXPECT_EQ(os_sflag2pf("rw,direct.sync"), 0x844u);
    EXPECT_EQ(os_sflag2pf("READONLY-vss"), 0x10001u);
    // Unknown words are logged and skipped, one message each, while the known ones still count.
    EXPECT_EQ(os_sflag2pf("rw,bogus,odd"), 0x4u);
    EXPECT_EQ(cap.count("not support"), 2);
    EXPECT_EQ(cap.count("flags=[bogus] not support"), 1);
}

TEST(OsFile, FlagConversions) {
    EXPECT_EQ(pl_oflag_to_os(PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC), O_RDWR | O_CREAT | O_TRUNC);
    // 3 is not one of the three access modes, and it falls back to read-only.
    EXPECT_EQ(pl_oflag_to_os(3), O_RDONLY);
    EXPECT_EQ(pl_oflag_from_os(O_WRONLY | O_APPEND | O_EXCL | O_SYNC), PL_O_WRONLY | PL_O_APPEND | PL_O_EXCL | PL_O_SYNC);
    // Both results carry 0x80 on top of the translated bits: here write 0x2, create 0x8 and append
    // 0x10; below, read 0x1.
    EXPECT_EQ(pl_oflag_to_pf(PL_O_WRONLY | PL_O_CREAT | PL_O_APPEND), 0x80u | 0x2 | 0x8 | 0x10);
    EXPECT_EQ(pl_oflag_to_pf(PL_O_RDONLY), 0x81u);
    // Each row holds access bits, disposition and expected flags. 0x60000000 joins the 0x40000000
    // and 0x20000000 bits and gives 0x4, the same as 0xC0000000. Dispositions 1 and 4 both add
    // just 0x8, so the flag word alone does not say that the file must be new.
    struct {
        uint32_t access, disposition, pf;
    } cases[] = {
        {0x40000000u, 3, 0x2},         {0xC0000000u, 3, 0x4},  {0x60000000u, 3, 0x4},
        {0x80000000u, 1, 0x1 | 0x8},   {0x20000000u, 2, 0x1 | 0x8 | 0x20},
        {0x40000000u, 4, 0x2 | 0x8},   {0x40000000u, 5, 0x2 | 0x20},
    };
    for (auto &c : cases) EXPECT_EQ(os_access_to_pf(c.access, c.disposition), c.pf) << std::hex << c.access;
    // The flavour selects the numbering of the error code. Under flavour 0 the Linux value of EIO,
    // 5, gives class 1, while the same 5 under flavour 1 gives class 3. Code 0 is class 0 in both.
    struct {
        int flavour, eno, cls;
    } cls[] = {{0, 0, 0}, {0, EIO, 1}, {0, ENXIO, 2}, {0, ENOSPC, 3}, {1, 23, 1},
               {1, 1117, 1}, {1, 2, 2}, {1, 55, 2}, {1, 5, 3}, {1, 0, 0}};
    for (auto &c : cls) EXPECT_EQ(os_file_errno_class(c.flavour, c.eno), c.cls);
}

TEST(OsFile, OtherOpenForms) {
    TmpDir d;
    std::string p = d.file("acc.bin");
    // Disposition 1 (create new) fails on an existing path.
    os_file *f = os_file_open_access(p.c_str(), 0x40000000u, 0, 0, 1, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "xy", 2), 2);
    EXPECT_TRUE(os_file_close(f));
    errno = 0;
    // The first open created the file, so the same call must now fail instead of opening it.
    EXPECT_EQ(os_file_open_access(p.c_str(), 0x40000000u, 0, 0, 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);

    f = os_file_open_posix(p.c_str(), PL_O_WRONLY | PL_O_APPEND, 0);
    ASSERT_NE(f, nullptr);
    // The file holds "xy". This replaces the x, giving "Zy", and the next write adds "end" after
    // it, giving "Zyend".
    EXPECT_EQ(os_file_pwrit(f, "Z", 1, 0), 1);  // in place, not appended
    EXPECT_EQ(os_file_write(f, "end", 3), 3);   // appended
    EXPECT_TRUE(os_file_close(f));
    auto got = read_file(p);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Zyend");
}

TEST(OsFile, ExtendedAttributePathForms) {
    TmpDir d;
    std::string p = d.file("plain");
    write_file(p, {'o', 'k'});
    // With this flag the path is a list of strings, each ended by a null byte, with an empty one
    // closing the list. The string object keeps the bytes after the first null, so the callee can
    // read past it. An empty second entry means the plain file.
    std::string one = p + std::string(1, '\0') + std::string(1, '\0');
    os_file *f = os_file_open(one.c_str(), OS_FILE_READ | OS_FILE_XATTR);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_TRUE(os_file_close(f));

    // The same list with further entries, "S" and "x", after the path. That form is refused,
    // although the file itself exists.
    std::string s = p + std::string(1, '\0') + "S" + std::string(1, '\0') + "x" + std::string(2, '\0');
    errno = 0;
    EXPECT_EQ(os_file_open(s.c_str(), OS_FILE_READ | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);  // not supported
    // Here the first entry, the path itself, is empty, which is a different error from the
    // unsupported form above.
    std::string empty(2, '\0');
    errno = 0;
    EXPECT_EQ(os_file_open(empty.c_str(), OS_FILE_READ | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, EINVAL);  // invalid parameter
}

TEST(OsFile, SetTimes) {
    TmpDir d;
    std::string p = d.file("times");
    write_file(p, {1});
    // Changing times depends on owning the file, not on write access, so a read-only handle is
    // enough.
    os_file *f = os_file_open(p.c_str(), OS_FILE_READ);
    ASSERT_NE(f, nullptr);
    struct stat before = stat_of(p);
    // Zeroed first, so every time not filled in below has seconds 0.
    os_file_times t = {};
    t.mtime.sec = 1000000000;
    t.mtime.nsec = 500;
    EXPECT_TRUE(os_file_set_times(f, &t, sizeof(t)));
    os_file_close(f);
    struct stat after = stat_of(p);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 500);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);  // seconds 0: left unchanged
}

// ---- block devices ---------------------------------------------------------

struct Loop {
    // Owns a loop device for the length of a test: the constructor attaches the backing file and
    // the destructor detaches it. This holds the device path.
    std::string dev;
    // Stays false without root, without a working losetup, or when the name is not a block device.
    // Tests check it and skip, and the destructor then has nothing to detach.
    bool ok = false;
    Loop(const std::string &backing, int sector) {
        if (geteuid() != 0) return;
        std::string cmd = "losetup --sector-size " + std::to_string(sector) + " -f --show " + backing + " 2>/dev/null";
        FILE *pp = popen(cmd.c_str(), "r");
        if (!pp) return;
        char buf[256] = {};
        // losetup prints the new device's path and a newline. The trimming below leaves a bare
        // path that can be passed to stat and to the detach command.
        if (fgets(buf, sizeof(buf), pp)) dev = buf;
        pclose(pp);
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
        struct stat st;
        ok = !dev.empty() && stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    }
    ~Loop() {
        if (ok) {
            std::string cmd = "losetup -d " + dev;
            if (system(cmd.c_str()) != 0) fprintf(stderr, "losetup -d %s failed\n", dev.c_str());
        }
    }
};

int g_seam_calls;
// Fails the way a driver does when it does not know the request, which makes the model lookup go
// on to its other sources.
int seam_fail_ata(int, uint8_t *) {
    ++g_seam_calls;
    errno = ENOTTY;
    return -1;
}
int seam_fail_sg(int, int *) {
    ++g_seam_calls;
    errno = ENOTTY;
    return -1;
}
int seam_fail_inq(int, uint8_t *, size_t, int) {
    ++g_seam_calls;
    return -1;
}
// While this table is installed the identity queries fail, so the names seen in the tests come
// from the files placed under the fake root.
const os_dev_ioctl_seam kFailSeam = {seam_fail_ata, seam_fail_sg, seam_fail_inq};

TEST(OsFile, LoopDeviceWith4KSectors) {
    TmpDir d;
    std::string backing = d.file("disk.img");
    write_file(backing, pattern(8 << 20, 6));
    // Declared after the temporary directory, so it is destroyed first and the device is detached
    // before the directory object goes away.
    Loop loop(backing, 4096);
    if (!loop.ok) QX_SKIP() << "loop devices are not available here (needs root and losetup)";

    // Fake sysfs tree: the model text comes from the device's number.
    struct stat st = stat_of(loop.dev);
    // Uses the number of the device itself, st_rdev, not that of the file system holding its node.
    std::string sysdir = d.file("root/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev)) + "/device");
    ASSERT_EQ(system(("mkdir -p " + sysdir).c_str()), 0);
    FILE *m = fopen((sysdir + "/model").c_str(), "w");
    // The blanks on both sides and the newline must be trimmed, leaving "QX Test Disk".
    fputs("  QX Test Disk  \n", m);
    fclose(m);
    os_sys_root_set(d.file("root").c_str());
    os_dev_ioctl_seam_set(&kFailSeam);
    g_seam_calls = 0;

    os_file *f = os_file_open(loop.dev.c_str(), OS_FILE_RDWR | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_FALSE(f->sparse);  // a disk never gets holes: zeros are written
    dev_info di;
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &di, sizeof(di)));
    EXPECT_EQ(+di.type, DEV_INFO_DISK);
    EXPECT_EQ(+di.sector_bytes, 4096);
    EXPECT_EQ(+di.len, 8 << 20);
    EXPECT_STREQ(di.info, "QX Test Disk");
    // Shows that the queries were tried even though the text finally came from the fake tree.
    EXPECT_GT(g_seam_calls, 0);
    EXPECT_EQ(os_file_size(f), 8 << 20);
    std::vector<uint8_t> zeros(65536, 0);
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 65536), 65536);
    // The device is still attached when the backing file is read below, so the data must be pushed
    // through it here.
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_TRUE(os_file_close(f));

    // Plain files never run the identity queries.
    g_seam_calls = 0;
    ASSERT_TRUE(os_file_get_info_path(backing.c_str(), &di));
    EXPECT_EQ(g_seam_calls, 0);
    EXPECT_STREQ(di.info, "");
    os_dev_ioctl_seam_set(nullptr);
    os_sys_root_set("");

    auto got = read_file(backing);
    // The backing file held the pattern before, so zeros from 64 KiB to 128 KiB prove that the
    // write was not skipped as a hole.
    EXPECT_EQ(std::count(got.begin() + 65536, got.begin() + 131072, 0), 65536);
}

// Creates the parent directories and replaces the file's contents. The path must contain a slash
// and no single quote, since its directory part goes to the shell in quotes.
void put_text(const std::string &path, const std::string &text) {
    ASSERT_EQ(system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Written by length, because the random texts further down may contain null bytes.
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// MTD partitions and the kernel command line name flash partitions; the
// device path is only a name there, so a loop device stands in for the disk.
TEST(OsFile, FlashPartitionNamesAndGarbage) {
    TmpDir d;
    std::string backing = d.file("flash.img");
    write_file(backing, pattern(1 << 20, 1));
    Loop loop(backing, 512);
    if (!loop.ok) QX_SKIP() << "loop devices are not available here (needs root and losetup)";
    int fd = open(loop.dev.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    os_sys_root_set(d.file("root").c_str());
    os_dev_ioctl_seam_set(&kFailSeam);
    put_text(d.file("root/proc/mtd"),
             "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"u-boot\"\nmtd3: 00400000 00020000 \"my flash part\"\n");
    put_text(d.file("root/proc/cmdline"), "console=ttyS0 mtdparts=spi0:1m(boot),2m(kernel),-(rootfs) quiet\n");
    char b[128];
    // The 3 in the device name selects the "mtd3" row, and the quoted name is returned whole,
    // spaces included.
    os_dev_get_model_imp(fd, b, sizeof(b), "/dev/mtdblock3");
    EXPECT_STREQ(b, "my flash part");
    // No row has this number. The buffer still holds the previous name, so the lookup has to clear
    // it.
    os_dev_get_model_imp(fd, b, sizeof(b), "/dev/mtdblock9");
    EXPECT_STREQ(b, "");
    // Partition numbers count from 1 in the kernel's list: 2 is "kernel" and 1 is "boot".
    os_dev_get_model_imp(fd, b, sizeof(b), "/dev/mmcblk1p2");
    EXPECT_STREQ(b, "kernel");
    os_dev_get_model_imp(fd, b, sizeof(b), "/dev/bml1");
    EXPECT_STREQ(b, "boot");
    os_dev_get_model_imp(fd, b, sizeof(b), "/dev/mmcblk1p0");  // index -1
    EXPECT_STREQ(b, "");

    // Random contents of both files and random names never crash or overrun.
    srand(12345);
    for (int i = 0; i < 300; ++i) {
        std::string junk;
        int n = rand() % 400;
        for (int k = 0; k < n; ++k) {
            // The pool holds the characters and words the two parsers look for, so the junk gets
            // past their first checks. The -1 leaves out the terminating null; one byte in four is
            // drawn from all 256 values instead.
            const char pool[] = "mtd0123456789:\" ()(,=mtdparts= \n\t\xff";
            junk.push_back(rand() % 4 ? pool[rand() % (sizeof(pool) - 1)] : (char)(rand() % 256));
        }
        put_text(d.file("root/proc/mtd"), junk);
        put_text(d.file("root/proc/cmdline"), junk);
        // Odd rounds look up a flash block name and even rounds a card partition, so both files
        // get parsed. Numbers run from 0 to 4, which includes the partition index of -1.
        std::string name = (i % 2 ? "/dev/mtdblock" : "/dev/mmcblk1p") + std::to_string(rand() % 5);
        os_dev_get_model_imp(fd, b, sizeof(b), name.c_str());
        // A length below 128 means the result was terminated inside the buffer.
        EXPECT_LT(strlen(b), sizeof(b));
    }
    // The table and the root are shared by the whole process, so both go back to their defaults
    // for later tests.
    os_dev_ioctl_seam_set(nullptr);
    os_sys_root_set("");
    close(fd);
}

}  // namespace
