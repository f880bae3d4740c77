// The three sorts against std::sort / std::stable_sort, the searches and the
// comparator tables.
#include "libpal/basic/sort.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "liblog/log2.h"

namespace {

// Elements of a chosen width whose order is decided by a leading key; the
// rest carries the original position, which shows stability and lost data.
// Width 4 holds a 16-bit key and position, wider ones 32-bit ones and padding.
template <size_t W>
struct elem {
  using half = std::conditional_t<W == 4, uint16_t, uint32_t>;
  half key;
  half pos;
  char pad[W > 8 ? W - 8 : 1];
};
// The general form has at least one pad byte, which would make these elements too large: width 4
// would become 6 and width 8 would become 12. The specialisations leave the padding out.
template <>
struct elem<4> {
  uint16_t key;
  uint16_t pos;
};
template <>
struct elem<8> {
  uint32_t key;
  uint32_t pos;
};

template <typename E>
int by_key(const void *a, const void *b, void *ctx) {
  // A non-null context must point to a size_t, which counts the calls.
  if (ctx) ++*static_cast<size_t *>(ctx);
  auto x = static_cast<const E *>(a)->key, y = static_cast<const E *>(b)->key;
  // Comparing instead of subtracting avoids unsigned wraparound: 1 - 2 would come out as a huge
  // positive value.
  return (x > y) - (x < y);
}

// Builds n keys in the named shape; an unknown name leaves them all zero. For n = 5, "organ" gives
// 0 1 2 1 0. For n = 1000, "runs" rises from 0 to 99, then falls from 900 to 801, and so on in
// blocks of 100. The generator is passed by reference, so successive calls draw different random
// keys.
std::vector<uint32_t> keys_of(const std::string &shape, size_t n, std::mt19937 &rng) {
  std::vector<uint32_t> k(n);
  for (size_t i = 0; i < n; i++) {
    if (shape == "random") k[i] = rng();
    else if (shape == "few") k[i] = rng() % 4;
    else if (shape == "sorted") k[i] = (uint32_t)i;
    else if (shape == "reversed") k[i] = (uint32_t)(n - i);
    else if (shape == "equal") k[i] = 7;
    else if (shape == "organ") k[i] = (uint32_t)std::min(i, n - 1 - i);
    else if (shape == "sawtooth") k[i] = (uint32_t)(i % 37);
    else if (shape == "runs") k[i] = (uint32_t)((i / 100) % 2 ? n - i : i);
  }
  return k;
}

using sorter = std::function<int(void *, size_t, size_t, pl_cmp3_fn, void *)>;

// Gives the sorts one signature. Those that return nothing are wrapped to report 0, and the stable
// flag decides how strictly the result is compared.
struct algo {
  const char *name;
  sorter run;
  bool stable;
};

// Type 1 of pl_qsort_r is held to the unstable check and type 3 to the stable one, like the direct
// entries they are named after.
const algo kAlgos[] = {
    {"bm", [](void *b, size_t n, size_t w, pl_cmp3_fn c, void *x) { pl_qsort_bm(b, n, w, c, x); return 0; }, false},
    {"stack", [](void *b, size_t n, size_t w, pl_cmp3_fn c, void *x) { pl_qsort_stack(b, n, w, c, x); return 0; }, false},
    {"tim", [](void *b, size_t n, size_t w, pl_cmp3_fn c, void *x) { return pl_timsort(b, n, w, c, x); }, true},
    {"qsort_r bm", [](void *b, size_t n, size_t w, pl_cmp3_fn c, void *x) { pl_qsort_r(1, b, n, w, c, x); return 0; }, false},
    {"qsort_r tim", [](void *b, size_t n, size_t w, pl_cmp3_fn c, void *x) { pl_qsort_r(3, b, n, w, c, x); return 0; }, true},
};

template <size_t W>
void check_against_std(const algo &a) {
  using E = elem<W>;
  static_assert(sizeof(E) == W);
  // The seed depends only on the width, so every algorithm gets the same keys and a failure can be
  // repeated.
  std::mt19937 rng(1234 + W);
  const char *shapes[] = {"random", "few", "sorted", "reversed", "equal", "organ", "sawtooth", "runs"};
  const size_t sizes[] = {0, 1, 2, 5, 6, 9, 10, 11, 31, 32, 33, 64, 65, 255, 1000, 5000};
  for (const char *shape : shapes) {
    for (size_t n : sizes) {
      std::vector<uint32_t> k = keys_of(shape, n, rng);
      std::vector<E> v(n), want;
      for (size_t i = 0; i < n; i++) {
        v[i] = {};
        // With width 4 the key is cut to 16 bits. That does no harm, because the expected array is
        // copied from these elements afterwards. Positions reach at most 4999 and fit either way.
        v[i].key = (decltype(v[i].key))k[i];
        v[i].pos = (decltype(v[i].pos))i;
      }
      want = v;
      auto less = [](const E &x, const E &y) { return x.key < y.key; };
      std::stable_sort(want.begin(), want.end(), less);
      // For n = 0 the data pointer may be null, and the sort must still return 0.
      ASSERT_EQ(a.run(v.data(), n, sizeof(E), by_key<E>, nullptr), 0) << a.name << " " << shape << " n=" << n;
      for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(v[i].key, want[i].key) << a.name << " W=" << W << " " << shape << " n=" << n << " i=" << i;
        if (a.stable) {
          ASSERT_EQ(v[i].pos, want[i].pos) << a.name << " unstable at " << i;
        }
      }
      if (!a.stable) {
        // Same elements: the positions are a permutation.
        std::vector<uint32_t> pos;
        for (auto &e : v) pos.push_back(e.pos);
        // Matching keys alone would not show that one of two equal elements had been overwritten
        // by the other. The positions do: a duplicate such as 0 1 1 3 fails at index 2.
        std::sort(pos.begin(), pos.end());
        for (size_t i = 0; i < n; i++) ASSERT_EQ(pos[i], i);
      }
    }
  }
}

TEST(Sort, AgainstStdOnAllShapesAndWidths) {
  for (const algo &a : kAlgos) {
    SCOPED_TRACE(a.name);
    check_against_std<4>(a);
    check_against_std<8>(a);
    check_against_std<12>(a);
    check_against_std<16>(a);
    check_against_std<40>(a);
  }
}

TEST(Sort, SingleBytesAndTheTwoArgumentEntry) {
  std::mt19937 rng(7);
  // 3000 values over the 256 possible bytes guarantee many duplicates, and the negative ones show
  // that the order is signed.
  std::vector<signed char> v(3000);
  for (auto &c : v) c = (signed char)rng();
  std::vector<signed char> want = v;
  std::sort(want.begin(), want.end());
  pl_sort_chars(v.data(), v.size());
  EXPECT_EQ(v, want);

  std::vector<int> ints(777);
  // The cast comes before the subtraction, so the values run from -25 to 24 and do not wrap as
  // unsigned.
  for (auto &i : ints) i = (int)(rng() % 50) - 25;
  std::vector<int> want_i = ints;
  std::sort(want_i.begin(), want_i.end());
  pl_sort(ints.data(), ints.size(), sizeof(int), cmp_int_p);
  EXPECT_EQ(ints, want_i);
}

TEST(Sort, TimSortOfADescendingRunOnlyReversesIt) {
  std::vector<elem<8>> v(1000);
  // The keys fall strictly from 1000 to 1. Strictness matters: reversing a run that contained
  // equal keys would swap their order and break stability.
  for (size_t i = 0; i < v.size(); i++) v[i] = {(uint32_t)(1000 - i), (uint32_t)i};
  size_t compares = 0;
  ASSERT_EQ(pl_timsort(v.data(), v.size(), sizeof v[0], by_key<elem<8>>, &compares), 0);
  // A run of 1000 elements has 999 neighbouring pairs, each compared once.
  EXPECT_EQ(compares, 999u);  // one scan of the run, no merge
  for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i].key, i + 1);
}

// Ignores both elements and returns -1, 0 or 1 at random, so even the same pair can compare
// differently twice. The generator comes through the context and is seeded with n, which makes
// each run repeatable.
int chaos(const void *, const void *, void *ctx) {
  auto *rng = static_cast<std::mt19937 *>(ctx);
  return (int)((*rng)() % 3) - 1;
}

TEST(Sort, InconsistentComparatorKeepsTheElements) {
  // A comparator that is not an order must not make any sort read or write
  // outside the array or lose elements; TimSort may report it.
  for (const algo &a : kAlgos) {
    for (size_t n : {7u, 40u, 600u, 4000u}) {
      std::mt19937 rng((unsigned)n);
      std::vector<uint64_t> v(n);
      for (size_t i = 0; i < n; i++) v[i] = i;
      // Cleared so that EINVAL, if found, comes from this call.
      errno = 0;
      int r = a.run(v.data(), n, sizeof(uint64_t), chaos, &rng);
      if (r != 0) {
        EXPECT_EQ(errno, EINVAL) << a.name;
      }
      // The order is meaningless here, so the values are sorted again; each of 0 to n - 1 must
      // then appear exactly once.
      std::sort(v.begin(), v.end());
      for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i], i) << a.name << " n=" << n;
    }
  }
}

TEST(Sort, NoneLeavesTheArray) {
  int v[] = {3, 1, 2};
  // Type 0 means no sorting. The array is out of order, so any sort that did run would change
  // v[0].
  pl_qsort_r(0, v, 3, sizeof(int), by_key<elem<4>>, nullptr);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[2], 2);
}

TEST(SortDeath, InvalidTypeIsCritical) {
  int v[] = {3, 1, 2};
  // The call ends the process, so the death test runs it in a child and checks exit status 1 and
  // the message on stderr.
  EXPECT_EXIT(pl_qsort_r(4, v, 3, sizeof(int), by_key<elem<4>>, nullptr), testing::ExitedWithCode(1),
              "type=4 invalid type");
}

TEST(Sort, Check) {
  // The result codes are 1 when all elements are equal, which includes empty and single-element
  // arrays, 2 for ascending with ties allowed, 3 for descending and 0 for no order.
  struct {
    std::vector<int> v;
    int want;
  } cases[] = {{{}, 1}, {{4}, 1}, {{5, 5, 5}, 1}, {{1, 2, 2, 3}, 2}, {{3, 1}, 3}, {{1, 3, 2}, 0}};
  for (auto &c : cases) EXPECT_EQ(pl_sort_check(c.v.data(), c.v.size(), sizeof(int), cmp_int_p), c.want);
}

TEST(Sort, UniqueExchangesDuplicatesBehind) {
  int v[] = {1, 1, 2, 3, 3, 3};
  // The distinct values move to the front and the surplus ones are exchanged behind them, so
  // nothing is lost: 1 1 2 3 3 3 becomes 1 2 3 followed by 1, 3 and 3. The order of that tail is
  // not fixed, hence the sort before comparing.
  ASSERT_EQ(pl_unique(v, 6, sizeof(int), cmp_int_p), 3u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 3);
  std::vector<int> tail(v + 3, v + 6);
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<int>{1, 3, 3}));
  int one = 9;
  EXPECT_EQ(pl_unique(&one, 1, sizeof(int), cmp_int_p), 1u);

  // Odd widths go through the byte exchange.
  char s[][3] = {"aa", "aa", "bb", "cc", "cc"};
  ASSERT_EQ(pl_unique(s, 5, 3, [](const void *a, const void *b) { return memcmp(a, b, 3); }), 3u);
  EXPECT_STREQ(s[1], "bb");
  EXPECT_STREQ(s[2], "cc");
}

TEST(Sort, IsDistinct) {
  // The equal values in b are not neighbours, so comparing adjacent elements of the unsorted array
  // would miss them.
  int a[] = {4, 1, 3}, b[] = {4, 1, 4};
  EXPECT_TRUE(pl_is_distinct(a, 3, sizeof(int), cmp_int_p));
  EXPECT_FALSE(pl_is_distinct(b, 3, sizeof(int), cmp_int_p));
  EXPECT_TRUE(pl_is_distinct(a, 1, sizeof(int), cmp_int_p));
  EXPECT_EQ(a[0], 4);  // the caller's array is not sorted
}

TEST(Sort, BinarySearchProbesAndMisses) {
  std::vector<int> v(1024);
  // Storing only even values makes every odd key a miss that falls between two neighbours or past
  // the end.
  for (int i = 0; i < 1024; i++) v[i] = 2 * i;
  size_t probes = 0;
  // The search passes the key first and the element second, with the context last.
  auto counted = [](const void *key, const void *e, void *ctx) {
    ++*static_cast<size_t *>(ctx);
    return cmp_int_p(key, e);
  };
  int key = -5;
  EXPECT_EQ(pl_bsearch_r(&key, v.data(), v.size(), sizeof(int), counted, &probes), -1);
  // The remaining range shrinks 1024, 512, and so on to 1 and then 0, which takes eleven probes
  // because the key is smaller than every element.
  EXPECT_EQ(probes, 11u);  // log2(1024) + 1 halvings down to nothing
  for (int i = 0; i < 1024; i++) {
    key = 2 * i;
    ASSERT_EQ(pl_bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int_p), i);
    key = 2 * i + 1;
    ASSERT_EQ(pl_bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int_p), -1);
  }
  EXPECT_EQ(pl_bsearch(&key, v.data(), 0, sizeof(int), cmp_int_p), -1);
}

TEST(Sort, FindAndCount) {
  int v[] = {5, 7, 5, 9};
  // The key itself travels in the pointer, while elements are passed by address. The array is
  // unsorted, and of the two fives the first index is returned.
  EXPECT_EQ(pl_find((void *)(intptr_t)5, v, 4, sizeof(int), cmp2_int), 0);
  EXPECT_EQ(pl_find((void *)(intptr_t)9, v, 4, sizeof(int), cmp2_int), 3);
  EXPECT_EQ(pl_find((void *)(intptr_t)6, v, 4, sizeof(int), cmp2_int), -1);
  EXPECT_EQ(pl_count((void *)(intptr_t)5, v, 4, sizeof(int), cmp2_int), 2u);
}

TEST(Sort, StringSortsAndSearches) {
  const char *words[] = {"pear", "apple", "fig", "kiwi", "banana"};
  char *v[5];
  // The cast only satisfies the parameter type: sorting moves the pointers and does not write to
  // the literals.
  for (int i = 0; i < 5; i++) v[i] = const_cast<char *>(words[i]);
  pl_sort_strs(v, 5);
  EXPECT_STREQ(v[0], "apple");
  EXPECT_STREQ(v[4], "pear");
  EXPECT_EQ(pl_bsearch_str("fig", v, 5), 2);
  EXPECT_EQ(pl_bsearch_str("grape", v, 5), -1);

  char **pp[5];
  // Each entry points at a slot of v, in reverse order, so the sort has to look through two
  // pointers to reach the text. Afterwards "kiwi" is fourth, at index 3.
  for (int i = 0; i < 5; i++) pp[i] = &v[4 - i];
  pl_sort_strs_pp(pp, 5);
  EXPECT_STREQ(*pp[0], "apple");
  EXPECT_EQ(pl_bsearch_str_p("kiwi", pp, 5), 3);

  void *ptrs[] = {(void *)0x30, (void *)0x10, (void *)0x20};
  pl_sort_ptrs_p(ptrs, 3);
  EXPECT_EQ(ptrs[0], (void *)0x10);
  EXPECT_EQ(ptrs[2], (void *)0x30);
}

// Global because the hook has no parameter through which a test could pass its own container.
std::vector<std::string> g_logged;
int capture(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[512];
  // Messages longer than 511 characters would be cut here, which matters for the exact comparisons
  // below.
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_logged.push_back(buf);
  return 0;
}

TEST(Cmp, TablesByValueType) {
  // By value: the values themselves travel in the pointers.
  EXPECT_LT(cmp_val_get_proc(22, 0)((void *)(intptr_t)-3, (void *)(intptr_t)2), 0);
  // The second argument of 1 selects the descending comparator, so the same pair changes sign.
  EXPECT_GT(cmp_val_get_proc(22, 1)((void *)(intptr_t)-3, (void *)(intptr_t)2), 0);
  EXPECT_LT(cmp_val_get_proc(16, 0)((void *)(intptr_t)-1, (void *)(intptr_t)1), 0);
  // The unsigned type matters: read as signed, UINT64_MAX would be -1 and sort before 1.
  EXPECT_GT(cmp_val_get_proc(14, 0)((void *)UINT64_MAX, (void *)(uintptr_t)1), 0);
  EXPECT_EQ(cmp_val_get_proc(28, 1)("b", "a"), -1);
  uint64_t big = UINT64_MAX, small = 1;
  // Unlike type 14, type 15 takes the addresses of the values.
  EXPECT_EQ(cmp_val_get_proc(15, 0)(&big, &small), 1);
  EXPECT_EQ(cmp_val_get_proc(15, 1)(&big, &small), -1);
  const char *s1 = "abc", *s2 = "abd";
  // Type 29 takes the address of a string pointer, whereas type 28 above takes the string itself.
  EXPECT_LT(cmp_val_get_proc(29, 0)(&s1, &s2), 0);
  EXPECT_EQ(cmp_val_get_proc(29, 1)(&s1, &s2), 1);
  void *p1 = (void *)0x1000, *p2 = (void *)0x2000;
  EXPECT_EQ(cmp_val_get_proc(25, 0)(&p1, &p2), -1);

  // The hook is in place only around the failing lookups and is removed before the checks, so
  // later tests do not log into the capture.
  log2_set_hook(NULL, capture);
  g_logged.clear();
  EXPECT_EQ(cmp_val_get_proc(7, 0), nullptr);
  EXPECT_EQ(cmp_val_get_proc(11, 1), nullptr);
  EXPECT_EQ(cmp2_val_get_find_proc(28), nullptr);
  EXPECT_EQ(cmp_array_get_proc(0x10, nullptr, 0), nullptr);
  log2_set_hook(NULL, nullptr);
  auto logged = [](const char *s) { return std::count(g_logged.begin(), g_logged.end(), s); };
  EXPECT_EQ(logged("val_type=7 not support\n"), 1);
  EXPECT_EQ(logged("val_type=11 not support\n"), 1);
  EXPECT_EQ(logged("val_type=28 not support\n"), 1);
  EXPECT_EQ(logged("mode=0x10 not support\n"), 1);
}

TEST(Cmp, ArrayModes) {
  // Mode 0 returns the caller's comparator unchanged, even with the descending flag set. The other
  // modes ignore the null comparator and supply their own.
  EXPECT_EQ(cmp_array_get_proc(0, cmp_int_p, 1), cmp_int_p);
  EXPECT_EQ(cmp_array_get_proc(1, nullptr, 0), cmp_str_p);
  EXPECT_EQ(cmp_array_get_proc(2, nullptr, 1), cmp_str_p_desc);
  EXPECT_EQ(cmp_array_get_proc(4, nullptr, 0), cmp_ptr_p);
  EXPECT_EQ(cmp_array_get_proc(8, nullptr, 0), cmp_str_pp);
}

TEST(Cmp, KeyComparators) {
  int64_t e = -5;
  EXPECT_EQ(cmp2_i64((void *)(intptr_t)-5, &e), 0);
  EXPECT_EQ(cmp2_i64((void *)(intptr_t)-6, &e), -1);
  uint64_t u = 1ULL << 40;  // a full 64-bit key, not cut to 32 bits
  // Cut to 32 bits, this key would be 0 and no longer equal the element.
  EXPECT_EQ(cmp2_val_get_find_proc(15)((void *)(uintptr_t)(1ULL << 40), &u), 0);
  const char *s = "x";
  const char **sp = &s;
  EXPECT_EQ(cmp2_val_get_find_proc(29)("x", &s), 0);
  // One level deeper than type 29: the element is the address of a pointer to the string pointer.
  EXPECT_EQ(cmp2_str_p("x", &sp), 0);
  signed char c = -2;
  // Read as unsigned, the element -2 would be 254 and the key 1 would compare as smaller.
  EXPECT_GT(cmp2_val_get_find_proc(17)((void *)(intptr_t)1, &c), 0);
}

TEST(Cmp, DoublesAndSigns) {
  double nan = NAN, one = 1.0, two = 2.0;
  // With a NaN on either side the result is -1, so swapping the arguments does not flip the sign
  // as it does for ordinary numbers.
  EXPECT_EQ(cmp_double(&nan, &one), -1);
  EXPECT_EQ(cmp_double(&one, &nan), -1);
  EXPECT_EQ(cmp_double(&one, &one), 0);
  EXPECT_EQ(cmp_double(&two, &one), 1);
  EXPECT_EQ(cmp_sign(-42), -1);
  EXPECT_EQ(cmp_sign(0), 0);
  EXPECT_EQ(cmp_sign(99), 1);
  // An implementation that cut the 64-bit difference to int would fail here: the low 32 bits of
  // INT64_MIN are all zero, which would read as equal.
  int64_t a = INT64_MIN, b = 0;
  EXPECT_EQ(cmp_i64_p(&a, &b), -1);
  EXPECT_EQ(cmp_i64_p_desc(&a, &b), 1);
  EXPECT_EQ(cmp_i64((void *)(intptr_t)INT64_MIN, (void *)0), -1);
  EXPECT_EQ(cmp_i64_desc((void *)(intptr_t)INT64_MIN, (void *)0), 1);
}

}  // namespace

namespace {

// McIlroy's adversary ("A Killer Adversary for Quicksort"): values are fixed
// lazily so that every pivot choice is as bad as it can be. It drives the
// three-way quicksort quadratic; the recursion must still stay shallow, so
// the sort runs on a thread with a small stack.
struct adversary {
  std::vector<int> val;
  int gas, nsolid = 0, candidate = 0;
  // Every value starts as gas, meaning undecided. Gas equals n, above any frozen value, since
  // those count up from 0.
  explicit adversary(int n) : val(n, n), gas(n) {}
  int cmp(int x, int y) {
    // When both are undecided, one must be frozen: the candidate if it is x, otherwise y. If the
    // first comparison is 3 against 7, item 7 gets value 0 and 3 becomes the candidate. Comparing
    // 3 with 9 next freezes 3 at 1 and makes 9 the candidate. An item that keeps being compared,
    // as a pivot is, thus gets fixed early.
    if (val[x] == gas && val[y] == gas) val[x == candidate ? x : y] = nsolid++;
    if (val[x] == gas)
      candidate = x;
    else if (val[y] == gas)
      candidate = y;
    // Reversed, so the frozen pivots count as the largest values and the
    // part of smaller elements is the big one.
    return val[y] - val[x];
  }
};

// The array holds item numbers, and their current values are looked up in the adversary passed as
// context.
int adversary_cmp(const void *a, const void *b, void *ctx) {
  return static_cast<adversary *>(ctx)->cmp(*static_cast<const int *>(a), *static_cast<const int *>(b));
}

// Bundles the arguments because a thread function receives a single pointer. Both members are
// borrowed from the test's stack, so the test must join the thread before returning.
struct job {
  std::vector<int> *v;
  adversary *adv;
};

void *run_bm(void *arg) {
  job *j = static_cast<job *>(arg);
  pl_qsort_bm(j->v->data(), j->v->size(), sizeof(int), adversary_cmp, j->adv);
  return nullptr;
}

TEST(Sort, AdversaryInputKeepsTheStackShallow) {
  const int n = 6000;
  std::vector<int> v(n);
  // The elements are indices into adv.val, so they must stay within 0 to n - 1.
  for (int i = 0; i < n; i++) v[i] = i;
  adversary adv(n);
  job j{&v, &adv};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);  // the platform's default thread stack
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run_bm, &j), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  // The comparator is reversed, so a correct result has values that never increase. Frozen values
  // do not change again, which keeps earlier answers consistent with this final check.
  for (int i = 1; i < n; i++) ASSERT_GE(adv.val[v[i - 1]], adv.val[v[i]]);
}

}  // namespace
