// Directories, listings, links, renames and the portable stat record.
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "support/log_capture.h"
#include "support/tmp_dir.h"
#include "libpal/comm/verrmsg.h"

namespace {
// The temporary stream is closed at the end of the statement, so the data is in the file when the
// function returns. An existing file is truncated.
void touch(const std::string &p, const std::string &data = "") { std::ofstream(p) << data; }
// access follows links, so a dangling link counts as missing.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
}  // namespace

TEST(OsDir, MkdirsAndIsDir) {
  qxtest::TmpDir t;
  // On this platform a backslash is an ordinary character in a name, so "b\c" is one directory and
  // the path has three levels below the temporary one.
  std::string deep = t.file("a/b\\c/d");
  EXPECT_EQ(os_mkdirs(deep.c_str()), 0);
  EXPECT_EQ(os_is_dir(deep.c_str()), 1);
  EXPECT_EQ(os_mkdirs(deep.c_str()), 0);  // existing: success
  touch(t.file("f"));
  EXPECT_EQ(os_is_dir(t.file("f").c_str()), 0);
  EXPECT_EQ(os_is_dir(t.file("none").c_str()), -1);
  errno = 0;
  // An existing file in the way is reported as EACCES, not as the EEXIST that a plain mkdir would
  // give. os_mkdirs above treats an existing directory as success.
  EXPECT_EQ(os_mkdir0755(t.file("f").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(os_mkdirs_parent(t.file("x/y/file").c_str()), 0);
  EXPECT_EQ(os_is_dir(t.file("x/y").c_str()), 1);
  // Without a slash there is no parent to create, and that counts as a failure.
  EXPECT_EQ(os_mkdirs_parent("noslash"), -1);
  // The missing parents p and p/q are created along the way.
  EXPECT_EQ(os_file_create_empty(t.file("p/q/empty").c_str()), 0);
  EXPECT_TRUE(exists(t.file("p/q/empty")));
  EXPECT_EQ(os_rmdir(t.file("a/b\\c/d").c_str()), 0);
}

TEST(OsDir, TrimKeepsTheNewestNames) {
  qxtest::TmpDir t;
  for (int i = 1; i <= 12; i++) {
    char n[32];
    // The two-digit numbers make name order the same as number order, which matters because the
    // trimming goes by name and not by time.
    snprintf(n, sizeof n, "log_%02d.txt", i);
    touch(t.file(n));
  }
  touch(t.file("other.dat"));
  ASSERT_EQ(os_mkdir0755(t.file("log_00.txt").c_str()), 0);  // a directory is never deleted
  // Twelve files match and ten may stay, so 01 and 02 go. The directory log_00.txt matches too and
  // sorts first, but it neither takes one of the ten places nor is removed.
  EXPECT_EQ(os_dir_trim_files(t.path().c_str(), "log_*.txt", 10), 0);
  EXPECT_FALSE(exists(t.file("log_01.txt")));
  EXPECT_FALSE(exists(t.file("log_02.txt")));
  EXPECT_TRUE(exists(t.file("log_03.txt")));
  EXPECT_TRUE(exists(t.file("log_12.txt")));
  EXPECT_TRUE(exists(t.file("other.dat")));
  EXPECT_TRUE(exists(t.file("log_00.txt")));
  EXPECT_EQ(os_dir_trim_files(t.path().c_str(), "log_*.txt", 10), 0);
  EXPECT_TRUE(exists(t.file("log_03.txt")));

  // A pattern of wildcards only would match every file: refused.
  qxtest::LogCapture log;
  for (const char *p : {"?*", "*", "[a-z]*", ""}) {
    // The limit of 0 would remove every matching file if such a pattern were accepted. Each of the
    // four refusals logs one message, counted below.
    EXPECT_EQ(os_dir_trim_files(t.path().c_str(), p, 0), -1) << p;
  }
  EXPECT_EQ(log.count("literal part"), 4) << log.all();
  EXPECT_TRUE(exists(t.file("other.dat")));
}

TEST(OsDir, ReaddirKindsLinksAndPattern) {
  qxtest::TmpDir t;
  ASSERT_EQ(os_mkdirs(t.file("sub/inner").c_str()), 0);
  touch(t.file("file.bin"), "data");
  ASSERT_EQ(symlink("sub", t.file("lnk").c_str()), 0);
  ASSERT_EQ(symlink("missing", t.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(t.file("fifo").c_str(), 0600), 0);
  int fd = open(t.file("sparse").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file without writing leaves a hole of 1 MiB, which is what makes the listing
  // report it as sparse.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);

  // The first flag turns link targets into absolute paths, so "sub" comes back with the directory
  // in front. The second makes directories report whether they contain another directory.
  os_dir *d = os_opendir_ex(t.path().c_str(), NULL, OS_DIR_LINK_ABS | OS_DIR_SUBDIR);
  ASSERT_NE(d, nullptr);
  std::set<std::string> seen;
  while (os_dirent *e = os_readdir(d)) {
    std::string n = e->name;
    seen.insert(n);
    if (n == "lnk") {
      EXPECT_EQ(e->st.kind, (uint32_t)(OS_KIND_DIR | OS_KIND_LINK));
      EXPECT_EQ(std::string(e->link), t.path() + "/sub");
    } else if (n == "dangling") {
      // With no target to look at, a dangling link is reported as a link to a file.
      EXPECT_EQ(e->st.kind, (uint32_t)(OS_KIND_FILE | OS_KIND_LINK));
    } else if (n == "sub") {
      EXPECT_EQ(e->st.kind, (uint32_t)(OS_KIND_DIR | OS_KIND_HAS_SUBDIR));
    } else if (n == "file.bin") {
      EXPECT_EQ(e->st.kind, (uint32_t)OS_KIND_FILE);
      EXPECT_EQ(e->st.size, 4u);
    } else if (n == "fifo") {
      EXPECT_EQ(e->st.kind, (uint32_t)OS_KIND_DEV);
    } else if (n == "sparse") {
      EXPECT_EQ(e->st.kind, (uint32_t)(OS_KIND_FILE | OS_KIND_SPARSE));
    }
  }
  // A null entry can mean the end or an error, and errno tells them apart: it is 0 after a
  // complete listing.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(seen.size(), 8u);  // six entries, "." and ".."
  uint64_t n = os_dir_tell(d);
  EXPECT_EQ(n, 8u);
  // Positions count entries, so seeking to 2 leaves six of the eight to be read.
  EXPECT_EQ(os_dir_seek(d, 2), 0);
  int rest = 0;
  while (os_readdir(d)) rest++;
  EXPECT_EQ(rest, 6);
  EXPECT_EQ(std::string(os_dir_path(d)), t.path());
  os_closedir(d);

  d = os_opendir_pattern(t.path().c_str(), "*.bin");
  ASSERT_NE(d, nullptr);
  os_dirent *e = os_readdir(d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "file.bin");
  // The pattern also filters out "." and "..", so the one matching file is the whole listing.
  EXPECT_EQ(os_readdir(d), nullptr);
  os_closedir(d);
  EXPECT_EQ(os_opendir(t.file("file.bin").c_str()), nullptr);

  os_dirent one{};
  // With flag 0 the link text stays as stored, "sub", unlike in the listing above.
  ASSERT_EQ(os_ldirent(t.file("lnk").c_str(), 0, &one), 0);
  EXPECT_EQ(one.st.kind, (uint32_t)(OS_KIND_DIR | OS_KIND_LINK));
  EXPECT_STREQ(one.link, "sub");
  EXPECT_EQ(os_dir_has_subdir(t.file("sub").c_str()), 1);
  EXPECT_EQ(os_dir_has_subdir(t.file("sub/inner").c_str()), 0);
  EXPECT_EQ(os_dir_has_subdir(t.file("nope").c_str()), -1);
}

TEST(OsDir, RenameWithAndWithoutOverwrite) {
  qxtest::TmpDir t;
  touch(t.file("a"), "A");
  touch(t.file("b"), "B");
  errno = 0;
  // Without the overwrite flag an existing target stops the rename, and the source stays where it
  // was.
  EXPECT_EQ(os_rename(t.file("a").c_str(), t.file("b").c_str(), 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(exists(t.file("a")));
  EXPECT_EQ(os_rename(t.file("a").c_str(), t.file("b").c_str(), 1), 0);
  EXPECT_FALSE(exists(t.file("a")));
  std::ifstream in(t.file("b"));
  std::string s;
  in >> s;
  EXPECT_EQ(s, "A");
  EXPECT_EQ(os_rename(t.file("b").c_str(), t.file("c").c_str(), 0), 0);
  EXPECT_TRUE(exists(t.file("c")));
}

TEST(OsDir, LinksStatAndTimes) {
  qxtest::TmpDir t;
  touch(t.file("f"), "12345");
  ASSERT_EQ(os_symlink("f", t.file("l").c_str()), 0);
  char buf[4096];
  // The result is the length of the target without the terminator, though the text is terminated,
  // as the next check relies on.
  EXPECT_EQ(os_readlink(t.file("l").c_str(), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "f");
  char small[3];
  EXPECT_EQ(os_readlink_abs(t.file("l").c_str(), buf, sizeof buf), (ssize_t)t.file("f").size());
  EXPECT_EQ(std::string(buf), t.file("f"));
  EXPECT_EQ(os_readlink(t.file("l").c_str(), small, sizeof small), 1);
  // The path is no link, so it is copied unchanged and the call still succeeds.
  EXPECT_EQ(os_resolve_link_or_copy(t.file("f").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), t.file("f"));
  EXPECT_TRUE(os_same_file(t.file("l").c_str(), t.file("f").c_str()));
  EXPECT_FALSE(os_same_file(t.file("l").c_str(), t.path().c_str()));

  os_stat_pl_t st{}, lst{};
  ASSERT_EQ(os_stat_pl(t.file("l").c_str(), &st), 0);
  ASSERT_EQ(os_lstat_pl(t.file("l").c_str(), &lst), 0);
  EXPECT_EQ(st.kind, (uint32_t)OS_KIND_FILE);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(lst.kind, (uint32_t)(OS_KIND_FILE | OS_KIND_LINK));
  struct stat back;
  st.kind |= OS_KIND_MODE_CHOICE;
  os_pl_to_stat(&st, &back);
  // The test file was created without execute bits, so 0775 cannot be its own mode. The added flag
  // makes the conversion put in a default.
  EXPECT_EQ(back.st_mode & 0777, 0775u);
  EXPECT_EQ(back.st_size, 5);

  os_file_times tm{};
  tm.mtime = {1000000000, 5};
  ASSERT_EQ(os_utimes(t.file("f").c_str(), &tm), 0);
  ASSERT_EQ(os_stat_pl(t.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.mtime.sec, 1000000000);
  EXPECT_EQ(st.mtime.nsec, 5u);
  EXPECT_NE(st.atime.sec, 0);  // seconds 0: left as they were

  // The search climbs until a name exists. It ends at f although that is a regular file, so a
  // caller who needs a directory must check for one. With nothing found on the way up, the answer
  // is the root.
  EXPECT_EQ(os_path_existing_parent(t.file("f/x/y/").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), t.file("f"));
  EXPECT_EQ(os_path_existing_parent("/qx_none/a/b", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/");

  char rp[4096];
  // A path that cannot be resolved gives an empty string, not a null pointer.
  EXPECT_STREQ(os_realpath("/no/such/qx", rp), "");
  EXPECT_EQ(std::string(os_realpath(t.file("l").c_str(), rp)), std::string(os_realpath(t.file("f").c_str(), buf)));
}

TEST(OsDir, RecreateEntries) {
  qxtest::TmpDir t;
  os_dirent e{};
  e.st.kind = OS_KIND_DIR;
  e.st.mode = S_IFDIR | 0750;
  // Using the process's own user and group lets the ownership be set without special rights.
  e.st.uid = getuid();
  e.st.gid = getgid();
  e.st.mtime = {1500000000, 0};
  e.st.atime = {1500000000, 0};
  // The parent d1 does not exist yet and is created as well. The mode and times from the record
  // must end up on the last directory.
  ASSERT_EQ(os_create_file_or_dir(t.file("d1/d2").c_str(), &e), 0);
  struct stat st;
  ASSERT_EQ(stat(t.file("d1/d2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtime, 1500000000);

  e.st.kind = OS_KIND_FILE;
  e.st.mode = S_IFREG | 0640;
  ASSERT_EQ(os_create_file_or_dir(t.file("d1/f").c_str(), &e), 0);
  ASSERT_EQ(stat(t.file("d1/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  e.st.kind = OS_KIND_FILE | OS_KIND_LINK;
  e.st.mode = S_IFLNK | 0777;
  strcpy(e.link, "f");
  ASSERT_EQ(os_create_file_or_dir(t.file("d1/f").c_str(), &e), 0);  // replaces the file
  char buf[64];
  // The link now points to its own name, so following it would loop. Reading the link text is the
  // way to inspect it.
  EXPECT_EQ(os_readlink(t.file("d1/f").c_str(), buf, sizeof buf), 1);

  qxtest::LogCapture log;
  e.st.kind = OS_KIND_JUNCTION;
  EXPECT_LT(os_create_file_or_dir(t.file("j").c_str(), &e), 0);
  EXPECT_EQ(log.count("os_create_junction"), 1);
  EXPECT_EQ(os_remove_any(t.file("d1/f").c_str(), 1), 0);
  // The explicit length of 5 keeps the zero bytes; a plain literal would end at the first one and
  // add nothing to the path.
  std::string zz = t.file("d1") + std::string("\0S\0n\0", 5);
  EXPECT_EQ(os_remove_any(zz.c_str(), 0), VERR_NOT_SUPPORTED);
  EXPECT_EQ(os_remove_any("\0", 0), VERR_INVALID_PARAMETER);
  EXPECT_EQ(os_create_unsupported(), -1);
  EXPECT_EQ(os_create_nop(), 0);
}

TEST(OsDir, WhichAndResolution) {
  char buf[4096];
  ASSERT_EQ(os_which("sh", buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '/');
  EXPECT_EQ(os_which("qx-no-such-program", buf, sizeof buf), -1);
  // When nothing is found, the buffer still receives the name as given, so the return value has to
  // be checked.
  EXPECT_STREQ(buf, "qx-no-such-program");
  ASSERT_EQ(os_which_cmd("sh -c true", buf, sizeof buf), 0);
  // Only the program word is replaced by its path; the arguments follow unchanged.
  EXPECT_NE(strstr(buf, " -c true"), nullptr);

  qxtest::TmpDir t;
  ASSERT_EQ(os_mkdirs(t.file("x/y").c_str()), 0);
  char cwd_before[4096], cwd_after[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  os_realpath_at("y/../y", t.file("x").c_str(), buf, sizeof buf);
  ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
  char want[4096];
  os_realpath(t.file("x/y").c_str(), want);
  EXPECT_STREQ(buf, want);
  EXPECT_STREQ(cwd_before, cwd_after);  // the working directory never moves
  // An absolute path ignores the base directory.
  EXPECT_STREQ(os_realpath_at("/", "/tmp", buf, sizeof buf), "/");
  EXPECT_STREQ(os_realpath_at("none", t.path().c_str(), buf, sizeof buf), "");

  char cur[4096];
  snprintf(cur, sizeof cur, "%s/", t.path().c_str());
  // The current directory is just the text in cur, which ends in a slash before and after the
  // call. Relative names are resolved against it, and a failing call leaves it as it was.
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, "x"), 0);
  EXPECT_EQ(std::string(cur), t.path() + "/x/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, "."), 0);
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, ".."), 0);
  EXPECT_EQ(std::string(cur), t.path() + "/");
  errno = 0;
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, "missing"), -1);
  EXPECT_EQ(std::string(cur), t.path() + "/");
  // A path too long to resolve fails and leaves the directory as it was.
  std::string longp(5001, 'd');
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, longp.c_str()), -1);
  EXPECT_EQ(std::string(cur), t.path() + "/");
  strcpy(cur, "/");
  // The parent of the root is the root itself, and no second slash is added.
  EXPECT_EQ(os_chdir_mt(cur, sizeof cur, ".."), 0);
  EXPECT_STREQ(cur, "/");
}

TEST(OsDir, SparseProbe) {
  qxtest::TmpDir t;
  int r = os_fs_supports_sparse(t.path().c_str());
  EXPECT_GE(r, 0);
  // The probe gives 1 for yes and 0 for no, with negative values for errors, while this call gives
  // a plain truth value that must agree.
  EXPECT_EQ(os_fs_is_sparse(t.path().c_str()), r == 1);
  // The probe file is gone again.
  os_dir *d = os_opendir(t.path().c_str());
  ASSERT_NE(d, nullptr);
  int n = 0;
  while (os_readdir(d)) n++;
  os_closedir(d);
  // The remaining two entries are "." and "..".
  EXPECT_EQ(n, 2);
}
