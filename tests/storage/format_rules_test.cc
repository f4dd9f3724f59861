// Byte-level rules of the data file and the key file that other software
// relies on: header offsets and scrambling, the attribute word, slot
// prefixes written by ADD, PUT and DELETE, the error texts, the errno
// mapping and the fatal error's parts, the key encodings, and the key
// file's reshaping in shapes the tree tests do not build by insertion alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "check_support.h"
#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_file.h"
#include "storage/rebuild.h"
#include "storage/stamp.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::MemoryFileSystem;
using platform::OpenMode;
using testing::CheckKeyFile;
using testing::kTestOwner;
using testing::Le16;
using testing::Le32;
using testing::MakeBbsRecord;

// Offsets follow from 85 header bytes and seven field descriptors of 27 bytes: 85 + 189 = 274.
// Another field in the declaration would move this and kSlot1.
constexpr size_t kKeyDesc = 85 + 7 * 27;       // key descriptor of a fresh BBS file
// 274 + 19 descriptor bytes + 12 more bytes give 305, the offset of slot 1. The header test checks
// the same number against the offset stored at byte 21.
constexpr size_t kSlot1 = kKeyDesc + 19 + 12;  // its data offset

// ---------------------------------------------------------------------------
// Data file.

class DataFormatTest : public ::testing::Test {
 protected:
  // fs_ and clock_ are declared in the order in which they are built, so both exist when the body
  // lays down the empty file.
  DataFormatTest() : clock_(testing::TestTime()) { testing::MakeEmptyBbsFile(fs_); }

  // The file is held by pointer so that a test can close it with reset(), patch the bytes on disk
  // and open it again. Without the reopening, the test would work on a header read before the
  // patch. Tests also set clock_ after this call and expect the new time in the next stamp.
  std::unique_ptr<DataFile> OpenFile() {
    auto f = std::make_unique<DataFile>(BbsDeclaration(), "BBS.DAT", kTestOwner, fs_, clock_);
    EXPECT_EQ(f->Open(OpenMode::kReadWriteExclusive).code(), 0);
    return f;
  }
  std::vector<uint8_t> Image() { return *fs_.Read("BBS.DAT"); }
  // Slots count from 1 and take 90 bytes, a 5-byte prefix and 85 bytes of data, so slot 3 starts
  // at 305 + 2 * 90 = 485. Slot 0 would wrap in the unsigned subtraction and give an offset far
  // outside the file.
  static size_t SlotAt(uint32_t n) { return kSlot1 + static_cast<size_t>(n - 1) * 90; }
  // Overwrites the slot prefix of record n on disk.
  void PatchPrefix(uint32_t n, uint8_t status, uint32_t link) {
    // The prefix is the status byte followed by the link, lowest byte first: link 0x01020304 goes
    // to disk as 04 03 02 01.
    testing::PatchBytes(fs_, "BBS.DAT", SlotAt(n),
                        {status, static_cast<uint8_t>(link), static_cast<uint8_t>(link >> 8),
                         static_cast<uint8_t>(link >> 16), static_cast<uint8_t>(link >> 24)});
  }
  // Sets the attribute word of the file on disk (checksum kept right).
  void SetFileAttributes(uint16_t word) {
    // The word itself lies unscrambled on disk, but the checksum counts it and is partly
    // scrambled, so the change goes through the plain header. Turning 0x0066 into 0x0026, for
    // instance, lowers the sum by 0x40.
    std::vector<uint8_t> img = Image();
    std::vector<uint8_t> plain = testing::PlainHeader(img);
    plain[2] = static_cast<uint8_t>(word);
    plain[3] = static_cast<uint8_t>(word >> 8);
    testing::StorePlainHeader(&img, plain);
    fs_.Write("BBS.DAT", img);
  }

  MemoryFileSystem fs_;
  platform::FixedClock clock_;
};

// Each pair adds as a word with its first character in the low byte, so "ab" adds 0x6261. Trailing
// blanks are cut first, otherwise "ab   " would add 0x2020 as well. The sum is kept to 16 bits:
// "qwerty" passes through 0x11823, goes on as 0x1823 and ends at 0x9197.
TEST_F(DataFormatTest, ScrambleKeyStartsAt2E4DAndAddsWholePairs) {
  const struct {
    const char* owner;
    uint16_t key;
  } cases[] = {
      {"", 0x2E4D},
      {"a", 0x2E4D},  // a last unpaired character is not used
      {"ab", static_cast<uint16_t>(0x2E4D + 0x6261)},
      {"ab   ", static_cast<uint16_t>(0x2E4D + 0x6261)},
      {"ab c  ", static_cast<uint16_t>(0x2E4D + 0x6261 + 0x6320)},
      {"qwerty", static_cast<uint16_t>(0x2E4D + 0x7771 + 0x7265 + 0x7974)},
      {"qwertyu", static_cast<uint16_t>(0x2E4D + 0x7771 + 0x7265 + 0x7974)},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrambleKey(c.owner), c.key) << '"' << c.owner << '"';
}

TEST_F(DataFormatTest, ScramblingXorsWholeWordsOfAnyLengthAndLeavesAnOddLastByte) {
  // Lengths around the 8-byte steps, in place and copied, against the word
  // rule itself.
  const uint16_t key = 0xA15C;
  // Lengths 0 to 27 take in the empty buffer, odd and even sizes, and both sides of 8, 16 and 24,
  // where code working in 8-byte steps has to hand over to its tail.
  for (size_t n = 0; n <= 27; ++n) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> want = plain;
    // The low key byte 0x5C falls on even positions and 0xA1 on odd ones. With n = 3 only i = 0
    // qualifies, so byte 2 stays as it was.
    for (size_t i = 0; i + 1 < n; i += 2) {
      want[i] ^= 0x5C;
      want[i + 1] ^= 0xA1;
    }
    std::vector<uint8_t> in_place = plain;
    Scramble(in_place, key);
    EXPECT_EQ(in_place, want) << n;
    // The extra byte is a guard: a copy that rounds its length up to a whole word or step would
    // overwrite 0xEE.
    std::vector<uint8_t> copied(n + 1, 0xEE);
    ScrambleCopy(plain.data(), copied.data(), n, key);
    EXPECT_EQ(std::vector<uint8_t>(copied.begin(), copied.begin() + n), want) << n;
    EXPECT_EQ(copied[n], 0xEE) << n;  // nothing written past the end
  }
}

TEST_F(DataFormatTest, HeaderFieldsLieAtTheirOffsetsScrambledFrom4To83) {
  auto f = OpenFile();
  platform::DateTime t{2030, 1, 2, 3, 4, 5, 6};
  // The time is set after the open and before the first change, so the stamp found below must come
  // from these changes and not from the making of the file.
  clock_.Set(t);
  f->Add(MakeBbsRecord("1", "IL"));
  f->Add(MakeBbsRecord("2", "IL"));
  f->Add(MakeBbsRecord("3", "IL"));
  f->Delete(1);
  const std::vector<uint8_t> img = Image();
  const std::vector<uint8_t> plain = testing::PlainHeader(img);
  const uint16_t k = ScrambleKey(kTestOwner);
  // Bytes 0..3 plain, 4..83 XORed word by word, 84 plain.
  for (size_t i = 0; i < 85; ++i) {
    uint8_t x = 0;
    // The scrambled part starts at an even offset, so even bytes take the low half of the key and
    // odd bytes the high half.
    if (i >= 4 && i < 84) x = (i % 2 == 0) ? static_cast<uint8_t>(k) : static_cast<uint8_t>(k >> 8);
    EXPECT_EQ(img[i], plain[i] ^ x) << "byte " << i;
  }
  EXPECT_EQ(Le16(plain, 0), 0x3343);
  EXPECT_EQ(Le16(plain, 2), 0x0066);
  EXPECT_EQ(plain[4], 1);         // key count
  // A deleted slot stays in the file and in this count. Three adds and one delete leave 3 slots, 1
  // deleted, hence 2 live. Slot 1 is now the free chain's head and the first live record has moved
  // to 2.
  EXPECT_EQ(Le32(plain, 5), 3u);  // slot count
  EXPECT_EQ(Le32(plain, 9), 1u);  // deleted count
  EXPECT_EQ(Le16(plain, 13), 7);  // field count
  EXPECT_EQ(Le16(plain, 15), 0);  // spare counts
  EXPECT_EQ(Le16(plain, 17), 0);
  EXPECT_EQ(Le16(plain, 19), 90);  // record length
  EXPECT_EQ(Le32(plain, 21), kSlot1);
  EXPECT_EQ(Le32(plain, 25), 3u);  // last live
  EXPECT_EQ(Le32(plain, 29), 2u);  // first live
  EXPECT_EQ(Le32(plain, 33), 1u);  // free chain head
  EXPECT_EQ(std::string(plain.begin() + 37, plain.begin() + 49), "RECORD      ");
  EXPECT_EQ(std::string(plain.begin() + 49, plain.begin() + 61), std::string(12, ' '));
  EXPECT_EQ(std::string(plain.begin() + 61, plain.begin() + 64), "BBS");
  EXPECT_EQ(std::string(plain.begin() + 64, plain.begin() + 67), "   ");
  EXPECT_EQ(Le16(plain, 67), 0);
  EXPECT_EQ(Le16(plain, 69), 0);
  EXPECT_EQ(Le32(plain, 71), 0u);  // busy marker
  // The clock stands still through the test, so the date must match exactly, while the time may be
  // one hundredth ahead because successive header writes have to differ.
  EXPECT_EQ(Le32(plain, 79), StandardDate(t));
  // Four changes in one hundredth: T, T + 1, T, T + 1.
  EXPECT_EQ(Le32(plain, 75), StandardTime(t) + 1);
  uint16_t sum = 0;
  // The checksum adds bytes 0 to 82 in their plain form, modulo 65536. It sits at 83 and 84, one
  // byte inside the scrambled range and one outside, so it can only be read from the unscrambled
  // header.
  for (size_t i = 0; i < 83; ++i) sum = static_cast<uint16_t>(sum + plain[i]);
  EXPECT_EQ(Le16(plain, 83), sum);
}

TEST_F(DataFormatTest, StandardDateAndTimeOfTheStamp) {
  // Days are counted from 28 December 1800 as 0. 1 January 1801 is 4, and a year of 365 days later
  // is 369.
  EXPECT_EQ(StandardDate(1800, 12, 28), 0u);
  EXPECT_EQ(StandardDate(1801, 1, 1), 4u);
  EXPECT_EQ(StandardDate(1802, 1, 1), 369u);
  // Times are hundredths of a second plus one, so midnight is 1 and not 0. The last hundredth of a
  // day is 24 * 60 * 60 * 100 = 8640000.
  EXPECT_EQ(StandardTime({2000, 1, 1, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(StandardTime({2000, 1, 1, 0, 0, 1, 0}), 101u);
  EXPECT_EQ(StandardTime({2000, 1, 1, 23, 59, 59, 99}), 8640000u);
}

TEST_F(DataFormatTest, KeyDescriptorIsScrambledAsNineWordsWithByte18Plain) {
  const std::vector<uint8_t> img = Image();
  const uint16_t k = ScrambleKey(kTestOwner);
  std::vector<uint8_t> d(img.begin() + kKeyDesc, img.begin() + kKeyDesc + 19);
  EXPECT_EQ(d[18], 16);  // key length, stored plain
  // Scrambling is an XOR, so the same call undoes it. The subspan is a view, which means d itself
  // is changed. Byte 18 is left out because nine whole words end at byte 17.
  Scramble(std::span<uint8_t>(d).subspan(0, 18), k);
  EXPECT_EQ(d[0], 2);      // component count
  EXPECT_EQ(d[17], 0x30);  // duplicates, upper-cased
}

// Every header write carries the declared word, whatever the file held.
TEST_F(DataFormatTest, EveryHeaderWriteWritesTheDeclaredAttributeWord) {
  // The declared word is 0x0066. 0x0026 lacks bit 0x40 and 0x0067 has bit 0x01 in addition, so
  // both a missing and a surplus bit must be put right by add, delete and put.
  const struct {
    const char* name;
    uint16_t file_word;
    std::function<void(DataFile&)> change;
  } cases[] = {
      {"add over bit 0x40 clear", 0x0026, [](DataFile& f) { f.Add(MakeBbsRecord("1", "")); }},
      {"add over a stale locked bit", 0x0067, [](DataFile& f) { f.Add(MakeBbsRecord("1", "")); }},
      {"delete over a stale locked bit", 0x0067, [](DataFile& f) { f.Delete(1); }},
      {"put over bit 0x40 clear", 0x0026, [](DataFile& f) { f.Put(1, MakeBbsRecord("2", "")); }},
  };
  for (const auto& c : cases) {
    fs_.Remove("BBS.DAT");
    testing::MakeEmptyBbsFile(fs_);
    {
      // The inner block closes the file before its attribute word is patched. The record added
      // here gives the delete and put cases something to work on.
      auto f = OpenFile();
      f->Add(MakeBbsRecord("0", ""));
    }
    SetFileAttributes(c.file_word);
    auto f = OpenFile();
    // Opening alone must leave these words untouched. The check that follows makes sure that the
    // later correction is due to the change and not to the open.
    f->FinishOpen();
    ASSERT_EQ(Le16(Image(), 2), c.file_word) << c.name << ": rewritten without cause";
    c.change(*f);
    EXPECT_EQ(Le16(Image(), 2), 0x0066) << c.name;
  }
}

TEST_F(DataFormatTest, BitEightyRewriteAtOpenIsStamped) {
  // 0x00E6 is the declared 0x0066 with bit 0x80 set. Unlike the words in the previous test, this
  // one makes the open itself rewrite the header. It is the only write at this time, so the stamp
  // is the exact time without the extra hundredth.
  SetFileAttributes(0x00E6);
  platform::DateTime later{2025, 2, 3, 4, 5, 6, 7};
  clock_.Set(later);
  auto f = OpenFile();
  f->FinishOpen();
  const std::vector<uint8_t> plain = testing::PlainHeader(Image());
  EXPECT_EQ(Le16(plain, 2), 0x0066);
  EXPECT_EQ(Le32(plain, 75), StandardTime(later));
  EXPECT_EQ(Le32(plain, 79), StandardDate(later));
}

TEST_F(DataFormatTest, AddWritesStatusOneAndLinkZeroAlsoOnReuse) {
  auto f = OpenFile();
  for (int i = 1; i <= 3; ++i) f->Add(MakeBbsRecord(std::to_string(i), ""));
  f->Delete(3);
  f->Delete(1);  // chain 1 -> 3
  f.reset();
  PatchPrefix(1, 0x10 | 0x04 | 0x01, 3);  // a deleted slot that was rewritten once
  f = OpenFile();
  // Add takes the head of the free chain, slot 1, and moves the head on to the link read from its
  // prefix. That is why the patched prefix still had to carry 3: with another link the chain would
  // go astray.
  EXPECT_EQ(f->Add(MakeBbsRecord("9", "")), 1u);
  std::vector<uint8_t> img = Image();
  EXPECT_EQ(img[SlotAt(1)], 0x01);
  EXPECT_EQ(Le32(img, SlotAt(1) + 1), 0u);  // not the old link 3
  EXPECT_EQ(f->header().free_head, 3u);
  // An appended slot: also exactly 0x01 and link 0.
  f->Add(MakeBbsRecord("8", ""));  // reuses 3
  // Slots 1 and 3 are both in use again and the chain is empty, so this add has to extend the file
  // with slot 4.
  EXPECT_EQ(f->Add(MakeBbsRecord("7", "")), 4u);
  img = Image();
  EXPECT_EQ(img[SlotAt(4)], 0x01);
  EXPECT_EQ(Le32(img, SlotAt(4) + 1), 0u);
}

TEST_F(DataFormatTest, PutAddsRewrittenClearsHeldAndKeepsTheLink) {
  auto f = OpenFile();
  f->Add(MakeBbsRecord("1", ""));
  f.reset();
  PatchPrefix(1, 0x41, 0x01020304);  // held, with a link another writer left
  f = OpenFile();
  ASSERT_TRUE(f->Put(1, MakeBbsRecord("2", "")));
  const std::vector<uint8_t> img = Image();
  // 0x41 is live (0x01) with held (0x40). Put clears held and sets rewritten (0x04), which gives
  // 0x05, and leaves the four link bytes alone.
  EXPECT_EQ(img[SlotAt(1)], 0x05);
  EXPECT_EQ(Le32(img, SlotAt(1) + 1), 0x01020304u);
}

TEST_F(DataFormatTest, DeleteWritesOnlyThePrefixWithTheOldHeadAsLink) {
  auto f = OpenFile();
  for (int i = 1; i <= 3; ++i) f->Add(MakeBbsRecord(std::to_string(i), "IL", "CITY"));
  f->Put(2, MakeBbsRecord("2", "IL", "TOWN"));
  f->Delete(3);
  f.reset();
  PatchPrefix(2, 0x45, 0);  // rewritten and held
  f = OpenFile();
  const std::vector<uint8_t> before = Image();
  ASSERT_TRUE(f->Delete(2));
  const std::vector<uint8_t> after = Image();
  // 0x45 loses the held bit 0x40 and gains the deleted bit 0x10, giving 0x15. The rewritten bit
  // 0x04 survives the deletion. The link becomes 3 because slot 3 was deleted before and was the
  // head.
  EXPECT_EQ(after[SlotAt(2)], 0x15);
  EXPECT_EQ(Le32(after, SlotAt(2) + 1), 3u);
  // The data part and every other slot are as they were.
  for (size_t i = SlotAt(1); i < before.size(); ++i) {
    if (i >= SlotAt(2) && i < SlotAt(2) + 5) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  // Slot 3 was already deleted, so 2 had been the last live record. With 2 gone the search goes
  // down to 1, which is now both first and last.
  EXPECT_EQ(f->header().last_live, 1u);
  EXPECT_EQ(f->header().first_live, 1u);
  EXPECT_EQ(f->header().free_head, 2u);
  EXPECT_EQ(f->header().deleted_count, 2u);
  // Deleting the first live record steps up past deleted slots to none.
  ASSERT_TRUE(f->Delete(1));
  EXPECT_EQ(f->header().first_live, 0u);
  EXPECT_EQ(f->header().last_live, 0u);
}

TEST_F(DataFormatTest, FirstLiveStepsUpPastDeletedSlots) {
  auto f = OpenFile();
  for (int i = 1; i <= 5; ++i) f->Add(MakeBbsRecord(std::to_string(i), ""));
  f->Delete(2);
  f->Delete(3);
  // Deleting 2 and 3 does not touch the first live record. Deleting 1 does, and the search must
  // pass both deleted slots to reach 4.
  f->Delete(1);
  EXPECT_EQ(f->header().first_live, 4u);
  EXPECT_EQ(f->header().last_live, 5u);
}

TEST(ErrorTableTest, EveryCodeHasItsExactMessage) {
  const std::pair<int, const char*> table[] = {
      {0, ""},
      {2, "FILE NOT FOUND"},
      {3, "PATH NOT FOUND"},
      {4, "TOO MANY OPEN FILES"},
      {5, "ACCESS DENIED"},
      {8, "INSUFFICIENT MEMORY"},
      {27, "DATA FILE DOES NOT MATCH PROGRAM"},
      {32, "FILE IS ALREADY LOCKED"},
      {33, "RECORD NOT AVAILABLE"},
      {35, "RECORD NOT FOUND"},
      {36, "INVALID DATA FILE"},
      {38, "INVALID KEY FILE"},
      {40, "CREATES DUPLICATE KEY"},
      {42, "INVALID KEY DECLARATION"},
      {43, "RECORD IS ALREADY HELD"},
      {46, "KEY FILE MUST BE REBUILT"},
      {47, "INVALID RECORD DECLARATION"},
      {51, "FILE ALREADY OPEN"},
      {59, "LOGOUT ALREADY ACTIVE"},
      {63, "EXCLUSIVE ACCESS REQUIRED"},
      {67, "FILE OPENED READ-ONLY"},
      {1, "UNKNOWN ERROR"},
      {73, "UNKNOWN ERROR"},
      {255, "UNKNOWN ERROR"},
      {-1, "UNKNOWN ERROR"},
  };
  // Code 0 has an empty text, while codes without an entry, negative ones included, share one
  // fallback text.
  for (const auto& [code, text] : table) EXPECT_EQ(ErrorMessage(code), text) << code;
}

TEST(ErrorTableTest, SystemErrorsMapToTheProgramsCodes) {
  const std::pair<int, int> table[] = {
      {0, 0},     {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5},
      {EPERM, 5}, {EAGAIN, 5}, {EROFS, 5},   {ENOMEM, 8}, {EIO, 5},    {ENOSPC, 5},
  };
  // Several system errors fall together, such as EIO and ENOSPC on 5. The code alone cannot tell
  // them apart, which is why FatalError carries the errno as well.
  for (const auto& [err, code] : table) EXPECT_EQ(ErrorCodeFromErrno(err), code) << err;
}

TEST(ErrorTableTest, FatalErrorCarriesCodeContextFileAndDetail) {
  FatalError e(46, "UNABLE TO DELETE KEY", "BBS.K01", EIO);
  // The detail is added after construction and must still show up in what(), so that text cannot
  // be fixed once and for all in the constructor.
  e.WithDetail("node 7");
  EXPECT_EQ(e.code(), 46);
  EXPECT_EQ(e.message(), "KEY FILE MUST BE REBUILT");
  EXPECT_EQ(e.context(), "UNABLE TO DELETE KEY");
  EXPECT_EQ(e.file(), "BBS.K01");
  EXPECT_EQ(e.detail(), "node 7");
  EXPECT_EQ(e.os_error(), EIO);
  const std::string what = e.what();
  for (const char* part :
       {"46", "KEY FILE MUST BE REBUILT", "UNABLE TO DELETE KEY", "BBS.K01", "node 7"})
    EXPECT_NE(what.find(part), std::string::npos) << part;
}

// ---------------------------------------------------------------------------
// Key encodings.

TEST(KeyEncodingTest, ComponentsAreEncodedFromTheRecordInOrderPreservingBytes) {
  FileDecl d;
  // The six fields lie end to end in 20 bytes, at offsets 0, 2, 3, 5, 9 and 17. All of them make
  // up the one key, and each keeps its width in it.
  d.record_size = 2 + 1 + 2 + 4 + 8 + 3;
  d.fields = {{"T", FieldType::kText, 0, 2},  {"B", FieldType::kByte, 2, 1},
              {"S", FieldType::kShort, 3, 2}, {"L", FieldType::kLong, 5, 4},
              {"R", FieldType::kReal, 9, 8},  {"D", FieldType::kDecimal, 17, 3}};
  d.keys = {{"K", {0, 1, 2, 3, 4, 5}, kKeyUpperCase}};
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // little-endian numbers, as stored
    std::vector<uint8_t> key;
  };
  auto rec = [](const std::vector<uint8_t>& text_byte, const std::vector<uint8_t>& s,
                const std::vector<uint8_t>& l, double r, const std::vector<uint8_t>& dec) {
    std::vector<uint8_t> out = text_byte;
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), l.begin(), l.end());
    uint8_t rb[8];
    std::memcpy(rb, &r, 8);
    out.insert(out.end(), rb, rb + 8);
    out.insert(out.end(), dec.begin(), dec.end());
    return out;
  };
  // Encoded keys must sort right when compared byte by byte. Integers are turned high byte first
  // with the sign bit flipped: short 1 becomes 80 01 and -1 becomes 7F FF. Reals and decimals flip
  // only the sign bit when positive and all bits when negative: 1.0 gives BF F0 and -1.0 gives 40
  // 0F, while decimal 81 23 4D gives 7E DC B2. Text is only upper-cased, so '{' and 0x84 stay.
  const Case cases[] = {
      {"positive",
       rec({'a', 'Z', 7}, {0x01, 0x00}, {0x04, 0x03, 0x02, 0x01}, 1.0, {0x01, 0x23, 0x4C}),
       {'A',  'Z', 7, 0x80, 0x01, 0x81, 0x02, 0x03, 0x04, 0xBF,
        0xF0, 0,   0, 0,    0,    0,    0,    0x81, 0x23, 0x4C}},
      {"negative",
       rec({'{', 0x84, 0xFF}, {0xFF, 0xFF}, {0xFE, 0xFF, 0xFF, 0xFF}, -1.0, {0x81, 0x23, 0x4D}),
       {'{',  0x84, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFE, 0x40,
        0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E, 0xDC, 0xB2}},
      {"zero",
       rec({' ', ' ', 0}, {0, 0}, {0, 0, 0, 0}, 0.0, {0, 0, 0}),
       {' ', ' ', 0, 0x80, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> key = EncodeKey(d, 0, c.record);
    EXPECT_EQ(key, c.key) << c.name;
  }
  // These two checks pick cases by position: index 2 must stay the record of blanks and zeros, and
  // index 0 one with values.
  EXPECT_TRUE(IsBlankKey(d, 0, EncodeKey(d, 0, cases[2].record)));
  EXPECT_FALSE(IsBlankKey(d, 0, EncodeKey(d, 0, cases[0].record)));
}

TEST(KeyEncodingTest, EachComponentTypeHasItsOwnBlankTest) {
  struct Case {
    const char* name;
    FieldType type;              // of the one field, at offset 0, as wide as value
    std::vector<uint8_t> value;  // the field's bytes in the record
    bool blank;
  };
  // The test works on the encoded key, so a blank number is the encoding of zero and not a run of
  // zero bytes. Long 00 00 00 80, the minimum, encodes to four zero bytes and is not blank.
  // Decimal 80 00 counts as negative and encodes to 7F FF, so it differs from zero's 80 00. For
  // text, only spaces are blank.
  const Case cases[] = {
      {"text blanks", FieldType::kText, {' ', ' ', ' '}, true},
      {"text zero bytes", FieldType::kText, {0, 0, 0}, false},
      {"byte zero", FieldType::kByte, {0}, true},
      {"byte blank char", FieldType::kByte, {' '}, false},
      {"short zero", FieldType::kShort, {0, 0}, true},
      {"short minus one", FieldType::kShort, {0xFF, 0xFF}, false},
      {"long zero", FieldType::kLong, {0, 0, 0, 0}, true},
      {"long min", FieldType::kLong, {0, 0, 0, 0x80}, false},
      {"real zero", FieldType::kReal, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"decimal zero", FieldType::kDecimal, {0, 0}, true},
      {"decimal 0x80 0x00 stored", FieldType::kDecimal, {0x80, 0}, false},
      {"decimal one", FieldType::kDecimal, {0, 1}, false},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<uint16_t>(c.value.size());
    FileDecl d;
    d.record_size = width;
    d.fields = {{"F", c.type, 0, width}};
    d.keys = {{"K", {0}, 0}};
    EXPECT_EQ(IsBlankKey(d, 0, EncodeKey(d, 0, c.value)), c.blank) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Key file: trees laid out by hand, so that shapes an insertion order alone
// does not reach can be tested node by node.

constexpr char kKeyPath[] = "BBS.K01";

// Thirteen digits with leading zeros make byte order equal to number order, and "IL " fills the
// key to 16 bytes. KeyOf(5) is "0000000000005IL ".
std::vector<uint8_t> KeyOf(int v) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%013dIL ", v);
  return std::vector<uint8_t>(buf, buf + 16);
}
int KeyNumberAt(const uint8_t* key) {
  // One byte more than the 13 digits, zeroed, so that atoi finds an end. The state part of the key
  // is ignored.
  char buf[14] = {};
  std::memcpy(buf, key, 13);
  return std::atoi(buf);
}

// One node as a test describes it. A link of 0 means none. In a leaf the entry's number is a
// record number; in an upper node it is the child's node number, and the key is the highest key
// below that child.
struct HandNode {
  uint32_t id;
  uint32_t next, prev, parent;
  std::vector<std::pair<uint32_t, int>> entries;  // (number, key)
};

void WriteTree(MemoryFileSystem& fs, KeyHeaderInfo h, const std::vector<HandNode>& nodes) {
  // Block 0 is the header, so node n starts at n * 512 and the buffer needs one block more than
  // there are nodes. Ids must lie in 1..node_count, or the writes below leave the buffer. Nodes
  // not listed stay zero.
  std::vector<uint8_t> b((h.node_count + 1) * kKeyBlockSize, 0);
  // Zero in these three header fields stands for the usual value, so a caller can set an unusual
  // value but not 0.
  h.flags = h.flags ? h.flags : 0x30;
  h.capacity = h.capacity ? h.capacity : 24;
  h.component_count = h.component_count ? h.component_count : 2;
  h.entry_size = 20;
  EncodeKeyHeader(h, b.data());
  for (const HandNode& n : nodes) {
    uint8_t* p = &b[n.id * kKeyBlockSize];
    // A node is a count byte, three 4-byte links and then entries of 20 bytes, a 4-byte number and
    // a 16-byte key. Entry i starts at 13 + 20 * i. The full 24 entries end at 493 and fit the
    // 512-byte block.
    p[0] = static_cast<uint8_t>(n.entries.size());
    StoreU32(p + 1, n.next);
    StoreU32(p + 5, n.prev);
    StoreU32(p + 9, n.parent);
    for (size_t i = 0; i < n.entries.size(); ++i) {
      StoreU32(p + 13 + i * 20, n.entries[i].first);
      const std::vector<uint8_t> k = KeyOf(n.entries[i].second);
      std::memcpy(p + 17 + i * 20, k.data(), 16);
    }
  }
  fs.Write(kKeyPath, b);
}

// Leaf entries (record number = key) for keys from..to step.
std::vector<std::pair<uint32_t, int>> Entries(int from, int to, int step = 1) {
  std::vector<std::pair<uint32_t, int>> out;
  // The upper bound is included: 10 to 100 by 10 gives 10 entries and 300 to 530 by 10 gives 24, a
  // full leaf. The step must be positive for the loop to end.
  for (int v = from; v <= to; v += step) out.emplace_back(static_cast<uint32_t>(v), v);
  return out;
}

struct Seen {
  int count = 0;
  uint32_t next = 0, prev = 0, parent = 0;
  std::vector<uint32_t> numbers;
  std::vector<int> keys;
  bool zero = true;       // the whole block is zero
  bool tail_zero = true;  // zeros after the last entry
};

class KeyFormatTest : public ::testing::Test {
 protected:
  // kf_ is built before its file exists, so a test has to write a tree first. A failed ASSERT
  // leaves only this helper, and the test body would run on.
  void Open() { ASSERT_EQ(kf_.Open(OpenMode::kReadWriteExclusive).code(), 0); }
  // Reads the node from the file and not through kf_, so the tests see what was really written
  // rather than what the open key file holds in memory.
  Seen Node(uint32_t n) {
    const std::vector<uint8_t> b = *fs_.Read(kKeyPath);
    Seen s;
    if (b.size() < (n + 1) * kKeyBlockSize) {
      ADD_FAILURE() << "node " << n << " lies past the end of the file";
      return s;
    }
    const uint8_t* p = &b[n * kKeyBlockSize];
    s.count = p[0];
    s.next = LoadU32(p + 1);
    s.prev = LoadU32(p + 5);
    s.parent = LoadU32(p + 9);
    // The count byte can be wrong after a faulty write. Stopping at 24 keeps the reads inside the
    // block, while s.count still shows the wrong number to the test.
    for (int i = 0; i < s.count && i < 24; ++i) {
      const uint8_t* e = p + 13 + static_cast<size_t>(i) * 20;
      s.numbers.push_back(LoadU32(e));
      s.keys.push_back(KeyNumberAt(e + 4));
    }
    for (size_t i = 0; i < kKeyBlockSize; ++i) s.zero = s.zero && p[i] == 0;
    for (size_t i = 13 + size_t(s.count) * 20; i < kKeyBlockSize; ++i)
      s.tail_zero = s.tail_zero && p[i] == 0;
    return s;
  }
  KeyHeaderInfo Disk() { return DecodeKeyHeader(fs_.Read(kKeyPath)->data()); }
  void ExpectSound() {
    CheckReport r = CheckKeyFile(kf_);
    EXPECT_TRUE(r.ok()) << r.Text();
    // Freed nodes stay in the file as zero blocks and node_count still includes them, so the size
    // matches the header even after a tree has shrunk.
    EXPECT_EQ(fs_.Read(kKeyPath)->size(), (kf_.header().node_count + 1) * kKeyBlockSize);
  }

  MemoryFileSystem fs_;
  KeyFile kf_{BbsDeclaration(), 0, kKeyPath, fs_};
};

// Root 1 over upper nodes 2 and 3, each over one leaf (4 and 5). Leaf 5 is
// full; its previous neighbour 4 has room but hangs under node 2.
void WriteTwoParentTree(MemoryFileSystem& fs) {
  // Record numbers equal keys throughout, so the header's first and last entry records are 10 and
  // 530. The depth of 3 counts the leaf level.
  KeyHeaderInfo h;
  h.root = 1;
  h.entry_count = 10 + 24;
  h.node_count = 5;
  h.last_leaf = 5;
  h.first_entry_record = 10;
  h.last_entry_record = 300 + 23 * 10;
  h.depth = 3;
  WriteTree(fs, h,
            {{1, 0, 0, 0, {{2, 100}, {3, 530}}},
             {2, 3, 0, 1, {{4, 100}}},
             {3, 0, 2, 1, {{5, 530}}},
             {4, 5, 0, 2, Entries(10, 100, 10)},
             {5, 0, 4, 3, Entries(300, 530, 10)}});
}

TEST_F(KeyFormatTest, AFullLeafGivesToItsOwnPreviousNeighbourUnderAnotherParent) {
  const struct {
    int key;
    std::vector<int> neighbour_tail;  // last keys of leaf 4
    int leaf_front;                   // first key of leaf 5
  } cases[] = {
      {200, {100, 200}, 300},  // position 0: the new entry goes over alone
      {305, {100, 300}, 305},  // position 1: leaf 5's first entry goes over
  };
  for (const auto& c : cases) {
    // kf_ is shared by both cases, so each one lays down a fresh tree and closes the file at its
    // end. Otherwise the second tree would be written under an open key file.
    WriteTwoParentTree(fs_);
    Open();
    kf_.Insert(KeyOf(c.key), c.key);
    const Seen n4 = Node(4), n5 = Node(5);
    EXPECT_EQ(n4.count, 11) << c.key;
    EXPECT_EQ(std::vector<int>(n4.keys.end() - 2, n4.keys.end()), c.neighbour_tail) << c.key;
    // Leaf 5 stays full both ways. Key 200 never enters it; key 305 replaces the 300 that goes
    // over. Leaf 4 grows from 10 to 11 entries, and no node is added.
    EXPECT_EQ(n5.count, 24) << c.key;
    EXPECT_EQ(n5.keys.front(), c.leaf_front) << c.key;
    EXPECT_EQ(n5.keys.back(), 530) << c.key;
    // The key fix-up climbs the neighbour's own parents.
    EXPECT_EQ(Node(2).keys, std::vector<int>{c.neighbour_tail.back()}) << c.key;
    EXPECT_EQ(Node(1).keys, (std::vector<int>{c.neighbour_tail.back(), 530})) << c.key;
    EXPECT_EQ(Node(3).keys, std::vector<int>{530}) << c.key;
    EXPECT_EQ(Disk().node_count, 5u) << c.key;
    EXPECT_EQ(Disk().first_entry_record, 10u) << c.key;
    ExpectSound();
    kf_.Close();
  }
}

// Root 1 full over 24 full leaves 2..25 holding even keys.
void WriteFullTwoLevelTree(MemoryFileSystem& fs) {
  KeyHeaderInfo h;
  h.root = 1;
  h.entry_count = 24 * 24;
  h.node_count = 25;
  h.last_leaf = 25;
  h.first_entry_record = 1000;
  h.depth = 2;
  std::vector<HandNode> nodes;
  HandNode root{1, 0, 0, 0, {}};
  for (int j = 0; j < 24; ++j) {
    const uint32_t id = 2 + j;
    // Each leaf covers 24 even keys in its own hundred, leaf 2 having 1000..1046 and leaf 25
    // having 3300..3346. The unused odd keys let a test insert at a chosen position in a chosen
    // leaf.
    const int first = 1000 + j * 100;
    nodes.push_back(
        {id, j < 23 ? id + 1 : 0, j > 0 ? id - 1 : 0, 1, Entries(first, first + 46, 2)});
    root.entries.emplace_back(id, first + 46);
  }
  h.last_entry_record = 1000 + 23 * 100 + 46;
  // The root comes last because its entries are collected in the loop. WriteTree places nodes by
  // id, so their order in the list does not matter.
  nodes.push_back(root);
  WriteTree(fs, h, nodes);
}

TEST_F(KeyFormatTest, AFullRootSplitsGivingOneEntryToANewNodeAndANewRootIsMadeLast) {
  WriteFullTwoLevelTree(fs_);
  Open();
  // Into leaf 10 (keys 1800..1846) at position 3: leaf 9 is full, so leaf
  // 10 splits; its new node's entry does not fit into the full root.
  kf_.Insert(KeyOf(1805), 1805);
  const KeyHeaderInfo h = Disk();
  // One insertion makes three nodes in turn: 26 from the leaf split, 27 from the root's split and
  // 28 as the new root.
  EXPECT_EQ(h.node_count, 28u);
  EXPECT_EQ(h.root, 28u);  // made last
  EXPECT_EQ(h.depth, 3);
  EXPECT_EQ(h.last_leaf, 25u);
  EXPECT_EQ(h.entry_count, 24u * 24 + 1);
  const Seen leaf = Node(10), fresh = Node(26), upper = Node(27), old_root = Node(1),
             root = Node(28);
  // The new node takes the lower half and goes in front of the old one: 1800..1822 is 12 keys,
  // with 1805 it is 13. Leaf 10 keeps 1824..1846. Being in front, node 26 leaves last_leaf at 25.
  EXPECT_EQ(fresh.count, 13);
  EXPECT_EQ(fresh.keys.front(), 1800);
  EXPECT_EQ(fresh.keys[3], 1805);
  EXPECT_EQ(fresh.prev, 9u);
  EXPECT_EQ(fresh.next, 10u);
  EXPECT_EQ(fresh.parent, 1u);
  EXPECT_EQ(leaf.count, 12);
  EXPECT_EQ(leaf.prev, 26u);
  EXPECT_TRUE(leaf.tail_zero);
  EXPECT_EQ(Node(9).next, 26u);
  // The new upper node holds only the root's first entry; the old root
  // keeps the rest with the new leaf's entry and stays full.
  EXPECT_EQ(upper.numbers, std::vector<uint32_t>{2});
  EXPECT_EQ(upper.keys, std::vector<int>{1046});
  EXPECT_EQ(upper.next, 1u);
  EXPECT_EQ(upper.prev, 0u);
  EXPECT_EQ(upper.parent, 28u);
  // A child that moves to another upper node needs its parent link changed on disk too, otherwise
  // later key fix-ups would climb into the old root.
  EXPECT_EQ(Node(2).parent, 27u);
  EXPECT_EQ(old_root.count, 24);
  // The old root gave away the entry for leaf 2, so leaf 3 moves to index 0 and leaf 9 to index 6.
  // Node 26, whose highest key is 1822, goes in at index 7, just before leaf 10.
  EXPECT_EQ(old_root.numbers[0], 3u);
  EXPECT_EQ(old_root.numbers[7], 26u);
  EXPECT_EQ(old_root.keys[7], 1822);
  EXPECT_EQ(old_root.numbers[8], 10u);
  EXPECT_EQ(old_root.prev, 27u);
  EXPECT_EQ(old_root.parent, 28u);
  EXPECT_EQ(root.numbers, (std::vector<uint32_t>{27, 1}));
  EXPECT_EQ(root.keys, (std::vector<int>{1046, 3346}));
  EXPECT_EQ(root.next | root.prev | root.parent, 0u);
  ExpectSound();
}

TEST_F(KeyFormatTest, AnUpperSplitAtPositionZeroGivesTheNewEntryToTheNewNode) {
  WriteFullTwoLevelTree(fs_);
  Open();
  // Into leaf 2 (the leftmost, full, no previous neighbour) at position 1:
  // the new leaf's entry belongs at position 0 of the full root.
  kf_.Insert(KeyOf(1001), 1001);
  const Seen upper = Node(27), old_root = Node(1);
  // Node 26 holds 1000, 1001 and on to 1022, so its entry sorts before all the others. It becomes
  // the only entry of node 27, and the old root keeps its 24 entries unchanged, leaf 2 still
  // first.
  EXPECT_EQ(upper.numbers, std::vector<uint32_t>{26});
  EXPECT_EQ(upper.keys, std::vector<int>{1022});
  EXPECT_EQ(Node(26).parent, 27u);
  EXPECT_EQ(old_root.count, 24);
  EXPECT_EQ(old_root.numbers.front(), 2u);
  EXPECT_EQ(Node(28).numbers, (std::vector<uint32_t>{27, 1}));
  EXPECT_EQ(Disk().first_entry_record, 1000u);
  ExpectSound();
}

TEST_F(KeyFormatTest, RemovingTheLastEntryRecordMovesItBackAcrossLeavesAndCollapsesRepeatedly) {
  // Root 1 over upper nodes 2 and 3; node 2 over leaf 4, node 3 over leaf 5.
  KeyHeaderInfo h;
  h.root = 1;
  h.entry_count = 4;
  h.node_count = 5;
  h.last_leaf = 5;
  h.first_entry_record = 10;
  h.last_entry_record = 50;
  h.depth = 3;
  WriteTree(fs_, h,
            {{1, 0, 0, 0, {{2, 30}, {3, 50}}},
             {2, 3, 0, 1, {{4, 30}}},
             {3, 0, 2, 1, {{5, 50}}},
             {4, 5, 0, 2, Entries(10, 30, 10)},
             {5, 0, 4, 3, {{50, 50}}}});
  Open();
  // Leaf 5 held only this entry, so it goes, and node 3 above it is left empty and goes too. Root
  // 1 then has the single child 2, which itself has the single child 4, so the root moves down two
  // levels to the leaf.
  kf_.Remove(KeyOf(50), 50);
  KeyHeaderInfo d = Disk();
  EXPECT_EQ(d.last_entry_record, 30u);  // from the previous leaf
  EXPECT_EQ(d.first_entry_record, 10u);
  EXPECT_EQ(d.root, 4u);  // node 2 had one entry: the collapse went on
  EXPECT_EQ(d.depth, 1);
  EXPECT_EQ(d.node_count, 5u);
  EXPECT_EQ(d.last_leaf, 4u);
  EXPECT_EQ(d.entry_count, 3u);
  for (uint32_t n : {1u, 2u, 3u, 5u}) EXPECT_TRUE(Node(n).zero) << "node " << n;
  const Seen root = Node(4);
  EXPECT_EQ(root.keys, (std::vector<int>{10, 20, 30}));
  // Leaf 4 had 5 as its next node and 2 as its parent. As the new root it must not keep links to
  // blocks that are now zero.
  EXPECT_EQ(root.next | root.prev | root.parent, 0u);
  ExpectSound();
  // The first entry record moves forward the same way.
  kf_.Remove(KeyOf(10), 10);
  EXPECT_EQ(Disk().first_entry_record, 20u);
  EXPECT_EQ(Disk().last_entry_record, 30u);
}

TEST_F(KeyFormatTest, HeaderUpdatesKeepTheValuesReadAndRewriteOnly35Bytes) {
  KeyHeaderInfo h;
  h.root = 1;
  h.node_count = 1;
  h.last_leaf = 1;
  h.depth = 1;
  h.flags = 0x30 | 0x80;  // a bit nobody interprets
  h.capacity = 23;        // as another writer left it
  h.component_count = 9;
  WriteTree(fs_, h, {{1, 0, 0, 0, {}}});
  std::vector<uint8_t> b = *fs_.Read(kKeyPath);
  // Bytes 24 to 27 are written as zero by a header update, whatever was read. The 0xA5 fill behind
  // the header shows up a write longer than 35 bytes.
  b[24] = 0x11;
  for (size_t i = kKeyHeaderSize; i < kKeyBlockSize; ++i) b[i] = 0xA5;
  fs_.Write(kKeyPath, b);
  Open();
  // Filling, emptying and filling again makes header updates on both a used and an empty tree, and
  // the values read at the open must come through all of them.
  kf_.Insert(KeyOf(5), 5);
  kf_.Remove(KeyOf(5), 5);
  kf_.Insert(KeyOf(6), 6);
  b = *fs_.Read(kKeyPath);
  EXPECT_EQ(Le32(b, 24), 0u);
  EXPECT_EQ(b[28], 0xB0);
  EXPECT_EQ(b[29], 23);
  EXPECT_EQ(b[30], 9);
  EXPECT_EQ(Le16(b, 31), 20);
  EXPECT_EQ(Le16(b, 33), 1);
  for (size_t i = kKeyHeaderSize; i < kKeyBlockSize; ++i) ASSERT_EQ(b[i], 0xA5) << "byte " << i;
}

TEST_F(KeyFormatTest, OpenChecksTheHeaderThenTheFlagsThenTheRoot) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    int code;
    bool fatal;
  };
  // Where a case has two kinds of damage, the expected code shows which check comes first. Header
  // damage of size or layout is returned as an error, whereas bad flags and an unreadable root are
  // thrown.
  const Case cases[] = {
      {"34 bytes", [](std::vector<uint8_t>* b) { b->resize(34); }, kInvalidKeyFile, false},
      {"entry size before flags",
       [](std::vector<uint8_t>* b) {
         (*b)[31] = 24;
         (*b)[28] = 0x70;
       },
       kDataFileMismatch, false},
      {"flags", [](std::vector<uint8_t>* b) { (*b)[28] = 0x20; }, kInvalidKeyDeclaration, true},
      {"flags before the root",
       [](std::vector<uint8_t>* b) {
         (*b)[28] = 0x70;
         // 700 bytes hold all of block 0 but only 188 of the root's 512. The bad flags must be
         // reported first, and the last case has the same cut with good flags.
         b->resize(700);
       },
       kInvalidKeyDeclaration, true},
      {"root cut short", [](std::vector<uint8_t>* b) { b->resize(700); }, kInvalidKeyFile, true},
  };
  for (const Case& c : cases) {
    KeyHeaderInfo h;
    h.root = 1;
    h.node_count = 1;
    h.last_leaf = 1;
    h.depth = 1;
    WriteTree(fs_, h, {{1, 0, 0, 0, {}}});
    std::vector<uint8_t> b = *fs_.Read(kKeyPath);
    c.damage(&b);
    fs_.Write(kKeyPath, b);
    KeyFile kf(BbsDeclaration(), 0, kKeyPath, fs_);
    // Errors come back in two ways, as a returned code or as an exception, so both are brought to
    // one code and a flag. The file must count as closed after either.
    int code = 0;
    bool fatal = false;
    try {
      code = kf.Open(OpenMode::kReadWriteExclusive).code();
    } catch (const FatalError& e) {
      code = e.code();
      fatal = true;
    }
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(fatal, c.fatal) << c.name;
    EXPECT_FALSE(kf.is_open()) << c.name;
  }
}

// BUILD writes every node exactly once and block 0 last, the whole block
// with zeros after the 35 header bytes.
TEST(BuildWriteOrderTest, EachNodeOnceThenBlockZeroLast) {
  MemoryFileSystem fs;
  platform::FixedClock clock(testing::TestTime());
  testing::MakeEmptyBbsFile(fs);
  DataFile data(BbsDeclaration(), "BBS.DAT", kTestOwner, fs, clock);
  ASSERT_EQ(data.Open(OpenMode::kReadWriteExclusive).code(), 0);
  // Phones go in from 600 down to 1, so record n holds phone 601 - n and key order is the reverse
  // of record order. An index built without sorting would not pass.
  for (int v = 600; v >= 1; --v) {
    char phone[16];
    (void)std::snprintf(phone, sizeof phone, "%013d", v);
    data.AppendManyBuffered(MakeBbsRecord(phone, "IL"));
  }
  data.FinishAppend();
  std::vector<std::pair<uint64_t, size_t>> writes;
  fs.set_fault_hook([&](const platform::FaultEvent& e) {
    // The new key file is written under a temporary name, then renamed.
    if (e.op == platform::FaultEvent::Op::kWrite && e.path == std::string(kKeyPath) + ".new")
      writes.emplace_back(e.offset, e.size);
    // Returning 0 lets the write go through; the hook is here only to listen.
    return 0;
  });
  DuplicatesReport report(fs);
  const RebuildResult r = RebuildKey(data, 0, kKeyPath, fs, &report);
  fs.set_fault_hook(nullptr);
  // 600 entries at 24 to a leaf fill 25 leaves. These need 2 upper nodes, as one holds 24, and a
  // root above them: 25 + 2 + 1 = 28 nodes and a depth of 3.
  ASSERT_EQ(r.node_count, 28u);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (std::pair<uint64_t, size_t>{0, kKeyBlockSize}));
  std::vector<int> times(29, 0);
  // The last write is left out, since it was just checked to be block 0.
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    const auto [offset, size] = writes[i];
    ASSERT_EQ(offset % kKeyBlockSize, 0u);
    ASSERT_EQ(size % kKeyBlockSize, 0u);
    // One write may carry several nodes: offset 512 with size 1024 counts for nodes 1 and 2. The
    // bounds inside the loop prove that block 0 was not written early, and they keep the index
    // within times.
    for (uint64_t n = offset / kKeyBlockSize; n < (offset + size) / kKeyBlockSize; ++n) {
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, 28u);
      ++times[n];
    }
  }
  for (uint32_t n = 1; n <= 28; ++n) EXPECT_EQ(times[n], 1) << "node " << n;
  const std::vector<uint8_t> b = *fs.Read(kKeyPath);
  ASSERT_EQ(b.size(), 29 * kKeyBlockSize);
  for (size_t i = kKeyHeaderSize; i < kKeyBlockSize; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
  const KeyHeaderInfo h = DecodeKeyHeader(b.data());
  EXPECT_EQ(h.first_entry_record, 600u);  // phone 1 was appended last
  EXPECT_EQ(h.last_entry_record, 1u);
  EXPECT_EQ(h.last_leaf, 28u);
  EXPECT_EQ(h.depth, 3);
  // The work files of the build must be gone once it has succeeded.
  EXPECT_FALSE(fs.Exists("BBS.KTP"));
  EXPECT_FALSE(fs.Exists("BBS.BLD"));
}

}  // namespace
}  // namespace kostep::storage
