// Reading a key file in key order: the one iterator over its leaf entries.
// Every reader in key order (NEXT, PREVIOUS, SKIP and SET through the
// cursor, GET by key, the tools' walks) goes through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "storage/format.h"

namespace kostep::storage {

class KeyFile;

// An iterator stands on one leaf entry of a key file, or on none (unset).
// It owns a copy of that entry (its key value and record number): what
// key() and recno() give stays as it is until the iterator itself moves,
// whatever happens to the file meanwhile. No pointer into the node cache
// ever leaves a call of this class.
//
// Where it stands is the entry's (key value, record number), not a node
// position: when the file has changed since the iterator last moved (an
// insertion, a removal, a reload of another program's changes), the next
// move first seeks that pair again and steps from where it lies now, even
// when the entry itself has gone. So an iterator stays usable across ADD,
// PUT and DELETE.
//
// Contract:
//  - Every move returns true when it stands on an entry afterwards. A move
//    that finds no entry returns false and changes nothing: the iterator
//    stands where it stood (set or unset).
//  - Damage found on the way (entries or links out of key order, links
//    that loop, node numbers out of range) throws FatalError 38, as every
//    read of a key file does; closed files and key values of the wrong
//    length find nothing.
//  - key() and recno() REQUIRE valid(). key()'s span lives as long as the
//    iterator and holds its value until the iterator moves.
//  - The KeyFile outlives the iterator.
//
// Read-ahead: with a read_ahead function set, each move onto another leaf
// tells it the record numbers of that leaf and of the leaf beyond it in
// the walk's direction (so that their slots can start on their way into
// memory), and starts the block of the next leaf on its way. The numbers
// come from raw bytes and may be wrong for a damaged node: they are hints,
// never reads.
class KeyIterator {
 public:
  using ReadAhead = std::function<void(std::span<const uint32_t> recnos)>;

  KeyIterator() = default;
  explicit KeyIterator(KeyFile& file) : file_(&file) {}

  // Another file (or none): the iterator becomes unset; read_ahead stays.
  void Reset(KeyFile* file);
  // Unset on the same file.
  void Clear() { valid_ = false; }
  void set_read_ahead(ReadAhead fn) { read_ahead_ = std::move(fn); }
  KeyFile* file() const { return file_; }

  // --- moves ---
  // The first / last entry in key order.
  bool SeekFirst();
  bool SeekLast();
  // The first entry at or after (key, recno) in key order; recno 0: the
  // first entry whose key value is at or after key.
  bool Seek(std::span<const uint8_t> key, uint32_t recno);
  // The first entry after / the last entry before the iterator's entry
  // (its key value and record number). Unset: as SeekFirst / SeekLast.
  bool Next();
  bool Prev();
  // The iterator's entry when the file still holds it, else the first
  // entry after it (SeekAtOrAfter) or the last entry before it
  // (SeekAtOrBefore). Unset: as SeekFirst / SeekLast.
  bool SeekAtOrAfter();
  bool SeekAtOrBefore();

  // --- where it stands ---
  bool valid() const { return valid_; }
  // The entry's key value (key length bytes) and record number.
  std::span<const uint8_t> key() const;
  uint32_t recno() const;

 private:
  friend class KeyFile;

  // Where the entry stands in the file as it is now.
  enum class Found {
    kSelf,    // (node_, index_) is the entry itself
    kAfter,   // the entry has gone; (node_, index_) is the first entry after
    kBeyond,  // the entry has gone and nothing comes after it
  };
  Found Locate();
  // Puts the iterator on the entry at (node, index) of the file as it is
  // now (the index is checked against the node's count).
  void Take(uint32_t node, int index);
  // The moves without the read-ahead, and the read-ahead after a move that
  // found an entry (forward: the walk's direction).
  bool SeekFirstPlain();
  bool SeekLastPlain();
  bool NextPlain();
  bool PrevPlain();
  bool SeekAtOrAfterPlain();
  bool SeekAtOrBeforePlain();
  bool Moved(bool found, bool forward);
  // The entries beside (node, index) in key order, compared against ref
  // (the entry the walk leaves; null: none to compare, as from an empty
  // leaf). True with the iterator on the entry reached.
  bool StepForward(uint32_t node, int index, const uint8_t* ref);
  bool StepBackward(uint32_t node, int index, const uint8_t* ref);
  // The entry at (node, index), copied into scratch_, for a step from a
  // place that is not the iterator's own entry.
  const uint8_t* CopyAt(uint32_t node, int index);
  // The read-ahead on arriving at leaf node_ walking forward or backward.
  void ReadAheadFrom(bool forward);

  KeyFile* file_ = nullptr;
  bool valid_ = false;
  // The entry the iterator stands on: record number, then key value.
  std::array<uint8_t, kKeyNodeSpace> entry_{};
  // A second entry: the one a step starts from when the iterator's own
  // has gone.
  std::array<uint8_t, kKeyNodeSpace> scratch_{};
  // The entry's place (leaf and index), exact while the file's generation
  // is still generation_.
  uint32_t node_ = 0;
  int index_ = 0;
  uint64_t generation_ = 0;

  // Read-ahead state: the leaf last arrived at, the way the walk went, the
  // leaf it reaches next, the last leaf whose records were told and the
  // leaf beyond that one.
  ReadAhead read_ahead_;
  uint32_t ahead_at_ = 0;
  uint64_t ahead_generation_ = 0;
  bool ahead_forward_ = true;
  uint32_t ahead_expected_ = 0;
  uint32_t ahead_told_ = 0;
  uint32_t ahead_beyond_ = 0;
};

}  // namespace kostep::storage
