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

namespace kostep::app {
namespace {

constexpr std::string_view kUnableToDeleteKey = "UNABLE TO DELETE KEY";

screen::FatalFacts FactsOf(Program& program, const storage::FatalError& error) {
  screen::FatalFacts facts;
  facts.code = error.code();
  facts.message = std::string(error.message());
  facts.context = error.context();
  facts.file = error.file();
  if (!error.detail().empty()) {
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

std::string WithNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

// A key file whose entry could not be removed no longer matches its data
// file; say how to get a sound one again.
std::string RepairHint(const storage::FatalError& error) {
  if (error.code() != storage::kKeyFileMustBeRebuilt || error.context() != kUnableToDeleteKey)
    return {};
  return "The key file BBS.K01 no longer matches BBS.DAT. To repair it, run\n"
         "`bbsfile check --repair` in this directory, or remove BBS.K01 so that\n"
         "the next start of kostep rebuilds it.\n";
}

std::filesystem::path DefaultDumpPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "kostep/dump.txt";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".local/state/kostep/dump.txt";
}

bool AppendToDump(const std::filesystem::path& path, const std::string& text) {
  if (path.empty()) return false;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string FatalReportFor(Program& program, const storage::FatalError& error) {
  return WithNewlines(screen::FatalReportText(FactsOf(program, error), program.version));
}

RunResult RunKostep(Program& program) {
  try {
    Call(program, "KOSTEP");
    return {screen::kExitNormal, {}};
  } catch (const screen::ProgramExit& exit) {
    return {exit.code, {}};
  } catch (const storage::FatalError& error) {
    RunResult result{screen::kExitFatal, {}};
    const std::string report = screen::ShowFatalReport(
        program.grid(), program.raw_keys, FactsOf(program, error), program.version);
    result.report = WithNewlines(report);
    if (!AppendToDump(program.dump_path, report) && !program.dump_path.empty()) {
      result.report += "(the report could not be added to " + program.dump_path.string() + ")\n";
    }
    result.report += RepairHint(error);
    return result;
  }
}

}  // namespace kostep::app
