// Randomized tests: thousands of insertions and removals with clustered
// and equal keys against an in-memory model, the checker's tree invariants
// after every step, and the key-order walks compared both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "check_support.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/declaration.h"
#include "storage/key_file.h"
#include "storage/key_iterator.h"

namespace kostep::storage {
namespace {

using testing::CheckKeyFile;
using Entry = std::pair<std::vector<uint8_t>, uint32_t>;

// Lays down two blocks: the header, and node 1 left all zero, which reads as a leaf with no
// entries, no neighbours and no parent. The header must agree with that, so root, node count and
// last leaf are all 1 and the depth is 1.
void WriteEmptyKeyFile(platform::MemoryFileSystem& fs, const std::string& path) {
  std::vector<uint8_t> bytes(2 * kKeyBlockSize, 0);
  KeyHeaderInfo h;
  h.root = h.node_count = h.last_leaf = 1;
  h.flags = 0x30;
  h.capacity = 24;
  h.component_count = 2;
  // A 16-byte key plus a 4-byte record number.
  h.entry_size = 20;
  h.depth = 1;
  EncodeKeyHeader(h, bytes.data());
  fs.Write(path, bytes);
}

class RandomKeyFileTest : public ::testing::TestWithParam<double> {};

TEST_P(RandomKeyFileTest, InsertionsAndRemovalsKeepTheTreeSoundAndInModelOrder) {
  const uint32_t seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  platform::MemoryFileSystem fs;
  WriteEmptyKeyFile(fs, "R.K01");
  KeyFile kf(BbsDeclaration(), 0, "R.K01", fs);
  ASSERT_EQ(kf.Open(platform::OpenMode::kReadWriteExclusive).code(), 0);
  kf.SetCache(GetParam());

  std::set<Entry> model;
  // Numbers of removed entries. Reusing them puts low record numbers among equal keys that already
  // hold higher ones, not just at the end of the run.
  std::vector<uint32_t> free_recnos;
  uint32_t next_recno = 1;
  auto random_key = [&] {
    // Clusters: a few hot phone numbers (many equal keys), a dense band,
    // and a sparse spread; states in either case.
    char buf[32];
    // Of ten picks, three give phones 0 to 3, five give 1000 to 1299 and two spread up to 999999.
    int pick = rng() % 10;
    int phone = pick < 3   ? int(rng() % 4)
                : pick < 8 ? 1000 + int(rng() % 300)
                           : int(rng() % 1000000);
    const char* states[] = {"IL ", "il ", "TX ", "   "};
    (void)std::snprintf(buf, sizeof buf, "(%03d)%07d%s", phone % 1000, phone, states[rng() % 4]);
    // Phone 1234 with "IL " prints as "(234)0001234IL ", 15 characters, so the 16th key byte is
    // the terminating NUL. Shorter text would copy uninitialised bytes of buf.
    return std::vector<uint8_t>(buf, buf + 16);
  };
  // The EXPECTs print the differing lists, and the returned bool lets the caller stop the test
  // with its step number.
  auto walk_matches = [&] {
    std::vector<Entry> fwd, bwd;
    KeyIterator it(kf);
    for (bool ok = it.SeekFirst(); ok; ok = it.Next()) {
      std::span<const uint8_t> k = it.key();
      fwd.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), it.recno());
    }
    it.Clear();
    for (bool ok = it.SeekLast(); ok; ok = it.Prev()) {
      std::span<const uint8_t> k = it.key();
      bwd.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), it.recno());
    }
    std::vector<Entry> want(model.begin(), model.end());
    EXPECT_EQ(fwd, want);
    std::reverse(bwd.begin(), bwd.end());
    EXPECT_EQ(bwd, want);
    return fwd == want && bwd == want;
  };

  const int kSteps = 4000;
  for (int step = 0; step < kSteps; ++step) {
    // Grow, shrink to nothing, grow again: roots split and collapse.
    int phase = (step / 1500) % 2;
    // Steps 0 to 1499 insert about 75% of the time, 1500 to 2999 about 25%, and from 3000 on 75%
    // again. An empty model forces an insertion, since a removal needs an entry to pick.
    bool insert = model.empty() || (rng() % 100) < (phase == 0 ? 75u : 25u);
    if (insert) {
      uint32_t recno;
      if (!free_recnos.empty() && rng() % 2) {
        size_t i = rng() % free_recnos.size();
        recno = free_recnos[i];
        free_recnos.erase(free_recnos.begin() + i);
      } else {
        // No two live entries share a number, so every (key, number) pair is new to the model and
        // emplace cannot drop one.
        recno = next_recno++;
      }
      std::vector<uint8_t> key = random_key();
      kf.Insert(key, recno);
      model.emplace(key, recno);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      kf.Remove(it->first, it->second);
      // Must come before the erase, which invalidates the iterator.
      free_recnos.push_back(it->second);
      model.erase(it);
    }
    CheckReport r = CheckKeyFile(kf);
    ASSERT_TRUE(r.ok()) << "step " << step << "\n" << r.Text();
    ASSERT_EQ(r.key_entries, model.size());
    // One block for the header and one for each node counted.
    ASSERT_EQ(fs.Read("R.K01")->size(), (kf.header().node_count + 1) * kKeyBlockSize);
    if (step % 97 == 0) {
      ASSERT_TRUE(walk_matches()) << "step " << step;
      // Lower bounds against the model.
      for (int q = 0; q < 20; ++q) {
        std::vector<uint8_t> key = random_key();
        // Record numbers start at 1, so 0 seeks to the first entry of a key; other values can land
        // inside or past a run of equal keys.
        uint32_t recno = rng() % 3 ? 0 : rng() % next_recno;
        auto it = model.lower_bound(Entry(key, recno));
        KeyIterator at(kf);
        bool found = at.Seek(key, recno);
        ASSERT_EQ(found, it != model.end());
        if (found) {
          // Comparing the number alone is enough, as it belongs to one live entry.
          ASSERT_EQ(at.recno(), it->second);
        }
        auto first = model.lower_bound(Entry(key, 0));
        bool has = first != model.end() && first->first == key;
        ASSERT_EQ(kf.HasKey(key), has);
      }
    }
  }
  ASSERT_TRUE(walk_matches());
  // A second reader of the finished file sees the same tree.
  KeyFile again(BbsDeclaration(), 0, "R.K01", fs);
  ASSERT_EQ(again.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
  CheckReport r = CheckKeyFile(again);
  EXPECT_TRUE(r.ok()) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCache, RandomKeyFileTest, ::testing::Values(0.0, 1.0));

}  // namespace
}  // namespace kostep::storage
