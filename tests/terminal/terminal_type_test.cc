// Tests of the terminal type check: compiled terminfo entries with and
// without cursor addressing, the folders searched, the types known without.
#include "terminal/terminal_type.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kostep::terminal {
namespace {

void Put16(std::string& b, int v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}

// A compiled entry: names "t|test", `bools` booleans (hardcopy set when
// asked), three numbers, `strings` string offsets with cursor_address
// present when asked.
std::string Entry(bool cup, bool hardcopy = false, bool extended = false, int bools = 9,
                  int strings = 20) {
  const std::string names = "t|test";
  std::string b;
  Put16(b, extended ? 01036 : 0432);
  Put16(b, static_cast<int>(names.size()) + 1);
  Put16(b, bools);
  Put16(b, 3);
  Put16(b, strings);
  Put16(b, 8);
  b += names;
  b += '\0';
  for (int i = 0; i < bools; ++i) b += static_cast<char>(i == 7 && hardcopy ? 1 : 0);
  if (b.size() % 2 != 0) b += '\0';
  for (int i = 0; i < 3; ++i) extended ? (Put16(b, 80), Put16(b, 0)) : Put16(b, 80);
  for (int i = 0; i < strings; ++i) Put16(b, i == 10 && cup ? 0 : -1);
  b += "\x1b[%i%p1%d;%p2%dH";
  return b;
}

TEST(TerminalTypeTest, ReadsCursorAddressingFromACompiledEntry) {
  EXPECT_EQ(CursorAddressingOf(Entry(true)), CursorAddressing::kYes);
  EXPECT_EQ(CursorAddressingOf(Entry(false)), CursorAddressing::kNo);
  EXPECT_EQ(CursorAddressingOf(Entry(true, /*hardcopy=*/true)), CursorAddressing::kNo);
  EXPECT_EQ(CursorAddressingOf(Entry(true, false, /*extended=*/true)), CursorAddressing::kYes);
  EXPECT_EQ(CursorAddressingOf(Entry(false, false, true)), CursorAddressing::kNo);
  // An odd count of booleans: the numbers start on the next even byte.
  EXPECT_EQ(CursorAddressingOf(Entry(true, false, false, 10)), CursorAddressing::kYes);
  EXPECT_EQ(CursorAddressingOf(Entry(false, false, false, 10)), CursorAddressing::kNo);
  // Fewer strings than cursor_address's place: it is absent.
  EXPECT_EQ(CursorAddressingOf(Entry(true, false, false, 9, 5)), CursorAddressing::kNo);
  // Not an entry, or cut short.
  EXPECT_EQ(CursorAddressingOf(""), CursorAddressing::kUnknown);
  EXPECT_EQ(CursorAddressingOf("#!/bin/sh\nexit 0\n"), CursorAddressing::kUnknown);
  EXPECT_EQ(CursorAddressingOf(Entry(true).substr(0, 30)), CursorAddressing::kUnknown);
}

class TerminfoFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "kostep-ti-XXXXXX").string();
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& sub, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_ + "/" + sub);
    std::ofstream(dir_ + "/" + sub + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};

TEST_F(TerminfoFolder, RefusesATypeWithoutCursorAddressingAndPassesTheRest) {
  Write("p", "paper", Entry(false));
  Write("73", "screenish", Entry(true));  // the hex-named folder form
  Write("s", "shadowed", Entry(false));
  const std::string other = dir_ + "/second";
  Write("second/s", "shadowed", Entry(true));
  const std::vector<std::string> dirs = {dir_ + "/nowhere", dir_, other};

  const std::string paper = TerminalTypeProblem("paper", dirs);
  EXPECT_EQ(paper, "TERM=paper cannot place the cursor; run kostep in a full-screen terminal");
  EXPECT_EQ(TerminalTypeProblem("screenish", dirs), "");
  EXPECT_NE(TerminalTypeProblem("shadowed", dirs), "") << "the first folder with an entry wins";
  // No entry anywhere: taken to be able to, unless known to be without.
  EXPECT_EQ(TerminalTypeProblem("xterm-kitty", dirs), "");
  EXPECT_NE(TerminalTypeProblem("dumb", dirs), "");
  EXPECT_NE(TerminalTypeProblem("unknown", dirs), "");
  EXPECT_NE(TerminalTypeProblem(nullptr, dirs).find("TERM is not set"), std::string::npos);
  EXPECT_NE(TerminalTypeProblem("", dirs).find("TERM is not set"), std::string::npos);
  EXPECT_EQ(TerminalTypeProblem("../p/paper", dirs), "") << "not a name to look up";
  // Each message is one line that fits an 80-column terminal after "kostep: ".
  for (const char* term : {"paper", "dumb", ""}) {
    const std::string line = TerminalTypeProblem(term, dirs);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LE(line.size() + 8, 80u) << line;
  }
}

TEST(TerminalTypeTest, SearchesTheUsersFoldersBeforeTheSystems) {
  setenv("TERMINFO", "/t/first", 1);
  setenv("HOME", "/t/home", 1);
  setenv("TERMINFO_DIRS", "/t/a::/t/b", 1);
  const std::vector<std::string> dirs = TerminfoDirs();
  ASSERT_GE(dirs.size(), 8u);
  EXPECT_EQ(dirs[0], "/t/first");
  EXPECT_EQ(dirs[1], "/t/home/.terminfo");
  EXPECT_EQ(dirs[2], "/t/a");
  EXPECT_EQ(dirs[3], "/etc/terminfo");  // the empty part: the system folders
  EXPECT_EQ(dirs[7], "/t/b");
  EXPECT_EQ(dirs.size(), 8u) << "the system folders only once";
}

}  // namespace
}  // namespace kostep::terminal
