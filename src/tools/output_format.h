// What the reading commands write on standard output: a table for people,
// or CSV, TSV or JSON Lines for programs. Footers and notes for people go
// to the error stream, so standard output holds only the data.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::tools {

enum class Format { kTable, kCsv, kTsv, kJson };

// The names --format accepts, in the order help shows them.
const std::vector<std::string>& FormatNames();
// "table", "csv", "tsv" or "json" into a Format; none for anything else.
std::optional<Format> ParseFormat(std::string_view name);

// A UTF-8 text as a JSON string, quotes included. Control characters are
// escaped; a malformed UTF-8 byte becomes U+FFFD.
std::string JsonString(std::string_view utf8);

// One value of a row: text, or a number written bare in JSON.
struct Cell {
  std::string text;
  bool number = false;
  bool null = false;  // JSON null; empty in CSV and TSV

  static Cell Text(std::string s) { return Cell{std::move(s), false, false}; }
  static Cell Number(uint64_t n) { return Cell{std::to_string(n), true, false}; }
  static Cell Null() { return Cell{"", false, true}; }
};

// Rows of named columns as CSV (RFC 4180 quoting, LF line ends), TSV
// (values never hold a tab or a line break: stored text is shown as its
// glyphs, so nothing is quoted) or JSON Lines (one object per row, keys in
// column order). CSV and TSV start with a header row naming the columns,
// written with the first row or by Finish when there is none.
class RowWriter {
 public:
  RowWriter(std::ostream& out, Format format, std::vector<std::string> columns);

  void Row(const std::vector<Cell>& cells);
  // Writes the header of an empty CSV or TSV result.
  void Finish();
  size_t rows() const { return rows_; }

 private:
  void Header();

  std::ostream& out_;
  Format format_;
  std::vector<std::string> columns_;
  bool header_done_ = false;
  size_t rows_ = 0;
};

// The columns of a record row: "recno", then phone, state, city, sysop,
// name, field5, field6 as export writes them.
const std::vector<std::string>& RecordColumns();
// A record as cells of RecordColumns(): its number, then its fields as
// UTF-8 with trailing blanks removed.
std::vector<Cell> RecordCells(uint32_t recno, std::span<const uint8_t> record);

// The records of list and find, in the chosen format. In the table the
// records the key leaves out are set apart under a note, and the count
// ("3 records") is written to the error stream at the end.
class RecordOutput {
 public:
  // With count false, Finish writes no count (the output goes to a pipe).
  RecordOutput(std::ostream& out, std::ostream& err, Format format, bool key_order,
               bool count = true);

  void Add(uint32_t recno, std::span<const uint8_t> record, bool in_key);
  // Ends the output: the header of an empty result, the count.
  void Finish();
  size_t count() const { return count_; }

 private:
  std::ostream& out_;
  std::ostream& err_;
  Format format_;
  bool key_order_;
  RowWriter rows_;
  std::string table_head_;
  size_t count_ = 0;
  bool noted_unkeyed_ = false;
  bool say_count_ = true;
};

// "1 record", "2 records".
std::string CountText(size_t n, std::string_view one, std::string_view many);

}  // namespace kostep::tools
