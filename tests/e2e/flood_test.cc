// The real kostep in a pseudo-terminal under a flood of keys: thousands of
// bytes of mixed, broken and random sequences split at random points, a
// window resized while keys arrive, and type-ahead in the search. Afterwards
// a known key sequence must give the same screen as in a fresh run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "screen/key.h"
#include "terminal/key_decoder.h"

namespace kostep::e2e {
namespace {

namespace key = screen::key;
using terminal::KeyDecoder;

constexpr char kCtrlPgUp[] = "\x1b[5;5~";
constexpr char kDown[] = "\x1b[B";
constexpr uint8_t kBarAttr = 0x61;
// The date in the top frame line: it may change between two runs.
constexpr int kDateRow = 1, kDateCol = 71, kDateWidth = 8;

// 100 records "PHONE|STATE|CITY|SYSOP|NAME"; five of them in area (312),
// and (300) and (310) before them, so that typing "(312" slowly shows three
// different pages on the way.
std::vector<std::string> Records() {
  static const char* const kStates[] = {"IL", "NY", "CA", "TX", "WA", "FL", "OH"};
  std::vector<std::string> records;
  for (int i = 0; i < 100; ++i) {
    int area = (i >= 40 && i < 45) ? 312 : 201 + (i * 37) % 700;
    if (i == 20) area = 300;
    if (i == 30) area = 310;
    char phone[16];
    (void)std::snprintf(phone, sizeof phone, "(%03d)555-%04d", area, 1000 + i * 7);
    records.push_back(std::string(phone) + "|" + kStates[i % 7] + "|City " + std::to_string(i) +
                      "|Sysop " + std::to_string(i) + "|Board number " + std::to_string(i));
  }
  return records;
}

std::vector<std::string> SortedPhones() {
  std::vector<std::string> phones;
  for (const std::string& r : Records()) phones.push_back(r.substr(0, r.find('|')));
  std::sort(phones.begin(), phones.end());
  return phones;
}

// Kills the program when the test has not disarmed it in time, so that a
// program that stopped reading cannot hang the test in a write.
class Watchdog {
 public:
  Watchdog(pid_t pid, Ms limit)
      : thread_([this, pid, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
            fired_ = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~Watchdog() { Disarm(); }
  // True when the watchdog had to kill the program.
  bool Disarm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Keys that would leave the browse, open a form or stop the program.
bool LeavesTheBrowse(screen::Key k) {
  switch (k) {
    case key::kEsc:
    case key::kCtrlEsc:
    case key::kEnter:
    case key::kCtrlEnter:
    case key::kKeypadEnter:
    case key::kIns:
    case key::kDel:
    case key::kCtrlBreak:
      return true;
    default:
      return false;
  }
}

// Random key traffic of every kind the decoder knows, and of kinds it must
// drop, as whole writes: each piece is cut only where the decoder is not
// waiting on the clock (after a lone ESC, ESC [ or inside a paste), so the
// pauses between writes cannot change what the keys mean.
class Flood {
 public:
  explicit Flood(uint32_t seed) : rng_(seed) {}

  // Writes of about `bytes` bytes in total, ending with the decoder idle.
  std::vector<std::string> Make(size_t bytes) {
    KeyDecoder sim;
    std::vector<std::string> writes(1);
    size_t total = 0;
    while (total < bytes || sim.Deadline() || sim.in_paste()) {
      const std::string piece = Piece();
      KeyDecoder trial = sim;
      std::vector<size_t> cuts;
      for (size_t i = 0; i < piece.size(); ++i) {
        trial.Feed(&piece[i], 1, 0);
        const auto deadline = trial.Deadline();
        if (!trial.in_paste() && (!deadline || *deadline >= KeyDecoder::kStaleMs)) {
          cuts.push_back(i + 1);
        }
      }
      bool safe = true;
      for (screen::Key k : trial.keys()) safe = safe && !LeavesTheBrowse(k);
      if (!safe) continue;  // the piece is dropped; the decoder as before it
      sim = trial;
      while (sim.Pop()) {
      }
      size_t from = 0;
      for (size_t cut : cuts) {
        if (Chance(3)) {
          writes.back() += piece.substr(from, cut - from);
          writes.emplace_back();
          from = cut;
        }
      }
      writes.back() += piece.substr(from);
      total += piece.size();
    }
    return writes;
  }

  std::mt19937& rng() { return rng_; }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  bool Chance(int one_in) { return Uniform(1, one_in) == 1; }
  std::string Mods() { return std::to_string(Uniform(1, 16)); }
  std::string OneOf(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Uniform(0, static_cast<int>(choices.size()) - 1));
  }

  std::string Text() {
    std::string s;
    for (int n = Uniform(1, 6); n > 0; --n) {
      if (Chance(2)) {
        s += static_cast<char>(Uniform(0x20, 0x7E));
      } else {
        s += OneOf({"\xC3\xA9", "\xC3\xB1", "\xC3\x9F", "\xC2\xBD", "\xE2\x82\xAC", "\xE6\x97\xA5",
                    "\xF0\x9F\x98\x80", "\xE2\x96\x91", "\xCF\x80"});
      }
    }
    return s;
  }

  std::string Piece() {
    switch (Uniform(0, 13)) {
      case 0:  // legacy arrows, with and without modifiers
        return std::string("\x1b[") + (Chance(2) ? "1;" + Mods() : "") + "ABCD"[Uniform(0, 3)];
      case 1:  // SS3 arrows and keys
        return std::string("\x1bO") + (Chance(3) ? std::to_string(Uniform(2, 8)) : "") +
               "ABCDHFPQRSkmjpqxy"[Uniform(0, 16)];
      case 2:  // PgUp and PgDn, xterm and rxvt forms
        return std::string("\x1b[") + "56"[Uniform(0, 1)] + (Chance(2) ? ";" + Mods() : "") +
               "~~^@$"[Uniform(0, 4)];
      case 3:  // other navigation keys
        return OneOf({"\x1b[H", "\x1b[F", "\x1b[1~", "\x1b[4~", "\x1b[7~", "\x1b[8~", "\t",
                      "\x1b[Z", "\x1b[1;5H", "\x1b[1;5F", "\x1b[[A", "\x1b[15~", "\x1b[24;2~"});
      case 4: {  // kitty CSI u
        static const int kCodes[] = {97,    122,   65,    49,    32,    9,      127,
                                     8,     27,    13,    57399, 57409, 57413,  57414,
                                     57417, 57420, 57425, 57426, 57344, 0x263A, 233};
        const int code = kCodes[Uniform(0, static_cast<int>(std::size(kCodes)) - 1)];
        std::string s = "\x1b[" + std::to_string(code);
        if (Chance(2)) {
          s += ";" + Mods();
          if (Chance(3)) s += ":" + std::to_string(Uniform(1, 3));
        }
        return s + "u";
      }
      case 5:  // xterm modifyOtherKeys
        return "\x1b[27;" + Mods() + ";" + std::to_string(Uniform(8, 130)) + "~";
      case 6:
      case 7:
        return Text();
      case 8: {  // a bracketed paste with control bytes inside
        std::string s = "\x1b[200~";
        for (int n = Uniform(1, 8); n > 0; --n) {
          switch (Uniform(0, 3)) {
            case 0:
              s += Text();
              break;
            case 1:
              s += static_cast<char>(Uniform(0, 0x1F));
              break;
            case 2:
              s += OneOf({"\r", "\n", "\x03", "\x11", "\x7f", "\x1bx", "\x1b[20x"});
              break;
            default:
              s += "\x1b[B";
              break;
          }
        }
        return s + "\x1b[201~";
      }
      case 9: {  // garbage: odd parameters, private and intermediate bytes
        static const char kBody[] = "0123456789;:<=>? !\"#$%&'()*+,-./";
        std::string s = Chance(4) ? "\x1bO" : "\x1b[";
        const int n = Chance(4) ? Uniform(30, 60) : Uniform(0, 8);
        for (int i = 0; i < n; ++i) s += kBody[Uniform(0, sizeof kBody - 2)];
        return s + static_cast<char>(Uniform(0x40, 0x7E));
      }
      case 10: {  // a sequence cut short, followed by whatever comes next
        std::string s = Piece();
        return s.substr(0, Uniform(1, std::max(static_cast<int>(s.size()), 1)));
      }
      case 11:  // Alt forms
        return std::string("\x1b") + static_cast<char>(Uniform(0x20, 0x7E));
      case 12: {  // C0 bytes that mean something or nothing in the browse
        static const char kBytes[] = {0x01, 0x02, 0x08, 0x7F, 0x0B, 0x0C, 0x1C, 0x1D, 0x00};
        return std::string(1, kBytes[Uniform(0, static_cast<int>(sizeof kBytes) - 1)]);
      }
      default: {  // random bytes
        std::string s;
        for (int n = Uniform(1, 8); n > 0; --n) s += static_cast<char>(Uniform(0, 255));
        return s;
      }
    }
  }

  std::mt19937 rng_;
};

// The screen as text and attributes, without the date.
std::string Picture(const VtermScreen& s) {
  std::string out;
  for (int row = 1; row <= s.rows(); ++row) {
    for (int col = 1; col <= s.cols(); ++col) {
      const bool date = row == kDateRow && col >= kDateCol && col < kDateCol + kDateWidth;
      out += date ? '?' : static_cast<char>(s.Char(row, col));
      out += static_cast<char>(s.Attr(row, col));
    }
  }
  out += std::to_string(s.cursor_row()) + "," + std::to_string(s.cursor_col()) +
         (s.cursor_visible() ? "+" : "-");
  return out;
}

// The first row on which the highlight bar is, or 0.
int BarRow(const VtermScreen& s) {
  for (int row = 5; row <= 24; ++row) {
    if (s.Attr(row, 3) == kBarAttr && s.Attr(row, 79) == kBarAttr) return row;
  }
  return 0;
}

bool BrowseShown(const VtermScreen& s) {
  return s.rows() == 25 && s.cols() == 80 && s.Char(1, 1) == 0xC9 && s.Char(25, 80) == 0xBC &&
         RowUtf8(s, 2, 3).rfind("Search:", 0) == 0 && BarRow(s) != 0;
}

uint32_t Seed() {
  const int seed = testing::UnitTest::GetInstance()->random_seed();
  std::cout << "[ seed     ] " << seed << "\n";
  return static_cast<uint32_t>(seed);
}

class FloodTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ToolsBuilt()) << "kostep or the fixture writer is not built: " << KostepPath();
    MakeFiles(dir_.path(), Records());
  }

  // A kostep on the records, its browse shown and quiet.
  std::unique_ptr<PtyProgram> Start() {
    auto k = std::make_unique<PtyProgram>(KostepOptions(dir_.path()));
    const std::string first = SortedPhones().front();
    EXPECT_TRUE(k->WaitFor([&](const VtermScreen& s) {
      return BrowseShown(s) && RowUtf8(s, 5, 3).rfind(first, 0) == 0;
    })) << k->Dump();
    k->Settle(Ms(50));
    return k;
  }

  // The screen a fresh kostep shows after Ctrl-PgUp and three Down: the
  // first page, the bar on its fourth row. Run alone: two never hold the
  // files at once.
  std::string Reference() {
    std::unique_ptr<PtyProgram> k = Start();
    SendFinalKeys(*k);
    EXPECT_TRUE(k->WaitFor([](const VtermScreen& s) { return BarRow(s) == 8; })) << k->Dump();
    k->Settle(Ms(100));
    EXPECT_EQ(RowUtf8(k->screen(), 5, 3).substr(0, 13), SortedPhones().front()) << k->Dump();
    EXPECT_EQ(BarRow(k->screen()), 8) << k->Dump();
    std::string picture = Picture(k->screen());
    reference_dump_ = k->Dump();
    End(*k);
    return picture;
  }

  static void SendFinalKeys(PtyProgram& k) {
    k.SendKeys(kCtrlPgUp);
    for (int i = 0; i < 3; ++i) k.SendKeys(kDown);
  }

  // After the final keys: the screen settles on the reference picture.
  void ExpectReference(PtyProgram& k, const std::string& want) {
    EXPECT_TRUE(k.WaitFor([&](const VtermScreen& s) { return Picture(s) == want; }, Ms(10000)))
        << "now:\n"
        << k.Dump() << "want:\n"
        << reference_dump_;
    k.Settle(Ms(150));
    EXPECT_TRUE(Picture(k.screen()) == want) << "now:\n"
                                             << k.Dump() << "want:\n"
                                             << reference_dump_;
  }

  static void End(PtyProgram& k) {
    k.SendKeys("\x11");  // Ctrl-Esc ends the browse
    EXPECT_EQ(k.WaitExit(Ms(5000)), 0) << k.Dump();
  }

  // Writes the pieces with a pause of 0 to 2 ms after some of them,
  // letting the program's output through.
  static void Send(PtyProgram& k, const std::vector<std::string>& writes, Flood& flood) {
    for (const std::string& w : writes) {
      k.SendKeys(w);
      const int pause = flood.Uniform(-3, 2);
      if (pause >= 0) k.WaitFor([](const VtermScreen&) { return false; }, Ms(pause));
    }
  }

  Scratch dir_{"flood"};
  std::string reference_dump_;
};

TEST_F(FloodTest, MixedKeyFloodNeitherBlocksNorKillsAndKnownKeysStillWork) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  Flood flood(seed);
  const std::vector<std::string> writes = flood.Make(8000);
  size_t bytes = 0;
  for (const std::string& w : writes) bytes += w.size();
  std::cout << "[ flood    ] " << bytes << " bytes in " << writes.size() << " writes\n";

  const std::string want = Reference();
  ASSERT_FALSE(HasFailure());

  std::unique_ptr<PtyProgram> k = Start();
  ASSERT_FALSE(HasFailure());
  Watchdog watchdog(k->pid(), Ms(60000));
  Send(*k, writes, flood);
  ASSERT_FALSE(k->WaitExit(Ms(0))) << "kostep ended in the flood:\n" << k->Dump();
  SendFinalKeys(*k);
  ExpectReference(*k, want);
  ASSERT_FALSE(watchdog.Disarm()) << "kostep stopped reading keys";
  ASSERT_FALSE(k->WaitExit(Ms(0))) << "kostep ended in the flood:\n" << k->Dump();
  End(*k);
}

TEST_F(FloodTest, ResizesBetweenKeyBurstsEndWithTheScreenRedrawnRight) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  Flood flood(seed);
  const std::string want = Reference();
  ASSERT_FALSE(HasFailure());

  std::unique_ptr<PtyProgram> k = Start();
  ASSERT_FALSE(HasFailure());
  Watchdog watchdog(k->pid(), Ms(60000));
  static const std::pair<int, int> kSizes[] = {{30, 100}, {25, 80}, {24, 80}, {25, 79},
                                               {40, 132}, {20, 60}, {26, 81}, {10, 30}};
  for (int burst = 0; burst < 8; ++burst) {
    Send(*k, flood.Make(flood.Uniform(20, 400)), flood);
    const auto [rows, cols] = kSizes[flood.Uniform(0, static_cast<int>(std::size(kSizes)) - 1)];
    k->Resize(rows, cols);
    k->WaitFor([](const VtermScreen&) { return false; }, Ms(flood.Uniform(0, 20)));
  }
  // Too small last, so that the browse seen afterwards is a new drawing.
  Send(*k, flood.Make(200), flood);
  k->Resize(20, 60);
  ASSERT_TRUE(k->WaitForText(1, "KOSTEP needs 80x25, not 60x20. Esc quits.", 1, Ms(20000)))
      << k->Dump();
  k->Settle(Ms(100), Ms(20000));
  k->Mark();
  k->Resize(25, 80);
  ASSERT_TRUE(k->WaitFor([&](const VtermScreen& s) {
    return k->BytesSinceMark() > 1500 && BrowseShown(s);
  })) << k->Dump();
  k->Settle(Ms(50));
  SendFinalKeys(*k);
  ExpectReference(*k, want);
  ASSERT_FALSE(watchdog.Disarm()) << "kostep stopped reading keys";
  End(*k);
}

TEST_F(FloodTest, TypeAheadOfAPhonePrefixFindsWhatSlowTypingFinds) {
  const std::string prefix = "(312";
  const std::vector<std::string> phones = SortedPhones();
  const std::string found = *std::lower_bound(phones.begin(), phones.end(), prefix);
  ASSERT_EQ(found.substr(0, 4), prefix);
  auto shows_found = [&](const VtermScreen& s) {
    return RowUtf8(s, 2, 11).rfind(prefix, 0) == 0 && RowUtf8(s, 5, 3).rfind(found, 0) == 0 &&
           BarRow(s) == 5;
  };

  std::string slow_picture, slow_dump;
  uint64_t slow_bytes = 0;
  {
    std::unique_ptr<PtyProgram> k = Start();
    ASSERT_FALSE(HasFailure());
    k->Mark();
    for (size_t i = 0; i < prefix.size(); ++i) {
      k->SendKeys(prefix.substr(i, 1));
      const std::string typed = prefix.substr(0, i + 1);
      ASSERT_TRUE(k->WaitForText(2, typed, 11)) << k->Dump();
      k->Settle(Ms(50));
    }
    ASSERT_TRUE(k->WaitFor(shows_found)) << k->Dump();
    k->Settle(Ms(100));
    slow_bytes = k->BytesSinceMark();
    slow_picture = Picture(k->screen());
    slow_dump = k->Dump();
    End(*k);
  }

  std::unique_ptr<PtyProgram> k = Start();
  ASSERT_FALSE(HasFailure());
  k->Mark();
  k->SendKeys(prefix);  // one write
  ASSERT_TRUE(k->WaitFor(shows_found)) << k->Dump();
  k->Settle(Ms(100));
  const uint64_t fast_bytes = k->BytesSinceMark();
  std::cout << "[ bytes    ] typed slowly " << slow_bytes << ", in one write " << fast_bytes
            << "\n";
  EXPECT_TRUE(Picture(k->screen()) == slow_picture) << "one write:\n"
                                                    << k->Dump() << "slowly:\n"
                                                    << slow_dump;
  End(*k);
}

}  // namespace
}  // namespace kostep::e2e
