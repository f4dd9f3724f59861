// Tests of the key codec against a plain encoder made here from the
// component encodings: the value of a record, the blank tests, and the sort
// words made from slots as stored, over field types, combinations, offsets,
// widths, data lengths (odd and even), scrambling keys and both flags.
#include "storage/key_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/format.h"

namespace kostep::storage {
namespace {

// The plain encoder: each component on its own from a copy of the record
// padded with zeros, through encode::.
std::vector<uint8_t> PlainValue(const FileDecl& d, int k, std::vector<uint8_t> record) {
  const bool upper = (d.keys[k].flags & kKeyUpperCase) != 0;
  std::vector<uint8_t> out;
  for (int c : d.keys[k].components) {
    const FieldDecl& f = d.fields[c];
    std::vector<uint8_t> field(std::max<size_t>(f.width, 8), 0);
    for (size_t i = 0; i < f.width && f.offset + i < record.size(); ++i)
      field[i] = record[f.offset + i];
    std::vector<uint8_t> e(f.width);
    switch (f.type) {
      case FieldType::kText:
        encode::Text({field.data(), f.width}, upper, e.data());
        break;
      case FieldType::kByte:
        encode::Byte(field[0], e.data());
        break;
      case FieldType::kShort:
        encode::Short(static_cast<int16_t>(field[0] | field[1] << 8), e.data());
        break;
      case FieldType::kLong:
        encode::Long(static_cast<int32_t>(LoadU32(field.data())), e.data());
        break;
      case FieldType::kReal: {
        double v;
        const uint64_t bits = LoadU64(field.data());
        std::memcpy(&v, &bits, sizeof v);
        encode::Real(v, e.data());
        break;
      }
      case FieldType::kDecimal:
        encode::Decimal({field.data(), f.width}, e.data());
        break;
    }
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// Blank by the plain rule: each component's encoding is that of its zero
// (blanks for text; +0.0 or -0.0 for a real).
bool PlainBlank(const FileDecl& d, int k, const std::vector<uint8_t>& value) {
  size_t at = 0;
  for (int c : d.keys[k].components) {
    const FieldDecl& f = d.fields[c];
    std::vector<uint8_t> zero(std::max<size_t>(f.width, 8), 0);
    if (f.type == FieldType::kText) std::fill(zero.begin(), zero.end(), ' ');
    FileDecl one;
    one.fields = {{"F", f.type, 0, f.width}};
    one.keys = {{"K", {0}, 0}};
    std::vector<uint8_t> zeros = PlainValue(one, 0, zero);
    const std::vector<uint8_t> part(value.begin() + at, value.begin() + at + f.width);
    bool blank = part == zeros;
    if (f.type == FieldType::kReal) {
      const double minus = -0.0;
      std::memcpy(zero.data(), &minus, 8);
      blank = blank || part == PlainValue(one, 0, zero);
    }
    if (!blank) return false;
    at += f.width;
  }
  return true;
}

// Records of n bytes: the edges of the case range and bytes of 0x80 and
// above, random bytes, letters and blanks, all blanks, zeros.
std::vector<std::vector<uint8_t>> Records(size_t n, uint32_t seed) {
  std::vector<std::vector<uint8_t>> out;
  const uint8_t around[] = {'`', 'a', 'z', '{', '@', 'A', 'Z', '[', 0xE1, 0xFA, 0x80, 0xFF, 0, ' '};
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = around[i % sizeof around];
  out.push_back(r);
  for (int v = 0; v < 3; ++v) {
    for (uint8_t& b : r) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    out.push_back(r);
  }
  for (uint8_t& b : r) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>("ab Z  q "[(seed >> 16) % 8]);
  }
  out.push_back(r);
  out.push_back(std::vector<uint8_t>(n, ' '));
  out.push_back(std::vector<uint8_t>(n, 0));
  return out;
}

// The sort words of a stored slot, checked against the plain value, with
// W words as BUILD chooses them for the key length.
template <size_t W>
void ExpectStoredWords(const KeyCodec& codec, const std::vector<uint8_t>& record, uint16_t scramble,
                       uint32_t recno, const std::string& where) {
  const FileDecl& d = codec.decl();
  const int k = codec.key_number();
  std::vector<uint8_t> stored = record;
  Scramble(stored, scramble);
  const std::vector<uint8_t> value = PlainValue(d, k, record);
  const bool indexed = codec.blanks_indexed() || !PlainBlank(d, k, value);
  StoredKeyWords<W> words(codec, record.size(), scramble);
  uint64_t w[W];
  std::fill(w, w + W, 0xA5A5A5A5A5A5A5A5ull);
  ASSERT_EQ(words.Make(stored.data(), recno, w), indexed) << where;
  if (!indexed) return;
  std::vector<uint8_t> want = value;
  for (int shift = 24; shift >= 0; shift -= 8) want.push_back(static_cast<uint8_t>(recno >> shift));
  want.resize(W * 8, 0);
  std::vector<uint8_t> got(W * 8);
  SortWordsToBytes(w, W, got.data());
  ASSERT_EQ(got, want) << where;
  ASSERT_EQ(SortWordsRecord(w, codec.length()), recno) << where;
}

void ExpectStored(const KeyCodec& codec, const std::vector<uint8_t>& record, uint16_t scramble,
                  uint32_t recno, const std::string& where) {
  switch (SortWordCount(codec.length())) {
    case 1:
      return ExpectStoredWords<1>(codec, record, scramble, recno, where);
    case 2:
      return ExpectStoredWords<2>(codec, record, scramble, recno, where);
    case 3:
      return ExpectStoredWords<3>(codec, record, scramble, recno, where);
    case 4:
      return ExpectStoredWords<4>(codec, record, scramble, recno, where);
    default:
      ASSERT_LE(SortWordCount(codec.length()), 8u) << where;
      return ExpectStoredWords<8>(codec, record, scramble, recno, where);
  }
}

// Every way the codec makes a value or tests it, for every record.
void ExpectCodecMatchesPlain(const FileDecl& d, int k, const std::string& name) {
  const KeyCodec codec(d, k);
  ASSERT_EQ(codec.length(), d.KeyLength(k)) << name;
  const uint16_t scrambles[] = {0, 0x2E4D, 0xFFFF, 0x8001};
  uint32_t recno = 1;
  for (const std::vector<uint8_t>& r : Records(d.record_size, d.record_size * 31u + k)) {
    const std::vector<uint8_t> want = PlainValue(d, k, r);
    std::vector<uint8_t> got(want.size(), 0xAA);
    codec.Encode(r, got.data());
    ASSERT_EQ(got, want) << name;
    const bool blank = PlainBlank(d, k, want);
    ASSERT_EQ(codec.IsBlank(want), blank) << name;
    ASSERT_EQ(codec.IsBlankRecord(r), blank) << name;
    // Records cut short read as zeros past their end.
    const std::vector<uint8_t> cut(r.begin(), r.begin() + r.size() / 2);
    ASSERT_EQ(codec.Encode(cut), PlainValue(d, k, cut)) << name << ", cut short";
    ASSERT_EQ(codec.IsBlankRecord(cut), PlainBlank(d, k, PlainValue(d, k, cut))) << name;
    // Record numbers whose bytes fall in one word and across two.
    recno = recno * 2654435761u + 0x01020304u;
    ExpectStored(codec, r, scrambles[recno % 4], recno, name);
  }
}

// Text keys of one field at every offset and width, and of two, in slots of
// odd and even length, upper-cased or not, indexing blanks or not.
TEST(KeyCodecTest, TextKeysMatchThePlainEncoderAtEveryOffsetAndWidth) {
  const uint16_t widths[] = {1, 2, 3, 7, 8, 9, 13, 16};
  for (uint16_t size : {uint16_t{23}, uint16_t{24}}) {
    for (uint8_t flags : {uint8_t{0}, kKeyUpperCase, uint8_t(kKeyUpperCase | kKeyBlanksIndexed)}) {
      for (uint16_t a = 0; a < size; ++a) {
        for (uint16_t wa : widths) {
          if (a + wa > size) continue;
          FileDecl d;
          d.record_size = size;
          d.fields = {{"A", FieldType::kText, a, wa}};
          d.keys = {{"A", {0}, flags}};
          ExpectCodecMatchesPlain(d, 0,
                                  "A at " + std::to_string(a) + " width " + std::to_string(wa) +
                                      " size " + std::to_string(size));
          // Two fields: the second at every third offset, one byte or a word.
          if (flags == 0) continue;
          for (uint16_t b = 0; b < size; b += 3) {
            for (uint16_t wb : {uint16_t{1}, uint16_t{8}}) {
              if (b + wb > size) continue;
              d.fields = {{"A", FieldType::kText, a, wa}, {"B", FieldType::kText, b, wb}};
              d.keys = {{"A B", {0, 1}, flags}, {"B A", {1, 0}, flags}};
              for (int k = 0; k < 2; ++k)
                ExpectCodecMatchesPlain(d, k,
                                        d.keys[k].name + ": A " + std::to_string(a) + "/" +
                                            std::to_string(wa) + ", B " + std::to_string(b) + "/" +
                                            std::to_string(wb) + ", size " + std::to_string(size));
            }
          }
        }
      }
    }
  }
}

// Every field type alone and after a text field, at offsets that put it at
// the start, the middle and the end of the record.
TEST(KeyCodecTest, KeysWithNumbersMatchThePlainEncoder) {
  const std::pair<FieldType, uint16_t> types[] = {{FieldType::kByte, 1},    {FieldType::kShort, 2},
                                                  {FieldType::kLong, 4},    {FieldType::kReal, 8},
                                                  {FieldType::kDecimal, 3}, {FieldType::kText, 5}};
  for (const auto& [type, width] : types) {
    for (uint16_t at : {uint16_t{0}, uint16_t{5}, uint16_t{13}, uint16_t(21 - width)}) {
      for (uint8_t flags :
           {uint8_t{0}, kKeyUpperCase, uint8_t(kKeyUpperCase | kKeyBlanksIndexed)}) {
        FileDecl d;
        d.record_size = 21;
        d.fields = {{"N", type, at, width}, {"T", FieldType::kText, 0, 4}};
        d.keys = {{"N", {0}, flags}, {"T N", {1, 0}, flags}, {"N T", {0, 1}, flags}};
        for (int k = 0; k < 3; ++k)
          ExpectCodecMatchesPlain(
              d, k,
              d.keys[k].name + " type " + std::to_string(int(type)) + " at " + std::to_string(at));
      }
    }
  }
}

TEST(KeyCodecTest, TheBbsKeyIsPhoneThenStateUpperCasedAndBlankWhenBothAre) {
  const KeyCodec codec(BbsDeclaration(), 0);
  std::vector<uint8_t> r(85, ' ');
  const std::string phone = "abc-1z", state = "il", city = "x";
  std::copy(phone.begin(), phone.end(), r.begin());
  std::copy(state.begin(), state.end(), r.begin() + 13);
  const std::vector<uint8_t> v = codec.Encode(r);
  EXPECT_EQ(std::string(v.begin(), v.end()), "ABC-1Z       IL ");
  EXPECT_FALSE(codec.IsBlankRecord(r));
  std::fill(r.begin(), r.begin() + 16, ' ');
  std::copy(city.begin(), city.end(), r.begin() + 16);
  EXPECT_TRUE(codec.IsBlankRecord(r));
  EXPECT_TRUE(codec.IsBlank(codec.Encode(r)));
  ExpectCodecMatchesPlain(BbsDeclaration(), 0, "BBS");
}

}  // namespace
}  // namespace kostep::storage
