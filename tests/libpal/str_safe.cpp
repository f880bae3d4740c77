// Bounded copy, append and print: termination, overflow forms, messages.
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "libpal/env/malloc.h"
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The fatal argument check stops through SIGSEGV; under ASan its handler
// reports the signal and exits non-zero instead.
bool stopped_hard(int st) {
  // Exit status 0 is not accepted, so an ordinary exit does not pass for a stop.
  return (WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) || (WIFEXITED(st) && WEXITSTATUS(st) != 0);
}

TEST(StrSafeCopy, OverflowLoggedFormEmptiesAndReports) {
  char buf[8] = "old";
  // Cleared first so that the 34 seen afterwards must come from this call.
  errno = 0;
  CaptureStderr();
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "123456789"), 34);
  // Read at once, because fetching the captured output may change errno.
  int eno = errno;
  std::string err = GetCapturedStderr();
  EXPECT_EQ(eno, 34);
  EXPECT_STREQ(buf, "");
  // need_size includes the terminator: 9 characters plus the NUL make 10.
  EXPECT_NE(err.find("buf_size=8 need_size=10 head=[123456789]"), std::string::npos) << err;
  EXPECT_NE(err.find("release no stack info"), std::string::npos) << err;
}

TEST(StrSafeCopy, SilentFormTruncates) {
  char buf[8];
  // This form returns 0 even when it cuts the text, so the caller cannot learn of the loss from
  // the result.
  EXPECT_EQ(str_safecopy2(buf, sizeof buf, "123456789"), 0);
  EXPECT_STREQ(buf, "1234567");
  // The size comes last here, and the result is the number of characters stored, not an error
  // code.
  EXPECT_EQ(str_safecopy_len(buf, "abcdefghij", sizeof buf), 7u);
}

TEST(StrSafeCopy, BoundaryAndSamePointer) {
  char buf[8];
  // Seven characters and the NUL fill the buffer exactly; one more character fails below.
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "1234567"), 0);
  EXPECT_STREQ(buf, "1234567");
  // Source and destination are the same, so the copy must not clear the destination before
  // reading.
  EXPECT_EQ(str_safecopy(buf, sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "1234567");
  CaptureStderr();
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "12345678"), 34);
  GetCapturedStderr();
  EXPECT_STREQ(buf, "");
}

TEST(StrSafeCopy, CountedForms) {
  char buf[8];
  // A NUL among the n bytes is copied like any byte.
  EXPECT_EQ(str_safencopy(buf, sizeof buf, "ab\0cd", 5), 0);
  // Built with an explicit length, since a plain C string comparison would stop at the embedded
  // NUL.
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
  CaptureStderr();
  EXPECT_EQ(str_safencopy(buf, sizeof buf, "12345678", 8), 34);  // no room for the NUL
  std::string err = GetCapturedStderr();
  EXPECT_STREQ(buf, "");
  EXPECT_NE(err.find("buf_size=8 need_size=9"), std::string::npos) << err;
  char cat[8] = "ab";
  // The count limits what is taken from the source: only "cde" of "cdefgh" is appended.
  EXPECT_EQ(str_safencat(cat, sizeof cat, "cdefgh", 3), 0);
  EXPECT_STREQ(cat, "abcde");
}

TEST(StrSafeCat, AppendLimitAndWholeBufferEmptiedOnOverflow) {
  char buf[8] = "12345";
  EXPECT_EQ(str_safecat(buf, sizeof buf, "67"), 0);
  EXPECT_STREQ(buf, "1234567");
  char b2[8] = "12345";
  CaptureStderr();
  // 5 + 3 characters and the NUL need 9 bytes. The old text is lost too, so a caller cannot carry
  // on with the part that fitted before.
  EXPECT_EQ(str_safecat(b2, sizeof b2, "678"), 34);
  std::string err = GetCapturedStderr();
  EXPECT_STREQ(b2, "");
  EXPECT_NE(err.find("buf_size=8 need_size=9"), std::string::npos) << err;
  char b3[8] = "12345";
  EXPECT_EQ(str_safecat2(b3, sizeof b3, "678"), 0);
  EXPECT_STREQ(b3, "1234567");
  char b4[4] = "ab";
  EXPECT_EQ(str_safecat_chr(b4, sizeof b4, 'c'), 0);
  EXPECT_STREQ(b4, "abc");
}

TEST(StrSprintf, OverflowForms) {
  char buf[16];
  const char *twenty = "abcdefghijklmnopqrst";
  CaptureStderr();
  // Returns the full formatted length, 20, although the buffer ends up empty; a result of at least
  // the buffer size signals overflow. The truncating form below returns the 15 characters it
  // stored.
  EXPECT_EQ(str_sprintf_s(buf, sizeof buf, "%s", twenty), 20);
  std::string err = GetCapturedStderr();
  EXPECT_STREQ(buf, "");
  EXPECT_NE(err.find("buf_size=16 need_size=21 fmt=[%s]"), std::string::npos) << err;
  EXPECT_EQ(str_sprintf_s2(buf, sizeof buf, "%s", twenty), 15);
  EXPECT_STREQ(buf, "abcdefghijklmno");
  EXPECT_EQ(str_sprintf_s(buf, sizeof buf, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(buf, "42-x");
}

TEST(StrSprintf, AppendingPrint) {
  char buf[10] = "abc";
  // The result is the total length of the buffer text, 3 + 3 = 6, not just the part added.
  EXPECT_EQ(strcat_printf(buf, sizeof buf, "%d", 123), 6);
  EXPECT_STREQ(buf, "abc123");
  CaptureStderr();
  strcat_printf(buf, sizeof buf, "%s", "toolong");
  GetCapturedStderr();
  EXPECT_STREQ(buf, "abc123");  // the appended part is dropped, the rest kept
  // Nine characters fit beside the NUL, so three of "toolong" are kept after "abc123".
  EXPECT_EQ(strcat_printf2(buf, sizeof buf, "%s", "toolong"), 9);
  EXPECT_STREQ(buf, "abc123too");
}

TEST(StrGetHead, DropsLineBreaksAndBounds) {
  char buf[8];
  // CR and LF are removed, not replaced by blanks, so the text around them joins up.
  EXPECT_STREQ(str_get_head("a\r\nb\nc", buf, sizeof buf), "abc");
  EXPECT_STREQ(str_get_head("0123456789", buf, sizeof buf), "0123456");
}

TEST(StrSafeDeath, ArgumentChecksStopTheProcess) {
  char buf[8] = "x";
  // No NUL lies within the stated size, so an append has no end of text to start from and must
  // stop instead of searching further.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // Each call runs in a child process, so the parent goes on to the next check. The brackets are
  // escaped because the expected message is a regular expression.
  EXPECT_EXIT(str_safecopy(nullptr, 8, "a"), stopped_hard, "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_EXIT(str_safecopy(buf, 0, "a"), stopped_hard, "_Expr_val");
  EXPECT_EXIT(str_safecopy(buf, sizeof buf, nullptr), stopped_hard, "\\(src\\) != NULL");
  EXPECT_EXIT(str_safecat(unterminated, sizeof unterminated, "a"), stopped_hard, "String is not null terminated");
  EXPECT_EXIT(str_sprintf_s(nullptr, 4, "x"), stopped_hard, "_Expr_val");
  EXPECT_EXIT(str_get_head(nullptr, buf, sizeof buf), stopped_hard, "expr\\[info!=NULL\\]: assert failed");
}

TEST(SafeAlloc, ZeroFilledAndNullStrdupIsCrit) {
  unsigned char *p = (unsigned char *)safe_malloc(64);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
  // Only success is checked after growing; the contents of the added 64 bytes are not tested.
  p = (unsigned char *)safe_realloc(p, 128);
  ASSERT_NE(p, nullptr);
  os_free(p);
  char *s = nullptr;
  EXPECT_EQ(safe_asprintf(&s, "%s=%d", "k", 7), 3);
  EXPECT_STREQ(s, "k=7");
  os_free(s);
  // This failure ends with exit code 1 and not a signal, hence the exact code in place of
  // stopped_hard.
  EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1), "safe_strdup called with NULL");
  // count * size wraps: refused, not a tiny block.
  EXPECT_EXIT(safe_calloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(1), "Failed to calloc");
}

// Random sizes and texts against a plain model; nothing is written past size.
TEST(StrSafeModel, RandomCasesMatchModelAndStayInBounds) {
  log2_ctx_get(nullptr)->shell_on = 0;  // thousands of expected overflow lines
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; iter++) {
    size_t size = 1 + rng() % 24;
    // pre is shorter than size, so it can be loaded with its NUL every time. src has up to 29
    // characters against a size of at most 24, so both fitting and overflowing cases occur.
    std::string src(rng() % 30, 'x'), pre(rng() % size, 'p');
    for (auto &c : src) c = (char)('a' + rng() % 26);
    // The calls are told size only; the 8 marked bytes behind it reveal a write past the end.
    std::vector<char> mem(size + 8, (char)0xAA);
    char *d = mem.data();
    auto guard_ok = [&] {
      for (size_t i = size; i < mem.size(); i++)
        if (mem[i] != (char)0xAA) return false;
      return true;
    };
    std::string all = pre + src;
    // The comparison is strict to leave a byte for the NUL: with size 1 only empty text fits.
    bool fits = src.size() < size, fits_cat = all.size() < size;
    SCOPED_TRACE(testing::Message() << "size=" << size << " src=" << src << " pre=" << pre);

    EXPECT_EQ(str_safecopy(d, size, src.c_str()), fits ? 0 : 34);
    EXPECT_EQ(std::string(d), fits ? src : "");
    EXPECT_EQ(str_safecopy2(d, size, src.c_str()), 0);
    EXPECT_EQ(std::string(d), src.substr(0, size - 1));

    // Reloaded before each append, because the previous call has overwritten the buffer. The + 1
    // brings the terminator along.
    memcpy(d, pre.c_str(), pre.size() + 1);
    EXPECT_EQ(str_safecat(d, size, src.c_str()), fits_cat ? 0 : 34);
    EXPECT_EQ(std::string(d), fits_cat ? all : "");
    memcpy(d, pre.c_str(), pre.size() + 1);
    EXPECT_EQ(str_safecat2(d, size, src.c_str()), 0);
    EXPECT_EQ(std::string(d), all.substr(0, size - 1));

    // The full length is returned whether or not it fits, while str_sprintf_s2 below returns what
    // it stored: 10 characters into size 4 give 10 here and 3 there.
    EXPECT_EQ(str_sprintf_s(d, size, "%s", src.c_str()), (int)src.size());
    EXPECT_EQ(std::string(d), fits ? src : "");
    EXPECT_EQ(str_sprintf_s2(d, size, "%s", src.c_str()), (int)std::min(src.size(), size - 1));
    EXPECT_EQ(std::string(d), src.substr(0, size - 1));

    memcpy(d, pre.c_str(), pre.size() + 1);
    int r = strcat_printf(d, size, "%s", src.c_str());
    EXPECT_EQ(std::string(d), fits_cat ? all : pre);
    // The return value is checked only when the text fits; otherwise just the preserved prefix is.
    if (fits_cat) {
      EXPECT_EQ(r, (int)all.size());
    }
    memcpy(d, pre.c_str(), pre.size() + 1);
    EXPECT_EQ(strcat_printf2(d, size, "%s", src.c_str()), (int)std::min(all.size(), size - 1));
    EXPECT_EQ(std::string(d), all.substr(0, size - 1));
    ASSERT_TRUE(guard_ok());
  }
}

TEST(StrSafeCopy, ShiftLeftWithinTheSameBuffer) {
  char buf[16] = "   trimmed";
  // The source lies inside the destination, 3 bytes ahead. Bytes must be read before they are
  // overwritten, so the copy has to handle overlap, which memcpy does not guarantee.
  EXPECT_EQ(str_safecopy(buf, sizeof buf, buf + 3), 0);
  EXPECT_STREQ(buf, "trimmed");
}

}  // namespace
