// The sort of a BUILD: items (key value, record number) held as big-endian
// words, so that comparing the words in order gives key order, sorted by a
// most-significant-byte radix sort in place or through a second array, on
// one thread or several; every form gives std::sort's order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/large_memory.h"
#include "platform/threads.h"

namespace kostep::storage {

// An item: key value then record number, big-endian, zero padded to W
// words, so that comparing the words in order gives key order.
template <size_t W>
struct Item {
  std::array<uint64_t, W> w;
  bool operator<(const Item& o) const {
    for (size_t i = 0; i + 1 < W; ++i) {
      if (w[i] != o.w[i]) return w[i] < o.w[i];
    }
    return w[W - 1] < o.w[W - 1];
  }
  bool operator>(const Item& o) const { return o < *this; }
};

// An array of n items, not initialised, from AllocateLarge.
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(size_t n)
      : p_(static_cast<T*>(platform::AllocateLarge(n * sizeof(T)))), n_(n) {}
  ~LargeArray() { platform::FreeLarge(p_, n_ * sizeof(T)); }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  LargeArray& operator=(LargeArray&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

// Byte b (from 0) of an item's big-endian words.
template <size_t W>
inline unsigned ItemByte(const Item<W>& item, int b) {
  return static_cast<unsigned>(item.w[b >> 3] >> (56 - 8 * (b & 7))) & 0xFF;
}

// The item bytes a sort looks at, in order: those that are not the same
// in every item (the others never split a bucket, so no pass is spent on
// them).
struct SortBytes {
  std::vector<int> at;
  int size() const { return static_cast<int>(at.size()); }
};

// The bytes of items whose words, OR-ed together and AND-ed together over
// all items, are any and all: a byte that is the same in every item has
// equal bytes in both.
template <size_t W>
SortBytes VaryingBytes(const std::array<uint64_t, W>& any, const std::array<uint64_t, W>& all,
                       int bytes) {
  SortBytes sb;
  for (int b = 0; b < bytes; ++b) {
    const int shift = 56 - 8 * (b & 7);
    if (((any[b >> 3] ^ all[b >> 3]) >> shift & 0xFF) != 0) sb.at.push_back(b);
  }
  return sb;
}

// Below this many items a bucket is sorted by comparison.
inline constexpr size_t kSmallBucket = 32;

// Sorts a[0..n): by insertion for a small bucket (the items of a bucket
// agree in their first bytes, so most comparisons end in the first word
// that differs), else by std::sort.
template <size_t W>
void SortByComparison(Item<W>* a, size_t n) {
  if (n > kSmallBucket) {
    std::sort(a, a + n);
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    const Item<W> v = a[i];
    size_t j = i;
    for (; j > 0 && v < a[j - 1]; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

// The items counted by their first two bytes (65,536 buckets), as they
// were made: the first pass of a large sort needs no counting pass.
using TopCounts = std::vector<uint32_t>;
inline constexpr size_t kTopBuckets = size_t{1} << 16;

inline size_t TopOf(const uint64_t* w) { return static_cast<size_t>(w[0] >> 48); }

// What a radix pass buckets the items by: one byte, or (the first pass of a
// large sort) the first two.
template <size_t W>
struct ByByte {
  static constexpr size_t kBuckets = 256;
  int byte;
  size_t operator()(const Item<W>& v) const { return ItemByte(v, byte); }
};
template <size_t W>
struct ByTop {
  static constexpr size_t kBuckets = kTopBuckets;
  size_t operator()(const Item<W>& v) const { return TopOf(v.w.data()); }
};

// The radix pass itself, its two ways of moving the items into their
// buckets, bucket d filling next[d] .. end[d] (next[d] moves on as items go
// in). In place, by cycles of swaps (American flag sort):
template <size_t W, typename Bucket>
void MoveToBuckets(Item<W>* a, size_t* next, const size_t* end, Bucket bucket) {
  for (size_t d = 0; d < Bucket::kBuckets; ++d) {
    while (next[d] < end[d]) {
      Item<W> v = a[next[d]];
      size_t vd = bucket(v);
      while (vd != d) {
        std::swap(v, a[next[vd]++]);
        vd = bucket(v);
      }
      a[next[d]++] = v;
    }
  }
}
// Or dealt out from src[0..n) to a second array in one read of the items
// (no chains of swaps over the whole array):
template <size_t W, typename Bucket>
void DealToBuckets(const Item<W>* src, size_t n, Item<W>* dst, size_t* next, Bucket bucket) {
  for (size_t i = 0; i < n; ++i) dst[next[bucket(src[i])]++] = src[i];
}

// Where each of 256 buckets of count[] items begins and ends.
inline void BucketBounds(const size_t (&count)[256], size_t (&next)[256], size_t (&end)[256]) {
  size_t at = 0;
  for (int d = 0; d < 256; ++d) {
    next[d] = at;
    at += count[d];
    end[d] = at;
  }
}

// Counts a[0..n) by the first byte from sb.at[k] on that splits them (a
// byte that puts every item in one bucket is passed over). Returns that
// byte's index in sb with count[] its buckets; sb.size() when no byte left
// splits them.
template <size_t W>
int CountSplittingByte(const Item<W>* a, size_t n, int k, const SortBytes& sb,
                       size_t (&count)[256]) {
  for (; k < sb.size(); ++k) {
    std::fill(std::begin(count), std::end(count), size_t{0});
    const int byte = sb.at[k];
    for (size_t i = 0; i < n; ++i) ++count[ItemByte(a[i], byte)];
    if (count[ItemByte(a[0], byte)] != n) break;
  }
  return k;
}

// One radix pass over a[0..n) in place at the first byte from sb.at[k] on
// that splits the items. Returns that byte's index in sb with count[] its
// buckets; sb.size() (nothing moved) when none splits them.
template <size_t W>
int RadixPass(Item<W>* a, size_t n, int k, const SortBytes& sb, size_t (&count)[256]) {
  k = CountSplittingByte(a, n, k, sb, count);
  if (k >= sb.size()) return k;
  size_t next[256], end[256];
  BucketBounds(count, next, end);
  MoveToBuckets(a, next, end, ByByte<W>{sb.at[k]});
  return k;
}

// The same pass dealing src[0..n) out to dst[0..n), shared out over
// `threads` threads (each counts and then deals its own part of src).
template <size_t W>
int DealPass(const Item<W>* src, Item<W>* dst, size_t n, int k, const SortBytes& sb, int threads,
             size_t (&count)[256]) {
  if (threads <= 1) {
    k = CountSplittingByte(src, n, k, sb, count);
    if (k >= sb.size()) return k;
    size_t next[256], end[256];
    BucketBounds(count, next, end);
    DealToBuckets(src, n, dst, next, ByByte<W>{sb.at[k]});
    return k;
  }
  std::vector<std::array<size_t, 256>> part(threads);
  auto begin = [&](int i) { return n * size_t(i) / size_t(threads); };
  for (; k < sb.size(); ++k) {
    const int byte = sb.at[k];
    platform::OnThreads(threads, [&](int i) {
      std::array<size_t, 256>& c = part[i];
      c.fill(0);
      for (size_t j = begin(i), e = begin(i + 1); j < e; ++j) ++c[ItemByte(src[j], byte)];
    });
    for (int d = 0; d < 256; ++d) {
      count[d] = 0;
      for (int i = 0; i < threads; ++i) count[d] += part[i][d];
    }
    if (count[ItemByte(src[0], byte)] != n) break;
  }
  if (k >= sb.size()) return k;
  // part[i][d] becomes where thread i's first item of bucket d goes.
  size_t at = 0;
  for (int d = 0; d < 256; ++d) {
    for (int i = 0; i < threads; ++i) {
      const size_t c = part[i][d];
      part[i][d] = at;
      at += c;
    }
  }
  platform::OnThreads(threads, [&](int i) {
    DealToBuckets(src + begin(i), begin(i + 1) - begin(i), dst, part[i].data(),
                  ByByte<W>{sb.at[k]});
  });
  return k;
}

// Sorts a[0..n) in key order from byte sb.at[k] on, in place: radix passes
// down to small buckets, which are sorted by comparison. Gives exactly
// std::sort's order (the items are distinct: record numbers).
template <size_t W>
void SortItems(Item<W>* a, size_t n, int k, const SortBytes& sb) {
  size_t count[256];
  if (n <= kSmallBucket || (k = RadixPass(a, n, k, sb, count)) >= sb.size()) {
    SortByComparison(a, n);
    return;
  }
  size_t from = 0;
  for (int d = 0; d < 256; ++d) {
    if (count[d] > 1) SortItems(a + from, count[d], k + 1, sb);
    from += count[d];
  }
}

// The same order through a second array of n items, the arrays taking
// turns: sorts src[0..n) from byte sb.at[k] on; the result ends in dst
// when to_dst, else in src; the other array's n items are overwritten.
template <size_t W>
void SortItemsThrough(Item<W>* src, Item<W>* dst, size_t n, int k, const SortBytes& sb,
                      bool to_dst) {
  size_t count[256];
  if (n <= kSmallBucket || (k = DealPass(src, dst, n, k, sb, 1, count)) >= sb.size()) {
    SortByComparison(src, n);
    if (to_dst) std::copy(src, src + n, dst);
    return;
  }
  size_t from = 0;
  for (int d = 0; d < 256; ++d) {
    const size_t c = count[d];
    if (c == 1) {
      if (!to_dst) src[from] = dst[from];
    } else if (c > 1) {
      SortItemsThrough(dst + from, src + from, c, k + 1, sb, !to_dst);
    }
    from += c;
  }
}

// A stretch of items still to be sorted from byte sb.at[k] on, lying in
// the items' array or (in_room) in the same place of the second array.
struct SortTask {
  size_t from;
  size_t n;
  int k;
  bool in_room = false;
};

// Where each bucket of top begins, and whether the items fall in more than
// one bucket.
inline bool TopStarts(const TopCounts& top, std::vector<size_t>* start) {
  start->resize(kTopBuckets + 1);
  size_t at = 0;
  size_t used = 0;
  for (size_t d = 0; d < kTopBuckets; ++d) {
    (*start)[d] = at;
    at += top[d];
    used += top[d] != 0;
  }
  (*start)[kTopBuckets] = at;
  return used > 1;
}

// The index in sb of the first byte after the first two.
inline int AfterTop(const SortBytes& sb) {
  int k = 0;
  while (k < sb.size() && sb.at[k] < 2) ++k;
  return k;
}

// The buckets of a pass over the stretch from base into tasks sorted from
// byte sb.at[k] on; count_of(d) items each. When they lie in the second
// array (in_room), a bucket of one item is put back into a at once.
template <size_t W, typename CountOf>
void PushBuckets(size_t base, size_t buckets, CountOf count_of, int k, bool in_room, Item<W>* a,
                 const Item<W>* whole, std::vector<SortTask>* tasks) {
  size_t from = base;
  for (size_t d = 0; d < buckets; ++d) {
    const size_t c = count_of(d);
    if (c == 1 && in_room) {
      a[from] = whole[from];
    } else if (c > 1) {
      tasks->push_back(SortTask{from, c, k, in_room});
    }
    from += c;
  }
}

// Sorts the ready stretches side by side on `threads` threads, largest
// first; sort(t, id) sorts one on thread id.
template <typename SortOne>
void SortReadyOnThreads(std::vector<SortTask>* ready, int threads, const SortOne& sort) {
  std::sort(ready->begin(), ready->end(),
            [](const SortTask& x, const SortTask& y) { return x.n > y.n; });
  std::atomic<size_t> next{0};
  platform::OnThreads(threads, [&](int id) {
    for (size_t i = next++; i < ready->size(); i = next++) sort((*ready)[i], id);
  });
}

// The state of one SortItemsOnThreads: the stretches still to split
// (tasks), those to sort whole (ready), and the second array.
template <size_t W>
struct ThreadedSort {
  Item<W>* a;
  size_t n;
  const SortBytes& sb;
  int threads;
  size_t piece;  // stretches at most this large are sorted whole
  std::vector<SortTask> tasks;
  std::vector<SortTask> ready;
  LargeArray<Item<W>> whole;

  // Where a stretch lies, and the other array for it.
  Item<W>* in(const SortTask& t) const { return (t.in_room ? whole.get() : a) + t.from; }
  Item<W>* other(const SortTask& t) const { return (t.in_room ? a : whole.get()) + t.from; }

  // The first pass by the first two bytes (start: TopStarts), dealt out to
  // whole or in place.
  void TopPass(const std::vector<size_t>& start, bool dealt) {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    if (dealt) {
      DealToBuckets(a, n, whole.get(), next.data(), ByTop<W>{});
    } else {
      MoveToBuckets(a, next.data(), start.data() + 1, ByTop<W>{});
    }
    tasks.clear();
    PushBuckets(
        0, kTopBuckets, [&](size_t d) { return start[d + 1] - start[d]; }, AfterTop(sb), dealt, a,
        whole.get(), &tasks);
  }

  // Splits the tasks larger than a piece, by passes that deal them out to
  // the other array (shared out over the threads from shared_pass items
  // on), or in place.
  void Split(bool dealt, size_t shared_pass) {
    while (!tasks.empty()) {
      const SortTask t = tasks.back();
      tasks.pop_back();
      size_t count[256];
      int k = sb.size();
      if (t.n > piece) {
        k = dealt ? DealPass(in(t), other(t), t.n, t.k, sb, t.n >= shared_pass ? threads : 1, count)
                  : RadixPass(a + t.from, t.n, t.k, sb, count);
      }
      if (k >= sb.size()) {
        if (dealt || t.n > 1) ready.push_back(t);
        continue;
      }
      PushBuckets(
          t.from, 256, [&](size_t d) { return count[d]; }, k + 1, dealt && !t.in_room, a,
          whole.get(), &tasks);
    }
  }
};

// Sorts a[0..n) in key order, on up to `threads` threads, with room for
// up to room_items more items in memory. With room for all n, every pass
// deals the items out to the other of two arrays: stretches larger than a
// fair share of the threads' work are split first (the large passes
// themselves shared out), then the pieces are sorted side by side
// (SortItemsThrough), largest first. With less room, stretches larger than
// the room are first split in place by radix passes on the calling thread.
// The same order whatever the threads and room.
template <size_t W>
void SortItemsOnThreads(Item<W>* a, size_t n, const SortBytes& sb, int threads, size_t room_items,
                        const TopCounts* top = nullptr) {
  constexpr size_t kWorthThreads = size_t{1} << 16;
  constexpr size_t kWorthRoom = size_t{1} << 12;
  constexpr size_t kWorthSharedPass = size_t{1} << 18;
  constexpr size_t kWorthTop = size_t{1} << 18;
  if (n < kWorthThreads) threads = 1;
  size_t piece = n;
  if (threads > 1) piece = std::max<size_t>(kWorthThreads / 4, n / (size_t(threads) * 8));
  ThreadedSort<W> s{a, n, sb, threads, piece, {SortTask{0, n, 0}}, {}, {}};
  // A first pass by the first two bytes where they were counted as the
  // items were made (the passes shared out over threads count for
  // themselves).
  std::vector<size_t> start;
  const bool by_top =
      top != nullptr && n >= kWorthTop && TopStarts(*top, &start) && start[kTopBuckets] == n;
  if (room_items >= n && n > kSmallBucket) {
    s.whole = LargeArray<Item<W>>(n);
    if (by_top && threads <= 1) s.TopPass(start, true);
    s.Split(true, kWorthSharedPass);
    SortReadyOnThreads(&s.ready, threads, [&](const SortTask& t, int) {
      SortItemsThrough(s.in(t), s.other(t), t.n, t.k, sb, t.in_room);
    });
    return;
  }
  const bool through = room_items / size_t(threads) >= std::min(piece, kWorthRoom);
  if (through) s.piece = std::min(piece, room_items / size_t(threads));
  if (!through && threads <= 1 && !by_top) {
    SortItems(a, n, 0, sb);
    return;
  }
  if (by_top) s.TopPass(start, false);
  s.Split(false, kWorthSharedPass);
  // Each thread's second array, made here so that a refusal of memory
  // is met on the calling thread.
  size_t room_size = 0;
  for (const SortTask& t : s.ready)
    if (t.n <= s.piece) room_size = std::max(room_size, t.n);
  if (through && room_size > kSmallBucket) {
    // Placed one after the other in one array: thread i's at i * room_size.
    s.whole = LargeArray<Item<W>>(room_size * size_t(threads));
  }
  SortReadyOnThreads(&s.ready, threads, [&](const SortTask& t, int id) {
    if (!s.whole || t.n > room_size || t.n <= kSmallBucket) {
      SortItems(a + t.from, t.n, t.k, sb);
    } else {
      SortItemsThrough(a + t.from, s.whole.get() + room_size * size_t(id), t.n, t.k, sb, false);
    }
  });
}

}  // namespace kostep::storage
