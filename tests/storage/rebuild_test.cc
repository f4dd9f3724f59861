// Tests of the key file rebuild: the dense layouts block by block, which
// records are indexed, the spill through ".KTP", abandoned nodes laid out
// densely again, and the ".BLD" duplicates report.
#include "storage/rebuild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "check_support.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/key_file.h"
#include "storage_test_support.h"
#include "tests/platform/threads_refused.h"

namespace kostep::storage {
namespace {

using testing::CheckKeyFile;
using testing::MakeBbsRecord;

constexpr char kData[] = "BBS.DAT";
constexpr char kKey[] = "BBS.K01";

std::string Phone(int v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%013d", v);
  return buf;
}

struct NodeView {
  int count = 0;
  uint32_t next = 0, prev = 0, parent = 0;
  std::vector<uint32_t> numbers;
  std::vector<std::string> keys;
};

NodeView Node(const std::vector<uint8_t>& b, uint32_t n, int es = 20) {
  NodeView v;
  const uint8_t* p = &b.at(n * kKeyBlockSize);
  v.count = p[0];
  v.next = LoadU32(p + 1);
  v.prev = LoadU32(p + 5);
  v.parent = LoadU32(p + 9);
  for (int i = 0; i < v.count; ++i) {
    const uint8_t* e = p + 13 + static_cast<size_t>(i) * es;
    v.numbers.push_back(LoadU32(e));
    v.keys.emplace_back(reinterpret_cast<const char*>(e + 4), es - 4);
  }
  return v;
}

class RebuildTest : public ::testing::Test {
 protected:
  void OpenData(const FileDecl& decl) {
    platform::FixedClock clock(testing::TestTime());
    ASSERT_EQ(DataFile::CreateEmpty(fs_, kData, decl, testing::kTestOwner, clock).code(), 0);
    data_ = std::make_unique<DataFile>(decl, kData, testing::kTestOwner, fs_, clock_);
    ASSERT_EQ(data_->Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  }
  // n records with phone numbers 1..n (record number = phone number).
  void AddRecords(int n) {
    for (int v = 1; v <= n; ++v) data_->AppendManyBuffered(MakeBbsRecord(Phone(v), "IL"));
    data_->FinishAppend();
  }
  RebuildResult Build(size_t budget = 256u << 20, DuplicatesReport* report = nullptr) {
    DuplicatesReport local(fs_);
    RebuildResult r = RebuildKey(*data_, 0, kKey, fs_, report ? report : &local, budget);
    return r;
  }
  std::vector<uint8_t> KeyBytes() { return *fs_.Read(kKey); }
  void ExpectSound() {
    KeyFile kf(data_->decl(), 0, kKey, fs_);
    ASSERT_EQ(kf.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
    CheckReport r = CheckFiles(*data_, {&kf}, fs_);
    EXPECT_TRUE(r.ok()) << r.Text();
    EXPECT_EQ(r.abandoned_nodes, 0u);
  }

  platform::MemoryFileSystem fs_;
  platform::FixedClock clock_{testing::TestTime()};
  std::unique_ptr<DataFile> data_;
};

TEST_F(RebuildTest, NoRecordsGiveOneEmptyRootLeaf) {
  OpenData(BbsDeclaration());
  AddRecords(3);
  data_->Delete(2);
  data_->Put(1, MakeBbsRecord("", "", "blank key"));
  data_->Put(3, MakeBbsRecord("   ", "  ", "blank key"));
  RebuildResult r = Build();
  EXPECT_EQ(r.entries, 0u);
  std::vector<uint8_t> b = KeyBytes();
  ASSERT_EQ(b.size(), 2 * kKeyBlockSize);
  KeyHeaderInfo h = DecodeKeyHeader(b.data());
  EXPECT_EQ(h.root, 1u);
  EXPECT_EQ(h.node_count, 1u);
  EXPECT_EQ(h.last_leaf, 1u);
  EXPECT_EQ(h.depth, 1);
  EXPECT_EQ(h.entry_count, 0u);
  EXPECT_EQ(h.first_entry_record | h.last_entry_record, 0u);
  EXPECT_EQ(h.flags, 0x30);
  EXPECT_EQ(h.capacity, 24);
  EXPECT_EQ(h.component_count, 2);
  EXPECT_EQ(h.entry_size, 20);
  for (size_t i = kKeyHeaderSize; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
  ExpectSound();
}

// Node numbers from the top, leaves last; every node full but the last of
// its level.
TEST_F(RebuildTest, LayoutsAreDenseAndNumberedFromTheTop) {
  struct Level {
    uint32_t first, last;     // node numbers of the level, left to right
    std::vector<int> counts;  // entries per node
  };
  struct Case {
    int n;
    uint32_t node_count;
    int depth;
    std::vector<Level> levels;  // from the root down
  } cases[] = {
      {24, 1, 1, {{1, 1, {24}}}},
      {25, 3, 2, {{1, 1, {2}}, {2, 3, {24, 1}}}},
      {100, 6, 2, {{1, 1, {5}}, {2, 6, {24, 24, 24, 24, 4}}}},
      {600, 28, 3, {{1, 1, {2}}, {2, 3, {24, 1}}, {4, 28, std::vector<int>(25, 24)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    fs_.Remove(kData);
    fs_.Remove(kKey);
    OpenData(BbsDeclaration());
    AddRecords(c.n);
    Build();
    std::vector<uint8_t> b = KeyBytes();
    ASSERT_EQ(b.size(), (c.node_count + 1) * kKeyBlockSize);
    KeyHeaderInfo h = DecodeKeyHeader(b.data());
    EXPECT_EQ(h.root, 1u);
    EXPECT_EQ(h.node_count, c.node_count);
    EXPECT_EQ(h.last_leaf, c.node_count);
    EXPECT_EQ(h.depth, c.depth);
    EXPECT_EQ(h.entry_count, uint32_t(c.n));
    EXPECT_EQ(h.first_entry_record, 1u);
    EXPECT_EQ(h.last_entry_record, uint32_t(c.n));
    uint32_t leaf_record = 1;
    for (size_t l = 0; l < c.levels.size(); ++l) {
      const Level& lv = c.levels[l];
      for (uint32_t id = lv.first; id <= lv.last; ++id) {
        NodeView v = Node(b, id);
        size_t j = id - lv.first;
        EXPECT_EQ(v.count, lv.counts[j]) << "node " << id;
        EXPECT_EQ(v.prev, id == lv.first ? 0 : id - 1) << "node " << id;
        EXPECT_EQ(v.next, id == lv.last ? 0 : id + 1) << "node " << id;
        uint32_t parent = l == 0 ? 0 : c.levels[l - 1].first + uint32_t(j / 24);
        EXPECT_EQ(v.parent, parent) << "node " << id;
        bool leaf = l + 1 == c.levels.size();
        for (int i = 0; i < v.count; ++i) {
          if (leaf) {
            EXPECT_EQ(v.numbers[i], leaf_record);
            EXPECT_EQ(v.keys[i], Phone(int(leaf_record)) + "IL ");
            ++leaf_record;
          } else {
            uint32_t child = c.levels[l + 1].first + uint32_t(j * 24 + i);
            EXPECT_EQ(v.numbers[i], child);
            // The child's last key (for the levels here, the last record
            // under it is the child's highest leaf record).
          }
        }
      }
    }
    EXPECT_EQ(leaf_record, uint32_t(c.n + 1));
    if (c.n == 25) {
      NodeView root = Node(b, 1);
      EXPECT_EQ(root.keys, (std::vector<std::string>{Phone(24) + "IL ", Phone(25) + "IL "}));
    }
    ExpectSound();
  }
}

TEST_F(RebuildTest, EqualKeysAreOrderedByRecordNumberAndDeletedOrBlankRecordsLeftOut) {
  OpenData(BbsDeclaration());
  // Same key in mixed case for records 1..6, blank keys at 2 and 5, 4 deleted.
  const char* states[] = {"il", "IL", "Il", "iL", "IL", "il"};
  for (int r = 1; r <= 6; ++r) {
    bool blank = r == 2 || r == 5;
    data_->Add(MakeBbsRecord(blank ? "" : "(312)555-1212", blank ? "" : states[r - 1]));
  }
  data_->Delete(4);
  RebuildResult r = Build();
  EXPECT_EQ(r.entries, 3u);
  NodeView root = Node(KeyBytes(), 1);
  EXPECT_EQ(root.numbers, (std::vector<uint32_t>{1, 3, 6}));
  EXPECT_EQ(root.keys[0], "(312)555-1212IL ");
  ExpectSound();
}

// The leaf entries of the key file from left to right: (key value, record
// number).
std::vector<std::pair<std::string, uint32_t>> LeafEntries(const std::vector<uint8_t>& b, int depth,
                                                          int es) {
  uint32_t n = 1;
  for (int level = 1; level < depth; ++level) n = Node(b, n, es).numbers.at(0);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (; n != 0; n = Node(b, n, es).next) {
    const NodeView v = Node(b, n, es);
    for (int i = 0; i < v.count; ++i) out.emplace_back(v.keys[i], v.numbers[i]);
  }
  return out;
}

TEST_F(RebuildTest, KeysOfAnyFieldsInAnyOrderAreSortedAsTheirEncodedValues) {
  // Keys of fields in and out of record order, at odd and even offsets, one
  // reaching the record's last byte (stored unscrambled), with and without
  // upper-casing, blanks indexed or not, one with a number field; records
  // of few distinct bytes (long equal runs, many equal keys), lower case
  // letters and bytes above 0x7F.
  struct Case {
    const char* name;
    std::vector<int> components;
    uint8_t flags;
    bool short_field6;  // FIELD6 declared a 16-bit number
  } cases[] = {
      {"phone+state", {kBbsPhone, kBbsState}, kKeyDuplicates | kKeyUpperCase, false},
      {"name", {kBbsName}, kKeyDuplicates | kKeyUpperCase, false},
      {"state+city+phone", {kBbsState, kBbsCity, kBbsPhone}, kKeyDuplicates, false},
      {"field6+sysop, blanks",
       {kBbsField6, kBbsSysop},
       kKeyDuplicates | kKeyUpperCase | kKeyBlanksIndexed,
       false},
      {"field5+name+field6",
       {kBbsField5, kBbsName, kBbsField6},
       kKeyDuplicates | kKeyUpperCase,
       false},
      {"city+number", {kBbsCity, kBbsField6}, kKeyDuplicates | kKeyUpperCase, true},
  };
  const uint8_t alphabet[] = {' ', ' ', ' ', 'a', 'A', 'z', 'Z', '{', '`', '@', '0', 0xE1, 0xC1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDecl decl = BbsDeclaration();
    if (c.short_field6) decl.fields[kBbsField6].type = FieldType::kShort;
    decl.keys = {{"K", c.components, c.flags}};
    fs_.Remove(kData);
    fs_.Remove(kKey);
    OpenData(decl);
    uint64_t rng = 12345;
    auto next = [&] {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(rng >> 33);
    };
    for (int r = 0; r < 6000; ++r) {
      std::vector<uint8_t> rec(decl.record_size, ' ');
      // Few distinct bytes near the front of each field, blanks after.
      for (const FieldDecl& f : decl.fields)
        for (int i = 0; i < f.width; ++i)
          rec[f.offset + i] = i < 3 || next() % 4 == 0 ? alphabet[next() % sizeof alphabet] : ' ';
      if (r % 50 == 0) std::fill(rec.begin(), rec.end(), ' ');  // blank keys
      data_->AppendManyBuffered(rec);
    }
    data_->FinishAppend();
    for (uint32_t r = 7; r < 6000; r += 97) data_->Delete(r);
    // What the key file must hold: every indexed record's encoded key value.
    std::vector<std::pair<std::string, uint32_t>> expected;
    const bool blanks = (c.flags & kKeyBlanksIndexed) != 0;
    std::vector<uint8_t> rec(decl.record_size);
    for (uint32_t r = 1; r <= data_->slot_count(); ++r) {
      if (data_->ReadSlot(r, rec) != SlotState::kLive) continue;
      const std::vector<uint8_t> key = EncodeKey(decl, 0, rec);
      if (!blanks && IsBlankKey(decl, 0, key)) continue;
      expected.emplace_back(std::string(key.begin(), key.end()), r);
    }
    std::sort(expected.begin(), expected.end());
    const int es = decl.KeyLength(0) + 4;
    for (size_t budget : {size_t{256} << 20, size_t{20000}}) {
      const RebuildResult result = Build(budget);
      EXPECT_EQ(result.runs > 0, budget < 100000);
      EXPECT_EQ(LeafEntries(KeyBytes(), result.depth, es), expected) << budget;
    }
    ExpectSound();
  }
}

TEST_F(RebuildTest, SpilledRunsGiveTheSameBytesAndTheTemporaryFileIsRemoved) {
  OpenData(BbsDeclaration());
  // Keys in a scrambled order with many equal values.
  for (int v = 0; v < 3000; ++v) {
    int phone = (v * 7919) % 1000;
    data_->AppendManyBuffered(MakeBbsRecord(Phone(phone), v % 2 ? "tx" : "TX"));
  }
  data_->FinishAppend();
  RebuildResult in_memory = Build();
  EXPECT_EQ(in_memory.runs, 0u);
  std::vector<uint8_t> expected = KeyBytes();
  RebuildResult spilled = Build(1000);
  EXPECT_GT(spilled.runs, 10u);
  EXPECT_EQ(KeyBytes(), expected);
  EXPECT_FALSE(fs_.Exists("BBS.KTP"));
  ExpectSound();
}

TEST_F(RebuildTest, ASortOnSeveralThreadsGivesTheSameBytesAsOnOne) {
  // Enough items for the sort to be shared out, with long runs of equal
  // leading bytes (one bucket of the first passes) and many equal keys.
  OpenData(BbsDeclaration());
  for (int v = 0; v < 90000; ++v) {
    const int phone = (v * 7919) % 20011 + (v % 7 == 0 ? 0 : 1000000);
    data_->AppendManyBuffered(MakeBbsRecord(Phone(phone), v % 3 ? "ny" : "NY"));
  }
  data_->FinishAppend();
  SetSortThreads(1);
  Build();
  const std::vector<uint8_t> one = KeyBytes();
  for (int threads : {2, 5}) {
    SetSortThreads(threads);
    Build();
    EXPECT_EQ(KeyBytes(), one) << threads << " threads";
    Build(2u << 20);  // a first run large enough to be shared out, then merged
    EXPECT_EQ(KeyBytes(), one) << threads << " threads, spilled";
  }
  SetSortThreads(0);
  ExpectSound();
}

TEST_F(RebuildTest, ASortWhoseThreadsTheSystemRefusesIsDoneOnTheCallingThread) {
  // Where no thread can be started, BUILD sorts on the calling thread and
  // writes the same key file, instead of ending the program.
  OpenData(BbsDeclaration());
  for (int64_t v = 0; v < 300000; ++v)
    data_->AppendManyBuffered(
        MakeBbsRecord(Phone(static_cast<int>(v * 7919 % 200003)), v % 3 ? "ny" : "NY"));
  data_->FinishAppend();
  SetSortThreads(1);
  Build();
  const std::vector<uint8_t> one = KeyBytes();
  SetSortThreads(5);
  const thread_refusal::RefusedRun r = thread_refusal::RunWhereThreadsAreRefused([&] {
    // Every way of sharing the sort out: room for every item, for pieces
    // (100,000 items), next to none (1,000); an item is 24 bytes.
    for (const size_t budget : {size_t{256} << 20, size_t{400000} * 24, size_t{301000} * 24})
      if (Build(budget).runs != 0 || KeyBytes() != one) return false;
    return true;
  });
  SetSortThreads(0);
  if (r == thread_refusal::RefusedRun::kCannotRefuse)
    GTEST_SKIP() << "threads cannot be refused here (not root)";
  EXPECT_EQ(r, thread_refusal::RefusedRun::kPassed);
}

TEST(RebuildLargeTest, ALargeSortGivesTheSameBytesWhateverRoomTheBudgetLeaves) {
  // Enough items for the first pass by the first two bytes: through a
  // second array (room for all), in place (room for none, or for pieces
  // only), and shared out over threads. Real files: the slots are read
  // through the memory view.
  testing::TempDir dir;
  platform::FileSystem& fs = platform::RealFileSystem();
  const std::string data_path = dir.File(kData), key_path = dir.File(kKey);
  platform::FixedClock clock(testing::TestTime());
  ASSERT_EQ(
      DataFile::CreateEmpty(fs, data_path, BbsDeclaration(), testing::kTestOwner, clock).code(), 0);
  DataFile data(BbsDeclaration(), data_path, testing::kTestOwner, fs, clock);
  ASSERT_EQ(data.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  constexpr int kN = 300000;
  for (uint64_t v = 0; v < kN; ++v) {
    // The first two bytes in 30 combinations (and a few alone), then few
    // values (many equal keys).
    const uint64_t x = v * 2654435761u % 1000003;
    char phone[32];
    (void)std::snprintf(phone, sizeof phone, "%c%c%011llu", static_cast<char>('1' + x % 5),
                        static_cast<char>('A' + x % 6),
                        static_cast<unsigned long long>(v % 7 == 0 ? 42 : x / 30 % 20011));
    if (v % 100000 == 777) phone[0] = static_cast<char>('a' + v / 100000);  // alone in its bucket
    data.AppendManyBuffered(MakeBbsRecord(phone, v % 3 ? "ny" : "NY"));
  }
  data.FinishAppend();
  auto build = [&](size_t budget) {
    DuplicatesReport report(fs);
    return RebuildKey(data, 0, key_path, fs, &report, budget);
  };
  SetSortThreads(1);
  build(256u << 20);
  const std::vector<uint8_t> expected = testing::ReadRealFile(key_path);
  {
    KeyFile kf(BbsDeclaration(), 0, key_path, fs);
    ASSERT_EQ(kf.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
    const CheckReport r = CheckFiles(data, {&kf}, fs);
    EXPECT_TRUE(r.ok()) << r.Text();
  }
  constexpr size_t kItem = 24;  // a 16-byte key and the record number, in 8-byte words
  for (int threads : {1, 4}) {
    SetSortThreads(threads);
    for (size_t room : {size_t{1000}, size_t{100000}}) {
      const RebuildResult r = build((kN + room) * kItem);
      EXPECT_EQ(r.runs, 0u);
      EXPECT_EQ(testing::ReadRealFile(key_path), expected)
          << threads << " threads, room for " << room;
    }
  }
  SetSortThreads(0);
}

TEST_F(RebuildTest, AKeyFileWithAbandonedNodesIsLaidOutDenselyAgain) {
  OpenData(BbsDeclaration());
  AddRecords(100);
  Build();
  {
    KeyFile kf(BbsDeclaration(), 0, kKey, fs_);
    ASSERT_EQ(kf.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
    for (int v = 1; v <= 100; ++v) {
      if (v > 90) continue;
      std::string key = Phone(v) + "IL ";
      kf.Remove(std::vector<uint8_t>(key.begin(), key.end()), v);
      data_->Delete(v);
    }
    CheckReport r = CheckKeyFile(kf);
    EXPECT_TRUE(r.ok()) << r.Text();
    EXPECT_GT(r.abandoned_nodes, 0u);
    EXPECT_EQ(kf.header().node_count, 6u);
  }
  RebuildResult r = Build();
  EXPECT_EQ(r.entries, 10u);
  EXPECT_EQ(r.node_count, 1u);
  EXPECT_EQ(KeyBytes().size(), 2 * kKeyBlockSize);
  ExpectSound();
}

// A declaration like the BBS file's whose keys forbid duplicates: PHONE +
// STATE, then CITY.
const FileDecl& UniqueKeysDeclaration() {
  static const FileDecl decl = [] {
    FileDecl d = BbsDeclaration();
    d.keys = {{"PHONE_STATE", {0, 1}, kKeyUpperCase}, {"CITY", {2}, kKeyUpperCase}};
    return d;
  }();
  return decl;
}

TEST_F(RebuildTest, DuplicatesOfKeysThatForbidThemAreReportedAndStillIndexed) {
  OpenData(UniqueKeysDeclaration());
  struct Rec {
    const char* phone;
    const char* state;
    const char* city;
  } recs[] = {
      {"111", "IL", "CHICAGO"},  // 1
      {"222", "TX", "AUSTIN"},   // 2
      {"111", "il", "DALLAS"},   // 3 duplicates 1
      {"333", "CA", "austin"},   // 4 duplicates 2 by city
      {"111", "IL", "BOSTON"},   // 5 duplicates 1
      {"222", "TX", "ERIE"},     // 6 duplicates 2
  };
  for (const Rec& r : recs) data_->Add(MakeBbsRecord(r.phone, r.state, r.city));
  DuplicatesReport report(fs_);
  RebuildResult r0 = RebuildKey(*data_, 0, "BBS.K01", fs_, &report);
  RebuildResult r1 = RebuildKey(*data_, 1, "BBS.K02", fs_, &report);
  EXPECT_TRUE(report.any());
  report.Close();
  EXPECT_EQ(r0.entries, 6u);
  EXPECT_EQ(r0.duplicates, 3u);
  EXPECT_EQ(r1.duplicates, 1u);
  std::vector<uint8_t> bytes = *fs_.Read("BBS.BLD");
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "The Following record numbers are duplicates for:\r\n"
            "BBS.K01\r\n"
            "\r\n"
            "RECORD NUMBER: 1\r\n"
            "RECORD NUMBER: 3\r\n"
            "RECORD NUMBER: 5\r\n"
            "\r\n"
            "RECORD NUMBER: 2\r\n"
            "RECORD NUMBER: 6\r\n"
            "\r\n"
            "The Following record numbers are duplicates for:\r\n"
            "BBS.K02\r\n"
            "\r\n"
            "RECORD NUMBER: 2\r\n"
            "RECORD NUMBER: 4\r\n");
  // The duplicate check an ADD makes before it writes.
  KeyFile kf(UniqueKeysDeclaration(), 0, "BBS.K01", fs_);
  ASSERT_EQ(kf.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
  std::string k = std::string("111") + std::string(10, ' ') + "IL ";
  EXPECT_TRUE(kf.HasKey(std::vector<uint8_t>(k.begin(), k.end())));
  k = std::string("112") + std::string(10, ' ') + "IL ";
  EXPECT_FALSE(kf.HasKey(std::vector<uint8_t>(k.begin(), k.end())));
}

TEST_F(RebuildTest, KeysThatAllowDuplicatesWriteNoReport) {
  OpenData(BbsDeclaration());
  for (int i = 0; i < 3; ++i) data_->Add(MakeBbsRecord("1", "IL"));
  DuplicatesReport report(fs_);
  EXPECT_EQ(RebuildKey(*data_, 0, kKey, fs_, &report).duplicates, 0u);
  EXPECT_FALSE(report.any());
  EXPECT_FALSE(fs_.Exists("BBS.BLD"));
}

// A stop at any write of a rebuild leaves the key file as it was (here:
// missing, so that the next start rebuilds) or complete, never half-written.
TEST_F(RebuildTest, AStopAtAnyWriteLeavesNoHalfWrittenKeyFile) {
  OpenData(BbsDeclaration());
  AddRecords(600);
  const platform::MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  int writes = 0;
  fs_.set_fault_hook([&](const platform::FaultEvent&) { return ++writes, 0; });
  Build();
  const std::vector<uint8_t> complete = *fs_.Read(kKey);
  const int total = writes;
  ASSERT_GT(total, 2);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    fs_.RestoreSnapshot(start);
    fs_.Revive();
    writes = 0;
    fs_.set_fault_hook([&](const platform::FaultEvent&) {
      return ++writes >= n ? platform::MemoryFileSystem::kKillProcess : 0;
    });
    try {
      Build();
    } catch (const FatalError&) {
      // What the process does after its stop does not reach the files.
    }
    fs_.set_fault_hook(nullptr);
    if (fs_.Exists(kKey)) {
      EXPECT_EQ(*fs_.Read(kKey), complete);
    }
  }
}

TEST_F(RebuildTest, AFailedWriteIsFatalWithTheBuildContext) {
  OpenData(BbsDeclaration());
  AddRecords(30);
  fs_.set_fault_hook([](const platform::FaultEvent& e) {
    return e.path == std::string(kKey) + ".new" && e.op == platform::FaultEvent::Op::kWrite ? 28
                                                                                            : 0;
  });
  try {
    Build();
    FAIL() << "write failure ignored";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.context(), "ERROR IN BUILD");
    EXPECT_EQ(e.os_error(), 28);
  }
}

}  // namespace
}  // namespace kostep::storage
