// Helpers for the procedure tests: BBS files with given records, a key
// script that keeps the screen at every key read and every Present, and a
// patterned screen that shows whether a window put back what it covered.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "screen/grid.h"
#include "screen/key_source.h"
#include "storage/keyed_file.h"
#include "tests/storage/storage_test_support.h"

namespace kostep::app::testing {

using storage::testing::BbsFields;
using storage::testing::kTestOwner;
using storage::testing::TempDir;

// The fields of a record from its visible fields; FIELD5 and FIELD6 blank.
BbsFields Board(std::string phone, std::string state, std::string city = "", std::string sysop = "",
                std::string name = "");

// Writes BBS.DAT in directory (through fs) holding records, numbered from 1
// in the order given, and its key file BBS.K01.
void MakeBbsFiles(const std::string& directory, const std::vector<BbsFields>& records,
                  platform::FileSystem& fs = platform::RealFileSystem());

// Every live record of the file in record order: its number and its 85
// bytes as text. Opens the file read-only without locks.
struct StoredRecord {
  uint32_t recno;
  std::string bytes;
  bool operator==(const StoredRecord&) const = default;
};
// For readable failures: "#3 '555-1212 ...'".
void PrintTo(const StoredRecord& r, std::ostream* os);
std::vector<StoredRecord> StoredRecords(const std::string& directory,
                                        platform::FileSystem& fs = platform::RealFileSystem());
// Number of entries in the key file.
uint32_t KeyEntryCount(const std::string& directory,
                       platform::FileSystem& fs = platform::RealFileSystem());

// An 85-byte record image as text.
std::string RecordText(const BbsFields& fields);

// A different character and attribute in every cell, as a busy browse
// screen would have.
void FillPattern(screen::Grid& grid);

// Cells of a row from column first to last: their characters, and their
// attributes as two hex digits each.
std::string RowChars(const screen::Grid& grid, int row, int first, int last);
std::string RowAttrs(const screen::Grid& grid, int row, int first, int last);
// n cells of one attribute as RowAttrs shows them: Attrs("07", 3) is "070707".
std::string Attrs(const std::string& two_hex, int n);

// Scripted keys that copy the grid before each key read and at each
// Present, so a test sees what stood on the screen at those moments.
class RecordingKeys : public screen::ScriptedKeys {
 public:
  RecordingKeys(const screen::Grid& grid, std::vector<screen::Key> keys)
      : ScriptedKeys(std::move(keys)), grid_(grid) {}
  screen::Key ReadKey() override {
    at_reads_.push_back(grid_);
    return ScriptedKeys::ReadKey();
  }
  void Present() override { at_presents_.push_back(grid_); }
  const std::vector<screen::Grid>& at_reads() const { return at_reads_; }
  const std::vector<screen::Grid>& at_presents() const { return at_presents_; }

 private:
  const screen::Grid& grid_;
  std::vector<screen::Grid> at_reads_;
  std::vector<screen::Grid> at_presents_;
};

}  // namespace kostep::app::testing
