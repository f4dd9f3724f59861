// Shared pieces of the fuzz targets: a valid BBS file pair made in memory,
// splitting one input into several files, and bounded walks in key order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/keyed_file.h"

namespace kostep::fuzz {

inline constexpr char kOwner[] = "qwerty";

inline const platform::Clock& FuzzClock() {
  static const platform::FixedClock clock(platform::DateTime{2024, 5, 17, 10, 20, 30, 40});
  return clock;
}

// The BBS pair on fs under the fuzz owner and clock, not yet opened.
inline storage::KeyedFile BbsKeyedFile(platform::MemoryFileSystem& fs) {
  return storage::KeyedFile(storage::BbsDeclaration(), "", kOwner, fs, FuzzClock());
}

// Stops the run with a message: the fuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  (void)std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A BBS record from a phone and a state text (other fields filled too).
inline std::vector<uint8_t> MakeRecord(const std::string& phone, const std::string& state,
                                       const std::string& name = "A BOARD") {
  const storage::FileDecl& d = storage::BbsDeclaration();
  std::vector<uint8_t> r(d.record_size, ' ');
  const std::string texts[] = {phone, state, "CITY", "SYSOP", "", "", name};
  for (size_t i = 0; i < d.fields.size(); ++i) {
    for (size_t j = 0; j < d.fields[i].width && j < texts[i].size(); ++j) {
      r[d.fields[i].offset + j] = static_cast<uint8_t>(texts[i][j]);
    }
  }
  return r;
}

// Bytes of a valid pair.
struct PairImage {
  std::vector<uint8_t> data;
  std::vector<uint8_t> key;
};

// Writes a valid pair with `records` records (some deleted, some sharing a
// key value, one with a blank key) into fs and returns its bytes.
inline PairImage MakePair(platform::MemoryFileSystem& fs, int records, int deletes) {
  storage::KeyedFile file = BbsKeyedFile(fs);
  if (storage::DataFile::CreateEmpty(fs, file.data_path(), storage::BbsDeclaration(), kOwner,
                                     FuzzClock())
          .code() != 0) {
    Fail("cannot create the seed data file");
  }
  file.Build();
  if (file.error_code() != 0) Fail("cannot build the seed key file");
  for (int i = 0; i < records; ++i) {
    char phone[16];
    (void)std::snprintf(phone, sizeof phone, "%03d-555-%04d", (i * 37) % 1000, (i * 7919) % 10000);
    const std::vector<uint8_t> r =
        i == 3 ? MakeRecord("", "")
               : MakeRecord(i % 5 == 4 ? "123-555-0000" : phone, i % 2 ? "tx" : "CA");
    std::copy(r.begin(), r.end(), file.record().begin());
    file.Add();
  }
  for (int i = 0; i < deletes; ++i) {
    file.Get(static_cast<uint32_t>(2 + i * 3));
    if (file.error_code() == 0) file.Delete();
  }
  file.Close();
  PairImage image;
  image.data = *fs.Read(file.data_path());
  image.key = *fs.Read(file.key_path(0));
  return image;
}

// The valid pair every target builds on (made once).
inline const PairImage& ValidPair() {
  static const PairImage image = [] {
    platform::MemoryFileSystem fs;
    return MakePair(fs, 60, 6);
  }();
  return image;
}

// Splits input into pieces: each piece but the last is a u16 (little
// endian) length and that many bytes; the last piece is the rest.
class Splitter {
 public:
  Splitter(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::vector<uint8_t> Piece() {
    size_t n = 0;
    if (size_ >= 2) {
      n = data_[0] | size_t{data_[1]} << 8;
      Skip(2);
    }
    n = std::min(n, size_);
    std::vector<uint8_t> out(data_, data_ + n);
    Skip(n);
    return out;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data_, data_ + size_);
    Skip(size_);
    return out;
  }
  bool empty() const { return size_ == 0; }
  uint8_t Byte() {
    if (size_ == 0) return 0;
    const uint8_t b = *data_;
    Skip(1);
    return b;
  }

 private:
  void Skip(size_t n) {
    data_ += n;
    size_ -= n;
  }
  const uint8_t* data_;
  size_t size_;
};

// The most steps a walk in key order can honestly take over a key file of
// key_bytes bytes: every node a full leaf.
inline size_t WalkLimit(size_t key_bytes) { return (key_bytes / 512 + 1) * 499 + 2; }

// Walks the open file in key order, first to last and then last to first,
// and fails when a walk goes on longer than the key file can hold entries
// (a loop). Reads past an end report 33; damage ends in FatalError.
inline void WalkKeyOrder(storage::KeyedFile& file, size_t limit) {
  file.Set(0);
  size_t steps = 0;
  for (file.Next(); file.error_code() == 0; file.Next()) {
    if (++steps > limit) Fail("walk forward in key order does not end");
  }
  file.Set(0);
  steps = 0;
  for (file.Previous(); file.error_code() == 0; file.Previous()) {
    if (++steps > limit) Fail("walk backward in key order does not end");
  }
}

}  // namespace kostep::fuzz
