// Disk plugins: the loader over real shared libraries, and the adapter's
// clamping, error mapping and control codes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_plug.h"
#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"
#include <cerrno>
#include "support/log_capture.h"
#include "support/tmp_dir.h"

namespace {

// Loads built plugin libraries and drives them through the block layer with names such as
// tplug:fixed:10000, checking results, log lines and the device's error record. Counters and
// switches exported by a library are reached through plug_sym, which shows whether a call got as
// far as the plugin. Tests that open devices initialise the layer before loading plugins and shut
// it down afterwards, while the loader tests call libplugin_init directly.
std::string plug_path(const char *variant) {
  return std::string(QX_BIN_DIR) + "/tests/plugins/qx_tplug_" + variant + ".so";
}

// RTLD_NOLOAD finds the library only if it is already loaded, so the result points into the copy
// the loader uses; before loading it is null. The dlclose drops just the reference taken here, so
// the pointer lasts as long as the loader keeps the library.
template <typename T>
T *plug_sym(const char *variant, const char *name) {
  void *h = dlopen(plug_path(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto *p = static_cast<T *>(dlsym(h, name));
  dlclose(h);
  return p;
}

class Plug : public ::testing::Test {
protected:
  void SetUp() override {
    bd_init();
    // The list is split at | and the return value counts the plugins loaded. A failed assertion
    // here keeps the test body from running.
    ASSERT_EQ(bd_load_plugin_list((plug_path("full") + "|" + plug_path("nosync")).c_str()), 2);
  }
  void TearDown() override { bd_uninit(); }
};

TEST(PlugLoader, RecordCarriesTheLibraryAnswersAndInitGetsTheHost) {
  qxtest::LogCapture log;
  bd_drv *d = libplugin_init(plug_path("full").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, BD_TYPE_PLUGIN);
  EXPECT_STREQ(d->name, "tplug");
  EXPECT_STREQ(d->exts, ".tpl");
  EXPECT_EQ(d->support_open, 7u);
  EXPECT_EQ(d->bdrv_readz, nullptr);
  EXPECT_EQ(d->bdrv_writez, nullptr);
  // The library's own variable must match the host table size compiled here.
  EXPECT_EQ(*plug_sym<int>("full", "tplug_host_size"), (int)sizeof(disk_plug_host));
  EXPECT_EQ(log.count("plugin_name=[tplug]"), 1);
  EXPECT_EQ(log.count("plugin_version=[1.0]"), 1);
  EXPECT_EQ(log.count("exts=[.tpl]"), 1);
  EXPECT_EQ(log.count("support_open=[7]"), 1);
  EXPECT_EQ(log.count("tplug init"), 1);  // the plugin logs through the host
  EXPECT_EQ(bdrv_plugin_probe("tplug:fixed:10", 0, d->priv, nullptr), 0);
  EXPECT_EQ(bdrv_plugin_probe("/x/y.raw", 0, d->priv, nullptr), -1);
  libplugin_free(d);
}

TEST(PlugLoader, MissingRequiredExportOrLibraryRefuses) {
  qxtest::LogCapture log;
  EXPECT_EQ(libplugin_init(plug_path("nopread").c_str()), nullptr);
  // Each refusal must log the step that stopped it: a missing export here, an unloadable library
  // next.
  EXPECT_EQ(log.count("os_dlsym qx_disk_plug_pread failed"), 1);
  EXPECT_EQ(libplugin_init("/nonexistent/lib.so"), nullptr);
  EXPECT_EQ(log.count("os_dlopen2 [/nonexistent/lib.so] error: "), 1);
  // A library that is no plugin at all: the first export is missing.
  EXPECT_EQ(libplugin_init("libz.so.1"), nullptr);
  EXPECT_EQ(log.count("os_dlsym [libz.so.1] qx_disk_plug_name failed"), 1);
}

TEST_F(Plug, ProbeAnnouncesOnceAndOpenServesReadsWithinTheSize) {
  qxtest::LogCapture log;
  errp_t e{};
  const int64_t size = 10000;
  bd_dev *dev = bd_open2s("tplug:fixed:10000", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_drv_type_of(dev), BD_TYPE_PLUGIN);
  EXPECT_EQ(bd_get_size(dev), size);
  // The counter belongs to the library, not to one device, so it is zeroed before the calls to be
  // counted.
  int *calls = plug_sym<int>("full", "tplug_pread_calls");
  ASSERT_NE(calls, nullptr);
  *calls = 0;
  std::vector<uint8_t> buf(4096);
  // 10000 - 9900 leaves 100 bytes, so the 4096 asked are cut. The first must be the low byte of
  // 9900 * 7 + 3 = 69303, which is 183.
  EXPECT_EQ(bd_pread(dev, buf.data(), 4096, size - 100), 100);
  for (int i = 0; i < 100; i++) ASSERT_EQ(buf[i], (uint8_t)((size - 100 + i) * 7 + 3));
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(bd_pread(dev, buf.data(), 4096, size), 0);
  EXPECT_EQ(*calls, 1);  // the plugin was not asked
  bd_close(dev);
  dev = bd_open2s("tplug:grow:512", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr);
  bd_close(dev);
  // Counts over both opens above, so the second must not announce the plugin again.
  EXPECT_EQ(log.count("use plugin ["), 1);
}

TEST_F(Plug, FixedDevicesRefuseWritesPastTheEndGrowableOnesPassThem) {
  qxtest::LogCapture log;
  errp_t e{};
  bd_dev *dev = bd_open2s("tplug:fixed:4096", OS_FILE_RDWR | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr);
  int *calls = plug_sym<int>("full", "tplug_pwrite_calls");
  *calls = 0;
  std::vector<uint8_t> buf(1024, 0xAB);
  // A start beyond the end writes nothing and returns 0 with a log line, not a negative error. The
  // call count of 1 below shows that this request never reached the plugin.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 4097), 0);
  EXPECT_EQ(log.count("roffset=4097 > fsize=4096"), 1);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 1024, 3584), 512);  // cut at the end
  EXPECT_EQ(*calls, 1);
  bd_info info;
  ASSERT_EQ(bd_get_info(dev, &info), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  EXPECT_STREQ(info.bd_type, "tplug");
  bd_close(dev);

  dev = bd_open2s("tplug:grow:4096", OS_FILE_RDWR | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 4097), 512);
  // The count carries on from the fixed device: one earlier write plus this one.
  EXPECT_EQ(*calls, 2);
  ASSERT_EQ(bd_get_info(dev, &info), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
  bd_close(dev);
}

TEST_F(Plug, FailuresCarryTheMappedErrnoAndControlCodes) {
  errp_t e{};
  bd_dev *dev = bd_open2s("tplug:fail", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(e.code, -1);
  EXPECT_NE(strstr(errp_str(&e), "tplug: cannot open [tplug:fail"), nullptr) << errp_str(&e);

  dev = bd_open2s("tplug:fixed:8192", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr);
  // Makes the plugin fail at offset 4096. The switch is global to the library, so it goes back to
  // -1 before the remaining checks.
  long long *fail_at = plug_sym<long long>("full", "tplug_fail_at");
  *fail_at = 4096;
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 4096), -1);
  *fail_at = -1;
  // The plugin's EIO arrives translated as os_verr_get gives it, recorded on the device with the
  // adapter function that failed.
  EXPECT_EQ(dev->error.code, os_verr_get(EIO));
  EXPECT_STREQ(dev->error.func, "comm_plugin_read");

  EXPECT_EQ(bd_sync(dev), 0);
  int64_t sz = 100;
  EXPECT_EQ(bd_truncate(dev, sz), VERR_NOT_SUPPORTED);
  EXPECT_STREQ(errp_str(&dev->error), "Not supported.");
  EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), VERR_NOT_SUPPORTED);
  EXPECT_EQ(bd_get_pack_cap(dev), 0);
  dev_info di;
  ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_DRV_INFO, &di, sizeof(di)), 0);
  EXPECT_EQ(di.type, DEV_INFO_BDEV);
  EXPECT_STREQ(di.info, "bd_type=tplug");
  bd_close(dev);
}

TEST(PlugNoSync, LibraryWithoutSyncLoadsAndSyncIsNotSupported) {
  bd_init();
  ASSERT_EQ(bd_load_plugin_list(plug_path("nosync").c_str()), 1);
  errp_t e{};
  bd_dev *dev = bd_open2s("tplug:fixed:1024", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bd_sync(dev), VERR_NOT_SUPPORTED);
  bd_close(dev);
  bd_uninit();
}

TEST(PlugConf, IniListLoadsItsPlugins) {
  qxtest::TmpDir dir;
  std::string ini = dir.file("bd.ini");
  FILE *f = fopen(ini.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "[bd_plugins_load]\n0=%s\n1=/nonexistent/plug.so\n", plug_path("full").c_str());
  fclose(f);
  bd_init();
  qxtest::LogCapture log;
  // Gives 0 although the second path does not exist: one bad entry does not fail the whole list,
  // while the missing ini file below gives -1.
  EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
  EXPECT_EQ(log.count("bd_plug_list=[" + plug_path("full") + "|/nonexistent/plug.so]"), 1);
  errp_t e{};
  bd_dev *dev = bd_open2s("tplug:fixed:1024", OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(dev, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_drv_type_of(dev), BD_TYPE_PLUGIN);
  bd_close(dev);
  EXPECT_EQ(bd_load_conf_plugins(dir.file("missing.ini").c_str()), -1);
  bd_uninit();
}

}  // namespace
