// Tests of the renderer: the exact bytes of small frames, colours, the
// cursor, scroll replay and the notice on a small terminal.
#include "terminal/renderer.h"

#include <gtest/gtest.h>

#include <string>

#include "terminal_test_support.h"

namespace kostep::terminal {
namespace {

using screen::Grid;
using testing::Printable;

// A renderer that has already drawn the grid once.
struct Drawn {
  // The first frame's bytes are thrown away, so a test's next Frame call returns only what changed
  // since this drawing.
  explicit Drawn(ColorMode mode = ColorMode::kAnsi16) : renderer(mode) { renderer.Frame(grid); }
  Grid grid;
  Renderer renderer;
};

TEST(RendererTest, FirstFrameClearsAndDrawsEveryCell) {
  Grid grid;
  Renderer r;
  std::string out = r.Frame(grid);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check:
  // hide the cursor, reset attributes, clear, go home.
  EXPECT_EQ(out.rfind("\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1H", 0), 0u) << Printable(out);
  EXPECT_EQ(r.Frame(grid), "") << "nothing changed, nothing written";
}

TEST(RendererTest, OneChangedCellCostsAMoveAndTheGlyph) {
  Drawn d;
  d.grid.at(3, 10).ch = 0xC9;  // ╔, drawn in the attribute already in force
  // CP437 0xC9 is U+2554, which takes the three UTF-8 bytes e2 95 94. No SGR comes before it.
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[3;10H\xe2\x95\x94"));
}

TEST(RendererTest, AnAttributeChangeEmitsSgrOnceForARun) {
  Drawn d;
  d.grid.SetAttr(5, 3, 3, 0x61);
  d.grid.at(5, 4).ch = 'x';
  // In 0x61 the low digit 1 is VGA blue, SGR 34, and the high digit 6 is brown, SGR 43. VGA and
  // ANSI number red and blue the other way round, so the digits cannot be copied over. One SGR
  // serves columns 3 to 5.
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[5;3H\x1b[0;34;43m x "));
  d.grid.SetAttr(5, 3, 3, 0x07);
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[5;3H\x1b[0;37;40m x "));
}

TEST(RendererTest, ShortGapsAreRewrittenInsteadOfJumped) {
  Drawn d;
  d.grid.at(2, 1).ch = 'a';
  d.grid.at(2, 4).ch = 'b';
  d.grid.at(2, 20).ch = 'c';
  // Columns 2 and 3 cost two spaces, while a move to column 4 would cost six bytes. From column 5
  // to 20 the gap is 15 cells, so the seven-byte move is cheaper.
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[2;1Ha  b\x1b[2;20Hc"));
}

TEST(RendererTest, MapsVgaColoursToSgrInEachTier) {
  struct Case {
    uint8_t attr;
    ColorMode mode;
    const char* sgr;
  };
  // The low four bits are the foreground, with 8 meaning bright (SGR 90 to 97); bits 4 to 6 are
  // the background and bit 7 is blink. So 0x8C gives 91, 40 and 5. Each sequence starts with 0, so
  // nothing carries over from the attribute before it.
  const Case cases[] = {
      {0x1E, ColorMode::kAnsi16, "\x1b[0;93;44m"},    // Yellow on Blue
      {0x4F, ColorMode::kAnsi16, "\x1b[0;97;41m"},    // White on Red
      {0x61, ColorMode::kAnsi16, "\x1b[0;34;43m"},    // Blue on Brown
      {0x03, ColorMode::kAnsi16, "\x1b[0;36;40m"},    // Cyan
      {0x8C, ColorMode::kAnsi16, "\x1b[0;91;40;5m"},  // blinking Light Red
      {0x61, ColorMode::kTrueColor, "\x1b[0;38;2;0;0;170;48;2;170;85;0m"},
      {0x08, ColorMode::kTrueColor, "\x1b[0;38;2;85;85;85;48;2;0;0;0m"},
      {0x1E, ColorMode::kMono, "\x1b[0m"},
      {0x7E, ColorMode::kMono, "\x1b[0m"},
      {0x61, ColorMode::kMono, "\x1b[0;7m"},
      {0x67, ColorMode::kMono, "\x1b[0;7m"},
      {0x07, ColorMode::kMono, "\x1b[0m"},
      {0x87, ColorMode::kMono, "\x1b[0;5m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(SgrFor(c.attr, c.mode)), Printable(c.sgr))
        << "attr " << std::hex << int(c.attr) << " mode " << int(c.mode);
  }
}

TEST(RendererTest, ChoosesTheColourTierFromTheEnvironment) {
  EXPECT_EQ(ColorModeFor(nullptr, nullptr), ColorMode::kAnsi16);
  EXPECT_EQ(ColorModeFor("truecolor", nullptr), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFor("24bit", nullptr), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFor("yes", nullptr), ColorMode::kAnsi16);
  // A non-empty second argument wins over the first, whatever its text.
  EXPECT_EQ(ColorModeFor("truecolor", "1"), ColorMode::kMono);
  EXPECT_EQ(ColorModeFor(nullptr, "yes"), ColorMode::kMono);
  // An empty NO_COLOR is as if it were unset.
  EXPECT_EQ(ColorModeFor("truecolor", ""), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFor(nullptr, ""), ColorMode::kAnsi16);
}

TEST(RendererTest, MonoDoesNotRepeatSgrForAttributesThatLookAlike) {
  Drawn d(ColorMode::kMono);
  d.grid.at(1, 1).attr = 0x1E;
  d.grid.at(1, 2).attr = 0x1C;
  std::string out = d.renderer.Frame(d.grid);
  // Both cells are rewritten because their attributes changed, but in mono these look the same as
  // the one in force, so no SGR is sent.
  EXPECT_EQ(Printable(out), Printable("\x1b[1;1H  "));
}

TEST(RendererTest, ShowsThePlacedCursorInItsShapeAndHidesItDuringTheFrame) {
  Drawn d;
  d.grid.cursor_visible = true;
  d.grid.cursor_row = 2;
  d.grid.cursor_col = 11;
  // Only the cursor changed, and the first frame left it hidden, so no hide is needed: shape,
  // position, then show.
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[4 q\x1b[2;11H\x1b[?25h"));
  d.grid.at(2, 11).ch = 'A';
  d.grid.cursor_col = 12;
  d.grid.cursor_shape = screen::CursorShape::kBlock;
  // The cursor already stands on the changed cell: no move before it.
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[?25lA\x1b[2 q\x1b[?25h"));
  // Hiding costs one sequence, and the frame after it is empty because the renderer remembers the
  // cursor's state too.
  d.grid.cursor_visible = false;
  EXPECT_EQ(Printable(d.renderer.Frame(d.grid)), Printable("\x1b[?25l"));
  EXPECT_EQ(d.renderer.Frame(d.grid), "");
}

TEST(RendererTest, ControlCodesInCellsAreDrawnAsGlyphsNeverAsControls) {
  Drawn d;
  // Columns count from 1, so codes 0 to 31 go to columns 1 to 32.
  for (int c = 0; c < 32; ++c) d.grid.at(7, c + 1).ch = static_cast<uint8_t>(c);
  d.grid.at(7, 33).ch = 0x7F;
  d.grid.at(7, 34).ch = 0x9B;  // a C1 CSI in Latin-1, ¢ in CP437
  std::string out = d.renderer.Frame(d.grid);
  // The opening move contains an ESC of its own, so the check starts after the H that ends it.
  std::string after_move = out.substr(out.find('H') + 1);
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // count as control codes.
  for (unsigned char b : after_move) {
    EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " in " << Printable(out);
  }
}

// The browse's list area: rows 5 to 24, columns 3 to 79, framed by ║.
Grid BrowseLikeGrid() {
  Grid g;
  g.Fill(1, 1, 25, 80, ' ', 0x1E);
  // These borders lie outside the scrolled columns. A terminal scrolls whole rows, so the borders
  // come out right only if they are alike on every row of the region.
  for (int r = 2; r <= 24; ++r) {
    g.at(r, 1).ch = 0xBA;
    g.at(r, 80).ch = 0xBA;
  }
  for (int r = 5; r <= 24; ++r) {
    // The row number in the text makes each row different, so a scroll really changes the list.
    g.Put(r, 3,
          "(555) 010-" + std::to_string(1000 + r) + " CA LOS ANGELES  Some Sysop        A board");
  }
  return g;
}

TEST(RendererTest, ReplaysAOneRowScrollOfTheListAtAboutOneRowsCost) {
  Renderer r;
  Grid g = BrowseLikeGrid();
  r.Frame(g);
  // Twenty rows from row 5 and 77 columns from column 3, moved up by one; a negative last argument
  // moves them down.
  g.Scroll(5, 3, 20, 77, 1);
  g.Put(24, 3, "(555) 010-9999 TX DALLAS      New Sysop         Newest board");
  std::string out = r.Frame(g);
  // Set the margins to rows 5 to 24, scroll up once, then reset the margins so later output is not
  // confined to them.
  EXPECT_NE(out.find("\x1b[5;24r\x1b[S\x1b[r"), std::string::npos) << Printable(out);
  // One row of 80 cells (the frame glyphs take 3 bytes) plus the scroll.
  EXPECT_LT(out.size(), 130u) << Printable(out);
  std::printf("one-row scroll of the list: %zu bytes\n", out.size());

  g.Scroll(5, 3, 20, 77, -1);
  out = r.Frame(g);
  EXPECT_NE(out.find("\x1b[5;24r\x1b[T\x1b[r"), std::string::npos) << Printable(out);
  // 80 cells, four extra bytes for two border glyphs and 13 for the scroll make 97, which leaves
  // room for moves and an SGR.
  EXPECT_LT(out.size(), 130u) << Printable(out);
}

TEST(RendererTest, FallsBackToDiffingWhenTheCellsBesideTheRegionDiffer) {
  Renderer r;
  Grid g = BrowseLikeGrid();
  // Set before the first frame, so the X is already on the screen; scrolling whole rows would
  // carry it from row 10 to row 9.
  g.at(10, 80).ch = 'X';  // the right border differs on one row
  r.Frame(g);
  g.Scroll(5, 3, 20, 77, 1);
  std::string out = r.Frame(g);
  EXPECT_EQ(out.find("\x1b[5;24r"), std::string::npos) << Printable(out);
  EXPECT_NE(out.find("\x1b[24;3H "), std::string::npos) << "the freed row is redrawn";
}

TEST(RendererTest, ShowsANoticeOnATooSmallTerminalUntilItGrows) {
  Grid g;
  Renderer r;
  // SetSize takes rows first, but the notice prints columns first.
  r.SetSize(24, 80);
  std::string out = r.Frame(g);
  EXPECT_NE(
      out.find("KOSTEP needs an 80x25 terminal; this one is 80x24. Esc or Ctrl-C quits.\x1b[?25l"),
      std::string::npos)
      << Printable(out);
  EXPECT_EQ(r.Frame(g), "");
  r.SetSize(20, 30);
  out = r.Frame(g);
  EXPECT_NE(out.find("KOSTEP needs 80x25, not 30x20.\x1b[?25l"), std::string::npos)
      << "cut to the terminal's width: " << Printable(out);
  r.SetSize(30, 100);
  out = r.Frame(g);
  // The screen held the notice, so nothing on it can be reused. The cursor is already hidden, so
  // the frame starts with the reset.
  EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u) << "a full repaint: " << Printable(out);
}

// One line that fits, naming the size and the way out as far as it can.
TEST(RendererTest, TheTooSmallNoticeIsOneLineOfTheTerminalsWidth) {
  const struct {
    int rows, cols;
    const char* want;
  } cases[] = {
      {24, 80, "KOSTEP needs an 80x25 terminal; this one is 80x24. Esc or Ctrl-C quits."},
      {25, 79, "KOSTEP needs an 80x25 terminal; this one is 79x25. Esc or Ctrl-C quits."},
      {24, 71, "KOSTEP needs an 80x25 terminal; this one is 71x24. Esc or Ctrl-C quits."},
      {24, 70, "KOSTEP needs 80x25, not 70x24. Esc quits."},
      {20, 41, "KOSTEP needs 80x25, not 41x20. Esc quits."},
      {20, 30, "KOSTEP needs 80x25, not 30x20."},
      {1, 1, "K"},
  };
  // The longest wording that fits is chosen: the full one has 71 characters, the next 41, the
  // shortest 30, and below that it is cut. So 71 columns get the first and 70 the second.
  for (const auto& c : cases) EXPECT_EQ(NoticeText(c.rows, c.cols), c.want) << c.cols;
}

TEST(RendererTest, InvalidateRepaintsEverything) {
  Drawn d;
  d.renderer.Invalidate();
  // A full screen is 25 x 80 = 2000 cells of at least one byte each; without Invalidate this frame
  // would be empty.
  EXPECT_GT(d.renderer.Frame(d.grid).size(), 2000u);
}

}  // namespace
}  // namespace kostep::terminal
