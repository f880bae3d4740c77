// Digests against the reference tools, chunked feeding, the SHA-extension and
// portable paths, and saved contexts restored in another process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "support/test_data.h"
#include "support/skip.h"

using qxtest::to_hex;

namespace {

// One streaming digest behind a common face.
struct stream {
    // Streams are deleted through unique_ptr<stream>, so without a virtual destructor the
    // xxh_stream context would not be freed.
    virtual ~stream() = default;
    virtual void update(const void *p, size_t n) = 0;
    virtual std::string final() = 0;
    // Writes the context as text and returns 0, or -1 when size is too small for the text and its
    // terminator.
    virtual int save(char *buf, size_t size) = 0;
    virtual int restore(const char *text) = 0;
};

// Binds one C digest interface at compile time. N must be the exact digest size, since final()
// gives Fin a buffer of N bytes and prints that many.
template <class Ctx, size_t N, void (*Init)(Ctx *), void (*Upd)(Ctx *, const void *, size_t),
          void (*Fin)(Ctx *, uint8_t *), int (*Get)(const Ctx *, char *, size_t), int (*Set)(Ctx *, const char *)>
struct plain_stream : stream {
    Ctx c;
    plain_stream() { Init(&c); }
    void update(const void *p, size_t n) override { Upd(&c, p, n); }
    std::string final() override { uint8_t d[N]; Fin(&c, d); return to_hex(d, N); }
    int save(char *buf, size_t size) override { return Get(&c, buf, size); }
    int restore(const char *text) override { return Set(&c, text); }
};

// This context lives on the heap behind a raw pointer that the object owns. Copying the object
// would free it twice, so it is handled only through the unique_ptr from make.
struct xxh_stream : stream {
    pl_xxh3_128_ctx *c = pl_xxh3_128_new();
    ~xxh_stream() override { pl_xxh3_128_free(c); }
    void update(const void *p, size_t n) override { pl_xxh3_128_update(c, p, n); }
    std::string final() override { uint8_t d[16]; pl_xxh3_128_final(c, d); return to_hex(d, 16); }
    int save(char *buf, size_t size) override { return pl_xxh3_128_get_ctx(c, buf, size); }
    int restore(const char *text) override { return pl_xxh3_128_set_ctx(c, text); }
};

struct alg {
    const char *name;
    // Digest length in bytes. once_hex has room for 64, so a longer digest needs a bigger buffer
    // there.
    size_t size;
    const char *tool;   // reads the file named after it; first word of output is the digest
    // Gives a fresh, initialised stream on each call, because a stream cannot be fed again after
    // final().
    std::function<std::unique_ptr<stream>()> make;
    std::function<void(const void *, size_t, uint8_t *)> once;
};

const std::vector<alg> &algs()
{
    // Built on the first call, so it is ready even when g_restore_child asks for it before main.
    // The order matters: BadTextsRefused takes entry 2 as SHA-256.
    static const std::vector<alg> v = {
        {"md5", 16, "md5sum",
         [] { return std::unique_ptr<stream>(new plain_stream<pl_md5_ctx, 16, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx>); },
         pl_md5_buf},
        {"sha1", 20, "sha1sum",
         [] { return std::unique_ptr<stream>(new plain_stream<pl_sha1_ctx, 20, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx, pl_sha1_set_ctx>); },
         pl_sha1_buf},
        {"sha256", 32, "sha256sum",
         [] { return std::unique_ptr<stream>(new plain_stream<pl_sha256_ctx, 32, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx, pl_sha256_set_ctx>); },
         pl_sha256_buf},
        {"sha512", 64, "sha512sum",
         [] { return std::unique_ptr<stream>(new plain_stream<pl_sha512_ctx, 64, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx, pl_sha512_set_ctx>); },
         pl_sha512_buf},
        {"sm3", 32, "openssl dgst -sm3 -r",
         [] { return std::unique_ptr<stream>(new plain_stream<pl_sm3_ctx, 32, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx>); },
         pl_sm3_buf},
        {"xxh3", 16, "xxhsum -H2",
         [] { return std::unique_ptr<stream>(new xxh_stream); },
         pl_xxh3_128_buf},
    };
    return v;
}

// Returns the tool's digest as bare hex. On failure it returns a message instead, which cannot
// equal a digest, so the caller's comparison fails and names the tool.
std::string tool_digest(const alg &a, const std::string &path)
{
    int st = 0;
    std::string out = qxtest::run_capture(std::string(a.tool) + " '" + path + "' 2>/dev/null", &st);
    if (st != 0)
        return "tool failed: " + std::string(a.tool);
    std::string word = out.substr(0, out.find_first_of(" \t\n"));
    // xxhsum may prefix the digest with its algorithm name ("XXH128_...").
    size_t us = word.rfind('_');
    // "XXH128_ab12" becomes "ab12"; a word without an underscore is kept whole.
    return us == std::string::npos ? word : word.substr(us + 1);
}

bool tool_usable(const alg &a)
{
    // Cuts the command at its first space, so "openssl dgst -sm3 -r" is looked up as "openssl".
    std::string first(a.tool, strcspn(a.tool, " "));
    if (!qxtest::have_tool(first))
        return false;
    // An openssl program can be present yet built without SM3, so a small digest is tried for
    // real.
    if (!strcmp(a.name, "sm3")) {
        int st = 0;
        qxtest::run_capture("printf abc | openssl dgst -sm3 >/dev/null 2>&1", &st);
        return st == 0;
    }
    return true;
}

// Digests the first n bytes of d, which may be fewer than it holds. The 64-byte buffer fits the
// longest digest here, SHA-512.
std::string once_hex(const alg &a, const std::vector<uint8_t> &d, size_t n)
{
    uint8_t out[64];
    a.once(d.data(), n, out);
    return to_hex(out, a.size);
}

// Runs the body with the processor paths on and, separately, forced off.
template <class F>
void both_paths(F body)
{
    // The switch is global to the process. This first run relies on it being on already, and the
    // last line turns it on again for later tests. A fatal assertion in the body only leaves the
    // body, so the switch is still restored.
    body("sha-ext");
    pl_hash_set_sha_ext(0);
    body("portable");
    pl_hash_set_sha_ext(1);
}

} // namespace

TEST(Digest, PublishedVectors)
{
    // SM3 vectors of GB/T 32905 (the tools check the others below).
    std::string abc = "abc";
    // 64 bytes, exactly one SM3 block, so the padding has to go into a block of its own.
    std::string abcd16;
    for (int i = 0; i < 16; i++)
        abcd16 += "abcd";
    uint8_t d[32];
    pl_sm3_buf(abc.data(), abc.size(), d);
    EXPECT_EQ(to_hex(d, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    pl_sm3_buf(abcd16.data(), abcd16.size(), d);
    EXPECT_EQ(to_hex(d, 32), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    both_paths([&](const char *path) {
        uint8_t s[32];
        pl_sha1_buf(abc.data(), 3, s);
        EXPECT_EQ(to_hex(s, 20), "a9993e364706816aba3e25717850c26c9cd0d89d") << path;
        pl_sha256_buf(abc.data(), 3, s);
        EXPECT_EQ(to_hex(s, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << path;
    });
}

TEST(Digest, EqualsReferenceTools)
{
    const size_t M = 1 << 20;
    // 55 bytes is the most that fits one 64-byte block with the padding byte and 8-byte length
    // (55+1+8); 56 spills into a second. For SHA-512 the same edge is 111 and 112, with a 128-byte
    // block and 16-byte length. The other small sizes sit around whole blocks, and the last adds
    // one byte to a large input.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, M, 64 * M, 64 * M + 1};
    // Made once at the largest size; each smaller input is a prefix of it.
    const auto data = qxtest::pattern(64 * M + 1, 7);
    qxtest::temp_file f("qx_digest");
    for (size_t n : sizes) {
        ASSERT_TRUE(f.write(data.data(), n));
        for (const alg &a : algs()) {
            if (!tool_usable(a)) {
                // A missing tool counts as a failure rather than a skip, so lost coverage does not
                // go unnoticed. The remaining algorithms still run.
                ADD_FAILURE() << "reference tool missing: " << a.tool;
                continue;
            }
            std::string want = tool_digest(a, f.path());
            // Large inputs take the default path only; the paths are compared
            // against each other in ProcessorPathsMatchPortable.
            if (n >= M) {
                EXPECT_EQ(once_hex(a, data, n), want) << a.name << " n=" << n;
                continue;
            }
            both_paths([&](const char *path) {
                EXPECT_EQ(once_hex(a, data, n), want) << a.name << " n=" << n << " " << path;
            });
        }
    }
}

TEST(Digest, ChunkedFeedingEqualsOneShot)
{
    // Odd chunk sizes cross the buffered tail in every position.
    const auto data = qxtest::pattern(20000, 3);
    const size_t chunks[] = {1, 3, 7, 55, 63, 64, 65, 127, 128, 129, 1000};
    for (const alg &a : algs()) {
        both_paths([&](const char *path) {
            // Computed inside the body, so chunked and one-shot digests are compared on the same
            // processor path.
            std::string want = once_hex(a, data, data.size());
            for (size_t c : chunks) {
                auto s = a.make();
                size_t off = 0, k = 0;
                while (off < data.size()) {
                    // The size cycles through c to c+4: for 63 it is 63, 64, 65, 66, 67 and again.
                    // This mixes partial blocks, exact blocks and overruns within one message. The
                    // smallest step is 1, so the loop ends.
                    size_t n = std::min(data.size() - off, c + (k++ % 5));
                    s->update(data.data() + off, n);
                    off += n;
                }
                EXPECT_EQ(s->final(), want) << a.name << " chunk " << c << " " << path;
            }
        });
    }
}

TEST(Digest, ProcessorPathsMatchPortable)
{
    if (!pl_hash_cpu_has_sha() && !pl_hash_cpu_has_avx2())
        QX_SKIP() << "no SHA extensions or AVX2 on this processor";
    const auto data = qxtest::pattern(1 << 16, 11);
    // 997 is odd, so the 66 lengths from 0 to 64805 leave every possible remainder against a
    // 64-byte block.
    for (size_t n = 0; n < data.size(); n += 997) {
        uint8_t e1[20], e256[32], e512[64], p1[20], p256[32], p512[64];
        pl_hash_set_sha_ext(1);
        // Checks that the switch took effect. Otherwise the test could compare a path with itself
        // and pass.
        ASSERT_EQ(pl_hash_sha_ext_enabled(), pl_hash_cpu_has_sha());
        ASSERT_EQ(pl_hash_avx2_enabled(), pl_hash_cpu_has_avx2());
        pl_sha1_buf(data.data(), n, e1);
        pl_sha256_buf(data.data(), n, e256);
        pl_sha512_buf(data.data(), n, e512);
        // One call turns off both the SHA extensions and AVX2, as the next line checks.
        pl_hash_set_sha_ext(0);
        ASSERT_FALSE(pl_hash_sha_ext_enabled() || pl_hash_avx2_enabled());
        pl_sha1_buf(data.data(), n, p1);
        pl_sha256_buf(data.data(), n, p256);
        pl_sha512_buf(data.data(), n, p512);
        pl_hash_set_sha_ext(1);
        EXPECT_EQ(to_hex(e1, 20), to_hex(p1, 20)) << n;
        EXPECT_EQ(to_hex(e256, 32), to_hex(p256, 32)) << n;
        EXPECT_EQ(to_hex(e512, 64), to_hex(p512, 64)) << n;
    }
}

TEST(Digest, BitCountersCrossTwoToThe32Bits)
{
    // 2^29 bytes is 2^32 bits: the low counter word wraps into the high one.
    const size_t total = (size_t(1) << 29) + 100;
    std::vector<uint8_t> zero(1 << 20);
    pl_md5_ctx m;
    pl_sha1_ctx s;
    pl_md5_init(&m);
    pl_sha1_init(&s);
    // The final round feeds just the 100 bytes left over, since the rest is a whole number of MiB.
    for (size_t off = 0; off < total; off += zero.size()) {
        size_t n = std::min(zero.size(), total - off);
        pl_md5_update(&m, zero.data(), n);
        pl_sha1_update(&s, zero.data(), n);
    }
    // (2^29 + 100) * 8 bits is 2^32 + 800, so the high word is 1 and the low word 800. This has to
    // be read before final, which clears the context.
    EXPECT_EQ(m.count[1], 1u);
    EXPECT_EQ(m.count[0], 800u);
    uint8_t dm[16], ds[20];
    pl_md5_final(&m, dm);
    pl_sha1_final(&s, ds);
    if (!qxtest::have_tool("md5sum") || !qxtest::have_tool("sha1sum"))
        GTEST_FAIL() << "md5sum/sha1sum missing";
    // The tools read the same run of zero bytes from a pipe, so no file of over 512 MiB is needed.
    std::string cmd = "head -c " + std::to_string(total) + " /dev/zero | ";
    std::string wm = qxtest::run_capture(cmd + "md5sum").substr(0, 32);
    std::string ws = qxtest::run_capture(cmd + "sha1sum").substr(0, 40);
    EXPECT_EQ(to_hex(dm, 16), wm);
    EXPECT_EQ(to_hex(ds, 20), ws);
}

TEST(SavedContext, Md5FreshTextAndFieldCounts)
{
    pl_md5_ctx m;
    pl_md5_init(&m);
    char buf[4096];
    ASSERT_EQ(pl_md5_get_ctx(&m, buf, sizeof buf), 0);
    // Four state words, two count words and 64 buffer bytes make 70 comma-separated hex fields.
    // SHA-1 has one more state word and so 71, which is why one extra field below gives its count.
    std::string want = "67452301,efcdab89,98badcfe,10325476,0,0";
    for (int i = 0; i < 64; i++)
        want += ",0";
    EXPECT_EQ(buf, want);

    // One field too many for MD5 is a valid count for SHA-1 and vice versa.
    pl_md5_ctx before = m;
    EXPECT_EQ(pl_md5_set_ctx(&m, (want + ",0").c_str()), -1);
    // A refused text must leave the context as it was, so the caller can carry on with it.
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
    pl_sha1_ctx s;
    pl_sha1_init(&s);
    pl_sha1_ctx sbefore = s;
    EXPECT_EQ(pl_sha1_set_ctx(&s, want.c_str()), -1);
    EXPECT_EQ(memcmp(&s, &sbefore, sizeof s), 0);
    EXPECT_EQ(pl_md5_set_ctx(&m, nullptr), -1);
    EXPECT_EQ(pl_md5_set_ctx(&m, ""), -1);

    // A buffer too small for the text is reported, not silently truncated.
    EXPECT_EQ(pl_md5_get_ctx(&m, buf, 20), -1);
    // The failed save also empties the buffer, so no partial text can be taken for a saved
    // context.
    EXPECT_STREQ(buf, "");
}

TEST(SavedContext, FinalClearsMd5AndSha1)
{
    pl_md5_ctx m;
    pl_sha1_ctx s;
    pl_md5_init(&m);
    pl_sha1_init(&s);
    pl_md5_update(&m, "abc", 3);
    pl_sha1_update(&s, "abc", 3);
    // Sized for SHA-1; MD5 uses the first 16 bytes.
    uint8_t d[20];
    pl_md5_final(&m, d);
    EXPECT_EQ(to_hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
    pl_sha1_final(&s, d);
    const std::vector<uint8_t> zm(sizeof m), zs(sizeof s);
    // The whole context must be zero after final, buffered message bytes included. All-zero words
    // are not a valid starting state, so another digest needs init first.
    EXPECT_EQ(memcmp(&m, zm.data(), sizeof m), 0);
    EXPECT_EQ(memcmp(&s, zs.data(), sizeof s), 0);
}

TEST(SavedContext, Md5Str)
{
    char out[33] = "junk";
    // An empty input gives an empty text, not the digest of zero bytes.
    EXPECT_STREQ(pl_md5_str("", out), "");
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SavedContext, Md5File)
{
    // Exactly 2 MiB: one full read, then the read of 0 bytes.
    const auto data = qxtest::pattern(2 << 20, 21);
    qxtest::temp_file f("qx_md5file");
    ASSERT_TRUE(f.write(data.data(), data.size()));
    char hex[33];
    ASSERT_EQ(pl_md5_file_hex(f.path().c_str(), hex), 0);
    EXPECT_EQ(std::string(hex), qxtest::run_capture("md5sum '" + f.path() + "'").substr(0, 32));
    EXPECT_EQ(pl_md5_file_hex("/nonexistent/qx_none", hex), -1);
    // On failure the digest from the earlier call must be gone, so a caller that ignores the
    // return value does not see a stale one.
    EXPECT_STREQ(hex, "");
}

TEST(SavedContext, BadTextsRefused)
{
    char buf[4096];
    auto sha = algs()[2].make();
    sha->update("0123456789", 10);
    ASSERT_EQ(sha->save(buf, sizeof buf), 0);
    // A buffered count that disagrees with the length would index outside
    // the buffer: refused.
    std::string t = buf;
    size_t c = 0, pos = 0;
    // Stops just past the ninth comma, at the start of the tenth field, which holds the buffered
    // count.
    while (c < 9)
        if (t[pos++] == ',')
            c++;
    // Swaps that one field for ff and keeps the rest, so the number of fields stays right and only
    // the count, really 10, is wrong.
    std::string bad = t.substr(0, pos) + "ff" + t.substr(t.find(',', pos));
    EXPECT_EQ(sha->restore(bad.c_str()), -1);

    pl_xxh3_128_ctx *x = pl_xxh3_128_new();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, buf, sizeof buf), 0);
    // The constant is the text length without the terminator, so a buffer of exactly that size is
    // refused further down.
    EXPECT_EQ(strlen(buf), size_t(PL_XXH3_128_CTX_HEX));
    std::string good = buf;
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, good.substr(1).c_str()), -1);
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, (good + "0").c_str()), -1);
    std::string nothex = good;
    // Same length as a good text, so only the check of the digits can refuse it.
    nothex[10] = 'g';
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, nothex.c_str()), -1);
    EXPECT_EQ(pl_xxh3_128_get_ctx(x, buf, PL_XXH3_128_CTX_HEX), -1);
    // The unchanged text is still accepted after the refusals, so the errors came from the edits.
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, good.c_str()), 0);
    pl_xxh3_128_free(x);
}

// Saved at offsets 0..200 here, restored in a fresh process (another address
// space layout), fed the rest, and compared with the one-shot digest.
TEST(SavedContext, RestoredInAnotherProcess)
{
    const auto data = qxtest::pattern(4000, 5);
    qxtest::temp_file in("qx_ctx_in"), out("qx_ctx_out");
    std::ostringstream lines;
    char buf[4096];
    for (const alg &a : algs())
        for (size_t off = 0; off <= 200; off++) {
            // Offsets up to 200 go past one full 128-byte SHA-512 block, so contexts are saved
            // with empty, partly filled and already processed blocks.
            auto s = a.make();
            s->update(data.data(), off);
            ASSERT_EQ(s->save(buf, sizeof buf), 0) << a.name;
            // One record per line, split on blanks when read back, so a saved text must not
            // contain whitespace.
            lines << a.name << ' ' << off << ' ' << buf << '\n';
        }
    std::string text = lines.str();
    ASSERT_TRUE(in.write(text.data(), text.size()));
    // Starts this same program again, with the variables that turn it into the child. The path
    // uses this process's number because /proc/self/exe would name the shell that system() runs.
    std::string cmd = "QX_CTX_IN='" + in.path() + "' QX_CTX_OUT='" + out.path() +
                      "' /proc/" + std::to_string(getpid()) + "/exe >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream res(out.path());
    std::string name, got;
    size_t off, n = 0;
    while (res >> name >> off >> got) {
        for (const alg &a : algs()) {
            if (name == a.name) {
                EXPECT_EQ(got, once_hex(a, data, data.size())) << name << " saved at " << off;
            }
        }
        n++;
    }
    // A child that wrote too few lines would otherwise pass, since the loop checks only what it
    // finds: 6 algorithms with 201 offsets give 1206.
    EXPECT_EQ(n, algs().size() * 201);
}

namespace {

// The child of RestoredInAnotherProcess: this program started with
// QX_CTX_IN and QX_CTX_OUT does only this, before any test is registered or
// run, and ends with 0 when every saved text was restored.
int restore_saved_contexts(const char *inp, const char *outp)
{
    // Must be the same size and seed as in RestoredInAnotherProcess, or the rest fed below would
    // not continue the saved message.
    const auto data = qxtest::pattern(4000, 5);
    std::ifstream in(inp);
    std::ofstream out(outp);
    std::string name, text;
    size_t off;
    while (in >> name >> off >> text) {
        for (const alg &a : algs()) {
            if (name != a.name)
                continue;
            auto s = a.make();
            s->update("garbage", 7);   // restore replaces whatever was there
            // One refused text ends the child with 1, which the parent sees as a nonzero result
            // from system().
            if (s->restore(text.c_str()) != 0)
                return 1;
            s->update(data.data() + off, data.size() - off);
            out << name << ' ' << off << ' ' << s->final() << '\n';
        }
    }
    // Closing flushes the file, so a late write error is caught in the stream state before the
    // result is chosen.
    out.close();
    return out ? 0 : 1;
}

// The initialiser runs before main. With both variables set, _exit ends the process there, so main
// is not reached and no exit handlers run; otherwise the value is just 0 and the tests start as
// usual.
const int g_restore_child = [] {
    const char *inp = getenv("QX_CTX_IN"), *outp = getenv("QX_CTX_OUT");
    if (inp && outp)
        _exit(restore_saved_contexts(inp, outp));
    return 0;
}();

} // namespace
