// Byte-counting frame: pool and thread paths against a plain histogram,
// state texts, report table, longer calls and read failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/tframe/file_bcount.h"
#include "support/test_data.h"

namespace {

// Runs the byte counter over a memory source that can return short reads or fail at a chosen
// offset, and compares its counts with a simple loop over the same bytes. A counter is opened from
// a parameter block naming the source and its callbacks, fed ranges by offset and length, then
// closed. Its counts can be saved as text, which a later open, the report and the statistics take
// as input. Most cases run with and without the pool.
struct mem_src {
    std::vector<uint8_t> data;
    uint32_t max_chunk = 0;
    int64_t fail_at = -1;
};

// Follows the read contract used here: a negative value for failure, 0 at the end of the data,
// otherwise the number of bytes copied, which may be fewer than asked.
int64_t mem_read(void *h, void *buf, uint32_t len, uint64_t off)
{
    auto *s = static_cast<mem_src *>(h);
    // A read fails when it reaches past fail_at: with 4096, the range 0 to 4095 still succeeds.
    if (s->fail_at >= 0 && off + len > static_cast<uint64_t>(s->fail_at))
        return -5;
    if (off >= s->data.size())
        return 0;
    uint64_t n = std::min<uint64_t>(len, s->data.size() - off);
    if (s->max_chunk)
        n = std::min<uint64_t>(n, s->max_chunk);
    memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

void mem_err(void *, errp_t *e)
{
    ERRP_SET(e, VERR_READ_ERROR, "test device read failed");
}

// Zeroes the block first, so fields not set here stay empty. The handle is a pointer to src, which
// must outlive the counter.
file_bcount_param params(mem_src &src, uint32_t bs, bool pool, const char *state = nullptr)
{
    file_bcount_param p = {};
    p.handle = &src;
    p.read = mem_read;
    p.vperror = mem_err;
    p.bs = bs;
    p.use_pool = pool;
    p.state = state;
    return p;
}

} // namespace

TEST(FileBcount, EqualsPlainHistogramOnBothPaths)
{
    mem_src src;
    src.data = qxtest::pattern(300000, 12);
    for (size_t i = 0; i < 5000; i++)
        src.data[i] = 0x41;   // long runs of one value
    uint64_t want[256] = {};
    for (uint8_t b : src.data)
        want[b]++;
    for (bool pool : {true, false}) {
        // 0 means full reads. 777 does not divide the 4096-byte block, so a block has to be put
        // together from several short reads.
        for (uint32_t chunk : {0u, 777u}) {
            src.max_chunk = chunk;
            errp_t e = {};
            file_bcount_param p = params(src, 4096, pool);
            file_bcount *c = file_bcount_open(&p, &e);
            ASSERT_NE(c, nullptr);
            const uint32_t step = 64 * 1024;
            // The first four calls take 65536 bytes and the last one 37856, so no call is longer
            // than the first.
            for (uint64_t off = 0; off < src.data.size(); off += step)
                ASSERT_EQ(file_bcount_cal(c, off, static_cast<uint32_t>(std::min<uint64_t>(step, src.data.size() - off))), 0);
            EXPECT_EQ(memcmp(c->counts, want, sizeof want), 0) << "pool " << pool << " chunk " << chunk;
            file_bcount_close(c);
        }
    }
}

TEST(FileBcount, StateTextReportAndResume)
{
    mem_src src;
    src.data = {'A', 'A', 'A', 'B'};
    errp_t e = {};
    file_bcount_param p = params(src, 4096, false);
    file_bcount *c = file_bcount_open(&p, &e);
    ASSERT_EQ(file_bcount_cal(c, 0, 4), 0);
    EXPECT_EQ(c->counts[0x41], 3u);
    EXPECT_EQ(c->counts[0x42], 1u);
    char state[8192];
    ASSERT_EQ(file_bcount_get_ctx(c, state, sizeof state), 0);
    file_bcount_close(c);
    // 255 commas separate the 256 counts.
    EXPECT_EQ(std::count(state, state + strlen(state), ','), 255);

    char *rep = file_bcount_report(state);
    ASSERT_NE(rep, nullptr);
    std::string r = rep;
    os_free(rep);
    // rfind from position 0 can match just at the start, so this tests the prefix.
    EXPECT_EQ(r.rfind("Hex\tDec\tChr\tNo\t%\n", 0), 0u);
    // Three of the four bytes are 'A', hence 75%. Codes without a printable character show a dot
    // in the rows below.
    EXPECT_NE(r.find("\n41\t65\tA\t3\t75.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\n00\t0\t.\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\n7F\t127\t.\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\nFF\t255\t.\t0\t0.00%\n"), std::string::npos);

    // Resumed from the text, the counts go on.
    p.state = state;
    c = file_bcount_open(&p, &e);
    ASSERT_EQ(file_bcount_cal(c, 0, 4), 0);
    // Three from the saved text and three from reading the same bytes again.
    EXPECT_EQ(c->counts[0x41], 6u);
    file_bcount_close(c);

    file_bcount_stat_t st;
    double pct[FILE_BCOUNT_PCT];
    ASSERT_EQ(file_bcount_stat(state, &st, pct), 0);
    EXPECT_EQ(st.total, 4u);
    EXPECT_DOUBLE_EQ(pct[0x41], 75.0);
    EXPECT_DOUBLE_EQ(pct[256], 0.0);
    EXPECT_DOUBLE_EQ(pct[257], 75.0);
    EXPECT_DOUBLE_EQ(pct[258], 75.0);

    // 255 fields: ignored at open, refused by the report and statistics.
    std::string short_state(state, strrchr(state, ',') - state);
    p.state = short_state.c_str();
    c = file_bcount_open(&p, &e);
    EXPECT_EQ(c->counts[0x41], 0u);
    file_bcount_close(c);
    EXPECT_EQ(file_bcount_report(short_state.c_str()), nullptr);
    EXPECT_EQ(file_bcount_stat(short_state.c_str(), &st, pct), -1);
}

TEST(FileBcount, WholeFileStatistics)
{
    auto data = qxtest::pattern(100000, 5);
    qxtest::temp_file f("qx_bcount_file");
    ASSERT_TRUE(f.write(data.data(), data.size()));
    file_bcount_stat_t st;
    double pct[FILE_BCOUNT_PCT];
    ASSERT_EQ(file_bcount_file(f.path().c_str(), 4096, &st, pct), 0);
    uint64_t want[256] = {};
    for (uint8_t b : data)
        want[b]++;
    EXPECT_EQ(memcmp(st.counts, want, sizeof want), 0);
    EXPECT_EQ(st.total, data.size());
    EXPECT_NEAR(pct[7], want[7] * 100.0 / data.size(), 1e-9);
    EXPECT_EQ(file_bcount_file("/nonexistent/qx_none", 4096, &st, pct), -1);
}

TEST(FileBcount, LongerCallThanTheFirstIsRefused)
{
    mem_src src;
    src.data = qxtest::pattern(64 * 1024, 1);
    for (bool pool : {true, false}) {
        errp_t e = {};
        file_bcount_param p = params(src, 4096, pool);
        file_bcount *c = file_bcount_open(&p, &e);
        ASSERT_EQ(file_bcount_cal(c, 0, 8192), 0);
        // The first call's length, 8192, sets the largest one allowed; 12289 is refused, and the
        // counter still accepts 8192 afterwards.
        EXPECT_EQ(file_bcount_cal(c, 8192, 8192 + 4097), -1);
        EXPECT_EQ(file_bcount_cal(c, 8192, 8192), 0);
        uint64_t total = 0;
        for (uint64_t n : c->counts)
            total += n;
        // The refused call leaves the plain path at two calls of 8192, while the pool has a
        // further 8192 in its counts. After a failure the counts are therefore not rolled back.
        EXPECT_EQ(total, pool ? 16384u + 8192u : 16384u) << pool;   // the pool counted what it had read
        file_bcount_close(c);
    }
}

TEST(FileBcount, ReadFailuresAndEnd)
{
    mem_src src;
    src.data = qxtest::pattern(8192, 1);
    for (bool pool : {true, false}) {
        errp_t e = {};
        file_bcount_param p = params(src, 4096, pool);
        file_bcount *c = file_bcount_open(&p, &e);
        // The offset is exactly the end of the data, so nothing at all can be read and the call
        // fails.
        EXPECT_EQ(file_bcount_cal(c, 8192, 8192), -1);
        EXPECT_EQ(e.code, VERR_END_OF_FILE);
        // A stream that ends at a block boundary inside a call is not an error.
        ASSERT_EQ(file_bcount_cal(c, 4096, 8192), 0);
        // Index 5000 lies in the 4096 bytes that the previous call could still read.
        EXPECT_EQ(c->counts[src.data[5000]] > 0, true);
        src.fail_at = 4096;
        // The range crosses fail_at; the error code comes from mem_err, not from the -5 that
        // mem_read returned.
        EXPECT_EQ(file_bcount_cal(c, 0, 8192), -1);
        EXPECT_EQ(e.code, VERR_READ_ERROR);
        // Clears the failure, as src is shared with the next round of the loop.
        src.fail_at = -1;
        file_bcount_close(c);
    }
}
