// The on-disk layout of both files of a keyed file, in one place: the data
// file (header, descriptors, slots, scrambling, checksum, change stamp) and
// the key file (header block and nodes). Codecs and checks only; no file is
// opened here, and nothing above this layer needs to know an offset.
//
// ===== Data file =====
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
// Field descriptor (27 bytes, written by CreateEmpty, never read back):
//   OFFSET SIZE MEANING
//   0      16   field name, blank padded
//   16     1    field type
//   17     2    offset in the record
//   19     2    width
//   21     6    zero
//
// Key descriptor (19 bytes, then n component descriptors of 6 bytes; in an
// owned file bytes 0..17 are scrambled as 9 words, byte 18 is plain):
//   OFFSET SIZE MEANING
//   0      1    component count n
//   1      16   key name (not interpreted)
//   17     1    key flags (kKeyDuplicates, kKeyUpperCase, kKeyBlanksIndexed)
//   18     1    key length
// Component descriptor (6 bytes): field number (from 1), offset, width.
//
// Slot (record length bytes at data offset + (n - 1) * record length):
//   OFFSET SIZE     MEANING
//   0      1        status (kSlot* bits)
//   1      4        link: deleted slot -> next slot of the free chain
//   5      reclen-5 record data, scrambled when enciphered (last odd byte plain)
//
// ===== Key file =====
// Block 0, the header (the first 35 bytes are meaningful, the rest of the
// block is zero):
//   OFFSET SIZE MEANING
//        0    4 root node
//        4    4 entry count (leaf entries)
//        8    4 node count (highest node number in use)
//       12    4 last leaf (rightmost leaf)
//       16    4 last entry record (0 when empty)
//       20    4 first entry record (0 when empty)
//       24    4 zero
//       28    1 key flags (0x01 index, 0x10 duplicates, 0x20 upper-case,
//                0x40 blank keys indexed)
//       29    1 node capacity (499 div entry size)
//       30    1 component count
//       31    2 entry size (key length + 4)
//       33    2 depth (1 when the root is a leaf)
//
// Node n (n >= 1) at offset n x 512:
//   OFFSET SIZE MEANING
//        0    1 count of entries
//        1    4 next node on the same level (0 at the right end)
//        5    4 previous node on the same level (0 at the left end)
//        9    4 parent node (0 for the root)
//       13    count x entry size: entries, ascending; zeros after the last
//
// Entry (entry size bytes):
//   OFFSET SIZE MEANING
//        0    4 leaf: record number; upper level: child node number
//        4  key key value (upper level: last key value of the child's subtree)
//
// Key order: key bytes compared as unsigned bytes, ties by record number.
// The tree's invariants (I1-I7) are listed in key_file.h, which keeps them.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/bytes.h"
#include "storage/declaration.h"

namespace kostep::storage {

// ---------------------------------------------------------------------------
// Data file constants (stored on disk).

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

// Header attribute bits OPEN compares with the declaration.
inline constexpr uint16_t kCheckedAttributes =
    kAttrOwned | kAttrEnciphered | kAttrMemo | kAttrReclaim;
// Key flag bits a key file's header and a key descriptor must share with
// the declaration.
inline constexpr uint8_t kComparedKeyFlags = kKeyDuplicates | kKeyUpperCase | kKeyBlanksIndexed;

// ---------------------------------------------------------------------------
// Key file constants (stored on disk).

inline constexpr size_t kKeyBlockSize = 512;
inline constexpr size_t kKeyHeaderSize = 35;
inline constexpr size_t kKeyNodeHeaderSize = 13;
inline constexpr size_t kKeyNodeSpace = 499;  // capacity = 499 / entry size
// Deepest tree a key file may claim: 24^32 entries is far beyond any u32
// count, so a deeper header is damage.
inline constexpr int kMaxKeyDepth = 32;

static_assert(kKeyNodeHeaderSize + kKeyNodeSpace == kKeyBlockSize);

// ---------------------------------------------------------------------------
// The two headers.

// The key file header's 35 meaningful bytes, decoded.
struct KeyHeaderInfo {
  uint32_t root = 0;
  uint32_t entry_count = 0;
  uint32_t node_count = 0;
  uint32_t last_leaf = 0;
  uint32_t last_entry_record = 0;
  uint32_t first_entry_record = 0;
  uint32_t zero = 0;  // offset 24: decoded for the checker; always written as 0
  uint8_t flags = 0;
  uint8_t capacity = 0;
  uint8_t component_count = 0;
  uint16_t entry_size = 0;
  uint16_t depth = 0;
};

// The data file header as held in memory: every field, decoded and
// unscrambled.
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
};

// ---------------------------------------------------------------------------
// Scrambling and the data file header.

// Scrambling key K from the owner string (trailing blanks removed; whole
// pairs of characters added as little-endian words to kScrambleStart).
uint16_t ScrambleKey(const std::string& owner);
// The scrambling rule: every whole little-endian word of a block is XORed
// with the key, so byte i of a block of n bytes is XORed with ScrambleByte:
// the key's low byte at an even i, its high byte at an odd one, and
// nothing (0) for a last byte at an odd length, which stays as it is.
// Applying it twice restores the block.
inline constexpr uint8_t ScrambleByte(uint16_t key, size_t i, size_t n) {
  if (i >= (n & ~size_t{1})) return 0;
  return static_cast<uint8_t>(i % 2 == 0 ? key : key >> 8);
}
// Scrambles (or unscrambles) the block in place.
void Scramble(std::span<uint8_t> block, uint16_t key);
// The same from `from` into `to` (n bytes each), eight bytes at a time.
// REQUIRES: from and to are the same place or do not overlap.
// Inline: a walk unscrambles a slot at every record.
inline void ScrambleCopy(const uint8_t* from, uint8_t* to, size_t n, uint16_t key) {
  assert(from == to || from + n <= to || to + n <= from);
  // Four little-endian words at a time: the key repeated in a 64-bit word
  // XORs the same bytes as word by word.
  const uint64_t wide = uint64_t{key} * 0x0001000100010001ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= wide;
    std::memcpy(to + i, &w, 8);
  }
  for (; i + 2 <= n; i += 2) {
    to[i] = from[i] ^ static_cast<uint8_t>(key);
    to[i + 1] = from[i + 1] ^ static_cast<uint8_t>(key >> 8);
  }
  if (i < n) to[i] = from[i];  // a last odd byte stays as it is
}

// Encodes a header into its 85 stored bytes (checksum computed and the
// block scrambled when owned is true); decodes the reverse way without any
// check (the caller unscrambles and tests the checksum).
std::vector<uint8_t> EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key);
void EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key, uint8_t* out85);
DataHeader DecodeDataHeader(std::span<const uint8_t> plain85);
// Byte sum of 85 plain header bytes with offsets 83..84 taken as zero.
uint16_t DataHeaderChecksum(std::span<const uint8_t> plain85);

// The change stamp a header write stores: the time and date of now, the
// time one hundredth on when the new time and the low byte of the new date
// equal the stamp the file held (time, date), so that two changes in one
// clock tick never carry the same stamp.
struct ChangeStamp {
  uint32_t time = 0;
  uint32_t date = 0;
};
ChangeStamp NextChangeStamp(const platform::DateTime& now, uint32_t time, uint32_t date);

// The header and descriptors of a new, empty data file for decl (no slots),
// stamped with now.
std::vector<uint8_t> EncodeEmptyDataFile(const FileDecl& decl, uint16_t key,
                                         const platform::DateTime& now);

// ---------------------------------------------------------------------------
// The checks of opening that no recount of the slots can set right, shared
// by OPEN and the header repair. Each throws FatalError naming path.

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

// ---------------------------------------------------------------------------
// Slots.

// File offset of slot recno (from 1).
inline uint64_t SlotOffset(uint32_t data_offset, uint32_t record_length, uint32_t recno) {
  return data_offset + static_cast<uint64_t>(recno - 1) * record_length;
}
inline uint64_t SlotOffset(const DataHeader& h, uint32_t recno) {
  return SlotOffset(h.data_offset, h.record_length, recno);
}
// Where the slots the header counts end: bytes past it are no slot's.
inline uint64_t SlotAreaEnd(const DataHeader& h) {
  return h.data_offset + uint64_t{h.slot_count} * h.record_length;
}
// The link field of a slot prefix.
inline constexpr int kSlotLinkOffset = 1;
inline uint32_t SlotLink(const uint8_t* prefix) { return LoadU32(prefix + kSlotLinkOffset); }
inline void SetSlotLink(uint8_t* prefix, uint32_t link) {
  StoreU32(prefix + kSlotLinkOffset, link);
}

// Encodes one slot into out (kSlotPrefixSize + data_size bytes): status,
// link, then data blank padded to data_size and scrambled with key when
// enciphered.
void EncodeSlot(uint8_t status, uint32_t link, std::span<const uint8_t> data, size_t data_size,
                bool enciphered, uint16_t key, uint8_t* out);

// ---------------------------------------------------------------------------
// The key file header and nodes.

// Encodes / decodes the 35 meaningful header bytes.
void EncodeKeyHeader(const KeyHeaderInfo& h, uint8_t* out35);
KeyHeaderInfo DecodeKeyHeader(const uint8_t* in35);
// The root node number alone, from the first 4 header bytes (a reader's
// copy of a pair takes the root node with the header).
inline constexpr size_t kKeyHeaderRootOffset = 0;
inline uint32_t KeyHeaderRoot(const uint8_t* block0) {
  return LoadU32(block0 + kKeyHeaderRootOffset);
}

// Offsets of a node's header fields (the table above).
inline constexpr size_t kNodeCountOffset = 0;
inline constexpr size_t kNodeNextOffset = 1;
inline constexpr size_t kNodePrevOffset = 5;
inline constexpr size_t kNodeParentOffset = 9;
// The record or child number in front of an entry's key value.
inline constexpr size_t kEntryNumberSize = 4;

// A node's fields read from its 512 bytes at node: a KeyNode's bytes, a
// view of the key file, or a node being laid out. They do not check.
inline int NodeCount(const uint8_t* node) { return node[kNodeCountOffset]; }
inline uint32_t NodeNext(const uint8_t* node) { return LoadU32(node + kNodeNextOffset); }
inline uint32_t NodePrev(const uint8_t* node) { return LoadU32(node + kNodePrevOffset); }
inline uint32_t NodeParent(const uint8_t* node) { return LoadU32(node + kNodeParentOffset); }
// Entry i of a node whose entries are entry_size bytes; i may be the count
// (the end of the entries).
// REQUIRES: 0 <= i and the entry starts inside the block.
inline const uint8_t* NodeEntry(const uint8_t* node, int i, int entry_size) {
  assert(i >= 0 && kKeyNodeHeaderSize + size_t(i) * entry_size <= kKeyBlockSize);
  return node + kKeyNodeHeaderSize + size_t(i) * entry_size;
}
inline uint8_t* NodeEntry(uint8_t* node, int i, int entry_size) {
  assert(i >= 0 && kKeyNodeHeaderSize + size_t(i) * entry_size <= kKeyBlockSize);
  return node + kKeyNodeHeaderSize + size_t(i) * entry_size;
}
// Writes a node's header fields.
// REQUIRES: 0 <= count <= 255.
inline void EncodeNodeHeader(uint8_t* node, int count, uint32_t next, uint32_t prev,
                             uint32_t parent) {
  assert(count >= 0 && count <= 0xFF);
  node[kNodeCountOffset] = static_cast<uint8_t>(count);
  StoreU32(node + kNodeNextOffset, next);
  StoreU32(node + kNodePrevOffset, prev);
  StoreU32(node + kNodeParentOffset, parent);
}

// One node's 512 bytes with typed access to its fields. Accessors do not
// check the count; callers check it against capacity first (KeyFile does
// on read).
struct KeyNode {
  uint32_t id = 0;
  std::array<uint8_t, kKeyBlockSize> bytes{};

  int count() const { return NodeCount(bytes.data()); }
  uint32_t next() const { return NodeNext(bytes.data()); }
  uint32_t prev() const { return NodePrev(bytes.data()); }
  uint32_t parent() const { return NodeParent(bytes.data()); }
  void set_count(int c) {
    assert(c >= 0 && c <= 0xFF);
    bytes[kNodeCountOffset] = static_cast<uint8_t>(c);
  }
  void set_next(uint32_t v) { StoreU32(&bytes[kNodeNextOffset], v); }
  void set_prev(uint32_t v) { StoreU32(&bytes[kNodePrevOffset], v); }
  void set_parent(uint32_t v) { StoreU32(&bytes[kNodeParentOffset], v); }
  uint8_t* entry(int i, int entry_size) { return NodeEntry(bytes.data(), i, entry_size); }
  const uint8_t* entry(int i, int entry_size) const {
    return NodeEntry(bytes.data(), i, entry_size);
  }
};

// An entry's two parts: the record or child number, and the key value.
inline uint32_t EntryNumber(const uint8_t* entry) { return LoadU32(entry); }
inline void SetEntryNumber(uint8_t* entry, uint32_t n) { StoreU32(entry, n); }
inline const uint8_t* EntryKey(const uint8_t* entry) { return entry + kEntryNumberSize; }
inline uint8_t* EntryKey(uint8_t* entry) { return entry + kEntryNumberSize; }

// Entry size and node capacity of a key of key_length bytes.
inline constexpr int KeyEntrySize(int key_length) {
  return key_length + static_cast<int>(kEntryNumberSize);
}
inline constexpr int KeyNodeCapacity(int key_length) {
  return static_cast<int>(kKeyNodeSpace / KeyEntrySize(key_length));
}
static_assert(KeyNodeCapacity(kBbsFields[kBbsPhone].width + kBbsFields[kBbsState].width) == 24,
              "the BBS key (PHONE and STATE, 16 bytes) gives 24 entries per node");

}  // namespace kostep::storage
