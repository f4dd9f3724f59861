// Tests of the fatal error report: its text, wrapping and window.
#include "screen/fatal_report.h"

#include <gtest/gtest.h>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::FillPattern;
using testing::Picture;
using testing::WatchedKeys;

// Builds the facts that the tests start from and then alter one or two fields at a time. It leaves
// context and os_message unset, so a test that wants either one sets it itself. The date and time
// go through ReportDate and ReportTime, so the expected header lines also depend on those two
// functions.
FatalFacts SampleFacts() {
  FatalFacts f;
  f.code = 36;
  f.message = "INVALID DATA FILE";
  f.file = "BBS.DAT";
  f.os_error = 0;
  f.date = ReportDate(2026, 12, 23);
  f.time = ReportTime(10, 37, 21);
  return f;
}

// Each line of the report, the last included, ends in "\r\n". With no system message the DOS line
// keeps the blank that would have come before it, so the expected text is "DOS ERROR :0 " with a
// trailing blank.
TEST(FatalReportTest, BuildsTheReportTextExactly) {
  EXPECT_EQ(FatalReportText(SampleFacts(), "1.0"),
            "KOSTEP 1.0 12/23/26 10:37:21\r\n"
            "BBS.DAT\r\n"
            "ERROR CODE:36 INVALID DATA FILE\r\n"
            "DOS ERROR :0 \r\n");
}

// The joining blank appears just where both parts are present. With one part empty the other
// stands alone, and with both empty the result is an empty string rather than a single blank.
TEST(FatalReportTest, NamesTheContextTheFileOrBoth) {
  const struct {
    const char* context;
    const char* file;
    const char* want;
  } cases[] = {
      {"ERROR IN BUILD", "", "ERROR IN BUILD"},
      {"", "BBS.K01", "BBS.K01"},
      {"ERROR IN BUILD", "BBS.K01", "ERROR IN BUILD BBS.K01"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    FatalFacts f = SampleFacts();
    f.context = c.context;
    f.file = c.file;
    EXPECT_EQ(FailedWhat(f), c.want);
  }
}

// The year is reduced to its last two digits, so 2009 gives "09", and each part is padded with a
// zero.
TEST(FatalReportTest, DatesAndTimesHaveTwoDigitsEach) {
  EXPECT_EQ(ReportDate(2009, 5, 7), "05/07/09");
  EXPECT_EQ(ReportTime(0, 0, 5), "00:00:05");
}

TEST(FatalReportTest, WrapsLinesLongerThan70AndMakesControlCharactersSafe) {
  FatalFacts f = SampleFacts();
  f.file = std::string(100, 'f');
  f.os_error = 13;
  // The escape character becomes '?' in the report, while the printable "[2J" after it is kept as
  // it is.
  f.os_message = "Permission\x1b[2J denied";
  std::string text = FatalReportText(f, "1.0");
  EXPECT_EQ(text, "KOSTEP 1.0 12/23/26 10:37:21\r\n" + std::string(70, 'f') + "\r\n" +
                      std::string(30, 'f') +
                      "\r\n"
                      "ERROR CODE:36 INVALID DATA FILE\r\n"
                      "DOS ERROR :13 Permission?[2J denied\r\n");
  // The window's text is 59 wide: the window wraps the line once, at 59.
  std::vector<std::string> lines = FatalReportScreenLines(f, "1.0");
  // The five lines are the header, two pieces of the file name, the code and the DOS error. Had
  // the window wrapped the report's pieces of 70 and 30 again, the name would take three lines, of
  // 59, 11 and 30, and the count would be six.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], std::string(59, 'f'));
  EXPECT_EQ(lines[2], std::string(41, 'f'));
}

TEST(FatalReportTest, WrapsBetweenWordsWhereABlankFits) {
  FatalFacts f = SampleFacts();
  f.file = "BBS.DAT";
  f.context = "";
  std::string detail;
  // Each round puts the blank before the word, so the name gets no trailing blank. The 7
  // characters of "BBS.DAT" plus ten words of 6 make 67; " word10" would make 74, so the report
  // breaks after word9.
  for (int i = 0; i < 12; ++i) detail += " word" + std::to_string(i);
  f.file += detail;  // "BBS.DAT word0 word1 ... word11": 81 characters
  const std::string text = FatalReportText(f, "1.0");
  // The line breaks at the last blank that fits in 70, which is dropped.
  EXPECT_NE(text.find("\r\nBBS.DAT word0 word1 word2 word3 word4 word5 word6 word7 word8 word9"
                      "\r\nword10 word11\r\n"),
            std::string::npos)
      << text;
  // The window wraps the unwrapped line once at 59: two lines, no line
  // of a single word.
  const std::vector<std::string> lines = FatalReportScreenLines(f, "1.0");
  // Up to word7 the line has 7 + 8 * 6 = 55 characters, and " word8" would make 61, over the
  // window's 59.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "BBS.DAT word0 word1 word2 word3 word4 word5 word6 word7");
  EXPECT_EQ(lines[2], "word8 word9 word10 word11");
}

// The report the user reads: the wording of a real failure with its
// context and file, wrapped once between words at the window's width.
TEST(FatalReportTest, TheWindowWrapsALongContextOnceKeepingWholeWords) {
  Grid grid;
  FatalFacts f = SampleFacts();
  f.code = 42;
  f.message = "INVALID KEY DECLARATION";
  f.context = "ERROR IN OPEN";
  // Joined to the context, the text up to "do not" is exactly 59 characters long, so this also
  // tests that a line as wide as the window's text is kept whole.
  f.file = "BBS.K01 the key attributes of the file do not match the declaration";
  WatchedKeys keys(grid, {key::kEnter});
  ShowFatalReport(grid, keys, f, "1.0");
  const Grid& seen = keys.seen(0);
  // Row 11 is the first text row, below the frame, the title and a blank row. The 63 columns are
  // the two frame columns, a blank inside each and the 59 of the text.
  EXPECT_EQ(Picture(seen, 11, 10, 5, 63),
            "# KOSTEP 1.0 12/23/26 10:37:21                                #\n"
            "# ERROR IN OPEN BBS.K01 the key attributes of the file do not #\n"
            "# match the declaration                                       #\n"
            "# ERROR CODE:42 INVALID KEY DECLARATION                       #\n"
            "# DOS ERROR :0                                                #");
}

// The caller keeps the report (the dump file) while the window stands and
// before the prompt asks for the key.
TEST(FatalReportTest, HandsTheReportOverBeforeThePromptAndTheKey) {
  Grid grid;
  WatchedKeys keys(grid, {key::kEnter});
  std::string handed;
  // report_shown starts false and handed starts empty, so a callback that is never run fails the
  // checks on them below.
  bool prompt_shown = true, report_shown = false;
  const std::string text =
      ShowFatalReport(grid, keys, SampleFacts(), "1.0", [&](const std::string& report) {
        handed = report;
        prompt_shown = grid.RowText(17).find("Press any") != std::string::npos;
        report_shown = grid.RowText(13).find("ERROR CODE:36") != std::string::npos;
        EXPECT_EQ(keys.remaining(), 1u);
      });
  EXPECT_EQ(handed, text);
  EXPECT_FALSE(prompt_shown);
  EXPECT_TRUE(report_shown);
}

TEST(FatalReportTest, ShowsTheHaltWindowWaitsForOneKeyAndReturnsTheText) {
  Grid grid;
  // The pattern makes the final comparison meaningful: on a blank grid, a window that restored
  // blanks instead of the saved cells would go unnoticed. It also turns the cursor on, so finding
  // it hidden below shows that the window hid it.
  FillPattern(grid);
  const Grid before = grid;
  // Two keys are scripted so that reading one too many shows: 'r' must still be there afterwards.
  WatchedKeys keys(grid, {key::Char('q'), key::Char('r')});
  std::string text = ShowFatalReport(grid, keys, SampleFacts(), "1.0");
  EXPECT_EQ(text, FatalReportText(SampleFacts(), "1.0"));
  EXPECT_EQ(keys.remaining(), 1u);
  ASSERT_EQ(keys.seen_count(), 1u);
  // The window is gone from grid by the time the call returns, so its look is checked on the copy
  // taken when the key was read.
  const Grid& seen = keys.seen(0);
  EXPECT_EQ(Picture(seen, 8, 10, 12, 63),
            "+=============================================================+\n"
            "#                         Program Halt                        #\n"
            "#                                                             #\n"
            "# KOSTEP 1.0 12/23/26 10:37:21                                #\n"
            "# BBS.DAT                                                     #\n"
            "# ERROR CODE:36 INVALID DATA FILE                             #\n"
            "# DOS ERROR :0                                                #\n"
            "#                                                             #\n"
            "# Press any key to continue                                   #\n"
            "#                                                             #\n"
            "#                                                             #\n"
            "+=============================================================+");
  EXPECT_EQ(seen.at(8, 10).attr, 0x4F);
  // The window covers rows 8 to 19 and columns 10 to 72, so its shadow ends one row below and one
  // column to the right, at (20, 73).
  EXPECT_EQ(seen.at(20, 73).attr, 0x08);  // the shadow's corner
  EXPECT_FALSE(seen.cursor_visible);
  EXPECT_EQ(grid.cells(), before.cells());
}

TEST(FatalReportTest, ALongReportIsCutToTheWindowAndKeepsThePromptInside) {
  Grid grid;
  FatalFacts f = SampleFacts();
  // At 59 per line, 300 characters need six lines, which with the three other lines make nine,
  // more than the window has room for.
  f.file = std::string(300, 'f');
  WatchedKeys keys(grid, {key::kEnter});
  std::string text = ShowFatalReport(grid, keys, f, "1.0");
  // 300 = 4 * 70 + 20: the returned text keeps every line.
  EXPECT_NE(text.find(std::string(20, 'f') + "\r\nERROR CODE"), std::string::npos);
  const Grid& seen = keys.seen(0);
  // Row 18 is the last one inside the frame, whose bottom is row 19. Columns count from 1 and
  // string offsets from 0, so offset 11 is column 12, where the window's text begins.
  EXPECT_EQ(seen.RowText(18).substr(11, 25), "Press any key to continue");
  EXPECT_EQ(seen.at(19, 10).ch, 0xC8);  // the frame stays whole
}

}  // namespace
}  // namespace kostep::screen
