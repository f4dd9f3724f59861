// The reading commands' output: tables, CSV, TSV and JSON Lines.
#include "tools/output_format.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/cp437.h"
#include "storage/declaration.h"
#include "tools/csv_reader.h"
#include "tools/import_csv.h"
#include "tools/record_text.h"

namespace kostep::tools {

// Turns records and rows into the text the reading commands print. RecordOutput::Add lays a record
// out as a padded table line itself, or for the other formats passes it through RecordCells to
// RowWriter, which joins the cells with a separator or builds a JSON object. Both classes keep
// track of what has gone out, so a format with a heading gets it once, with the first row or from
// Finish when there was none; Finish therefore comes after the last row.
const std::vector<std::string>& FormatNames() {
  static const std::vector<std::string> names = {"table", "csv", "tsv", "json"};
  return names;
}

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "table") return Format::kTable;
  if (name == "csv") return Format::kCsv;
  if (name == "tsv") return Format::kTsv;
  if (name == "json") return Format::kJson;
  return std::nullopt;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      (void)std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char32_t cp = 0;
      const size_t len = platform::DecodeUtf8(utf8, i, &cp);
      // A malformed byte is passed over singly, so decoding picks up again at the very next byte.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(utf8.substr(i, len));
        i += len;
      }
    }
  }
  return out + "\"";
}

RowWriter::RowWriter(std::ostream& out, Format format, std::vector<std::string> columns)
    : out_(out), format_(format), columns_(std::move(columns)) {}

void RowWriter::Header() {
  if (header_done_) return;
  header_done_ = true;
  if (format_ != Format::kCsv && format_ != Format::kTsv) return;
  const char sep = format_ == Format::kCsv ? ',' : '\t';
  std::string line;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) line += sep;
    line += columns_[i];
  }
  out_ << line << '\n';
}

void RowWriter::Row(const std::vector<Cell>& cells) {
  Header();
  std::string line;
  if (format_ == Format::kJson) {
    line = "{";
    // JSON stops at the shorter of the two lists, while CSV and TSV write each cell given; pass
    // one cell per column to keep the formats alike.
    for (size_t i = 0; i < columns_.size() && i < cells.size(); ++i) {
      if (i) line += ',';
      line += JsonString(columns_[i]) + ':';
      const Cell& c = cells[i];
      // Null is tested first, and a number's text goes out bare: record 12 gives "recno":12, while
      // a text of 12 is put in quotes.
      line += c.null ? "null" : c.number ? c.text : JsonString(c.text);
    }
    line += '}';
  } else {
    const char sep = format_ == Format::kTsv ? '\t' : ',';
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line += sep;
      line += format_ == Format::kCsv ? CsvQuote(cells[i].text) : cells[i].text;
    }
  }
  out_ << line << '\n';
  ++rows_;
}

void RowWriter::Finish() { Header(); }

const std::vector<std::string>& RecordColumns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c = {"recno"};
    for (const std::string& name : ExportColumns()) c.push_back(name);
    return c;
  }();
  return columns;
}

std::vector<Cell> RecordCells(uint32_t recno, std::span<const uint8_t> record) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  std::vector<Cell> cells;
  cells.push_back(Cell::Number(recno));
  // FindField's result indexes the fields directly and is -1 for an unknown name, so each export
  // column must name a declared field.
  for (const std::string& name : ExportColumns())
    cells.push_back(Cell::Text(FieldUtf8(record, decl.fields[FindField(decl, name)])));
  return cells;
}

std::string CountText(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

namespace {

// The browse's columns: PHONE, STATE, CITY, SYSOP, NAME.
constexpr std::array<int, 5> kTableFields = {0, 1, 2, 3, 6};
// Paired by position with kTableFields, so a change to one list needs the same change in the
// other.
constexpr std::array<const char*, 5> kTableHeads = {"Phone", "St", "City", "Sysop",
                                                    "BBS Name & Specs."};

// Removes the blanks at the end of a table line.
std::string RightTrimmed(std::string s) {
  const size_t end = s.find_last_not_of(' ');
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string TableHead() {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  std::string head = "  Record";
  for (size_t i = 0; i < kTableFields.size(); ++i) {
    std::string h = kTableHeads[i];
    // Padding to the field's width lines the head up with the values in Add; taking the larger
    // size keeps resize from cutting a longer head.
    h.resize(std::max<size_t>(h.size(), decl.fields[kTableFields[i]].width), ' ');
    head += "  " + h;
  }
  return RightTrimmed(head) + "\n";
}

}  // namespace

RecordOutput::RecordOutput(std::ostream& out, std::ostream& err, Format format, bool key_order,
                           bool count)
    : out_(out),
      err_(err),
      format_(format),
      key_order_(key_order),
      rows_(out, format, RecordColumns()),
      table_head_(TableHead()),
      say_count_(count) {}

void RecordOutput::Add(uint32_t recno, std::span<const uint8_t> record, bool in_key) {
  if (!out_.good()) return;  // the output failed: the run reports it
  ++count_;
  if (format_ != Format::kTable) {
    rows_.Row(RecordCells(recno, record));
    return;
  }
  // The head goes out with the first record, so a file that cannot be
  // opened leaves nothing on the output.
  if (count_ == 1) out_ << table_head_;
  // The note goes out once, before the first unkeyed record, so it divides the table in two just
  // when such records come after the keyed ones.
  if (key_order_ && !in_key && !noted_unkeyed_) {
    out_ << "  (records with PHONE and STATE blank, not in key order:)\n";
    noted_unkeyed_ = true;
  }
  const storage::FileDecl& decl = storage::BbsDeclaration();
  // A 32-bit number has at most 10 digits, so it fits even where it outgrows the 8 columns.
  char num[16];
  (void)std::snprintf(num, sizeof num, "%8u", static_cast<unsigned>(recno));
  std::string line = num;
  for (int f : kTableFields) line += "  " + FieldUtf8Padded(record, decl.fields[f]);
  out_ << RightTrimmed(line) << "\n";
}

void RecordOutput::Finish() {
  if (format_ != Format::kTable) {
    rows_.Finish();
    return;
  }
  if (count_ == 0) out_ << table_head_;
  // Flushing first brings a write error held back by buffering into the stream's state, which the
  // next test reads.
  out_ << std::flush;
  // The count follows only a table that was written; a failed output is
  // reported by the run.
  if (!out_.good() || !say_count_) return;
  err_ << CountText(count_, "record", "records") << "\n";
}

}  // namespace kostep::tools
