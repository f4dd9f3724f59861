// A read-only memory view of a file held in exclusive use, for reads that
// are a memory copy rather than a system call. Shared by the data file and
// the key file; both files only grow while they are open, so a byte once
// known to lie in the file stays there.
#pragma once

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
  }
  bool enabled() const { return enabled_; }

  // The n bytes at offset, or null (no view, or bytes past the end of the
  // file: the caller reads them).
  const uint8_t* At(platform::File& file, uint64_t offset, size_t n) {
    if (!enabled_) return nullptr;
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
  }

 private:
  bool Extend(platform::File& file) {
    const int64_t size = file.Size();
    if (size < 0) return false;
    if (static_cast<uint64_t>(size) <= known_) return true;
    base_ = file.View(static_cast<uint64_t>(size));
    known_ = base_ ? static_cast<uint64_t>(size) : 0;
    if (base_ == nullptr) enabled_ = false;
    return base_ != nullptr;
  }

  const uint8_t* base_ = nullptr;
  uint64_t known_ = 0;  // bytes of the view known to lie in the file
  bool enabled_ = false;
};

}  // namespace kostep::storage
