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

// Moves each item of a[0..n) into the bucket of its byte `byte` in place,
// the buckets in byte order with count[d] items each (American flag sort).
template <size_t W>
void DistributeByByte(Item<W>* a, const size_t (&count)[256], int byte) {
  size_t next[256], end[256];
  size_t at = 0;
  for (int d = 0; d < 256; ++d) {
    next[d] = at;
    at += count[d];
    end[d] = at;
  }
  for (int d = 0; d < 256; ++d) {
    while (next[d] < end[d]) {
      Item<W> v = a[next[d]];
      unsigned vd = ItemByte(v, byte);
      while (vd != static_cast<unsigned>(d)) {
        std::swap(v, a[next[vd]++]);
        vd = ItemByte(v, byte);
      }
      a[next[d]++] = v;
    }
  }
}

// Sorts items by key order: an in-place most-significant-byte radix sort
// over the bytes sb.at[k..], small buckets by comparison. Gives exactly
// std::sort's order (the items are distinct: record numbers).
template <size_t W>
void SortItems(Item<W>* a, size_t n, int k, const SortBytes& sb) {
  while (n > kSmallBucket && k < sb.size()) {
    const int byte = sb.at[k];
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[ItemByte(a[i], byte)];
    if (count[ItemByte(a[0], byte)] == n) {  // one bucket: on to the next byte
      ++k;
      continue;
    }
    DistributeByByte(a, count, byte);
    size_t from = 0;
    for (int d = 0; d < 256; ++d) {
      if (count[d] > 1) SortItems(a + from, count[d], k + 1, sb);
      from += count[d];
    }
    return;
  }
  SortByComparison(a, n);
}

// The same order through a second array of n items: each pass reads the
// items in order and deals them out to their buckets in the other array
// (no chains of swaps over the whole array), the arrays taking turns.
// Sorts src[0..n) from byte sb.at[k] on; the result ends in dst when
// to_dst, else in src; the other array's n items are overwritten.
template <size_t W>
void SortItemsThrough(Item<W>* src, Item<W>* dst, size_t n, int k, const SortBytes& sb,
                      bool to_dst) {
  size_t count[256];
  for (;;) {
    if (n <= kSmallBucket || k >= sb.size()) {
      SortByComparison(src, n);
      if (to_dst) std::copy(src, src + n, dst);
      return;
    }
    std::fill(std::begin(count), std::end(count), size_t{0});
    const int byte = sb.at[k];
    for (size_t i = 0; i < n; ++i) ++count[ItemByte(src[i], byte)];
    if (count[ItemByte(src[0], byte)] != n) break;
    ++k;  // one bucket: on to the next byte
  }
  const int byte = sb.at[k];
  size_t next[256];
  size_t at = 0;
  for (int d = 0; d < 256; ++d) {
    next[d] = at;
    at += count[d];
  }
  for (size_t i = 0; i < n; ++i) dst[next[ItemByte(src[i], byte)]++] = src[i];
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

// One radix pass over a[0..n) at the first byte from sb.at[k] on where the
// items differ; appends the buckets of more than one item to *out. False,
// doing nothing, when the items agree in every byte left.
template <size_t W>
bool RadixPass(Item<W>* a, size_t n, int k, const SortBytes& sb, size_t base,
               std::vector<SortTask>* out) {
  size_t count[256];
  for (;;) {
    if (k >= sb.size()) return false;
    std::fill(std::begin(count), std::end(count), size_t{0});
    for (size_t i = 0; i < n; ++i) ++count[ItemByte(a[i], sb.at[k])];
    if (count[ItemByte(a[0], sb.at[k])] != n) break;
    ++k;
  }
  DistributeByByte(a, count, sb.at[k]);
  size_t from = 0;
  for (int d = 0; d < 256; ++d) {
    if (count[d] > 1) out->push_back(SortTask{base + from, count[d], k + 1});
    from += count[d];
  }
  return true;
}

// One pass dealing src[0..n) out to dst[0..n) by the first byte from
// sb.at[k] on where the items differ, shared out over `threads` threads
// (each counts and then deals its own part of src). Returns the index of
// that byte in sb, with count[] its buckets; sb.size() (nothing dealt)
// when the items agree in every byte left.
template <size_t W>
int DealPass(const Item<W>* src, Item<W>* dst, size_t n, int k, const SortBytes& sb, int threads,
             size_t (&count)[256]) {
  std::vector<std::array<size_t, 256>> part(threads);
  auto begin = [&](int i) { return n * size_t(i) / size_t(threads); };
  for (; k < sb.size(); ++k) {
    const int byte = sb.at[k];
    auto count_part = [&](int i) {
      std::array<size_t, 256>& c = part[i];
      c.fill(0);
      for (size_t j = begin(i), e = begin(i + 1); j < e; ++j) ++c[ItemByte(src[j], byte)];
    };
    if (threads > 1) {
      platform::OnThreads(threads, count_part);
    } else {
      count_part(0);
    }
    for (int d = 0; d < 256; ++d) {
      count[d] = 0;
      for (int i = 0; i < threads; ++i) count[d] += part[i][d];
    }
    if (count[ItemByte(src[0], byte)] != n) break;
  }
  if (k >= sb.size()) return k;
  const int byte = sb.at[k];
  // part[i][d] becomes where thread i's first item of bucket d goes.
  size_t at = 0;
  for (int d = 0; d < 256; ++d) {
    for (int i = 0; i < threads; ++i) {
      const size_t c = part[i][d];
      part[i][d] = at;
      at += c;
    }
  }
  auto deal_part = [&](int i) {
    std::array<size_t, 256>& next = part[i];
    for (size_t j = begin(i), e = begin(i + 1); j < e; ++j)
      dst[next[ItemByte(src[j], byte)]++] = src[j];
  };
  if (threads > 1) {
    platform::OnThreads(threads, deal_part);
  } else {
    deal_part(0);
  }
  return k;
}

// The items counted by their first two bytes (65,536 buckets), as they
// were made: the first pass of a large sort needs no counting pass.
using TopCounts = std::vector<uint32_t>;
inline constexpr size_t kTopBuckets = size_t{1} << 16;

inline size_t TopOf(const uint64_t* w) { return static_cast<size_t>(w[0] >> 48); }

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

// Deals src[0..n) out to dst by the first two bytes (start: TopStarts).
template <size_t W>
void DealByTop(const Item<W>* src, Item<W>* dst, size_t n, std::vector<size_t> start) {
  for (size_t i = 0; i < n; ++i) dst[start[TopOf(src[i].w.data())]++] = src[i];
}

// Moves a[0..n) into the buckets of its first two bytes in place (start:
// TopStarts), as DistributeByByte does for one byte.
template <size_t W>
void DistributeByTop(Item<W>* a, const std::vector<size_t>& start) {
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (size_t d = 0; d < kTopBuckets; ++d) {
    const size_t end = start[d + 1];
    while (next[d] < end) {
      Item<W> v = a[next[d]];
      size_t vd = TopOf(v.w.data());
      while (vd != d) {
        std::swap(v, a[next[vd]++]);
        vd = TopOf(v.w.data());
      }
      a[next[d]++] = v;
    }
  }
}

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
  std::vector<SortTask> tasks{SortTask{0, n, 0}};
  std::vector<SortTask> ready;
  // Where each stretch lies, and the other array for it.
  LargeArray<Item<W>> whole;
  auto in = [&](const SortTask& t) { return (t.in_room ? whole.get() : a) + t.from; };
  auto other = [&](const SortTask& t) { return (t.in_room ? a : whole.get()) + t.from; };
  // A first pass by the first two bytes where they were counted as the
  // items were made (the passes shared out over threads count for
  // themselves).
  std::vector<size_t> start;
  const bool by_top =
      top != nullptr && n >= kWorthTop && TopStarts(*top, &start) && start[kTopBuckets] == n;
  auto top_tasks = [&](bool in_room) {
    tasks.clear();
    const int k = AfterTop(sb);
    for (size_t d = 0; d < kTopBuckets; ++d) {
      const size_t from = start[d], c = start[d + 1] - start[d];
      if (c == 1 && in_room) {
        a[from] = whole[from];
      } else if (c > 1) {
        tasks.push_back(SortTask{from, c, k, in_room});
      }
    }
  };
  if (room_items >= n && n > kSmallBucket) {
    whole = LargeArray<Item<W>>(n);
    if (by_top && threads <= 1) {
      DealByTop(a, whole.get(), n, start);
      top_tasks(true);
    }
    while (!tasks.empty()) {
      const SortTask t = tasks.back();
      tasks.pop_back();
      if (t.n <= piece) {
        ready.push_back(t);
        continue;
      }
      size_t count[256];
      const int k =
          DealPass(in(t), other(t), t.n, t.k, sb, t.n >= kWorthSharedPass ? threads : 1, count);
      if (k >= sb.size()) {
        ready.push_back(t);
        continue;
      }
      size_t from = 0;
      for (int d = 0; d < 256; ++d) {
        const size_t c = count[d];
        if (c == 1 && !t.in_room) {
          a[t.from + from] = whole[t.from + from];
        } else if (c > 1) {
          tasks.push_back(SortTask{t.from + from, c, k + 1, !t.in_room});
        }
        from += c;
      }
    }
  } else {
    const bool through = room_items / size_t(threads) >= std::min(piece, kWorthRoom);
    if (through) piece = std::min(piece, room_items / size_t(threads));
    if (!through && threads <= 1 && !by_top) {
      SortItems(a, n, 0, sb);
      return;
    }
    if (by_top) {
      DistributeByTop(a, start);
      top_tasks(false);
    }
    while (!tasks.empty()) {
      const SortTask t = tasks.back();
      tasks.pop_back();
      if (t.n <= piece || !RadixPass(a + t.from, t.n, t.k, sb, t.from, &tasks)) {
        if (t.n > 1) ready.push_back(t);
      }
    }
    std::sort(ready.begin(), ready.end(),
              [](const SortTask& x, const SortTask& y) { return x.n > y.n; });
    // Each thread's second array, made here so that a refusal of memory
    // is met on the calling thread.
    size_t room_size = 0;
    for (const SortTask& t : ready)
      if (t.n <= piece) room_size = std::max(room_size, t.n);
    if (through && room_size > kSmallBucket) {
      // Placed one after the other in one array: thread i's at i * room_size.
      whole = LargeArray<Item<W>>(room_size * size_t(threads));
    }
    std::atomic<size_t> next{0};
    platform::OnThreads(threads, [&](int id) {
      for (size_t i = next++; i < ready.size(); i = next++) {
        const SortTask& t = ready[i];
        if (!whole || t.n > room_size || t.n <= kSmallBucket) {
          SortItems(a + t.from, t.n, t.k, sb);
        } else {
          SortItemsThrough(a + t.from, whole.get() + room_size * size_t(id), t.n, t.k, sb, false);
        }
      }
    });
    return;
  }
  std::sort(ready.begin(), ready.end(),
            [](const SortTask& x, const SortTask& y) { return x.n > y.n; });
  std::atomic<size_t> next{0};
  platform::OnThreads(threads, [&](int) {
    for (size_t i = next++; i < ready.size(); i = next++) {
      const SortTask& t = ready[i];
      SortItemsThrough(in(t), other(t), t.n, t.k, sb, t.in_room);
    }
  });
}

}  // namespace kostep::storage
