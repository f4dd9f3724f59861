// Tests of the data header repair: each kind of counter damage a stop or a
// power loss leaves is set right from the slots, live slots stay as they
// were, and headers that cannot be trusted are refused untouched.
#include "storage/repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "check_support.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using testing::CheckDataFile;
using Bytes = std::vector<uint8_t>;
using testing::kTestOwner;

constexpr char kPath[] = "BBS.DAT";

DataHeader HeaderOf(const Bytes& image, const std::string& owner = kTestOwner) {
  return DecodeDataHeader(testing::PlainHeader(image, owner));
}

void StoreHeader(Bytes* image, const DataHeader& h) {
  const Bytes b = EncodeDataHeader(h, true, ScrambleKey(kTestOwner));
  std::copy(b.begin(), b.end(), image->begin());
}

class RepairTest : public ::testing::Test {
 protected:
  // Records 1..10, then 3, 7 and 5 deleted: the chain is 5 -> 7 -> 3 -> 0.
  void SetUp() override {
    ASSERT_EQ(DataFile::CreateEmpty(fs_, kPath, BbsDeclaration(), kTestOwner, clock_).code(), 0);
    DataFile data(BbsDeclaration(), kPath, kTestOwner, fs_, clock_);
    ASSERT_EQ(data.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
    for (int i = 1; i <= 10; ++i)
      data.Add(testing::MakeBbsRecord("555-" + std::to_string(i), "IL"));
    for (uint32_t n : {3u, 7u, 5u}) ASSERT_TRUE(data.Delete(n));
    data.Close();
    good_ = *fs_.Read(kPath);
    good_header_ = HeaderOf(good_);
  }

 public:
  size_t SlotOffset(uint32_t n) const {
    return good_header_.data_offset + size_t{n - 1} * good_header_.record_length;
  }
  uint32_t LinkOf(const Bytes& image, uint32_t n) const {
    return testing::Le32(image, SlotOffset(n) + 1);
  }
  // The free chain of an image, followed from its header (at most 20 steps).
  std::vector<uint32_t> Chain(const Bytes& image) const {
    std::vector<uint32_t> chain;
    for (uint32_t n = HeaderOf(image).free_head; n != 0 && chain.size() < 20; n = LinkOf(image, n))
      chain.push_back(n);
    return chain;
  }
  // Every live slot's bytes, by record number.
  std::map<uint32_t, Bytes> LiveSlots(const Bytes& image) const {
    std::map<uint32_t, Bytes> live;
    const DataHeader h = HeaderOf(image);
    for (uint32_t n = 1; n <= h.slot_count && SlotOffset(n) + h.record_length <= image.size();
         ++n) {
      if (image[SlotOffset(n)] & kSlotDeleted) continue;
      live[n] =
          Bytes(image.begin() + SlotOffset(n), image.begin() + SlotOffset(n) + h.record_length);
    }
    return live;
  }

 protected:
  platform::MemoryFileSystem fs_;
  platform::FixedClock clock_{testing::TestTime()};
  Bytes good_;
  DataHeader good_header_;
};

TEST_F(RepairTest, ASoundFileIsLeftAsItIs) {
  for (RepairMode mode : {RepairMode::kDryRun, RepairMode::kWrite}) {
    const HeaderRepair r = RepairDataHeader(kPath, BbsDeclaration(), kTestOwner, fs_, clock_, mode);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.changed()) << r.changes.front();
    EXPECT_EQ(*fs_.Read(kPath), good_);
  }
}

// Counter damage of the kinds a stop between a slot write and its header
// write, or a power loss, leaves behind.
TEST_F(RepairTest, DamagedCountersAreSetRightFromTheSlots) {
  struct Case {
    const char* name;
    std::function<void(RepairTest&, Bytes*)> damage;
    bool open_refuses;            // OPEN throws 36 before the repair
    uint32_t slots;               // slot count after the repair
    std::vector<uint32_t> chain;  // free chain after the repair
    uint32_t links_rewritten;
  };
  auto header = [](const std::function<void(DataHeader&)>& f) {
    return [f](RepairTest&, Bytes* image) {
      DataHeader h = HeaderOf(*image);
      f(h);
      StoreHeader(image, h);
    };
  };
  const Case cases[] = {
      {"deleted count one low",
       header([](DataHeader& h) { h.deleted_count = 2; }),
       false,
       10,
       {5, 7, 3},
       0},
      {"first live record too high",
       header([](DataHeader& h) { h.first_live = 4; }),
       false,
       10,
       {5, 7, 3},
       0},
      {"last live record too low",
       header([](DataHeader& h) { h.last_live = 9; }),
       false,
       10,
       {5, 7, 3},
       0},
      {"counts past the slot count",
       header([](DataHeader& h) { h.deleted_count = 11; }),
       true,
       10,
       {5, 7, 3},
       0},
      // DELETE of 5 whose header never landed: 5 links to the old head 7.
      {"delete without its header",
       header([](DataHeader& h) {
         h.free_head = 7;
         h.deleted_count = 2;
       }),
       false,
       10,
       {5, 7, 3},
       0},
      // ADD that reused 5 and whose header never landed: head names a live
      // slot; the rest of the chain is linked in descending order.
      {"reuse without its header",
       [](RepairTest& t, Bytes* image) {
         (*image)[t.SlotOffset(5)] = kSlotAdded;
         std::fill_n(image->begin() + t.SlotOffset(5) + 1, 4, 0);
       },
       false,
       10,
       {7, 3},
       0},
      {"chain head names a live slot",
       header([](DataHeader& h) { h.free_head = 2; }),
       false,
       10,
       {7, 5, 3},
       2},
      {"chain loops",
       [](RepairTest& t, Bytes* image) { (*image)[t.SlotOffset(3) + 1] = 5; },
       false,
       10,
       {5, 7, 3},
       1},
      {"chain names a slot past the slot count",
       [](RepairTest& t, Bytes* image) { (*image)[t.SlotOffset(3) + 1] = 40; },
       false,
       10,
       {5, 7, 3},
       1},
      // Power loss: the header of an append landed without its slot.
      {"slot count past the end of the file",
       header([](DataHeader& h) {
         h.slot_count = 11;
         h.last_live = 11;
       }),
       true,
       10,
       {5, 7, 3},
       0},
      {"partial slot at the end",
       [](RepairTest&, Bytes* image) { image->resize(image->size() + 40, 0x20); },
       false,
       10,
       {5, 7, 3},
       0},
      // An append stopped before its header write: whole slots and a part
      // of one past the slot count.
      {"dead tail",
       [](RepairTest&, Bytes* image) { image->resize(image->size() + size_t{3} * 90 + 17, 0x5a); },
       false,
       10,
       {5, 7, 3},
       0},
      {"partial slot the slot count names",
       [header](RepairTest& t, Bytes* image) {
         image->resize(image->size() + 40, 0x20);
         header([](DataHeader& h) {
           h.slot_count = 11;
           h.last_live = 11;
         })(t, image);
       },
       true,
       10,
       {5, 7, 3},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = good_;
    c.damage(*this, &image);
    ASSERT_NE(image, good_);
    fs_.Write(kPath, image);
    {
      DataFile data(BbsDeclaration(), kPath, kTestOwner, fs_, clock_);
      try {
        EXPECT_EQ(data.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
        EXPECT_FALSE(c.open_refuses) << "OPEN accepted the damaged file";
        // Bytes past the slot count are counted as a dead tail, which the
        // repair cuts; other damage is a problem.
        const CheckReport report = CheckDataFile(data, fs_);
        EXPECT_EQ(report.dead_tail, image.size() - good_.size());
        EXPECT_TRUE(report.dead_tail > 0 || !report.ok());
      } catch (const FatalError& e) {
        EXPECT_TRUE(c.open_refuses) << e.what();
        EXPECT_TRUE(HeaderRepairMayHelp(e)) << e.what();
      }
    }
    const HeaderRepair dry =
        RepairDataHeader(kPath, BbsDeclaration(), kTestOwner, fs_, clock_, RepairMode::kDryRun);
    EXPECT_TRUE(dry.changed());
    EXPECT_EQ(*fs_.Read(kPath), image) << "a dry run wrote";
    const uint64_t syncs_before = fs_.sync_count();
    const HeaderRepair r = RepairDataHeader(kPath, BbsDeclaration(), kTestOwner, fs_, clock_);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.changes, dry.changes);
    EXPECT_EQ(fs_.sync_count(), syncs_before + 1) << "one commit";
    EXPECT_EQ(r.links_rewritten, c.links_rewritten);

    const Bytes fixed = *fs_.Read(kPath);
    const DataHeader h = HeaderOf(fixed);
    EXPECT_EQ(h.slot_count, c.slots);
    EXPECT_EQ(fixed.size(), SlotOffset(c.slots + 1)) << "file not cut to whole slots";
    EXPECT_EQ(Chain(fixed), c.chain);
    EXPECT_EQ(h.deleted_count, c.chain.size());
    EXPECT_EQ(LiveSlots(fixed), LiveSlots(image)) << "a live slot changed";
    EXPECT_EQ(h.change_date, good_header_.change_date);
    DataFile data(BbsDeclaration(), kPath, kTestOwner, fs_, clock_);
    ASSERT_EQ(data.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
    const CheckReport report = CheckDataFile(data, fs_);
    EXPECT_TRUE(report.ok()) << report.Text();
    data.Close();
    // A second repair finds nothing left to do.
    EXPECT_FALSE(RepairDataHeader(kPath, BbsDeclaration(), kTestOwner, fs_, clock_).changed());
  }
}

TEST_F(RepairTest, ReuseAfterTheRepairTakesTheRestoredChainInOrder) {
  Bytes image = good_;
  DataHeader h = HeaderOf(image);
  h.free_head = 7;  // the DELETE of 5 lost its header
  h.deleted_count = 2;
  StoreHeader(&image, h);
  fs_.Write(kPath, image);
  RepairDataHeader(kPath, BbsDeclaration(), kTestOwner, fs_, clock_);
  DataFile data(BbsDeclaration(), kPath, kTestOwner, fs_, clock_);
  ASSERT_EQ(data.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  for (uint32_t expect : {5u, 7u, 3u, 11u})
    EXPECT_EQ(data.Add(testing::MakeBbsRecord("9", "TX")), expect);
}

// Headers whose bytes cannot be trusted: the repair refuses them as OPEN
// does and writes nothing.
TEST_F(RepairTest, UntrustworthyHeadersAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(Bytes*)> damage;
    std::string owner;
    int code;
  };
  const Case cases[] = {
      {"wrong owner string", [](Bytes*) {}, "abcdef", kInvalidDataFile},
      {"checksum mismatch", [](Bytes* b) { (*b)[30] ^= 0x01; }, kTestOwner, kInvalidDataFile},
      {"wrong signature", [](Bytes* b) { (*b)[0] = 'X'; }, kTestOwner, kInvalidDataFile},
      {"short header", [](Bytes* b) { b->resize(60); }, kTestOwner, kInvalidDataFile},
      {"data offset inside the descriptors",
       [](Bytes* b) {
         DataHeader h = HeaderOf(*b);
         h.data_offset = 90;
         StoreHeader(b, h);
       },
       kTestOwner, kInvalidDataFile},
      {"record length",
       [](Bytes* b) {
         DataHeader h = HeaderOf(*b);
         h.record_length = 91;
         StoreHeader(b, h);
       },
       kTestOwner, kInvalidRecordDeclaration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = good_;
    c.damage(&image);
    fs_.Write(kPath, image);
    try {
      RepairDataHeader(kPath, BbsDeclaration(), c.owner, fs_, clock_);
      ADD_FAILURE() << "repaired";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_FALSE(HeaderRepairMayHelp(e)) << e.what();
    }
    EXPECT_EQ(*fs_.Read(kPath), image);
  }
}

// The repair is offered by the failure's code and fault, never by the
// words of its detail: rewording a message changes no offer.
TEST(HeaderRepairOfferTest, IsDecidedByTheFaultNotByTheDetailsWords) {
  struct Case {
    int code;
    Fault fault;
    const char* detail;
    bool offered;
  } cases[] = {
      {kInvalidDataFile, Fault::kSlotCountPastEnd, "reworded", true},
      {kInvalidDataFile, Fault::kHeaderCounts, "", true},
      {kInvalidDataFile, Fault::kSlotsCutShort, "reworded", true},
      {kInvalidDataFile, Fault::kNone, "slot count 9 needs 900 bytes", false},
      {kInvalidDataFile, Fault::kNone, "slot 3 cut short at offset 12", false},
      {kInvalidDataFile, Fault::kNoKeyEntry, "", false},
      {kInvalidKeyFile, Fault::kSlotsCutShort, "", false},
  };
  for (const Case& c : cases) {
    const FatalError e = FatalError(c.code, "", "BBS.DAT").WithDetail(c.detail).WithFault(c.fault);
    EXPECT_EQ(HeaderRepairMayHelp(e), c.offered) << c.code << " " << c.detail;
  }
}

TEST_F(RepairTest, AFileThatCannotBeOpenedIsReportedByItsCode) {
  const HeaderRepair r = RepairDataHeader("NONE.DAT", BbsDeclaration(), kTestOwner, fs_, clock_);
  EXPECT_EQ(r.code, kFileNotFound);
  EXPECT_FALSE(r.changed());
}

}  // namespace
}  // namespace kostep::storage
