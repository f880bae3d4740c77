// Digest combiner and block arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/mem_add.h"

namespace {

std::vector<std::string> g_log;
// The hook receives a length along with the line, so the string is built from exactly len bytes
// without relying on a closing NUL.
int collect(int, const char *, const char *line, int len)
{
    g_log.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Redirects the info and warning hooks of the shared log context into g_log and puts the old ones
// back on destruction. ctx must stay declared before info and warn, because members are
// initialised in that order and both read it. A second instance would clear the lines gathered by
// the first.
struct log_capture {
    log2_ctx *ctx = log2_ctx_get(nullptr);
    log2_line_hook_fn info, warn;
    log_capture() : info(ctx->hook_info), warn(ctx->hook_warn)
    {
        g_log.clear();
        ctx->hook_info = collect;
        ctx->hook_warn = collect;
    }
    ~log_capture()
    {
        ctx->hook_info = info;
        ctx->hook_warn = warn;
    }
    bool saw(const std::string &s) const
    {
        return std::any_of(g_log.begin(), g_log.end(), [&](const std::string &l) { return l.find(s) != std::string::npos; });
    }
};

// Returns the final digest as hex, two digits for each byte. out has 64 bytes, so m->n must not
// exceed that.
std::string sum_hex(mem_add *m)
{
    uint8_t out[64];
    EXPECT_EQ(mem_add_get_sum(m, out, m->n), 0);
    std::string s;
    for (int i = 0; i < m->n; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", out[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(MemAdd, OrderIndependentFold)
{
    const uint8_t d[3][4] = {{0xff, 1, 2, 3}, {0x01, 9, 8, 7}, {0x80, 0x80, 0x80, 0x80}};
    std::vector<int> order = {0, 1, 2};
    std::string first;
    // next_permutation returns false after the last ordering, so starting from sorted indexes
    // covers all six.
    do {
        mem_add *m = mem_add_malloc(4, 3, nullptr);
        ASSERT_NE(m, nullptr);
        for (int r = 0; r < 3; r++)
            mem_add_buf(m, d[order[r]], order[r]);
        std::string s = sum_hex(m);
        if (first.empty())
            first = s;
        EXPECT_EQ(s, first);
        // Each byte position has its own sum, wider than a byte: 0xff + 0x01 + 0x80 = 0x180, with
        // no wrap at 0x100.
        EXPECT_EQ(m->sums[0], 0x180u);
        mem_add_free(m);
    } while (std::next_permutation(order.begin(), order.end()));

    // Two digests whose first bytes are 0xff and 0x01: sum 0x100, whose bytes
    // least significant first are 00 01 00 00.
    mem_add *m = mem_add_malloc(4, 2, nullptr);
    mem_add_buf(m, d[0], 0);
    mem_add_buf(m, d[1], 1);
    uint8_t out[4];
    ASSERT_EQ(mem_add_get_sum(m, out, 4), 0);
    const uint8_t le[4] = {0, 1, 0, 0};
    // A digest byte is the CRC-8 of the four bytes of its sum, which is how a wide sum folds back
    // to one byte.
    EXPECT_EQ(out[0], hash_crc8(le, 4, 0));
    // The length must match the digest size given at creation; 3 instead of 4 is refused.
    EXPECT_EQ(mem_add_get_sum(m, out, 3), -1);
    EXPECT_EQ(mem_add_count(m), 2u);
    mem_add_free(m);
}

TEST(MemAdd, SumsTextRoundTripAndResume)
{
    mem_add *m = mem_add_malloc(16, 4, nullptr);
    char buf[512];
    ASSERT_EQ(mem_add_get_sum_str(m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");

    uint8_t a[16], b[16];
    for (int i = 0; i < 16; i++) {
        // a runs from 0x00 to 0xff in steps of 0x11 and b from 255 down to 240, so later positions
        // pass one byte: the last is 255 + 240 = 495.
        a[i] = static_cast<uint8_t>(i * 17);
        b[i] = static_cast<uint8_t>(255 - i);
    }
    mem_add_buf(m, a, 0);
    ASSERT_EQ(mem_add_get_sum_str(m, buf, sizeof buf), 0);
    // A new accumulator continued from the text equals one that saw both.
    mem_add *r = mem_add_malloc(16, 4, buf);
    // r uses record index 0 and m index 1 for the same data. The digests still agree because the
    // index affects the records only, not the sums.
    mem_add_buf(r, b, 0);
    mem_add_buf(m, b, 1);
    EXPECT_EQ(sum_hex(r), sum_hex(m));
    mem_add_free(r);

    // Too small a buffer is a failure, never a shortened text.
    EXPECT_EQ(mem_add_get_sum_str(m, buf, 10), -1);
    EXPECT_STREQ(buf, "");
    mem_add_free(m);

    // With 0 records the accumulator still handles sums, as long as mem_add_buf is not called on
    // it.
    mem_add *t = mem_add_malloc(3, 0, nullptr);
    ASSERT_EQ(set_sum(t, "0,ff,1000"), 0);
    ASSERT_EQ(mem_add_get_sum_str(t, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0,ff,1000");
    mem_add_free(t);
}

TEST(MemAdd, WrongFieldCountRefused)
{
    mem_add *m = mem_add_malloc(4, 1, nullptr);
    ASSERT_EQ(set_sum(m, "1,2,3,4"), 0);
    // The field count is checked before any sum changes, so the earlier 1,2,3,4 must survive
    // whole.
    EXPECT_EQ(set_sum(m, "9,9,9"), -1);
    EXPECT_EQ(m->sums[0], 1u);
    EXPECT_EQ(m->sums[3], 4u);
    mem_add_free(m);

    // Must exist before the next allocation, which logs the refusal.
    log_capture cap;
    // Bad start text is not fatal: the caller still gets an accumulator, with zero sums, and only
    // the log tells that the text was dropped.
    m = mem_add_malloc(4, 1, "1,2,3");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(cap.saw("set_sum [1,2,3] failed"));
    EXPECT_EQ(m->sums[0], 0u);
    mem_add_free(m);
}

TEST(MemAdd, RecordsListBlocksInIndexOrder)
{
    mem_add *m = mem_add_malloc(2, 3, nullptr);
    const uint8_t x[2] = {0xab, 0x01}, y[2] = {0x00, 0xff};
    // The second record is added first, yet the text below lists them by index.
    mem_add_buf(m, y, 1);
    mem_add_buf(m, x, 0);
    char buf[64];
    ASSERT_EQ(mem_add_get_record(m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ab01|00ff");
    // The text has nine characters and needs ten bytes with its NUL, so six are too few.
    EXPECT_EQ(mem_add_get_record(m, buf, 6), -1);
    // Clears the records only. The sums stay (0x01 + 0xff = 0x100) until mem_add_reset clears them
    // too.
    mem_add_reset_records(m);
    ASSERT_EQ(mem_add_get_record(m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(m->sums[1], 0x100u);   // sums kept
    mem_add_reset(m);
    EXPECT_EQ(m->sums[1], 0u);
    mem_add_free(m);
    mem_add_free(nullptr);
}

TEST(MemAddDeath, RecordIndexOutOfRangeStops)
{
    mem_add *m = mem_add_malloc(2, 1, nullptr);
    const uint8_t x[2] = {1, 2};
    // With one record, 0 is the only valid index. The failed check ends a child process, so m is
    // still alive here and has to be freed.
    EXPECT_DEATH(mem_add_buf(m, x, 1), "r_idx >= 0 && r_idx < ctx->r_count");
    mem_add_free(m);
}

TEST(Mbuf2, HandsOutWholeBlocksOnly)
{
    log_capture cap;
    mbuf2_ctx *a = mbuf2_init(1000, 300);
    ASSERT_NE(a, nullptr);
    // 1000 / 300 gives three whole blocks; the last 100 bytes are never handed out.
    EXPECT_EQ(a->max_idx, 3);
    uint8_t *prev = nullptr;
    for (int i = 0; i < 3; i++) {
        mbuf2_block *b = mbuf2_get_block(a);
        ASSERT_NE(b, nullptr);
        if (prev) {
            // Blocks follow each other without a gap, so writing past one lands in the next.
            EXPECT_EQ(b->buf, prev + 300);
        }
        prev = b->buf;
        b->buf[299] = 1;   // the whole block is usable
    }
    EXPECT_EQ(mbuf2_get_block(a), nullptr);
    EXPECT_TRUE(cap.saw("ctx->alloc_idx<ctx->max_idx"));
    mbuf2_reset(a);
    // After a reset the first block is handed out again, so pointers from before now share memory
    // with new ones.
    EXPECT_EQ(mbuf2_get_block(a)->buf, a->arena);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->arena) % 4096, 0u);
    mbuf2_exit(a);
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    // A block size of 0 gives no block count, so it is refused.
    EXPECT_EQ(mbuf2_init(100, 0), nullptr);
}
