// The stop box: a message in a red box; the user quits the program (Esc,
// Ctrl-Esc, Ctrl-Q) or continues (Enter, Ctrl-Enter). Puts the screen back
// exactly either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "screen/grid.h"
#include "screen/key_source.h"

namespace kostep::screen {

class StopBox {
 public:
  // Where the box stands and how it looks.
  static constexpr int kRow = 10, kCol = 16, kRows = 7, kCols = 50;
  static constexpr uint8_t kAttr = 0x4F;  // White on Red
  static constexpr int kMessageRow = 13, kPromptRow = 15;
  static constexpr int kMessageWidth = 46;
  // Texts longer than this are shown without the added quotes.
  static constexpr size_t kQuoteLimit = 252;

  // keys must be the raw source: a Ctrl-Break read inside the box ends the
  // program rather than opening another box. version goes in the title.
  StopBox(Grid& grid, KeySource& keys, std::string version);

  // Shows message with quotes added (when shorter than 252 characters), or
  // "NO REASON GIVEN" when there is none. Returns when the user continues;
  // throws ProgramExit{0} when the user quits or presses Ctrl-Break.
  void Stop(std::optional<std::string_view> message);
  // The same with the text shown as it is (the Ctrl-Break box).
  void StopUnquoted(std::string_view text);

  // The pieces of the box, for tests and for callers that need the text.
  static std::string QuoteMessage(std::optional<std::string_view> message);
  // Cut to 46, leading blanks removed, trailing blanks, tabs, CR, LF and
  // backspaces dropped.
  static std::string MessageLine(std::string_view text);
  // The column where a line of length L starts: 18 + (47 - L) / 2.
  static int LineColumn(int length) { return 18 + (47 - length) / 2; }
  std::string Title() const;

 private:
  void Show(std::string_view text);

  Grid& grid_;
  KeySource& keys_;
  std::string version_;
};

// True for the keys that quit from a stop box: Esc, Ctrl-Esc and Ctrl-Q in
// each form a terminal may deliver it.
bool IsStopQuitKey(Key k);
// True for the keys that continue: Enter (main or keypad) and Ctrl-Enter.
bool IsStopContinueKey(Key k);

}  // namespace kostep::screen
