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

namespace {

std::string Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

bool PlainAscii(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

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

// The limits of the header row, and of the rows after it.
CsvLimits HeaderLimits(const storage::FileDecl& decl) {
  return CsvLimits{1024, FieldBytesLimit(decl), {}};
}

struct RowLimits {
  explicit RowLimits(const storage::FileDecl& decl, size_t columns)
      : note(", the header " + std::to_string(columns)),
        limits{columns, FieldBytesLimit(decl), note} {}
  RowLimits(const RowLimits&) = delete;
  RowLimits& operator=(const RowLimits&) = delete;
  std::string note;
  CsvLimits limits;
};

// Converts the rows the reader gives into records appended to out; false
// with *error at the first fault. Reads each row whole, then converts its
// values (what the one pass is held to).
bool ParseRows(CsvReader& reader, const storage::FileDecl& decl,
               const std::vector<int>& column_field, ImportBatch* out, std::string* error) {
  const size_t size = decl.record_size;
  std::vector<uint8_t> blank(size, ' ');
  CsvRow row;
  while (reader.Next(&row)) {
    if (row.fields.size() != column_field.size()) {
      return Fail(error, CsvPosition{row.line, 1},
                  "the row has " + std::to_string(row.fields.size()) + " fields, the header " +
                      std::to_string(column_field.size()));
    }
    out->records.insert(out->records.end(), blank.begin(), blank.end());
    std::span<uint8_t> record(out->records.data() + out->count * size, size);
    for (size_t c = 0; c < row.fields.size(); ++c) {
      const CsvField& f = row.fields[c];
      const storage::FieldDecl& fd = decl.fields[column_field[c]];
      if (PlainAscii(f.value)) {
        // Printable ASCII is its own code page 437 form: only its length
        // (trailing blanks not counted) is to be checked.
        size_t length = f.value.size();
        while (length > 0 && f.value[length - 1] == ' ') --length;
        if (length <= fd.width) {
          SetField(record, fd, std::string_view(f.value).substr(0, length));
          continue;
        }
      }
      FieldProblem problem;
      std::optional<std::string> value = FieldFromUtf8(f.value, fd.width, &problem);
      if (!value) {
        const CsvPosition where =
            problem.whole_value ? f.start : reader.PositionInField(f, problem.offset);
        return Fail(error, where, fd.name + (problem.whole_value ? " " : ": ") + problem.message);
      }
      SetField(record, fd, *value);
    }
    ++out->count;
  }
  if (reader.error()) return Fail(error, *reader.error());
  return true;
}

// Which field each column of the header row fills; false with *error at
// the first column that is unknown or named twice, or a column missing.
bool ColumnsOfHeader(const CsvRow& row, const storage::FileDecl& decl,
                     std::vector<int>* column_field, std::string* error) {
  const std::vector<std::string>& allowed = ExportColumns();
  column_field->clear();
  std::vector<bool> seen(decl.fields.size(), false);
  for (const CsvField& f : row.fields) {
    const std::string name = AsciiLower(Trimmed(f.value));
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    const int field = known ? FindField(decl, name) : -1;
    if (field < 0) {
      return Fail(error, f.start,
                  "unknown column \"" + ShownCell(f.value) +
                      "\" (columns are phone, state, city, sysop, name, field5, field6)");
    }
    if (seen[field]) return Fail(error, f.start, "column \"" + name + "\" is named twice");
    seen[field] = true;
    column_field->push_back(field);
  }
  for (size_t i = 0; i < 5; ++i) {
    const int field = FindField(decl, allowed[i]);
    if (field >= 0 && !seen[field]) {
      return Fail(error, CsvPosition{row.line, 1},
                  "the header row has no column \"" + allowed[i] + "\"");
    }
  }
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

// The records of regions side by side into their places in out.
template <class Region>
void JoinRegions(std::vector<Region>& regions, size_t record_size, ImportBatch* out) {
  size_t total = 0;
  for (const Region& region : regions) total += region.batch.count;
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

struct Region {
  size_t from = 0, to = 0;
  ImportBatch batch;
  bool ok = false;
};

// A large text's rows from byte body converted in regions side by side.
// True with every record in out, in file order, when every region
// converted; false (out left to the caller) when the text is small, or any
// region did not convert: the text is then read on one thread.
bool ParseRowsOnThreads(std::string_view text, size_t body, const CsvLimits& limits,
                        const storage::FileDecl& decl, const std::vector<int>& column_field,
                        ImportBatch* out) {
  const int threads = platform::ThreadsSetting();
  if (threads <= 1 || text.size() - body < kWorthThreads) return false;
  const std::vector<size_t> starts =
      RegionStarts(body, text.size(), static_cast<size_t>(threads), [&](size_t at) {
        const size_t nl = text.find('\n', at);
        return nl == std::string_view::npos ? text.size() : nl + 1;
      });
  std::vector<Region> regions(static_cast<size_t>(threads));
  platform::OnThreads(threads, [&](int i) {
    Region& region = regions[static_cast<size_t>(i)];
    region.from = starts[static_cast<size_t>(i)];
    region.to = starts[static_cast<size_t>(i) + 1];
    CsvMark at{region.from, 1, region.from};
    CsvError fault;
    try {
      region.ok = ConvertRows(text.substr(0, region.to), &at, true, limits, decl, column_field,
                              &region.batch, &fault) == RowsRead::kDone;
    } catch (const std::bad_alloc&) {
      region.ok = false;
    }
  });
  for (const Region& region : regions)
    if (!region.ok) return false;
  JoinRegions(regions, decl.record_size, out);
  return true;
}

// The header row of text: the row into *row and the mark of the next row
// into *body. kMore when the text ends inside the row and the input goes on.
enum class Header { kRead, kEmpty, kFault, kMore };
Header ReadHeader(std::string_view text, bool input_ends, const storage::FileDecl& decl,
                  CsvRow* row, CsvMark* body, std::string* error) {
  CsvReader reader(text, TextStart(text), HeaderLimits(decl), input_ends);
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

}  // namespace

namespace {

bool ParseText(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
               std::string* error, RowReading reading) {
  out->count = 0;
  out->records.clear();
  CsvRow row;
  CsvMark body;
  if (ReadHeader(text, true, decl, &row, &body, error) != Header::kRead) return false;
  std::vector<int> column_field;
  if (!ColumnsOfHeader(row, decl, &column_field, error)) return false;
  const RowLimits limits(decl, column_field.size());
  if (reading == RowReading::kReader) {
    CsvReader rest(text, body, limits.limits);
    return ParseRows(rest, decl, column_field, out, error);
  }
  if (ParseRowsOnThreads(text, body.offset, limits.limits, decl, column_field, out)) return true;
  out->count = 0;
  out->records.clear();
  CsvError fault;
  if (ConvertRows(text, &body, true, limits.limits, decl, column_field, out, &fault) ==
      RowsRead::kDone)
    return true;
  return Fail(error, fault);
}

}  // namespace

bool ParseImportCsv(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
                    std::string* error, RowReading reading) {
  if (ParseText(text, decl, out, error, reading)) return true;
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

enum class Converted { kDone, kFault, kUnread };

// Converts the rows of the file's bytes [from, to) (from a row start at
// mark `at`) into out, read in pieces; on a fault *fault says what and
// where (the lines counted from at's line).
Converted ConvertFileRows(platform::File& file, CsvMark at, uint64_t to,
                          const storage::FileDecl& decl, const std::vector<int>& column_field,
                          const CsvLimits& limits, size_t piece_bytes, ImportBatch* out,
                          CsvError* fault) {
  const uint64_t from = at.offset;
  PieceReader pieces(file, from, to, piece_bytes);
  if (!pieces.Fill(0)) return Converted::kUnread;
  if (!pieces.ends()) ReserveForRegion(pieces.text(), to - from, decl.record_size, out);
  // Marks are kept relative to the buffer's first byte.
  at = CsvMark{0, at.line, 0};
  for (;;) {
    const RowsRead read =
        ConvertRows(pieces.text(), &at, pieces.ends(), limits, decl, column_field, out, fault);
    if (read == RowsRead::kDone) return Converted::kDone;
    if (read == RowsRead::kFault) return Converted::kFault;
    const size_t keep = at.offset;  // the row the piece cut starts a line
    if (!pieces.Fill(keep)) return Converted::kUnread;
    at = CsvMark{0, at.line, 0};
  }
}

}  // namespace

namespace {

bool ReadInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                  std::string* error, size_t piece_bytes) {
  out->count = 0;
  out->records.clear();
  error->clear();
  const int64_t size = file.Size();
  if (size < 0) return false;
  auto file_size = static_cast<uint64_t>(size);
  // The header row, from the file's first piece (more when it is longer).
  PieceReader first(file, 0, file_size, piece_bytes);
  if (!first.Fill(0)) return false;
  CsvRow row;
  CsvMark body;
  for (;;) {
    const Header h = ReadHeader(first.text(), first.ends(), decl, &row, &body, error);
    if (h == Header::kRead) break;
    if (h != Header::kMore) return false;
    if (!first.Fill(0)) return false;
  }
  std::vector<int> column_field;
  if (!ColumnsOfHeader(row, decl, &column_field, error)) return false;
  const RowLimits limits(decl, column_field.size());
  file_size = std::max<uint64_t>(file_size, first.base() + first.text().size());

  // A large file in regions side by side; when any region does not
  // convert, the whole file once more on one thread, which names the fault.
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
    std::vector<Region> regions(static_cast<size_t>(threads));
    platform::OnThreads(threads, [&](int i) {
      Region& region = regions[static_cast<size_t>(i)];
      region.from = starts[static_cast<size_t>(i)];
      region.to = starts[static_cast<size_t>(i) + 1];
      CsvError fault;
      try {
        region.ok = ConvertFileRows(file, CsvMark{region.from, 1, region.from}, region.to, decl,
                                    column_field, limits.limits, piece_bytes, &region.batch,
                                    &fault) == Converted::kDone;
      } catch (const std::bad_alloc&) {
        region.ok = false;
      }
    });
    if (std::all_of(regions.begin(), regions.end(), [](const Region& r) { return r.ok; })) {
      JoinRegions(regions, decl.record_size, out);
      return true;
    }
  }
  out->count = 0;
  RecordBytes().swap(out->records);
  CsvError fault;
  switch (ConvertFileRows(file, body, file_size, decl, column_field, limits.limits, piece_bytes,
                          out, &fault)) {
    case Converted::kDone:
      return true;
    case Converted::kFault:
      return Fail(error, fault);
    case Converted::kUnread:
      return false;
  }
  return false;
}

}  // namespace

bool ImportCsvInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                       std::string* error, size_t piece_bytes) {
  if (ReadInPieces(file, decl, out, error, piece_bytes)) return true;
  out->count = 0;
  RecordBytes().swap(out->records);
  return false;
}

}  // namespace kostep::tools
