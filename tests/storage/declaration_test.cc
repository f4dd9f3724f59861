// Tests of the BBS declaration, key file names and key value encodings.
#include "storage/declaration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/key_codec.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

// Pins the byte-level contract of the BBS declaration and of the keys built from it. The first
// tests take the shared declaration, or a copy they may alter, and check field offsets, key file
// names and the key cut from a record. The later ones call the encoders directly, because keys are
// compared as plain bytes and each encoding has to keep the order of its values. The last test
// builds its own declaration with mixed field types and passes records through EncodeKey to
// IsBlankKey.
TEST(DeclarationTest, BbsRecordHasItsSevenFieldsAndOneKey) {
  const FileDecl& d = BbsDeclaration();
  EXPECT_EQ(d.data_name, "BBS.DAT");
  EXPECT_EQ(d.attributes, 0x0066);
  EXPECT_EQ(d.record_size, 85);
  const std::pair<const char*, int> fields[] = {{"PHONE", 0},  {"STATE", 13},  {"CITY", 16},
                                                {"SYSOP", 29}, {"FIELD5", 45}, {"FIELD6", 54},
                                                {"NAME", 57}};
  ASSERT_EQ(d.fields.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(d.fields[i].name, fields[i].first);
    EXPECT_EQ(d.fields[i].offset, fields[i].second);
  }
  EXPECT_EQ(d.fields[6].offset + d.fields[6].width, 85);
  ASSERT_EQ(d.keys.size(), 1u);
  EXPECT_EQ(d.keys[0].flags, 0x30);
  EXPECT_EQ(d.KeyLength(0), 16);
}

TEST(DeclarationTest, KeyFileNamesUseTwoBase36Digits) {
  FileDecl d = BbsDeclaration();
  // Copies of the one key fill the list so that index 35 exists. The digits hold the index plus
  // one: 9 gives 10, written 0A, and 35 gives 36, written 10.
  d.keys.resize(40, d.keys[0]);
  EXPECT_EQ(d.KeyFileName(0), "BBS.K01");
  EXPECT_EQ(d.KeyFileName(9), "BBS.K0A");
  EXPECT_EQ(d.KeyFileName(35), "BBS.K10");
  d.keys[2].flags |= kKeyIsIndex;
  EXPECT_EQ(d.KeyFileName(2), "BBS.I03");
  // The dot belongs to the directory, so it must not be taken for the start of an extension.
  d.data_name = "dir.x/NOEXT";
  EXPECT_EQ(d.KeyFileName(0), "dir.x/NOEXT.K01");
}

TEST(DeclarationTest, KeyValueIsPhoneThenStateUpperCased) {
  const std::vector<uint8_t> r = testing::MakeBbsRecord("abc-1Z", "il", "city");
  const std::vector<uint8_t> k = EncodeKey(BbsDeclaration(), 0, r);
  // PHONE is padded to its 13 bytes and STATE to its 3, which makes the 16 of KeyLength.
  EXPECT_EQ(std::string(k.begin(), k.end()), "ABC-1Z       IL ");
  EXPECT_FALSE(IsBlankKey(BbsDeclaration(), 0, k));
  // CITY is filled but is no part of the key, so the key still counts as blank.
  const std::vector<uint8_t> blank =
      EncodeKey(BbsDeclaration(), 0, testing::MakeBbsRecord("", "", "x"));
  EXPECT_TRUE(IsBlankKey(BbsDeclaration(), 0, blank));
}

TEST(DeclarationTest, TextUpperCasesOnlyAsciiLetters) {
  // The backquote and the brace are the direct neighbours of a and z, and catch a range check that
  // is off by one.
  const std::vector<uint8_t> in = {'a', 'z', 'A', '{', '`', 0x84, ' '};
  std::vector<uint8_t> out(in.size());
  encode::Text(in, true, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{'A', 'Z', 'A', '{', '`', 0x84, ' '}));
  encode::Text(in, false, out.data());
  EXPECT_EQ(out, in);
}

// Encodings must sort as the values do.
template <typename T, typename F>
void ExpectOrderPreserved(std::vector<T> values, int width, F encode) {
  std::sort(values.begin(), values.end());
  std::vector<uint8_t> prev;
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<uint8_t> e(width);
    encode(values[i], e.data());
    if (i > 0) {
      // Vectors compare byte by byte, unsigned, from the front. The test is strict, so two
      // different values may not share an encoding either.
      EXPECT_LT(prev, e) << "at " << values[i];
    }
    prev = e;
  }
}

TEST(DeclarationTest, NumberEncodingsSortAsTheirValues) {
  // 255 and 256 depend on the byte order: low byte first they would be FF 00 and 00 01, and sort
  // the wrong way round.
  ExpectOrderPreserved<int16_t>({-32768, -2, -1, 0, 1, 255, 256, 32767}, 2, encode::Short);
  ExpectOrderPreserved<int32_t>({INT32_MIN, -65536, -1, 0, 1, 65536, INT32_MAX}, 4, encode::Long);
  // The raw bits of negative reals grow with their magnitude, so changing the sign bit alone would
  // put -1e300 above -2.5.
  ExpectOrderPreserved<double>({-std::numeric_limits<double>::infinity(), -1e300, -2.5, -1e-300,
                                0.0, 1e-300, 2.5, 1e300, std::numeric_limits<double>::infinity()},
                               8, encode::Real);
  uint8_t b[2];
  encode::Short(0, b);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 0x00);
  uint8_t r[8];
  encode::Real(1.0, r);  // 0x3FF0... with the sign bit set
  EXPECT_EQ(r[0], 0xBF);
  EXPECT_EQ(r[1], 0xF0);
}

TEST(DeclarationTest, PackedDecimalSetsTheTopBitOrInvertsNegatives) {
  uint8_t out[3];
  const uint8_t pos[] = {0x01, 0x23, 0x45};
  encode::Decimal(pos, out);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[2], 0x45);
  // The top bit marks the negative value. Every byte is inverted, 0x81 to 0x7E and 0x23 to 0xDC,
  // so that larger magnitudes sort lower.
  const uint8_t neg[] = {0x81, 0x23, 0x45};
  encode::Decimal(neg, out);
  EXPECT_EQ(out[0], 0x7E);
  EXPECT_EQ(out[1], 0xDC);
}

TEST(DeclarationTest, BlankTestLooksAtEveryComponentType) {
  FileDecl d;
  d.record_size = 15;
  d.fields = {{"T", FieldType::kText, 0, 2},
              {"B", FieldType::kByte, 2, 1},
              {"S", FieldType::kShort, 3, 2},
              {"R", FieldType::kReal, 5, 8},
              {"D", FieldType::kDecimal, 13, 2}};
  d.keys = {{"K", {0, 1, 2, 3, 4}, 0}};
  std::vector<uint8_t> rec = {' ', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(IsBlankKey(d, 0, EncodeKey(d, 0, rec)));
  // Byte 12 is the last of the real at offsets 5 to 12 and holds its sign bit.
  rec[12] = 0x80;  // -0.0 is zero as well
  EXPECT_TRUE(IsBlankKey(d, 0, EncodeKey(d, 0, rec)));
  // One byte each of the text, byte, short and decimal fields; a single component that is not
  // blank is enough to make the key not blank.
  for (size_t i : {size_t{0}, size_t{2}, size_t{4}, size_t{14}}) {
    std::vector<uint8_t> r = rec;
    r[i] = 1;
    EXPECT_FALSE(IsBlankKey(d, 0, EncodeKey(d, 0, r))) << i;
  }
}

}  // namespace
}  // namespace kostep::storage
