// Batch buffer: one writer, one reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf.h"

namespace {
using clk = std::chrono::steady_clock;
}

TEST(Mbuf, SizesAndShortBlock)
{
    mbuf_ctx *m = mbuf_init(1000, 300);
    ASSERT_NE(m, nullptr);
    // Only whole blocks count: 1000 / 300 gives 3, and the last 100 bytes are not used.
    EXPECT_EQ(m->max_queue_size, 3);
    mbuf_exit(m);
    // A buffer that cannot hold even one block is refused.
    EXPECT_EQ(mbuf_init(100, 300), nullptr);

    m = mbuf_init(4 * 4096, 4096);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> blk(4096, 0xab);
    ASSERT_EQ(mbuf_write(m, blk.data(), 4096), 0);
    // A short block still takes a full slot, which is why the next peek returns buf + 4096 with
    // size 100.
    ASSERT_EQ(mbuf_write(m, blk.data(), 100), 0);
    int size = 0;
    uint8_t *p = mbuf_read_peek(m, &size);
    ASSERT_EQ(p, m->buf);
    EXPECT_EQ(size, 4096);
    // Moves the reader on; until then the block stays the current one.
    mbuf_read_unref(m);
    p = mbuf_read_peek(m, &size);
    EXPECT_EQ(p, m->buf + 4096);
    EXPECT_EQ(size, 100);
    mbuf_read_unref(m);
    EXPECT_EQ(mbuf_read_peek(m, &size), nullptr);
    EXPECT_TRUE(mbuf_read_empty(m));
    // Filled once per batch: blocks released by the reader are not reused
    // before the next reset.
    ASSERT_EQ(mbuf_write(m, blk.data(), 4096), 0);
    ASSERT_EQ(mbuf_write(m, blk.data(), 4096), 0);
    EXPECT_EQ(mbuf_alloc_ref(m), nullptr);
    EXPECT_EQ(mbuf_write(m, blk.data(), 4096), -1);
    mbuf_reset(m);
    EXPECT_EQ(mbuf_alloc_ref(m), m->buf);
    // A slot that is handed out but not committed is invisible to the reader, so this read times
    // out after 1 ms.
    EXPECT_EQ(mbuf_read_ref(m, &size, 1), nullptr);
    // Bad sizes are refused without committing anything.
    EXPECT_EQ(mbuf_write(m, blk.data(), 0), -1);
    EXPECT_EQ(mbuf_write(m, blk.data(), 4097), -1);
    EXPECT_TRUE(mbuf_read_empty(m));
    EXPECT_EQ(mbuf_exit(m), 0);
}

TEST(Mbuf, WaitingBlocksAreReadWithoutSleeping)
{
    // Several commits leave one signal: a reader that slept on the event for
    // each block would wait out the time-out from the second block on.
    const int n = 200;
    mbuf_ctx *m = mbuf_init(n * 512, 512);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> blk(512, 1);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(mbuf_write(m, blk.data(), 512), 0);
    auto t0 = clk::now();
    int got = 0, size = 0;
    // The last call finds the buffer empty and waits its full 1000 ms before it ends the loop. The
    // limit of 1500 below therefore leaves about 500 ms for all 200 blocks.
    while (mbuf_read_ref(m, &size, 1000)) {
        mbuf_read_unref(m);
        got++;
    }
    EXPECT_EQ(got, n);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count(), 1500);
    mbuf_exit(m);
}

TEST(Mbuf, WriterAndReaderThreads)
{
    // The last block is shorter than bs, and this is how the reader knows that the batch is over.
    const int bs = 4096, blocks = 256, last = 1234;
    mbuf_ctx *m = mbuf_init(blocks * bs, bs);
    ASSERT_NE(m, nullptr);
    for (int round = 0; round < 3; round++) {
        mbuf_reset(m);
        std::vector<int> sizes;
        bool bad = false;
        std::thread reader([&] {
            for (;;) {
                int size = 0;
                uint8_t *p = mbuf_read_ref(m, &size, 1);
                // Null means only that nothing came within 1 ms, so the reader tries again.
                if (!p)
                    continue;
                // The block number follows from the address, and the round is added to the
                // expected byte: block 5 holds 7 in round 2, while data left from round 1 would be
                // 6.
                const int idx = static_cast<int>((p - m->buf) / bs);
                for (int i = 0; i < size; i++)
                    if (p[i] != static_cast<uint8_t>(idx + round))
                        bad = true;
                sizes.push_back(size);
                mbuf_read_unref(m);
                if (size < bs)
                    break;
            }
        });
        for (int i = 0; i < blocks; i++) {
            uint8_t *p = mbuf_alloc_ref(m);
            ASSERT_NE(p, nullptr);
            const int size = i == blocks - 1 ? last : bs;
            // The block is filled before alloc_unref commits it; the other way round, the reader
            // could see unfinished data.
            memset(p, static_cast<uint8_t>(i + round), static_cast<size_t>(size));
            mbuf_alloc_unref(m, size);
        }
        // The flag and the sizes are plain variables written by the reader, so they may be looked
        // at only after the join.
        reader.join();
        EXPECT_FALSE(bad);
        ASSERT_EQ(sizes.size(), size_t(blocks));
        EXPECT_EQ(sizes.back(), last);
        EXPECT_TRUE(mbuf_read_empty(m));
    }
    mbuf_exit(m);
}
