// Tests of turning CSV text into BBS records: columns, padding, conversion,
// and the one error that stops an import before anything is written.
#include "tools/import_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/declaration.h"

namespace kostep::tools {
namespace {

std::string RecordText(const ImportBatch& b, size_t i) {
  const size_t size = storage::BbsDeclaration().record_size;
  return std::string(reinterpret_cast<const char*>(b.records.data()) + i * size, size);
}

// PHONE 13, STATE 3, CITY 13, SYSOP 16, FIELD5 9, FIELD6 3, NAME 28.
std::string Record(const std::string& phone, const std::string& state, const std::string& city,
                   const std::string& sysop, const std::string& f5, const std::string& f6,
                   const std::string& name) {
  auto pad = [](const std::string& s, size_t w) { return s + std::string(w - s.size(), ' '); };
  return pad(phone, 13) + pad(state, 3) + pad(city, 13) + pad(sysop, 16) + pad(f5, 9) + pad(f6, 3) +
         pad(name, 28);
}

TEST(ImportCsvTest, FillsFieldsFromNamedColumnsInAnyOrderAndCase) {
  const std::string text =
      "Name, SYSOP ,city,State,phone,field6,FIELD5\r\n"
      "The Dungeon 2400 24hrs,John Smith,Chicago,il,(312)555-1212,x,12/01/91\r\n"
      "\"Joe's, Place\",\"Dr. \"\"Byte\"\"\",  Oak Park  ,IL,(708)555-0000,,\r\n"
      "\xE2\x95\x94\xC3\xA9,,,,,,\r\n";
  ImportBatch batch;
  std::string error;
  ASSERT_TRUE(ParseImportCsv(text, storage::BbsDeclaration(), &batch, &error)) << error;
  ASSERT_EQ(batch.count, 3u);
  EXPECT_EQ(RecordText(batch, 0), Record("(312)555-1212", "il", "Chicago", "John Smith", "12/01/91",
                                         "x", "The Dungeon 2400 24hrs"));
  // Leading blanks are kept, trailing ones padded over.
  EXPECT_EQ(RecordText(batch, 1),
            Record("(708)555-0000", "IL", "  Oak Park", "Dr. \"Byte\"", "", "", "Joe's, Place"));
  // UTF-8 becomes CP437: U+2554 is 0xC9, e-acute is 0x82.
  EXPECT_EQ(RecordText(batch, 2), Record("", "", "", "", "", "", "\xC9\x82"));
}

TEST(ImportCsvTest, LeavesFieldsWithoutColumnBlankAndAcceptsAnEmptyList) {
  ImportBatch batch;
  std::string error;
  ASSERT_TRUE(
      ParseImportCsv("phone,state,city,sysop,name\n", storage::BbsDeclaration(), &batch, &error))
      << error;
  EXPECT_EQ(batch.count, 0u);
  ASSERT_TRUE(ParseImportCsv("phone,state,city,sysop,name\na,b,c,d,e\n", storage::BbsDeclaration(),
                             &batch, &error))
      << error;
  EXPECT_EQ(RecordText(batch, 0), Record("a", "b", "c", "d", "", "", "e"));
}

struct BadCase {
  std::string text;
  std::string expected;  // the start of the error message
};

TEST(ImportCsvTest, RefusesTheWholeFileAtItsFirstFault) {
  const std::string h = "phone,state,city,sysop,name\n";
  const std::vector<BadCase> cases = {
      {"", "the file is empty"},
      {"phone,state,city,sysop\n", "line 1, column 1: the header row has no column \"name\""},
      {"phone,state,city,sysop,name,notes\n", "line 1, column 29: unknown column \"notes\""},
      {"phone,state,city,sysop,name,PHONE\n", "line 1, column 29: column \"phone\" is named twice"},
      {h + "a,b,c,d\n", "line 2, column 1: the row has 4 fields, the header 5"},
      {h + "a,b,c,d,e,f\n", "line 2, column 11: the row has 6 fields, the header 5"},
      {h + "a,b,Springfield City,d,e\n",
       "line 2, column 5: CITY is 16 characters long, at most 13"},
      {h + "a,TEXAS,c,d,e\n", "line 2, column 3: STATE is 5 characters long, at most 3"},
      {h + "a,b,c,d,price \xE2\x82\xAC"
           "5\n",
       "line 2, column 15: NAME: character \"\xE2\x82\xAC\" (U+20AC)"},
      {h + "a,b,c,d,\"x\ny\"\n", "line 2, column 11: NAME: control character U+000A"},
      {h + "a,b,c,d,\"\tx\"\n", "line 2, column 10: NAME: control character U+0009"},
      {h + "ok,b,c,d,e\nx,\xFF,c,d,e\n", "line 3, column 3: malformed UTF-8"},
      {h + "a,b,c,d,\"e\n", "line 2, column 9: quoted field is never closed"},
  };
  for (const BadCase& c : cases) {
    ImportBatch batch;
    std::string error;
    EXPECT_FALSE(ParseImportCsv(c.text, storage::BbsDeclaration(), &batch, &error))
        << "input: " << testing::PrintToString(c.text);
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected)
        << "input: " << testing::PrintToString(c.text) << "\nerror: " << error;
  }
}

TEST(ImportCsvTest, CountsTrailingBlanksOutOfTheWidth) {
  ImportBatch batch;
  std::string error;
  ASSERT_TRUE(ParseImportCsv("phone,state,city,sysop,name\n(312)555-1212   ,IL ,c,d,e\n",
                             storage::BbsDeclaration(), &batch, &error))
      << error;
  EXPECT_EQ(RecordText(batch, 0).substr(0, 16), "(312)555-1212IL ");
}

}  // namespace
}  // namespace kostep::tools
