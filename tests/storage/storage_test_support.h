// Helpers for storage tests: BBS records from field texts, fresh empty data
// files in memory or in a temporary directory, the program's next start over
// a pair, byte damage, and a temporary directory that removes itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/key_codec.h"
#include "storage/keyed_file.h"

namespace kostep::storage::testing {

// The owner string test files are written under.
inline constexpr char kTestOwner[] = "qwerty";

// Field texts of a BBS record, in record order.
struct BbsFields {
  std::string phone, state, city, sysop, field5, field6, name;
};

// An 85-byte BBS record: each text blank padded (or cut) to its width.
std::vector<uint8_t> MakeBbsRecord(const BbsFields& f);
std::vector<uint8_t> MakeBbsRecord(const std::string& phone, const std::string& state,
                                   const std::string& city = "", const std::string& sysop = "",
                                   const std::string& name = "");
// A field of a record as text, trailing blanks removed.
std::string FieldText(std::span<const uint8_t> record, int field);

// A test run twice: once with the in-memory file system offering memory
// views (reads in exclusive use are memory copies), once without (every
// read goes through ReadAt), so that both read paths meet the same cases.
// Instantiate with INSTANTIATE_BOTH_READ_PATHS(Suite).
class BothReadPaths : public ::testing::TestWithParam<bool> {
 protected:
  BothReadPaths() { platform::MemoryFileSystem::set_views_by_default(GetParam()); }
  ~BothReadPaths() override { platform::MemoryFileSystem::set_views_by_default(true); }
};
#define INSTANTIATE_BOTH_READ_PATHS(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(ReadPaths, suite, ::testing::Values(true, false),                   \
                           [](const ::testing::TestParamInfo<bool>& info) {                    \
                             return std::string(info.param ? "ThroughViews" : "ThroughReads"); \
                           })

// A clock at a fixed, ordinary time (2024-05-17 10:20:30.40).
platform::DateTime TestTime();
// One clock standing at TestTime() for a whole test program.
const platform::FixedClock& TestClock();

// The BBS pair on fs (BBS.DAT, BBS.K01) under the test owner and
// TestClock(), not yet opened.
KeyedFile BbsKeyedFile(platform::MemoryFileSystem& fs);

// The next start of the program over the BBS pair on fs: OPEN, and BUILD
// when OPEN reports that the key file must be rebuilt (as G_OPENFILES
// does), then a walk of the whole key order.
struct NextStart {
  bool opened = false;      // OPEN (and BUILD) went through
  bool rebuilt = false;     // OPEN asked for the key file to be rebuilt
  bool walk_fatal = false;  // the walk ended in FatalError
  std::set<uint32_t> walked;
  std::string why;  // what stopped the start or the walk
  // The start opened the list and walked all of it.
  bool through() const { return opened && !walk_fatal; }
};
NextStart StartAsTheProgram(platform::MemoryFileSystem& fs);

// Writes a new empty valid BBS data file ("BBS.DAT" unless told otherwise).
void MakeEmptyBbsFile(platform::MemoryFileSystem& fs, const std::string& path = "BBS.DAT",
                      const std::string& owner = kTestOwner);
void MakeEmptyBbsFile(const std::string& path, const std::string& owner = kTestOwner);

// The plain (unscrambled) 85 header bytes of a BBS data file's image.
std::vector<uint8_t> PlainHeader(const std::vector<uint8_t>& image,
                                 const std::string& owner = kTestOwner);
// Writes plain header bytes back into an image: checksum recomputed and the
// block scrambled when fix_checksum is true, else the stored checksum bytes
// kept as given.
void StorePlainHeader(std::vector<uint8_t>* image, std::vector<uint8_t> plain,
                      bool fix_checksum = true, const std::string& owner = kTestOwner);

// Byte damage in a memory file: overwrite at offset (growing the file when
// needed), or cut the file to size.
void PatchBytes(platform::MemoryFileSystem& fs, const std::string& path, size_t offset,
                const std::vector<uint8_t>& bytes);
void TruncateFile(platform::MemoryFileSystem& fs, const std::string& path, size_t size);

// Little-endian integer at offset of a byte image.
uint32_t Le32(const std::vector<uint8_t>& b, size_t offset);
uint16_t Le16(const std::vector<uint8_t>& b, size_t offset);

// Whole real files.
std::vector<uint8_t> ReadRealFile(const std::string& path);
void WriteRealFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kostep::storage::testing
