// Configuration store: typed getters, paths, list sections, merge.
#include "libconf/conf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libpal/libpal.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"

namespace {

// Tests the configuration store through its public calls, on text held in memory and on small
// files in a temporary directory of each test. They fix when a default is returned, how a path
// splits into section and key, how numbered keys act as a list, and what a merge changes in the
// first file. Handles, vectors and maps obtained from the store are released by the caller.
class Conf : public testing::Test {
 protected:
  void SetUp() override { pl_init(); }
  qxtest::TmpDir dir;
};

TEST_F(Conf, TypedGettersAndPaths) {
  conf_handle *c = conf_load_str("[a]\nn=12\nbad=x1\nsz=4k\nb:c=7\n", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(conf_get_int(c, "a", "missing", 5), 5);
  EXPECT_EQ(conf_get_int(c, "a", "n", 5), 12);
  {
    qxtest::LogCapture cap;
    // The default is for missing keys only: "x1" is present but no number, so it gives 0 and not
    // 5.
    EXPECT_EQ(conf_get_int(c, "a", "bad", 5), 0);
  }
  EXPECT_EQ(conf_get_size(c, "a", "sz", 1), 4096u);
  EXPECT_EQ(conf_get_size_path(c, "a:missing", 9), 9u);
  EXPECT_EQ(conf_get_int_path(c, "a:n", 0), 12);
  // A TAB separates section and key as well, and the key is then "b:c", whose colon does not split
  // it again.
  EXPECT_STREQ(conf_get_str_path(c, "a\tb:c", "-"), "7");
  EXPECT_STREQ(conf_get_str_path(c, "a:n", "-"), "12");
  EXPECT_STREQ(conf_get_str_path(c, "an", "-"), "-");
  EXPECT_EQ(conf_set_str_path(c, "nosep", "v"), -1);
  EXPECT_EQ(conf_set_int_path(c, "z:i", -3), 0);
  EXPECT_EQ(conf_get_int(c, "z", "i", 0), -3);
  str_map *m = conf_get_section_map(c, "a");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(str_map_get(m, "sz"), "4k");
  str_map_free(m);
  conf_close(c);
}

TEST_F(Conf, ListSections) {
  conf_handle *c = conf_load_str("[l]\n0=x\n1=y\nname=z\n", 0);
  str_vector *v = conf_get_list(c, "l");
  ASSERT_EQ(v->top, 2u);
  EXPECT_STREQ(v->items[0], "x");
  EXPECT_STREQ(v->items[1], "y");
  str_vector_free(v);
  EXPECT_EQ(conf_list_del(c, "l", "x"), 0);
  // Deleting goes by value and closes the gap: "y" moves from key 1 to key 0.
  EXPECT_STREQ(conf_get_str(c, "l", "0", "-"), "y");
  EXPECT_STREQ(conf_get_str(c, "l", "1", "-"), "-");
  EXPECT_EQ(conf_list_add(c, "l", "y"), 0);  // present: unchanged
  EXPECT_EQ(conf_list_add(c, "l", "w"), 0);
  EXPECT_STREQ(conf_get_str(c, "l", "1", "-"), "w");
  EXPECT_EQ(conf_list_clear(c, "l"), 0);
  v = conf_get_list(c, "l");
  EXPECT_EQ(v->top, 0u);
  str_vector_free(v);
  // Only the numbered keys make up the list, so clearing it leaves "name" alone.
  EXPECT_STREQ(conf_get_str(c, "l", "name", "-"), "z");
  conf_close(c);
}

TEST_F(Conf, FileHelpersAndMerge) {
  std::string a = dir.file("a.ini"), b = dir.file("b.ini");
  std::ofstream(a) << "[s]\nk=1\nonly_a=2\n";
  std::ofstream(b) << "[s]\nk=9\nextra=3\n";
  char buf[64];
  EXPECT_STREQ(conf_file_get_str(a.c_str(), "s:k", "-", buf, sizeof buf), "1");
  EXPECT_STREQ(conf_file_get_str(dir.file("none.ini").c_str(), "s:k", "-", buf, sizeof buf), "-");
  EXPECT_EQ(conf_file_get_int(a.c_str(), "s:only_a", 0), 2);
  EXPECT_EQ(conf_merge(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(conf_file_get_int(a.c_str(), "s:k", 0), 9);
  // The merge overwrites keys the first file already has, as k from 1 to 9, but does not add those
  // found only in the second.
  EXPECT_EQ(conf_file_get_int(a.c_str(), "s:extra", -1), -1);
  EXPECT_EQ(conf_merge(a.c_str(), dir.file("none.ini").c_str()), -1);
}

}  // namespace
