// G_OPENFILES: opens the BBS file at start, rebuilding a missing key file,
// and keeps the user in the stop box when the file cannot be opened.
#include <string>
#include <string_view>

#include "app/procedures.h"
#include "screen/screen.h"
#include "storage/errors.h"

namespace kostep::app {
namespace {

constexpr std::string_view kOpeningText = "OPENING FILE: ";
constexpr std::string_view kFileLabel = "BBS";
constexpr std::string_view kRebuildText = "REBUILDING KEY FILES FOR BBS";
constexpr std::string_view kStopPrefix = "BBS: ";
constexpr int kStatusRow = 25;
constexpr int kStatusCol = 1;
constexpr int kStatusWidth = 80;

}  // namespace

void G_OPENFILES(Program& program) {
  screen::Screen& s = program.screen;
  storage::KeyedFile& bbs = program.bbs;

  std::string opening(kOpeningText);
  opening += kFileLabel;
  s.Show(kStatusRow, kStatusCol, screen::Screen::CentreText(opening, kStatusWidth));
  program.keys.Present();

  bbs.Open();
  if (!bbs.error().empty()) {
    if (bbs.error_code() == storage::kKeyFileMustBeRebuilt) {
      s.SetColour(screen::kBlack, screen::kLightGray);
      s.Show(kStatusRow, kStatusCol, screen::Screen::CentreText(kRebuildText, kStatusWidth));
      // The user sees what is going on before the rebuild, which may take
      // a while on a large file.
      program.keys.Present();
      bbs.Build();  // a failed rebuild is fatal and never comes back here
      s.SetColour(screen::kLightGray, screen::kBlack);
      s.Blank(kStatusRow, kStatusCol, 1, kStatusWidth);
    } else {
      // The program cannot run without its file: the only way on is to quit.
      for (;;) {
        std::string message(kStopPrefix);
        message += bbs.error();
        program.Stop(message);
      }
    }
  }
  s.Blank();
}

}  // namespace kostep::app
