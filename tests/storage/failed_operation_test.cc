// Operations refused by the system half-way: every write, flush, truncate,
// rename and remove of BUILD, the bulk import and create fails in turn,
// with ENOSPC and with EIO, and once the disk is full from that point on.
// Afterwards the files are as they were, or the next start (OPEN, and BUILD
// when OPEN asks for it, as the program does) accepts them and its walk in
// key order meets every record that was there before, and every keyed
// record the data file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/memory_file_system.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/keyed_file.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::FaultEvent;
using platform::MemoryFileSystem;
using testing::BbsKeyedFile;
using testing::MakeBbsRecord;
using testing::NextStart;
using testing::StartAsTheProgram;
using Bytes = std::vector<uint8_t>;

constexpr char kData[] = "BBS.DAT";
constexpr char kKey[] = "BBS.K01";

// Keyed live records by record number, read from the data file alone.
std::set<uint32_t> KeyedLive(MemoryFileSystem& fs) {
  std::set<uint32_t> out;
  DataFile data(BbsDeclaration(), kData, testing::kTestOwner, fs, testing::TestClock());
  if (data.Open(platform::OpenMode::kReadOnlyShared).code() != 0) return out;
  const FileDecl& decl = BbsDeclaration();
  data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> rec) {
    if ((status & kSlotDeleted) == 0 && !IsBlankKey(decl, 0, EncodeKey(decl, 0, rec)))
      out.insert(recno);
  });
  return out;
}

// A pair of 60 records over two levels, slots 7 and 31 deleted, one record
// with a blank key.
MemoryFileSystem::Snapshot StartPair() {
  MemoryFileSystem fs;
  testing::MakeEmptyBbsFile(fs, kData);
  KeyedFile file = BbsKeyedFile(fs);
  file.Build();
  for (int i = 0; i < 60; ++i) {
    const Bytes r = i == 20 ? MakeBbsRecord("", "", "NOKEY")
                            : MakeBbsRecord("555-" + std::to_string(1000 + (i * 13) % 60),
                                            i % 3 ? "TX" : "ok", "CITY", "SYSOP", "board");
    std::copy(r.begin(), r.end(), file.record().begin());
    file.Add();
  }
  for (uint32_t recno : {7u, 31u}) {
    file.Get(recno);
    file.Delete();
  }
  file.Close();
  return fs.TakeSnapshot();
}

struct Operation {
  const char* name;
  MemoryFileSystem::Snapshot start;
  std::function<void(MemoryFileSystem&)> run;
  // Only the files as they were will do (BUILD: the previous key file or
  // none; create: no file at all).
  bool unchanged_only = false;
};

// How the system refuses: the one change only, or every change from there
// on as a full disk does (removing files still works on a full disk).
enum class Refusal { kOnce, kFullFromThenOn };

struct Outcome {
  int points = 0, unchanged = 0, accepted = 0;
};

Outcome FailEveryChange(const Operation& op, int error, Refusal refusal) {
  Outcome out;
  uint64_t events = 0;
  {
    MemoryFileSystem fs;
    fs.RestoreSnapshot(op.start);
    op.run(fs);
    events = fs.event_count();
  }
  EXPECT_GT(events, 0u) << op.name;
  for (uint64_t k = 0; k < events; ++k) {
    SCOPED_TRACE(std::string(op.name) + ", errno " + std::to_string(error) +
                 (refusal == Refusal::kOnce ? " once" : " from then on") + " at change " +
                 std::to_string(k));
    ++out.points;
    MemoryFileSystem fs;
    fs.RestoreSnapshot(op.start);
    const std::set<uint32_t> before = KeyedLive(fs);
    FaultEvent failed;
    fs.set_fault_hook([&](const FaultEvent& e) {
      if (e.index == k) failed = e;
      if (e.index == k) return error;
      if (e.index > k && refusal == Refusal::kFullFromThenOn && e.op != FaultEvent::Op::kRemove)
        return error;
      return 0;
    });
    bool reported = false;
    try {
      op.run(fs);
    } catch (const FatalError& e) {
      reported = true;
      EXPECT_EQ(e.os_error(), error) << e.what();
    }
    EXPECT_TRUE(reported) << "the refused change (" << failed.path << ") was not reported";
    fs.set_fault_hook(nullptr);

    const MemoryFileSystem::Snapshot after = fs.TakeSnapshot();
    if (after == op.start) {
      ++out.unchanged;
      continue;
    }
    if (op.unchanged_only) {
      std::string files;
      for (const auto& [path, bytes] : after) files += " " + path;
      ADD_FAILURE() << "files left behind:" << files;
      continue;
    }
    const NextStart start = StartAsTheProgram(fs);
    if (!start.through()) {
      ADD_FAILURE() << "the next start refuses the files: " << start.why;
      continue;
    }
    const std::set<uint32_t>& walked = start.walked;
    for (uint32_t recno : before)
      EXPECT_TRUE(walked.count(recno)) << "record " << recno << " is missing from the browse";
    {
      const std::set<uint32_t> live = KeyedLive(fs);
      std::string diff;
      for (uint32_t r : live)
        if (!walked.count(r)) diff += " -" + std::to_string(r);
      for (uint32_t r : walked)
        if (!live.count(r)) diff += " +" + std::to_string(r);
      EXPECT_TRUE(diff.empty()) << "the browse does not show what the data file holds:" << diff;
    }
    // Marks and temporary files are gone once the start is through.
    for (const std::string& path : fs.List())
      EXPECT_TRUE(path == kData || path == kKey) << path << " left behind";
    ++out.accepted;
  }
  return out;
}

void RunTable(const std::vector<Operation>& ops) {
  std::printf(
      "\n| operation                  | refusal          | points | unchanged | accepted |\n");
  for (const Operation& op : ops) {
    for (const int error : {ENOSPC, EIO}) {
      for (const Refusal refusal : {Refusal::kOnce, Refusal::kFullFromThenOn}) {
        if (error == EIO && refusal == Refusal::kFullFromThenOn) continue;
        const Outcome o = FailEveryChange(op, error, refusal);
        std::printf("| %-26s | %-6s %-9s | %6d | %9d | %8d |\n", op.name,
                    error == ENOSPC ? "ENOSPC" : "EIO",
                    refusal == Refusal::kOnce ? "once" : "onwards", o.points, o.unchanged,
                    o.accepted);
        EXPECT_EQ(o.unchanged + o.accepted, o.points) << op.name;
      }
    }
  }
}

// 50 records for a bulk import, back to back.
Bytes ImportRows() {
  Bytes all;
  for (int i = 0; i < 50; ++i) {
    const Bytes r = MakeBbsRecord("555-" + std::to_string(2000 + (i * 7) % 50), "IL", "NEW");
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

void Import(MemoryFileSystem& fs) {
  KeyedFile f = BbsKeyedFile(fs);
  f.Open();
  ASSERT_EQ(f.error_code(), 0);
  f.AddBulk(ImportRows());
  ASSERT_EQ(f.error_code(), 0);
  f.Close();
}

TEST(FailedOperationTest, BuildImportAndCreateLeaveTheFilesAsTheyWereOrAcceptedWithEveryRecord) {
  const MemoryFileSystem::Snapshot pair = StartPair();
  MemoryFileSystem::Snapshot no_key = pair;
  no_key.erase(kKey);
  std::vector<Operation> ops;
  ops.push_back({"BUILD", pair,
                 [](MemoryFileSystem& fs) {
                   KeyedFile f = BbsKeyedFile(fs);
                   f.Build();
                   f.Close();
                 },
                 true});
  ops.push_back({"BUILD, spilled runs", pair,
                 [](MemoryFileSystem& fs) {
                   KeyedFile f = BbsKeyedFile(fs);
                   f.Build(512);
                   f.Close();
                 },
                 true});
  // The start with a missing key file: OPEN reports 46, BUILD writes it.
  ops.push_back({"start without key file", no_key,
                 [](MemoryFileSystem& fs) {
                   KeyedFile f = BbsKeyedFile(fs);
                   f.Open();
                   ASSERT_EQ(f.error_code(), kKeyFileMustBeRebuilt);
                   f.Build();
                   f.Close();
                 },
                 true});
  ops.push_back({"bulk import", pair, Import});
  // After changes of the same opening, whose key blocks are not flushed yet.
  ops.push_back({"bulk import after an ADD", pair, [](MemoryFileSystem& fs) {
                   KeyedFile f = BbsKeyedFile(fs);
                   f.Open();
                   const Bytes r = MakeBbsRecord("555-9999", "IL", "ADDED");
                   std::copy(r.begin(), r.end(), f.record().begin());
                   f.Add();
                   ASSERT_EQ(f.error_code(), 0);
                   f.AddBulk(ImportRows());
                   f.Close();
                 }});
  ops.push_back({"create",
                 {},
                 [](MemoryFileSystem& fs) {
                   KeyedFile f = BbsKeyedFile(fs);
                   f.Create();
                   ASSERT_EQ(f.error_code(), 0);
                   f.Close();
                 },
                 true});
  RunTable(ops);
}

// A BUILD refused for lack of space keeps the previous key file, whole.
TEST(FailedOperationTest, BuildRefusedForSpaceKeepsThePreviousKeyFile) {
  MemoryFileSystem fs;
  fs.RestoreSnapshot(StartPair());
  const Bytes key = *fs.Read(kKey);
  fs.set_fault_hook([](const FaultEvent& e) {
    return e.op == FaultEvent::Op::kWrite && e.path == std::string(kKey) + ".new" ? ENOSPC : 0;
  });
  KeyedFile file = BbsKeyedFile(fs);
  EXPECT_THROW(file.Build(), FatalError);
  fs.set_fault_hook(nullptr);
  ASSERT_TRUE(fs.Exists(kKey));
  EXPECT_EQ(*fs.Read(kKey), key);
  EXPECT_EQ(fs.List(), (std::vector<std::string>{kData, kKey}));
}

// A bulk import refused for lack of space, at whatever point, leaves both
// files as they were: the data file's length and header, the key file.
TEST(FailedOperationTest, ImportRefusedForSpaceLeavesBothFilesAsTheyWere) {
  const MemoryFileSystem::Snapshot start = StartPair();
  for (const char* path : {kData, "BBS.K01.new"}) {
    SCOPED_TRACE(path);
    MemoryFileSystem fs;
    fs.RestoreSnapshot(start);
    fs.set_fault_hook([&](const FaultEvent& e) {
      return e.op == FaultEvent::Op::kWrite && e.path == path && e.offset > 0 ? ENOSPC : 0;
    });
    KeyedFile file = BbsKeyedFile(fs);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    EXPECT_THROW(file.AddBulk(ImportRows()), FatalError);
    fs.set_fault_hook(nullptr);
    EXPECT_TRUE(fs.TakeSnapshot() == start) << "the files changed";
  }
}

// The mark beside the key file: there from the first change of an opening
// until CLOSE has flushed the key file; found by the next opening for
// change (not by a reading one), it makes that opening ask for the rebuild;
// a change that fails half-way leaves it.
TEST(FailedOperationTest, TheKeyFileMarkLivesFromTheFirstChangeUntilCloseAndBringsTheRebuild) {
  const std::string mark = std::string(kKey) + ".pending";
  const Bytes r = MakeBbsRecord("555-7777", "OK", "MARKED");
  MemoryFileSystem fs;
  fs.RestoreSnapshot(StartPair());
  const Bytes flushed_key = *fs.Read(kKey);
  MemoryFileSystem::Snapshot mid_run;
  uint32_t added = 0;
  {
    KeyedFile file = BbsKeyedFile(fs);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    EXPECT_FALSE(fs.Exists(mark));
    std::copy(r.begin(), r.end(), file.record().begin());
    file.Add();
    ASSERT_EQ(file.error_code(), 0);
    added = file.Pointer();
    EXPECT_TRUE(fs.Exists(mark));
    mid_run = fs.TakeSnapshot();
    file.Close();
    EXPECT_FALSE(fs.Exists(mark));
  }
  // A power loss during the run: the mark, the committed data file, the key
  // file as it was last flushed.
  MemoryFileSystem after;
  after.RestoreSnapshot(mid_run);
  after.Write(kKey, flushed_key);
  {
    KeyedFile reader = BbsKeyedFile(after);
    reader.Open(OpenOptions{.read_only = true});
    EXPECT_EQ(reader.error_code(), 0) << "a reading opening acts on the mark";
  }
  const NextStart start = StartAsTheProgram(after);
  ASSERT_TRUE(start.through()) << start.why;
  EXPECT_TRUE(start.walked.count(added)) << "the committed ADD is not in the browse";
  EXPECT_FALSE(after.Exists(mark));

  // A change whose key write fails keeps the mark through CLOSE.
  KeyedFile file = BbsKeyedFile(fs);
  file.Open();
  fs.set_fault_hook([](const FaultEvent& e) {
    return e.path == kKey && e.op == FaultEvent::Op::kWrite ? EIO : 0;
  });
  std::copy(r.begin(), r.end(), file.record().begin());
  EXPECT_THROW(file.Add(), FatalError);
  fs.set_fault_hook(nullptr);
  file.Close();
  EXPECT_TRUE(fs.Exists(mark));
  file.Open();
  EXPECT_EQ(file.error_code(), kKeyFileMustBeRebuilt);
}

// CLOSE takes the mark away while the list is still its own. A removal the
// system is slow to make (the hook stands for the delay: while it runs, the
// next writer tries its turn) does not let the next writer in before the
// mark is gone, so that writer neither finds a stale mark and rebuilds, nor
// has its own mark taken away by the late removal.
TEST(FailedOperationTest, TheMarkGoesBeforeTheNextWriterGetsTheList) {
  const std::string mark = std::string(kKey) + ".pending";
  const Bytes r = MakeBbsRecord("555-7777", "OK", "SLOW");
  MemoryFileSystem fs;
  fs.RestoreSnapshot(StartPair());
  KeyedFile first = BbsKeyedFile(fs);
  KeyedFile next = BbsKeyedFile(fs);
  first.Open();
  ASSERT_EQ(first.error_code(), 0);
  std::copy(r.begin(), r.end(), first.record().begin());
  first.Add();
  ASSERT_EQ(first.error_code(), 0);
  ASSERT_TRUE(fs.Exists(mark));
  int tried_in_the_delay = -1;
  fs.set_fault_hook([&](const FaultEvent& e) {
    if (e.op == FaultEvent::Op::kRemove && e.path == mark && tried_in_the_delay < 0) {
      next.Open();
      tried_in_the_delay = next.error_code();
      next.Close();
    }
    return 0;
  });
  first.Close();
  fs.set_fault_hook(nullptr);
  EXPECT_EQ(tried_in_the_delay, kAccessDenied) << "the next writer got the list during CLOSE";
  EXPECT_FALSE(fs.Exists(mark));

  next.Open();
  ASSERT_EQ(next.error_code(), 0) << "the next writer finds a mark to rebuild for";
  std::copy(r.begin(), r.end(), next.record().begin());
  next.Add();
  ASSERT_EQ(next.error_code(), 0);
  EXPECT_TRUE(fs.Exists(mark)) << "the next writer's mark is gone";
  next.Close();
  const NextStart start = StartAsTheProgram(fs);
  ASSERT_TRUE(start.through()) << start.why;
  EXPECT_FALSE(start.rebuilt);
  EXPECT_EQ(start.walked, KeyedLive(fs));
}

// An ADD whose appended slot is refused for space has changed nothing: the
// header still ends before the slot and the key file was not touched. The
// mark made for it goes again, so that the next opening for change needs no
// rebuild (which the full disk would refuse too). After earlier changes of
// the same opening the mark stays for them.
TEST(FailedOperationTest, AnAppendRefusedForSpaceTakesItsMarkBackAgain) {
  const std::string mark = std::string(kKey) + ".pending";
  const Bytes r = MakeBbsRecord("555-7777", "OK", "FULL");
  MemoryFileSystem fs;
  fs.RestoreSnapshot(StartPair());
  KeyedFile file = BbsKeyedFile(fs);
  file.Open();
  ASSERT_EQ(file.error_code(), 0);
  for (int i = 0; i < 2; ++i) {  // the two free slots are used again
    std::copy(r.begin(), r.end(), file.record().begin());
    file.Add();
    ASSERT_EQ(file.error_code(), 0);
  }
  file.Close();
  const MemoryFileSystem::Snapshot full = fs.TakeSnapshot();
  const auto refuse_data_writes = [&] {
    fs.set_fault_hook([](const FaultEvent& e) {
      return e.op == FaultEvent::Op::kWrite && e.path == kData ? ENOSPC : 0;
    });
  };
  file.Open();
  ASSERT_EQ(file.error_code(), 0);
  refuse_data_writes();
  std::copy(r.begin(), r.end(), file.record().begin());
  EXPECT_THROW(file.Add(), FatalError);
  fs.set_fault_hook(nullptr);
  file.Close();
  EXPECT_FALSE(fs.Exists(mark));
  file.Open();
  EXPECT_EQ(file.error_code(), 0);
  file.Close();
  const NextStart start = StartAsTheProgram(fs);
  ASSERT_TRUE(start.through()) << start.why;
  EXPECT_EQ(start.walked, KeyedLive(fs));

  // A change before it in the same opening keeps the mark.
  fs.RestoreSnapshot(full);
  file.Open();
  ASSERT_EQ(file.error_code(), 0);
  file.Get(1);
  ASSERT_EQ(file.error_code(), 0);
  file.Delete();
  ASSERT_EQ(file.error_code(), 0);
  refuse_data_writes();
  std::copy(r.begin(), r.end(), file.record().begin());
  EXPECT_THROW(file.Add(), FatalError);
  fs.set_fault_hook(nullptr);
  EXPECT_TRUE(fs.Exists(mark));
}

// A create refused for lack of space leaves no file, so the next create
// goes through.
TEST(FailedOperationTest, CreateRefusedForSpaceLeavesNoFileAndCanBeRepeated) {
  MemoryFileSystem fs;
  fs.set_fault_hook([](const FaultEvent& e) {
    return e.op == FaultEvent::Op::kWrite && e.path == kData ? ENOSPC : 0;
  });
  {
    KeyedFile file = BbsKeyedFile(fs);
    EXPECT_THROW(file.Create(), FatalError);
  }
  EXPECT_TRUE(fs.List().empty());
  fs.set_fault_hook(nullptr);
  KeyedFile file = BbsKeyedFile(fs);
  file.Create();
  EXPECT_EQ(file.error_code(), 0);
  file.Close();
  file.Open();
  EXPECT_EQ(file.error_code(), 0);
}

}  // namespace
}  // namespace kostep::storage
