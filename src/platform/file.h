// Files as the storage layer sees them: positioned reads and writes, flush,
// size, and the two kinds of lock. Everything the file layer writes goes
// through File, so tests can put a fault-injecting file system under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kostep::platform {

// Result of a read or write: bytes moved, and the system's error number
// (0 when the call succeeded; a short read at end of file is not an error).
struct IoResult {
  size_t bytes = 0;
  int error = 0;
};

// One piece of a gathered write.
struct IoPiece {
  const void* data = nullptr;
  size_t size = 0;
};

// How a file is opened.
enum class OpenMode {
  // Read and write, and no other program may write while we hold it
  // (an exclusive advisory lock on the whole file; EWOULDBLOCK -> EACCES).
  kReadWriteExclusive,
  // Read only, denying writers (a shared advisory lock on the whole file).
  kReadOnlyDenyWrite,
  // Read only, no whole-file lock: for tools that only look.
  kReadOnlyShared,
  // Read and write without a whole-file lock (shared use; the header lock
  // on byte 0 serialises changes).
  kReadWriteShared,
};

class File {
 public:
  virtual ~File() = default;
  virtual IoResult ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  virtual IoResult WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  // Writes the pieces one after another from offset on, as one write where
  // the system offers it (the bytes land in the order given either way).
  // Stops at the first failure; bytes counts what was written.
  virtual IoResult WriteGathered(uint64_t offset, const IoPiece* pieces, size_t count) {
    IoResult total;
    for (size_t i = 0; i < count; ++i) {
      const IoResult r = WriteAt(offset + total.bytes, pieces[i].data, pieces[i].size);
      total.bytes += r.bytes;
      if (r.error != 0 || r.bytes != pieces[i].size) {
        total.error = r.error;
        break;
      }
    }
    return total;
  }
  // Flushes the file's data to disk (fdatasync). Returns 0 or errno.
  virtual int Sync() = 0;
  // Returns the file size, or -errno.
  virtual int64_t Size() = 0;
  virtual int Truncate(uint64_t size) = 0;
  // Advisory byte-range lock of byte 0 (the data file's header lock):
  // exclusive on a writable file (a change), shared on a read-only one (a
  // look). A writer waiting for it is served before readers that come after
  // it, so a stream of readers cannot hold a change back for long.
  // wait=false returns EAGAIN when held elsewhere. ENOLCK/EINVAL/ENOSYS mean
  // locking is not available at all, which callers treat as success.
  virtual int LockHeader(bool wait) = 0;
  // LockHeader(true) that gives up after about timeout_ms with EAGAIN: a
  // reader that will not wait for ever while a long change (a bulk import
  // and its rebuild) holds the lock. Where a wait cannot be cut short it
  // waits as LockHeader(true) does. No signal is used: the wait looks
  // again at short, growing intervals.
  virtual int LockHeaderWithin(int64_t timeout_ms) {
    (void)timeout_ms;
    return LockHeader(true);
  }
  virtual int UnlockHeader() = 0;
  virtual bool writable() const = 0;
  // True when no other program can be writing the file while this handle
  // is open: the open holds the whole-file lock its mode asks for
  // (kReadWriteExclusive, kReadOnlyDenyWrite), or the file cannot change at
  // all. False for the shared modes, and for an exclusive open on a file
  // system without whole-file locks, which stands without the lock.
  virtual bool holds_file_lock() const = 0;
  // A read-only view of the file's bytes from offset 0, at least size long,
  // sharing the page cache with ReadAt and WriteAt (what is written is seen
  // at once), so that a read is a memory copy rather than a system call.
  // Only bytes below the file's current size may be read through it. Valid
  // until the next View call or until the file is closed. Null when the
  // file system offers none; callers then use ReadAt.
  virtual const uint8_t* View(uint64_t size) {
    (void)size;
    return nullptr;
  }
  // Set once a read through the view met a page past the end of the file:
  // another program cut the file short under the view (locks are only
  // advisory). The read does not kill the process; it reads zeros, and no
  // view is given again. Readers look at the flag after each read through
  // the view and treat what they read as a file cut short. Null when the
  // file system offers no view.
  virtual const std::atomic<bool>* view_cut() const { return nullptr; }
  // The view's bytes [offset, offset + size) are not read again soon: the
  // process lets go of the pages that hold them (they stay in the page
  // cache, and a later read through the view finds them again), so that a
  // walk over a large file through the view does not hold it all as the
  // process's resident memory.
  virtual void ReleaseView(uint64_t offset, uint64_t size) {
    (void)offset;
    (void)size;
  }
};

// The writers' turnstile of OpenInTurn: the byte at this offset of the
// file, write-locked (an open file description lock) by the first writer
// waiting for the file's exclusive use.
inline constexpr uint64_t kWriterTurnstile = uint64_t{1} << 40;

// The error of an open whose path names something other than a regular
// file or a directory (a FIFO, a device, a socket): outside the range of
// the system's error numbers, with a text of its own (OsErrorText).
inline constexpr int kNotRegularFile = 0x10000;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens an existing regular file. On failure returns null and sets *error
  // (errno): EISDIR for a directory, kNotRegularFile for a FIFO, device or
  // socket (found without waiting: opening a FIFO never blocks). A symbolic
  // link is followed only in a directory of the user's own that nobody else
  // may write to; elsewhere it is refused with ELOOP, so that a link planted
  // by another user does not lead this program to a file of someone else.
  virtual std::unique_ptr<File> Open(const std::string& path, OpenMode mode, int* error) = 0;
  // Open, where an exclusive open (kReadWriteExclusive) that finds another
  // program holding the file waits for it up to wait_ms, then fails with
  // EACCES. Writers waiting so are served in turn: the first one waiting
  // holds a turnstile that every later writer passes before it may take the
  // file, so the program that lets the file go cannot take it straight back
  // while another waits. Where nothing can wait (one thread, no locks) this
  // is Open.
  virtual std::unique_ptr<File> OpenInTurn(const std::string& path, OpenMode mode, int64_t wait_ms,
                                           int* error) {
    (void)wait_ms;
    return Open(path, mode, error);
  }
  // Creates a new file for reading and writing, with an exclusive lock. The
  // file is always a new one of this program's own, never one found under
  // the name (a symbolic link is not followed): replace=false fails with
  // EEXIST when the name is taken; replace=true first removes what has the
  // name (a leftover, or a link planted there), then creates.
  virtual std::unique_ptr<File> Create(const std::string& path, bool replace, int* error) = 0;
  // Create for a file that holds what like holds (a copy, a key file, a
  // temporary file of the list): it takes like's permission bits and, when
  // this program runs as the superuser, like's owner and group, and no
  // other user can open it before it has them; where the system will not
  // give it them it stays readable by its maker alone. Where the file
  // system keeps no permissions this is Create.
  virtual std::unique_ptr<File> CreateLike(const std::string& path, const File& like, bool replace,
                                           int* error) {
    (void)like;
    return Create(path, replace, error);
  }
  virtual bool Exists(const std::string& path) = 0;
  // Whether a new file could be made under path as far as the folder's
  // permissions and its file system say (write and search permission, not
  // a read-only file system): 0, or the error a create would meet (EACCES,
  // EROFS ...). Nothing is made.
  virtual int CheckCanCreate(const std::string& path) {
    (void)path;
    return 0;
  }
  // Returns 0 or errno.
  virtual int Remove(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Flushes a directory entry change (after create/rename/remove).
  virtual int SyncDirectory(const std::string& path_in_dir) = 0;
};

// The operating system's file system.
FileSystem& RealFileSystem();

// The system's text for an errno value ("No such file or directory").
std::string OsErrorText(int error);

}  // namespace kostep::platform
