// Large working arrays (a sort's items): taken from the system in whole
// pages, asked to be backed by large pages where the system offers them,
// so that filling them costs few page faults.
#pragma once

#include <cstddef>
#include <new>

namespace kostep::platform {

// At least bytes bytes, aligned for any type; throws std::bad_alloc.
// Small requests come from operator new.
void* AllocateLarge(size_t bytes);
// Gives back what AllocateLarge(bytes) returned (null: nothing).
void FreeLarge(void* p, size_t bytes) noexcept;

// An allocator for std::vector over AllocateLarge.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

}  // namespace kostep::platform
