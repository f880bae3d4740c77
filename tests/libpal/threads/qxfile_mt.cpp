// qxfile under threads: one stream shared by writers, and streams opened and
// closed while another thread flushes every writable stream.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/libpal.h"
#include "libpal/vfile/qxfile.h"
#include "support/tmp_dir.h"

namespace {

// Each thread writes records of a single letter, so a record split by another thread shows up as a
// line with mixed letters or a wrong length.
TEST(QxFileThreads, SharedStreamKeepsWholeRecords) {
  pl_init();
  qxtest::TmpDir dir;
  std::string p = dir.file("shared");
  VFILE *f = qxfile_open(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const int kThreads = 4, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([f, t] {
      std::string rec(100, (char)('a' + t));
      rec.back() = '\n';
      for (int i = 0; i < kLines; i++) qxfile_write(rec.data(), rec.size(), 1, f);
    });
  for (auto &t : ts) t.join();
  // Closed only after the joins, since the writers use f, and before the read, so that buffered
  // data is in the file.
  ASSERT_EQ(qxfile_close(f), 0);
  std::ifstream in(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // 100 bytes less the newline, which getline strips.
    ASSERT_EQ(line.size(), 99u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    n++;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

TEST(QxFileThreads, OpenCloseWhileFlushingAll) {
  pl_init();
  qxtest::TmpDir dir;
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) qxfile_flush(nullptr);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&dir, t] {
      for (int i = 0; i < 200; i++) {
        // The thread number keeps names apart between threads, while i % 5 makes each thread
        // reopen its own five files 40 times.
        std::string p = dir.file("f" + std::to_string(t) + "_" + std::to_string(i % 5));
        VFILE *f = qxfile_open(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        qxfile_printf(f, "%d %d\n", t, i);
        ASSERT_EQ(qxfile_close(f), 0);
      }
    });
  for (auto &t : ts) t.join();
  // Set only after the workers are joined, so flushing goes on during their opens and closes.
  stop = true;
  flusher.join();
  std::ifstream in(dir.file("f1_4"));
  std::stringstream ss;
  ss << in.rdbuf();
  // Thread 1 last opens f1_4 at i = 199, as 199 % 5 is 4, and mode "w" discards what earlier
  // rounds wrote.
  EXPECT_EQ(ss.str(), "1 199\n");
}

}  // namespace
