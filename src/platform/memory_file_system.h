// An in-memory FileSystem for tests: whole-file and header locks between
// handles, memory views, a hook that can fail or "kill" any write, sync,
// truncate, rename or remove, a write counter, and snapshots of every
// file's bytes. Never used by the program itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kostep::platform {

// One change about to reach a file, as shown to the fault hook.
struct FaultEvent {
  enum class Op { kWrite, kSync, kTruncate, kRename, kRemove };
  Op op = Op::kWrite;
  std::string path;     // rename: the old name
  std::string target;   // rename: the new name
  uint64_t offset = 0;  // write: position; truncate: new size
  size_t size = 0;      // write: bytes
  uint64_t index = 0;   // number of events before this one (0, 1, 2 ...)
};

class MemoryFileSystem : public FileSystem {
 public:
  // Hook result: 0 lets the change happen, a positive errno makes it fail
  // with that error, kKillProcess drops it and every later change (the
  // process "died": callers see success, the files keep what they had).
  static constexpr int kKillProcess = -1;
  using FaultHook = std::function<int(const FaultEvent&)>;
  // Called before every Open; a nonzero errno makes the open fail.
  using OpenHook = std::function<int(const std::string& path, OpenMode mode)>;
  using Snapshot = std::map<std::string, std::vector<uint8_t>>;

  MemoryFileSystem();
  ~MemoryFileSystem() override;

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode, int* error) override;
  std::unique_ptr<File> Create(const std::string& path, bool replace, int* error) override;
  bool Exists(const std::string& path) override;
  // The error set by set_create_refused, or 0.
  int CheckCanCreate(const std::string& path) override;
  // Every create from now on fails with error (0: none does), as in a folder
  // that may not be written to; CheckCanCreate says so beforehand.
  void set_create_refused(int error) { create_refused_ = error; }
  int Remove(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SyncDirectory(const std::string& path_in_dir) override;

  void set_fault_hook(FaultHook hook) { fault_hook_ = std::move(hook); }
  void set_open_hook(OpenHook hook) { open_hook_ = std::move(hook); }
  // Fails every read-write open of path with error (e.g. EACCES, EROFS),
  // as a file marked read-only would.
  void MakeReadOnly(const std::string& path, int error);
  // Views (File::View) are offered unless turned off, so that the same
  // tests run through the view and through ReadAt.
  void set_views(bool on) { views_ = on; }
  bool views() const { return views_; }
  // Whether file systems made from now on offer views (tests that run once
  // through each read path set it for their whole run).
  static void set_views_by_default(bool on) { views_by_default_ = on; }
  // Off: a file system without whole-file locks. Exclusive and deny-write
  // opens then stand without the lock (File::holds_file_lock is false).
  void set_whole_file_locks(bool on) { whole_file_locks_ = on; }
  // Off: a file system without byte-range locks; LockHeader and
  // UnlockHeader answer ENOLCK.
  void set_header_locks(bool on) { header_locks_ = on; }
  // Called at the start of every ReadAt (another program's change can be
  // made to land in the middle of a reader's work). An import reads its
  // file on several threads: a hook that touches shared state then guards it.
  using ReadHook = std::function<void(const std::string& path, uint64_t offset, size_t n)>;
  void set_read_hook(ReadHook hook) { read_hook_ = std::move(hook); }

  // Counters of changes that reached (or were offered to) the files.
  uint64_t event_count() const { return event_count_; }
  uint64_t write_count() const { return write_count_; }
  uint64_t sync_count() const { return sync_count_; }
  // ReadAt calls on every file (reads through a view are not counted).
  uint64_t read_count() const { return read_count_; }
  bool killed() const { return killed_; }
  // Brings the "process" back to life: later changes take effect again.
  void Revive() { killed_ = false; }

  // Direct access to file contents (tests damage and inspect bytes).
  std::optional<std::vector<uint8_t>> Read(const std::string& path) const;
  void Write(const std::string& path, std::vector<uint8_t> bytes);
  Snapshot TakeSnapshot() const;
  // Replaces every file by the snapshot's (files not in it are removed).
  // Open handles keep pointing at their old contents.
  void RestoreSnapshot(const Snapshot& snapshot);
  std::vector<std::string> List() const;

  struct Node;  // one file's bytes and lock state

 private:
  friend class MemoryFile;
  // Runs the hook for one change; returns 0, an errno, or kKillProcess.
  int Offer(FaultEvent::Op op, const std::string& path, uint64_t offset, size_t size,
            const std::string& target = "");

  std::map<std::string, std::shared_ptr<Node>> files_;
  std::map<std::string, int> read_only_;
  FaultHook fault_hook_;
  OpenHook open_hook_;
  uint64_t event_count_ = 0;
  uint64_t write_count_ = 0;
  uint64_t sync_count_ = 0;
  // Reads come from several threads at once (an import's regions).
  std::atomic<uint64_t> read_count_ = 0;
  bool killed_ = false;
  static inline bool views_by_default_ = true;
  bool views_ = views_by_default_;
  bool whole_file_locks_ = true;
  bool header_locks_ = true;
  int create_refused_ = 0;
  ReadHook read_hook_;
};

}  // namespace kostep::platform
