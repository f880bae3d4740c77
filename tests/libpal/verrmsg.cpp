// Error table, errno maps, error records and errno texts.
#include "libpal/comm/verrmsg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/posix/verror2.h"

namespace {

struct Logged {
  int flags;
  std::string msg;
};
std::vector<Logged> g_logged;

int capture(int flags, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_logged.push_back({flags, buf});
  return 0;
}

// Captures every log call of the scope through the whole-message hook.
struct LogCapture {
  LogCapture() {
    g_logged.clear();
    log2_set_hook(nullptr, capture);
  }
  ~LogCapture() { log2_set_hook(nullptr, nullptr); }
};

}  // namespace

TEST(VerrTable, CountUniqueOrderAndTexts) {
  ASSERT_EQ(verr_table_count(), 259);
  std::set<int> codes;
  std::vector<int> order;
  for (int i = 0; i < verr_table_count(); i++) {
    verr_t c;
    const char *m;
    ASSERT_EQ(verr_table_row(i, &c, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(codes.insert(c).second) << "duplicate code " << c;
    order.push_back(c);
  }
  EXPECT_EQ(verr_table_row(259, nullptr, nullptr), -1);
  // The one positive code sits between -202 and -225.
  auto at = [&](int c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
  EXPECT_EQ(at(203), at(-202) + 1);
  EXPECT_EQ(at(-225), at(203) + 1);
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), -902);

  struct { int code; const char *text; } texts[] = {
      {0, "Success."},
      {-1, "General failure - DON'T USE THIS!!!."},
      {-8, "Memory allocation failed."},
      {-56, "The number begin converted (string) contained no digits."},
      {-110, "Reached the end of the file."},
      {-122, "The type of media was not recognized. Not formatted?."},
      {-147, "Invalid file head data."},
      {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
      {-231, "Internal error: Unexpected status code."},
      {-250, "Device i/o error."},
      {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
      {-459, "Too many references: can't splice."},
      {-460, "Too many references: can't splice."},
      {-902, "An account is restricted in a certain way."},
  };
  for (auto &t : texts) EXPECT_STREQ(verr2str(t.code), t.text) << t.code;
}

TEST(VerrTable, UnknownCodeGivesFixedTextAndOneDbgLine) {
  LogCapture cap;
  EXPECT_STREQ(verr2str(-15), "Invalid error code");
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].flags & 0xFF, LOG2_DBG);
  EXPECT_EQ(g_logged[0].msg, "Invalid errno=-15 (0xfffffff1)\n");
}

TEST(VerrErrno, MapsAgreeWithSystemErrnoValues) {
  struct { int eno; verr_t code; } rows[] = {
      {0, 0}, {EPERM, -38}, {EACCES, -38}, {ENOENT, -102}, {ENODEV, -102}, {ESRCH, -50}, {ECHILD, -50},
      {EINTR, -39}, {EIO, -250}, {ENXIO, -258}, {E2BIG, -42}, {EOVERFLOW, -42}, {ENOEXEC, -608},
      {EBADF, -4}, {EBADFD, -4}, {EAGAIN, -52}, {ENOMEM, -8}, {EFAULT, -6}, {EBUSY, -138}, {EEXIST, -105},
      {EXDEV, -119}, {ENOTDIR, -103}, {EISDIR, -127}, {EINVAL, -2}, {EDOM, -2}, {ERANGE, -2},
      {ENFILE, -106}, {EMFILE, -106}, {ENOTTY, -36}, {ETXTBSY, -114}, {EFBIG, -128}, {ENOSPC, -152},
      {EDQUOT, -152}, {ESPIPE, -109}, {EROFS, -113}, {EPIPE, -301}, {EDEADLK, -365}, {ENAMETOOLONG, -120},
      {ENOLCK, -115}, {ENOSYS, -12}, {ENOTEMPTY, -125}, {ELOOP, -156}, {ENODATA, -304}, {ENONET, -405},
      {EPROTO, -466}, {ENOTUNIQ, -406}, {EILSEQ, -58}, {ENOTSOCK, -438}, {EDESTADDRREQ, -439},
      {EMSGSIZE, -440}, {EPROTOTYPE, -441}, {ENOPROTOOPT, -442}, {EPROTONOSUPPORT, -443},
      {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37}, {EPFNOSUPPORT, -446}, {EAFNOSUPPORT, -447},
      {EADDRINUSE, -448}, {EADDRNOTAVAIL, -449}, {ENETDOWN, -450}, {ENETUNREACH, -451}, {ENETRESET, -452},
      {ECONNABORTED, -453}, {ECONNRESET, -454}, {ENOBUFS, -455}, {EISCONN, -456}, {ENOTCONN, -457},
      {ESHUTDOWN, -458}, {ETOOMANYREFS, -459}, {ETIMEDOUT, -40}, {ECONNREFUSED, -461}, {EHOSTDOWN, -464},
      {EHOSTUNREACH, -465}, {EALREADY, -437}, {EINPROGRESS, -436}, {ENOMEDIUM, -121}, {EMEDIUMTYPE, -122},
      {ECANCELED, -14},
  };
  for (auto &r : rows) EXPECT_EQ(os_verr_get(r.eno), r.code) << "errno " << r.eno;

  // Every code the errno map gives comes back to an errno of the same code.
  for (int e = 0; e < 134; e++) {
    verr_t c = os_verr_get(e);
    if (c == -1) continue;
    EXPECT_EQ(os_verr_get(verr_2_posix(c)), c) << "errno " << e;
  }
  struct { verr_t code; int eno; } back[] = {
      {0, 0}, {-1, EPERM}, {-38, EPERM}, {-12, ENOSYS}, {-70, ECANCELED}, {-106, EMFILE}, {-252, ENXIO},
      {-258, ENXIO}, {-445, EOPNOTSUPP}, {-438, ENOTSOCK}, {-444, ESOCKTNOSUPPORT}, {-446, EPFNOSUPPORT},
      {-459, ETOOMANYREFS}, {-608, ENOEXEC},
  };
  for (auto &b : back) EXPECT_EQ(verr_2_posix(b.code), b.eno) << b.code;
  EXPECT_EQ(verr_2_posix(-460), EPERM);  // same text as -459, but no errno of its own
}

TEST(VerrErrno, UnknownValuesLogAtWarnExceptMinusOne) {
  LogCapture cap;
  EXPECT_EQ(verr_2_posix(-1), 1);
  EXPECT_TRUE(g_logged.empty());
  EXPECT_EQ(verr_2_posix(-15), 1);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].flags & 0xFF, LOG2_WARN);
  EXPECT_EQ(g_logged[0].msg, "unkown verrno = -15\n");
  EXPECT_EQ(os_verr_get(EMLINK), -1);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[1].flags & 0xFF, LOG2_WARN);
  EXPECT_EQ(g_logged[1].msg, "unkown eno=31\n");
}

TEST(VerrErrno, SetErrno) {
  errno = 0;
  EXPECT_EQ(verr_set_errno(-102), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_verr_set_errno(-40), ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(Errp, SetFillsTheRecordAndBoundsTheMessage) {
  errp_t e;
  memset(&e, 0x55, sizeof e);
  int line = __LINE__ + 1;
  ERRP_SET(&e, VERR_FILE_NOT_FOUND, "open [%s] failed", "/x");
  EXPECT_STREQ(e.file, __FILE__);
  EXPECT_STREQ(e.func, "TestBody");
  EXPECT_EQ(e.line, line);
  EXPECT_EQ(e.code, -102);
  EXPECT_STREQ(errp_str(&e), "open [/x] failed");

  errp_set(&e, "f.c", 7, "fn", VERR_END_OF_FILE, nullptr);
  EXPECT_EQ(e.msg[0], 0);
  EXPECT_STREQ(errp_str(&e), "Reached the end of the file.");

  std::string longmsg(5000, 'x');
  ERRP_SET(&e, -2, "%s", longmsg.c_str());
  EXPECT_EQ(strlen(e.msg), 4095u);
  EXPECT_EQ(std::string(errp_str(&e)), longmsg.substr(0, 4095));

  errp_set(nullptr, "f.c", 1, "fn", -1, "x %d", 1);  // ignored
  ERRP_SET(nullptr, -1, "nothing");
}

TEST(Errp, SuffixAndCopy) {
  errp_t e, d;
  ERRP_SET_SUFFIX(&e, -2, "try again", "bad value %d", 3);
  EXPECT_STREQ(e.msg, "bad value 3 try again");
  ERRP_SET_SUFFIX(&e, -2, "try again", "bad value: ");
  EXPECT_STREQ(e.msg, "bad value: try again");
  std::string big(4094, 'a');
  ERRP_SET_SUFFIX(&e, -2, "tail", "%s", big.c_str());
  EXPECT_EQ(strlen(e.msg), 4095u);  // cut, not emptied
  EXPECT_EQ(strncmp(e.msg, big.c_str(), 4094), 0);

  ERRP_SET(&e, -250, "read at %d", 512);
  errp_copy(&d, &e);
  EXPECT_EQ(d.code, -250);
  EXPECT_EQ(d.line, e.line);
  EXPECT_STREQ(d.file, e.file);
  EXPECT_STREQ(d.func, e.func);
  EXPECT_STREQ(d.msg, "read at 512");
  errp_copy(&d, &d);
  EXPECT_STREQ(d.msg, "read at 512");
}

TEST(Errp, PrefixKeepsTheInnerCauseCodeAndPlace) {
  errp_t e;
  int line = __LINE__ + 1;
  ERRP_SET(&e, VERR_FILE_NOT_FOUND, "no [%s]", "/x");
  errp_prefix(&e, "session path %d: ", 2);
  EXPECT_STREQ(e.msg, "session path 2: no [/x]");
  EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(e.line, line);
  EXPECT_STREQ(e.func, "TestBody");

  // An empty message stands for the code's text, which the prefix keeps.
  ERRP_SET(&e, VERR_END_OF_FILE, nullptr);
  errp_prefix(&e, "read: ");
  EXPECT_STREQ(e.msg, "read: Reached the end of the file.");

  // Cut like any message: the context first, then as much of the cause as fits.
  std::string big(4090, 'b');
  ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", big.c_str());
  errp_prefix(&e, "outer: ");
  EXPECT_EQ(strlen(e.msg), 4095u);
  EXPECT_EQ(std::string(e.msg), ("outer: " + big).substr(0, 4095));

  // A context longer than a message leaves only the context, cut.
  std::string huge(5000, 'c');
  ERRP_SET(&e, VERR_INVALID_PARAMETER, "inner");
  errp_prefix(&e, "%s", huge.c_str());
  EXPECT_EQ(std::string(e.msg), huge.substr(0, 4095));

  errp_prefix(nullptr, "ignored");
}

TEST(ErrnoText, Texts) {
  char buf[128];
  EXPECT_STREQ(os_errno_str(0, buf, sizeof buf), "ok");
  EXPECT_STREQ(os_errno_str(ENOENT, buf, sizeof buf), strerror(ENOENT));
  char small[5];
  EXPECT_STREQ(os_errno_str(ENOENT, small, sizeof small), std::string(strerror(ENOENT)).substr(0, 4).c_str());
  EXPECT_STREQ(os_errno_text(0), "ok");
  errno = 0;
  EXPECT_STREQ(os_errno_last_str(), "ok");
  errno = EACCES;
  EXPECT_STREQ(os_errno_last_str(), strerror(EACCES));
  EXPECT_STREQ(os_errno_last_str2(), strerror(EACCES));
}
