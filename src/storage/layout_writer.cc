// The dense layout of a rebuilt key file.
#include "storage/layout_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "storage/errors.h"

namespace kostep::storage {

void BuildRefused(int error, const std::string& path) {
  // A short transfer arrives here with error 0, so it is reported as EIO.
  int e = error != 0 ? error : EIO;
  throw FatalError(ErrorCodeFromErrno(e), kBuildContext, path, e);
}

void BuildWriteAll(platform::File& file, uint64_t offset, const uint8_t* data, size_t n,
                   const std::string& path) {
  platform::IoResult r = file.WriteAt(offset, data, n);
  if (r.error != 0 || r.bytes != n) BuildRefused(r.error, path);
}

LayoutWriter::LayoutWriter(platform::File& file, const std::string& path, uint64_t n,
                           int key_length, int capacity)
    : file_(file),
      path_(path),
      key_length_(key_length),
      entry_size_(KeyEntrySize(key_length)),
      capacity_(capacity) {
  // Rounds up at each level, with at least one leaf even for n = 0. For example, n = 1000 and
  // capacity 10 give counts_ 100, 10, 1.
  uint64_t c = std::max<uint64_t>(1, (n + capacity - 1) / capacity);
  counts_.push_back(c);
  while (c > 1) {
    c = (c + capacity - 1) / capacity;
    counts_.push_back(c);
  }
  const size_t depth = counts_.size();
  base_.assign(depth, 0);
  base_[depth - 1] = 1;
  // Numbers run from the root down. With counts 100, 10, 1 the root is 1, the middle level 2 to 11
  // and the leaves 12 to 111, so total is 111.
  for (size_t l = depth - 1; l-- > 0;) base_[l] = base_[l + 1] + counts_[l + 1];
  uint64_t total = base_[0] + counts_[0] - 1;
  // Node numbers are u32: only a key so long that a node holds one entry
  // could need more.
  if (total > UINT32_MAX)
    throw FatalError(kInvalidKeyDeclaration, kBuildContext, path_)
        .WithDetail("too many nodes to number for the key's length");
  node_count_ = static_cast<uint32_t>(total);
  levels_.resize(depth);
  for (size_t l = 0; l < depth; ++l) {
    Level& lv = levels_[l];
    lv.chunk_nodes = static_cast<size_t>(
        std::min<uint64_t>(counts_[l], std::max<size_t>(1, kBuildWriteChunk / kKeyBlockSize)));
    lv.out.assign(lv.chunk_nodes * kKeyBlockSize + kSlack, 0);
    lv.node = lv.out.data();
    lv.last_key.resize(key_length);
  }
}

void LayoutWriter::Finish(const KeyHeaderInfo& proto) {
  // Leaves first: closing a node adds its entry to the level above, which must have it before its
  // own last node closes. The index test also closes the empty leaf of a file with no entries.
  for (size_t l = 0; l < levels_.size(); ++l) {
    Level& lv = levels_[l];
    if (lv.count > 0 || lv.index < counts_[l]) CloseNode(l);
  }
  for (size_t l = 0; l < levels_.size(); ++l) FlushLevel(l);
  if (int e = file_.Sync(); e != 0) BuildRefused(e, path_);
  KeyHeaderInfo h = proto;
  h.root = 1;
  h.entry_count = static_cast<uint32_t>(entries_);
  h.node_count = node_count_;
  // Leaves are numbered last, so the highest node number is the last leaf.
  h.last_leaf = node_count_;
  h.last_entry_record = entries_ ? last_record_ : 0;
  h.first_entry_record = entries_ ? first_record_ : 0;
  h.depth = static_cast<uint16_t>(levels_.size());
  std::array<uint8_t, kKeyBlockSize> block{};
  EncodeKeyHeader(h, block.data());
  BuildWriteAll(file_, 0, block.data(), block.size(), path_);
  int e = file_.Sync();
  if (e != 0) BuildRefused(e, path_);
}

void LayoutWriter::CloseNode(size_t l) {
  Level& lv = levels_[l];
  // More entries than the n given to the constructor would run into another level's numbers.
  if (lv.index >= counts_[l]) throw FatalError(kInvalidKeyFile, kBuildContext, path_);
  const uint32_t id = static_cast<uint32_t>(base_[l] + lv.index);
  uint8_t* node = lv.node;
  // Neighbours and parent come from the index alone, 0 where there is none. In the example above,
  // leaf index 25 is node 37, with neighbours 38 and 36 and parent 2 + 25 / 10 = 4.
  EncodeNodeHeader(
      node, lv.count, lv.index + 1 < counts_[l] ? id + 1 : 0, lv.index > 0 ? id - 1 : 0,
      l + 1 < levels_.size() ? static_cast<uint32_t>(base_[l + 1] + lv.index / capacity_) : 0);
  const size_t used = static_cast<size_t>(NodeEntry(node, lv.count, entry_size_) - node);
  // Clears what an earlier chunk or the overrun of AddLeafWords left behind the last entry.
  std::memset(node + used, 0, kKeyBlockSize - used);
  const bool has_key = lv.count > 0;
  if (has_key) std::memcpy(lv.last_key.data(), node + used - key_length_, key_length_);
  if (lv.held == 0) lv.out_first = lv.index;
  ++lv.held;
  ++lv.index;
  if (lv.held == lv.chunk_nodes) FlushLevel(l);
  // After a flush held is 0, so this is the start of the buffer again.
  lv.node = lv.out.data() + lv.held * kKeyBlockSize;
  lv.count = 0;
  // The entry above carries this node's number and highest key. Add may close a full parent in
  // turn, and so on upwards.
  if (l + 1 < levels_.size()) Add(l + 1, id, has_key ? lv.last_key.data() : zero_key());
}

void LayoutWriter::FlushLevel(size_t l) {
  Level& lv = levels_[l];
  if (lv.held == 0) return;
  // A node's number is also its block number in the file, block 0 being the header.
  BuildWriteAll(file_, (base_[l] + lv.out_first) * kKeyBlockSize, lv.out.data(),
                lv.held * kKeyBlockSize, path_);
  lv.held = 0;
  lv.node = lv.out.data();
}

}  // namespace kostep::storage
