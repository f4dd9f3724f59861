// Tests of the data file: layout, free chain, scrambling, stamp, opening
// checks, damage and failed writes.
#include "storage/data_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>

#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/stamp.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::FaultEvent;
using platform::MemoryFileSystem;
using platform::OpenMode;
using testing::kTestOwner;
using testing::MakeBbsRecord;

// Drives a DataFile over an in-memory file system and checks both what its calls return and the
// bytes they leave in BBS.DAT. The fixture supplies an empty file, which the tests fill through
// Add, Delete and Put. They compare the header held in memory with the raw image, and several
// close the file and open it again to show that the stored header agrees. Damage is made by
// patching or truncating the image, failed and interrupted writes by a fault hook. Repairs found
// necessary by Open are expected on disk after FinishOpen, so tests of a repair call them in that
// order.
const FileDecl& Bbs() { return BbsDeclaration(); }
// An 85-byte header, seven field descriptors of 27 bytes, one key descriptor of 19 and two
// component descriptors of 6: 85 + 189 + 19 + 12 = 305. A change to the declaration's fields or
// key moves this offset and every position computed from it.
constexpr size_t kSlot1 = 85 + 7 * 27 + 19 + 2 * 6;  // data offset of a fresh BBS file

// Holds the disk and the clock that the tests share with their DataFile objects, plus helpers that
// turn record numbers into byte positions.
class DataFileTest : public ::testing::Test {
 protected:
  DataFileTest() : clock_(testing::TestTime()) { testing::MakeEmptyBbsFile(fs_); }

  // Expects code 0, so it does not suit files that open with a warning code such as
  // kFileOpenedReadOnly. It leaves FinishOpen to the caller, which lets a test look at the file
  // between the two steps.
  std::unique_ptr<DataFile> OpenFile(const std::string& owner = kTestOwner) {
    auto f = std::make_unique<DataFile>(Bbs(), "BBS.DAT", owner, fs_, clock_);
    EXPECT_EQ(f->Open(OpenMode::kReadWriteExclusive).code(), 0);
    return f;
  }
  // Open code, or the FatalError's code.
  int OpenCode() {
    // Open reports some failures by its return value and others by throwing; folding both into one
    // code lets a table of cases compare them alike. The file closes again when f goes out of
    // scope.
    DataFile f(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
    try {
      return f.Open(OpenMode::kReadWriteExclusive).code();
    } catch (const FatalError& e) {
      return e.code();
    }
  }
  std::vector<uint8_t> Image() { return *fs_.Read("BBS.DAT"); }
  // Slots are 90 bytes: one status byte, a 4-byte link and 85 bytes of record data. Record numbers
  // start at 1, so slot 3 is at 305 + 2 * 90 = 485; n = 0 would wrap around and must not be
  // passed.
  size_t SlotAt(uint32_t n) { return kSlot1 + static_cast<size_t>(n - 1) * 90; }
  void AddRecords(DataFile& f, int n) {
    // The text counts from 1 in each call, so it equals the record number only when the file was
    // empty before.
    for (int i = 1; i <= n; ++i) f.Add(MakeBbsRecord("555-" + std::to_string(i), "IL"));
  }

  // Tests move the clock and install fault hooks while a file is open, and the open DataFile sees
  // the change. Both members must therefore outlive every DataFile built on them.
  MemoryFileSystem fs_;
  platform::FixedClock clock_;
};

TEST_F(DataFileTest, FreshFileOpensEmptyWithTheDeclaredHeader) {
  auto f = OpenFile();
  const DataHeader& h = f->header();
  EXPECT_EQ(h.slot_count, 0u);
  EXPECT_EQ(h.data_offset, kSlot1);
  EXPECT_EQ(h.record_length, 90);
  EXPECT_EQ(h.field_count, 7);
  EXPECT_EQ(h.prefix, "BBS");
  EXPECT_EQ(h.record_label, "RECORD      ");
  // 85 is the record length of 90 less the 5 bytes of status and link.
  std::vector<uint8_t> data(85);
  EXPECT_EQ(f->ReadSlot(1, data), SlotState::kNoSuchSlot);
  // Zero is no record number; it also serves as "none" in the searches below and as the end of the
  // free chain.
  EXPECT_EQ(f->ReadSlot(0, data), SlotState::kNoSuchSlot);
  EXPECT_EQ(f->LiveAtOrAfter(1), 0u);
  EXPECT_EQ(f->LiveAtOrBefore(0), 0u);
  // The signature and the attribute word are read straight from the raw image, as these four bytes
  // are not scrambled.
  const std::vector<uint8_t> img = Image();
  EXPECT_EQ(img[0], 0x43);
  EXPECT_EQ(img[1], 0x33);
  EXPECT_EQ(testing::Le16(img, 2), 0x0066);
}

TEST_F(DataFileTest, CreateEmptyRefusesToReplaceAFile) {
  // The fixture has already made BBS.DAT, so the name is taken.
  EXPECT_NE(DataFile::CreateEmpty(fs_, "BBS.DAT", Bbs(), kTestOwner, clock_).code(), 0);
}

TEST_F(DataFileTest, DeletesBuildTheFreeChainAndAddsReuseItLastDeletedFirst) {
  auto f = OpenFile();
  AddRecords(*f, 9);
  ASSERT_TRUE(f->Delete(5));
  ASSERT_TRUE(f->Delete(3));
  ASSERT_TRUE(f->Delete(8));
  // The chain is a stack: each deleted slot links to the previous head. Deleting 5, 3, 8 gives 8
  // -> 3 -> 5 -> 0.
  EXPECT_EQ(f->header().free_head, 8u);
  EXPECT_EQ(f->header().deleted_count, 3u);
  std::vector<uint8_t> img = Image();
  EXPECT_EQ(img[SlotAt(8)], kSlotAdded | kSlotDeleted);
  EXPECT_EQ(testing::Le32(img, SlotAt(8) + 1), 3u);
  EXPECT_EQ(testing::Le32(img, SlotAt(3) + 1), 5u);
  EXPECT_EQ(testing::Le32(img, SlotAt(5) + 1), 0u);
  // Adds pop the chain from its head, so the slots come back as 8, 3, 5, the reverse of the order
  // of deletion.
  EXPECT_EQ(f->Add(MakeBbsRecord("a", "")), 8u);
  EXPECT_EQ(f->Add(MakeBbsRecord("b", "")), 3u);
  EXPECT_EQ(f->Add(MakeBbsRecord("c", "")), 5u);
  EXPECT_EQ(f->header().free_head, 0u);
  EXPECT_EQ(f->header().deleted_count, 0u);
  // With the chain empty, the add has to append: nine slots exist, so the new one is 10.
  EXPECT_EQ(f->Add(MakeBbsRecord("d", "")), 10u);
  img = Image();
  for (uint32_t n : {8u, 3u, 5u}) {
    EXPECT_EQ(img[SlotAt(n)], kSlotAdded) << n;
    // A reused slot must lose its old link as well as its deleted bit; slot 8 held 3 there before.
    EXPECT_EQ(testing::Le32(img, SlotAt(n) + 1), 0u) << n;
  }
  // The header as stored says the same after reopening.
  f.reset();
  auto g = OpenFile();
  EXPECT_EQ(g->header().slot_count, 10u);
  EXPECT_EQ(g->header().free_head, 0u);
}

TEST_F(DataFileTest, DeletingTheOnlyRecordThenAddingReusesSlotOne) {
  auto f = OpenFile();
  AddRecords(*f, 1);
  ASSERT_TRUE(f->Delete(1));
  // Deleting does not shrink the file. The slot stays counted and goes on the free chain, while
  // first_live and last_live fall to 0 because no live record is left.
  EXPECT_EQ(f->header().slot_count, 1u);
  EXPECT_EQ(f->header().deleted_count, 1u);
  EXPECT_EQ(f->header().free_head, 1u);
  EXPECT_EQ(f->header().first_live, 0u);
  EXPECT_EQ(f->header().last_live, 0u);
  // A second delete must be refused: linking slot 1 in again would make it point to itself and
  // count it twice.
  EXPECT_FALSE(f->Delete(1));
  EXPECT_EQ(f->Add(MakeBbsRecord("x", "")), 1u);
  EXPECT_EQ(Image()[SlotAt(1)], kSlotAdded);
  EXPECT_EQ(f->header().deleted_count, 0u);
  EXPECT_EQ(f->header().free_head, 0u);
  EXPECT_EQ(f->header().first_live, 1u);
  EXPECT_EQ(f->header().last_live, 1u);
}

TEST_F(DataFileTest, HeadSlotNotMarkedDeletedMakesAddAppend) {
  {
    auto f = OpenFile();
    AddRecords(*f, 3);
    ASSERT_TRUE(f->Delete(2));
  }
  // Clears the deleted bit behind the header's back, with the file closed. The header still names
  // slot 2 as the free head, but the slot now looks live.
  testing::PatchBytes(fs_, "BBS.DAT", SlotAt(2), {kSlotAdded});
  auto f = OpenFile();
  // Add checks the status of the head slot before reusing it. Taking slot 2 on the header's word
  // would overwrite a record that is marked live, so the new one goes to slot 4.
  EXPECT_EQ(f->Add(MakeBbsRecord("y", "")), 4u);
  EXPECT_EQ(f->header().free_head, 2u);  // left as it was
}

TEST_F(DataFileTest, PutSetsStatusFiveAndReuseStartsAgainAtOne) {
  auto f = OpenFile();
  AddRecords(*f, 2);
  ASSERT_TRUE(f->Put(2, MakeBbsRecord("changed", "TX")));
  // Added is 0x01 and rewritten 0x04, together 0x05. The second Put sets the same bits again, so
  // the status does not change.
  EXPECT_EQ(Image()[SlotAt(2)], kSlotAdded | kSlotRewritten);
  ASSERT_TRUE(f->Put(2, MakeBbsRecord("again", "TX")));
  EXPECT_EQ(Image()[SlotAt(2)], 0x05);
  std::vector<uint8_t> data(85);
  ASSERT_EQ(f->ReadSlot(2, data), SlotState::kLive);
  EXPECT_EQ(testing::FieldText(data, 0), "again");
  ASSERT_TRUE(f->Delete(2));
  // Delete adds its bit and keeps the others: 0x05 | 0x10 = 0x15.
  EXPECT_EQ(Image()[SlotAt(2)], 0x15);
  EXPECT_FALSE(f->Put(2, MakeBbsRecord("z", "")));
  EXPECT_EQ(f->Add(MakeBbsRecord("new", "")), 2u);
  // Reuse writes a new status instead of clearing the deleted bit, which would have left the old
  // record's 0x05.
  EXPECT_EQ(Image()[SlotAt(2)], 0x01);
}

TEST_F(DataFileTest, RecordDataIsScrambledExceptItsLastOddByte) {
  auto f = OpenFile();
  std::vector<uint8_t> rec = MakeBbsRecord("312-555-1212", "IL", "Chicago", "Sysop", "Board");
  // The last byte gets a value of its own so that a stray XOR on it would show.
  rec[84] = 'Q';
  f->Add(rec);
  const std::vector<uint8_t> img = Image();
  const size_t d = SlotAt(1) + 5;
  EXPECT_EQ(img[d + 84], 'Q');
  const uint16_t k = ScrambleKey(kTestOwner);
  // The key is 16 bits wide and applied in pairs: even offsets take its low byte, odd offsets its
  // high byte. 85 bytes make 42 whole pairs, offsets 0 to 83, and offset 84 has no partner and
  // stays plain.
  for (size_t i = 0; i < 84; ++i)
    ASSERT_EQ(img[d + i], rec[i] ^ (i % 2 == 0 ? (k & 0xFF) : (k >> 8))) << i;
  std::vector<uint8_t> back(85);
  ASSERT_EQ(f->ReadSlot(1, back), SlotState::kLive);
  EXPECT_EQ(back, rec);
}

TEST_F(DataFileTest, WrongOwnerFailsTheChecksumWithInvalidDataFile) {
  DataFile f(Bbs(), "BBS.DAT", "zzzzzz", fs_, clock_);
  try {
    static_cast<void>(f.Open(OpenMode::kReadWriteExclusive));
    FAIL() << "opened under a wrong owner";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kInvalidDataFile);
    EXPECT_EQ(e.file(), "BBS.DAT");
  }
  // A throwing Open must also let go of the file, since the caller still holds the object.
  EXPECT_FALSE(f.is_open());
}

// The refused bit is told at once in every mode, with the locked bit set
// beside it too (attribute word 0x0077): no wait for a lock first.
TEST_F(DataFileTest, RefusedBitReportsMismatchAtOnceAndClosesTheFile) {
  for (const uint8_t locked : {uint8_t{0}, uint8_t{kAttrLocked}}) {
    std::vector<uint8_t> img = Image();
    std::vector<uint8_t> plain = testing::PlainHeader(img);
    // The bits are OR-ed in, so the second round may start from the image that the first round
    // left behind.
    plain[2] |= kAttrRefused | locked;
    testing::StorePlainHeader(&img, plain);
    fs_.Write("BBS.DAT", img);
    for (const OpenMode mode :
         {OpenMode::kReadWriteExclusive, OpenMode::kReadWriteShared, OpenMode::kReadOnlyShared}) {
      SCOPED_TRACE(std::to_string(locked) + " mode " + std::to_string(static_cast<int>(mode)));
      DataFile f(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
      int waits = 0;
      f.set_wait_hook([&] {
        // Ends the test with an error if Open starts waiting for the lock; otherwise a mistake
        // here would hang the run, as nothing clears the bit.
        if (++waits > 3) throw FatalError(kFileAlreadyLocked, "", "waited");
      });
      EXPECT_EQ(f.Open(mode).code(), kDataFileMismatch);
      EXPECT_EQ(waits, 0);
      EXPECT_FALSE(f.is_open());
    }
  }
}

// Each case damages the header or descriptors in one or more ways; the code
// shows which check ran first.
struct Damage {
  const char* name;
  // Edits the unscrambled header, the raw image or both. The header edits reach the image only
  // when the test stores them afterwards.
  std::function<void(std::vector<uint8_t>* plain_header, std::vector<uint8_t>* image)> apply;
  // True recomputes the checksum after the damage, so that Open gets as far as the later checks.
  // False leaves it stale, and the resulting code then tells which came first, the checksum or the
  // check of the damaged field.
  bool fix_checksum;
  int code;
};

TEST_F(DataFileTest, OpeningChecksRunInTheOrderOfTheSteps) {
  auto key_desc = [](std::vector<uint8_t>* img, int byte, uint8_t value) {
    // Key descriptor bytes 0..17 are scrambled; byte 18 is plain.
    const size_t at = 85 + 7 * 27;
    std::vector<uint8_t> d(img->begin() + at, img->begin() + at + 19);
    // XOR with the same key undoes itself, so the same call removes the scrambling here and puts
    // it back below. Writing the value straight into the image would give Open a different one.
    Scramble(std::span<uint8_t>(d).subspan(0, 18), ScrambleKey(kTestOwner));
    d[byte] = value;
    Scramble(std::span<uint8_t>(d).subspan(0, 18), ScrambleKey(kTestOwner));
    std::copy(d.begin(), d.end(), img->begin() + at);
  };
  // A case with two faults proves order by its code: a cleared owned bit with a stale checksum
  // gives kInvalidRecordDeclaration, so the bit is tested first, while a refused bit with a stale
  // checksum gives kInvalidDataFile. The slot count case uses 3 because a shortfall of a single
  // slot is mended by an opening for change instead of refused.
  const std::vector<Damage> cases = {
      {"short header", [](auto*, auto* img) { img->resize(84); }, true, kInvalidDataFile},
      {"signature", [](auto* h, auto*) { (*h)[0] = 'X'; }, true, kInvalidDataFile},
      {"owned bit before checksum", [](auto* h, auto*) { (*h)[2] &= ~kAttrOwned; }, false,
       kInvalidRecordDeclaration},
      {"enciphered bit", [](auto* h, auto*) { (*h)[2] &= ~kAttrEnciphered; }, true,
       kInvalidRecordDeclaration},
      {"checksum", [](auto* h, auto*) { (*h)[40] ^= 1; }, false, kInvalidDataFile},
      {"checksum before refused bit", [](auto* h, auto*) { (*h)[2] |= kAttrRefused; }, false,
       kInvalidDataFile},
      {"refused before record length",
       [](auto* h, auto*) {
         (*h)[2] |= kAttrRefused;
         (*h)[19] = 91;
       },
       true, kDataFileMismatch},
      {"record length", [](auto* h, auto*) { (*h)[19] = 91; }, true, kInvalidRecordDeclaration},
      {"key count", [](auto* h, auto*) { (*h)[4] = 2; }, true, kInvalidRecordDeclaration},
      {"reclaim bit", [](auto* h, auto*) { (*h)[2] &= ~kAttrReclaim; }, true,
       kInvalidRecordDeclaration},
      {"memo bit", [](auto* h, auto*) { (*h)[2] |= kAttrMemo; }, true, kInvalidRecordDeclaration},
      {"field descriptors short",
       [](auto* h, auto* img) {
         (*h)[13] = 200;  // 200 field descriptors do not fit
         // The real seven descriptors end at 85 + 189 = 274 and would still fit in 300 bytes, so
         // the failure comes from the count of 200, which needs 5400 bytes.
         img->resize(300);
       },
       true, kInvalidRecordDeclaration},
      {"key descriptor short", [](auto*, auto* img) { img->resize(85 + 7 * 27 + 10); }, true,
       kInvalidKeyFile},
      {"component descriptors short", [](auto*, auto* img) { img->resize(85 + 7 * 27 + 19 + 7); },
       true, kInvalidKeyFile},
      {"key length", [&](auto*, auto* img) { (*img)[85 + 7 * 27 + 18] = 15; }, true,
       kInvalidKeyDeclaration},
      {"key flags", [&](auto*, auto* img) { key_desc(img, 17, 0x70); }, true,
       kInvalidKeyDeclaration},
      {"slot count beyond the file", [](auto* h, auto*) { (*h)[5] = 3; }, true, kInvalidDataFile},
      {"free head beyond the slot count", [](auto* h, auto*) { (*h)[33] = 1; }, true,
       kInvalidDataFile},
      {"data offset inside the descriptors", [](auto* h, auto*) { (*h)[21] = 90; }, true,
       kInvalidDataFile},
  };
  testing::MakeEmptyBbsFile(fs_, "CLEAN.DAT");
  const std::vector<uint8_t> clean = *fs_.Read("CLEAN.DAT");
  for (const Damage& c : cases) {
    std::vector<uint8_t> img = clean;
    std::vector<uint8_t> plain = testing::PlainHeader(img);
    c.apply(&plain, &img);
    // The short header case cuts the image to 84 bytes, leaving no room to store a whole header.
    if (img.size() >= 85) testing::StorePlainHeader(&img, plain, c.fix_checksum);
    fs_.Write("BBS.DAT", img);
    EXPECT_EQ(OpenCode(), c.code) << c.name;
  }
  // The clean copy opens, so the cases fail only by their damage.
  fs_.Write("BBS.DAT", clean);
  EXPECT_EQ(OpenCode(), 0);
}

TEST_F(DataFileTest, TwoChangesInOneHundredthGetTimesOneApart) {
  auto f = OpenFile();
  platform::DateTime t = testing::TestTime();
  t.minute += 1;  // the empty file was stamped at TestTime()
  clock_.Set(t);
  f->Add(MakeBbsRecord("1", ""));
  const uint32_t first = f->header().change_time;
  EXPECT_EQ(first, StandardTime(t));
  EXPECT_EQ(f->header().change_date, StandardDate(t));
  f->Add(MakeBbsRecord("2", ""));
  // The clock has not moved, so the new stamp would equal the stored one and hide the change from
  // anyone comparing stamps. Adding one keeps them apart.
  EXPECT_EQ(f->header().change_time, first + 1);
  f->Add(MakeBbsRecord("3", ""));
  EXPECT_EQ(f->header().change_time, first);  // differs from the stored first + 1
  // A date whose low byte differs: no increment.
  platform::DateTime next_day = t;
  next_day.day += 1;
  // Only the day moves. The time of day still equals the stored time, so the date alone must
  // prevent the increment.
  clock_.Set(next_day);
  f->Add(MakeBbsRecord("4", ""));
  clock_.Set(next_day);
  const uint32_t stored = f->header().change_time;
  EXPECT_EQ(stored, StandardTime(next_day));
  // Reopened, the rule compares with the stamp as read.
  f.reset();
  auto g = OpenFile();
  // The clock still stands at next_day, so this change meets the same date and time as the stored
  // stamp, this time read from disk.
  g->Delete(1);
  EXPECT_EQ(g->header().change_time, stored + 1);
}

TEST_F(DataFileTest, DeletingTheLastLiveRecordStepsDownPastDeletedSlots) {
  auto f = OpenFile();
  AddRecords(*f, 6);
  f->Delete(5);
  f->Delete(4);
  f->Delete(2);
  f->Delete(6);
  // While 6 was live, deleting 5 and 4 left last_live alone. Deleting 6 has to walk down over both
  // to reach 3.
  EXPECT_EQ(f->header().last_live, 3u);
  f->Delete(1);
  // The same walk upward: after 1 goes, slot 2 is already deleted, so 3 becomes both the first and
  // the last live record.
  EXPECT_EQ(f->header().first_live, 3u);
  EXPECT_EQ(f->LiveAtOrAfter(1), 3u);
  EXPECT_EQ(f->LiveAtOrBefore(6), 3u);
  f->Delete(3);
  EXPECT_EQ(f->header().first_live, 0u);
  EXPECT_EQ(f->header().last_live, 0u);
}

TEST_F(DataFileTest, RecordOrderSkipsDeletedSlotsBothWays) {
  auto f = OpenFile();
  AddRecords(*f, 600);  // more than one chunk of status reads
  for (uint32_t n = 2; n <= 599; ++n) f->Delete(n);
  // Only 1 and 600 are left, so each search starts on a deleted slot and crosses 598 of them.
  EXPECT_EQ(f->LiveAtOrAfter(2), 600u);
  EXPECT_EQ(f->LiveAtOrBefore(599), 1u);
  EXPECT_EQ(f->LiveAtOrAfter(601), 0u);
}

TEST_F(DataFileTest, ScanVisitsEverySlotOnceInFileOrder) {
  auto f = OpenFile();
  AddRecords(*f, 25);
  f->Delete(7);
  std::vector<uint32_t> seen;
  f->Scan(
      [&](uint32_t recno, uint8_t status, std::span<const uint8_t> data) {
        seen.push_back(recno);
        // Scan hands over deleted slots too, so callers must test the status themselves before
        // using the data.
        if (recno == 7) {
          EXPECT_TRUE(status & kSlotDeleted);
        } else {
          EXPECT_EQ(testing::FieldText(data, 0), "555-" + std::to_string(recno));
        }
      },
      size_t{90} * 4);  // small buffer: several reads
  ASSERT_EQ(seen.size(), 25u);
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(seen[i], i + 1);
}

// The slots are committed before the header that names them.
TEST_F(DataFileTest, BulkAppendWritesOneHeaderAfterCommittingTheSlots) {
  auto f = OpenFile();
  AddRecords(*f, 1);
  const uint64_t commits = f->commit_count();
  // Taken before the appends, so the later count of two writes also proves that the 1000 buffered
  // records, 90,000 bytes of slots, wrote nothing until FinishAppend.
  const uint64_t writes = fs_.write_count();
  for (int i = 0; i < 1000; ++i) f->AppendManyBuffered(MakeBbsRecord("b" + std::to_string(i), ""));
  std::vector<FaultEvent::Op> ops;
  fs_.set_fault_hook([&](const FaultEvent& e) {
    ops.push_back(e.op);
    return 0;
  });
  f->FinishAppend();
  fs_.set_fault_hook(nullptr);
  // The sync between the writes keeps the order on disk. Were the header to land first, a power
  // loss could leave it counting up to 1000 slots that do not exist.
  EXPECT_EQ(ops, (std::vector<FaultEvent::Op>{FaultEvent::Op::kWrite, FaultEvent::Op::kSync,
                                              FaultEvent::Op::kWrite, FaultEvent::Op::kSync}));
  EXPECT_EQ(f->commit_count(), commits + 2);
  EXPECT_EQ(fs_.write_count(), writes + 2);
  EXPECT_EQ(f->header().slot_count, 1001u);
  EXPECT_EQ(f->header().last_live, 1001u);
  f.reset();
  auto g = OpenFile();
  // Each record took the next record number after the one added before.
  std::vector<uint8_t> data(85);
  for (uint32_t recno = 2; recno <= 1001; ++recno) {
    ASSERT_EQ(g->ReadSlot(recno, data), SlotState::kLive) << recno;
    // Record 1 was there before, so "b0" is record 2 and "b999" is record 1001.
    ASSERT_EQ(testing::FieldText(data, 0), "b" + std::to_string(recno - 2)) << recno;
  }
}

TEST_F(DataFileTest, ReadOnlyFallbackReportsSixtySevenWithTheFileOpen) {
  for (int error : {EACCES, EROFS}) {
    // A file system of its own for each error, so that the read-only mark of one round does not
    // carry over.
    MemoryFileSystem fs;
    testing::MakeEmptyBbsFile(fs);
    fs.MakeReadOnly("BBS.DAT", error);
    DataFile f(Bbs(), "BBS.DAT", kTestOwner, fs, clock_);
    // The code is nonzero although the file is usable; callers must not take every nonzero code as
    // a failed opening.
    EXPECT_EQ(f.Open(OpenMode::kReadWriteExclusive).code(), kFileOpenedReadOnly);
    EXPECT_TRUE(f.is_open());
    EXPECT_TRUE(f.read_only());
  }
}

TEST_F(DataFileTest, MissingFileReportsFileNotFoundAndCreatesNothing) {
  DataFile f(Bbs(), "NONE.DAT", kTestOwner, fs_, clock_);
  EXPECT_EQ(f.Open(OpenMode::kReadWriteExclusive).code(), kFileNotFound);
  EXPECT_FALSE(fs_.Exists("NONE.DAT"));
}

TEST_F(DataFileTest, BitEightyDifferingIsRewrittenAtOpenWithTheDeclaredWord) {
  std::vector<uint8_t> img = Image();
  std::vector<uint8_t> plain = testing::PlainHeader(img);
  // The declared word 0x0066 already contains 0x40, so only 0x80 changes it: 0x66 | 0xC0 = 0xE6.
  plain[2] |= kAttr80 | kAttr40;
  testing::StorePlainHeader(&img, plain);
  fs_.Write("BBS.DAT", img);
  auto f = OpenFile();
  EXPECT_EQ(testing::Le16(Image(), 2), 0x00E6);  // not rewritten before FinishOpen
  f->FinishOpen();
  EXPECT_EQ(testing::Le16(Image(), 2), 0x0066);
  // The whole correction costs one commit, and opening itself adds none.
  EXPECT_EQ(f->commit_count(), 1u);
}

TEST_F(DataFileTest, FailedHeaderWriteIsFatalWithErrnoAndLeavesTheOldHeader) {
  auto f = OpenFile();
  AddRecords(*f, 2);
  const std::vector<uint8_t> before = Image();
  // The header starts at offset 0 and slots at 305 or later, so writes to slots go through and the
  // header write fails.
  fs_.set_fault_hook([](const FaultEvent& e) { return e.offset == 0 ? EIO : 0; });
  try {
    f->Add(MakeBbsRecord("3", ""));
    FAIL() << "a failed header write was not fatal";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.os_error(), EIO);
  }
  // Nothing further is written through this file.
  fs_.set_fault_hook(nullptr);
  // The disk works again here, yet the object still refuses. After a failed header write its
  // header in memory may no longer match the stored one.
  EXPECT_THROW(f->Add(MakeBbsRecord("4", "")), FatalError);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 85, Image().begin()));
  f.reset();
  auto g = OpenFile();
  EXPECT_EQ(g->header().slot_count, 2u);
}

TEST_F(DataFileTest, FailedFlushIsFatal) {
  auto f = OpenFile();
  // Writes succeed and only the flush fails. An Add that returned normally would promise a record
  // that may not be on disk.
  fs_.set_fault_hook(
      [](const FaultEvent& e) { return e.op == FaultEvent::Op::kSync ? ENOSPC : 0; });
  EXPECT_THROW(f->Add(MakeBbsRecord("1", "")), FatalError);
}

TEST_F(DataFileTest, ACrashAtAnyWriteLeavesAFileThatOpensWithEveryCommittedRecord) {
  // Count the changes of a fixed script, then crash at each in turn.
  auto script = [](DataFile& f) {
    for (int i = 1; i <= 4; ++i) f.Add(MakeBbsRecord("r" + std::to_string(i), ""));
    f.Delete(2);
    f.Put(3, MakeBbsRecord("r3b", ""));
    // Reuses slot 2, deleted above, so the script ends with four slots and not five.
    f.Add(MakeBbsRecord("r5", ""));
  };
  const MemoryFileSystem::Snapshot start = fs_.TakeSnapshot();
  // Events are counted from before the opening, so the loop below also covers any that Open
  // causes.
  const uint64_t base = fs_.event_count();
  {
    auto f = OpenFile();
    script(*f);
  }
  const uint64_t events = fs_.event_count() - base;
  for (uint64_t crash = 0; crash < events; ++crash) {
    fs_.RestoreSnapshot(start);
    fs_.Revive();
    // The event counter is read afresh in each round, and the crash point is set relative to it.
    const uint64_t at = fs_.event_count() + crash;
    uint64_t commits = 0;
    fs_.set_fault_hook([&](const FaultEvent& e) {
      // Every event from the crash point on is killed, not just one, so nothing done while the
      // stack unwinds can still reach the disk.
      if (e.index >= at) return MemoryFileSystem::kKillProcess;
      // Reached only by events before the crash, so only completed syncs are counted.
      if (e.op == FaultEvent::Op::kSync) ++commits;
      return 0;
    });
    try {
      auto f = OpenFile();
      script(*f);
    } catch (const FatalError&) {
      // After the "death" reads may find what was never written.
    }
    fs_.set_fault_hook(nullptr);
    fs_.Revive();
    DataFile g(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
    ASSERT_EQ(g.Open(OpenMode::kReadWriteExclusive).code(), 0) << "crash at " << crash;
    // Every ADD that committed is there.
    const uint32_t adds = static_cast<uint32_t>(std::min<uint64_t>(commits, 4));
    EXPECT_GE(g.header().slot_count, adds) << "crash at " << crash;
  }
}

TEST_F(DataFileTest, FreeChainLinkOutOfRangeEndsInInvalidDataFile) {
  {
    auto f = OpenFile();
    AddRecords(*f, 3);
    f->Delete(2);
  }
  // Skips the status byte, so slot 2 still looks deleted and Add accepts it as the head. The fault
  // shows when its link, 64 in a file of 3 slots, would become the next head.
  testing::PatchBytes(fs_, "BBS.DAT", SlotAt(2) + 1, {0x40, 0, 0, 0});  // link 64
  auto f = OpenFile();
  try {
    f->Add(MakeBbsRecord("x", ""));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kInvalidDataFile);
  }
}

TEST_F(DataFileTest, SlotCutShortEndsInInvalidDataFile) {
  {
    auto f = OpenFile();
    AddRecords(*f, 3);
  }
  auto f = OpenFile();
  // Leaves 20 of slot 3's 90 bytes. Cutting before the opening would test something else, since an
  // opening for change mends a header that is one slot ahead.
  testing::TruncateFile(fs_, "BBS.DAT", SlotAt(3) + 20);  // cut while open
  std::vector<uint8_t> data(85);
  EXPECT_EQ(f->ReadSlot(2, data), SlotState::kLive);
  EXPECT_THROW(f->ReadSlot(3, data), FatalError);
  EXPECT_THROW(f->Scan([](uint32_t, uint8_t, std::span<const uint8_t>) {}), FatalError);
}

// A power loss can land an ADD's header without its appended slot. An
// opening for change takes the header before that ADD and writes it; a
// reading opening still refuses the file, and so does any larger shortfall.
TEST_F(DataFileTest, AHeaderNamingOneSlotTheFileLacksIsMendedByAnOpeningForChange) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of the slot area kept
    bool mended;
  };
  // The header counts 4 slots. Keeping 270 bytes loses slot 4, keeping 310 leaves 40 bytes of it,
  // and keeping 180 loses slots 3 and 4, more than one interrupted ADD can explain.
  const Case cases[] = {
      {"last slot missing", size_t{3} * 90, true},
      {"last slot cut short", size_t{3} * 90 + 40, true},
      {"two slots missing", size_t{2} * 90, false},
  };
  const std::vector<uint8_t> empty = Image();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.Write("BBS.DAT", empty);
    {
      auto f = OpenFile();
      AddRecords(*f, 3);
      ASSERT_TRUE(f->Delete(2));
      AddRecords(*f, 1);                     // reuses slot 2
      f->Add(MakeBbsRecord("555-4", "IL"));  // slot 4, whose bytes the power loss takes
    }
    testing::TruncateFile(fs_, "BBS.DAT", kSlot1 + c.keep);
    {
      DataFile reader(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
      // A reader may not write, so it cannot mend the header and has to refuse the file.
      EXPECT_THROW((void)reader.Open(OpenMode::kReadOnlyShared), FatalError);
    }
    if (!c.mended) {
      EXPECT_EQ(OpenCode(), kInvalidDataFile);
      continue;
    }
    auto f = OpenFile();
    f->FinishOpen();
    // The count and last_live both step back from 4 to 3, as they stood before the lost ADD.
    EXPECT_EQ(f->header().slot_count, 3u);
    EXPECT_EQ(f->header().last_live, 3u);
    EXPECT_EQ(f->header().first_live, 1u);
    f.reset();
    // Written: a reader now opens it, and the next ADD takes slot 4.
    DataFile reader(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
    EXPECT_EQ(reader.Open(OpenMode::kReadOnlyShared).code(), 0);
    EXPECT_EQ(reader.header().slot_count, 3u);
    // The next opening asks for exclusive access, so the reader has to let go first.
    reader.Close();
    EXPECT_EQ(OpenFile()->Add(MakeBbsRecord("555-5", "IL")), 4u);
  }
}

// Slots past the header's slot count (an append stopped before its header
// write, by a kill or a power loss) are a dead tail: an opening for change
// cuts it, committed, and leaves every counted slot as it was; a reading
// opening only sees it.
TEST_F(DataFileTest, ADeadTailIsCutByAnOpeningForChangeOnly) {
  {
    auto f = OpenFile();
    AddRecords(*f, 3);
  }
  const std::vector<uint8_t> whole = Image();
  // Part of a slot, exactly one slot, and five slots plus 17 bytes: the cut must not depend on the
  // tail being a whole number of slots.
  for (const size_t tail : {size_t{40}, size_t{90}, size_t{5} * 90 + 17}) {
    SCOPED_TRACE(tail);
    std::vector<uint8_t> image = whole;
    // A nonzero filler, so leftover bytes would not pass for fresh, zeroed space.
    image.resize(whole.size() + tail, 0x5a);
    fs_.Write("BBS.DAT", image);
    {
      DataFile reader(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
      ASSERT_EQ(reader.Open(OpenMode::kReadOnlyShared).code(), 0);
      EXPECT_EQ(reader.dead_tail(), tail);
      // Runs on the reader as well, to show that FinishOpen leaves the tail alone when the file
      // was opened for reading.
      reader.FinishOpen();
      reader.Close();
      EXPECT_EQ(Image(), image) << "a reading opening changed the file";
    }
    auto f = OpenFile();
    // Open measures the tail but does not cut it; that waits for FinishOpen.
    EXPECT_EQ(f->dead_tail(), tail);
    const uint64_t syncs = fs_.sync_count();
    f->FinishOpen();
    EXPECT_EQ(f->dead_tail(), 0u);
    EXPECT_EQ(fs_.sync_count(), syncs + 1) << "the cut is committed";
    EXPECT_EQ(Image(), whole);
    EXPECT_EQ(f->Add(MakeBbsRecord("555-4", "IL")), 4u);
  }
}

TEST_F(DataFileTest, HeaderBytesOfAnyValueNeverCrashTheOpen) {
  // The same gtest seed gives the same 300 rounds, so a failure can be repeated.
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  const std::vector<uint8_t> clean = Image();
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> img = clean;
    std::vector<uint8_t> plain = testing::PlainHeader(img);
    const int n = 1 + static_cast<int>(rng() % 6);
    // Covers offsets 4 to 82, which leaves the signature and the attribute word intact; damage
    // there would end most openings at the first checks. Draws may hit the same byte twice.
    for (int i = 0; i < n; ++i) plain[4 + rng() % 79] = static_cast<uint8_t>(rng());
    // Three rounds in four on average get a matching checksum, since a stale one stops Open before
    // it looks at the random values.
    testing::StorePlainHeader(&img, plain, rng() % 4 != 0);
    fs_.Write("BBS.DAT", img);
    const int code = OpenCode();
    // A refusal is a good outcome here, whatever its code. Only headers that pass every check go
    // on to be used.
    if (code != 0) continue;
    // Whatever opened must be safe to use.
    DataFile f(Bbs(), "BBS.DAT", kTestOwner, fs_, clock_);
    ASSERT_EQ(f.Open(OpenMode::kReadWriteExclusive).code(), 0);
    try {
      std::vector<uint8_t> data(85);
      f.LiveAtOrAfter(1);
      f.ReadSlot(1, data);
      f.Scan([](uint32_t, uint8_t, std::span<const uint8_t>) {});
      f.Add(MakeBbsRecord("x", ""));
    } catch (const FatalError& e) {
      // Open need not notice everything, but later calls must then fail with this code and not
      // with a crash or a stray read.
      EXPECT_EQ(e.code(), kInvalidDataFile);
    }
  }
}

}  // namespace
}  // namespace kostep::storage
