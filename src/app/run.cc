// The program's run from KOSTEP to an exit code, the fatal report and the
// dump file.
#include "app/run.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/procedures.h"
#include "platform/file.h"
#include "screen/fatal_report.h"
#include "screen/program_exit.h"
#include "storage/repair.h"

namespace kostep::app {
namespace {

// Gathers what the report prints from the error and the program's clock. The date and time are
// those of this call, made once the error has been caught, not of the moment it was thrown.
screen::FatalFacts FactsOf(Program& program, const storage::FatalError& error) {
  screen::FatalFacts facts;
  facts.code = error.code();
  facts.message = std::string(error.message());
  facts.context = error.context();
  facts.file = error.file();
  if (!error.detail().empty()) {
    // The blank goes in only between two non-empty parts: file "BBS.DAT" with detail "x" gives
    // "BBS.DAT x", while an empty file leaves the detail alone.
    facts.file += facts.file.empty() ? "" : " ";
    facts.file += error.detail();
  }
  facts.os_error = error.os_error();
  if (error.os_error() != 0) facts.os_message = platform::OsErrorText(error.os_error());
  const platform::DateTime now = program.clock.Now();
  facts.date = screen::ReportDate(now.year, now.month, now.day);
  facts.time = screen::ReportTime(now.hour, now.minute, now.second);
  return facts;
}

// Drops each carriage return, so "\r\n" becomes "\n".
std::string WithNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// Whether path names a key file ("BBS.K01", "dir/BBS.K02" ...).
bool IsKeyFilePath(std::string_view path) {
  const size_t dot = path.find_last_of('.');
  // Dot plus three characters: "BBS.K01" has size 7 and its dot at 3, so 7 - 3 = 4. This check
  // also keeps ext[0] to ext[2] below in range.
  if (dot == std::string_view::npos || path.size() - dot != 4) return false;
  const std::string_view ext = path.substr(dot + 1);
  return (ext[0] == 'K' || ext[0] == 'k') && ext[1] >= '0' && ext[1] <= '9' && ext[2] >= '0' &&
         ext[2] <= '9';
}

}  // namespace

// A key file that no longer matches its data file (an entry that could not
// be removed, or a key file found damaged), or a data header whose counters
// do not fit the slots: say how to get a sound pair again. The owner string
// is never part of it.
std::string RepairHint(const storage::FatalError& error) {
  // The code alone is not enough: G_OPENFILES meets the same one when it opens the file and
  // answers it with a rebuild. The fault singles out the failed key entry.
  const bool key_entry = error.code() == storage::kKeyFileMustBeRebuilt &&
                         error.fault() == storage::Fault::kNoKeyEntry;
  const bool key_damaged = error.code() == storage::kInvalidKeyFile &&
                           error.kind() == storage::ErrorKind::kKeyNode &&
                           IsKeyFilePath(error.file());
  if (key_entry || key_damaged) {
    return std::string(key_entry ? "The key file BBS.K01 no longer matches BBS.DAT."
                                 : "The key file BBS.K01 is damaged.") +
           " To repair it, run\n"
           "`bbsfile check --repair` in this directory, or remove BBS.K01 so that\n"
           "the next start of kostep rebuilds it.\n";
  }
  if (storage::HeaderRepairMayHelp(error)) {
    return "The header of BBS.DAT does not match its records; no record is lost.\n"
           "To set it right, run `bbsfile check --repair` in this directory.\n";
  }
  return {};
}

std::filesystem::path DefaultDumpPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // An unset, empty or relative value is passed over and HOME decides.
  if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "kostep/dump.txt";
  const char* home = std::getenv("HOME");
  // Without HOME the path is relative, so the dump lands below the current directory.
  return std::filesystem::path(home != nullptr ? home : "") / ".local/state/kostep/dump.txt";
}

bool AppendToDump(const std::filesystem::path& path, const std::string& text) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error code is not looked at: if the directory is still missing, the open below fails and
  // the function returns false.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  // Flushing first lets a failed write of buffered text show in the stream state tested next.
  out.flush();
  return static_cast<bool>(out);
}

std::string FatalReportFor(Program& program, const storage::FatalError& error) {
  return WithNewlines(screen::FatalReportText(FactsOf(program, error), program.version));
}

// Other exceptions pass through to the caller.
RunResult RunKostep(Program& program) {
  try {
    Call(program, "KOSTEP");
    return {screen::kExitNormal, {}};
  } catch (const screen::ProgramExit& exit) {
    return {exit.code, exit.note.empty() ? std::string() : exit.note + "\n"};
  } catch (const storage::FatalError& error) {
    RunResult result{screen::kExitFatal, {}};
    // Set by the callback below; stays false if the callback never runs.
    bool dumped = false;
    const std::string report = screen::ShowFatalReport(
        program.grid(), program.raw_keys, FactsOf(program, error), program.version,
        [&](const std::string& text) { dumped = AppendToDump(program.dump_path, text); });
    result.report = WithNewlines(report);
    // An empty dump path also leaves dumped false, but then no file was wanted and nothing is
    // said.
    if (!dumped && !program.dump_path.empty()) {
      result.report += "(the report could not be added to " + program.dump_path.string() + ")\n";
    }
    // Added after the dump was written, so the hint reaches only the returned report.
    result.report += RepairHint(error);
    return result;
  }
}

}  // namespace kostep::app
