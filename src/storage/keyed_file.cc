// The file operations of one keyed file: the data file and its key files
// joined, the record buffer, the cursor in key or record order, ERRORCODE.
#include "storage/keyed_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/interruption.h"
#include "storage/bytes.h"
#include "storage/data_file.h"
#include "storage/key_file.h"
#include "storage/key_iterator.h"
#include "storage/rebuild.h"

namespace kostep::storage {

namespace {

constexpr char kBuildContext[] = "ERROR IN BUILD";

// The same failure, with the build's context when it has none of its own.
FatalError InBuild(const FatalError& e) {
  if (!e.context().empty()) return e;
  return FatalError(e.status(), kBuildContext, e.file());
}

// Keys that ADD, PUT and DELETE keep up to date (indexes are not).
bool Maintained(const FileDecl& decl, int k) { return (decl.keys[k].flags & kKeyIsIndex) == 0; }

}  // namespace

KeyedFile::KeyedFile(const FileDecl& decl, std::string directory, std::string owner,
                     platform::FileSystem& fs, const platform::Clock& clock)
    : decl_(decl),
      directory_(std::move(directory)),
      owner_(std::move(owner)),
      fs_(fs),
      clock_(clock),
      record_(decl.record_size, ' ') {
  // The records a walk in key order reads soon start on their way into
  // memory (see KeyIterator).
  cursor_.set_read_ahead([this](std::span<const uint32_t> recnos) {
    for (const uint32_t r : recnos) data_->PrefetchSlot(r);
  });
  encoders_.reserve(decl_.keys.size());
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k) encoders_.emplace_back(decl_, k);
  ClearRecord();
}

KeyedFile::~KeyedFile() {
  try {
    Close();
  } catch (const FatalError&) {
  }
}

void KeyedFile::ClearRecord() {
  std::fill(record_.begin(), record_.end(), 0);
  for (const FieldDecl& f : decl_.fields) {
    if (f.type != FieldType::kText) continue;
    const size_t end = std::min<size_t>(f.offset + f.width, record_.size());
    for (size_t i = f.offset; i < end; ++i) record_[i] = ' ';
  }
}

bool KeyedFile::is_open() const { return data_ && data_->is_open(); }
bool KeyedFile::read_only() const { return is_open() && data_->read_only(); }

std::string KeyedFile::data_path() const { return DataFilePath(decl_, directory_); }
std::string KeyedFile::key_path(int k) const { return KeyFilePath(decl_, directory_, k); }

DataHeader KeyedFile::data_header() const { return is_open() ? data_->header() : DataHeader{}; }

KeyHeaderInfo KeyedFile::key_header(int k) const {
  if (k < 0 || k >= static_cast<int>(keys_.size()) || !keys_[k] || !keys_[k]->is_open()) return {};
  return keys_[k]->header();
}

void KeyedFile::RequireOpen(const char* op) const {
  if (!is_open()) [[unlikely]]
    NotOpen(op);
}

void KeyedFile::NotOpen(const char* op) const {
  throw FatalError(kRecordNotAvailable, op, data_path()).WithDetail("the file is not open");
}

void KeyedFile::ResetPosition() {
  cursor_.Clear();
  current_ = 0;
  kept_keys_.assign(decl_.keys.size(), {});
  eof_ = bof_ = false;
  stale_passed_ = 0;
}

namespace {

// The data file's open mode for the options.
platform::OpenMode DataOpenMode(OpenOptions options) {
  if (options.read_only) return platform::OpenMode::kReadOnlyShared;
  if (options.shared) return platform::OpenMode::kReadWriteShared;
  return platform::OpenMode::kReadWriteExclusive;
}

}  // namespace

void KeyedFile::Open(OpenOptions options) {
  if (is_open()) {
    status_ = Status(kFileAlreadyOpen);
    return;
  }
  status_ = Status(kOk);
  options_ = options;
  const platform::OpenMode mode = DataOpenMode(options);
  data_ = std::make_unique<DataFile>(decl_, data_path(), owner_, fs_, clock_);
  try {
    const Status opened = data_->Open(mode, lock_wait_ms_);
    if (!opened.ok() && opened.code() != kFileOpenedReadOnly) {
      status_ = opened;
      Close();
      return;
    }
    // A key file whose changes were not all flushed when its last writer
    // ended (a power loss, a kill) may lack blocks that a committed change
    // wrote: it must be rebuilt before it is trusted. Only a writer with the
    // file to itself can tell: the mark of a running writer is not stale.
    // An opening for change needs to make the marks beside the key files
    // (and a rebuild its new key file): a folder that cannot be written to
    // is told now, before anything is typed for a change that would fail.
    if (data_->alone() && !data_->read_only()) {
      if (const Status folder = FolderWritable(); !folder.ok()) {
        status_ = folder;
        Close();
        return;
      }
    }
    if (data_->alone() && !data_->read_only() && AnyKeyPending()) {
      status_ = Status(kKeyFileMustBeRebuilt);
      Close();
      return;
    }
    if (const Status keys = OpenKeyFiles(mode); !keys.ok()) {
      status_ = keys;
      Close();
      return;
    }
    data_->FinishOpen();
    ResetPosition();
    status_ = opened;
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

Status KeyedFile::OpenKeyFiles(platform::OpenMode mode) {
  // Key files are opened the way the data file was.
  platform::OpenMode key_mode = mode;
  if (data_->read_only() && mode == platform::OpenMode::kReadWriteExclusive)
    key_mode = platform::OpenMode::kReadOnlyDenyWrite;
  if (data_->read_only() && mode == platform::OpenMode::kReadWriteShared)
    key_mode = platform::OpenMode::kReadOnlyShared;
  keys_.clear();
  // Header and roots of the key files from the same moment as the data
  // header, when others may be changing them.
  std::optional<DataFile::ReadScope> look;
  if (!data_->alone()) look.emplace(*data_);
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k) {
    auto kf = std::make_unique<KeyFile>(decl_, k, key_path(k), fs_);
    Status r = kf->Open(key_mode);
    if (!r.ok()) {
      // An index that cannot be opened is only unavailable.
      if (decl_.keys[k].flags & kKeyIsIndex) {
        keys_.push_back(nullptr);
        continue;
      }
      return r;
    }
    keys_.push_back(std::move(kf));
  }
  return Status();
}

void KeyedFile::Build(size_t sort_budget_bytes) {
  const FailureMark failure(*this);
  status_ = Status(kOk);
  build_replaced_keys_ = false;
  try {
    if (is_open() && data_->shared())
      throw FatalError(kExclusiveAccessRequired, kBuildContext, data_path());
    if (!is_open()) {
      options_ = {};
      data_ = std::make_unique<DataFile>(decl_, data_path(), owner_, fs_, clock_);
      const Status opened = data_->Open(platform::OpenMode::kReadWriteExclusive, lock_wait_ms_);
      if (!opened.ok()) {
        data_->Close();
        // The kind goes along; the report names the code alone, as ever.
        throw FatalError(Status(opened.code(), opened.kind()), kBuildContext, data_path());
      }
    }
    if (data_->read_only()) {
      // The key files cannot be written beside a file we may not change.
      Close();
      throw FatalError(kFileOpenedReadOnly, kBuildContext, data_path());
    }
    if (fs_.Exists(WithExtension(data_path(), ".LOG")))
      throw FatalError(kLogoutAlreadyActive, kBuildContext, data_path());
    if (const Status folder = FolderWritable(); !folder.ok())
      throw FatalError(folder, kBuildContext, FolderOf(data_path()));

    keys_.resize(decl_.keys.size());
    DuplicatesReport report(fs_);
    std::optional<platform::FinishDespiteInterruption> finishing;
    for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k) {
      if (decl_.keys[k].flags & kKeyIsIndex) continue;  // indexes are not rebuilt
      if (keys_[k]) keys_[k]->Close();
      bool replaced = false;
      try {
        RebuildKey(*data_, k, key_path(k), fs_, &report, sort_budget_bytes, &replaced);
      } catch (...) {
        build_replaced_keys_ = build_replaced_keys_ || replaced;
        throw;
      }
      build_replaced_keys_ = true;
      // A key file is new: the rest is done before an interruption counts.
      if (!finishing) finishing.emplace();
      if (!keys_[k]) keys_[k] = std::make_unique<KeyFile>(decl_, k, key_path(k), fs_);
      const Status r = keys_[k]->Open(platform::OpenMode::kReadWriteExclusive);
      if (!r.ok()) throw FatalError(Status(r.code(), r.kind()), kBuildContext, key_path(k));
    }
    report.Close();
    data_->FinishOpen();
    // Every key file is new and on disk: none lacks a change any more.
    ClearKeysPending();
    ResetPosition();
    if (report.any()) status_ = Status(kCreatesDuplicateKey);
  } catch (const FatalError& e) {
    // Each key file is written under a temporary name and takes its own
    // name only when complete, so what lies under the key file's name now
    // is the previous key file (or none), or the complete new one: it
    // stays.
    for (auto& kf : keys_)
      if (kf) kf->Close();
    throw InBuild(e);
  }
}

void KeyedFile::Create() {
  status_ = Status(kOk);
  if (is_open()) {
    status_ = Status(kFileAlreadyOpen);
    return;
  }
  std::vector<bool> key_existed;
  key_existed.reserve(decl_.keys.size());
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k)
    key_existed.push_back(fs_.Exists(key_path(k)));
  const Status created = DataFile::CreateEmpty(fs_, data_path(), decl_, owner_, clock_);
  if (!created.ok()) {
    status_ = created;
    return;
  }
  try {
    Build();
  } catch (FatalError& e) {
    CloseAfterFailure();
    // Only what this call made goes: key files written under their own
    // name, then the data file.
    std::string left;
    auto drop = [&](const std::string& path) {
      if (const int r = fs_.Remove(path); r != 0 && r != ENOENT)
        left += (left.empty() ? "" : "; ") + BaseName(path) +
                " could not be removed: " + platform::OsErrorText(r);
    };
    for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k)
      if (!key_existed[k]) drop(key_path(k));
    drop(data_path());
    if (left.empty()) {
      if (const int r = fs_.SyncDirectory(data_path()); r != 0)
        left = "the removal could not be flushed: " + platform::OsErrorText(r);
    }
    if (!left.empty()) e.AddDetail(left);
    throw;
  }
}

void KeyedFile::Close() {
  // Entries added since the last flush go to disk before the files close.
  // A flush the system refuses is reported once everything is closed.
  Status failed;
  std::string failed_path;
  for (auto& kf : keys_) {
    if (!kf || !kf->is_open() || !kf->writable()) continue;
    if (Status s = kf->Sync(); !s.ok() && failed.ok()) {
      failed = std::move(s);
      failed_path = kf->path();
    }
  }
  for (auto& kf : keys_)
    if (kf) kf->Close();
  keys_.clear();
  // After a refused flush, or a change that ended in FatalError half-way,
  // the marks stay: the next writer rebuilds the key file. Otherwise they
  // go while the data file is still open and its lock held: removed after
  // the lock is let go, a mark could be seen as stale by the next writer,
  // or taken away from under it once it has made its own.
  const bool clear = keys_pending_ && failed.ok() && !keys_unsure_;
  keys_pending_ = false;
  keys_unsure_ = false;
  std::optional<FatalError> not_cleared;
  if (clear) {
    try {
      ClearKeysPending();
    } catch (const FatalError& e) {
      not_cleared = e;
    }
  }
  if (data_) data_->Close();
  data_.reset();
  ResetPosition();
  if (!failed.ok()) {
    failed.WithDetail("flush failed");
    throw FatalError(std::move(failed), "", failed_path);
  }
  if (not_cleared) throw *not_cleared;
}

KeyedFile::FailureMark::FailureMark(KeyedFile& file)
    : file_(file), exceptions_(std::uncaught_exceptions()) {}

KeyedFile::FailureMark::~FailureMark() {
  if (std::uncaught_exceptions() > exceptions_) file_.keys_unsure_ = true;
}

std::string KeyedFile::pending_path(int k) const { return key_path(k) + ".pending"; }

std::string KeyedFile::FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status KeyedFile::FolderWritable() { return FolderWritableFor(fs_, pending_path(0)); }

Status KeyedFile::FolderWritableFor(platform::FileSystem& fs, const std::string& path) {
  const int e = fs.CheckCanCreate(path);
  if (e == 0) return Status();
  // The folder as the user can find it, wherever the program was started.
  std::string folder = FolderOf(path);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (!ec) folder = absolute.lexically_normal().string();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return Status(ErrorCodeFromErrno(e), ErrorKind::kSystem,
                std::string(kFolderNotWritable) + " " + folder, e);
}

bool KeyedFile::AnyKeyPending() {
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k)
    if (Maintained(decl_, k) && fs_.Exists(pending_path(k))) return true;
  return false;
}

void KeyedFile::MarkKeysPending() {
  // Beside other writers a mark could be taken away under us (and would
  // not be stale when seen): only a writer alone with the file keeps one.
  if (keys_pending_ || !data_->alone()) return;
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k) {
    if (!Maintained(decl_, k) || !keys_[k]) continue;
    int error = 0;
    if (!fs_.CreateLike(pending_path(k), *data_->file(), true, &error)) {
      const int e = error != 0 ? error : EIO;
      throw FatalError(ErrorCodeFromErrno(e), "", pending_path(k), e)
          .WithDetail("marking the key file as being changed");
    }
  }
  // The mark is on disk before the first block it stands for.
  if (const int e = fs_.SyncDirectory(data_path()); e != 0)
    throw FatalError(ErrorCodeFromErrno(e), "", data_path(), e)
        .WithDetail("marking the key file as being changed");
  keys_pending_ = true;
}

void KeyedFile::ClearKeysPending() {
  keys_pending_ = false;
  // The key files are on disk already; the directory is not flushed for
  // the removal: should a power loss undo it, the next start only
  // rebuilds once more.
  for (int k = 0; k < static_cast<int>(decl_.keys.size()); ++k) {
    if (!Maintained(decl_, k)) continue;
    const std::string path = pending_path(k);
    if (!fs_.Exists(path)) continue;
    const int e = fs_.Remove(path);
    if (e != 0 && e != ENOENT)
      throw FatalError(ErrorCodeFromErrno(e), "", path, e)
          .WithDetail("the key file is complete; its mark could not be removed");
  }
}

void KeyedFile::CloseAfterFailure() {
  try {
    Close();
  } catch (const FatalError&) {
    // The failure under way is the one reported.
  }
}

void KeyedFile::Reload() {
  if (data_->alone()) return;
  for (auto& kf : keys_)
    if (kf && kf->is_open()) kf->Reload();
}

KeyFile& KeyedFile::KeyFileFor(int k) {
  if (k >= 0 && k < static_cast<int>(keys_.size()) && keys_[k] && keys_[k]->is_open()) [[likely]]
    return *keys_[k];
  KeyNotAvailable(k);
}

void KeyedFile::KeyNotAvailable(int k) const {
  throw FatalError(kInvalidKeyDeclaration, "", data_path())
      .WithDetail("key " + std::to_string(k + 1) + " is not available");
}

void KeyedFile::KeepKeys(int known_k, const uint8_t* known_value) {
  // Called at every record read: the values' room is kept from one record
  // to the next, and each value is made by the key's encoder.
  const size_t n = encoders_.size();
  if (kept_keys_.size() != n) kept_keys_.resize(n);
  for (size_t k = 0; k < n; ++k) {
    std::vector<uint8_t>& kept = kept_keys_[k];
    const auto length = static_cast<size_t>(encoders_[k].length());
    if (kept.size() != length) kept.resize(length);
    if (static_cast<int>(k) == known_k) {
      std::memcpy(kept.data(), known_value, length);
    } else {
      encoders_[k].Encode(record_, kept.data());
    }
  }
}

void KeyedFile::EncodeChangeKeys() {
  const size_t n = encoders_.size();
  if (change_keys_.size() != n) change_keys_.resize(n);
  for (size_t k = 0; k < n; ++k) {
    std::vector<uint8_t>& value = change_keys_[k];
    value.resize(static_cast<size_t>(encoders_[k].length()));
    encoders_[k].Encode(record_, value.data());
  }
}

void KeyedFile::ForgetKeptKeys() {
  kept_keys_.resize(decl_.keys.size());
  for (std::vector<uint8_t>& kept : kept_keys_) kept.clear();
}

// --- SET ---

void KeyedFile::SetEndsAfterSet() {
  bool empty = true;
  if (cursor_.order() == Cursor::Order::kKey) {
    empty = CursorKeyFile().header().entry_count == 0;
  } else {
    empty = data_->header().last_live == 0;
  }
  eof_ = bof_ = empty;
}

void KeyedFile::Set(int k) {
  status_ = Status(kOk);
  RequireOpen("SET");
  const DataFile::ReadScope look(*data_);
  Reload();
  cursor_.SetKeyOrder(k, KeyFileFor(k));
  SetEndsAfterSet();
}

void KeyedFile::SetByValue(int k) { SetByValueAndRecord(k, 0); }

void KeyedFile::SetByValueAndRecord(int k, uint32_t recno) {
  status_ = Status(kOk);
  RequireOpen("SET");
  const DataFile::ReadScope look(*data_);
  Reload();
  KeyFile& kf = KeyFileFor(k);
  const std::vector<uint8_t> value = encoders_[static_cast<size_t>(k)].Encode(record_);
  // Both NEXT and PREVIOUS read the entry found now (only PREVIOUS reads,
  // the last, when there is none).
  cursor_.SetOnEntry(k, kf, value, recno);
  SetEndsAfterSet();
}

void KeyedFile::SetRecordOrder(uint32_t start) {
  status_ = Status(kOk);
  RequireOpen("SET");
  const DataFile::ReadScope look(*data_);
  cursor_.SetRecordOrder(start);
  SetEndsAfterSet();
}

// --- NEXT and PREVIOUS ---

bool KeyedFile::ReadFromKey(const KeyIterator& entry, int k) {
  const uint32_t recno = entry.recno();
  std::vector<uint8_t>& buf = scratch_record_;
  buf.resize(record_.size());
  if (data_->ReadSlot(recno, buf) != SlotState::kLive) return false;
  // An entry left behind by a change that never reached the key file (a
  // power loss between the two files' flushes) names a deleted slot, or a
  // slot reused since for a record with another key value. Such an entry is
  // passed over, as reading in record order passes over deleted slots; the
  // checker reports it and a rebuild removes it.
  const KeyCodec& encoder = encoders_[static_cast<size_t>(k)];
  std::vector<uint8_t>& value = scratch_key_;
  value.resize(static_cast<size_t>(encoder.length()));
  encoder.Encode(buf, value.data());
  const std::span<const uint8_t> key = entry.key();
  if (key.size() != value.size() || CompareBytes(value.data(), key.data(), value.size()) != 0)
    return false;
  record_.swap(buf);
  current_ = recno;
  KeepKeys(k, value.data());
  return true;
}

void KeyedFile::ReadRecordNumber(uint32_t recno) {
  std::vector<uint8_t>& buf = scratch_record_;
  buf.resize(record_.size());
  if (data_->ReadSlot(recno, buf) != SlotState::kLive)
    throw FatalError(kInvalidDataFile, "", data_path())
        .WithDetail("slot " + std::to_string(recno) + " is not live");
  record_.swap(buf);
  current_ = recno;
  KeepKeys();
}

void KeyedFile::Next() { Step(Direction::kForward); }

void KeyedFile::Previous() { Step(Direction::kBackward); }

void KeyedFile::Step(Direction dir) {
  status_.Clear();
  RequireOpen(dir == Direction::kForward ? "NEXT" : "PREVIOUS");
  if (read_hook_) read_hook_();
  const DataFile::ReadScope look(*data_);
  Reload();
  // Reading past the end sets EOF going forward, BOF going backward.
  bool& past_end = dir == Direction::kForward ? eof_ : bof_;
  if (cursor_.order() == Cursor::Order::kKey) {
    KeyFile& kf = CursorKeyFile();
    for (;;) {
      if (!cursor_.KeyStep(kf, dir)) {
        status_ = Status(kRecordNotAvailable);
        past_end = true;
        return;
      }
      const bool read = ReadFromKey(cursor_.entry(), cursor_.key_number());
      cursor_.Read();
      if (read) break;
      ++stale_passed_;  // a stale entry: step over it
    }
    eof_ = current_ == kf.header().last_entry_record;
    bof_ = current_ == kf.header().first_entry_record;
    return;
  }
  const uint32_t r = cursor_.RecordStep(*data_, dir);
  if (r == 0) {
    status_ = Status(kRecordNotAvailable);
    past_end = true;
    return;
  }
  ReadRecordNumber(r);
  cursor_.AtRecord(r);
  eof_ = r == data_->header().last_live;
  bof_ = r == data_->header().first_live;
}

// --- SKIP ---

void KeyedFile::Skip(int n) {
  status_ = Status(kOk);
  RequireOpen("SKIP");
  if (n == 0) return;
  const DataFile::ReadScope look(*data_);
  Reload();
  bool ok = false;
  bool empty = false;
  if (cursor_.order() == Cursor::Order::kKey) {
    KeyFile& kf = CursorKeyFile();
    ok = cursor_.KeySkip(kf, n);
    empty = kf.header().entry_count == 0;
    if (ok) {
      eof_ = cursor_.recno() == kf.header().last_entry_record;
      bof_ = cursor_.recno() == kf.header().first_entry_record;
    }
  } else {
    ok = cursor_.RecordSkip(*data_, n) != 0;
    empty = data_->header().last_live == 0;
    if (ok) {
      eof_ = cursor_.recno() == data_->header().last_live;
      bof_ = cursor_.recno() == data_->header().first_live;
    }
  }
  if (!ok) {
    eof_ = n > 0 || empty;
    bof_ = n < 0 || empty;
  }
}

// --- GET ---

void KeyedFile::Get(uint32_t recno) {
  status_ = Status(kOk);
  RequireOpen("GET");
  if (read_hook_) read_hook_();
  const DataFile::ReadScope look(*data_);
  std::vector<uint8_t>& buf = scratch_record_;
  buf.resize(record_.size());
  if (data_->ReadSlot(recno, buf) != SlotState::kLive) {
    status_ = Status(kRecordNotFound);
    current_ = 0;
    ForgetKeptKeys();
    return;
  }
  record_.swap(buf);
  current_ = recno;
  KeepKeys();
}

void KeyedFile::GetByKey(int k) {
  status_ = Status(kOk);
  RequireOpen("GET");
  if (read_hook_) read_hook_();
  const DataFile::ReadScope look(*data_);
  Reload();
  KeyIterator it(KeyFileFor(k));
  const std::vector<uint8_t> value = encoders_[static_cast<size_t>(k)].Encode(record_);
  const auto holds_value = [&] {
    return std::ranges::equal(it.key(), std::span<const uint8_t>(value));
  };
  // Among equal entries the first whose record reads back with that key
  // value; stale entries are passed over.
  bool found = it.Seek(value, 0) && holds_value();
  while (found && !ReadFromKey(it, k)) {
    ++stale_passed_;
    found = it.Next() && holds_value();
  }
  if (!found) {
    status_ = Status(kRecordNotFound);
    current_ = 0;
    ForgetKeptKeys();
    return;
  }
}

// --- ADD, PUT, DELETE ---
//
// A change is durable once the data file is committed; the key file's
// blocks are written at once, in an order that keeps the two files in step
// whenever the process stops (entries go out before their slot changes and
// come in after it), and flushed when the file is closed. Before the first
// change of an opening, a mark beside each key file ("BBS.K01.pending") is
// put on disk; CLOSE removes it once the key file is flushed. A power loss
// in between may take key blocks away that committed changes wrote; the
// mark it leaves makes the next opening for change report "KEY FILE MUST
// BE REBUILT", so the program rebuilds the key file from the data file
// before anything is read in key order.

void KeyedFile::Add() {
  const FailureMark failure(*this);
  status_ = Status(kOk);
  RequireOpen("ADD");
  if (data_->read_only()) {
    status_ = Status(kAccessDenied);
    return;
  }
  const DataFile::ChangeScope change(*data_);
  Reload();
  const int n = static_cast<int>(decl_.keys.size());
  EncodeChangeKeys();
  const std::vector<std::vector<uint8_t>>& values = change_keys_;
  for (int k = 0; k < n; ++k) {
    if (!Maintained(decl_, k) || !keys_[k] || !encoders_[k].Indexed(values[k])) continue;
    if (!(decl_.keys[k].flags & kKeyDuplicates) && keys_[k]->HasKey(values[k])) {
      status_ = Status(kCreatesDuplicateKey);
      return;
    }
  }
  const bool was_pending = keys_pending_;
  const bool appends = data_->header().free_head == 0;
  const uint32_t slots_before = data_->slot_count();
  MarkKeysPending();
  uint32_t recno = 0;
  try {
    recno = data_->Add(record_);
  } catch (FatalError& e) {
    // An appended slot that could not be written (the disk is full) lies
    // past the header's last slot, and neither the header nor the key file
    // was touched: the mark made for this change alone goes again, so that
    // the next opening needs no rebuild.
    if (appends && !was_pending && keys_pending_ && data_->slot_count() == slots_before) {
      try {
        ClearKeysPending();
      } catch (const FatalError& clear_failed) {
        e.AddDetail(clear_failed.what());
      }
    }
    throw;
  }
  // The new entry is written through but not flushed: the data file's
  // commit above is what makes the record durable, and the mark covers
  // an entry that a power loss takes away. CLOSE flushes the key file.
  for (int k = 0; k < n; ++k) {
    if (!Maintained(decl_, k) || !keys_[k] || !encoders_[k].Indexed(values[k])) continue;
    keys_[k]->Insert(values[k], recno);
  }
  current_ = recno;
  kept_keys_.swap(change_keys_);
}

bool KeyedFile::CurrentChangeable() {
  if (current_ == 0) {
    status_ = Status(kRecordNotAvailable);
    return false;
  }
  if (data_->read_only()) {
    status_ = Status(kAccessDenied);
    return false;
  }
  return true;
}

bool KeyedFile::CurrentStillLive() {
  if (current_ > data_->slot_count() || (data_->ReadStatus(current_) & kSlotDeleted)) {
    status_ = Status(kRecordNotAvailable);
    return false;
  }
  return true;
}

void KeyedFile::Put() {
  const FailureMark failure(*this);
  status_ = Status(kOk);
  RequireOpen("PUT");
  if (!CurrentChangeable()) return;
  const DataFile::ChangeScope change(*data_);
  Reload();
  if (!CurrentStillLive()) return;
  const int n = static_cast<int>(decl_.keys.size());
  kept_keys_.resize(n);
  EncodeChangeKeys();
  const std::vector<std::vector<uint8_t>>& values = change_keys_;
  std::vector<uint8_t>& changed = changed_keys_;
  changed.assign(n, 0);
  for (int k = 0; k < n; ++k) {
    changed[k] = values[k] != kept_keys_[k];
    if (!changed[k] || !Maintained(decl_, k) || !keys_[k] || !encoders_[k].Indexed(values[k]))
      continue;
    if (!(decl_.keys[k].flags & kKeyDuplicates) && keys_[k]->HasKey(values[k])) {
      status_ = Status(kCreatesDuplicateKey);
      return;
    }
  }
  MarkKeysPending();
  // Old entries go before the slot is rewritten and new ones after it, so a
  // stop at any point leaves at worst a live record without a key entry
  // (passed over in key order, restored by a rebuild), never an entry whose
  // key value no longer matches its record.
  for (int k = 0; k < n; ++k) {
    if (!changed[k] || !Maintained(decl_, k) || !keys_[k]) continue;
    if (encoders_[k].Indexed(kept_keys_[k])) keys_[k]->Remove(kept_keys_[k], current_);
  }
  if (!data_->Put(current_, record_)) {
    status_ = Status(kRecordNotAvailable);
    return;
  }
  for (int k = 0; k < n; ++k) {
    if (!changed[k] || !Maintained(decl_, k) || !keys_[k]) continue;
    if (encoders_[k].Indexed(values[k])) {
      keys_[k]->Insert(values[k], current_);  // flushed later, as in ADD
    }
  }
  kept_keys_.swap(change_keys_);
}

void KeyedFile::Delete() {
  const FailureMark failure(*this);
  status_ = Status(kOk);
  RequireOpen("DELETE");
  if (!CurrentChangeable()) return;
  const DataFile::ChangeScope change(*data_);
  Reload();
  if (!CurrentStillLive()) return;
  const uint32_t recno = current_;
  // The key entries go first: a stop between the two steps leaves a live
  // record without a key entry (passed over in key order, restored by a
  // rebuild), never an entry that names a deleted slot.
  MarkKeysPending();
  const int n = static_cast<int>(decl_.keys.size());
  kept_keys_.resize(n);
  for (int k = 0; k < n; ++k) {
    if (!Maintained(decl_, k) || !keys_[k] || !encoders_[k].Indexed(kept_keys_[k])) continue;
    keys_[k]->Remove(kept_keys_[k], recno);
  }
  if (!data_->Delete(recno)) {
    status_ = Status(kRecordNotAvailable);
    return;
  }
  current_ = 0;
  ForgetKeptKeys();
}

void KeyedFile::AddBulk(std::span<const uint8_t> records,
                        const std::function<void(size_t done)>& progress) {
  const FailureMark failure(*this);
  status_ = Status(kOk);
  RequireOpen("ADD");
  if (data_->shared()) throw FatalError(kExclusiveAccessRequired, kBuildContext, data_path());
  if (data_->read_only()) {
    status_ = Status(kAccessDenied);
    return;
  }
  const size_t size = decl_.record_size;
  const size_t count = records.size() / size;
  if (count == 0) return;
  // The order that keeps every stop and every power loss safe: the mark
  // first (the key files are about to fall behind the data file), then the
  // slots, committed, then the header that takes them in, committed; then
  // the key files written anew, which clears the mark.
  const bool was_pending = keys_pending_;
  MarkKeysPending();
  const DataFile::AppendUndo undo = data_->SaveForAppend();
  // From the header that takes the slots in until the new key file has its
  // name (or, on failure, until the data file is set back) the header lock
  // is held: a program reading the pair beside this one sees it before the
  // import or after it, never the new data file beside the old key file.
  std::optional<DataFile::ChangeScope> change;
  try {
    // Until the new key file takes its name every step can be undone: an
    // interruption (StopIfInterrupted) is met between the steps and undone
    // as a failure is.
    constexpr size_t kStep = 1024;  // records between two calls of progress
    for (size_t i = 0; i < count; i += kStep) {
      StopIfInterrupted(data_path());
      if (progress) progress(i);
      data_->AppendManyBuffered(records.subspan(i * size, std::min(kStep, count - i) * size));
    }
    data_->CommitAppendedSlots();
    StopIfInterrupted(data_path());
    if (progress) progress(count);
    change.emplace(*data_);
    data_->FinishAppend();
    Build();
    change.reset();
  } catch (FatalError& e) {
    // Unless a new key file already took its name (it then holds the new
    // records, and the mark sees to the rest at the next opening), the key
    // files are as they were, and so the data file goes back to its old
    // length and header.
    bool set_back = false;
    if (!build_replaced_keys_) {
      try {
        data_->UndoAppend(undo);
        if (!was_pending) ClearKeysPending();
        set_back = true;
      } catch (const FatalError& undo_failed) {
        e.AddDetail(std::string("setting the data file back failed too: ") + undo_failed.what());
      }
    }
    // Otherwise the marks stay for the next opening to rebuild.
    keys_unsure_ = keys_unsure_ || !set_back;
    change.reset();
    CloseAfterFailure();
    throw;
  }
}

void KeyedFile::Cache(int k, double factor) {
  status_ = Status(kOk);
  if (k >= 0 && k < static_cast<int>(keys_.size()) && keys_[k] && keys_[k]->is_open())
    keys_[k]->SetCache(factor);
}

}  // namespace kostep::storage
