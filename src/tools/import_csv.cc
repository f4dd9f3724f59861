// CSV text into records, validated as a whole before anything is written.
#include "tools/import_csv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/threads.h"
#include "tools/csv_reader.h"
#include "tools/import_rows.h"
#include "tools/record_text.h"
#include "tools/text_encoding.h"

namespace kostep::tools {

const std::vector<std::string>& ExportColumns() {
  static const std::vector<std::string> columns = {"phone", "state",  "city",  "sysop",
                                                   "name",  "field5", "field6"};
  return columns;
}

void ImportNotes::Add(const ImportNotes& other) {
  blank_rows += other.blank_rows;
  unkeyed_rows += other.unkeyed_rows;
  stray_quote_fields += other.stray_quote_fields;
  replaced += other.replaced;
  cut_values += other.cut_values;
}

namespace {

// A header cell as a message shows it: control bytes as \xNN and at
// most 40 bytes (cut at a character's start), so that a file that is not
// CSV at all neither floods the terminal nor sends it escape sequences.
std::string ShownCell(std::string_view cell) {
  constexpr size_t kShown = 40;
  size_t cut = std::min(cell.size(), kShown);
  while (cut > 0 && cut < cell.size() && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80)
    --cut;
  std::string shown = Printable(cell.substr(0, cut));
  if (cut < cell.size()) shown += "...";
  return shown;
}

bool Fail(std::string* error, const CsvPosition& where, const std::string& what) {
  *error = FormatPosition(where) + ": " + what;
  return false;
}

bool Fail(std::string* error, const CsvError& e) { return Fail(error, e.where, e.message); }

// The bytes a field may take as written: room for the longest field's
// characters at four bytes each, and for blanks around them.
size_t FieldBytesLimit(const storage::FileDecl& decl) {
  size_t longest = 0;
  for (const storage::FieldDecl& f : decl.fields) longest = std::max<size_t>(longest, f.width);
  return std::max<size_t>(1024, 4 * longest);
}

// The delimiter given, or the one of comma, semicolon and tab that the
// first line holds most often outside quotes (a comma when none). Only the
// first line is looked at, so that a file read in pieces finds the same.
char DelimiterOf(std::string_view text, char given) {
  if (given != 0) return given;
  size_t comma = 0, semicolon = 0, tab = 0;
  bool quoted = false;
  for (const char c : text.substr(0, size_t{2} << 20)) {
    if (c == '\n') break;
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    comma += c == ',';
    semicolon += c == ';';
    tab += c == '\t';
  }
  if (semicolon > comma && semicolon >= tab) return ';';
  if (tab > comma && tab > semicolon) return '\t';
  return ',';
}

// The limits of the header row, and of the rows after it.
CsvLimits HeaderLimits(const storage::FileDecl& decl, char delimiter) {
  return CsvLimits{delimiter, 1024, FieldBytesLimit(decl), {}};
}

struct RowLimits {
  RowLimits(const storage::FileDecl& decl, size_t columns, char delimiter)
      : note(", the header " + std::to_string(columns)),
        limits{delimiter, columns, FieldBytesLimit(decl), note} {}
  RowLimits(const RowLimits&) = delete;
  RowLimits& operator=(const RowLimits&) = delete;
  std::string note;
  CsvLimits limits;
};

// A header name as it is matched: its ASCII letters and digits, lower case
// ("Phone Number" and "phone_number" are "phonenumber").
std::string Normalized(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The names people give the columns, normalized, with the field they name.
struct Synonym {
  std::string_view name;
  std::string_view field;
};
constexpr Synonym kSynonyms[] = {
    {"phone", "phone"},
    {"phonenumber", "phone"},
    {"telephone", "phone"},
    {"telephonenumber", "phone"},
    {"number", "phone"},
    {"tel", "phone"},
    {"state", "state"},
    {"st", "state"},
    {"city", "city"},
    {"town", "city"},
    {"sysop", "sysop"},
    {"operator", "sysop"},
    {"systemoperator", "sysop"},
    {"name", "name"},
    {"bbsname", "name"},
    {"board", "name"},
    {"boardname", "name"},
    {"bbs", "name"},
    {"field5", "field5"},
    {"field6", "field6"},
};

// The field a header cell names (by --column first, then by the common
// names), or -1.
int FieldOfCell(std::string_view cell, const storage::FileDecl& decl, const ImportRules& rules) {
  const std::string name = Normalized(cell);
  for (const auto& [header, field] : rules.columns) {
    if (Normalized(header) == name) return FindField(decl, field);
  }
  for (const Synonym& s : kSynonyms) {
    if (s.name == name) return FindField(decl, s.field);
  }
  return -1;
}

// Which field each column of the header row fills (-1 for a column that
// names none, which is left out and named in notes); false with *error at
// a column named twice, a column missing, or a first line that names no
// column at all.
bool ColumnsOfHeader(const CsvRow& row, const storage::FileDecl& decl, const ImportRules& rules,
                     std::vector<int>* column_field, ImportNotes* notes, std::string* error) {
  const std::vector<std::string>& allowed = ExportColumns();
  column_field->clear();
  std::vector<bool> seen(decl.fields.size(), false);
  std::vector<std::string> left_out;
  for (const CsvField& f : row.fields) {
    const int field = FieldOfCell(f.value, decl, rules);
    if (field >= 0 && seen[static_cast<size_t>(field)]) {
      return Fail(error, f.start,
                  "column \"" + AsciiLower(decl.fields[static_cast<size_t>(field)].name) +
                      "\" is named twice");
    }
    if (field >= 0) {
      seen[static_cast<size_t>(field)] = true;
    } else {
      left_out.push_back("\"" + ShownCell(f.value) + "\" (" + FormatPosition(f.start) + ")");
    }
    column_field->push_back(field);
  }
  // A first line that names no column, or one at most beside the cells of
  // a row of data, is data.
  const size_t named = static_cast<size_t>(std::count(seen.begin(), seen.end(), true));
  const bool missing =
      FindField(decl, "phone") >= 0 && !seen[static_cast<size_t>(FindField(decl, "phone"))];
  if (named == 0 || (missing && left_out.size() > named)) {
    return Fail(error, CsvPosition{row.line, 1},
                "the first line must name the columns: phone,state,city,sysop,name (it reads \"" +
                    ShownCell(row.fields.empty() ? "" : row.fields[0].value) +
                    "\"; --column HEADER=FIELD names one the file calls otherwise)");
  }
  for (size_t i = 0; i < 5; ++i) {
    const int field = FindField(decl, allowed[i]);
    if (field >= 0 && !seen[static_cast<size_t>(field)]) {
      return Fail(error, CsvPosition{row.line, 1},
                  "the header row has no column \"" + allowed[i] + "\"");
    }
  }
  notes->left_out = std::move(left_out);
  return true;
}

// Converts the rows the reader gives into records appended to out; false
// with *error at the first fault. Reads each row whole, then converts its
// values (what the one pass is held to).
bool ParseRows(CsvReader& reader, const storage::FileDecl& decl,
               const std::vector<int>& column_field, const FieldRules& rules, ImportBatch* out,
               std::string* error) {
  const size_t size = decl.record_size;
  std::vector<uint8_t> record(size, ' ');
  CsvRow row;
  while (reader.Next(&row)) {
    if (row.fields.size() != column_field.size()) {
      return Fail(error, CsvPosition{row.line, 1},
                  "the row has " + std::to_string(row.fields.size()) + " fields, the header " +
                      std::to_string(column_field.size()));
    }
    std::fill(record.begin(), record.end(), ' ');
    for (size_t c = 0; c < row.fields.size(); ++c) {
      if (column_field[c] < 0) continue;
      const CsvField& f = row.fields[c];
      const storage::FieldDecl& fd = decl.fields[static_cast<size_t>(column_field[c])];
      FieldProblem problem;
      std::optional<std::string> value = FieldFromUtf8(f.value, fd.width, &problem, rules);
      if (!value) {
        const CsvPosition where =
            problem.whole_value ? f.start : reader.PositionInField(f, problem.offset);
        return Fail(error, where, fd.name + (problem.whole_value ? " " : ": ") + problem.message);
      }
      SetField(record, fd, *value);
    }
    if (std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == ' '; })) continue;
    out->records.insert(out->records.end(), record.begin(), record.end());
    ++out->count;
  }
  if (reader.error()) return Fail(error, *reader.error());
  return true;
}

constexpr size_t kWorthThreads = size_t{4} << 20;

// The one way a file is split for threads: into `parts` regions from byte
// body to byte size, each after the first from the byte after the first
// line break at or after its even share (line_start_from(at) finds it, or
// gives size). A region whose start is not a row start (a line break
// inside quotes) cannot end at the next region's start in a row end, so
// its conversion fails and the whole file is read on one thread: results
// never depend on where the regions fell.
template <class LineStartFrom>
std::vector<size_t> RegionStarts(size_t body, size_t size, size_t parts,
                                 const LineStartFrom& line_start_from) {
  std::vector<size_t> starts(parts + 1, size);
  starts[0] = body;
  for (size_t k = 1; k < parts; ++k)
    starts[k] = std::max(starts[k - 1], line_start_from(body + (size - body) * k / parts));
  return starts;
}

struct Region {
  size_t from = 0, to = 0;
  ImportBatch batch;
  bool ok = false;
};

// The records of regions side by side into their places in out, and their
// counts into out's notes.
void JoinRegions(std::vector<Region>& regions, size_t record_size, ImportBatch* out) {
  size_t total = 0;
  for (const Region& region : regions) {
    total += region.batch.count;
    out->notes.Add(region.batch.notes);
  }
  out->records.resize(total * record_size);
  out->count = total;
  std::vector<size_t> place(regions.size(), 0);
  for (size_t k = 1; k < regions.size(); ++k)
    place[k] = place[k - 1] + regions[k - 1].batch.records.size();
  platform::OnThreads(static_cast<int>(regions.size()), [&](int i) {
    const auto k = static_cast<size_t>(i);
    RecordBytes& records = regions[k].batch.records;
    std::copy(records.begin(), records.end(), out->records.data() + place[k]);
    RecordBytes().swap(records);
  });
}

// Every region, converted by convert(region) on threads side by side; true
// with their records joined in out when every region converted.
template <class Convert>
bool ConvertRegions(const std::vector<size_t>& starts, size_t record_size, ImportBatch* out,
                    const Convert& convert) {
  std::vector<Region> regions(starts.size() - 1);
  platform::OnThreads(static_cast<int>(regions.size()), [&](int i) {
    Region& region = regions[static_cast<size_t>(i)];
    region.from = starts[static_cast<size_t>(i)];
    region.to = starts[static_cast<size_t>(i) + 1];
    try {
      region.ok = convert(region);
    } catch (const std::bad_alloc&) {
      region.ok = false;  // the pass on one thread names the row
    }
  });
  if (!std::all_of(regions.begin(), regions.end(), [](const Region& r) { return r.ok; }))
    return false;
  JoinRegions(regions, record_size, out);
  return true;
}

// A large text's rows from byte body converted in regions side by side.
// True with every record in out, in file order, when every region
// converted; false (out left to the caller) when the text is small, or any
// region did not convert: the text is then read on one thread.
bool ParseRowsOnThreads(std::string_view text, size_t body, const CsvLimits& limits,
                        const storage::FileDecl& decl, const std::vector<int>& column_field,
                        const FieldRules& values, ImportBatch* out) {
  const int threads = platform::ThreadsSetting();
  if (threads <= 1 || text.size() - body < kWorthThreads) return false;
  const std::vector<size_t> starts =
      RegionStarts(body, text.size(), static_cast<size_t>(threads), [&](size_t at) {
        const size_t nl = text.find('\n', at);
        return nl == std::string_view::npos ? text.size() : nl + 1;
      });
  const RowRules rules{values, 1, 1};
  return ConvertRegions(starts, decl.record_size, out, [&](Region& region) {
    CsvMark at{region.from, 1, region.from};
    return ConvertRows(text.substr(0, region.to), &at, true, limits, decl, column_field, rules,
                       &region.batch) == RowsRead::kDone;
  });
}

// The header row of text: the row into *row and the mark of the next row
// into *body. kMore when the text ends inside the row and the input goes on.
enum class Header { kRead, kEmpty, kFault, kMore };
Header ReadHeader(std::string_view text, bool input_ends, const storage::FileDecl& decl,
                  char delimiter, CsvRow* row, CsvMark* body, std::string* error) {
  CsvReader reader(text, TextStart(text), HeaderLimits(decl, delimiter), input_ends);
  if (reader.Next(row)) {
    *body = reader.mark();
    return Header::kRead;
  }
  if (reader.error()) {
    Fail(error, *reader.error());
    return Header::kFault;
  }
  if (reader.more()) return Header::kMore;
  *error = "the file is empty: it needs a header row naming the columns (" +
           std::string("phone,state,city,sysop,name") + ")";
  return Header::kEmpty;
}

// The notes of a pass that is done again: only what the header row said.
void KeepOnlyHeaderNotes(ImportNotes* notes) {
  std::vector<std::string> left_out = std::move(notes->left_out);
  *notes = ImportNotes{};
  notes->left_out = std::move(left_out);
}

// The outcome of a pass that collected faults: the first as *error.
bool Finish(const ImportBatch& out, std::string* error) {
  if (out.notes.faults.empty()) return true;
  *error = out.notes.faults.front();
  return false;
}

bool ParseText(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
               std::string* error, RowReading reading, const ImportRules& rules) {
  CsvRow row;
  CsvMark body;
  const char delimiter = DelimiterOf(text.substr(TextStart(text).offset), rules.delimiter);
  if (ReadHeader(text, true, decl, delimiter, &row, &body, error) != Header::kRead) return false;
  std::vector<int> column_field;
  if (!ColumnsOfHeader(row, decl, rules, &column_field, &out->notes, error)) return false;
  const RowLimits limits(decl, column_field.size(), delimiter);
  if (reading == RowReading::kReader) {
    CsvReader rest(text, body, limits.limits);
    const bool ok = ParseRows(rest, decl, column_field, rules.values, out, error);
    out->notes.stray_quote_fields = rest.stray_quote_fields();
    return ok;
  }
  if (ParseRowsOnThreads(text, body.offset, limits.limits, decl, column_field, rules.values, out))
    return true;
  out->count = 0;
  out->records.clear();
  KeepOnlyHeaderNotes(&out->notes);
  ConvertRows(text, &body, true, limits.limits, decl, column_field,
              RowRules{rules.values, SIZE_MAX, rules.shown_faults}, out);
  return Finish(*out, error);
}

}  // namespace

bool ParseImportCsv(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
                    std::string* error, RowReading reading, const ImportRules& rules) {
  out->count = 0;
  out->records.clear();
  out->notes = {};
  if (ParseText(text, decl, out, error, reading, rules)) return true;
  out->count = 0;
  RecordBytes().swap(out->records);
  return false;
}

namespace {

// The offset just after the first line break at or after byte at (the end
// of the file when there is none): where a region of the file starts.
bool LineStartFrom(platform::File& file, uint64_t at, uint64_t* start) {
  char chunk[1 << 14];
  for (;;) {
    const platform::IoResult r = file.ReadAt(at, chunk, sizeof chunk);
    if (r.error != 0) return false;
    if (r.bytes == 0) {
      *start = at;
      return true;
    }
    if (const void* nl = std::memchr(chunk, '\n', r.bytes)) {
      *start = at + static_cast<uint64_t>(static_cast<const char*>(nl) - chunk) + 1;
      return true;
    }
    at += r.bytes;
  }
}

// The file's bytes [from, to) read in pieces of a buffer that keeps the row
// the last piece cut, growing when one row is longer than the buffer (the
// limits bound a row, so the buffer too).
class PieceReader {
 public:
  PieceReader(platform::File& file, uint64_t from, uint64_t to, size_t piece_bytes)
      : file_(file), base_(from), to_(to), buffer_(std::max<size_t>(piece_bytes, 1), '\0') {}

  // Moves the bytes from `keep` on to the front and reads more after them.
  // False when the file cannot be read.
  bool Fill(size_t keep) {
    std::memmove(buffer_.data(), buffer_.data() + keep, filled_ - keep);
    base_ += keep;
    filled_ -= keep;
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    while (filled_ < buffer_.size() && !ends()) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(buffer_.size() - filled_, to_ - base_ - filled_));
      const platform::IoResult r = file_.ReadAt(base_ + filled_, buffer_.data() + filled_, want);
      if (r.error != 0) return false;
      if (r.bytes == 0) to_ = base_ + filled_;  // the file is shorter than it was
      filled_ += r.bytes;
    }
    return true;
  }
  std::string_view text() const { return {buffer_.data(), filled_}; }
  bool ends() const { return base_ + filled_ >= to_; }
  uint64_t base() const { return base_; }

 private:
  platform::File& file_;
  uint64_t base_;
  uint64_t to_;
  std::string buffer_;
  size_t filled_ = 0;
};

// Room for the records of a region: its size over the first piece's
// size, times the rows of the first piece (lines with something on them).
void ReserveForRegion(std::string_view first, uint64_t region_bytes, size_t record_size,
                      ImportBatch* out) {
  if (first.empty()) return;
  const size_t rows = LinesWithText(first);
  const double scale = static_cast<double>(region_bytes) / static_cast<double>(first.size());
  const auto estimate = static_cast<size_t>(static_cast<double>(rows) * scale * 1.05) + 1024;
  try {
    out->records.reserve(estimate * record_size);
  } catch (const std::bad_alloc&) {
    // The room is taken as the rows come; the row that finds none is named.
  }
}

// Converts the rows of the file's bytes [from, to) (from a row start at
// mark `at`) into out, read in pieces, the faults into out's notes (the
// lines counted from at's line); false when the file cannot be read or
// rules stopped at a fault.
bool ConvertFileRows(platform::File& file, CsvMark at, uint64_t to, const storage::FileDecl& decl,
                     const std::vector<int>& column_field, const CsvLimits& limits,
                     const RowRules& rules, size_t piece_bytes, ImportBatch* out) {
  const uint64_t from = at.offset;
  PieceReader pieces(file, from, to, piece_bytes);
  if (!pieces.Fill(0)) return false;
  if (!pieces.ends()) ReserveForRegion(pieces.text(), to - from, decl.record_size, out);
  // Marks are kept relative to the buffer's first byte.
  at = CsvMark{0, at.line, 0};
  for (;;) {
    const RowsRead read =
        ConvertRows(pieces.text(), &at, pieces.ends(), limits, decl, column_field, rules, out);
    if (read == RowsRead::kDone) return true;
    if (read == RowsRead::kFault) return false;
    const size_t keep = at.offset;  // the row the piece cut starts a line
    if (!pieces.Fill(keep)) return false;
    at = CsvMark{0, at.line, at.line_start >= keep ? at.line_start - keep : 0};
  }
}

bool ReadInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                  std::string* error, size_t piece_bytes, const ImportRules& rules) {
  const int64_t size = file.Size();
  if (size < 0) return false;
  auto file_size = static_cast<uint64_t>(size);
  // The header row, from the file's first piece (more when it is longer).
  PieceReader first(file, 0, file_size, piece_bytes);
  if (!first.Fill(0)) return false;
  CsvRow row;
  CsvMark body;
  char delimiter = 0;
  // The delimiter is found from the whole first line (or the first 2 MiB,
  // more than a header row may hold).
  while (first.text().find('\n') == std::string_view::npos && !first.ends() &&
         first.text().size() < (size_t{2} << 20)) {
    if (!first.Fill(0)) return false;
  }
  for (;;) {
    delimiter = DelimiterOf(first.text().substr(TextStart(first.text()).offset), rules.delimiter);
    const Header h = ReadHeader(first.text(), first.ends(), decl, delimiter, &row, &body, error);
    if (h == Header::kRead) break;
    if (h != Header::kMore) return false;
    if (!first.Fill(0)) return false;
  }
  std::vector<int> column_field;
  if (!ColumnsOfHeader(row, decl, rules, &column_field, &out->notes, error)) return false;
  const RowLimits limits(decl, column_field.size(), delimiter);
  file_size = std::max<uint64_t>(file_size, first.base() + first.text().size());

  // A large file in regions side by side; when any region does not
  // convert, the whole file once more on one thread, which names the faults.
  const int threads = file_size < body.offset + kWorthThreads ? 1 : platform::ThreadsSetting();
  if (threads > 1) {
    bool unread = false;
    const std::vector<size_t> starts =
        RegionStarts(body.offset, file_size, static_cast<size_t>(threads), [&](size_t at) {
          uint64_t start = file_size;
          unread = unread || !LineStartFrom(file, at, &start);
          return static_cast<size_t>(start);
        });
    if (unread) return false;
    const RowRules one{rules.values, 1, 1};
    if (ConvertRegions(starts, decl.record_size, out, [&](Region& region) {
          return ConvertFileRows(file, CsvMark{region.from, 1, region.from}, region.to, decl,
                                 column_field, limits.limits, one, piece_bytes, &region.batch);
        }))
      return true;
  }
  out->count = 0;
  RecordBytes().swap(out->records);
  KeepOnlyHeaderNotes(&out->notes);
  if (!ConvertFileRows(file, body, file_size, decl, column_field, limits.limits,
                       RowRules{rules.values, SIZE_MAX, rules.shown_faults}, piece_bytes, out))
    return false;
  return Finish(*out, error);
}

}  // namespace

bool ImportCsvInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                       std::string* error, size_t piece_bytes, const ImportRules& rules) {
  out->count = 0;
  out->records.clear();
  out->notes = {};
  error->clear();
  if (ReadInPieces(file, decl, out, error, piece_bytes, rules)) return true;
  out->count = 0;
  RecordBytes().swap(out->records);
  return false;
}

std::string NotCsv(std::string_view first) {
  const auto starts = [&](std::string_view magic) {
    return first.substr(0, magic.size()) == magic;
  };
  if (starts("PK\x03\x04"))
    return "it is a zip archive, as a workbook (.xlsx, .ods) is, not a CSV file: save it as CSV "
           "from the spreadsheet (File, Save As, CSV)";
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
    return "it is an old Excel workbook (.xls), not a CSV file: save it as CSV from the "
           "spreadsheet (File, Save As, CSV)";
  if (starts("\x1F\x8B"))
    return "it is compressed with gzip: gunzip it first, or import <(gunzip -c FILE)";
  if (starts("%PDF-"))
    return "it is a PDF document, not a CSV file: save the list as CSV from the program that "
           "made it";
  return "";
}

}  // namespace kostep::tools
