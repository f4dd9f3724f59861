// The kostep program: reads the owner setting, takes over the terminal and
// runs KOSTEP, leaving the terminal as it was found on every way out.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "app/bbs.h"
#include "app/run.h"
#include "platform/owner.h"
#include "screen/break_keys.h"
#include "screen/fatal_report.h"
#include "screen/grid.h"
#include "screen/program_exit.h"
#include "screen/stop_box.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "terminal/terminal.h"
#include "terminal/terminal_key_source.h"
#include "terminal/terminal_type.h"

namespace {

constexpr int kExitUsage = 2;

constexpr std::string_view kHelp =
    "Usage: kostep [--help | --version]\n"
    "\n"
    "Browse and edit the list of bulletin-board systems in BBS.DAT in the\n"
    "current directory, full screen (80x25 or larger). The key file BBS.K01\n"
    "beside it is rebuilt when it is missing; BBS.DAT is never created (make\n"
    "one with `bbsfile create`).\n"
    "\n"
    "Keys on the list:\n"
    "  Up / Down              move the bar; on row 1 / row 20 scroll by one\n"
    "  Tab / Shift-Tab        as Down / Up; Shift-Tab on row 1 starts a new search\n"
    "  Left / Right           as Shift-Tab / Tab (the list has one column)\n"
    "  Home / End             the bar to the first / last entry of the page\n"
    "  PgDn / PgUp            the next / previous 20 entries\n"
    "  Ctrl-PgDn / Ctrl-PgUp  the last page / the first page\n"
    "  Enter (Ctrl-Enter, Ctrl-J)  change the entry under the bar\n"
    "  Ins                    add an entry\n"
    "  Del                    delete the entry under the bar (Enter confirms,\n"
    "                         Esc keeps it, any other key beeps)\n"
    "  a character, Shift-Space    type into the search text (13 characters)\n"
    "  Backspace              take back the last typed character\n"
    "  Esc                    clear the search text and end the program\n"
    "  Ctrl-Esc (Ctrl-Q)      end the program at once\n"
    "  Ctrl-Break (Ctrl-C)    the stop box: Enter goes on, Esc ends the program\n"
    "  Ctrl-Z                 suspend (the terminal restored); fg resumes; a\n"
    "                         beep where no shell with job control runs kostep\n"
    "  anything else          a beep: F1, Alt-letters, the keypad's * + -, and\n"
    "                         Ctrl or Alt with the keys above where no such\n"
    "                         form is listed (Ctrl-Ins, Ctrl-Del, Ctrl-Up,\n"
    "                         Alt-Up, Ctrl-Down, Alt-Home, Alt-PgDn, Alt-Enter,\n"
    "                         Alt-Tab, Alt-Esc, Ctrl-Home, Ctrl-Left ...);\n"
    "                         Shift-PgDn acts as PgDn\n"
    "Keys in the update form:\n"
    "  Enter, Down            the next field; after NAME the entry is written\n"
    "  Up                     the previous field (this field's typing dropped)\n"
    "  Esc                    undo the typing; unchanged: back one field, and\n"
    "                         from PHONE leave the form without writing\n"
    "  Ctrl-Enter (Ctrl-J)    write the entry at once as the fields show it\n"
    "  Ctrl-Esc (Ctrl-Q)      leave the form without writing\n"
    "  Ins                    overwrite / insert (underline / block cursor)\n"
    "  Left, Right, Home, End, Backspace, Del   edit the field\n"
    "  Ctrl-Left / Ctrl-Right      a word back / forward\n"
    "  Ctrl-Home / Ctrl-End        blank the field / the field from the cursor\n"
    "  anything else          a beep, the field unchanged: F1, Alt-letters,\n"
    "                         Alt-Enter, Alt-Tab, Alt-Backspace, Alt-Esc ...\n"
    "On a terminal smaller than 80x25 only Esc, Ctrl-Esc (Ctrl-Q) and Ctrl-Break\n"
    "(Ctrl-C) act: they end the program. Resizing to 80x25 goes on where it was.\n"
    "\n"
    "Status line: the bottom border shows the keys Ins, Enter and Del, the\n"
    "version (KOSTEP 1.0) and 437, the code page the list is kept and drawn in.\n"
    "\n"
    "Settings:\n"
    "  KOSTEP_OWNER           the owner string of BBS.DAT (six lower-case\n"
    "                         letters); else $XDG_CONFIG_HOME/kostep/owner\n"
    "                         (~/.config/kostep/owner by default)\n"
    "  TERM                   must name a terminal that can place the cursor\n"
    "  COLORTERM              truecolor or 24bit: the exact VGA colours\n"
    "  NO_COLOR               not empty: monochrome\n"
    "  ESCDELAY               ms a lone Esc waits for the rest of a key (50)\n"
    "\n"
    "Files:\n"
    "  BBS.DAT, BBS.K01       the list and its key file, in this directory\n"
    "  $XDG_STATE_HOME/kostep/dump.txt   fatal error reports are added here\n"
    "                         (~/.local/state/kostep/dump.txt by default)\n"
    "\n"
    "Exit status: 0 after a normal end or a quit from a stop box (a quit while\n"
    "the file cannot be opened prints the reason and the command that mends it),\n"
    "255 after a fatal error or a missing owner setting, 2 for a wrong command\n"
    "line, no terminal at all or a terminal that cannot place the cursor.\n";

// Writes text to a standard stream; false when it did not get there whole.
bool Print(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

// Standard error is the last place left to report to: a message that cannot
// be written there is dropped.
void PrintErr(std::string_view text) { (void)Print(stderr, text); }

// --help and --version: 0 when the text was written, else a message and the
// fatal-error status (a closed or full standard output is no success).
int PrintInfo(std::string_view text) {
  if (Print(stdout, text)) return 0;
  PrintErr("kostep: cannot write to standard output\n");
  return kostep::screen::kExitFatal;
}

// The run with the terminal taken over; the terminal is given back before
// anything is written to stderr.
int RunOnTerminal(const std::string& owner) {
  using namespace kostep;
  terminal::Terminal term;
  try {
    screen::Grid grid;
    terminal::TerminalKeySource raw_keys(term, grid);
    screen::StopBox break_box(grid, raw_keys, std::string(app::kVersion));
    screen::BreakKeys keys(raw_keys, break_box);
    storage::KeyedFile bbs(storage::BbsDeclaration(), "", owner);
    bbs.set_read_hook([&keys] { keys.CheckBreak(); });

    app::Program program(bbs, grid, keys, raw_keys);
    program.dump_path = app::DefaultDumpPath();
    const app::RunResult result = app::RunKostep(program);
    if (!result.report.empty()) {
      // The report is printed below the last screen line, not over it.
      grid.cursor_row = screen::kRows;
      grid.cursor_col = 1;
      grid.cursor_visible = true;
    }
    raw_keys.Present();  // the last screen stays on the terminal
    if (result.report.empty()) {
      term.Restore();
    } else {
      term.RestoreAndReport("\n" + result.report);
    }
    return result.exit_code;
  } catch (const std::exception& e) {
    term.RestoreAndReport(std::string("kostep: ") + e.what());
    return screen::kExitFatal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") return PrintInfo(kHelp);
    if (argc == 2 && arg == "--version") {
      return PrintInfo("kostep " + std::string(kostep::app::kVersion) + "\n");
    }
    PrintErr("kostep: unexpected argument '" + kostep::screen::PrintableText(arg) +
             "'; kostep takes no arguments (see kostep --help)\n");
    return kExitUsage;
  }

  // A terminal that cannot place the cursor would show escape sequences as
  // text: say so before anything is drawn.
  if (const std::string problem = kostep::terminal::TerminalTypeProblem(
          std::getenv("TERM"), kostep::terminal::TerminfoDirs());
      !problem.empty()) {
    PrintErr("kostep: " + problem + "\n");
    return kExitUsage;
  }
  // Nor is there anything to draw on without a controlling terminal (a
  // daemon, a job started with setsid and no tty).
  if (const std::string problem = kostep::terminal::ControllingTerminalProblem();
      !problem.empty()) {
    PrintErr("kostep: " + problem + "\n");
    return kExitUsage;
  }

  const kostep::platform::OwnerSetting setting = kostep::platform::ReadOwnerSetting();
  if (!setting.owner) {
    PrintErr("kostep: " + setting.problem + "\n");
    return kostep::screen::kExitFatal;
  }

  try {
    return RunOnTerminal(*setting.owner);
  } catch (const std::exception& e) {  // no terminal to run on
    PrintErr(std::string("kostep: ") + e.what() + "\n");
    return kostep::screen::kExitFatal;
  }
}
