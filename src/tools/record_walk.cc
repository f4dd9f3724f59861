// Walking the live records of the BBS file: in key order through the file
// operations, or straight through the slots; in a key order made from the
// data file where the key file cannot be trusted.
#include "tools/record_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_codec.h"
#include "storage/key_file.h"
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
  platform::FileSystem& fs = ctx.origin_fs != nullptr ? *ctx.origin_fs : *ctx.fs;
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
// given (none: from the first), then those whose key value is blank.
void WalkMadeOrder(storage::DataFile& data, const std::vector<uint8_t>* after_value,
                   uint32_t after_recno, const RecordFn& fn) {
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
    const uint32_t recno = order.RecordInOrder(i);
    if (data.ReadSlot(recno, record) == storage::SlotState::kLive) fn(recno, record, true);
  }
  data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
    if ((status & storage::kSlotDeleted) == 0 && IsBlankKeyRecord(bytes)) fn(recno, bytes, false);
  });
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

bool ForEachRecord(const ToolContext& ctx, Order order, const RecordFn& fn) {
  const storage::FileDecl& decl = BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  if (order == Order::kRecord) {
    // Record order needs no key file: read the slots straight through.
    storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
    if (!OpenDataAlone(ctx, &data, 0)) return false;
    data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
      if ((status & storage::kSlotDeleted) == 0) fn(recno, bytes, false);
    });
    data.Close();
    return true;
  }
  // A key file left unfinished by a program that ended without closing the
  // list may lack entries: its order is not used.
  if (KeyFileUnfinished(ctx)) {
    storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
    if (!OpenDataAlone(ctx, &data, 0)) return false;
    NoteMending(ctx, "a program that changed the list ended without closing it", true);
    WalkMadeOrder(data, nullptr, 0, fn);
    data.Close();
    return true;
  }
  // Key order: the file operations' own walk (which passes over entries a
  // stale key file may hold, and says so when there are more than a few);
  // then the records the key leaves out.
  KeyedFile file(decl, ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  int code = 0;
  std::string why;
  try {
    file.Open(storage::OpenOptions{.read_only = true});
    code = file.status().code();
  } catch (const storage::FatalError& e) {
    // A key file whose declaration or root cannot be read: the data file
    // may still be sound.
    if (e.kind() != storage::ErrorKind::kKeyNode) throw;
    code = e.code();
    why = std::string(storage::ErrorMessage(e.code())) + " (" + std::to_string(e.code()) + ")";
  }
  if (code != 0 && code != storage::kFileOpenedReadOnly) {
    storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
    if (!OpenDataAlone(ctx, &data, code)) return false;
    if (why.empty())
      why = code == storage::kKeyFileMustBeRebuilt
                ? std::string("it is missing")
                : std::string(storage::ErrorMessage(code)) + " (" + std::to_string(code) + ")";
    NoteMending(ctx, why, code == storage::kKeyFileMustBeRebuilt);
    WalkMadeOrder(data, nullptr, 0, fn);
    data.Close();
    return true;
  }
  // Reading past the last record ends the walk with "RECORD NOT AVAILABLE".
  // A key file found damaged on the way: the rest comes from the data file.
  std::vector<uint8_t> last_value;
  uint32_t last_recno = 0;
  const storage::KeyCodec encoder(decl, 0);
  try {
    for (file.Set(0), file.Next(); file.status().ok(); file.Next()) {
      last_recno = file.Pointer();
      last_value.resize(static_cast<size_t>(encoder.length()));
      encoder.Encode(file.record(), last_value.data());
      fn(last_recno, std::span<const uint8_t>(file.record()), true);
    }
  } catch (const storage::FatalError& e) {
    if (e.kind() != storage::ErrorKind::kKeyNode) throw;
    NoteMending(
        ctx, std::string(storage::ErrorMessage(e.code())) + " (" + std::to_string(e.code()) + ")",
        false);
    WalkMadeOrder(*file.data_file(), last_recno == 0 ? nullptr : &last_value, last_recno, fn);
    file.Close();
    return true;
  }
  NoteStaleEntries(ctx, file.stale_entries_passed());
  file.data_file()->Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
    if ((status & storage::kSlotDeleted) == 0 && IsBlankKeyRecord(bytes)) fn(recno, bytes, false);
  });
  file.Close();
  return true;
}

}  // namespace kostep::tools
