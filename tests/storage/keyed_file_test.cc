// Tests of the file operations: OPEN and BUILD outcomes, the cursor in key
// and record order, ADD/PUT/DELETE with their key entries, GET.
#include "storage/keyed_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include "platform/memory_file_system.h"
#include "storage/data_file.h"
#include "storage/key_file.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::MemoryFileSystem;
using testing::FieldText;
using testing::kTestOwner;
using testing::MakeBbsRecord;

// Replaces the whole record buffer, so nothing from an earlier read or fill stays in it. The city
// is built from the phone, which makes records with different phones differ outside the key as
// well. Filling the buffer does not move the cursor or change which record is current.
void Fill(KeyedFile& f, const std::string& phone, const std::string& state = "") {
  const std::vector<uint8_t> r = MakeBbsRecord(phone, state, "city of " + phone);
  std::copy(r.begin(), r.end(), f.record().begin());
}

// Fixture over an in-memory file system that starts with an empty data file and no key file. A
// first Open therefore reports that the key file must be rebuilt, and most tests go through
// OpenBuilt to get a usable pair. Objects made on fs_ see the same files, which lets a test close
// one KeyedFile and look at its work through another.
class KeyedFileTest : public ::testing::Test {
 protected:
  KeyedFileTest() : clock_(testing::TestTime()) { testing::MakeEmptyBbsFile(fs_); }

  // Opens the file, building the missing key file first.
  std::unique_ptr<KeyedFile> OpenBuilt() {
    auto f = std::make_unique<KeyedFile>(BbsDeclaration(), "", kTestOwner, fs_, clock_);
    f->Open();
    // Build runs just for the rebuild code. Another outcome, such as the read-only code, reaches
    // the expectation below as a failure, though the object is still returned.
    if (f->error_code() == kKeyFileMustBeRebuilt) f->Build();
    EXPECT_EQ(f->error_code(), 0);
    EXPECT_TRUE(f->is_open());
    return f;
  }
  // Adds records in list order, so in a file without deleted slots the first phone becomes record
  // 1, the second record 2 and so on; the tests rely on these numbers. A failed assertion leaves
  // this helper but not the calling test, unless the call is wrapped in ASSERT_NO_FATAL_FAILURE.
  void AddAll(KeyedFile& f, const std::vector<std::string>& phones) {
    for (const std::string& p : phones) {
      Fill(f, p);
      f.Add();
      ASSERT_EQ(f.error_code(), 0) << p;
    }
  }
  std::string Phone(const KeyedFile& f) { return FieldText(f.record(), 0); }

  MemoryFileSystem fs_;
  platform::FixedClock clock_;
};

// f stays in scope to the end, so the exclusive open below can succeed only if the failed Open
// itself let go of the data file, not the destructor.
TEST_F(KeyedFileTest, MissingKeyFileReportsRebuildAndClosesEverything) {
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  f.Open();
  EXPECT_EQ(f.error_code(), kKeyFileMustBeRebuilt);
  EXPECT_EQ(f.error(), "KEY FILE MUST BE REBUILT");
  EXPECT_FALSE(f.is_open());
  // The data file was released: an exclusive open succeeds.
  DataFile d(BbsDeclaration(), "BBS.DAT", kTestOwner, fs_, clock_);
  EXPECT_EQ(d.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
}

// The kind of a failure names the part at fault, which the program's hint
// and bbsfile's exit code go by: each case damages a pair of three records
// (record 2 deleted) and opens it, then adds a record.
TEST_F(KeyedFileTest, AFailuresKindNamesThePartAtFault) {
  struct Case {
    const char* name;
    std::function<void(MemoryFileSystem&)> damage;
    int code;
    ErrorKind kind;
  };
  // Finds where a slot starts from the file's own header: the 32-bit data offset at byte 21 plus
  // the 16-bit slot length at byte 19 for each slot before it. Record numbers start at 1, so
  // record 1 lies at the data offset and record 2 one slot length further.
  const auto slot_offset = [](MemoryFileSystem& fs, uint32_t recno) {
    const std::vector<uint8_t> plain = testing::PlainHeader(*fs.Read("BBS.DAT"));
    return testing::Le32(plain, 21) + size_t{recno - 1} * testing::Le16(plain, 19);
  };
  const Case cases[] = {
      {"no data file", [](MemoryFileSystem& fs) { fs.Remove("BBS.DAT"); }, kFileNotFound,
       ErrorKind::kSystem},
      {"no key file", [](MemoryFileSystem& fs) { fs.Remove("BBS.K01"); }, kKeyFileMustBeRebuilt,
       ErrorKind::kKeyNode},
      {"data file signature",
       [](MemoryFileSystem& fs) {
         testing::PatchBytes(fs, "BBS.DAT", 0, {0, 0});
       },
       kInvalidDataFile, ErrorKind::kDataHeader},
      {"key descriptor cut short",
       [](MemoryFileSystem& fs) { testing::TruncateFile(fs, "BBS.DAT", 85 + 7 * 27 + 5); },
       kInvalidKeyFile, ErrorKind::kDataHeader},
      {"key file depth 0",
       [](MemoryFileSystem& fs) {
         // Bytes 33 and 34 hold the depth, low byte first. Even an empty tree has one level, so 0
         // cannot be right.
         testing::PatchBytes(fs, "BBS.K01", 33, {0, 0});
       },
       kInvalidKeyFile, ErrorKind::kKeyNode},
      {"free chain link out of range",
       [&](MemoryFileSystem& fs) {
         // The link follows the slot's status byte, hence the + 1. The bytes E7 03 00 00 read low
         // byte first give 999, far beyond the three slots of the file.
         testing::PatchBytes(fs, "BBS.DAT", slot_offset(fs, 2) + 1, {0xE7, 0x03, 0, 0});
       },
       kInvalidDataFile, ErrorKind::kSlot},
  };
  // A fresh file system per case keeps one kind of damage from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    testing::MakeEmptyBbsFile(fs);
    {
      KeyedFile f(BbsDeclaration(), "", kTestOwner, fs, clock_);
      f.Build();
      for (const char* phone : {"111", "222", "333"}) {
        Fill(f, phone);
        f.Add();
      }
      // Record 2 becomes the sole member of the free chain and so its head, which is what the free
      // chain case damages.
      f.Get(2);
      f.Delete();
      ASSERT_EQ(f.error_code(), 0);
    }
    // The pair was closed when the block above ended, so the damage is done to finished files and
    // not under an open object.
    c.damage(fs);
    KeyedFile f(BbsDeclaration(), "", kTestOwner, fs, clock_);
    try {
      f.Open();
      // Damage that Open does not meet leaves code 0. The add then takes its slot from the free
      // chain, where a bad link in slot 2 comes to light.
      if (f.error_code() == 0) {
        Fill(f, "444");
        f.Add();
      }
      EXPECT_EQ(f.status().code(), c.code);
      EXPECT_EQ(f.status().kind(), c.kind);
      EXPECT_EQ(f.error_code(), c.code);
    } catch (const FatalError& e) {
      // A failure may come back as a status or as an exception. Both routes must carry the same
      // code and kind, so it does not matter to the table which one a case takes.
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

// The records go in out of key order and the key file is removed after closing, so the order read
// at the end can come only from what Build gathered from the data file.
TEST_F(KeyedFileTest, BuildWritesTheKeyFileAndLeavesBothOpen) {
  {
    auto f = OpenBuilt();
    AddAll(*f, {"C", "A", "B"});
  }
  ASSERT_EQ(fs_.Remove("BBS.K01"), 0);
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  f.Build();  // opens the data file itself
  ASSERT_EQ(f.error_code(), 0);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.key_header(0).entry_count, 3u);
  // Goes to the start of the key order. The loop then runs until Next reports an error, which at
  // the end of the file is kRecordNotAvailable.
  f.Set(0);
  std::string order;
  for (f.Next(); f.error_code() == 0; f.Next()) order += Phone(f);
  EXPECT_EQ(order, "ABC");
}

TEST_F(KeyedFileTest, OpenOfAnOpenFileReportsFileAlreadyOpen) {
  auto f = OpenBuilt();
  f->Open();
  EXPECT_EQ(f->error_code(), kFileAlreadyOpen);
  EXPECT_TRUE(f->is_open());
}

// The code is not 0 although the file is open and readable, so a caller must ask is_open() and not
// treat a non-zero code as a failed open. A later Add is refused with some error; which one is
// left open here.
TEST_F(KeyedFileTest, ReadOnlyDataFileOpensWithSixtySevenAndStaysOpen) {
  OpenBuilt();
  fs_.MakeReadOnly("BBS.DAT", EACCES);
  fs_.MakeReadOnly("BBS.K01", EACCES);
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  f.Open();
  EXPECT_EQ(f.error_code(), kFileOpenedReadOnly);
  EXPECT_EQ(f.error(), "FILE OPENED READ-ONLY");
  EXPECT_TRUE(f.is_open());
  EXPECT_TRUE(f.read_only());
  Fill(f, "X");
  f.Add();
  EXPECT_NE(f.error_code(), 0);
}

// With the key file missing as well, Open reports the rebuild code and not the read-only one, so
// the read-only state comes out only when Build throws. The last check makes sure that Build left
// no key file behind.
TEST_F(KeyedFileTest, BuildOnAReadOnlyDataFileIsFatalAndLeavesNoKeyFile) {
  fs_.MakeReadOnly("BBS.DAT", EROFS);
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  f.Open();
  ASSERT_EQ(f.error_code(), kKeyFileMustBeRebuilt);
  try {
    f.Build();
    FAIL() << "BUILD on a read-only file succeeded";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kFileOpenedReadOnly);
    EXPECT_EQ(e.context(), "ERROR IN BUILD");
  }
  EXPECT_FALSE(fs_.Exists("BBS.K01"));
}

TEST_F(KeyedFileTest, BuildRefusesSharedUseAndAnExistingLogFile) {
  OpenBuilt();
  {
    KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
    f.Open({.shared = true});
    // The shared open itself succeeds; it is Build that needs the file to itself.
    ASSERT_EQ(f.error_code(), 0);
    try {
      f.Build();
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), kExclusiveAccessRequired);
      EXPECT_EQ(e.context(), "ERROR IN BUILD");
    }
  }
  // The log file is empty: that it exists is enough for Build to refuse. Here Build is called
  // without an Open before it.
  fs_.Write("BBS.LOG", {});
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  try {
    f.Build();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kLogoutAlreadyActive);
    EXPECT_EQ(e.context(), "ERROR IN BUILD");
  }
}

TEST_F(KeyedFileTest, DamagedKeyFileHeaderReportsItsCodeAndClosesEverything) {
  OpenBuilt();
  const std::vector<uint8_t> good = *fs_.Read("BBS.K01");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int code;
  };
  std::vector<uint8_t> wrong_size = good;
  // Byte 31 holds the entry size. Changing it gives a header that is whole but does not fit the
  // declaration, hence a mismatch code and not the one for an invalid key file.
  wrong_size[31] = 21;
  const std::vector<Case> cases = {
      {"header shorter than 35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 34),
       kInvalidKeyFile},
      {"entry size 21", wrong_size, kDataFileMismatch},
  };
  for (const Case& c : cases) {
    fs_.Write("BBS.K01", c.bytes);
    KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
    f.Open();
    EXPECT_EQ(f.error_code(), c.code) << c.name;
    EXPECT_FALSE(f.is_open()) << c.name;
  }
  // Kept out of the table because wrong flags in byte 28 throw a FatalError where the other two
  // cases return a code. The object must be closed after the exception too.
  std::vector<uint8_t> flags = good;
  flags[28] = 0x10;
  fs_.Write("BBS.K01", flags);
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  try {
    f.Open();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kInvalidKeyDeclaration);
  }
  EXPECT_FALSE(f.is_open());
}

// Key order cursor. The file holds A(1) B(2) C(3) D(4) E(5). A script is a
// list of operations: S (SET without value), V:x (SET with value x),
// R:x:n (SET with value x and record n), O / O:n (SET in record order),
// N, P, K:n (SKIP n); the trace lists what each N/P read ("!" for 33).
struct CursorCase {
  const char* script;
  const char* trace;
  int eof;  // -1: not checked
  int bof;
};

// Runs the blank-separated operations of a script and returns the texts read, joined by blanks.
// Only N and P add to the trace, so "V:Z" alone gives an empty one. The cursor is not reset here:
// a script has to begin with S, V, R or O, or it would go on from where the last one stopped.
std::string RunScript(KeyedFile& f, const std::string& script) {
  std::istringstream in(script);
  std::string op;
  std::vector<std::string> trace;
  while (in >> op) {
    const char c = op[0];
    // Drops the letter and the colon: "K:-1" gives "-1" and "R:C:3" gives "C:3".
    const std::string arg = op.size() > 2 ? op.substr(2) : "";
    if (c == 'S') {
      f.Set(0);
    } else if (c == 'V' || c == 'R') {
      // For "C:3" the colon is at 1, giving value "C" and record 3. For V there is no colon and
      // substr up to npos keeps the whole text.
      const size_t colon = arg.find(':');
      Fill(f, arg.substr(0, colon));
      if (c == 'V') {
        f.SetByValue(0);
      } else {
        f.SetByValueAndRecord(0, static_cast<uint32_t>(std::stoul(arg.substr(colon + 1))));
      }
    } else if (c == 'O') {
      // A plain O passes 0, which stands before the first record for N and after the last one for
      // P.
      f.SetRecordOrder(arg.empty() ? 0 : static_cast<uint32_t>(std::stoul(arg)));
    } else if (c == 'N' || c == 'P') {
      c == 'N' ? f.Next() : f.Previous();
      // A failed read is marked and the buffer is not looked at, since it may still hold the
      // record read before.
      if (f.error_code() == kRecordNotAvailable) {
        trace.push_back("!");
      } else {
        trace.push_back(FieldText(f.record(), 0));
      }
    } else if (c == 'K') {
      // Skip moves without reading, so it leaves no trace of its own; the next N or P shows where
      // it went.
      f.Skip(std::stoi(arg));
    }
  }
  std::string s;
  for (const std::string& t : trace) s += (s.empty() ? "" : " ") + t;
  return s;
}

TEST_F(KeyedFileTest, CursorMovesAsTheBrowseExpects) {
  auto f = OpenBuilt();
  AddAll(*f, {"A", "B", "C", "D", "E"});
  const std::vector<CursorCase> cases = {
      {"S N N", "A B", 0, 0},
      {"S N", "A", 0, 1},
      {"S P", "E", 1, 0},
      {"S N N N N N", "A B C D E", 1, 0},
      {"S N N N N N N", "A B C D E !", 1, -1},
      {"S N P", "A !", -1, 1},
      {"S P N", "E !", 1, -1},
      {"S N N P", "A B A", 0, 1},
      {"S N N K:-1 N", "A B B", 0, 0},
      {"S N K:-1 N", "A A", 0, 1},
      {"S N K:-1 P", "A !", -1, 1},
      {"S P K:-1 N", "E E", 1, 0},
      {"S K:2 N", "C", 0, 0},
      {"S K:9 N", "!", 1, -1},
      {"S K:-9 P", "!", -1, 1},
      // The widest skips count every step (-INT_MIN has no int).
      {"S K:-2147483648 N", "A", 0, 1},
      {"S K:2147483647 P", "E", 1, 0},
      {"V:C N", "C", 0, 0},
      {"V:C P", "C", 0, 0},
      {"V:BB N", "C", 0, 0},
      {"V:BB P", "C", 0, 0},
      {"V:Z N", "!", 1, -1},
      {"V:Z P", "E", 1, 0},
      {"V:Z", "", 0, 0},
      {"R:C:3 N N", "C D", 0, 0},
      {"R:C:3 P P", "C B", 0, 0},
      {"R:E:5 N N", "E !", 1, -1},
      {"R:C:0 N", "C", 0, 0},
      {"R:C:3 N K:-1 N", "C C", 0, 0},
      {"O N N", "1", -1, -1},
  };
  for (const CursorCase& c : cases) {
    std::string trace = RunScript(*f, c.script);
    if (std::string(c.script).rfind('O', 0) == 0) continue;  // record order below
    EXPECT_EQ(trace, c.trace) << c.script;
    if (c.eof >= 0) {
      EXPECT_EQ(f->Eof(), c.eof == 1) << c.script;
    }
    if (c.bof >= 0) {
      EXPECT_EQ(f->Bof(), c.bof == 1) << c.script;
    }
  }
}

// The phones run against the record numbers, so a walk in key order by mistake would show at once.
// With slot 2 deleted, starting at record 2 reads its neighbours: N goes on to record 3, "C", and
// P goes back to record 1, "E".
TEST_F(KeyedFileTest, RecordOrderSkipsDeletedSlots) {
  auto f = OpenBuilt();
  AddAll(*f, {"E", "D", "C", "B", "A"});
  f->Get(2);
  f->Delete();
  const std::vector<CursorCase> cases = {
      {"O N N N N N", "E C B A !", 1, -1},
      {"O P P", "A B", 0, 0},
      {"O:2 N", "C", 0, 0},
      {"O:2 P", "E", 0, 1},
      {"O:3 N K:-1 N", "C C", 0, 0},
  };
  for (const CursorCase& c : cases) {
    EXPECT_EQ(RunScript(*f, c.script), c.trace) << c.script;
    if (c.eof >= 0) {
      EXPECT_EQ(f->Eof(), c.eof == 1) << c.script;
    }
    if (c.bof >= 0) {
      EXPECT_EQ(f->Bof(), c.bof == 1) << c.script;
    }
  }
}

// Just opened, before any SET, NEXT and SKIP go in key order by the first
// key from its start.
TEST_F(KeyedFileTest, ReadsBeforeAnySetGoInKeyOrderFromTheStart) {
  {
    auto f = OpenBuilt();
    AddAll(*f, {"B", "A", "C"});
  }
  const std::pair<const char*, const char*> cases[] = {{"N N", "A B"}, {"K:1 N", "B"}, {"P", "C"}};
  for (const auto& [script, trace] : cases) {
    auto f = OpenBuilt();
    EXPECT_EQ(RunScript(*f, script), trace) << script;
  }
}

// Both ends are reported straight after Set, before a read is tried. A read along the order and a
// Get by number fail with different codes, and the failed Get leaves no current record.
TEST_F(KeyedFileTest, EmptyFileIsAtBothEndsAndReadsNothing) {
  auto f = OpenBuilt();
  f->Set(0);
  EXPECT_TRUE(f->Eof());
  EXPECT_TRUE(f->Bof());
  f->Next();
  EXPECT_EQ(f->error_code(), kRecordNotAvailable);
  f->Get(1);
  EXPECT_EQ(f->error_code(), kRecordNotFound);
  EXPECT_EQ(f->Pointer(), 0u);
}

TEST_F(KeyedFileTest, CursorSurvivesAddsAndDeletesAroundIt) {
  auto f = OpenBuilt();
  AddAll(*f, {"A", "B", "C", "D"});
  f->Set(0);
  f->Next();
  f->Next();  // B
  Fill(*f, "BB");
  f->Add();  // between B and C
  // The new record is current, yet the key cursor still stands on B. Had Add moved it to BB, the
  // next read would give C.
  EXPECT_EQ(f->Pointer(), 5u);
  f->Next();  // the entry after B as the key stands now
  EXPECT_EQ(Phone(*f), "BB");
  f->Next();
  EXPECT_EQ(Phone(*f), "C");
  // Get reads by record number and leaves the key cursor on C. With D deleted, nothing follows C
  // and Next fails.
  f->Get(4);  // D, the next one
  f->Delete();
  EXPECT_EQ(f->Pointer(), 0u);
  f->Next();
  EXPECT_EQ(f->error_code(), kRecordNotAvailable);
  EXPECT_TRUE(f->Eof());
  // The failed Next did not move the cursor off C, so Previous reads the entry before C.
  f->Previous();
  EXPECT_EQ(Phone(*f), "BB");
  // The record just read is deleted: the cursor still knows its place.
  f->Delete();
  f->Next();
  EXPECT_EQ(Phone(*f), "C");
  // Steps back over C, which was just read, so Next reads it a second time.
  f->Skip(-1);
  f->Next();
  EXPECT_EQ(Phone(*f), "C");
}

// Entries a change left behind in the key file (one naming a deleted slot,
// one naming a live slot that holds another key value) lie in the middle of
// a leaf between entries that are read: NEXT and PREVIOUS pass over them,
// whether the slots are read through a memory view (a real file) or not.
TEST_F(KeyedFileTest, KeyOrderPassesOverEntriesLeftBehindInTheMiddleOfALeaf) {
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  // Runs the same checks on both kinds of file. It expects an empty file, because the record
  // numbers 2 and 4 used below depend on A to F becoming records 1 to 6.
  auto check = [&](KeyedFile& f, const char* where) {
    AddAll(f, {"A", "B", "C", "D", "E", "F"});
    f.Get(2);  // B
    f.Delete();
    ASSERT_EQ(f.error_code(), 0);
    KeyFile& key = *f.key_file(0);
    // Inserting straight into the key file leaves the data file as it was. The leaf now holds A, B
    // (slot 2, deleted), C, CC (slot 4, which holds D), D, E and F: six entries less one plus two
    // make seven.
    key.Insert(EncodeKey(BbsDeclaration(), 0, MakeBbsRecord("B", "", "x")), 2);   // deleted slot
    key.Insert(EncodeKey(BbsDeclaration(), 0, MakeBbsRecord("CC", "", "x")), 4);  // D's slot
    ASSERT_EQ(f.key_header(0).entry_count, 7u);
    std::vector<std::string> forward, backward;
    f.Set(0);
    for (f.Next(); f.error_code() == 0; f.Next()) forward.push_back(Phone(f));
    EXPECT_TRUE(f.Eof()) << where;
    f.Set(0);
    for (f.Previous(); f.error_code() == 0; f.Previous())
      backward.insert(backward.begin(), Phone(f));
    const std::vector<std::string> want = {"A", "C", "D", "E", "F"};
    EXPECT_EQ(forward, want) << where;
    EXPECT_EQ(backward, want) << where;
    // Back and forth across them: from C, NEXT reads D and PREVIOUS reads C
    // again; from D, PREVIOUS passes over CC's entry.
    f.Set(0);
    f.Next();
    f.Next();
    ASSERT_EQ(Phone(f), "C") << where;
    f.Next();
    EXPECT_EQ(Phone(f), "D") << where;
    f.Previous();
    EXPECT_EQ(Phone(f), "C") << where;
    f.Previous();
    EXPECT_EQ(Phone(f), "A") << where;
  };
  {
    auto f = OpenBuilt();
    check(*f, "in memory");
  }
  // Without a file system and clock argument the object works on the real directory.
  KeyedFile real(BbsDeclaration(), dir.path(), kTestOwner);
  real.Build();
  ASSERT_EQ(real.error_code(), 0);
  check(real, "real file, through the view");
}

TEST_F(KeyedFileTest, EqualKeysReadInRecordNumberOrderWhateverTheCase) {
  auto f = OpenBuilt();
  Fill(*f, "(312)555-1212", "IL");
  f->Add();
  Fill(*f, "(312)555-0000", "IL");
  f->Add();
  Fill(*f, "(312)555-1212", "il");
  f->Add();
  f->Set(0);
  std::vector<uint32_t> order;
  for (f->Next(); f->error_code() == 0; f->Next()) order.push_back(f->Pointer());
  // Record 2 has the lower phone. Records 1 and 3 differ only in the case of the state, so they
  // count as equal and their record numbers decide.
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 3}));
  Fill(*f, "(312)555-1212", "Il");
  // The value "Il" matches records 1 and 3, and the lower record number is the one read.
  f->GetByKey(0);
  EXPECT_EQ(f->Pointer(), 1u);
  Fill(*f, "(312)555-9999", "IL");
  f->GetByKey(0);
  EXPECT_EQ(f->error_code(), kRecordNotFound);
}

// A blank key gets no entry, so the entry count follows the change between blank and non-blank.
// The puts need no Get first, since Add leaves record 2 current.
TEST_F(KeyedFileTest, BlankKeyRecordIsStoredButNeverReadInKeyOrder) {
  auto f = OpenBuilt();
  AddAll(*f, {"A"});
  Fill(*f, "");
  f->Add();
  EXPECT_EQ(f->error_code(), 0);
  EXPECT_EQ(f->Pointer(), 2u);
  EXPECT_EQ(f->key_header(0).entry_count, 1u);
  // Changing it to a non-blank key enters it.
  Fill(*f, "B");
  f->Put();
  EXPECT_EQ(f->key_header(0).entry_count, 2u);
  // and back to blank removes it; deleting it then leaves the key alone.
  Fill(*f, "");
  f->Put();
  EXPECT_EQ(f->key_header(0).entry_count, 1u);
  // There is no entry to remove for a blank key. Looking for one would end in the fatal error that
  // a record missing from the key file gives.
  f->Delete();
  EXPECT_EQ(f->error_code(), 0);
  EXPECT_EQ(f->key_header(0).entry_count, 1u);
}

TEST_F(KeyedFileTest, PutWithTheSameKeyInOtherCaseLeavesTheKeyFileUntouched) {
  auto f = OpenBuilt();
  AddAll(*f, {"abc", "xyz"});
  f->Get(1);
  // The bytes of the whole file are compared, so even removing the entry and inserting an equal
  // one would show if it changed a counter or the layout.
  const std::vector<uint8_t> key_before = *fs_.Read("BBS.K01");
  Fill(*f, "ABC");
  f->Put();
  EXPECT_EQ(f->error_code(), 0);
  EXPECT_EQ(*fs_.Read("BBS.K01"), key_before);
  // A changed key moves the record in key order.
  Fill(*f, "zzz");
  f->Put();
  f->Set(0);
  f->Next();
  EXPECT_EQ(f->Pointer(), 2u);
  f->Next();
  EXPECT_EQ(f->Pointer(), 1u);
  EXPECT_EQ(Phone(*f), "zzz");
}

TEST_F(KeyedFileTest, PutAndDeleteNeedACurrentLiveRecord) {
  auto f = OpenBuilt();
  AddAll(*f, {"A"});
  // AddAll left record 1 current. The failed Get clears that, which is why Put and Delete have
  // nothing to act on.
  f->Get(0);
  EXPECT_EQ(f->error_code(), kRecordNotFound);
  EXPECT_EQ(f->Pointer(), 0u);
  f->Put();
  EXPECT_EQ(f->error_code(), kRecordNotAvailable);
  f->Delete();
  EXPECT_EQ(f->error_code(), kRecordNotAvailable);
  f->Get(1);
  f->Delete();
  EXPECT_EQ(f->error_code(), 0);
  f->Get(1);
  EXPECT_EQ(f->error_code(), kRecordNotFound);
  // Record 2 lies beyond the one slot of the file and gives the same code as the deleted slot 1.
  f->Get(2);
  EXPECT_EQ(f->error_code(), kRecordNotFound);
}

// Delete must look up the entry under "B", the key as it was read. Under the buffer's "Q" it would
// find none and fail as for a damaged key file.
TEST_F(KeyedFileTest, PutAndDeleteFindTheEntryByTheKeptKeyNotTheBuffer) {
  auto f = OpenBuilt();
  AddAll(*f, {"A", "B"});
  f->Get(2);
  Fill(*f, "Q");  // the buffer changes, the kept value stays "B"
  f->Delete();
  EXPECT_EQ(f->error_code(), 0);
  EXPECT_EQ(f->key_header(0).entry_count, 1u);
}

TEST_F(KeyedFileTest, DeleteOfARecordMissingFromTheKeyIsFatal) {
  auto f = OpenBuilt();
  AddAll(*f, {"A"});
  // The exclusive open of the data file below needs it released first; likewise d has to be gone
  // before f opens again.
  f->Close();
  // Put a record into the data file behind the key file's back.
  {
    DataFile d(BbsDeclaration(), "BBS.DAT", kTestOwner, fs_, clock_);
    ASSERT_EQ(d.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
    d.Add(MakeBbsRecord("B", ""));
  }
  f->Open();
  // Get goes by record number and does not use the key file, so the missing entry is met only when
  // Delete tries to remove it.
  f->Get(2);
  try {
    f->Delete();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kKeyFileMustBeRebuilt);
    EXPECT_EQ(e.context(), "UNABLE TO DELETE KEY");
  }
}

TEST_F(KeyedFileTest, ReadHookRunsAtEveryRecordRead) {
  auto f = OpenBuilt();
  AddAll(*f, {"A"});
  int calls = 0;
  // Set after the add, so that one is not counted. Previous is called with the cursor on the sole
  // record, where nothing comes before it.
  f->set_read_hook([&] { ++calls; });
  f->Set(0);
  f->Next();
  f->Previous();
  f->Get(1);
  f->Skip(-1);
  EXPECT_EQ(calls, 3);
}

TEST_F(KeyedFileTest, SecondExclusiveOpenOfARealFileIsDenied) {
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
  a.Open();
  ASSERT_EQ(a.error_code(), kKeyFileMustBeRebuilt);
  a.Build();
  ASSERT_EQ(a.error_code(), 0);
  KeyedFile b(BbsDeclaration(), dir.path(), kTestOwner);
  // Build leaves a open and holding the files, so b is refused until a closes. It then opens with
  // code 0, as the key file exists by now.
  b.Open();
  EXPECT_EQ(b.error_code(), kAccessDenied);
  EXPECT_FALSE(b.is_open());
  a.Close();
  b.Open();
  EXPECT_EQ(b.error_code(), 0);
}

// The first object is destroyed before the second opens, so what is read comes from the files:
// records 1 and 3, with "A" deleted as record 2.
TEST_F(KeyedFileTest, ChangesWrittenThroughARealDirectoryReadBackAfterReopening) {
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  {
    KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
    a.Build();
    for (const char* p : {"B", "A", "C"}) {
      Fill(a, p);
      a.Add();
    }
    a.Get(2);
    a.Delete();
  }
  KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
  a.Open();
  ASSERT_EQ(a.error_code(), 0);
  a.Set(0);
  std::string order;
  for (a.Next(); a.error_code() == 0; a.Next()) order += Phone(a);
  EXPECT_EQ(order, "BC");
}

// A rebuild whose sort spills to its temporary file makes that file anew
// even when a link to someone else's file was planted under its name, and
// the files it makes are no more readable than the data file.
TEST_F(KeyedFileTest, ARebuildWritesNoPlantedLinkAndKeepsTheDataFilesMode) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  fs::permissions(dir.File("BBS.DAT"), fs::perms::owner_read | fs::perms::owner_write);
  {
    KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
    a.Build();
    std::vector<uint8_t> rows;
    for (int i = 0; i < 3000; ++i) {
      const std::vector<uint8_t> r = MakeBbsRecord(std::to_string((i * 7919) % 1000), "TX");
      rows.insert(rows.end(), r.begin(), r.end());
    }
    a.AddBulk(rows);
  }
  const std::string victim = dir.File("victim");
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir.File("BBS.KTP"));
  fs::create_symlink(dir.File("elsewhere"), dir.File("BBS.K01.new"));
  KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
  a.Build(1000);
  ASSERT_EQ(a.error_code(), 0);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("BBS.KTP"))));
  EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
  EXPECT_EQ(fs::status(dir.File("BBS.K01")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  a.Set(0);
  int n = 0;
  for (a.Next(); a.error_code() == 0; a.Next()) ++n;
  EXPECT_EQ(n, 3000);
}

// Another program cuts a file short under the memory view of a program that
// holds the pair for its own use (locks are advisory): the next read past
// the new end is a damaged file (36 for the data file, 38 for the key
// file), never a signal that kills the process.
TEST_F(KeyedFileTest, AFileCutShortUnderItsViewIsDamageNotASignal) {
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  {
    KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
    a.Build();
    std::vector<uint8_t> records;
    for (int i = 0; i < 3000; ++i) {
      const std::vector<uint8_t> r = MakeBbsRecord("P" + std::to_string(100000 + i), "", "c");
      records.insert(records.end(), r.begin(), r.end());
    }
    a.AddBulk(records);
  }
  const std::vector<uint8_t> data = testing::ReadRealFile(dir.File("BBS.DAT"));
  const std::vector<uint8_t> key = testing::ReadRealFile(dir.File("BBS.K01"));
  struct Case {
    const char* file;
    uint64_t keep;  // bytes left: whole pages (the rest of a last page reads as zeros)
    int code;
  };
  for (const Case c : {Case{"BBS.DAT", 4096, kInvalidDataFile},
                       Case{"BBS.K01", 16 * kKeyBlockSize, kInvalidKeyFile}}) {
    SCOPED_TRACE(c.file);
    testing::WriteRealFile(dir.File("BBS.DAT"), data);
    testing::WriteRealFile(dir.File("BBS.K01"), key);
    KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
    a.Open();
    ASSERT_EQ(a.error_code(), 0);
    // Every slot and node through the view once, so that all are mapped.
    a.Set(0);
    int seen = 0;
    for (a.Next(); a.error_code() == 0; a.Next()) ++seen;
    ASSERT_EQ(seen, 3000);
    std::filesystem::resize_file(dir.File(c.file), c.keep);
    try {
      a.Set(0);
      for (a.Next(); a.error_code() == 0; a.Next()) {
      }
      a.Get(2999);
      ADD_FAILURE() << "read on as if nothing had happened";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    a.Close();
  }
}

// An opening for change in a folder where no file can be made (the marks
// could not be) is refused at once with 5, naming the folder; a reading
// opening goes on; BUILD refuses before it writes anything.
TEST_F(KeyedFileTest, AFolderWhereNoFileCanBeMadeRefusesTheOpeningForChange) {
  {
    KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
    f.Build();
  }
  const MemoryFileSystem::Snapshot before = fs_.TakeSnapshot();
  fs_.set_create_refused(EACCES);
  KeyedFile f(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  f.Open();
  EXPECT_EQ(f.error_code(), kAccessDenied);
  EXPECT_EQ(f.status().os_error(), EACCES);
  EXPECT_EQ(f.status().detail().rfind(std::string(KeyedFile::kFolderNotWritable) + " /", 0), 0u)
      << f.status().detail();
  EXPECT_FALSE(f.is_open());
  f.Open(OpenOptions{.read_only = true});
  EXPECT_EQ(f.error_code(), 0);
  f.Close();
  try {
    f.Build();
    ADD_FAILURE() << "BUILD went on";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kAccessDenied);
    EXPECT_EQ(e.context(), "ERROR IN BUILD");
  }
  EXPECT_TRUE(fs_.TakeSnapshot() == before);
}

TEST_F(KeyedFileTest, KeyOrderWalksOverARealFileReadEveryRecordWhole) {
  // Reads in exclusive use go through the file's memory view; in shared use
  // through reads. Both walks, both ways, must give each record's every
  // byte (the last, unscrambled one included), and pass over deleted ones.
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  std::vector<std::vector<uint8_t>> records;
  {
    KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
    a.Build();
    for (int i = 0; i < 300; ++i) {
      // Keys in scrambled order, a tenth of them in lower case, duplicates.
      const int k = (i * 7919) % 97;
      std::string phone = (k % 10 == 0 ? "n" : "N") + std::to_string(k);
      std::vector<uint8_t> r = MakeBbsRecord(phone, "st", "city", "sysop", "board");
      // Byte 84 is the last of the record. Giving it a changing letter makes a lost or wrongly
      // treated last byte show up in the comparison.
      r[84] = static_cast<uint8_t>('A' + i % 26);
      std::copy(r.begin(), r.end(), a.record().begin());
      a.Add();
      ASSERT_EQ(a.error_code(), 0);
      records.push_back(r);
    }
    // Two neighbours, one in the middle and the last slot of the file. An emptied vector marks the
    // record as deleted in the expected data.
    for (uint32_t gone : {5u, 6u, 150u, 300u}) {
      a.Get(gone);
      a.Delete();
      ASSERT_EQ(a.error_code(), 0);
      records[gone - 1].clear();
    }
  }
  std::vector<uint32_t> want;
  for (uint32_t r = 1; r <= records.size(); ++r)
    if (!records[r - 1].empty()) want.push_back(r);
  // Builds the expected key independently of the key file: the 16 bytes of PHONE and STATE in
  // upper case.
  auto upper_key = [&](uint32_t r) {
    std::string k(records[r - 1].begin(), records[r - 1].begin() + 16);
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  // The list starts in record number order and a stable sort keeps it for equal keys, which is the
  // order the key file must give.
  std::stable_sort(want.begin(), want.end(),
                   [&](uint32_t x, uint32_t y) { return upper_key(x) < upper_key(y); });
  for (bool shared : {false, true}) {
    KeyedFile f(BbsDeclaration(), dir.path(), kTestOwner);
    f.Open(OpenOptions{.shared = shared});
    ASSERT_EQ(f.error_code(), 0);
    std::vector<uint32_t> forward, backward;
    f.Set(0);
    for (f.Next(); f.error_code() == 0; f.Next()) {
      forward.push_back(f.Pointer());
      ASSERT_EQ(std::vector<uint8_t>(f.record().begin(), f.record().end()),
                records[f.Pointer() - 1])
          << f.Pointer() << (shared ? " shared" : " exclusive");
    }
    f.Set(0);
    for (f.Previous(); f.error_code() == 0; f.Previous())
      backward.insert(backward.begin(), f.Pointer());
    EXPECT_EQ(forward, want) << (shared ? "shared" : "exclusive");
    EXPECT_EQ(backward, want) << (shared ? "shared" : "exclusive");
  }
}

TEST_F(KeyedFileTest, WithoutWholeFileLocksAnExclusiveOpenReadsWhatAnotherProgramChanged) {
  // On a file system without whole-file locks both programs' exclusive
  // opens stand without the lock; neither may read as if it were alone.
  fs_.set_whole_file_locks(false);
  std::unique_ptr<KeyedFile> a = OpenBuilt();
  ASSERT_NO_FATAL_FAILURE(AddAll(*a, {"M1", "M2", "M3"}));
  // Although opened for exclusive use, the object must know that it has no lock, or it could go on
  // trusting what it read earlier.
  EXPECT_FALSE(a->data_file()->alone());
  a->Set(0);
  a->Next();
  EXPECT_EQ(Phone(*a), "M1");

  // b opens while a is still open and in the middle of a walk, which a working exclusive lock
  // would have refused.
  KeyedFile b(BbsDeclaration(), "", kTestOwner, fs_, clock_);
  b.Open();
  ASSERT_EQ(b.error_code(), 0);
  std::vector<std::string> want = {"M2", "M3"};
  for (int i = 0; i < 300; ++i) {  // enough for the root to split twice
    // 37 and 300 have no common factor, so the 300 phones are distinct and run from P1000 to P1299
    // in scattered order. Equal length makes the plain text sort below match the key order.
    const std::string phone = "P" + std::to_string(1000 + (i * 37) % 300);
    Fill(b, phone);
    b.Add();
    ASSERT_EQ(b.error_code(), 0);
    want.push_back(phone);
  }
  // The record a stands on is deleted by b, so a has to find its place again without that entry.
  b.Get(1);
  b.Delete();  // M1
  ASSERT_EQ(b.error_code(), 0);
  std::sort(want.begin(), want.end());
  ASSERT_GT(b.key_header(0).depth, 1);

  // a goes on from where it stood: M1 is gone, every new record is there.
  std::vector<std::string> seen;
  for (a->Next(); a->error_code() == 0; a->Next()) seen.push_back(Phone(*a));
  EXPECT_EQ(seen, want);
  a->Set(0);
  seen.clear();
  for (a->Next(); a->error_code() == 0; a->Next()) seen.push_back(Phone(*a));
  EXPECT_EQ(seen, want);
  // Looks up a phone that b added, through an upper level that did not exist when a opened the
  // file.
  Fill(*a, "P1150");
  a->GetByKey(0);
  EXPECT_EQ(a->error_code(), 0);
  // The last slot, number 303, was also added by b, past the end of the file as a first knew it.
  a->Get(b.data_header().slot_count);
  EXPECT_EQ(a->error_code(), 0);
}

TEST_F(KeyedFileTest, ReadsThroughTheViewFollowARealFileGrowingAcrossRemaps) {
  // Both files of a pair held alone are read through memory views, mapped
  // anew as the files outgrow them; every record written before and after
  // each growth must read back whole.
  testing::TempDir dir;
  testing::MakeEmptyBbsFile(dir.File("BBS.DAT"));
  KeyedFile a(BbsDeclaration(), dir.path(), kTestOwner);
  a.Build();
  ASSERT_EQ(a.error_code(), 0);
  ASSERT_TRUE(a.data_file()->alone());
  DataFile& data = *a.data_file();
  KeyFile& key = *a.key_file(0);
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> records;  // by record number - 1
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 12000; ++i) {
      std::vector<uint8_t> r = MakeBbsRecord("N" + std::to_string(rng() % 1000000), "ST", "city",
                                             "sysop", "board " + std::to_string(records.size()));
      r[84] = static_cast<uint8_t>(rng());
      data.AppendManyBuffered(r);  // record number records.size() + 1
      records.push_back(r);
    }
    data.FinishAppend();
    for (uint32_t recno = records.size() - 11999; recno <= records.size(); ++recno)
      key.Insert(EncodeKey(BbsDeclaration(), 0, records[recno - 1]), recno);
    size_t count = 0;
    a.Set(0);
    for (a.Next(); a.error_code() == 0; a.Next()) {
      ++count;
      ASSERT_EQ(std::vector<uint8_t>(a.record().begin(), a.record().end()),
                records[a.Pointer() - 1])
          << "record " << a.Pointer() << " after batch " << batch;
    }
    EXPECT_EQ(count, records.size()) << "after batch " << batch;
  }
  // Past the room the first view of either file was given (its size then,
  // a quarter more and 1 MB).
  EXPECT_GT(a.key_header(0).node_count * 512u, (1u << 20) + (1u << 18));
}

// A declaration like the BBS file's whose keys forbid duplicates: PHONE +
// STATE (BBS.K01), then CITY (BBS.K02).
const FileDecl& UniqueKeysDeclaration() {
  static const FileDecl decl = [] {
    FileDecl d = BbsDeclaration();
    // The numbers are field positions: 0 and 1 make up the first key, 2 the second. Both are
    // compared in upper case, so values that differ only in case are duplicates.
    d.keys = {{"PHONE_STATE", {0, 1}, kKeyUpperCase}, {"CITY", {2}, kKeyUpperCase}};
    return d;
  }();
  return decl;
}

// Fixture with two key files to one data file, for rules that have to hold across the keys and not
// just within one.
class UniqueKeysTest : public ::testing::Test {
 protected:
  UniqueKeysTest() : clock_(testing::TestTime()) {
    EXPECT_EQ(
        DataFile::CreateEmpty(fs_, "BBS.DAT", UniqueKeysDeclaration(), kTestOwner, clock_).code(),
        0);
  }
  std::unique_ptr<KeyedFile> OpenBuilt() {
    auto f = std::make_unique<KeyedFile>(UniqueKeysDeclaration(), "", kTestOwner, fs_, clock_);
    f->Open();
    EXPECT_EQ(f->error_code(), kKeyFileMustBeRebuilt);
    // The result is left for the caller to check, because a Build over duplicates ends with an
    // error code and an open file.
    f->Build();
    return f;
  }
  void Store(KeyedFile& f, const std::string& phone, const std::string& state,
             const std::string& city) {
    const std::vector<uint8_t> r = MakeBbsRecord(phone, state, city);
    std::copy(r.begin(), r.end(), f.record().begin());
  }

  MemoryFileSystem fs_;
  platform::FixedClock clock_;
};

TEST_F(UniqueKeysTest, AddOrPutThatWouldDuplicateAKeyReportsFortyAndWritesNothing) {
  auto f = OpenBuilt();
  ASSERT_EQ(f->error_code(), 0);
  Store(*f, "111", "IL", "CHICAGO");
  f->Add();
  ASSERT_EQ(f->error_code(), 0);
  Store(*f, "222", "TX", "AUSTIN");
  f->Add();
  ASSERT_EQ(f->error_code(), 0);
  // The state after two good adds. The bytes are compared once the refused changes are done, so a
  // stray write by one of them would show.
  const std::vector<uint8_t> data = *fs_.Read("BBS.DAT");
  const std::vector<uint8_t> k1 = *fs_.Read("BBS.K01");
  const std::vector<uint8_t> k2 = *fs_.Read("BBS.K02");

  struct Case {
    const char* name;
    const char* phone;
    const char* state;
    const char* city;
  };
  // The second case passes the first key and fails on the second. The keys must be checked before
  // the first write, or an entry for "333" would be left in BBS.K01.
  const Case adds[] = {
      {"the first key, in other case", "111", "il", "DALLAS"},
      {"the second key only", "333", "CA", "austin"},
  };
  for (const Case& c : adds) {
    SCOPED_TRACE(c.name);
    Store(*f, c.phone, c.state, c.city);
    f->Add();
    EXPECT_EQ(f->error_code(), kCreatesDuplicateKey);
    EXPECT_EQ(f->error(), "CREATES DUPLICATE KEY");
  }
  // PUT of record 2 with a key value record 1 holds; then with its own
  // unchanged keys, which is no duplicate.
  f->Get(2);
  ASSERT_EQ(f->error_code(), 0);
  // Only the city clashes, with record 1; the first key stays as it was.
  Store(*f, "222", "TX", "chicago");
  f->Put();
  EXPECT_EQ(f->error_code(), kCreatesDuplicateKey);
  EXPECT_EQ(*fs_.Read("BBS.DAT"), data);
  EXPECT_EQ(*fs_.Read("BBS.K01"), k1);
  EXPECT_EQ(*fs_.Read("BBS.K02"), k2);

  f->Get(2);
  // The entries found for these values belong to record 2 itself, so the duplicate check has to
  // leave the record's own number out.
  Store(*f, "222", "TX", "AUSTIN");
  f->Put();
  EXPECT_EQ(f->error_code(), 0);
  EXPECT_EQ(f->data_header().slot_count, 2u);
  EXPECT_EQ(f->key_header(0).entry_count, 2u);
  EXPECT_EQ(f->key_header(1).entry_count, 2u);
}

TEST_F(UniqueKeysTest, BuildOverDuplicatesReportsFortyWritesTheReportAndIndexesAll) {
  {
    // A DataFile on its own knows nothing of key entries and so takes the duplicates that
    // KeyedFile would refuse. Records 1 and 2 are equal in the first key, while the cities are
    // distinct.
    DataFile d(UniqueKeysDeclaration(), "BBS.DAT", kTestOwner, fs_, clock_);
    ASSERT_EQ(d.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
    d.Add(MakeBbsRecord("111", "IL", "CHICAGO"));
    d.Add(MakeBbsRecord("111", "il", "DALLAS"));
    d.Add(MakeBbsRecord("333", "CA", "ERIE"));
  }
  auto f = OpenBuilt();
  EXPECT_EQ(f->error_code(), kCreatesDuplicateKey);
  EXPECT_TRUE(f->is_open());
  const std::optional<std::vector<uint8_t>> bld = fs_.Read("BBS.BLD");
  ASSERT_TRUE(bld.has_value());
  // The report names both records of the pair, not just the later one, and has no section for
  // BBS.K02, where no value repeats.
  EXPECT_EQ(std::string(bld->begin(), bld->end()),
            "The Following record numbers are duplicates for:\r\n"
            "BBS.K01\r\n"
            "\r\n"
            "RECORD NUMBER: 1\r\n"
            "RECORD NUMBER: 2\r\n");
  // Duplicates are reported but not dropped: both key files hold an entry for each of the three
  // records.
  EXPECT_EQ(f->key_header(0).entry_count, 3u);
  EXPECT_EQ(f->key_header(1).entry_count, 3u);
}

}  // namespace
}  // namespace kostep::storage
