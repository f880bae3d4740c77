// Sorting and searching over plain arrays.
#include "libpal/basic/sort.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"
#include "liblog/log2.h"

namespace {

// Exchanges two non-overlapping elements of n bytes.
inline void swap_bytes(char *a, char *b, size_t n) {
  // Goes through memcpy because elements may lie at any alignment. An element of 20 bytes is
  // exchanged as two 8-byte words and then 4 single bytes.
  while (n >= 8) {
    uint64_t x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    memcpy(a, &y, 8);
    memcpy(b, &x, 8);
    a += 8;
    b += 8;
    n -= 8;
  }
  while (n--) {
    char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

// Exchanges the blocks [a, a+n) and [b, b+n), which do not overlap.
inline void swap_block(char *a, char *b, size_t n) {
  if (n) swap_bytes(a, b, n);
}

// ---- Bentley-McIlroy three-way quicksort ----------------------------------

void qsort_bm(char *a, size_t n, size_t w, pl_cmp3_fn cmp, void *ctx) {
  // Parts of nine or fewer elements leave the loop and are finished by the insertion sort at the
  // end.
  while (n > 9) {
    // Median of elements 1, n/2 and n-2; the median becomes the pivot at the end.
    char *lo = a + w;
    char *mid = a + (n / 2) * w;
    char *hi = a + (n - 2) * w;
    // Exchanges only the two pointers, not the elements, so that lo refers to the smaller one.
    if (cmp(lo, mid, ctx) > 0) std::swap(lo, mid);
    char *med = mid;
    // With mid above hi, the median is the larger of lo and hi. For 3, 7, 5 the test 3 <= 5 picks
    // hi, the 5.
    if (cmp(mid, hi, ctx) > 0) med = cmp(lo, hi, ctx) <= 0 ? hi : lo;
    char *piv = a + (n - 1) * w;
    if (med != piv) swap_bytes(med, piv, w);

    // [0,le) equal, [le,i) less, [j,ge) greater, [ge,n) equal incl. pivot.
    size_t le = 0, i = 0, j = n - 1, ge = n - 1;
    for (;;) {
      int c;
      // Stops at the first element greater than the pivot. Equal ones are parked at the left end,
      // where the exchange brings a smaller element into slot i.
      while (i < j && (c = cmp(a + i * w, piv, ctx)) <= 0) {
        if (c == 0) {
          if (le != i) swap_bytes(a + le * w, a + i * w, w);
          le++;
        }
        i++;
      }
      // The mirror image: stops at an element smaller than the pivot and parks equal ones at the
      // right end.
      while (i < j && (c = cmp(a + (j - 1) * w, piv, ctx)) >= 0) {
        if (c == 0) {
          ge--;
          if (ge != j - 1) swap_bytes(a + (j - 1) * w, a + ge * w, w);
        }
        j--;
      }
      if (i >= j) break;
      // Both scans stopped on misplaced elements, one greater and one smaller, so they are two
      // different elements and one exchange settles both.
      swap_bytes(a + i * w, a + (j - 1) * w, w);
      i++;
      j--;
    }
    // Bring both blocks of equals into the middle, moving the shorter side.
    size_t nless = i - le, ngreater = ge - j;
    // With n = 10, le = 2, i = j = 5, ge = 8 and pivot 5, the array 5 5 3 2 1 9 8 7 5 5 has three
    // smaller and three greater elements. Two exchanges of two elements give 2 1 3 5 5 5 5 7 9 8,
    // and the four 5s are in their final place.
    size_t s = std::min(le, nless);
    swap_block(a, a + (i - s) * w, s * w);
    s = std::min(ngreater, n - ge);
    swap_block(a + j * w, a + (n - s) * w, s * w);

    // Recurse into the smaller side and loop on the larger one, so the stack
    // stays logarithmic whatever the input; the result is the same either way.
    char *greater = a + (n - ngreater) * w;
    if (nless <= ngreater) {
      qsort_bm(a, nless, w, cmp, ctx);
      a = greater;
      n = ngreater;
    } else {
      qsort_bm(greater, ngreater, w, cmp, ctx);
      n = nless;
    }
  }
  // Adjacent elements are exchanged only when strictly out of order. With n of 0 or 1 the loop
  // does nothing.
  for (size_t k = 1; k < n; k++)
    for (size_t m = k; m > 0 && cmp(a + (m - 1) * w, a + m * w, ctx) > 0; m--)
      swap_bytes(a + (m - 1) * w, a + m * w, w);
}

// ---- quicksort with an explicit stack --------------------------------------

void qsort_stack(char *base, size_t n, size_t w, pl_cmp3_fn cmp, void *ctx) {
  constexpr ptrdiff_t kThresh = 4;  // parts of at most 5 elements are left for the final pass
  if (n == 0) return;
  auto el = [&](ptrdiff_t i) { return base + i * (ptrdiff_t)w; };
  if (n > (size_t)kThresh) {
    struct range {
      ptrdiff_t lo, hi;
    };
    // Pushing the larger part and splitting the smaller bounds the depth by log2(n).
    range stack[8 * sizeof(size_t)];
    size_t top = 0;
    ptrdiff_t lo = 0, hi = (ptrdiff_t)n - 1;
    for (;;) {
      // The three samples are sorted in place, not merely compared. That leaves an element no
      // greater than the pivot at lo and one no smaller at hi, so the scans can start one step
      // inside.
      ptrdiff_t mid = lo + (hi - lo) / 2;
      if (cmp(el(mid), el(lo), ctx) < 0) swap_bytes(el(mid), el(lo), w);
      if (cmp(el(hi), el(mid), ctx) < 0) {
        swap_bytes(el(mid), el(hi), w);
        if (cmp(el(mid), el(lo), ctx) < 0) swap_bytes(el(mid), el(lo), w);
      }
      ptrdiff_t left = lo + 1, right = hi - 1;
      do {
        // The bounds only matter for a comparator that is not an order: the
        // median-of-three ends already stop both scans otherwise.
        while (left < hi && cmp(el(left), el(mid), ctx) < 0) left++;
        while (right > lo && cmp(el(mid), el(right), ctx) < 0) right--;
        if (left < right) {
          swap_bytes(el(left), el(right), w);
          // The pivot stays inside the array and is found by index, so mid has to follow it when
          // the exchange moves it.
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left++;
          right--;
        } else if (left == right) {
          // Both scans met on one element that neither side needs to keep. Stepping past it leaves
          // it out of both parts.
          left++;
          right--;
          break;
        }
      } while (left <= right);

      // The ends are inclusive: lo = 10 and right = 14 is a difference of 4, which means five
      // elements, and is left for the final pass.
      bool lsmall = right - lo <= kThresh;
      bool rsmall = hi - left <= kThresh;
      if (lsmall && rsmall) {
        // Both parts are small, so the next pending range is taken up. An empty stack means that
        // partitioning is done.
        if (top == 0) break;
        --top;
        lo = stack[top].lo;
        hi = stack[top].hi;
      } else if (lsmall) {
        lo = left;
      } else if (rsmall) {
        hi = right;
      } else if (right - lo > hi - left) {
        stack[top++] = {lo, right};
        lo = left;
      } else {
        stack[top++] = {left, hi};
        hi = right;
      }
    }
  }

  // Final pass: the smallest of the first five goes to the front as a
  // sentinel, then straight insertion.
  ptrdiff_t end = (ptrdiff_t)n - 1;
  ptrdiff_t min = 0;
  for (ptrdiff_t run = 1; run <= std::min(end, kThresh); run++)
    if (cmp(el(run), el(min), ctx) < 0) min = run;
  // Parts left unsorted hold at most five elements and follow one another in order, so the
  // smallest of the first five is the smallest of the whole array.
  if (min != 0) swap_bytes(el(min), base, w);
  // Starts at 2 because the minimum is already in slot 0, which puts slots 0 and 1 in order.
  for (ptrdiff_t k = 2; k <= end; k++) {
    ptrdiff_t m = k;
    // The bound only matters for a comparator that is not an order.
    while (m > 0 && cmp(el(k), el(m - 1), ctx) < 0) m--;
    // Rotating the bytes moves element k down to m and shifts the ones between up by one width.
    // With k = 6 and m = 4, elements 4 and 5 move to 5 and 6.
    if (m != k) std::rotate(el(m), el(k), el(k) + w);
  }
}

// ---- TimSort ----------------------------------------------------------------

constexpr int kMinMerge = 32;
// The number of wins in a row at which a merge turns from single steps to searching for whole
// blocks. It is the starting value of min_gallop_ and also decides when galloping stops.
constexpr int kMinGallop = 7;
constexpr int kMaxRuns = 85;

// W is the element width when it is a whole value (4, 8, 16), 0 for any other.
template <size_t W>
class Tim {
 public:
  Tim(char *a, size_t n, size_t w, pl_cmp3_fn cmp, void *ctx) : a_(a), n_(n), w_(w), cmp_(cmp), ctx_(ctx) {}
  ~Tim() { os_free(tmp_); }

  // Finds or builds sorted runs from left to right, pushes each on the run stack and merges as it
  // goes. Gives -1 when work memory runs out or a merge finds the comparator contradicting itself.
  int run() {
    // Starts with half the array, up to 256 elements: 50 for n = 100. At least one element is
    // needed, because binary_sort keeps its pivot in the buffer.
    size_t cap = n_ < 2 * 256 ? n_ / 2 : 256;
    if (!grow_to(cap ? cap : 1)) return -1;
    size_t lo = 0, remaining = n_;
    // Short arrays need no merging: the leading run is extended over the whole array by binary
    // insertion.
    if (n_ < (size_t)kMinMerge) {
      size_t init = count_run(0, n_);
      binary_sort(0, n_, init);
      return 0;
    }
    size_t min_run = min_run_length(n_);
    do {
      size_t len = count_run(lo, n_);
      if (len < min_run) {
        // A short natural run is extended to min_run elements, or to the end of the array if fewer
        // remain.
        size_t force = std::min(remaining, min_run);
        binary_sort(lo, lo + force, lo + len);
        len = force;
      }
      base_[runs_] = lo;
      len_[runs_] = len;
      runs_++;
      if (collapse() < 0) return -1;
      lo += len;
      remaining -= len;
    } while (remaining != 0);
    return force_collapse();
  }

  // Halves n until it is below kMinMerge and adds 1 if any bit shifted out was set, which keeps
  // the merges near balance. For 65 the steps are 32 and 16 with a lost 1, so the result is 17 and
  // the runs can be 17, 17, 17 and 14.
  static size_t min_run_length(size_t n) {
    size_t r = 0;
    while (n >= (size_t)kMinMerge) {
      r |= n & 1;
      n >>= 1;
    }
    return n + r;
  }

 private:
  // For a non-zero W this is a compile-time constant, so element copies have a fixed size.
  size_t width() const { return W ? W : w_; }
  char *at(ptrdiff_t i) const { return a_ + i * (ptrdiff_t)width(); }
  char *tmp(ptrdiff_t i) const { return tmp_ + i * (ptrdiff_t)width(); }
  int cmp(const char *x, const char *y) const { return cmp_(x, y, ctx_); }
  // Has to be memmove, since the merges shift blocks within the array by less than their own
  // length.
  void move(char *dst, const char *src, size_t count) const { memmove(dst, src, count * width()); }
  void copy1(char *dst, const char *src) const { memcpy(dst, src, width()); }

  // The old contents are not carried over, so callers fill the buffer only after growing it. The
  // new block is obtained before the old one is freed, so a failure leaves the current buffer in
  // place.
  bool grow_to(size_t cap) {
    char *p = static_cast<char *>(os_malloc(cap * width()));
    if (!p) return false;
    os_free(tmp_);
    tmp_ = p;
    cap_ = cap;
    return true;
  }

  bool ensure(size_t need) {
    if (cap_ >= need) return true;
    size_t sz = 1;
    while (sz <= need) sz <<= 1;
    // The shorter of two neighbouring runs cannot exceed half the array, so more is not needed.
    // For need = 300 and n = 1000, the 512 from the doubling is cut to 500.
    sz = std::min(sz, n_ / 2);
    if (sz < need) sz = need;
    return grow_to(sz);
  }

  void reverse(size_t lo, size_t hi) {
    while (hi - lo > 1) {
      hi--;
      swap_bytes(at(lo), at(hi), width());
      lo++;
    }
  }

  size_t count_run(size_t lo, size_t hi) {
    size_t r = lo + 1;
    if (r == hi) return 1;
    // Only a strictly falling run is taken as descending, because reversing equal elements would
    // change their order. For 5 3 1 4 the run is three long and becomes 1 3 5.
    if (cmp(at(r++), at(lo)) < 0) {
      while (r < hi && cmp(at(r), at(r - 1)) < 0) r++;
      reverse(lo, r);
    } else {
      while (r < hi && cmp(at(r), at(r - 1)) >= 0) r++;
    }
    return r - lo;
  }

  // Sorts [lo, hi) whose prefix [lo, start) is sorted; tmp_[0] holds the pivot.
  void binary_sort(size_t lo, size_t hi, size_t start) {
    if (start == lo) start++;
    for (; start < hi; start++) {
      copy1(tmp(0), at(start));
      size_t left = lo, right = start;
      // Elements before left are not greater than the pivot, and those from right up to start are
      // greater. An equal pivot goes to the right, after its equals, which keeps the sort stable.
      while (left < right) {
        size_t mid = (left + right) >> 1;
        if (cmp(tmp(0), at(mid)) < 0)
          right = mid;
        else
          left = mid + 1;
      }
      move(at(left + 1), at(left), start - left);
      copy1(at(left), tmp(0));
    }
  }

  // Position in [base, base+len) of base-array `arr` before the first element >= key.
  ptrdiff_t gallop_left(const char *key, char *arr, ptrdiff_t base, ptrdiff_t len, ptrdiff_t hint) {
    auto el = [&](ptrdiff_t i) { return arr + i * (ptrdiff_t)width(); };
    ptrdiff_t last = 0, ofs = 1;
    // The hint and the result are relative to base. The key is compared at the hint to choose a
    // direction, then at distances 1, 3, 7 and so on until it is bracketed.
    if (cmp(key, el(base + hint)) > 0) {
      ptrdiff_t max = len - hint;
      while (ofs < max && cmp(key, el(base + hint + ofs)) > 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
        if (ofs <= 0) ofs = max;
      }
      if (ofs > max) ofs = max;
      last += hint;
      ofs += hint;
    } else {
      ptrdiff_t max = hint + 1;
      while (ofs < max && cmp(key, el(base + hint - ofs)) <= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
        if (ofs <= 0) ofs = max;
      }
      if (ofs > max) ofs = max;
      // The offsets were measured leftwards from the hint, so the two bounds trade places when
      // turned into positions.
      ptrdiff_t t = last;
      last = hint - ofs;
      ofs = hint - t;
    }
    // The element at last is known to be less than the key and the one at ofs not less, so only
    // the gap is searched. For key 55 in 10 20 30 40 50 60 70 80 with hint 0, the bracket is 3 and
    // 7, and the search over 4 to 6 gives 5.
    last++;
    while (last < ofs) {
      ptrdiff_t m = last + ((ofs - last) >> 1);
      if (cmp(key, el(base + m)) > 0)
        last = m + 1;
      else
        ofs = m;
    }
    return ofs;
  }

  // Position in [base, base+len) after the last element <= key.
  ptrdiff_t gallop_right(const char *key, char *arr, ptrdiff_t base, ptrdiff_t len, ptrdiff_t hint) {
    auto el = [&](ptrdiff_t i) { return arr + i * (ptrdiff_t)width(); };
    ptrdiff_t last = 0, ofs = 1;
    // Differs from gallop_left in how ties fall: for key 20 in 10 20 20 30 this gives 3 and
    // gallop_left gives 1. The merges need both to keep equal elements in their original order.
    if (cmp(key, el(base + hint)) < 0) {
      ptrdiff_t max = hint + 1;
      while (ofs < max && cmp(key, el(base + hint - ofs)) < 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
        if (ofs <= 0) ofs = max;
      }
      if (ofs > max) ofs = max;
      ptrdiff_t t = last;
      last = hint - ofs;
      ofs = hint - t;
    } else {
      ptrdiff_t max = len - hint;
      while (ofs < max && cmp(key, el(base + hint + ofs)) >= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
        if (ofs <= 0) ofs = max;
      }
      if (ofs > max) ofs = max;
      last += hint;
      ofs += hint;
    }
    last++;
    while (last < ofs) {
      ptrdiff_t m = last + ((ofs - last) >> 1);
      if (cmp(key, el(base + m)) < 0)
        ofs = m;
      else
        last = m + 1;
    }
    return ofs;
  }

  // Merges until, near the top of the stack, each run is longer than the next and longer than the
  // next two together. This keeps merges balanced and the stack short. Lengths 30, 20, 10 break
  // the rule because 30 is not more than 20 + 10, so 20 and 10 merge; the resulting 30 and 30 then
  // merge to 60.
  int collapse() {
    while (runs_ > 1) {
      int n = runs_ - 2;
      if ((n > 0 && len_[n - 1] <= len_[n] + len_[n + 1]) || (n > 1 && len_[n - 2] <= len_[n] + len_[n - 1])) {
        // The middle run joins the shorter of its neighbours. Only adjacent runs are merged, as
        // stability requires.
        if (len_[n - 1] < len_[n + 1]) n--;
      } else if (len_[n] > len_[n + 1]) {
        break;
      }
      if (merge_at(n) < 0) return -1;
    }
    return 0;
  }

  // Merges what is left regardless of the length rule, so that one run covers the array.
  int force_collapse() {
    while (runs_ > 1) {
      int n = runs_ - 2;
      if (n > 0 && len_[n - 1] < len_[n + 1]) n--;
      if (merge_at(n) < 0) return -1;
    }
    return 0;
  }

  int merge_at(int i) {
    ptrdiff_t base1 = base_[i], len1 = len_[i], base2 = base_[i + 1], len2 = len_[i + 1];
    len_[i] = len1 + len2;
    // When the merged pair lies below the top run, that run's entry slides down to close the gap.
    if (i == runs_ - 3) {
      base_[i + 1] = base_[i + 2];
      len_[i + 1] = len_[i + 2];
    }
    runs_--;
    // Elements of the first run that are not greater than the second run's first are already in
    // place. For 1 2 5 8 and 3 6 9 this skips 1 and 2, and the search below drops the 9, so only 5
    // 8 and 3 6 are merged.
    ptrdiff_t k = gallop_right(at(base2), a_, base1, len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0) return 0;
    len2 = gallop_left(at(base1 + len1 - 1), a_, base2, len2, len2 - 1);
    if (len2 == 0) return 0;
    // The shorter run is the one copied to the buffer. Both merges rely on the trimming above: the
    // second run's first element is smaller than the first run's first, and the first run's last
    // is greater than all that remains of the second.
    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
  }

  int inconsistent() {
    errno = EINVAL;
    return -1;
  }

  int merge_lo(ptrdiff_t base1, ptrdiff_t len1, ptrdiff_t base2, ptrdiff_t len2) {
    if (!ensure(len1)) return -1;
    move(tmp(0), at(base1), len1);
    // The gap between dest and c2 equals the number of buffered elements left, so writing forwards
    // does not overwrite unread elements of the second run.
    ptrdiff_t c1 = 0, c2 = base2, dest = base1;
    copy1(at(dest++), at(c2++));
    if (--len2 == 0) {
      move(at(dest), tmp(c1), len1);
      return 0;
    }
    if (len1 == 1) {
      // The one buffered element is greater than the whole rest of the second run, so the rest
      // moves down and the element goes last.
      move(at(dest), at(c2), len2);
      copy1(at(dest + len2), tmp(c1));
      return 0;
    }
    int mg = min_gallop_;
    for (;;) {
      ptrdiff_t n1 = 0, n2 = 0;
      bool done = false;
      // Takes single elements until one run wins mg times in a row. One of the two counters is 0
      // after every step, so n1 | n2 is the current streak.
      do {
        // The test is strict, so on a tie the element of the first run is written first.
        if (cmp(at(c2), tmp(c1)) < 0) {
          copy1(at(dest++), at(c2++));
          n2++;
          n1 = 0;
          if (--len2 == 0) { done = true; break; }
        } else {
          copy1(at(dest++), tmp(c1++));
          n1++;
          n2 = 0;
          if (--len1 == 1) { done = true; break; }
        }
      } while ((n1 | n2) < mg);
      if (done) break;
      do {
        // Finds how many buffered elements go before the second run's next one and moves them as a
        // block. That next element must then follow, so it is copied without another comparison.
        n1 = gallop_right(at(c2), tmp_, c1, len1, 0);
        if (n1 != 0) {
          move(at(dest), tmp(c1), n1);
          dest += n1;
          c1 += n1;
          len1 -= n1;
          if (len1 <= 1) { done = true; break; }
        }
        copy1(at(dest++), at(c2++));
        if (--len2 == 0) { done = true; break; }
        n2 = gallop_left(tmp(c1), a_, c2, len2, 0);
        if (n2 != 0) {
          move(at(dest), at(c2), n2);
          dest += n2;
          c2 += n2;
          len2 -= n2;
          if (len2 == 0) { done = true; break; }
        }
        copy1(at(dest++), tmp(c1++));
        if (--len1 == 1) { done = true; break; }
        // Each useful round lowers the threshold and makes galloping easier to enter again.
        // Leaving the loop adds 2 as a penalty.
        mg--;
      } while (n1 >= kMinGallop || n2 >= kMinGallop);
      if (done) break;
      if (mg < 0) mg = 0;
      mg += 2;
    }
    min_gallop_ = mg < 1 ? 1 : mg;
    if (len1 == 1) {
      move(at(dest), at(c2), len2);
      copy1(at(dest + len2), tmp(c1));
    } else if (len1 == 0) {
      // The first run's last element should outlast the second run, so running out of buffered
      // elements means the comparator gave conflicting answers.
      return inconsistent();
    } else {
      move(at(dest), tmp(c1), len1);
    }
    return 0;
  }

  // The mirror of merge_lo: the second run is buffered and the result is written from the high end
  // downwards, so unread elements of the first run are not overwritten.
  int merge_hi(ptrdiff_t base1, ptrdiff_t len1, ptrdiff_t base2, ptrdiff_t len2) {
    if (!ensure(len2)) return -1;
    move(tmp(0), at(base2), len2);
    ptrdiff_t c1 = base1 + len1 - 1, c2 = len2 - 1, dest = base2 + len2 - 1;
    copy1(at(dest--), at(c1--));
    if (--len1 == 0) {
      move(at(dest - (len2 - 1)), tmp(0), len2);
      return 0;
    }
    // The one buffered element is the second run's smallest and belongs before all that is left of
    // the first run, which therefore moves up by one.
    if (len2 == 1) {
      dest -= len1;
      c1 -= len1;
      move(at(dest + 1), at(c1 + 1), len1);
      copy1(at(dest), tmp(c2));
      return 0;
    }
    int mg = min_gallop_;
    for (;;) {
      ptrdiff_t n1 = 0, n2 = 0;
      bool done = false;
      do {
        // Since the output is filled from the back, a tie takes the second run's element first,
        // which leaves it after its equal from the first run.
        if (cmp(tmp(c2), at(c1)) < 0) {
          copy1(at(dest--), at(c1--));
          n1++;
          n2 = 0;
          if (--len1 == 0) { done = true; break; }
        } else {
          copy1(at(dest--), tmp(c2--));
          n2++;
          n1 = 0;
          if (--len2 == 1) { done = true; break; }
        }
      } while ((n1 | n2) < mg);
      if (done) break;
      do {
        // gallop_right counts the elements that stay in front of the buffered one; the remainder
        // are greater and move up as a block.
        n1 = len1 - gallop_right(tmp(c2), a_, base1, len1, len1 - 1);
        if (n1 != 0) {
          dest -= n1;
          c1 -= n1;
          len1 -= n1;
          move(at(dest + 1), at(c1 + 1), n1);
          if (len1 == 0) { done = true; break; }
        }
        copy1(at(dest--), tmp(c2--));
        if (--len2 == 1) { done = true; break; }
        n2 = len2 - gallop_left(at(c1), tmp_, 0, len2, len2 - 1);
        if (n2 != 0) {
          dest -= n2;
          c2 -= n2;
          len2 -= n2;
          move(at(dest + 1), tmp(c2 + 1), n2);
          if (len2 <= 1) { done = true; break; }
        }
        copy1(at(dest--), at(c1--));
        if (--len1 == 0) { done = true; break; }
        mg--;
      } while (n1 >= kMinGallop || n2 >= kMinGallop);
      if (done) break;
      if (mg < 0) mg = 0;
      mg += 2;
    }
    min_gallop_ = mg < 1 ? 1 : mg;
    if (len2 == 1) {
      dest -= len1;
      c1 -= len1;
      move(at(dest + 1), at(c1 + 1), len1);
      copy1(at(dest), tmp(c2));
    } else if (len2 == 0) {
      return inconsistent();
    } else {
      move(at(dest - (len2 - 1)), tmp(0), len2);
    }
    return 0;
  }

  char *a_;
  size_t n_, w_;
  pl_cmp3_fn cmp_;
  void *ctx_;
  char *tmp_ = nullptr;
  size_t cap_ = 0;
  // Carried over from one merge to the next, so the sort adapts to how clustered the data is.
  int min_gallop_ = kMinGallop;
  int runs_ = 0;
  // Pending runs lie side by side: base_[i] + len_[i] equals base_[i + 1]. merge_at depends on
  // this.
  size_t base_[kMaxRuns];
  size_t len_[kMaxRuns];
};

template <size_t W>
int timsort_w(char *a, size_t n, size_t w, pl_cmp3_fn cmp, void *ctx) {
  Tim<W> t(a, n, w, cmp, ctx);
  return t.run();
}

// Calls a two-argument comparator passed as the context.
int cmp2_adapter(const void *a, const void *b, void *ctx) {
  // The context is the comparator itself, packed by as_ctx. This lets the two-argument functions
  // share the three-argument code, and it needs a platform where a function pointer survives a
  // trip through void *.
  return reinterpret_cast<pl_cmp2_fn>(ctx)(a, b);
}

void *as_ctx(pl_cmp2_fn cmp) { return reinterpret_cast<void *>(cmp); }

}  // namespace

extern "C" {

void pl_qsort_bm(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx) {
  if (!base || width == 0 || count < 2) return;
  qsort_bm(static_cast<char *>(base), count, width, cmp, ctx);
}

void pl_qsort_stack(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx) {
  if (!base || width == 0 || count < 2) return;
  qsort_stack(static_cast<char *>(base), count, width, cmp, ctx);
}

// Stable, unlike the two quicksorts, but needs work memory and can therefore fail with -1. Trivial
// input returns 0 without allocating.
int pl_timsort(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx) {
  if (!base || width == 0 || count < 2) return 0;
  char *a = static_cast<char *>(base);
  switch (width) {
    case 4: return timsort_w<4>(a, count, width, cmp, ctx);
    case 8: return timsort_w<8>(a, count, width, cmp, ctx);
    case 16: return timsort_w<16>(a, count, width, cmp, ctx);
    default: return timsort_w<0>(a, count, width, cmp, ctx);
  }
}

void pl_qsort_r(int type, void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx) {
  switch (type) {
    case PL_SORT_NONE: return;
    case PL_SORT_BM: pl_qsort_bm(base, count, width, cmp, ctx); return;
    case PL_SORT_STACK: pl_qsort_stack(base, count, width, cmp, ctx); return;
    case PL_SORT_TIM: pl_timsort(base, count, width, cmp, ctx); return;
    default: break;
  }
  log2_printf(NULL, LOG2_CRIT, "pal", __FILE__, __LINE__, __func__, "type=%d invalid type", type);
}

void pl_sort(void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  pl_qsort_bm(base, count, width, cmp2_adapter, as_ctx(cmp));
}

// Gives 1 when all neighbours are equal or there are fewer than two elements, 2 for ascending, 3
// for descending and 0 for neither. Ties fit both directions: 1 2 2 5 gives 2, while 3 1 2 falls
// and then rises and gives 0.
int pl_sort_check(const void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  const char *a = static_cast<const char *>(base);
  bool asc = false, desc = false;
  for (size_t i = 1; i < count; i++) {
    int c = cmp(a + (i - 1) * width, a + i * width);
    if (c < 0) asc = true;
    if (c > 0) desc = true;
    if (asc && desc) return 0;
  }
  if (asc) return 2;
  if (desc) return 3;
  return 1;
}

// Compares only with the last element kept, so equal elements must be adjacent, as after sorting.
// 1 1 2 3 3 becomes 1 2 3 1 3 with result 3: duplicates are swapped behind the kept part, not
// overwritten.
size_t pl_unique(void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  if (count < 2) return count;
  char *a = static_cast<char *>(base);
  size_t k = 0;
  for (size_t i = 1; i < count; i++) {
    if (cmp(a + k * width, a + i * width) != 0) {
      k++;
      if (k != i) swap_bytes(a + k * width, a + i * width, width);
    }
  }
  return k + 1;
}

int pl_is_distinct(const void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  if (count < 2) return 1;
  const char *a = static_cast<const char *>(base);
  char *copy = static_cast<char *>(os_malloc(count * width));
  if (!copy) {
    // No memory for the sorted copy: compare every pair instead.
    for (size_t i = 0; i < count; i++)
      for (size_t j = i + 1; j < count; j++)
        if (cmp(a + i * width, a + j * width) == 0) return 0;
    return 1;
  }
  memcpy(copy, a, count * width);
  // Sorting the copy brings equal elements together, so comparing neighbours is enough and the
  // caller's array keeps its order.
  pl_sort(copy, count, width, cmp);
  int distinct = 1;
  for (size_t i = 1; i < count && distinct; i++)
    if (cmp(copy + (i - 1) * width, copy + i * width) == 0) distinct = 0;
  os_free(copy);
  return distinct;
}

ssize_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                     void *ctx) {
  const char *a = static_cast<const char *>(base);
  size_t lo = 0, n = count;
  // A match can only lie in the n elements from lo on. For key 7 in 1 3 5 7 9 the probes are index
  // 2, then 4, then 3. Among several equal elements, whichever is probed first is returned, not
  // necessarily the leftmost.
  while (n > 0) {
    size_t half = n / 2;
    size_t mid = lo + half;
    int c = cmp(key, a + mid * width, ctx);
    if (c == 0) return (ssize_t)mid;
    if (c < 0) {
      n = half;
    } else {
      lo = mid + 1;
      n -= half + 1;
    }
  }
  return -1;
}

ssize_t pl_bsearch(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  return pl_bsearch_r(key, base, count, width, cmp2_adapter, as_ctx(cmp));
}

// A linear scan that works on unsorted arrays and returns the lowest matching index.
ssize_t pl_find_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                  void *ctx) {
  const char *a = static_cast<const char *>(base);
  for (size_t i = 0; i < count; i++)
    if (cmp(key, a + i * width, ctx) == 0) return (ssize_t)i;
  return -1;
}

ssize_t pl_find(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  return pl_find_r(key, base, count, width, cmp2_adapter, as_ctx(cmp));
}

size_t pl_count_r(const void *key, const void *base, size_t count, size_t width, pl_cmp3_fn cmp,
                  void *ctx) {
  const char *a = static_cast<const char *>(base);
  size_t n = 0;
  for (size_t i = 0; i < count; i++)
    if (cmp(key, a + i * width, ctx) == 0) n++;
  return n;
}

size_t pl_count(const void *key, const void *base, size_t count, size_t width, pl_cmp2_fn cmp) {
  return pl_count_r(key, base, count, width, cmp2_adapter, as_ctx(cmp));
}

void pl_sort_chars(signed char *base, size_t count) { pl_sort(base, count, 1, cmp_char_p); }
void pl_sort_strs(char **base, size_t count) { pl_sort(base, count, sizeof(char *), cmp_str_p); }
void pl_sort_strs_pp(char ***base, size_t count) { pl_sort(base, count, sizeof(char **), cmp_str_pp); }
void pl_sort_ptrs_p(void **base, size_t count) { pl_sort(base, count, sizeof(void *), cmp_ptr_p); }

// The comparator receives the string itself as its first argument and the address of an array slot
// as its second, so it cannot be replaced by one that expects two slots. The array must already be
// sorted in the matching order.
ssize_t pl_bsearch_str(const char *key, char *const *base, size_t count) {
  return pl_bsearch(key, base, count, sizeof(char *), cmp2_str);
}

ssize_t pl_bsearch_str_p(const char *key, char **const *base, size_t count) {
  return pl_bsearch(key, base, count, sizeof(char **), cmp2_str_p);
}

}  // extern "C"
