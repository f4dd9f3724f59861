// The program frame: the procedure table, KOSTEP from start to the browse,
// and the run's exit codes with the fatal report and the dump file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/procedures.h"
#include "app/run.h"
#include "screen/field_entry.h"
#include "screen/key.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "tests/app/app_test_support.h"

namespace kostep::app {
namespace {

namespace key = screen::key;
using testing::RecordingKeys;
using testing::RowAttrs;
using testing::RowChars;

TEST(ProcedureTableTest, HoldsTheThreeModulesInOrderAndCallsByName) {
  const auto modules = Modules();
  // A fatal check, because the loop below uses the same index for modules and for the three-row
  // expected table; a fourth module would read past its end.
  ASSERT_EQ(modules.size(), 3u);
  const std::pair<const char*, std::vector<std::string_view>> expected[] = {
      {"KOSTEP", {"KOSTEP", "G_OPENFILES"}}, {"KOSTEP1", {"VIEW"}}, {"KOSTEP2", {"U_VIEW"}}};
  for (size_t m = 0; m < modules.size(); ++m) {
    EXPECT_EQ(modules[m].name, expected[m].first);
    // The count is stored apart from the procedure list, so both are compared with the expected
    // names. The list's size is asserted before the inner loop indexes it.
    EXPECT_EQ(modules[m].procedure_count, static_cast<int>(expected[m].second.size()));
    ASSERT_EQ(modules[m].procedures.size(), expected[m].second.size());
    for (size_t p = 0; p < modules[m].procedures.size(); ++p) {
      EXPECT_EQ(modules[m].procedures[p].name, expected[m].second[p]);
      EXPECT_EQ(FindProcedure(expected[m].second[p]), modules[m].procedures[p].code);
    }
  }
  // Lookup is by exact spelling: VIEW is in the table, its lower-case form yields null.
  EXPECT_EQ(FindProcedure("view"), nullptr);
  // The file is never opened; it is here because a Program cannot be built without one.
  storage::KeyedFile file(storage::BbsDeclaration(), ".", testing::kTestOwner);
  screen::Grid grid;
  screen::ScriptedKeys keys;
  Program program(file, grid, keys);
  EXPECT_THROW(Call(program, "NO_SUCH"), std::logic_error);
}

class KostepTest : public ::testing::Test {
 protected:
  // Builds a new file, key source and program for each run, but keeps the directories and the
  // grid, so a second run in one test finds the files and the dump of the first. The three objects
  // stay in members so that a test can look at them after the run has ended.
  RunResult RunWith(std::vector<screen::Key> script,
                    const std::string& owner = testing::kTestOwner) {
    file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), dir_.path(), owner);
    keys_ = std::make_unique<RecordingKeys>(grid_, std::move(script));
    program_ = std::make_unique<Program>(*file_, grid_, *keys_);
    program_->dump_path = dump_path_;
    return RunKostep(*program_);
  }

  // Members are destroyed in reverse order, so the program, keys and file go before the
  // directories they work in.
  testing::TempDir dir_;
  testing::TempDir state_;
  // The initializer reads state_, which must therefore be declared above it. The fixture does not
  // create the kostep subdirectory.
  std::filesystem::path dump_path_ = std::filesystem::path(state_.path()) / "kostep/dump.txt";
  screen::Grid grid_;
  std::unique_ptr<storage::KeyedFile> file_;
  std::unique_ptr<RecordingKeys> keys_;
  std::unique_ptr<Program> program_;
};

TEST_F(KostepTest, StartsOnABlankScreenOpensTheFileAndEndsAfterTheBrowse) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("(312)555-1212", "IL", "Chicago")});
  const RunResult result = RunWith({key::kEsc});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.report.empty());

  // While the file opens: everything blank in Light Gray on Black but the
  // status line.
  ASSERT_GE(keys_->at_presents().size(), 1u);
  // The first screen presented, taken before the browse draws over it.
  const screen::Grid& opening = keys_->at_presents().front();
  for (int r = 1; r <= 24; ++r) {
    EXPECT_EQ(RowChars(opening, r, 1, 80), std::string(80, ' ')) << "row " << r;
    EXPECT_EQ(RowAttrs(opening, r, 1, 80), testing::Attrs("07", 80)) << "row " << r;
  }
  // The 17 characters sit centred in 80 columns: 32 blanks before them, 31 after.
  EXPECT_EQ(RowChars(opening, 25, 33, 49), "OPENING FILE: BBS");

  // The browse ran with the colour setting off and its screen stays.
  EXPECT_FALSE(program_->screen.colour_on());
  EXPECT_EQ(RowChars(grid_, 2, 3, 9), "Search:");
  EXPECT_EQ(RowChars(grid_, 5, 3, 15), "(312)555-1212");
  // The cursor is left at the start of the last row, below the list.
  EXPECT_EQ(grid_.cursor_row, 25);
  EXPECT_EQ(grid_.cursor_col, 1);
}

TEST_F(KostepTest, MissingKeyFileIsRebuiltAndTheBrowseShowsTheRecordsInKeyOrder) {
  // The boards are stored against key order, 312 before 212, so the rows checked below can come
  // out right only by following the key file.
  testing::MakeBbsFiles(dir_.path(), {testing::Board("(312)555-1212", "IL", "Chicago"),
                                      testing::Board("(212)555-0000", "NY", "New York")});
  const std::filesystem::path key_path = std::filesystem::path(dir_.path()) / "BBS.K01";
  // The removal must succeed, or the later check that the key file exists would prove nothing
  // about a rebuild.
  ASSERT_TRUE(std::filesystem::remove(key_path));
  const RunResult result = RunWith({key::kEsc});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.report.empty()) << result.report;
  EXPECT_TRUE(std::filesystem::exists(key_path));

  // One read for the one scripted Esc: the rebuild asked the user nothing, and the snapshot is the
  // browse waiting for a key.
  ASSERT_EQ(keys_->at_reads().size(), 1u);
  const screen::Grid& browse = keys_->at_reads()[0];
  EXPECT_EQ(RowChars(browse, 2, 3, 9), "Search:");
  EXPECT_EQ(RowChars(browse, 5, 3, 15), "(212)555-0000");
  EXPECT_EQ(RowChars(browse, 6, 3, 15), "(312)555-1212");
  // Columns 3 to 79 are 77 cells, all in the bar's colour: the browse starts on the first record
  // in key order.
  EXPECT_EQ(RowAttrs(browse, 5, 3, 79), testing::Attrs("61", 77));
}

TEST_F(KostepTest, QuittingFromTheStopBoxEndsWithExitCodeZero) {
  // No files were made in the directory, so the Esc answers the stop box and not the browse.
  const RunResult result = RunWith({key::kEsc});
  EXPECT_EQ(result.exit_code, 0);
  // No report, only the line that says how to mend the missing file.
  EXPECT_EQ(result.report,
            "kostep: BBS: FILE NOT FOUND: no BBS.DAT here; `bbsfile create` makes one\n");
  EXPECT_FALSE(std::filesystem::exists(dump_path_));
}

TEST_F(KostepTest, WrongOwnerEndsThroughTheFatalReportWithExitCode255) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("(312)555-1212", "IL")});
  // The files were made under the test owner, so this other owner string makes the open fail. The
  // single Enter answers the halt window.
  const RunResult result = RunWith({key::kEnter}, "zzzzzz");
  EXPECT_EQ(result.exit_code, 255);

  ASSERT_EQ(keys_->at_reads().size(), 1u);
  EXPECT_NE(keys_->at_reads()[0].Dump().find("Program Halt"), std::string::npos);
  EXPECT_NE(result.report.find("ERROR CODE:36 INVALID DATA FILE"), std::string::npos)
      << result.report;
  // The report has bare line feeds, while the dump file may hold carriage returns; they are
  // stripped below before the two are compared.
  EXPECT_EQ(result.report.find('\r'), std::string::npos);

  // The dump file holds the same report; a second failure adds to it.
  std::ifstream in(dump_path_, std::ios::binary);
  std::stringstream dumped;
  dumped << in.rdbuf();
  std::string without_cr;
  for (char c : dumped.str())
    if (c != '\r') without_cr += c;
  EXPECT_EQ(without_cr, result.report);
  RunWith({key::kEnter}, "zzzzzz");
  // The size is taken from the raw bytes, carriage returns included. The same failure writes a
  // report of the same length, so appending gives exactly twice the size, where overwriting would
  // leave it unchanged.
  EXPECT_EQ(std::filesystem::file_size(dump_path_), 2 * dumped.str().size());
}

TEST(RepairHintTest, IsGivenForKeyFileDamageAndHeaderCountersOnly) {
  using storage::Fault;
  // One error and the hint expected for it. Neighbouring rows often differ in one field to show
  // what decides: the slot count 12 detail earns a hint with kSlotCountPastEnd and none with
  // kNone.
  struct Case {
    int code;
    const char* context;
    const char* file;
    const char* detail;
    Fault fault;
    const char* hint;  // a line the hint holds; null for no hint
  };
  // For kInvalidKeyFile the file decides: BBS.K01 gets a hint even without a fault, BBS.DAT does
  // not. The row with a full path expects the bare file name right after "remove".
  const Case cases[] = {
      {storage::kKeyFileMustBeRebuilt, "UNABLE TO DELETE KEY", "BBS.K01", "", Fault::kNoKeyEntry,
       "remove BBS.K01"},
      // The hint goes by the fault, not by the context's words.
      {storage::kKeyFileMustBeRebuilt, "UNABLE TO DELETE KEY", "BBS.K01", "", Fault::kNone,
       nullptr},
      {storage::kKeyFileMustBeRebuilt, "ERROR IN BUILD", "BBS.K01", "", Fault::kNone, nullptr},
      {storage::kInvalidDataFile, "UNABLE TO DELETE KEY", "BBS.K01", "", Fault::kNoKeyEntry,
       nullptr},
      {storage::kInvalidKeyFile, "ERROR IN GETNODE", "BBS.K01", "node 46: node number out of range",
       Fault::kNone, "remove BBS.K01"},
      {storage::kInvalidKeyFile, "", "/home/x/BBS.K01", "", Fault::kNone, "remove BBS.K01"},
      // A key descriptor of the data file cut short: no repair helps.
      {storage::kInvalidKeyFile, "", "BBS.DAT", "key descriptor 1 cut short", Fault::kNone,
       nullptr},
      {storage::kInvalidDataFile, "", "BBS.DAT", "slot count 12 needs 1170 bytes, file has 1080",
       Fault::kSlotCountPastEnd, "header of BBS.DAT"},
      {storage::kInvalidDataFile, "", "BBS.DAT", "header counts do not fit slot count 3",
       Fault::kHeaderCounts, "header of BBS.DAT"},
      {storage::kInvalidDataFile, "", "BBS.DAT", "slot count 12 needs 1170 bytes, file has 1080",
       Fault::kNone, nullptr},
      {storage::kInvalidDataFile, "", "BBS.DAT", "header checksum mismatch", Fault::kNone, nullptr},
      {storage::kInvalidDataFile, "", "BBS.DAT", "no data file signature at offset 0", Fault::kNone,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.context + " " + c.detail);
    storage::FatalError error(c.code, c.context, c.file);
    error.WithDetail(c.detail).WithFault(c.fault);
    const std::string hint = RepairHint(error);
    // Comparing the two conditions catches both a hint that is absent and one given where none is
    // due.
    EXPECT_EQ(!hint.empty(), c.hint != nullptr) << hint;
    if (c.hint != nullptr) {
      // Both kinds of hint, for the key file and for the header, must name the repair command.
      EXPECT_NE(hint.find("bbsfile check --repair"), std::string::npos) << hint;
      EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
    }
  }
}

}  // namespace
}  // namespace kostep::app
