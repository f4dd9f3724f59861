// A copy of a data file and its key files as they stood between two
// changes, for commands that read the whole pair while another program may
// be changing it. The copy is made under the data file's header lock, which
// every change holds from its first write to its last, and is then read at
// leisure as a file system of its own, with no lock held: the writer waits
// only for the copy, never for the reading. Nothing can write to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"

namespace kostep::storage {

class PairSnapshot : public platform::FileSystem {
 public:
  enum class Outcome {
    kTaken,         // the copy is whole
    kBeingChanged,  // no header lock here, and the pair kept moving while copied
    // Another program held the header lock longer than the wait allowed
    // (a bulk import holds it until its new key file has taken its name).
    kHeldTooLong,
  };
  // How long Take waits for the header lock before kHeldTooLong.
  static constexpr int64_t kLockWaitMs = 2000;
  enum class Extent {
    kWhole,  // every byte of every file
    // The data file's header and descriptors (its first 64 KiB), each key
    // file's header block and root node, and every file's size: what an
    // open reads. Other bytes read as EIO.
    kHeads,
  };
  // Bytes of a file copied from offset on.
  struct Piece {
    uint64_t offset = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };

  // Copies data_path and key_paths from fs. A file that cannot be opened
  // or read is kept as its errno, which Open then reports, so a missing key
  // file reads as missing. Where the system has no byte-range locks the
  // copy is checked instead: the headers read again after it must be those
  // copied; after a few tries with a short pause between, kBeingChanged.
  // The header lock is waited for lock_wait_ms at most.
  Outcome Take(platform::FileSystem& fs, const std::string& data_path,
               const std::vector<std::string>& key_paths, const platform::Clock& clock,
               Extent extent = Extent::kWhole, int64_t lock_wait_ms = kLockWaitMs);
  // How long the last try held the header lock, in milliseconds: what a
  // change of another program waited at most for this copy.
  double lock_held_ms() const { return lock_held_ms_; }

  // Read-only opens of the copied files in any read mode; writes, creates,
  // removes and renames are refused with EROFS. Every file opened says it
  // holds its lock: nobody can change a copy, so readers may use views.
  std::unique_ptr<platform::File> Open(const std::string& path, platform::OpenMode mode,
                                       int* error) override;
  std::unique_ptr<platform::File> Create(const std::string& path, bool replace,
                                         int* error) override;
  bool Exists(const std::string& path) override;
  int Remove(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SyncDirectory(const std::string& path_in_dir) override;

 private:
  struct Copy {
    int error = 0;      // the open's or a read's errno; 0 when the pieces hold it
    uint64_t size = 0;  // the file's size when copied
    std::vector<Piece> pieces;
  };
  // One try: copies every file, under the header lock when there is one.
  // False when there was no lock and the headers moved during the copy.
  // held_too_long is set when the header lock was not had in time.
  bool TryOnce(platform::FileSystem& fs, const std::string& data_path,
               const std::vector<std::string>& key_paths, Extent extent, int64_t lock_wait_ms,
               bool* held_too_long);
  // Per file of a whole copy, its buffer sized to the file before the lock
  // is taken; empty buffers for a copy of the heads.
  using Buffers = std::map<std::string, std::shared_ptr<std::vector<uint8_t>>>;
  static Buffers WholeCopyBuffers(platform::FileSystem& fs, const std::string& data_path,
                                  const std::vector<std::string>& key_paths, Extent extent);
  // Copies n bytes of file from offset on into c as a piece, in buffer when
  // one is given; false (c->error set) when the read fails.
  static bool CopyPiece(platform::File& file, uint64_t offset, size_t n,
                        std::shared_ptr<std::vector<uint8_t>> buffer, Copy* c);
  // Copies the extent of a data file or, with key, a key file into c.
  static void CopyFile(platform::File& file, bool key, Extent extent,
                       std::shared_ptr<std::vector<uint8_t>> buffer, Copy* c);
  struct OpenedKey;
  // Opens and copies each key file; one that cannot be opened is kept as
  // its errno. Returns those opened, still open.
  std::vector<OpenedKey> CopyKeyFiles(platform::FileSystem& fs,
                                      const std::vector<std::string>& key_paths, Extent extent,
                                      Buffers* buffers);
  // Without a lock: whether the headers read now are those copied.
  bool HeadsUnmoved(platform::File& data, const std::string& data_path,
                    const std::vector<uint8_t>& data_head, const std::vector<OpenedKey>& opened);

  std::map<std::string, Copy> files_;
  double lock_held_ms_ = 0;
};

}  // namespace kostep::storage
