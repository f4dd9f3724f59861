// Tests of turning CSV text into BBS records: columns, padding, conversion,
// and the one error that stops an import before anything is written.
#include "tools/import_csv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory_file_system.h"
#include "storage/declaration.h"
#include "tests/platform/threads_refused.h"
#include "tools/import_rows.h"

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
      {"(312)555-1212,IL,Chicago,Joe,Board\n",
       "line 1, column 1: the first line must name the columns: phone,state,city,sysop,name (it "
       "reads \"(312)555-1212\""},
      // A first cell that is not text is shown escaped and cut short.
      {std::string("p\0h\x1B[31m,x\n", 12),
       "line 1, column 1: the first line must name the columns: phone,state,city,sysop,name (it "
       "reads \"p\\x00h\\x1B[31m\""},
      {std::string(50, 'x') + "\xC3\xA9,notes\n",
       "line 1, column 1: the first line must name the columns: phone,state,city,sysop,name (it "
       "reads \"" +
           std::string(40, 'x') + "...\""},
      {std::string(39, 'x') + "\xC3\xA9,notes\n",
       "line 1, column 1: the first line must name the columns: phone,state,city,sysop,name (it "
       "reads \"" +
           std::string(39, 'x') + "...\""},
      {"phone,state,city,sysop,name,PHONE\n", "line 1, column 29: column \"phone\" is named twice"},
      {h + "a,b,c,d\n", "line 2, column 1: the row has 4 fields, the header 5"},
      {h + "a,b,c,d,e,f\n", "line 2, column 11: the row has more than 5 fields, the header 5"},
      // A row stops at the first field past the header's, a field at a
      // little more than any field holds, however long the rest.
      {h + "a,b,c,d,e" + std::string(1000, ','),
       "line 2, column 11: the row has more than 5 fields, the header 5"},
      {h + "a,b,c,d," + std::string(1025, 'n'),
       "line 2, column 9: the field is over 1024 bytes long, more than any field holds"},
      {h + "a,b,c,d,\"" + std::string(1030, 'n'),
       "line 2, column 9: the field is over 1024 bytes long, more than any field holds"},
      {std::string(1025, 'p') + ",state\n",
       "line 1, column 1: the field is over 1024 bytes long, more than any field holds"},
      {std::string(1025, ',') + "\n", "line 1, column 1025: the row has more than 1024 fields"},
      {h + "a,b,Springfield City,d,e\n",
       "line 2, column 5: CITY is 16 characters long, at most 13"},
      {h + "a,TEXAS,c,d,e\n", "line 2, column 3: STATE is 5 characters long, at most 3"},
      {h + "a,b,c,d,price \xE2\x82\xAC"
           "5\n",
       "line 2, column 15: NAME: character \"\xE2\x82\xAC\" (U+20AC)"},
      {h + "a,b,c,d,\"x\ny\"\n",
       "line 2, column 11: NAME: a line break inside the value is not allowed"},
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
// The one pass finds special bytes 16 and 8 at a time: each kind of byte at
// every place in and across those words, and at every end of the text, is
// found where a byte-by-byte look finds it; bytes next to the special ones
// in value are passed over.
TEST(ImportCsvTest, FindsEverySpecialByteAtEveryPlaceInAWord) {
  const auto plain = [](unsigned char u) { return u >= 0x20 && u < 0x7F && u != ',' && u != '"'; };
  const std::string near_misses = "!#+-~ \x7E\x21\x2D";
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      for (size_t i = 0; i < text.size(); ++i) text[i] = near_misses[i % near_misses.size()];
      text[at] = static_cast<char>(b);
      for (size_t from : {size_t{0}, size_t{3}}) {
        for (size_t end = from; end <= text.size(); ++end) {
          size_t expected = from;
          while (expected < end && plain(static_cast<unsigned char>(text[expected]))) ++expected;
          ASSERT_EQ(NextSpecialByte(text, from, end), expected)
              << "byte " << b << " at " << at << ", from " << from << " to " << end;
        }
      }
    }
  }
}

// The one pass gives the records and the faults of the reader read field by
// field: every kind of value and fault, after a run of plain bytes of every
// length (so it falls at every place of a 16- and an 8-byte word), and at
// the very end of the text.
TEST(ImportCsvTest, TheOnePassAgreesWithTheReaderOnEveryKindOfValue) {
  const std::string h = "phone,state,city,sysop,name\n";
  const std::vector<std::string> tails = {
      "x,b,c,d,e\n",
      "x,b,c,d,e",
      "x,b,c,d,e\r\n\r\n\n",
      "x,b,c,d,\n",
      "x,b,c,d,",
      "x\",b,c,d,e\n",
      "x,\"b\",\"c,\"\"q\"\"\",d,e\n",
      "x,\"b\",\"c\"\"\",\"\",\"\"\"\"\n",
      "x,b,\"line\nbreak\",d,e\n",
      "x,b,c,d,\"e\"x\n",
      "x,b,c,d,\"e\"\r\n",
      "x,b,c,d,\"e\"",
      "x,b,c,d,\"e",
      "x,b,c,d,e\rf\n",
      "x,b,c,d,e\r",
      "x,b,c,d\n",
      "x,b,c,d,e,f\n",
      "x,\xC3\xA9,c,d,\xE2\x95\x94\n",
      "x,b,c,d,\"\xE2\x95\x94,\"\n",
      "x,b,c,d,\xC3\n",
      "x,b,c,d,\xC3",
      "x,b,c,d,\xE2\x95\n",
      "x,b,c,d,\xED\xA0\x80\n",
      "x,b,c,d,\xE2\x82\xAC\n",
      "x,b,c,d,\t\n",
      "x,b,c,d,\x7F\n",
      "x,b,c,d,\x01\n",
      "x,b,c,d,\xE2\x90\x80\n",
      "x,b,c,d,e     \n",
      "x,b,c,d,\"e  \"\n",
      "x,b,c,d," + std::string(28, 'n') + "\n",
      "x,b,c,d," + std::string(29, 'n') + "\n",
      "x,b,c,d," + std::string(27, 'n') + "\xC3\xA9\n",
      "x,b,c,d," + std::string(28, 'n') + "\xC3\xA9\n",
      "x,b,c,d,\"" + std::string(26, 'n') + "\"\"\"\n",
      "\xC3\xA9t\xC3\xA9,\xE2\x95\x94,\xC2\xBD,\xCE\xB1\xCE\xB2,\xE2\x96\x88\xE2\x96\x91\n",
      "x,TEXAS,c,d,e" + std::string(2000, ',') + "\n",
      "x,TEXAS,c,d," + std::string(1100, 'n') + "\n",
      "x,TEXAS,c,d,\"" + std::string(1100, 'n') + "\"\n",
      "x,b,c,d,e" + std::string(1019, ' ') + "\n",
  };
  for (const std::string& tail : tails) {
    for (size_t run = 0; run <= 20; ++run) {
      // The run of plain bytes is the first value, cut to the phone's width
      // where it would not fit anyway.
      const std::string text = h + "1,2,3,4,5\n" + std::string(run % 14, '7') + tail;
      ImportBatch one_pass, reader;
      std::string one_pass_error, reader_error;
      const bool ok = ParseImportCsv(text, storage::BbsDeclaration(), &one_pass, &one_pass_error);
      EXPECT_EQ(ParseImportCsv(text, storage::BbsDeclaration(), &reader, &reader_error,
                               RowReading::kReader),
                ok)
          << testing::PrintToString(text);
      EXPECT_EQ(one_pass_error, reader_error) << testing::PrintToString(text);
      if (ok) {
        EXPECT_EQ(one_pass.count, reader.count) << testing::PrintToString(text);
        EXPECT_TRUE(one_pass.records == reader.records) << testing::PrintToString(text);
      }
    }
  }
}

// A list large enough to be parsed in pieces side by side: quoted fields
// with commas, doubled quotes, CRLF and LF lines, empty lines and non-ASCII
// values spread through it.
std::string LargeCsv() {
  std::string text = "phone,state,city,sysop,name\r\n";
  for (int i = 0; i < 110000; ++i) {
    text += std::to_string(5550000 + i) + ",IL,";
    text += i % 7 == 0 ? "\"Oak, Park\"" : "Chicago";
    text += i % 11 == 0 ? ",\"Dr. \"\"Byte\"\"\"" : ",John Smith";
    text += i % 13 == 0 ? ",\xE2\x95\x94 Board\n" : ",The Board\r\n";
    if (i % 1000 == 0) text += "\n";
  }
  return text;
}

TEST(ImportCsvTest, ALargeFileParsedInPiecesGivesTheRecordsAndFaultsOfOnePass) {
  const std::string good = LargeCsv();
  ASSERT_GT(good.size(), size_t{4} << 20);
  // A fault late in the file, and a quote that would put the pieces' row
  // starts inside a field.
  std::string late_fault = good;
  late_fault.insert(late_fault.size() - 200, ",extra");
  std::string stray_quote = good;
  stray_quote.insert(good.size() / 3, "x\"y");
  // A line break inside quotes (refused in a field) where a piece may start.
  std::string quoted_break = good;
  quoted_break.insert(quoted_break.find("\"Oak, Park\"", good.size() / 2) + 4, "\n");
  for (const std::string* text :
       std::vector<const std::string*>{&good, &late_fault, &stray_quote, &quoted_break}) {
    std::vector<ImportBatch> batches(2);
    std::vector<std::string> errors(2);
    std::vector<bool> ok(2);
    for (int threads : {1, 6}) {
      setenv("KOSTEP_THREADS", std::to_string(threads).c_str(), 1);
      const int i = threads == 1 ? 0 : 1;
      ok[i] = ParseImportCsv(*text, storage::BbsDeclaration(), &batches[i], &errors[i]);
    }
    unsetenv("KOSTEP_THREADS");
    EXPECT_EQ(ok[0], text == &good || text == &stray_quote) << errors[0];
    EXPECT_EQ(ok[1], ok[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(batches[1].count, batches[0].count);
    EXPECT_TRUE(batches[1].records == batches[0].records);
  }
}

// A file read in pieces gives the records and the faults of the whole
// text, whatever the pieces' size (a piece ending in a row, in a field, in
// a character, after CR, rows and a header row longer than a piece) and on
// one thread or several.
TEST(ImportCsvTest, AFileReadInPiecesGivesTheRecordsOfTheWholeText) {
  setenv("KOSTEP_THREADS", "1", 1);
  const std::string h = "\xEF\xBB\xBFphone,state,city,sysop,name\r\n";
  const std::string good = h + "1,2,3,4,5\r\n\r\n" + "\"a,\"\"b\",\xC3\xA9,c,\"d\",e\n\n" +
                           std::string(13, 'p') + ",s,c," + std::string(16, 'o') + "," +
                           std::string(28, 'n') + "\r\nx,y,z,\xE2\x95\x94,w";
  const std::vector<std::string> texts = {good,
                                          good + "\n",
                                          good + "\n\n",
                                          good + ",extra\n",
                                          good + "\r",
                                          good + "\xE2\x95",
                                          h + "x,y,z,\"w\nv\",u\n" + good.substr(h.size()),
                                          h + "x,y,z,w,\"" + std::string(2000, 'v') + "\n",
                                          h};
  platform::MemoryFileSystem fs;
  for (const std::string& text : texts) {
    fs.Write("in.csv", std::vector<uint8_t>(text.begin(), text.end()));
    ImportBatch whole;
    std::string error;
    const bool ok =
        ParseImportCsv(text, storage::BbsDeclaration(), &whole, &error, RowReading::kReader);
    for (size_t piece = 1; piece <= text.size() + 1; piece += piece < 200 ? 1 : 97) {
      int open_error = 0;
      std::unique_ptr<platform::File> f =
          fs.Open("in.csv", platform::OpenMode::kReadOnlyShared, &open_error);
      ASSERT_TRUE(f);
      ImportBatch pieces;
      std::string pieces_error;
      const bool read =
          ImportCsvInPieces(*f, storage::BbsDeclaration(), &pieces, &pieces_error, piece);
      EXPECT_EQ(read, ok) << testing::PrintToString(text) << " piece " << piece;
      EXPECT_EQ(pieces_error, error) << testing::PrintToString(text) << " piece " << piece;
      if (read) {
        EXPECT_EQ(pieces.count, whole.count) << testing::PrintToString(text) << " piece " << piece;
        EXPECT_TRUE(pieces.records == whole.records)
            << testing::PrintToString(text) << " piece " << piece;
      }
    }
  }
  // Large files on one thread and in regions side by side, in pieces of
  // the usual size and of an odd one: one with a row longer than the odd
  // piece (a value's trailing blanks), and one whose fault is late.
  std::string long_row = LargeCsv();
  long_row.insert(long_row.find('\n', long_row.size() / 2) + 1,
                  "1,IL,c,d,e" + std::string(1000, ' ') + "\n");
  std::string late_fault = LargeCsv();
  late_fault.insert(late_fault.size() - 200, ",extra");
  for (const std::string& large : {LargeCsv(), long_row, late_fault}) {
    fs.Write("in.csv", std::vector<uint8_t>(large.begin(), large.end()));
    ImportBatch whole;
    std::string error;
    const bool ok =
        ParseImportCsv(large, storage::BbsDeclaration(), &whole, &error, RowReading::kReader);
    for (const char* threads : {"1", "6"}) {
      setenv("KOSTEP_THREADS", threads, 1);
      for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
        int open_error = 0;
        std::unique_ptr<platform::File> f =
            fs.Open("in.csv", platform::OpenMode::kReadOnlyShared, &open_error);
        ImportBatch pieces;
        std::string pieces_error;
        EXPECT_EQ(ImportCsvInPieces(*f, storage::BbsDeclaration(), &pieces, &pieces_error, piece),
                  ok)
            << threads << " threads, pieces of " << piece;
        EXPECT_EQ(pieces_error, error) << threads << " threads, pieces of " << piece;
        if (!ok) continue;
        EXPECT_EQ(pieces.count, whole.count) << threads << " threads, pieces of " << piece;
        EXPECT_TRUE(pieces.records == whole.records) << threads << " threads, pieces of " << piece;
      }
    }
  }
  unsetenv("KOSTEP_THREADS");
}

// Where the system refuses every new thread, a large file is read all the
// same (its pieces and regions on the calling thread), with the records
// the reader gives, instead of ending the program.
TEST(ImportCsvTest, ALargeFileWhoseThreadsTheSystemRefusesIsReadOnTheCallingThread) {
  const std::string large = LargeCsv();
  ImportBatch whole;
  std::string error;
  ASSERT_TRUE(
      ParseImportCsv(large, storage::BbsDeclaration(), &whole, &error, RowReading::kReader));
  platform::MemoryFileSystem fs;
  fs.Write("in.csv", std::vector<uint8_t>(large.begin(), large.end()));
  setenv("KOSTEP_THREADS", "8", 1);
  const thread_refusal::RefusedRun r = thread_refusal::RunWhereThreadsAreRefused([&] {
    ImportBatch text;
    std::string text_error;
    if (!ParseImportCsv(large, storage::BbsDeclaration(), &text, &text_error)) return false;
    int open_error = 0;
    std::unique_ptr<platform::File> f =
        fs.Open("in.csv", platform::OpenMode::kReadOnlyShared, &open_error);
    ImportBatch pieces;
    std::string pieces_error;
    return f && ImportCsvInPieces(*f, storage::BbsDeclaration(), &pieces, &pieces_error) &&
           text.count == whole.count && text.records == whole.records &&
           pieces.count == whole.count && pieces.records == whole.records;
  });
  unsetenv("KOSTEP_THREADS");
  if (r == thread_refusal::RefusedRun::kCannotRefuse)
    GTEST_SKIP() << "threads cannot be refused here (not root)";
  EXPECT_EQ(r, thread_refusal::RefusedRun::kPassed);
}

}  // namespace kostep::tools
