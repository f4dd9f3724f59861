// Set-up shared by the end-to-end tests: where the built programs are, a
// scratch directory per test, BBS files written by the fixture writer, and
// the options that start kostep on a directory.
#pragma once

#include <string>
#include <vector>

#include "vterm_harness.h"

namespace kostep::e2e {

// The owner string of the test files.
inline constexpr char kOwner[] = "qwerty";

// The width of each field of a list row (PHONE, STATE, CITY, SYSOP, NAME)
// and the column where the browse shows it.
inline constexpr int kWidths[5] = {13, 3, 13, 16, 28};
inline constexpr int kColumns[5] = {3, 17, 21, 35, 52};

// The built programs and the bundled sample list.
std::string KostepPath();
std::string BbsfilePath();
std::string FixturePath();  // the fixture writer (app_make_bbs_fixture)
std::string SamplePath();

// Whether kostep and the fixture writer are built; a test that needs them
// asserts it, so a missing program fails the test instead of skipping it.
bool ToolsBuilt();

// A fresh directory kostep-<tag>-XXXXXX for one test, removed afterwards
// with everything in it.
class Scratch {
 public:
  explicit Scratch(const std::string& tag = "e2e");
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes BBS.DAT and BBS.K01 in dir with the fixture writer; each record
// "PHONE|STATE|CITY|SYSOP|NAME" with \xNN escapes. A failure fails the test.
void MakeFiles(const std::string& dir, const std::vector<std::string>& records);

// kostep started in dir under the test owner, its state kept in dir.
ProgramOptions KostepOptions(const std::string& dir);

// What the terminal shows as one line: a message may wrap at the right margin.
std::string AsOneLine(const std::string& dump);

}  // namespace kostep::e2e
