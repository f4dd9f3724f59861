// The key file's tree: search, insertion and removal with their reshaping,
// reading in key order, and the node cache. Changes are staged in memory
// and written only when the whole change is known, so a damaged node found
// halfway leaves the file as it was.
#include "storage/key_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/bytes.h"
#include "storage/key_file_change.h"
#include "storage/key_iterator.h"

namespace kostep::storage {

namespace {

constexpr size_t kMinCacheSlots = 64;

std::string NodeText(uint32_t n) { return "node " + std::to_string(n); }

// Puts entry e into dst before its entry at (entries of es bytes; dst has
// room for one more).
void InsertEntry(KeyNode* dst, int at, const uint8_t* e, size_t es) {
  int dc = dst->count();
  std::memmove(dst->entry(at + 1, es), dst->entry(at, es), (dc - at) * es);
  std::memcpy(dst->entry(at, es), e, es);
  dst->set_count(dc + 1);
}

}  // namespace

KeyFile::KeyFile(const FileDecl& decl, int k, std::string path, platform::FileSystem& fs)
    : decl_(decl), k_(k), path_(std::move(path)), fs_(fs) {
  key_length_ = decl_.KeyLength(k_);
  entry_size_ = KeyEntrySize(key_length_);
  capacity_ = static_cast<int>(kKeyNodeSpace / entry_size_);
  declared_flags_ = decl_.keys[k_].flags;
}

KeyFile::~KeyFile() = default;

Status KeyFile::Open(platform::OpenMode mode) {
  Close();
  int error = 0;
  std::unique_ptr<platform::File> file = fs_.Open(path_, mode, &error);
  if (!file && error == ENOENT)
    return Status(kKeyFileMustBeRebuilt, ErrorKind::kKeyNode, "the key file does not exist", error);
  if (!file) return Status::FromErrno(error, "opening the key file");
  uint8_t raw[kKeyHeaderSize] = {};
  platform::IoResult r = file->ReadAt(0, raw, kKeyHeaderSize);
  if (r.error != 0) return Status::FromErrno(r.error, "reading the key file header");
  if (r.bytes < kKeyHeaderSize) return Status(kInvalidKeyFile, "header shorter than 35 bytes");
  KeyHeaderInfo h = DecodeKeyHeader(raw);
  if (h.entry_size != entry_size_)
    return Status(kDataFileMismatch, ErrorKind::kKeyNode,
                  "header: entry size " + std::to_string(h.entry_size) + ", expected " +
                      std::to_string(entry_size_));
  if ((h.flags ^ declared_flags_) & kComparedKeyFlags)
    throw FatalError(Status(kInvalidKeyDeclaration, ErrorKind::kKeyNode), "", path_);
  file_ = std::move(file);
  // A view only while no other program can write the file.
  view_.Reset(file_->holds_file_lock());
  header_ = h;
  try {
    Reload();
  } catch (...) {
    file_.reset();
    throw;
  }
  return Status();
}

void KeyFile::Close() {
  view_.Reset(false);
  file_.reset();
  unflushed_ = false;
  cache_.clear();
  scratch_ = KeyNode{};
  root_ = KeyNode{};
  ++generation_;
}

bool KeyFile::writable() const { return file_ && file_->writable(); }

Status KeyFile::Sync() {
  if (!file_ || !unflushed_) return {};
  const int e = file_->Sync();
  if (e == 0) unflushed_ = false;
  return Status::FromErrno(e);
}

// The checks that make every later walk safe: a root in range, a plausible
// depth and a file long enough for the node count.
void KeyFile::Reload() {
  uint8_t raw[kKeyHeaderSize] = {};
  platform::IoResult r = file_->ReadAt(0, raw, kKeyHeaderSize);
  if (r.error != 0)
    throw FatalError(ErrorCodeFromErrno(r.error), "ERROR IN GETNODE", path_, r.error);
  if (r.bytes < kKeyHeaderSize) {
    throw FatalError(kInvalidKeyFile, "", path_).WithDetail("header shorter than 35 bytes");
  }
  KeyHeaderInfo h = DecodeKeyHeader(raw);
  // Flags, capacity, component count and entry size stay as first read.
  h.flags = header_.flags;
  h.capacity = header_.capacity;
  h.component_count = header_.component_count;
  h.entry_size = header_.entry_size;
  header_ = h;
  ++generation_;
  if (h.depth < 1 || h.depth > kMaxKeyDepth) {
    throw FatalError(kInvalidKeyFile, "", path_)
        .WithDetail("header: depth " + std::to_string(h.depth));
  }
  if (h.root == 0 || h.root > h.node_count) {
    throw FatalError(kInvalidKeyFile, "", path_)
        .WithDetail("header: root node " + std::to_string(h.root) + " outside 1.." +
                    std::to_string(h.node_count));
  }
  int64_t size = file_->Size();
  if (size < 0) throw FatalError(ErrorCodeFromErrno(int(-size)), "", path_, int(-size));
  if (static_cast<uint64_t>(size) < (uint64_t{h.node_count} + 1) * kKeyBlockSize) {
    throw FatalError(kInvalidKeyFile, "", path_)
        .WithDetail("header: node count " + std::to_string(h.node_count) + " but the file holds " +
                    std::to_string(size / kKeyBlockSize - (size >= 512 ? 1 : 0)) + " nodes");
  }
  size_t slots = kMinCacheSlots;
  if (cache_factor_ > 0) {
    double want = cache_factor_ * (double(h.node_count) + 1);
    slots = std::max(slots, static_cast<size_t>(std::min(want, double(h.node_count) + 1)));
  }
  SizeCache(slots);
  scratch_ = KeyNode{};
  root_ = KeyNode{};
  ReadNodeChecked(h.root, &root_);
}

void KeyFile::SetCache(double factor) {
  cache_factor_ = std::clamp(factor, 0.0, 1.0);
  if (!file_) return;
  size_t slots = kMinCacheSlots;
  if (cache_factor_ > 0) {
    double want = cache_factor_ * (double(header_.node_count) + 1);
    slots = std::max(slots, static_cast<size_t>(std::min(want, double(header_.node_count) + 1)));
  }
  SizeCache(slots);
}

void KeyFile::SizeCache(size_t slots) {
  cache_.assign(slots, KeyNode{});
  cache_magic_ = ~uint64_t{0} / slots + 1;  // for CacheSlot
}

int KeyFile::PeekLeaf(uint32_t n, bool forward, uint32_t* out, uint32_t* beyond) {
  *beyond = 0;
  if (n == 0 || n > header_.node_count) return 0;
  const uint8_t* v = ViewAt(uint64_t{n} * kKeyBlockSize, kKeyBlockSize);
  if (v == nullptr) return 0;
  // Raw bytes, trusted for nothing but addresses to prefetch: a damaged
  // node is reported when the walk reads it, not here.
  const int count = std::min<int>(NodeCount(v), capacity_);
  *beyond = forward ? NodeNext(v) : NodePrev(v);
  for (int i = 0; i < count; ++i) {
    const uint32_t r = EntryNumber(NodeEntry(v, i, entry_size_));
    out[forward ? i : count - 1 - i] = r;
  }
  return count;
}

void KeyFile::PrefetchNode(uint32_t n) {
  if (n == 0 || n > header_.node_count) return;
  if (const uint8_t* v = ViewAt(uint64_t{n} * kKeyBlockSize, kKeyBlockSize)) {
    for (size_t i = 0; i < kKeyBlockSize; i += 64) __builtin_prefetch(v + i);
  }
}

void KeyFile::Damaged(const char* context, uint32_t node, const std::string& what) const {
  throw FatalError(kInvalidKeyFile, context, path_).WithDetail(NodeText(node) + ": " + what);
}

void KeyFile::ReadNodeChecked(uint32_t n, KeyNode* node) {
  if (n == 0 || n > header_.node_count) Damaged("ERROR IN GETNODE", n, "node number out of range");
  if (const uint8_t* v = ViewAt(uint64_t{n} * kKeyBlockSize, kKeyBlockSize)) {
    std::memcpy(node->bytes.data(), v, kKeyBlockSize);
    if (view_.Cut())
      Damaged("ERROR IN GETNODE", n, "read past the end of the file: another program cut it short");
    node->id = n;
    CheckNodeShape(*node);
    return;
  }
  platform::IoResult r =
      file_->ReadAt(uint64_t{n} * kKeyBlockSize, node->bytes.data(), kKeyBlockSize);
  if (r.error != 0)
    throw FatalError(ErrorCodeFromErrno(r.error), "ERROR IN GETNODE", path_, r.error);
  if (r.bytes < kKeyBlockSize) Damaged("ERROR IN GETNODE", n, "block cannot be read in full");
  node->id = n;
  CheckNodeShape(*node);
}

const uint8_t* KeyFile::ViewAt(uint64_t offset, size_t n) {
  // Only in exclusive use (see Open): no other program can change the file
  // under the view. A key file never shrinks while it is open (BUILD closes
  // it first).
  return file_ ? view_.At(*file_, offset, n) : nullptr;
}

void KeyFile::CheckNodeShape(const KeyNode& node) const {
  if (node.count() > capacity_) {
    Damaged(
        "ERROR IN GETNODE", node.id,
        "count " + std::to_string(node.count()) + " above capacity " + std::to_string(capacity_));
  }
}

const KeyNode& KeyFile::GetNodeRead(uint32_t n) {
  if (n == 0 || n > header_.node_count) Damaged("ERROR IN GETNODE", n, "node number out of range");
  if (n == root_.id) return root_;
  if (!cache_.empty()) {
    KeyNode& slot = CacheSlot(n);
    if (slot.id != n) {
      slot.id = 0;
      ReadNodeChecked(n, &slot);
    }
    return slot;
  }
  if (scratch_.id != n) {
    scratch_.id = 0;
    ReadNodeChecked(n, &scratch_);
  }
  return scratch_;
}

void KeyFile::CacheStore(const KeyNode& node) {
  if (node.id == root_.id) root_ = node;
  if (!cache_.empty()) {
    KeyNode& slot = CacheSlot(node.id);
    if (slot.id == node.id || slot.id == 0) slot = node;
  }
  if (scratch_.id == node.id) scratch_ = node;
}

// Writes the change (NodeWriter), then takes its header and nodes into
// memory.
void KeyFile::Commit(Work& w) {
  if (!writer_) writer_ = std::make_unique<NodeWriter>(*this);
  try {
    writer_->Write(w);
  } catch (...) {
    // The file is now partly written: forget what memory holds.
    for (KeyNode& slot : cache_) slot.id = 0;
    scratch_.id = 0;
    ++generation_;
    throw;
  }
  const std::vector<KeyNode*>& order = writer_->written();
  uint32_t old_root = header_.root;
  header_ = w.h;
  ++generation_;
  for (KeyNode* node : order) CacheStore(*node);
  if (header_.root != old_root) {
    const KeyNode* fresh = nullptr;
    for (KeyNode* node : order) {
      if (node->id == header_.root) fresh = node;
    }
    if (fresh) {
      root_ = *fresh;
    } else {
      root_ = KeyNode{};
      ReadNodeChecked(header_.root, &root_);
    }
  }
}

int KeyFile::CompareKey(const uint8_t* entry, std::span<const uint8_t> key) const {
  return CompareBytes(EntryKey(entry), key.data(), static_cast<size_t>(key_length_));
}

int KeyFile::Compare(const uint8_t* entry, std::span<const uint8_t> key, uint32_t recno) const {
  int c = CompareBytes(EntryKey(entry), key.data(), static_cast<size_t>(key_length_));
  if (c != 0) return c;
  uint32_t r = EntryNumber(entry);
  return r < recno ? -1 : (r > recno ? 1 : 0);
}

// Search: upper levels by key bytes alone (first entry >= key, else the
// next neighbour), then along the leaves to the first entry after (or at)
// (key, recno). Every walk is bounded by the node count, so looping links
// end in 38 instead of a hang.
bool KeyFile::Search(std::span<const uint8_t> key, uint32_t recno, bool after, Pos* pos,
                     const char* context) {
  const uint64_t limit = uint64_t{header_.node_count} + header_.depth + 2;
  uint64_t steps = 0;
  uint32_t n = header_.root;
  int level = header_.depth;
  while (level > 1) {
    if (++steps > limit) Damaged(context, n, "links loop on an upper level");
    const KeyNode& node = GetNode(n);
    int c = node.count();
    // An insertion into a full node looks at its previous neighbour next
    // (which takes an entry, or is relinked by the split): its block starts
    // on its way while the search goes down.
    if (after && c >= capacity_) PrefetchNode(node.prev());
    int lo = 0, hi = c;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (CompareKey(node.entry(mid, entry_size_), key) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < c) {
      n = EntryNumber(node.entry(lo, entry_size_));
      --level;
      continue;
    }
    if (node.next() == 0) {
      // After everything: the end of the rightmost leaf.
      while (level > 1) {
        if (++steps > limit) Damaged(context, n, "links loop on the right edge");
        const KeyNode& edge = GetNode(n);
        if (edge.count() == 0) Damaged(context, n, "empty upper-level node");
        n = EntryNumber(edge.entry(edge.count() - 1, entry_size_));
        --level;
      }
      const KeyNode& leaf = GetNode(n);
      if (leaf.next() != 0 || n != header_.last_leaf) {
        Damaged(
            context, n,
            "rightmost leaf is not the header's last leaf " + std::to_string(header_.last_leaf));
      }
      *pos = Pos{n, leaf.count()};
      return false;
    }
    n = node.next();
  }
  while (true) {
    if (++steps > limit) Damaged(context, n, "links loop on the leaf level");
    const KeyNode& node = GetNode(n);
    int c = node.count();
    if (after && c >= capacity_) PrefetchNode(node.prev());
    int lo = 0, hi = c;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      int cmp = Compare(node.entry(mid, entry_size_), key, recno);
      if (after ? cmp <= 0 : cmp < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < c) {
      *pos = Pos{n, lo};
      return true;
    }
    if (node.next() == 0) {
      if (n != header_.last_leaf) {
        Damaged(context, n,
                "leaf without a right neighbour is not the header's last leaf " +
                    std::to_string(header_.last_leaf));
      }
      *pos = Pos{n, c};
      return false;
    }
    n = node.next();
  }
}

bool KeyFile::HasKey(std::span<const uint8_t> key) {
  if (!file_ || key.size() != size_t(key_length_)) return false;
  Pos p;
  if (!Search(key, 0, false, &p, "ERROR IN GETNODE")) return false;
  return CompareKey(GetNode(p.node).entry(p.index, entry_size_), key) == 0;
}

Status KeyFile::ReadBlock(uint32_t n, uint8_t* out512) {
  if (!file_) return Status::FromErrno(EBADF);
  platform::IoResult r = file_->ReadAt(uint64_t{n} * kKeyBlockSize, out512, kKeyBlockSize);
  if (r.error != 0) return Status::FromErrno(r.error);
  if (r.bytes != kKeyBlockSize) return Status(kInvalidKeyFile, ErrorKind::kKeyNode, "short block");
  return {};
}

int64_t KeyFile::FileSize() { return file_ ? file_->Size() : -EBADF; }

// ---------------------------------------------------------------------------
// Insertion.

// The parent of node n at the given level (1 = leaves), checked against the
// root and the depth (I1, I4).
uint32_t KeyFile::ParentOf(Work& w, const KeyNode& node, int level, const char* context) {
  if (node.id == w.h.root) Damaged(context, node.id, "the root has no parent");
  if (level >= w.h.depth) Damaged(context, node.id, "node on the root's level is not the root");
  uint32_t p = node.parent();
  if (p == 0) Damaged(context, node.id, "parent field is 0 below the root");
  return p;
}

int KeyFile::IndexInParent(Work& w, uint32_t parent, uint32_t child, const char* context) {
  const KeyNode* p = w.Get(parent);
  for (int i = 0; i < p->count(); ++i) {
    if (EntryNumber(p->entry(i, entry_size_)) == child) return i;
  }
  Damaged(context, parent, "holds no entry for its child " + std::to_string(child));
}

// An upper-level entry that lands in another node takes its child along (I4).
void KeyFile::SetChildParent(Work& w, const uint8_t* entry, uint32_t parent, int level) {
  if (level <= 1) return;
  uint32_t child = EntryNumber(entry);
  KeyNode* c = w.Get(child);
  if (c->parent() != parent) c->set_parent(parent);
}

// The last entry of node n changed: its key goes into its parent's entry,
// and on upwards while that entry is the last of its node (I2).
void KeyFile::FixKeysUp(Work& w, uint32_t n, int level, const char* context) {
  while (n != w.h.root) {
    KeyNode* node = w.Get(n);
    if (node->count() == 0) Damaged(context, n, "empty node on a key path");
    uint32_t p = ParentOf(w, *node, level, context);
    int i = IndexInParent(w, p, n, context);
    KeyNode* parent = w.Get(p);
    std::memcpy(EntryKey(parent->entry(i, entry_size_)),
                EntryKey(node->entry(node->count() - 1, entry_size_)), key_length_);
    if (i != parent->count() - 1) return;
    n = p;
    ++level;
  }
}

// Puts an entry after the last entry of the rightmost node of a level. With
// room, the new key becomes the last key of every ancestor (I2); a full
// node gets a new right neighbour holding the entry alone (I3), whose entry
// is appended one level up the same way; a full root gets a new root.
void KeyFile::AppendAtEdge(Work& w, uint32_t n, const uint8_t* entry, int level) {
  const char* ctx = "ERROR IN ADDKEY ";
  if (level > w.h.depth) Damaged(ctx, n, "level above the depth");
  KeyNode* node = w.Get(n);
  if (node->next() != 0) Damaged(ctx, n, "right edge node has a right neighbour");
  int c = node->count();
  if (c < capacity_) {
    std::memcpy(node->entry(c, entry_size_), entry, entry_size_);
    node->set_count(c + 1);
    SetChildParent(w, entry, n, level);
    uint32_t child = n;
    int lv = level;
    while (child != w.h.root) {
      KeyNode* ch = w.Get(child);
      uint32_t p = ParentOf(w, *ch, lv, ctx);
      KeyNode* parent = w.Get(p);
      if (parent->count() == 0 ||
          EntryNumber(parent->entry(parent->count() - 1, entry_size_)) != child) {
        Damaged(ctx, p, "right edge node does not end with its child " + std::to_string(child));
      }
      std::memcpy(EntryKey(parent->entry(parent->count() - 1, entry_size_)), EntryKey(entry),
                  key_length_);
      child = p;
      ++lv;
    }
    return;
  }
  bool is_root = n == w.h.root;
  uint32_t parent_id = is_root ? 0 : ParentOf(w, *node, level, ctx);
  KeyNode* right = w.New();
  std::memcpy(right->entry(0, entry_size_), entry, entry_size_);
  right->set_count(1);
  right->set_prev(n);
  right->set_next(0);
  right->set_parent(parent_id);
  node->set_next(right->id);
  if (level == 1) w.h.last_leaf = right->id;
  SetChildParent(w, entry, right->id, level);
  if (is_root) {
    KeyNode* root = w.New();
    std::memcpy(root->entry(0, entry_size_), node->entry(c - 1, entry_size_), entry_size_);
    SetEntryNumber(root->entry(0, entry_size_), n);
    std::memcpy(root->entry(1, entry_size_), entry, entry_size_);
    SetEntryNumber(root->entry(1, entry_size_), right->id);
    root->set_count(2);
    node->set_parent(root->id);
    right->set_parent(root->id);
    w.h.root = root->id;
    ++w.h.depth;
    return;
  }
  uint8_t up[kKeyNodeSpace];
  SetEntryNumber(up, right->id);
  std::memcpy(EntryKey(up), EntryKey(entry), key_length_);
  AppendAtEdge(w, parent_id, up, level + 1);
}

// Puts an entry into node n before its entry at pos (pos < count). With
// room: shift and insert. Full: the previous neighbour on the same level
// takes one entry when it has room (GiveToPrevious); otherwise the node
// splits (SplitFull).
void KeyFile::InsertAt(Work& w, uint32_t n, int pos, const uint8_t* entry, int level) {
  const char* ctx = "ERROR IN ADDKEY ";
  if (level > w.h.depth) Damaged(ctx, n, "level above the depth");
  KeyNode* node = w.Get(n);
  const int c = node->count();
  const size_t es = entry_size_;
  if (pos < 0 || pos >= c) Damaged(ctx, n, "insertion place outside the node");
  if (c < capacity_) {
    InsertEntry(node, pos, entry, es);
    SetChildParent(w, entry, n, level);
    return;
  }
  // The node's first entry and the new one, copied out before any node
  // changes. Entries are at most kKeyNodeSpace bytes (a node holds one at
  // least).
  uint8_t moved[kKeyNodeSpace];
  uint8_t fresh[kKeyNodeSpace];
  std::memcpy(moved, node->entry(0, es), es);
  std::memcpy(fresh, entry, es);
  if (GiveToPrevious(w, n, pos, moved, fresh, level)) return;
  SplitFull(w, n, pos, moved, fresh, level);
}

// Full node n, previous neighbour on the same level with room: the
// neighbour takes the new entry (pos 0) or the node's first entry, and its
// last key goes up (I2). False, changing nothing, when there is no such
// neighbour.
bool KeyFile::GiveToPrevious(Work& w, uint32_t n, int pos, const uint8_t* moved,
                             const uint8_t* fresh, int level) {
  const char* ctx = "ERROR IN ADDKEY ";
  KeyNode* node = w.Get(n);
  const int c = node->count();
  const size_t es = entry_size_;
  if (node->prev() == 0) return false;
  uint32_t p = node->prev();
  KeyNode* left = w.Get(p);
  if (left->count() >= capacity_) return false;
  if (pos == 0) {
    InsertEntry(left, left->count(), fresh, es);
    SetChildParent(w, fresh, p, level);
  } else {
    InsertEntry(left, left->count(), moved, es);
    std::memmove(node->entry(0, es), node->entry(1, es), (c - 1) * es);
    node->set_count(c - 1);
    InsertEntry(node, pos - 1, fresh, es);
    SetChildParent(w, moved, p, level);
    SetChildParent(w, fresh, n, level);
  }
  FixKeysUp(w, p, level, ctx);
  return true;
}

// Full node n splits: a new node becomes its previous neighbour (I3),
// holding half the entries of a leaf or one entry of an upper node, and
// its entry goes into the parent before the node's own; a split root gets
// a new root above the two.
void KeyFile::SplitFull(Work& w, uint32_t n, int pos, const uint8_t* moved, const uint8_t* fresh,
                        int level) {
  const char* ctx = "ERROR IN ADDKEY ";
  KeyNode* node = w.Get(n);
  const int c = node->count();
  const size_t es = entry_size_;
  bool is_root = n == w.h.root;
  uint32_t parent_id = is_root ? 0 : ParentOf(w, *node, level, ctx);
  KeyNode* left = w.New();
  left->set_prev(node->prev());
  left->set_next(n);
  left->set_parent(parent_id);
  if (node->prev() != 0) w.Get(node->prev())->set_next(left->id);
  node->set_prev(left->id);
  if (level == 1) {
    const int half = capacity_ / 2;
    std::memcpy(left->entry(0, es), node->entry(0, es), half * es);
    left->set_count(half);
    std::memmove(node->entry(0, es), node->entry(half, es), (c - half) * es);
    node->set_count(c - half);
    if (pos <= half) {
      InsertEntry(left, pos, fresh, es);
    } else {
      InsertEntry(node, pos - half, fresh, es);
    }
  } else if (pos == 0) {
    InsertEntry(left, 0, fresh, es);
    SetChildParent(w, fresh, left->id, level);
  } else {
    InsertEntry(left, 0, moved, es);
    std::memmove(node->entry(0, es), node->entry(1, es), (c - 1) * es);
    node->set_count(c - 1);
    InsertEntry(node, pos - 1, fresh, es);
    SetChildParent(w, moved, left->id, level);
    SetChildParent(w, fresh, n, level);
  }
  uint8_t up_bytes[kKeyNodeSpace];
  const std::span<uint8_t> up(up_bytes, es);
  SetEntryNumber(up.data(), left->id);
  std::memcpy(EntryKey(up.data()), EntryKey(left->entry(left->count() - 1, es)), key_length_);
  if (is_root) {
    KeyNode* root = w.New();
    std::memcpy(root->entry(0, es), up.data(), es);
    SetEntryNumber(root->entry(1, es), n);
    std::memcpy(EntryKey(root->entry(1, es)), EntryKey(node->entry(node->count() - 1, es)),
                key_length_);
    root->set_count(2);
    left->set_parent(root->id);
    node->set_parent(root->id);
    w.h.root = root->id;
    ++w.h.depth;
    return;
  }
  int at = IndexInParent(w, parent_id, n, ctx);
  InsertAt(w, parent_id, at, up.data(), level + 1);
}

void KeyFile::Insert(std::span<const uint8_t> key, uint32_t recno) {
  if (!file_)
    throw FatalError(Status(kRecordNotAvailable, ErrorKind::kUsage, "the key file is not open"),
                     "ERROR IN ADDKEY ", path_);
  if (key.size() != size_t(key_length_)) throw std::invalid_argument("KeyFile::Insert: key length");
  if (capacity_ < 1) throw std::invalid_argument("KeyFile::Insert: key too long for a node");
  Work w(this, header_);
  uint8_t entry_bytes[kKeyNodeSpace];
  const std::span<uint8_t> entry(entry_bytes, entry_size_);
  SetEntryNumber(entry.data(), recno);
  std::memcpy(EntryKey(entry.data()), key.data(), key_length_);
  Pos pos;
  bool inside = Search(key, recno, true, &pos, "ERROR IN ADDKEY ");
  const KeyNode* leaf = w.Get(pos.node);
  if (pos.index == 0 && leaf->prev() == 0) w.h.first_entry_record = recno;
  ++w.h.entry_count;
  if (inside) {
    InsertAt(w, pos.node, pos.index, entry.data(), 1);
  } else {
    w.h.last_entry_record = recno;
    AppendAtEdge(w, pos.node, entry.data(), 1);
  }
  Commit(w);
}

// ---------------------------------------------------------------------------
// Removal.

// The root lost one of its two entries: the other child becomes the root,
// and again while that one is an upper-level node with a single entry. The
// old roots are zeroed (I6); last leaf and node count stay.
void KeyFile::CollapseRoot(Work& w, uint32_t survivor) {
  KeyNode* old = w.Get(w.h.root);
  old->bytes.fill(0);
  w.h.root = survivor;
  --w.h.depth;
  while (true) {
    KeyNode* root = w.Get(w.h.root);
    root->set_next(0);
    root->set_prev(0);
    root->set_parent(0);
    if (w.h.depth <= 1 || root->count() != 1) return;
    uint32_t child = EntryNumber(root->entry(0, entry_size_));
    root->bytes.fill(0);
    w.h.root = child;
    --w.h.depth;
  }
}

// Takes entry index out of node n. A node keeping entries closes the gap
// (its key goes up when the last entry went, I2); a node losing its only
// entry is unlinked (I3), zeroed (I6) and removed from its parent the same
// way; an emptied root leaf stays the root with count 0.
void KeyFile::RemoveAt(Work& w, uint32_t n, int index, int level) {
  const char* ctx = "UNABLE TO DELETE KEY";
  if (level > w.h.depth) Damaged(ctx, n, "level above the depth");
  KeyNode* node = w.Get(n);
  const int c = node->count();
  const size_t es = entry_size_;
  if (index < 0 || index >= c) Damaged(ctx, n, "removal place outside the node");
  if (n == w.h.root && level > 1 && c == 2) {
    CollapseRoot(w, EntryNumber(node->entry(1 - index, es)));
    return;
  }
  if (c > 1) {
    std::memmove(node->entry(index, es), node->entry(index + 1, es), (c - 1 - index) * es);
    std::memset(node->entry(c - 1, es), 0, es);
    node->set_count(c - 1);
    if (index == c - 1) FixKeysUp(w, n, level, ctx);
    return;
  }
  if (n == w.h.root) {
    if (level > 1) Damaged(ctx, n, "upper-level root with a single entry");
    node->bytes.fill(0);
    return;
  }
  uint32_t parent = ParentOf(w, *node, level, ctx);
  uint32_t prev = node->prev(), next = node->next();
  if (prev != 0) w.Get(prev)->set_next(next);
  if (next != 0) w.Get(next)->set_prev(prev);
  if (level == 1 && w.h.last_leaf == n) w.h.last_leaf = prev;
  int at = IndexInParent(w, parent, n, ctx);
  w.Get(n)->bytes.fill(0);
  RemoveAt(w, parent, at, level + 1);
}

void KeyFile::Remove(std::span<const uint8_t> key, uint32_t recno) {
  if (!file_)
    throw FatalError(Status(kRecordNotAvailable, ErrorKind::kUsage, "the key file is not open"),
                     "UNABLE TO DELETE KEY", path_);
  if (key.size() != size_t(key_length_)) throw std::invalid_argument("KeyFile::Remove: key length");
  Pos pos;
  bool found = Search(key, recno, false, &pos, "UNABLE TO DELETE KEY") &&
               Compare(GetNode(pos.node).entry(pos.index, entry_size_), key, recno) == 0;
  if (!found)
    throw FatalError(kKeyFileMustBeRebuilt, "UNABLE TO DELETE KEY", path_)
        .WithFault(Fault::kNoKeyEntry);
  Work w(this, header_);
  if (w.h.entry_count > 0) --w.h.entry_count;
  if (recno == w.h.last_entry_record || recno == w.h.first_entry_record) {
    // The entries beside the one that goes, in the tree as it is now.
    KeyIterator beside(*this);
    beside.Take(pos.node, pos.index);
    if (recno == w.h.last_entry_record) w.h.last_entry_record = beside.Prev() ? beside.recno() : 0;
    beside.Take(pos.node, pos.index);
    if (recno == w.h.first_entry_record)
      w.h.first_entry_record = beside.Next() ? beside.recno() : 0;
  }
  RemoveAt(w, pos.node, pos.index, 1);
  Commit(w);
}

}  // namespace kostep::storage
