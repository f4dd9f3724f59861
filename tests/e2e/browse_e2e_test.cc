// The real kostep in a pseudo-terminal under libvterm at 80x25, on the
// bundled sample list: a whole browse session (paging, search, change, add,
// delete, end), the bytes a one-row scroll and a page cost, Ctrl-Break, the
// one-byte alternates of Ctrl-Enter and Ctrl-Esc, and terminal resizes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace kostep::e2e {
namespace {

// Keys as an xterm sends them.
constexpr char kDown[] = "\x1b[B";
constexpr char kEnd[] = "\x1b[F";
constexpr char kPgDn[] = "\x1b[6~";
constexpr char kIns[] = "\x1b[2~";
constexpr char kDel[] = "\x1b[3~";
constexpr char kEnter[] = "\r";
constexpr char kEsc[] = "\x1b";
constexpr char kCtrlBreak[] = "\x03";
constexpr char kCtrlJ[] = "\n";    // Ctrl-Enter
constexpr char kCtrlQ[] = "\x11";  // Ctrl-Esc

constexpr uint8_t kBarAttr = 0x61;
constexpr int kFirstListRow = 5;
constexpr int kPageRows = 20;

// Runs bbsfile on the files in dir; its standard output, and its exit code.
std::pair<int, std::string> Bbsfile(const std::string& dir, const std::string& args) {
  const std::string command = std::string("KOSTEP_OWNER=") + kOwner + " '" + BbsfilePath() +
                              "' -C '" + dir + "' " + args + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A record as bbsfile exports it: phone, state, city, sysop, name, field5,
// field6, without trailing blanks.
using Fields = std::vector<std::string>;
enum { kPhone, kState, kCity, kSysop, kName };

std::vector<Fields> ParseCsv(const std::string& text) {
  std::vector<Fields> rows;
  Fields row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  return rows;
}

// The records in key order, without the head row.
std::vector<Fields> ExportByKey(const std::string& dir) {
  auto [code, text] = Bbsfile(dir, "export --order key");
  EXPECT_EQ(code, 0) << text;
  std::vector<Fields> rows = ParseCsv(text);
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

// A fresh directory holding the sample list.
void ImportSample(const std::string& dir) {
  auto [created, create_out] = Bbsfile(dir, "create");
  ASSERT_EQ(created, 0) << create_out;
  auto [imported, import_out] = Bbsfile(dir, "import '" + SamplePath() + "'");
  ASSERT_EQ(imported, 0) << import_out;
}

std::string Padded(std::string s, int width) {
  s.resize(static_cast<size_t>(width), ' ');
  return s;
}

std::string Cell(const VtermScreen& s, int row, int field) {
  return RowUtf8(s, row, kColumns[field]).substr(0, static_cast<size_t>(kWidths[field]));
}

// Whether list row n (1 to 20) shows the record's five fields.
bool RowShows(const VtermScreen& s, int n, const Fields& r) {
  const int row = kFirstListRow + n - 1;
  for (int f = kPhone; f <= kName; ++f) {
    if (Cell(s, row, f) != Padded(r[f], kWidths[f])) return false;
  }
  return true;
}

// Whether the list shows records[first] to records[first + 19].
bool PageShows(const VtermScreen& s, const std::vector<Fields>& records, size_t first) {
  for (int n = 1; n <= kPageRows; ++n) {
    if (first + n - 1 >= records.size() || !RowShows(s, n, records[first + n - 1])) return false;
  }
  return true;
}

// The list row (1 to 20) under the highlight bar, 0 when none.
int BarRow(const VtermScreen& s) {
  int found = 0;
  for (int n = 1; n <= kPageRows; ++n) {
    const int row = kFirstListRow + n - 1;
    if (s.Attr(row, 3) == kBarAttr && s.Attr(row, 79) == kBarAttr) {
      if (found) return 0;
      found = n;
    }
  }
  return found;
}

bool DumpHas(const VtermScreen& s, const std::string& text) {
  return s.Dump().find(text) != std::string::npos;
}

// Every cell of the 80x25 screen (glyph and attribute) and the cursor.
struct Picture {
  std::vector<std::pair<char32_t, uint8_t>> cells;
  int cursor_row, cursor_col;
  bool operator==(const Picture&) const = default;
};

Picture Take(const VtermScreen& s) {
  Picture p;
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) p.cells.emplace_back(s.Glyph(r, c), s.Attr(r, c));
  p.cursor_row = s.cursor_row();
  p.cursor_col = s.cursor_col();
  return p;
}

// The index of the first record whose key is at or after the typed PHONE
// with a blank STATE, as the browse's search finds it.
size_t SearchIndex(const std::vector<Fields>& records, const std::string& typed) {
  auto upper = [](std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return s;
  };
  const std::string wanted = upper(Padded(typed, 13) + "   ");
  for (size_t i = 0; i < records.size(); ++i) {
    if (upper(Padded(records[i][kPhone], 13) + Padded(records[i][kState], 3)) >= wanted) return i;
  }
  return records.size() - 1;
}

// The sample list imported into a scratch directory and kostep started on
// it, waiting on the first page.
class SampleBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(KostepPath()) && std::filesystem::exists(BbsfilePath()))
        << "kostep and bbsfile must be built first";
    ImportSample(dir_.path());
    records_ = ExportByKey(dir_.path());
    ASSERT_GT(records_.size(), 2u * kPageRows);
  }

  // Starts kostep and waits for the first page with the bar on row 1.
  void Start() {
    kostep_ = std::make_unique<PtyProgram>(KostepOptions(dir_.path()));
    ASSERT_TRUE(kostep_->WaitFor([&](const VtermScreen& s) {
      return PageShows(s, records_, 0) && BarRow(s) == 1 && s.cursor_row() == 2;
    })) << kostep_->Dump();
    kostep_->Settle(Ms(50));
  }

  const VtermScreen& screen() const { return kostep_->screen(); }

  Scratch dir_{"browse"};
  std::vector<Fields> records_;
  std::unique_ptr<PtyProgram> kostep_;
};

TEST_F(SampleBrowseTest, WholeSessionPagesSearchesChangesAddsDeletesAndEnds) {
  Start();
  PtyProgram& k = *kostep_;
  EXPECT_EQ(k.Char(1, 1), 0xC9);
  EXPECT_EQ(RowUtf8(screen(), 2, 3).substr(0, 7), "Search:");
  EXPECT_EQ(screen().cursor_col(), 11);

  // PgDn: the next 20 records, the bar on the same row.
  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return PageShows(s, records_, kPageRows) && BarRow(s) == 1;
  })) << k.Dump();

  // Typing the start of a phone number: the bar lands on the first match.
  const size_t found = SearchIndex(records_, "(312");
  ASSERT_EQ(records_[found][kPhone].substr(0, 4), "(312");
  const size_t last_top = records_.size() - kPageRows;
  const size_t top = std::min(found, last_top);
  const int bar = static_cast<int>(found - top) + 1;
  k.SendKeys("(312");
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return PageShows(s, records_, top) && BarRow(s) == bar &&
           RowUtf8(s, 2, 11).substr(0, 13) == Padded("(312", 13) && s.cursor_col() == 15;
  })) << k.Dump();

  // Enter: the change form; a new CITY typed over the old one and Enter
  // through the remaining fields writes the record.
  k.SendKeys(kEnter);
  ASSERT_TRUE(k.WaitForText(9, "Record will be Changed", 30)) << k.Dump();
  EXPECT_EQ(RowUtf8(screen(), 10, 30).substr(0, 13), Padded(records_[found][kPhone], 13));
  // The search text was emptied by the key.
  EXPECT_EQ(RowUtf8(screen(), 2, 11).substr(0, 13), std::string(13, ' '));
  const std::string new_city = "Zebulon Falls";  // all 13 characters
  k.SendKeys(std::string(kEnter) + kEnter + new_city + kEnter + kEnter + kEnter);
  std::vector<Fields> changed = records_;
  changed[found][kCity] = new_city;
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return !DumpHas(s, "Record will be") && PageShows(s, changed, top) && BarRow(s) == bar;
  })) << k.Dump();

  // Ins: the add form; the new record sorts first and shows under the bar.
  k.SendKeys(kIns);
  ASSERT_TRUE(k.WaitForText(9, "Record will be Added", 31)) << k.Dump();
  const Fields added = {"(000)555-0199", "ZZ", "Testville", "Tess Ter", "Test Board 2400"};
  for (int f = kPhone; f <= kName; ++f) k.SendKeys(added[f] + kEnter);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return !DumpHas(s, "Record will be") && RowShows(s, 1, added) && BarRow(s) == 1 &&
           RowShows(s, 2, changed[0]);
  })) << k.Dump();

  // Del on it, confirmed with Enter: the list is as before the add.
  k.SendKeys(kDel);
  ASSERT_TRUE(k.WaitForText(9, "Press Enter to Delete", 31)) << k.Dump();
  EXPECT_EQ(RowUtf8(screen(), 10, 30).substr(0, 13), added[kPhone]);
  k.SendKeys(kEnter);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return !DumpHas(s, "Press Enter") && PageShows(s, changed, 0) && BarRow(s) == 1;
  })) << k.Dump();

  // Esc ends the program and leaves its last screen on the terminal.
  k.SendKeys(kEsc);
  ASSERT_EQ(k.WaitExit(), 0);
  EXPECT_EQ(k.Char(1, 1), 0xC9);
  EXPECT_EQ(k.Char(25, 80), 0xBC);
  EXPECT_EQ(RowUtf8(screen(), 2, 3).substr(0, 7), "Search:");
  EXPECT_TRUE(PageShows(screen(), changed, 0)) << k.Dump();
  EXPECT_EQ(screen().cursor_row(), 25);
  EXPECT_EQ(screen().cursor_col(), 1);

  // On disk: exactly the one change; the added record is gone again.
  EXPECT_EQ(ExportByKey(dir_.path()), changed);
  auto [code, listing] = Bbsfile(dir_.path(), "list --order key");
  EXPECT_EQ(code, 0);
  EXPECT_NE(listing.find(new_city), std::string::npos);
  EXPECT_EQ(listing.find(added[kPhone]), std::string::npos);
}

TEST_F(SampleBrowseTest, OneRowScrollWritesAboutOneRowAndPgDnLessThanAFullPaint) {
  Start();
  PtyProgram& k = *kostep_;
  const uint64_t first_paint = k.total_bytes();

  k.SendKeys(kEnd);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return BarRow(s) == kPageRows; })) << k.Dump();
  k.Settle(Ms(50));

  // Down on row 20: records 2 to 21, the bar still on row 20.
  k.Mark();
  k.SendKeys(kDown);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return PageShows(s, records_, 1) && BarRow(s) == kPageRows;
  })) << k.Dump();
  k.Settle(Ms(50));
  const uint64_t scroll = k.BytesSinceMark();
  // The frame beside the scrolled rows is untouched.
  for (int row = 2; row <= 24; ++row) {
    EXPECT_EQ(k.Char(row, 1), 0xBA) << row;
    EXPECT_EQ(k.Char(row, 80), 0xBA) << row;
  }

  k.Mark();
  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return PageShows(s, records_, 1 + kPageRows) && BarRow(s) == kPageRows;
  })) << k.Dump();
  k.Settle(Ms(50));
  const uint64_t page = k.BytesSinceMark();

  std::cout << "[ bytes    ] first paint " << first_paint << ", one-row scroll " << scroll
            << ", PgDn " << page << "\n";
  EXPECT_LT(scroll, 400u);
  EXPECT_LT(page, first_paint);

  k.SendKeys(kCtrlQ);
  EXPECT_EQ(k.WaitExit(), 0);
}

TEST_F(SampleBrowseTest, CtrlBreakStopBoxEnterResumesTheBrowseUnchanged) {
  Start();
  PtyProgram& k = *kostep_;
  const Picture before = Take(screen());

  k.SendKeys(kCtrlBreak);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return DumpHas(s, "Program Stop") && RowUtf8(s, 13).find("Ctrl-Break") != std::string::npos;
  })) << k.Dump();
  // No quotes around this message: 10 characters start at 18 + 37 / 2.
  EXPECT_EQ(RowUtf8(screen(), 13, 36).substr(0, 10), "Ctrl-Break");
  EXPECT_EQ(k.Attr(13, 36), 0x4F);
  EXPECT_NE(RowUtf8(screen(), 15).find("Press Esc to quit program, Enter to continue"),
            std::string::npos);

  k.SendKeys(kEnter);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return Take(s) == before; })) << k.Dump();

  // The browse still takes keys after it.
  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return PageShows(s, records_, kPageRows); }))
      << k.Dump();

  k.SendKeys(kCtrlBreak);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return DumpHas(s, "Ctrl-Break"); })) << k.Dump();
  k.SendKeys(kEsc);
  EXPECT_EQ(k.WaitExit(), 0);
}

// A Ctrl-Break that arrives with PgDn is found at the first record read of
// the new page: the box stands over the old page, and Enter lets the page
// step finish.
TEST_F(SampleBrowseTest, CtrlBreakTypedWithPgDnStopsTheRecordReadAndEnterFinishesThePage) {
  Start();
  PtyProgram& k = *kostep_;
  k.SendKeys(std::string(kPgDn) + kCtrlBreak);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) {
    return RowUtf8(s, 13).find("Ctrl-Break") != std::string::npos;
  })) << k.Dump();
  k.Settle(Ms(50));
  // List rows 1 to 5 lie above the box and still show the first page.
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(RowShows(screen(), n, records_[n - 1])) << "row " << n;
  EXPECT_FALSE(RowShows(screen(), 1, records_[kPageRows]));

  k.SendKeys(kEnter);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return PageShows(s, records_, kPageRows) && BarRow(s) == 1 && !DumpHas(s, "Program Stop");
  })) << k.Dump();
  k.SendKeys(kEsc);
  EXPECT_EQ(k.WaitExit(), 0);
}

// The keys that end the program from the Ctrl-Break stop box.
struct EndingKey {
  const char* name;
  const char* bytes;
};

class CtrlBreakEndingTest : public SampleBrowseTest,
                            public ::testing::WithParamInterface<EndingKey> {};

TEST_P(CtrlBreakEndingTest, EndsTheProgramWithExitCodeZero) {
  Start();
  PtyProgram& k = *kostep_;
  k.SendKeys(kCtrlBreak);
  ASSERT_TRUE(k.WaitFor([](const VtermScreen& s) { return DumpHas(s, "Ctrl-Break"); })) << k.Dump();
  k.SendKeys(GetParam().bytes);
  EXPECT_EQ(k.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, CtrlBreakEndingTest,
                         ::testing::Values(EndingKey{"Esc", kEsc}, EndingKey{"CtrlQ", kCtrlQ},
                                           EndingKey{"CtrlBreak", kCtrlBreak}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SampleBrowseTest, CtrlJWritesTheFormAtOnceAndCtrlQCancelsItOrEndsTheBrowse) {
  Start();
  PtyProgram& k = *kostep_;

  // Ctrl-J on the list opens the change form like Ctrl-Enter; in CITY it
  // writes at once what the fields show.
  k.SendKeys(kCtrlJ);
  ASSERT_TRUE(k.WaitForText(9, "Record will be Changed", 30)) << k.Dump();
  k.SendKeys(std::string(kEnter) + kEnter + "Q" + kCtrlJ);
  std::vector<Fields> changed = records_;
  ASSERT_FALSE(changed[0][kCity].empty());
  changed[0][kCity][0] = 'Q';
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return !DumpHas(s, "Record will be") && RowShows(s, 1, changed[0]) && BarRow(s) == 1;
  })) << k.Dump();

  // Ctrl-Q in the form cancels it: nothing is written.
  k.SendKeys(kEnter);
  ASSERT_TRUE(k.WaitForText(9, "Record will be Changed", 30)) << k.Dump();
  k.SendKeys(std::string("XYZ") + kCtrlQ);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) {
    return !DumpHas(s, "Record will be") && PageShows(s, changed, 0) && BarRow(s) == 1;
  })) << k.Dump();

  // Ctrl-Q on the list ends the browse at once.
  k.SendKeys(kCtrlQ);
  ASSERT_EQ(k.WaitExit(), 0);
  EXPECT_EQ(k.Char(1, 1), 0xC9);
  EXPECT_EQ(ExportByKey(dir_.path()), changed);
}

TEST_F(SampleBrowseTest, ResizeRedrawsTheWholeScreenAndTooSmallShowsTheNotice) {
  Start();
  PtyProgram& k = *kostep_;
  const Picture before = Take(screen());

  // Larger: the whole browse is drawn again in the top-left 80x25, the
  // rest blank.
  k.Mark();
  k.Resize(30, 100);
  auto repainted = [&](const VtermScreen& s) {
    return k.BytesSinceMark() > 1500 && Take(s) == before;
  };
  ASSERT_TRUE(k.WaitFor(repainted)) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_TRUE(Take(screen()) == before) << k.Dump();
  for (int row = 1; row <= 30; ++row) {
    EXPECT_EQ(RowUtf8(screen(), row, row <= 25 ? 81 : 1), std::string(row <= 25 ? 20 : 100, ' '))
        << row;
  }

  k.Mark();
  k.Resize(25, 80);
  ASSERT_TRUE(k.WaitFor(repainted)) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_TRUE(Take(screen()) == before) << k.Dump();
  std::cout << "[ bytes    ] full repaint after a resize " << k.BytesSinceMark() << "\n";

  // Too small: the one-line notice, and typed keys are not acted on.
  k.Resize(20, 60);
  ASSERT_TRUE(k.WaitForText(1, "KOSTEP needs 80x25, not 60x20. Esc quits.", 1)) << k.Dump();
  for (int row = 2; row <= 20; ++row) EXPECT_EQ(RowUtf8(screen(), row), std::string(60, ' '));
  k.SendKeys(kPgDn);
  k.Settle(Ms(50));

  k.Mark();
  k.Resize(25, 80);
  ASSERT_TRUE(k.WaitFor(repainted)) << k.Dump();
  k.Settle(Ms(50));
  EXPECT_TRUE(Take(screen()) == before) << k.Dump();

  k.SendKeys(kPgDn);
  ASSERT_TRUE(k.WaitFor([&](const VtermScreen& s) { return PageShows(s, records_, kPageRows); }))
      << k.Dump();
  k.SendKeys(kCtrlQ);
  EXPECT_EQ(k.WaitExit(), 0);
}

}  // namespace
}  // namespace kostep::e2e
