// Walking the live records of the BBS file: in key order through the file
// operations, or straight through the slots; in a key order made from the
// data file where the key file cannot be trusted.
#include "tools/record_walk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_codec.h"
#include "storage/key_file.h"
#include "storage/key_iterator.h"
#include "storage/keyed_file.h"
#include "tools/report.h"

namespace kostep::tools {

using storage::BbsDeclaration;
using storage::KeyedFile;

bool IsBlankKeyRecord(std::span<const uint8_t> record) {
  // Asked of every record after a walk in key order.
  static const storage::KeyCodec codec(BbsDeclaration(), 0);
  return codec.IsBlankRecord(record);
}

std::string PendingMarkPath(const ToolContext& ctx) {
  return storage::KeyFilePath(BbsDeclaration(), ctx.directory, 0) + ".pending";
}

bool KeyFileUnfinished(const ToolContext& ctx) {
  platform::FileSystem& fs = Origin(ctx);
  if (!fs.Exists(PendingMarkPath(ctx))) return false;
  // The mark of a program that is still running is not stale: it keeps the
  // key file up to date as it changes the list, and holds the data file
  // for its exclusive use meanwhile, which an open denying writers meets.
  // A mark with nobody holding the list was left by a program that ended
  // without closing it.
  int error = 0;
  const std::string data_path = storage::DataFilePath(BbsDeclaration(), ctx.directory);
  const std::unique_ptr<platform::File> probe =
      fs.Open(data_path, platform::OpenMode::kReadOnlyDenyWrite, &error);
  return probe != nullptr || error != EACCES;
}

namespace {

// The key order of the records whose key value is not blank, made from the
// slots: each (key value, record number) with the record number stored
// high byte first, so that one byte comparison orders by value, then
// number.
class MadeKeyOrder {
 public:
  explicit MadeKeyOrder(storage::DataFile& data)
      : encoder_(BbsDeclaration(), 0), width_(static_cast<size_t>(encoder_.length()) + 4) {
    std::vector<uint8_t> value(static_cast<size_t>(encoder_.length()));
    data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
      if ((status & storage::kSlotDeleted) != 0) return;
      encoder_.Encode(bytes, value.data());
      if (encoder_.IsBlank(value)) return;
      entries_.insert(entries_.end(), value.begin(), value.end());
      for (int shift = 24; shift >= 0; shift -= 8)
        entries_.push_back(static_cast<uint8_t>(recno >> shift));
    });
    order_.resize(entries_.size() / width_);
    std::iota(order_.begin(), order_.end(), 0u);
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return std::memcmp(Entry(a), Entry(b), width_) < 0; });
  }
  size_t size() const { return order_.size(); }
  // The i-th entry in key order: its value, then the record number.
  const uint8_t* Entry(uint32_t i) const { return entries_.data() + size_t{i} * width_; }
  const uint8_t* InOrder(size_t i) const { return Entry(order_[i]); }
  uint32_t RecordInOrder(size_t i) const {
    const uint8_t* p = InOrder(i) + width_ - 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  size_t width() const { return width_; }

 private:
  storage::KeyCodec encoder_;
  size_t width_;
  std::vector<uint8_t> entries_;
  std::vector<uint32_t> order_;
};

// The records of the made key order after (value, recno) of the last record
// given (none: from the first), only those in range when given.
void WalkMadeOrder(storage::DataFile& data, const std::vector<uint8_t>* after_value,
                   uint32_t after_recno, const RecordFn& fn, const KeyRange* range) {
  const MadeKeyOrder order(data);
  std::vector<uint8_t> after;
  if (after_value != nullptr) {
    after = *after_value;
    for (int shift = 24; shift >= 0; shift -= 8)
      after.push_back(static_cast<uint8_t>(after_recno >> shift));
  }
  std::vector<uint8_t> record(data.data_size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (!after.empty() && std::memcmp(order.InOrder(i), after.data(), order.width()) <= 0) continue;
    if (range != nullptr && std::memcmp(order.InOrder(i), range->prefix.data(),
                                        std::min(range->prefix.size(), order.width() - 4)) != 0)
      continue;
    const uint32_t recno = order.RecordInOrder(i);
    if (data.ReadSlot(recno, record) == storage::SlotState::kLive) fn(recno, record, true);
  }
}

// Opens the data file alone for reading; false after reporting why not.
bool OpenDataAlone(const ToolContext& ctx, storage::DataFile* data, int failed_code) {
  const int code = data->Open(platform::OpenMode::kReadOnlyShared).code();
  if (code != 0 && code != storage::kFileOpenedReadOnly) {
    ReportOpenFailure(ctx, failed_code != 0 ? failed_code : code, Access::kRead);
    return false;
  }
  return true;
}

// The note of a walk in a key order made from the data file. A key file
// left unfinished or missing is rebuilt by the next change; a damaged one
// is rebuilt when asked.
void NoteMending(const ToolContext& ctx, const std::string& why, bool next_change_rebuilds) {
  const std::string key = Shown(storage::KeyFilePath(BbsDeclaration(), ctx.directory, 0));
  *ctx.err << "bbsfile: note: " << key
           << (next_change_rebuilds ? " is being mended: " : " cannot be used: ") << why
           << (next_change_rebuilds ? "; the next change or start of kostep rebuilds it"
                                    : "; `bbsfile rebuild` writes it anew")
           << ", and the entries here come in key order made from the data file\n";
}

}  // namespace

namespace {

// Entries or slots read under the header lock at one step: the lock is
// held for a millisecond or two (a step's slots in key order are read on
// several threads, SlotGather), so a change of another program waits for
// no longer than that.
constexpr int kStepEntries = 4096;
constexpr uint32_t kStepSlots = 8192;

// What tells one state of the list from the next: every change writes the
// data header, with a change stamp of its own.
struct Moment {
  uint32_t date = 0, time = 0, slots = 0, deleted = 0, free_head = 0;
  bool operator==(const Moment&) const = default;
};
Moment MomentOf(const storage::DataHeader& h) {
  return {h.change_date, h.change_time, h.slot_count, h.deleted_count, h.free_head};
}

// Reads the pair in steps. Each step holds the data file's header lock
// (shared: readers do not wait for each other, and a writer waiting for it
// goes before readers that come after it) with the headers read again
// under it, so a step sees the pair between two changes. When the list
// changed since the last step, the key file's header and root are read
// again and a walk goes on after the last entry it gave (the key iterator
// seeks its (key value, record number) again): nothing is given twice and
// the order holds. On a copy of the pair, or a pair held for exclusive
// use, nothing changes and the lock is not needed (DataFile::BeginRead).
class SteppedReader {
 public:
  SteppedReader(storage::DataFile& data, storage::KeyFile* key) : data_(data), key_(key) {}
  template <typename F>
  void Step(F&& f) {
    const storage::DataFile::ReadScope look(data_);
    const Moment now = MomentOf(data_.header());
    if (!stepped_ || now != last_) {
      if (key_ != nullptr && !data_.alone()) key_->Reload();
      changed_ = changed_ || stepped_;
    }
    stepped_ = true;
    last_ = now;
    f();
  }
  // The list changed between two steps.
  bool changed() const { return changed_; }

 private:
  storage::DataFile& data_;
  storage::KeyFile* key_;
  bool stepped_ = false;
  bool changed_ = false;
  Moment last_;
};

// Records read in one step, given out after it with the lock let go.
class Batch {
 public:
  explicit Batch(size_t record_size) : size_(record_size) {}
  void Add(uint32_t recno, std::span<const uint8_t> record, bool in_key) {
    recnos_.push_back(recno);
    in_key_.push_back(in_key);
    bytes_.insert(bytes_.end(), record.begin(), record.end());
  }
  // Gives each record to fn, then empties the batch; keeps the last one.
  void Give(const RecordFn& fn) {
    for (size_t i = 0; i < recnos_.size(); ++i) {
      const std::span<const uint8_t> record(bytes_.data() + i * size_, size_);
      fn(recnos_[i], record, in_key_[i]);
      last_recno_ = recnos_[i];
      last_record_.assign(record.begin(), record.end());
    }
    recnos_.clear();
    in_key_.clear();
    bytes_.clear();
  }
  uint32_t last_recno() const { return last_recno_; }
  const std::vector<uint8_t>& last_record() const { return last_record_; }

 private:
  size_t size_;
  std::vector<uint32_t> recnos_;
  std::vector<bool> in_key_;
  std::vector<uint8_t> bytes_;
  uint32_t last_recno_ = 0;
  std::vector<uint8_t> last_record_;
};

// The live slots in record order, in steps; only those keep() takes.
void WalkSlots(storage::DataFile& data, const std::function<bool(std::span<const uint8_t>)>& keep,
               const RecordFn& fn) {
  SteppedReader reader(data, nullptr);
  Batch batch(data.data_size());
  uint32_t next = 1;
  for (bool done = false; !done;) {
    reader.Step([&] {
      data.Scan(
          [&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
            if ((status & storage::kSlotDeleted) == 0 && (!keep || keep(bytes)))
              batch.Add(recno, bytes, false);
          },
          size_t{kStepSlots} * (data.data_size() + storage::kSlotPrefixSize), next, kStepSlots);
      done = uint64_t{next} + kStepSlots > data.slot_count();
      next += kStepSlots;
    });
    batch.Give(fn);
  }
}

// Threads kept for the whole walk, each step's work shared out over them
// (a thread started at every step would cost more than the reads).
// Helpers the system refuses to start are done without.
class StepThreads {
 public:
  explicit StepThreads(int helpers) {
    for (int i = 1; i <= helpers; ++i) {
      try {
        threads_.emplace_back([this, i] { Serve(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~StepThreads() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
      ++round_;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  StepThreads(const StepThreads&) = delete;
  StepThreads& operator=(const StepThreads&) = delete;
  int parts() const { return static_cast<int>(threads_.size()) + 1; }
  // Runs fn(0) .. fn(parts() - 1) side by side, fn(0) here; an exception
  // leaving a part is thrown again here once every part has ended.
  void Run(const std::function<void(int)>& fn) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      job_ = &fn;
      busy_ = threads_.size();
      failed_ = nullptr;
      ++round_;
    }
    start_.notify_all();
    std::exception_ptr mine;
    try {
      fn(0);
    } catch (...) {
      mine = std::current_exception();
    }
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&] { return busy_ == 0; });
    if (mine) std::rethrow_exception(mine);
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  void Serve(int part) {
    uint64_t seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> hold(mutex_);
      start_.wait(hold, [&] { return round_ != seen; });
      seen = round_;
      if (stop_) return;
      const std::function<void(int)>* job = job_;
      hold.unlock();
      std::exception_ptr failed;
      try {
        (*job)(part);
      } catch (...) {
        failed = std::current_exception();
      }
      hold.lock();
      if (failed && !failed_) failed_ = failed;
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
  std::exception_ptr failed_;
};

// The live slots of a step's record numbers, read side by side on a few
// threads when there are many: each read of a slot in key order waits for
// the system and for memory on its own, so reads on several threads at
// once take a fraction of the time. The step's lock is held by this
// process for all of them.
class SlotGather {
 public:
  // Threads only for a large list read where it lies (not alone(): no
  // memory view, each read a system call of its own); a small one is read
  // from a copy in memory, where a read costs little.
  explicit SlotGather(storage::DataFile& data)
      : data_(data),
        size_(data.data_size()),
        threads_(!data.alone() && data.slot_count() >= kThreadsFrom
                     ? std::max(platform::ThreadsSetting() - 1, 0)
                     : 0) {}
  void Read(const std::vector<uint32_t>& recnos) {
    const size_t n = recnos.size();
    bytes_.resize(n * size_);
    live_.assign(n, 0);
    const size_t parts =
        std::max<size_t>(1, std::min(static_cast<size_t>(threads_.parts()), n / kPerThread));
    const std::function<void(int)> part = [&](int k) {
      const auto i = static_cast<size_t>(k);
      if (i >= parts) return;
      for (size_t at = n * i / parts; at < n * (i + 1) / parts; ++at) {
        const std::span<uint8_t> record(bytes_.data() + at * size_, size_);
        live_[at] = data_.ReadSlot(recnos[at], record) == storage::SlotState::kLive ? 1 : 0;
      }
    };
    if (parts == 1) {
      part(0);
    } else {
      threads_.Run(part);
    }
  }
  // The record of the i-th number given, empty when its slot is not live
  // (or does not exist).
  std::span<const uint8_t> Record(size_t i) const {
    if (live_[i] == 0) return {};
    return {bytes_.data() + i * size_, size_};
  }

 private:
  static constexpr uint32_t kThreadsFrom = 1u << 18;
  static constexpr size_t kPerThread = 1024;
  storage::DataFile& data_;
  size_t size_;
  StepThreads threads_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> live_;
};

// The entries of the key file in key order (those whose key value starts
// with range's prefix when given), in steps; entries whose slot is not
// live or holds another key value (left behind by a change that never
// reached the key file) are passed over, and their count returned. Damage
// found in the key file is thrown on; batch then keeps the last record
// given.
uint64_t WalkKeys(storage::DataFile& data, storage::KeyFile& key, const KeyRange* range,
                  const RecordFn& fn, Batch* batch) {
  uint64_t stale = 0;
  SteppedReader reader(data, &key);
  storage::KeyIterator it(key);
  const storage::KeyCodec encoder(BbsDeclaration(), 0);
  std::vector<uint8_t> value(static_cast<size_t>(encoder.length()));
  // Where a range starts: its prefix, then the least bytes there are.
  std::vector<uint8_t> lowest(value.size(), 0);
  if (range != nullptr)
    std::copy_n(range->prefix.begin(), std::min(range->prefix.size(), lowest.size()),
                lowest.begin());
  // A step's entries: taken from the key file first, then their slots
  // read (SlotGather).
  std::vector<uint32_t> recnos;
  std::vector<uint8_t> keys;
  SlotGather slots(data);
  recnos.reserve(kStepEntries);
  keys.reserve(size_t{kStepEntries} * value.size());
  bool started = false;
  for (bool done = false; !done;) {
    reader.Step([&] {
      recnos.clear();
      keys.clear();
      for (int n = 0; n < kStepEntries; ++n) {
        bool at = false;
        if (started) {
          at = it.Next();
        } else {
          at = range != nullptr ? it.Seek(lowest, 0) : it.SeekFirst();
        }
        if (!at) {
          done = true;
          break;
        }
        started = true;
        const std::span<const uint8_t> k = it.key();
        if (range != nullptr &&
            (k.size() < range->prefix.size() ||
             !std::equal(range->prefix.begin(), range->prefix.end(), k.begin()))) {
          done = true;
          break;
        }
        // An entry of another length can hold no record's key value.
        if (k.size() != value.size()) {
          ++stale;
          continue;
        }
        recnos.push_back(it.recno());
        keys.insert(keys.end(), k.begin(), k.end());
      }
      slots.Read(recnos);
      for (size_t i = 0; i < recnos.size(); ++i) {
        const std::span<const uint8_t> r = slots.Record(i);
        if (r.empty()) {
          ++stale;
          continue;
        }
        encoder.Encode(r, value.data());
        if (!std::equal(value.begin(), value.end(), keys.begin() + i * value.size())) {
          ++stale;
          continue;
        }
        batch->Add(recnos[i], r, true);
      }
    });
    batch->Give(fn);
  }
  return stale;
}

}  // namespace

bool ForEachRecord(const ToolContext& ctx, Order order, const RecordFn& fn, const KeyRange* range) {
  const storage::FileDecl& decl = BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
  if (!OpenDataAlone(ctx, &data, 0)) return false;
  if (order == Order::kRecord) {
    // Record order needs no key file: read the slots straight through.
    WalkSlots(data, {}, fn);
    data.Close();
    return true;
  }
  const auto blank_key = [](std::span<const uint8_t> r) { return IsBlankKeyRecord(r); };
  const auto made_order = [&](const std::vector<uint8_t>* after_value, uint32_t after_recno) {
    WalkMadeOrder(data, after_value, after_recno, fn, range);
    if (range == nullptr) WalkSlots(data, blank_key, fn);
    data.Close();
    return true;
  };
  // A key file left unfinished by a program that ended without closing the
  // list may lack entries: its order is not used.
  if (KeyFileUnfinished(ctx)) {
    NoteMending(ctx, "a program that changed the list ended without closing it", true);
    return made_order(nullptr, 0);
  }
  // The key file's header and root from the same moment as the data header.
  storage::KeyFile key(decl, 0, storage::KeyFilePath(decl, ctx.directory, 0), *ctx.fs);
  int code = 0;
  std::string why;
  try {
    const storage::DataFile::ReadScope look(data);
    code = key.Open(platform::OpenMode::kReadOnlyShared).code();
  } catch (const storage::FatalError& e) {
    // A key file whose declaration or root cannot be read: the data file
    // is sound.
    if (e.kind() != storage::ErrorKind::kKeyNode) throw;
    code = e.code();
    why = CodeText(e.code());
  }
  if (code != 0) {
    if (why.empty())
      why = code == storage::kKeyFileMustBeRebuilt ? "it is missing" : CodeText(code);
    NoteMending(ctx, why, code == storage::kKeyFileMustBeRebuilt);
    return made_order(nullptr, 0);
  }
  // A key file found damaged on the way: the rest comes from the data file.
  Batch batch(data.data_size());
  try {
    NoteStaleEntries(ctx, WalkKeys(data, key, range, fn, &batch));
  } catch (const storage::FatalError& e) {
    if (e.kind() != storage::ErrorKind::kKeyNode) throw;
    NoteMending(ctx, CodeText(e.code()), false);
    key.Close();
    if (batch.last_recno() == 0) return made_order(nullptr, 0);
    const storage::KeyCodec encoder(decl, 0);
    std::vector<uint8_t> value(static_cast<size_t>(encoder.length()));
    encoder.Encode(batch.last_record(), value.data());
    return made_order(&value, batch.last_recno());
  }
  key.Close();
  // Then the records the key leaves out.
  if (range == nullptr) WalkSlots(data, blank_key, fn);
  data.Close();
  return true;
}

}  // namespace kostep::tools
