// Randomized tests of the whole keyed file on the in-memory file system:
// thousands of ADD / PUT / DELETE / GET with clustered, equal, blank and
// lower-case keys against an in-memory model, the integrity checker after
// every step, key-order walks both ways, positioning by value, reopening,
// BUILD with its dense layout, and the reuse order of deleted slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

using platform::MemoryFileSystem;
using testing::kTestOwner;
using testing::MakeBbsRecord;

using Record = std::vector<uint8_t>;
constexpr size_t kKeyLength = 16;  // PHONE 13 + STATE 3
constexpr uint32_t kSlotLength = 90;

// What the files should hold: live records by number, the free chain (its
// head last) and the slot count; the key order is derived from the records.
class Model {
 public:
  // Upper-cased PHONE + STATE; empty when both are blank.
  static std::string KeyOf(const Record& r) {
    std::string key(r.begin(), r.begin() + kKeyLength);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (key.find_first_not_of(' ') == std::string::npos) return "";
    return key;
  }

  uint32_t NextAddNumber() const {
    return free_chain_.empty() ? slot_count_ + 1 : free_chain_.back();
  }
  void Add(uint32_t recno, const Record& r) {
    if (!free_chain_.empty() && free_chain_.back() == recno) {
      free_chain_.pop_back();
    } else {
      slot_count_ = std::max(slot_count_, recno);
    }
    live_[recno] = r;
    Index(recno, r);
  }
  void Put(uint32_t recno, const Record& r) {
    Unindex(recno, live_.at(recno));
    live_[recno] = r;
    Index(recno, r);
  }
  void Delete(uint32_t recno) {
    Unindex(recno, live_.at(recno));
    live_.erase(recno);
    free_chain_.push_back(recno);
  }

  const std::map<uint32_t, Record>& live() const { return live_; }
  const std::set<std::pair<std::string, uint32_t>>& order() const { return order_; }
  const std::vector<uint32_t>& free_chain() const { return free_chain_; }
  uint32_t slot_count() const { return slot_count_; }

 private:
  void Index(uint32_t recno, const Record& r) {
    const std::string key = KeyOf(r);
    if (!key.empty()) order_.emplace(key, recno);
  }
  void Unindex(uint32_t recno, const Record& r) {
    const std::string key = KeyOf(r);
    if (!key.empty()) order_.erase({key, recno});
  }

  std::map<uint32_t, Record> live_;
  std::set<std::pair<std::string, uint32_t>> order_;
  std::vector<uint32_t> free_chain_;
  uint32_t slot_count_ = 0;
};

// Random records: phones clustered on a few prefixes (so leaves fill, split
// and their neighbours move), many exact duplicates, letters in either case,
// short and blank phones, and now and then a blank key.
class RecordMaker {
 public:
  explicit RecordMaker(std::mt19937& rng) : rng_(rng) {}

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Phone() {
    static const char* const kPrefixes[] = {"(312)555-", "(800)", "(415)55", "1-800-"};
    static const char* const kHot[] = {"(312)555-1212", "(800)flowers", "(800)FLOWERS", "312"};
    const int pick = Pick(20);
    if (pick < 4) return kHot[Pick(4)];
    if (pick == 4) return "";
    if (pick == 5) return std::to_string(Pick(1000));
    std::string p = kPrefixes[Pick(4)];
    const int n = Pick(60);
    p += std::to_string(1000 + n).substr(1);
    if (Pick(6) == 0) p += static_cast<char>("abcXYZ"[Pick(6)]);
    return p;
  }
  std::string State() {
    static const char* const kStates[] = {"IL", "il", "Il", "TX", "tx", "CA", "", "ny", " NY"};
    return kStates[Pick(9)];
  }
  std::string Text(int max_len) {
    static const char kChars[] = "abcdefghijKLMNOPQRST 0123456789-&";
    std::string s;
    const int n = Pick(max_len + 1);
    for (int i = 0; i < n; ++i) s += kChars[Pick(sizeof kChars - 1)];
    return s;
  }
  // A record with the given key texts and random other fields.
  Record WithKey(const std::string& phone, const std::string& state) {
    return MakeBbsRecord(
        testing::BbsFields{phone, state, Text(13), Text(16), Text(9), Text(3), Text(28)});
  }
  Record Any() {
    if (Pick(12) == 0) return WithKey("", "");
    return WithKey(Phone(), State());
  }
  // The same record with the letters of its key in another case.
  Record Recased(Record r) {
    for (size_t i = 0; i < kKeyLength; ++i) {
      const uint8_t c = r[i];
      if (Pick(2) == 0) continue;
      if (c >= 'a' && c <= 'z') {
        r[i] = static_cast<uint8_t>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        r[i] = static_cast<uint8_t>(c - 'A' + 'a');
      }
    }
    return r;
  }

 private:
  std::mt19937& rng_;
};

void Load(KeyedFile& f, const Record& r) { std::copy(r.begin(), r.end(), f.record().begin()); }
Record Buffer(const KeyedFile& f) { return Record(f.record().begin(), f.record().end()); }

::testing::AssertionResult FilesSound(KeyedFile& f, MemoryFileSystem& fs, const Model& m) {
  const CheckReport r = CheckFiles(*f.data_file(), {f.key_file(0)}, fs);
  if (!r.ok()) return ::testing::AssertionFailure() << r.Text();
  if (r.live_records != m.live().size() || r.key_entries != m.order().size() ||
      r.deleted_slots != m.free_chain().size()) {
    return ::testing::AssertionFailure()
           << "live " << r.live_records << " (model " << m.live().size() << "), entries "
           << r.key_entries << " (model " << m.order().size() << "), deleted " << r.deleted_slots
           << " (model " << m.free_chain().size() << ")";
  }
  const DataHeader h = f.data_header();
  const uint32_t head = m.free_chain().empty() ? 0 : m.free_chain().back();
  if (h.slot_count != m.slot_count() || h.free_head != head) {
    return ::testing::AssertionFailure()
           << "slot count " << h.slot_count << " (model " << m.slot_count() << "), free head "
           << h.free_head << " (model " << head << ")";
  }
  return ::testing::AssertionSuccess();
}

// Reads one record with NEXT or PREVIOUS and compares it, and EOF / BOF,
// with the model's entry at index i of the key order (n entries).
::testing::AssertionResult ReadMatches(KeyedFile& f, const Model& m,
                                       const std::pair<std::string, uint32_t>& want, size_t i,
                                       size_t n) {
  if (f.error_code() != 0) {
    return ::testing::AssertionFailure()
           << "read failed with " << f.error_code() << " at index " << i << " of " << n;
  }
  if (f.Pointer() != want.second) {
    return ::testing::AssertionFailure() << "read record " << f.Pointer() << ", model "
                                         << want.second << " at index " << i << " of " << n;
  }
  if (Buffer(f) != m.live().at(want.second)) {
    return ::testing::AssertionFailure() << "fields of record " << want.second << " differ";
  }
  if (f.Eof() != (i + 1 == n) || f.Bof() != (i == 0)) {
    return ::testing::AssertionFailure()
           << "EOF " << f.Eof() << " BOF " << f.Bof() << " at index " << i << " of " << n;
  }
  return ::testing::AssertionSuccess();
}

// The whole file in key order with SET/NEXT and backwards with SET/PREVIOUS.
::testing::AssertionResult WalksMatch(KeyedFile& f, const Model& m) {
  const std::vector<std::pair<std::string, uint32_t>> want(m.order().begin(), m.order().end());
  const size_t n = want.size();
  f.Set(0);
  if (n == 0 && !(f.Eof() && f.Bof())) {
    return ::testing::AssertionFailure() << "empty key order, yet not at both ends";
  }
  for (size_t i = 0; i < n; ++i) {
    f.Next();
    ::testing::AssertionResult r = ReadMatches(f, m, want[i], i, n);
    if (!r) return r << " (forward)";
  }
  f.Next();
  if (f.error_code() != kRecordNotAvailable || !f.Eof()) {
    return ::testing::AssertionFailure() << "NEXT past the end: " << f.error_code();
  }
  f.Set(0);
  for (size_t j = n; j-- > 0;) {
    f.Previous();
    ::testing::AssertionResult r = ReadMatches(f, m, want[j], j, n);
    if (!r) return r << " (backward)";
  }
  f.Previous();
  if (f.error_code() != kRecordNotAvailable || !f.Bof()) {
    return ::testing::AssertionFailure() << "PREVIOUS past the start: " << f.error_code();
  }
  return ::testing::AssertionSuccess();
}

// SET by value and by value and record at random places, against the model.
::testing::AssertionResult PositioningMatches(KeyedFile& f, const Model& m, RecordMaker& maker) {
  const auto& order = m.order();
  const size_t n = order.size();
  auto index_of = [&](std::set<std::pair<std::string, uint32_t>>::const_iterator it) {
    return static_cast<size_t>(std::distance(order.begin(), it));
  };
  for (int q = 0; q < 12; ++q) {
    Record probe = maker.Any();
    uint32_t recno = 0;
    if (n > 0 && maker.Pick(2) == 0) {
      // A key that is there, in any case, with its own record number, with
      // 0, or with a number near it.
      auto it = order.begin();
      std::advance(it, maker.Pick(static_cast<int>(n)));
      probe = maker.Recased(m.live().at(it->second));
      const int how = maker.Pick(3);
      recno = how == 0 ? it->second : how == 1 ? 0 : it->second + maker.Pick(3) - 1;
    } else if (maker.Pick(3) == 0) {
      recno = static_cast<uint32_t>(maker.Pick(static_cast<int>(m.slot_count()) + 2));
    }
    const std::string key = Model::KeyOf(probe);
    const auto it = order.lower_bound({key, recno});
    for (int dir = 0; dir < 2; ++dir) {
      Load(f, probe);
      if (recno == 0 && maker.Pick(2) == 0) {
        f.SetByValue(0);
      } else {
        f.SetByValueAndRecord(0, recno);
      }
      if (f.error_code() != 0) {
        return ::testing::AssertionFailure() << "SET by value failed: " << f.error_code();
      }
      if (dir == 0) {
        f.Next();
        if (it == order.end()) {
          if (f.error_code() != kRecordNotAvailable || !f.Eof()) {
            return ::testing::AssertionFailure()
                   << "NEXT after SET past the last key: " << f.error_code();
          }
          continue;
        }
        ::testing::AssertionResult r = ReadMatches(f, m, *it, index_of(it), n);
        if (!r) return r << " (NEXT after SET by '" << key << "' " << recno << ")";
        // And on from there.
        auto after = std::next(it);
        f.Next();
        if (after == order.end()) {
          if (f.error_code() != kRecordNotAvailable) {
            return ::testing::AssertionFailure() << "second NEXT read past the end";
          }
        } else {
          r = ReadMatches(f, m, *after, index_of(after), n);
          if (!r) return r << " (second NEXT after SET by '" << key << "' " << recno << ")";
        }
      } else {
        // PREVIOUS reads the same record, or the last one when none is at
        // or after the value.
        f.Previous();
        if (n == 0) {
          if (f.error_code() != kRecordNotAvailable) {
            return ::testing::AssertionFailure() << "PREVIOUS read from an empty key order";
          }
          continue;
        }
        const auto want = it == order.end() ? std::prev(order.end()) : it;
        ::testing::AssertionResult r = ReadMatches(f, m, *want, index_of(want), n);
        if (!r) return r << " (PREVIOUS after SET by '" << key << "' " << recno << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The key file as BUILD lays it out: every node full but the last of each
// level, levels numbered from the top, the leaves last.
::testing::AssertionResult DenselyLaidOut(KeyedFile& f, size_t entries) {
  const KeyHeaderInfo h = f.key_header(0);
  const size_t cap = h.capacity;
  std::vector<size_t> levels{std::max<size_t>(1, (entries + cap - 1) / cap)};
  while (levels.back() > 1) levels.push_back((levels.back() + cap - 1) / cap);
  size_t nodes = 0;
  for (size_t l : levels) nodes += l;
  if (h.root != 1 || h.node_count != nodes || h.last_leaf != nodes || h.depth != levels.size() ||
      h.entry_count != entries) {
    return ::testing::AssertionFailure()
           << "root " << h.root << " nodes " << h.node_count << " (dense " << nodes
           << ") last leaf " << h.last_leaf << " depth " << h.depth << " (dense " << levels.size()
           << ") entries " << h.entry_count << " (model " << entries << ")";
  }
  const size_t leaves = levels.front();
  uint8_t block[kKeyBlockSize];
  for (size_t i = 0; i < leaves; ++i) {
    const uint32_t node = static_cast<uint32_t>(nodes - leaves + 1 + i);
    if (!f.key_file(0)->ReadBlock(node, block).ok()) {
      return ::testing::AssertionFailure() << "node " << node << " unreadable";
    }
    const size_t want = i + 1 < leaves ? cap : entries - cap * (leaves - 1);
    if (block[0] != want) {
      return ::testing::AssertionFailure()
             << "leaf " << node << " holds " << int{block[0]} << ", dense " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

class KeyedFileModelTest : public testing::BothReadPaths {
 protected:
  KeyedFileModelTest()
      : seed_(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed())),
        rng_(seed_),
        maker_(rng_),
        clock_(testing::TestTime()) {
    testing::MakeEmptyBbsFile(fs_);
  }

  void Reopen(bool build) {
    file_.reset();
    file_ = std::make_unique<KeyedFile>(BbsDeclaration(), "", kTestOwner, fs_, clock_);
    if (build) {
      file_->Build();
    } else {
      file_->Open();
    }
    ASSERT_EQ(file_->error_code(), 0);
    ASSERT_TRUE(file_->is_open());
    static const double kFactors[] = {0.0, 0.25, 1.0};
    file_->Cache(0, kFactors[maker_.Pick(3)]);
  }

  // A random live record number (of a blank-key record when blank is set
  // and there is one); 0 when the file is empty.
  uint32_t RandomLive(bool blank = false) {
    const auto& live = model_.live();
    if (live.empty()) return 0;
    if (blank) {
      std::vector<uint32_t> blanks;
      for (const auto& [recno, r] : live) {
        if (Model::KeyOf(r).empty()) blanks.push_back(recno);
      }
      if (!blanks.empty()) return blanks[maker_.Pick(static_cast<int>(blanks.size()))];
    }
    auto it = live.begin();
    std::advance(it, maker_.Pick(static_cast<int>(live.size())));
    return it->first;
  }

  void DoAdd() {
    const Record r = maker_.Any();
    const uint32_t want = model_.NextAddNumber();
    Load(*file_, r);
    file_->Add();
    ASSERT_EQ(file_->error_code(), 0);
    ASSERT_EQ(file_->Pointer(), want) << "ADD gave another record number than expected";
    ASSERT_EQ(Buffer(*file_), r);
    model_.Add(want, r);
  }

  void DoGet(uint32_t recno) {
    file_->Get(recno);
    const auto it = model_.live().find(recno);
    if (it == model_.live().end()) {
      ASSERT_EQ(file_->error_code(), kRecordNotFound) << "GET " << recno;
      ASSERT_EQ(file_->Pointer(), 0u);
      return;
    }
    ASSERT_EQ(file_->error_code(), 0) << "GET " << recno;
    ASSERT_EQ(file_->Pointer(), recno);
    ASSERT_EQ(Buffer(*file_), it->second) << "GET " << recno;
  }

  void DoPut() {
    const int how = maker_.Pick(5);
    const uint32_t recno = RandomLive(/*blank=*/how == 4);
    if (recno == 0) return DoAdd();
    ASSERT_NO_FATAL_FAILURE(DoGet(recno));
    const Record& old = model_.live().at(recno);
    Record r;
    switch (how) {
      case 0:  // the same key, other fields changed
        r = maker_.WithKey("", "");
        std::copy(old.begin(), old.begin() + kKeyLength, r.begin());
        break;
      case 1:  // the same key in another case, the other fields kept
        r = maker_.Recased(old);
        break;
      case 2:  // to a blank key
        r = maker_.WithKey("", "");
        break;
      default:  // a new key (from a blank one when how is 4)
        r = maker_.WithKey(maker_.Phone(), maker_.State());
        break;
    }
    Load(*file_, r);
    file_->Put();
    ASSERT_EQ(file_->error_code(), 0) << "PUT " << recno;
    ASSERT_EQ(file_->Pointer(), recno);
    model_.Put(recno, r);
  }

  void DoDelete() {
    const uint32_t recno = RandomLive();
    if (recno == 0) return DoAdd();
    ASSERT_NO_FATAL_FAILURE(DoGet(recno));
    file_->Delete();
    ASSERT_EQ(file_->error_code(), 0) << "DELETE " << recno;
    ASSERT_EQ(file_->Pointer(), 0u);
    model_.Delete(recno);
    // Without a current record PUT and DELETE have nothing to act on.
    if (maker_.Pick(8) == 0) {
      file_->Put();
      ASSERT_EQ(file_->error_code(), kRecordNotAvailable);
      file_->Delete();
      ASSERT_EQ(file_->error_code(), kRecordNotAvailable);
    }
  }

  // The free chain read from the data file's bytes, head first.
  std::vector<uint32_t> ChainOnDisk() {
    const std::vector<uint8_t> bytes = *fs_.Read("BBS.DAT");
    const DataHeader h = file_->data_header();
    std::vector<uint32_t> chain;
    for (uint32_t n = h.free_head; n != 0 && chain.size() <= h.slot_count;) {
      const size_t at = h.data_offset + size_t{n - 1} * kSlotLength;
      if (at + 5 > bytes.size()) break;
      chain.push_back(n);
      n = testing::Le32(bytes, at + 1);
    }
    return chain;
  }
  uint8_t StatusOnDisk(uint32_t recno) {
    const std::vector<uint8_t> bytes = *fs_.Read("BBS.DAT");
    return bytes.at(file_->data_header().data_offset + size_t{recno - 1} * kSlotLength);
  }

  uint32_t seed_;
  std::mt19937 rng_;
  RecordMaker maker_;
  MemoryFileSystem fs_;
  platform::FixedClock clock_;
  std::unique_ptr<KeyedFile> file_;
  Model model_;
};

TEST_P(KeyedFileModelTest, RandomChangesKeepBothFilesSoundAndInModelOrder) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/true));
  const int kSteps = 3000;
  const int kGrowEnd = 1400;
  const int kShrinkEnd = 2500;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Grow to about 700 records (three levels), shrink to none, grow
    // again: leaves and upper-level nodes split and empty, the root splits
    // and collapses.
    const bool growing = step < kGrowEnd || step >= kShrinkEnd;
    const int pick = maker_.Pick(100);
    if (pick < (growing ? 60 : 5)) {
      ASSERT_NO_FATAL_FAILURE(DoAdd());
    } else if (pick < (growing ? 78 : 25)) {
      ASSERT_NO_FATAL_FAILURE(DoPut());
    } else if (pick < (growing ? 88 : 95)) {
      ASSERT_NO_FATAL_FAILURE(DoDelete());
    } else {
      ASSERT_NO_FATAL_FAILURE(
          DoGet(static_cast<uint32_t>(maker_.Pick(static_cast<int>(model_.slot_count()) + 3))));
    }
    // The checker reads both files whole: after every step while the file
    // is small, after every fourth one when it is large.
    if (model_.live().size() < 160 || step % 4 == 0 || step % 61 == 0) {
      ASSERT_TRUE(FilesSound(*file_, fs_, model_));
    }
    if (step % 61 == 0) {
      ASSERT_TRUE(WalksMatch(*file_, model_));
      ASSERT_TRUE(PositioningMatches(*file_, model_, maker_));
    }
    if (step % 347 == 346) {
      // Closed and opened again: the same bytes give the same walk, and
      // reading changes nothing.
      file_.reset();
      const MemoryFileSystem::Snapshot closed = fs_.TakeSnapshot();
      ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/false));
      ASSERT_TRUE(WalksMatch(*file_, model_));
      ASSERT_TRUE(PositioningMatches(*file_, model_, maker_));
      ASSERT_TRUE(FilesSound(*file_, fs_, model_));
      ASSERT_TRUE(fs_.TakeSnapshot() == closed) << "reading changed the files";
    }
    if (step == kGrowEnd - 1) {
      // Carry on over a dense tree, where every leaf is full.
      const std::vector<uint8_t> data = *fs_.Read("BBS.DAT");
      ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/true));
      ASSERT_EQ(*fs_.Read("BBS.DAT"), data) << "BUILD changed the data file";
      ASSERT_TRUE(DenselyLaidOut(*file_, model_.order().size()));
      ASSERT_TRUE(WalksMatch(*file_, model_));
    }
  }
  ASSERT_TRUE(WalksMatch(*file_, model_));
  const uint32_t nodes_before = file_->key_header(0).node_count;
  // BUILD over the open file, and over a file with its key file removed.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "BUILD without a key file" : "BUILD over the open file");
    const std::vector<uint8_t> data = *fs_.Read("BBS.DAT");
    if (remove) {
      file_.reset();
      ASSERT_EQ(fs_.Remove("BBS.K01"), 0);
      ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/true));
    } else {
      file_->Build();
      ASSERT_EQ(file_->error_code(), 0);
    }
    ASSERT_EQ(*fs_.Read("BBS.DAT"), data) << "BUILD changed the data file";
    const CheckReport r = CheckFiles(*file_->data_file(), {file_->key_file(0)}, fs_);
    ASSERT_TRUE(r.ok()) << r.Text();
    EXPECT_EQ(r.abandoned_nodes, 0u);
    ASSERT_TRUE(FilesSound(*file_, fs_, model_));
    ASSERT_TRUE(DenselyLaidOut(*file_, model_.order().size()));
    EXPECT_LE(file_->key_header(0).node_count, nodes_before);
    ASSERT_TRUE(WalksMatch(*file_, model_));
    ASSERT_TRUE(PositioningMatches(*file_, model_, maker_));
  }
}

TEST_P(KeyedFileModelTest, AddReusesTheLastDeletedSlotFirst) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/true));
  for (int i = 0; i < 80; ++i) {
    ASSERT_NO_FATAL_FAILURE(DoAdd());
  }
  const int kSteps = 1500;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Bursts of deletions, then bursts of additions that use the chain up
    // and append beyond it.
    const bool deleting = (step / 50) % 2 == 0;
    if (maker_.Pick(100) < (deleting ? 80 : 25)) {
      ASSERT_NO_FATAL_FAILURE(DoDelete());
    } else {
      const uint32_t want = model_.NextAddNumber();
      const bool reused = !model_.free_chain().empty();
      ASSERT_NO_FATAL_FAILURE(DoAdd());
      if (reused) {
        ASSERT_EQ(StatusOnDisk(want), kSlotAdded) << "reused slot " << want;
      }
    }
    if (maker_.Pick(10) == 0) {
      ASSERT_NO_FATAL_FAILURE(DoPut());
    }
    ASSERT_TRUE(FilesSound(*file_, fs_, model_));
    const std::vector<uint32_t> want_chain(model_.free_chain().rbegin(),
                                           model_.free_chain().rend());
    ASSERT_EQ(ChainOnDisk(), want_chain) << "free chain, most recently deleted first";
    ASSERT_EQ(file_->data_header().deleted_count, want_chain.size());
    if (step % 200 == 199) {
      // The chain lives in the file: it survives reopening and BUILD.
      ASSERT_NO_FATAL_FAILURE(Reopen(/*build=*/maker_.Pick(2) == 0));
      ASSERT_EQ(ChainOnDisk(), want_chain);
      ASSERT_TRUE(WalksMatch(*file_, model_));
    }
  }
  // Everything deleted, then added again: the slots come back in the
  // reverse order of their deletion, and only then does the file grow.
  while (!model_.live().empty()) {
    ASSERT_NO_FATAL_FAILURE(DoDelete());
  }
  const std::vector<uint32_t> chain = model_.free_chain();
  const uint32_t slots = model_.slot_count();
  ASSERT_TRUE(FilesSound(*file_, fs_, model_));
  for (size_t i = 0; i < chain.size() + 3; ++i) {
    const uint32_t want = i < chain.size() ? chain[chain.size() - 1 - i]
                                           : slots + static_cast<uint32_t>(i - chain.size() + 1);
    ASSERT_EQ(model_.NextAddNumber(), want);
    ASSERT_NO_FATAL_FAILURE(DoAdd());
  }
  ASSERT_TRUE(FilesSound(*file_, fs_, model_));
  ASSERT_TRUE(ChainOnDisk().empty());
  ASSERT_TRUE(WalksMatch(*file_, model_));
}

INSTANTIATE_BOTH_READ_PATHS(KeyedFileModelTest);

}  // namespace
}  // namespace kostep::storage
