// Little-endian loads and stores of the unsigned integers in the stored
// formats (data file header and slots, key file header and nodes, numeric
// record fields), for the storage code only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The word-at-a-time code of the storage layer (these loads and stores,
// CompareBytes, UpperAscii8, the scrambling of format.h, the key codec's
// sort words) is written for little-endian machines only; a build for
// any other is refused here rather than left to write wrong key files.
static_assert(std::endian::native == std::endian::little,
              "kostep's storage layer supports little-endian machines only");

namespace kostep::storage {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadU64(const uint8_t* p) { return LoadU32(p) | uint64_t{LoadU32(p + 4)} << 32; }

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Big-endian 64-bit words: the sort words of a BUILD, where comparing
// words gives the order of the bytes.
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// memcmp's order of n bytes, compared eight at a time. Key values are
// short and often just written in words: a library call reading them in
// one wide load waits for those stores, this does not.
inline int CompareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Eight bytes with a..z made A..Z and every other byte (those of 0x80 and
// above included) left as it is. No byte's sum below carries into the next:
// each adds at most 0x1f to a value of at most 0x7f.
inline uint64_t UpperAscii8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = w & (0x7f * kOnes);
  const uint64_t from_a = low7 + (0x80 - 'a') * kOnes;      // bit 7: low7 >= 'a'
  const uint64_t past_z = low7 + (0x80 - 'z' - 1) * kOnes;  // bit 7: low7 > 'z'
  const uint64_t lower = from_a & ~past_z & ~w & (0x80 * kOnes);
  return w ^ (lower >> 2);  // 0x80 >> 2 is the case bit 0x20
}

}  // namespace kostep::storage
