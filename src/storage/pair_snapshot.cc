// The copy of a file pair taken between two changes (see pair_snapshot.h).
#include "storage/pair_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/format.h"

namespace kostep::storage {

namespace {

// Tries and the pause between them where the copy cannot be locked.
constexpr int kUnlockedTries = 5;
constexpr int64_t kUnlockedPauseMs = 20;

// Room for a file of size bytes and a little growth, its pages touched, so
// that the copy under the lock is the reads alone: a fresh buffer's page
// faults would cost the writer more than the copy itself.
void Prepare(uint64_t size, std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(size + size / 8 + 65536));
}

// n bytes at offset into out (reused; fewer at the end of the file); the
// errno of a failed read, or 0.
int ReadRange(platform::File& file, uint64_t offset, size_t n, std::vector<uint8_t>* out) {
  if (out->size() < n) out->resize(n);
  size_t done = 0;
  while (done < n) {
    const platform::IoResult r = file.ReadAt(offset + done, out->data() + done, n - done);
    if (r.error != 0) return r.error;
    if (r.bytes == 0) break;  // shorter than it said: keep what is there
    done += r.bytes;
  }
  out->resize(done);
  return 0;
}

// The first n bytes of a file as it stands now (fewer at its end).
std::vector<uint8_t> Head(platform::File& file, size_t n) {
  std::vector<uint8_t> b(n);
  const platform::IoResult r = file.ReadAt(0, b.data(), n);
  b.resize(r.error != 0 ? 0 : r.bytes);
  return b;
}

class SnapshotFile : public platform::File {
 public:
  SnapshotFile(uint64_t size, std::vector<PairSnapshot::Piece> pieces)
      : size_(size), pieces_(std::move(pieces)) {}

  // Bytes outside the pieces copied were never asked for: EIO.
  platform::IoResult ReadAt(uint64_t offset, void* buf, size_t n) override {
    platform::IoResult r;
    if (offset >= size_) return r;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    for (const PairSnapshot::Piece& p : pieces_) {
      if (offset < p.offset || offset + n > p.offset + p.bytes->size()) continue;
      if (n > 0) std::memcpy(buf, p.bytes->data() + (offset - p.offset), n);
      r.bytes = n;
      return r;
    }
    r.error = EIO;
    return r;
  }
  platform::IoResult WriteAt(uint64_t, const void*, size_t) override {
    platform::IoResult r;
    r.error = EROFS;
    return r;
  }
  int Sync() override { return 0; }
  int64_t Size() override { return static_cast<int64_t>(size_); }
  int Truncate(uint64_t) override { return EROFS; }
  int LockHeader(bool) override { return 0; }
  int UnlockHeader() override { return 0; }
  bool writable() const override { return false; }
  bool holds_file_lock() const override { return true; }
  // A view only of a whole copy.
  const uint8_t* View(uint64_t size) override {
    if (size == 0 || pieces_.size() != 1 || pieces_[0].offset != 0 ||
        pieces_[0].bytes->size() != size_ || size_ == 0)
      return nullptr;
    return pieces_[0].bytes->data();
  }

 private:
  uint64_t size_;
  std::vector<PairSnapshot::Piece> pieces_;
};

// The ranges a copy of the heads holds: the data file's header and
// descriptors, the key file's header block and its root node.
constexpr size_t kDataHeadBytes = size_t{64} * 1024;

}  // namespace

PairSnapshot::Outcome PairSnapshot::Take(platform::FileSystem& fs, const std::string& data_path,
                                         const std::vector<std::string>& key_paths,
                                         const platform::Clock& clock, Extent extent,
                                         int64_t lock_wait_ms) {
  for (int attempt = 1;; ++attempt) {
    bool held_too_long = false;
    if (TryOnce(fs, data_path, key_paths, extent, lock_wait_ms, &held_too_long)) {
      if (!held_too_long) return Outcome::kTaken;
      files_.clear();
      return Outcome::kHeldTooLong;
    }
    if (attempt == kUnlockedTries) {
      files_.clear();
      return Outcome::kBeingChanged;
    }
    clock.SleepMs(kUnlockedPauseMs);
  }
}

// A key file opened for its copy, kept open for the check of its header
// after the copy where there is no lock.
struct PairSnapshot::OpenedKey {
  std::string path;
  std::unique_ptr<platform::File> file;
};

bool PairSnapshot::TryOnce(platform::FileSystem& fs, const std::string& data_path,
                           const std::vector<std::string>& key_paths, Extent extent,
                           int64_t lock_wait_ms, bool* held_too_long) {
  files_.clear();
  Buffers buffers = WholeCopyBuffers(fs, data_path, key_paths, extent);
  int error = 0;
  std::unique_ptr<platform::File> data =
      fs.Open(data_path, platform::OpenMode::kReadOnlyShared, &error);
  if (!data) {
    files_[data_path].error = error;
    return true;
  }
  const int locked = data->LockHeaderWithin(lock_wait_ms);
  const auto locked_at = std::chrono::steady_clock::now();
  if (locked == EAGAIN) {
    *held_too_long = true;
    return true;
  }
  if (locked != 0 && !LockingUnavailable(locked)) {
    files_[data_path].error = locked;
    return true;
  }
  // Without a lock, the headers before and after the copy tell whether a
  // change went on meanwhile (every change writes the data header).
  const bool unlocked = locked != 0;
  const std::vector<uint8_t> data_head =
      unlocked ? Head(*data, kDataHeaderSize) : std::vector<uint8_t>{};

  CopyFile(*data, false, extent, buffers[data_path], &files_[data_path]);
  const std::vector<OpenedKey> opened = CopyKeyFiles(fs, key_paths, extent, &buffers);
  if (!unlocked) {
    data->UnlockHeader();
    lock_held_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - locked_at)
            .count();
    return true;
  }
  return HeadsUnmoved(*data, data_path, data_head, opened);
}

PairSnapshot::Buffers PairSnapshot::WholeCopyBuffers(platform::FileSystem& fs,
                                                     const std::string& data_path,
                                                     const std::vector<std::string>& key_paths,
                                                     Extent extent) {
  // Whole copies: the buffers are made before the lock is taken.
  Buffers buffers;
  int error = 0;
  for (size_t i = 0; i <= key_paths.size(); ++i) {
    const std::string& path = i == 0 ? data_path : key_paths[i - 1];
    auto& b = buffers[path];
    b = std::make_shared<std::vector<uint8_t>>();
    if (extent != Extent::kWhole) continue;
    if (auto f = fs.Open(path, platform::OpenMode::kReadOnlyShared, &error)) {
      const int64_t size = f->Size();
      if (size > 0) Prepare(static_cast<uint64_t>(size), b.get());
    }
  }
  return buffers;
}

bool PairSnapshot::CopyPiece(platform::File& file, uint64_t offset, size_t n,
                             std::shared_ptr<std::vector<uint8_t>> buffer, Copy* c) {
  if (!buffer) buffer = std::make_shared<std::vector<uint8_t>>();
  c->error = ReadRange(file, offset, n, buffer.get());
  if (c->error == 0) c->pieces.push_back(Piece{offset, std::move(buffer)});
  return c->error == 0;
}

void PairSnapshot::CopyFile(platform::File& file, bool key, Extent extent,
                            std::shared_ptr<std::vector<uint8_t>> buffer, Copy* c) {
  const int64_t size = file.Size();
  if (size < 0) {
    c->error = static_cast<int>(-size);
    return;
  }
  c->size = static_cast<uint64_t>(size);
  if (extent == Extent::kWhole) {
    CopyPiece(file, 0, static_cast<size_t>(c->size), std::move(buffer), c);
    return;
  }
  if (!key) {
    CopyPiece(file, 0, static_cast<size_t>(std::min<uint64_t>(c->size, kDataHeadBytes)), nullptr,
              c);
    return;
  }
  if (!CopyPiece(file, 0, kKeyBlockSize, nullptr, c) || c->pieces[0].bytes->size() < 4) return;
  const uint64_t root = uint64_t{KeyHeaderRoot(c->pieces[0].bytes->data())} * kKeyBlockSize;
  if (root != 0 && root + kKeyBlockSize <= c->size)
    CopyPiece(file, root, kKeyBlockSize, nullptr, c);
}

std::vector<PairSnapshot::OpenedKey> PairSnapshot::CopyKeyFiles(
    platform::FileSystem& fs, const std::vector<std::string>& key_paths, Extent extent,
    Buffers* buffers) {
  std::vector<OpenedKey> opened;
  int error = 0;
  for (const std::string& path : key_paths) {
    std::unique_ptr<platform::File> key =
        fs.Open(path, platform::OpenMode::kReadOnlyShared, &error);
    if (!key) {
      files_[path].error = error;
      continue;
    }
    CopyFile(*key, true, extent, (*buffers)[path], &files_[path]);
    opened.push_back(OpenedKey{path, std::move(key)});
  }
  return opened;
}

bool PairSnapshot::HeadsUnmoved(platform::File& data, const std::string& data_path,
                                const std::vector<uint8_t>& data_head,
                                const std::vector<OpenedKey>& opened) {
  const auto head_is = [](const Copy& c, const std::vector<uint8_t>& head) {
    const std::vector<uint8_t>& b = *c.pieces[0].bytes;
    return b.size() >= head.size() && std::equal(head.begin(), head.end(), b.begin());
  };
  const Copy& d = files_[data_path];
  if (!d.pieces.empty() && (!head_is(d, data_head) || Head(data, kDataHeaderSize) != data_head))
    return false;
  for (const OpenedKey& o : opened) {
    const Copy& k = files_[o.path];
    if (!k.pieces.empty() && !head_is(k, Head(*o.file, kKeyHeaderSize))) return false;
  }
  return true;
}

std::unique_ptr<platform::File> PairSnapshot::Open(const std::string& path, platform::OpenMode mode,
                                                   int* error) {
  *error = 0;
  if (mode == platform::OpenMode::kReadWriteExclusive ||
      mode == platform::OpenMode::kReadWriteShared) {
    *error = EROFS;
    return nullptr;
  }
  const auto it = files_.find(path);
  if (it == files_.end()) {
    *error = ENOENT;
    return nullptr;
  }
  if (it->second.error != 0) {
    *error = it->second.error;
    return nullptr;
  }
  return std::make_unique<SnapshotFile>(it->second.size, it->second.pieces);
}

std::unique_ptr<platform::File> PairSnapshot::Create(const std::string&, bool, int* error) {
  *error = EROFS;
  return nullptr;
}

bool PairSnapshot::Exists(const std::string& path) {
  const auto it = files_.find(path);
  return it != files_.end() && it->second.error != ENOENT;
}

int PairSnapshot::Remove(const std::string&) { return EROFS; }
int PairSnapshot::Rename(const std::string&, const std::string&) { return EROFS; }
int PairSnapshot::SyncDirectory(const std::string&) { return 0; }

}  // namespace kostep::storage
