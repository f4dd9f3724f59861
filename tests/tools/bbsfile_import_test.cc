// bbsfile import through the real binary: --dry-run, --skip-duplicates,
// and what it says of, and does with, a file that is not UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::BbsfileRunner;
using testing_support::Has;
using testing_support::ReadBytes;
using testing_support::ToolRun;
using testing_support::Word;
using testing_support::WriteBytes;

constexpr const char* kHead = "phone,state,city,sysop,name,field5,field6\n";

// n rows numbered from first, every one different.
std::string Rows(int first, int n) {
  std::string rows;
  for (int i = first; i < first + n; ++i)
    rows += "(312)555-" + std::to_string(1000 + i % 9000) + ",IL,City " + std::to_string(i) +
            ",Sysop,Board " + std::to_string(i) + ",,\n";
  return rows;
}

class BbsfileImportTest : public BbsfileRunner {
 protected:
  // The export without its header: the records in record order.
  std::string Records() {
    const std::string all = Bbsfile("export --order record").out;
    return all.substr(all.find('\n') + 1);
  }
};

TEST_F(BbsfileImportTest, DryRunChecksAndCountsButWritesNothing) {
  WriteBytes(dir_ / "small.csv", kHead + Rows(0, 3));
  WriteBytes(dir_ / "big.csv", kHead + Rows(0, 1200));  // the bulk path
  ToolRun r = Bbsfile("import --dry-run small.csv");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "BBS.DAT")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "BBS.DAT"));

  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1000' --state IL --city 'City 0' --sysop Sysop "
                    "--name 'Board 0'")
                .code,
            0);
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  const std::string key = ReadBytes(dir_ / "BBS.K01");
  struct Case {
    std::string args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"small.csv", "would import 3 records; nothing was written (dry run)\n"},
      {"big.csv", "would import 1200 records; nothing was written (dry run)\n"},
      {"--skip-duplicates small.csv",
       "would import 2 records, 1 duplicate skipped; nothing was written (dry run)\n"},
  };
  for (const Case& c : cases) {
    r = Bbsfile("import --dry-run " + c.args);
    EXPECT_BBSFILE(r, 0);
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat) << c.args;
    EXPECT_EQ(ReadBytes(dir_ / "BBS.K01"), key) << c.args;
  }
  // A bad row is found as in a real import, and still nothing is written.
  WriteBytes(dir_ / "bad.csv", kHead + Rows(0, 2) + "1,IL,A city far too long,x,y,,\n");
  r = Bbsfile("import --dry-run bad.csv");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "bad.csv: line 4, column 6: CITY is")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat);

  // The dry run's count is what the import then adds.
  r = Bbsfile("import small.csv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "imported 3 records\n");
}

TEST_F(BbsfileImportTest, SkipDuplicatesLeavesOutRowsTheListOrTheFileAlreadyHolds) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone 1 --state IL --city Chicago --sysop Ann --name A --field5 x").code,
            0);
  ASSERT_EQ(Bbsfile("add --phone 4 --state IL --city Gone --sysop Dee --name D").code, 0);
  ASSERT_EQ(Bbsfile("delete 2").code, 0);
  WriteBytes(dir_ / "rows.csv", std::string(kHead) +
                                    "1,IL,Chicago,Ann,A,x,\n"        // in the list
                                    "1,IL,Chicago,Ann,A,,\n"         // FIELD5 differs
                                    "1,IL,CHICAGO,Ann,A,x,\n"        // CITY's case differs
                                    "1,IL,Chicago,Ann,\"A  \",x,\n"  // trailing blanks: equal
                                    "2,TX,Austin,Bob,B,,\n"
                                    "2,TX,Austin,Bob,B,,\n"  // repeated in the file
                                    "4,IL,Gone,Dee,D,,\n");  // equal to a deleted record only
  ToolRun r = Bbsfile("import --skip-duplicates rows.csv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "imported 4 records, 3 duplicates skipped\n");
  EXPECT_EQ(Records(),
            "1,IL,Chicago,Ann,A,x,\n"
            "1,IL,Chicago,Ann,A,,\n"  // in the deleted slot, reused
            "1,IL,CHICAGO,Ann,A,x,\n"
            "2,TX,Austin,Bob,B,,\n"
            "4,IL,Gone,Dee,D,,\n");
  r = Bbsfile("import --skip-duplicates rows.csv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "imported 0 records, 7 duplicates skipped\n");
  EXPECT_BBSFILE(Bbsfile("check"), 0);

  // The bulk path: a second import of the same file adds nothing; without
  // the option it adds every row again.
  WriteBytes(dir_ / "big.csv", kHead + Rows(0, 1500));
  r = Bbsfile("import --skip-duplicates big.csv");
  EXPECT_EQ(r.out, "imported 1500 records, 0 duplicates skipped\n");
  r = Bbsfile("import --skip-duplicates big.csv");
  EXPECT_EQ(r.out, "imported 0 records, 1500 duplicates skipped\n");
  WriteBytes(dir_ / "more.csv", kHead + Rows(1000, 1500));
  r = Bbsfile("import --skip-duplicates more.csv");
  EXPECT_EQ(r.out, "imported 1000 records, 500 duplicates skipped\n");
  r = Bbsfile("import big.csv");
  EXPECT_EQ(r.out, "imported 1500 records\n");
  EXPECT_BBSFILE(Bbsfile("check"), 0);
  r = Bbsfile("info --format tsv");
  EXPECT_TRUE(Has(r.out, "\t4005\t")) << r.out;  // 2 + 4 + 1500 + 1000 + 1500 slots, 1 reused
}

TEST_F(BbsfileImportTest, AFileThatIsNotUtf8IsNamedAndReadWithTheEncodingGiven) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  const std::string head = "phone,state,city,sysop,name\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : head) utf16 += std::string(1, c) + '\0';
  std::string utf16_bare;
  for (char c : head) utf16_bare += std::string(1, c) + '\0';
  struct Case {
    std::string name;
    std::string bytes;
    std::string hint;  // "" when no hint is due
  };
  const std::vector<Case> cases = {
      {"latin1", head + "1,IL,M\xFCnchen,J\xF6rg,Caf\xE9\n", "its bytes read as Latin-1"},
      {"cp437",
       head + "1,IL,\x81"
              "ber,\x8E"
              "rger,\xC9\xCD\xBB\n",
       "read as code page 437"},
      {"utf16", utf16, "UTF-16 byte order mark (little-endian)"},
      {"utf16 without a mark", utf16_bare, "like UTF-16 (every other byte is 0)"},
      {"either", head + "1,IL,\xC9t\xC9,x,y\n", "Latin-1 or code page 437"},
      {"utf-8 with another fault", head + "1,IL,M\xC3\xBCnchen Hauptstadt,x,y\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir_ / "in.csv", c.bytes);
    ToolRun r = Bbsfile("import in.csv");
    EXPECT_NE(r.code, 0);
    if (c.hint.empty()) {
      EXPECT_FALSE(Has(r.err, "not UTF-8")) << r.err;
    } else {
      EXPECT_TRUE(Has(r.err, "bbsfile: in.csv is not UTF-8: ")) << r.err;
      EXPECT_TRUE(Has(r.err, c.hint)) << r.err;
    }
  }
  EXPECT_EQ(Records(), "");

  // With the encoding given, the same bytes are read as meant.
  WriteBytes(dir_ / "latin1.csv", head + "1,IL,M\xFCnchen,J\xF6rg,Caf\xE9\n");
  EXPECT_BBSFILE(Bbsfile("import --encoding latin1 latin1.csv"), 0);
  WriteBytes(dir_ / "cp437.csv", head +
                                     "2,IL,\x81"
                                     "ber,\x8E"
                                     "rger,\xC9\xCD\xBB\n");
  EXPECT_BBSFILE(Bbsfile("import --encoding cp437 cp437.csv"), 0);
  EXPECT_EQ(Records(),
            "1,IL,M\xC3\xBCnchen,J\xC3\xB6rg,Caf\xC3\xA9,,\n"
            "2,IL,\xC3\xBC"
            "ber,\xC3\x84rger,\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97,,\n");
  // UTF-8 given outright reads UTF-8 only.
  ToolRun r = Bbsfile("import --encoding utf-8 latin1.csv");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "import it with --encoding latin1")) << r.err;

  // A Latin-1 character with no code page 437 form is refused where it is.
  const std::string before = Records();
  WriteBytes(dir_ / "sign.csv", head + "3,IL,Price \xA4,x,y\n");
  r = Bbsfile("import --encoding latin1 sign.csv");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "sign.csv: line 2, column 12: CITY: character")) << r.err;
  EXPECT_BBSFILE(Bbsfile("import --encoding ebcdic sign.csv"), 2);
  EXPECT_EQ(Records(), before);
}

// Files as spreadsheets and other programs write them: each the bytes, the
// options of the import, its exit code, a part of what it says ("" for
// nothing on the error stream) and what the list then holds (its export
// without the header).
struct SpreadsheetFile {
  std::string name;
  std::string bytes;
  std::string options;
  int code;
  std::string said;
  std::string stored;
};

TEST_F(BbsfileImportTest, SpreadsheetMadeFilesAreReadOrNamedAsWhatTheyAre) {
  const std::string head = "phone,state,city,sysop,name\n";
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<SpreadsheetFile> files = {
      {"Latin-1 letters alone named as Latin-1",
       head + "1,IL,Ren\xE9 Dupr\xE9,Zo\xEB M\xFCller,Board\n", "", 2,
       "its bytes read as Latin-1 (ISO 8859-1); if so, import it with --encoding latin1", ""},
      {"Windows-1252 with curly quotes told from Latin-1", head + "1,IL,Ren\xE9,x,\x93Smart\x94\n",
       "", 2, "import it with --encoding cp1252", ""},
      {"Windows-1252 read", head + "1,IL,Ren\xE9 Dupr\xE9,Zo\xEB M\xFCller,Board\n",
       "--encoding WINDOWS-1252", 0, "",
       "1,IL,Ren\xC3\xA9 Dupr\xC3\xA9,Zo\xC3\xAB M\xC3\xBCller,Board,,\n"},
      {"cp1252 by its short name", head + "1,IL,\x80 Caf\xE9,x,y\n", "--encoding Cp1252", 2,
       "CITY: character \"\xE2\x82\xAC\" (U+20AC) has no code page 437 form", ""},
      {"Latin-1 by its ISO name", head + "1,IL,Caf\xE9,x,y\n", "--encoding ISO-8859-1", 0, "",
       "1,IL,Caf\xC3\xA9,x,y,,\n"},
      {"a byte order mark under Latin-1", bom + head + "1,IL,Caf\xE9,x,y\n", "--encoding latin1", 0,
       "", "1,IL,Caf\xC3\xA9,x,y,,\n"},
      {"a byte order mark under code page 437",
       bom + head +
           "1,IL,\x81"
           "ber,x,y\n",
       "--encoding cp437", 0, "",
       "1,IL,\xC3\xBC"
       "ber,x,y,,\n"},
      {"UTF-8 with a byte order mark", bom + head + "1,IL,Caf\xC3\xA9,x,y\n", "", 0, "",
       "1,IL,Caf\xC3\xA9,x,y,,\n"},
      // Delimiters, found from the header row or given.
      {"semicolons", "Name;Phone;City;State;Sysop\r\nB;1;C;IL;S\r\n", "", 0, "", "1,IL,C,S,B,,\n"},
      {"tabs", "phone\tstate\tcity\tsysop\tname\n1\tIL\tA, B\tS\tN\n", "", 0, "",
       "1,IL,\"A, B\",S,N,,\n"},
      {"a delimiter given", "phone;state;city;sysop;name\n1;IL;C;S;N,y\n", "--delimiter ';'", 0, "",
       "1,IL,C,S,\"N,y\",,\n"},
      {"a delimiter given as tab", "phone\tstate\tcity\tsysop\tname\n1\tIL\tC\tS\tN\n",
       "--delimiter tab", 0, "", "1,IL,C,S,N,,\n"},
      // Header names as people write them.
      {"header names as people write them",
       "Phone Number,ST,Town,SysOp,BBS Name,Notes\n1,IL,C,S,N,mine\n", "", 0,
       "warning: in.csv: column \"Notes\" (line 1, column 37) names no field; it is left out",
       "1,IL,C,S,N,,\n"},
      {"a column named on the command line", "tel,state,place,op,title\n1,IL,C,S,N\n",
       "--column place=city --column op=SYSOP --column Title=name", 0, "", "1,IL,C,S,N,,\n"},
      {"no header row", "(312)555-1212,IL,Chicago,Joe,Board\n", "", 2,
       "in.csv: line 1, column 1: the first line must name the columns: "
       "phone,state,city,sysop,name",
       ""},
      {"a column named twice", "phone,telephone,state,city,sysop,name\n", "", 2,
       "line 1, column 7: column \"phone\" is named twice", ""},
      // Blank rows and rows the browse cannot show.
      {"blank rows", head + ",,,,\n1,IL,C,S,N\n  , ,,,\n", "", 0,
       "imported 1 record, 2 blank rows left out", "1,IL,C,S,N,,\n"},
      {"rows without PHONE and STATE", head + ",,C,S,N\n,,D,S,N\n", "", 0,
       "warning: in.csv: 2 rows have PHONE and STATE blank: the browse never shows them",
       ",,C,S,N,,\n,,D,S,N,,\n"},
      // Line breaks and quotes inside values.
      {"a line break in a cell", head + "1,IL,C,S,\"two\r\nlines\"\n", "", 2,
       "in.csv: line 2, column 14: NAME: a line break inside the value is not allowed "
       "(--transliterate makes each one a blank); nothing was imported",
       ""},
      {"a line break made a blank", head + "1,IL,C,S,\"two\r\nlines\nand\rmore\"\n",
       "--transliterate", 0, "imported 1 record, 3 characters given their nearest form",
       "1,IL,C,S,two lines and more,,\n"},
      {"quotes inside unquoted values",
       head + "1,IL,C,S,5.25\" disk\n2,IL,C,S,37\xC2\xB0N 12'3\"\n", "", 0,
       "imported 2 records, 2 fields with a quote inside taken as written",
       "1,IL,C,S,\"5.25\"\" disk\",,\n2,IL,C,S,\"37\xC2\xB0N 12'3\"\"\",,\n"},
      // Characters without a code page 437 form, values too long.
      {"a character without a form", head + "1,IL,S\xC3\xA3o Paulo,S,N\n", "", 2,
       "in.csv: line 2, column 7: CITY: character \"\xC3\xA3\" (U+00E3) has no code page 437 form",
       ""},
      {"characters given their nearest form",
       head + "1,IL,S\xC3\xA3o Paulo,\xC3\x98ystein,\xE2\x80\x9CThe\xE2\x80\x9D \xE2\x80\x93 "
              "\xE2\x82\xAC"
              "5\n",
       "--transliterate", 0, "imported 1 record, 6 characters given their nearest form",
       "1,IL,Sao Paulo,Oystein,\"\"\"The\"\" - EUR5\",,\n"},
      {"every fault at once", head + "1,TEXAS,C,S,N\n2,IL,Springfield City,S,N\n3,IL,C,S\n", "", 2,
       "bbsfile: in.csv: line 2, column 3: STATE is 5 characters long, at most 3 fit\n"
       "bbsfile: in.csv: line 3, column 6: CITY is 16 characters long, at most 13 fit\n"
       "bbsfile: in.csv: line 4, column 1: the row has 4 fields, the header 5\n"
       "bbsfile: in.csv: 3 faults in all; nothing was imported\n",
       ""},
      {"values cut to fit", head + "1,TEXAS,Springfield City,S,N\n", "--cut", 0,
       "imported 1 record, 2 values cut to fit", "1,TEX,Springfield C,S,N,,\n"},
      // Files that are not CSV.
      {"a workbook", std::string("PK\x03\x04\x14\x00\x06\x00", 8) + "[Content_Types].xml", "", 2,
       "in.csv: it is a zip archive, as a workbook (.xlsx, .ods) is, not a CSV file: save it "
       "as CSV from the spreadsheet",
       ""},
      {"an old workbook", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(20, 'x'), "", 2,
       "it is an old Excel workbook (.xls)", ""},
      {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), "", 2,
       "in.csv: it is compressed with gzip: gunzip it first", ""},
      {"a PDF", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", "", 2, "in.csv: it is a PDF document", ""},
  };
  for (const SpreadsheetFile& f : files) {
    SCOPED_TRACE(f.name);
    fs::remove(dir_ / "BBS.DAT");
    fs::remove(dir_ / "BBS.K01");
    ASSERT_EQ(Bbsfile("create").code, 0);
    WriteBytes(dir_ / "in.csv", f.bytes);
    const ToolRun r = Bbsfile("import " + f.options + " in.csv");
    EXPECT_BBSFILE(r, f.code);
    if (f.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(Has(r.out + r.err, f.said)) << r.out << r.err;
    }
    EXPECT_EQ(Records(), f.stored);
  }
}

// Runs `bbsfile import csv` in the test's directory in a child whose
// address space setrlimit holds to `limit` bytes; its exit code, and its
// error stream in *err.
int ImportWithin(const fs::path& dir, const std::string& csv, rlim_t limit, std::string* err) {
  const fs::path err_file = dir / "limited.err";
  const std::string binary = std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile";
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit as{limit, limit};
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_AS, &as) != 0)
      _exit(120);
    setenv("KOSTEP_OWNER", testing_support::kRunnerOwner, 1);
    execl(binary.c_str(), binary.c_str(), "import", csv.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  *err = ReadBytes(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A hostile file takes no memory to speak of: a row of 100 MB of commas
// stops at the first field past the header's, a field of 100 MB at a
// little more than any field holds, in an address space of 64 MiB (the
// whole program, its threads and its buffers), with the place named.
TEST_F(BbsfileImportTest, AHostileFileIsRefusedWithinAFewMegabytes) {
  SKIP_WHERE_MEMORY_CANNOT_BE_BOUNDED();
  ASSERT_EQ(Bbsfile("create").code, 0);
  const std::string head = "phone,state,city,sysop,name\n";
  WriteBytes(dir_ / "commas.csv", head + std::string(100'000'000, ',') + "\n");
  WriteBytes(dir_ / "field.csv", head + "1,IL,c,d," + std::string(100'000'000, 'n') + "\n");
  const rlim_t limit = rlim_t{64} << 20;
  std::string err;
  EXPECT_EQ(ImportWithin(dir_, "commas.csv", limit, &err), 2) << err;
  EXPECT_EQ(err,
            "bbsfile: commas.csv: line 2, column 6: the row has more than 5 fields, the header 5; "
            "nothing was imported\n");
  EXPECT_EQ(ImportWithin(dir_, "field.csv", limit, &err), 2) << err;
  EXPECT_EQ(err,
            "bbsfile: field.csv: line 2, column 10: the field is over 1024 bytes long, more than "
            "any field holds; nothing was imported\n");
  // A file of good rows whose records do not fit is named once, with the
  // line that did not fit.
  WriteBytes(dir_ / "rows.csv", kHead + Rows(0, 1'200'000));
  EXPECT_EQ(ImportWithin(dir_, "rows.csv", limit, &err), 3) << err;
  EXPECT_TRUE(Has(err, "bbsfile: rows.csv: line ")) << err;
  EXPECT_TRUE(Has(err, ": no memory left to hold the rows (")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(Records(), "");
}

}  // namespace
}  // namespace kostep::tools
