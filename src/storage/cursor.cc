// The keyed file's cursor: the steps of NEXT, PREVIOUS and SKIP from each
// state, in key order and in record order.
#include "storage/cursor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "storage/data_file.h"
#include "storage/key_file.h"

namespace kostep::storage {

namespace {

// Finds the anchor (key, recno): *p is the first entry >= it; *exact tells
// whether that entry is the anchor itself. False when every entry is below.
bool SeekAnchor(KeyFile& kf, const std::vector<uint8_t>& key, uint32_t recno, bool pos_valid,
                uint64_t generation, uint32_t node, int index, KeyFile::Pos* p, bool* exact) {
  if (pos_valid && generation == kf.generation()) {
    *p = {node, index};
    *exact = true;
    return true;
  }
  if (!kf.LowerBound(key, recno, p)) return false;
  const std::span<const uint8_t> at = kf.KeyAt(*p);
  *exact = kf.RecordAt(*p) == recno && at.size() == key.size() &&
           std::equal(at.begin(), at.end(), key.begin());
  return true;
}

}  // namespace

void Cursor::SetKeyOrder(int k) {
  *this = Cursor{};
  k_ = k;
}

void Cursor::SetOnEntry(int k, KeyFile& kf, const KeyPos& pos) {
  SetKeyOrder(k);
  AnchorAt(kf, pos);
  state_ = State::kOn;
}

void Cursor::SetAfterLast(int k) {
  SetKeyOrder(k);
  state_ = State::kAfterLast;
}

void Cursor::SetRecordOrder(uint32_t start) {
  *this = Cursor{};
  order_ = Order::kRecord;
  state_ = State::kOn;
  recno_ = start;
}

void Cursor::AnchorAt(KeyFile& kf, const KeyPos& pos) {
  const KeyFile::Pos p{pos.node, pos.index};
  kf.CopyKeyAt(p, &key_);
  recno_ = kf.RecordAt(p);
  pos_ = pos;
  pos_valid_ = true;
  generation_ = kf.generation();
  state_ = State::kAt;
}

void Cursor::AnchorAt(KeyFile& kf, const KeyPos& pos, std::span<const uint8_t> key,
                      uint32_t recno) {
  // Walking, the anchor's room is kept from one entry to the next.
  if (key_.size() == key.size()) {
    std::memcpy(key_.data(), key.data(), key.size());
  } else {
    key_.assign(key.begin(), key.end());
  }
  recno_ = recno;
  pos_ = pos;
  pos_valid_ = true;
  generation_ = kf.generation();
  state_ = State::kAt;
}

bool Cursor::KeyStep(KeyFile& kf, Direction dir, KeyPos* out, const uint8_t** entry) const {
  const bool forward = dir == Direction::kForward;
  KeyFile::Pos p;
  bool ok = false;
  if (entry) *entry = nullptr;
  switch (state_) {
    case State::kUnset:
      ok = forward ? kf.First(&p) : kf.Last(&p);
      break;
    case State::kBeforeFirst:
      ok = forward && kf.First(&p);
      break;
    case State::kAfterLast:
      ok = !forward && kf.Last(&p);
      break;
    case State::kOn:
    case State::kAt: {
      // p: the first entry >= the anchor. Forward reads it unless it is the
      // anchor already read; backward reads the entry before it unless it is
      // the anchor not read yet.
      bool exact = false;
      if (!SeekAnchor(kf, key_, recno_, pos_valid_, generation_, pos_.node, pos_.index, &p,
                      &exact)) {
        ok = !forward && kf.Last(&p);  // the anchor lies beyond every entry
      } else if (forward) {
        ok = exact && state_ == State::kAt ? kf.Next(&p, entry) : true;
      } else {
        ok = exact && state_ == State::kOn ? true : kf.Prev(&p, entry);
      }
      break;
    }
  }
  if (ok) *out = {p.node, p.index};
  return ok;
}

bool Cursor::KeySkip(KeyFile& kf, int n) {
  KeyPos p;
  bool ok = KeyStep(kf, n > 0 ? Direction::kForward : Direction::kBackward, &p);
  if (ok && state_ == State::kOn && n < 0) {
    // On the anchor, PREVIOUS would read the anchor itself; a step back
    // goes before it.
    KeyFile::Pos q{p.node, p.index};
    bool exact = recno_ == kf.RecordAt(q);
    if (exact) {
      ok = kf.Prev(&q);
      p = {q.node, q.index};
    }
  }
  KeyFile::Pos q{p.node, p.index};
  for (int i = 1; ok && i < std::abs(n); ++i) ok = n > 0 ? kf.Next(&q) : kf.Prev(&q);
  if (!ok) {
    const int k = k_;
    *this = Cursor{};
    k_ = k;
    state_ = n > 0 ? State::kAfterLast : State::kBeforeFirst;
    return false;
  }
  AnchorAt(kf, {q.node, q.index});
  return true;
}

uint32_t Cursor::LiveBeyond(DataFile& data, uint32_t r, Direction dir) {
  if (dir == Direction::kForward) return r == UINT32_MAX ? 0 : data.LiveAtOrAfter(r + 1);
  return r <= 1 ? 0 : data.LiveAtOrBefore(r - 1);
}

uint32_t Cursor::RecordStep(DataFile& data, Direction dir) const {
  const bool forward = dir == Direction::kForward;
  switch (state_) {
    case State::kOn:  // the start slot itself first (start 0: the first / the last)
      return forward ? data.LiveAtOrAfter(std::max<uint32_t>(recno_, 1))
                     : data.LiveAtOrBefore(recno_);
    case State::kAt:
      return LiveBeyond(data, recno_, dir);
    case State::kUnset:
      return forward ? data.LiveAtOrAfter(1) : data.LiveAtOrBefore(0);
    case State::kBeforeFirst:
      return forward ? data.LiveAtOrAfter(1) : 0;
    case State::kAfterLast:
      return forward ? 0 : data.LiveAtOrBefore(0);
  }
  return 0;
}

void Cursor::AtRecord(uint32_t r) {
  state_ = State::kAt;
  recno_ = r;
}

uint32_t Cursor::RecordSkip(DataFile& data, int n) {
  const Direction dir = n > 0 ? Direction::kForward : Direction::kBackward;
  // The first step lands where NEXT / PREVIOUS would read, except that a
  // step back from the start slot goes before it; each further step moves
  // one live slot.
  uint32_t r = RecordStep(data, dir);
  if (n < 0 && state_ == State::kOn && r != 0 && r == recno_) r = LiveBeyond(data, r, dir);
  for (int i = 1; r != 0 && i < std::abs(n); ++i) r = LiveBeyond(data, r, dir);
  if (r == 0) {
    state_ = n > 0 ? State::kAfterLast : State::kBeforeFirst;
    return 0;
  }
  AtRecord(r);
  return r;
}

}  // namespace kostep::storage
