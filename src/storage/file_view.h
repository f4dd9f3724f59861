// A read-only memory view of a file held in exclusive use, for reads that
// are a memory copy rather than a system call. Shared by the data file and
// the key file.
//
// Contract: a byte once known to lie in the file stays there until Reset.
// The holder of the file keeps it so: a key file only grows while it is
// open (BUILD closes it first); the data file grows, and is made shorter
// only by its holder (a failed bulk append set back, a dead tail cut),
// which calls Reset right after the cut. Another program that ignores the
// advisory lock and cuts the file short breaks it: a read through the view then
// reads zeros where the file ended (see platform::File::view_cut), and the
// reader, asking Cut() after its read, treats the file as cut short. From
// then on no view is given: reads go to the file, which reads short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace kostep::storage {

class FileView {
 public:
  // enabled: the file is held so that nobody else changes it.
  void Reset(bool enabled) {
    base_ = nullptr;
    known_ = 0;
    enabled_ = enabled;
    cut_ = nullptr;
  }
  // True when a read through the view since it was made met the end of a
  // file cut short by another program: what it read is not the file's.
  bool Cut() const { return cut_ != nullptr && cut_->load(std::memory_order_relaxed); }
  bool enabled() const { return enabled_; }

  // The n bytes at offset, or null (no view, or bytes past the end of the
  // file: the caller reads them).
  const uint8_t* At(platform::File& file, uint64_t offset, size_t n) {
    if (!enabled_) return nullptr;
    if (Cut()) {
      enabled_ = false;
      return nullptr;
    }
    const uint64_t end = offset + n;
    if (end > known_ && !Extend(file)) return nullptr;
    if (end > known_) return nullptr;
    return base_ + offset;
  }

  // A write of ours ended at end: the file is at least that long, so the
  // view covers it without asking the system for the size again.
  void Wrote(platform::File& file, uint64_t end) {
    if (base_ == nullptr || end <= known_) return;
    base_ = file.View(end);
    known_ = base_ ? end : 0;
    if (base_ == nullptr) enabled_ = false;
    cut_ = file.view_cut();
  }

 private:
  bool Extend(platform::File& file) {
    const int64_t size = file.Size();
    if (size < 0) return false;
    if (static_cast<uint64_t>(size) <= known_) return true;
    base_ = file.View(static_cast<uint64_t>(size));
    known_ = base_ ? static_cast<uint64_t>(size) : 0;
    if (base_ == nullptr) enabled_ = false;
    cut_ = file.view_cut();
    return base_ != nullptr;
  }

  const uint8_t* base_ = nullptr;
  uint64_t known_ = 0;  // bytes of the view known to lie in the file
  bool enabled_ = false;
  const std::atomic<bool>* cut_ = nullptr;  // the file's flag (null: no view yet)
};

}  // namespace kostep::storage
