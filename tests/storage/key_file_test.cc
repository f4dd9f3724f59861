// Tests of the key file: opening checks, the exact reshaping of insertions
// and removals node by node, reading in key order, and damaged files.
#include "storage/key_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "check_support.h"
#include "platform/memory_file_system.h"
#include "storage/bytes.h"
#include "storage/check.h"
#include "storage/declaration.h"
#include "storage/key_iterator.h"

namespace kostep::storage {
namespace {

using testing::CheckKeyFile;

// Key values are compared eight bytes at a time; the order must be
// memcmp's for every length (words and a tail), for bytes of 0x80 and above,
// and wherever the first difference lies.
TEST(KeyCompareTest, CompareBytesOrdersAsMemcmp) {
  // memcmp promises only the sign of its result, not its size, so both results are reduced to -1,
  // 0 or 1 before they are compared.
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of a generator modulo 2^32 repeat after short
    // periods. The fixed seed makes each run draw the same bytes.
    return static_cast<uint8_t>(seed >> 16);
  };
  const uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, ' ', 'A'};
  // Lengths 0 to 21 cover nothing to compare, a tail alone, whole words at 8 and 16, and two words
  // with a tail of up to five bytes.
  for (size_t n = 0; n <= 21; ++n) {
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<uint8_t> a(n + 1), b;  // one byte more: never an empty buffer
      for (uint8_t& x : a) x = next();
      b = a;
      // Trial 0 and length 0 keep the buffers equal, so a result of 0 is tested too. Otherwise one
      // position gets edge values, where a signed byte comparison would order 0x7F and 0x80 the
      // wrong way round.
      if (n > 0 && trial > 0) {
        const size_t at = next() % n;
        a[at] = edges[next() % sizeof edges];
        b[at] = edges[next() % sizeof edges];
        // If the two edge values differ, this later byte must not change the result. If they
        // happen to be equal, it becomes the first difference itself.
        if (trial % 3 == 0 && at + 1 < n) b[at + 1] = next();  // more after the first
      }
      EXPECT_EQ(sign(CompareBytes(a.data(), b.data(), n)), sign(std::memcmp(a.data(), b.data(), n)))
          << "length " << n << ", trial " << trial;
    }
  }
}

constexpr char kPath[] = "BBS.K01";
constexpr auto kRw = platform::OpenMode::kReadWriteExclusive;

// A 16-byte BBS key value: the number as 13 digits, then the state.
std::vector<uint8_t> K(int v, const char* state = "IL ") {
  // Zero padding makes byte order agree with numeric order for v >= 0, and the state is cut or
  // padded to three characters. K(7) gives "0000000000007IL ".
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%013d%-3.3s", v, state);
  // Exactly 16 bytes are taken, which leaves out the terminator that snprintf wrote.
  return std::vector<uint8_t>(buf, buf + 16);
}
// Reverses K for the digits. A key has no terminator, so they are copied into a zeroed buffer
// whose 14th byte ends the string for atoi.
int KeyNumber(const uint8_t* key) {
  char buf[14] = {};
  std::memcpy(buf, key, 13);
  return std::atoi(buf);
}

// The key file a BUILD over no records writes: block 0 and one empty node.
void WriteEmptyKeyFile(platform::MemoryFileSystem& fs, const std::string& path,
                       uint8_t flags = 0x30, uint16_t entry_size = 20) {
  // The second block stays all zeros, which reads as a node with count 0 and no next, previous or
  // parent.
  std::vector<uint8_t> bytes(2 * kKeyBlockSize, 0);
  KeyHeaderInfo h;
  h.root = 1;
  h.node_count = 1;
  h.last_leaf = 1;
  h.flags = flags;
  // A 512-byte node has 499 bytes left after its 13-byte head. Entries of 20 bytes give a capacity
  // of 24, the number on which the split tests below are built; entries of 24 bytes give 20.
  h.capacity = static_cast<uint8_t>(499 / entry_size);
  h.component_count = 2;
  h.entry_size = entry_size;
  h.depth = 1;
  EncodeKeyHeader(h, bytes.data());
  fs.Write(path, bytes);
}

// A decoded copy of one node as it stood in the file when read. It does not follow later changes,
// so tests call Node again after each step.
struct NodeView {
  int count = 0;
  uint32_t next = 0, prev = 0, parent = 0;
  std::vector<uint32_t> numbers;  // record or child numbers
  std::vector<int> keys;          // key values as their numbers
  // True while every byte after the last counted entry is zero, which shows that removed or moved
  // entries leave nothing behind.
  bool tail_zero = true;
};

// Gives each test its own in-memory file system with an empty, open key file. Node, Zeroed and
// DiskHeader decode the bytes in the file instead of asking kf_, so they check what was really
// written, whereas kf_.header() shows the state held in memory.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteEmptyKeyFile(fs_, kPath);
    ASSERT_EQ(kf_.Open(kRw).code(), 0);
  }

  // Block 0 is the header, so node n starts at n * 512. Its head holds the count in byte 0, then
  // next, previous and parent at 1, 5 and 9; entries follow from byte 13.
  NodeView Node(uint32_t n) {
    std::vector<uint8_t> b = *fs_.Read(kPath);
    EXPECT_GE(b.size(), (n + 1) * kKeyBlockSize);
    const uint8_t* p = &b[n * kKeyBlockSize];
    NodeView v;
    v.count = p[0];
    v.next = LoadU32(p + 1);
    v.prev = LoadU32(p + 5);
    v.parent = LoadU32(p + 9);
    for (int i = 0; i < v.count; ++i) {
      // Each entry is a 4-byte record or child number followed by the 16-byte key. Entry 2, for
      // example, starts at 13 + 40 = 53 and its key at 57.
      const uint8_t* e = p + 13 + static_cast<size_t>(i) * 20;
      v.numbers.push_back(LoadU32(e));
      v.keys.push_back(KeyNumber(e + 4));
    }
    for (size_t i = 13 + v.count * 20; i < kKeyBlockSize; ++i) v.tail_zero &= p[i] == 0;
    return v;
  }
  // Looks at the whole block, head included, so a node that merely has count 0 but keeps a link
  // does not pass.
  bool Zeroed(uint32_t n) {
    std::vector<uint8_t> b = *fs_.Read(kPath);
    for (size_t i = 0; i < kKeyBlockSize; ++i) {
      if (b[n * kKeyBlockSize + i] != 0) return false;
    }
    return true;
  }
  KeyHeaderInfo DiskHeader() { return DecodeKeyHeader(fs_.Read(kPath)->data()); }
  // Inserts keys v (record number = v unless given).
  void Add(int v, uint32_t recno = 0) {
    // A recno of 0 selects v as the record number, so a test that needs equal keys with different
    // records calls Insert directly.
    kf_.Insert(K(v), recno ? recno : static_cast<uint32_t>(v));
  }
  void Del(int v, uint32_t recno = 0) {
    kf_.Remove(K(v), recno ? recno : static_cast<uint32_t>(v));
  }
  // Collects record numbers in key order through an iterator. An empty file gives an empty list
  // because SeekFirst then returns false.
  std::vector<uint32_t> Forward() {
    std::vector<uint32_t> out;
    KeyIterator it(kf_);
    for (bool ok = it.SeekFirst(); ok; ok = it.Next()) out.push_back(it.recno());
    return out;
  }
  void ExpectSound() {
    CheckReport r = CheckKeyFile(kf_);
    EXPECT_TRUE(r.ok()) << r.Text();
    // The file must end exactly after the last counted node. Emptied nodes stay in node_count, so
    // their zeroed blocks are part of this size.
    EXPECT_EQ(fs_.Read(kPath)->size(), (kf_.header().node_count + 1) * kKeyBlockSize);
  }

  // Must be declared before kf_, which is constructed from it; members are initialised in
  // declaration order.
  platform::MemoryFileSystem fs_;
  KeyFile kf_{BbsDeclaration(), 0, kPath, fs_};
};

// The same KeyFile object is opened again after each failure, so a failed Open must leave it fit
// for another try. Most mismatches come back as a status code, but wrong flags are thrown as a
// FatalError.
TEST_F(KeyFileTest, OpenReportsMissingShortAndMismatchedFiles) {
  platform::MemoryFileSystem fs;
  KeyFile kf(BbsDeclaration(), 0, "X.K01", fs);
  EXPECT_EQ(kf.Open(kRw).code(), kKeyFileMustBeRebuilt);
  fs.Write("X.K01", std::vector<uint8_t>(34, 0));
  EXPECT_EQ(kf.Open(kRw).code(), kInvalidKeyFile);
  // The declared key has 16 bytes and each entry adds a 4-byte record number, so 20 is expected
  // and an entry size of 24 belongs to another declaration.
  WriteEmptyKeyFile(fs, "X.K01", 0x30, 24);
  EXPECT_EQ(kf.Open(kRw).code(), kDataFileMismatch);
  EXPECT_FALSE(kf.is_open());
  WriteEmptyKeyFile(fs, "X.K01", 0x10);
  try {
    static_cast<void>(kf.Open(kRw));
    FAIL() << "flags 0x10 instead of 0x30 accepted";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), kInvalidKeyDeclaration);
  }
  // Bit 0x01 and other bits are not compared.
  WriteEmptyKeyFile(fs, "X.K01", 0x31);
  EXPECT_EQ(kf.Open(kRw).code(), 0);
}

TEST_F(KeyFileTest, OpenStopsOnAnUnreadableOrImplausibleRoot) {
  // Each case overwrites a few bytes of a good two-block file. Offsets below 512 fall in the
  // header, and 512 is the count byte of node 1, where 25 is one above the capacity of 24.
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    // A length of 700 leaves the header whole but only 188 bytes of the root's block.
    size_t cut;  // 0: keep length
  } cases[] = {
      {"root beyond node count", 0, {9, 0, 0, 0}, 0},
      {"root zero", 0, {0, 0, 0, 0}, 0},
      {"node count above the file", 8, {5, 0, 0, 0}, 0},
      {"root block cut short", 0, {}, 700},
      {"count above capacity", 512, {25}, 0},
      {"depth zero", 33, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    platform::MemoryFileSystem fs;
    WriteEmptyKeyFile(fs, "X.K01");
    std::vector<uint8_t> b = *fs.Read("X.K01");
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    if (c.cut) b.resize(c.cut);
    fs.Write("X.K01", b);
    KeyFile kf(BbsDeclaration(), 0, "X.K01", fs);
    try {
      static_cast<void>(kf.Open(kRw));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), kInvalidKeyFile) << c.name;
      EXPECT_FALSE(e.detail().empty()) << c.name;
    }
    // A throw from Open must not leave the file half open.
    EXPECT_FALSE(kf.is_open()) << c.name;
  }
}

TEST_F(KeyFileTest, AppendingToAFullRootLeafGrowsANewLastLeafAndARoot) {
  // 24 entries fill node 1 exactly, so the tree is still a single leaf that is also the root.
  for (int v = 1; v <= 24; ++v) Add(v * 10);
  EXPECT_EQ(kf_.header().depth, 1);
  EXPECT_EQ(Node(1).count, 24);
  Add(250);
  // Nodes are numbered in the order they are made: the new leaf is 2 and the root above both
  // leaves is 3. The full leaf is not split, as 250 lies after all its keys.
  KeyHeaderInfo h = DiskHeader();
  EXPECT_EQ(h.root, 3u);
  EXPECT_EQ(h.depth, 2);
  EXPECT_EQ(h.node_count, 3u);
  EXPECT_EQ(h.last_leaf, 2u);
  EXPECT_EQ(h.entry_count, 25u);
  EXPECT_EQ(h.first_entry_record, 10u);
  EXPECT_EQ(h.last_entry_record, 250u);
  NodeView leaf1 = Node(1), leaf2 = Node(2), root = Node(3);
  EXPECT_EQ(leaf1.count, 24);
  EXPECT_EQ(leaf1.next, 2u);
  EXPECT_EQ(leaf1.parent, 3u);
  EXPECT_EQ(leaf2.numbers, std::vector<uint32_t>{250});
  EXPECT_EQ(leaf2.prev, 1u);
  EXPECT_EQ(leaf2.next, 0u);
  EXPECT_EQ(leaf2.parent, 3u);
  EXPECT_EQ(root.numbers, (std::vector<uint32_t>{1, 2}));
  // An upper entry holds the last key of its child, so the root carries 240 for node 1 and 250 for
  // node 2.
  EXPECT_EQ(root.keys, (std::vector<int>{240, 250}));
  EXPECT_EQ(root.next | root.prev | root.parent, 0u);
  // With room at the last leaf, the new key becomes the root's last key.
  Add(260);
  EXPECT_EQ(Node(3).keys, (std::vector<int>{240, 260}));
  ExpectSound();
}

TEST_F(KeyFileTest, AppendingPastAFullUpperRightEdgeMakesASingleEntryNodeAndANewRoot) {
  // 576 ascending keys fill 24 leaves under root 3: nodes 1, 2 and 4 to 25. Key 577 then needs
  // leaf 26, node 27 beside the full root, and root 28 above both, which raises the depth to 3.
  for (int v = 1; v <= 24 * 24 + 1; ++v) Add(v);
  KeyHeaderInfo h = DiskHeader();
  EXPECT_EQ(h.depth, 3);
  EXPECT_EQ(h.node_count, 28u);
  EXPECT_EQ(h.root, 28u);
  EXPECT_EQ(h.last_leaf, 26u);
  NodeView root = Node(28), upper = Node(27), old_root = Node(3), leaf = Node(26);
  EXPECT_EQ(root.numbers, (std::vector<uint32_t>{3, 27}));
  EXPECT_EQ(root.keys, (std::vector<int>{576, 577}));
  EXPECT_EQ(upper.numbers, std::vector<uint32_t>{26});
  EXPECT_EQ(upper.prev, 3u);
  EXPECT_EQ(upper.parent, 28u);
  EXPECT_EQ(old_root.count, 24);
  EXPECT_EQ(old_root.next, 27u);
  EXPECT_EQ(old_root.parent, 28u);
  EXPECT_EQ(leaf.parent, 27u);
  EXPECT_EQ(leaf.prev, 25u);
  ExpectSound();
}

// Full leaf [10..240]: the split gives the new node the first 12 entries;
// position 12 exactly goes into the new node as its 13th entry.
TEST_F(KeyFileTest, SplittingAFullLeafWithoutNeighbourGivesTheFirstHalfToANewPreviousNode) {
  struct Case {
    int key;
    // The right list gives only the first keys expected in node 1; an empty one skips that check.
    // Key 5 goes to position 0 and 125 to position 12, both in the new node; 135 goes to position
    // 13, so it stays in node 1 as its second entry after 130.
    std::vector<int> left, right;  // keys of the new node 2 and of node 1
  } cases[] = {
      {5, {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}, {}},
      {125, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 125}, {}},
      {135, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}, {130, 135}},
  };
  for (const Case& c : cases) {
    platform::MemoryFileSystem fs;
    WriteEmptyKeyFile(fs, kPath);
    KeyFile kf(BbsDeclaration(), 0, kPath, fs);
    ASSERT_EQ(kf.Open(kRw).code(), 0);
    for (int v = 1; v <= 24; ++v) kf.Insert(K(v * 10), v * 10);
    kf.Insert(K(c.key), c.key);
    // Node reads from fs_, so the bytes are copied there. kf_ still holds its own older state and
    // must not be used in this test after that; header and soundness are checked through kf.
    fs_.Write(kPath, *fs.Read(kPath));  // inspect through the fixture
    NodeView left = Node(2), right = Node(1), root = Node(3);
    std::vector<int> right_front(right.keys.begin(),
                                 right.keys.begin() + std::min<size_t>(2, right.keys.size()));
    EXPECT_EQ(left.keys, c.left) << c.key;
    if (!c.right.empty()) {
      EXPECT_EQ(right_front, c.right) << c.key;
    }
    EXPECT_EQ(left.count + right.count, 25) << c.key;
    EXPECT_EQ(left.next, 1u);
    EXPECT_EQ(left.prev, 0u);
    EXPECT_EQ(right.prev, 2u);
    EXPECT_EQ(left.parent, 3u);
    EXPECT_EQ(right.parent, 3u);
    // Node 1 drops from 24 entries to 12 or 13, so the places freed by the move must have been
    // zeroed.
    EXPECT_TRUE(right.tail_zero) << c.key;
    EXPECT_EQ(root.numbers, (std::vector<uint32_t>{2, 1}));
    // Only the new node brings a new key to the root. Node 1 keeps its upper half and with it the
    // last key, 240.
    EXPECT_EQ(root.keys, (std::vector<int>{left.keys.back(), 240}));
    EXPECT_EQ(kf.header().first_entry_record, c.key == 5 ? 5u : 10u);
    CheckReport r = CheckKeyFile(kf);
    EXPECT_TRUE(r.ok()) << r.Text();
  }
}

TEST_F(KeyFileTest, AFullLeafGivesAnEntryToItsPreviousNeighbourWithRoom) {
  for (int v = 1; v <= 24; ++v) Add(v * 10);
  Add(125);                                 // node 2: 10..120,125 (13); node 1: 130..240 (12)
  for (int v = 241; v <= 252; ++v) Add(v);  // node 1 full again
  // Without a full leaf here, the next insertions would simply go into node 1 and the neighbour
  // would not be tried.
  ASSERT_EQ(Node(1).count, 24);
  // Position 0 of the full leaf: the new entry goes to the neighbour alone.
  Add(128);
  EXPECT_EQ(Node(2).keys.back(), 128);
  EXPECT_EQ(Node(2).count, 14);
  EXPECT_EQ(Node(1).keys.front(), 130);
  // The root's key for node 2 must rise from 125 to 128, or a search for 128 would be led to node
  // 1.
  EXPECT_EQ(Node(3).keys, (std::vector<int>{128, 252}));
  // Position 1: the leaf's first entry moves over, the new one takes its place.
  Add(135);
  EXPECT_EQ(Node(2).keys.back(), 130);
  EXPECT_EQ(Node(2).count, 15);
  EXPECT_EQ(Node(1).keys.front(), 135);
  EXPECT_EQ(Node(1).count, 24);
  EXPECT_EQ(Node(3).keys, (std::vector<int>{130, 252}));
  // No node was added: giving an entry away took the place of a split both times.
  EXPECT_EQ(kf_.header().node_count, 3u);
  ExpectSound();
}

TEST_F(KeyFileTest, EqualKeysKeepRecordOrderAcrossLeaves) {
  // 30 equal keys, added in scrambled record order.
  std::vector<uint32_t> recnos;
  // 31 is prime, so r * 17 modulo 31 gives each number from 1 to 30 once and not 0. The order
  // begins 17, 3, 20, 6. Thirty entries exceed one leaf, so the equal keys must span two.
  for (uint32_t r = 1; r <= 30; ++r) recnos.push_back((r * 17) % 31);
  for (uint32_t r : recnos) kf_.Insert(K(7), r);
  std::vector<uint32_t> want;
  for (uint32_t r = 1; r <= 30; ++r) want.push_back(r);
  EXPECT_EQ(Forward(), want);
  EXPECT_TRUE(kf_.HasKey(K(7)));
  EXPECT_FALSE(kf_.HasKey(K(8)));
  KeyIterator it(kf_);
  // Seek finds the first entry at or after the pair, with the key compared first and the record
  // number second. So (7, 31) finds nothing, while (6, 99) lands on record 1 of key 7 although 99
  // is the larger number.
  ASSERT_TRUE(it.Seek(K(7), 0));
  EXPECT_EQ(it.recno(), 1u);
  ASSERT_TRUE(it.Seek(K(7), 25));
  EXPECT_EQ(it.recno(), 25u);
  EXPECT_FALSE(it.Seek(K(7), 31));
  ASSERT_TRUE(it.Seek(K(6), 99));
  EXPECT_EQ(it.recno(), 1u);
  ExpectSound();
}

TEST_F(KeyFileTest, AHigherRecordNumberAmongEqualKeysLandsAtTheFrontOfTheNextLeaf) {
  for (int v = 1; v <= 24; ++v) Add(v * 10);
  Add(125);  // node 2 ends with 125, node 1 starts with 130
  // The pair (125, 500) sorts after (125, 125), the last entry of node 2, and before 130. The
  // root's key for node 2 is also 125, so the key value alone cannot tell which leaf is right.
  kf_.Insert(K(125), 500);
  NodeView n1 = Node(1);
  EXPECT_EQ(n1.keys.front(), 125);
  EXPECT_EQ(n1.numbers.front(), 500u);
  EXPECT_EQ(Node(2).keys.back(), 125);
  ExpectSound();
}

// Covers the three places where a removal reaches beyond the leaf: the parent's copy of a last
// key, and the header's record numbers of the first and last entries.
TEST_F(KeyFileTest, RemovingTheLastEntryOfALeafUpdatesItsParentsKey) {
  for (int v = 1; v <= 24; ++v) Add(v * 10);
  Add(125);
  Del(125);
  EXPECT_EQ(Node(2).keys.back(), 120);
  EXPECT_EQ(Node(3).keys, (std::vector<int>{120, 240}));
  EXPECT_TRUE(Node(2).tail_zero);
  Del(240);
  EXPECT_EQ(Node(3).keys, (std::vector<int>{120, 230}));
  EXPECT_EQ(kf_.header().last_entry_record, 230u);
  Del(10);
  EXPECT_EQ(kf_.header().first_entry_record, 20u);
  ExpectSound();
}

TEST_F(KeyFileTest, AnEmptiedLeafIsUnlinkedAndZeroedAndNodeCountStays) {
  for (int v = 1; v <= 49; ++v) Add(v);  // leaves 1, 2, 4 under root 3
  ASSERT_EQ(Node(3).numbers, (std::vector<uint32_t>{1, 2, 4}));
  // Keys 25 to 48 are all of node 2, the middle leaf, so its neighbours 1 and 4 must be joined to
  // each other.
  for (int v = 25; v <= 48; ++v) Del(v);
  EXPECT_TRUE(Zeroed(2));
  EXPECT_EQ(Node(1).next, 4u);
  EXPECT_EQ(Node(4).prev, 1u);
  EXPECT_EQ(Node(3).numbers, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(kf_.header().node_count, 4u);
  EXPECT_EQ(Forward().size(), 25u);
  ExpectSound();
}

TEST_F(KeyFileTest, EmptyingTheLastLeafCollapsesTheRootBackToALeaf) {
  for (int v = 1; v <= 25; ++v) Add(v);
  // Leaf 2 held only key 25. Without it root 3 would have a single child, so leaf 1 becomes the
  // root again, its links are cleared and both other nodes are zeroed.
  Del(25);
  KeyHeaderInfo h = DiskHeader();
  EXPECT_EQ(h.root, 1u);
  EXPECT_EQ(h.depth, 1);
  EXPECT_EQ(h.node_count, 3u);
  EXPECT_EQ(h.last_leaf, 1u);
  EXPECT_EQ(h.last_entry_record, 24u);
  EXPECT_TRUE(Zeroed(2));
  EXPECT_TRUE(Zeroed(3));
  NodeView root = Node(1);
  EXPECT_EQ(root.next | root.prev | root.parent, 0u);
  ExpectSound();
  // The root leaf emptied stays the root with count 0.
  for (int v = 1; v <= 24; ++v) Del(v);
  h = DiskHeader();
  EXPECT_EQ(h.root, 1u);
  // With no entries left, 0 in both record fields means that there is no first or last entry.
  EXPECT_EQ(h.entry_count, 0u);
  EXPECT_EQ(h.first_entry_record, 0u);
  EXPECT_EQ(h.last_entry_record, 0u);
  EXPECT_TRUE(Zeroed(1));
  KeyIterator it(kf_);
  EXPECT_FALSE(it.SeekFirst());
  EXPECT_FALSE(it.SeekLast());
  ExpectSound();
}

// Both halves of the pair must match: the first attempt has the right key with another record
// number, the second the right record number with another key.
TEST_F(KeyFileTest, RemovingAMissingEntryStopsWithUnableToDeleteKey) {
  Add(10);
  for (auto [v, r] : {std::pair{10, 11u}, std::pair{11, 10u}}) {
    try {
      kf_.Remove(K(v), r);
      FAIL() << "removed a missing entry";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), kKeyFileMustBeRebuilt);
      EXPECT_EQ(e.context(), "UNABLE TO DELETE KEY");
    }
  }
  // The failed attempts must have left the one real entry in place.
  EXPECT_EQ(Forward(), std::vector<uint32_t>{10});
}

TEST_F(KeyFileTest, ReadingInKeyOrderWalksBothWaysAndStopsAtTheEnds) {
  // Descending order puts each new key at the front, so this tree grows through splits and moves
  // to the previous leaf, not by appending.
  for (int v = 100; v >= 1; --v) Add(v);
  std::vector<uint32_t> fwd = Forward();
  ASSERT_EQ(fwd.size(), 100u);
  for (size_t i = 0; i < fwd.size(); ++i) EXPECT_EQ(fwd[i], i + 1);
  KeyIterator it(kf_);
  ASSERT_TRUE(it.SeekLast());
  uint32_t expect = 100;
  do {
    // The decrement follows each comparison, so expect ends at 0 only if all 100 entries were
    // visited.
    EXPECT_EQ(it.recno(), expect--);
  } while (it.Prev());
  EXPECT_EQ(expect, 0u);
  EXPECT_EQ(it.recno(), 1u);  // Prev at the start keeps the position
  ASSERT_TRUE(it.Seek(K(50), 0));
  EXPECT_EQ(KeyNumber(it.key().data()), 50);
  ExpectSound();
}

// An iterator stands on its entry's (key, record number), not on a node
// place: after a change it steps from where that pair lies now, even when
// the entry itself has gone, and a move that finds nothing leaves it as it
// was.
TEST_F(KeyFileTest, AnIteratorStepsFromItsEntryAfterTheFileChanges) {
  struct Case {
    const char* name;
    std::function<void(KeyFile&)> change;
    // Results expected from an iterator standing on 100 in a file of the even keys 2 to 200. With
    // entry 100 removed, for instance, SeekAtOrAfter gives 102 and SeekAtOrBefore gives 98.
    int next, prev, at_or_after, at_or_before;  // -1: nothing found
  } cases[] = {
      {"no change", [](KeyFile&) {}, 102, 98, 100, 100},
      {"its entry removed", [](KeyFile& kf) { kf.Remove(K(100), 100); }, 102, 98, 102, 98},
      {"entries put beside it",
       [](KeyFile& kf) {
         kf.Insert(K(101), 101);
         kf.Insert(K(99), 99);
       },
       101, 99, 100, 100},
      {"everything after it removed",
       [](KeyFile& kf) {
         for (int v = 102; v <= 200; v += 2) kf.Remove(K(v), v);
       },
       -1, 98, 100, 100},
      {"everything removed",
       [](KeyFile& kf) {
         for (int v = 2; v <= 200; v += 2) kf.Remove(K(v), v);
       },
       -1, -1, -1, -1},
  };
  using Move = bool (KeyIterator::*)();
  // Pairs each move with the Case member that holds its expected result, so one loop body serves
  // all four.
  const std::pair<Move, int Case::*> moves[] = {
      {&KeyIterator::Next, &Case::next},
      {&KeyIterator::Prev, &Case::prev},
      {&KeyIterator::SeekAtOrAfter, &Case::at_or_after},
      {&KeyIterator::SeekAtOrBefore, &Case::at_or_before},
  };
  for (const Case& c : cases) {
    for (const auto& [move, want] : moves) {
      // Each pairing of case and move needs a new file and iterator, since the change alters the
      // file and a successful move can alter the position.
      platform::MemoryFileSystem fs;
      WriteEmptyKeyFile(fs, kPath);
      KeyFile kf(BbsDeclaration(), 0, kPath, fs);
      ASSERT_EQ(kf.Open(kRw).code(), 0);
      kf.SetCache(0);
      for (int v = 2; v <= 200; v += 2) kf.Insert(K(v), v);
      KeyIterator it(kf);
      ASSERT_TRUE(it.Seek(K(100), 100));
      c.change(kf);
      const bool found = (it.*move)();
      ASSERT_EQ(found, c.*want >= 0) << c.name;
      // Found or not, the iterator holds a whole entry of its own.
      const int stands = found ? c.*want : 100;
      EXPECT_EQ(KeyNumber(it.key().data()), stands) << c.name;
      EXPECT_EQ(it.recno(), static_cast<uint32_t>(stands)) << c.name;
    }
  }
}

// What an iterator gives is its own copy: another walk through the whole
// file (every node in and out of the cache) does not touch it.
TEST_F(KeyFileTest, AnIteratorsEntryOutlivesTheNodeCache) {
  kf_.SetCache(0);
  // 2000 entries at 24 to a leaf need at least 84 leaves, so the walk from the end goes through
  // many nodes.
  for (int v = 1; v <= 2000; ++v) Add(v);
  KeyIterator held(kf_);
  ASSERT_TRUE(held.Seek(K(7), 0));
  // The span is kept across the whole second walk and compared with a copy taken beforehand. If it
  // pointed into a cached node, reading other nodes could change or free the bytes under it.
  const std::span<const uint8_t> key = held.key();
  const std::vector<uint8_t> before(key.begin(), key.end());
  KeyIterator walk(kf_);
  int walked = 0;
  for (bool ok = walk.SeekLast(); ok; ok = walk.Prev()) ++walked;
  EXPECT_EQ(walked, 2000);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), before);
  EXPECT_EQ(held.recno(), 7u);
  // Stepping still works after the other walk: the two iterators share the key file but not a
  // position.
  ASSERT_TRUE(held.Next());
  EXPECT_EQ(held.recno(), 8u);
}

TEST_F(KeyFileTest, LoopingLinksAndLyingParentsEndInInvalidKeyFile) {
  for (int v = 1; v <= 49; ++v) Add(v);  // leaves 1, 2, 4 under root 3
  struct Case {
    const char* name;
    // Written as node number * 512 plus the field's place in the node: 1 is the next link, 9 the
    // parent, and 13 the first child number.
    size_t offset;
    std::vector<uint8_t> bytes;
    std::function<void(KeyFile&)> op;
  } cases[] = {
      {"leaf next loops to itself",
       4 * 512 + 1,
       {4, 0, 0, 0},
       [](KeyFile& kf) { kf.Insert(K(1000), 1000); }},
      {"walk forward through a loop",
       2 * 512 + 1,
       {1, 0, 0, 0},
       [](KeyFile& kf) {
         KeyIterator it(kf);
         // The body is empty because the walk itself is the test: leaf 2 points back to leaf 1, so
         // following the links without a check would go round for ever.
         for (bool ok = it.SeekFirst(); ok; ok = it.Next()) {
         }
       }},
      {"parent lies", 4 * 512 + 9, {1, 0, 0, 0}, [](KeyFile& kf) { kf.Insert(K(1000), 1000); }},
      {"child beyond node count",
       3 * 512 + 13,
       {99, 0, 0, 0},
       [](KeyFile& kf) { kf.HasKey(K(1)); }},
      {"count above capacity", size_t{2} * 512, {200}, [](KeyFile& kf) { kf.HasKey(K(30)); }},
  };
  // Taken once from the sound file; each case damages its own copy, so no damage carries over to
  // the next.
  std::vector<uint8_t> good = *fs_.Read(kPath);
  for (const Case& c : cases) {
    platform::MemoryFileSystem fs;
    std::vector<uint8_t> b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    fs.Write(kPath, b);
    KeyFile kf(BbsDeclaration(), 0, kPath, fs);
    // Opening must succeed in every case, as the damage lies in leaves or in the root's entries,
    // which Open does not reject. It has to be met by the operation or the checker.
    ASSERT_EQ(kf.Open(kRw).code(), 0);
    try {
      c.op(kf);
      // Some damage is only seen by the checker; then it must see it.
      EXPECT_FALSE(CheckKeyFile(kf).ok()) << c.name;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), kInvalidKeyFile) << c.name;
      EXPECT_FALSE(e.detail().empty()) << c.name;
    }
    EXPECT_FALSE(CheckKeyFile(kf).ok()) << c.name;
  }
}

TEST_F(KeyFileTest, AFailedWriteIsFatalWithTheSystemsError) {
  for (int v = 1; v <= 24; ++v) Add(v);
  // Installed after the 24 insertions, so only the next one meets failing writes. Returning 0 lets
  // an operation through; any other value is the system error that FatalError must carry.
  fs_.set_fault_hook([](const platform::FaultEvent& e) {
    return e.op == platform::FaultEvent::Op::kWrite ? 28 : 0;
  });
  try {
    Add(25);
    FAIL() << "write failure ignored";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.os_error(), 28);
    EXPECT_EQ(e.context(), "ERROR IN PUTNODE");
  }
}

TEST_F(KeyFileTest, TheCacheNeverServesAStaleNode) {
  kf_.SetCache(1.0);
  for (int v = 1; v <= 200; ++v) Add(v * 2);
  // The three loops mix insertions between existing keys with removals, so nodes already read are
  // changed again. v = 1 adds 3 and later removes 2; 200 + 67 - 100 = 167 entries remain.
  for (int v = 1; v <= 200; v += 3) Add(v * 2 + 1);
  for (int v = 1; v <= 200; v += 2) Del(v * 2);
  // A second KeyFile has read nothing yet, so it sees only what is in the file. The two walks
  // agree only if kf_ has written its changes and does not answer from outdated nodes.
  KeyFile fresh(BbsDeclaration(), 0, kPath, fs_);
  ASSERT_EQ(fresh.Open(platform::OpenMode::kReadOnlyShared).code(), 0);
  std::vector<uint32_t> a = Forward(), b;
  KeyIterator it(fresh);
  for (bool ok = it.SeekFirst(); ok; ok = it.Next()) b.push_back(it.recno());
  EXPECT_EQ(a, b);
  ExpectSound();
}

}  // namespace
}  // namespace kostep::storage
