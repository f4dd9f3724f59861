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

// Converts the rows the reader gives into records appended to out; false
// with *error at the first fault.
bool ParseRows(CsvReader& reader, const storage::FileDecl& decl,
               const std::vector<int>& column_field, ImportBatch* out, std::string* error) {
  const size_t size = decl.record_size;
  std::vector<uint8_t> blank(size, ' ');
  CsvRow row;
  while (reader.Next(&row)) {
    if (row.fields.size() != column_field.size()) {
      CsvPosition where{row.line, 1};
      if (row.fields.size() > column_field.size()) where = row.fields[column_field.size()].start;
      return Fail(error, where,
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
  if (reader.error()) return Fail(error, reader.error()->where, reader.error()->message);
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

// Threads for a large file: KOSTEP_THREADS when set, else the cores, at most 8.
int ParseThreads() {
  if (const char* s = std::getenv("KOSTEP_THREADS"); s != nullptr && *s != '\0') {
    const int n = std::atoi(s);
    if (n > 0) return std::min(n, 64);
  }
  return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
}

// The rows from byte body on converted in pieces side by side, each piece
// starting at a row: a line break with an even number of quotes before it
// ends a row in a well-formed file. True with every record in out, in file
// order, when every piece converted; false (out left to the caller) when
// the file is small, or any piece found a fault: the reader alone then
// gives the first fault and its place.
bool ParseRowsOnThreads(std::string_view text, size_t body, const storage::FileDecl& decl,
                        const std::vector<int>& column_field, ImportBatch* out) {
  constexpr size_t kWorthThreads = size_t{4} << 20;
  const int threads = ParseThreads();
  const size_t n = text.size();
  if (threads <= 1 || n - body < kWorthThreads) return false;
  // Piece starts: the first row start at or after each even share.
  struct Piece {
    size_t from = 0, to = 0;
    ImportBatch batch;
    bool ok = false;
  };
  std::vector<Piece> pieces(static_cast<size_t>(threads));
  pieces[0].from = body;
  size_t pos = body;
  bool quoted = false;
  for (size_t p = 1; p < pieces.size(); ++p) {
    const size_t target = body + (n - body) * p / pieces.size();
    const auto quotes_odd = [&](size_t a, size_t b) {
      return (std::count(text.begin() + static_cast<ptrdiff_t>(a),
                         text.begin() + static_cast<ptrdiff_t>(b), '"') &
              1) != 0;
    };
    // Up to the share's start only the quotes count; from there on, the
    // first line break outside quotes.
    if (pos < target) {
      quoted = quoted != quotes_odd(pos, target);
      pos = target;
    }
    size_t start = n;
    while (pos < n) {
      const void* found = std::memchr(text.data() + pos, '\n', n - pos);
      if (found == nullptr) {
        pos = n;
        break;
      }
      const size_t nl = static_cast<size_t>(static_cast<const char*>(found) - text.data());
      quoted = quoted != quotes_odd(pos, nl);
      pos = nl + 1;
      if (!quoted) {
        start = pos;
        break;
      }
    }
    pieces[p].from = start;
  }
  for (size_t p = 0; p + 1 < pieces.size(); ++p) pieces[p].to = pieces[p + 1].from;
  pieces.back().to = n;
  const size_t size = decl.record_size;
  platform::OnThreads(static_cast<int>(pieces.size()), [&](int p) {
    Piece& piece = pieces[static_cast<size_t>(p)];
    if (piece.from >= piece.to) {
      piece.ok = true;
      return;
    }
    piece.ok = ConvertRows(text, piece.from, piece.to, decl, column_field, &piece.batch);
  });
  size_t total = 0;
  for (const Piece& piece : pieces) {
    if (!piece.ok) return false;
    total += piece.batch.count;
  }
  out->count = total;
  out->records.clear();
  out->records.reserve(total * size);
  for (Piece& piece : pieces) {
    out->records.insert(out->records.end(), piece.batch.records.begin(), piece.batch.records.end());
    RecordBytes().swap(piece.batch.records);
  }
  return true;
}

}  // namespace

bool ParseImportCsv(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
                    std::string* error, RowReading reading) {
  out->count = 0;
  out->records.clear();
  CsvReader reader(text);
  CsvRow row;
  if (!reader.Next(&row)) {
    if (reader.error()) return Fail(error, reader.error()->where, reader.error()->message);
    *error = "the file is empty: it needs a header row naming the columns (" +
             std::string("phone,state,city,sysop,name") + ")";
    return false;
  }

  std::vector<int> column_field;
  if (!ColumnsOfHeader(row, decl, &column_field, error)) return false;

  const size_t body = reader.offset();
  const CsvPosition body_at = reader.position();
  if (reading == RowReading::kOnePass) {
    if (ParseRowsOnThreads(text, body, decl, column_field, out)) return true;
    out->count = 0;
    out->records.clear();
    if (ConvertRows(text, body, text.size(), decl, column_field, out)) return true;
  }
  // The reader alone: also the one that names the first fault and its place.
  out->count = 0;
  out->records.clear();
  CsvReader rest(text, body, body_at);
  return ParseRows(rest, decl, column_field, out, error);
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

// Reads the file from byte from (a row start) in pieces and converts its
// rows into out, up to the first line break at or after byte limit (or
// to the end of the file). A line break ends a row in every file that
// imports (a line break inside quotes is refused in a field), so a piece
// is converted up to its last one; a piece cut inside quotes fails, and so
// does the file.
bool ConvertRegion(platform::File& file, uint64_t from, uint64_t limit, uint64_t file_size,
                   const storage::FileDecl& decl, const std::vector<int>& column_field,
                   size_t piece_bytes, ImportBatch* out) {
  // The line break before from lies at or after limit: the next region
  // starts where this one does, and this one is empty.
  if (from > limit) return true;
  std::string buffer(std::max<size_t>(piece_bytes, 1), '\0');
  uint64_t base = from;  // the file offset of buffer[0]
  size_t filled = 0;
  bool end = false;
  const auto fill = [&] {
    while (filled < buffer.size() && !end) {
      const platform::IoResult r =
          file.ReadAt(base + filled, buffer.data() + filled, buffer.size() - filled);
      if (r.error != 0) return false;
      end = r.bytes == 0;
      filled += r.bytes;
    }
    return true;
  };
  if (!fill()) return false;
  std::string_view text(buffer.data(), filled);
  // Room for the records, from the first piece's lines and the region's size.
  if (!end && file_size > from) {
    const uint64_t region = std::min(limit, file_size) - std::min(limit, std::min(from, file_size));
    const auto lines = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    const auto rows = static_cast<size_t>(lines * static_cast<double>(region) /
                                          static_cast<double>(filled) * 1.05) +
                      1024;
    out->records.reserve(rows * decl.record_size);
  }
  size_t at = 0;
  for (;;) {
    size_t to = at;
    bool done = false;
    if (limit < base + filled) {
      const size_t look =
          std::max<size_t>(at, limit > base ? static_cast<size_t>(limit - base) : 0);
      if (const size_t nl = text.find('\n', look); nl != std::string_view::npos) {
        to = nl + 1;
        done = true;
      }
    }
    if (!done) {
      if (end) {
        to = filled;
        done = true;
      } else if (const size_t last = text.rfind('\n');
                 last != std::string_view::npos && last >= at) {
        to = last + 1;
      }
    }
    if (!ConvertRows(text, at, to, decl, column_field, out)) return false;
    if (done) return true;
    // What follows the last line break goes to the front; a row longer than
    // the buffer makes it grow.
    std::memmove(buffer.data(), buffer.data() + to, filled - to);
    base += to;
    filled -= to;
    at = 0;
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    if (!fill()) return false;
    text = std::string_view(buffer.data(), filled);
  }
}

}  // namespace

bool ImportCsvInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                       size_t piece_bytes) {
  out->count = 0;
  out->records.clear();
  // The header row, from the file's first piece.
  std::string first(std::max<size_t>(piece_bytes, 1), '\0');
  size_t filled = 0;
  bool end = false;
  while (filled < first.size() && !end) {
    const platform::IoResult r = file.ReadAt(filled, first.data() + filled, first.size() - filled);
    if (r.error != 0) return false;
    end = r.bytes == 0;
    filled += r.bytes;
  }
  const std::string_view text(first.data(), filled);
  CsvReader reader(text);
  CsvRow row;
  if (!reader.Next(&row)) return false;
  const size_t body = reader.offset();
  // The header row must end inside the first piece.
  if (!end && (body == 0 || text[body - 1] != '\n')) return false;
  std::vector<int> column_field;
  std::string error;
  if (!ColumnsOfHeader(row, decl, &column_field, &error)) return false;
  const int64_t size = file.Size();
  if (size < 0) return false;
  const auto file_size = static_cast<uint64_t>(size);

  // A large file in regions side by side, each from the first row start at
  // or after its share; one region goes straight into out.
  constexpr uint64_t kWorthThreads = uint64_t{4} << 20;
  const int threads = end || file_size < body + kWorthThreads ? 1 : ParseThreads();
  if (threads <= 1)
    return ConvertRegion(file, body, UINT64_MAX, file_size, decl, column_field, piece_bytes, out);
  struct Region {
    uint64_t from = 0, limit = UINT64_MAX;
    ImportBatch batch;
    bool ok = false;
  };
  std::vector<Region> regions(static_cast<size_t>(threads));
  for (size_t k = 1; k < regions.size(); ++k)
    regions[k - 1].limit = body + (file_size - body) * k / regions.size();
  platform::OnThreads(static_cast<int>(regions.size()), [&](int i) {
    const auto k = static_cast<size_t>(i);
    Region& region = regions[k];
    region.from = body;
    if (k > 0 && !LineStartFrom(file, regions[k - 1].limit, &region.from)) return;
    region.ok = ConvertRegion(file, region.from, region.limit, file_size, decl, column_field,
                              piece_bytes, &region.batch);
  });
  size_t total = 0;
  for (const Region& region : regions) {
    if (!region.ok) return false;
    total += region.batch.count;
  }
  // The regions' records side by side into their places.
  const size_t record_size = decl.record_size;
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
  return true;
}

}  // namespace kostep::tools
