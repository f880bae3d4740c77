// Hashing frame: whole-stream and per-block digests over ranges, on the
// hashing thread and on the pool, saved states, records, read failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_file.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_hash.h"
#include "support/test_data.h"
#include "support/skip.h"

using qxtest::to_hex;

namespace {

// A device in memory; reads may be cut short like a pipe's.
struct mem_src {
    std::vector<uint8_t> data;
    // With max_chunk at 1000, a request for 4096 bytes returns 1000, so the caller has to ask
    // again from the new offset until the block is full or a read returns 0.
    uint32_t max_chunk = 0;     // 0: whole reads
    int64_t fail_at = -1;       // offset at which reads fail
    // Length and offset of each request in call order. The vector has no lock, so it is filled
    // only while mt is false.
    std::vector<std::pair<uint32_t, uint64_t>> reads;
    bool mt = false;            // read from several threads: no log, failures by errno
    // Added to the data size in params() to form end_limit. With a value above 0 the frame expects
    // more bytes than mem_read can deliver.
    uint64_t limit_extra = 0;   // the limit given to the frame exceeds the data (it shrank)
    // Atomic, like hang_at, because reads on several threads update it while the test thread may
    // look at it.
    std::atomic<uint64_t> max_end{0};  // end of the furthest read asked for
    std::atomic<int64_t> hang_at{-1};  // a read at this offset waits until it is cleared
};

// Stands in for the device read: a positive result is the number of bytes copied, 0 is the end of
// the data, and a negative one is a failure with errno set. The request is recorded before it can
// hang or fail, so max_end also counts reads that deliver nothing.
int64_t mem_read(void *h, void *buf, uint32_t len, uint64_t off)
{
    auto *s = static_cast<mem_src *>(h);
    if (!s->mt)
        s->reads.emplace_back(len, off);
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once this
    // end is stored or another thread has stored a larger one. With 4096 stored and an end of 8192
    // it stores 8192; if 12288 got there first, it stops. The requested length counts, not the
    // bytes delivered.
    for (uint64_t end = off + len, m = s->max_end.load(); end > m && !s->max_end.compare_exchange_weak(m, end);) {
    }
    // Hangs for at most 1000 rounds of 10 ms, about ten seconds, so a forgotten hang_at cannot
    // block the run for ever. The value is loaded again in each round, and storing -1 releases the
    // reader within about one round.
    for (int i = 0; i < 1000 && s->hang_at.load() >= 0 && off == static_cast<uint64_t>(s->hang_at.load()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The whole request fails if it reaches past fail_at, even when its first bytes lie before it.
    // With fail_at at 40960, a read of 4096 at 36864 ends exactly there and succeeds, while one at
    // 40960 fails.
    if (s->fail_at >= 0 && off + len > static_cast<uint64_t>(s->fail_at)) {
        // When reads run on several threads the frame reports the error from errno, so it has to
        // be set before the return.
        errno = EIO;
        return -5;
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge count for
    // an offset past the end.
    if (off >= s->data.size())
        return 0;
    uint64_t n = std::min<uint64_t>(len, s->data.size() - off);
    if (s->max_chunk)
        n = std::min<uint64_t>(n, s->max_chunk);
    memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

// Error callback given to the frame. It gives VERR_READ_ERROR, which the failure test expects for
// reads on one thread; with mt set the test expects the code made from errno instead.
void mem_err(void *, errp_t *e)
{
    ERRP_SET(e, VERR_READ_ERROR, "test device read failed");
}

// One whole-stream digest with its one-shot function, which serves as the reference for the
// frame's piecewise result. The function writes size bytes to its last argument.
struct whole_ref {
    uint32_t bit;
    int size;
    void (*once)(const void *, size_t, uint8_t *);
};
const whole_ref kWhole[] = {
    {FILE_HASH_MD5, 16, pl_md5_buf},       {FILE_HASH_SHA1, 20, pl_sha1_buf},
    {FILE_HASH_SHA256, 32, pl_sha256_buf}, {FILE_HASH_SHA512, 64, pl_sha512_buf},
    {FILE_HASH_SM3, 32, pl_sm3_buf},       {FILE_HASH_XXH3, 16, pl_xxh3_128_buf},
};
// The order matters: the fold test prints the digests in this order and compares the text with the
// script's output as one string, so it must match the order of algs in kPyFold.
const uint32_t kPBits[] = {FILE_HASH_PMD5, FILE_HASH_PSHA1, FILE_HASH_PSHA256,
                           FILE_HASH_PSHA512, FILE_HASH_PSM3, FILE_HASH_PXXH3};

// Builds the parameters for a frame that reads from src. Only pointers to src and state are
// stored, so src has to outlive the frame. The mt flag and the data size are taken at this moment,
// so a test must set them on src before the call.
file_hash_param params(mem_src &src, uint32_t mode, uint32_t bs, uint32_t count, bool parallel,
                       const char *state = nullptr)
{
    file_hash_param p = {};
    p.mode = mode;
    p.handle = &src;
    p.read = mem_read;
    p.vperror = mem_err;
    p.end_limit = static_cast<int64_t>(src.data.size() + src.limit_extra);
    p.read_mt = src.mt;
    p.hash_bs = bs;
    p.bs_count = count;
    p.parallel = parallel;
    p.state = state;
    return p;
}

// Hashes the whole source in calls of at most `step` bytes.
void run(file_hash *h, size_t total, uint32_t step)
{
    // The last call is cut to what is left: 197385 bytes in steps of 65536 give three full calls
    // and one of 777. A failing ASSERT here leaves only this helper, and the calling test goes on
    // to its own checks.
    for (uint64_t off = 0; off < total; off += step)
        ASSERT_EQ(file_hash_cal(h, off, static_cast<uint32_t>(std::min<uint64_t>(step, total - off))), 0) << off;
}

// Reads one digest as hex. A refused read yields a text that can never equal a hex digest, so it
// appears as a mismatch in the comparison instead of as uninitialised bytes.
std::string get_hex(file_hash *h, uint32_t bit, int size)
{
    // 64 bytes hold the largest digest, SHA-512, so one buffer serves each of the modes.
    uint8_t out[64];
    if (file_hash_get(h, bit, out, sizeof out) != 0)
        return "get failed";
    return to_hex(out, static_cast<size_t>(size));
}

// Digest length in bytes for a single mode bit. A per-block fold is as long as the digest it
// folds, because it keeps one CRC byte per digest position. SHA-256, SM3 and their per-block forms
// take the default of 32.
int digest_size(uint32_t bit)
{
    switch (bit) {
    case FILE_HASH_MD5: case FILE_HASH_XXH3: case FILE_HASH_PMD5: case FILE_HASH_PXXH3: return 16;
    case FILE_HASH_SHA1: case FILE_HASH_PSHA1: return 20;
    case FILE_HASH_SHA512: case FILE_HASH_PSHA512: return 64;
    default: return 32;
    }
}

// The fold as Python computes it from the blocks: sums of digest bytes per
// position, each sum's four little-endian bytes through CRC-8 (poly 7).
const char *kPyFold = R"PY(
import hashlib, sys, xxhash
path, bs = sys.argv[1], int(sys.argv[2])
data = open(path, 'rb').read()
def crc8(b):
    c = 0
    for x in b:
        c ^= x
        for _ in range(8):
            c = ((c << 1) ^ 7) & 0xff if c & 0x80 else (c << 1) & 0xff
    return c
algs = [('pmd5', lambda b: hashlib.md5(b).digest()), ('psha1', lambda b: hashlib.sha1(b).digest()),
        ('psha256', lambda b: hashlib.sha256(b).digest()), ('psha512', lambda b: hashlib.sha512(b).digest()),
        ('psm3', lambda b: hashlib.new('sm3', b).digest()), ('pxxh3', lambda b: xxhash.xxh3_128(b).digest())]
for name, f in algs:
    sums = None
    for i in range(0, len(data), bs):
        d = f(data[i:i + bs])
        sums = [0] * len(d) if sums is None else sums
        sums = [(s + x) & 0xffffffff for s, x in zip(sums, d)]
    print(name, bytes(crc8(s.to_bytes(4, 'little')) for s in sums).hex())
)PY";

} // namespace

// Leaves read and vperror unset, so the frame has to treat the handle as an os_file and read
// through it. The error object passed to open is also where later calls report, so it must live
// until the frame is closed.
TEST(FileHash, DefaultReaderIsTheFileObject)
{
    // With blocks of 65536 this gives four full blocks and a short one of 37856 bytes. The batch
    // of eight blocks holds 524288 bytes, so the whole file fits in one call.
    const auto data = qxtest::pattern(300000, 17);
    qxtest::temp_file f("qx_fh_file");
    ASSERT_TRUE(f.write(data.data(), data.size()));
    os_file *of = os_file_open(f.path().c_str(), OS_FILE_READ);
    ASSERT_NE(of, nullptr);
    errp_t e = {};
    file_hash_param p = {};
    p.mode = FILE_HASH_SHA256 | FILE_HASH_PSHA256;
    p.handle = of;
    p.end_limit = static_cast<int64_t>(data.size());
    p.hash_bs = 65536;
    p.bs_count = 8;
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    ASSERT_EQ(file_hash_cal(h, 0, static_cast<uint32_t>(data.size())), 0);
    // sha256sum prints the 64 hex digits first and the file name after them, so the name is cut
    // off before the comparison.
    EXPECT_EQ(get_hex(h, FILE_HASH_SHA256, 32),
              qxtest::run_capture("sha256sum '" + f.path() + "'").substr(0, 64));
    // At the end of the file the read of 0 bytes is the end-of-file error.
    EXPECT_EQ(file_hash_cal(h, data.size(), 100), -1);
    EXPECT_EQ(e.code, VERR_END_OF_FILE);
    file_hash_close(h);
    os_file_close(of);
}

TEST(FileHash, ModeNames)
{
    // An unknown name is skipped as long as another one is known: 0x9 is md5 (0x1) plus psha1
    // (0x8), and foo adds nothing.
    EXPECT_EQ(file_hash_mode_2_int("md5,foo,psha1"), 0x9);
    // Without a single known name the result is -1 and not 0, so the caller can tell it from a
    // valid mask.
    EXPECT_EQ(file_hash_mode_2_int("foo"), -1);
    EXPECT_EQ(file_hash_mode_2_int(""), -1);
    EXPECT_EQ(file_hash_mode_2_int("md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3"), 0xfff);
    // The text is joined with bars while the parser takes commas, and here the whole-stream names
    // come before the per-block ones.
    EXPECT_STREQ(file_hash_mode_2_str(0xC05), "md5|xxh3|pmd5|pxxh3");
    EXPECT_STREQ(file_hash_mode_2_str(0x3), "md5|sha1");
    EXPECT_STREQ(file_hash_mode_2_str(0), "");
}

// Four rounds combine whole and short reads with reads on one and on several threads: the low bit
// of k picks the short reads, and k of 2 or more picks mt. The digests must not depend on either.
TEST(FileHash, WholeStreamDigestsOverCallsAndShortReads)
{
    mem_src src;
    src.data = qxtest::pattern(3 * 65536 + 777, 9);
    for (int k = 0; k < 4; k++) {
        // 1000 does not divide the block of 4096, so block borders fall inside reads and a full
        // block needs several of them.
        const uint32_t chunk = k & 1 ? 1000u : 0u;
        src.max_chunk = chunk;
        src.mt = k >= 2;
        errp_t e = {};
        // Sixteen blocks of 4096 make a batch of 65536 bytes, exactly the step that run() uses
        // below. A larger step would exceed the batch and be refused.
        file_hash_param p = params(src, 0xfff, 4096, 16, true);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        run(h, src.data.size(), 65536);
        // last_len covers only the latest call, so it is the tail of 777 bytes and not the total.
        EXPECT_EQ(h->last_len, 777u);
        for (const whole_ref &w : kWhole) {
            uint8_t want[64];
            w.once(src.data.data(), src.data.size(), want);
            EXPECT_EQ(get_hex(h, w.bit, w.size), to_hex(want, static_cast<size_t>(w.size)))
                << file_hash_mode_2_str(w.bit) << " chunk " << chunk << " mt " << src.mt;
        }
        file_hash_close(h);
    }
}

// Takes the expected folds from an independent script, so the check does not rest on the library's
// own arithmetic. Each way of scheduling the same blocks must give the same text.
TEST(FileHash, PerBlockDigestsEqualPythonFold)
{
    if (!qxtest::have_tool("/usr/bin/python3"))
        QX_SKIP() << "no /usr/bin/python3";
    mem_src src;
    // Forty full blocks and a tail of 100 bytes, thus 41 digests. In batches of seven blocks this
    // makes five full calls and a sixth with five full blocks and the tail.
    src.data = qxtest::pattern(40 * 4096 + 100, 4);
    qxtest::temp_file f("qx_phash"), py("qx_phash_py");
    ASSERT_TRUE(f.write(src.data.data(), src.data.size()));
    ASSERT_TRUE(py.write(kPyFold, strlen(kPyFold)));
    int st = 0;
    std::string ref = qxtest::run_capture("/usr/bin/python3 " + py.path() + " " + f.path() + " 4096", &st);
    // The script also imports xxhash and asks hashlib for sm3. If either is not available it exits
    // with an error, and its output is shown here.
    ASSERT_EQ(st, 0) << ref;
    uint32_t pmask = 0;
    for (uint32_t b : kPBits)
        pmask |= b;
    // On the pool, on the hashing thread, and forced sequential by a
    // whole-stream digest; batches that do not divide the data.
    // With parallel reads too, readers digesting their blocks or the caller
    // taking them in order.
    struct variant { uint32_t mode; bool parallel; uint32_t count; bool mt; } vs[] = {
        {pmask, true, 7, false}, {pmask, false, 7, false}, {pmask | FILE_HASH_MD5, true, 16, false},
        {pmask, true, 0, false}, {pmask, true, 7, true}, {pmask | FILE_HASH_MD5, true, 16, true},
        {pmask, true, 0, true}};
    for (const variant &v : vs) {
        src.mt = v.mt;
        errp_t e = {};
        file_hash_param p = params(src, v.mode, 4096, v.count, v.parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        // A count of 0 leaves the batch to be sized by the first call, so any step will do as long
        // as later calls are no larger. Five blocks are used here.
        run(h, src.data.size(), v.count ? v.count * 4096 : 5 * 4096);
        std::string got;
        // Builds the same "name hex" lines that the script prints, so one comparison covers all
        // six folds.
        for (uint32_t b : kPBits)
            got += std::string(file_hash_mode_2_str(b)) + " " + get_hex(h, b, digest_size(b)) + "\n";
        EXPECT_EQ(got, ref) << "mode " << v.mode << " parallel " << v.parallel << " mt " << v.mt;
        file_hash_close(h);
    }
}

TEST(FileHash, RecordsListBlockDigestsInOrder)
{
    mem_src src;
    // Three full blocks and a tail of 10 bytes: each record line holds four digests with three
    // bars between them.
    src.data = qxtest::pattern(3 * 1024 + 10, 2);
    for (bool parallel : {true, false}) {
        errp_t e = {};
        file_hash_param p = params(src, FILE_HASH_PMD5 | FILE_HASH_PSHA1, 1024, 4, parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(file_hash_cal(h, 0, static_cast<uint32_t>(src.data.size())), 0);
        char rec[8192];
        ASSERT_EQ(file_hash_get_record(h, rec, sizeof rec), 0);
        std::string want_md5 = "pmd5 ", want_sha1 = "psha1 ";
        for (size_t off = 0; off < src.data.size(); off += 1024) {
            size_t n = std::min<size_t>(1024, src.data.size() - off);
            // Sized for SHA-1; the MD5 digest uses the first 16 bytes.
            uint8_t d[20];
            pl_md5_buf(src.data.data() + off, n, d);
            // The bar goes before each block except the one at offset 0, so the line has none at
            // its start or end.
            want_md5 += (off ? "|" : "") + to_hex(d, 16);
            pl_sha1_buf(src.data.data() + off, n, d);
            want_sha1 += (off ? "|" : "") + to_hex(d, 20);
        }
        EXPECT_EQ(std::string(rec), want_md5 + "\n" + want_sha1);
        // Records cover one call: taken once, then empty.
        char again[8192];
        ASSERT_EQ(file_hash_get_record(h, again, sizeof again), 0);
        // The labels and the blank after them remain when no digests are left; only the lists are
        // empty.
        EXPECT_STREQ(again, "pmd5 \npsha1 ");

        // The split gets a writable copy, so want_md5 stays whole for the comparison below
        // whatever the call does to its text.
        std::string line = want_md5;
        str_vector v;
        str_vector_init(&v, 0);
        ASSERT_EQ(file_hash_split_record(line.data(), &v), 0);
        EXPECT_EQ(v.top, 4u);
        // Skips the five characters of "pmd5 " and takes the 32 hex digits of the first block.
        EXPECT_EQ(std::string(v.items[0]), want_md5.substr(5, 32));
        str_vector_exit(&v);
        char noblank[] = "abc";
        // The blank separates the label from the digests, so a line without one is refused.
        EXPECT_EQ(file_hash_split_record(noblank, &v), -1);
        file_hash_close(h);
    }
}

// Compares three ways to the same digests: one frame that hashes everything, one that resumes
// halfway from a saved state, and one that resumes at the very end and hashes nothing more.
TEST(FileHash, SavedStateResumesEveryDigest)
{
    mem_src src;
    src.data = qxtest::pattern(10 * 4096 + 5, 6);
    // Five blocks, the same as the batch, so the state is saved on a block border and the rest is
    // one full batch plus five bytes.
    const uint32_t half = 5 * 4096;
    for (bool parallel : {true, false}) {
        // The first mask has whole-stream digests, which need the blocks in order. The second has
        // only per-block ones, so it is the one that can really spread over the pool when parallel
        // is set.
        for (uint32_t mode : {0xfffu, FILE_HASH_PMD5 | FILE_HASH_PSHA256 | FILE_HASH_PXXH3}) {
            errp_t e = {};
            file_hash_param p = params(src, mode, 4096, 5, parallel);
            file_hash *all = file_hash_open(&p, &e);
            file_hash *first = file_hash_open(&p, &e);
            ASSERT_TRUE(all && first);
            run(all, src.data.size(), half);
            ASSERT_EQ(file_hash_cal(first, 0, half), 0);
            std::vector<char> state(16384);
            ASSERT_EQ(file_hash_get_ctx(first, state.data(), static_cast<int>(state.size())), 0);
            // The frame is closed before its state is used, which shows that the saved text does
            // not depend on it.
            file_hash_close(first);
            // Everything but the state stays as it was for the first frame, so the two frames
            // differ only in where they start.
            p.state = state.data();
            file_hash *rest = file_hash_open(&p, &e);
            ASSERT_NE(rest, nullptr) << errp_str(&e);
            ASSERT_EQ(file_hash_cal(rest, half, half), 0);
            ASSERT_EQ(file_hash_cal(rest, 2 * half, 5), 0);
            // Resumed from the state after the last range, the batch left
            // unsized, and asked at once: the digests of all the data.
            std::vector<char> end_state(16384);
            // Has to be taken before the digests of this frame are read below, because reading a
            // whole-stream digest changes the running state it is computed from.
            ASSERT_EQ(file_hash_get_ctx(all, end_state.data(), static_cast<int>(end_state.size())), 0);
            file_hash_param q = params(src, mode, 4096, 0, parallel, end_state.data());
            file_hash *at_end = file_hash_open(&q, &e);
            ASSERT_NE(at_end, nullptr) << errp_str(&e);
            for (int i = 0; i < 12; i++) {
                uint32_t bit = 1u << i;
                if (!(mode & bit))
                    continue;
                // Read once and kept for both comparisons, since a second read of a whole-stream
                // digest from the same frame gives another value.
                const std::string want = get_hex(all, bit, digest_size(bit));
                EXPECT_EQ(want, get_hex(rest, bit, digest_size(bit)))
                    << file_hash_mode_2_str(bit) << " parallel " << parallel;
                EXPECT_EQ(want, get_hex(at_end, bit, digest_size(bit)))
                    << file_hash_mode_2_str(bit) << " parallel " << parallel << ", resumed at the end";
            }
            file_hash_close(all);
            file_hash_close(rest);
            file_hash_close(at_end);
        }
    }
}

// Restores a state into a frame that is already open and has hashed other data, instead of passing
// it at open.
TEST(FileHash, SetCtxRestoresAnOpenContext)
{
    mem_src src;
    src.data = qxtest::pattern(8 * 4096, 6);
    const uint32_t mode = FILE_HASH_SHA1 | FILE_HASH_XXH3 | FILE_HASH_PSM3;
    errp_t e = {};
    file_hash_param p = params(src, mode, 4096, 4, false);
    file_hash *all = file_hash_open(&p, &e), *first = file_hash_open(&p, &e), *rest = file_hash_open(&p, &e);
    ASSERT_TRUE(all && first && rest);
    run(all, src.data.size(), 4 * 4096);
    ASSERT_EQ(file_hash_cal(first, 0, 4 * 4096), 0);
    ASSERT_EQ(file_hash_cal(rest, 0, 4096), 0);   // state that the restore replaces
    std::vector<char> state(8192);
    ASSERT_EQ(file_hash_get_ctx(first, state.data(), static_cast<int>(state.size())), 0);
    // Drops the one block hashed above. If it were kept, the folds and digests below would count
    // the first 4096 bytes twice.
    ASSERT_EQ(file_hash_set_ctx(rest, state.data()), 0);
    ASSERT_EQ(file_hash_cal(rest, 4 * 4096, 4 * 4096), 0);
    for (uint32_t bit : {FILE_HASH_SHA1, FILE_HASH_XXH3, FILE_HASH_PSM3})
        EXPECT_EQ(get_hex(all, bit, digest_size(bit)), get_hex(rest, bit, digest_size(bit))) << file_hash_mode_2_str(bit);
    // This text has too few numbers for SHA-1 and lacks the other two active digests, so the
    // restore has to report failure.
    EXPECT_NE(file_hash_set_ctx(rest, "sha1 1,2"), 0);
    file_hash_close(all);
    file_hash_close(first);
    file_hash_close(rest);
}

// The state is checked while opening, so a frame never starts from a partly restored one.
TEST(FileHash, BadSavedStateFailsTheOpen)
{
    mem_src src;
    src.data = qxtest::pattern(4096, 1);
    errp_t e = {};
    // A restore that does not take would hash only the rest of the data.
    file_hash_param p = params(src, FILE_HASH_MD5 | FILE_HASH_PSHA1, 4096, 1, false, "md5 1,2,3\npsha1 0");
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.code, VERR_PARSE_ERROR);
    // A state that lacks an active digest.
    p.state = "psha1 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    // Cleared so that the code left by the first failure cannot satisfy the next check.
    e = {};
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.code, VERR_PARSE_ERROR);
    // The same text is accepted once MD5 is no longer active, which shows that the refusal above
    // came from the missing digest and not from the psha1 line.
    p.mode = FILE_HASH_PSHA1;
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr);
    file_hash_close(h);
}

TEST(FileHash, OpenRefusesBadModes)
{
    mem_src src;
    errp_t e = {};
    // 0x1000 is the first bit above the full mask of 0xfff, so it names no digest.
    file_hash_param p = params(src, 0x1000, 4096, 1, false);
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
    // An empty mode is a wrong parameter, while an unknown bit is something not supported; callers
    // can tell the two apart by the code.
    p.mode = 0;
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    p.mode = FILE_HASH_MD5;
    p.end_limit = -1;
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

// With bs_count at 0 the first call fixes the batch size, rounded up to whole blocks, and later
// calls must stay within it.
TEST(FileHash, UnsizedBatchTakesTheFirstCall)
{
    mem_src src;
    src.data = qxtest::pattern(20000, 3);
    for (bool parallel : {true, false}) {
        errp_t e = {};
        file_hash_param p = params(src, FILE_HASH_PSHA256, 4096, 0, parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(file_hash_cal(h, 0, 5000), 0);
        // 5000 bytes need two blocks of 4096, so the batch becomes 8192.
        EXPECT_EQ(h->batch_bytes, 8192u);
        // One byte above the batch is refused as a whole. Nothing is hashed, and the next call can
        // use the same offset with an allowed length.
        EXPECT_EQ(file_hash_cal(h, 5000, 8193), -1);
        EXPECT_EQ(file_hash_cal(h, 5000, 8192), 0);
        file_hash_close(h);
    }
}

// The low bit of k picks parallel hashing and k of 2 or more picks reads from several threads, so
// each error is checked on all four paths.
TEST(FileHash, ReadFailuresAndEndOfData)
{
    mem_src src;
    src.data = qxtest::pattern(8192, 3);
    for (int k = 0; k < 4; k++) {
        const bool parallel = k & 1;
        src.mt = k >= 2;
        errp_t e = {};
        file_hash_param p = params(src, FILE_HASH_PMD5, 4096, 2, parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        // A stream that ends inside a call: the rest is hashed and counted.
        ASSERT_EQ(file_hash_cal(h, 4096, 8192), 0);
        EXPECT_EQ(h->last_len, 4096u);
        // A call that finds no data at all is an error, unlike one that finds some, and it sets
        // last_len back to 0.
        EXPECT_EQ(file_hash_cal(h, 8192, 4096), -1);
        EXPECT_EQ(e.code, VERR_END_OF_FILE);
        EXPECT_EQ(h->last_len, 0u);
        // Takes effect on the open frame because mem_read looks at src through the handle on each
        // read.
        src.fail_at = 4096;
        e = {};
        EXPECT_EQ(file_hash_cal(h, 0, 8192), -1);
        // With reads on several threads the code comes from errno; otherwise it comes from the
        // mem_err callback.
        EXPECT_EQ(e.code, src.mt ? os_verr_get(EIO) : VERR_READ_ERROR);
        src.fail_at = -1;
        file_hash_close(h);
    }
}

// Data that ends before the limit given at open (the file shrank): the short
// block is the last one taken, whether blocks are read in order or at once.
TEST(FileHash, DataShorterThanTheLimitEndsAtTheShortBlock)
{
    mem_src src;
    src.data = qxtest::pattern(5 * 4096 + 300, 6);
    // The frame is told to expect 33068 bytes but the data ends at 20780, so the sixth block comes
    // back with 300 bytes while three more blocks' worth is still expected.
    src.limit_extra = 3 * 4096;
    uint8_t want_md5[16];
    pl_md5_buf(src.data.data(), src.data.size(), want_md5);
    for (int k = 0; k < 4; k++) {
        src.mt = k >= 2;
        const bool parallel = k & 1;
        errp_t e = {};
        // With only per-block digests the blocks may be handled at once. The whole-stream MD5 in
        // the other case forces them into order, and it is also why only that case can compare the
        // MD5 below.
        file_hash_param p = params(src, parallel ? FILE_HASH_PMD5 : FILE_HASH_MD5 | FILE_HASH_PMD5, 4096, 16, parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        ASSERT_EQ(file_hash_cal(h, 0, 16 * 4096), 0) << errp_str(&e);
        EXPECT_EQ(h->last_len, src.data.size());
        char rec[8192];
        ASSERT_EQ(file_hash_get_record(h, rec, sizeof rec), 0);
        // Five bars mean six digests: five full blocks and the short one. A block taken after the
        // short one would add another bar.
        EXPECT_EQ(std::count(rec, rec + strlen(rec), '|'), 5) << rec;
        if (!parallel) {
            EXPECT_EQ(get_hex(h, FILE_HASH_MD5, 16), to_hex(want_md5, 16));
        }
        EXPECT_EQ(file_hash_cal(h, src.data.size(), 4096), -1);
        EXPECT_EQ(e.code, VERR_END_OF_FILE);
        file_hash_close(h);
    }
}

// Reads ahead of the next call: a failure there belongs to that call only,
// and a call for another range gets its own data.
TEST(FileHash, ParallelReadsAheadOnlyForTheNextRange)
{
    mem_src src;
    src.data = qxtest::pattern(64 * 1024, 8);
    src.mt = true;
    for (bool parallel : {true, false}) {
        // Block 10, at 40960, is the first that fails; the one before it ends exactly at the
        // border and still succeeds.
        src.fail_at = 40 * 1024;
        errp_t e = {};
        file_hash_param p = params(src, parallel ? FILE_HASH_PSHA1 : FILE_HASH_SHA1 | FILE_HASH_PSHA1, 4096, 4, parallel);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        // Each call's records are the digests of its own blocks.
        auto records_of = [&](uint64_t off, uint32_t len) {
            std::string want = "psha1 ";
            for (uint64_t at = off; at < off + len; at += 4096) {
                uint8_t d[20];
                pl_sha1_buf(src.data.data() + at, 4096, d);
                want += (at != off ? "|" : "") + to_hex(d, 20);
            }
            return want;
        };
        char rec[8192];
        // The second call follows the first, so it can use what was read ahead. The third jumps
        // back to 4096, so a failure met while reading ahead beyond 32768 must be dropped with
        // that data. The fourth ends at 28672, where the failing call below begins.
        const std::pair<uint64_t, uint32_t> calls[] = {{0, 16384}, {16384, 16384}, {4096, 8192}, {12288, 16384}};
        for (auto [off, len] : calls) {
            ASSERT_EQ(file_hash_cal(h, off, len), 0) << off << " " << errp_str(&e);
            ASSERT_EQ(file_hash_get_record(h, rec, sizeof rec), 0);
            EXPECT_EQ(std::string(rec), records_of(off, len)) << off;
        }
        // The failing block was read ahead by the call before; it fails now.
        EXPECT_EQ(file_hash_cal(h, 28672, 16384), -1);
        EXPECT_EQ(e.code, os_verr_get(EIO));
        src.fail_at = -1;
        e = {};
        // A failed call does not spoil the frame: once the device works again, a call for another
        // range gives correct records.
        ASSERT_EQ(file_hash_cal(h, 0, 16384), 0) << errp_str(&e);
        ASSERT_EQ(file_hash_get_record(h, rec, sizeof rec), 0);
        EXPECT_EQ(std::string(rec), records_of(0, 16384));
        file_hash_close(h);
    }
}

// A job that covers part of the data: no read reaches past its end, not even
// one ahead of a next call that will never come.
TEST(FileHash, ReadsStayInsideTheJobsEnd)
{
    // Kind 0 has per-block digests on the pool, kind 1 a whole-stream digest with reads on several
    // threads, and kind 2 the same digest with reads on one thread.
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(kind);
        mem_src src;
        src.data = qxtest::pattern(256 * 1024, 9);
        src.mt = kind < 2;
        errp_t e = {};
        file_hash_param p = params(src, kind == 0 ? FILE_HASH_PMD5 : FILE_HASH_MD5, 4096, 8, kind == 0);
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        // Set before the first call, since that call may already read ahead. The source holds 256
        // KiB and would serve bytes past 64 KiB without an error, so only max_end can show a read
        // that went too far.
        ASSERT_EQ(file_hash_set_end(h, 64 * 1024), 0);
        // Two calls of 32 KiB, each a full batch of eight blocks; after the second there is no
        // next range to read ahead for.
        run(h, 64 * 1024, 32 * 1024);
        EXPECT_LE(src.max_end.load(), 64u * 1024);
        file_hash_close(h);
    }
}

// A frame left to a hanging read stays reachable for the leak checker.
file_hash *g_left_behind = nullptr;

// A read that hangs (failing media) times the call out, and the close waits
// for it only a bounded time before it leaves the frame to that read.
TEST(FileHash, CloseWaitsBoundedForAHangingRead)
{
    static mem_src src;  // outlives the test: the read left behind uses it
    src.data = qxtest::pattern(64 * 1024, 10);
    src.mt = true;
    // The third block of the call hangs, so the call starts normally and then stalls in the
    // middle.
    src.hang_at = 8192;
    errp_t e = {};
    file_hash_param p = params(src, FILE_HASH_MD5, 4096, 8, false);
    // Far below the ten seconds or so that mem_read can hang, so the call ends by its time-out and
    // not because the read came back.
    p.timeout_ms = 200;
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h, 0, 32768), -1);
    EXPECT_EQ(e.code, VERR_TIMEOUT);
    auto t0 = std::chrono::steady_clock::now();
    // A result of 1 tells that the frame was left to the pending read and not freed, so its
    // pointer may still be kept.
    EXPECT_EQ(file_hash_close(h), 1);
    // Five seconds is less than the longest hang in mem_read, so a close that waited for the read
    // to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    g_left_behind = h;
    src.hang_at = -1;  // the read returns; its task ends in the frame left behind
    // Covers about five polling rounds of the hanging read, so it can see the change and finish
    // before the test ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(FileHash, WholeDigestIsReadOnce)
{
    mem_src src;
    src.data = qxtest::pattern(100, 3);
    errp_t e = {};
    file_hash_param p = params(src, FILE_HASH_MD5, 4096, 1, false);
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_EQ(file_hash_cal(h, 0, 100), 0);
    uint8_t out[16];
    // A buffer one byte too small is refused before the digest is computed, so the next read still
    // gets the right value.
    EXPECT_EQ(file_hash_get(h, FILE_HASH_MD5, out, 15), -1);
    std::string first = get_hex(h, FILE_HASH_MD5, 16);
    uint8_t want[16];
    pl_md5_buf(src.data.data(), 100, want);
    EXPECT_EQ(first, to_hex(want, 16));
    // Reading a whole-stream digest finishes its running state, so a second read does not return
    // the same digest. Callers must keep the first result.
    EXPECT_NE(get_hex(h, FILE_HASH_MD5, 16), first);
    EXPECT_EQ(file_hash_get(h, FILE_HASH_SHA1, out, 16), -1);
    file_hash_close(h);
}

TEST(FileReader, ReadsAheadWithinTheLimit)
{
    mem_src src;
    src.data = qxtest::pattern(1000, 8);
    // Reads 4096 bytes at a time with no end limit, so the reader learns the end of the data only
    // from the source.
    file_reader_param rp = {4096, 0, &src, mem_read};
    file_reader *r = file_reader_new(&rp);
    uint8_t buf[512];
    EXPECT_EQ(file_reader_pread(r, buf, 512, 0), 512);
    // Only 488 of the 1000 bytes are left after the first 512, and they come from the buffer
    // filled by the first read.
    EXPECT_EQ(file_reader_pread(r, buf, 512, 512), 488);
    EXPECT_EQ(memcmp(buf, src.data.data() + 512, 488), 0);
    ASSERT_EQ(src.reads.size(), 2u);   // one read-ahead, then the end
    EXPECT_EQ(src.reads[0].first, 4096u);
    file_reader_free(r);

    src.reads.clear();
    // With the limit known, the read-ahead is cut from 4096 to 1000 bytes, and a read at offset
    // 1000 returns 0 without asking the source again.
    rp.end_limit = 1000;
    r = file_reader_new(&rp);
    EXPECT_EQ(file_reader_pread(r, buf, 512, 0), 512);
    ASSERT_EQ(src.reads.size(), 1u);
    EXPECT_EQ(src.reads[0].first, 1000u);
    EXPECT_EQ(file_reader_pread(r, buf, 512, 1000), 0);
    EXPECT_EQ(src.reads.size(), 1u);
    file_reader_free(r);
}
