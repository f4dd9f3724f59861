// Rebuilding one key file, the builder: the items (key value, record
// number) of the stored slots, sorted (sort_items.h) in memory or in
// spilled runs, handed in key order to the dense layout (layout_writer.h).
#include "storage/rebuild.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <queue>
#include <vector>

#include "platform/large_memory.h"
#include "platform/threads.h"
#include "storage/bytes.h"
#include "storage/format.h"
#include "storage/key_codec.h"
#include "storage/layout_writer.h"
#include "storage/sort_items.h"

namespace kostep::storage {

namespace {

// The new key file is written under the key file's name with this suffix
// and renamed when complete.
constexpr const char* kNewSuffix = ".new";

std::atomic<int> g_sort_threads{0};

int SortThreads() {
  const int n = g_sort_threads.load();
  return n > 0 ? n : platform::ThreadsSetting();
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
    item_bytes_ = static_cast<size_t>(KeyEntrySize(key_length_));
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
    items_.reserve(std::min<size_t>(run_items_, data_.slot_count()));
    ResetSeen();
    const KeyCodec codec(decl_, k_);
    StoredKeyWords<W> words(codec, data_.data_size(), data_.scramble_key());
    const size_t reclen = data_.data_size() + kSlotPrefixSize;
    data_.ScanStored([&](uint32_t first, uint32_t count, const uint8_t* slots) {
      StopIfInterrupted(key_path_);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* slot = slots + static_cast<size_t>(i) * reclen;
        if (slot[0] & kSlotDeleted) continue;
        Item<W> item;
        if (!words.Make(slot + kSlotPrefixSize, first + i, item.w.data())) continue;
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
    std::unique_ptr<platform::File> out = NewFileBeside(new_path_, &error);
    if (!out) BuildRefused(error, new_path_);
    return out;
  }

  // A file of this build, new under its name, with the data file's
  // permissions: the key file and the sorted runs hold every key value.
  std::unique_ptr<platform::File> NewFileBeside(const std::string& path, int* error) {
    if (const platform::File* like = data_.file()) return fs_.CreateLike(path, *like, true, error);
    return fs_.Create(path, true, error);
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
      if (const int e = fs_.Remove(tmp_path); e != 0) BuildRefused(e, tmp_path);
      tmp_made_ = false;
    }
    return runs;
  }

  // One item in key order: reported when it repeats the key value before it
  // and the key forbids duplicates, then laid out as the next leaf entry.
  void Emit(const Item<W>& item) {
    if (!forbid_duplicates_) {
      // The words go into the leaf as they are.
      writer_->AddLeafWords(item.w.data(), SortWordCount(key_length_),
                            SortWordsRecord(item.w.data(), key_length_));
      return;
    }
    SortWordsToBytes(item.w.data(), W, emit_bytes_.data());
    const uint8_t* kp = emit_bytes_.data();
    const uint32_t recno = SortWordsRecord(item.w.data(), key_length_);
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
    // The last point at which an interruption leaves the old key file.
    StopIfInterrupted(key_path_);
    {
      const DataFile::ChangeScope change(data_);
      if (const int e = fs_.Rename(new_path_, key_path_); e != 0) BuildRefused(e, key_path_);
    }
    new_path_.clear();
    if (replaced_) *replaced_ = true;
    if (const int e = fs_.SyncDirectory(key_path_); e != 0) BuildRefused(e, key_path_);
  }

  struct RunSpan {
    uint64_t offset;  // in items
    uint64_t count;
  };

  void SpillRun() {
    const std::string tmp_path = WithExtension(key_path_, ".KTP");
    if (!tmp_) {
      int error = 0;
      tmp_ = NewFileBeside(tmp_path, &error);
      if (!tmp_) BuildRefused(error, tmp_path);
      tmp_made_ = true;
    }
    SortKept();
    std::vector<uint8_t> buf;
    buf.reserve(std::min<size_t>(kBuildWriteChunk, items_.size() * item_bytes_) + W * 8);
    std::vector<uint8_t> one(W * 8);
    uint64_t written = 0;
    for (const Item<W>& item : items_) {
      SortWordsToBytes(item.w.data(), W, one.data());
      buf.insert(buf.end(), one.begin(), one.begin() + item_bytes_);
      if (buf.size() >= kBuildWriteChunk) {
        BuildWriteAll(*tmp_, (tmp_items_ + written) * item_bytes_, buf.data(), buf.size(),
                      tmp_path);
        written += buf.size() / item_bytes_;
        buf.clear();
      }
    }
    if (!buf.empty()) {
      BuildWriteAll(*tmp_, (tmp_items_ + written) * item_bytes_, buf.data(), buf.size(), tmp_path);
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
      if (io.error != 0 || io.bytes != r.buf.size()) BuildRefused(io.error, tmp_path);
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

void SetSortThreads(int threads) { g_sort_threads.store(std::max(0, threads)); }

RebuildResult RebuildKey(DataFile& data, int k, const std::string& key_path,
                         platform::FileSystem& fs, DuplicatesReport* report,
                         size_t sort_budget_bytes, bool* replaced) {
  if (replaced) *replaced = false;
  const size_t words = SortWordCount(data.decl().KeyLength(k));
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
