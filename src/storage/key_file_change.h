// The staging and the writing of one change of a key file: the nodes it
// touches (KeyFile::Work) and the NodeWriter that writes them and the
// header in a crash-safe order. For key_file.cc alone.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "storage/errors.h"
#include "storage/format.h"
#include "storage/key_file.h"

namespace kostep::storage {

// The nodes one change touches, copied out of the cache and changed in
// place; new nodes are numbered from the staged header's node count.
// The nodes live in the file's work_nodes_, reused from change to change;
// pointers stay valid as nodes are added.
struct KeyFile::Work {
  Work(KeyFile* f, const KeyHeaderInfo& header) : file(f), h(header) {}
  KeyFile* file;
  KeyHeaderInfo h;
  size_t count = 0;

  KeyNode* node(size_t i) const { return file->work_nodes_[i].get(); }
  KeyNode* Get(uint32_t n) {
    for (size_t i = 0; i < count; ++i) {
      if (node(i)->id == n) return node(i);
    }
    const KeyNode& from = file->GetNode(n);
    KeyNode* k = Take();
    *k = from;
    return k;
  }
  KeyNode* New() {
    KeyNode* k = Take();
    k->bytes.fill(0);
    k->id = ++h.node_count;
    return k;
  }

 private:
  KeyNode* Take() {
    auto& pool = file->work_nodes_;
    if (count == pool.size()) pool.push_back(std::make_unique<KeyNode>());
    return pool[count++].get();
  }
};

// Writes the nodes of one change and the 35 header bytes (I7: zeros after
// the last entry of every node). First the nodes this change made (past
// the old node count, so the file grows node by node in order and its
// length ends as (node count + 1) x 512, I5), then the header, then the
// existing nodes in node order. A stop in between thus leaves new nodes
// that nothing names yet, or a header whose node count covers every node
// an existing node may name; never an existing node naming a node past the
// header's count.
//
// Nodes that lie next to each other go out in one write (a run); in
// exclusive use a gap of a few blocks between two of them is bridged with
// those blocks' own bytes from the view (the file's bytes stay as they
// are), and when the first existing node lies a few blocks after the
// header, the header goes out in the same write as that node's run, ahead
// of it (the order stays: new nodes, header, existing nodes).
//
// Kept from one change to the next, so that a change allocates nothing: the
// write order, the runs, the write pieces and the unchanged blocks written
// between changed ones.
class KeyFile::NodeWriter {
 public:
  explicit NodeWriter(KeyFile& file) : f_(file) {}

  // Writes every node staged in w and w's header. Throws FatalError for a
  // node number out of range and when the system refuses a read or write.
  void Write(Work& w) {
    OrderNodes(w);
    EncodeKeyHeader(w.h, header_);
    PlanRuns(f_.header_.node_count);
    const size_t runs = run_starts_.size() - 1;
    size_t first_new_run = runs;
    for (size_t r = 0; r < runs; ++r) {
      if (order_[run_starts_[r]]->id > f_.header_.node_count) {
        first_new_run = r;
        break;
      }
    }
    for (size_t r = first_new_run; r < runs; ++r) WriteRun(r);
    if (!header_joins_) {
      pieces_.clear();
      pieces_.push_back(platform::IoPiece{header_, kKeyHeaderSize});
      WritePieces(0);
    }
    for (size_t r = 0; r < first_new_run; ++r) WriteRun(r);
  }

  // The nodes of the last Write, in node order.
  const std::vector<KeyNode*>& written() const { return order_; }

 private:
  static constexpr uint32_t kBridgeBlocks = 16;

  // The staged nodes by node number, each in range and zeroed after its
  // last entry (I7).
  void OrderNodes(Work& w) {
    order_.clear();
    for (size_t i = 0; i < w.count; ++i) order_.push_back(w.node(i));
    std::sort(order_.begin(), order_.end(),
              [](const KeyNode* a, const KeyNode* b) { return a->id < b->id; });
    for (KeyNode* node : order_) {
      if (node->id == 0 || node->id > w.h.node_count) {
        f_.Damaged("ERROR IN PUTNODE", node->id, "node number out of range");
      }
      size_t used = kKeyNodeHeaderSize + size_t(node->count()) * f_.entry_size_;
      std::fill(node->bytes.begin() + std::min(used, kKeyBlockSize), node->bytes.end(), 0);
    }
  }

  // Runs: order_[run_starts_[r] .. run_starts_[r + 1]) go out in one write.
  // Blocks between two nodes are old blocks: every new node is staged.
  // Nodes made by this change (numbers past old_count) never share a run
  // with existing ones. Sizes the filler for the bridged blocks.
  void PlanRuns(uint32_t old_count) {
    run_starts_.clear();
    size_t filler = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i > 0 && order_[i - 1]->id <= old_count && order_[i]->id > old_count) {
        run_starts_.push_back(i);
        continue;
      }
      if (i > 0) {
        const uint32_t gap = order_[i]->id - order_[i - 1]->id - 1;
        if (gap == 0) continue;
        const size_t bytes = size_t{gap} * kKeyBlockSize;
        if (gap <= kBridgeBlocks &&
            f_.ViewAt(uint64_t{order_[i - 1]->id + 1} * kKeyBlockSize, bytes) != nullptr) {
          filler += bytes;
          continue;
        }
      }
      run_starts_.push_back(i);
    }
    run_starts_.push_back(order_.size());
    // The header goes out just before the existing nodes, so it may lead
    // the first run of them (or the only run there is).
    header_joins_ = false;
    if (!order_.empty() && (order_[0]->id <= old_count || run_starts_.size() - 1 == 1)) {
      const uint32_t gap = order_[0]->id - 1;
      header_joins_ =
          gap <= kBridgeBlocks && f_.ViewAt(0, (size_t{gap} + 1) * kKeyBlockSize) != nullptr;
      if (header_joins_) filler += kKeyBlockSize - kKeyHeaderSize + size_t{gap} * kKeyBlockSize;
    }
    filler_.resize(filler);
    filled_ = 0;
  }

  // Unchanged bytes at offset, copied out of the file into the next write
  // (the view may move while earlier runs are written, so it is asked
  // again here).
  void Unchanged(uint64_t offset, size_t bytes) {
    uint8_t* dst = filler_.data() + filled_;
    filled_ += bytes;
    if (const uint8_t* v = f_.ViewAt(offset, bytes)) {
      std::memcpy(dst, v, bytes);
      if (f_.view_.Cut())
        f_.Damaged("ERROR IN PUTNODE", uint32_t(offset / kKeyBlockSize),
                   "read past the end of the file: another program cut it short");
    } else {
      const platform::IoResult r = f_.file_->ReadAt(offset, dst, bytes);
      if (r.error != 0)
        throw FatalError(ErrorCodeFromErrno(r.error), "ERROR IN PUTNODE", f_.path_, r.error);
      if (r.bytes < bytes)
        f_.Damaged("ERROR IN PUTNODE", uint32_t(offset / kKeyBlockSize),
                   "block cannot be read in full");
    }
    pieces_.push_back(platform::IoPiece{dst, bytes});
  }

  // One run's nodes, with the unchanged blocks between them (and the
  // header ahead of them when it joins).
  void WriteRun(size_t r) {
    pieces_.clear();
    const size_t first = run_starts_[r];
    uint64_t offset = uint64_t{order_[first]->id} * kKeyBlockSize;
    if (header_joins_ && r == 0) {
      offset = 0;
      pieces_.push_back(platform::IoPiece{header_, kKeyHeaderSize});
      Unchanged(kKeyHeaderSize, uint64_t{order_[first]->id} * kKeyBlockSize - kKeyHeaderSize);
    }
    for (size_t i = first; i < run_starts_[r + 1]; ++i) {
      if (i > first) {
        const uint32_t gap = order_[i]->id - order_[i - 1]->id - 1;
        if (gap != 0)
          Unchanged(uint64_t{order_[i - 1]->id + 1} * kKeyBlockSize, size_t{gap} * kKeyBlockSize);
      }
      pieces_.push_back(platform::IoPiece{order_[i]->bytes.data(), kKeyBlockSize});
    }
    WritePieces(offset);
  }

  void WritePieces(uint64_t offset) {
    size_t bytes = 0;
    for (const platform::IoPiece& piece : pieces_) bytes += piece.size;
    f_.unflushed_ = true;
    const platform::IoResult r = f_.file_->WriteGathered(offset, pieces_.data(), pieces_.size());
    if (r.error != 0 || r.bytes != bytes) {
      int e = r.error != 0 ? r.error : EIO;
      throw FatalError(ErrorCodeFromErrno(e), "ERROR IN PUTNODE", f_.path_, e);
    }
    f_.view_.Wrote(*f_.file_, offset + bytes);
  }

  KeyFile& f_;
  uint8_t header_[kKeyHeaderSize] = {};
  std::vector<KeyNode*> order_;
  std::vector<size_t> run_starts_;
  std::vector<platform::IoPiece> pieces_;
  std::vector<uint8_t> filler_;
  size_t filled_ = 0;
  bool header_joins_ = false;
};

}  // namespace kostep::storage
