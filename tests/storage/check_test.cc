// Tests of the integrity checker: sound files pass, and each kind of damage
// to the data file, the key file, or their agreement is found and located.
#include "storage/check.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "check_support.h"
#include "platform/memory_file_system.h"
#include "storage/rebuild.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using testing::CheckDataFile;
using testing::MakeBbsRecord;

// Zero-padding to 13 digits makes text order equal numeric order, so Phone(20) sorts before
// Phone(100). With a three-character state it fills the 16-byte key.
std::string Phone(int v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%013d", v);
  return buf;
}

// SetUp leaves a sound pair of files in fs_ and copies of their bytes. A test damages a copy,
// writes it back over the file and runs the checker, so each damage starts from a sound state.
class CheckTest : public ::testing::Test {
 protected:
  // 100 records (phones 1..100), 7 and 30 deleted, 50 with a blank key;
  // the key file built from them (leaves 2..6 under root 1).
  void SetUp() override {
    ASSERT_EQ(
        DataFile::CreateEmpty(fs_, "BBS.DAT", BbsDeclaration(), testing::kTestOwner, clock_).code(),
        0);
    Reopen();
    // The file starts empty, so slot v holds Phone(v). The tests rely on this when they name slot
    // 20 or slot 60.
    for (int v = 1; v <= 100; ++v) {
      data_->AppendManyBuffered(v == 50 ? MakeBbsRecord("", "") : MakeBbsRecord(Phone(v), "IL"));
    }
    data_->FinishAppend();
    // The order matters: the slot deleted last heads the free chain, which therefore runs 30, 7,
    // 0.
    data_->Delete(7);
    data_->Delete(30);
    DuplicatesReport report(fs_);
    // Rebuilding after the deletes leaves 7 and 30 out of the key file, so the two saved images
    // agree.
    RebuildKey(*data_, 0, "BBS.K01", fs_, &report);
    good_data_ = *fs_.Read("BBS.DAT");
    good_key_ = *fs_.Read("BBS.K01");
  }
  // The assignment destroys the former DataFile before Open asks for exclusive access. Tests that
  // write a new BBS.DAT image call this before checking, so that data_ is opened on the new bytes.
  void Reopen() {
    data_ =
        std::make_unique<DataFile>(BbsDeclaration(), "BBS.DAT", testing::kTestOwner, fs_, clock_);
    ASSERT_EQ(data_->Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  }
  // Opens the key file anew on each call, so bytes a test has just written to BBS.K01 are the ones
  // checked.
  CheckReport Check(size_t max = 100) {
    KeyFile kf(BbsDeclaration(), 0, "BBS.K01", fs_);
    EXPECT_EQ(kf.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
    return CheckFiles(*data_, {&kf}, fs_, max);
  }

  platform::MemoryFileSystem fs_;
  platform::FixedClock clock_{testing::TestTime()};
  std::unique_ptr<DataFile> data_;
  std::vector<uint8_t> good_data_, good_key_;
};

TEST_F(CheckTest, SoundFilesPassAndAreCounted) {
  CheckReport r = Check();
  EXPECT_TRUE(r.ok()) << r.Text();
  // 100 appended less 2 deleted gives 98 live records. Record 50 has a blank key and no entry,
  // hence 97 entries, and the root with its five leaves makes 6 nodes.
  EXPECT_EQ(r.live_records, 98u);
  EXPECT_EQ(r.deleted_slots, 2u);
  EXPECT_EQ(r.key_entries, 97u);
  EXPECT_EQ(r.nodes_reached, 6u);
}

// Damage to the key file bytes, each found at its place.
TEST_F(CheckTest, KeyFileDamageIsFoundAndLocated) {
  // Block 0 is the header, so node n starts at n * kKeyBlockSize. In a node the next link is at 1,
  // the previous link at 5, the parent at 9 and the entries from 13. An entry takes 20 bytes: a
  // 4-byte number, then the 16-byte key, so at(2, 13 + 4) is the first key byte of node 2's first
  // entry.
  auto at = [](uint32_t node, size_t offset) { return node * kKeyBlockSize + offset; };
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* where;
    const char* what;
  } cases[] = {
      {"entry count", 4, {1, 0, 0, 0}, "BBS.K01 header", "entry count"},
      {"first entry record", 20, {9, 0, 0, 0}, "BBS.K01 header", "first entry record"},
      {"last leaf", 12, {5, 0, 0, 0}, "BBS.K01 header", "last leaf"},
      {"next link", at(3, 1), {5, 0, 0, 0}, "BBS.K01 node 3", "next 5"},
      {"previous link", at(4, 5), {2, 0, 0, 0}, "BBS.K01 node 4", "previous 2"},
      {"parent", at(5, 9), {2, 0, 0, 0}, "BBS.K01 node 5", "parent 2"},
      {"child reached twice",
       at(1, 13 + 20),
       {2, 0, 0, 0},
       "BBS.K01 node 1 entry 1",
       "second time"},
      {"child out of range", at(1, 13), {77, 0, 0, 0}, "BBS.K01 node 1 entry 0", "outside"},
      {"upper key not the child's last", at(1, 17), {'9'}, "BBS.K01 node 1 entry 0", "last key"},
      {"leaf order", at(2, 13 + 4), {'9'}, "BBS.K01 node 2 entry 1", "out of key order"},
      {"bytes after the last entry", at(6, 500), {1}, "BBS.K01 node 6", "after the last entry"},
      {"count above capacity", at(4, 0), {30}, "BBS.K01 node 4", "above capacity"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good_key_;
    // Overwrites in place, so the file length stays right and only the named field is wrong.
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    fs_.Write("BBS.K01", b);
    CheckReport r = Check();
    EXPECT_FALSE(r.keys_ok) << c.name;
    EXPECT_TRUE(r.data_ok) << c.name;
    bool located = false;
    // One damaged field may raise several problems, so it is enough that one has the exact place
    // and contains the expected words.
    for (const Problem& p : r.problems) {
      located |= p.where == c.where && p.what.find(c.what) != std::string::npos;
    }
    EXPECT_TRUE(located) << c.name << "\n" << r.Text();
  }
}

TEST_F(CheckTest, AKeyFileLongerOrShorterThanItsNodeCountIsAProblem) {
  std::vector<uint8_t> b = good_key_;
  // The header still counts 6 nodes, which with the header block need 7 * 512 = 3584 bytes, while
  // the file now has one block more.
  b.resize(b.size() + kKeyBlockSize);
  fs_.Write("BBS.K01", b);
  CheckReport r = Check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Text().find("needs 3584"), std::string::npos) << r.Text();
}

TEST_F(CheckTest, AnAbandonedNodeThatIsNotZeroedIsAProblem) {
  std::vector<uint8_t> b = good_key_;
  KeyHeaderInfo h = DecodeKeyHeader(b.data());
  h.node_count = 7;
  EncodeKeyHeader(h, b.data());
  // Eight blocks hold the header and nodes 1 to 7. Node 7 is counted but no link leads to it, and
  // the resize fills it with zeros.
  b.resize(8 * kKeyBlockSize, 0);
  fs_.Write("BBS.K01", b);
  EXPECT_TRUE(Check().ok());  // a zeroed, abandoned node is fine
  b[7 * kKeyBlockSize + 3] = 1;
  fs_.Write("BBS.K01", b);
  CheckReport r = Check();
  ASSERT_EQ(r.problems.size(), 1u) << r.Text();
  EXPECT_EQ(r.problems[0].where, "BBS.K01 node 7");
}

TEST_F(CheckTest, TheKeyFileIsComparedWithTheDataFileBothWays) {
  KeyFile kf(BbsDeclaration(), 0, "BBS.K01", fs_);
  ASSERT_EQ(kf.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  // Slot 20 loses its entry, slot 7 (deleted) gains one, slot 50 (blank)
  // gains one, and slot 60's record changes under its entry.
  std::string k20 = Phone(20) + "IL ";
  kf.Remove(std::vector<uint8_t>(k20.begin(), k20.end()), 20);
  std::string k = Phone(7) + "IL ";
  kf.Insert(std::vector<uint8_t>(k.begin(), k.end()), 7);
  std::string blank(16, ' ');
  kf.Insert(std::vector<uint8_t>(blank.begin(), blank.end()), 50);
  // This goes through the data file alone, so the key file keeps the entry with Phone(60) for a
  // record that now holds Phone(61).
  data_->Put(60, MakeBbsRecord(Phone(61), "IL"));
  CheckReport r = CheckFiles(*data_, {&kf}, fs_);
  EXPECT_TRUE(r.data_ok);
  EXPECT_FALSE(r.keys_ok);
  std::string text = r.Text();
  EXPECT_NE(text.find("BBS.DAT slot 20: has no entry"), std::string::npos) << text;
  EXPECT_NE(text.find("record 7 is not a live record"), std::string::npos) << text;
  EXPECT_NE(text.find("BBS.DAT slot 50: blank key value has an entry"), std::string::npos) << text;
  EXPECT_NE(text.find("BBS.DAT slot 60: entry in BBS.K01"), std::string::npos) << text;
}

TEST_F(CheckTest, DataFileCountersAndTheFreeChainAreChecked) {
  struct Case {
    const char* name;
    // Each change sets the low byte of a little-endian counter. The sound values are 2 deleted,
    // first live 1, last live 100 and chain head 30. With head 7 the chain ends after one slot and
    // misses 30.
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* what;
  } cases[] = {
      {"deleted count", [](std::vector<uint8_t>& h) { h[9] = 5; }, "deleted count 5"},
      {"first live", [](std::vector<uint8_t>& h) { h[29] = 3; }, "first live record 3"},
      {"last live", [](std::vector<uint8_t>& h) { h[25] = 99; }, "last live record 99"},
      {"chain head not deleted", [](std::vector<uint8_t>& h) { h[33] = 8; }, "not deleted"},
      {"chain misses a deleted slot", [](std::vector<uint8_t>& h) { h[33] = 7; },
       "visits 1 slots, 2 are"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good_data_;
    std::vector<uint8_t> plain = testing::PlainHeader(image);
    c.damage(plain);
    testing::StorePlainHeader(&image, plain);
    fs_.Write("BBS.DAT", image);
    Reopen();
    CheckReport r = CheckDataFile(*data_, fs_);
    EXPECT_FALSE(r.data_ok) << c.name;
    EXPECT_NE(r.Text().find(c.what), std::string::npos) << c.name << "\n" << r.Text();
  }
}

TEST_F(CheckTest, BytesPastTheSlotCountAreCountedAsTheDeadTail) {
  EXPECT_EQ(Check().dead_tail, 0u);
  std::vector<uint8_t> image = good_data_;
  image.resize(image.size() + size_t{2} * 90 + 7, 0x5a);
  fs_.Write("BBS.DAT", image);
  Reopen();
  const CheckReport r = Check();
  // The tail is counted in bytes, 2 * 90 + 7 = 187, and does not make the report fail.
  EXPECT_EQ(r.dead_tail, 187u);
  EXPECT_TRUE(r.ok()) << r.Text();
}

TEST_F(CheckTest, ALoopingFreeChainIsReportedNotFollowedForever) {
  // Slot 30's link names 7, slot 7's link is 0: make 7 point back to 30.
  std::vector<uint8_t> image = good_data_;
  std::vector<uint8_t> plain = testing::PlainHeader(image);
  uint32_t data_offset = testing::Le32(plain, 21);
  uint32_t reclen = testing::Le16(plain, 19);
  // Slots count from 1, so slot 7 starts 6 record lengths into the slot area. The + 1 steps over
  // the status byte to the low byte of the link.
  image[data_offset + 6 * reclen + 1] = 30;
  fs_.Write("BBS.DAT", image);
  Reopen();
  CheckReport r = CheckDataFile(*data_, fs_);
  EXPECT_NE(r.Text().find("a second time"), std::string::npos) << r.Text();
}

TEST_F(CheckTest, ProblemsAreCappedInNumber) {
  std::vector<uint8_t> b = good_key_;
  for (uint32_t n = 2; n <= 6; ++n) {
    // The first key byte runs 9, 8, down to 1 and then starts again at 9, so nearly every entry is
    // below the one before it and the problems far exceed the cap of 5.
    for (size_t i = 0; i < 24; ++i)
      b[n * kKeyBlockSize + 13 + i * 20 + 4] = static_cast<uint8_t>('9' - i % 9);
  }
  fs_.Write("BBS.K01", b);
  CheckReport r = Check(5);
  EXPECT_EQ(r.problems.size(), 5u);
  // Reaching the cap must show in the report, so that 5 problems are not taken for the full
  // number.
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kostep::storage
