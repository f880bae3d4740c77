// Saved state texts come from files a user can edit: every restore must
// survive arbitrary text (run under ASan/UBSan), and a restored context must
// still hash and finalise safely.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem_add.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Applies one to eight random edits to a copy of seed and returns the copy. The position is drawn
// again for every edit because earlier edits change the length. On an empty string it is fixed at
// 0, since rng() % 0 is undefined; the cases that write or erase are skipped then, while inserting
// at 0 stays valid.
std::string mutate(const std::string &seed, std::mt19937 &rng)
{
    std::string s = seed;
    // Indexing with sizeof alphabet - 1 leaves out the closing NUL, so no edit inserts a NUL that
    // would cut the text short at c_str(). The last byte, 0xff, lies outside ASCII.
    const char alphabet[] = "0123456789abcdefABCDEFxX, \n-+gz|\xff";
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; i++) {
        size_t pos = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 6) {
        case 0: if (!s.empty()) s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: if (!s.empty()) s.erase(pos, 1 + rng() % 8); break;
        // Twenty hex digits make 80 bits, so a field hit by this edit no longer fits a 64-bit
        // integer.
        case 3: s.insert(pos, "ffffffffffffffffffff"); break;
        case 4: s = s.substr(0, pos); break;
        default: if (!s.empty()) s[pos] = ','; break;
        }
    }
    return s;
}

} // namespace

TEST(HashStateFuzz, RestoresSurviveArbitraryText)
{
    // A fixed seed gives the same sequence of texts on each run, so a crash can be reproduced.
    std::mt19937 rng(20261221);
    const std::string data(300, 'q');
    char buf[4096];
    // The lengths are chosen to end inside a block: 77 is 64 + 13 for the 64-byte hashes and 177
    // is 128 + 49 for SHA-512. The states are thus saved with input still waiting for a full
    // block.
    pl_md5_ctx m; pl_md5_init(&m); pl_md5_update(&m, data.data(), 77);
    pl_sha1_ctx s1; pl_sha1_init(&s1); pl_sha1_update(&s1, data.data(), 77);
    pl_sha256_ctx s2; pl_sha256_init(&s2); pl_sha256_update(&s2, data.data(), 77);
    pl_sha512_ctx s5; pl_sha512_init(&s5); pl_sha512_update(&s5, data.data(), 177);
    pl_sm3_ctx s3; pl_sm3_init(&s3); pl_sm3_update(&s3, data.data(), 77);
    pl_xxh3_128_ctx *x = pl_xxh3_128_new();
    pl_xxh3_128_update(x, data.data(), 277);
    std::string seeds[6];
    // buf is shared by the six calls, so each text must be copied into its seed before the next
    // call overwrites it.
    ASSERT_EQ(pl_md5_get_ctx(&m, buf, sizeof buf), 0); seeds[0] = buf;
    ASSERT_EQ(pl_sha1_get_ctx(&s1, buf, sizeof buf), 0); seeds[1] = buf;
    ASSERT_EQ(pl_sha256_get_ctx(&s2, buf, sizeof buf), 0); seeds[2] = buf;
    ASSERT_EQ(pl_sha512_get_ctx(&s5, buf, sizeof buf), 0); seeds[3] = buf;
    ASSERT_EQ(pl_sm3_get_ctx(&s3, buf, sizeof buf), 0); seeds[4] = buf;
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, buf, sizeof buf), 0); seeds[5] = buf;

    mem_add *acc = mem_add_malloc(32, 4, nullptr);
    uint8_t out[64];
    for (int iter = 0; iter < 3000; iter++) {
        // Each of the six formats gets 500 of the 3000 rounds.
        const int k = iter % 6;
        std::string t = mutate(seeds[k], rng);
        // A context is used further only when its restore returned 0. The update is longer than
        // two 64-byte blocks (130) or one 128-byte block (230), so a block boundary is crossed
        // whatever fill level was restored.
        switch (k) {
        case 0: { pl_md5_ctx c; pl_md5_init(&c); if (pl_md5_set_ctx(&c, t.c_str()) == 0) { pl_md5_update(&c, data.data(), 130); pl_md5_final(&c, out); } break; }
        case 1: { pl_sha1_ctx c; pl_sha1_init(&c); if (pl_sha1_set_ctx(&c, t.c_str()) == 0) { pl_sha1_update(&c, data.data(), 130); pl_sha1_final(&c, out); } break; }
        case 2: { pl_sha256_ctx c; pl_sha256_init(&c); if (pl_sha256_set_ctx(&c, t.c_str()) == 0) { pl_sha256_update(&c, data.data(), 130); pl_sha256_final(&c, out); } break; }
        case 3: { pl_sha512_ctx c; pl_sha512_init(&c); if (pl_sha512_set_ctx(&c, t.c_str()) == 0) { pl_sha512_update(&c, data.data(), 230); pl_sha512_final(&c, out); } break; }
        case 4: { pl_sm3_ctx c; pl_sm3_init(&c); if (pl_sm3_set_ctx(&c, t.c_str()) == 0) { pl_sm3_update(&c, data.data(), 130); pl_sm3_final(&c, out); } break; }
        default: {
            pl_xxh3_128_ctx *c = pl_xxh3_128_new();
            if (pl_xxh3_128_set_ctx(c, t.c_str()) == 0) {
                pl_xxh3_128_update(c, data.data(), 300);
                pl_xxh3_128_final(c, out);
            }
            pl_xxh3_128_free(c);
        }
        }
        // The same texts as sums, counters and frame states.
        set_sum(acc, t.c_str());
        char *rep = file_bcount_report(t.c_str());
        os_free(rep);
        // The shift runs over bits 0 to 11, which are the twelve bits of the mask 0xfff below. The
        // second line is a further mutation of t, so the search also meets text without a known
        // mode in front.
        std::string state = std::string(file_hash_mode_2_str(1u << (iter % 12))) + " " + t + "\n" + mutate(t, rng);
        char line[4096];
        file_hash_find_state(state.c_str(), 0xfff, line, sizeof line);
        file_hash_mode_2_int(t.c_str());
    }
    mem_add_free(acc);

    // Well-formed hex with arbitrary field values: refused or safe.
    std::string good = seeds[5];
    for (int iter = 0; iter < 500; iter++) {
        std::string t = good;
        for (int i = 0; i < 40; i++)
            t[rng() % t.size()] = "0123456789abcdef"[rng() % 16];
        // Odd rounds overwrite every character, separators included, with a hex digit; even rounds
        // keep the layout apart from the 40 random hits. The length never changes.
        if (iter % 2)
            for (char &ch : t)
                ch = "0123456789abcdef"[rng() % 16];
        pl_xxh3_128_ctx *c = pl_xxh3_128_new();
        if (pl_xxh3_128_set_ctx(c, t.c_str()) == 0) {
            pl_xxh3_128_update(c, data.data(), 300);
            pl_xxh3_128_final(c, out);
        }
        pl_xxh3_128_free(c);
    }
    pl_xxh3_128_free(x);
}
