// Tests of the bbsfile tool through its real binary, each in a fresh
// directory, with the owner setting given in the child's environment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bbsfile_runner.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;

// The child processes and the storage objects opened inside these tests must use the same owner
// string. The data file header is scrambled with a key made from it, so a mismatch shows up as
// INVALID DATA FILE (36).
constexpr const char* kOwner = testing_support::kRunnerOwner;

using Outcome = testing_support::ToolRun;
using testing_support::DamageHeader;
using testing_support::ReadBytes;
using testing_support::Word;
using testing_support::WriteBytes;

// The Bbsfile declared here hides the fixture's two-argument one. The second argument is therefore
// the owner string, not a standard input file; a file name passed there would be taken as the
// owner.
class BbsfileTest : public testing_support::BbsfileRunner {
 protected:
  // Runs bbsfile with args (already shell words) in dir (default: the test's
  // directory). owner "" leaves the setting out altogether.
  // in_file and out_file name files for standard input and output (""
  // for /dev/null and the captured output).
  Outcome Bbsfile(const std::string& args, const std::string& owner = kOwner,
                  const fs::path& where = {}, const std::string& in_file = "",
                  const std::string& out_file = "") {
    // Relative in_file and out_file names are opened by the shell after its cd, so they resolve
    // against where, not against the directory of the test program. A code of -1 in the result
    // means that the shell line itself failed.
    return RunBbsfile(args, owner, where, in_file, out_file);
  }
};

// Each command is a separate process, so whatever a later step sees must have reached the files on
// disk. The steps build on each other: records 1 and 2 are added, 1 is changed, 2 is deleted, and
// the last checks count what is left.
TEST_F(BbsfileTest, CreateAddChangeDeleteAndListWorkAcrossProcesses) {
  Outcome r = Bbsfile("create");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(fs::exists(dir_ / "BBS.DAT"));
  EXPECT_TRUE(fs::exists(dir_ / "BBS.K01"));

  r = Bbsfile("create");
  EXPECT_BBSFILE(r, 3);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;

  r = Bbsfile(
      "add --phone '(708)555-0000' --state IL --city Evanston --sysop 'Ed Hall' "
      "--name 'The Dungeon 2400 24hrs'");
  EXPECT_BBSFILE(r, 0);
  // On success add prints the new record number alone, which a script can pass straight on to
  // change or delete.
  EXPECT_EQ(r.out, "1\n");
  r = Bbsfile(
      "add --phone '(312)555-1212' --state il --city Chicago --sysop 'Pat King' "
      "--name " +
      Word("Caf\xC3\xA9 \xE2\x95\x94 9600"));
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "2\n");

  // Key order: (312) before (708); glyphs come back as UTF-8.
  r = Bbsfile("list");
  EXPECT_BBSFILE(r, 0);
  // Positions in the output stand for row order. Both are asserted to exist before they are
  // compared, because npos is the largest size_t and would make a missing row look like a late
  // one.
  const size_t chicago = r.out.find("Chicago");
  const size_t evanston = r.out.find("Evanston");
  ASSERT_NE(chicago, std::string::npos) << r.out;
  ASSERT_NE(evanston, std::string::npos) << r.out;
  EXPECT_LT(chicago, evanston);
  EXPECT_NE(r.out.find("Caf\xC3\xA9 \xE2\x95\x94 9600"), std::string::npos) << r.out;
  // The count goes to the error stream: the output is the table alone.
  EXPECT_EQ(r.err, "2 records\n");
  EXPECT_EQ(r.out.find("records"), std::string::npos) << r.out;
  r = Bbsfile("list --order record");
  EXPECT_BBSFILE(r, 0);
  EXPECT_LT(r.out.find("Evanston"), r.out.find("Chicago"));

  // This changes PHONE, which is part of the key, so the key entry has to be replaced along with
  // the record. The later entry count of 1 and the clean check would not hold if the old entry
  // stayed behind.
  r = Bbsfile("change 1 --city Skokie --phone '(111)555-0000'");
  EXPECT_BBSFILE(r, 0);
  r = Bbsfile("delete 2");
  EXPECT_BBSFILE(r, 0);
  r = Bbsfile("export");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out,
            "phone,state,city,sysop,name,field5,field6\n"
            "(111)555-0000,IL,Skokie,Ed Hall,The Dungeon 2400 24hrs,,\n");

  // Three ways for a number to name no live record: 2 is a deleted slot, 9 lies past the last
  // slot, and 0 is below the first number. They share one error and exit code 3.
  for (const char* args : {"change 2 --city X", "delete 2", "change 9 --city X", "delete 0"}) {
    r = Bbsfile(args);
    EXPECT_BBSFILE(r, 3);
    EXPECT_NE(r.err.find("RECORD NOT FOUND (35)"), std::string::npos) << args << ": " << r.err;
  }

  // A deleted record keeps its slot, so 2 slots are 1 live plus 1 deleted. The free chain line
  // names the free record, number 2, and is not a count, which would be 1 here.
  r = Bbsfile("info");
  EXPECT_BBSFILE(r, 0);
  EXPECT_NE(r.out.find("slots          2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deleted        1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("live           1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("free chain     2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entries        1\n"), std::string::npos) << r.out;

  r = Bbsfile("check");
  EXPECT_BBSFILE(r, 0);
}

TEST_F(BbsfileTest, RefusesValuesThatDoNotFitTheirFieldAndWritesNothing) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  // The snapshot is taken once, before the loop. The comparison after the loop therefore covers
  // the refused adds together: a single stray byte from one of them would show.
  const std::string before = ReadBytes(dir_ / "BBS.DAT");
  struct Case {
    std::string args;
    std::string expected;
  };
  // 'Salt Lake City!' has 4+1+4+1+5 = 15 characters against a width of 13. The euro sign is valid
  // UTF-8 but has no code page 437 form, and 0xFF cannot occur in UTF-8 at all. The euro literal
  // is split before the 5 because a hex escape would otherwise swallow that digit.
  const std::vector<Case> cases = {
      {"add --city 'Salt Lake City!'", "--city: CITY is 15 characters long, at most 13 fit"},
      {"add --state TEXAS", "--state: STATE is 5 characters long"},
      {"add --name " + Word("price \xE2\x82\xAC"
                            "5"),
       "--name: NAME: character"},
      {"add --sysop " + Word("a\tb"), "control character U+0009"},
      {"add --phone " + Word("\xFF"), "--phone: PHONE: malformed UTF-8"},
  };
  for (const Case& c : cases) {
    Outcome r = Bbsfile(c.args);
    EXPECT_BBSFILE(r, 2);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), before);
}

TEST_F(BbsfileTest, ExportAndImportGiveBackTheSameRecords) {
  // The bundled sample goes in one by one (fewer than 1000 rows).
  ASSERT_EQ(Bbsfile("create").code, 0);
  Outcome r = Bbsfile("import " + Word(std::string(KOSTEP_SOURCE_DIR) + "/data/sample.csv"));
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "imported 406 records\n");
  Outcome first = Bbsfile("export");
  EXPECT_BBSFILE(first, 0);
  WriteBytes(dir_ / "first.csv", first.out);

  // The option -C moves only the list. The name first.csv still resolves against the working
  // directory of the process, which is where the export was saved, not against copy.
  fs::create_directories(dir_ / "copy");
  ASSERT_EQ(Bbsfile("-C copy create").code, 0);
  r = Bbsfile("-C copy import first.csv");
  EXPECT_BBSFILE(r, 0);
  Outcome second = Bbsfile("-C copy export");
  EXPECT_BBSFILE(second, 0);
  // Both exports are in key order, so equality needs more than equal records: records that share a
  // key must also come out in the same order in the copy as in the first list.
  EXPECT_EQ(second.out, first.out);
  EXPECT_BBSFILE(Bbsfile("-C copy check"), 0);
}

TEST_F(BbsfileTest, BulkImportAppendsEveryRowAndRebuildsTheKeyFile) {
  // More rows than the one-by-one path takes, with quoting, CP437 glyphs,
  // duplicates of PHONE and STATE and all seven columns.
  std::string csv = "phone,state,city,sysop,name,field5,field6\n";
  // 7919 and 1000 have no common factor, so i = 0 to 999 gives each p once in scattered order, and
  // i = 1000 to 1499 repeats the first 500. Rows 1 and 1001 both get p = 919, and as i and i +
  // 1000 are both odd or both even, STATE matches too: 500 keys occur twice.
  for (int i = 0; i < 1500; ++i) {
    const int p = (i * 7919) % 1000;
    // The text is written exactly as export writes it, since the two are compared byte by byte
    // below. SYSOP is quoted for its comma and NAME for its doubled quotes. FIELD5 is filled in
    // every fifth row and FIELD6 in every third, so row 15 has both and row 1 neither.
    csv += "(312)555-" + std::to_string(1000 + p) + "," + (i % 2 ? "IL" : "il") + ",City " +
           std::to_string(i) + ",\"Sysop, No. " + std::to_string(i % 13) + "\"," + "\"Board \"\"" +
           std::to_string(i) + "\"\" \xE2\x95\x94\xC3\xA9\"," + (i % 5 ? "" : "12/01/91") + "," +
           (i % 3 ? "" : "x") + "\n";
  }
  WriteBytes(dir_ / "big.csv", csv);
  ASSERT_EQ(Bbsfile("create").code, 0);
  // A record that is there before the import shows that the bulk path appends to the list and does
  // not replace it. Its key sorts after the (312) rows, so record order and key order differ.
  ASSERT_EQ(Bbsfile("add --phone '(999)555-0000' --state TX").code, 0);
  Outcome r = Bbsfile("import big.csv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "imported 1500 records\n");
  EXPECT_BBSFILE(Bbsfile("check"), 0);

  r = Bbsfile("export --order record");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "phone,state,city,sysop,name,field5,field6\n");
  // The record added first stays record 1; the rows follow in file order.
  const std::string expected_first = "(999)555-0000,TX,,,,,\n";
  EXPECT_EQ(r.out.substr(csv.find('\n') + 1, expected_first.size()), expected_first);
  // The offset is measured in csv but applied to r.out. That works because the header line of the
  // export was just found equal to the one in csv, so both bodies start at the same byte.
  EXPECT_EQ(r.out.substr(csv.find('\n') + 1 + expected_first.size()),
            csv.substr(csv.find('\n') + 1));

  r = Bbsfile("info");
  // 1500 imported rows plus the record added by hand. Each has a key that is not blank, and rows
  // with equal keys get an entry each.
  EXPECT_NE(r.out.find("entries        1501\n"), std::string::npos) << r.out;
}

TEST_F(BbsfileTest, ImportOfABadFileWritesNothing) {
  // Import does not make a list by itself. Without BBS.DAT it ends with 3, points to the create
  // command and leaves no file behind.
  Outcome r = Bbsfile("import " + Word(std::string(KOSTEP_SOURCE_DIR) + "/data/sample.csv"));
  EXPECT_BBSFILE(r, 3);
  EXPECT_NE(r.err.find("bbsfile create"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "BBS.DAT"));

  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1212' --state IL").code, 0);
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  const std::string key = ReadBytes(dir_ / "BBS.K01");
  WriteBytes(dir_ / "bad.csv",
             "phone,state,city,sysop,name\r\n"
             "(312)555-0001,IL,Chicago,Ann,Good row\r\n"
             "(312)555-0002,IL,Chicago Heights,Bob,Row with a long city\r\n");
  r = Bbsfile("import bad.csv");
  EXPECT_BBSFILE(r, 2);
  EXPECT_NE(r.err.find("bad.csv: line 3, column 18: CITY is 15 characters long"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.K01"), key);
}

TEST_F(BbsfileTest, CheckReportsAMissingKeyFileAndRepairRebuildsIt) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1212' --state IL").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(213)555-1212' --state CA").code, 0);
  Outcome r = Bbsfile("check");
  EXPECT_BBSFILE(r, 0);
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;

  fs::remove(dir_ / "BBS.K01");
  r = Bbsfile("check");
  // Exit code 1 means that check ran and found something wrong. It is kept apart from 2 for bad
  // usage and bad input and from 3 for a list that cannot be used, so a script can tell damage
  // from failure.
  EXPECT_BBSFILE(r, 1);
  EXPECT_NE((r.out + r.err).find("BBS.K01"), std::string::npos) << r.out << r.err;

  r = Bbsfile("check --repair");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(fs::exists(dir_ / "BBS.K01"));
  r = Bbsfile("check");
  EXPECT_BBSFILE(r, 0);
  r = Bbsfile("export");
  // The entries of the new key file come from the data file, the one copy of the records left
  // after the removal. Export walks in key order, so finding a record here shows that its entry
  // was made again.
  EXPECT_NE(r.out.find("(213)555-1212,CA"), std::string::npos) << r.out;
}

TEST_F(BbsfileTest, RebuildWritesAMissingKeyFileAndInfoShowsIt) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1212' --state IL").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(213)555-1212' --state CA").code, 0);
  ASSERT_EQ(Bbsfile("add --city 'no key'").code, 0);
  fs::remove(dir_ / "BBS.K01");

  Outcome r = Bbsfile("rebuild");
  EXPECT_BBSFILE(r, 0);
  EXPECT_NE(r.out.find("2 entries"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "BBS.K01"));
  EXPECT_FALSE(fs::exists(dir_ / "BBS.KTP"));
  EXPECT_FALSE(fs::exists(dir_ / "BBS.BLD"));
  EXPECT_BBSFILE(Bbsfile("check"), 0);
  r = Bbsfile("info");
  EXPECT_BBSFILE(r, 0);
  for (const char* line : {"slots          3\n", "live           3\n", "depth          1\n",
                           "nodes          1\n", "entries        2\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  r = Bbsfile("list");
  EXPECT_BBSFILE(r, 0);
  EXPECT_LT(r.out.find("(213)555-1212"), r.out.find("(312)555-1212")) << r.out;
  // The record with a blank key is listed apart, after the key order.
  EXPECT_GT(r.out.find("no key"), r.out.find("not in key order")) << r.out;
  EXPECT_GT(r.out.find("not in key order"), r.out.find("(312)555-1212")) << r.out;

  // Rebuilding needs the file to itself.
  // The rebuild waits for the holder as long as the setting says: short here.
  ASSERT_EQ(::setenv("KOSTEP_LOCK_WAIT", "0.1", 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("KOSTEP_LOCK_WAIT"); }
  } unset;
  storage::KeyedFile held(storage::BbsDeclaration(), dir_.string(), kOwner);
  held.Open();
  ASSERT_EQ(held.error_code(), 0);
  r = Bbsfile("rebuild");
  EXPECT_BBSFILE(r, 3);
  EXPECT_NE(r.err.find("ACCESS DENIED (5)"), std::string::npos) << r.err;
}

// Each case builds the same list, spoils some header counters and expects check to notice,
// --repair to restore them from the records, and the list to behave as before. The records
// themselves are never touched.
TEST_F(BbsfileTest, CheckRepairSetsDamagedDataHeaderCountersRight) {
  struct Case {
    const char* name;
    std::function<void(storage::DataHeader&)> damage;
    bool open_refuses;  // OPEN refuses the damaged file with 36
  };
  // When the damage is done, records 2 and 4 are live and 1 and 3 are deleted, in 4 slots. The
  // first three cases contradict the records but still let the file open. The last one claims 5
  // slots where the file holds 4, so opening refuses it.
  const Case cases[] = {
      {"deleted count", [](storage::DataHeader& h) { h.deleted_count = 0; }, false},
      {"free chain head", [](storage::DataHeader& h) { h.free_head = 0; }, false},
      {"first and last live record",
       [](storage::DataHeader& h) {
         h.first_live = 2;
         h.last_live = 2;
       },
       false},
      {"slot count past the end of the file",
       [](storage::DataHeader& h) {
         ++h.slot_count;
         h.last_live = h.slot_count;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, and create refuses to run over an existing BBS.DAT. The .bak
    // names go as well, so that each case starts without them. Removing a name that does not exist
    // is not an error for fs::remove.
    for (const char* name : {"BBS.DAT", "BBS.K01", "BBS.DAT.bak", "BBS.K01.bak"})
      fs::remove(dir_ / name);
    ASSERT_EQ(Bbsfile("create").code, 0);
    for (const char* phone : {"(312)555-0001", "(312)555-0002", "(312)555-0003", "(312)555-0004"})
      ASSERT_EQ(Bbsfile(std::string("add --state IL --phone ") + Word(phone)).code, 0);
    // The order matters: a deleted slot goes to the head of the free chain, so deleting 3 and then
    // 1 gives the chain 1, 3. The add at the end of the loop depends on it.
    ASSERT_EQ(Bbsfile("delete 3").code, 0);
    ASSERT_EQ(Bbsfile("delete 1").code, 0);
    const std::string exported = Bbsfile("export").out;
    // The helper encodes the header again after the change, so its checksum is good and just the
    // counters are wrong. Check has to find the fault by comparing them with the records.
    DamageHeader(dir_ / "BBS.DAT", c.damage);

    Outcome r = Bbsfile("check");
    // The exit code is 1 even in the case that opening refuses with 36. Other commands end with 3
    // on that error, but check goes on to examine the file and reports it as damage.
    EXPECT_BBSFILE(r, 1);
    EXPECT_NE(r.err.find("bbsfile check --repair"), std::string::npos) << r.err;
    // Comparing the two truth values tests both directions: the error must appear in the case that
    // refuses to open and must be absent in the others.
    EXPECT_EQ(r.err.find("INVALID DATA FILE (36)") != std::string::npos, c.open_refuses) << r.err;
    EXPECT_NE(r.out.find("BBS.DAT header"), std::string::npos) << r.out;

    r = Bbsfile("check --repair");
    EXPECT_BBSFILE(r, 0);
    EXPECT_NE(r.out.find("repairing the header of BBS.DAT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok: 2 live records, 2 deleted slots"), std::string::npos) << r.out;
    r = Bbsfile("check");
    EXPECT_BBSFILE(r, 0);
    EXPECT_EQ(Bbsfile("export").out, exported);
    // Reuse is last-deleted-first again: 1, then 3.
    r = Bbsfile("add --state TX --phone 1");
    EXPECT_BBSFILE(r, 0);
    // The answer is 1 in every case, including the one where free_head was set to 0 and the
    // chain's start had to be recovered from the deleted slots themselves.
    EXPECT_EQ(r.out, "1\n");
  }
}

// Read with the wrong owner string, a sound file looks like one with a broken header. Repairing it
// on that basis would destroy it, so --repair has to stop with 3 and leave both files byte for
// byte as they were.
TEST_F(BbsfileTest, CheckRepairLeavesADataFileOfAnotherOwnerAlone) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 1").code, 0);
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  const std::string key = ReadBytes(dir_ / "BBS.K01");
  Outcome r = Bbsfile("check --repair", "abcdef");
  EXPECT_BBSFILE(r, 3);
  EXPECT_NE(r.err.find("INVALID DATA FILE (36)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("repairing"), std::string::npos) << r.out;
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.K01"), key);
}

TEST_F(BbsfileTest, AMissingOrMalformedOwnerSettingIsAUsageError) {
  // With an empty owner the variable is unset in the child. HOME and XDG_CONFIG_HOME point into
  // the test's own directory, where no setting file exists, so the account running the tests
  // cannot supply one by accident. The message must name both places where the setting can be
  // made.
  Outcome r = Bbsfile("list", "");
  EXPECT_BBSFILE(r, 2);
  EXPECT_NE(r.err.find("KOSTEP_OWNER"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kostep/owner"), std::string::npos) << r.err;

  r = Bbsfile("create", "Secret1");
  EXPECT_BBSFILE(r, 2);
  // The message may say that the setting is malformed but must not repeat its value, since the
  // owner string is what opens the data file.
  EXPECT_EQ(r.err.find("Secret1"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "BBS.DAT"));

  // The owner string never reaches any output.
  std::string all;
  // The refused create above left no file, so create succeeds here and the others act on that
  // list. The last command fails because record 7 does not exist, which brings an error message
  // into the search too.
  for (const char* args :
       {"create", "add --state IL", "list", "info", "export", "check", "rebuild", "delete 7"}) {
    r = Bbsfile(args);
    all += r.out + r.err;
  }
  EXPECT_EQ(all.find(kOwner), std::string::npos) << all;
}

// This string has an acceptable form, so it passes the check of the setting and fails only against
// the file. Hence the exit code 3, where a malformed setting gives 2.
TEST_F(BbsfileTest, AWrongOwnerStringMakesTheDataFileInvalid) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  for (const char* args : {"list", "add --state IL", "info"}) {
    Outcome r = Bbsfile(args, "aaaaaa");
    EXPECT_BBSFILE(r, 3);
    EXPECT_NE(r.err.find("bbsfile: BBS.DAT: INVALID DATA FILE (36)"), std::string::npos)
        << args << ": " << r.err;
  }
}

TEST_F(BbsfileTest, WritingFailsWithAccessDeniedWhileAnotherProgramHoldsTheFile) {
  // The wait for the holder is the setting's, made short here.
  ASSERT_EQ(::setenv("KOSTEP_LOCK_WAIT", "0.2", 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("KOSTEP_LOCK_WAIT"); }
  } unset;
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1212' --state IL").code, 0);
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  {
    storage::KeyedFile held(storage::BbsDeclaration(), dir_.string(), kOwner);
    held.Open();
    ASSERT_EQ(held.error_code(), 0);
    for (const char* args : {"add --state IL", "delete 1", "change 1 --city X", "import x.csv"}) {
      WriteBytes(dir_ / "x.csv", "phone,state,city,sysop,name\n1,2,3,4,5\n");
      Outcome r = Bbsfile(args);
      EXPECT_BBSFILE(r, 3);
      EXPECT_NE(r.err.find("ACCESS DENIED (5)"), std::string::npos) << args << ": " << r.err;
      EXPECT_NE(r.err.find("within 0.2 s (KOSTEP_LOCK_WAIT"), std::string::npos)
          << args << ": " << r.err;
    }
    // A setting that is no number of seconds is refused before anything.
    for (const char* bad : {"abc", "-1", "1e3", "4000", "1.5s"}) {
      ASSERT_EQ(::setenv("KOSTEP_LOCK_WAIT", bad, 1), 0);
      Outcome r = Bbsfile("add --state IL");
      EXPECT_BBSFILE(r, 2);
      EXPECT_NE(r.err.find("KOSTEP_LOCK_WAIT must be a number of seconds"), std::string::npos)
          << bad << ": " << r.err;
    }
    ASSERT_EQ(::setenv("KOSTEP_LOCK_WAIT", "0.2", 1), 0);
    // Reading needs no lock.
    Outcome r = Bbsfile("list");
    EXPECT_BBSFILE(r, 0);
    EXPECT_NE(r.out.find("(312)555-1212"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat);
}

// A data header marked refused (bit 0x10) is told at once, whatever else
// its attribute word says: with the locked bit too (0x0077) no command
// waits for a lock that nobody holds, and none sends the user to the key
// file.
TEST_F(BbsfileTest, ADataHeaderMarkedRefusedIsToldAtOnceEvenWhenMarkedLocked) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-1212' --state IL").code, 0);
  DamageHeader(dir_ / "BBS.DAT", [](storage::DataHeader& h) { h.attributes = 0x0077; });
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  for (const char* args :
       {"list", "info", "check", "check --repair", "add --state IL", "rebuild"}) {
    const Outcome r = Bbsfile(args);
    EXPECT_NE(r.code, 0) << args;
    EXPECT_NE(r.err.find("BBS.DAT: DATA FILE DOES NOT MATCH PROGRAM (27)"), std::string::npos)
        << args << ": " << r.err;
    EXPECT_NE(r.err.find("marked refused"), std::string::npos) << args << ": " << r.err;
    EXPECT_EQ(r.err.find("BBS.K01"), std::string::npos) << args << ": " << r.err;
  }
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat);
}

// A path or an argument quoted in a message never sends the terminal a
// control byte or a byte that is not UTF-8: they show as \xNN.
TEST_F(BbsfileTest, MessagesShowControlBytesInPathsAndArgumentsEscaped) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  struct Case {
    const char* args;
    const char* shown;  // what the message shows for the hostile bytes
  };
  const Case cases[] = {
      {"-C 'x\x1b[31my' list", "x\\x1B[31my"},
      {"-C 'd\xff' list", "d\\xFF"},
      {"list '\x1b[2J'", "\\x1B[2J"},
      {"'fo\x1bo'", "fo\\x1Bo"},
      {"help 'fo\x07o'", "fo\\x07o"},
      {"import 'in\x1b]0;t\x07.csv'", "in\\x1B]0;t\\x07.csv"},
      {"import 'in\xc2\x9b"
       "1m.csv'",
       "in\\xC2\\x9B1m.csv"},  // a C1 control
      {"check --repair 'c\x1b/x'", "c\\x1B/x"},
      {"add --state '\xc2\x9b'", "\\xC2\\x9B"},
      {"delete '7\x1b'", "7\\x1B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Bbsfile(c.args);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    for (size_t i = 0; i < r.err.size(); ++i) {
      const auto b = static_cast<unsigned char>(r.err[i]);
      EXPECT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << "byte " << i << ": " << r.err;
    }
  }
}

TEST_F(BbsfileTest, AnswersHelpAndRefusesBadCommandLines) {
  // Help has to work before anything is set up, so it runs without an owner. The bad command lines
  // below do have one, so their exit code 2 comes from the arguments and not from a missing
  // setting.
  Outcome r = Bbsfile("--help", "");
  EXPECT_BBSFILE(r, 0);
  EXPECT_NE(r.out.find("import"), std::string::npos) << r.out;
  r = Bbsfile("import --help", "");
  EXPECT_BBSFILE(r, 0);
  for (const char* args :
       {"", "frobnicate", "change", "change abc", "list --order size", "add --colour red"}) {
    r = Bbsfile(args);
    EXPECT_BBSFILE(r, 2);
    EXPECT_FALSE(r.err.empty()) << args;
  }
}

// Every command and every bad use of the command line, run in turn on one
// list: the exit code, and the first words of the stream that answers.
TEST_F(BbsfileTest, EachCommandAndEachBadUseGivesItsExitCodeAndMessage) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(708)555-0001' --state IL --city Evanston").code, 0);
  ASSERT_EQ(Bbsfile("add --phone '(312)555-0002' --state IL --city Chicago").code, 0);
  WriteBytes(dir_ / "good.csv", "phone,state,city,sysop,name\n(213)555-0004,CA,LA,Ann,Board\n");
  WriteBytes(dir_ / "bad.csv", "phone,state,city,sysop,name\n1,IL,Chicago Heights!,Bob,x\n");
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "folder" / "BBS.DAT");
  fs::create_directories(dir_ / "damaged");
  ASSERT_EQ(Bbsfile("-C damaged create").code, 0);
  ASSERT_EQ(Bbsfile("-C damaged add --phone 1 --state IL").code, 0);
  {
    // A key file header of another program: the data file is sound.
    std::string key = ReadBytes(dir_ / "damaged" / "BBS.K01");
    key.replace(0, 40, std::string(40, '\x55'));
    WriteBytes(dir_ / "damaged" / "BBS.K01", key);
  }

  enum Stream { kOut, kErr };
  const std::string kStored =
      "bbsfile: cannot write the output: No space left on device; the change was stored\n";
  struct Case {
    std::string args;
    int code;
    Stream stream;
    std::string starts;  // the first words of that stream
    std::string in_file = "";
    std::string out_file = "";
  };
  const std::vector<Case> cases = {
      // Help, version, the command word.
      {"--help", 0, kOut, "Keeps the bulletin-board list"},
      {"help", 0, kOut, "Keeps the bulletin-board list"},
      {"help change", 0, kOut, "change the given fields of a record\nUsage: bbsfile change"},
      {"list --help", 0, kOut, "show the records as a table\nUsage: bbsfile list"},
      {"--version", 0, kOut, "bbsfile 1."},
      // bbsfile alone: the usage and the commands, on the error stream.
      {"", 2, kErr, "Keeps the bulletin-board list"},
      {"-C .", 2, kErr, "Keeps the bulletin-board list"},
      {"LIST --order record", 0, kOut, "  Record  Phone"},
      {"Help", 0, kOut, "Keeps the bulletin-board list"},
      {"list --fromat json", 2, kErr,
       "bbsfile: list: unknown option --fromat; did you mean --format?\n"},
      {"import --dryrun good.csv", 2, kErr,
       "bbsfile: import: unknown option --dryrun; did you mean --dry-run?\n"},
      {"-C", 2, kErr, "bbsfile: --directory needs a value (DIR)\n"},
      {"lst", 2, kErr, "bbsfile: unknown command \"lst\"; did you mean list?"},
      {"imprt x.csv", 2, kErr, "bbsfile: unknown command \"imprt\"; did you mean import?"},
      {"frobnicate", 2, kErr, "bbsfile: unknown command \"frobnicate\"\n"},
      {"help lst", 2, kErr, "bbsfile: unknown command \"lst\"; did you mean list?"},
      {"--colour red list", 2, kErr, "bbsfile: list: unknown option --colour\n"},
      // create
      {"create", 3, kErr, "bbsfile: BBS.DAT: already exists"},
      {"-C empty list", 3, kErr,
       "bbsfile: empty/BBS.DAT: No such file or directory; make a new list with `bbsfile create`"},
      {"-C empty add --phone 1", 3, kErr,
       "bbsfile: empty/BBS.DAT: No such file or directory; make a new list with `bbsfile create`"},
      {"-C empty create", 0, kOut, "created empty/BBS.DAT and empty/BBS.K01"},
      {"-C nowhere create", 3, kErr, "bbsfile: nowhere/BBS.DAT: No such file or directory\n"},
      // add
      {"add --phone '(414)555-0003' --state WI", 0, kOut, "3\n"},
      {"add --city Nowhere", 0, kErr,
       "bbsfile: warning: record 4 has PHONE and STATE blank: the browse never shows it"},
      {"add --phone 1 --phone 2", 2, kErr, "bbsfile: add: --phone: "},
      {"add --colour red", 2, kErr, "bbsfile: add: unknown option --colour\n"},
      {"add", 2, kErr, "bbsfile: add: no field given: give at least one of --phone"},
      {"add --city 'Salt Lake City!'", 2, kErr,
       "bbsfile: --city: CITY is 15 characters long, at most 13 fit; nothing was written"},
      // change
      {"change", 2, kErr, "bbsfile: change: RECNO is required"},
      {"change abc --city X", 2, kErr, "bbsfile: change: RECNO: a record number"},
      {"change 1", 2, kErr, "bbsfile: change: no field to change"},
      {"change 99 --city X", 3, kErr, "bbsfile: BBS.DAT: record 99: RECORD NOT FOUND (35)"},
      {"change 1 --city Skokie", 0, kOut, "changed record 1\n"},
      // delete
      {"delete", 2, kErr, "bbsfile: delete: RECNO is required"},
      {"delete -1", 2, kErr, "bbsfile: delete: "},
      {"delete 99", 3, kErr, "bbsfile: BBS.DAT: record 99: RECORD NOT FOUND (35)"},
      {"delete 2", 0, kOut, "deleted record 2\n"},
      // list and export
      {"list", 0, kOut, "  Record  Phone"},
      {"list", 0, kErr, "3 records\n"},
      {"list --order size", 2, kErr,
       "bbsfile: list: --order: \"size\" is not one of key, record\n"},
      {"list extra", 2, kErr, "bbsfile: list: unexpected argument: extra\n"},
      // find: 1 when nothing matches, as grep; digits alone match the phone's.
      {"find zzz", 1, kErr, "0 records\n"},
      {"find 7085550001 --format csv", 0, kOut, "recno,phone"},
      {"find 7085550001", 0, kErr, "1 record\n"},
      {"export --order record", 0, kOut,
       "phone,state,city,sysop,name,field5,field6\n(708)555-0001"},
      // export in the formats of list, and as CSV a spreadsheet opens.
      {"export --order record --format tsv", 0, kOut,
       "phone\tstate\tcity\tsysop\tname\tfield5\tfield6\n(708)555-0001\tIL\t"},
      {"export --order record --format json", 0, kOut,
       "{\"phone\":\"(708)555-0001\",\"state\":\"IL\""},
      {"export --order record --excel", 0, kOut,
       "\xEF\xBB\xBFphone,state,city,sysop,name,field5,field6\r\n(708)555-0001,IL,"},
      {"export --excel --format json", 2, kErr, "bbsfile: export: --excel writes CSV"},
      {"export --format table", 2, kErr,
       "bbsfile: export: --format: \"table\" is not one of csv, tsv, json\n"},
      // import
      {"import", 2, kErr, "bbsfile: import: FILE is required"},
      {"import missing.csv", 2, kErr, "bbsfile: missing.csv: No such file or directory"},
      {"import empty", 2, kErr, "bbsfile: empty: Is a directory"},
      {"import bad.csv", 2, kErr, "bbsfile: bad.csv: line 2, column 6: CITY is 16 characters"},
      {"import -", 0, kOut, "imported 1 record\n", "good.csv"},
      // check, rebuild, info, completion
      // The import appended its row: slot 2, deleted, waits for the next add.
      {"check", 0, kOut, "ok: 4 live records, 1 deleted slot, 3 key entries"},
      {"check --repair", 0, kOut, "ok: "},
      {"rebuild", 0, kOut, "rebuilt BBS.K01: 3 entries"},
      {"info", 0, kOut, "data file      BBS.DAT\n"},
      {"completion bash", 0, kOut, "# bash completion for bbsfile"},
      {"completion tcsh", 2, kErr,
       "bbsfile: completion: SHELL: \"tcsh\" is not one of bash, zsh, fish\n"},
      // Lists that cannot be opened, named by the file at fault.
      {"-C /nonexistent info", 3, kErr,
       "bbsfile: /nonexistent/BBS.DAT: No such file or directory (there is no directory "
       "/nonexistent)\n"},
      {"-C nowhere list", 3, kErr, "bbsfile: nowhere/BBS.DAT: No such file or directory (there"},
      {"-C nowhere check", 3, kErr, "bbsfile: nowhere/BBS.DAT: No such file or directory (there"},
      {"-C folder list", 3, kErr, "bbsfile: folder/BBS.DAT: Is a directory\n"},
      {"-C folder add --phone 1", 3, kErr, "bbsfile: folder/BBS.DAT: Is a directory\n"},
      // A key file that cannot be used: the list comes in a key order made
      // from the data file.
      {"-C damaged list", 0, kErr,
       "bbsfile: note: damaged/BBS.K01 cannot be used: DATA FILE DOES NOT MATCH PROGRAM (27); "
       "`bbsfile rebuild` writes it anew"},
      {"-C damaged add --phone 2 --state IL", 3, kErr,
       "bbsfile: damaged/BBS.K01: DATA FILE DOES NOT MATCH PROGRAM (27)"},
      {"-C damaged check", 1, kOut, "damaged/BBS.K01: DATA FILE DOES NOT MATCH PROGRAM (27)"},
      // Output that cannot be written.
      {"list", 3, kErr, "bbsfile: cannot write the output: No space left on device", "",
       "/dev/full"},
      {"info", 3, kErr, "bbsfile: cannot write the output: No space left", "", "/dev/full"},
      {"check", 3, kErr, "bbsfile: cannot write the output: No space left", "", "/dev/full"},
      {"export", 3, kErr, "bbsfile: cannot write the output: No space left", "", "/dev/full"},
      {"--help", 3, kErr, "bbsfile: cannot write the output: No space left", "", "/dev/full"},
      // A change that was stored and could not say so: done once, and said
      // to be stored, with an exit code a script does not take for a
      // failed change.
      {"add --phone '(414)555-0009' --state WI", 4, kErr, kStored, "", "/dev/full"},
      {"change 1 --city Wilmette", 4, kErr, kStored, "", "/dev/full"},
      {"delete 3", 4, kErr, kStored, "", "/dev/full"},
      {"import good.csv", 4, kErr, kStored, "", "/dev/full"},
      {"rebuild", 4, kErr, kStored, "", "/dev/full"},
      {"list", 0, kErr, "5 records\n"},
      {"show 1", 0, kOut, "recno   1\nphone   (708)555-0001\nstate   IL\ncity    Wilmette\n"},
  };
  for (const Case& c : cases) {
    const std::string data = ReadBytes(dir_ / "BBS.DAT");
    const std::string key = ReadBytes(dir_ / "BBS.K01");
    const Outcome r = Bbsfile(c.args, kOwner, {},
                              c.in_file.empty() ? "" : (dir_ / c.in_file).string(), c.out_file);
    const std::string& text = c.stream == kOut ? r.out : r.err;
    // A bad use, and a command that finds nothing to act on, writes nothing.
    if (c.code == 2 || c.code == 3) {
      EXPECT_TRUE(ReadBytes(dir_ / "BBS.DAT") == data) << c.args << ": BBS.DAT changed";
      EXPECT_TRUE(ReadBytes(dir_ / "BBS.K01") == key) << c.args << ": BBS.K01 changed";
    }
    EXPECT_EQ(r.code, c.code) << c.args << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
    EXPECT_EQ(text.substr(0, c.starts.size()), c.starts) << c.args << "\nstdout:\n"
                                                         << r.out << "stderr:\n"
                                                         << r.err;
  }
}

// Every byte 0x00-0xFF, in every field, goes through export and import and
// comes back as it was; a second export is byte for byte the first.
TEST_F(BbsfileTest, ExportAndImportKeepEveryByteOfEveryField) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  ASSERT_EQ(Bbsfile("create").code, 0);
  // Record r holds bytes r*w, r*w+1 ... (mod 256) in a field of width w, so
  // that each field sees every byte value.
  std::vector<std::vector<uint8_t>> written;
  {
    // The records are written through the storage layer, because a command line argument cannot
    // carry a zero byte and the tool refuses control characters in its options.
    storage::KeyedFile file(decl, dir_.string(), kOwner);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    // In a field three bytes wide, 86 records give 258 bytes in sequence and so cover 256 values,
    // where 85 would end at 255. Wider fields get there sooner and then start over.
    for (size_t r = 0; r < 86; ++r) {
      file.ClearRecord();
      for (const storage::FieldDecl& f : decl.fields) {
        for (size_t i = 0; i < f.width; ++i)
          file.record()[f.offset + i] =
              static_cast<uint8_t>((static_cast<size_t>(r) * f.width + i) % 256);
      }
      // The copy is taken before Add, so the later comparison is against what was handed in, not
      // against what the buffer holds afterwards.
      written.emplace_back(file.record().begin(), file.record().end());
      file.Add();
      ASSERT_EQ(file.error_code(), 0);
    }
    file.Close();
  }
  // Record order puts the rows in the order of written, so that record r of the copy can be
  // compared with written[r]. Key order would mix them.
  const Outcome first = Bbsfile("export --order record");
  EXPECT_BBSFILE(first, 0);
  WriteBytes(dir_ / "first.csv", first.out);
  fs::create_directories(dir_ / "copy");
  ASSERT_EQ(Bbsfile("-C copy create").code, 0);
  EXPECT_BBSFILE(Bbsfile("-C copy import first.csv"), 0);
  const Outcome second = Bbsfile("-C copy export --order record");
  EXPECT_BBSFILE(second, 0);
  // The form of std::mismatch with both end iterators stops at the shorter text, so exports of
  // different length are handled. The message gives the first differing position instead of two
  // long texts.
  const auto differ =
      std::mismatch(first.out.begin(), first.out.end(), second.out.begin(), second.out.end());
  EXPECT_TRUE(second.out == first.out)
      << "the second export differs from byte " << (differ.first - first.out.begin());

  // Equal exports alone would not prove much: a byte lost in the same way on both trips would go
  // unseen. So the copy's data file is read directly and compared with the bytes first written.
  storage::DataFile data(decl, (dir_ / "copy" / "BBS.DAT").string(), kOwner,
                         platform::RealFileSystem(), platform::SystemClock());
  ASSERT_EQ(data.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
  std::vector<std::vector<uint8_t>> read;
  // The callback ignores the first two arguments and takes each slot as it comes. That fits here
  // because the copy was filled by one import and nothing was deleted, so position and record
  // number agree.
  data.Scan([&](uint32_t, uint8_t, std::span<const uint8_t> bytes) {
    read.emplace_back(bytes.begin(), bytes.end());
  });
  data.Close();
  // This has to be an ASSERT: the loop below indexes read by the size of written and would run
  // past its end if a record were missing.
  ASSERT_EQ(read.size(), written.size());
  for (size_t r = 0; r < written.size(); ++r) {
    for (const storage::FieldDecl& f : decl.fields) {
      const std::vector<uint8_t> want(written[r].begin() + f.offset,
                                      written[r].begin() + f.offset + f.width);
      const std::vector<uint8_t> got(read[r].begin() + f.offset,
                                     read[r].begin() + f.offset + f.width);
      EXPECT_EQ(got, want) << "record " << r + 1 << ", " << f.name;
    }
  }
}

// The completion scripts come from the command definitions: each names
// every command the help lists and every option of each command, and each
// is valid in its shell (bash always; zsh and fish where installed).
TEST_F(BbsfileTest, CompletionScriptsKnowEveryCommandAndOption) {
  const Outcome help = Bbsfile("help", "");
  ASSERT_EQ(help.code, 0);
  std::vector<std::string> commands;
  {
    // The first getline drops the heading, and the loop ends at the first line that is not
    // indented by two spaces. The command word runs from column 2 to the next space, so a line
    // such as "  list   text" yields "list".
    std::istringstream lines(help.out.substr(help.out.find("Commands:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // If the layout of the help changed and nothing were parsed, the loops below would pass without
  // testing anything. This floor prevents that.
  ASSERT_GE(commands.size(), 10u) << help.out;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const Outcome script = Bbsfile(std::string("completion ") + shell, "");
    ASSERT_EQ(script.code, 0) << script.err;
    for (const std::string& command : commands) {
      EXPECT_NE(script.out.find(command), std::string::npos) << command;
      // The option names that start the lines of the command's help.
      std::istringstream help_lines(Bbsfile("help " + command, "").out);
      std::vector<std::string> names;
      for (std::string line; std::getline(help_lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        // Names are taken only from before the first double space, which parts the options from
        // their description, so a "--" inside the description is not mistaken for an option. From
        // "  -h,--help  text" this yields "--help": the name ends at a space or a comma.
        for (size_t at = line.find("--"); at != std::string::npos && at < line.find("  ", 2);
             at = line.find("--", at + 2))
          names.push_back(line.substr(at, line.find_first_of(" ,", at) - at));
      }
      EXPECT_FALSE(names.empty()) << command;  // --help at least
      for (std::string option : names) {
        // fish names long options without their dashes.
        if (std::string(shell) == "fish") option = "-l " + option.substr(2);
        EXPECT_NE(script.out.find(option), std::string::npos) << command << " " << option;
      }
    }
    WriteBytes(dir_ / "script", script.out);
    // The syntax check of the shell itself (passed over for a shell that is
    // not installed).
    const std::string check = std::string("command -v ") + shell + " >/dev/null || exit 0; " +
                              shell + " -n " + Word((dir_ / "script").string());
    // The command exits with 0 early when the shell is not installed. Otherwise its -n switch
    // parses the script without running it, so a syntax error gives a status other than 0.
    EXPECT_EQ(std::system(("bash -c " + Word(check)).c_str()), 0) << script.out;
  }
}

// A reader that stops early ends bbsfile as a closed pipe ends the
// standard tools: quietly, by the signal.
TEST_F(BbsfileTest, AClosedPipeEndsTheOutputQuietly) {
  std::string csv = "phone,state,city,sysop,name\n";
  // The output must be larger than a pipe can hold, or bbsfile could finish before head closes its
  // end. 3000 rows of at least 48 bytes make over 144,000 bytes, against the usual 65,536 of a
  // Linux pipe.
  for (int i = 0; i < 3000; ++i)
    csv += "(312)555-" + std::to_string(1000 + i) + ",IL,Chicago,Sysop " + std::to_string(i) +
           ",Board number " + std::to_string(i) + "\n";
  WriteBytes(dir_ / "big.csv", csv);
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("import big.csv").code, 0);
  for (const char* args : {"export", "list", "list --format json"}) {
    // The command line is built by hand because the exit code wanted is that of bbsfile, the first
    // command of a pipeline. PIPESTATUS gives it, and being a bash feature it needs bash -c; a
    // plain $? would report head.
    const std::string cmd = "cd " + Word(dir_.string()) + " && KOSTEP_OWNER=" + kOwner + " " +
                            Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") + " " + args +
                            " 2>" + Word((dir_ / "pipe.err").string()) +
                            " | head -c 10 >/dev/null; echo ${PIPESTATUS[0]} >" +
                            Word((dir_ / "pipe.rc").string());
    ASSERT_EQ(std::system(("bash -c " + Word(cmd)).c_str()), 0);
    EXPECT_EQ(ReadBytes(dir_ / "pipe.err"), "") << args;
    EXPECT_EQ(ReadBytes(dir_ / "pipe.rc"), "141\n") << args;  // 128 + SIGPIPE
  }
}

// At a terminal, `list | head` shows what head shows and nothing after it:
// no count on the terminal once the output went to a pipe (it still comes
// when the output goes to a file). script(1) gives the run its terminal.
TEST_F(BbsfileTest, AListIntoAPipeAtATerminalEndsWithoutItsCount) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --phone 1 --state IL").code, 0);
  const std::string bbsfile = Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile");
  const auto at_terminal = [&](const std::string& line) {
    const std::string cmd = "cd " + Word(dir_.string()) + " && KOSTEP_OWNER=" + kOwner +
                            " script -qec " + Word(line) + " /dev/null </dev/null >" +
                            Word((dir_ / "tty.out").string()) + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << line;
    return ReadBytes(dir_ / "tty.out");
  };
  EXPECT_EQ(at_terminal(bbsfile + " list | head -1 >/dev/null"), "");
  EXPECT_EQ(at_terminal(bbsfile + " list >/dev/null"), "1 record\r\n");
}

// Standard input, a pipe named /dev/stdin and a process substitution are
// read as streams: each gives its rows, and a bad row in a pipe still
// writes nothing.
TEST_F(BbsfileTest, ImportReadsPipesAndProcessSubstitutionAsStreams) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  WriteBytes(dir_ / "rows.csv", "phone,state,city,sysop,name\n(213)555-0004,CA,LA,Ann,Board\n");
  WriteBytes(dir_ / "bad.csv", "phone,state,city,sysop,name\n1,IL,Chicago Heights!,Bob,x\n");
  // The assignment stands directly before the program, inside the pipeline. Placed before cat, it
  // would set the variable for cat alone and bbsfile would find no owner.
  const std::string bbsfile = "KOSTEP_OWNER=" + std::string(kOwner) + " " +
                              Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile");
  struct Case {
    std::string line;  // a bash command line in the test's directory
    int code;
    std::string out;
  };
  // A pipe cannot be rewound, so a tool that read its input twice, once to check and once to
  // store, would fail here. The <( ) form is bash syntax, which is why the lines run under bash
  // -c.
  const Case cases[] = {
      {"cat rows.csv | " + bbsfile + " import -", 0, "imported 1 record\n"},
      {"cat rows.csv | " + bbsfile + " import /dev/stdin", 0, "imported 1 record\n"},
      {bbsfile + " import <(cat rows.csv)", 0, "imported 1 record\n"},
      {"cat bad.csv | " + bbsfile + " import -", 2, ""},
  };
  for (const Case& c : cases) {
    const std::string data = ReadBytes(dir_ / "BBS.DAT");
    // The redirections are appended to the end of the line and so apply to its last command, which
    // is bbsfile in each case. The status of a pipeline is also that of its last command.
    const std::string cmd = "cd " + Word(dir_.string()) + " && " + c.line + " >pipe.out 2>pipe.err";
    const int status = std::system(("bash -c " + Word(cmd)).c_str());
    // std::system returns a wait status and not the exit code, so it has to be unpacked. A shell
    // ended by a signal becomes -1, which matches none of the expected codes.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << c.line << "\n"
                                                                    << ReadBytes(dir_ / "pipe.err");
    EXPECT_EQ(ReadBytes(dir_ / "pipe.out"), c.out) << c.line;
    if (c.code != 0) {
      EXPECT_TRUE(ReadBytes(dir_ / "BBS.DAT") == data) << c.line;
    }
  }
  // Each case overwrites pipe.err, so this reads the message of the last one; the bad row must
  // stay at the end of the table. Input given as - is named standard input, and CITY starts at
  // column 6, after "1,IL,".
  EXPECT_NE(ReadBytes(dir_ / "pipe.err").find("standard input: line 2, column 6: CITY"),
            std::string::npos)
      << ReadBytes(dir_ / "pipe.err");
  const Outcome list = Bbsfile("list");
  // The three good cases each added the same row, as import keeps duplicates unless told to skip
  // them. The refused one added nothing.
  EXPECT_EQ(list.err, "3 records\n");
}

}  // namespace
}  // namespace kostep::tools
