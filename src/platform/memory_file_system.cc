// The in-memory file system for tests.
#include "platform/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kostep::platform {

// Keeps files as byte vectors in a map from path to a shared node, and hands out handles that hold
// the same node. Lock counts live in the node, so handles on one file see each other's locks and
// bytes, and a node taken out of the map lasts until its last handle closes. Writes, syncs,
// truncates, renames and removes first pass through Offer, which asks the fault hook: a positive
// result is returned as the error, zero applies the change, and kKillProcess reports success while
// leaving the bytes and names alone. Reads, and the direct Read, Write and snapshot calls, bypass
// Offer.
struct MemoryFileSystem::Node {
  std::vector<uint8_t> bytes;
  int shared_locks = 0;     // kReadOnlyDenyWrite holders
  int exclusive_locks = 0;  // kReadWriteExclusive holders (0 or 1)
  // Compared by address only, to tell whether the asking handle is the owner; never dereferenced.
  const void* header_holder = nullptr;
  int header_shared = 0;
};

// Holds a plain pointer to its file system, which must outlive every call that uses it; the
// destructor touches only the node.
class MemoryFile : public File {
 public:
  MemoryFile(MemoryFileSystem* fs, std::string path, std::shared_ptr<MemoryFileSystem::Node> node,
             OpenMode mode, bool writable)
      : fs_(fs),
        path_(std::move(path)),
        node_(std::move(node)),
        mode_(fs->whole_file_locks_ ? mode : OpenMode::kReadOnlyShared),
        writable_(writable) {
    // With whole-file locks off, mode_ was lowered to kReadOnlyShared, so nothing is counted here
    // or in the destructor. The two stay balanced even if the setting changes while the handle is
    // open.
    if (mode_ == OpenMode::kReadWriteExclusive) ++node_->exclusive_locks;
    if (mode_ == OpenMode::kReadOnlyDenyWrite) ++node_->shared_locks;
  }
  ~MemoryFile() override {
    if (mode_ == OpenMode::kReadWriteExclusive) --node_->exclusive_locks;
    if (mode_ == OpenMode::kReadOnlyDenyWrite) --node_->shared_locks;
    if (node_->header_holder == this) node_->header_holder = nullptr;
  }

  IoResult ReadAt(uint64_t offset, void* buf, size_t n) override {
    ++fs_->read_count_;
    // Runs before the size is looked at, so a change the hook makes to the file is what this read
    // returns.
    if (fs_->read_hook_) fs_->read_hook_(path_, offset, n);
    IoResult r;
    if (offset >= node_->bytes.size()) return r;
    // A read across the end is cut short: 4 bytes asked at offset 8 of a 10-byte file give 2.
    r.bytes = std::min<uint64_t>(n, node_->bytes.size() - offset);
    if (r.bytes > 0) std::memcpy(buf, node_->bytes.data() + offset, r.bytes);
    return r;
  }

  IoResult WriteAt(uint64_t offset, const void* buf, size_t n) override {
    IoResult r;
    if (!writable_) {
      r.error = EBADF;
      return r;
    }
    const int f = fs_->Offer(FaultEvent::Op::kWrite, path_, offset, n);
    if (f > 0) {
      r.error = f;
      return r;
    }
    // Set before the kill check, so a dropped write still reports all its bytes as written.
    r.bytes = n;
    if (f == MemoryFileSystem::kKillProcess) return r;
    ++fs_->write_count_;
    // A write past the end fills the gap with zeros: 2 bytes at offset 6 of a 4-byte file make it
    // 8 long, with bytes 4 and 5 zero.
    if (node_->bytes.size() < offset + n) node_->bytes.resize(offset + n, 0);
    if (n > 0) std::memcpy(node_->bytes.data() + offset, buf, n);
    return r;
  }

  int Sync() override {
    const int f = fs_->Offer(FaultEvent::Op::kSync, path_, 0, 0);
    if (f > 0) return f;
    if (f == 0) ++fs_->sync_count_;
    return 0;
  }

  int64_t Size() override { return static_cast<int64_t>(node_->bytes.size()); }

  int Truncate(uint64_t size) override {
    if (!writable_) return EBADF;
    const int f = fs_->Offer(FaultEvent::Op::kTruncate, path_, size, 0);
    if (f > 0) return f;
    if (f == 0) node_->bytes.resize(size, 0);
    return 0;
  }

  // Taking the lock again on the same handle succeeds but is not counted, so one UnlockHeader
  // frees it.
  int LockHeader(bool /*wait*/) override {
    if (!fs_->header_locks_) return ENOLCK;
    // One thread: a lock held by another handle can never be released
    // while we wait, so both forms answer EAGAIN.
    if (node_->header_holder != nullptr && node_->header_holder != this) return EAGAIN;
    node_->header_holder = this;
    return 0;
  }
  int UnlockHeader() override {
    if (!fs_->header_locks_) return ENOLCK;
    if (node_->header_holder == this) node_->header_holder = nullptr;
    return 0;
  }
  bool writable() const override { return writable_; }
  bool holds_file_lock() const override {
    return mode_ == OpenMode::kReadWriteExclusive || mode_ == OpenMode::kReadOnlyDenyWrite;
  }

  // As a mapping does: room reserved beyond the size asked for, so that a
  // file growing within it keeps its address; growing past it moves the
  // bytes, and the next View call gives the new address. ASan then catches
  // a read through an old address.
  const uint8_t* View(uint64_t size) override {
    if (!fs_->views_ || size == 0) return nullptr;
    std::vector<uint8_t>& b = node_->bytes;
    // View(1000) reserves at least 1000 + 250 + 4096 = 5346 bytes, so a later View(5000) on this
    // handle keeps the address if the bytes were not replaced. The capacity is tested too because
    // MemoryFileSystem::Write can swap in a smaller vector, leaving view_room_ out of date.
    if (b.capacity() < size || view_room_ < size) {
      b.reserve(size + size / 4 + 4096);
      view_room_ = b.capacity();
    }
    return b.data();
  }

 private:
  MemoryFileSystem* fs_;
  std::string path_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  OpenMode mode_;
  bool writable_;
  uint64_t view_room_ = 0;  // bytes the last view was made to hold
};

MemoryFileSystem::MemoryFileSystem() = default;
MemoryFileSystem::~MemoryFileSystem() = default;

int MemoryFileSystem::Offer(FaultEvent::Op op, const std::string& path, uint64_t offset,
                            size_t size, const std::string& target) {
  // Once killed, the hook is not called and event_count_ stands still until Revive.
  if (killed_) return kKillProcess;
  FaultEvent e;
  e.op = op;
  e.path = path;
  e.target = target;
  e.offset = offset;
  e.size = size;
  // Counted before the hook decides, so changes it fails or kills use up an index too.
  e.index = event_count_++;
  const int r = fault_hook_ ? fault_hook_(e) : 0;
  if (r == kKillProcess) killed_ = true;
  return r;
}

std::unique_ptr<File> MemoryFileSystem::Open(const std::string& path, OpenMode mode, int* error) {
  *error = 0;
  const bool writable = mode == OpenMode::kReadWriteExclusive || mode == OpenMode::kReadWriteShared;
  // The hook comes before the lookup, so it also sees opens of missing files and its error wins
  // over ENOENT.
  if (open_hook_) {
    if (const int e = open_hook_(path, mode); e != 0) {
      *error = e;
      return nullptr;
    }
  }
  auto it = files_.find(path);
  if (it == files_.end()) {
    *error = ENOENT;
    return nullptr;
  }
  if (writable) {
    if (auto ro = read_only_.find(path); ro != read_only_.end()) {
      *error = ro->second;
      return nullptr;
    }
  }
  Node& n = *it->second;
  // Only the two locking modes can be refused: beside one deny-write handle a second deny-write
  // open succeeds, while an exclusive one gets EACCES.
  const bool conflict =
      (mode == OpenMode::kReadWriteExclusive && (n.exclusive_locks > 0 || n.shared_locks > 0)) ||
      (mode == OpenMode::kReadOnlyDenyWrite && n.exclusive_locks > 0);
  if (conflict) {
    *error = EACCES;
    return nullptr;
  }
  return std::make_unique<MemoryFile>(this, path, it->second, mode, writable);
}

std::unique_ptr<File> MemoryFileSystem::Create(const std::string& path, bool replace, int* error) {
  *error = 0;
  if (create_refused_ != 0) {
    *error = create_refused_;
    return nullptr;
  }
  auto it = files_.find(path);
  if (it != files_.end() && !replace) {
    *error = EEXIST;
    return nullptr;
  }
  // A new file, as the real one makes: what had the name is let go of
  // (handles open on it keep its bytes).
  auto node = std::make_shared<Node>();
  // After a kill the caller still gets a handle, but its node is never entered in the map, so the
  // name keeps what it had.
  if (!killed_) files_[path] = node;
  return std::make_unique<MemoryFile>(this, path, node, OpenMode::kReadWriteExclusive, true);
}

bool MemoryFileSystem::Exists(const std::string& path) { return files_.count(path) != 0; }

int MemoryFileSystem::CheckCanCreate(const std::string& /*path*/) { return create_refused_; }

int MemoryFileSystem::Remove(const std::string& path) {
  // Checked before Offer, so removing a missing file uses up no event index.
  if (files_.count(path) == 0) return ENOENT;
  const int f = Offer(FaultEvent::Op::kRemove, path, 0, 0);
  if (f > 0) return f;
  if (f == 0) files_.erase(path);
  return 0;
}

int MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  auto it = files_.find(from);
  if (it == files_.end()) return ENOENT;
  const int f = Offer(FaultEvent::Op::kRename, from, 0, 0, to);
  if (f > 0) return f;
  if (f == 0) {
    // The node is held and the old name erased before the new one is set; renaming a file to
    // itself therefore keeps it, where the reverse order would lose it.
    auto node = it->second;
    files_.erase(it);
    files_[to] = node;
  }
  return 0;
}

// Not offered to the fault hook, so it can be neither failed nor counted.
int MemoryFileSystem::SyncDirectory(const std::string& /*path_in_dir*/) { return 0; }

// Kept by path and looked at only in Open: handles already open stay writable, and a rename does
// not carry the mark along.
void MemoryFileSystem::MakeReadOnly(const std::string& path, int error) {
  read_only_[path] = error;
}

std::optional<std::vector<uint8_t>> MemoryFileSystem::Read(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->bytes;
}

void MemoryFileSystem::Write(const std::string& path, std::vector<uint8_t> bytes) {
  auto it = files_.find(path);
  if (it == files_.end()) {
    auto node = std::make_shared<Node>();
    node->bytes = std::move(bytes);
    files_[path] = node;
  } else {
    // The node is kept, so open handles see the new bytes, unlike after Create or RestoreSnapshot.
    it->second->bytes = std::move(bytes);
  }
}

MemoryFileSystem::Snapshot MemoryFileSystem::TakeSnapshot() const {
  Snapshot s;
  for (const auto& [path, node] : files_) s[path] = node->bytes;
  return s;
}

// Fresh nodes start without locks, so handles from before the restore cannot block new opens.
// Counters, read-only marks and the killed state stay as they are.
void MemoryFileSystem::RestoreSnapshot(const Snapshot& snapshot) {
  files_.clear();
  for (const auto& [path, bytes] : snapshot) {
    auto node = std::make_shared<Node>();
    node->bytes = bytes;
    files_[path] = node;
  }
}

// In path order, as the map keeps its keys sorted.
std::vector<std::string> MemoryFileSystem::List() const {
  std::vector<std::string> out;
  for (const auto& [path, node] : files_) out.push_back(path);
  return out;
}

}  // namespace kostep::platform
