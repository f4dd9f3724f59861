// The key codec: key values of records, the blank test, and the component
// encodings.
#include "storage/key_codec.h"

#include <algorithm>

namespace kostep::storage {

namespace {

// Turns a record's key fields into a byte string that sorts by plain byte comparison, and tells
// whether such a value is blank. The KeyCodec constructor works out the layout once; Encode then
// copies whole runs when the key is all text and the record is long enough, and otherwise goes
// through EncodePlain and the encode functions. Both paths must give identical bytes for the same
// record. IsBlank walks an encoded value by the same component widths, so a changed encoding needs
// a matching change there.
void StoreBigEndian(uint64_t v, int bytes, uint8_t* out) {
  // The highest kept byte goes first: with bytes 2 and v 0x8001, the shifts 8 and 0 give 80 01.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// n text bytes, upper-cased when upper (eight at a time).
void CopyText(const uint8_t* from, uint8_t* to, size_t n, bool upper) {
  if (!upper) {
    std::memcpy(to, from, n);
    return;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying through memcpy allows a load from any alignment, as key fields can start at any
    // offset.
    std::memcpy(&w, from + i, 8);
    w = UpperAscii8(w);
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) {
    const uint8_t c = from[i];
    to[i] = c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
  }
}

// True when the n bytes at p are all blanks (eight at a time).
bool AllBlanks(const uint8_t* p, size_t n) {
  // All eight bytes are equal, so the comparison holds in either machine byte order.
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != kBlanks) return false;
  }
  for (; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

}  // namespace

KeyCodec::KeyCodec(const FileDecl& decl, int k) : decl_(&decl), k_(k) {
  const KeyDecl& key = decl.keys.at(k);
  upper_ = (key.flags & kKeyUpperCase) != 0;
  blanks_indexed_ = (key.flags & kKeyBlanksIndexed) != 0;
  for (int c : key.components) {
    const FieldDecl& f = decl.fields.at(c);
    if (f.type != FieldType::kText) text_only_ = false;
    const auto to = static_cast<uint16_t>(length_);
    // The value has no gaps between components, so only adjacency in the record needs testing.
    // Text fields at offsets 0, 4 and 20 with widths 4, 6 and 2 give the runs {0, 0, 10} and {20,
    // 10, 2}.
    if (!runs_.empty() && runs_.back().from + runs_.back().width == f.offset) {
      runs_.back().width = static_cast<uint16_t>(runs_.back().width + f.width);
    } else {
      runs_.push_back({f.offset, to, f.width});
    }
    // This is the furthest record byte reached, not the key length: the fields above need 22
    // record bytes for a 12-byte value.
    needed_ = std::max<size_t>(needed_, size_t{f.offset} + f.width);
    length_ += f.width;
  }
}

void KeyCodec::Encode(std::span<const uint8_t> record, uint8_t* out) const {
  // The runs are copied without further bounds tests, so a shorter record must not get past this
  // point.
  if (!text_only_ || record.size() < needed_) {
    EncodePlain(record, out);
    return;
  }
  for (const Run& r : runs_) CopyText(record.data() + r.from, out + r.to, r.width, upper_);
}

std::vector<uint8_t> KeyCodec::Encode(std::span<const uint8_t> record) const {
  std::vector<uint8_t> out(static_cast<size_t>(length_));
  Encode(record, out.data());
  return out;
}

void KeyCodec::EncodePlain(std::span<const uint8_t> record, uint8_t* out) const {
  uint8_t* o = out;
  for (int c : decl_->keys.at(k_).components) {
    const FieldDecl& f = decl_->fields.at(c);
    // A record shorter than its declaration reads as zeros past its end,
    // as does a number read wider than its field: such a field is copied
    // into a zeroed buffer first; any other is read where it lies.
    uint8_t padded[300];
    const uint8_t* field = padded;
    size_t width = std::min<size_t>(f.width, sizeof(padded));
    const bool bytes = f.type == FieldType::kText || f.type == FieldType::kDecimal;
    if (f.offset + size_t{f.width} <= record.size() && (bytes || f.width >= 8)) {
      field = record.data() + f.offset;
      width = f.width;
    } else {
      std::memset(padded, 0, std::max<size_t>(width, 8));
      // The offset is tested first because the unsigned subtraction would wrap for a field
      // starting past the end. A 10-byte record with a 4-byte field at offset 8 gives 2 bytes, and
      // the rest stay zero.
      const size_t avail =
          f.offset < record.size() ? std::min<size_t>(f.width, record.size() - f.offset) : 0;
      if (avail > 0) std::memcpy(padded, record.data() + f.offset, std::min(avail, width));
    }
    switch (f.type) {
      case FieldType::kText:
        encode::Text({field, width}, upper_, o);
        break;
      case FieldType::kByte:
        encode::Byte(field[0], o);
        break;
      case FieldType::kShort:
        encode::Short(static_cast<int16_t>(LoadU16(field)), o);
        break;
      case FieldType::kLong:
        encode::Long(static_cast<int32_t>(LoadU32(field)), o);
        break;
      case FieldType::kReal: {
        double v;
        const uint64_t bits = LoadU64(field);
        std::memcpy(&v, &bits, sizeof v);
        encode::Real(v, o);
        break;
      }
      case FieldType::kDecimal:
        encode::Decimal({field, width}, o);
        break;
    }
    // The step is the declared width, the same one IsBlank takes, so both find each component at
    // the same place.
    o += f.width;
  }
}

bool KeyCodec::IsBlank(std::span<const uint8_t> key) const {
  size_t pos = 0;
  for (int c : decl_->keys.at(k_).components) {
    const FieldDecl& f = decl_->fields.at(c);
    if (pos + f.width > key.size()) return false;
    const uint8_t* p = key.data() + pos;
    const int w = f.width;
    auto rest_zero = [&](int from) {
      for (int i = from; i < w; ++i)
        if (p[i] != 0) return false;
      return true;
    };
    bool blank = false;
    switch (f.type) {
      case FieldType::kText:
        blank = AllBlanks(p, static_cast<size_t>(w));
        break;
      case FieldType::kByte:
        blank = p[0] == 0;
        break;
      case FieldType::kShort:
      case FieldType::kLong:
      case FieldType::kDecimal:
        // Zero has its top bit set by the encoding, so a zero short is 80 00.
        blank = p[0] == 0x80 && rest_zero(1);
        break;
      case FieldType::kReal: {
        // +0.0 encodes as 0x80 00..; -0.0 as 0x7F FF..: both are zero.
        bool neg_zero = p[0] == 0x7F;
        for (int i = 1; i < w; ++i) neg_zero = neg_zero && p[i] == 0xFF;
        blank = (p[0] == 0x80 && rest_zero(1)) || neg_zero;
        break;
      }
    }
    if (!blank) return false;
    pos += w;
  }
  return true;
}

bool KeyCodec::IsBlankRecord(std::span<const uint8_t> record) const {
  // This must stay the same condition as in Encode, since the runs are read here unchecked too.
  if (text_only_ && record.size() >= needed_) {
    // Upper-casing leaves blanks as they are and makes no other byte one.
    for (const Run& r : runs_)
      if (!AllBlanks(record.data() + r.from, r.width)) return false;
    return true;
  }
  // Bytes past the record's end encode as zeros, not blanks, so a text component cut short makes
  // the value not blank.
  return IsBlank(Encode(record));
}

// The layout is worked out again on each call; a loop over records does better to keep one
// KeyCodec.
std::vector<uint8_t> EncodeKey(const FileDecl& decl, int k, std::span<const uint8_t> record) {
  return KeyCodec(decl, k).Encode(record);
}

bool IsBlankKey(const FileDecl& decl, int k, std::span<const uint8_t> key) {
  return KeyCodec(decl, k).IsBlank(key);
}

namespace encode {

void Text(std::span<const uint8_t> field, bool upper, uint8_t* out) {
  for (size_t i = 0; i < field.size(); ++i) {
    uint8_t c = field[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    out[i] = c;
  }
}

void Byte(uint8_t v, uint8_t* out) { out[0] = v; }

// Inverting the sign bit puts negatives below positives: -1, 0 and 1 become 7F FF, 80 00 and 80
// 01.
void Short(int16_t v, uint8_t* out) { StoreBigEndian(static_cast<uint16_t>(v) ^ 0x8000u, 2, out); }

void Long(int32_t v, uint8_t* out) {
  StoreBigEndian(static_cast<uint32_t>(v) ^ 0x80000000u, 4, out);
}

void Real(double v, uint8_t* out) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Negative doubles grow in bit pattern as they fall in value, so all their bits are inverted;
  // others only gain the top bit. Thus -2.0, -1.0 and 1.0 start with 3F FF, 40 0F and BF F0.
  if (bits & (uint64_t{1} << 63)) {
    bits = ~bits;
  } else {
    bits |= uint64_t{1} << 63;
  }
  StoreBigEndian(bits, 8, out);
}

void Decimal(std::span<const uint8_t> packed, uint8_t* out) {
  if (packed.empty()) return;
  const bool negative = (packed[0] & 0x80) != 0;
  // Inverting a negative reverses its magnitude order and clears the top bit. 92 34 becomes 6D CB,
  // while the positive 12 34 becomes 92 34 once its top bit is set below.
  for (size_t i = 0; i < packed.size(); ++i) out[i] = negative ? ~packed[i] : packed[i];
  if (!negative) out[0] |= 0x80;
}

}  // namespace encode

}  // namespace kostep::storage
