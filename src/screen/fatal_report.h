// The fatal error report: the "Program Halt" window with what failed, one
// key, and the report text for the dump file and stderr. Does no file I/O
// and does not end the program itself: the caller exits with kExitFatal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/grid.h"
#include "screen/key_source.h"

namespace kostep::screen {

// The run-time's name word at the head of the report.
inline constexpr std::string_view kRunTimeName = "KOSTEP";

// What failed, in plain terms, so this layer needs no storage types.
struct FatalFacts {
  int code = 0;
  std::string message;  // the code's message, e.g. "INVALID DATA FILE"
  std::string context;  // e.g. "ERROR IN BUILD"; may be empty
  std::string file;     // the file's name; may be empty
  int os_error = 0;
  std::string os_message;
  std::string date;  // see ReportDate / ReportTime
  std::string time;
};

// "12/23/26" and "10:37:21": two digits each, the year modulo 100.
std::string ReportDate(int year, int month, int day);
std::string ReportTime(int hour, int minute, int second);

// The text with every control byte (below 0x20, and 0x7F) as '?', so that
// it can be printed on a terminal as it stands.
std::string PrintableText(std::string_view text);

// The line naming what failed: the context text, else the file's name;
// both, as "context file", when both are given.
std::string FailedWhat(const FatalFacts& facts);

// The report's four lines, from the format
// "%s %s %s %s\r\n%s\r\nERROR CODE:%d %s\r\nDOS ERROR :%d %s\r\n", before any
// wrapping. Control characters in the given texts become '?' so the report
// is safe to print.
std::vector<std::string> FatalReportLines(const FatalFacts& facts, std::string_view version);

// The report text for the dump file and stderr: each of the four lines
// longer than 70 characters wrapped between words into lines of at most 70,
// every line ended by \r\n.
std::string FatalReportText(const FatalFacts& facts, std::string_view version);

// The report as the window shows it: the four lines wrapped once, between
// words, at the window's text width.
std::vector<std::string> FatalReportScreenLines(const FatalFacts& facts, std::string_view version);

class FatalReport {
 public:
  static constexpr int kRow = 8, kCol = 10, kRows = 12, kCols = 63;
  static constexpr uint8_t kAttr = 0x4F;        // White on Red
  static constexpr int kTextCol = 3;            // window column of the report text
  static constexpr int kTextWidth = kCols - 4;  // a frame and a blank each side
  static constexpr int kFirstTextRow = 4;       // below the title and a blank row
  static constexpr int kLastTextRow = 9;        // then a blank row and the prompt
};

// Called with the report text once it stands in the window and before the
// prompt asks for a key: where the caller keeps the report.
using ReportShown = std::function<void(const std::string& report)>;

// Shows the report in the "Program Halt" window, calls shown, then shows
// "Press any key to continue" and waits for one key from keys (the raw
// source: any key, Ctrl-Break included, goes on), puts the screen back and
// returns the report text with its \r\n line ends.
std::string ShowFatalReport(Grid& grid, KeySource& keys, const FatalFacts& facts,
                            std::string_view version, const ReportShown& shown = {});

}  // namespace kostep::screen
