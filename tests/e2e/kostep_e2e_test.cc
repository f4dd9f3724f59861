// The real kostep in a pseudo-terminal under libvterm at 80x25: what the
// terminal shows at start and in the browse, the stop box for a missing
// file, hostile record bytes, and a missing owner setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_fixture.h"

namespace kostep::e2e {
namespace {

// Waits until text stands anywhere on the screen.
bool WaitForShown(PtyProgram& program, std::string_view text) {
  return program.WaitFor(
      [&](const VtermScreen& s) { return s.Dump().find(text) != std::string::npos; });
}

TEST(KostepEndToEndTest, BrowseScreenShowsTheRecordsInTheirColours) {
  Scratch dir;
  MakeFiles(dir.path(), {"(312)555-1212|IL|Chicago|Jo Sysop|The First Board",
                         "(212)555-0000|NY|New York|Al Admin|Second Board"});
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(kostep.WaitForText(2, "Search:", 3)) << kostep.Dump();
  ASSERT_TRUE(kostep.WaitForText(6, "(312)555-1212", 3)) << kostep.Dump();
  kostep.Settle();  // the rest of the frame may come in a later read

  EXPECT_EQ(kostep.Char(1, 1), 0xC9);
  EXPECT_EQ(kostep.Char(1, 80), 0xBB);
  EXPECT_EQ(kostep.Char(25, 1), 0xC8);
  EXPECT_EQ(kostep.Attr(1, 1), 0x1E);
  EXPECT_EQ(kostep.Attr(2, 3), 0x1E);
  EXPECT_EQ(RowUtf8(kostep.screen(), 4, 3).substr(0, 5), "Phone");
  EXPECT_EQ(kostep.Attr(4, 3), 0x1F);
  // Key order: New York's number first, under the highlight bar.
  EXPECT_EQ(RowUtf8(kostep.screen(), 5, 3).substr(0, 13), "(212)555-0000");
  EXPECT_EQ(kostep.Attr(5, 3), 0x61);
  EXPECT_EQ(kostep.Attr(5, 79), 0x61);
  EXPECT_EQ(kostep.Attr(6, 3), 0x1E);
  EXPECT_EQ(RowUtf8(kostep.screen(), 6, 21).substr(0, 7), "Chicago");

  kostep.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
}

TEST(KostepEndToEndTest, MissingDataFileShowsFileNotFoundAndEscExitsWithZero) {
  Scratch dir;
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(kostep.WaitForText(13, "'BBS: FILE NOT FOUND'")) << kostep.Dump();
  EXPECT_NE(RowUtf8(kostep.screen(), 25).find("OPENING FILE: BBS"), std::string::npos);
  EXPECT_EQ(kostep.Attr(13, 30), 0x4F);
  kostep.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
  // After the terminal is given back: one line saying how to mend it.
  const std::string shown = AsOneLine(kostep.Dump());
  EXPECT_NE(shown.find("kostep: BBS: FILE NOT FOUND: no BBS.DAT here; `bbsfile create` makes one"),
            std::string::npos)
      << kostep.Dump();
  EXPECT_NE(RowUtf8(kostep.screen(), 24).find("`bbsfile create` makes one"), std::string::npos)
      << "the line stands below the last screen";
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/BBS.DAT"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/BBS.K01"));
}

TEST(KostepEndToEndTest, ControlBytesInARecordShowAsGlyphsAndChangeNothingElse) {
  Scratch dir;
  MakeFiles(dir.path(), {"555-1111|IL|\\x1b[2J\\x07|\\x1b]0;x\\x07|\\x1b[31mRED\\x9b2J",
                         "555-2222|NY|Albany|Al|Plain"});
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(kostep.WaitForText(6, "555-2222", 3)) << kostep.Dump();
  kostep.Settle();

  // Each byte is one cell with its code-page glyph.
  EXPECT_EQ(kostep.Char(5, 21), 0x1B);
  EXPECT_EQ(kostep.Char(5, 22), '[');
  EXPECT_EQ(kostep.Char(5, 25), 0x07);
  EXPECT_EQ(kostep.Char(5, 52), 0x1B);
  EXPECT_EQ(kostep.Char(5, 57), 'R');
  EXPECT_EQ(kostep.Char(5, 60), 0x9B);
  // The rest of the screen is as the browse drew it.
  EXPECT_EQ(kostep.Char(1, 1), 0xC9);
  EXPECT_EQ(RowUtf8(kostep.screen(), 2, 3).substr(0, 7), "Search:");
  EXPECT_EQ(RowUtf8(kostep.screen(), 6, 21).substr(0, 6), "Albany");
  EXPECT_EQ(kostep.Attr(6, 52), 0x1E);
  EXPECT_EQ(kostep.Attr(5, 60), 0x61);
  EXPECT_EQ(kostep.Char(25, 80), 0xBC);

  kostep.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
}

TEST(KostepEndToEndTest, WrongOwnerEndsThroughTheFatalReportWithExitCode255) {
  Scratch dir;
  MakeFiles(dir.path(), {"555-1111|IL|||"});
  ProgramOptions o = KostepOptions(dir.path());
  o.env[0].second = "zzzzzz";
  PtyProgram kostep(o);
  ASSERT_TRUE(WaitForShown(kostep, "Program Halt")) << kostep.Dump();
  EXPECT_NE(kostep.Dump().find("INVALID DATA FILE"), std::string::npos) << kostep.Dump();
  kostep.SendKeys("\r");
  EXPECT_EQ(kostep.WaitExit(), 255);
  // Printed again once the terminal is given back, and kept in the dump file.
  EXPECT_NE(kostep.Dump().find("ERROR CODE:36 INVALID DATA FILE"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/state/kostep/dump.txt"));
}

// Another program cuts BBS.DAT short while kostep has it open (its lock
// is only advisory): the next page read from past the new end ends in the
// fatal report with 36, not in a crash by a signal.
TEST(KostepEndToEndTest, ADataFileCutShortUnderTheBrowseEndsInTheFatalReport) {
  Scratch dir;
  std::vector<std::string> records;
  for (int i = 0; i < 200; ++i)
    records.push_back("(" + std::to_string(100 + i) + ")555-0000|IL|City " + std::to_string(i) +
                      "|Sysop|Board " + std::to_string(i));
  MakeFiles(dir.path(), records);
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(WaitForShown(kostep, "(100)555-0000")) << kostep.Dump();
  std::filesystem::resize_file(dir.path() + "/BBS.DAT", 4096);
  const auto halted = [](const VtermScreen& s) {
    return s.Dump().find("Program Halt") != std::string::npos;
  };
  for (int page = 0; page < 10 && !kostep.WaitFor(halted, Ms(300)); ++page)
    kostep.SendKeys("\x1b[6~");  // PgDn
  ASSERT_TRUE(WaitForShown(kostep, "Program Halt")) << kostep.Dump();
  EXPECT_NE(kostep.Dump().find("INVALID DATA FILE"), std::string::npos) << kostep.Dump();
  kostep.SendKeys("\r");
  EXPECT_EQ(kostep.WaitExit(), 255);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report is in the dump file as soon as the window shows it, before
// any key: a terminal closed now loses nothing.
TEST(KostepEndToEndTest, TheDumpFileHoldsTheReportWhileProgramHaltIsShown) {
  Scratch dir;
  MakeFiles(dir.path(), {"555-1111|IL|||"});
  ProgramOptions o = KostepOptions(dir.path());
  o.env[0].second = "zzzzzz";
  PtyProgram kostep(o);
  ASSERT_TRUE(WaitForShown(kostep, "Press any key to continue")) << kostep.Dump();
  const std::string dumped = ReadFile(dir.path() + "/state/kostep/dump.txt");
  EXPECT_NE(dumped.find("ERROR CODE:36 INVALID DATA FILE"), std::string::npos) << dumped;
  EXPECT_FALSE(kostep.WaitExit(Ms(100)));
  kostep.SendKeys("x");
  EXPECT_EQ(kostep.WaitExit(), 255);
}

// A data file declared with a longer record: the line naming what failed
// is 75 characters, and the window wraps it once between words.
TEST(KostepEndToEndTest, TheHaltWindowWrapsALongLineOnceBetweenWords) {
  Scratch dir;
  MakeFiles(dir.path(), {"--longer-record"});
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(WaitForShown(kostep, "Press any key to continue")) << kostep.Dump();
  // The window's text starts at screen column 12, its first line on row 11.
  EXPECT_EQ(RowUtf8(kostep.screen(), 12, 12).substr(0, 59),
            "BBS.DAT record length, key count or attributes differ from ")
      << kostep.Dump();
  EXPECT_EQ(RowUtf8(kostep.screen(), 13, 12).substr(0, 16), "the declaration ") << kostep.Dump();
  EXPECT_EQ(RowUtf8(kostep.screen(), 14, 12).substr(0, 40),
            "ERROR CODE:47 INVALID RECORD DECLARATION")
      << kostep.Dump();
  kostep.SendKeys("\r");
  EXPECT_EQ(kostep.WaitExit(), 255);
}

// Ctrl-Break while the change form is open, then Esc in the stop box: the
// box puts back the form, and the program ends with the form on the screen.
TEST(KostepEndToEndTest, QuittingFromAStopBoxOverTheFormLeavesTheFormOnTheScreen) {
  Scratch dir;
  MakeFiles(dir.path(), {"(312)555-1212|IL|Chicago|Jo Sysop|The First Board"});
  PtyProgram kostep(KostepOptions(dir.path()));
  ASSERT_TRUE(kostep.WaitForText(5, "(312)555-1212", 3)) << kostep.Dump();
  kostep.SendKeys("\r");
  ASSERT_TRUE(kostep.WaitForText(9, "Record will be Changed", 30)) << kostep.Dump();
  kostep.SendKeys("\x03");
  ASSERT_TRUE(kostep.WaitForText(13, "Ctrl-Break")) << kostep.Dump();
  kostep.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
  EXPECT_EQ(RowUtf8(kostep.screen(), 9, 30).substr(0, 22), "Record will be Changed")
      << kostep.Dump();
  EXPECT_EQ(RowUtf8(kostep.screen(), 10, 24).substr(0, 19), "PHONE:(312)555-1212") << kostep.Dump();
  EXPECT_EQ(kostep.Attr(10, 30), 0x67) << "the field being edited";
  EXPECT_EQ(kostep.Char(7, 21), 0xC9);
  EXPECT_EQ(RowUtf8(kostep.screen(), 13).find("Ctrl-Break"), std::string::npos);
}

// The source tree: the folder that holds the sample list's data/.
std::string SourceRoot() { return SamplePath().substr(0, SamplePath().rfind("/data/")); }

// The key names of the README's key tables (the key and its alternates).
std::vector<std::string> ReadmeKeyNames() {
  const std::string readme = ReadFile(SourceRoot() + "/README.md");
  const size_t from = readme.find("## Keys"), to = readme.find("## Settings");
  std::istringstream rows(readme.substr(from, to - from));
  const std::regex name("(Ctrl-|Alt-|Shift-)*([A-Z][A-Za-z0-9]*)");
  std::vector<std::string> names;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("| ", 0) != 0 || row.rfind("| Key |", 0) == 0) continue;
    const size_t first = row.find(" | "), second = row.find(" | ", first + 3);
    const std::string cells = row.substr(2, second - 2);
    for (std::sregex_iterator it(cells.begin(), cells.end(), name), end; it != end; ++it) {
      const std::string n = it->str();
      if (n != "CSI" && n != "LF") names.push_back(n);  // not keys: a sequence, a byte
    }
  }
  return names;
}

// kostep --help and the manual pages name every key of the README's
// tables, and --help says what the status line shows.
TEST(KostepEndToEndTest, HelpAndManualListTheReadmesKeys) {
  const std::vector<std::string> names = ReadmeKeyNames();
  ASSERT_GT(names.size(), 30u);
  std::string shown;
  const std::string root = SourceRoot();
  const std::string manual = ReadFile(root + "/docs/kostep.md");
  const std::string page = ReadFile(root + "/docs/kostep.1");
  FILE* pipe = popen(("'" + KostepPath() + "' --help").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) shown.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0);
  for (const std::string& n : names) {
    EXPECT_NE(shown.find(n), std::string::npos) << n << " not in --help";
    EXPECT_NE(manual.find(n), std::string::npos) << n << " not in docs/kostep.md";
    EXPECT_NE(page.find(n), std::string::npos) << n << " not in docs/kostep.1";
  }
  for (const char* text : {"437", "KOSTEP_OWNER", "NO_COLOR", "TERM", "dump.txt", "Exit status"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
}

TEST(KostepEndToEndTest, MissingOwnerSettingExitsWith255NamingBothPlaces) {
  Scratch dir;
  MakeFiles(dir.path(), {"555-1111|IL|||"});
  unsetenv("KOSTEP_OWNER");
  ProgramOptions o = KostepOptions(dir.path());
  o.env = {{"XDG_CONFIG_HOME", dir.path() + "/config"}};
  PtyProgram kostep(o);
  EXPECT_EQ(kostep.WaitExit(), 255);
  const std::string shown = AsOneLine(kostep.Dump());
  EXPECT_NE(shown.find("KOSTEP_OWNER"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/config/kostep/owner"), std::string::npos) << shown;
}

// Without a controlling terminal (a session of its own, standard input
// from /dev/null) there is nothing to draw on: one line on standard error
// and exit code 2, like a terminal type that cannot place the cursor; no
// fatal report and no dump file.
TEST(KostepEndToEndTest, NoTerminalAtAllGetsOneLineAndExitCode2) {
  ASSERT_TRUE(ToolsBuilt());
  Scratch dir;
  MakeFiles(dir.path(), {"555-1111|IL|||"});
  const std::string out_path = dir.path() + "/out.txt";
  const std::string err_path = dir.path() + "/err.txt";
  const std::string program = KostepPath();
  const std::string owner = std::string("KOSTEP_OWNER=") + kOwner;
  const std::string state = "XDG_STATE_HOME=" + dir.path() + "/state";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(owner.c_str()), const_cast<char*>(state.c_str()),
                  const_cast<char*>("TERM=xterm-256color"), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (setsid() < 0 || in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0 ||
        dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    execve(argv[0], argv, envp);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream err_file(err_path);
  std::stringstream err;
  err << err_file.rdbuf();
  const std::string text = err.str();
  EXPECT_EQ(text.rfind("kostep: ", 0), 0u) << text;
  EXPECT_NE(text.find("terminal"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(std::filesystem::file_size(out_path), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state/kostep/dump.txt"));
}

}  // namespace
}  // namespace kostep::e2e
