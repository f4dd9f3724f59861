// The copy of a file pair taken between two changes (see pair_snapshot.h).
#include "storage/pair_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/format.h"

namespace kostep::storage {

namespace {

// Tries and the pause between them where the copy cannot be locked.
constexpr int kUnlockedTries = 5;
constexpr int64_t kUnlockedPauseMs = 20;

bool LockingUnavailable(int e) { return e == ENOLCK || e == EINVAL || e == ENOSYS; }

// Room for a file of size bytes and a little growth, its pages touched, so
// that the copy under the lock is the reads alone: a fresh buffer's page
// faults would cost the writer more than the copy itself.
void Prepare(uint64_t size, std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(size + size / 8 + 65536));
}

// The whole file into out (grown when the file outgrew it); the errno of a
// failed read, or 0.
int ReadWhole(platform::File& file, std::vector<uint8_t>* out) {
  const int64_t size = file.Size();
  if (size < 0) return static_cast<int>(-size);
  const size_t want = static_cast<size_t>(size);
  if (out->size() < want) out->resize(want);
  size_t done = 0;
  while (done < want) {
    const platform::IoResult r = file.ReadAt(done, out->data() + done, want - done);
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

bool HeadIs(const std::vector<uint8_t>& copy, const std::vector<uint8_t>& head) {
  return copy.size() >= head.size() && std::equal(head.begin(), head.end(), copy.begin());
}

class SnapshotFile : public platform::File {
 public:
  explicit SnapshotFile(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}

  platform::IoResult ReadAt(uint64_t offset, void* buf, size_t n) override {
    platform::IoResult r;
    if (offset >= bytes_->size()) return r;
    r.bytes = static_cast<size_t>(std::min<uint64_t>(n, bytes_->size() - offset));
    if (r.bytes > 0) std::memcpy(buf, bytes_->data() + offset, r.bytes);
    return r;
  }
  platform::IoResult WriteAt(uint64_t, const void*, size_t) override {
    platform::IoResult r;
    r.error = EROFS;
    return r;
  }
  int Sync() override { return 0; }
  int64_t Size() override { return static_cast<int64_t>(bytes_->size()); }
  int Truncate(uint64_t) override { return EROFS; }
  int LockHeader(bool) override { return 0; }
  int UnlockHeader() override { return 0; }
  bool writable() const override { return false; }
  bool holds_file_lock() const override { return true; }
  const uint8_t* View(uint64_t size) override {
    return size == 0 || bytes_->empty() ? nullptr : bytes_->data();
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace

PairSnapshot::Outcome PairSnapshot::Take(platform::FileSystem& fs, const std::string& data_path,
                                         const std::vector<std::string>& key_paths,
                                         const platform::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    if (TryOnce(fs, data_path, key_paths)) return Outcome::kTaken;
    if (attempt == kUnlockedTries) {
      files_.clear();
      return Outcome::kBeingChanged;
    }
    clock.SleepMs(kUnlockedPauseMs);
  }
}

bool PairSnapshot::TryOnce(platform::FileSystem& fs, const std::string& data_path,
                           const std::vector<std::string>& key_paths) {
  files_.clear();
  int error = 0;
  // The buffers, made before the lock is taken.
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> buffers;
  for (size_t i = 0; i <= key_paths.size(); ++i) {
    const std::string& path = i == 0 ? data_path : key_paths[i - 1];
    auto& b = buffers[path];
    b = std::make_shared<std::vector<uint8_t>>();
    if (auto f = fs.Open(path, platform::OpenMode::kReadOnlyShared, &error)) {
      const int64_t size = f->Size();
      if (size > 0) Prepare(static_cast<uint64_t>(size), b.get());
    }
  }
  std::unique_ptr<platform::File> data =
      fs.Open(data_path, platform::OpenMode::kReadOnlyShared, &error);
  if (!data) {
    files_[data_path].error = error;
    return true;
  }
  const int locked = data->LockHeader(true);
  if (locked != 0 && !LockingUnavailable(locked)) {
    files_[data_path].error = locked;
    return true;
  }
  // Without a lock, the headers before and after the copy tell whether a
  // change went on meanwhile (every change writes the data header).
  const bool unlocked = locked != 0;
  const std::vector<uint8_t> data_head = unlocked ? Head(*data, kDataHeaderSize) : std::vector<uint8_t>{};

  struct Opened {
    std::string path;
    std::unique_ptr<platform::File> file;
  };
  std::vector<Opened> opened;
  auto copy = [&](const std::string& path, platform::File& file) {
    std::shared_ptr<std::vector<uint8_t>> bytes = buffers[path];
    Copy& c = files_[path];
    c.error = ReadWhole(file, bytes.get());
    if (c.error == 0) c.bytes = std::move(bytes);
  };
  copy(data_path, *data);
  for (const std::string& path : key_paths) {
    std::unique_ptr<platform::File> key = fs.Open(path, platform::OpenMode::kReadOnlyShared, &error);
    if (!key) {
      files_[path].error = error;
      continue;
    }
    copy(path, *key);
    opened.push_back(Opened{path, std::move(key)});
  }
  if (!unlocked) {
    data->UnlockHeader();
    return true;
  }
  const Copy& d = files_[data_path];
  if (d.bytes && (!HeadIs(*d.bytes, data_head) || Head(*data, kDataHeaderSize) != data_head))
    return false;
  for (const Opened& o : opened) {
    const Copy& k = files_[o.path];
    if (k.bytes && !HeadIs(*k.bytes, Head(*o.file, kKeyHeaderSize))) return false;
  }
  return true;
}

std::unique_ptr<platform::File> PairSnapshot::Open(const std::string& path,
                                                   platform::OpenMode mode, int* error) {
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
  return std::make_unique<SnapshotFile>(it->second.bytes);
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
