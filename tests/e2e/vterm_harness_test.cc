// Tests of the end-to-end harness with small programs, and of the renderer
// through a real terminal emulator: every CP437 code and attribute arrives.
#include "vterm_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "screen/grid.h"
#include "terminal/renderer.h"

namespace kostep::e2e {
namespace {

// The expected 19 bytes are 5 for the word, 1 for \r, 2 for the \n that became \r\n, 6 for the
// cursor move and 5 for the last word. The escape puts the text at row 3, column 5, and the
// harness finds it there, so its rows and columns count from 1. RowText pads with blanks, hence
// the sixth character.
TEST(VtermHarnessTest, ShowsWhatAProgramPrintsAndItsExitCode) {
  PtyProgram p({.argv = {"/bin/sh", "-c", "printf 'hello\\r\\n\\033[3;5Hthere'; exit 7"}});
  EXPECT_TRUE(p.WaitForText(3, "there", 5));
  EXPECT_EQ(p.WaitExit(), 7);
  EXPECT_EQ(p.screen().RowText(1).substr(0, 6), "hello ");
  EXPECT_EQ(p.Dump().substr(0, 6), "hello ");
  EXPECT_EQ(p.total_bytes(), 19u);  // the pty turns the one \n into \r\n
}

TEST(VtermHarnessTest, PassesTheEnvironmentTheDirectoryAndTheSize) {
  PtyProgram p(
      {.argv = {"/bin/sh", "-c", "printf '%s %s %s' \"$KOSTEP_X\" \"$PWD\" \"$(stty size)\""},
       .env = {{"KOSTEP_X", "seen"}},
       .cwd = "/tmp",
       .rows = 30,
       .cols = 100});
  // stty prints the rows before the columns, so one line of output checks the variable, the
  // directory and the window size.
  EXPECT_TRUE(p.WaitForText(1, "seen /tmp 30 100"));
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(VtermHarnessTest, SendsKeysAndCountsBytesSinceAMark) {
  PtyProgram p({.argv = {"/bin/sh", "-c", "read x; printf 'got:%s' \"$x\"; sleep 5"}});
  // Anything the shell prints while starting must arrive before the mark, or it would count as an
  // answer to the keys.
  p.Settle(Ms(50));
  p.Mark();
  // The terminal turns \r into the newline that ends the shell's read. Its echo moves the cursor
  // down, so the reply stands on row 2.
  p.SendKeys("abc\r");
  EXPECT_TRUE(p.WaitForText(2, "got:abc"));
  EXPECT_GE(p.BytesSinceMark(), 7u);  // the echo and the reply
}

TEST(VtermHarnessTest, TimesOutInsteadOfHangingAndKillsTheChild) {
  // Kept outside the block because the harness object is gone by the time the pid is probed.
  pid_t pid;
  {
    PtyProgram p({.argv = {"/bin/sleep", "30"}});
    pid = p.pid();
    EXPECT_FALSE(p.WaitForText(1, "never", 0, Ms(100)));
    EXPECT_EQ(p.WaitExit(Ms(50)), std::nullopt);
  }
  // Signal 0 only asks whether the process exists. A child that was killed but not waited for
  // would still be found, so this also checks that the destructor reaps it.
  EXPECT_NE(kill(pid, 0), 0) << "the child is gone after the harness";
}

TEST(VtermHarnessTest, ReportsDeathBySignalAs128PlusTheSignal) {
  PtyProgram p({.argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  // The shell signals itself; SIGTERM is 15, so the result is 143.
  EXPECT_EQ(p.WaitExit(), 128 + SIGTERM);
}

TEST(VtermHarnessTest, ResizeReachesTheProgram) {
  PtyProgram p({.argv = {"/bin/sh", "-c",
                         "trap 'stty size' WINCH; printf ready; while :; do sleep 0.05; done"}});
  // The program prints this after setting its trap, so the resize cannot come before the handler.
  // The shell runs a trap once its current command ends, and the short sleeps keep that delay
  // small.
  ASSERT_TRUE(p.WaitForText(1, "ready"));
  p.Resize(30, 90);
  EXPECT_TRUE(
      p.WaitFor([](const VtermScreen& s) { return s.Dump().find("30 90") != std::string::npos; }));
}

// The renderer's bytes for a grid, through libvterm.
struct Rendered {
  explicit Rendered(terminal::ColorMode mode) : renderer(mode) {}
  // The renderer and the screen both live on between calls, so a mistake in one frame stays
  // visible in the checks after the next.
  void Draw() { screen.Feed(renderer.Frame(grid)); }
  screen::Grid grid;
  terminal::Renderer renderer;
  VtermScreen screen;
};

TEST(RendererThroughVtermTest, DrawsEvery256CodeAsItsGlyphAndNothingElseChanges) {
  for (auto mode : {terminal::ColorMode::kAnsi16, terminal::ColorMode::kTrueColor}) {
    Rendered r(mode);
    r.grid.Fill(1, 1, 25, 80, '.', 0x1E);
    // The screen is full of dots before the codes go in, so the second frame has to replace old
    // characters and leave the others alone.
    r.Draw();
    // Codes 0..255 on rows 3..6, 64 a row; 0 is drawn as a blank.
    for (int code = 0; code < 256; ++code) r.grid.at(3 + code / 64, 1 + code % 64).ch = code;
    // The cursor is set away from the changed rows, so it must be moved there after the cells are
    // drawn.
    r.grid.cursor_visible = true;
    r.grid.cursor_row = 2;
    r.grid.cursor_col = 5;
    r.Draw();
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        uint8_t want = r.grid.at(row, col).ch;
        if (want == 0) want = ' ';
        EXPECT_EQ(r.screen.Char(row, col), want) << "row " << row << " col " << col;
        EXPECT_EQ(r.screen.Attr(row, col), 0x1E) << "row " << row << " col " << col;
      }
    }
    EXPECT_EQ(r.screen.cursor_row(), 2);
    EXPECT_EQ(r.screen.cursor_col(), 5);
    EXPECT_TRUE(r.screen.cursor_visible());
  }
}

TEST(RendererThroughVtermTest, EveryAttributeArrivesInBothColourTiers) {
  for (auto mode : {terminal::ColorMode::kAnsi16, terminal::ColorMode::kTrueColor}) {
    Rendered r(mode);
    // The attributes run on over the rows, 80 to each: 255 lands on row 4, column 16.
    for (int a = 0; a < 256; ++a)
      r.grid.at(1 + a / 80, 1 + a % 80) = {'x', static_cast<uint8_t>(a)};
    r.Draw();
    for (int a = 0; a < 256; ++a) {
      EXPECT_EQ(int(r.screen.Attr(1 + a / 80, 1 + a % 80)), a) << "mode " << int(mode);
    }
  }
}

TEST(RendererThroughVtermTest, AScrolledFrameLooksLikeTheGrid) {
  Rendered r(terminal::ColorMode::kAnsi16);
  r.grid.Fill(1, 1, 25, 80, ' ', 0x1E);
  for (int row = 1; row <= 25; ++row) {
    r.grid.at(row, 1).ch = 0xBA;
    r.grid.at(row, 80).ch = 0xBA;
    r.grid.Put(row, 3, "entry " + std::to_string(row));
  }
  r.Draw();
  for (int step = 0; step < 6; ++step) {
    // Steps 2 and 5 scroll down and the others up. The new entry goes into the row that was freed,
    // 24 after scrolling up and 5 after scrolling down.
    int lines = step % 3 == 2 ? -1 : 1;
    r.grid.Scroll(5, 3, 20, 77, lines);
    r.grid.Put(lines > 0 ? 24 : 5, 3, "new " + std::to_string(step));
    // The marked row lies inside the scrolled area, so later steps must carry its colour along:
    // row 10, marked in step 0, has moved to row 9 after step 1.
    r.grid.SetAttr(10 + step, 3, 77, 0x61);
    r.Draw();
    for (int row = 1; row <= 25; ++row) {
      EXPECT_EQ(r.screen.RowText(row), r.grid.RowText(row)) << "step " << step << " row " << row;
      for (int col = 1; col <= 80; ++col) {
        ASSERT_EQ(r.screen.Attr(row, col), r.grid.at(row, col).attr)
            << "step " << step << " row " << row << " col " << col;
      }
    }
  }
}

}  // namespace
}  // namespace kostep::e2e
