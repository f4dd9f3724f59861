// Rebuilding one key file: items (key value, record number) packed as
// big-endian words so that comparing words gives key order, sorted in
// memory or in spilled runs, then laid out densely in one pass.
#include "storage/rebuild.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <queue>
#include <thread>
#include <vector>

#include "platform/large_memory.h"
#include "platform/threads.h"
#include "storage/bytes.h"
#include "storage/format.h"

namespace kostep::storage {

namespace {

constexpr const char* kBuildContext = "ERROR IN BUILD";
constexpr size_t kWriteChunk = 1u << 20;
// The new key file is written under the key file's name with this suffix
// and renamed when complete.
constexpr const char* kNewSuffix = ".new";

[[noreturn]] void Refused(int error, const std::string& path) {
  int e = error != 0 ? error : EIO;
  throw FatalError(ErrorCodeFromErrno(e), kBuildContext, path, e);
}

void WriteAll(platform::File& file, uint64_t offset, const uint8_t* data, size_t n,
              const std::string& path) {
  platform::IoResult r = file.WriteAt(offset, data, n);
  if (r.error != 0 || r.bytes != n) Refused(r.error, path);
}

// Writes the dense tree as the sorted items arrive: one node under
// construction per level, built in place in the level's output buffer; a
// node is closed when it is full (or at the end), and its entry goes to
// the level above. Node numbers, links and parents follow from the level
// sizes by arithmetic, so every node is written exactly once. Each level's
// nodes are contiguous in the file and are written in large chunks.
class LayoutWriter {
 public:
  LayoutWriter(platform::File& file, const std::string& path, uint64_t n, int key_length,
               int capacity)
      : file_(file),
        path_(path),
        key_length_(key_length),
        entry_size_(key_length + 4),
        capacity_(capacity) {
    uint64_t c = std::max<uint64_t>(1, (n + capacity - 1) / capacity);
    counts_.push_back(c);
    while (c > 1) {
      c = (c + capacity - 1) / capacity;
      counts_.push_back(c);
    }
    const size_t depth = counts_.size();
    base_.assign(depth, 0);
    base_[depth - 1] = 1;
    for (size_t l = depth - 1; l-- > 0;) base_[l] = base_[l + 1] + counts_[l + 1];
    uint64_t total = base_[0] + counts_[0] - 1;
    if (total > UINT32_MAX) throw FatalError(kInsufficientMemory, kBuildContext, path_);
    node_count_ = static_cast<uint32_t>(total);
    levels_.resize(depth);
    for (size_t l = 0; l < depth; ++l) {
      Level& lv = levels_[l];
      lv.chunk_nodes = static_cast<size_t>(
          std::min<uint64_t>(counts_[l], std::max<size_t>(1, kWriteChunk / kKeyBlockSize)));
      lv.out.assign(lv.chunk_nodes * kKeyBlockSize + kSlack, 0);
      lv.node = lv.out.data();
      lv.last_key.resize(key_length);
    }
  }

  void AddLeaf(const uint8_t* key, uint32_t recno) {
    if (first_record_ == 0 && entries_ == 0) first_record_ = recno;
    last_record_ = recno;
    ++entries_;
    Add(0, recno, key);
  }

  // The same for a key value held in `words` big-endian words (zero
  // padded, the record number in the last of them, so at most 11 bytes
  // more than the key): the words are stored whole, running past
  // the entry into room that the next entry, the node's zeroed tail, the
  // next node or the buffer's slack takes back.
  void AddLeafWords(const uint64_t* w, size_t words, uint32_t recno) {
    if (first_record_ == 0 && entries_ == 0) first_record_ = recno;
    last_record_ = recno;
    ++entries_;
    Level& lv = levels_[0];
    if (lv.count == capacity_) CloseNode(0);
    uint8_t* e = lv.node + kKeyNodeHeaderSize + size_t(lv.count) * entry_size_;
    StoreU32(e, recno);
    for (size_t i = 0; i < words; ++i) {
      uint64_t v = w[i];
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      std::memcpy(e + 4 + 8 * i, &v, sizeof v);
    }
    ++lv.count;
  }

  // Room for what AddLeafWords may write past an entry: the record number
  // and the padding of the last word.
  static constexpr size_t kSlack = 16;

  // Writes the partial nodes of every level, flushes them, then writes and
  // flushes block 0: a power loss never leaves a header that names nodes
  // which did not reach the disk.
  void Finish(const KeyHeaderInfo& proto) {
    for (size_t l = 0; l < levels_.size(); ++l) {
      Level& lv = levels_[l];
      if (lv.count > 0 || lv.index < counts_[l]) CloseNode(l);
    }
    for (size_t l = 0; l < levels_.size(); ++l) FlushLevel(l);
    if (int e = file_.Sync(); e != 0) Refused(e, path_);
    KeyHeaderInfo h = proto;
    h.root = 1;
    h.entry_count = static_cast<uint32_t>(entries_);
    h.node_count = node_count_;
    h.last_leaf = node_count_;
    h.last_entry_record = entries_ ? last_record_ : 0;
    h.first_entry_record = entries_ ? first_record_ : 0;
    h.depth = static_cast<uint16_t>(levels_.size());
    std::array<uint8_t, kKeyBlockSize> block{};
    EncodeKeyHeader(h, block.data());
    WriteAll(file_, 0, block.data(), block.size(), path_);
    int e = file_.Sync();
    if (e != 0) Refused(e, path_);
  }

  uint32_t node_count() const { return node_count_; }
  uint16_t depth() const { return static_cast<uint16_t>(levels_.size()); }

 private:
  struct Level {
    uint8_t* node = nullptr;   // the node under construction, in out
    int count = 0;             // its entries
    uint64_t index = 0;        // its index within the level
    std::vector<uint8_t> out;  // closed nodes not yet on disk, then the open one
    size_t chunk_nodes = 1;    // nodes out holds
    size_t held = 0;           // closed nodes in out
    uint64_t out_first = 0;    // level index of the first node in out
    // The key of the node closed last, for its entry above (each level its
    // own: that entry may close the node above first).
    std::vector<uint8_t> last_key;
  };

  void Add(size_t l, uint32_t number, const uint8_t* key) {
    Level& lv = levels_[l];
    if (lv.count == capacity_) CloseNode(l);
    uint8_t* e = lv.node + kKeyNodeHeaderSize + size_t(lv.count) * entry_size_;
    StoreU32(e, number);
    std::memcpy(e + 4, key, key_length_);
    ++lv.count;
  }

  void CloseNode(size_t l) {
    Level& lv = levels_[l];
    if (lv.index >= counts_[l]) throw FatalError(kInvalidKeyFile, kBuildContext, path_);
    const uint32_t id = static_cast<uint32_t>(base_[l] + lv.index);
    uint8_t* node = lv.node;
    node[0] = static_cast<uint8_t>(lv.count);
    StoreU32(node + 1, lv.index + 1 < counts_[l] ? id + 1 : 0);
    StoreU32(node + 5, lv.index > 0 ? id - 1 : 0);
    StoreU32(node + 9, l + 1 < levels_.size()
                           ? static_cast<uint32_t>(base_[l + 1] + lv.index / capacity_)
                           : 0);
    const size_t used = kKeyNodeHeaderSize + size_t(lv.count) * entry_size_;
    std::memset(node + used, 0, kKeyBlockSize - used);
    const bool has_key = lv.count > 0;
    if (has_key) std::memcpy(lv.last_key.data(), node + used - key_length_, key_length_);
    if (lv.held == 0) lv.out_first = lv.index;
    ++lv.held;
    ++lv.index;
    if (lv.held == lv.chunk_nodes) FlushLevel(l);
    lv.node = lv.out.data() + lv.held * kKeyBlockSize;
    lv.count = 0;
    if (l + 1 < levels_.size()) Add(l + 1, id, has_key ? lv.last_key.data() : zero_key());
  }

  // The key of an entry for an empty node: zeros (only an empty file's
  // single leaf is empty, and it has no level above).
  const uint8_t* zero_key() {
    zero_.assign(key_length_, 0);
    return zero_.data();
  }

  void FlushLevel(size_t l) {
    Level& lv = levels_[l];
    if (lv.held == 0) return;
    WriteAll(file_, (base_[l] + lv.out_first) * kKeyBlockSize, lv.out.data(),
             lv.held * kKeyBlockSize, path_);
    lv.held = 0;
    lv.node = lv.out.data();
  }

  platform::File& file_;
  const std::string& path_;
  int key_length_;
  int entry_size_;
  int capacity_;
  std::vector<uint8_t> zero_;
  std::vector<uint64_t> counts_;  // nodes per level, leaves first
  std::vector<uint64_t> base_;    // first node number per level
  std::vector<Level> levels_;
  uint32_t node_count_ = 0;
  uint64_t entries_ = 0;
  uint32_t first_record_ = 0;
  uint32_t last_record_ = 0;
};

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

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
void StoreBE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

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
constexpr size_t kSmallBucket = 32;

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
constexpr size_t kTopBuckets = size_t{1} << 16;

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

std::atomic<int> g_sort_threads{0};

int SortThreads() {
  int n = g_sort_threads.load();
  if (n > 0) return n;
  if (const char* s = std::getenv("KOSTEP_THREADS"); s != nullptr && *s != '\0') {
    n = std::atoi(s);
    if (n > 0) return std::min(n, 64);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(hw, 1, 8));
}

template <size_t W>
class Builder {
 public:
  Builder(DataFile& data, int k, const std::string& key_path, platform::FileSystem& fs,
          DuplicatesReport* report, size_t budget, bool* replaced)
      : data_(data),
        decl_(data.decl()),
        k_(k),
        key_path_(key_path),
        fs_(fs),
        report_(report),
        replaced_(replaced) {
    key_length_ = decl_.KeyLength(k);
    item_bytes_ = key_length_ + 4;
    run_items_ = std::max<size_t>(16, budget / sizeof(Item<W>));
    forbid_duplicates_ = (decl_.keys[k].flags & kKeyDuplicates) == 0;
    emit_bytes_.resize(W * 8);
    prev_key_.resize(key_length_);
  }

  RebuildResult Run() {
    RebuildResult result;
    CollectItems();
    std::unique_ptr<platform::File> out = CreateNewKeyFile();
    const int capacity = static_cast<int>(kKeyNodeSpace / item_bytes_);
    LayoutWriter writer(*out, key_path_, total_, key_length_, capacity);
    writer_ = &writer;
    result.runs = EmitInKeyOrder();
    writer.Finish(HeaderProto(capacity));
    writer_ = nullptr;
    out.reset();
    PutInPlace();
    result.entries = total_;
    result.node_count = writer.node_count();
    result.depth = writer.depth();
    result.duplicates = duplicates_;
    return result;
  }

  // Drops the temporary files after a failure. Returns what could not be
  // removed ("" when nothing was left behind), for the failure's report.
  std::string Abandon() {
    std::string left;
    auto drop = [&](const std::string& path) {
      const int e = fs_.Remove(path);
      if (e != 0 && e != ENOENT)
        left += (left.empty() ? "" : "; ") + BaseName(path) +
                " could not be removed: " + platform::OsErrorText(e);
    };
    if (tmp_made_) {
      tmp_.reset();
      drop(WithExtension(key_path_, ".KTP"));
      tmp_made_ = false;
    }
    if (!new_path_.empty()) {
      drop(new_path_);
      new_path_.clear();
    }
    return left;
  }

 private:
  // Reads every slot once, in file order, and keeps the item (key value,
  // record number) of each live record the key indexes, spilling sorted
  // runs when the budget is full.
  void CollectItems() {
    const KeyDecl& kd = decl_.keys[k_];
    const bool blanks = (kd.flags & kKeyBlanksIndexed) != 0;
    items_.reserve(std::min<size_t>(run_items_, data_.slot_count()));
    ResetSeen();
    TextKeyPlan plan;
    const bool all_text = MakeTextKeyPlan(&plan);
    const size_t reclen = data_.data_size() + kSlotPrefixSize;
    const uint16_t scramble = data_.scramble_key();
    std::vector<uint8_t> record(data_.data_size());
    std::vector<uint8_t> packed(W * 8);
    data_.ScanStored([&](uint32_t first, uint32_t count, const uint8_t* slots) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* slot = slots + static_cast<size_t>(i) * reclen;
        if (slot[0] & kSlotDeleted) continue;
        const uint32_t recno = first + i;
        Item<W> item;
        if (all_text) {
          if (!EncodeTextKey(plan, slot + kSlotPrefixSize, recno, &item) && !blanks) continue;
        } else {
          ScrambleCopy(slot + kSlotPrefixSize, record.data(), record.size(), scramble);
          std::vector<uint8_t> key = EncodeKey(decl_, k_, record);
          if (!blanks && IsBlankKey(decl_, k_, key)) continue;
          std::fill(packed.begin(), packed.end(), 0);
          std::memcpy(packed.data(), key.data(), key_length_);
          packed[key_length_] = static_cast<uint8_t>(recno >> 24);
          packed[key_length_ + 1] = static_cast<uint8_t>(recno >> 16);
          packed[key_length_ + 2] = static_cast<uint8_t>(recno >> 8);
          packed[key_length_ + 3] = static_cast<uint8_t>(recno);
          for (size_t w = 0; w < W; ++w) item.w[w] = LoadBE64(&packed[w * 8]);
        }
        if (items_.size() >= run_items_) SpillRun();
        items_.push_back(item);
        for (size_t w = 0; w < W; ++w) {
          any_[w] |= item.w[w];
          all_[w] &= item.w[w];
        }
        ++top_[TopOf(item.w.data())];
        ++total_;
      }
    });
  }

  // How the words of an item are made from a slot's data as stored, for
  // keys made only of text fields (the usual case): each word's key bytes
  // are gathered from the scrambled data (in one 8-byte load where they lie
  // side by side there), unscrambled by one XOR, upper-cased and checked
  // for blanks a word at a time. Words hold item bytes in memory order
  // (byte j in bits 8j) until they are turned big-endian.
  struct TextKeyPlan {
    struct Word {
      int load = -1;              // data offset of an 8-byte load giving the word; -1: by bytes
      uint64_t key_bytes = 0;     // the word's bytes that belong to the key value
      uint64_t unscramble = 0;    // XORed over the loaded bytes
      std::array<int, 8> from{};  // data offset of each key byte (by bytes)
    };
    std::array<Word, W> words;
    bool upper = false;
    size_t recno_word = 0;  // the big-endian word holding the number's last byte
    int recno_shift = 0;    // its shift there
  };

  // False when the key has a field that is not text or lies past the data.
  bool MakeTextKeyPlan(TextKeyPlan* plan) const {
    const KeyDecl& kd = decl_.keys[k_];
    const size_t data_size = data_.data_size();
    std::vector<int> from;  // data offset of each key byte
    for (int c : kd.components) {
      const FieldDecl& f = decl_.fields.at(c);
      if (f.type != FieldType::kText || f.offset + size_t{f.width} > data_size) return false;
      for (int i = 0; i < f.width; ++i) from.push_back(static_cast<int>(f.offset) + i);
    }
    const uint16_t scramble = data_.scramble_key();
    // The last byte of data of odd length is stored as it is.
    const size_t scrambled = data_size & ~size_t{1};
    for (size_t w = 0; w < W; ++w) {
      typename TextKeyPlan::Word& word = plan->words[w];
      bool side_by_side = true;
      for (size_t j = 0; j < 8; ++j) {
        const size_t p = w * 8 + j;
        if (p >= from.size()) break;
        const int o = from[p];
        word.from[j] = o;
        word.key_bytes |= uint64_t{0xFF} << (8 * j);
        const uint8_t x = static_cast<size_t>(o) >= scrambled
                              ? 0
                              : static_cast<uint8_t>(o % 2 == 0 ? scramble : scramble >> 8);
        word.unscramble |= uint64_t{x} << (8 * j);
        side_by_side = side_by_side && o == from[w * 8] + static_cast<int>(j);
      }
      if (word.key_bytes != 0 && side_by_side && static_cast<size_t>(from[w * 8]) + 8 <= data_size)
        word.load = from[w * 8];
    }
    plan->upper = (kd.flags & kKeyUpperCase) != 0;
    const size_t last = from.size() + 3;  // item byte of the number's low byte
    plan->recno_word = last / 8;
    plan->recno_shift = static_cast<int>(8 * (7 - last % 8));
    return true;
  }

  // The item of the slot data `data` (as stored) and record number recno.
  // False when the key value is blank.
  static bool EncodeTextKey(const TextKeyPlan& plan, const uint8_t* data, uint32_t recno,
                            Item<W>* item) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    uint64_t not_blank = 0;
    for (size_t w = 0; w < W; ++w) {
      const typename TextKeyPlan::Word& word = plan.words[w];
      uint64_t v = 0;
      if (word.key_bytes != 0) {
        if (word.load >= 0) {
          std::memcpy(&v, data + word.load, 8);
          if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        } else {
          for (size_t j = 0; j < 8 && (word.key_bytes >> (8 * j)) != 0; ++j)
            v |= uint64_t{data[word.from[j]]} << (8 * j);
        }
        v = (v ^ word.unscramble) & word.key_bytes;
        // The zero bytes outside the key are left alone.
        if (plan.upper) v = UpperAscii8(v);
        not_blank |= (v ^ (' ' * kOnes)) & word.key_bytes;
      }
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      item->w[w] = v;
    }
    item->w[plan.recno_word] |= uint64_t{recno} << plan.recno_shift;
    if (plan.recno_shift > 32)
      item->w[plan.recno_word - 1] |= uint64_t{recno} >> (64 - plan.recno_shift);
    return not_blank != 0;
  }

  // The items kept since the last spill: their words OR-ed and AND-ed, for
  // the bytes a sort of them looks at, and their counts by the first two
  // bytes.
  void ResetSeen() {
    any_.fill(0);
    all_.fill(~uint64_t{0});
    top_.assign(kTopBuckets, 0);
  }
  void SortKept() {
    const SortBytes sb = VaryingBytes<W>(any_, all_, static_cast<int>(item_bytes_));
    const size_t held = std::max(items_.capacity(), items_.size());
    const size_t room = run_items_ > held ? run_items_ - held : 0;
    SortItemsOnThreads(items_.data(), items_.size(), sb, SortThreads(), room, &top_);
    ResetSeen();
  }

  // The new key file is written beside the old one (or beside none) and
  // takes its name only when it is complete and on disk (PutInPlace), so a
  // stop at any point leaves either the old key file or no key file, which
  // the next start rebuilds, never a half-written one.
  std::unique_ptr<platform::File> CreateNewKeyFile() {
    int error = 0;
    new_path_ = key_path_ + kNewSuffix;
    std::unique_ptr<platform::File> out = fs_.Create(new_path_, true, &error);
    if (!out) Refused(error, new_path_);
    return out;
  }

  // Sorts the items (in memory, or by merging the spilled runs) and hands
  // them to Emit in key order. Returns the number of runs spilled.
  uint64_t EmitInKeyOrder() {
    uint64_t runs = 0;
    auto emit = [this](const Item<W>& item) { Emit(item); };
    if (runs_.empty()) {
      SortKept();
      for (const Item<W>& item : items_) emit(item);
      items_.clear();
      items_.shrink_to_fit();
    } else {
      if (!items_.empty()) SpillRun();
      items_.clear();
      items_.shrink_to_fit();
      Merge(emit);
      runs = runs_.size();
      tmp_.reset();
      const std::string tmp_path = WithExtension(key_path_, ".KTP");
      if (const int e = fs_.Remove(tmp_path); e != 0) Refused(e, tmp_path);
      tmp_made_ = false;
    }
    return runs;
  }

  // One item in key order: reported when it repeats the key value before it
  // and the key forbids duplicates, then laid out as the next leaf entry.
  void Emit(const Item<W>& item) {
    if (!forbid_duplicates_) {
      // The record number lies in the item's last bytes; the words go
      // into the leaf as they are.
      const size_t last = static_cast<size_t>(key_length_) + 3;
      const int shift = static_cast<int>(8 * (7 - last % 8));
      uint32_t recno = static_cast<uint32_t>(item.w[last / 8] >> shift);
      if (shift > 32) recno |= static_cast<uint32_t>(item.w[last / 8 - 1] << (64 - shift));
      writer_->AddLeafWords(item.w.data(), (last + 8) / 8, recno);
      return;
    }
    for (size_t i = 0; i < W; ++i) StoreBE64(&emit_bytes_[i * 8], item.w[i]);
    const uint8_t* kp = emit_bytes_.data();
    uint32_t recno = uint32_t{kp[key_length_]} << 24 | uint32_t{kp[key_length_ + 1]} << 16 |
                     uint32_t{kp[key_length_ + 2]} << 8 | kp[key_length_ + 3];
    // The key forbids duplicates: a value that repeats the one before is
    // reported.
    const bool same = have_prev_ && std::memcmp(prev_key_.data(), kp, key_length_) == 0;
    if (same) {
      if (!in_group_ && report_) report_->BeginGroup(key_path_, prev_recno_);
      if (report_) report_->Add(recno);
      in_group_ = true;
      ++duplicates_;
    } else {
      in_group_ = false;
      std::memcpy(prev_key_.data(), kp, key_length_);
    }
    have_prev_ = true;
    prev_recno_ = recno;
    writer_->AddLeaf(kp, recno);
  }

  // The fixed fields of the new header block.
  KeyHeaderInfo HeaderProto(int capacity) const {
    const KeyDecl& kd = decl_.keys[k_];
    KeyHeaderInfo proto;
    proto.flags = kd.flags;
    proto.capacity = static_cast<uint8_t>(capacity);
    proto.component_count = static_cast<uint8_t>(kd.components.size());
    proto.entry_size = static_cast<uint16_t>(item_bytes_);
    return proto;
  }

  // The complete new key file takes the key file's name. Readers beside
  // this program open the key file under the header lock: they find the
  // old file or the new one, whole.
  void PutInPlace() {
    {
      const DataFile::ChangeScope change(data_);
      if (const int e = fs_.Rename(new_path_, key_path_); e != 0) Refused(e, key_path_);
    }
    new_path_.clear();
    if (replaced_) *replaced_ = true;
    if (const int e = fs_.SyncDirectory(key_path_); e != 0) Refused(e, key_path_);
  }

  struct RunSpan {
    uint64_t offset;  // in items
    uint64_t count;
  };

  void SpillRun() {
    const std::string tmp_path = WithExtension(key_path_, ".KTP");
    if (!tmp_) {
      int error = 0;
      tmp_ = fs_.Create(tmp_path, true, &error);
      if (!tmp_) Refused(error, tmp_path);
      tmp_made_ = true;
    }
    SortKept();
    std::vector<uint8_t> buf;
    buf.reserve(std::min<size_t>(kWriteChunk, items_.size() * item_bytes_) + W * 8);
    std::vector<uint8_t> one(W * 8);
    uint64_t written = 0;
    for (const Item<W>& item : items_) {
      for (size_t i = 0; i < W; ++i) StoreBE64(&one[i * 8], item.w[i]);
      buf.insert(buf.end(), one.begin(), one.begin() + item_bytes_);
      if (buf.size() >= kWriteChunk) {
        WriteAll(*tmp_, (tmp_items_ + written) * item_bytes_, buf.data(), buf.size(), tmp_path);
        written += buf.size() / item_bytes_;
        buf.clear();
      }
    }
    if (!buf.empty()) {
      WriteAll(*tmp_, (tmp_items_ + written) * item_bytes_, buf.data(), buf.size(), tmp_path);
    }
    runs_.push_back(RunSpan{tmp_items_, items_.size()});
    tmp_items_ += items_.size();
    items_.clear();
  }

  // K-way merge of the spilled runs through a heap, each run read in its
  // own buffered window.
  template <typename Emit>
  void Merge(Emit& emit) {
    const std::string tmp_path = WithExtension(key_path_, ".KTP");
    const size_t window = std::max<size_t>(16, run_items_ / std::max<size_t>(1, runs_.size()));
    struct Reader {
      RunSpan span;
      uint64_t next = 0;  // items of the run taken into buf so far
      std::vector<uint8_t> buf;
      size_t pos = 0;
    };
    std::vector<Reader> readers(runs_.size());
    auto refill = [&](Reader& r) -> bool {
      if (r.pos < r.buf.size()) return true;
      if (r.next >= r.span.count) return false;
      uint64_t take = std::min<uint64_t>(window, r.span.count - r.next);
      r.buf.resize(take * item_bytes_);
      platform::IoResult io =
          tmp_->ReadAt((r.span.offset + r.next) * item_bytes_, r.buf.data(), r.buf.size());
      if (io.error != 0 || io.bytes != r.buf.size()) Refused(io.error, tmp_path);
      r.next += take;
      r.pos = 0;
      return true;
    };
    std::vector<uint8_t> padded(W * 8);
    auto take = [&](Reader& r) {
      std::fill(padded.begin(), padded.end(), 0);
      std::memcpy(padded.data(), &r.buf[r.pos], item_bytes_);
      r.pos += item_bytes_;
      Item<W> item;
      for (size_t i = 0; i < W; ++i) item.w[i] = LoadBE64(&padded[i * 8]);
      return item;
    };
    using Head = std::pair<Item<W>, size_t>;
    auto greater = [](const Head& a, const Head& b) {
      return a.first.w != b.first.w ? a.first > b.first : a.second > b.second;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(greater)> heap(greater);
    for (size_t i = 0; i < readers.size(); ++i) {
      readers[i].span = runs_[i];
      if (refill(readers[i])) heap.push({take(readers[i]), i});
    }
    while (!heap.empty()) {
      Head h = heap.top();
      heap.pop();
      emit(h.first);
      if (refill(readers[h.second])) heap.push({take(readers[h.second]), h.second});
    }
  }

  DataFile& data_;
  const FileDecl& decl_;
  int k_;
  const std::string& key_path_;
  platform::FileSystem& fs_;
  DuplicatesReport* report_;
  bool* replaced_;  // set once the new key file has taken the key file's name
  int key_length_ = 0;
  size_t item_bytes_ = 0;
  size_t run_items_ = 0;
  uint64_t total_ = 0;
  std::vector<Item<W>, platform::LargeAllocator<Item<W>>> items_;
  std::array<uint64_t, W> any_{};
  std::array<uint64_t, W> all_{};
  TopCounts top_;
  std::vector<RunSpan> runs_;
  std::unique_ptr<platform::File> tmp_;
  bool tmp_made_ = false;  // the ".KTP" file exists and is ours to remove
  uint64_t tmp_items_ = 0;
  std::string new_path_;  // the new key file while it is being written
  // Emit's state: the layout being written, the item's bytes, and the key
  // value and record number of the item before.
  LayoutWriter* writer_ = nullptr;
  bool forbid_duplicates_ = false;
  std::vector<uint8_t> emit_bytes_;
  std::vector<uint8_t> prev_key_;
  bool have_prev_ = false;
  bool in_group_ = false;
  uint32_t prev_recno_ = 0;
  uint64_t duplicates_ = 0;
};

template <size_t W>
RebuildResult RunBuilder(DataFile& data, int k, const std::string& key_path,
                         platform::FileSystem& fs, DuplicatesReport* report, size_t budget,
                         bool* replaced) {
  Builder<W> builder(data, k, key_path, fs, report, budget, replaced);
  // The failure as reported, with the temporary files that stayed behind.
  auto abandoned = [&](FatalError e) {
    const std::string left = builder.Abandon();
    if (!left.empty()) e.AddDetail(left);
    return e;
  };
  try {
    return builder.Run();
  } catch (const std::bad_alloc&) {
    throw abandoned(FatalError(kInsufficientMemory, kBuildContext, key_path));
  } catch (const FatalError& e) {
    throw abandoned(e);
  } catch (...) {
    (void)builder.Abandon();  // the failure under way is what gets reported
    throw;
  }
}

}  // namespace

DuplicatesReport::DuplicatesReport(platform::FileSystem& fs) : fs_(fs) {}

DuplicatesReport::~DuplicatesReport() {
  try {
    Close();
  } catch (...) {
  }
}

void DuplicatesReport::Append(const std::string& line) {
  buffer_ += line;
  buffer_ += "\r\n";
  if (buffer_.size() >= (64u << 10)) Flush();
}

void DuplicatesReport::Flush() {
  if (!file_ || buffer_.empty()) return;
  WriteAll(*file_, offset_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(),
           path_);
  offset_ += buffer_.size();
  buffer_.clear();
}

void DuplicatesReport::Close() {
  if (!file_) return;
  Flush();
  int e = file_->Sync();
  file_.reset();
  if (e != 0) Refused(e, path_);
}

void DuplicatesReport::BeginGroup(const std::string& key_path, uint32_t first) {
  if (!started_) {
    path_ = WithExtension(key_path, ".BLD");
    int error = 0;
    file_ = fs_.Create(path_, true, &error);
    if (!file_) Refused(error, path_);
  }
  if (current_key_ != key_path) {
    Append(std::string(started_ ? "\r\n" : "") +
           "The Following record numbers are duplicates for:");
    Append(BaseName(key_path));
    current_key_ = key_path;
  }
  started_ = true;
  Append("");
  Add(first);
}

void DuplicatesReport::Add(uint32_t recno) { Append("RECORD NUMBER: " + std::to_string(recno)); }

void SetSortThreads(int threads) { g_sort_threads.store(std::max(0, threads)); }

RebuildResult RebuildKey(DataFile& data, int k, const std::string& key_path,
                         platform::FileSystem& fs, DuplicatesReport* report,
                         size_t sort_budget_bytes, bool* replaced) {
  if (replaced) *replaced = false;
  const size_t words = (static_cast<size_t>(data.decl().KeyLength(k)) + 4 + 7) / 8;
  if (words <= 1) return RunBuilder<1>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 2) return RunBuilder<2>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 3) return RunBuilder<3>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 4) return RunBuilder<4>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 8) return RunBuilder<8>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 16)
    return RunBuilder<16>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 32)
    return RunBuilder<32>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  if (words <= 64)
    return RunBuilder<64>(data, k, key_path, fs, report, sort_budget_bytes, replaced);
  throw FatalError(kInvalidKeyDeclaration, kBuildContext, key_path);
}

}  // namespace kostep::storage
