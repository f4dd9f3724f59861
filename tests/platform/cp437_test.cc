// Tests of the one UTF-8 decoder and of the CP437 conversions built on it.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace kostep::platform {
namespace {

TEST(Utf8DecoderTest, DecodesEachLengthAndRefusesEveryMalformedForm) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: malformed
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x95\x94", 3, U'\u2554'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC3", 0, 0},              // truncated
      {"\xE2\x95", 0, 0},          // truncated
      {"\xC3\x28", 0, 0},          // a second byte that does not continue
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xF0\x80\x80\xAF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8DecoderTest, Cp437ConversionNamesTheOffsetOfTheFirstBadCharacter) {
  EXPECT_EQ(Utf8ToCp437("Caf\xC3\xA9 \xE2\x95\x94"), std::string("Caf\x82 \xC9"));
  for (const auto& [text, offset] : {std::pair<std::string, size_t>{"ab\xC3", 2},
                                     {"a\xE2\x82\xAC", 1},  // the euro sign has no CP437 form
                                     {"ab\tc", 2}}) {       // nor a control code
    size_t bad = 99;
    EXPECT_FALSE(Utf8ToCp437(text, &bad).has_value()) << testing::PrintToString(text);
    EXPECT_EQ(bad, offset) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kostep::platform
