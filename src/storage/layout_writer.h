// The dense layout of a rebuilt key file: the entries arrive in key order
// and every node is written exactly once, block 0 last.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/bytes.h"
#include "storage/format.h"

namespace kostep::storage {

// The context of every failure of a BUILD.
inline constexpr const char* kBuildContext = "ERROR IN BUILD";
// The size of a BUILD's large writes (key file levels, ".KTP" runs).
inline constexpr size_t kBuildWriteChunk = 1u << 20;

// Throws the system's refusal of a BUILD's file operation on path.
[[noreturn]] void BuildRefused(int error, const std::string& path);
// Writes data[0..n) at offset, or throws as BuildRefused.
void BuildWriteAll(platform::File& file, uint64_t offset, const uint8_t* data, size_t n,
                   const std::string& path);

// Writes the dense tree as the sorted items arrive: one node under
// construction per level, built in place in the level's output buffer; a
// node is closed when it is full (or at the end), and its entry goes to
// the level above. Node numbers, links and parents follow from the level
// sizes by arithmetic, so every node is written exactly once. Each level's
// nodes are contiguous in the file and are written in large chunks.
class LayoutWriter {
 public:
  LayoutWriter(platform::File& file, const std::string& path, uint64_t n, int key_length,
               int capacity);

  void AddLeaf(const uint8_t* key, uint32_t recno) {
    if (first_record_ == 0 && entries_ == 0) first_record_ = recno;
    last_record_ = recno;
    ++entries_;
    Add(0, recno, key);
  }

  // The same for a key value held in `words` big-endian words (zero
  // padded, the record number in the last of them, so at most 11 bytes
  // more than the key): the words are stored whole, running past
  // the entry into room that the next entry, the node's zeroed tail, the
  // next node or the buffer's slack takes back.
  // REQUIRES: 8 * words <= key length + 4 + kSlack (the words run at most
  // kSlack bytes past the entry).
  void AddLeafWords(const uint64_t* w, size_t words, uint32_t recno) {
    assert(8 * words <= size_t(key_length_) + 4 + kSlack);
    if (first_record_ == 0 && entries_ == 0) first_record_ = recno;
    last_record_ = recno;
    ++entries_;
    Level& lv = levels_[0];
    if (lv.count == capacity_) CloseNode(0);
    uint8_t* e = NodeEntry(lv.node, lv.count, entry_size_);
    assert(EntryKey(e) + 8 * words <= lv.out.data() + lv.out.size());
    SetEntryNumber(e, recno);
    for (size_t i = 0; i < words; ++i) StoreBE64(EntryKey(e) + 8 * i, w[i]);
    ++lv.count;
  }

  // Room for what AddLeafWords may write past an entry: the record number
  // and the padding of the last word.
  static constexpr size_t kSlack = 16;

  // Writes the partial nodes of every level, flushes them, then writes and
  // flushes block 0: a power loss never leaves a header that names nodes
  // which did not reach the disk.
  void Finish(const KeyHeaderInfo& proto);

  uint32_t node_count() const { return node_count_; }
  uint16_t depth() const { return static_cast<uint16_t>(levels_.size()); }

 private:
  struct Level {
    uint8_t* node = nullptr;   // the node under construction, in out
    int count = 0;             // its entries
    uint64_t index = 0;        // its index within the level
    std::vector<uint8_t> out;  // closed nodes not yet on disk, then the open one
    size_t chunk_nodes = 1;    // nodes out holds
    size_t held = 0;           // closed nodes in out
    uint64_t out_first = 0;    // level index of the first node in out
    // The key of the node closed last, for its entry above (each level its
    // own: that entry may close the node above first).
    std::vector<uint8_t> last_key;
  };

  void Add(size_t l, uint32_t number, const uint8_t* key) {
    Level& lv = levels_[l];
    if (lv.count == capacity_) CloseNode(l);
    uint8_t* e = NodeEntry(lv.node, lv.count, entry_size_);
    SetEntryNumber(e, number);
    std::memcpy(EntryKey(e), key, key_length_);
    ++lv.count;
  }

  void CloseNode(size_t l);

  // The key of an entry for an empty node: zeros (only an empty file's
  // single leaf is empty, and it has no level above).
  const uint8_t* zero_key() {
    zero_.assign(key_length_, 0);
    return zero_.data();
  }

  void FlushLevel(size_t l);

  platform::File& file_;
  const std::string& path_;
  int key_length_;
  int entry_size_;
  int capacity_;
  std::vector<uint8_t> zero_;
  std::vector<uint64_t> counts_;  // nodes per level, leaves first
  std::vector<uint64_t> base_;    // first node number per level
  std::vector<Level> levels_;
  uint32_t node_count_ = 0;
  uint64_t entries_ = 0;
  uint32_t first_record_ = 0;
  uint32_t last_record_ = 0;
};

}  // namespace kostep::storage
