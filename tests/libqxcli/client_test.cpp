#include "libqxcli/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libpal/string/url.h"
#include "support/tmp_dir.h"

namespace {

struct QxCli : ::testing::Test {
  qxtest::TmpDir dir;
  void SetUp() override {
    qx_conf_reset_for_test();
    unsetenv("QX_CACHE");
    unsetenv("QX_PROXY_FILE");
    setenv("QX_ENV_CONF_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QX_ENV_CONF_DIR");
    unsetenv("QX_CACHE");
    unsetenv("QX_PROXY_FILE");
    qx_conf_reset_for_test();
  }
  void ini(const std::string &text) { std::ofstream(dir.file("qx_client.ini")) << text; }
  std::string resolve(const char *t, int *rc = nullptr) {
    char out[URL_TEXT_SIZE];
    errp_t e{};
    int r = conf_client_resolve_path(t, out, &e);
    if (rc) *rc = r;
    return r == 0 ? out : std::string("ERR:") + errp_str(&e);
  }
};

TEST_F(QxCli, FindsTheDirectoryAndPublishesPaths) {
  ini("[conf]\nread_timeout=30\ncache_dir=/var/tmp//qxc/\n");
  ASSERT_EQ(qx_conf_find_path(), 0);
  EXPECT_EQ(std::string(qx_conf_client_path()), dir.file("qx_client.ini"));
  EXPECT_EQ(std::string(getenv("QX_PROXY_FILE")), dir.file("qx_proxy.ini"));
  EXPECT_STREQ(getenv("QX_CACHE"), "/var/tmp/qxc/");
  EXPECT_EQ(qx_conf_get_int("read_timeout"), 30);
  EXPECT_EQ(qx_conf_get_int("connect_timeout"), 6);
  EXPECT_EQ(qx_conf_get_int("write_timeout"), 8);
  EXPECT_EQ(qx_conf_get_int("other"), 0);
  char url[URL_TEXT_SIZE] = "qxp://h/f?read_timeout=99";
  ASSERT_EQ(qx_conf_url_set_timeouts(url), 0);
  std::string u = url;
  EXPECT_NE(u.find("read_timeout=99"), std::string::npos) << u;
  EXPECT_EQ(u.find("read_timeout=30"), std::string::npos) << u;
  EXPECT_NE(u.find("connect_timeout=6"), std::string::npos) << u;
  EXPECT_EQ(qx_conf_set_int("write_timeout", 20), 0);
  EXPECT_EQ(qx_conf_get_int("write_timeout"), 20);
}

TEST_F(QxCli, EnvironmentCacheWinsAndMissingFileGivesDefaults) {
  setenv("QX_CACHE", "/keep", 1);
  ini("[conf]\ncache_dir=/other\n");
  ASSERT_EQ(qx_conf_find_path(), 0);
  EXPECT_STREQ(getenv("QX_CACHE"), "/keep");
  qx_conf_reset_for_test();
  unsetenv("QX_PROXY_FILE");
  unlink(dir.file("qx_client.ini").c_str());
  qxtest::TmpDir empty;
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  EXPECT_EQ(qx_conf_find_path(), -1);
  EXPECT_EQ(getenv("QX_PROXY_FILE"), nullptr);
  EXPECT_EQ(qx_conf_get_int("read_timeout"), 15);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(QxCli, SessionUrlsAndPaths) {
  ini("[session/v6]\nprot=qxp\nip=fe80__1\nuse_ssl=1\nport=QXPS_DEF_PORT\n"
      "[session/work]\nprot=qxp\nip=srv\nuser=u\n"
      "[session/full]\nprot=qxp\nip=10.0.0.5\nport=7000\nuser=a\npwd=p@ss/w\nproxy=corp\n"
      "[session/home]\nprot=loc\n"
      "[session/odd]\nprot=ftp\n"
      "[session/noip]\nprot=qxp\n");
  ASSERT_EQ(qx_conf_find_path(), 0);
  char out[URL_TEXT_SIZE];
  errp_t e{};
  ASSERT_EQ(conf_client_get_url("v6", out, &e), 0);
  EXPECT_STREQ(out, "qxps://[fe80::1]");
  ASSERT_EQ(conf_client_get_url("full", out, &e), 0);
  // A password holding '@' or '/' is escaped: it stays out of the host.
  EXPECT_STREQ(out, "qxp://a:p%40ss%2Fw@10.0.0.5:7000?proxy=corp");
  {
    str_url u;
    char ub[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, ub, sizeof ub, out), 0);
    EXPECT_STREQ(u.passwd, "p@ss/w");
    EXPECT_STREQ(u.host, "10.0.0.5");
    EXPECT_EQ(u.port, 7000);
  }
  EXPECT_EQ(resolve("///work/data/disk.img?read_timeout=30"), "qxp://u@srv/data/disk.img?read_timeout=30");
  EXPECT_EQ(resolve("///home/tmp/a.img"), "/tmp/a.img");
  EXPECT_EQ(resolve(" 'plain/file.img' "), "plain/file.img");
  int rc = 0;
  EXPECT_EQ(resolve("///nosuch/x", &rc), "ERR:'nosuch' does not exist");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(resolve("///odd/x"), "ERR:Unsupported protocol [ftp]");
  EXPECT_EQ(resolve("///noip/x"), "ERR:Failed to get ip");
  EXPECT_EQ(conf_client_is_exist("work"), 1);
  EXPECT_EQ(conf_client_is_exist("nope"), 0);
}

TEST_F(QxCli, WrittenSessionsReadBackAndAreOwnerOnly) {
  ini("");
  ASSERT_EQ(qx_conf_find_path(), 0);
  conf_client_info cc{};
  cc.prot = CONF_CLIENT_QXP;
  snprintf(cc.name, sizeof cc.name, "s1");
  snprintf(cc.ip, sizeof cc.ip, "127.0.0.1");
  snprintf(cc.port, sizeof cc.port, "6688");
  snprintf(cc.user, sizeof cc.user, "bob");
  snprintf(cc.pwd, sizeof cc.pwd, "pw");
  ASSERT_EQ(conf_client_set_info(nullptr, &cc), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("qx_client.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  conf_client_info back{};
  errp_t e{};
  ASSERT_EQ(conf_client_get_info("s1", &back, &e), 0) << errp_str(&e);
  EXPECT_STREQ(back.pwd, "pw");
  EXPECT_STREQ(back.user, "bob");
  int seen = 0;
  conf_walk_item([](void *u, const char *, int, int) { ++*(int *)u; return 0; }, &seen);
  EXPECT_EQ(seen, 2);  // s1 and localhost
  EXPECT_EQ(conf_client_copy_move("s1", "s2"), 0);
  EXPECT_EQ(conf_client_is_exist("s2"), 1);
  EXPECT_EQ(conf_client_delete("s2"), 0);
  EXPECT_EQ(conf_client_is_exist("s2"), 0);
}

}  // namespace
