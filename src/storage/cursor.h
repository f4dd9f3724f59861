// The position of a keyed file's NEXT, PREVIOUS and SKIP, in key order or
// in record order, as a small state machine. Reads key files and the data
// file's status bytes to move; reads no record and sets no error code
// (KeyedFile does both).
#pragma once

#include <cstdint>

#include "storage/key_iterator.h"

namespace kostep::storage {

class DataFile;
class KeyFile;

// Which way a read or a skip moves: kForward as NEXT, kBackward as
// PREVIOUS.
enum class Direction { kForward, kBackward };

// Where the next NEXT / PREVIOUS reads. In key order the cursor is a state
// over a KeyIterator, whose entry is the anchor: the iterator keeps it as a
// key value and record number, so the cursor survives ADD, PUT and DELETE.
// In record order the anchor is a record number.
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
  uint32_t recno() const;

  // Unset, in key order by key 0, on no key file.
  void Clear();

  // --- SET ---
  // Key order by key k of file kf, unset: NEXT reads the first entry,
  // PREVIOUS the last.
  void SetKeyOrder(int k, KeyFile& kf);
  // Key order by key k of kf on the first entry at or after (key, recno)
  // (recno 0: the first whose key value is at or after key): NEXT and
  // PREVIOUS both read it; with no such entry only PREVIOUS reads (the
  // last). False in that case.
  bool SetOnEntry(int k, KeyFile& kf, std::span<const uint8_t> key, uint32_t recno);
  // Record order from start: NEXT reads the first live slot at or after
  // it, PREVIOUS the last at or before it (0: the first / the last).
  void SetRecordOrder(uint32_t start);

  // Read-ahead of the key-order walk (KeyIterator::set_read_ahead); kept
  // through every SET and Clear.
  void set_read_ahead(KeyIterator::ReadAhead fn) { it_.set_read_ahead(std::move(fn)); }

  // --- key order ---
  // Moves onto the entry of kf (the key file of key_number()) the next
  // read in dir lands on: true with entry() on it, the cursor still before
  // it (call Read once it is read or passed over); false, nothing changed,
  // when there is none. A cursor never SET (just opened) is unset on kf.
  bool KeyStep(KeyFile& kf, Direction dir);
  // The entry a KeyStep landed on was read (or passed over as stale): the
  // next NEXT reads after it, PREVIOUS before it (state kAt).
  void Read() { state_ = State::kAt; }
  // The entry the cursor stands on (key order).
  const KeyIterator& entry() const { return it_; }
  // SKIP by n (n != 0): the first step lands on the entry the matching
  // NEXT / PREVIOUS would read, each further step moves one entry. True
  // with the cursor on the entry reached (kAt); false with it before the
  // first (n < 0) or after the last (n > 0) entry.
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
  KeyIterator it_;      // key order: the anchor entry
  uint32_t recno_ = 0;  // record order: the anchor record number
};

}  // namespace kostep::storage
