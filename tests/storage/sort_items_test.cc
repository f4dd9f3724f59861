// Tests of BUILD's sort against std::sort: the in-place and the two-array
// radix sorts, and the sort on threads with every amount of room, with and
// without the first two bytes counted beforehand, over items whose bytes
// vary in few places, in many, or share long prefixes.
#include "storage/sort_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kostep::storage {
namespace {

// n distinct items (the index in the last word's low bits, as a record
// number would be) whose other bytes come from shape.
enum class Shape { kRandom, kFewValues, kLongPrefix, kTopOnly };

template <size_t W>
std::vector<Item<W>> MakeItems(size_t n, Shape shape, uint64_t seed) {
  std::vector<Item<W>> items(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t w = 0; w < W; ++w) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      uint64_t v = seed;
      switch (shape) {
        case Shape::kRandom:
          break;
        case Shape::kFewValues:  // each byte one of 3 values
          v = (seed >> 7) % 3 * 0x4040404040404040ull;
          break;
        case Shape::kLongPrefix:  // the first words the same but for a byte
          v = w + 1 < W ? 0x3132333435363738ull ^ ((seed >> 60) << 8) : seed;
          break;
        case Shape::kTopOnly:  // only the first two bytes and the number vary
          v = w == 0 ? seed & 0xFFFF000000000000ull : 0x2020202020202020ull;
          break;
      }
      items[i].w[w] = v;
    }
    items[i].w[W - 1] = (items[i].w[W - 1] & ~uint64_t{0xFFFFFFFF}) | i;
  }
  return items;
}

template <size_t W>
SortBytes BytesOf(const std::vector<Item<W>>& items, TopCounts* top) {
  std::array<uint64_t, W> any{}, all;
  all.fill(~uint64_t{0});
  top->assign(kTopBuckets, 0);
  for (const Item<W>& item : items) {
    for (size_t w = 0; w < W; ++w) {
      any[w] |= item.w[w];
      all[w] &= item.w[w];
    }
    ++(*top)[TopOf(item.w.data())];
  }
  return VaryingBytes<W>(any, all, static_cast<int>(W * 8));
}

template <size_t W>
void ExpectEveryFormSortsAsStdSort(size_t n, Shape shape) {
  const std::vector<Item<W>> items = MakeItems<W>(n, shape, n * 7 + W);
  std::vector<Item<W>> want = items;
  std::sort(want.begin(), want.end());
  TopCounts top;
  const SortBytes sb = BytesOf(items, &top);
  const std::string what = "W " + std::to_string(W) + ", n " + std::to_string(n) + ", shape " +
                           std::to_string(static_cast<int>(shape));
  auto same = [&](const std::vector<Item<W>>& got) {
    for (size_t i = 0; i < n; ++i)
      if (got[i].w != want[i].w) return false;
    return true;
  };
  {
    std::vector<Item<W>> a = items;
    SortItems(a.data(), n, 0, sb);
    EXPECT_TRUE(same(a)) << what << ", in place";
  }
  for (bool to_dst : {false, true}) {
    std::vector<Item<W>> a = items, b(n);
    SortItemsThrough(a.data(), b.data(), n, 0, sb, to_dst);
    EXPECT_TRUE(same(to_dst ? b : a)) << what << ", through a second array, to_dst " << to_dst;
  }
  for (int threads : {1, 3}) {
    for (size_t room : {size_t{0}, size_t{5000}, n / 3, n}) {
      for (const TopCounts* counted :
           {static_cast<const TopCounts*>(nullptr), &std::as_const(top)}) {
        std::vector<Item<W>> a = items;
        SortItemsOnThreads(a.data(), n, sb, threads, room, counted);
        EXPECT_TRUE(same(a)) << what << ", threads " << threads << ", room " << room
                             << (counted ? ", top counted" : "");
      }
    }
  }
}

TEST(SortItemsTest, SmallSortsGiveStdSortsOrder) {
  for (Shape shape : {Shape::kRandom, Shape::kFewValues, Shape::kLongPrefix, Shape::kTopOnly}) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{31}, size_t{33}, size_t{1000}, size_t{70000}}) {
      ExpectEveryFormSortsAsStdSort<1>(n, shape);
      ExpectEveryFormSortsAsStdSort<3>(n, shape);
    }
  }
}

// Large enough for the passes shared out over threads and the first pass by
// the first two bytes.
TEST(SortItemsTest, LargeSortsGiveStdSortsOrder) {
  for (Shape shape : {Shape::kRandom, Shape::kTopOnly})
    ExpectEveryFormSortsAsStdSort<2>(270000, shape);
}

}  // namespace
}  // namespace kostep::storage
