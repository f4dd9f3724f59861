// Helpers for the procedure tests (see app_test_support.h).
#include "tests/app/app_test_support.h"

#include <cstdio>
#include <stdexcept>

#include "storage/data_file.h"
#include "storage/declaration.h"

namespace kostep::app::testing {

BbsFields Board(std::string phone, std::string state, std::string city, std::string sysop,
                std::string name) {
  // The initialiser is positional: the two empty strings stand in the places of FIELD5 and FIELD6,
  // so the order here has to follow the members of BbsFields.
  return BbsFields{std::move(phone), std::move(state), std::move(city), std::move(sysop), "", "",
                   std::move(name)};
}

void MakeBbsFiles(const std::string& directory, const std::vector<BbsFields>& records,
                  platform::FileSystem& fs) {
  storage::KeyedFile file(storage::BbsDeclaration(), directory, kTestOwner, fs);
  platform::FixedClock clock(storage::testing::TestTime());
  // The data file has to exist before Build and Add can work on it. A failure throws instead of
  // using a gtest assertion, so the calling test stops as well.
  if (storage::DataFile::CreateEmpty(fs, file.data_path(), storage::BbsDeclaration(), kTestOwner,
                                     clock)
          .code() != 0)
    throw std::runtime_error("cannot create " + file.data_path());
  file.Build();
  for (const BbsFields& fields : records) {
    std::vector<uint8_t> bytes = storage::testing::MakeBbsRecord(fields);
    // std::copy does not check its target, so the record image must be no longer than the record
    // buffer.
    std::copy(bytes.begin(), bytes.end(), file.record().begin());
    file.Add();
    if (file.error_code() != 0) throw std::runtime_error("ADD failed in a test file");
  }
  file.Close();
}

std::vector<StoredRecord> StoredRecords(const std::string& directory, platform::FileSystem& fs) {
  storage::KeyedFile file(storage::BbsDeclaration(), directory, kTestOwner, fs);
  file.Open(storage::OpenOptions{.read_only = true});
  if (!file.is_open()) throw std::runtime_error("cannot open the test file");
  std::vector<StoredRecord> out;
  // Set before the first Next, so the walk goes by record number and not by key value.
  file.SetRecordOrder();
  for (;;) {
    // The first Next that leaves a nonzero error code ends the walk, so a file without records
    // gives an empty vector.
    file.Next();
    if (file.error_code() != 0) break;
    // The bytes are copied out because the next call to Next reuses the record buffer.
    out.push_back({file.Pointer(), std::string(file.record().begin(), file.record().end())});
  }
  return out;
}

void PrintTo(const StoredRecord& r, std::ostream* os) {
  *os << "#" << r.recno << " '" << r.bytes << "'";
}

uint32_t KeyEntryCount(const std::string& directory, platform::FileSystem& fs) {
  storage::KeyedFile file(storage::BbsDeclaration(), directory, kTestOwner, fs);
  file.Open(storage::OpenOptions{.read_only = true});
  if (!file.is_open()) throw std::runtime_error("cannot open the test file");
  // The count is read from the header of key 0, without walking the entries.
  return file.key_header(0).entry_count;
}

std::string RecordText(const BbsFields& fields) {
  std::vector<uint8_t> bytes = storage::testing::MakeBbsRecord(fields);
  return std::string(bytes.begin(), bytes.end());
}

void FillPattern(screen::Grid& grid) {
  // Cell (1,1) gets '!' + 8 = ')' and attribute 13 + 3 = 0x10. The characters run from '!' to 'z',
  // so no cell is blank, and a step of one column or row changes both values. The mask keeps
  // attributes below 0x80.
  for (int r = 1; r <= screen::kRows; ++r)
    for (int c = 1; c <= screen::kCols; ++c)
      grid.at(r, c) = screen::Cell{static_cast<uint8_t>('!' + (r * 7 + c) % 90),
                                   static_cast<uint8_t>((r * 13 + c * 3) & 0x7F)};
  grid.cursor_row = 3;
  grid.cursor_col = 11;
  grid.cursor_visible = true;
}

std::string RowChars(const screen::Grid& grid, int row, int first, int last) {
  std::string s;
  for (int c = first; c <= last; ++c) s += static_cast<char>(grid.at(row, c).ch);
  return s;
}

std::string RowAttrs(const screen::Grid& grid, int row, int first, int last) {
  std::string s;
  // Two hex digits and the terminating zero: attribute 7 becomes "07".
  char buf[3];
  for (int c = first; c <= last; ++c) {
    (void)std::snprintf(buf, sizeof buf, "%02X", grid.at(row, c).attr);
    s += buf;
  }
  return s;
}

std::string Attrs(const std::string& two_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += two_hex;
  return s;
}

}  // namespace kostep::app::testing
