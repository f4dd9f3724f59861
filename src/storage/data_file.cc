// The data file: opening checks, slot reads, ADD/PUT/DELETE with the free
// chain, the change stamp, bulk append and the sequential scan.
#include "storage/data_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "storage/bytes.h"
#include "storage/stamp.h"

namespace kostep::storage {

static_assert(kDataHeaderSize == 85, "the header is 85 bytes on disk");
static_assert(kKeyDescriptorSize == 19 && kComponentDescriptorSize == 6);
static_assert(kSlotPrefixSize == 5);

namespace {

void PutText(uint8_t* p, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}
std::string GetText(const uint8_t* p, size_t width) {
  return std::string(reinterpret_cast<const char*>(p), width);
}

// Header attribute bits OPEN compares with the declaration.
constexpr uint16_t kCheckedAttributes = kAttrOwned | kAttrEnciphered | kAttrMemo | kAttrReclaim;
// Whole-file lock wait without a hook: passes of about one second.
constexpr int kDefaultWaitPasses = 60;
// Slots whose status bytes are read at once when stepping over deleted
// slots.
constexpr uint32_t kStatusChunk = 256;
// Bulk append writes once this many bytes are buffered.
constexpr size_t kAppendFlushBytes = 4u << 20;

[[noreturn]] void DamagedFile(const std::string& path, const std::string& detail) {
  throw FatalError(kInvalidDataFile, "", path).WithDetail(detail);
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

DataHeaderInfo DataHeader::info() const {
  DataHeaderInfo i;
  i.attributes = attributes;
  i.slot_count = slot_count;
  i.deleted_count = deleted_count;
  i.last_live = last_live;
  i.first_live = first_live;
  i.free_head = free_head;
  i.data_offset = data_offset;
  i.change_time = change_time;
  i.change_date = change_date;
  return i;
}

uint16_t ScrambleKey(const std::string& owner) {
  std::string s = owner;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  uint16_t k = kScrambleStart;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const uint16_t word =
        static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8));
    k = static_cast<uint16_t>(k + word);
  }
  return k;
}

void Scramble(std::span<uint8_t> block, uint16_t key) {
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    block[i] ^= static_cast<uint8_t>(key);
    block[i + 1] ^= static_cast<uint8_t>(key >> 8);
  }
}

uint16_t DataHeaderChecksum(std::span<const uint8_t> plain85) {
  uint16_t sum = 0;
  for (size_t i = 0; i < plain85.size() && i < 83; ++i)
    sum = static_cast<uint16_t>(sum + plain85[i]);
  return sum;
}

std::vector<uint8_t> EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key) {
  std::vector<uint8_t> b(kDataHeaderSize, 0);
  EncodeDataHeader(h, owned, key, b.data());
  return b;
}

void EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key, uint8_t* p) {
  std::memset(p, 0, kDataHeaderSize);
  const std::span<uint8_t> b(p, kDataHeaderSize);
  StoreU16(p + 0, h.signature);
  StoreU16(p + 2, h.attributes);
  p[4] = h.key_count;
  StoreU32(p + 5, h.slot_count);
  StoreU32(p + 9, h.deleted_count);
  StoreU16(p + 13, h.field_count);
  StoreU16(p + 15, h.spare_count1);
  StoreU16(p + 17, h.spare_count2);
  StoreU16(p + 19, h.record_length);
  StoreU32(p + 21, h.data_offset);
  StoreU32(p + 25, h.last_live);
  StoreU32(p + 29, h.first_live);
  StoreU32(p + 33, h.free_head);
  PutText(p + 37, h.record_label, 12);
  PutText(p + 49, h.memo_label, 12);
  PutText(p + 61, h.prefix, 3);
  PutText(p + 64, h.spare_name, 3);
  StoreU16(p + 67, h.memo_length);
  StoreU16(p + 69, h.memo_spare);
  StoreU32(p + 71, 0);  // busy marker
  StoreU32(p + 75, h.change_time);
  StoreU32(p + 79, h.change_date);
  if (owned) {
    StoreU16(p + 83, DataHeaderChecksum(b));
    Scramble(b.subspan(4, 81), key);
  }
}

DataHeader DecodeDataHeader(std::span<const uint8_t> plain85) {
  DataHeader h;
  const uint8_t* p = plain85.data();
  h.signature = LoadU16(p + 0);
  h.attributes = LoadU16(p + 2);
  h.key_count = p[4];
  h.slot_count = LoadU32(p + 5);
  h.deleted_count = LoadU32(p + 9);
  h.field_count = LoadU16(p + 13);
  h.spare_count1 = LoadU16(p + 15);
  h.spare_count2 = LoadU16(p + 17);
  h.record_length = LoadU16(p + 19);
  h.data_offset = LoadU32(p + 21);
  h.last_live = LoadU32(p + 25);
  h.first_live = LoadU32(p + 29);
  h.free_head = LoadU32(p + 33);
  h.record_label = GetText(p + 37, 12);
  h.memo_label = GetText(p + 49, 12);
  h.prefix = GetText(p + 61, 3);
  h.spare_name = GetText(p + 64, 3);
  h.memo_length = LoadU16(p + 67);
  h.memo_spare = LoadU16(p + 69);
  h.busy_marker = LoadU32(p + 71);
  h.change_time = LoadU32(p + 75);
  h.change_date = LoadU32(p + 79);
  h.checksum = LoadU16(p + 83);
  return h;
}

DataHeader CheckDataHeader(std::span<uint8_t, kDataHeaderSize> b, const FileDecl& decl,
                           uint16_t key, const std::string& path) {
  if (LoadU16(b.data()) != kDataSignature) DamagedFile(path, "no data file signature at offset 0");
  // The owned and enciphered bits first: they decide how to read the rest.
  const uint16_t attributes = LoadU16(b.data() + 2);
  if ((attributes ^ decl.attributes) & (kAttrOwned | kAttrEnciphered))
    throw FatalError(kInvalidRecordDeclaration, "", path)
        .WithDetail("attribute word at offset 2 does not match the declaration");
  if (attributes & kAttrOwned) {
    Scramble(std::span<uint8_t>(b).subspan(4, 81), key);
    // A wrong owner string fails here too: nothing else can be trusted.
    if (LoadU16(b.data() + 83) != DataHeaderChecksum(b))
      DamagedFile(path, "header checksum mismatch (damaged, or a wrong owner string)");
  }
  return DecodeDataHeader(b);
}

void CheckDataHeaderFitsDecl(const DataHeader& h, const FileDecl& decl, const std::string& path) {
  if (h.record_length != decl.record_size + kSlotPrefixSize || h.key_count != decl.keys.size() ||
      ((h.attributes ^ decl.attributes) & kCheckedAttributes))
    throw FatalError(kInvalidRecordDeclaration, "", path)
        .WithDetail("record length, key count or attributes differ from the declaration");
}

uint64_t CheckDescriptors(platform::File& file, const DataHeader& h, const FileDecl& decl,
                          uint16_t key, const std::string& path) {
  // The field descriptors must all be readable.
  uint64_t offset = kDataHeaderSize;
  {
    const size_t n = static_cast<size_t>(h.field_count) * kFieldDescriptorSize;
    std::vector<uint8_t> fields(n);
    const platform::IoResult r = file.ReadAt(offset, fields.data(), n);
    if (r.error != 0 || r.bytes < n)
      throw FatalError(kInvalidRecordDeclaration, "", path)
          .WithDetail("field descriptors cut short");
    offset += n;
  }
  const bool owned = (decl.attributes & kAttrOwned) != 0;
  for (size_t k = 0; k < decl.keys.size(); ++k) {
    uint8_t d[kKeyDescriptorSize];
    platform::IoResult r = file.ReadAt(offset, d, sizeof d);
    if (r.error != 0 || r.bytes < sizeof d)
      throw FatalError(kInvalidKeyFile, "", path)
          .WithDetail("key descriptor " + std::to_string(k + 1) + " cut short");
    if (owned) Scramble(std::span<uint8_t>(d, 18), key);
    offset += sizeof d;
    const size_t n = static_cast<size_t>(d[0]) * kComponentDescriptorSize;
    std::vector<uint8_t> components(n);
    r = file.ReadAt(offset, components.data(), n);
    if (r.error != 0 || r.bytes < n)
      throw FatalError(kInvalidKeyFile, "", path)
          .WithDetail("component descriptors of key " + std::to_string(k + 1) + " cut short");
    offset += n;
    const KeyDecl& key_decl = decl.keys[k];
    if (key_decl.flags & kKeyIsIndex) continue;
    constexpr uint8_t kCompared = kKeyDuplicates | kKeyUpperCase | kKeyBlanksIndexed;
    if (d[18] != decl.KeyLength(static_cast<int>(k)) || ((d[17] ^ key_decl.flags) & kCompared))
      throw FatalError(kInvalidKeyDeclaration, "", path)
          .WithDetail("key descriptor " + std::to_string(k + 1) + " differs from the declaration");
  }
  return offset;
}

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
  change_depth_ = 0;
  append_buffer_.clear();
  append_count_ = 0;
  view_.Reset(false);
  file_.reset();
}

const uint8_t* DataFile::ViewAt(uint64_t offset, size_t n) {
  // Only in exclusive use (see Open): no other program can change the file
  // under the view.
  return file_ ? view_.At(*file_, offset, n) : nullptr;
}

uint64_t DataFile::SlotOffset(uint32_t recno) const {
  return header_.data_offset + static_cast<uint64_t>(recno - 1) * header_.record_length;
}

void DataFile::Damaged(const std::string& detail) { DamagedFile(path_, detail); }

int DataFile::Open(platform::OpenMode mode) {
  if (file_) return kFileAlreadyOpen;
  // Step 1: read/write, else read-only with 67.
  int error = 0;
  int code = kOk;
  file_ = fs_.Open(path_, mode, &error);
  const bool writable_mode = mode == platform::OpenMode::kReadWriteExclusive ||
                             mode == platform::OpenMode::kReadWriteShared;
  if (!file_ && writable_mode) {
    int ro_error = 0;
    file_ = fs_.Open(path_, ReadOnlyCounterpart(mode), &ro_error);
    if (file_) code = kFileOpenedReadOnly;
  }
  if (!file_) return ErrorCodeFromErrno(error);
  read_only_ = !file_->writable();
  shared_ =
      mode == platform::OpenMode::kReadWriteShared || mode == platform::OpenMode::kReadOnlyShared;
  broken_ = false;
  view_.Reset(!shared_);
  // Step 2.
  key_ = owned() ? ScrambleKey(owner_) : 0;
  try {
    const int r = ReadHeaderChecked(true);
    if (r != kOk) {
      Close();
      return r;
    }
  } catch (...) {
    Close();
    throw;
  }
  return code;
}

int DataFile::ReadHeaderChecked(bool opening) {
  for (int pass = 0;; ++pass) {
    // Steps 3 and 4.
    uint8_t b[kDataHeaderSize];
    const platform::IoResult r = file_->ReadAt(0, b, sizeof b);
    if (r.error != 0 || r.bytes < sizeof b) Damaged("header shorter than 85 bytes");
    DataHeader h = CheckDataHeader(b, decl_, key_, path_);
    // Step 5: another program holds the whole file, or is mid-change. Only
    // possible under shared use: an exclusive opening proves the marks are
    // stale leftovers, which the next header write clears.
    if (shared_ && ((h.attributes & kAttrLocked) || h.busy_marker != 0)) {
      if (header_locked_) file_->UnlockHeader();
      if (wait_hook_) {
        wait_hook_();
      } else if (pass >= kDefaultWaitPasses) {
        if (opening) return kFileAlreadyLocked;
        throw FatalError(kFileAlreadyLocked, "", path_);
      }
      clock_.SleepMs(1000);
      if (header_locked_) {
        const int e = file_->LockHeader(true);
        if (e != 0 && e != ENOLCK && e != EINVAL && e != ENOSYS)
          throw FatalError(ErrorCodeFromErrno(e), "", path_, e);
      }
      continue;
    }
    // Step 6.
    if (h.attributes & kAttrRefused) return kDataFileMismatch;
    // Steps 7 and 9.
    CheckDataHeaderFitsDecl(h, decl_, path_);
    // Step 8: take the header over; the declared word is what we write.
    file_attributes_ = h.attributes;
    h.attributes = decl_.attributes;
    header_ = h;
    break;
  }
  if (!opening) {
    CheckBounds();
    return kOk;
  }
  // Steps 10 and 12.
  descriptors_end_ = CheckDescriptors(*file_, header_, decl_, key_, path_);
  CheckBounds();
  return kOk;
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
  const uint64_t end = h.data_offset + static_cast<uint64_t>(h.slot_count) * h.record_length;
  if (end > static_cast<uint64_t>(size))
    Damaged("slot count " + std::to_string(h.slot_count) + " needs " + std::to_string(end) +
            " bytes, file has " + std::to_string(size));
  if (h.deleted_count > h.slot_count || h.last_live > h.slot_count || h.first_live > h.slot_count ||
      h.free_head > h.slot_count || (h.first_live == 0) != (h.last_live == 0) ||
      h.first_live > h.last_live)
    Damaged("header counts do not fit slot count " + std::to_string(h.slot_count));
}

void DataFile::FinishOpen() {
  if (!file_ || read_only_) return;
  if (((file_attributes_ ^ decl_.attributes) & kAttr80) == 0) return;
  BeginChange();
  WriteHeader(true);
  Commit();
  EndChange();
  file_attributes_ = decl_.attributes;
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

void DataFile::WriteHeader(bool stamp) {
  header_.attributes = decl_.attributes;
  header_.busy_marker = 0;
  if (stamp) {
    const platform::DateTime now = clock_.Now();
    uint32_t time = StandardTime(now);
    const uint32_t date = StandardDate(now);
    if (time == header_.change_time && (date & 0xFF) == (header_.change_date & 0xFF)) ++time;
    header_.change_time = time;
    header_.change_date = date;
  }
  // One write of all 85 bytes, so a header is never left half old.
  uint8_t bytes[kDataHeaderSize];
  EncodeDataHeader(header_, owned(), key_, bytes);
  WriteAt(0, bytes);
}

void DataFile::BeginChange() {
  if (!file_) throw FatalError(kAccessDenied, "", path_).WithDetail("file not open");
  if (change_depth_++ > 0 || !shared_) return;
  const int e = file_->LockHeader(true);
  if (e == 0) {
    header_locked_ = true;
  } else if (e != ENOLCK && e != EINVAL && e != ENOSYS) {
    --change_depth_;
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e).WithDetail("header lock");
  }
  try {
    const int r = ReadHeaderChecked(false);
    if (r != kOk) throw FatalError(r, "", path_);
  } catch (...) {
    EndChange();
    throw;
  }
}

void DataFile::EndChange() {
  if (change_depth_ == 0) return;
  if (--change_depth_ > 0) return;
  if (header_locked_ && file_) file_->UnlockHeader();
  header_locked_ = false;
}

void DataFile::EncodeSlot(uint8_t status, uint32_t link, std::span<const uint8_t> data,
                          std::vector<uint8_t>* out) const {
  const size_t start = out->size();
  out->resize(start + header_.record_length);
  EncodeSlotInto(status, link, data, out->data() + start);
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
  std::memset(p, ' ', header_.record_length);
  p[0] = status;
  StoreU32(p + 1, link);
  const size_t n = std::min(data.size(), data_size());
  std::memcpy(p + kSlotPrefixSize, data.data(), n);
  if (enciphered()) Scramble(std::span<uint8_t>(p + kSlotPrefixSize, data_size()), key_);
}

SlotState DataFile::ReadSlot(uint32_t recno, std::span<uint8_t> data, uint8_t* status) {
  if (!file_ || recno == 0 || recno > header_.slot_count) return SlotState::kNoSuchSlot;
  // Prefix and data in one read (or one copy from the view).
  const size_t reclen = header_.record_length;
  SlotBuffer buffer(reclen);
  uint8_t* const slot = buffer.data();
  const uint64_t offset = SlotOffset(recno);
  if (const uint8_t* v = ViewAt(offset, reclen)) {
    std::memcpy(slot, v, reclen);
  } else {
    const platform::IoResult r = file_->ReadAt(offset, slot, reclen);
    if (r.error != 0 || r.bytes < reclen)
      Damaged("slot " + std::to_string(recno) + " cut short at offset " + std::to_string(offset));
  }
  if (status) *status = slot[0];
  if (slot[0] & kSlotDeleted) return SlotState::kDeleted;
  uint8_t* d = slot + kSlotPrefixSize;
  if (enciphered()) Scramble(std::span<uint8_t>(d, data_size()), key_);
  std::memcpy(data.data(), d, std::min(data.size(), data_size()));
  return SlotState::kLive;
}

uint8_t DataFile::ReadStatus(uint32_t recno) {
  uint8_t prefix[kSlotPrefixSize];
  ReadPrefix(recno, prefix);
  return prefix[0];
}

void DataFile::ReadPrefix(uint32_t recno, uint8_t* prefix) {
  if (!file_ || recno == 0 || recno > header_.slot_count)
    Damaged("slot " + std::to_string(recno) + " does not exist");
  if (const uint8_t* v = ViewAt(SlotOffset(recno), kSlotPrefixSize)) {
    std::memcpy(prefix, v, kSlotPrefixSize);
    return;
  }
  const platform::IoResult r = file_->ReadAt(SlotOffset(recno), prefix, kSlotPrefixSize);
  if (r.error != 0 || r.bytes < kSlotPrefixSize)
    Damaged("prefix of slot " + std::to_string(recno) + " cut short");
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
      Damaged("slots " + std::to_string(lo) + ".." + std::to_string(lo + count - 1) + " cut short");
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
      const uint32_t link = LoadU32(prefix + 1);
      if (link > header_.slot_count || link == header_.free_head)
        Damaged("free chain link " + std::to_string(link) + " of slot " +
                std::to_string(header_.free_head) + " is out of range");
      recno = header_.free_head;
      header_.free_head = link;
      if (header_.deleted_count > 0) --header_.deleted_count;
    }
  }
  const bool append = recno == 0;
  if (append) {
    if (header_.slot_count == UINT32_MAX)
      throw FatalError(kAccessDenied, "", path_).WithDetail("no record number left");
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
  WriteSlot(recno, status, LoadU32(prefix + 1), data);
  WriteHeader(true);
  Commit();
  return true;
}

bool DataFile::Delete(uint32_t recno) {
  const ChangeScope change(*this);
  uint8_t prefix[kSlotPrefixSize];
  if (!ReadLivePrefix(recno, prefix)) return false;
  prefix[0] = static_cast<uint8_t>((prefix[0] | kSlotDeleted) & ~kSlotHeld);
  StoreU32(prefix + 1, header_.free_head);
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

uint32_t DataFile::AppendBuffered(std::span<const uint8_t> data) {
  if (append_count_ == 0) {
    BeginChange();
    append_first_ = header_.slot_count + 1;
    append_written_ = 0;
  }
  if (static_cast<uint64_t>(append_first_) + append_count_ > UINT32_MAX)
    throw FatalError(kAccessDenied, "", path_).WithDetail("no record number left");
  EncodeSlot(kSlotAdded, 0, data, &append_buffer_);
  const uint32_t recno = append_first_ + append_count_;
  ++append_count_;
  if (append_buffer_.size() >= kAppendFlushBytes) FlushAppendBuffer();
  return recno;
}

void DataFile::FlushAppendBuffer() {
  if (append_buffer_.empty()) return;
  WriteAt(SlotOffset(append_first_ + append_written_), append_buffer_);
  append_written_ = append_count_;
  append_buffer_.clear();
}

void DataFile::FinishAppend() {
  if (append_count_ == 0) return;
  struct Guard {
    DataFile* f;
    ~Guard() {
      f->append_count_ = 0;
      f->append_buffer_.clear();
      f->EndChange();
    }
  } guard{this};
  FlushAppendBuffer();
  const uint32_t last = append_first_ + append_count_ - 1;
  header_.slot_count = last;
  header_.last_live = last;
  if (header_.first_live == 0) header_.first_live = append_first_;
  WriteHeader(true);
  Commit();
}

void DataFile::Scan(const ScanFn& fn, size_t buffer_bytes) {
  if (!file_) return;
  const uint32_t n = header_.slot_count;
  const size_t reclen = header_.record_length;
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, buffer_bytes / reclen));
  std::vector<uint8_t> buf;
  for (uint32_t first = 1; first <= n && first != 0;) {
    const uint32_t count = std::min(per_chunk, n - first + 1);
    buf.resize(static_cast<size_t>(count) * reclen);
    const platform::IoResult r = file_->ReadAt(SlotOffset(first), buf.data(), buf.size());
    if (r.error != 0 || r.bytes < buf.size())
      Damaged("slot area cut short after slot " + std::to_string(first - 1 + r.bytes / reclen));
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* p = buf.data() + static_cast<size_t>(i) * reclen;
      std::span<uint8_t> d(p + kSlotPrefixSize, data_size());
      if (enciphered()) Scramble(d, key_);
      fn(first + i, p[0], d);
    }
    first += count;
  }
}

int DataFile::CreateEmpty(platform::FileSystem& fs, const std::string& path, const FileDecl& decl,
                          const std::string& owner, const platform::Clock& clock) {
  const bool owned = (decl.attributes & kAttrOwned) != 0;
  const uint16_t key = owned ? ScrambleKey(owner) : 0;
  std::vector<uint8_t> body;
  // Field descriptors: name, type, offset, width (free content).
  for (const FieldDecl& f : decl.fields) {
    uint8_t d[kFieldDescriptorSize] = {};
    PutText(d, f.name, 16);
    d[16] = static_cast<uint8_t>(f.type);
    StoreU16(d + 17, f.offset);
    StoreU16(d + 19, f.width);
    body.insert(body.end(), d, d + sizeof d);
  }
  for (size_t k = 0; k < decl.keys.size(); ++k) {
    const KeyDecl& kd = decl.keys[k];
    uint8_t d[kKeyDescriptorSize] = {};
    d[0] = static_cast<uint8_t>(kd.components.size());
    PutText(d + 1, kd.name, 16);
    d[17] = kd.flags;
    d[18] = static_cast<uint8_t>(decl.KeyLength(static_cast<int>(k)));
    if (owned) Scramble(std::span<uint8_t>(d, 18), key);
    body.insert(body.end(), d, d + sizeof d);
    for (int c : kd.components) {
      uint8_t cd[kComponentDescriptorSize] = {};
      StoreU16(cd, static_cast<uint16_t>(c + 1));
      StoreU16(cd + 2, decl.fields[c].offset);
      StoreU16(cd + 4, decl.fields[c].width);
      body.insert(body.end(), cd, cd + sizeof cd);
    }
  }
  DataHeader h;
  h.attributes = decl.attributes;
  h.key_count = static_cast<uint8_t>(decl.keys.size());
  h.field_count = static_cast<uint16_t>(decl.fields.size());
  h.record_length = static_cast<uint16_t>(decl.record_size + kSlotPrefixSize);
  h.data_offset = static_cast<uint32_t>(kDataHeaderSize + body.size());
  h.record_label = decl.record_label;
  h.prefix = decl.prefix;
  const platform::DateTime now = clock.Now();
  h.change_time = StandardTime(now);
  h.change_date = StandardDate(now);
  std::vector<uint8_t> bytes = EncodeDataHeader(h, owned, key);
  bytes.insert(bytes.end(), body.begin(), body.end());

  int error = 0;
  std::unique_ptr<platform::File> file = fs.Create(path, false, &error);
  if (!file) return ErrorCodeFromErrno(error);
  const platform::IoResult r = file->WriteAt(0, bytes.data(), bytes.size());
  int e = r.error != 0 ? r.error : (r.bytes != bytes.size() ? EIO : 0);
  if (e == 0) e = file->Sync();
  if (e == 0) e = fs.SyncDirectory(path);
  if (e != 0) throw FatalError(ErrorCodeFromErrno(e), "", path, e).WithDetail("creating the file");
  return kOk;
}

}  // namespace kostep::storage
