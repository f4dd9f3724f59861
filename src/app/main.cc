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
    "current directory, full screen. The key file BBS.K01 beside it is\n"
    "rebuilt when it is missing.\n"
    "\n"
    "The owner string of the data file (six lower-case letters) is taken from\n"
    "KOSTEP_OWNER, else from $XDG_CONFIG_HOME/kostep/owner\n"
    "(~/.config/kostep/owner by default).\n"
    "\n"
    "A fatal error report is added to $XDG_STATE_HOME/kostep/dump.txt\n"
    "(~/.local/state/kostep/dump.txt by default).\n"
    "\n"
    "Exit status: 0 after a normal end or a quit from a stop box, 255 after a\n"
    "fatal error or a missing owner setting, 2 for a wrong command line.\n";

void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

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
    if (argc == 2 && arg == "--help") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::printf("kostep %.*s\n", static_cast<int>(kostep::app::kVersion.size()),
                  kostep::app::kVersion.data());
      return 0;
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
