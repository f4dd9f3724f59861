// The data file: header, descriptor area and numbered record slots, with
// the checks of opening, the free chain, scrambling under the owner string
// and the change stamp. Knows nothing of key files (KeyedFile joins them).
//
// File layout (all integers little-endian, unsigned):
//   OFFSET        SIZE                 MEANING
//   0             85                   header (below)
//   85            field count * 27     field descriptors (not interpreted)
//   follows       per key 19 + 6 * n   key descriptors (below)
//   data offset   slot count * reclen  slots 1, 2, 3 ...
//
// Header (85 bytes; in an owned file bytes 4..84 are scrambled as words
// after the checksum is stored, so byte 84 stays plain):
//   OFFSET SIZE MEANING
//   0      2    signature 0x3343 (bytes 0x43 0x33)
//   2      2    attribute word (kAttr* bits)
//   4      1    key count
//   5      4    slot count (highest record number ever given out)
//   9      4    deleted count
//   13     2    field count
//   15     2    spare count 1 (carried)
//   17     2    spare count 2 (carried)
//   19     2    record length, slot prefix included
//   21     4    data offset (file offset of slot 1)
//   25     4    last live record (0: none)
//   29     4    first live record (0: none)
//   33     4    free chain head (0: empty)
//   37     12   record label, blank padded
//   49     12   memo label
//   61     3    file prefix
//   64     3    spare name
//   67     2    memo length
//   69     2    memo spare
//   71     4    busy marker, always written as 0
//   75     4    change time (standard time)
//   79     4    change date (standard date)
//   83     2    header checksum (byte sum with 83..84 zero), 0 when not owned
//
// Key descriptor (19 bytes, then n component descriptors of 6 bytes; in an
// owned file bytes 0..17 are scrambled as 9 words, byte 18 is plain):
//   OFFSET SIZE MEANING
//   0      1    component count n
//   1      16   not interpreted
//   17     1    key flags (kKeyDuplicates, kKeyUpperCase, kKeyBlanksIndexed)
//   18     1    key length
//
// Slot (record length bytes at data offset + (n - 1) * record length):
//   OFFSET SIZE     MEANING
//   0      1        status (kSlot* bits)
//   1      4        link: deleted slot -> next slot of the free chain
//   5      reclen-5 record data, scrambled when enciphered (last odd byte plain)
#pragma once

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
#include "storage/keyed_file.h"

namespace kostep::storage {

// Stored on disk.
inline constexpr uint16_t kDataSignature = 0x3343;
inline constexpr int kDataHeaderSize = 85;
inline constexpr int kFieldDescriptorSize = 27;
inline constexpr int kKeyDescriptorSize = 19;
inline constexpr int kComponentDescriptorSize = 6;
inline constexpr int kSlotPrefixSize = 5;
// Start value of the scrambling key, the same for every file (stored-format
// constant: files written under another value cannot be opened).
inline constexpr uint16_t kScrambleStart = 0x2E4D;

// Slot status bits (stored on disk).
inline constexpr uint8_t kSlotAdded = 0x01;
inline constexpr uint8_t kSlotRewritten = 0x04;
inline constexpr uint8_t kSlotDeleted = 0x10;
inline constexpr uint8_t kSlotHeld = 0x40;

// The header as held in memory: every field, decoded and unscrambled.
struct DataHeader {
  uint16_t signature = kDataSignature;
  uint16_t attributes = 0;
  uint8_t key_count = 0;
  uint32_t slot_count = 0;
  uint32_t deleted_count = 0;
  uint16_t field_count = 0;
  uint16_t spare_count1 = 0;
  uint16_t spare_count2 = 0;
  uint16_t record_length = 0;
  uint32_t data_offset = 0;
  uint32_t last_live = 0;
  uint32_t first_live = 0;
  uint32_t free_head = 0;
  std::string record_label = std::string(12, ' ');
  std::string memo_label = std::string(12, ' ');
  std::string prefix = std::string(3, ' ');
  std::string spare_name = std::string(3, ' ');
  uint16_t memo_length = 0;
  uint16_t memo_spare = 0;
  uint32_t busy_marker = 0;
  uint32_t change_time = 0;
  uint32_t change_date = 0;
  uint16_t checksum = 0;

  DataHeaderInfo info() const;
};

// Scrambling key K from the owner string (trailing blanks removed; whole
// pairs of characters added as little-endian words to kScrambleStart).
uint16_t ScrambleKey(const std::string& owner);
// XORs every whole little-endian word of the block with key; a last odd
// byte stays as it is. Applying it twice restores the block.
void Scramble(std::span<uint8_t> block, uint16_t key);

// Encodes a header into its 85 stored bytes (checksum computed and the
// block scrambled when owned is true); decodes the reverse way without any
// check (the caller unscrambles and tests the checksum).
std::vector<uint8_t> EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key);
void EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key, uint8_t* out85);
DataHeader DecodeDataHeader(std::span<const uint8_t> plain85);
// Byte sum of 85 plain header bytes with offsets 83..84 taken as zero.
uint16_t DataHeaderChecksum(std::span<const uint8_t> plain85);

// The checks of opening that no recount of the slots can set right, shared
// by OPEN and the header repair. Each throws FatalError naming path.
//
// The 85 header bytes as read: the signature (36), the owned and
// enciphered bits against decl (47) and, in an owned file, the checksum
// (36) once b is unscrambled in place with key. Returns the header decoded.
DataHeader CheckDataHeader(std::span<uint8_t, kDataHeaderSize> b, const FileDecl& decl,
                           uint16_t key, const std::string& path);
// Record length, key count and the attribute bits OPEN compares against
// decl (47).
void CheckDataHeaderFitsDecl(const DataHeader& h, const FileDecl& decl, const std::string& path);
// Reads the field descriptors (47 when cut short) and the key descriptors
// (38 when cut short, 42 when one differs from decl) that follow the
// header; returns the file offset where they end.
uint64_t CheckDescriptors(platform::File& file, const DataHeader& h, const FileDecl& decl,
                          uint16_t key, const std::string& path);

enum class SlotState { kLive, kDeleted, kNoSuchSlot };

class DataFile {
 public:
  DataFile(const FileDecl& decl, std::string path, std::string owner, platform::FileSystem& fs,
           const platform::Clock& clock);
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Opening steps 1..12: opens the file in mode (a read/write mode that is
  // refused falls back to the matching read-only mode and returns 67, the
  // file left open), reads and checks header and descriptors. Returns 0,
  // 67, 27 or an errno-derived code (the file then stays closed). Throws
  // FatalError for 36, 47, 38 and 42 (the file closed first).
  int Open(platform::OpenMode mode);
  // Opening step 14: when bit 0x0080 of the file differs from the
  // declaration, rewrites the header at once (stamped) and commits. Does
  // nothing on a read-only file.
  void FinishOpen();
  void Close();
  bool is_open() const { return file_ != nullptr; }
  bool read_only() const { return read_only_; }
  bool shared() const { return shared_; }

  const FileDecl& decl() const { return decl_; }
  const std::string& path() const { return path_; }
  const DataHeader& header() const { return header_; }
  uint32_t slot_count() const { return header_.slot_count; }
  // Record data bytes per slot (record length - 5).
  size_t data_size() const { return decl_.record_size; }

  // Reads slot recno: its state, status byte and (when live) its data,
  // unscrambled, into data (data_size() bytes). Slot 0 and numbers above
  // the slot count are kNoSuchSlot. Throws FatalError 36 on a short read.
  SlotState ReadSlot(uint32_t recno, std::span<uint8_t> data, uint8_t* status = nullptr);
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

  // Shared use: takes the header lock and re-reads the header (waiting
  // while another program holds the whole file), for a change made of
  // several steps (data slot + key entries). Nested calls count; EndChange
  // releases the lock at the outermost level. In exclusive use both only
  // count.
  void BeginChange();
  void EndChange();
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

  // Bulk append (import): slots are buffered and written in large writes;
  // FinishAppend writes them, then one header write and one commit.
  // Returns the record number the slot will have.
  uint32_t AppendBuffered(std::span<const uint8_t> data);
  void FinishAppend();

  // Reads slots 1..slot count once, in file order, in large reads, and
  // calls fn with each slot's number, status and data (unscrambled; given
  // for deleted slots too). Throws 36 when the slot area is short.
  using ScanFn = std::function<void(uint32_t recno, uint8_t status, std::span<const uint8_t> data)>;
  void Scan(const ScanFn& fn, size_t buffer_bytes = 1u << 20);

  // Number of commits (Sync calls) made, for crash tests.
  uint64_t commit_count() const { return commit_count_; }
  // Called while a shared open or change waits for another program's
  // whole-file lock (about once a second); may throw (Ctrl-Break). Without
  // a hook the wait ends after 60 passes with FatalError 32.
  void set_wait_hook(std::function<void()> hook) { wait_hook_ = std::move(hook); }

  // Writes a new, empty, valid data file for decl at path. Refuses to
  // replace an existing file (returns EEXIST-derived code 5). Returns 0 or
  // an errno-derived code; throws FatalError when a write or flush fails.
  static int CreateEmpty(platform::FileSystem& fs, const std::string& path, const FileDecl& decl,
                         const std::string& owner, const platform::Clock& clock);

 private:
  bool owned() const { return (decl_.attributes & kAttrOwned) != 0; }
  bool enciphered() const { return (decl_.attributes & kAttrEnciphered) != 0; }
  uint64_t SlotOffset(uint32_t recno) const;
  // Reads and checks the header (steps 3..9); throws or returns 27.
  int ReadHeaderChecked(bool opening);
  void WriteHeader(bool stamp);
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
  void FlushAppendBuffer();
  void WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  [[noreturn]] void Damaged(const std::string& detail);
  void EncodeSlot(uint8_t status, uint32_t link, std::span<const uint8_t> data,
                  std::vector<uint8_t>* out) const;
  // The same into out (record length bytes).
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
  int change_depth_ = 0;
  bool header_locked_ = false;
  uint64_t commit_count_ = 0;
  uint16_t file_attributes_ = 0;  // the attribute word as the file held it
  uint64_t descriptors_end_ = kDataHeaderSize;
  bool broken_ = false;  // a write or flush failed: nothing more is written
  std::function<void()> wait_hook_;
  // Memory view of the file for reads in exclusive use (see ViewAt).
  FileView view_;
  std::vector<uint8_t> append_buffer_;
  uint32_t append_first_ = 0;
  uint32_t append_count_ = 0;
  uint32_t append_written_ = 0;
};

}  // namespace kostep::storage
