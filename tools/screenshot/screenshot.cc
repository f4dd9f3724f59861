// Captures what kostep shows in an 80x25 terminal: runs the program in a pty
// under libvterm (the e2e harness), sends the keys named on the command line,
// waits for the screen to settle and writes every cell's CP437 code and VGA
// attribute as a text dump that scripts/render_screen.py turns into a PNG.
//
//   screenshot --kostep PATH --dir DIR --out FILE [KEY...]
//
// KEY is a name (Enter Esc Tab Up Down Left Right PgUp PgDn Home End Ins Del
// F1..F10 Space), "text:..." for literal characters, or "wait:TEXT" to wait
// until TEXT shows anywhere on the screen.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/vterm_harness.h"

namespace {

using kostep::e2e::Ms;
using kostep::e2e::ProgramOptions;
using kostep::e2e::PtyProgram;

const std::map<std::string, std::string>& KeyNames() {
  static const std::map<std::string, std::string> names = {
      {"Enter", "\r"},     {"Esc", "\x1b"},     {"Tab", "\t"},       {"Space", " "},
      {"Up", "\x1b[A"},    {"Down", "\x1b[B"},  {"Right", "\x1b[C"}, {"Left", "\x1b[D"},
      {"Home", "\x1b[H"},  {"End", "\x1b[F"},   {"Ins", "\x1b[2~"},  {"Del", "\x1b[3~"},
      {"PgUp", "\x1b[5~"}, {"PgDn", "\x1b[6~"}, {"F1", "\x1bOP"},    {"F2", "\x1bOQ"},
      {"F3", "\x1bOR"},    {"F4", "\x1bOS"},    {"F5", "\x1b[15~"},  {"F6", "\x1b[17~"},
      {"F7", "\x1b[18~"},  {"F8", "\x1b[19~"},  {"F9", "\x1b[20~"},  {"F10", "\x1b[21~"},
  };
  return names;
}

bool ScreenHas(const kostep::e2e::VtermScreen& s, const std::string& text) {
  for (int row = 1; row <= s.rows(); ++row)
    if (kostep::e2e::RowUtf8(s, row).find(text) != std::string::npos) return true;
  return false;
}

int Usage() {
  std::fprintf(stderr, "usage: screenshot --kostep PATH --dir DIR --out FILE [KEY...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kostep_path, dir, out;
  std::vector<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--kostep" || a == "--dir" || a == "--out") && i + 1 < argc) {
      (a == "--kostep" ? kostep_path : a == "--dir" ? dir : out) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      keys.push_back(a);
    }
  }
  if (kostep_path.empty() || dir.empty() || out.empty()) return Usage();
  const char* owner = std::getenv("KOSTEP_OWNER");

  try {
    ProgramOptions options;
    options.argv = {kostep_path};
    options.cwd = dir;
    options.env = {{"KOSTEP_OWNER", owner ? owner : "sample"}, {"XDG_STATE_HOME", dir + "/state"}};
    PtyProgram kostep(options);
    if (!kostep.WaitForText(2, "Search:", 0, Ms(10000))) {
      std::fprintf(stderr, "screenshot: the browse screen did not come up:\n%s\n",
                   kostep.Dump().c_str());
      return 1;
    }
    kostep.Settle(Ms(300), Ms(5000));
    for (const std::string& k : keys) {
      if (k.rfind("text:", 0) == 0) {
        kostep.SendKeys(k.substr(5));
      } else if (k.rfind("wait:", 0) == 0) {
        std::string text = k.substr(5);
        if (!kostep.WaitFor([&](const auto& s) { return ScreenHas(s, text); }, Ms(5000)))
          std::fprintf(stderr, "screenshot: \"%s\" did not show\n", text.c_str());
      } else {
        auto it = KeyNames().find(k);
        if (it == KeyNames().end()) {
          std::fprintf(stderr, "screenshot: unknown key %s\n", k.c_str());
          return 2;
        }
        kostep.SendKeys(it->second);
      }
      kostep.Settle(Ms(300), Ms(5000));
    }

    const auto& s = kostep.screen();
    std::ofstream file(out);
    file << "# kostep screen rows " << s.rows() << " cols " << s.cols() << " cursor "
         << s.cursor_row() << ' ' << s.cursor_col() << ' '
         << (s.cursor_visible() ? "visible" : "hidden") << '\n';
    file << "# each cell: CP437 code and VGA attribute in hex, as CC:AA\n";
    char cell[8];
    for (int row = 1; row <= s.rows(); ++row) {
      for (int col = 1; col <= s.cols(); ++col) {
        std::snprintf(cell, sizeof cell, "%02X:%02X", s.Char(row, col), s.Attr(row, col));
        if (col > 1) file << ' ';
        file << cell;
      }
      file << '\n';
    }
    if (!file) {
      std::fprintf(stderr, "screenshot: cannot write %s\n", out.c_str());
      return 1;
    }
    std::fputs(kostep.Dump().c_str(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "screenshot: %s\n", e.what());
    return 1;
  }
  return 0;
}
