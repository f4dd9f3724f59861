// The duplicates report of a BUILD: the ".BLD" file listing the record
// numbers of equal key values of keys that forbid duplicates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace kostep::storage {

// The duplicates report of one BUILD (the ".BLD" file). Created, replacing
// an existing file, at the first duplicate any key meets; named like the
// key file of that key; stays open until Close(). Lines end in CR LF.
class DuplicatesReport {
 public:
  explicit DuplicatesReport(platform::FileSystem& fs);
  ~DuplicatesReport();  // closes without throwing
  DuplicatesReport(const DuplicatesReport&) = delete;
  DuplicatesReport& operator=(const DuplicatesReport&) = delete;

  // True once any duplicate was reported: BUILD then ends with 40.
  bool any() const { return started_; }
  // The report's path ("" before the first duplicate).
  const std::string& path() const { return path_; }
  // Writes what is buffered and closes the file. Throws FatalError with the
  // context "ERROR IN BUILD" when the system refuses a write.
  void Close();

  // Used by RebuildKey: a group of equal key values in key_file (its path;
  // the report names it by its file name). first is the group's first record
  // number, then each further one is added by Add.
  void BeginGroup(const std::string& key_path, uint32_t first);
  void Add(uint32_t recno);

 private:
  void Append(const std::string& line);
  void Flush();

  platform::FileSystem& fs_;
  std::unique_ptr<platform::File> file_;
  std::string path_;
  std::string current_key_;
  std::string buffer_;
  uint64_t offset_ = 0;
  bool started_ = false;
};

}  // namespace kostep::storage
