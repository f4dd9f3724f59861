// The data file: opening checks, slot reads, ADD/PUT/DELETE with the free
// chain, the change stamp, bulk append and the sequential scan.
#include "storage/data_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "storage/bytes.h"

namespace kostep::storage {

namespace {

// Whole-file lock wait without a hook: passes of about one second.
constexpr int kDefaultWaitPasses = 60;
// Slots whose status bytes are read at once when stepping over deleted
// slots.
constexpr uint32_t kStatusChunk = 256;
// Bulk append writes once this many bytes are buffered.
constexpr size_t kAppendFlushBytes = 4u << 20;
// How far before a part of a walk through the view its pages are let go
// of again (more than the system maps around a read).
constexpr uint64_t kReleaseBehind = 1u << 20;

[[noreturn]] void DamagedFile(const std::string& path, const std::string& detail,
                              Fault fault = Fault::kNone) {
  throw FatalError(kInvalidDataFile, "", path).WithDetail(detail).WithFault(fault);
}

// One slot's bytes: on the stack for the usual record lengths, so that a
// slot read or write allocates nothing.
class SlotBuffer {
 public:
  explicit SlotBuffer(size_t n) {
    if (n > sizeof small_) {
      large_.resize(n);
      data_ = large_.data();
    }
  }
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;
  uint8_t* data() { return data_; }

 private:
  uint8_t small_[512];
  std::vector<uint8_t> large_;
  uint8_t* data_ = small_;
};

platform::OpenMode ReadOnlyCounterpart(platform::OpenMode mode) {
  return mode == platform::OpenMode::kReadWriteShared ? platform::OpenMode::kReadOnlyShared
                                                      : platform::OpenMode::kReadOnlyDenyWrite;
}

}  // namespace

DataFile::DataFile(const FileDecl& decl, std::string path, std::string owner,
                   platform::FileSystem& fs, const platform::Clock& clock)
    : decl_(decl), path_(std::move(path)), owner_(std::move(owner)), fs_(fs), clock_(clock) {}

DataFile::~DataFile() {
  try {
    Close();
  } catch (const FatalError&) {
    // A destructor cannot report; the buffered slots stay unwritten.
  }
}

void DataFile::Close() {
  if (file_ && append_count_ > 0 && !broken_) FinishAppend();
  if (file_ && header_locked_) file_->UnlockHeader();
  header_locked_ = false;
  scope_depth_ = 0;
  append_used_ = 0;
  append_count_ = 0;
  view_.Reset(false);
  file_.reset();
}

const uint8_t* DataFile::ViewAt(uint64_t offset, size_t n) {
  // Only while alone() (see Open): no other program can change the file
  // under the view.
  return file_ ? view_.At(*file_, offset, n) : nullptr;
}

uint64_t DataFile::SlotOffset(uint32_t recno) const { return storage::SlotOffset(header_, recno); }

void DataFile::Damaged(const std::string& detail, Fault fault) {
  DamagedFile(path_, detail, fault);
}

void DataFile::DamagedSlot(const std::string& detail, Fault fault) {
  throw FatalError(Status(kInvalidDataFile, ErrorKind::kSlot, detail).WithFault(fault), "", path_);
}

void DataFile::CutShort(uint32_t recno) {
  DamagedSlot("slot " + std::to_string(recno) +
              " read past the end of the file: another program cut it short");
}

Status DataFile::Open(platform::OpenMode mode, int64_t wait_ms) {
  if (file_) return Status(kFileAlreadyOpen, "the data file is open already");
  // Read/write when the system allows it, else read-only with 67.
  int error = 0;
  Status opened;
  file_ = fs_.OpenInTurn(path_, mode, wait_ms, &error);
  const bool writable_mode = mode == platform::OpenMode::kReadWriteExclusive ||
                             mode == platform::OpenMode::kReadWriteShared;
  if (!file_ && writable_mode) {
    int ro_error = 0;
    file_ = fs_.Open(path_, ReadOnlyCounterpart(mode), &ro_error);
    if (file_) opened = Status(kFileOpenedReadOnly, "opened read-only", error);
  }
  if (!file_) return Status::FromErrno(error, "opening the data file");
  read_only_ = !file_->writable();
  shared_ =
      mode == platform::OpenMode::kReadWriteShared || mode == platform::OpenMode::kReadOnlyShared;
  // An exclusive open on a file system without whole-file locks stands
  // without the lock: others may change the file as in shared use.
  alone_ = file_->holds_file_lock();
  broken_ = false;
  mend_header_ = false;
  dead_tail_ = 0;
  view_.Reset(alone_ || (view_in_shared_reads_ && read_only_));
  head_checked_ = false;
  // The scrambling key of an owned file.
  key_ = owned() ? ScrambleKey(owner_) : 0;
  try {
    const Status r = ReadHeaderChecked(true);
    if (!r.ok()) {
      Close();
      return Status(r.code(), r.code() == kDataFileMismatch ? "the file is marked refused"
                                                            : "another program holds the file");
    }
  } catch (...) {
    Close();
    throw;
  }
  return opened;
}

Status DataFile::ReadHeaderChecked(bool opening) {
  uint8_t b[kDataHeaderSize];
  // Kept as the header found sound, for the next read to compare with.
  const auto remember = [&] {
    if (!view_in_shared_reads_) return;
    std::memcpy(checked_head_.data(), b, sizeof b);
    head_checked_ = true;
  };
  for (int pass = 0;; ++pass) {
    // A whole header with the signature, the owned and enciphered bits and
    // the checksum.
    if (const uint8_t* v = view_in_shared_reads_ ? ViewAt(0, sizeof b) : nullptr) {
      std::memcpy(b, v, sizeof b);
      if (view_.Cut())
        Damaged("header read past the end of the file: another program cut it short");
      // The same bytes as the header last found sound: nothing to check.
      if (!opening && head_checked_ && std::memcmp(b, checked_head_.data(), sizeof b) == 0)
        return Status();
    } else {
      const platform::IoResult r = file_->ReadAt(0, b, sizeof b);
      if (r.error != 0 || r.bytes < sizeof b) Damaged("header shorter than 85 bytes");
    }
    DataHeader h = CheckDataHeader(b, decl_, key_, path_);
    // A file marked refused does not match this program, locked or not:
    // told at once, never after a wait for a lock that may never go.
    if (h.attributes & kAttrRefused) return Status(kDataFileMismatch);
    // The lock bit and busy marker: another program holds the whole file,
    // or is mid-change. Only possible when others may change the file: an
    // exclusive opening that holds its lock proves the marks are stale
    // leftovers, which the next header write clears.
    if (!alone_ && ((h.attributes & kAttrLocked) || h.busy_marker != 0)) {
      if (header_locked_) file_->UnlockHeader();
      if (wait_hook_) {
        wait_hook_();
      } else if (pass >= kDefaultWaitPasses) {
        if (opening) return Status(kFileAlreadyLocked);
        throw FatalError(kFileAlreadyLocked, "", path_);
      }
      clock_.SleepMs(1000);
      if (header_locked_) {
        const int e = file_->LockHeader(true);
        if (e != 0 && !LockingUnavailable(e)) throw FatalError(ErrorCodeFromErrno(e), "", path_, e);
      }
      continue;
    }
    // Record length, key count and the compared attribute bits.
    CheckDataHeaderFitsDecl(h, decl_, path_);
    // The attribute word: take the header over; the declared word is what
    // we write.
    file_attributes_ = h.attributes;
    h.attributes = decl_.attributes;
    header_ = h;
    break;
  }
  if (!opening) {
    CheckBounds();
    remember();
    return {};
  }
  // Field and key descriptors, then the counts against the file size.
  descriptors_end_ = CheckDescriptors(*file_, header_, decl_, key_, path_);
  MendLostAppend();
  CheckBounds();
  // CheckBounds saw the file reach at least the end of the slots.
  dead_tail_ = static_cast<uint64_t>(file_->Size()) - SlotAreaEnd(header_);
  remember();
  return {};
}

void DataFile::MendLostAppend() {
  // Only where the header can be written again, with nobody else changing
  // the file.
  if (read_only_ || !alone_ || header_.slot_count == 0) return;
  const int64_t size = file_->Size();
  if (size < 0) return;  // CheckBounds reports it
  const uint64_t reclen = header_.record_length;
  const uint64_t held_end = header_.data_offset + uint64_t{header_.slot_count - 1} * reclen;
  const uint64_t end = held_end + reclen;
  // The shape an ADD's append leaves when its header reached the disk and
  // its slot did not: the last slot missing, in whole or in part, and
  // nothing else wrong. Anything more is damage.
  if (header_.data_offset < descriptors_end_ || end <= static_cast<uint64_t>(size) ||
      held_end > static_cast<uint64_t>(size))
    return;
  DataHeader h = header_;
  h.slot_count = header_.slot_count - 1;
  if (h.deleted_count > h.slot_count || h.free_head > h.slot_count) return;
  if (h.last_live > h.slot_count) h.last_live = h.slot_count > 0 ? FindLive(h.slot_count, 1) : 0;
  if (h.last_live == 0) {
    h.first_live = 0;
  } else if (h.first_live == 0 || h.first_live > h.last_live) {
    h.first_live = FindLive(1, h.last_live);
  }
  header_ = h;
  mend_header_ = true;
}

void DataFile::CheckBounds() {
  // Counts that cannot describe this file would send reads and writes
  // outside the slot area: the file is damaged.
  const DataHeader& h = header_;
  if (h.data_offset < descriptors_end_)
    Damaged("data offset " + std::to_string(h.data_offset) + " lies inside the descriptors");
  const int64_t size = file_->Size();
  if (size < 0)
    throw FatalError(ErrorCodeFromErrno(static_cast<int>(-size)), "", path_,
                     static_cast<int>(-size));
  const uint64_t end = SlotAreaEnd(h);
  if (end > static_cast<uint64_t>(size))
    Damaged("slot count " + std::to_string(h.slot_count) + " needs " + std::to_string(end) +
                " bytes, file has " + std::to_string(size),
            Fault::kSlotCountPastEnd);
  if (h.deleted_count > h.slot_count || h.last_live > h.slot_count || h.first_live > h.slot_count ||
      h.free_head > h.slot_count || (h.first_live == 0) != (h.last_live == 0) ||
      h.first_live > h.last_live)
    Damaged("header counts do not fit slot count " + std::to_string(h.slot_count),
            Fault::kHeaderCounts);
}

void DataFile::FinishOpen() {
  if (!file_ || read_only_) return;
  if (dead_tail_ > 0 && alone_) CutDeadTail();
  if (((file_attributes_ ^ decl_.attributes) & kAttr80) == 0 && !mend_header_) return;
  BeginChange();
  WriteHeader(true);
  Commit();
  EndChange();
  file_attributes_ = decl_.attributes;
  mend_header_ = false;
}

void DataFile::CutDeadTail() {
  // With the file to itself nobody else appends; the header lock keeps a
  // reader's copy of the pair from being taken half way through the cut.
  const ChangeScope change(*this);
  if (const int e = file_->Truncate(SlotAreaEnd(header_)); e != 0) {
    broken_ = true;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e)
        .WithDetail("cutting the " + std::to_string(dead_tail_) + " bytes past slot " +
                    std::to_string(header_.slot_count));
  }
  Commit();
  dead_tail_ = 0;
  // The view may reach past the end of the file now.
  view_.Reset(alone_);
}

void DataFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (broken_) throw FatalError(kAccessDenied, "", path_).WithDetail("write after a failed write");
  if (read_only_) throw FatalError(kAccessDenied, "", path_).WithDetail("file opened read-only");
  const platform::IoResult r = file_->WriteAt(offset, bytes.data(), bytes.size());
  if (r.error != 0 || r.bytes != bytes.size()) {
    broken_ = true;
    const int e = r.error != 0 ? r.error : EIO;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e)
        .WithDetail("write of " + std::to_string(bytes.size()) + " bytes at offset " +
                    std::to_string(offset));
  }
  view_.Wrote(*file_, offset + bytes.size());
}

void DataFile::Commit() {
  if (broken_) throw FatalError(kAccessDenied, "", path_).WithDetail("flush after a failed write");
  const int e = file_->Sync();
  if (e != 0) {
    broken_ = true;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e).WithDetail("flush failed");
  }
  ++commit_count_;
}

void DataFile::EncodeHeaderWrite(DataHeader* h, const FileDecl& decl, uint16_t key,
                                 const platform::Clock* clock, uint8_t* out85) {
  h->attributes = decl.attributes;
  h->busy_marker = 0;
  if (clock != nullptr) {
    const ChangeStamp s = NextChangeStamp(clock->Now(), h->change_time, h->change_date);
    h->change_time = s.time;
    h->change_date = s.date;
  }
  EncodeDataHeader(*h, (decl.attributes & kAttrOwned) != 0, key, out85);
}

void DataFile::WriteHeader(bool stamp) {
  // One write of all 85 bytes, so a header is never left half old.
  uint8_t bytes[kDataHeaderSize];
  EncodeHeaderWrite(&header_, decl_, key_, stamp ? &clock_ : nullptr, bytes);
  WriteAt(0, bytes);
}

void DataFile::BeginChange() {
  if (!file_) throw FatalError(kRecordNotAvailable, "", path_).WithDetail("file not open");
  if (scope_depth_++ > 0) return;
  LockHeaderAndReload();
}

void DataFile::BeginReadLocked() {
  if (!file_) throw FatalError(kRecordNotAvailable, "", path_).WithDetail("file not open");
  if (scope_depth_++ > 0 || alone_) return;
  LockHeaderAndReload();
}

void DataFile::LockHeaderAndReload() {
  const int e = file_->LockHeader(true);
  if (e == 0) {
    header_locked_ = true;
  } else if (!LockingUnavailable(e)) {
    --scope_depth_;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e).WithDetail("header lock");
  }
  if (alone_) return;
  try {
    const Status r = ReadHeaderChecked(false);
    if (!r.ok()) throw FatalError(r.code(), "", path_);
  } catch (...) {
    EndChange();
    throw;
  }
}

void DataFile::EndChange() {
  if (scope_depth_ == 0) return;
  if (--scope_depth_ > 0) return;
  if (header_locked_ && file_) file_->UnlockHeader();
  header_locked_ = false;
}

void DataFile::WriteSlot(uint32_t recno, uint8_t status, uint32_t link,
                         std::span<const uint8_t> data) {
  const size_t reclen = header_.record_length;
  SlotBuffer buffer(reclen);
  uint8_t* const slot = buffer.data();
  EncodeSlotInto(status, link, data, slot);
  WriteAt(SlotOffset(recno), std::span<const uint8_t>(slot, reclen));
}

void DataFile::EncodeSlotInto(uint8_t status, uint32_t link, std::span<const uint8_t> data,
                              uint8_t* p) const {
  storage::EncodeSlot(status, link, data, data_size(), enciphered(), key_, p);
}

SlotState DataFile::ReadSlotOther(uint32_t recno, std::span<uint8_t> data, uint8_t* status) {
  if (!file_ || recno == 0 || recno > header_.slot_count) return SlotState::kNoSuchSlot;
  // Prefix and data in one read (or one copy from the view).
  const size_t reclen = header_.record_length;
  const uint64_t offset = SlotOffset(recno);
  if (const uint8_t* v = ViewAt(offset, reclen)) {
    // Through the view: the data unscrambled straight into the caller's
    // buffer, in one pass.
    const uint8_t slot_status = v[0];
    const size_t n = std::min(data.size(), data_size());
    if (!enciphered()) {
      std::memcpy(data.data(), v + kSlotPrefixSize, n);
    } else if (n == data_size()) {
      ScrambleCopy(v + kSlotPrefixSize, data.data(), n, key_);
    } else {
      SlotBuffer part(data_size());
      ScrambleCopy(v + kSlotPrefixSize, part.data(), data_size(), key_);
      std::memcpy(data.data(), part.data(), n);
    }
    if (view_.Cut()) CutShort(recno);
    if (status) *status = slot_status;
    return (slot_status & kSlotDeleted) ? SlotState::kDeleted : SlotState::kLive;
  }
  SlotBuffer buffer(reclen);
  uint8_t* const slot = buffer.data();
  {
    const platform::IoResult r = file_->ReadAt(offset, slot, reclen);
    if (r.error != 0 || r.bytes < reclen)
      DamagedSlot(
          "slot " + std::to_string(recno) + " cut short at offset " + std::to_string(offset),
          Fault::kSlotsCutShort);
  }
  if (status) *status = slot[0];
  if (slot[0] & kSlotDeleted) return SlotState::kDeleted;
  uint8_t* d = slot + kSlotPrefixSize;
  if (enciphered()) Scramble(std::span<uint8_t>(d, data_size()), key_);
  std::memcpy(data.data(), d, std::min(data.size(), data_size()));
  return SlotState::kLive;
}

void DataFile::PrefetchSlot(uint32_t recno) {
  if (!file_ || recno == 0 || recno > header_.slot_count) return;
  const size_t reclen = header_.record_length;
  if (const uint8_t* v = ViewAt(SlotOffset(recno), reclen)) {
    // Every cache line the slot touches (a slot of 90 bytes may touch 3).
    for (size_t i = 0; i < reclen; i += 64) __builtin_prefetch(v + i);
    __builtin_prefetch(v + reclen - 1);
  }
}

uint8_t DataFile::ReadStatus(uint32_t recno) {
  uint8_t prefix[kSlotPrefixSize];
  ReadPrefix(recno, prefix);
  return prefix[0];
}

void DataFile::ReadPrefix(uint32_t recno, uint8_t* prefix) {
  if (!file_ || recno == 0 || recno > header_.slot_count)
    DamagedSlot("slot " + std::to_string(recno) + " does not exist");
  if (const uint8_t* v = ViewAt(SlotOffset(recno), kSlotPrefixSize)) {
    std::memcpy(prefix, v, kSlotPrefixSize);
    if (view_.Cut()) CutShort(recno);
    return;
  }
  const platform::IoResult r = file_->ReadAt(SlotOffset(recno), prefix, kSlotPrefixSize);
  if (r.error != 0 || r.bytes < kSlotPrefixSize)
    DamagedSlot("prefix of slot " + std::to_string(recno) + " cut short", Fault::kSlotsCutShort);
}

bool DataFile::ReadLivePrefix(uint32_t recno, uint8_t* prefix) {
  if (recno == 0 || recno > header_.slot_count) return false;
  ReadPrefix(recno, prefix);
  return (prefix[0] & kSlotDeleted) == 0;
}

uint32_t DataFile::FindLive(uint32_t from, uint32_t to) {
  // Reads status bytes a chunk of slots at a time, in the direction from
  // -> to (both inclusive, both existing slots).
  const bool up = from <= to;
  std::vector<uint8_t> buf;
  uint32_t n = from;
  for (;;) {
    const uint32_t remaining = up ? to - n + 1 : n - to + 1;
    const uint32_t count = std::min(remaining, kStatusChunk);
    const uint32_t lo = up ? n : n - count + 1;
    buf.resize(static_cast<size_t>(count) * header_.record_length);
    const platform::IoResult r = file_->ReadAt(SlotOffset(lo), buf.data(), buf.size());
    if (r.error != 0 || r.bytes < buf.size())
      DamagedSlot(
          "slots " + std::to_string(lo) + ".." + std::to_string(lo + count - 1) + " cut short",
          Fault::kSlotsCutShort);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t idx = up ? i : count - 1 - i;
      if ((buf[static_cast<size_t>(idx) * header_.record_length] & kSlotDeleted) == 0)
        return lo + idx;
    }
    if (count == remaining) return 0;
    n = up ? n + count : n - count;
  }
}

uint32_t DataFile::LiveAtOrAfter(uint32_t from) {
  if (!file_ || header_.last_live == 0) return 0;
  from = std::max({from, uint32_t{1}, header_.first_live});
  if (from > header_.last_live) return 0;
  return FindLive(from, header_.last_live);
}

uint32_t DataFile::LiveAtOrBefore(uint32_t from) {
  if (!file_ || header_.last_live == 0) return 0;
  if (from == 0 || from > header_.last_live) from = header_.last_live;
  if (from < header_.first_live) return 0;
  return FindLive(from, std::max<uint32_t>(header_.first_live, 1));
}

uint32_t DataFile::Add(std::span<const uint8_t> data) {
  const ChangeScope change(*this);
  uint32_t recno = 0;
  if ((decl_.attributes & kAttrReclaim) && header_.free_head != 0) {
    uint8_t prefix[kSlotPrefixSize];
    ReadPrefix(header_.free_head, prefix);
    if (prefix[0] & kSlotDeleted) {
      const uint32_t link = SlotLink(prefix);
      if (link > header_.slot_count || link == header_.free_head)
        DamagedSlot("free chain link " + std::to_string(link) + " of slot " +
                    std::to_string(header_.free_head) + " is out of range");
      recno = header_.free_head;
      header_.free_head = link;
      if (header_.deleted_count > 0) --header_.deleted_count;
    }
  }
  const bool append = recno == 0;
  if (append) {
    if (header_.slot_count == UINT32_MAX)
      throw FatalError(kRecordNotAvailable, "", path_).WithDetail("no record number left");
    recno = header_.slot_count + 1;
  }
  WriteSlot(recno, kSlotAdded, 0, data);
  if (append) header_.slot_count = recno;
  if (recno > header_.last_live) header_.last_live = recno;
  if (header_.first_live == 0 || header_.first_live > recno) header_.first_live = recno;
  WriteHeader(true);
  Commit();
  return recno;
}

bool DataFile::Put(uint32_t recno, std::span<const uint8_t> data) {
  const ChangeScope change(*this);
  uint8_t prefix[kSlotPrefixSize];
  if (!ReadLivePrefix(recno, prefix)) return false;
  const uint8_t status = static_cast<uint8_t>((prefix[0] & ~kSlotHeld) | kSlotRewritten);
  WriteSlot(recno, status, SlotLink(prefix), data);
  WriteHeader(true);
  Commit();
  return true;
}

bool DataFile::Delete(uint32_t recno) {
  const ChangeScope change(*this);
  uint8_t prefix[kSlotPrefixSize];
  if (!ReadLivePrefix(recno, prefix)) return false;
  prefix[0] = static_cast<uint8_t>((prefix[0] | kSlotDeleted) & ~kSlotHeld);
  SetSlotLink(prefix, header_.free_head);
  WriteAt(SlotOffset(recno), std::span<const uint8_t>(prefix, kSlotPrefixSize));
  header_.free_head = recno;
  ++header_.deleted_count;
  if (recno == header_.last_live) header_.last_live = recno > 1 ? FindLive(recno - 1, 1) : 0;
  if (recno == header_.first_live)
    header_.first_live = recno < header_.slot_count ? FindLive(recno + 1, header_.slot_count) : 0;
  if (header_.last_live == 0) header_.first_live = 0;
  WriteHeader(true);
  Commit();
  return true;
}

void DataFile::PrepareAppend(size_t more) {
  if (append_count_ == 0) {
    // Alone, the slots beyond the slot count are nobody's business until
    // the header names them: only that write needs the header lock.
    if (!alone_) BeginChange();
    append_first_ = header_.slot_count + 1;
    append_written_ = 0;
  }
  if (static_cast<uint64_t>(append_first_) + append_count_ + more - 1 > UINT32_MAX)
    throw FatalError(kRecordNotAvailable, "", path_).WithDetail("no record number left");
  const size_t reclen = header_.record_length;
  if (append_buffer_.size() < kAppendFlushBytes + reclen)
    append_buffer_.resize(kAppendFlushBytes + reclen);
}

void DataFile::AppendManyBuffered(std::span<const uint8_t> records) {
  const size_t size = data_size();
  const size_t count = records.size() / size;
  if (count == 0) return;
  PrepareAppend(count);
  const size_t reclen = header_.record_length;
  // Each slot made in place in one pass: status, link, the data scrambled
  // on its way from the record (a record fills the slot's data in full).
  const bool scrambled = enciphered();
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = append_buffer_.data() + append_used_;
    p[0] = kSlotAdded;
    SetSlotLink(p, 0);
    const uint8_t* in = records.data() + i * size;
    if (scrambled) {
      ScrambleCopy(in, p + kSlotPrefixSize, size, key_);
    } else {
      std::memcpy(p + kSlotPrefixSize, in, size);
    }
    append_used_ += reclen;
    ++append_count_;
    if (append_used_ >= kAppendFlushBytes) FlushAppendBuffer();
  }
}

void DataFile::FlushAppendBuffer() {
  if (append_used_ == 0) return;
  WriteAt(SlotOffset(append_first_ + append_written_),
          std::span<const uint8_t>(append_buffer_.data(), append_used_));
  append_written_ = append_count_;
  append_used_ = 0;
}

void DataFile::CommitAppendedSlots() {
  if (append_count_ == 0 || append_committed_) return;
  FlushAppendBuffer();
  // The slots reach the disk before the header that names them: a power
  // loss then leaves the old header (the slots lie beyond its slot count,
  // unseen) or the new one with every slot it names.
  Commit();
  append_committed_ = true;
}

void DataFile::FinishAppend() {
  if (append_count_ == 0) return;
  struct Guard {
    DataFile* f;
    ~Guard() {
      f->append_count_ = 0;
      f->append_committed_ = false;
      f->append_used_ = 0;
      if (!f->alone_) f->EndChange();
    }
  } guard{this};
  CommitAppendedSlots();
  const ChangeScope change(*this);
  const uint32_t last = append_first_ + append_count_ - 1;
  header_.slot_count = last;
  header_.last_live = last;
  if (header_.first_live == 0) header_.first_live = append_first_;
  WriteHeader(true);
  Commit();
}

DataFile::AppendUndo DataFile::SaveForAppend() {
  if (!file_) throw FatalError(kRecordNotAvailable, "", path_).WithDetail("file not open");
  AppendUndo undo;
  const int64_t size = file_->Size();
  if (size < 0)
    throw FatalError(ErrorCodeFromErrno(static_cast<int>(-size)), "", path_,
                     static_cast<int>(-size));
  undo.size = static_cast<uint64_t>(size);
  const platform::IoResult r = file_->ReadAt(0, undo.bytes.data(), undo.bytes.size());
  if (r.error != 0) throw FatalError(ErrorCodeFromErrno(r.error), "", path_, r.error);
  if (r.bytes < undo.bytes.size()) Damaged("header shorter than 85 bytes");
  undo.header = header_;
  return undo;
}

void DataFile::UndoAppend(const AppendUndo& undo) {
  if (append_count_ > 0 && !alone_) EndChange();  // the append stopped before FinishAppend
  append_count_ = 0;
  append_committed_ = false;
  append_used_ = 0;
  // The failure that brought us here stopped every write; these are the
  // writes that set the file back.
  broken_ = false;
  WriteAt(0, undo.bytes);
  Commit();
  if (const int e = file_->Truncate(undo.size); e != 0) {
    broken_ = true;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e)
        .WithDetail("cutting the file back to " + std::to_string(undo.size) + " bytes");
  }
  Commit();
  header_ = undo.header;
  // The view may reach past the end of the file now.
  view_.Reset(alone_);
}

void DataFile::Scan(const ScanFn& fn, size_t buffer_bytes, uint32_t first, uint32_t count) {
  const size_t reclen = header_.record_length;
  std::vector<uint8_t> buf;
  ScanStored(
      [&](uint32_t first, uint32_t count, const uint8_t* slots) {
        // The slots come as stored; each is unscrambled in a copy.
        buf.assign(slots, slots + static_cast<size_t>(count) * reclen);
        for (uint32_t i = 0; i < count; ++i) {
          uint8_t* p = buf.data() + static_cast<size_t>(i) * reclen;
          std::span<uint8_t> d(p + kSlotPrefixSize, data_size());
          if (enciphered()) Scramble(d, key_);
          fn(first + i, p[0], d);
        }
      },
      buffer_bytes, first, count);
}

void DataFile::ScanStored(const StoredScanFn& fn, size_t buffer_bytes, uint32_t from,
                          uint32_t most) {
  if (!file_ || from == 0 || most == 0) return;
  // The last slot read (the slot count is a 32-bit number, so is the least).
  const auto n =
      static_cast<uint32_t>(std::min<uint64_t>(header_.slot_count, uint64_t{from} + most - 1));
  const size_t reclen = header_.record_length;
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, buffer_bytes / reclen));
  std::vector<uint8_t> buf;
  for (uint32_t first = from; first <= n && first != 0;) {
    const uint32_t count = std::min(per_chunk, n - first + 1);
    const size_t bytes = static_cast<size_t>(count) * reclen;
    const uint8_t* slots = ViewAt(SlotOffset(first), bytes);
    if (slots == nullptr) {
      buf.resize(bytes);
      const platform::IoResult r = file_->ReadAt(SlotOffset(first), buf.data(), bytes);
      if (r.error != 0 || r.bytes < bytes)
        DamagedSlot(
            "slot area cut short after slot " + std::to_string(first - 1 + r.bytes / reclen),
            Fault::kSlotsCutShort);
      slots = buf.data();
      fn(first, count, slots);
    } else {
      fn(first, count, slots);
      if (view_.Cut()) CutShort(first);
      // A read maps a few pages around it: those of the part before, let
      // go of already, come again and go with this part.
      const uint64_t begin = std::max(
          SlotOffset(1), SlotOffset(first) - std::min<uint64_t>(SlotOffset(first), kReleaseBehind));
      file_->ReleaseView(begin, SlotOffset(first) + bytes - begin);
    }
    first += count;
  }
}

Status DataFile::CreateEmpty(platform::FileSystem& fs, const std::string& path,
                             const FileDecl& decl, const std::string& owner,
                             const platform::Clock& clock) {
  const bool owned = (decl.attributes & kAttrOwned) != 0;
  const uint16_t key = owned ? ScrambleKey(owner) : 0;
  const std::vector<uint8_t> bytes = EncodeEmptyDataFile(decl, key, clock.Now());

  int error = 0;
  std::unique_ptr<platform::File> file = fs.Create(path, false, &error);
  if (!file) return Status::FromErrno(error, "creating the data file");
  const platform::IoResult r = file->WriteAt(0, bytes.data(), bytes.size());
  int e = r.error != 0 ? r.error : (r.bytes != bytes.size() ? EIO : 0);
  if (e == 0) e = file->Sync();
  if (e == 0) e = fs.SyncDirectory(path);
  if (e == 0) return Status();
  // A file cut short would be taken for a damaged list and would stop the
  // next create: the file goes again.
  file.reset();
  std::string detail = "creating the file";
  if (const int removed = fs.Remove(path); removed != 0) {
    detail += "; the partial file could not be removed: " + platform::OsErrorText(removed);
  } else if (const int synced = fs.SyncDirectory(path); synced != 0) {
    detail += "; its removal could not be flushed: " + platform::OsErrorText(synced);
  }
  throw FatalError(ErrorCodeFromErrno(e), "", path, e).WithDetail(detail);
}

}  // namespace kostep::storage
