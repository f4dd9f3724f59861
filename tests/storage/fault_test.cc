// Failing writes and flushes (full disk, I/O error, read-only medium), key
// files left stale by a stop with 46, and key files whose links loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_support.h"
#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::FaultEvent;
using platform::MemoryFileSystem;
using testing::BbsKeyedFile;
using testing::kTestOwner;
using testing::MakeBbsRecord;
using testing::TestClock;
using Bytes = std::vector<uint8_t>;
using Records = std::map<uint32_t, Bytes>;

constexpr char kData[] = "BBS.DAT";
constexpr char kKey[] = "BBS.K01";

void AddRecord(KeyedFile& file, const Bytes& r) {
  std::copy(r.begin(), r.end(), file.record().begin());
  file.Add();
  ASSERT_EQ(file.error_code(), 0);
}

// A pair of 30 records over two levels, with slots 4 and 9 deleted.
MemoryFileSystem::Snapshot StartPair() {
  MemoryFileSystem fs;
  testing::MakeEmptyBbsFile(fs, kData);
  KeyedFile file = BbsKeyedFile(fs);
  file.Build();
  for (int i = 0; i < 30; ++i) {
    AddRecord(file, MakeBbsRecord("555-" + std::to_string(1000 + (i * 7) % 30), i % 2 ? "TX" : "ca",
                                  "CITY", "SYSOP", "board " + std::to_string(i)));
  }
  for (uint32_t recno : {4u, 9u}) {
    file.Get(recno);
    file.Delete();
  }
  file.Close();
  return fs.TakeSnapshot();
}

std::optional<Records> LiveRecords(MemoryFileSystem& fs) {
  DataFile data(BbsDeclaration(), kData, kTestOwner, fs, TestClock());
  try {
    if (data.Open(platform::OpenMode::kReadOnlyShared).code() != 0) return std::nullopt;
    Records live;
    data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
      if ((status & kSlotDeleted) == 0) live[recno] = Bytes(bytes.begin(), bytes.end());
    });
    return live;
  } catch (const FatalError&) {
    return std::nullopt;
  }
}

bool KeysAgree(MemoryFileSystem& fs) {
  KeyedFile file = BbsKeyedFile(fs);
  try {
    file.Open();
    if (file.error_code() != 0) return false;
    return CheckFiles(*file.data_file(), {file.key_file(0)}, fs).keys_ok;
  } catch (const FatalError&) {
    return false;
  }
}

// The repair: the key file removed and written anew at the next open.
void RebuildKeyFile(MemoryFileSystem& fs) {
  fs.Remove(kKey);
  KeyedFile file = BbsKeyedFile(fs);
  file.Open();
  ASSERT_EQ(file.error_code(), kKeyFileMustBeRebuilt);
  file.Build();
  ASSERT_EQ(file.error_code(), 0);
}

// One change to the open pair; recno is the record it touches.
struct Change {
  const char* name;
  uint32_t recno;
  void (*run)(KeyedFile&);
};

const Bytes& NewRecord() {
  static const Bytes r = MakeBbsRecord("555-0000", "NY", "NEW", "SYSOP", "new board");
  return r;
}

const Change kChanges[] = {
    {"ADD into a deleted slot", 9,
     [](KeyedFile& f) {
       std::copy(NewRecord().begin(), NewRecord().end(), f.record().begin());
       f.Add();
     }},
    {"PUT with a new key value", 12,
     [](KeyedFile& f) {
       f.Get(12);
       std::copy(NewRecord().begin(), NewRecord().end(), f.record().begin());
       f.Put();
     }},
    {"PUT with the same key value", 13,
     [](KeyedFile& f) {
       f.Get(13);
       std::copy_n(NewRecord().begin() + 16, 85 - 16, f.record().begin() + 16);
       f.Put();
     }},
    {"DELETE", 20,
     [](KeyedFile& f) {
       f.Get(20);
       f.Delete();
     }},
    {"BUILD", 0, [](KeyedFile& f) { f.Build(); }},
};

class FaultTest : public testing::BothReadPaths {};

TEST_P(FaultTest, FailedWriteOrFlushEndsInFatalErrorWithTheSystemsErrorAndLosesNothing) {
  const MemoryFileSystem::Snapshot start = StartPair();
  MemoryFileSystem plain;
  plain.RestoreSnapshot(start);
  const Records before = *LiveRecords(plain);
  int cases = 0;
  for (const Change& change : kChanges) {
    // Count the changes this step offers when nothing fails.
    uint64_t events = 0;
    {
      MemoryFileSystem fs;
      fs.RestoreSnapshot(start);
      KeyedFile file = BbsKeyedFile(fs);
      file.Open();
      const uint64_t opened = fs.event_count();
      change.run(file);
      ASSERT_EQ(file.error_code(), 0) << change.name;
      events = fs.event_count() - opened;
    }
    ASSERT_GT(events, 0u) << change.name;
    for (const int error : {ENOSPC, EIO, EROFS}) {
      for (uint64_t k = 0; k < events; ++k) {
        SCOPED_TRACE(std::string(change.name) + ", errno " + std::to_string(error) + " at change " +
                     std::to_string(k));
        ++cases;
        MemoryFileSystem fs;
        fs.RestoreSnapshot(start);
        KeyedFile file = BbsKeyedFile(fs);
        file.Open();
        ASSERT_EQ(file.error_code(), 0);
        const uint64_t failing = fs.event_count() + k;
        int later_writes = 0;
        fs.set_fault_hook([&](const FaultEvent& e) {
          if (e.path == kData && e.op == FaultEvent::Op::kWrite && e.offset < kDataHeaderSize) {
            // The header is always one write of all its bytes.
            EXPECT_EQ(e.offset, 0u);
            EXPECT_EQ(e.size, static_cast<size_t>(kDataHeaderSize));
          }
          if (e.index == failing) return error;
          // Removing the temporary files of a BUILD is its clean-up.
          if (e.index > failing && e.op != FaultEvent::Op::kSync && e.op != FaultEvent::Op::kRemove)
            ++later_writes;
          return 0;
        });
        bool fatal = false;
        try {
          change.run(file);
        } catch (const FatalError& e) {
          fatal = true;
          EXPECT_EQ(e.os_error(), error);
          EXPECT_EQ(e.code(), ErrorCodeFromErrno(error));
        }
        EXPECT_TRUE(fatal) << "the failure was not reported";
        EXPECT_EQ(later_writes, 0) << "writes went on after the failure";
        fs.set_fault_hook(nullptr);

        // The data file opens (its header whole) and every record other
        // than the one the step touched is as it was.
        MemoryFileSystem after;
        after.RestoreSnapshot(fs.TakeSnapshot());
        const std::optional<Records> live = LiveRecords(after);
        ASSERT_TRUE(live.has_value()) << "the data file no longer opens";
        for (const auto& [recno, rec] : before) {
          if (recno == change.recno) continue;
          auto it = live->find(recno);
          EXPECT_TRUE(it != live->end() && it->second == rec) << "record " << recno << " lost";
        }
        // A key file left half written is set right by a rebuild.
        if (!KeysAgree(after)) {
          RebuildKeyFile(after);
          EXPECT_TRUE(KeysAgree(after));
        }
      }
    }
  }
  EXPECT_GT(cases, 30);
}

// A pair whose key file lacks the entry of a live record, as a stop
// between the data file's commit and the key file's leaves it.
struct StalePair {
  MemoryFileSystem fs;
  uint32_t missing = 0;
};

void MakeStalePair(StalePair* p) {
  p->fs.RestoreSnapshot(StartPair());
  const Bytes old_key = *p->fs.Read(kKey);
  KeyedFile file = BbsKeyedFile(p->fs);
  file.Open();
  AddRecord(file, MakeBbsRecord("555-7777", "OK", "CITY", "SYSOP", "unseen"));
  p->missing = file.Pointer();
  file.Close();
  p->fs.Write(kKey, old_key);
}

TEST_P(FaultTest, StopWithUnableToDeleteKeyIsCuredByRebuildingTheKeyFile) {
  struct Case {
    const char* name;
    bool put;
  };
  for (const Case& c : {Case{"DELETE", false}, Case{"PUT with a new key value", true}}) {
    SCOPED_TRACE(c.name);
    StalePair p;
    MakeStalePair(&p);
    const Records before = *LiveRecords(p.fs);
    {
      KeyedFile file = BbsKeyedFile(p.fs);
      file.Open();
      ASSERT_EQ(file.error_code(), 0);
      file.Get(p.missing);
      ASSERT_EQ(file.error_code(), 0);
      if (c.put) std::copy(NewRecord().begin(), NewRecord().end(), file.record().begin());
      try {
        c.put ? file.Put() : file.Delete();
        ADD_FAILURE() << "a missing key entry went unnoticed";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.code(), kKeyFileMustBeRebuilt);
        EXPECT_EQ(e.context(), "UNABLE TO DELETE KEY");
      }
    }
    // Both stop before the slot changes: the record stays live without a
    // key entry and the checker says so. The rebuild sets it right, and
    // changes then go through.
    EXPECT_FALSE(KeysAgree(p.fs));
    RebuildKeyFile(p.fs);
    EXPECT_TRUE(KeysAgree(p.fs));
    const Records live = *LiveRecords(p.fs);
    for (const auto& [recno, rec] : before) {
      if (recno != p.missing) {
        EXPECT_EQ(live.at(recno), rec) << "record " << recno;
      }
    }
    KeyedFile file = BbsKeyedFile(p.fs);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    file.Get(c.put ? p.missing : 1);
    ASSERT_EQ(file.error_code(), 0);
    file.Delete();
    EXPECT_EQ(file.error_code(), 0);
    file.Close();
    EXPECT_TRUE(KeysAgree(p.fs));
  }
}

// Leaf links that loop through leaves holding entries end a walk in key
// order with 38 instead of a walk without end.
TEST_P(FaultTest, LeafLinksThatLoopEndTheWalkWithInvalidKeyFile) {
  struct Case {
    const char* name;
    bool forward;
  };
  for (const Case& c : {Case{"next of the last leaf names the first", true},
                        Case{"previous of the first leaf names the last", false}}) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.RestoreSnapshot(StartPair());
    Bytes key = *fs.Read(kKey);
    const uint32_t last_leaf = LoadU32(&key[12]);
    // The first leaf: follow previous links from the last leaf.
    uint32_t first_leaf = last_leaf;
    for (int guard = 0; guard < 100 && LoadU32(&key[first_leaf * 512 + 5]) != 0; ++guard)
      first_leaf = LoadU32(&key[first_leaf * 512 + 5]);
    ASSERT_NE(first_leaf, last_leaf) << "the test needs two leaves at least";
    if (c.forward) {
      StoreU32(&key[last_leaf * 512 + 1], first_leaf);
    } else {
      StoreU32(&key[first_leaf * 512 + 5], last_leaf);
    }
    fs.Write(kKey, key);
    KeyedFile file = BbsKeyedFile(fs);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    int steps = 0;
    try {
      file.Set(0);
      for (c.forward ? file.Next() : file.Previous(); file.error_code() == 0 && steps < 1000;
           c.forward ? file.Next() : file.Previous())
        ++steps;
      ADD_FAILURE() << "the walk ended after " << steps << " steps without noticing the loop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), kInvalidKeyFile);
    }
  }
}

// Key files the fuzzer found looping (beside the data file its targets
// use): each walk in key order ends, in 38 or at an end.
TEST_P(FaultTest, KeyFilesFoundByTheFuzzerNoLongerMakeWalksLoop) {
  const std::string dir = std::string(KOSTEP_SOURCE_DIR) + "/fuzz/corpus/fuzz_key_walk/";
  int files = 0;
  for (const char* name : {"regress_leaf_cycle.k01", "regress_unsorted_leaf_cycle.k01"}) {
    SCOPED_TRACE(name);
    ++files;
    MemoryFileSystem fs;
    fs.Write(kData, kostep::fuzz::ValidPair().data);
    fs.Write(kKey, testing::ReadRealFile(dir + name));
    KeyedFile file = kostep::fuzz::BbsKeyedFile(fs);
    for (const bool forward : {true, false}) {
      int steps = 0;
      try {
        file.Close();
        file.Open();
        if (file.error_code() != 0) continue;
        file.Set(0);
        for (forward ? file.Next() : file.Previous(); file.error_code() == 0 && steps < 100000;
             forward ? file.Next() : file.Previous())
          ++steps;
      } catch (const FatalError& e) {
        EXPECT_EQ(e.code(), kInvalidKeyFile);
      }
      EXPECT_LT(steps, 100000) << (forward ? "forward" : "backward") << " walk does not end";
    }
  }
  EXPECT_EQ(files, 2);
}

INSTANTIATE_BOTH_READ_PATHS(FaultTest);

}  // namespace
}  // namespace kostep::storage
