// Typed arrays and the circular list.
#include "libpal/basic/arr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <type_traits>
#include <vector>

#include "libpal/basic/cmp.h"
#include "libpal/basic/list.h"

namespace {

// Turns small numbers into distinct pointer values for the arrays; they are compared but never
// dereferenced.
void *P(intptr_t v) { return (void *)v; }

// Every slot from count up to capacity is zero.
template <typename A>
void expect_zero_tail(const A *a) {
  // The loop includes index capacity: storage has one slot more than capacity, so a full array
  // still ends in a zero. decltype of an element access is a reference, hence the remove_reference
  // before making a zero value.
  for (int i = a->count; i <= a->capacity; i++) ASSERT_EQ(a->items[i], std::remove_reference_t<decltype(a->items[0])>{}) << i;
}

TEST(Arr, PushGrowsAndStaysTerminated) {
  arr_ptr_t *a = arr_ptr_new(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 8);
  // After the eighth push count equals capacity and the terminator sits in the extra slot,
  // items[8]. The ninth push doubles the capacity from 8 to 16.
  for (int i = 1; i <= 9; i++) {
    ASSERT_EQ(arr_ptr_push(a, P(i)), 0);
    EXPECT_EQ(a->items[a->count], nullptr);
    expect_zero_tail(a);
  }
  EXPECT_EQ(a->capacity, 16);
  EXPECT_EQ(a->count, 9);
  arr_ptr_free(a);
}

TEST(Arr, DelEraseInsertRemove) {
  arr_ptr_t *a = arr_ptr_new(4);
  EXPECT_EQ(arr_ptr_del(a, -1), 0);  // empty: nothing
  EXPECT_EQ(arr_ptr_erase(a, 0, 3), 0);
  // Insertion accepts positions 0 to count, so 1 is out of range while the array is empty.
  EXPECT_EQ(arr_ptr_insert(a, 1, P(1)), -1);
  for (int i = 1; i <= 5; i++) arr_ptr_push(a, P(i));
  // Valid indexes end at count - 1; -1 is accepted as a name for the last element.
  EXPECT_EQ(arr_ptr_del(a, a->count), -1);
  EXPECT_EQ(arr_ptr_del(a, -1), 0);  // the last one
  EXPECT_EQ(a->count, 4);
  EXPECT_EQ(a->items[3], P(4));
  EXPECT_EQ(arr_ptr_insert(a, 0, P(0)), 0);
  EXPECT_EQ(arr_ptr_insert(a, 5, P(9)), 0);  // at count: appends
  // 0 1 2 3 4 9
  EXPECT_EQ(arr_ptr_remove(a, P(3)), 3);
  // The first removal returned the index where 3 stood. What is left is 0 1 2 4 9, so 9 is now
  // found at index 4.
  EXPECT_EQ(arr_ptr_remove(a, P(3)), -1);
  EXPECT_EQ(arr_ptr_find(a, P(9)), 4);
  void *out = nullptr;
  EXPECT_EQ(arr_ptr_get(a, 4, &out), 0);
  EXPECT_EQ(out, P(9));
  EXPECT_EQ(arr_ptr_get(a, 5, &out), -1);
  // A length of -1 erases up to the end, leaving just the 0 at the front.
  EXPECT_EQ(arr_ptr_erase(a, 1, -1), 0);
  EXPECT_EQ(a->count, 1);
  expect_zero_tail(a);
  arr_ptr_push(a, P(7));
  arr_ptr_push(a, P(8));
  // 0 7 8 becomes 0 8.
  EXPECT_EQ(arr_ptr_erase(a, 1, 1), 0);
  EXPECT_EQ(a->items[1], P(8));
  // Starting at count is an error once the array has elements, though erasing from an empty array
  // above succeeded.
  EXPECT_EQ(arr_ptr_erase(a, 2, 1), -1);
  arr_ptr_clear(a);
  EXPECT_EQ(a->count, 0);
  expect_zero_tail(a);
  arr_ptr_free(a);
}

TEST(Arr, EraseFromOneOfFive) {
  arr_int_t *a = arr_int_new(0);
  for (int i = 0; i < 5; i++) arr_int_push(a, i + 10);
  EXPECT_EQ(arr_int_erase(a, 1, -1), 0);
  EXPECT_EQ(a->count, 1);
  // Slots 1 to 4 held 11 to 14 and must be cleared, not just cut off by count; slot 5 is the
  // terminator.
  for (int i = 1; i <= 5; i++) EXPECT_EQ(a->items[i], 0);
  arr_int_free(a);
}

TEST(Arr, UniqueReverseCount) {
  arr_int_t *a = arr_int_new(0);
  // The duplicates lie side by side, so this shows nothing about equal values that are apart.
  // arr_int_unique returns a status of 0, not the new count.
  for (int v : {1, 1, 2, 3, 3}) arr_int_push(a, v);
  EXPECT_EQ(arr_int_count(a, 3), 2);
  EXPECT_EQ(arr_int_unique(a), 0);
  ASSERT_EQ(a->count, 3);
  EXPECT_EQ(std::vector<int>(a->items, a->items + 3), (std::vector<int>{1, 2, 3}));
  expect_zero_tail(a);
  arr_int_reverse(a);
  EXPECT_EQ(std::vector<int>(a->items, a->items + 3), (std::vector<int>{3, 2, 1}));
  arr_int_clear(a);
  arr_int_push(a, 1);
  arr_int_push(a, 2);
  arr_int_unique(a);
  EXPECT_EQ(a->count, 2);
  arr_int_free(a);
}

// Runs one body over any array type, with std::sort on a copy as the reference. The functions
// arrive as plain pointers, so callers must name A and T explicitly: a lambda for gen converts to
// a pointer, but types can't be deduced from it.
template <typename A, typename T>
void sort_search_oracle(A *(*mk)(int), int (*push)(A *, T), void (*sort)(A *, int), int (*is_sorted)(const A *),
                        int (*bsearch)(const A *, T), void (*fr)(A *), T (*gen)(std::mt19937 &)) {
  std::mt19937 rng(3);
  A *a = mk(0);
  std::vector<T> want;
  for (int i = 0; i < 500; i++) {
    T v = gen(rng);
    push(a, v);
    want.push_back(v);
  }
  // The flag 1 sorts downwards and 0 upwards; is_sorted reports these as 3 and 2.
  sort(a, 1);
  std::sort(want.begin(), want.end(), [](T x, T y) { return x > y; });
  ASSERT_TRUE(std::equal(want.begin(), want.end(), a->items));
  EXPECT_EQ(is_sorted(a), 3);
  sort(a, 0);
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(std::equal(want.begin(), want.end(), a->items));
  EXPECT_EQ(is_sorted(a), 2);
  for (int i = 0; i < 500; i += 17) {
    // Random values can repeat, and 500 signed chars must, so any matching index is right: compare
    // the value found there, not the index with i.
    int at = bsearch(a, want[i]);
    ASSERT_GE(at, 0);
    EXPECT_EQ(a->items[at], want[i]);
  }
  fr(a);
}

TEST(Arr, SortAndSearchEveryInstance) {
  sort_search_oracle<arr_char_t, signed char>(arr_char_new, arr_char_push, arr_char_sort, arr_char_is_sorted,
                                              arr_char_bsearch, arr_char_free,
                                              [](std::mt19937 &r) { return (signed char)r(); });
  sort_search_oracle<arr_int_t, int>(arr_int_new, arr_int_push, arr_int_sort, arr_int_is_sorted, arr_int_bsearch,
                                     arr_int_free, [](std::mt19937 &r) { return (int)r(); });
  sort_search_oracle<arr_u16_t, uint16_t>(arr_u16_new, arr_u16_push, arr_u16_sort, arr_u16_is_sorted,
                                          arr_u16_bsearch, arr_u16_free,
                                          [](std::mt19937 &r) { return (uint16_t)r(); });
  sort_search_oracle<arr_u32_t, uint32_t>(arr_u32_new, arr_u32_push, arr_u32_sort, arr_u32_is_sorted,
                                          arr_u32_bsearch, arr_u32_free, [](std::mt19937 &r) { return (uint32_t)r(); });
  // The two draws may be evaluated in either order, which does no harm because the same v goes to
  // both the array and the reference.
  sort_search_oracle<arr_u64_t, uint64_t>(
      arr_u64_new, arr_u64_push, arr_u64_sort, arr_u64_is_sorted, arr_u64_bsearch, arr_u64_free,
      [](std::mt19937 &r) { return ((uint64_t)r() << 32) | r(); });
  sort_search_oracle<arr_ptr_t, void *>(arr_ptr_new, arr_ptr_push, arr_ptr_sort, arr_ptr_is_sorted,
                                        arr_ptr_bsearch, arr_ptr_free,
                                        [](std::mt19937 &r) { return (void *)(((uintptr_t)r() << 32) | r()); });
}

TEST(Arr, SortByAndFindInt) {
  const char *w[] = {"c", "a", "b"};
  arr_ptr_t *a = arr_ptr_new(0);
  for (auto s : w) arr_ptr_push(a, (void *)s);
  // The comparator orders by the text pointed to, whereas arr_ptr_sort orders by address.
  arr_ptr_sort_by(a, cmp_str_p);
  EXPECT_STREQ((char *)a->items[0], "a");
  EXPECT_STREQ((char *)a->items[2], "c");
  arr_ptr_free(a);
  int v[] = {4, 8, 15};
  EXPECT_EQ(pl_find_int(v, 3, 15), 2);
  EXPECT_EQ(pl_find_int(v, 3, 16), -1);
}

// The link follows v, so a node's address is not its item's address; the list calls need
// offsetof(item, link) to get from one to the other.
struct item {
  int v;
  list_head link;
};

// Follows next links until it is back at the head, which is no item itself. It does not look at
// prev, so a broken back link goes unnoticed here.
std::vector<int> walk(list_head *h) {
  std::vector<int> out;
  for (list_head *n = h->next; n != h; n = n->next)
    out.push_back(static_cast<item *>(list_entry(n, offsetof(item, link)))->v);
  return out;
}

TEST(List, AddUnlinkSpliceAndEntries) {
  list_head h, h2;
  list_init(&h);
  list_init(&h2);
  EXPECT_TRUE(list_empty(&h));
  EXPECT_EQ(list_first_entry(&h, offsetof(item, link)), nullptr);
  EXPECT_EQ(list_pop_entry(&h, offsetof(item, link)), nullptr);
  item it[6];
  for (int i = 0; i < 6; i++) it[i].v = i;
  list_add_tail(&h, &it[1].link);
  list_add_tail(&h, &it[2].link);
  list_add(&h, &it[0].link);
  // The list goes from 1 2 to 0 1 2 with the front insertion, then 3 goes in ahead of 2.
  list_add_before(&it[2].link, &it[3].link);
  EXPECT_EQ(walk(&h), (std::vector<int>{0, 1, 3, 2}));
  list_unlink(&it[3].link);
  list_del_from(&h, &it[1].link);
  EXPECT_EQ(walk(&h), (std::vector<int>{0, 2}));
  list_replace(&it[2].link, &it[5].link);
  EXPECT_EQ(walk(&h), (std::vector<int>{0, 5}));
  // Node 3 was unlinked above, so it is free to join another list; a node can be in one list at a
  // time through the same link.
  list_add_tail(&h2, &it[3].link);
  list_add_tail(&h2, &it[4].link);
  // All of h2 moves behind 5, and h2 is left as a valid empty list that can be filled again.
  list_splice_tail(&h, &h2);
  EXPECT_TRUE(list_empty(&h2));
  EXPECT_EQ(walk(&h), (std::vector<int>{0, 5, 3, 4}));
  // The removed node points to itself, like an empty head.
  list_del_init(&it[3].link);
  EXPECT_EQ(it[3].link.next, &it[3].link);
  list_add_tail(&h2, &it[3].link);
  list_splice_head(&h, &h2);
  EXPECT_EQ(walk(&h), (std::vector<int>{3, 0, 5, 4}));
  EXPECT_EQ(static_cast<item *>(list_last_entry(&h, offsetof(item, link)))->v, 4);
  // The head given as its own position yields null, not the first item, which is 3 at this point.
  EXPECT_EQ(list_next_entry(&h, &h, offsetof(item, link)), nullptr);
  EXPECT_EQ(static_cast<item *>(list_pop_entry(&h, offsetof(item, link)))->v, 3);
  EXPECT_EQ(list_node(&it[0], offsetof(item, link)), &it[0].link);
  EXPECT_EQ(list_check(&h, "t"), &h);
  // A broken back link: found without a label, fatal with one.
  it[5].link.prev = &it[4].link;
  // The ring is now 0 5 4, and the back link of 5 points to 4 instead of 0. Forward links are
  // intact, so the fault shows only when prev is compared.
  EXPECT_EQ(corrupt(&h, nullptr), nullptr);
  EXPECT_EQ(list_check(&h, nullptr), nullptr);
  EXPECT_DEATH(corrupt(&h, "ring"), "ring: prev corrupt in node");
}

TEST(ListDeath, DelFromEmptyIsAHardAssert) {
  list_head h, n;
  list_init(&h);
  // The node is uninitialised, so the assertion has to stop the call before its links are
  // followed. The pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(list_del_from(&h, &n), "!list_empty\\(h\\)");
}

}  // namespace
