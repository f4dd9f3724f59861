// Tests of the copy of a pair taken between two changes: it reads like the
// pair, stays as it was while the pair changes, refuses every change, and
// where no lock can be had it is only kept when the pair held still.
#include "storage/pair_snapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::MemoryFileSystem;
using testing::FieldText;
using testing::MakeBbsRecord;

void AddPhone(KeyedFile& f, const std::string& phone) {
  const std::vector<uint8_t> r = MakeBbsRecord(phone, "TX");
  std::copy(r.begin(), r.end(), f.record().begin());
  f.Add();
  ASSERT_EQ(f.error_code(), 0);
}

// The phones of a pair in key order, read through fs.
std::vector<std::string> KeyOrder(platform::FileSystem& fs) {
  KeyedFile f(BbsDeclaration(), "", testing::kTestOwner, fs, testing::TestClock());
  f.Open(OpenOptions{.read_only = true});
  EXPECT_EQ(f.error_code(), 0);
  std::vector<std::string> phones;
  f.Set(0);
  for (f.Next(); f.error_code() == 0; f.Next()) phones.push_back(FieldText(f.record(), 0));
  return phones;
}

class PairSnapshotTest : public ::testing::Test {
 protected:
  PairSnapshotTest() : writer_(testing::BbsKeyedFile(fs_)) {
    testing::MakeEmptyBbsFile(fs_);
    writer_.Build();
    EXPECT_EQ(writer_.error_code(), 0);
    for (int i = 0; i < 60; ++i) AddPhone(writer_, "555-" + std::to_string(1000 + (i * 7) % 60));
  }

  MemoryFileSystem fs_;
  KeyedFile writer_;  // holds the pair for its exclusive use throughout
};

TEST_F(PairSnapshotTest, CopyReadsAsThePairStoodAndRefusesEveryChange) {
  const std::vector<std::string> before = KeyOrder(fs_);
  PairSnapshot copy;
  ASSERT_EQ(copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock()),
            PairSnapshot::Outcome::kTaken);
  AddPhone(writer_, "555-0000");
  writer_.Get(3);
  writer_.Delete();
  EXPECT_EQ(KeyOrder(copy), before);
  EXPECT_NE(KeyOrder(fs_), before);

  // The copy's files say nobody can change them: read through views, alone.
  KeyedFile reader(BbsDeclaration(), "", testing::kTestOwner, copy, testing::TestClock());
  reader.Open();
  EXPECT_EQ(reader.error_code(), kFileOpenedReadOnly);
  EXPECT_TRUE(reader.data_file()->alone());
  reader.Set(0);
  reader.Next();
  reader.Put();
  EXPECT_EQ(reader.error_code(), kAccessDenied);
  int e = 0;
  EXPECT_FALSE(copy.Create("BBS.DAT", true, &e));
  EXPECT_EQ(e, EROFS);
  EXPECT_EQ(copy.Remove("BBS.K01"), EROFS);
  EXPECT_EQ(copy.Rename("BBS.K01", "X"), EROFS);
  EXPECT_TRUE(copy.Exists("BBS.K01"));

  const CheckReport report = CheckFiles(*reader.data_file(), {reader.key_file(0)}, copy);
  EXPECT_TRUE(report.ok()) << report.Text();
}

TEST_F(PairSnapshotTest, ACopyOfTheHeadsHoldsWhatAnOpenReadsAndNothingMore) {
  PairSnapshot heads;
  ASSERT_EQ(
      heads.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock(), PairSnapshot::Extent::kHeads),
      PairSnapshot::Outcome::kTaken);
  KeyedFile reader(BbsDeclaration(), "", testing::kTestOwner, heads, testing::TestClock());
  reader.Open(OpenOptions{.read_only = true});
  ASSERT_EQ(reader.error_code(), 0);
  EXPECT_EQ(reader.data_header().slot_count, writer_.data_header().slot_count);
  EXPECT_EQ(reader.data_header().change_time, writer_.data_header().change_time);
  EXPECT_EQ(reader.key_header(0).entry_count, 60u);
  EXPECT_EQ(reader.key_header(0).root, writer_.key_header(0).root);
  ASSERT_GT(writer_.key_header(0).depth, 1) << "the root should not be the only node";
  try {
    reader.Set(0);
    reader.Next();  // a leaf below the root
    ADD_FAILURE() << "a leaf was read from a copy of the heads";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.os_error(), EIO);
  }
}

TEST_F(PairSnapshotTest, AMissingKeyFileReadsAsMissing) {
  writer_.Close();
  ASSERT_EQ(fs_.Remove("BBS.K01"), 0);
  PairSnapshot copy;
  ASSERT_EQ(copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock()),
            PairSnapshot::Outcome::kTaken);
  EXPECT_FALSE(copy.Exists("BBS.K01"));
  KeyedFile reader(BbsDeclaration(), "", testing::kTestOwner, copy, testing::TestClock());
  reader.Open(OpenOptions{.read_only = true});
  EXPECT_EQ(reader.error_code(), kKeyFileMustBeRebuilt);
}

TEST_F(PairSnapshotTest, AHeaderLockHeldTooLongIsSaidSoAndCopiesNothing) {
  // Another program in the middle of a long change (a bulk import holds
  // the lock until its new key file has its name).
  int e = 0;
  std::unique_ptr<platform::File> other =
      fs_.Open("BBS.DAT", platform::OpenMode::kReadWriteShared, &e);
  ASSERT_TRUE(other) << e;
  ASSERT_EQ(other->LockHeader(false), 0);
  PairSnapshot copy;
  EXPECT_EQ(copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock()),
            PairSnapshot::Outcome::kHeldTooLong);
  EXPECT_FALSE(copy.Exists("BBS.DAT"));
  ASSERT_EQ(other->UnlockHeader(), 0);
  EXPECT_EQ(copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock()),
            PairSnapshot::Outcome::kTaken);
  EXPECT_EQ(KeyOrder(copy), KeyOrder(fs_));
}

TEST_F(PairSnapshotTest, BesideABulkAppendACopyIsThePairBeforeOrAfterIt) {
  // Before every change the bulk append makes to a file, a reader tries
  // to copy the pair: it copies the list as it was before the append or
  // as it is after it, whole, or is told the lock is held too long.
  const std::vector<std::string> before = KeyOrder(fs_);
  std::vector<uint8_t> records;
  for (int i = 0; i < 2000; ++i) {
    const std::vector<uint8_t> r = MakeBbsRecord("555-" + std::to_string(2000 + i * 3), "OK");
    records.insert(records.end(), r.begin(), r.end());
  }
  std::vector<std::vector<std::string>> copied;
  int held = 0;
  bool copying = false;
  fs_.set_fault_hook([&](const platform::FaultEvent&) {
    if (copying) return 0;
    copying = true;
    PairSnapshot copy;
    const PairSnapshot::Outcome outcome =
        copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock());
    if (outcome == PairSnapshot::Outcome::kHeldTooLong) {
      ++held;
    } else {
      EXPECT_EQ(outcome, PairSnapshot::Outcome::kTaken);
      copied.push_back(KeyOrder(copy));
      KeyedFile reader(BbsDeclaration(), "", testing::kTestOwner, copy, testing::TestClock());
      reader.Open(OpenOptions{.read_only = true});
      EXPECT_EQ(reader.error_code(), 0);
      if (reader.error_code() == 0) {
        const CheckReport report = CheckFiles(*reader.data_file(), {reader.key_file(0)}, copy);
        EXPECT_TRUE(report.ok()) << report.Text();
      }
    }
    copying = false;
    return 0;
  });
  writer_.AddBulk(records);
  fs_.set_fault_hook(nullptr);
  ASSERT_EQ(writer_.error_code(), 0);
  const std::vector<std::string> after = KeyOrder(fs_);
  ASSERT_EQ(after.size(), before.size() + 2000);
  EXPECT_GT(held, 0) << "no change of the append was made under the header lock";
  EXPECT_FALSE(copied.empty());
  for (const std::vector<std::string>& c : copied) {
    EXPECT_TRUE(c == before || c == after) << "a copy of " << c.size() << " entries";
  }
}

TEST_F(PairSnapshotTest, WithoutLocksACopyIsKeptOnlyWhenThePairHeldStill) {
  // No byte-range locks; a change lands at the start of each of the first
  // `moving` copies of the data file. After five moving copies the pair is
  // reported as being changed.
  fs_.set_header_locks(false);
  for (const int moving : {0, 2, 5}) {
    SCOPED_TRACE("copies with a change during them: " + std::to_string(moving));
    int copies = 0;
    bool changing = false;  // the writer's own reads do not count
    fs_.set_read_hook([&](const std::string& path, uint64_t, size_t n) {
      if (changing || path != "BBS.DAT" || n <= kDataHeaderSize) return;
      changing = true;
      if (copies++ < moving) AddPhone(writer_, "555-9" + std::to_string(copies));
      changing = false;
    });
    PairSnapshot copy;
    const PairSnapshot::Outcome outcome =
        copy.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock());
    fs_.set_read_hook(nullptr);
    if (moving >= 5) {
      EXPECT_EQ(outcome, PairSnapshot::Outcome::kBeingChanged);
      continue;
    }
    ASSERT_EQ(outcome, PairSnapshot::Outcome::kTaken);
    EXPECT_EQ(copies, moving + 1);
    EXPECT_EQ(KeyOrder(copy), KeyOrder(fs_));
  }
}

}  // namespace
}  // namespace kostep::storage
