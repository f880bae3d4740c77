// The application frame: start, identity, joined command line, end.
#include "libpal/tframe/app.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"

namespace {

int g_exit_calls = 0;
int g_init_calls = 0;

TEST(App, StartRecordsProcessAndEndRunsExitHookOnce) {
  // One variable is removed and the other holds a stale text, so the checks below prove that the
  // start sets both and overwrites an old value.
  unsetenv("pid");
  setenv("proc_start_time", "old", 1);
  g_app.app_name = "qxdd";
  g_app.app_ver = "1.7.7.0";
  g_app.app_ver_date = "2025-11-27";
  g_app.app_desc = "convert and copy a file [staic]";
  // The hook returns 1 on this first call and app_opt_init still gives 0, so a positive hook
  // result does not fail the start.
  g_app.init_proc = [] { return ++g_init_calls; };
  g_app.exit_proc = [] { ++g_exit_calls; };
  const char *argv[] = {"a b", "c"};
  EXPECT_EQ(app_opt_init(2, const_cast<char **>(argv)), 0);
  EXPECT_TRUE(pl_is_init());
  EXPECT_EQ(g_init_calls, 1);

  ASSERT_NE(getenv("pid"), nullptr);
  EXPECT_EQ(std::string(getenv("pid")), std::to_string(getpid()));
  const char *t = getenv("proc_start_time");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(strlen(t), 14u) << t;  // YYYYMMDDhhmmss
  EXPECT_EQ(strspn(t, "0123456789"), 14u) << t;

  // Just the argument with a space gets quotes.
  EXPECT_STREQ(g_app.cmdline, "\"a b\" c");
  char name[128];
  EXPECT_EQ(std::string(os_thread_name_get(name, sizeof name)).rfind("main_", 0), 0u) << name;

  char baner[256];
  EXPECT_STREQ(app_baner_str(baner, sizeof baner),
               "qxdd-linux-x86 v1.7.7.0 (2025-11-27) - convert and copy a file [staic]");

  // This must be heap memory, because the end frees it; a literal would crash there. The second
  // app_exit finds nothing to do, so the hook count stays 1.
  g_app.opt.log_file = strdup("x");  // owned texts are freed by the end
  app_exit();
  app_exit();
  EXPECT_EQ(g_exit_calls, 1);
  EXPECT_EQ(g_app.opt.log_file, nullptr);
  EXPECT_FALSE(pl_is_init());
}

}  // namespace
