// The real kostep on the terminals users have: one smaller than 80x25 (the
// 80x24 default of most emulators), resizes in the middle of a run, the
// modified keys a modern terminal reports, Shift-Space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace kostep::e2e {
namespace {

constexpr char kPgDn[] = "\x1b[6~";
constexpr uint8_t kBarAttr = 0x61;

// 45 records, phones (201)555-1000 upward, so that key order is the order
// written.
std::vector<std::string> Records() {
  std::vector<std::string> records;
  for (int i = 0; i < 45; ++i) {
    char phone[16];
    (void)std::snprintf(phone, sizeof phone, "(%03d)555-%04d", 201 + i, 1000 + i);
    records.push_back(std::string(phone) + "|IL|City " + std::to_string(i) + "|Sysop " +
                      std::to_string(i) + "|Board " + std::to_string(i));
  }
  return records;
}

std::string Phone(int i) { return Records()[i].substr(0, 13); }

// Every cell (glyph and attribute) of the top-left 80x25 and the cursor.
std::string Picture(const VtermScreen& s) {
  std::string out;
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      out += std::to_string(s.Glyph(r, c)) + ":" + std::to_string(s.Attr(r, c)) + " ";
    }
    out += '\n';
  }
  return out + std::to_string(s.cursor_row()) + "," + std::to_string(s.cursor_col());
}

// The browse with list row 1 showing record `first` and the bar on row `bar`.
bool BrowseAt(const VtermScreen& s, int first, int bar) {
  return s.rows() >= 25 && s.cols() >= 80 && s.Char(1, 1) == 0xC9 &&
         RowUtf8(s, 5, 3).rfind(Phone(first), 0) == 0 && s.Attr(4 + bar, 3) == kBarAttr &&
         s.Attr(4 + bar, 79) == kBarAttr;
}

bool NoticeShown(const VtermScreen& s, int rows, int cols) {
  const std::string line = RowUtf8(s, 1);
  return line.rfind("KOSTEP needs an 80x25 terminal; this one is " + std::to_string(cols) + "x" +
                        std::to_string(rows) + ".",
                    0) == 0;
}

class TooSmallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ToolsBuilt()) << "kostep or the fixture writer is not built: " << KostepPath();
    MakeFiles(dir_.path(), Records());
  }

  ProgramOptions Options(int rows, int cols) {
    ProgramOptions o = KostepOptions(dir_.path());
    o.rows = rows;
    o.cols = cols;
    return o;
  }

  Scratch dir_{"small"};
};

struct LeaveCase {
  const char* name;
  int rows, cols;
  const char* bytes;
};

class TooSmallLeaveTest : public TooSmallTest, public testing::WithParamInterface<LeaveCase> {};

// The notice says how to leave; other keys are dropped; the leave keys end
// the program with exit code 0 as on the list's first stop.
TEST_P(TooSmallLeaveTest, NoticeNamesTheWayOutAndTheKeyEndsTheProgramWithZero) {
  const LeaveCase& c = GetParam();
  PtyProgram k(Options(c.rows, c.cols));
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return NoticeShown(s, c.rows, c.cols); }))
      << k.Dump();
  EXPECT_NE(RowUtf8(k.screen(), 1).find("Esc or Ctrl-C quits."), std::string::npos) << k.Dump();
  for (int row = 2; row <= c.rows; ++row)
    EXPECT_EQ(RowUtf8(k.screen(), row), std::string(c.cols, ' '));

  // Keys the browse would act on are dropped while the screen cannot be seen.
  k.SendKeys(std::string(kPgDn) + "x\r\x1b[2~");
  EXPECT_FALSE(k.WaitExit(Ms(300))) << "ended on a key that does not leave";

  k.SendKeys(c.bytes);
  EXPECT_EQ(k.WaitExit(), 0) << k.Dump();
}

INSTANTIATE_TEST_SUITE_P(Keys, TooSmallLeaveTest,
                         testing::Values(LeaveCase{"Esc_79x24", 24, 79, "\x1b"},
                                         LeaveCase{"Esc_80x24", 24, 80, "\x1b"},
                                         LeaveCase{"CtrlQ_79x24", 24, 79, "\x11"},
                                         LeaveCase{"CtrlQ_80x24", 24, 80, "\x11"},
                                         LeaveCase{"CtrlEsc_80x24", 24, 80, "\x1b[27;5u"},
                                         LeaveCase{"CtrlC_79x24", 24, 79, "\x03"},
                                         LeaveCase{"CtrlC_80x24", 24, 80, "\x03"},
                                         LeaveCase{"CtrlBreak_80x24", 24, 80, "\x1b[99;5u"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started at 80x24 the program waits unseen; at 80x25 it shows the browse
// as a fresh start would, and a later 80x24 spell changes nothing.
TEST_F(TooSmallTest, ResizingTo80x25ResumesExactlyWhereTheProgramWas) {
  PtyProgram k(Options(24, 80));
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return NoticeShown(s, 24, 80); })) << k.Dump();
  k.SendKeys(kPgDn);  // dropped
  k.Settle(Ms(100));

  k.Resize(25, 80);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_EQ(k.screen().cursor_row(), 2);
  EXPECT_EQ(k.screen().cursor_col(), 11);

  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 20, 1); })) << k.Dump();
  k.Settle(Ms(50));
  const std::string before = Picture(k.screen());

  k.Resize(24, 80);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return NoticeShown(s, 24, 80); })) << k.Dump();
  k.SendKeys(std::string(kPgDn) + "\x1b[B");  // dropped
  k.Settle(Ms(100));
  k.Resize(25, 80);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return Picture(s) == before; })) << k.Dump();

  // And the browse goes on from there.
  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 25, 1); })) << k.Dump();
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// The list at 80x25 on the 45 records with the bar on row 3.
class ListKeysTest : public TooSmallTest {
 protected:
  void Start() {
    k_ = std::make_unique<PtyProgram>(Options(25, 80));
    ASSERT_TRUE(k_->WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k_->Dump();
    k_->SendKeys("\x1b[B\x1b[B");
    ASSERT_TRUE(k_->WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 3); })) << k_->Dump();
    k_->Settle(Ms(50));
  }
  std::unique_ptr<PtyProgram> k_;
};

struct ModifiedKey {
  const char* name;
  const char* bytes;
  int first, bar;  // what the list shows afterwards; -1: beeps, no change
};

// Sends the key (its bytes in one write, as a terminal sends them) and
// expects one beep and not a cell or the cursor changed.
void BeepsOnceAndChangesNothing(PtyProgram& k, const char* bytes) {
  const std::string before = Picture(k.screen());
  const int bells = k.screen().bells();
  k.SendKeys(bytes);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return s.bells() > bells; })) << k.Dump();
  k.Settle(Ms(60));
  EXPECT_EQ(k.screen().bells(), bells + 1);
  EXPECT_EQ(Picture(k.screen()), before) << k.Dump();
}

// Alt with Enter, Ctrl-Enter, Tab, Backspace, Esc, a Ctrl letter and Up as
// a terminal with "Alt sends ESC" sends them: ESC and the key in one burst.
const ModifiedKey kEscPrefixedAltKeys[] = {
    {"Alt-Enter (ESC CR)", "\x1b\r", -1, -1},       {"Alt-Ctrl-Enter (ESC LF)", "\x1b\n", -1, -1},
    {"Alt-Tab (ESC TAB)", "\x1b\t", -1, -1},        {"Alt-Backspace (ESC DEL)", "\x1b\x7f", -1, -1},
    {"Alt-Backspace (ESC BS)", "\x1b\x08", -1, -1}, {"Alt-Esc (ESC ESC)", "\x1b\x1b", -1, -1},
    {"Alt-Ctrl-Q (ESC DC1)", "\x1b\x11", -1, -1},   {"Alt-Ctrl-X (ESC CAN)", "\x1b\x18", -1, -1},
    {"Alt-Up (ESC ESC [ A)", "\x1b\x1b[A", -1, -1},
};

// The keys the list acts on, with modifiers: a form the Parts name acts as
// they say (Shift forms as the plain key, Ctrl-PgDn ...); every other one
// beeps once and changes nothing.
TEST_F(ListKeysTest, ModifiedKeysBeepAndChangeNothingUnlessThePartsNameThem) {
  Start();
  PtyProgram& k = *k_;
  const ModifiedKey cases[] = {
      {"Ctrl-Ins", "\x1b[2;5~", -1, -1},      {"Ctrl-Del", "\x1b[3;5~", -1, -1},
      {"Alt-Ins", "\x1b[2;3~", -1, -1},       {"Alt-Del", "\x1b[3;3~", -1, -1},
      {"Ctrl-Up", "\x1b[1;5A", -1, -1},       {"Alt-Up", "\x1b[1;3A", -1, -1},
      {"Ctrl-Down", "\x1b[1;5B", -1, -1},     {"Alt-Down", "\x1b[1;3B", -1, -1},
      {"Alt-Home", "\x1b[1;3H", -1, -1},      {"Alt-End", "\x1b[1;3F", -1, -1},
      {"Alt-PgDn", "\x1b[6;3~", -1, -1},      {"Alt-PgUp", "\x1b[5;3~", -1, -1},
      {"Ctrl-Left", "\x1b[1;5D", -1, -1},     {"Ctrl-Right", "\x1b[1;5C", -1, -1},
      {"Ctrl-Home", "\x1b[1;5H", -1, -1},     {"Ctrl-End", "\x1b[1;5F", -1, -1},
      {"Alt-Enter", "\x1b[27;3;13~", -1, -1}, {"Ctrl-Tab", "\x1b[27;5;9~", -1, -1},
      {"Alt-Esc", "\x1b[27;3u", -1, -1},      {"Ctrl-Backspace", "\x1b[127;5u", -1, -1},
      {"Shift-Down", "\x1b[1;2B", 0, 4},      {"Shift-Up", "\x1b[1;2A", 0, 3},
      {"Shift-PgDn", "\x1b[6;2~", 20, 3},     {"Shift-PgUp", "\x1b[5;2~", 0, 3},
      {"Ctrl-PgDn", "\x1b[6;5~", 25, 20},     {"Ctrl-PgUp", "\x1b[5;5~", 0, 1},
      {"Shift-End", "\x1b[1;2F", 0, 20},      {"Shift-Home", "\x1b[1;2H", 0, 1},
  };
  std::vector<ModifiedKey> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(kEscPrefixedAltKeys), std::end(kEscPrefixedAltKeys));
  for (const ModifiedKey& c : all) {
    SCOPED_TRACE(c.name);
    if (c.first < 0) {
      BeepsOnceAndChangesNothing(k, c.bytes);
    } else {
      const int bells = k.screen().bells();
      k.SendKeys(c.bytes);
      ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return BrowseAt(s, c.first, c.bar); }))
          << k.Dump();
      k.Settle(Ms(60));
      EXPECT_EQ(k.screen().bells(), bells);
    }
  }
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// The same Alt keys in a text field of the change form, after typing: a
// beep each, the typing kept, the cursor where it was. Esc typed alone, and
// Enter after it, are still the two keys: the typing undone, then the next
// field.
TEST_F(ListKeysTest, EscPrefixedAltKeysBeepInATextFieldAndKeepTheTyping) {
  Start();
  PtyProgram& k = *k_;
  k.SendKeys("\r");
  ASSERT_TRUE(k.WaitForText(9, "Record will be Changed", 30)) << k.Dump();
  k.SendKeys("x");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return RowUtf8(s, 10, 30).substr(0, 13) == "x203)555-1002" && s.cursor_row() == 10 &&
           s.cursor_col() == 31;
  })) << k.Dump();
  k.Settle(Ms(50));
  for (const ModifiedKey& c : kEscPrefixedAltKeys) {
    SCOPED_TRACE(c.name);
    BeepsOnceAndChangesNothing(k, c.bytes);
  }
  const int bells = k.screen().bells();
  k.SendKeys("\x1b");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return RowUtf8(s, 10, 30).substr(0, 13) == Phone(2) && s.cursor_col() == 30;
  })) << "Esc undoes the typing: "
      << k.Dump();
  k.Settle(Ms(60));
  k.SendKeys("\r");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return s.cursor_row() == 11 && s.cursor_col() == 30;
  })) << "Enter moves to STATE: "
      << k.Dump();
  EXPECT_EQ(k.screen().bells(), bells);
  k.SendKeys("\x11");  // Ctrl-Esc: the form cancelled
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 3); })) << k.Dump();
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// At the delete prompt each Alt key beeps and the prompt waits again; Esc
// typed alone cancels the delete, and Enter after it opens the change form.
TEST_F(ListKeysTest, EscPrefixedAltKeysBeepAtTheDeletePrompt) {
  Start();
  PtyProgram& k = *k_;
  k.SendKeys("\x1b[3~");
  ASSERT_TRUE(k.WaitForText(9, "Press Enter to Delete", 31)) << k.Dump();
  k.Settle(Ms(50));
  for (const ModifiedKey& c : kEscPrefixedAltKeys) {
    SCOPED_TRACE(c.name);
    BeepsOnceAndChangesNothing(k, c.bytes);
  }
  const int bells = k.screen().bells();
  k.SendKeys("\x1b");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return s.Dump().find("Press Enter to Delete") == std::string::npos && BrowseAt(s, 0, 3);
  })) << k.Dump();
  k.Settle(Ms(60));
  k.SendKeys("\r");
  ASSERT_TRUE(k.WaitForText(9, "Record will be Changed", 30)) << k.Dump();
  EXPECT_EQ(RowUtf8(k.screen(), 10, 30).substr(0, 13), Phone(2)) << "the record is still there";
  EXPECT_EQ(k.screen().bells(), bells);
  k.SendKeys("\x11");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 3); })) << k.Dump();
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// Shift-Space types a blank into the search text, as Space does.
TEST_F(ListKeysTest, ShiftSpaceTypesABlankIntoTheSearchText) {
  Start();
  PtyProgram& k = *k_;
  k.SendKeys("(2\x1b[32;2u");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return RowUtf8(s, 2, 11).substr(0, 13) == "(2           " && s.cursor_col() == 14;
  })) << k.Dump();
  k.SendKeys("x");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return RowUtf8(s, 2, 11).substr(0, 13) == "(2 x         " && s.cursor_col() == 15;
  })) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_EQ(k.screen().bells(), 0);
  // "(2 x" sorts before "(201)...": the bar on the first record.
  EXPECT_TRUE(BrowseAt(k.screen(), 0, 1)) << k.Dump();
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// Ctrl-Z under a shell with job control: the terminal is given back as at
// exit, the job stops; fg brings the browse back in full, as it was.
TEST_F(TooSmallTest, CtrlZSuspendsWithTheTerminalRestoredAndFgRepaintsInFull) {
  ProgramOptions o = Options(25, 80);
  o.job_control = true;
  PtyProgram k(o);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k.Dump();
  k.SendKeys("\x1b[B");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 2); })) << k.Dump();
  k.Settle(Ms(50));
  const std::string before = Picture(k.screen());
  EXPECT_FALSE(k.TerminalIsCooked());

  k.SendKeys("\x1a");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return s.Dump().find(kStoppedText) != std::string::npos;
  })) << k.Dump();
  EXPECT_TRUE(k.TerminalIsCooked()) << "raw mode left while stopped";
  EXPECT_TRUE(k.screen().cursor_visible());
  EXPECT_FALSE(k.WaitExit(Ms(50)));

  k.Mark();
  k.Continue();
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return k.BytesSinceMark() > 1500 && Picture(s) == before;
  })) << k.Dump();
  EXPECT_FALSE(k.TerminalIsCooked());
  k.SendKeys("\x1b[B");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 3); })) << k.Dump();
  EXPECT_EQ(k.screen().bells(), 0) << "a stop that happened is no refused key";
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// Where the terminal has no suspend character, Ctrl-Z is a key like any
// other the list does not use: one beep, nothing else.
TEST_F(TooSmallTest, CtrlZBeepsWhereTheTerminalHasNoSuspendCharacter) {
  ProgramOptions o = Options(25, 80);
  o.suspend_char = false;
  PtyProgram k(o);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k.Dump();
  k.Settle(Ms(50));
  const std::string before = Picture(k.screen());
  k.SendKeys("\x1a");
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return s.bells() == 1; })) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_EQ(Picture(k.screen()), before);
  k.SendKeys("\x11");
  EXPECT_EQ(k.WaitExit(), 0);
}

// Where no shell controls the job (kostep started as a session of its own,
// as `xterm -e kostep` or setsid start it, or in the orphaned group of a
// `sh -c` that leads the session) the stop signal would be discarded:
// Ctrl-Z is then a key like any other the list does not use, a beep each
// time, and the next key acts as always.
TEST_F(TooSmallTest, CtrlZBeepsWhereNoShellControlsTheJob) {
  const struct {
    const char* what;
    bool through_sh;
  } cases[] = {{"kostep leading its own session", false},
               {"kostep in the orphaned group of sh -c", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramOptions o = Options(25, 80);
    if (c.through_sh) o.argv = {"/bin/sh", "-c", "'" + KostepPath() + "'; exit $?"};
    PtyProgram k(o);
    ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k.Dump();
    k.Settle(Ms(50));
    if (!c.through_sh) {
      ASSERT_EQ(getsid(k.pid()), k.pid()) << "the pty's child leads a session";
    }
    const std::string before = Picture(k.screen());
    for (int n = 1; n <= 2; ++n) {
      k.SendKeys("\x1a");
      ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return s.bells() == n; })) << k.Dump();
      k.Settle(Ms(60));
      EXPECT_EQ(k.screen().bells(), n);
      EXPECT_EQ(Picture(k.screen()), before) << k.Dump();
      EXPECT_FALSE(k.TerminalIsCooked());
    }
    k.SendKeys("\x1b[B");
    ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 2); })) << k.Dump();
    k.Settle(Ms(50));
    EXPECT_EQ(k.screen().bells(), 2);
    k.SendKeys("\x11");
    EXPECT_EQ(k.WaitExit(), 0);
  }
}

struct TermCase {
  const char* term;  // nullptr: TERM unset
  bool refused;
};

// A terminal type that cannot place the cursor: one line on standard
// error and exit code 2, before anything is drawn.
TEST_F(TooSmallTest, ATerminalThatCannotPlaceTheCursorGetsOneLineAndExitCode2) {
  const TermCase cases[] = {{"dumb", true}, {"", true}, {"xterm", false}, {"vt100", false}};
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.term);
    ProgramOptions o = Options(25, 80);
    o.env.emplace_back("TERM", c.term);
    PtyProgram k(o);
    if (c.refused) {
      EXPECT_EQ(k.WaitExit(), 2);
      const std::string shown = k.Dump();
      EXPECT_NE(shown.find("kostep: "), std::string::npos) << shown;
      EXPECT_EQ(shown.find("Search:"), std::string::npos) << shown;
      EXPECT_EQ(k.screen().cursor_row(), 2) << "one line: " << shown;
      EXPECT_EQ(k.screen().cursor_col(), 1) << shown;
    } else {
      ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BrowseAt(s, 0, 1); })) << k.Dump();
      k.SendKeys("\x11");
      EXPECT_EQ(k.WaitExit(), 0);
    }
  }
}

}  // namespace
}  // namespace kostep::e2e
