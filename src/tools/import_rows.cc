// CSV rows straight into blank-padded records in one pass over the text.
#include "tools/import_rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cp437.h"
#include "tools/record_text.h"

namespace kostep::tools {

namespace {

inline bool PlainByte(unsigned char u) { return u >= 0x20 && u < 0x7F && u != ',' && u != '"'; }

// In each byte of the word, the high bit set when the byte is not plain:
// at or above 0x80, below a blank, DEL, a comma or a quote. Every test is
// exact within its byte (no carry crosses into the next one).
inline uint64_t SpecialBits(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F * kOnes;
  constexpr uint64_t kHigh = 0x80 * kOnes;
  const uint64_t low = x & kLow7;
  const uint64_t below_blank = ~(low + (0x80 - 0x20) * kOnes);                // low 7 bits < 0x20
  const uint64_t del = low + kOnes;                                           // low 7 bits == 0x7F
  const auto zero = [](uint64_t y) { return ~(((y & kLow7) + kLow7) | y); };  // byte == 0
  const uint64_t comma = zero(x ^ (uint64_t{','} * kOnes));
  const uint64_t quote = zero(x ^ (uint64_t{'"'} * kOnes));
  return (x | below_blank | del | comma | quote) & kHigh;
}

// Copies n bytes in at most two overlapping moves of a fixed size (the
// values are short; a call of memcpy per field would cost more than the
// copy).
inline void CopyValue(uint8_t* to, const char* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      if (n > 32) {
        std::memcpy(to, from, n);
        return;
      }
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
      return;
    }
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[n / 2] = static_cast<uint8_t>(from[n / 2]);
    to[n - 1] = static_cast<uint8_t>(from[n - 1]);
  }
}

// NextSpecialByte, inlined into the conversion's loops.
inline size_t FindSpecial(const char* s, size_t at, size_t end) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i blank = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    // Signed: the bytes at or above 0x80 are below the blank too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpeq_epi8(v, del)));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (bits != 0) return at + static_cast<size_t>(std::countr_zero(bits));
    at += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      uint64_t w;
      std::memcpy(&w, s + at, 8);
      if (const uint64_t bits = SpecialBits(w); bits != 0)
        return at + static_cast<size_t>(std::countr_zero(bits)) / 8;
      at += 8;
    }
  }
  while (at < end && PlainByte(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

}  // namespace

size_t NextSpecialByte(std::string_view text, size_t at, size_t end) {
  return FindSpecial(text.data(), at, end);
}

bool ConvertRows(std::string_view text, size_t from, size_t to, const storage::FileDecl& decl,
                 std::span<const int> column_field, ImportBatch* out) {
  const size_t columns = column_field.size();
  if (columns == 0 || to > text.size() || from > to) return false;
  struct Target {
    size_t offset;
    size_t width;
  };
  std::vector<Target> targets;
  targets.reserve(columns);
  for (const int f : column_field) {
    const storage::FieldDecl& fd = decl.fields.at(static_cast<size_t>(f));
    targets.push_back({fd.offset, fd.width});
  }
  const size_t size = decl.record_size;
  // Room for a record per line, reserved once; it is blanked in pieces
  // that stay in the cache until the fields are written over them. Every
  // row but the last holds a byte per column at least (its commas and line
  // break), so the lines are counted only when that bound does not fit in
  // the room already reserved.
  RecordBytes& records = out->records;
  if ((to - from) / columns + 1 > (records.capacity() - records.size()) / size) {
    const size_t lines =
        static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(from),
                                       text.begin() + static_cast<ptrdiff_t>(to), '\n')) +
        1;
    if (const size_t need = records.size() + lines * size; need > records.capacity())
      records.reserve(std::max(need, records.capacity() + records.capacity() / 2));
  }
  const size_t piece = std::max<size_t>(1, (size_t{64} << 10) / size) * size;
  size_t used = records.size();

  // What the reader sees: the text up to `to` (a UTF-8 sequence is checked
  // against that end, as CsvReader checks it).
  const std::string_view all = text.substr(0, to);
  const char* s = all.data();
  std::string unquoted;  // a quoted value with doubled quotes made single
  size_t p = from;
  for (;;) {
    // Empty lines carry no row.
    while (p < to) {
      if (s[p] == '\n') {
        ++p;
      } else if (s[p] == '\r' && p + 1 < to && s[p + 1] == '\n') {
        p += 2;
      } else {
        break;
      }
    }
    if (p >= to) break;
    if (used == records.size())
      records.resize(std::max(used + size, std::min(records.capacity(), used + piece)), ' ');
    uint8_t* const record = records.data() + used;
    for (size_t c = 0;; ++c) {
      bool plain = true;  // every byte printable ASCII: its own code page 437 form
      const char* value = nullptr;
      size_t length = 0;
      size_t q = p;  // the byte after the value (and its closing quote)
      if (p < to && s[p] == '"') {
        q = p + 1;
        size_t run = q;
        bool doubled = false;
        for (;;) {
          q = FindSpecial(s, q, to);
          if (q >= to) return false;  // never closed
          const char b = s[q];
          if (b == '"') {
            if (q + 1 < to && s[q + 1] == '"') {
              if (!doubled) unquoted.clear();
              doubled = true;
              unquoted.append(s + run, q + 1 - run);  // the value up to one quote
              q += 2;
              run = q;
              continue;
            }
            break;
          }
          if (b == ',') {
            ++q;
            continue;
          }
          // A line break, a control byte or the start of a UTF-8 sequence.
          char32_t cp = 0;
          const size_t len = platform::DecodeUtf8(all, q, &cp);
          if (len == 0) return false;
          plain = false;
          q += len;
        }
        if (doubled) {
          unquoted.append(s + run, q - run);
          value = unquoted.data();
          length = unquoted.size();
        } else {
          value = s + p + 1;
          length = q - (p + 1);
        }
        ++q;  // the closing quote
      } else {
        for (;;) {
          q = FindSpecial(s, q, to);
          if (q >= to) break;
          const char b = s[q];
          if (b == ',' || b == '\n' || b == '\r' || b == '"') break;
          char32_t cp = 0;
          const size_t len = platform::DecodeUtf8(all, q, &cp);
          if (len == 0) return false;
          plain = false;
          q += len;
        }
        value = s + p;
        length = q - p;
      }
      // What ends the field: a comma, a line end or the end of the text.
      bool row_done = false;
      if (q >= to) {
        row_done = true;
        p = to;
      } else if (s[q] == ',') {
        p = q + 1;
      } else if (s[q] == '\n') {
        row_done = true;
        p = q + 1;
      } else if (s[q] == '\r' && q + 1 < to && s[q + 1] == '\n') {
        row_done = true;
        p = q + 2;
      } else {
        return false;
      }
      const Target t = targets[c];
      if (plain) {
        while (length > 0 && value[length - 1] == ' ') --length;
        if (length > t.width) return false;
        CopyValue(record + t.offset, value, length);
      } else {
        const std::optional<std::string> cp437 =
            FieldFromUtf8(std::string_view(value, length), t.width, nullptr);
        if (!cp437) return false;
        CopyValue(record + t.offset, cp437->data(), cp437->size());
      }
      if (row_done) {
        if (c + 1 != columns) return false;
        break;
      }
      if (c + 1 == columns) return false;  // more fields than the header
    }
    used += size;
    ++out->count;
  }
  records.resize(used);
  return true;
}

}  // namespace kostep::tools
