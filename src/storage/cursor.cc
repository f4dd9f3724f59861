// The keyed file's cursor: the steps of NEXT, PREVIOUS and SKIP from each
// state, in key order and in record order.
#include "storage/cursor.h"

#include <algorithm>

#include "storage/data_file.h"
#include "storage/key_file.h"

namespace kostep::storage {

uint32_t Cursor::recno() const {
  if (order_ == Order::kRecord) return recno_;
  return it_.valid() ? it_.recno() : 0;
}

void Cursor::Clear() {
  order_ = Order::kKey;
  k_ = 0;
  state_ = State::kUnset;
  it_.Reset(nullptr);
  recno_ = 0;
}

void Cursor::SetKeyOrder(int k, KeyFile& kf) {
  Clear();
  k_ = k;
  it_.Reset(&kf);
}

bool Cursor::SetOnEntry(int k, KeyFile& kf, std::span<const uint8_t> key, uint32_t recno) {
  SetKeyOrder(k, kf);
  if (!it_.Seek(key, recno)) {
    state_ = State::kAfterLast;
    return false;
  }
  state_ = State::kOn;
  return true;
}

void Cursor::SetRecordOrder(uint32_t start) {
  Clear();
  order_ = Order::kRecord;
  state_ = State::kOn;
  recno_ = start;
}

bool Cursor::KeyStep(KeyFile& kf, Direction dir) {
  if (it_.file() != &kf) it_.Reset(&kf);
  const bool forward = dir == Direction::kForward;
  switch (state_) {
    case State::kUnset:
      return forward ? it_.SeekFirst() : it_.SeekLast();
    case State::kBeforeFirst:
      return forward && it_.SeekFirst();
    case State::kAfterLast:
      return !forward && it_.SeekLast();
    case State::kOn:  // the anchor not read yet: either way it comes first
      return forward ? it_.SeekAtOrAfter() : it_.SeekAtOrBefore();
    case State::kAt:
      return forward ? it_.Next() : it_.Prev();
  }
  return false;
}

bool Cursor::KeySkip(KeyFile& kf, int n) {
  const Direction dir = n > 0 ? Direction::kForward : Direction::kBackward;
  const bool was_on = state_ == State::kOn;
  const uint32_t anchor = recno();
  bool ok = KeyStep(kf, dir);
  // On the anchor, PREVIOUS would read the anchor itself; a step back
  // goes before it.
  if (ok && was_on && n < 0 && it_.recno() == anchor) ok = it_.Prev();
  // |n| as an unsigned count: -INT_MIN has no int.
  const uint32_t steps = n > 0 ? static_cast<uint32_t>(n) : 0u - static_cast<uint32_t>(n);
  for (uint32_t i = 1; ok && i < steps; ++i) ok = n > 0 ? it_.Next() : it_.Prev();
  if (!ok) {
    it_.Clear();
    state_ = n > 0 ? State::kAfterLast : State::kBeforeFirst;
    return false;
  }
  state_ = State::kAt;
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
  const uint32_t steps = n > 0 ? static_cast<uint32_t>(n) : 0u - static_cast<uint32_t>(n);
  for (uint32_t i = 1; r != 0 && i < steps; ++i) r = LiveBeyond(data, r, dir);
  if (r == 0) {
    state_ = n > 0 ? State::kAfterLast : State::kBeforeFirst;
    return 0;
  }
  AtRecord(r);
  return r;
}

}  // namespace kostep::storage
