// The fatal error report: text, wrapping and the "Program Halt" window.
#include "screen/fatal_report.h"

#include <algorithm>
#include <cstdio>

#include "screen/program_exit.h"
#include "screen/window.h"

namespace kostep::screen {
namespace {

constexpr size_t kReportWidth = 70;
constexpr std::string_view kTitle = "Program Halt";
constexpr std::string_view kPrompt = "Press any key to continue";

// Wraps a line into pieces of at most width characters, breaking after the
// last blank that fits (the blank itself is dropped) and cutting a word only
// when it is longer than the width; an empty line stays one empty piece.
void Cut(std::string_view line, size_t width, std::vector<std::string>& out) {
  do {
    size_t take = std::min(width, line.size());
    size_t skip = take;
    if (take < line.size()) {
      const size_t blank = line.substr(0, take + 1).rfind(' ');
      if (blank != std::string_view::npos && blank > 0) {
        take = blank;
        skip = blank + 1;
      }
    }
    out.emplace_back(line.substr(0, take));
    line.remove_prefix(skip);
  } while (!line.empty());
}

}  // namespace

std::string ReportDate(int year, int month, int day) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", month % 100, day % 100,
                      ((year % 100) + 100) % 100);
  return buf;
}

std::string ReportTime(int hour, int minute, int second) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour % 100, minute % 100, second % 100);
  return buf;
}

std::string PrintableText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string FailedWhat(const FatalFacts& facts) {
  if (facts.context.empty()) return facts.file;
  if (facts.file.empty()) return facts.context;
  return facts.context + " " + facts.file;
}

std::vector<std::string> FatalReportLines(const FatalFacts& facts, std::string_view version) {
  return {
      PrintableText(kRunTimeName) + " " + PrintableText(version) + " " + PrintableText(facts.date) +
          " " + PrintableText(facts.time),
      PrintableText(FailedWhat(facts)),
      "ERROR CODE:" + std::to_string(facts.code) + " " + PrintableText(facts.message),
      "DOS ERROR :" + std::to_string(facts.os_error) + " " + PrintableText(facts.os_message),
  };
}

std::string FatalReportText(const FatalFacts& facts, std::string_view version) {
  std::vector<std::string> cut;
  for (const std::string& line : FatalReportLines(facts, version)) Cut(line, kReportWidth, cut);
  std::string report;
  for (const std::string& line : cut) report += line + "\r\n";
  return report;
}

std::vector<std::string> FatalReportScreenLines(const FatalFacts& facts, std::string_view version) {
  std::vector<std::string> out;
  for (const std::string& line : FatalReportLines(facts, version)) {
    Cut(line, FatalReport::kTextWidth, out);
  }
  return out;
}

std::string ShowFatalReport(Grid& grid, KeySource& keys, const FatalFacts& facts,
                            std::string_view version, const ReportShown& shown) {
  std::string report = FatalReportText(facts, version);
  Window window(grid, WindowLayout{.row = FatalReport::kRow,
                                   .col = FatalReport::kCol,
                                   .rows = FatalReport::kRows,
                                   .cols = FatalReport::kCols,
                                   .attr = FatalReport::kAttr,
                                   .frame = FrameStyle::kDouble,
                                   .shadow = true});
  window.PutCentred(2, kTitle);
  // More lines than fit are left off the window; the returned text has all.
  int row = FatalReport::kFirstTextRow;
  for (const std::string& line : FatalReportScreenLines(facts, version)) {
    if (row > FatalReport::kLastTextRow) break;
    window.Put(row++, FatalReport::kTextCol, line);
  }
  // The report is kept (the dump file) before the user is asked for a key,
  // so a terminal closed while the window stands loses nothing.
  if (shown) shown(report);
  window.Put(row + 1, FatalReport::kTextCol, kPrompt);
  grid.cursor_visible = false;
  try {
    keys.ReadKey();
  } catch (const ProgramExit&) {
    // A key that quits, read while the terminal is too small to show the
    // window: it is the report's one key all the same.
  }
  return report;
}

}  // namespace kostep::screen
