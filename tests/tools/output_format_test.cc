// The output formats' escaping and row shapes, and the encodings of an
// import, on their own (the commands' use of them is tested through the
// binary).
#include "tools/output_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/text_encoding.h"

namespace kostep::tools {
namespace {

// Holds three string conversions to exact expected bytes: JSON quoting, the rows of each output
// format, and the recoding of imported text to UTF-8. The tests share no state and touch no files;
// RowWriter writes into string streams, its rows first and Finish last. The encoding test also
// feeds ToUtf8's results to FirstNonUtf8, so the converter and the validator have to agree.
TEST(JsonStringTest, EscapesWhatJsonForbidsAndKeepsUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The length 11 is needed because a plain literal would end at its NUL. A cut sequence yields
  // one U+FFFD per stray byte, so E2 95 gives two.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
      {std::string("nul\0tab\tnl\n", 11), "\"nul\\u0000tab\\u0009nl\\u000a\""},
      {"del\x7F", "\"del\\u007f\""},
      {"Caf\xC3\xA9 \xE2\x95\x94 \xF0\x9F\x98\x80",
       "\"Caf\xC3\xA9 \xE2\x95\x94 \xF0\x9F\x98\x80\""},
      // Malformed bytes never reach the output as they are.
      {"bad \xFF end", "\"bad \xEF\xBF\xBD end\""},
      {"cut \xE2\x95", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(RowWriterTest, WritesEachFormatsShape) {
  const std::vector<std::string> columns = {"n", "text", "none"};
  const std::vector<Cell> row = {Cell::Number(7), Cell::Text("a, \"b\""), Cell::Null()};
  struct Case {
    Format format;
    std::string one_row;
    std::string empty;
  };
  // A null is an empty field in CSV and TSV but a literal null in JSON. Without rows the first two
  // still give their head, while JSON, which has none, gives nothing.
  const std::vector<Case> cases = {
      {Format::kCsv, "n,text,none\n7,\"a, \"\"b\"\"\",\n", "n,text,none\n"},
      {Format::kTsv, "n\ttext\tnone\n7\ta, \"b\"\t\n", "n\ttext\tnone\n"},
      {Format::kJson, "{\"n\":7,\"text\":\"a, \\\"b\\\"\",\"none\":null}\n", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream one, empty;
    RowWriter w(one, c.format, columns);
    w.Row(row);
    w.Finish();
    EXPECT_EQ(one.str(), c.one_row);
    RowWriter e(empty, c.format, columns);
    e.Finish();
    EXPECT_EQ(empty.str(), c.empty);
  }
}

TEST(TextEncodingTest, ConvertsEveryByteAndNamesTheLikelyEncoding) {
  // Bytes below 0x80 stay as they are, line ends and controls included.
  EXPECT_EQ(ToUtf8("a,b\r\n\t\x81\xC9\xE0", Encoding::kCp437),
            "a,b\r\n\t\xC3\xBC\xE2\x95\x94\xCE\xB1");
  EXPECT_EQ(ToUtf8("a,b\r\n\t\x81\xC9\xE0", Encoding::kLatin1),
            "a,b\r\n\t\xC2\x81\xC3\x89\xC3\xA0");
  // UTF-8 input passes through unchecked, even a byte that is never valid.
  EXPECT_EQ(ToUtf8("\xFF", Encoding::kUtf8), "\xFF");
  EXPECT_EQ(ToUtf8("\x80\x81\x93\x94\x96\xE9", Encoding::kCp1252),
            "\xE2\x82\xAC\xC2\x81\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x93\xC3\xA9");
  // A leading UTF-8 mark is dropped whatever encoding is named; converted as Latin-1 it would
  // leave three stray characters.
  EXPECT_EQ(ToUtf8("\xEF\xBB\xBF\xE9", Encoding::kLatin1), "\xC3\xA9");
  for (const char* name : {"utf-8", "UTF8", "cp437", "CP437", "latin1", "ISO-8859-1", "Latin-1",
                           "cp1252", "Windows-1252"})
    EXPECT_TRUE(ParseEncoding(name).has_value()) << name;
  EXPECT_FALSE(ParseEncoding("ebcdic").has_value());
  // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
  // loop.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_FALSE(FirstNonUtf8(ToUtf8(one, Encoding::kCp437))) << b;
    EXPECT_FALSE(FirstNonUtf8(ToUtf8(one, Encoding::kLatin1))) << b;
    EXPECT_FALSE(FirstNonUtf8(ToUtf8(one, Encoding::kCp1252))) << b;
  }

  struct Case {
    std::string bytes;
    std::string hint;  // a part of the hint; "" for none
  };
  // Some literals are split after \x81 because the b and e of "ber" would be read as more hex
  // digits. C9 is a letter in Latin-1 and a box corner in code page 437, so that hint names both.
  const std::vector<Case> cases = {
      {"plain ASCII,text\n", ""},
      {"UTF-8 M\xC3\xBCnchen\n", ""},
      {"\xEF\xBB\xBFphone\n", ""},
      {std::string("\xFF\xFEp\0h\0", 6), "UTF-16 byte order mark (little-endian)"},
      {std::string("\xFE\xFF\0p\0h", 6), "UTF-16 byte order mark (big-endian)"},
      {std::string("p\0h\0o\0n\0e\0", 10), "like UTF-16"},
      {"M\xFCnchen, Caf\xE9", "--encoding latin1"},
      {"\x81"
       "ber \x84rger",
       "--encoding cp437"},
      {"\xB3 line \xBA", "--encoding cp437"},
      {"\xC9\xC9", "Latin-1 or code page 437"},
      {"Ren\xE9 \x93Smart\x94 \x96 Zo\xEB", "--encoding cp1252"},
      {"\x81"
       "ber \x94",
       "--encoding cp437"},
  };
  for (const Case& c : cases) {
    const std::string hint = EncodingHint(c.bytes);
    // Needs its own branch: find("") succeeds in any string, so an unwanted hint would pass.
    if (c.hint.empty()) {
      EXPECT_EQ(hint, "") << c.bytes;
    } else {
      EXPECT_NE(hint.find(c.hint), std::string::npos) << c.bytes << ": " << hint;
    }
  }
}

}  // namespace
}  // namespace kostep::tools
