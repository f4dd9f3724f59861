// The stop box: layout, message rules and its key loop.
#include "screen/stop_box.h"

#include <cstdio>

#include "screen/program_exit.h"
#include "screen/window.h"

namespace kostep::screen {
namespace {

// Shows a message in a framed window and holds the program there until a key decides. Stop and
// StopUnquoted differ in the quoting and both end in Show, which opens the window, writes title,
// message and prompt, then reads keys. Continuing is a plain return; quitting leaves as a thrown
// ProgramExit.
constexpr std::string_view kPrompt = "Press Esc to quit program, Enter to continue";
constexpr std::string_view kNoReason = "NO REASON GIVEN";

}  // namespace

bool IsStopQuitKey(Key k) {
  return k == key::kEsc || k == key::kCtrlEsc || k == key::Char(0x11) || k == key::Ctrl('Q') ||
         k == key::Ctrl('q') || k == key::Ctrl(0x11);
}

bool IsStopContinueKey(Key k) {
  return k == key::kEnter || k == key::kKeypadEnter || k == key::kCtrlEnter;
}

StopBox::StopBox(Grid& grid, KeySource& keys, std::string version)
    : grid_(grid), keys_(keys), version_(std::move(version)) {}

std::string StopBox::QuoteMessage(std::optional<std::string_view> message) {
  if (!message) return std::string(kNoReason);
  // A message of exactly 252 characters already goes unquoted; one of 251 gets its quotes and
  // becomes 253 long.
  if (message->size() >= kQuoteLimit) return std::string(*message);
  std::string quoted = "'";
  quoted += *message;
  quoted += '\'';
  return quoted;
}

std::string StopBox::MessageLine(std::string_view text) {
  // Leading blanks count towards the 46: a text of 4 blanks and 50 letters keeps 42 letters.
  text = text.substr(0, kMessageWidth);
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  size_t last = text.find_last_not_of(" \t\r\n\b");
  if (last == std::string_view::npos) return {};
  return std::string(text.substr(0, last + 1));
}

std::string StopBox::Title() const {
  char buf[128];
  (void)std::snprintf(buf, sizeof buf, "Program Stop  %s", version_.c_str());
  return buf;
}

void StopBox::Stop(std::optional<std::string_view> message) { Show(QuoteMessage(message)); }

void StopBox::StopUnquoted(std::string_view text) { Show(text); }

void StopBox::Show(std::string_view text) {
  Window box(grid_, WindowLayout{.row = kRow,
                                 .col = kCol,
                                 .rows = kRows,
                                 .cols = kCols,
                                 .attr = kAttr,
                                 .frame = FrameStyle::kDouble,
                                 .shadow = true});
  box.PutCentred(2, Title());
  std::string line = MessageLine(text);
  // A full line of 46 starts in column 18 and ends in 63, inside the frame columns 16 and 65.
  grid_.Put(kMessageRow, LineColumn(static_cast<int>(line.size())), line);
  grid_.Put(kPromptRow, LineColumn(static_cast<int>(kPrompt.size())), kPrompt);
  grid_.cursor_visible = false;
  for (;;) {
    Key k = keys_.ReadKey();
    if (IsStopContinueKey(k)) return;  // the window puts the screen back
    if (IsStopQuitKey(k) || k == key::kCtrlBreak) {
      // Close has to come before the throw: during the unwind the Window destructor sees an
      // exception that was not there at opening and would leave the box on the screen.
      box.Close();
      throw ProgramExit{kExitNormal};
    }
  }
}

}  // namespace kostep::screen
