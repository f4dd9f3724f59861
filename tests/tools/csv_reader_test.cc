// Tests of the CSV reader: what it accepts, and where it says a file is wrong.
#include "tools/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/record_text.h"

namespace kostep::tools {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads every row; on error returns the rows so far and sets *error.
Rows ReadAll(std::string_view text, std::optional<CsvError>* error = nullptr) {
  CsvReader reader(text);
  Rows rows;
  CsvRow row;
  while (reader.Next(&row)) {
    std::vector<std::string> values;
    for (const CsvField& f : row.fields) values.push_back(f.value);
    rows.push_back(values);
  }
  if (error) *error = reader.error();
  return rows;
}

struct GoodCase {
  std::string text;
  Rows rows;
};

TEST(CsvReaderTest, ReadsWellFormedFilesFieldForField) {
  const std::vector<GoodCase> cases = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b,c", {{"a", "b", "c"}}},  // no line end after the last row
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},           // mixed line ends
      {"\xEF\xBB\xBFphone,state\n", {{"phone", "state"}}},  // byte order mark
      {"\"a,b\",c\n", {{"a,b", "c"}}},
      {"\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"\"two\nlines\",x\n", {{"two\nlines", "x"}}},
      {"\"two\r\nlines\",x\r\n", {{"two\r\nlines", "x"}}},
      {"\"\",x\n", {{"", "x"}}},
      {"a,,c\n", {{"a", "", "c"}}},
      {"a,b,\n", {{"a", "b", ""}}},
      {"a,b,", {{"a", "b", ""}}},
      {"a,\"\"", {{"a", ""}}},
      {" a , b \n", {{" a ", " b "}}},  // blanks belong to the value
      {"5.25\" disk,37\xC2\xB0N 12'3\"\n",
       {{"5.25\" disk", "37\xC2\xB0N 12'3\""}}},  // a quote inside
      {"a\n\n\nb\n\n", {{"a"}, {"b"}}},           // empty lines carry no row
      {"\xC3\xA9t\xC3\xA9,\xE2\x95\x94\n", {{"\xC3\xA9t\xC3\xA9", "\xE2\x95\x94"}}},
      {"", {}},
      {"\xEF\xBB\xBF", {}},
  };
  for (const GoodCase& c : cases) {
    std::optional<CsvError> error;
    EXPECT_EQ(ReadAll(c.text, &error), c.rows) << "input: " << testing::PrintToString(c.text);
    EXPECT_FALSE(error.has_value())
        << "input: " << testing::PrintToString(c.text) << " error " << error->message;
  }
}

struct BadCase {
  std::string text;
  size_t line;
  size_t column;
  std::string message_part;
};

TEST(CsvReaderTest, RefusesMalformedFilesNamingLineAndColumn) {
  const std::vector<BadCase> cases = {
      {"a,b\n\"open,c\n", 2, 1, "never closed"},
      {"a,\"x\ny\nz", 1, 3, "never closed"},
      {"a,\"x\"y\n", 1, 6, "closing quote"},
      {"a,b\rc\n", 1, 4, "carriage return"},
      {"ok\na,\xFF\n", 2, 3, "malformed UTF-8"},
      {"a,\xC3\n", 1, 3, "malformed UTF-8"},                   // truncated sequence
      {"a,\xC0\xAF\n", 1, 3, "malformed UTF-8"},               // overlong form
      {"a,\xED\xA0\x80\n", 1, 3, "malformed UTF-8"},           // surrogate
      {"\xC3\xA9\xC3\xA9,\xFF\n", 1, 4, "malformed UTF-8"},    // columns count characters
      {"\"line\none\",\"x\xFF\"\n", 2, 8, "malformed UTF-8"},  // inside a multi-line field
  };
  for (const BadCase& c : cases) {
    std::optional<CsvError> error;
    ReadAll(c.text, &error);
    ASSERT_TRUE(error.has_value()) << "input: " << testing::PrintToString(c.text);
    EXPECT_EQ(error->where.line, c.line) << "input: " << testing::PrintToString(c.text);
    EXPECT_EQ(error->where.column, c.column) << "input: " << testing::PrintToString(c.text);
    EXPECT_NE(error->message.find(c.message_part), std::string::npos)
        << "input: " << testing::PrintToString(c.text) << " message: " << error->message;
  }
}

TEST(CsvReaderTest, GivesEachFieldItsStartAndPointsIntoQuotedFields) {
  const std::string text = "x,y\n\"ab\nc\"\"d\",ee\n";
  CsvReader reader(text);
  CsvRow row;
  ASSERT_TRUE(reader.Next(&row));
  ASSERT_TRUE(reader.Next(&row));
  EXPECT_EQ(row.line, 2u);
  ASSERT_EQ(row.fields.size(), 2u);
  EXPECT_EQ(row.fields[0].value, "ab\nc\"d");
  EXPECT_EQ(row.fields[1].start.line, 3u);
  EXPECT_EQ(row.fields[1].start.column, 7u);
  // Byte 5 of the first value is the d after the doubled quote: line 3, column 4.
  const CsvPosition p = reader.PositionInField(row.fields[0], 5);
  EXPECT_EQ(p.line, 3u);
  EXPECT_EQ(p.column, 4u);
  EXPECT_FALSE(reader.Next(&row));
  EXPECT_FALSE(reader.error().has_value());
}

TEST(CsvReaderTest, QuotesExactlyTheValuesThatNeedIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"inner blank", "inner blank"},
  };
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(CsvQuote(value), quoted) << "value: " << testing::PrintToString(value);
    // What is written reads back as the same value.
    std::optional<CsvError> error;
    Rows rows = ReadAll(CsvQuote(value) + ",end\n", &error);
    ASSERT_EQ(rows.size(), 1u) << "value: " << testing::PrintToString(value);
    EXPECT_EQ(rows[0][0], value);
  }
}

}  // namespace
TEST(CsvReaderTest, ExportFieldsBuiltInPlaceEqualTheQuotedGlyphs) {
  // Every CP437 byte in every place of a field (a short one, and a long one
  // looked at eight bytes at a time: in a word, at its edges, in the tail),
  // and the values that need quotes: the in-place writer must give what
  // CsvQuote(FieldUtf8()) gives.
  for (const storage::FieldDecl& field :
       {storage::FieldDecl{"NAME", storage::FieldType::kText, 2, 6},
        storage::FieldDecl{"NAME", storage::FieldType::kText, 2, 21}}) {
    std::vector<std::string> values = {"", "a", "a b", " lead", "x,y", "say \"hi\"", "full64"};
    for (int c = 0; c < 256; ++c) {
      const std::string b(1, static_cast<char>(c));
      values.push_back(b);
      values.push_back("ab" + b + "c");
      values.push_back("abcde" + b);
      if (field.width < 21) continue;
      for (size_t at : {size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{20}}) {
        std::string v(21, 'q');
        v[at] = static_cast<char>(c);
        values.push_back(v);
      }
    }
    for (const std::string& v : values) {
      std::vector<uint8_t> record(2 + field.width + 2, ' ');
      std::copy(v.begin(), v.end(), record.begin() + 2);
      std::string out = "pre,";
      AppendCsvField(&out, record, field);
      EXPECT_EQ(out, "pre," + CsvQuote(FieldUtf8(record, field)))
          << "value of " << v.size() << " bytes: " << testing::PrintToString(v);
    }
  }
}

}  // namespace kostep::tools
