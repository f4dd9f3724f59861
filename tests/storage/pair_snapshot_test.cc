// Tests of the copy of a pair taken between two changes: it reads like the
// pair, stays as it was while the pair changes, refuses every change, and
// where no lock can be had it is only kept when the pair held still.
#include "storage/pair_snapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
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

// A file system over another whose header lock is not available at all
// and whose whole-file reads of the data file (the copy) first run a hook.
class NoLocksFileSystem : public platform::FileSystem {
 public:
  NoLocksFileSystem(platform::FileSystem& base, std::function<void()> on_copy)
      : base_(base), on_copy_(std::move(on_copy)) {}

  std::unique_ptr<platform::File> Open(const std::string& path, platform::OpenMode mode,
                                       int* error) override {
    std::unique_ptr<platform::File> f = base_.Open(path, mode, error);
    if (!f) return f;
    return std::make_unique<NoLocksFile>(std::move(f), path == "BBS.DAT" ? on_copy_ : nullptr);
  }
  std::unique_ptr<platform::File> Create(const std::string& path, bool replace,
                                         int* error) override {
    return base_.Create(path, replace, error);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  int Remove(const std::string& path) override { return base_.Remove(path); }
  int Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  int SyncDirectory(const std::string& path) override { return base_.SyncDirectory(path); }

 private:
  class NoLocksFile : public platform::File {
   public:
    NoLocksFile(std::unique_ptr<platform::File> f, std::function<void()> on_copy)
        : f_(std::move(f)), on_copy_(std::move(on_copy)) {}
    platform::IoResult ReadAt(uint64_t offset, void* buf, size_t n) override {
      if (on_copy_ && n > kDataHeaderSize) on_copy_();
      return f_->ReadAt(offset, buf, n);
    }
    platform::IoResult WriteAt(uint64_t offset, const void* buf, size_t n) override {
      return f_->WriteAt(offset, buf, n);
    }
    int Sync() override { return f_->Sync(); }
    int64_t Size() override { return f_->Size(); }
    int Truncate(uint64_t size) override { return f_->Truncate(size); }
    int LockHeader(bool) override { return ENOLCK; }
    int UnlockHeader() override { return ENOLCK; }
    bool writable() const override { return f_->writable(); }
    bool holds_file_lock() const override { return f_->holds_file_lock(); }

   private:
    std::unique_ptr<platform::File> f_;
    std::function<void()> on_copy_;
  };

  platform::FileSystem& base_;
  std::function<void()> on_copy_;
};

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
  ASSERT_EQ(heads.Take(fs_, "BBS.DAT", {"BBS.K01"}, testing::TestClock(),
                       PairSnapshot::Extent::kHeads),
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

TEST_F(PairSnapshotTest, WithoutLocksACopyIsKeptOnlyWhenThePairHeldStill) {
  // A change lands during each of the first `moving` copies; after five
  // moving copies the pair is reported as being changed.
  for (const int moving : {0, 2, 5}) {
    SCOPED_TRACE("copies with a change during them: " + std::to_string(moving));
    int copies = 0;
    NoLocksFileSystem unlocked(fs_, [&] {
      if (copies++ < moving) AddPhone(writer_, "555-9" + std::to_string(copies));
    });
    PairSnapshot copy;
    const PairSnapshot::Outcome outcome =
        copy.Take(unlocked, "BBS.DAT", {"BBS.K01"}, testing::TestClock());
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
