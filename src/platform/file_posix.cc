// The operating system's files: positioned I/O, whole-file advisory locks
// (flock) and the header lock on byte 0 (open file description locks).
// EINTR is retried everywhere; every descriptor is close-on-exec.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/file.h"
#include "platform/interruption.h"

namespace kostep::platform {

namespace {

template <typename F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Adds what one write call returned to r; false when it failed (r.error
// set, EIO for a write that took no bytes).
bool CountWritten(ssize_t put, IoResult* r) {
  if (put < 0) {
    r->error = errno;
    return false;
  }
  if (put == 0) {
    r->error = EIO;
    return false;
  }
  r->bytes += static_cast<size_t>(put);
  return true;
}

// True when the file lives on a file system held in memory (tmpfs, ramfs):
// its data is in memory and nowhere else.
bool InMemory(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Memory views and the file cut short under one. A read through a view of
// a page that no longer lies in the file (another program truncated it)
// raises SIGBUS. The handler below finds the view the address lies in,
// maps zero pages over the rest of that view, so that the read goes on and
// reads zeros, and sets the view's cut flag for the reader to see. A fault
// elsewhere goes on to the handler that was there before, or kills the
// process as it would have.
struct ViewRange {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
};
constexpr size_t kMaxViews = 64;
// The base of a place taken but not yet filled in: never a view's address.
constexpr uintptr_t kClaimedView = 1;
ViewRange g_views[kMaxViews];
struct sigaction g_bus_before;
uintptr_t g_page_size = 4096;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (ViewRange& v : g_views) {
    const uintptr_t base = v.base.load(std::memory_order_acquire);
    const size_t size = v.size.load(std::memory_order_relaxed);
    if (base == 0 || base == kClaimedView || addr < base || addr >= base + size) continue;
    // The page of the fault, found from the faulting address itself.
    const uintptr_t in_page = addr & (g_page_size - 1);
    void* const page = static_cast<char*>(info->si_addr) - in_page;
    void* const zeros = ::mmap(page, base + size - (addr - in_page), PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    if (std::atomic<bool>* cut = v.cut.load(std::memory_order_relaxed)) cut->store(true);
    return;
  }
  if ((g_bus_before.sa_flags & SA_SIGINFO) != 0 && g_bus_before.sa_sigaction != nullptr) {
    g_bus_before.sa_sigaction(sig, info, context);
    return;
  }
  if (g_bus_before.sa_handler != SIG_DFL && g_bus_before.sa_handler != SIG_IGN) {
    g_bus_before.sa_handler(sig);
    return;
  }
  // The fault comes again on return and ends the process as before.
  (void)::signal(SIGBUS, SIG_DFL);
}

// Puts OnBusError in place unless it is there already (another part of the
// program may have put its own handler in since: it is kept for the faults
// that are not a view's).
void EnsureBusHandler() {
  struct sigaction now {};
  if (::sigaction(SIGBUS, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == OnBusError) return;
  g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  g_bus_before = now;
  struct sigaction sa {};
  sa.sa_sigaction = OnBusError;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  ::sigaction(SIGBUS, &sa, nullptr);
}

// A free place for a view in g_views; null when all are taken (the view is
// then not made). The place is claimed first, so that two views made at
// once on two threads never write their size and flag into the same one.
ViewRange* RegisterView(void* base, size_t size, std::atomic<bool>* cut) {
  for (ViewRange& v : g_views) {
    uintptr_t free = 0;
    if (!v.base.compare_exchange_strong(free, kClaimedView, std::memory_order_acquire)) continue;
    v.size.store(size, std::memory_order_relaxed);
    v.cut.store(cut, std::memory_order_relaxed);
    v.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return &v;
  }
  return nullptr;
}

// The directory that holds path: "." for a bare name, "/" for a name
// at the root.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Growing pauses of a wait that looks again and again: 1 ms, doubling up
// to 16 ms.
class Backoff {
 public:
  void Wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    ms_ = std::min(ms_ * 2, 16);
  }

 private:
  int ms_ = 1;
};

// The turnstile byte lies far beyond any header or record.
constexpr off_t kTurnstileAt = static_cast<off_t>(kWriterTurnstile);

// A lock of one byte on fd without waiting: 0, EAGAIN when held elsewhere,
// or the system's error.
int TryByteLock(int fd, short type, off_t at) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); }) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

// Locking that the file system does not offer at all (rather than a lock
// held elsewhere).
bool NoLocking(int e) { return e == ENOLCK || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL; }

class PosixFile : public File {
 public:
  PosixFile(int fd, bool writable, bool holds_file_lock)
      : fd_(fd),
        writable_(writable),
        holds_file_lock_(holds_file_lock),
        in_memory_(writable && InMemory(fd)) {}
  ~PosixFile() override {
    DropView();
    // Also drops flock and OFD locks. Its result is not looked at: what we
    // wrote was flushed before (Sync), and a destructor cannot report.
    ::close(fd_);
  }

  IoResult ReadAt(uint64_t offset, void* buf, size_t n) override {
    IoResult r;
    auto* p = static_cast<uint8_t*>(buf);
    while (r.bytes < n) {
      const ssize_t got = RetryEintr([&] {
        return ::pread(fd_, p + r.bytes, n - r.bytes, static_cast<off_t>(offset + r.bytes));
      });
      if (got < 0) {
        r.error = errno;
        break;
      }
      if (got == 0) break;  // end of file
      r.bytes += static_cast<size_t>(got);
    }
    return r;
  }

  IoResult WriteAt(uint64_t offset, const void* buf, size_t n) override {
    IoResult r;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (r.bytes < n) {
      const ssize_t put = RetryEintr([&] {
        return ::pwrite(fd_, p + r.bytes, n - r.bytes, static_cast<off_t>(offset + r.bytes));
      });
      if (!CountWritten(put, &r)) break;
    }
    return r;
  }

  IoResult WriteGathered(uint64_t offset, const IoPiece* pieces, size_t count) override {
    // pwritev takes at most IOV_MAX pieces at once; a short write goes on
    // from where it stopped.
    constexpr size_t kMaxPieces = 64;
    IoResult r;
    size_t first = 0;
    size_t skip = 0;  // bytes of pieces[first] already written
    while (first < count) {
      struct iovec iov[kMaxPieces];
      size_t n = 0;
      size_t want = 0;
      for (size_t i = first; i < count && n < kMaxPieces; ++i, ++n) {
        const size_t s = i == first ? skip : 0;
        iov[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data) + s);
        iov[n].iov_len = pieces[i].size - s;
        want += iov[n].iov_len;
      }
      if (want == 0) break;
      const ssize_t put = RetryEintr([&] {
        return ::pwritev(fd_, iov, static_cast<int>(n), static_cast<off_t>(offset + r.bytes));
      });
      if (!CountWritten(put, &r)) break;
      size_t left = static_cast<size_t>(put);
      while (first < count && left >= pieces[first].size - skip) {
        left -= pieces[first].size - skip;
        skip = 0;
        ++first;
      }
      skip += left;
    }
    return r;
  }

  int Sync() override {
    // On a file system held in memory there is nothing to flush to: the
    // kernel's fdatasync there returns at once, and the data cannot be made
    // more durable than the memory it lives in. The call is left out, which
    // saves one system call per change; everywhere else it is made.
    if (in_memory_) return 0;
    return RetryEintr([&] { return ::fdatasync(fd_); }) < 0 ? errno : 0;
  }

  int64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) < 0) return -errno;
    return static_cast<int64_t>(st.st_size);
  }

  int Truncate(uint64_t size) override {
    return RetryEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) < 0 ? errno : 0;
  }

  // The header lock is byte 0. Byte 1 is a turnstile that gives a waiting
  // writer its turn: the writer holds it while it waits for byte 0, and a
  // reader must pass it (take it shared with byte 0, then let it go), so
  // readers arriving after the writer wait behind it instead of keeping
  // byte 0 busy for ever. Programs that know only byte 0 are unaffected.
  int LockHeader(bool wait) override {
    if (writable_) {
      // Both bytes at once when nobody holds either (one call, the usual
      // case); else byte 1 first, which keeps new readers out while the
      // writer waits for byte 0.
      if (Lock(F_WRLCK, 0, 2, false) == 0) return 0;
      if (const int e = Lock(F_WRLCK, 1, 1, wait); e != 0) return e;
      const int e = Lock(F_WRLCK, 0, 1, wait);
      if (e != 0) Lock(F_UNLCK, 1, 1, false);
      return e;
    }
    if (const int e = Lock(F_RDLCK, 0, 2, wait); e != 0) return e;
    Lock(F_UNLCK, 1, 1, false);
    return 0;
  }
  // For readers: tries at growing intervals (1 ms doubling to 16 ms) until
  // the lock is had or the time is up, with no signal and no handler to
  // change. A writer waits as LockHeader(true) does, through the turnstile.
  int LockHeaderWithin(int64_t timeout_ms) override {
    if (writable_) return LockHeader(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (Backoff pause;; pause.Wait()) {
      const int e = LockHeader(false);
      if (e != EAGAIN || std::chrono::steady_clock::now() >= deadline) return e;
    }
  }
  int UnlockHeader() override { return Lock(F_UNLCK, 0, 2, false); }
  bool writable() const override { return writable_; }
  int fd() const { return fd_; }
  bool holds_file_lock() const override { return holds_file_lock_; }

  const uint8_t* View(uint64_t size) override {
    if (size == 0 || cut_.load()) return nullptr;
    if (view_ != nullptr && size <= view_size_) return static_cast<const uint8_t*>(view_);
    DropView();
    // Room to grow, so that a file extended slot by slot is not mapped
    // again at every step (pages past the end are never touched).
    const uint64_t want = size + size / 4 + (uint64_t{1} << 20);
    EnsureBusHandler();
    void* p = ::mmap(nullptr, want, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return nullptr;
    range_ = RegisterView(p, want, &cut_);
    if (range_ == nullptr) {
      ::munmap(p, want);
      return nullptr;
    }
    view_ = p;
    view_size_ = want;
    return static_cast<const uint8_t*>(view_);
  }
  const std::atomic<bool>* view_cut() const override { return &cut_; }

  void ReleaseView(uint64_t offset, uint64_t size) override {
    if (view_ == nullptr || offset >= view_size_) return;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t from = offset / page * page;
    const uint64_t to = std::min((offset + size + page - 1) / page * page, view_size_);
    if (to > from) (void)::madvise(static_cast<uint8_t*>(view_) + from, to - from, MADV_DONTNEED);
  }

 private:
  // An open-file-description lock of bytes [start, start + len).
  int Lock(short type, off_t start, off_t len, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    const int r = RetryEintr([&] { return ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
    if (r == 0) return 0;
    const int e = errno;
    if (e == EACCES) return EAGAIN;  // held elsewhere
    return e;
  }

  // The view unmapped, and no longer known to the SIGBUS handler.
  void DropView() {
    if (view_ == nullptr) return;
    if (range_ != nullptr) range_->base.store(0, std::memory_order_release);
    range_ = nullptr;
    ::munmap(view_, view_size_);
    view_ = nullptr;
    view_size_ = 0;
  }

  int fd_;
  bool writable_;
  bool holds_file_lock_;
  bool in_memory_;  // on tmpfs or ramfs: Sync has nothing to do
  void* view_ = nullptr;
  uint64_t view_size_ = 0;
  ViewRange* range_ = nullptr;
  std::atomic<bool> cut_{false};  // the file was cut short under the view
};

class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<File> Open(const std::string& path, OpenMode mode, int* error) override {
    return OpenInTurn(path, mode, 0, error);
  }

  std::unique_ptr<File> OpenInTurn(const std::string& path, OpenMode mode, int64_t wait_ms,
                                   int* error) override {
    const bool writable =
        mode == OpenMode::kReadWriteExclusive || mode == OpenMode::kReadWriteShared;
    // O_NONBLOCK: a FIFO opened for reading would wait for a writer; it is
    // refused below instead, and the flag taken off again for the file.
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
    if (!LinksFollowedIn(path)) flags |= O_NOFOLLOW;
    const int fd = RetryEintr([&] { return ::open(path.c_str(), flags); });
    if (fd < 0) {
      *error = errno;
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      *error = errno;
      ::close(fd);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      *error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
      return nullptr;
    }
    if (const int status = ::fcntl(fd, F_GETFL);
        status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      *error = errno;
      ::close(fd);
      return nullptr;
    }
    int lock = 0;
    if (mode == OpenMode::kReadWriteExclusive) lock = LOCK_EX;
    if (mode == OpenMode::kReadOnlyDenyWrite) lock = LOCK_SH;
    bool held = lock != 0;
    if (held) {
      const int e = lock == LOCK_EX && wait_ms > 0 ? TakeInTurn(fd, wait_ms) : TakeNow(fd, lock);
      // File systems without flock support: the open stands without it,
      // and says so (holds_file_lock), so that nothing assumes the file
      // cannot change under it.
      if (e != 0 && !NoLocking(e)) {
        ::close(fd);
        *error = e;
        return nullptr;
      }
      held = e == 0;
    }
    *error = 0;
    return std::make_unique<PosixFile>(fd, writable, held);
  }

  std::unique_ptr<File> Create(const std::string& path, bool replace, int* error) override {
    return CreateFresh(path, replace, nullptr, error);
  }

  std::unique_ptr<File> CreateLike(const std::string& path, const File& like, bool replace,
                                   int* error) override {
    return CreateFresh(path, replace, dynamic_cast<const PosixFile*>(&like), error);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  int CheckCanCreate(const std::string& path) override {
    const std::string dir = DirectoryOf(path);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int Remove(const std::string& path) override { return ::unlink(path.c_str()) < 0 ? errno : 0; }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
  }

  int SyncDirectory(const std::string& path_in_dir) override {
    const size_t slash = path_in_dir.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path_in_dir.substr(0, slash);
    if (dir.empty()) dir = "/";
    const int fd =
        RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    int e = 0;
    if (RetryEintr([&] { return ::fsync(fd); }) < 0) {
      e = errno;
      if (e == EINVAL || e == EROFS) e = 0;  // directories that cannot be synced
    }
    ::close(fd);
    return e;
  }

 private:
  // The whole-file lock now or never: 0, EACCES when another program
  // holds it, or the system's error.
  static int TakeNow(int fd, int lock) {
    if (RetryEintr([&] { return ::flock(fd, lock | LOCK_NB); }) == 0) return 0;
    return errno == EWOULDBLOCK ? EACCES : errno;
  }

  // The exclusive whole-file lock, waited for up to wait_ms in turn: first
  // the turnstile (held while this writer waits, so that writers coming
  // later, the one letting go among them, wait behind it), then the file.
  // An interruption caught meanwhile (Ctrl-C) ends the wait at once, as
  // though it had run out: nothing has been done yet.
  static int TakeInTurn(int fd, int64_t wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    const auto late = [&] {
      return InterruptionPending() || std::chrono::steady_clock::now() >= deadline;
    };
    bool turnstile = true;
    for (Backoff pause;; pause.Wait()) {
      const int e = TryByteLock(fd, F_WRLCK, kTurnstileAt);
      if (e == 0) break;
      if (e != EAGAIN) {
        if (!NoLocking(e)) return e;
        turnstile = false;  // no byte-range locks: the wait is only not in turn
        break;
      }
      if (late()) return EACCES;
    }
    int result = 0;
    for (Backoff pause;; pause.Wait()) {
      result = TakeNow(fd, LOCK_EX);
      if (result != EACCES || late()) break;
    }
    if (turnstile) TryByteLock(fd, F_UNLCK, kTurnstileAt);
    return result;
  }

  // Symbolic links are followed only in a directory that is the user's own
  // and that no one else may write to: nobody else can have planted them.
  static bool LinksFollowedIn(const std::string& path) {
    const std::string dir = DirectoryOf(path);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  // A new file under path, never one that was there: O_EXCL and
  // O_NOFOLLOW, after removing what has the name when replace is true (a
  // name planted again in between is removed again, a few times). With
  // like, the file is made readable by its owner alone and then takes
  // like's permission bits (and owner, for the superuser).
  std::unique_ptr<File> CreateFresh(const std::string& path, bool replace, const PosixFile* like,
                                    int* error) {
    constexpr int kAttempts = 8;
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
      fd = RetryEintr([&] { return ::open(path.c_str(), flags, like != nullptr ? 0600 : 0666); });
      if (fd >= 0) break;
      const int e = errno;
      if (e != EEXIST || !replace || attempt + 1 >= kAttempts) {
        *error = e;
        return nullptr;
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = errno;
        return nullptr;
      }
    }
    if (like != nullptr) TakeModeOf(fd, like->fd());
    bool held = true;
    if (RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) {
        ::close(fd);
        *error = EACCES;
        return nullptr;
      }
      held = false;
    }
    *error = 0;
    return std::make_unique<PosixFile>(fd, true, held);
  }

  // The permission bits of from's file on fd's (set-id bits left out), and
  // for the superuser its owner and group first. Where the file system
  // refuses either (no owners or modes to keep, a superuser mapped to
  // nobody), the file stays as made: its maker's, readable by it alone,
  // never more open than the data file.
  static void TakeModeOf(int fd, int from) {
    struct stat st;
    if (::fstat(from, &st) != 0) return;
    if (::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) return;
    (void)::fchmod(fd, st.st_mode & 0777);
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

std::string OsErrorText(int error) {
  if (error == kNotRegularFile) return "Not a regular file (a FIFO, a device or a socket)";
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf); XSI returns int.
  auto r = strerror_r(error, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r;
  } else {
    return r == 0 ? std::string(buf) : "Unknown error " + std::to_string(error);
  }
}

}  // namespace kostep::platform
