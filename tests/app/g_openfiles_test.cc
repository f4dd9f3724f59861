// G_OPENFILES against real and injected files: the status line, the
// rebuild, the endless stop box and the fatal failures of the open.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "app/procedures.h"
#include "platform/memory_file_system.h"
#include "screen/field_entry.h"
#include "screen/key.h"
#include "screen/program_exit.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "tests/app/app_test_support.h"

namespace kostep::app {
namespace {

using screen::Key;
namespace key = screen::key;
using testing::RecordingKeys;
using testing::RowAttrs;
using testing::RowChars;

// G_OPENFILES as KOSTEP calls it: colour setting on, Light Gray on Black,
// the screen blank.
class GOpenFilesTest : public ::testing::Test {
 protected:
  void Start(std::vector<Key> script, platform::FileSystem& fs = platform::RealFileSystem()) {
    file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), dir_.path(),
                                                 testing::kTestOwner, fs);
    keys_ = std::make_unique<RecordingKeys>(grid_, std::move(script));
    program_ = std::make_unique<Program>(*file_, grid_, *keys_);
    program_->screen.SetColour(screen::kLightGray, screen::kBlack);
    program_->screen.Blank();
  }
  void Run() { Call(*program_, "G_OPENFILES"); }

  // Runs G_OPENFILES expecting the user to quit from the stop box.
  // Returns the line the quit leaves for standard error.
  std::string RunExpectingQuit() {
    try {
      Run();
      ADD_FAILURE() << "G_OPENFILES returned";
    } catch (const screen::ProgramExit& exit) {
      EXPECT_EQ(exit.code, screen::kExitNormal);
      return exit.note;
    }
    return {};
  }

  // The stop box's message line as it stood at key read n.
  std::string StopMessageAt(size_t n) const {
    return RowChars(keys_->at_reads().at(n), 13, 17, 64);
  }

  void ExpectBlankScreen() const {
    for (int r = 1; r <= screen::kRows; ++r) {
      EXPECT_EQ(RowChars(grid_, r, 1, 80), std::string(80, ' ')) << "row " << r;
      EXPECT_EQ(RowAttrs(grid_, r, 1, 80), testing::Attrs("07", 80)) << "row " << r;
    }
  }

  testing::TempDir dir_;
  screen::Grid grid_;
  std::unique_ptr<storage::KeyedFile> file_;
  std::unique_ptr<RecordingKeys> keys_;
  std::unique_ptr<Program> program_;
};

TEST_F(GOpenFilesTest, ShowsTheOpeningTextCentredOnRow25ThenBlanksTheScreen) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("(312)555-1212", "IL")});
  Start({});
  Run();

  ASSERT_GE(keys_->at_presents().size(), 1u);
  const screen::Grid& status = keys_->at_presents().front();
  EXPECT_EQ(RowChars(status, 25, 1, 32), std::string(32, ' '));
  EXPECT_EQ(RowChars(status, 25, 33, 49), "OPENING FILE: BBS");
  EXPECT_EQ(RowChars(status, 25, 50, 80), std::string(31, ' '));
  EXPECT_EQ(RowAttrs(status, 25, 1, 80), testing::Attrs("07", 80));

  EXPECT_TRUE(file_->is_open());
  EXPECT_FALSE(file_->read_only());
  ExpectBlankScreen();
  EXPECT_TRUE(program_->screen.colour_on());
  EXPECT_EQ(program_->screen.attr(), 0x07);
}

TEST_F(GOpenFilesTest, RebuildsAMissingKeyFileUnderTheRebuildText) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("555-2222", "NY"), testing::Board("", ""),
                                      testing::Board("555-1111", "CA")});
  const std::string key_path = dir_.File("BBS.K01");
  ASSERT_TRUE(std::filesystem::remove(key_path));
  Start({});
  Run();

  ASSERT_EQ(keys_->at_presents().size(), 2u);
  const screen::Grid& rebuild = keys_->at_presents()[1];
  EXPECT_EQ(RowChars(rebuild, 25, 1, 26), std::string(26, ' '));
  EXPECT_EQ(RowChars(rebuild, 25, 27, 54), "REBUILDING KEY FILES FOR BBS");
  EXPECT_EQ(RowChars(rebuild, 25, 55, 80), std::string(26, ' '));
  EXPECT_EQ(RowAttrs(rebuild, 25, 1, 80), testing::Attrs("70", 80));

  EXPECT_TRUE(std::filesystem::exists(key_path));
  ExpectBlankScreen();
  EXPECT_EQ(program_->screen.attr(), 0x07);

  // The rebuilt key holds the two records with a key value, in key order.
  file_->Set(kBbsKey);
  file_->Next();
  EXPECT_EQ(program_->record.Text(kPhone), "555-1111     ");
  file_->Next();
  EXPECT_EQ(program_->record.Text(kPhone), "555-2222     ");
  file_->Next();
  EXPECT_EQ(file_->error_code(), storage::kRecordNotAvailable);
}

// A power loss while the last run had key file changes not yet flushed:
// the mark beside the key file is still there, and the key file as last
// flushed lacks a record the data file committed. The start rebuilds it
// under the same text, and the record is in key order again.
TEST_F(GOpenFilesTest, RebuildsAKeyFileLeftWithItsMarkAndShowsEveryRecord) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("555-2222", "NY")});
  const std::string key_path = dir_.File("BBS.K01");
  const std::vector<uint8_t> flushed = storage::testing::ReadRealFile(key_path);
  {
    storage::KeyedFile run(storage::BbsDeclaration(), dir_.path(), testing::kTestOwner);
    run.Open();
    ASSERT_EQ(run.error_code(), 0);
    run.ClearRecord();
    const std::string phone = "555-1111";
    std::copy(phone.begin(), phone.end(), run.record().begin());
    run.Add();
    ASSERT_EQ(run.error_code(), 0);
    // What the power loss leaves: the mark and the key file as flushed.
    ASSERT_TRUE(std::filesystem::exists(key_path + ".pending"));
    std::filesystem::copy_file(key_path + ".pending", dir_.File("mark"));
  }
  std::filesystem::rename(dir_.File("mark"), key_path + ".pending");
  storage::testing::WriteRealFile(key_path, flushed);
  Start({});
  Run();

  ASSERT_EQ(keys_->at_presents().size(), 2u);
  EXPECT_EQ(RowChars(keys_->at_presents()[1], 25, 27, 54), "REBUILDING KEY FILES FOR BBS");
  EXPECT_FALSE(std::filesystem::exists(key_path + ".pending"));
  file_->Set(kBbsKey);
  file_->Next();
  EXPECT_EQ(program_->record.Text(kPhone), "555-1111     ");
  file_->Next();
  EXPECT_EQ(program_->record.Text(kPhone), "555-2222     ");
}

TEST_F(GOpenFilesTest, MissingDataFileKeepsShowingFileNotFoundUntilEsc) {
  Start({key::kEnter, key::kEnter, key::kEsc});
  EXPECT_EQ(RunExpectingQuit(),
            "kostep: BBS: FILE NOT FOUND: no BBS.DAT here; `bbsfile create` makes one");

  ASSERT_EQ(keys_->at_reads().size(), 3u);
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_NE(StopMessageAt(n).find("'BBS: FILE NOT FOUND'"), std::string::npos) << "read " << n;
    EXPECT_EQ(RowChars(keys_->at_reads()[n], 25, 33, 49), "OPENING FILE: BBS");
  }
  // The status line stays behind the box; nothing was created.
  EXPECT_EQ(RowChars(grid_, 25, 33, 49), "OPENING FILE: BBS");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_FALSE(file_->is_open());
}

// Every code the open may report gets one line naming the error and, for
// the files' own faults, the command that mends them.
TEST(OpenFailureNoteTest, OneLineWithTheErrorAndTheMendingCommand) {
  const struct {
    int code;
    const char* message;
    const char* command;
    storage::ErrorKind kind = storage::ErrorKind::kNone;
  } cases[] = {
      {storage::kFileNotFound, "FILE NOT FOUND", "`bbsfile create`"},
      {storage::kPathNotFound, "PATH NOT FOUND", "cd "},
      {storage::kTooManyOpenFiles, "TOO MANY OPEN FILES", "`ulimit -n`"},
      {storage::kAccessDenied, "ACCESS DENIED", "ls -l"},
      {storage::kInsufficientMemory, "INSUFFICIENT MEMORY", "end other programs"},
      {storage::kDataFileMismatch, "DATA FILE DOES NOT MATCH PROGRAM", "`bbsfile check --repair`",
       storage::ErrorKind::kKeyNode},
      {storage::kDataFileMismatch, "DATA FILE DOES NOT MATCH PROGRAM",
       "BBS.DAT is marked refused (header", storage::ErrorKind::kDataHeader},
      {storage::kFileAlreadyLocked, "FILE IS ALREADY LOCKED", "end it"},
      {storage::kInvalidKeyFile, "INVALID KEY FILE", "`bbsfile check --repair`"},
      {storage::kFileOpenedReadOnly, "FILE OPENED READ-ONLY", "`chmod u+w BBS.DAT BBS.K01`"},
      {99, "UNKNOWN ERROR", "`bbsfile check`"},
  };
  for (const auto& c : cases) {
    const std::string note = OpenFailureNote(c.code, c.message, c.kind);
    EXPECT_EQ(note.rfind(std::string("kostep: BBS: ") + c.message + ": ", 0), 0u) << note;
    EXPECT_NE(note.find(c.command), std::string::npos) << note;
    EXPECT_EQ(note.find('\n'), std::string::npos) << note;
    EXPECT_LE(note.size(), 100u) << note;
  }
}

TEST_F(GOpenFilesTest, SecondCopyOfTheProgramIsDeniedAccess) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("555-1212", "IL")});
  storage::KeyedFile first_copy(storage::BbsDeclaration(), dir_.path(), testing::kTestOwner);
  first_copy.Open();
  ASSERT_EQ(first_copy.error_code(), 0);

  Start({key::kEsc});
  EXPECT_NE(RunExpectingQuit().find("kostep: BBS: ACCESS DENIED: another program holds it"),
            std::string::npos);
  EXPECT_NE(StopMessageAt(0).find("'BBS: ACCESS DENIED'"), std::string::npos);
}

TEST_F(GOpenFilesTest, WrongOwnerStringIsFatalInvalidDataFile) {
  testing::MakeBbsFiles(dir_.path(), {testing::Board("555-1212", "IL")});
  file_ = nullptr;
  storage::KeyedFile wrong(storage::BbsDeclaration(), dir_.path(), "zzzzzz");
  keys_ = std::make_unique<RecordingKeys>(grid_, std::vector<Key>{});
  Program program(wrong, grid_, *keys_);
  try {
    Call(program, "G_OPENFILES");
    FAIL() << "G_OPENFILES returned";
  } catch (const storage::FatalError& error) {
    EXPECT_EQ(error.code(), storage::kInvalidDataFile);
  }
  EXPECT_FALSE(wrong.is_open());
}

// A file marked read-only cannot be shown with real files when the tests
// run as root, so these run on the in-memory file system.
class GOpenFilesReadOnlyTest : public GOpenFilesTest {
 protected:
  void SetUp() override {
    storage::KeyedFile probe(storage::BbsDeclaration(), "", testing::kTestOwner, fs_);
    data_path_ = probe.data_path();
    key_path_ = probe.key_path(0);
    testing::MakeBbsFiles("", {testing::Board("555-1212", "IL")}, fs_);
    fs_.MakeReadOnly(data_path_, EACCES);
    fs_.MakeReadOnly(key_path_, EACCES);
  }
  void StartInMemory(std::vector<Key> script) {
    file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), "", testing::kTestOwner,
                                                 fs_);
    keys_ = std::make_unique<RecordingKeys>(grid_, std::move(script));
    program_ = std::make_unique<Program>(*file_, grid_, *keys_);
    program_->screen.SetColour(screen::kLightGray, screen::kBlack);
    program_->screen.Blank();
  }

  platform::MemoryFileSystem fs_;
  std::string data_path_, key_path_;
};

TEST_F(GOpenFilesReadOnlyTest, ReadOnlyDataFileStopsWithFileOpenedReadOnly) {
  StartInMemory({key::kEnter, key::kEsc});
  EXPECT_NE(RunExpectingQuit().find("`chmod u+w BBS.DAT BBS.K01`"), std::string::npos);
  EXPECT_NE(StopMessageAt(0).find("'BBS: FILE OPENED READ-ONLY'"), std::string::npos);
  EXPECT_NE(StopMessageAt(1).find("'BBS: FILE OPENED READ-ONLY'"), std::string::npos);
}

TEST_F(GOpenFilesReadOnlyTest, ReadOnlyDataFileWithoutKeyFileIsFatalAndLeavesNoKeyFile) {
  ASSERT_EQ(fs_.Remove(key_path_), 0);
  StartInMemory({});
  try {
    Run();
    FAIL() << "G_OPENFILES returned";
  } catch (const storage::FatalError& error) {
    EXPECT_EQ(error.code(), storage::kFileOpenedReadOnly);
  }
  ASSERT_EQ(keys_->at_presents().size(), 2u);
  EXPECT_EQ(RowChars(keys_->at_presents()[1], 25, 27, 54), "REBUILDING KEY FILES FOR BBS");
  EXPECT_FALSE(fs_.Exists(key_path_));
  for (const std::string& name : fs_.List()) EXPECT_EQ(name, data_path_);
}

}  // namespace
}  // namespace kostep::app
