// Our side of the benchmark: the list as BBS.DAT + BBS.K01 through the
// storage layer's DataFile, KeyedFile and rebuild.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compare_harness.h"

namespace kostep::storage {
class KeyedFile;
}

namespace kostep::bench {

inline constexpr const char* kBenchOwner = "benchq";

class OursSide {
 public:
  explicit OursSide(std::string directory);
  ~OursSide();
  OursSide(const OursSide&) = delete;
  OursSide& operator=(const OursSide&) = delete;

  std::string data_path() const;
  std::string key_path() const;

  // Writes a new BBS.DAT holding records 0..n-1 (record number i + 1) in one
  // bulk append, then the key file by BUILD when with_keys.
  void Load(const RecordSource& src, uint64_t n, bool with_keys);
  // BUILD of the key file from the data file (the key file removed first).
  // Returns the seconds of the BUILD alone.
  double Build(size_t budget_bytes = 256u << 20);

  void Open();
  void Close();
  // ADD returns the new record number. PUT and DELETE read the record by
  // number first (it becomes the current record), as the program does.
  uint32_t Add(const RecordBytes& r);
  void Put(uint32_t recno, const RecordBytes& r);
  void Delete(uint32_t recno);
  // SET at key, then 20 NEXT (forward) or 20 PREVIOUS; returns the sum of
  // the record numbers read.
  uint64_t Page(const std::array<uint8_t, 16>& key, bool forward);
  // SET, then NEXT to the end; returns the count of records read.
  uint64_t ScanAll();
  // The record numbers in key order and their 16-byte key values (for the
  // limits that fetch the same slots without the storage layer).
  void KeyOrder(std::vector<uint32_t>* order, std::vector<std::array<uint8_t, 16>>* keys);
  // File offset of slot 1 and the slot size in the open data file.
  uint64_t data_offset() const;
  uint32_t record_length() const;

 private:
  void Fail(const char* op);
  std::string directory_;
  std::unique_ptr<storage::KeyedFile> file_;
};

}  // namespace kostep::bench
