// Positional I/O on one file object and the descriptor table, from several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_std.h"
#include "support/tmp_dir.h"

namespace {

TEST(OsFileThreads, PositionalIoFromManyThreads) {
    qxtest::TmpDir d;
    std::string p = d.file("mt.bin");
    os_file *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    const int kThreads = 8, kBlocks = 64, kBs = 4096;
    std::vector<std::thread> ts;
    // One counter per thread, so no lock is needed. The checks run on the main thread after the
    // join.
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            std::vector<uint8_t> w(kBs), r(kBs);
            for (int b = 0; b < kBlocks; ++b) {
                // The threads' blocks are interleaved without overlap: thread 3 at block 2 uses
                // slot 2 * 8 + 3 = 19, offset 77824. Neighbouring slots belong to different
                // threads, so a shared file position would show as wrong data.
                uint64_t off = ((uint64_t)b * kThreads + t) * kBs;
                std::fill(w.begin(), w.end(), (uint8_t)(t * 31 + b));
                if (os_file_pwrit(f, w.data(), kBs, off) != kBs) ++bad[t];
                if (os_file_pread(f, r.data(), kBs, off) != kBs || r != w) ++bad[t];
            }
        });
    }
    for (auto &t : ts) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
    // Together the threads fill each slot once, 8 * 64 * 4096 = 2097152 bytes, so the size leaves
    // no gap at the end.
    EXPECT_EQ(os_file_size(f), (int64_t)kThreads * kBlocks * kBs);
    EXPECT_TRUE(os_file_close(f));
}

TEST(OsFileThreads, DescriptorTableFromManyThreads) {
    // The table must exist before the first descriptor is opened, and it is torn down only after
    // all threads have joined.
    ASSERT_EQ(os_file_std_init(), 0);
    qxtest::TmpDir d;
    std::vector<std::thread> ts;
    std::vector<int> bad(6, 0);
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([&, t] {
            // Each thread has its own file, so the descriptor table is the only thing they share.
            std::string p = d.file("fd" + std::to_string(t));
            for (int i = 0; i < 50; ++i) {
                int fd = os_fd_open(p.c_str(), PL_O_RDWR | PL_O_CREAT);
                // Numbers 0 to 2 belong to the standard streams, so a valid new descriptor is at
                // least 3.
                if (fd < 3) {
                    ++bad[t];
                    continue;
                }
                if (os_fd_pwrite(fd, "x", 1, (uint64_t)i) != 1) ++bad[t];
                if (os_fd_close(fd) != 0) ++bad[t];
            }
        });
    }
    for (auto &t : ts) t.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[t], 0);
    os_file_std_exit();
}

}  // namespace
