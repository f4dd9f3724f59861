// G_OPENFILES: opens the BBS file at start, rebuilding a missing key file,
// and keeps the user in the stop box when the file cannot be opened.
#include <algorithm>
#include <string>
#include <string_view>

#include "app/procedures.h"
#include "screen/program_exit.h"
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

std::string OpenFailureNote(int code, std::string_view message, storage::ErrorKind kind,
                            std::string_view detail) {
  std::string what = "kostep: BBS: " + std::string(message) + ": ";
  const std::string_view folder_mark = storage::KeyedFile::kFolderNotWritable;
  if (detail.substr(0, folder_mark.size()) == folder_mark) {
    const std::string_view folder = detail.substr(std::min(detail.size(), folder_mark.size() + 1));
    return what + "kostep cannot make files in the folder " + std::string(folder) +
           "; let this user write to it";
  }
  switch (code) {
    case storage::kFileNotFound:
      return what + "no BBS.DAT here; `bbsfile create` makes one";
    case storage::kPathNotFound:
      return what + "cd to a directory that holds BBS.DAT";
    case storage::kAccessDenied:
      return what + "another program holds it, or see `ls -l BBS.*`";
    case storage::kFileAlreadyLocked:
      return what + "another program uses it; end it and start again";
    case storage::kTooManyOpenFiles:
      return what + "end other programs or raise `ulimit -n`";
    case storage::kInsufficientMemory:
      return what + "end other programs and start again";
    case storage::kDataFileMismatch:
      // The data file's header marked refused, or the key file's entries
      // of another size.
      if (kind != storage::ErrorKind::kKeyNode)
        return what + "BBS.DAT is marked refused (header bit 0x10)";
      return what + "`bbsfile check --repair` rebuilds BBS.K01";
    case storage::kInvalidKeyFile:
      return what + "`bbsfile check --repair` rebuilds BBS.K01";
    case storage::kFileOpenedReadOnly:
      return what + "`chmod u+w BBS.DAT BBS.K01` lets kostep write";
    default:
      return what + "error " + std::to_string(code) + "; `bbsfile check` looks at the files";
  }
}

void G_OPENFILES(Program& program) {
  screen::Screen& s = program.screen;
  storage::KeyedFile& bbs = program.bbs;

  std::string opening(kOpeningText);
  opening += kFileLabel;
  s.Show(kStatusRow, kStatusCol, screen::Screen::CentreText(opening, kStatusWidth));
  program.keys.Present();

  bbs.Open();
  if (!bbs.error().empty()) {
    if (bbs.status().code() == storage::kKeyFileMustBeRebuilt) {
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
      // Quitting leaves a line on standard error saying how to mend it.
      try {
        for (;;) {
          std::string message(kStopPrefix);
          message += bbs.error();
          program.Stop(message);
        }
      } catch (screen::ProgramExit& exit) {
        exit.note = OpenFailureNote(bbs.status().code(), bbs.error(), bbs.status().kind(),
                                    bbs.status().detail());
        throw;
      }
    }
  }
  s.Blank();
}

}  // namespace kostep::app
