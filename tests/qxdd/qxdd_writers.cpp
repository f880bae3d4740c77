// Image outputs written by qxdd are complete and read back by their peers:
// parts of the input (count, skip, seek), pipe inputs whose reads come short,
// a qxz source whose block length differs from the copy's step, and sizes
// that end inside a sector.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/tmp_dir.h"
#include "support/test_data.h"
#include "support/tool_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
const std::string kRef = "/usr/bin/python3 " + std::string(QX_TEST_SRC_DIR) + "/../support/qxz_ref.py";

using run_out = qxtest::err_run;

run_out sh_err(const std::string &cmd) { return qxtest::run_stderr(cmd); }

run_out qxdd(const std::string &args) { return sh_err(kQxdd + " " + args); }

bool sh(const std::string &cmd) {
    int st = 0;
    qxtest::run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

void write_file(const std::string &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Each output read back by a reader that is not ours, into a raw file.
std::string peer_read(const std::string &img, const std::string &raw) {
    std::string ext = img.substr(img.rfind('.') + 1);
    std::string cmd;
    if (ext == "vmdk")
        cmd = "qemu-img convert -f vmdk -O raw " + img + " " + raw;
    else if (ext == "qxz")
        cmd = kRef + " read " + img + " " + raw;
    else if (ext == "E01")
        cmd = "ewfverify -q " + img + " && ewfexport -u -q -f raw -t " + raw.substr(0, raw.size() - 4) + " " + img;
    else
        cmd = "cp " + img + " " + raw;
    int st = 0;
    std::string out = qxtest::run_capture(cmd + " 2>&1", &st);
    return st == 0 ? std::string() : cmd + ": " + out;
}

class QxddWriters : public ::testing::Test {
protected:
    static qxtest::TmpDir *dir;
    static Bytes src;
    static void SetUpTestSuite() {
        dir = new qxtest::TmpDir();
        // 6 MiB: patterned, a zero stretch, patterned again.
        src = qxtest::pattern(2 << 20, 5);
        src.resize(4 << 20, 0);
        Bytes tail = qxtest::pattern(2 << 20, 6);
        src.insert(src.end(), tail.begin(), tail.end());
        write_file(dir->file("src.raw"), src);
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string f(const std::string &n) { return dir->file(n); }
    static Bytes read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    }
    // The output's bytes as the peer reads them equal want (VMDK pads to a
    // whole sector).
    static void expect_peer_reads(const std::string &img, const Bytes &want) {
        std::string raw = img + ".raw";
        std::string err = peer_read(img, raw);
        ASSERT_EQ(err, "");
        Bytes got = read(raw);
        Bytes w = want;
        // VMDK and Expert Witness images hold whole sectors: a partial last
        // one reads back padded with zeros.
        std::string ext = img.substr(img.rfind('.') + 1);
        if (ext == "vmdk" || ext == "E01") w.resize((want.size() + 511) / 512 * 512, 0);
        ASSERT_EQ(got.size(), w.size());
        EXPECT_TRUE(got == w);
        EXPECT_FALSE(sh("test -e " + img + "_off")) << "the qxz companion is left behind";
    }
};

qxtest::TmpDir *QxddWriters::dir = nullptr;
Bytes QxddWriters::src;

Bytes slice(const Bytes &b, size_t from, size_t n) {
    if (from > b.size()) return {};
    if (n > b.size() - from) n = b.size() - from;
    return Bytes(b.begin() + (long)from, b.begin() + (long)(from + n));
}

TEST_F(QxddWriters, PartsOfTheInputAreWholeImages) {
    const size_t M = 1 << 20;
    struct {
        std::string ops;
        size_t from, n, seek;
    } parts[] = {
        {"bs=1M count=3", 0, 3 * M, 0},
        {"bs=1M skip=2 count=3", 2 * M, 3 * M, 0},
        {"bs=1M skip=5", 5 * M, 1 * M, 0},
        {"bs=64k skip=7 count=50", 7 * 65536, 50 * 65536, 0},
        {"bs=1000 skip=7 count=3333", 7000, 3333000, 0},
        {"bs=1M skip=1 count=2 seek=1 conv=notrunc", M, 2 * M, M},
    };
    for (const char *ext : {"vmdk", "qxz", "E01"}) {
        int k = 0;
        for (const auto &p : parts) {
            // Seeking into an image that only grows at its tail is refused.
            if (p.seek && std::string(ext) != "vmdk") continue;
            std::string img = f("part" + std::to_string(k++) + "." + ext);
            SCOPED_TRACE(img + " " + p.ops);
            run_out r = qxdd("if=" + f("src.raw") + " of=" + img + " " + p.ops);
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes want(p.seek, 0);
            Bytes s = slice(src, p.from, p.n);
            want.insert(want.end(), s.begin(), s.end());
            expect_peer_reads(img, want);
        }
    }
}

TEST_F(QxddWriters, PipeInputsMakeWholeImages) {
    // A pipe's reads come in pieces of its buffer, below the copy's step.
    struct {
        const char *ext;
        const char *ops;
    } cases[] = {
        {"raw", ""},        {"raw", "bs=64k"},  {"qxz", ""},       {"qxz", "bs=64k"},
        {"qxz", "bs=3000"}, {"E01", ""},        {"E01", "bs=64k"},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::string img = f("pipe" + std::to_string(k++) + "." + c.ext);
        SCOPED_TRACE(img + " " + c.ops);
        run_out r = sh_err("cat " + f("src.raw") + " | " + kQxdd + " of=" + img + " " + c.ops);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_peer_reads(img, src);
    }
    // A VMDK is sized when it is made: from a pipe it takes the size given
    // to it, and a pipe that ends short of it is no success.
    std::string n = std::to_string(src.size());
    for (const char *ops : {"", "bs=64k"}) {
        std::string img = f("pipe" + std::to_string(k++) + ".vmdk");
        run_out r = sh_err("cat " + f("src.raw") + " | " + kQxdd + " 'of=" + img + "?fsize=" + n + "' " + ops);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_peer_reads(img, src);
    }
    run_out r = sh_err("cat " + f("src.raw") + " | " + kQxdd + " 'of=" + f("long.vmdk") + "?fsize=" + n + "0'");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
    r = sh_err("cat " + f("src.raw") + " | " + kQxdd + " of=" + f("nosize.vmdk"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("fsize"), std::string::npos) << r.err;
}

TEST_F(QxddWriters, QxzToEncryptedQxzWithAnotherStep) {
    const std::string key(64, '7');
    ASSERT_EQ(qxdd("if=" + f("src.raw") + " of=" + f("r.qxz") + " bs=1M").status, 0);
    for (const char *step : {"", "bs=512k", "bs=4M"}) {
        SCOPED_TRACE(step);
        std::string enc = f("ce.qxz");
        sh("rm -f " + enc + " " + f("d.raw"));
        run_out r = qxdd("if=" + f("r.qxz") + " 'of=" + enc + "?alg=aes&key=" + key + "' " + step);
        ASSERT_EQ(r.status, 0) << r.err;
        // The image holds the encrypted bytes; decrypted they are the source.
        ASSERT_EQ(peer_read(enc, f("ce.raw")), "");
        EXPECT_FALSE(read(f("ce.raw")) == src);
        EXPECT_EQ(read(f("ce.raw")).size(), src.size());
        r = qxdd("'if=" + enc + "?alg=aes&key=" + key + "' of=" + f("d.raw"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read(f("d.raw")) == src);
    }
}

// Writes through a default-named cache: the cache opens on the worker
// thread without overrunning its stack, and the next read of the same typed
// name finds the same cache, whatever options the engine added.
TEST_F(QxddWriters, DefaultCacheTakesWritesAndShowsThemOnTheNextRead) {
    Bytes sec = qxtest::pattern(1 << 20, 9);
    write_file(f("sec.bin"), sec);
    write_file(f("raw.img"), Bytes(1 << 20, 0));
    std::string env = "cd " + dir->path() + " && QX_CACHE=" + f("cd") + " ";
    run_out r = sh_err(env + kQxdd + " if=sec.bin 'of=raw.img?wcache=' bs=512 conv=notrunc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read(f("raw.img")) == Bytes(1 << 20, 0)) << "the raw device was written";
    r = sh_err(env + kQxdd + " 'if=raw.img?wcache=' of=back.img");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read(f("back.img")) == sec);
    EXPECT_EQ(qxtest::run_capture("ls " + f("cd") + " | grep -c '\\.cache$'"), "1\n");
}

}  // namespace
