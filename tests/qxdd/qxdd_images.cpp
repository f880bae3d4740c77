// qxdd with image files: every library-read format and VDI copied to raw
// equals its source; an E01 written by qxdd passes ewfverify and exports to
// the source; bad images end with an error status, never with success.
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

using run_out = qxtest::err_run;

run_out qxdd(const std::string &args) { return qxtest::run_stderr(kQxdd + " " + args); }

bool sh(const std::string &cmd) {
    int st = 0;
    qxtest::run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

bool same_files(const std::string &a, const std::string &b) { return sh("cmp " + a + " " + b); }

class QxddImages : public ::testing::Test {
  protected:
    static qxtest::TmpDir *dir;
    static void SetUpTestSuite() {
        dir = new qxtest::TmpDir();
        Bytes v = qxtest::pattern(3 << 20, 12);
        v.resize(5 << 20, 0);
        std::ofstream(dir->file("src.raw"), std::ios::binary)
            .write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string f(const std::string &n) { return dir->file(n); }
    static std::string in_dir(const std::string &cmd) { return "cd " + dir->path() + " && " + cmd; }
};

qxtest::TmpDir *QxddImages::dir = nullptr;

TEST_F(QxddImages, EveryReadFormatCopiesToItsSource) {
    struct {
        const char *make;
        const char *image;
    } cases[] = {
        {"ewfacquire -u -q -t e -c best src.raw", "e.E01"},
        {"ewfacquire -u -q -t seg -S 1MiB src.raw", "seg.E01"},
        {"ewfacquire -u -q -t sm -f smart src.raw", "sm.s01"},
        {"split -b 1M -d -a 3 src.raw part.", "part.000"},
        {"qemu-img convert -f raw -O vmdk src.raw a.vmdk", "a.vmdk"},
        {"qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw s.vmdk", "s.vmdk"},
        {"qemu-img convert -f raw -O vpc -o force_size=on src.raw a.vhd", "a.vhd"},
        {"qemu-img convert -f raw -O vhdx src.raw a.vhdx", "a.vhdx"},
        {"qemu-img convert -f raw -O qcow2 src.raw a.qcow2", "a.qcow2"},
        {"qemu-img convert -f raw -O vdi src.raw a.vdi", "a.vdi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        ASSERT_TRUE(sh(in_dir(c.make)));
        std::string out = f(std::string(c.image) + ".raw");
        run_out r = qxdd("if=" + f(c.image) + " of=" + out + " bs=1M");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_files(out, f("src.raw")));
    }
}

TEST_F(QxddImages, WrittenE01VerifiesAndExportsToTheSource) {
    std::string out = f("made.e01");
    run_out r = qxdd("if=" + f("src.raw") + " 'of=" + out +
                     "?case_number=Q-5&examiner=Kim&description=disk%20one&pack_level=2' bs=64k");
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    std::string v = qxtest::run_capture("ewfverify -q -d sha1 " + out + " 2>&1", &st);
    EXPECT_EQ(st, 0) << v;
    EXPECT_NE(v.find("ewfverify: SUCCESS"), std::string::npos) << v;
    std::string info = qxtest::run_capture("ewfinfo " + out + " 2>&1");
    for (const char *want : {"Q-5", "Kim", "disk one", "qxdd 1.7.7.0"})
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    ASSERT_TRUE(sh("ewfexport -u -q -f raw -t " + f("exp") + " " + out));
    EXPECT_TRUE(same_files(f("exp.raw"), f("src.raw")));
    // And back through qxdd, E01 to E01.
    r = qxdd("if=" + out + " of=" + f("again.e01"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sh("ewfverify -q " + f("again.e01")));
    r = qxdd("if=" + f("again.e01") + " of=" + f("again.raw"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_files(f("again.raw"), f("src.raw")));
}

TEST_F(QxddImages, BadImagesAndRefusedOutputsEndWithAnErrorStatus) {
    ASSERT_TRUE(sh(in_dir("ewfacquire -u -q -t cut -c best -S 1MiB src.raw && truncate -s 300000 cut.E02")));
    ASSERT_TRUE(sh(in_dir("qemu-img convert -f raw -O vdi src.raw cut.vdi && truncate -s 2000000 cut.vdi")));
    ASSERT_TRUE(sh(in_dir("qemu-img convert -f raw -O vpc src.raw ro.vhd")));
    ASSERT_TRUE(sh(in_dir("head -c 4096 /dev/urandom > junk.e01 && head -c 4096 /dev/urandom > junk.vmdk")));
    struct {
        std::string args;
        const char *msg;
    } cases[] = {
        {"if=" + f("cut.E01") + " of=" + f("o1.raw"), "damaged or missing"},
        {"if=" + f("cut.vdi") + " of=" + f("o2.raw"), "truncated"},
        {"if=" + f("junk.e01") + " of=" + f("o3.raw"), "junk.e01"},
        {"if=" + f("junk.vmdk") + " of=" + f("o4.raw"), "junk.vmdk"},
        {"if=" + f("missing.qcow2") + " of=" + f("o5.raw"), "missing.qcow2"},
        {"if=" + f("src.raw") + " of=" + f("ro.vhd"), "Only read-only operations are supported"},
        {"if=" + f("src.raw") + " of=" + f("x.vdi"), "Only read-only open files are supported"},
        {"if=" + f("src.raw") + " of=" + f("x.e01") + " conv=notrunc", "This format does not support resume"},
        {"if=" + f("src.raw") + " 'of=" + f("x.e01") + "?pack_level=7'", "url param pack_level=7 invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_out r = qxdd(c.args);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    }
}

}  // namespace
