// The key file's iterator: seeking, stepping along the leaves with the
// checks that keep a damaged file from looping a walk, seeking again after
// a change, and the read-ahead of the leaves a walk reaches next.
#include "storage/key_iterator.h"

#include <cassert>
#include <cstring>

#include "storage/bytes.h"
#include "storage/key_file.h"

namespace kostep::storage {

void KeyIterator::Reset(KeyFile* file) {
  file_ = file;
  valid_ = false;
  ahead_at_ = 0;
  ahead_told_ = 0;
  ahead_beyond_ = 0;
}

std::span<const uint8_t> KeyIterator::key() const {
  assert(valid_);
  return std::span<const uint8_t>(EntryKey(entry_.data()), static_cast<size_t>(file_->key_length_));
}

uint32_t KeyIterator::recno() const {
  assert(valid_);
  return EntryNumber(entry_.data());
}

void KeyIterator::Take(uint32_t node, int index) {
  KeyFile& f = *file_;
  const KeyNode& leaf = f.GetNode(node);
  if (index < 0 || index >= leaf.count())
    f.Damaged("ERROR IN GETNODE", node, "position beyond count");
  assert(static_cast<size_t>(f.entry_size_) <= entry_.size());
  std::memcpy(entry_.data(), leaf.entry(index, f.entry_size_), static_cast<size_t>(f.entry_size_));
  node_ = node;
  index_ = index;
  generation_ = f.generation_;
  valid_ = true;
}

const uint8_t* KeyIterator::CopyAt(uint32_t node, int index) {
  KeyFile& f = *file_;
  const KeyNode& leaf = f.GetNode(node);
  if (index < 0 || index >= leaf.count())
    f.Damaged("ERROR IN GETNODE", node, "position beyond count");
  std::memcpy(scratch_.data(), leaf.entry(index, f.entry_size_),
              static_cast<size_t>(f.entry_size_));
  return scratch_.data();
}

bool KeyIterator::SeekFirstPlain() {
  KeyFile& f = *file_;
  if (!f.file_) return false;
  uint32_t n = f.header_.root;
  for (int level = f.header_.depth; level > 1; --level) {
    const KeyNode& node = f.GetNode(n);
    if (node.count() == 0) f.Damaged("ERROR IN GETNODE", n, "empty upper-level node");
    n = EntryNumber(node.entry(0, f.entry_size_));
  }
  if (f.GetNode(n).count() > 0) {
    Take(n, 0);
    return true;
  }
  return StepForward(n, -1, nullptr);  // an empty leaf: on along the next links
}

bool KeyIterator::SeekLastPlain() {
  KeyFile& f = *file_;
  if (!f.file_) return false;
  uint32_t n = f.header_.root;
  for (int level = f.header_.depth; level > 1; --level) {
    const KeyNode& node = f.GetNode(n);
    if (node.count() == 0) f.Damaged("ERROR IN GETNODE", n, "empty upper-level node");
    n = EntryNumber(node.entry(node.count() - 1, f.entry_size_));
  }
  const int count = f.GetNode(n).count();
  if (count > 0) {
    Take(n, count - 1);
    return true;
  }
  return StepBackward(n, 0, nullptr);  // an empty leaf: on along the previous links
}

bool KeyIterator::Seek(std::span<const uint8_t> key, uint32_t recno) {
  KeyFile& f = *file_;
  if (!f.file_ || key.size() != static_cast<size_t>(f.key_length_)) return false;
  KeyFile::Pos p;
  if (!f.Search(key, recno, false, &p, "ERROR IN GETNODE")) return false;
  Take(p.node, p.index);
  return true;
}

KeyIterator::Found KeyIterator::Locate() {
  KeyFile& f = *file_;
  if (generation_ == f.generation_) return Found::kSelf;
  KeyFile::Pos p;
  if (!f.file_ || !f.Search(key(), recno(), false, &p, "ERROR IN GETNODE")) return Found::kBeyond;
  node_ = p.node;
  index_ = p.index;
  generation_ = f.generation_;
  const uint8_t* at = CopyAt(p.node, p.index);
  if (std::memcmp(at, entry_.data(), static_cast<size_t>(f.entry_size_)) == 0) return Found::kSelf;
  // Until the next move, (node_, index_) is the first entry after the iterator's
  // own: the generation stays unmatched so that the next move locates
  // again.
  generation_ = f.generation_ - 1;
  return Found::kAfter;
}

bool KeyIterator::NextPlain() {
  if (!valid_) return SeekFirstPlain();
  switch (Locate()) {
    case Found::kSelf:
      return StepForward(node_, index_, entry_.data());
    case Found::kAfter:
      Take(node_, index_);
      return true;
    case Found::kBeyond:
      return false;
  }
  return false;
}

bool KeyIterator::PrevPlain() {
  if (!valid_) return SeekLastPlain();
  switch (Locate()) {
    case Found::kSelf:
      return StepBackward(node_, index_, entry_.data());
    case Found::kAfter:
      return StepBackward(node_, index_, scratch_.data());
    case Found::kBeyond:
      return SeekLastPlain();
  }
  return false;
}

bool KeyIterator::SeekAtOrAfterPlain() {
  if (!valid_) return SeekFirstPlain();
  switch (Locate()) {
    case Found::kSelf:
      return true;
    case Found::kAfter:
      Take(node_, index_);
      return true;
    case Found::kBeyond:
      return false;
  }
  return false;
}

bool KeyIterator::SeekAtOrBeforePlain() {
  if (!valid_) return SeekLastPlain();
  switch (Locate()) {
    case Found::kSelf:
      return true;
    case Found::kAfter:
      return StepBackward(node_, index_, scratch_.data());
    case Found::kBeyond:
      return SeekLastPlain();
  }
  return false;
}

bool KeyIterator::StepForward(uint32_t n, int index, const uint8_t* ref) {
  KeyFile& f = *file_;
  const size_t es = static_cast<size_t>(f.entry_size_);
  const auto key_of = [&](const uint8_t* e) {
    return std::span<const uint8_t>(EntryKey(e), static_cast<size_t>(f.key_length_));
  };
  const KeyNode& node = f.GetNode(n);
  if (index + 1 < node.count()) {
    // Every step goes forward in key order, so no damage makes a walk loop.
    if (ref != nullptr &&
        f.Compare(node.entry(index + 1, f.entry_size_), key_of(ref), EntryNumber(ref)) <= 0)
      f.Damaged("ERROR IN GETNODE", n, "leaf entries out of key order");
    std::memcpy(entry_.data(), node.entry(index + 1, f.entry_size_), es);
    index_ = index + 1;
    node_ = n;
    generation_ = f.generation_;
    valid_ = true;
    return true;
  }
  // The entry reached must come after ref (the entry left, held in the
  // iterator, not in the cache the next nodes go through), so links that
  // loop through leaves holding entries end in 38, not a walk without end.
  uint64_t steps = 0;
  for (uint32_t next = node.next(); next != 0;) {
    if (++steps > f.header_.node_count) f.Damaged("ERROR IN GETNODE", next, "next links loop");
    const KeyNode& right = f.GetNode(next);
    if (right.count() > 0) {
      if (ref != nullptr &&
          f.Compare(right.entry(0, f.entry_size_), key_of(ref), EntryNumber(ref)) <= 0)
        f.Damaged("ERROR IN GETNODE", next, "next link goes back in key order");
      Take(next, 0);
      return true;
    }
    next = right.next();
  }
  return false;
}

bool KeyIterator::StepBackward(uint32_t n, int index, const uint8_t* ref) {
  KeyFile& f = *file_;
  const size_t es = static_cast<size_t>(f.entry_size_);
  const auto key_of = [&](const uint8_t* e) {
    return std::span<const uint8_t>(EntryKey(e), static_cast<size_t>(f.key_length_));
  };
  const KeyNode& node = f.GetNode(n);
  if (index > 0 && index <= node.count()) {
    // Every step goes back in key order, so no damage makes a walk loop.
    if (ref != nullptr &&
        f.Compare(node.entry(index - 1, f.entry_size_), key_of(ref), EntryNumber(ref)) >= 0)
      f.Damaged("ERROR IN GETNODE", n, "leaf entries out of key order");
    std::memcpy(entry_.data(), node.entry(index - 1, f.entry_size_), es);
    index_ = index - 1;
    node_ = n;
    generation_ = f.generation_;
    valid_ = true;
    return true;
  }
  // As forward: the entry reached must come before ref.
  uint64_t steps = 0;
  for (uint32_t prev = node.prev(); prev != 0;) {
    if (++steps > f.header_.node_count) f.Damaged("ERROR IN GETNODE", prev, "previous links loop");
    const KeyNode& left = f.GetNode(prev);
    if (left.count() > 0) {
      if (ref != nullptr && f.Compare(left.entry(left.count() - 1, f.entry_size_), key_of(ref),
                                      EntryNumber(ref)) >= 0)
        f.Damaged("ERROR IN GETNODE", prev, "previous link goes back in key order");
      Take(prev, left.count() - 1);
      return true;
    }
    prev = left.prev();
  }
  return false;
}

bool KeyIterator::Moved(bool found, bool forward) {
  if (found && read_ahead_) ReadAheadFrom(forward);
  return found;
}

bool KeyIterator::SeekFirst() { return Moved(SeekFirstPlain(), true); }
bool KeyIterator::SeekLast() { return Moved(SeekLastPlain(), false); }
bool KeyIterator::Next() { return Moved(NextPlain(), true); }
bool KeyIterator::Prev() { return Moved(PrevPlain(), false); }
bool KeyIterator::SeekAtOrAfter() { return Moved(SeekAtOrAfterPlain(), true); }
bool KeyIterator::SeekAtOrBefore() { return Moved(SeekAtOrBeforePlain(), false); }

void KeyIterator::ReadAheadFrom(bool forward) {
  // The records of a walk in key order lie scattered over the data file.
  // On arriving at a leaf, the records of the leaf beyond it are told
  // ahead, and the block of the leaf beyond that one starts on its way:
  // the walk then rarely waits for memory, and the waits of one leaf's
  // records overlap. Arriving afresh (a seek, a turn, a change), the
  // leaf's own records are told too.
  KeyFile& f = *file_;
  const bool same_walk = f.generation_ == ahead_generation_ && forward == ahead_forward_;
  if (node_ == ahead_at_ && same_walk) return;
  const bool going_on = same_walk && node_ == ahead_expected_ && ahead_told_ != 0;
  ahead_at_ = node_;
  ahead_generation_ = f.generation_;
  ahead_forward_ = forward;
  const KeyNode& leaf = f.GetNode(node_);
  ahead_expected_ = forward ? leaf.next() : leaf.prev();
  uint32_t recnos[kKeyNodeSpace / 4];
  uint32_t n = ahead_beyond_;
  if (!going_on) {
    const int count = leaf.count();
    for (int i = 0; i < count; ++i) recnos[i] = EntryNumber(leaf.entry(i, f.entry_size_));
    read_ahead_(std::span<const uint32_t>(recnos, static_cast<size_t>(count)));
    n = ahead_expected_;
  }
  if (n != 0) {
    uint32_t beyond = 0;
    const int count = f.PeekLeaf(n, forward, recnos, &beyond);
    read_ahead_(std::span<const uint32_t>(recnos, static_cast<size_t>(count)));
    ahead_told_ = n;
    n = beyond;
  }
  ahead_beyond_ = n;
  f.PrefetchNode(n);
}

}  // namespace kostep::storage
