// The exit codes of bbsfile, in one place: scripts rely on them, the help
// text and the manual page list them, and the command-line test checks
// each one. The numbers never change.
#pragma once

namespace kostep::tools {

enum ExitCode : int {
  kExitOk = 0,        // success; `check`: all is well
  kExitProblems = 1,  // `check` found problems in the files; `find` found nothing
  kExitUsage = 2,     // a bad command line, a value or input that does not fit,
                      // or a missing or malformed owner setting
  kExitFailed = 3,    // the list cannot be opened, or the operation failed
  kExitStored = 4,    // the change was stored, but its output could not be
                      // written: not to be repeated
  // 128 + the signal (130 SIGINT, 143 SIGTERM, 129 SIGHUP): an import,
  // rebuild or repair interrupted; its message says whether nothing was
  // changed or the work was finished first.
};

// The table shown by `bbsfile --help` and written in the manual page.
inline constexpr const char* kExitCodeTable =
    "Exit codes:\n"
    "  0  success (check: all is well)\n"
    "  1  check found problems; find found no record\n"
    "  2  usage error, or a value or input file that does not fit\n"
    "  3  the list cannot be opened, or the operation failed\n"
    "  4  the change was stored, but its output could not be written (do not\n"
    "     repeat it)\n"
    "  130, 143, 129  interrupted by SIGINT, SIGTERM, SIGHUP: an import, rebuild\n"
    "     or repair says whether nothing was changed or it finished first\n";

}  // namespace kostep::tools
