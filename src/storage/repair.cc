// The data header repair: the opening checks that cannot be repaired, a
// pass over the slot prefixes, the free chain rebuilt, one header write.
#include "storage/repair.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "storage/bytes.h"
#include "storage/data_file.h"

namespace kostep::storage {
namespace {

// Slots whose prefixes are read at once.
constexpr uint32_t kScanChunk = 4096;

class Repairer {
 public:
  Repairer(const std::string& path, const FileDecl& decl, const std::string& owner,
           platform::FileSystem& fs, const platform::Clock& clock, RepairMode mode)
      : path_(path), decl_(decl), owner_(owner), fs_(fs), clock_(clock), mode_(mode) {}

  HeaderRepair Run();

 private:
  bool owned() const { return (decl_.attributes & kAttrOwned) != 0; }
  [[noreturn]] void Damaged(const std::string& detail, Fault fault = Fault::kNone) const {
    throw FatalError(kInvalidDataFile, "", path_).WithDetail(detail).WithFault(fault);
  }
  [[noreturn]] void IoFailed(int e, const std::string& what) const {
    throw FatalError(ErrorCodeFromErrno(e), "", path_, e).WithDetail(what);
  }
  // Opens the file for the mode; false with report->code set when the
  // system refuses.
  bool OpenFile(HeaderRepair* report);
  // The checks of OPEN that no recount can set right (header, declaration,
  // descriptors); returns the offset where the descriptors end, or 0 for a
  // file marked refused.
  uint64_t CheckFixedParts(DataHeader* h);
  // The slot area against the file's length: a partial slot at the end is
  // to be cut (returns the length to cut to), a slot count naming slots the
  // file does not hold is lowered.
  uint64_t FitSlotArea(const DataHeader& h, uint64_t descriptors_end, HeaderRepair* report);
  // Deleted count, first and last live record from the status bytes.
  void RecountSlots(const DataHeader& h, HeaderRepair* report);
  void ReadPrefixes(const DataHeader& h, uint32_t slots);
  void PlanChain(uint32_t head, uint32_t slots, HeaderRepair* report);
  void Write(HeaderRepair* report, uint64_t cut_to);
  static void Note(HeaderRepair* report, const char* what, uint32_t was, uint32_t now);

  const std::string& path_;
  const FileDecl& decl_;
  const std::string& owner_;
  platform::FileSystem& fs_;
  const platform::Clock& clock_;
  const RepairMode mode_;
  std::unique_ptr<platform::File> file_;
  uint16_t key_ = 0;
  std::vector<uint8_t> status_;  // by record number, [0] unused
  std::vector<uint32_t> link_;
  // The free chain as it will be, and the link writes that make it so.
  std::vector<uint32_t> chain_;
  std::vector<std::pair<uint32_t, uint32_t>> link_writes_;  // (slot, new link)
};

uint64_t Repairer::CheckFixedParts(DataHeader* out) {
  uint8_t b[kDataHeaderSize];
  const platform::IoResult r = file_->ReadAt(0, b, sizeof b);
  if (r.error != 0) IoFailed(r.error, "reading the header");
  if (r.bytes < sizeof b) Damaged("header shorter than 85 bytes");
  const DataHeader h = CheckDataHeader(b, decl_, key_, path_);
  *out = h;
  if (h.attributes & kAttrRefused) return 0;
  CheckDataHeaderFitsDecl(h, decl_, path_);
  return CheckDescriptors(*file_, h, decl_, key_, path_);
}

void Repairer::ReadPrefixes(const DataHeader& h, uint32_t slots) {
  status_.assign(size_t{slots} + 1, 0);
  link_.assign(size_t{slots} + 1, 0);
  const size_t reclen = h.record_length;
  std::vector<uint8_t> buf;
  for (uint32_t first = 1; first <= slots;) {
    const uint32_t count = std::min(kScanChunk, slots - first + 1);
    buf.resize(static_cast<size_t>(count) * reclen);
    const uint64_t offset = SlotOffset(h, first);
    const platform::IoResult r = file_->ReadAt(offset, buf.data(), buf.size());
    if (r.error != 0) IoFailed(r.error, "reading slots from " + std::to_string(first));
    if (r.bytes < buf.size())
      Damaged("slots from " + std::to_string(first) + " cut short", Fault::kSlotsCutShort);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = buf.data() + static_cast<size_t>(i) * reclen;
      status_[first + i] = p[0];
      link_[first + i] = SlotLink(p);
    }
    first += count;
  }
}

void Repairer::PlanChain(uint32_t head, uint32_t slots, HeaderRepair* report) {
  auto deleted = [&](uint32_t n) { return n >= 1 && n <= slots && (status_[n] & kSlotDeleted); };
  std::vector<bool> on_chain(size_t{slots} + 1, false);
  // The sound part of the chain as it stands.
  std::vector<uint32_t> kept;
  for (uint32_t n = head; deleted(n) && !on_chain[n]; n = link_[n]) {
    on_chain[n] = true;
    kept.push_back(n);
  }
  // Deleted slots off the chain, and which of them name a given slot.
  std::vector<uint32_t> rest;
  std::vector<uint32_t> naming(size_t{slots} + 1, 0);  // count per named slot
  for (uint32_t n = slots; n >= 1; --n) {
    if (!deleted(n) || on_chain[n]) continue;
    rest.push_back(n);
    if (link_[n] <= slots) ++naming[link_[n]];
  }
  // A DELETE whose header never landed left its slot linked to the head
  // the header still names (0 for an empty chain): put it back in front,
  // and so on, while exactly one off-chain slot names the front. A head
  // that names a live slot (an ADD reused it) tells nothing.
  std::vector<uint32_t> front;
  const bool anchored = !kept.empty() || head == 0;
  uint32_t current = kept.empty() ? 0 : kept.front();
  while (anchored && naming[current] == 1) {
    uint32_t found = 0;
    for (uint32_t n : rest) {
      if (!on_chain[n] && link_[n] == current) {
        found = n;
        break;
      }
    }
    if (found == 0) break;
    on_chain[found] = true;
    front.push_back(found);
    current = found;
  }
  chain_.assign(front.rbegin(), front.rend());
  chain_.insert(chain_.end(), kept.begin(), kept.end());
  for (uint32_t n : rest)
    if (!on_chain[n]) chain_.push_back(n);
  for (size_t i = 0; i < chain_.size(); ++i) {
    const uint32_t want = i + 1 < chain_.size() ? chain_[i + 1] : 0;
    if (link_[chain_[i]] != want) link_writes_.emplace_back(chain_[i], want);
  }
  report->links_rewritten = static_cast<uint32_t>(link_writes_.size());
  if (!link_writes_.empty()) {
    report->changes.push_back(
        "free chain: " + std::to_string(link_writes_.size()) +
        (link_writes_.size() == 1 ? " link" : " links") + " of deleted slots rewritten (" +
        std::to_string(kept.size() + front.size()) + " slots kept in their order, " +
        std::to_string(chain_.size() - kept.size() - front.size()) + " linked after them)");
  }
}

void Repairer::Write(HeaderRepair* report, uint64_t cut_to) {
  // Under the header lock, as every change: a reader beside this program
  // sees the header before the repair or after it.
  const int locked = file_->LockHeader(true);
  if (locked != 0 && !LockingUnavailable(locked)) IoFailed(locked, "header lock");
  struct Unlock {
    platform::File& f;
    ~Unlock() { f.UnlockHeader(); }
  } unlock{*file_};
  if (cut_to < report->size_before) {
    const int e = file_->Truncate(cut_to);
    if (e != 0) IoFailed(e, "cutting the partial slot");
  }
  const DataHeader& h = report->after;
  for (const auto& [slot, link] : link_writes_) {
    uint8_t bytes[4];
    StoreU32(bytes, link);
    const uint64_t offset = SlotOffset(h, slot) + kSlotLinkOffset;
    const platform::IoResult r = file_->WriteAt(offset, bytes, sizeof bytes);
    if (r.error != 0 || r.bytes != sizeof bytes)
      IoFailed(r.error != 0 ? r.error : EIO, "writing the link of slot " + std::to_string(slot));
  }
  // One write of all 85 bytes, stamped, as every header write.
  uint8_t bytes[kDataHeaderSize];
  DataFile::EncodeHeaderWrite(&report->after, decl_, key_, &clock_, bytes);
  const platform::IoResult r = file_->WriteAt(0, bytes, sizeof bytes);
  if (r.error != 0 || r.bytes != sizeof bytes)
    IoFailed(r.error != 0 ? r.error : EIO, "writing the header");
  const int e = file_->Sync();
  if (e != 0) IoFailed(e, "flush failed");
}

HeaderRepair Repairer::Run() {
  HeaderRepair report;
  if (!OpenFile(&report)) return report;
  DataHeader h;
  const uint64_t descriptors_end = CheckFixedParts(&h);
  report.before = h;
  report.after = h;
  if (descriptors_end == 0) {
    report.code = kDataFileMismatch;
    return report;
  }
  const uint64_t cut_to = FitSlotArea(h, descriptors_end, &report);
  RecountSlots(h, &report);
  PlanChain(h.free_head, report.after.slot_count, &report);
  report.after.free_head = chain_.empty() ? 0 : chain_.front();
  Note(&report, "free chain head", h.free_head, report.after.free_head);
  if (!report.changed() || mode_ == RepairMode::kDryRun) return report;
  Write(&report, cut_to);
  return report;
}

bool Repairer::OpenFile(HeaderRepair* report) {
  int error = 0;
  const platform::OpenMode open_mode = mode_ == RepairMode::kWrite
                                           ? platform::OpenMode::kReadWriteExclusive
                                           : platform::OpenMode::kReadOnlyShared;
  file_ = fs_.Open(path_, open_mode, &error);
  if (!file_) {
    report->code = ErrorCodeFromErrno(error);
    return false;
  }
  key_ = owned() ? ScrambleKey(owner_) : 0;
  return true;
}

uint64_t Repairer::FitSlotArea(const DataHeader& h, uint64_t descriptors_end,
                               HeaderRepair* report) {
  const int64_t size = file_->Size();
  if (size < 0) IoFailed(static_cast<int>(-size), "file size");
  report->size_before = report->size_after = static_cast<uint64_t>(size);
  if (h.data_offset < descriptors_end)
    Damaged("data offset " + std::to_string(h.data_offset) + " lies inside the descriptors");
  if (h.data_offset > report->size_before)
    Damaged("data offset " + std::to_string(h.data_offset) + " lies past the end of the file");

  const uint64_t area = report->size_before - h.data_offset;
  const uint64_t whole = area / h.record_length;
  uint64_t cut_to = report->size_before;
  DataHeader& a = report->after;
  if (whole >= h.slot_count && report->size_before > SlotAreaEnd(h)) {
    // Bytes past the last slot the header counts (whole slots or a part of
    // one): a dead tail, cut.
    cut_to = SlotAreaEnd(h);
    report->changes.push_back("dead tail of " + std::to_string(report->size_before - cut_to) +
                              " bytes past slot " + std::to_string(h.slot_count) +
                              " cut (left by a change that did not finish)");
  } else if (area % h.record_length != 0) {
    // The header names a slot the file holds only in part.
    cut_to = h.data_offset + whole * h.record_length;
    report->changes.push_back("partial slot of " + std::to_string(area % h.record_length) +
                              " bytes cut from the end of the file");
  }
  report->size_after = cut_to;
  if (h.slot_count > whole) {
    a.slot_count = static_cast<uint32_t>(whole);
    report->changes.push_back("slot count " + std::to_string(h.slot_count) + " -> " +
                              std::to_string(a.slot_count) + " (the file holds " +
                              std::to_string(whole) +
                              (whole == 1 ? " whole slot)" : " whole slots)"));
  }
  return cut_to;
}

void Repairer::RecountSlots(const DataHeader& h, HeaderRepair* report) {
  DataHeader& a = report->after;
  ReadPrefixes(h, a.slot_count);
  uint32_t deleted = 0, first = 0, last = 0;
  for (uint32_t n = 1; n <= a.slot_count; ++n) {
    if (status_[n] & kSlotDeleted) {
      ++deleted;
      continue;
    }
    if (first == 0) first = n;
    last = n;
  }
  a.deleted_count = deleted;
  a.first_live = first;
  a.last_live = last;
  Note(report, "deleted count", h.deleted_count, deleted);
  Note(report, "first live record", h.first_live, first);
  Note(report, "last live record", h.last_live, last);
}

void Repairer::Note(HeaderRepair* report, const char* what, uint32_t was, uint32_t now) {
  if (was != now)
    report->changes.push_back(std::string(what) + " " + std::to_string(was) + " -> " +
                              std::to_string(now));
}

}  // namespace

HeaderRepair RepairDataHeader(const std::string& path, const FileDecl& decl,
                              const std::string& owner, platform::FileSystem& fs,
                              const platform::Clock& clock, RepairMode mode) {
  Repairer repairer(path, decl, owner, fs, clock, mode);
  return repairer.Run();
}

bool HeaderRepairMayHelp(const FatalError& error) {
  if (error.code() != kInvalidDataFile) return false;
  switch (error.fault()) {
    case Fault::kSlotCountPastEnd:
    case Fault::kHeaderCounts:
    case Fault::kSlotsCutShort:
      return true;
    case Fault::kNone:
    case Fault::kNoKeyEntry:
      return false;
  }
  return false;
}

}  // namespace kostep::storage
