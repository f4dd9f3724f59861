// The position of a keyed file's NEXT, PREVIOUS and SKIP, in key order or
// in record order, as a small state machine. Reads key files and the data
// file's status bytes to move; reads no record and sets no error code
// (KeyedFile does both).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kostep::storage {

class DataFile;
class KeyFile;

// Which way a read or a skip moves: kForward as NEXT, kBackward as
// PREVIOUS.
enum class Direction { kForward, kBackward };

// A place in a key file (KeyFile::Pos, kept here without its header).
struct KeyPos {
  uint32_t node = 0;
  int index = 0;
};

// Where the next NEXT / PREVIOUS reads. In key order the cursor is kept as
// a key value and record number (the anchor), never as a node position
// alone, so it survives ADD, PUT and DELETE; the node position is a
// shortcut valid while the key file's generation is unchanged. In record
// order the anchor is a record number.
class Cursor {
 public:
  enum class Order { kKey, kRecord };
  enum class State {
    kUnset,        // NEXT reads the first, PREVIOUS the last
    kOn,           // NEXT and PREVIOUS both read the anchor
    kAt,           // the anchor was read: NEXT reads after it, PREVIOUS before
    kBeforeFirst,  // NEXT reads the first, PREVIOUS reads nothing
    kAfterLast,    // NEXT reads nothing, PREVIOUS reads the last
  };

  Order order() const { return order_; }
  State state() const { return state_; }
  // The key number (key order).
  int key_number() const { return k_; }
  // The anchor's record number (either order).
  uint32_t recno() const { return recno_; }

  // --- SET ---
  // Key order by key k, unset: NEXT reads the first entry, PREVIOUS the last.
  void SetKeyOrder(int k);
  // Key order by key k on the entry at pos: NEXT and PREVIOUS both read it.
  void SetOnEntry(int k, KeyFile& kf, const KeyPos& pos);
  // Key order by key k past every entry: only PREVIOUS reads (the last).
  void SetAfterLast(int k);
  // Record order from start: NEXT reads the first live slot at or after
  // it, PREVIOUS the last at or before it (0: the first / the last).
  void SetRecordOrder(uint32_t start);

  // --- key order ---
  // Where the next read in dir lands (false: nothing). When the step was
  // one entry on from the anchor's known place, *entry (when given) gets
  // that entry's bytes (KeyFile::EntryAt), else null.
  bool KeyStep(KeyFile& kf, Direction dir, KeyPos* pos, const uint8_t** entry = nullptr) const;
  // Puts the cursor on the entry at pos (after a read or a skip): state kAt.
  void AnchorAt(KeyFile& kf, const KeyPos& pos);
  // The same when the entry's key value and record number are known (the
  // read just compared them): nothing is read from the key file again.
  void AnchorAt(KeyFile& kf, const KeyPos& pos, std::span<const uint8_t> key, uint32_t recno);
  // SKIP by n (n != 0): the first step lands on the entry the matching
  // NEXT / PREVIOUS would read, each further step moves one entry. True
  // with the cursor on the entry reached; false with it before the first
  // (n < 0) or after the last (n > 0) entry.
  bool KeySkip(KeyFile& kf, int n);

  // --- record order ---
  // The live slot the next read in dir lands on (0: none).
  uint32_t RecordStep(DataFile& data, Direction dir) const;
  // Puts the cursor on slot r (after a read or a skip): state kAt.
  void AtRecord(uint32_t r);
  // SKIP by n (n != 0) over live slots, as KeySkip. Returns the slot
  // reached, or 0 with the cursor past the end.
  uint32_t RecordSkip(DataFile& data, int n);

  // The live slot one step from slot r in dir (0: none).
  static uint32_t LiveBeyond(DataFile& data, uint32_t r, Direction dir);

 private:
  Order order_ = Order::kKey;
  int k_ = 0;
  State state_ = State::kUnset;
  std::vector<uint8_t> key_;  // anchor key value (key order)
  uint32_t recno_ = 0;        // anchor record number (either order)
  bool pos_valid_ = false;    // pos_ is exactly the anchor entry
  KeyPos pos_;
  uint64_t generation_ = 0;
};

}  // namespace kostep::storage
