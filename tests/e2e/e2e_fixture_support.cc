// Set-up shared by the end-to-end tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "e2e_fixture.h"

namespace kostep::e2e {

std::string KostepPath() { return std::string(KOSTEP_BINARY_DIR) + "/bin/kostep"; }
std::string BbsfilePath() { return std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile"; }
std::string FixturePath() {
  return std::string(KOSTEP_BINARY_DIR) + "/tests/app/app_make_bbs_fixture";
}
std::string SamplePath() { return std::string(KOSTEP_SOURCE_DIR) + "/data/sample.csv"; }

bool ToolsBuilt() {
  return std::filesystem::exists(KostepPath()) && std::filesystem::exists(FixturePath());
}

Scratch::Scratch(const std::string& tag) {
  // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable string
  // that ends in them.
  std::string templ =
      (std::filesystem::temp_directory_path() / ("kostep-" + tag + "-XXXXXX")).string();
  path_ = mkdtemp(templ.data());
}

Scratch::~Scratch() { std::filesystem::remove_all(path_); }

void MakeFiles(const std::string& dir, const std::vector<std::string>& records) {
  // Single quotes make the shell pass the bars, parentheses and \xNN escapes through unchanged; a
  // directory or record must therefore contain no single quote itself.
  std::string command = "'" + FixturePath() + "' '" + dir + "'";
  for (const std::string& r : records) command += " '" + r + "'";
  // A fatal assertion returns only from this function, so the caller runs on unless it checks for
  // failure.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

ProgramOptions KostepOptions(const std::string& dir) {
  ProgramOptions o;
  o.argv = {KostepPath()};
  o.cwd = dir;
  // Keeping the state under dir gives each scratch directory its own, removed along with it.
  o.env = {{"KOSTEP_OWNER", kOwner}, {"XDG_STATE_HOME", dir + "/state"}};
  return o;
}

std::string AsOneLine(const std::string& dump) {
  std::string shown;
  // Newlines are dropped without a space in their place, so a word split at the margin, "nee\nds",
  // reads "needs" again.
  for (char c : dump)
    if (c != '\n') shown += c;
  return shown;
}

}  // namespace kostep::e2e
