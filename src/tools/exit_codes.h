// The exit codes of bbsfile, in one place: scripts rely on them, the help
// text and the manual page list them, and the command-line test checks
// each one. The numbers never change.
#pragma once

namespace kostep::tools {

enum ExitCode : int {
  kExitOk = 0,        // success; `check`: all is well
  kExitProblems = 1,  // `check` found problems in the files
  kExitUsage = 2,     // a bad command line, a value or input that does not fit,
                      // or a missing or malformed owner setting
  kExitFailed = 3,    // the list cannot be opened, or the operation failed
};

// The table shown by `bbsfile --help` and written in the manual page.
inline constexpr const char* kExitCodeTable =
    "Exit codes:\n"
    "  0  success (check: all is well)\n"
    "  1  check found problems\n"
    "  2  usage error, or a value or input file that does not fit\n"
    "  3  the list cannot be opened, or the operation failed\n";

}  // namespace kostep::tools
