// The executable's directory, the environment and dynamic loading.
#include "libpal/os/os_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"

// Covers the executable's directory, the name found by the fallback, and the configuration path
// that is built by appending a file name directly to the directory.
TEST(OsEnv, ExecutableDirEndsWithSlash) {
  char dir[4096];
  ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
  std::string d = dir;
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  EXPECT_EQ(d[0], '/');
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // A search limited to position 0 is a prefix test. With the next check, which finds no further
  // slash after the prefix, it proves the result is the immediate parent directory.
  EXPECT_EQ(std::string(self).rfind(d, 0), 0u);
  EXPECT_EQ(std::string(self).find('/', d.size()), std::string::npos);

  // The directory does not fit in four bytes, so the call must fail with -1 instead of returning a
  // cut path.
  char small[4];
  EXPECT_EQ(os_exe_get_dir(small, sizeof small), -1);

  // The fallback through the command line and the working directory.
  char name[4096];
  ASSERT_EQ(os_exe_get_name(name, sizeof name), 0);
  struct stat a, b;
  ASSERT_EQ(stat(name, &a), 0) << name;
  ASSERT_EQ(stat(self, &b), 0);
  // Inodes are compared because the fallback may spell the same file differently from the kernel's
  // link.
  EXPECT_EQ(a.st_ino, b.st_ino);

  char conf[4096];
  os_conf_path("qxdd.ini", conf);
  EXPECT_EQ(std::string(conf), d + "qxdd.ini");
}

TEST(OsEnv, Environment) {
  EXPECT_EQ(os_setenv("QX_T_ENV", "12", 1), 0);
  EXPECT_STREQ(os_getenv("QX_T_ENV"), "12");
  // With overwrite 0 the call still succeeds but keeps the old value.
  EXPECT_EQ(os_setenv("QX_T_ENV", "13", 0), 0);
  EXPECT_STREQ(os_getenv("QX_T_ENV"), "12");
  EXPECT_EQ(os_getenv_int("QX_T_ENV"), 12);
  // The formatted value is "2M", read as 2 * 1048576 = 2097152.
  EXPECT_EQ(os_setenv_fmt("QX_T_ENV", "%dM", 2), 0);
  EXPECT_EQ(os_getenv_size("QX_T_ENV"), 2u << 20);
  EXPECT_EQ(os_unsetenv("QX_T_ENV"), 0);
  EXPECT_EQ(os_getenv("QX_T_ENV"), nullptr);
  EXPECT_EQ(os_getenv_int("QX_T_ENV"), 0);
  EXPECT_EQ(os_getenv_size("QX_T_ENV"), 0u);
  EXPECT_EQ(os_getenv(NULL), nullptr);

  const char *argv[] = {"qxdd", "if=a b", "of=c"};
  char buf[64];
  os_args_join(3, argv, buf, sizeof buf);
  // Only the argument with a space gets quotes, and a space follows each argument, the last
  // included.
  EXPECT_STREQ(buf, "qxdd \"if=a b\" of=c ");
}

TEST(OsDl, LoadsALibraryTheTestBuilt) {
  std::string lib = std::string(QX_BIN_DIR) + "/tests/libpal/qx_test_dlplug.so";
  qxtest::LogCapture log;
  void *h = os_dlopen2(lib.c_str());
  ASSERT_NE(h, nullptr) << log.all();
  EXPECT_EQ(log.count("dll=" + lib, LOG2_VERB), 1);
  auto add = (int (*)(int, int))os_dlsym(h, "qx_plug_add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_STREQ((const char *)os_dlsym(h, "qx_plug_name"), "dlplug");
  // A failed lookup leaves a loader error behind; closing must not trip on it.
  EXPECT_EQ(os_dlsym(h, "no_such_symbol"), nullptr);
  os_dlclose(h);
  EXPECT_EQ(os_dlerror(), nullptr);
}

TEST(OsDl, FailuresAreReported) {
  qxtest::LogCapture log;
  EXPECT_EQ(os_dlopen2("/no/such/libaff4.dll"), nullptr);
  EXPECT_EQ(log.count("os_dlopen /no/such/libaff4.dll error: "), 1) << log.all();
  EXPECT_EQ(os_dlopen(NULL), nullptr);
  EXPECT_EQ(log.count("expr[name]: chk_assert failed"), 1);
  EXPECT_EQ(os_dlsym(NULL, "x"), nullptr);
  // Closing a null handle has to return quietly.
  os_dlclose(NULL);
}
