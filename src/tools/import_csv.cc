// CSV text into records, validated as a whole before anything is written.
#include "tools/import_csv.h"

#include <algorithm>

#include "tools/csv_reader.h"
#include "tools/record_text.h"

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

bool Fail(std::string* error, const CsvPosition& where, const std::string& what) {
  *error = FormatPosition(where) + ": " + what;
  return false;
}

}  // namespace

bool ParseImportCsv(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
                    std::string* error) {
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

  // Header: which field each column fills.
  const std::vector<std::string>& allowed = ExportColumns();
  std::vector<int> column_field;
  std::vector<bool> seen(decl.fields.size(), false);
  for (const CsvField& f : row.fields) {
    const std::string name = AsciiLower(Trimmed(f.value));
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    const int field = known ? FindField(decl, name) : -1;
    if (field < 0) {
      return Fail(error, f.start,
                  "unknown column \"" + f.value +
                      "\" (columns are phone, state, city, sysop, name, field5, field6)");
    }
    if (seen[field]) return Fail(error, f.start, "column \"" + name + "\" is named twice");
    seen[field] = true;
    column_field.push_back(field);
  }
  for (size_t i = 0; i < 5; ++i) {
    const int field = FindField(decl, allowed[i]);
    if (field >= 0 && !seen[field]) {
      return Fail(error, CsvPosition{row.line, 1},
                  "the header row has no column \"" + allowed[i] + "\"");
    }
  }

  const size_t size = decl.record_size;
  std::vector<uint8_t> blank(size, ' ');
  // Room for a record per line at once (a quoted line break only makes it
  // more than enough), so the records are never moved as they grow.
  out->records.reserve(size *
                       (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1));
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

}  // namespace kostep::tools
