// A strict CSV reader (RFC 4180) with line and column in every error.
#include "tools/csv_reader.h"

#include <utility>

namespace kostep::tools {

CsvMark TextStart(std::string_view text) {
  const size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // byte order mark
  return CsvMark{at, 1, at};
}

CsvReader::CsvReader(std::string_view text, const CsvLimits& limits)
    : scanner_(text, TextStart(text), true, limits) {}

CsvReader::CsvReader(std::string_view text, CsvMark at, const CsvLimits& limits, bool input_ends)
    : scanner_(text, at, input_ends, limits) {}

bool CsvReader::Next(CsvRow* row) {
  if (error_ || more_) return false;
  const CsvScanner::Row start = scanner_.StartRow();
  if (start != CsvScanner::Row::kRow) {
    more_ = start == CsvScanner::Row::kMore;
    row->fields.clear();
    return false;
  }
  const CsvMark row_start = scanner_.mark();
  row->line = row_start.line;
  // The row's fields are reused from one row to the next (their strings
  // keep their room), so a file of like rows allocates nothing per row.
  size_t count = 0;
  for (;;) {
    CsvScanField f;
    const CsvScanner::Step step = scanner_.Field(&f);
    if (step == CsvScanner::Step::kFault) {
      error_ = CsvError{scanner_.PositionOf(scanner_.fault_at()), scanner_.fault()};
      return false;
    }
    if (step == CsvScanner::Step::kMore) {
      // Read again from the row's start once there is more text.
      scanner_.Rewind(row_start);
      more_ = true;
      return false;
    }
    if (count == row->fields.size()) row->fields.emplace_back();
    CsvField& field = row->fields[count++];
    field.value.assign(f.value);
    field.start = scanner_.PositionOf(f.start);
    field.mark = f.start;
    field.quoted = f.quoted;
    if (step == CsvScanner::Step::kRowEnd) {
      row->fields.resize(count);
      return true;
    }
  }
}

CsvPosition CsvReader::PositionInField(const CsvField& field, size_t value_offset) const {
  CsvScanField f;
  f.start = field.mark;
  f.quoted = field.quoted;
  return scanner_.PositionInField(f, value_offset);
}

std::string FormatPosition(const CsvPosition& p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

std::string CsvQuote(std::string_view value) {
  const bool needs = value.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!needs) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kostep::tools
