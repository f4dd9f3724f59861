// Running the program from its main procedure to its exit code: the one
// place where a quit and a fatal error are caught.
#pragma once

#include <filesystem>
#include <string>

#include "app/bbs.h"
#include "storage/errors.h"

namespace kostep::app {

struct RunResult {
  int exit_code = 0;
  // After a fatal error: the report (with the repair hint where one
  // applies); after a quit from the opening's stop box: the line saying
  // how to mend the file. Printed on stderr once the terminal is restored.
  std::string report;
};

// Calls KOSTEP through the procedure table and turns its end into an exit
// code: 0 on return or a quit from a stop box, 255 after a fatal error,
// which is shown in the fatal report, appended to program.dump_path and
// returned for stderr.
RunResult RunKostep(Program& program);

// The fatal report of error for the dump file and stderr, \n line ends.
std::string FatalReportFor(Program& program, const storage::FatalError& error);

// For a key entry that could not be removed (46 with "UNABLE TO DELETE
// KEY"), a damaged key file (38 on a key file) and a data header whose
// counters do not fit the file (36 that the header repair cures): the lines
// telling the user how to repair; otherwise empty.
std::string RepairHint(const storage::FatalError& error);

// $XDG_STATE_HOME/kostep/dump.txt, else ~/.local/state/kostep/dump.txt.
std::filesystem::path DefaultDumpPath();

// Appends text to the dump file, creating its directories. Returns false
// when it could not be written.
bool AppendToDump(const std::filesystem::path& path, const std::string& text);

}  // namespace kostep::app
