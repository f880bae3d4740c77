// Helpers of the qxz tests: a temporary folder, data patterns, whole-file
// I/O, images written through the library, and the Python reference reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "libqxz/libqxz.h"
#include "libqxz/qxz_inter.h"
#include "support/tmp_dir.h"

namespace qxt {

using Bytes = std::vector<uint8_t>;

class Env : public ::testing::Environment {
  public:
    // Runs once before the first test when this environment is registered, so single tests need no
    // pl_init of their own.
    void SetUp() override { pl_init(); }
};

inline const char *ref_py() { return QX_TEST_SRC_DIR "/../support/qxz_ref.py"; }

// Python exits non-zero when the import fails, and the shell does so when the interpreter is
// absent, so both cases give false.
inline bool have_py_lz4() { return std::system("/usr/bin/python3 -c 'import lz4.block' 2>/dev/null") == 0; }

using qxtest::TmpDir;

enum class Kind { Random, Zeros, Mixed };

// The generator is seeded on each call, so equal arguments give equal bytes and a test can rebuild
// its expected data.
inline Bytes pattern(size_t n, Kind k, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (size_t i = 0; i < n; i++) {
        switch (k) {
        case Kind::Random:
            v[i] = static_cast<uint8_t>(rng());
            break;
        // Nothing to store, since the vector starts out zero-filled.
        case Kind::Zeros:
            break;
        case Kind::Mixed: {
            // A 15000-byte cycle of random, zero and repeated-text stretches, 5000 bytes each. For
            // i = 12000, r is 2 and 12000 % 15 is 0, which gives 'f'. The generator advances only
            // in the random stretches.
            size_t r = (i / 5000) % 3;
            v[i] = r == 0 ? static_cast<uint8_t>(rng()) : r == 1 ? 0 : static_cast<uint8_t>("forensic image "[i % 15]);
            break;
        }
        }
    }
    return v;
}

inline void write_file(const std::string &p, const Bytes &d) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read back on return.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(d.data()),
                                                               static_cast<long>(d.size()));
}

inline Bytes read_file(const std::string &p) {
    // Opening at the end makes tellg the file size. A file that cannot be opened gives an empty
    // result, just as an empty file does.
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    Bytes b(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char *>(b.data()), static_cast<long>(b.size()));
    return b;
}

inline bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline long long fsize(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Portable open flags as the engine passes them.
constexpr uint32_t kIn = 0x81, kOutNew = 0x2c, kOutResume = 0x1c;

// Appends d[from..] block by block at the tail; the handle stays open.
inline void append(qxz_handle *h, const Bytes &d, uint32_t bl, size_t from = 0) {
    // The last block may be short: 10 bytes with bl = 4 go out as 4, 4 and 2. A failed ASSERT
    // leaves only this function, so the caller goes on.
    for (size_t off = from; off < d.size(); off += bl) {
        int n = static_cast<int>(std::min<size_t>(bl, d.size() - off));
        ASSERT_EQ(qxz_pwrite(h, -1, d.data() + off, n), n) << "at " << off;
    }
}

// Writes a finished image of d with block length bl.
inline void make_image(const std::string &path, const Bytes &d, uint32_t bl, uint32_t pack = 1) {
    errp_t e{};
    qxz_handle *h = qxz_open(path.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    // Pack type and block length are set before the first block is appended.
    qxz_set_pack_type(h, pack);
    ASSERT_EQ(qxz_set_block_len(h, bl), 0);
    append(h, d, bl);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0) << errp_str(&e);
    qxz_close(h);
}

// Reads the whole image through the library.
inline Bytes read_image(const std::string &path, int chunk = 1 << 20) {
    errp_t e{};
    qxz_handle *h = qxz_open(path.c_str(), kIn, &e);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // Bytes; hence the separate null check.
    EXPECT_NE(h, nullptr) << errp_str(&e);
    if (!h)
        return {};
    Bytes out(static_cast<size_t>(qxz_size(h)));
    size_t off = 0;
    while (off < out.size()) {
        int n = qxz_pread(h, static_cast<int64_t>(off), out.data() + off,
                          static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), out.size() - off)));
        EXPECT_GT(n, 0) << "at " << off << ": " << errp_str(&e);
        // Without the break a failed read would leave off unchanged and loop forever. The result
        // keeps its full size, with zeros from the failed offset on.
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    qxz_close(h);
    return out;
}

// The reference reader: exit status 0 when the image is sound, OUT = content.
inline int ref_read(const std::string &img, const std::string &out) {
    return std::system(("/usr/bin/python3 " + std::string(ref_py()) + " read '" + img + "' '" + out + "'").c_str());
}

inline int ref_write(const std::string &in, const std::string &img, const std::string &opts) {
    // Paths are single-quoted and so must not contain a single quote; opts is left bare so that
    // the shell splits it into several arguments.
    return std::system(("/usr/bin/python3 " + std::string(ref_py()) + " write '" + in + "' '" + img + "' " + opts).c_str());
}

inline std::string ref_info(const std::string &img) {
    std::string cmd = "/usr/bin/python3 " + std::string(ref_py()) + " info '" + img + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string s;
    char b[4096];
    size_t n;
    // A failed popen skips the loop and gives an empty string.
    while (p && (n = fread(b, 1, sizeof(b), p)) > 0)
        s.append(b, n);
    if (p)
        pclose(p);
    return s;
}

// Patches bytes of a file in place.
inline void poke(const std::string &p, long off, const void *data, size_t n) {
    // Opening with both in and out keeps the other bytes and needs an existing file; out alone
    // would truncate it.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    f.write(static_cast<const char *>(data), static_cast<long>(n));
}

inline int64_t head_of_off_cache(const std::string &p) {
    Bytes b = read_file(p);
    int64_t v = 0;
    // Below 48 bytes the field is not complete and the result stays 0, so 0 can also mean a short
    // file.
    if (b.size() >= 48)
        memcpy(&v, b.data() + 40, 8);
    return v;
}

inline void poke32(const std::string &p, long off, uint32_t v) { poke(p, off, &v, 4); }
inline void poke64(const std::string &p, long off, uint64_t v) { poke(p, off, &v, 8); }

}  // namespace qxt
