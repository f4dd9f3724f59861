// Imports, rebuilds and repairs stopped by SIGINT, SIGTERM or SIGHUP, and
// imports that fail, run as a library on the in-memory file system: the
// signal is raised at a chosen change the command makes (the file
// system's hook), and the list afterwards is as it was before or holds the
// whole of the work, never anything in between, and the command says
// which.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/interruption.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tools/commands.h"
#include "tools/import_filter.h"

namespace kostep::tools {
namespace {

using platform::FaultEvent;
using platform::MemoryFileSystem;

constexpr char kOwner[] = "qzxwvu";

// n CSV rows of distinct entries, numbered from first.
std::vector<uint8_t> Rows(int n, int first = 0) {
  std::string csv = "phone,state,city,sysop,name\n";
  char line[96];
  for (int i = first; i < first + n; ++i) {
    const int len = std::snprintf(line, sizeof line, "(%03d)%03d-%04d,IL,Town %d,Op %d,Board %d\n",
                                  200 + i % 800, 100 + i / 800 % 900, i % 10000, i % 97, i % 89, i);
    csv.append(line, static_cast<size_t>(len));
  }
  return {csv.begin(), csv.end()};
}

// What the list holds after a command: its live records, and whether the
// pair checks good with nothing of an unfinished change lying beside it.
struct ListState {
  uint32_t live = 0;
  bool sound = false;
  std::string why;
};

class InterruptedChangeTest : public ::testing::Test {
 protected:
  InterruptedChangeTest() {
    ctx_.owner = kOwner;
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.fs = &fs_;
    EXPECT_EQ(CreateCommand(ctx_), kExitOk) << err_.str();
    fs_.Write("base.csv", Rows(40, 900000));
    EXPECT_EQ(ImportCommand(ctx_, "base.csv", ImportOptions{}), kExitOk) << err_.str();
    Clear();
  }
  void Clear() {
    out_.str("");
    err_.str("");
  }

  ListState State() {
    ListState s;
    storage::KeyedFile file(storage::BbsDeclaration(), "", kOwner, fs_);
    file.Open(storage::OpenOptions{.read_only = true});
    if (file.error_code() != 0) {
      s.why = "open: " + std::to_string(file.error_code());
      return s;
    }
    const storage::CheckReport report =
        storage::CheckFiles(*file.data_file(), {file.key_file(0)}, fs_);
    s.live = static_cast<uint32_t>(report.live_records);
    s.why = report.Text();
    for (const std::string& name : fs_.List()) {
      if (name != "BBS.DAT" && name != "BBS.K01" && !name.ends_with(".csv"))
        s.why += "left beside the list: " + name + "\n";
    }
    if (report.dead_tail != 0) s.why += "dead tail " + std::to_string(report.dead_tail) + "\n";
    s.sound = s.why.empty();
    return s;
  }

  // The changes run makes to the files, by index, from a run that is
  // undone again.
  std::vector<FaultEvent> EventsOf(const std::function<int()>& run) {
    const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
    std::vector<FaultEvent> events;
    const uint64_t base = fs_.event_count();
    fs_.set_fault_hook([&](const FaultEvent& e) {
      events.push_back(e);
      events.back().index -= base;
      return 0;
    });
    EXPECT_EQ(run(), kExitOk) << err_.str();
    fs_.set_fault_hook(nullptr);
    fs_.RestoreSnapshot(start);
    Clear();
    return events;
  }

  // Runs run with signal sig raised as the change at index `at` is made
  // (it is made all the same); the files are set back afterwards.
  int RunInterrupted(const std::function<int()>& run, uint64_t at, int sig) {
    const uint64_t base = fs_.event_count();
    fs_.set_fault_hook([&](const FaultEvent& e) {
      if (e.index - base == at) (void)std::raise(sig);
      return 0;
    });
    const int code = run();
    fs_.set_fault_hook(nullptr);
    return code;
  }

  MemoryFileSystem fs_;
  std::ostringstream out_;
  std::ostringstream err_;
  ToolContext ctx_;
};

// The points of a run worth a signal: the first and last change, every
// flush, rename and removal, the first write to each file, and a few
// writes of the data file's slots spread over them.
std::vector<uint64_t> PointsOf(const std::vector<FaultEvent>& events) {
  std::set<uint64_t> points = {0, events.size() - 1};
  std::set<std::string> written;
  std::vector<uint64_t> slot_writes;
  for (const FaultEvent& e : events) {
    if (e.op != FaultEvent::Op::kWrite || written.insert(e.path).second) points.insert(e.index);
    if (e.op == FaultEvent::Op::kWrite && e.path == "BBS.DAT" && e.offset > 0)
      slot_writes.push_back(e.index);
  }
  for (size_t i = 1; i < 4 && !slot_writes.empty(); ++i)
    points.insert(slot_writes[slot_writes.size() * i / 4]);
  return {points.begin(), points.end()};
}

TEST_F(InterruptedChangeTest, AnInterruptedImportAddsNothingOrEveryRowAndSaysWhich) {
  constexpr int kRows = 300000;
  fs_.Write("rows.csv", Rows(kRows));
  const auto import = [&] { return ImportCommand(ctx_, "rows.csv", ImportOptions{}); };
  const std::vector<FaultEvent> events = EventsOf(import);
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  const std::vector<uint64_t> points = PointsOf(events);
  int undone = 0, whole = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const int sig = i % 2 == 0 ? platform::InterruptSignal() : platform::TerminateSignal();
    SCOPED_TRACE("signal " + std::to_string(sig) + " at change " + std::to_string(points[i]) +
                 " of " + std::to_string(events.size()) + " (" + events[points[i]].path + ")");
    fs_.RestoreSnapshot(start);
    Clear();
    EXPECT_EQ(RunInterrupted(import, points[i], sig), 128 + sig) << err_.str();
    const ListState s = State();
    EXPECT_TRUE(s.sound) << s.why;
    EXPECT_EQ(out_.str(), "");
    if (s.live == 40) {
      ++undone;
      EXPECT_EQ(err_.str(), "bbsfile: interrupted: nothing was added\n");
    } else {
      ++whole;
      EXPECT_EQ(s.live, 40u + kRows);
      EXPECT_EQ(err_.str(), "bbsfile: interrupted after the rows were stored: 300,000 added\n");
    }
  }
  EXPECT_GT(undone, 0);
  EXPECT_GT(whole, 0);
}

// A signal while the rows are read, before the list is touched.
TEST_F(InterruptedChangeTest, AnImportInterruptedWhileItReadsItsRowsTouchesNothing) {
  fs_.Write("rows.csv", Rows(5000));
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  std::atomic<bool> raised = false;
  fs_.set_read_hook([&](const std::string& path, uint64_t, size_t) {
    if (path == "rows.csv" && !raised.exchange(true)) (void)std::raise(platform::HangUpSignal());
  });
  EXPECT_EQ(ImportCommand(ctx_, "rows.csv", ImportOptions{}), 129);
  fs_.set_read_hook(nullptr);
  EXPECT_EQ(err_.str(), "bbsfile: interrupted: nothing was added\n");
  EXPECT_EQ(fs_.TakeSnapshot(), start);
}

// A small import at every change it makes: interrupted, or refused by a
// full disk, it leaves the list as it was (or, interrupted past its point
// of no return, with every row).
TEST_F(InterruptedChangeTest, ASmallImportIsUndoneAtEveryChangeWhenInterruptedOrWhenItFails) {
  fs_.Write("rows.csv", Rows(50));
  const auto import = [&] { return ImportCommand(ctx_, "rows.csv", ImportOptions{}); };
  const std::vector<FaultEvent> events = EventsOf(import);
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  for (const FaultEvent& at : events) {
    SCOPED_TRACE("change " + std::to_string(at.index) + " (" + at.path + ")");
    fs_.RestoreSnapshot(start);
    Clear();
    EXPECT_EQ(RunInterrupted(import, at.index, platform::InterruptSignal()), 130);
    ListState s = State();
    EXPECT_TRUE(s.sound) << s.why;
    EXPECT_TRUE(s.live == 40 || s.live == 90) << s.live;
    EXPECT_EQ(err_.str(), s.live == 40
                              ? "bbsfile: interrupted: nothing was added\n"
                              : "bbsfile: interrupted after the rows were stored: 50 added\n");
    if (at.op != FaultEvent::Op::kWrite) continue;
    // The same write refused for want of room.
    fs_.RestoreSnapshot(start);
    Clear();
    const uint64_t base = fs_.event_count();
    fs_.set_fault_hook(
        [&](const FaultEvent& e) { return e.index - base == at.index ? ENOSPC : 0; });
    EXPECT_EQ(import(), kExitFailed);
    fs_.set_fault_hook(nullptr);
    EXPECT_NE(err_.str().find("No space left on device"), std::string::npos) << err_.str();
    s = State();
    EXPECT_TRUE(s.sound) << s.why;
    EXPECT_EQ(s.live, 40u) << err_.str();
  }
}

// The rebuild keeps the old key file, or puts the complete new one in its
// place, at every change it makes.
TEST_F(InterruptedChangeTest, AnInterruptedRebuildKeepsTheOldKeyFileOrFinishes) {
  // Entries added one by one leave a key file that the rebuild lays out
  // anew, densely: the two differ.
  FieldValues add;
  for (const char* phone : {"(200)100-0001", "(200)100-0002", "(200)100-0003"}) {
    add[0] = phone;
    ASSERT_EQ(AddCommand(ctx_, add), kExitOk) << err_.str();
  }
  Clear();
  const auto rebuild = [&] { return RebuildCommand(ctx_); };
  const std::vector<uint8_t> old_key = *fs_.Read("BBS.K01");
  const std::vector<FaultEvent> events = EventsOf(rebuild);
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  for (const FaultEvent& at : events) {
    SCOPED_TRACE("change " + std::to_string(at.index) + " (" + at.path + ")");
    fs_.RestoreSnapshot(start);
    Clear();
    EXPECT_EQ(RunInterrupted(rebuild, at.index, platform::TerminateSignal()), 143);
    const ListState s = State();
    EXPECT_TRUE(s.sound) << s.why;
    EXPECT_EQ(s.live, 43u);
    if (*fs_.Read("BBS.K01") == old_key) {
      EXPECT_EQ(err_.str(), "bbsfile: interrupted: BBS.K01 was not rebuilt; it is as it was\n");
    } else {
      EXPECT_EQ(err_.str(), "bbsfile: interrupted after BBS.K01 was rebuilt: 43 entries\n");
    }
  }
}

// A pair whose data header counts record 1 live though it is deleted, and
// whose key file still has its entry: the repair rewrites both, keeping a
// copy of each.
class InterruptedRepairTest : public InterruptedChangeTest {
 protected:
  void SetUp() override {
    const std::vector<uint8_t> data = *fs_.Read("BBS.DAT");
    const std::vector<uint8_t> key = *fs_.Read("BBS.K01");
    ASSERT_EQ(DeleteCommand(ctx_, 1), kExitOk) << err_.str();
    std::vector<uint8_t> damaged = *fs_.Read("BBS.DAT");
    std::copy_n(data.begin(), 85, damaged.begin());
    fs_.Write("BBS.DAT", damaged);
    fs_.Write("BBS.K01", key);
    data_ = damaged;
    key_ = key;
    Clear();
  }
  bool Untouched() {
    return fs_.Read("BBS.DAT") == data_ && fs_.Read("BBS.K01") == key_ &&
           fs_.List() == std::vector<std::string>{"BBS.DAT", "BBS.K01", "base.csv"};
  }
  std::vector<uint8_t> data_, key_;
};

TEST_F(InterruptedRepairTest, AnInterruptedRepairRepairsNothingOrFinishes) {
  const auto repair = [&] { return CheckCommand(ctx_, true); };
  const std::vector<FaultEvent> events = EventsOf(repair);
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  int undone = 0, finished = 0;
  for (const FaultEvent& at : events) {
    SCOPED_TRACE("change " + std::to_string(at.index) + " (" + at.path + ")");
    fs_.RestoreSnapshot(start);
    Clear();
    EXPECT_EQ(RunInterrupted(repair, at.index, platform::InterruptSignal()), 130);
    if (Untouched()) {
      ++undone;
      EXPECT_EQ(err_.str().substr(err_.str().find("bbsfile: interrupted")),
                "bbsfile: interrupted: nothing was repaired\n");
      continue;
    }
    ++finished;
    EXPECT_EQ(err_.str(),
              "bbsfile: interrupted after the repair was made; run `bbsfile check` to see the "
              "list\n");
    const ListState s = State();
    EXPECT_EQ(s.live, 39u);
    EXPECT_EQ(fs_.Read("BBS.DAT.bak"), data_);
    EXPECT_EQ(fs_.Read("BBS.K01.bak"), key_);
    fs_.Remove("BBS.DAT.bak");
    fs_.Remove("BBS.K01.bak");
    EXPECT_TRUE(State().sound) << State().why;
  }
  EXPECT_GT(undone, 0);
  EXPECT_GT(finished, 0);
}

// A kill at any change of the repair leaves no partial copy under a
// copy's name: a copy there is whole.
TEST_F(InterruptedRepairTest, AKillDuringTheRepairLeavesNoPartialCopy) {
  const auto repair = [&] { return CheckCommand(ctx_, true); };
  const std::vector<FaultEvent> events = EventsOf(repair);
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  for (const FaultEvent& at : events) {
    SCOPED_TRACE("change " + std::to_string(at.index) + " (" + at.path + ")");
    fs_.RestoreSnapshot(start);
    fs_.Revive();
    const uint64_t base = fs_.event_count();
    fs_.set_fault_hook([&](const FaultEvent& e) {
      return e.index - base >= at.index ? MemoryFileSystem::kKillProcess : 0;
    });
    (void)repair();
    fs_.set_fault_hook(nullptr);
    fs_.Revive();
    for (const auto& [copy, whole] : {std::pair{"BBS.DAT.bak", &data_}, {"BBS.K01.bak", &key_}}) {
      EXPECT_TRUE(!fs_.Exists(copy) || *fs_.Read(copy) == *whole) << copy << " is partial";
    }
  }
}

// A repair that cannot start (another program, kostep say, holds the list)
// takes the copies it made away again.
TEST_F(InterruptedRepairTest, ARepairThatCannotStartLeavesNoCopy) {
  const platform::FixedClock clock(platform::DateTime{2026, 3, 5, 14, 22, 7, 31});
  ctx_.clock = &clock;
  storage::KeyedFile holder(storage::BbsDeclaration(), "", kOwner, fs_);
  holder.Open();
  ASSERT_EQ(holder.error_code(), 0);
  EXPECT_EQ(CheckCommand(ctx_, true), kExitFailed);
  EXPECT_NE(err_.str().find("ACCESS DENIED"), std::string::npos) << err_.str();
  EXPECT_NE(out_.str().find("removed BBS.DAT.bak again: BBS.DAT is as it was"), std::string::npos)
      << out_.str();
  holder.Close();
  EXPECT_TRUE(Untouched()) << out_.str();
}
}  // namespace
}  // namespace kostep::tools
