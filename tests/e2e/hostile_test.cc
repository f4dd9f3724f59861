// The real kostep against hostile input: records holding every byte value
// in every field, drawn in libvterm, and a second kostep on files the first
// one holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace kostep::e2e {
namespace {

// Fields of one record as raw bytes: PHONE, STATE, CITY, SYSOP, NAME.
using RawRecord = std::array<std::string, 5>;

// Writes the records with every byte as a \xNN escape.
void MakeRawFiles(const std::string& dir, const std::vector<RawRecord>& records) {
  std::vector<std::string> escaped;
  for (const RawRecord& r : records) {
    std::string arg;
    for (int f = 0; f < 5; ++f) {
      if (f) arg += '|';
      for (unsigned char c : r[f]) {
        char esc[8];
        (void)std::snprintf(esc, sizeof esc, "\\x%02X", c);
        arg += esc;
      }
    }
    escaped.push_back(arg);
  }
  MakeFiles(dir, escaped);
}

// The key order of the records: PHONE then STATE, a-z upper-cased, ties by
// record number.
std::vector<int> KeyOrder(const std::vector<RawRecord>& records) {
  std::vector<int> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  auto key = [&](int i) {
    std::string k = records[i][0] + records[i][1];
    for (char& c : k) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return k;
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  return order;
}

TEST(HostileEndToEndTest, EveryByteValueInEveryFieldChangesOnlyItsOwnCells) {
  ASSERT_TRUE(ToolsBuilt()) << "kostep or the fixture writer is not built: " << KostepPath();
  // 20 records fill one page; across them each field but STATE holds all
  // 256 byte values, STATE the 60 its cells can show.
  std::vector<RawRecord> hostile, plain;
  for (int i = 0; i < 20; ++i) {
    RawRecord h, p;
    for (int f = 0; f < 5; ++f) {
      for (int j = 0; j < kWidths[f]; ++j) {
        const int spread = f == 1 ? 60 : 256;
        h[f] += static_cast<char>((i * kWidths[f] + j + 7 * f) % spread + (f == 1 ? 0x80 : 0));
        p[f] += f == 0 ? static_cast<char>('A' + (i * kWidths[f] + j) % 26) : 'x';
      }
    }
    // The first byte of PHONE orders the records and is never blank.
    h[0][0] = static_cast<char>(0x21 + i * 11);
    p[0][0] = static_cast<char>(0x21 + i * 11);
    hostile.push_back(h);
    plain.push_back(p);
  }
  Scratch hostile_dir("hostile"), plain_dir("hostile");
  MakeRawFiles(hostile_dir.path(), hostile);
  MakeRawFiles(plain_dir.path(), plain);
  PtyProgram reference(KostepOptions(plain_dir.path()));
  PtyProgram kostep(KostepOptions(hostile_dir.path()));
  ASSERT_TRUE(reference.WaitForText(2, "Search:", 3)) << reference.Dump();
  ASSERT_TRUE(kostep.WaitForText(2, "Search:", 3)) << kostep.Dump();
  reference.Settle(Ms(300));
  kostep.Settle(Ms(300));

  std::vector<std::vector<bool>> field_cell(26, std::vector<bool>(81, false));
  const std::vector<int> order = KeyOrder(hostile);
  for (size_t row = 0; row < order.size(); ++row) {
    const RawRecord& r = hostile[order[row]];
    for (int f = 0; f < 5; ++f) {
      for (int j = 0; j < kWidths[f]; ++j) {
        const int screen_row = 5 + static_cast<int>(row), col = kColumns[f] + j;
        field_cell[screen_row][col] = true;
        const uint8_t want = static_cast<uint8_t>(r[f][j]);
        // Byte 0x00 and 0x20 both draw as a blank cell.
        const uint8_t got = kostep.Char(screen_row, col);
        EXPECT_TRUE(got == want || (want == 0 && (got == 0x20 || got == 0)))
            << "row " << screen_row << " col " << col << ": byte " << int(want) << " drawn as "
            << int(got) << "\n"
            << kostep.Dump();
        EXPECT_EQ(kostep.Attr(screen_row, col), reference.Attr(screen_row, col))
            << "row " << screen_row << " col " << col;
      }
    }
  }
  // Every other cell is what the same browse over plain records shows.
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      if (field_cell[row][col]) continue;
      EXPECT_EQ(kostep.Char(row, col), reference.Char(row, col)) << "row " << row << " col " << col;
      EXPECT_EQ(kostep.Attr(row, col), reference.Attr(row, col)) << "row " << row << " col " << col;
    }
  }
  EXPECT_EQ(kostep.screen().cursor_visible(), reference.screen().cursor_visible());
  kostep.SendKeys("\x1b");
  reference.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
  EXPECT_EQ(reference.WaitExit(), 0);
}

TEST(HostileEndToEndTest, SecondKostepOnTheSameFilesStopsWithAccessDenied) {
  ASSERT_TRUE(ToolsBuilt()) << "kostep or the fixture writer is not built: " << KostepPath();
  Scratch dir("hostile");
  MakeRawFiles(dir.path(), {RawRecord{"555-1212", "IL", "Chicago", "Jo", "First"}});
  PtyProgram first(KostepOptions(dir.path()));
  ASSERT_TRUE(first.WaitForText(5, "555-1212", 3)) << first.Dump();
  PtyProgram second(KostepOptions(dir.path()));
  ASSERT_TRUE(second.WaitForText(13, "'BBS: ACCESS DENIED'")) << second.Dump();
  second.SendKeys("\x1b");
  EXPECT_EQ(second.WaitExit(), 0);
  // The first one goes on as before.
  first.SendKeys("\x1b");
  EXPECT_EQ(first.WaitExit(), 0);
}

// A user who may write the files but not their folder (chmod 555): kostep
// stops at the start, before anything can be typed for a change that could
// not be stored, and once the terminal is given back says which folder.
TEST(HostileEndToEndTest, AFolderThatCannotBeWrittenStopsTheStartNamingIt) {
  ASSERT_TRUE(ToolsBuilt()) << "kostep or the fixture writer is not built: " << KostepPath();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs the superuser";
  Scratch dir("folder");
  MakeRawFiles(dir.path(), {RawRecord{"555-1212", "IL", "Chicago", "Jo", "First"}});
  const std::string data = dir.path() + "/BBS.DAT";
  const std::string key = dir.path() + "/BBS.K01";
  for (const std::string& p : {dir.path(), data, key})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  ProgramOptions options = KostepOptions(dir.path());
  options.argv.insert(options.argv.begin(),
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  PtyProgram kostep(options);
  ASSERT_TRUE(kostep.WaitForText(13, "'BBS: ACCESS DENIED'")) << kostep.Dump();
  kostep.SendKeys("\x1b");
  EXPECT_EQ(kostep.WaitExit(), 0);
  const std::string shown = AsOneLine(kostep.Dump());
  EXPECT_NE(shown.find("kostep cannot make files in the folder " +
                       std::filesystem::canonical(dir.path()).string()),
            std::string::npos)
      << kostep.Dump();
  EXPECT_FALSE(std::filesystem::exists(key + ".pending"));
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace kostep::e2e
