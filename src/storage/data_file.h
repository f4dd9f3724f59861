// The data file: header, descriptor area and numbered record slots, with
// the checks of opening, the free chain, scrambling under the owner string
// and the change stamp. Knows nothing of key files (KeyedFile joins them).
// The bytes it reads and writes are laid out in format.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/file_view.h"
#include "storage/format.h"

namespace kostep::storage {

enum class SlotState { kLive, kDeleted, kNoSuchSlot };

class DataFile {
 public:
  DataFile(const FileDecl& decl, std::string path, std::string owner, platform::FileSystem& fs,
           const platform::Clock& clock);
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // OPEN's checks: opens the file in mode (a read/write mode that is
  // refused falls back to the matching read-only mode and returns 67, the
  // file left open), reads and checks header and descriptors. Returns 0,
  // 67, 27 or an errno-derived code (the file then stays closed). Throws
  // FatalError for 36, 47, 38 and 42 (the file closed first).
  // An exclusive open waits up to wait_ms for another program to let the
  // file go, in turn with other writers waiting (FileSystem::OpenInTurn).
  Status Open(platform::OpenMode mode, int64_t wait_ms = 0);
  // The last step of OPEN: when bit 0x0080 of the file differs from the
  // declaration, rewrites the header at once (stamped) and commits; so too
  // when Open mended a lost append (see MendLostAppend). Opened for change
  // with the file to itself, it first cuts a dead tail (see dead_tail()).
  // Does nothing on a read-only file.
  void FinishOpen();
  void Close();
  bool is_open() const { return file_ != nullptr; }
  // The open file (null when closed): what files made beside it take their
  // permissions from (FileSystem::CreateLike).
  const platform::File* file() const { return file_.get(); }
  bool read_only() const { return read_only_; }
  bool shared() const { return shared_; }
  // True when no other program can change the file while it is open: it
  // was opened for exclusive use (or denying writers) and the system gave
  // the whole-file lock. Only then are reads served from a memory view and
  // the header kept from one operation to the next.
  bool alone() const { return alone_; }
  // Before Open: a read-only shared opening reads through a memory view too
  // (a few point reads, each under the header lock: the header and the slot
  // are then copies from memory, and a header the same as the last one read
  // is not checked again). Not for walks over the whole file, whose pages
  // the view would keep resident. A file cut short under the view ends in
  // 36 as in exclusive use.
  void set_view_in_shared_reads(bool on) { view_in_shared_reads_ = on; }

  const FileDecl& decl() const { return decl_; }
  const std::string& path() const { return path_; }
  const DataHeader& header() const { return header_; }
  uint32_t slot_count() const { return header_.slot_count; }
  // Bytes past the last slot the header counts, as Open found them: slots
  // of a change whose header never named them (an append stopped by a
  // kill or a power loss before its header write). Nothing reads them;
  // FinishOpen cuts them where it may change the file.
  uint64_t dead_tail() const { return dead_tail_; }
  // Record data bytes per slot (record length - 5).
  size_t data_size() const { return decl_.record_size; }

  // Reads slot recno: its state, status byte and (when live) its data,
  // unscrambled, into data (data_size() bytes). Slot 0 and numbers above
  // the slot count are kNoSuchSlot. Throws FatalError 36 on a short read.
  SlotState ReadSlot(uint32_t recno, std::span<uint8_t> data, uint8_t* status = nullptr) {
    // Inline for the common case, a whole record through the view: a walk
    // reads a slot at every record.
    if (file_ != nullptr && recno != 0 && recno <= header_.slot_count &&
        data.size() == data_size() && enciphered()) {
      if (const uint8_t* v =
              view_.At(*file_, storage::SlotOffset(header_, recno), header_.record_length)) {
        const uint8_t slot_status = v[0];
        ScrambleCopy(v + kSlotPrefixSize, data.data(), data.size(), key_);
        if (view_.Cut()) [[unlikely]]
          CutShort(recno);
        if (status) *status = slot_status;
        return (slot_status & kSlotDeleted) ? SlotState::kDeleted : SlotState::kLive;
      }
    }
    return ReadSlotOther(recno, data, status);
  }
  // A hint that slot recno is read soon: through the memory view its bytes
  // start on their way into the processor's cache. Does nothing without a
  // view or for a slot that does not exist.
  void PrefetchSlot(uint32_t recno);
  // Status byte of an existing slot (1..slot count; others throw 36, as
  // does a short read).
  uint8_t ReadStatus(uint32_t recno);

  // Record order: the first live slot at or after from (0 when none), and
  // the last live slot at or before from (0 when none). Bounded by the
  // header's first and last live record.
  uint32_t LiveAtOrAfter(uint32_t from);
  uint32_t LiveAtOrBefore(uint32_t from);

  // Changes; each writes its slot and the stamped header and commits the
  // file before returning. A failed write or flush throws FatalError with
  // the system's errno; nothing is written after it.
  // ADD: reuses the free chain head when reclaim is declared and the head
  // slot is marked deleted, else appends. Returns the new record number.
  uint32_t Add(std::span<const uint8_t> data);
  // PUT: rewrites a live slot (status loses 0x40, gains 0x04). Returns
  // false (nothing written) when the slot is not live.
  bool Put(uint32_t recno, std::span<const uint8_t> data);
  // DELETE: marks a live slot deleted and puts it at the head of the free
  // chain. Returns false when the slot is not live.
  bool Delete(uint32_t recno);

  // A change made of several steps (data slot + key entries) happens under
  // the header lock, in exclusive use too, so that a program reading the
  // pair beside this one never sees it half made. When others may change
  // the file (not alone()) the header is read again under the lock
  // (waiting while another program holds the whole file). Nested calls
  // count; EndChange releases the lock at the outermost level.
  void BeginChange();
  void EndChange();
  // A reading operation when others may change the file: the header lock
  // for the moment of the operation and the header read again, so that the
  // operation sees the pair between two changes. Does nothing when alone().
  void BeginRead() {
    // Alone, a read only counts (inline: every record read starts here).
    if (file_ != nullptr && alone_) {
      ++scope_depth_;
      return;
    }
    BeginReadLocked();
  }
  void EndRead() {
    if (scope_depth_ > 1 || (scope_depth_ == 1 && !header_locked_)) {
      --scope_depth_;
      return;
    }
    EndChange();
  }
  // BeginChange for the life of the object, EndChange at its end.
  class ChangeScope {
   public:
    explicit ChangeScope(DataFile& f) : f_(f) { f_.BeginChange(); }
    ~ChangeScope() { f_.EndChange(); }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    DataFile& f_;
  };
  class ReadScope {
   public:
    explicit ReadScope(DataFile& f) : f_(f) { f_.BeginRead(); }
    ~ReadScope() { f_.EndRead(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    DataFile& f_;
  };

  // Bulk append (import) of records of data_size() bytes each, side by
  // side: each slot made in place in a buffer in one pass and written in
  // large writes, the slots numbered on from the slot count; FinishAppend
  // writes and commits them, then writes the header once and commits again.
  void AppendManyBuffered(std::span<const uint8_t> records);
  // The first half of FinishAppend on its own: the buffered slots written
  // and committed, beyond the slot count, so that nobody sees them yet.
  void CommitAppendedSlots();
  void FinishAppend();
  // What a bulk append changes, as it stood before: the file's length and
  // its header bytes. UndoAppend puts both back (the header first, then the
  // length, each committed), also after a failed write or flush; it throws
  // FatalError when the system refuses that too.
  struct AppendUndo {
    uint64_t size = 0;
    DataHeader header;
    std::array<uint8_t, kDataHeaderSize> bytes{};
  };
  AppendUndo SaveForAppend();
  void UndoAppend(const AppendUndo& undo);

  // Reads slots 1..slot count once, in file order, in large reads, and
  // calls fn with each slot's number, status and data (unscrambled; given
  // for deleted slots too). Throws 36 when the slot area is short.
  // first and count: only slots first.. on, at most count of them.
  using ScanFn = std::function<void(uint32_t recno, uint8_t status, std::span<const uint8_t> data)>;
  void Scan(const ScanFn& fn, size_t buffer_bytes = 1u << 20, uint32_t first = 1,
            uint32_t count = UINT32_MAX);
  // The same walk over the slots as stored: fn(first, count, slots) gets
  // count whole slots (record length bytes each: status byte, link, data
  // still scrambled with scramble_key()) for slots first.. on, in file
  // order, through the memory view where there is one, else read into a
  // buffer of about buffer_bytes. Throws 36 when the slot area is short.
  using StoredScanFn = std::function<void(uint32_t first, uint32_t count, const uint8_t* slots)>;
  void ScanStored(const StoredScanFn& fn, size_t buffer_bytes = 1u << 20, uint32_t first = 1,
                  uint32_t count = UINT32_MAX);
  // The word the slots' data is scrambled with (0: stored plain), by the
  // rule of ScrambleByte (format.h).
  uint16_t scramble_key() const { return enciphered() ? key_ : 0; }

  // The bytes of a header write, the one way every header is written (by
  // the changes here and by the header repair, which works on a file OPEN
  // refuses): h takes the declared attribute word, a zero busy marker and,
  // when clock is given, the next change stamp for its now; out85 gets the
  // 85 bytes, checksummed and scrambled with key when decl is owned.
  static void EncodeHeaderWrite(DataHeader* h, const FileDecl& decl, uint16_t key,
                                const platform::Clock* clock, uint8_t* out85);

  // Number of commits (Sync calls) made, for crash tests.
  uint64_t commit_count() const { return commit_count_; }
  // Called while a shared open or change waits for another program's
  // whole-file lock (about once a second); may throw (Ctrl-Break). Without
  // a hook the wait ends after 60 passes with FatalError 32.
  void set_wait_hook(std::function<void()> hook) { wait_hook_ = std::move(hook); }

  // Writes a new, empty, valid data file for decl at path. Refuses to
  // replace an existing file (returns EEXIST-derived code 5). Returns 0 or
  // an errno-derived code; throws FatalError when a write or flush fails,
  // after removing the file it had begun.
  static Status CreateEmpty(platform::FileSystem& fs, const std::string& path, const FileDecl& decl,
                            const std::string& owner, const platform::Clock& clock);

 private:
  bool owned() const { return (decl_.attributes & kAttrOwned) != 0; }
  bool enciphered() const { return (decl_.attributes & kAttrEnciphered) != 0; }
  uint64_t SlotOffset(uint32_t recno) const;
  // Reads and checks the header (signature, owned and enciphered bits,
  // checksum, lock, refused mark, the fields compared with the
  // declaration); throws, or returns 27 (marked refused) or, when opening,
  // 32 (another program holds the file).
  Status ReadHeaderChecked(bool opening);
  void WriteHeader(bool stamp);
  // BeginChange / BeginRead at the outermost level.
  void LockHeaderAndReload();
  void BeginReadLocked();  // BeginRead when not alone (or not open)
  // ReadSlot in every other case.
  SlotState ReadSlotOther(uint32_t recno, std::span<uint8_t> data, uint8_t* status);
  void Commit();
  // Header counts against the file size and each other (damage -> 36).
  void CheckBounds();
  void ReadPrefix(uint32_t recno, uint8_t* prefix);
  // The prefix of slot recno, for PUT and DELETE: false, reading nothing,
  // when there is no such slot; false too when it is deleted.
  bool ReadLivePrefix(uint32_t recno, uint8_t* prefix);
  // The n bytes at offset through the file's memory view, or null (no view,
  // shared use, or bytes past the end of the file: the caller reads).
  const uint8_t* ViewAt(uint64_t offset, size_t n);
  // First slot without the deleted bit going from `from` to `to`
  // (inclusive, either direction); 0 when none.
  uint32_t FindLive(uint32_t from, uint32_t to);
  // The start of each bulk append call for `more` slots (more >= 1): the
  // append begun when none is under way, record numbers left for them
  // (else FatalError), the buffer's room made.
  void PrepareAppend(size_t more);
  void FlushAppendBuffer();
  // Opened for exclusive change: a header that names one slot more than
  // the file holds (a power loss landed an ADD's header but not its
  // appended slot; that ADD never returned) is taken as the header before
  // that ADD: slot count one lower, first and last live record found again.
  // FinishOpen writes it. Any other shortfall is left to CheckBounds.
  void MendLostAppend();
  // FinishOpen's cut of the dead tail: the file truncated to the slots the
  // header counts, under the header lock, and committed.
  void CutDeadTail();
  void WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  [[noreturn]] void Damaged(const std::string& detail, Fault fault = Fault::kNone);
  // The same for damage at a slot (kind kSlot).
  [[noreturn]] void DamagedSlot(const std::string& detail, Fault fault = Fault::kNone);
  // A read through the view of slot recno (0: of slots from there on) met
  // the end of a file another program cut short: 36 for that slot.
  [[noreturn, gnu::cold, gnu::noinline]] void CutShort(uint32_t recno);
  // One slot (status, link, data scrambled when enciphered) into out
  // (record length bytes).
  void EncodeSlotInto(uint8_t status, uint32_t link, std::span<const uint8_t> data,
                      uint8_t* out) const;
  // Writes one slot made by EncodeSlotInto.
  void WriteSlot(uint32_t recno, uint8_t status, uint32_t link, std::span<const uint8_t> data);

  const FileDecl& decl_;
  std::string path_;
  std::string owner_;
  platform::FileSystem& fs_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::File> file_;
  DataHeader header_;
  uint16_t key_ = 0;
  bool read_only_ = false;
  bool shared_ = false;
  bool alone_ = false;
  // The read and change scopes open at once (BeginRead/BeginChange, nested
  // in either order); the header lock, when taken, goes with the outermost.
  int scope_depth_ = 0;
  bool header_locked_ = false;
  uint64_t commit_count_ = 0;
  uint16_t file_attributes_ = 0;  // the attribute word as the file held it
  uint64_t descriptors_end_ = kDataHeaderSize;
  bool broken_ = false;       // a write or flush failed: nothing more is written
  bool mend_header_ = false;  // MendLostAppend changed the header: FinishOpen writes it
  uint64_t dead_tail_ = 0;    // bytes past the counted slots when opened
  std::function<void()> wait_hook_;
  // Memory view of the file for reads while alone() (see ViewAt).
  FileView view_;
  bool view_in_shared_reads_ = false;
  // The header bytes last read and found sound (view_in_shared_reads_ only).
  std::array<uint8_t, kDataHeaderSize> checked_head_{};
  bool head_checked_ = false;
  std::vector<uint8_t> append_buffer_;  // its room, made once; append_used_ bytes hold slots
  size_t append_used_ = 0;
  uint32_t append_first_ = 0;
  uint32_t append_count_ = 0;
  uint32_t append_written_ = 0;
  bool append_committed_ = false;  // CommitAppendedSlots ran for this append
};

}  // namespace kostep::storage
