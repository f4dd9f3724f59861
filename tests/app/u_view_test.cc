// U_VIEW on real files with scripted keys: adding, changing and deleting a
// record, the cancels, the message line, a failed write, and the browse
// screen put back after every return.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/procedures.h"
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
using testing::BbsFields;
using testing::RecordingKeys;
using testing::RowAttrs;
using testing::RowChars;
using testing::StoredRecord;

constexpr Key kCtrlEnter = key::kCtrlEnter;
constexpr Key kCtrlEsc = key::kCtrlEsc;
constexpr Key kEnter = key::kEnter;
constexpr Key kEsc = key::kEsc;

const BbsFields kFirst{"(312)555-1212", "IL",  "Chicago",        "Jo Sysop",
                       "FIVE",          "SIX", "The First Board"};
const BbsFields kSecond{"(212)555-0000", "NY", "New York", "Al Admin", "", "", "Second Board"};

// Screen positions of the form's cells (the window starts at (7, 21)).
constexpr int kMessageRow = 9, kMessageFirst = 26, kMessageLast = 55;
constexpr int kPhoneRow = 10, kFieldCol = 30;

std::vector<Key> Typed(const std::string& text) {
  std::vector<Key> keys;
  for (char c : text) keys.push_back(key::Char(static_cast<uint8_t>(c)));
  return keys;
}

std::vector<Key> Join(std::initializer_list<std::vector<Key>> parts) {
  std::vector<Key> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A browse screen under the form, the file with two records, and ACTION
// and the record buffer set up as the browse does before calling U_VIEW.
class UViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeBbsFiles(dir_.path(), {kFirst, kSecond});
    file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), dir_.path(),
                                                 testing::kTestOwner);
    file_->Open();
    ASSERT_EQ(file_->error_code(), 0);
    testing::FillPattern(grid_);
    before_ = grid_;
  }

  // Prepares ACTION and the buffer: add -> blank buffer, no current record;
  // change and delete -> record recno read into the buffer.
  void Prepare(int16_t action, uint32_t recno = 1) {
    action_ = action;
    if (action == 1) {
      file_->ClearRecord();
    } else {
      file_->Get(recno);
      ASSERT_EQ(file_->error_code(), 0);
    }
  }

  // Runs the form with the script; every key must be used.
  void Run(std::vector<Key> script) {
    keys_ = std::make_unique<RecordingKeys>(grid_, std::move(script));
    program_ = std::make_unique<Program>(*file_, grid_, *keys_);
    program_->ACTION = action_;
    Call(*program_, "U_VIEW");
    EXPECT_EQ(keys_->remaining(), 0u) << "the form returned before the script ended";
    ExpectBrowseRestored();
  }

  void ExpectBrowseRestored() const {
    for (int r = 7; r <= 16; ++r) {
      EXPECT_EQ(RowChars(grid_, r, 21, 60), RowChars(before_, r, 21, 60)) << "row " << r;
      EXPECT_EQ(RowAttrs(grid_, r, 21, 60), RowAttrs(before_, r, 21, 60)) << "row " << r;
    }
    EXPECT_TRUE(grid_.cells() == before_.cells());
    EXPECT_EQ(grid_.cursor_row, before_.cursor_row);
    EXPECT_EQ(grid_.cursor_col, before_.cursor_col);
    EXPECT_EQ(grid_.cursor_visible, before_.cursor_visible);
  }

  std::vector<StoredRecord> Stored() {
    file_->Close();
    return testing::StoredRecords(dir_.path());
  }

  void ExpectDeleteConfirmedBy(Key confirm);

  const screen::Grid& AtRead(size_t n) const { return keys_->at_reads().at(n); }

  testing::TempDir dir_;
  screen::Grid grid_;
  screen::Grid before_;
  std::unique_ptr<storage::KeyedFile> file_;
  std::unique_ptr<RecordingKeys> keys_;
  std::unique_ptr<Program> program_;
  int16_t action_ = 0;
};

TEST_F(UViewTest, FormShowsItsFrameLabelsFieldsAndMessageInTheirColours) {
  Prepare(2, 1);
  Run({kCtrlEsc});
  const screen::Grid& g = AtRead(0);
  EXPECT_EQ(RowChars(g, 7, 21, 60), "\xC9" + std::string(38, '\xCD') + "\xBB");
  EXPECT_EQ(RowChars(g, 16, 21, 60), "\xC8" + std::string(38, '\xCD') + "\xBC");
  for (int r = 7; r <= 16; ++r) {
    EXPECT_EQ(RowAttrs(g, r, 21, 21), "6F") << "row " << r;
    EXPECT_EQ(RowAttrs(g, r, 60, 60), "6F") << "row " << r;
  }
  EXPECT_EQ(RowAttrs(g, 7, 22, 59), testing::Attrs("6F", 38));
  EXPECT_EQ(RowAttrs(g, 16, 22, 59), testing::Attrs("6F", 38));
  EXPECT_EQ(RowChars(g, 8, 21, 60), "\xBA" + std::string(38, ' ') + "\xBA");
  EXPECT_EQ(RowChars(g, kMessageRow, kMessageFirst, kMessageLast),
            std::string(4, ' ') + "Record will be Changed" + std::string(4, ' '));
  EXPECT_EQ(RowChars(g, 10, 24, 42), "PHONE:(312)555-1212");
  EXPECT_EQ(RowChars(g, 11, 24, 32), "STATE:IL ");
  EXPECT_EQ(RowChars(g, 12, 24, 42), "CITY :Chicago      ");
  EXPECT_EQ(RowChars(g, 13, 24, 45), "SYSOP:Jo Sysop        ");
  EXPECT_EQ(RowChars(g, 14, 24, 57), "NAME :The First Board             ");
  // PHONE is being edited; the other fields and labels are in the form's colour.
  EXPECT_EQ(RowAttrs(g, 10, 30, 42), testing::Attrs("67", 13));
  EXPECT_EQ(RowAttrs(g, 11, 22, 59), testing::Attrs("7E", 38));
  EXPECT_EQ(g.cursor_row, kPhoneRow);
  EXPECT_EQ(g.cursor_col, kFieldCol);
  EXPECT_TRUE(g.cursor_visible);
}

TEST_F(UViewTest, MessageLinesAreCentredInThirtyCharacters) {
  struct Case {
    int16_t action;
    std::string line;
  };
  const Case cases[] = {
      {1, std::string(5, ' ') + "Record will be Added" + std::string(5, ' ')},
      {2, std::string(4, ' ') + "Record will be Changed" + std::string(4, ' ')},
      {3, std::string(5, ' ') + "Press Enter to Delete" + std::string(4, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Prepare(c.action, 1);
    Run({kCtrlEsc});
    EXPECT_EQ(RowChars(AtRead(0), kMessageRow, kMessageFirst, kMessageLast), c.line);
    EXPECT_EQ(program_->MESSAGE, c.line);
    EXPECT_EQ(program_->ACTION, c.action);
  }
}

TEST_F(UViewTest, AddWithFiveEntersStoresABlankRecordWithoutAKeyEntry) {
  Prepare(1);
  Run({kEnter, kEnter, kEnter, kEnter, kEnter});
  EXPECT_EQ(program_->ACTION, 0);
  EXPECT_EQ(file_->Pointer(), 3u);
  const std::vector<StoredRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2], (StoredRecord{3, std::string(85, ' ')}));
  EXPECT_EQ(testing::KeyEntryCount(dir_.path()), 2u);
}

TEST_F(UViewTest, AddLeftJustifiesWhatWasTypedAfterBlanks) {
  Prepare(1);
  Run(Join({Typed("  555-1212"), {kEnter, kEnter, kEnter, kEnter, kEnter}}));
  EXPECT_EQ(program_->record.Text(kPhone), "555-1212     ");
  const std::vector<StoredRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].bytes.substr(0, 13), "555-1212     ");
  EXPECT_EQ(testing::KeyEntryCount(dir_.path()), 3u);
}

TEST_F(UViewTest, CtrlEnterInPhoneOfAnAddWritesAtOnce) {
  Prepare(1);
  Run(Join({Typed("  123"), {kCtrlEnter}}));
  EXPECT_EQ(program_->ACTION, 0);
  const std::vector<StoredRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  // Automatic completion passes PHONE once more and left-justifies it.
  EXPECT_EQ(stored[2].bytes, testing::RecordText(testing::Board("123", "")));
}

TEST_F(UViewTest, CtrlEnterInCityOfAChangeKeepsEveryFieldAndRewritesTheRecord) {
  Prepare(2, 2);
  Run(Join({{kEnter, kEnter}, Typed("Albany"), {kCtrlEnter}}));
  EXPECT_EQ(program_->ACTION, 0);
  BbsFields changed = kSecond;
  changed.city = "Albanyrk";  // overwrite mode: "New York" under "Albany"
  const std::vector<StoredRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], (StoredRecord{2, testing::RecordText(changed)}));
}

// Cancels of a change: the file is never touched and ACTION stays 2.
TEST_F(UViewTest, CancelledChangesWriteNothing) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string city_in_buffer;  // CITY after the return
  };
  const Case cases[] = {
      {"Esc in unchanged PHONE", {kEsc}, "Chicago      "},
      {"typing undone by Esc, then Esc", Join({Typed("99"), {kEsc, kEsc}}), "Chicago      "},
      {"Esc in STATE goes back to PHONE", {kEnter, kEsc, kEsc}, "Chicago      "},
      {"Up in PHONE discards the typing", Join({Typed("Q"), {key::kUp, kCtrlEsc}}),
       "Chicago      "},
      {"X in CITY then Ctrl-Esc", Join({{kEnter, kEnter}, Typed("X"), {kCtrlEsc}}),
       "Xhicago      "},
  };
  const std::vector<StoredRecord> original = testing::StoredRecords(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(2, 1);
    Run(c.keys);
    EXPECT_EQ(program_->ACTION, 2);
    EXPECT_EQ(program_->record.Text(kPhone), "(312)555-1212");
    EXPECT_EQ(program_->record.Text(kCity), c.city_in_buffer);
  }
  EXPECT_EQ(Stored(), original);
}

TEST_F(UViewTest, EscAfterTypingPutsTheEntryTextBackAndStaysInPhone) {
  Prepare(2, 1);
  Run(Join({Typed("99"), {kEsc, kEsc}}));
  // Read 3 waits after the first Esc: the field shows its text again, the
  // cursor at its start.
  const screen::Grid& g = AtRead(3);
  EXPECT_EQ(RowChars(g, kPhoneRow, kFieldCol, kFieldCol + 12), "(312)555-1212");
  EXPECT_EQ(g.cursor_row, kPhoneRow);
  EXPECT_EQ(g.cursor_col, kFieldCol);
}

TEST_F(UViewTest, EscInStateAndUpInPhoneLeadBackToTheStartOfPhone) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    size_t read;  // the key read that waits in PHONE again
  };
  const Case cases[] = {
      {"Esc in STATE", {kEnter, kEsc, kCtrlEsc}, 2},
      {"Up in PHONE", Join({Typed("QQ"), {key::kUp, kCtrlEsc}}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(2, 1);
    Run(c.keys);
    const screen::Grid& g = AtRead(c.read);
    EXPECT_EQ(RowChars(g, kPhoneRow, kFieldCol, kFieldCol + 12), "(312)555-1212");
    EXPECT_EQ(g.cursor_row, kPhoneRow);
    EXPECT_EQ(g.cursor_col, kFieldCol);
    EXPECT_EQ(program_->ACTION, 2);
  }
}

void UViewTest::ExpectDeleteConfirmedBy(Key confirm) {
  Prepare(3, 1);
  Run({confirm});
  EXPECT_EQ(program_->ACTION, 0);
  EXPECT_EQ(RowChars(AtRead(0), kMessageRow, kMessageFirst, kMessageLast),
            std::string(5, ' ') + "Press Enter to Delete" + std::string(4, ' '));
  EXPECT_FALSE(AtRead(0).cursor_visible);
  const std::vector<StoredRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].recno, 2u);
  EXPECT_EQ(testing::KeyEntryCount(dir_.path()), 1u);
}

TEST_F(UViewTest, DeleteRemovesTheRecordOnEnter) { ExpectDeleteConfirmedBy(kEnter); }

TEST_F(UViewTest, DeleteRemovesTheRecordOnCtrlEnter) { ExpectDeleteConfirmedBy(kCtrlEnter); }

TEST_F(UViewTest, DeletePromptBeepsAtOtherKeysAndCancelsOnEsc) {
  Prepare(3, 1);
  Run({key::Char('y'), key::kDown, kEsc});
  EXPECT_EQ(keys_->beeps(), 2);
  EXPECT_EQ(program_->ACTION, 3);
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(UViewTest, UpAtTheDeletePromptComesBackToIt) {
  Prepare(3, 1);
  Run({key::kUp, kEnter});
  EXPECT_EQ(program_->ACTION, 0);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(UViewTest, FailedPutIsShownInTheStopBoxAndContinuingReturnsWithActionZero) {
  Prepare(2, 1);
  file_->Get(0);  // the file has no current record now: PUT cannot act
  ASSERT_EQ(file_->Pointer(), 0u);
  const std::vector<StoredRecord> original = testing::StoredRecords(dir_.path());
  Run({kCtrlEnter, kEnter});
  EXPECT_NE(RowChars(AtRead(1), 13, 17, 64).find("'RECORD NOT AVAILABLE'"), std::string::npos);
  EXPECT_EQ(program_->ACTION, 0);
  EXPECT_EQ(Stored(), original);
}

// The form's window closes when U_VIEW returns; quitting from a stop box
// over it puts back the screen under the box, so the form is what the
// program leaves on the screen.
TEST_F(UViewTest, QuittingFromTheStopBoxLeavesTheFormOnTheScreen) {
  Prepare(3, 1);
  file_->Get(0);
  keys_ = std::make_unique<RecordingKeys>(grid_, std::vector<Key>{kEnter, kEsc});
  program_ = std::make_unique<Program>(*file_, grid_, *keys_);
  program_->ACTION = 3;
  try {
    Call(*program_, "U_VIEW");
    FAIL() << "U_VIEW returned";
  } catch (const screen::ProgramExit& exit) {
    EXPECT_EQ(exit.code, 0);
  }
  // The screen is the form as it stood when the box opened.
  EXPECT_EQ(grid_.cells(), AtRead(0).cells());
  EXPECT_EQ(RowChars(grid_, kMessageRow, kMessageFirst, kMessageLast),
            "     Press Enter to Delete    ");
}

// A fatal error raised by the form's write ends the program with the form
// still on the screen: the "Program Halt" window will stand over it.
TEST_F(UViewTest, AFatalErrorFromTheFormLeavesTheFormOnTheScreen) {
  Prepare(2, 1);
  file_->Close();  // PUT on a closed file is a fatal error
  keys_ = std::make_unique<RecordingKeys>(grid_, std::vector<Key>{kCtrlEnter});
  program_ = std::make_unique<Program>(*file_, grid_, *keys_);
  program_->ACTION = 2;
  EXPECT_THROW(Call(*program_, "U_VIEW"), storage::FatalError);
  EXPECT_EQ(RowChars(grid_, kMessageRow, kMessageFirst, kMessageLast),
            "    Record will be Changed    ");
  EXPECT_EQ(RowChars(grid_, kPhoneRow, kFieldCol, kFieldCol + 12), kFirst.phone);
  EXPECT_EQ(grid_.at(7, 21).ch, 0xC9);
}

}  // namespace
}  // namespace kostep::app
