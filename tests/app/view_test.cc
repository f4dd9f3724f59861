// Tests of the browse VIEW on real files: paging, one-row scrolls, the
// locator, the keys, the update form calls and the page rebuilt after them.
#include "app/view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/bbs.h"
#include "app/browse_screen.h"
#include "screen/field_entry.h"
#include "screen/key.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tests/app/app_test_support.h"

namespace kostep::app {
namespace {

using screen::Key;
using testing::BbsFields;
using testing::RecordingKeys;
using testing::RowAttrs;
using testing::RowChars;
namespace key = screen::key;

// Attribute that BarRow expects in every cell of the highlighted list row.
constexpr uint8_t kBar = 0x61;

// For an all-blank or empty string find_last_not_of gives npos, and npos + 1 wraps to 0, so the
// whole string is erased and the result is "".
std::string Trim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The format must take exactly one int. Output past 31 characters is cut by snprintf, which still
// ends the buffer with a null.
std::string Numbered(const char* format, int i) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, format, i);
  return buf;
}

// A record's fields; those not named are blank.
BbsFields Rec(std::string phone, std::string state = "", std::string city = "") {
  return BbsFields{std::move(phone), std::move(state), std::move(city), "", "", "", ""};
}

// Scroll hints recorded on a grid as it was at a key wait.
std::vector<screen::ScrollHint> HintsOf(const screen::Grid& g) {
  // scroll_hints() is also what clears the hints, so it is called on a copy and the recorded
  // screen stays as it was.
  screen::Grid copy = g;
  return copy.scroll_hints();
}

// Records 1..n in key order: PHONE 555-0001 ..., recno i for record i.
std::vector<BbsFields> NumberedRecords(int n) {
  // The number is padded to four digits so that text order equals number order; without the
  // padding "555-10" would sort before "555-9". RecordOn relies on the four-character "555-"
  // prefix.
  std::vector<BbsFields> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(
        BbsFields{Numbered("555-%04d", i), "NY", Numbered("City %d", i), "Sysop", "", "", "Board"});
  return out;
}

// 201-555-0001..0010 (recno 1..10), 312-... (11..20), 415-... (21..30).
std::vector<BbsFields> AreaCodeRecords() {
  std::vector<BbsFields> out;
  for (const char* area : {"201", "312", "415"})
    for (int i = 1; i <= 10; ++i)
      out.push_back(Rec(std::string(area) + Numbered("-555-%04d", i), "NJ"));
  return out;
}

// What a list row shows.
std::string PhoneOn(const screen::Grid& g, int n) { return Trim(RowChars(g, 4 + n, 3, 15)); }
// List row n runs from 1 to 20 and stands on screen row 4 + n, so the list fills screen rows 5 to
// 24.
std::string StateOn(const screen::Grid& g, int n) { return Trim(RowChars(g, 4 + n, 17, 19)); }
std::string CityOn(const screen::Grid& g, int n) { return Trim(RowChars(g, 4 + n, 21, 33)); }
// The record number shown on a row of NumberedRecords; 0 for a blank row.
int RecordOn(const screen::Grid& g, int n) {
  const std::string phone = PhoneOn(g, n);
  // Skips "555-" and reads the rest as decimal, so "555-0021" gives 21; the leading zeros do not
  // make it octal.
  return phone.empty() ? 0 : std::stoi(phone.substr(4));
}
// The list row carrying the bar; 0 when none does.
int BarRow(const screen::Grid& g) {
  // A row counts as the bar only if all 77 cells from column 3 to 79 have the bar's attribute. A
  // second such row fails the running test, and the lower one is returned.
  int found = 0;
  for (int n = 1; n <= 20; ++n) {
    bool bar = true;
    for (int c = 3; c <= 79; ++c) bar = bar && g.at(4 + n, c).attr == kBar;
    if (bar) {
      EXPECT_EQ(found, 0) << "two bars";
      found = n;
    }
  }
  return found;
}
std::string SearchText(const screen::Grid& g) { return Trim(RowChars(g, 2, 11, 23)); }

// Everything a stub update form saw when it was called.
struct FormCall {
  int action;
  // Taken at the full field width, so callers trim it or compare it with trailing blanks.
  std::string phone;
  std::string state;
  // Record number of the file's current record; 0 when there is none, as for an add.
  uint32_t pointer;
};

// A test calls UseRecords, sets form_ if the update form may be called, then runs Browse and looks
// at reads(). The grid, form_ and calls_ live through the whole test, while UseRecords replaces
// the file, the key script and the Program, so reads() starts empty again after it.
class ViewTest : public ::testing::Test {
 protected:
  // The Program was built on the keys and the file, so it goes first. The file object goes while
  // its directory still exists, because dir_ is destroyed later with the fixture.
  void TearDown() override {
    program_.reset();
    keys_.reset();
    file_.reset();
  }

  // A fresh directory holding a BBS file of records, opened as the
  // program opens it; a new Program over it.
  void UseRecords(const std::vector<BbsFields>& records) {
    // The old objects are dropped in the same order as in TearDown, before the assignment to dir_
    // destroys the directory their file is in.
    program_.reset();
    keys_.reset();
    file_.reset();
    dir_ = std::make_unique<testing::TempDir>();
    testing::MakeBbsFiles(dir_->path(), records);
    file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), dir_->path(),
                                                 testing::kTestOwner);
    file_->Open();
    ASSERT_EQ(file_->error_code(), 0);
    keys_ = std::make_unique<RecordingKeys>(grid_, std::vector<Key>{});
    program_ = std::make_unique<Program>(*file_, grid_, *keys_);
  }

  // Runs VIEW on the keys with `form` as the update form; every key must
  // be used. The screens at the key waits are in reads().
  void Browse(const std::vector<Key>& keys) {
    // The whole script is queued before VIEW starts, so a key that follows another is already
    // waiting when the first is handled. The tests of the deferred search depend on this.
    for (Key k : keys) keys_->Push(k);
    ViewVariables& vars = ViewLocals(*program_);
    vars.clock = &clock_;
    // The hook notes what VIEW handed over before the stub runs, since the stub may change ACTION,
    // the record buffer and the current record.
    vars.update_form = [this](Program& p) {
      calls_.push_back({p.ACTION, p.record.Text(kPhone), p.record.Text(kState), p.bbs.Pointer()});
      if (form_) {
        form_(p);
      } else {
        // With no stub set, a call of the form fails the test. ACTION is left as VIEW set it,
        // which means the same as a cancel.
        ADD_FAILURE() << "update form called";
      }
    };
    VIEW(*program_);
    EXPECT_EQ(keys_->remaining(), 0u) << "VIEW returned before its keys were used";
  }
  // One screen for each key read, taken while the key was awaited: reads()[i] shows the effect of
  // the keys before key i, not of key i itself. Successive Browse calls on one Program append to
  // the same list, hence the offsets and back() in the tests.
  const std::vector<screen::Grid>& reads() const { return keys_->at_reads(); }

  // Stub forms.
  static void Cancel(Program&) {}
  // The fields are captured by value because the argument is often a temporary that is gone by the
  // time VIEW calls the form. Like the real form, the stub sets ACTION to 0 once the write is
  // done; an ACTION left nonzero means cancelled.
  static std::function<void(Program&)> AddRecord(const BbsFields& fields) {
    return [fields](Program& p) {
      p.record.Assign(kPhone, fields.phone);
      p.record.Assign(kState, fields.state);
      p.record.Assign(kCity, fields.city);
      p.bbs.Add();
      // A failed assertion returns from the lambda only, so ACTION stays nonzero and VIEW sees a
      // cancel.
      ASSERT_EQ(p.bbs.error_code(), 0);
      p.ACTION = 0;
    };
  }
  // Deletes the file's current record, so it is fit only for a call in which VIEW has read the
  // record under the bar, that is with ACTION 3 or 2.
  static void DeleteRecord(Program& p) {
    p.bbs.Delete();
    ASSERT_EQ(p.bbs.error_code(), 0);
    p.ACTION = 0;
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<storage::KeyedFile> file_;
  // Shared by all the Programs of a test and not cleared by UseRecords, so scroll hints from an
  // earlier run can still be on it.
  screen::Grid grid_;
  // A fixed date keeps the screen's date field independent of the day the tests run.
  platform::FixedClock clock_{platform::DateTime{.year = 1989, .month = 12, .day = 25}};
  std::unique_ptr<RecordingKeys> keys_;
  std::unique_ptr<Program> program_;
  std::function<void(Program&)> form_;
  std::vector<FormCall> calls_;
};

// Where the page stands at a key wait: records on the first and last row,
// and the bar's row.
struct PageAt {
  int first, last, bar;
  bool operator==(const PageAt&) const = default;
};
// The last record is 0 when the page has fewer than 20 entries, and the bar is 0 when no row
// carries it.
PageAt Page(const screen::Grid& g) { return {RecordOn(g, 1), RecordOn(g, 20), BarRow(g)}; }
// Lets GoogleTest print a page in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const PageAt& p) {
  return os << "{" << p.first << ".." << p.last << " bar " << p.bar << "}";
}

TEST_F(ViewTest, WorkedExampleOfFortyFiveRecordsPagesScrollsAndJumps) {
  UseRecords(NumberedRecords(45));
  Browse({key::kPgDn, key::kPgDn, key::kPgDn, key::kUp, key::kCtrlPgDn, key::kCtrlPgUp,
          key::kCtrlEsc});
  // Entry i is the screen after the first i keys. The closing Ctrl-Esc ends the browse without
  // another wait, so seven keys give seven screens.
  const std::vector<PageAt> expected = {
      {1, 20, 1},    // first page
      {21, 40, 1},   // PgDn
      {26, 45, 1},   // PgDn reads the 5 remaining
      {26, 45, 1},   // PgDn on the last page
      {25, 44, 1},   // Up on row 1 scrolls down
      {26, 45, 20},  // Ctrl-PgDn
      {1, 20, 1},    // Ctrl-PgUp
  };
  ASSERT_EQ(reads().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Page(reads()[i]), expected[i]) << i;
}

TEST_F(ViewTest, PagingNearTheEndsKeepsTheBarRowAndStopsAtTheEnds) {
  UseRecords(NumberedRecords(30));
  // The two Downs put the bar on row 3 first; from row 1, a page key that kept the bar's row could
  // not be told from one that reset it.
  Browse({key::kDown, key::kDown, key::kPgDn, key::kPgDn, key::kPgUp, key::kPgUp, key::kCtrlEsc});
  const std::vector<PageAt> expected = {
      {1, 20, 1},  {1, 20, 2}, {1, 20, 3}, {11, 30, 3},  // fewer than 20 follow: the last 20
      {11, 30, 3},                                       // the last page stays
      {1, 20, 3},                                        // fewer than 20 precede: the first 20
      {1, 20, 3},                                        // the first page stays
  };
  ASSERT_EQ(reads().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Page(reads()[i]), expected[i]) << i;
}

TEST_F(ViewTest, OneRowScrollsAtTheEdgesOfTheList) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    PageAt page;
    int scroll_lines;  // 0: no scroll
  };
  // Each case starts on page 1..20 with the bar on row 1, because every Browse call begins afresh.
  // End and Home only move the bar to the edge from which the next key scrolls.
  const Case cases[] = {
      {"Down on row 20 shows the next record", {key::kEnd, key::kDown}, {2, 21, 20}, 1},
      {"Down on the last record changes nothing", {key::kCtrlPgDn, key::kDown}, {26, 45, 20}, 0},
      {"Up on row 1 shows the record before",
       {key::kCtrlPgDn, key::kHome, key::kUp},
       {25, 44, 1},
       -1},
      {"Up on the first record changes nothing", {key::kUp}, {1, 20, 1}, 0},
  };
  UseRecords(NumberedRecords(45));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hints stay on the shared grid, so those of the previous case would be counted with this
    // one's.
    grid_.scroll_hints().clear();
    std::vector<Key> keys = c.keys;
    keys.push_back(key::kCtrlEsc);
    const size_t before = reads().size();
    Browse(keys);
    ASSERT_EQ(reads().size(), before + keys.size());
    const screen::Grid& shown = reads().back();
    EXPECT_EQ(Page(shown), c.page);
    const std::vector<screen::ScrollHint> hints = HintsOf(shown);
    if (c.scroll_lines == 0) {
      EXPECT_TRUE(hints.empty());
    } else {
      // The count covers everything since the clear, so it also shows that opening the list and
      // jumping with Ctrl-PgDn record no scroll.
      ASSERT_EQ(hints.size(), 1u);
      EXPECT_EQ(hints[0].top, 5);
      EXPECT_EQ(hints[0].bottom, 24);
      EXPECT_EQ(hints[0].left, 3);
      EXPECT_EQ(hints[0].right, 79);
      // Positive when the rows move up, as from 1..20 to 2..21; negative when they move down, as
      // from 26..45 to 25..44.
      EXPECT_EQ(hints[0].lines, c.scroll_lines);
    }
  }
}

TEST_F(ViewTest, ScrollMovesTheListAndWritesOnlyTheNewRow) {
  UseRecords(NumberedRecords(45));
  Browse({key::kEnd, key::kDown, key::kCtrlEsc});
  ASSERT_EQ(reads().size(), 3u);
  // The screen after End, with the bar already on row 20, so that the next Down has to scroll.
  const screen::Grid& before = reads()[1];
  const screen::Grid& after = reads()[2];
  for (int n = 1; n <= 19; ++n)
    EXPECT_EQ(RowChars(after, 4 + n, 1, 80), RowChars(before, 5 + n, 1, 80)) << n;
  EXPECT_EQ(RecordOn(after, 20), 21);
  EXPECT_EQ(CityOn(after, 20), "City 21");
  for (int row : {1, 2, 3, 4, 25}) EXPECT_EQ(after.RowText(row), before.RowText(row)) << row;
  // Rows 1 to 19 keep the list colour; the bar is on row 20 only.
  std::string list_colour;
  // RowAttrs gives two hex digits for each cell, and columns 3 to 79 are 77 cells.
  for (int i = 0; i < 77; ++i) list_colour += "1E";
  for (int n = 1; n <= 19; ++n) EXPECT_EQ(RowAttrs(after, 4 + n, 3, 79), list_colour) << n;
}

TEST_F(ViewTest, FewerThanTwentyRecordsDownPastTheLastEntryBringsTheBarBackToRowOne) {
  UseRecords(NumberedRecords(5));
  Browse({key::kDown, key::kDown, key::kDown, key::kDown, key::kDown, key::kUp, key::kEnd,
          key::kCtrlEsc});
  // The fifth Down, on the last entry, takes the bar from row 5 to row 1, and Up there leaves it.
  // End goes to row 5, the last filled row, not to row 20.
  const std::vector<int> bars = {1, 2, 3, 4, 5, 1, 1, 5};
  ASSERT_EQ(reads().size(), bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(BarRow(reads()[i]), bars[i]) << i;
    EXPECT_EQ(RecordOn(reads()[i], 1), 1) << i;
    EXPECT_EQ(RecordOn(reads()[i], 6), 0) << i;
  }
  EXPECT_TRUE(HintsOf(reads().back()).empty());
}

TEST_F(ViewTest, EmptyFileOffersTheAddAndEndsWhenItIsAbandoned) {
  UseRecords({});
  form_ = Cancel;
  // No key is needed: VIEW calls the form before its first key wait, and the cancel ends it.
  Browse({});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].action, 1);
  EXPECT_EQ(calls_[0].phone, std::string(13, ' '));
  EXPECT_EQ(calls_[0].pointer, 0u);
  EXPECT_TRUE(reads().empty());
  EXPECT_FALSE(ViewLocals(*program_).HAS_ENTRIES);
}

TEST_F(ViewTest, EmptyFileShowsTheAddedRecordWithTheBarOnIt) {
  UseRecords({});
  form_ = AddRecord(Rec("312-555-1212", "IL", "Chicago"));
  Browse({key::kCtrlEsc});
  // Only one call: after the add the file has an entry, so VIEW goes on to the list instead of
  // offering the add again.
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(PhoneOn(reads()[0], 1), "312-555-1212");
  EXPECT_EQ(CityOn(reads()[0], 1), "Chicago");
  EXPECT_EQ(BarRow(reads()[0]), 1);
}

TEST_F(ViewTest, DeletingTheOnlyRecordOffersTheAddByItself) {
  UseRecords(NumberedRecords(1));
  form_ = [](Program& p) {
    // The second call comes with ACTION 1 and no record left to delete. Doing nothing there
    // cancels the add and ends the browse, which is why the script has no closing key.
    if (p.ACTION == 3) DeleteRecord(p);
  };
  Browse({key::kDel});
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].action, 3);
  EXPECT_EQ(Trim(calls_[0].phone), "555-0001");
  EXPECT_EQ(calls_[1].action, 1);
  EXPECT_TRUE(testing::StoredRecords(dir_->path()).empty());
}

TEST_F(ViewTest, TypedTextFindsTheFirstRecordAtOrAfterIt) {
  struct Case {
    std::string typed;
    std::string on_bar;
    int bar;
  };
  // The bar's row follows from the record's place among the 30. 415-555-0001 is number 21 with
  // only ten records from it to the end, so the page is 11..30 and the bar is on row 21 - 11 + 1 =
  // 11. 201-555-0010 is number 10, with 21 records from it, so it can head a page.
  const Case cases[] = {
      {"312", "312-555-0001", 1},  // 20 records from it: the page starts with it
      {"3", "312-555-0001", 1},
      {"301", "312-555-0001", 1},   // between keys: the next one
      {"415", "415-555-0001", 11},  // among the last 19: the last page
      {"9", "415-555-0010", 20},    // beyond the last key: the last record
      {"201-555-0010", "201-555-0010", 1},
  };
  UseRecords(AreaCodeRecords());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<Key> keys(c.typed.begin(), c.typed.end());
    keys.push_back(key::F(1));  // beeps; the screen is seen at its wait
    keys.push_back(key::kCtrlEsc);
    const size_t first = reads().size();
    Browse(keys);
    // This is the wait for F1. F1 is not a typing key, so the search put off while typed keys were
    // waiting has run by now.
    const screen::Grid& seen = reads()[first + c.typed.size()];
    EXPECT_EQ(BarRow(seen), c.bar);
    EXPECT_EQ(PhoneOn(seen, c.bar), c.on_bar);
    EXPECT_EQ(SearchText(seen), c.typed);
    EXPECT_TRUE(seen.cursor_visible);
    EXPECT_EQ(seen.cursor_row, 2);
    EXPECT_EQ(seen.cursor_col, 11 + static_cast<int>(c.typed.size()));
  }
}

// Shift-Space types a blank into the search text as Space does, and the
// search runs on it; no beep.
TEST_F(ViewTest, ShiftSpaceTypesABlankIntoTheSearchText) {
  UseRecords(AreaCodeRecords());
  const size_t first = reads().size();
  Browse({key::Char('4'), key::kShiftSpace, key::Char('1'), key::F(1), key::kCtrlEsc});
  // The wait for F1, after the three typed keys.
  const screen::Grid& seen = reads()[first + 3];
  EXPECT_EQ(RowChars(seen, 2, 11, 23), "4 1          ");
  EXPECT_EQ(seen.cursor_col, 14);
  // The blank sorts before the digits: "4 1" finds the first 415 number.
  EXPECT_EQ(PhoneOn(seen, BarRow(seen)), "415-555-0001");
  EXPECT_EQ(keys_->beeps(), 1);  // F1 only
}

TEST_F(ViewTest, WaitingTypingKeysDeferTheSearchToTheLastOne) {
  UseRecords(AreaCodeRecords());
  Browse({'4', '1', '5', key::F(1), key::kCtrlEsc});
  ASSERT_EQ(reads().size(), 5u);
  EXPECT_EQ(SearchText(reads()[1]), "4");
  EXPECT_EQ(SearchText(reads()[2]), "41");
  for (int i : {0, 1, 2}) EXPECT_EQ(Page(reads()[i]), Page(reads()[0])) << i;
  // F1 ends the run of typing keys, so '5' is the last of them and the search has run on "415" by
  // this wait.
  EXPECT_EQ(PhoneOn(reads()[3], BarRow(reads()[3])), "415-555-0001");
}

TEST_F(ViewTest, KeyThatIsNotTypingActsEvenWhenTypingFollowsAtOnce) {
  struct Case {
    Key k;
    int action;
  };
  UseRecords(AreaCodeRecords());
  form_ = Cancel;
  for (const Case& c : {Case{key::kDel, 3}, Case{key::kEnter, 2}, Case{key::kIns, 1}}) {
    SCOPED_TRACE(screen::KeyName(c.k));
    // The cases share one Program and calls_ is never cleared by the fixture, so each case must
    // start its own count.
    calls_.clear();
    Browse({c.k, '4', key::kCtrlEsc});
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].action, c.action);
    // The typed '4' is still handled after the form returns, and its search moves the bar.
    EXPECT_EQ(PhoneOn(reads().back(), BarRow(reads().back())), "415-555-0001");
  }
}

TEST_F(ViewTest, FourteenthCharacterIsDroppedButTheSearchRunsAgain) {
  std::vector<BbsFields> records = AreaCodeRecords();
  records.push_back(Rec("312-555-12345", "IL"));
  UseRecords(records);
  std::vector<Key> keys;
  for (char c : std::string("312-555-12345")) keys.push_back(c);
  // The 13 characters fill the field. Up then moves the bar off the found record, so that the
  // search started by the dropped '9' has something to undo.
  keys.insert(keys.end(), {key::F(1), key::kUp, '9', key::F(1), key::kCtrlEsc});
  Browse(keys);
  ASSERT_EQ(reads().size(), 18u);
  const screen::Grid& found = reads()[13];
  // 312-555-12345 sorts after 312-555-0010 and is number 21 of 31. Only 11 records remain from it,
  // so the page is 12..31 and the bar is on row 10.
  const int bar = BarRow(found);
  EXPECT_EQ(PhoneOn(found, bar), "312-555-12345");
  EXPECT_EQ(BarRow(reads()[15]), bar - 1);  // Up moved the bar
  const screen::Grid& again = reads()[16];
  EXPECT_EQ(BarRow(again), bar);
  EXPECT_EQ(SearchText(again), "312-555-12345");
  // One column past the field, which ends at column 23: 11 + 13 = 24.
  EXPECT_EQ(again.cursor_col, 24);
}

TEST_F(ViewTest, BackspaceToNoCharactersLeavesThePageWhereItIs) {
  UseRecords(AreaCodeRecords());
  Browse({'4', key::F(1), key::kBackspace, key::F(1), key::kCtrlEsc});
  ASSERT_EQ(reads().size(), 5u);
  EXPECT_EQ(Page(reads()[4]), Page(reads()[2]));
  // No search runs on the emptied text; one would have gone to the first record, 201-555-0001.
  EXPECT_EQ(PhoneOn(reads()[4], BarRow(reads()[4])), "415-555-0001");
  EXPECT_EQ(SearchText(reads()[4]), "");
  EXPECT_EQ(reads()[4].cursor_col, 11);
}

TEST_F(ViewTest, WholePhoneSearchComparesTheStateTheBufferHolds) {
  std::vector<BbsFields> records;
  for (int i = 1; i <= 25; ++i)
    records.push_back(Rec(Numbered("201-555-%04d", i), i == 21 ? "KS" : "NJ"));
  // The same PHONE twice, so only STATE decides which is found: blank sorts before AZ, while KS
  // falls between AZ and MN.
  records.push_back(Rec("312-555-0005", "AZ"));
  records.push_back(Rec("312-555-0005", "MN"));
  // Twenty more records follow, so a page can start at either of the two.
  for (int i = 1; i <= 20; ++i) records.push_back(Rec(Numbered("415-555-%04d", i)));
  struct Case {
    const char* name;
    std::vector<Key> before;
    const char* state_found;
  };
  // In the second case End and Down scroll record 21, the one with KS, into view and leave it in
  // the buffer. The typed characters are all waiting, so no earlier search replaces that STATE
  // before the last one runs.
  const Case cases[] = {
      {"after a page display the STATE is blank", {}, "AZ"},
      {"after a one-row scroll it is the record read (KS)", {key::kEnd, key::kDown}, "MN"},
  };
  UseRecords(records);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys = c.before;
    for (char ch : std::string("312-555-0005")) keys.push_back(ch);
    keys.insert(keys.end(), {key::F(1), key::kCtrlEsc});
    Browse(keys);
    // The last screen is the wait for Ctrl-Esc; the one before it is the wait for F1, just after
    // the search.
    const screen::Grid& seen = reads()[reads().size() - 2];
    const int bar = BarRow(seen);
    EXPECT_EQ(PhoneOn(seen, bar), "312-555-0005");
    EXPECT_EQ(StateOn(seen, bar), c.state_found);
  }
}

TEST_F(ViewTest, ShiftTabAndLeftOnRowOneResetTheTypedLengthButKeepTheText) {
  UseRecords(AreaCodeRecords());
  for (Key back : {key::kShiftTab, key::kLeft}) {
    SCOPED_TRACE(screen::KeyName(back));
    const size_t first = reads().size();
    // '4' finds 415-555-0001 on row 11, and Home takes the bar to row 1, where a move back leaves
    // the list for the search text. The '3' typed later then starts a new text instead of making
    // "43".
    Browse({'4', key::kHome, back, key::F(1), '3', key::F(1), key::kCtrlEsc});
    const screen::Grid& after_back = reads()[first + 3];
    EXPECT_EQ(SearchText(after_back), "4");
    EXPECT_EQ(after_back.cursor_col, 11);
    // A move back does not write CURRENT_ROW: the bar returns to the row
    // the list last completed on.
    EXPECT_EQ(BarRow(after_back), 11);
    const screen::Grid& after_three = reads()[first + 5];
    EXPECT_EQ(SearchText(after_three), "3");
    EXPECT_EQ(PhoneOn(after_three, BarRow(after_three)), "312-555-0001");
  }
}

TEST_F(ViewTest, KeysThatCompleteTheListEmptyTheSearchTextAndBarMovesKeepIt) {
  struct Case {
    std::vector<Key> keys;  // the last one is the key looked at
    bool empties;
    int bar_after;
  };
  // '2' finds the record already on row 1, so the rows expected here come from the later keys
  // alone. The same key can do either: Tab on row 1 only moves the bar and keeps the text, but on
  // row 20 it completes the list and empties it.
  const Case cases[] = {
      {{'2', key::kPgDn}, true, 1},
      {{'2', key::kPgUp}, true, 1},
      {{'2', key::kCtrlPgDn}, true, 20},
      {{'2', key::kCtrlPgUp}, true, 1},
      {{'2', key::kUp}, true, 1},
      {{'2', key::kIns}, true, 1},
      {{'2', key::kEnter}, true, 1},
      {{'2', key::kCtrlEnter}, true, 1},
      {{'2', key::kDel}, true, 1},
      {{'2', key::kEnd, key::kTab}, true, 20},
      {{'2', key::kEnd, key::kRight}, true, 20},
      {{'2', key::kEnd, key::kDown}, true, 20},
      {{'2', key::kDown}, false, 2},
      {{'2', key::kTab}, false, 2},
      {{'2', key::kRight}, false, 2},
      {{'2', key::kEnd}, false, 20},
      {{'2', key::kDown, key::kHome}, false, 1},
      {{'2', key::kDown, key::kLeft}, false, 1},
  };
  UseRecords(AreaCodeRecords());
  form_ = Cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(screen::KeyName(c.keys.back()) + " after " + std::to_string(c.keys.size() - 1) +
                 " keys");
    std::vector<Key> keys = c.keys;
    keys.push_back(key::kCtrlEsc);
    Browse(keys);
    // The screen at the wait for the key looked at; the next and last one shows its effect.
    const screen::Grid& before = reads()[reads().size() - 2];
    const screen::Grid& after = reads().back();
    EXPECT_EQ(SearchText(before), "2");
    EXPECT_EQ(SearchText(after), c.empties ? "" : "2");
    EXPECT_EQ(after.cursor_col, c.empties ? 11 : 12);
    EXPECT_EQ(BarRow(after), c.bar_after);
  }
}

TEST_F(ViewTest, TabAndRightOnRowTwentyDoNothingElse) {
  UseRecords(NumberedRecords(45));
  Browse({key::kEnd, key::kTab, key::kRight, key::kCtrlEsc});
  ASSERT_EQ(reads().size(), 4u);
  // Starts at 1 because the first screen is from before End, with the bar still on row 1.
  for (size_t i = 1; i < reads().size(); ++i) EXPECT_EQ(Page(reads()[i]), (PageAt{1, 20, 20})) << i;
  EXPECT_TRUE(HintsOf(reads().back()).empty());
}

TEST_F(ViewTest, EscAndCtrlEscEndTheBrowse) {
  UseRecords(AreaCodeRecords());
  Browse({'2', key::kEsc});
  EXPECT_EQ(reads().size(), 2u);  // no key read after Esc
  // Checked on the live grid because no key wait follows Esc to record the final screen.
  EXPECT_FALSE(grid_.cursor_visible);
  EXPECT_EQ(SearchText(grid_), "");
  EXPECT_EQ(BarRow(grid_), 0);
  EXPECT_TRUE(ViewLocals(*program_).PAGE_TABLE.empty());

  Browse({'2', key::kCtrlEsc});
  EXPECT_EQ(reads().size(), 4u);
  // Ctrl-Esc takes the bar away as Esc does but leaves the search text on the screen.
  EXPECT_EQ(SearchText(grid_), "2");
  EXPECT_EQ(BarRow(grid_), 0);
  EXPECT_TRUE(ViewLocals(*program_).PAGE_TABLE.empty());
}

TEST_F(ViewTest, ScreenAtTheFirstWaitShowsDateRowsBarAndCursor) {
  UseRecords(NumberedRecords(3));
  // The month is padded with a blank and the day with a zero; the year shows two digits.
  for (auto [month, day, shown] : {std::tuple{1, 9, " 1/09/24"}, std::tuple{12, 31, "12/31/24"}}) {
    clock_.Set({.year = 2024, .month = month, .day = day});
    Browse({key::kCtrlEsc});
    const screen::Grid& g = reads().back();
    EXPECT_EQ(RowChars(g, 1, 71, 78), shown);
    EXPECT_EQ(BarRow(g), 1);
    EXPECT_EQ(RecordOn(g, 3), 3);
    EXPECT_EQ(RecordOn(g, 4), 0);
    EXPECT_TRUE(g.cursor_visible);
    EXPECT_EQ(g.cursor_row, 2);
    EXPECT_EQ(g.cursor_col, 11);
    screen::Grid fresh;
    OpenBrowseScreen(fresh);
    WriteBrowseDate(fresh, clock_.Now());
    // Rows 5 to 24 hold the records, so only the rows around the list are compared with a newly
    // drawn screen.
    for (int row : {1, 2, 3, 4, 25}) EXPECT_EQ(g.RowText(row), fresh.RowText(row)) << row;
    for (int row : {1, 2, 3, 4, 25})
      EXPECT_EQ(RowAttrs(g, row, 1, 80), RowAttrs(fresh, row, 1, 80)) << row;
  }
}

TEST_F(ViewTest, PageIsRebuiltAroundTheAddedRecord) {
  struct Case {
    const char* phone;
    int bar;
    int other_row, record_there;
  };
  // The added 555-0040 comes after the existing one and is entry 41 of 46. The last page is then
  // 27..46, which puts the bar on row 41 - 27 + 1 = 15 and record 27 on row 1.
  const Case cases[] = {
      {"555-0003", 1, 2, 4},    // a duplicate key: after record 3, the page starts with it
      {"555-0040", 15, 1, 27},  // fewer than 20 follow: the last page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    // A new file for each case, since the add of the case before would shift the entries. calls_
    // is not reset by this and is cleared below.
    UseRecords(NumberedRecords(45));
    form_ = AddRecord(Rec(c.phone, "NY", "Added"));
    calls_.clear();
    Browse({key::kIns, key::kCtrlEsc});
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].action, 1);
    EXPECT_EQ(calls_[0].pointer, 0u);
    const screen::Grid& g = reads().back();
    EXPECT_EQ(BarRow(g), c.bar);
    EXPECT_EQ(CityOn(g, c.bar), "Added");
    EXPECT_EQ(PhoneOn(g, c.bar), c.phone);
    EXPECT_EQ(RecordOn(g, c.other_row), c.record_there);
  }
}

TEST_F(ViewTest, PageIsRebuiltAroundTheChangedRecordAndStaysAfterACancel) {
  UseRecords(NumberedRecords(45));
  form_ = [](Program& p) {
    p.record.Assign(kPhone, "555-0041");
    p.record.Assign(kState, "ZZ");
    p.bbs.Put();
    ASSERT_EQ(p.bbs.error_code(), 0);
    p.ACTION = 0;
  };
  Browse({key::kDown, key::kDown, key::kEnter, key::kCtrlEsc});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].action, 2);
  EXPECT_EQ(Trim(calls_[0].phone), "555-0003");
  EXPECT_EQ(calls_[0].pointer, 3u);
  const screen::Grid& g = reads().back();
  // Without its old place, record 3 is entry 41 of 45: records 1, 2 and 4 to 41 come before it, as
  // ZZ sorts after NY. The last page is entries 26..45, entry 26 is record 27, and the bar is on
  // row 41 - 26 + 1 = 16.
  EXPECT_EQ(RecordOn(g, 1), 27);
  EXPECT_EQ(BarRow(g), 16);
  EXPECT_EQ(StateOn(g, 16), "ZZ");
  EXPECT_EQ(CityOn(g, 16), "City 3");
  EXPECT_EQ(RecordOn(g, 17), 42);

  form_ = Cancel;
  Browse({key::kDown, key::kCtrlEnter, key::kCtrlEsc});
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].action, 2);
  EXPECT_EQ(Trim(calls_[1].phone), "555-0002");
  // Compares the list before and after the cancelled form: the waits for Ctrl-Enter and for
  // Ctrl-Esc.
  EXPECT_EQ(Page(reads().back()), Page(reads()[reads().size() - 2]));
}

TEST_F(ViewTest, PageIsReloadedFromItsFirstEntryAfterADelete) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    PageAt page;
    int on_bar;
  };
  // After record 45 is deleted, only 19 entries remain from 26 on, so the page moves back to
  // 25..44 to stay full. When the first entry of the page is deleted, the one after it takes its
  // place.
  const Case cases[] = {
      {"row 2 of the first page", {key::kDown, key::kDel}, {1, 21, 2}, 3},
      {"row 1, the page's first entry", {key::kPgDn, key::kDel}, {22, 41, 1}, 22},
      {"the last page", {key::kCtrlPgDn, key::kDel}, {25, 44, 20}, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseRecords(NumberedRecords(45));
    form_ = DeleteRecord;
    std::vector<Key> keys = c.keys;
    keys.push_back(key::kCtrlEsc);
    Browse(keys);
    const screen::Grid& g = reads().back();
    EXPECT_EQ(Page(g), c.page);
    EXPECT_EQ(RecordOn(g, BarRow(g)), c.on_bar);
    EXPECT_EQ(testing::StoredRecords(dir_->path()).size(), 44u);
  }
}

TEST_F(ViewTest, UnreadableRecordUnderTheBarRebuildsOnEnterAndIsIgnoredOnDel) {
  // A cancelled add that removes record 3 behind the page's back.
  const auto remove_three = [](Program& p) {
    p.bbs.Get(3);
    p.bbs.Delete();
    ASSERT_EQ(p.bbs.error_code(), 0);
  };
  UseRecords(NumberedRecords(45));
  form_ = remove_three;
  // Ins runs the stub, and the two Downs reach row 3, whose record is gone. Del leaves the page
  // alone, while Enter reads it anew without record 3 and puts the bar on row 1.
  Browse({key::kIns, key::kDown, key::kDown, key::kDel, key::kEnter, key::kCtrlEsc});
  ASSERT_EQ(calls_.size(), 1u);  // neither Del nor Enter called the form
  ASSERT_EQ(reads().size(), 6u);
  const screen::Grid& after_del = reads()[4];
  EXPECT_EQ(Page(after_del), (PageAt{1, 20, 3}));
  EXPECT_EQ(RecordOn(after_del, 3), 3);  // the row still shows the removed record
  const screen::Grid& after_enter = reads()[5];
  EXPECT_EQ(Page(after_enter), (PageAt{1, 21, 1}));
  EXPECT_EQ(RecordOn(after_enter, 3), 4);
}

TEST_F(ViewTest, FileFailureTheBrowseDoesNotHandleEndsItWithAFatalError) {
  UseRecords(NumberedRecords(3));
  form_ = [](Program& p) {
    p.bbs.Close();
    // Reports a finished write, so VIEW goes back to the file to rebuild its page and finds it
    // closed.
    p.ACTION = 0;
  };
  // Browse expects VIEW to return, so the key and the form are set by hand here.
  keys_->Push(key::kIns);
  ViewLocals(*program_).update_form = form_;
  EXPECT_THROW(VIEW(*program_), storage::FatalError);
}

TEST_F(ViewTest, UpdateFormIsCalledThroughTheProcedureTable) {
  UseRecords(NumberedRecords(45));
  std::vector<Key> keys = {key::kIns};
  for (char c : std::string("555-0007")) keys.push_back(c);
  keys.insert(keys.end(), {key::kCtrlEnter, key::kCtrlEsc});
  // update_form is left unset, so the real form runs. It reads from the same key script: Ins
  // belongs to the list, the phone number and Ctrl-Enter to the form, and Ctrl-Esc to the list
  // again.
  for (Key k : keys) keys_->Push(k);
  ViewLocals(*program_).clock = &clock_;
  VIEW(*program_);
  EXPECT_EQ(keys_->remaining(), 0u);
  const screen::Grid& g = reads().back();
  EXPECT_EQ(BarRow(g), 1);
  EXPECT_EQ(PhoneOn(g, 1), "555-0007");
  EXPECT_EQ(StateOn(g, 1), "");  // blank STATE sorts before record 7's NY
  EXPECT_EQ(RecordOn(g, 2), 7);
  EXPECT_EQ(testing::StoredRecords(dir_->path()).size(), 46u);
}

// After the real form, cancelled by each of its ways out, the list waits
// again with the browse cells as they were and the cursor in the search text.
TEST_F(ViewTest, ListWaitsAgainUnchangedAfterACancelledForm) {
  struct Case {
    const char* what;
    std::vector<Key> form_keys;  // the key that opens the form comes first
  };
  const std::vector<Case> cases = {
      {"change, Esc in PHONE", {key::kEnter, key::kEsc}},
      {"change, Ctrl-Esc after typing in insert mode",
       {key::kEnter, key::kIns, 'X', key::kCtrlEsc}},
      {"add, Esc in PHONE", {key::kIns, key::kEsc}},
      {"delete, Esc at the prompt", {key::kDel, key::kEsc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseRecords(NumberedRecords(25));
    std::vector<Key> keys = c.form_keys;
    keys.push_back(key::kCtrlEsc);  // ends the browse at the next list wait
    for (Key k : keys) keys_->Push(k);
    ViewLocals(*program_).clock = &clock_;
    VIEW(*program_);
    EXPECT_EQ(keys_->remaining(), 0u);

    // The form's own key waits are recorded too, between these two list waits.
    const screen::Grid& before = reads().front();
    const screen::Grid& after = reads().back();
    for (int row = 1; row <= 25; ++row) {
      EXPECT_EQ(after.RowText(row), before.RowText(row)) << row;
      EXPECT_EQ(RowAttrs(after, row, 1, 80), RowAttrs(before, row, 1, 80)) << row;
    }
    EXPECT_TRUE(after.cursor_visible);
    EXPECT_EQ(after.cursor_row, 2);
    EXPECT_EQ(after.cursor_col, 11);
    EXPECT_EQ(testing::StoredRecords(dir_->path()).size(), 25u);
  }
}

TEST_F(ViewTest, VariablesAreSetAnewOnEachCall) {
  UseRecords(NumberedRecords(45));
  Browse({key::kPgDn, key::kDown, key::kCtrlEsc});
  EXPECT_EQ(Page(reads().back()), (PageAt{21, 40, 2}));
  // The same Program again: its VIEW variables outlive the call, so page 21..40 and bar row 2
  // would show here if VIEW did not reset them.
  Browse({key::kCtrlEsc});
  EXPECT_EQ(Page(reads().back()), (PageAt{1, 20, 1}));
  EXPECT_TRUE(ViewLocals(*program_).HAS_ENTRIES);
}

}  // namespace
}  // namespace kostep::app
