// The key file: a balanced tree of 512-byte nodes that lists one key's
// records in key order. Keeps the tree's invariants on every insertion and
// removal; never trusts what it reads (a damaged file ends in 38, not a crash).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/file_view.h"
#include "storage/format.h"

namespace kostep::storage {

// The header block, the nodes and the entries are laid out in format.h.
//
// Tree invariants (every change keeps them; every walk relies on them):
//  I1. All leaves are on one level; the header's depth counts the levels.
//  I2. In an upper-level node, entry i names a child whose subtree holds
//      only entries after those of entry i-1's child, and entry i's key is
//      the key of the last entry of that child's subtree.
//  I3. Each level is a doubly linked chain through next and previous, left
//      to right in key order, 0 at both ends; the root has no neighbours.
//  I4. The parent field of every node but the root names the upper-level
//      node holding its entry; the root's parent is 0.
//  I5. The header's root, entry count, node count, last leaf, first and
//      last entry record and depth describe the tree; the file is exactly
//      (node count + 1) x 512 bytes long.
//  I6. A node has count 0 only when it is an empty root leaf or an
//      abandoned node; abandoned nodes are all zeros and are never reached.
//  I7. Every node written holds zeros after its last entry.

class KeyFile {
 public:
  // k: the key's number in decl.keys; path: where the key file lives.
  KeyFile(const FileDecl& decl, int k, std::string path, platform::FileSystem& fs);
  ~KeyFile();
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  // Opens and checks the file. Returns 0; 46 when it does not exist; 38 when
  // the header is shorter than 35 bytes; 27 when the entry size is not the
  // key length + 4; ErrorCodeFromErrno for other open failures (the file is
  // then closed). Throws FatalError 42 when flag bits 0x10/0x20/0x40 differ
  // from the declaration and 38 when the root node cannot be read in full
  // or is implausible.
  Status Open(platform::OpenMode mode);
  void Close();
  bool is_open() const { return file_ != nullptr; }
  bool writable() const;
  // Re-reads the header and the root and drops the node cache (shared use:
  // another program may have changed the file).
  void Reload();
  // Flushes what this object wrote since its last flush to disk (nothing
  // to do when it wrote nothing). A refused flush is kSystem with the errno
  // kept.
  Status Sync();

  const KeyHeaderInfo& header() const { return header_; }
  const std::string& path() const { return path_; }
  const FileDecl& decl() const { return decl_; }
  int key_number() const { return k_; }
  int key_length() const { return key_length_; }
  int entry_size() const { return entry_size_; }
  int capacity() const { return capacity_; }
  // The flags the declaration gives this key.
  uint8_t declared_flags() const { return declared_flags_; }

  // Adds (key, recno) at its place in key order. Callers leave out blank
  // keys and test duplicates (HasKey) themselves. Fatal: 38 "ERROR IN
  // ADDKEY " when the place cannot be found, 38 "ERROR IN GETNODE" /
  // "ERROR IN PUTNODE" for node numbers out of range, os errors.
  void Insert(std::span<const uint8_t> key, uint32_t recno);
  // Removes the entry (key, recno); FatalError(46, "UNABLE TO DELETE KEY")
  // when there is none.
  void Remove(std::span<const uint8_t> key, uint32_t recno);
  // True when some entry has exactly this key value.
  bool HasKey(std::span<const uint8_t> key);

  // Reading in key order is KeyIterator's (key_iterator.h).

  // CACHE: keeps about factor x node count nodes in memory (0 turns the
  // cache down to a few recent nodes). The root is always in memory; the
  // cache is written through, so it never serves a stale node.
  void SetCache(double factor);

  // Raw block access for the integrity checker: reads node n's block
  // without checks. A read the system refuses is kSystem with its errno; a
  // block cut short by the end of the file is 38 (kKeyNode) without one.
  Status ReadBlock(uint32_t n, uint8_t* out512);
  // The file's size in bytes, or -errno.
  int64_t FileSize();

 private:
  friend class KeyIterator;  // walks the leaves through GetNode and Search
  struct Work;               // nodes touched by one change (see key_file.cc)

  // A place in the tree: a leaf and an index into it.
  struct Pos {
    uint32_t node = 0;
    int index = 0;
  };
  // For prefetching only, through the memory view (0 without one): the
  // record numbers of node n's entries in walking order into out (room for
  // capacity()), and the node beyond it in that direction into *beyond.
  // Checks nothing and throws nothing: what it gives may be wrong for a
  // damaged node.
  int PeekLeaf(uint32_t n, bool forward, uint32_t* out, uint32_t* beyond);
  // Starts node n's block on its way into the cache (with a memory view).
  void PrefetchNode(uint32_t n);
  class NodeWriter;  // writes one change's nodes and header (key_file.cc)

  // Read-only, through the cache. The look-up of a node in the cache is
  // inline (a walk asks for its leaf at every step); the rest is not.
  const KeyNode& GetNode(uint32_t n) {
    if (n != 0 && n <= header_.node_count && n != root_.id && !cache_.empty()) {
      const KeyNode& slot = CacheSlot(n);
      if (slot.id == n) return slot;
    }
    return GetNodeRead(n);
  }
  const KeyNode& GetNodeRead(uint32_t n);
  void SizeCache(size_t slots);
  // cache_[n % cache_.size()], n % size by a multiplication (exact for
  // 32-bit n and sizes): a division at every node look-up costs more than
  // the rest of the look-up.
  KeyNode& CacheSlot(uint32_t n) {
    const uint64_t low = cache_magic_ * n;
    return cache_[static_cast<size_t>((static_cast<unsigned __int128>(low) * cache_.size()) >> 64)];
  }
  void ReadNodeChecked(uint32_t n, KeyNode* node);
  // The n bytes at offset through the file's memory view, or null (no view,
  // shared use, or bytes past the end of the file: the caller reads).
  const uint8_t* ViewAt(uint64_t offset, size_t n);
  void CheckNodeShape(const KeyNode& node) const;
  void Commit(Work& w);
  void CacheStore(const KeyNode& node);
  [[noreturn]] void Damaged(const char* context, uint32_t node, const std::string& what) const;
  int Compare(const uint8_t* entry, std::span<const uint8_t> key, uint32_t recno) const;
  int CompareKey(const uint8_t* entry, std::span<const uint8_t> key) const;
  // First entry after (after=true) or at-or-after (key, recno); false with
  // *pos = (last leaf, its count) when the place is past the last entry.
  bool Search(std::span<const uint8_t> key, uint32_t recno, bool after, Pos* pos,
              const char* context);

  // Reshaping steps of an insertion / removal; level 1 is the leaves.
  // key_file.cc names the invariants each keeps.
  void InsertAt(Work& w, uint32_t node, int pos, const uint8_t* entry, int level);
  bool GiveToPrevious(Work& w, uint32_t node, int pos, const uint8_t* moved, const uint8_t* fresh,
                      int level);
  void SplitFull(Work& w, uint32_t node, int pos, const uint8_t* moved, const uint8_t* fresh,
                 int level);
  void AppendAtEdge(Work& w, uint32_t node, const uint8_t* entry, int level);
  void FixKeysUp(Work& w, uint32_t node, int level, const char* context);
  void SetChildParent(Work& w, const uint8_t* entry, uint32_t parent, int level);
  void RemoveAt(Work& w, uint32_t node, int index, int level);
  void CollapseRoot(Work& w, uint32_t survivor);
  uint32_t ParentOf(Work& w, const KeyNode& node, int level, const char* context);
  int IndexInParent(Work& w, uint32_t parent, uint32_t child, const char* context);

  const FileDecl& decl_;
  int k_;
  std::string path_;
  platform::FileSystem& fs_;
  std::unique_ptr<platform::File> file_;
  bool unflushed_ = false;  // blocks written since the last Sync
  // Memory view for node reads in exclusive use (see ViewAt).
  FileView view_;
  KeyHeaderInfo header_;
  int key_length_ = 0;
  int entry_size_ = 0;
  int capacity_ = 0;
  uint8_t declared_flags_ = 0;
  // Moves on with every change and reload: a KeyIterator's place in the
  // tree holds while the generation it was taken at is still this one.
  uint64_t generation_ = 0;

  KeyNode root_;                // always in memory while open
  std::vector<KeyNode> cache_;  // direct-mapped by node number
  uint64_t cache_magic_ = 0;    // for CacheSlot
  double cache_factor_ = 0;
  KeyNode scratch_;  // the last node read outside the cache
  // Kept from one change to the next, so that a change allocates nothing:
  // the staged nodes and the writer of a change.
  std::vector<std::unique_ptr<KeyNode>> work_nodes_;
  std::unique_ptr<NodeWriter> writer_;
};

}  // namespace kostep::storage
