// Large arrays straight from mmap, with a large-page hint: a sort's items
// are written once from start to end, so whole 2 MiB pages fault in at
// once instead of 4 KiB at a time.
#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kostep::platform {
namespace {

constexpr size_t kLargePage = size_t{2} << 20;
// Below this, operator new (and the allocator's own reuse) does better.
constexpr size_t kLargeFrom = size_t{4} << 20;

size_t Rounded(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * kLargePage) throw std::bad_alloc();
  // Mapped one large page more than asked, then trimmed so that the array
  // starts on a large-page boundary (the system backs aligned ranges).
  const size_t size = Rounded(bytes);
  void* m =
      mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // The bytes before the boundary, and the rest of the extra page after
  // the array, go back.
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  const size_t lead =
      static_cast<size_t>(((start + kLargePage - 1) & ~uintptr_t{kLargePage - 1}) - start);
  char* const aligned = static_cast<char*>(m) + lead;
  if (lead > 0) munmap(m, lead);
  if (kLargePage > lead) munmap(aligned + size, kLargePage - lead);
#ifdef MADV_HUGEPAGE
  (void)madvise(aligned, size, MADV_HUGEPAGE);
#endif
  return aligned;
}

void FreeLarge(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLargeFrom) {
    ::operator delete(p);
    return;
  }
  munmap(p, Rounded(bytes));
}

}  // namespace kostep::platform
