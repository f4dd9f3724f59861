// CSV rows straight into blank-padded records in one pass over the text.
#include "tools/import_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/csv_reader.h"
#include "tools/record_text.h"

namespace kostep::tools {

namespace {

// Copies n bytes in at most two overlapping moves of a fixed size (the
// values are short; a call of memcpy per field would cost more than the
// copy).
inline void CopyValue(uint8_t* to, const char* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      if (n > 32) {
        std::memcpy(to, from, n);
        return;
      }
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
      return;
    }
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[n / 2] = static_cast<uint8_t>(from[n / 2]);
    to[n - 1] = static_cast<uint8_t>(from[n - 1]);
  }
}

struct Target {
  size_t offset;
  size_t width;
  const storage::FieldDecl* field;  // none for a column left out
  bool key;                         // a field of the key
};

// Room for a record per row of text[from, end), reserved once. Every row
// but the last holds a byte per column at least (its delimiters and line
// break), so the rows are counted only when that bound does not fit in the
// room already reserved.
void ReserveRoom(std::string_view text, size_t from, size_t columns, size_t size,
                 RecordBytes& records) {
  const size_t to = text.size();
  if ((to - from) / columns + 1 <= (records.capacity() - records.size()) / size) return;
  const size_t rows = LinesWithText(text.substr(from)) + 1;
  try {
    if (const size_t need = records.size() + rows * size; need > records.capacity())
      records.reserve(std::max(need, records.capacity() + records.capacity() / 2));
  } catch (const std::bad_alloc&) {
    // The room is taken as the rows come; the row that finds none is named.
  }
}

constexpr size_t kDoesNotConvert = SIZE_MAX;

// Writes one field's value into the record: the bytes written before the
// blanks, or kDoesNotConvert (the row to be named).
inline size_t WriteValue(const CsvScanField& f, const Target& t, const FieldRules& rules,
                         uint8_t* record, ImportNotes& notes) {
  size_t length = f.value.size();
  if (f.plain) {
    while (length > 0 && f.value[length - 1] == ' ') --length;
    if (length > t.width) {
      if (!rules.cut) return kDoesNotConvert;
      length = t.width;
      while (length > 0 && f.value[length - 1] == ' ') --length;
      ++notes.cut_values;
    }
    CopyValue(record + t.offset, f.value.data(), length);
    return length;
  }
  FieldChanges changes;
  const std::optional<std::string> cp437 =
      FieldFromUtf8(f.value, t.width, nullptr, rules, &changes);
  if (!cp437) return kDoesNotConvert;
  notes.replaced += changes.replaced;
  notes.cut_values += changes.cut ? 1 : 0;
  CopyValue(record + t.offset, cp437->data(), cp437->size());
  return cp437->size();
}

// Why a value does not convert, at its place.
[[gnu::noinline, gnu::cold]] CsvError ValueFault(const CsvScanner& scanner, CsvScanField f,
                                                 const Target& t, const FieldRules& rules) {
  FieldProblem problem;
  (void)FieldFromUtf8(f.value, t.width, &problem, rules);
  const CsvPosition where = problem.whole_value ? scanner.PositionOf(f.start)
                                                : scanner.PositionInField(f, problem.offset);
  return CsvError{where, t.field->name + (problem.whole_value ? " " : ": ") + problem.message};
}

[[gnu::noinline, gnu::cold]] void AddFault(ImportNotes& notes, const CsvError& e, size_t shown) {
  if (notes.faults.size() < shown) {
    notes.faults.push_back(FormatPosition(e.where) + ": " + e.message);
  } else {
    ++notes.more_faults;
  }
}

}  // namespace

size_t LinesWithText(std::string_view text) {
  size_t lines = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos; ++at)
    lines += at + 1 < text.size() && text[at + 1] != '\n' && text[at + 1] != '\r';
  return lines;
}

size_t NextSpecialByte(std::string_view text, size_t at, size_t end) {
  return csv_scan::FindSpecial(text.data(), at, end);
}

RowsRead ConvertRows(std::string_view text, CsvMark* at, bool input_ends, const CsvLimits& limits,
                     const storage::FileDecl& decl, std::span<const int> column_field,
                     const RowRules& rules, ImportBatch* out) {
  const size_t columns = column_field.size();
  std::vector<Target> targets;
  targets.reserve(columns);
  // A row whose values are all blank is left out; one with the key's
  // fields blank is counted.
  const std::vector<int> none;
  const std::vector<int>& key = decl.keys.empty() ? none : decl.keys[0].components;
  for (const int f : column_field) {
    if (f < 0) {
      targets.push_back({0, 0, nullptr, false});
      continue;
    }
    const storage::FieldDecl& fd = decl.fields.at(static_cast<size_t>(f));
    targets.push_back(
        {fd.offset, fd.width, &fd, std::find(key.begin(), key.end(), f) != key.end()});
  }
  const size_t size = decl.record_size;
  RecordBytes& records = out->records;
  ImportNotes& notes = out->notes;
  ReserveRoom(text, at->offset, std::max<size_t>(columns, 1), size, records);
  // The room is blanked in pieces that stay in the cache until the fields
  // are written over them.
  const size_t piece = std::max<size_t>(1, (size_t{64} << 10) / size) * size;
  size_t used = records.size();
  size_t faults = 0;
  if (notes.skipping) {
    // The rest of a line with a fault, which the last text cut.
    const size_t nl = text.find('\n', at->offset);
    if (nl == std::string_view::npos) {
      *at = CsvMark{text.size(), at->line, text.size()};
      return input_ends ? RowsRead::kDone : RowsRead::kMore;
    }
    *at = CsvMark{nl + 1, at->line + 1, nl + 1};
    notes.skipping = false;
  }
  CsvScanner scanner(text, *at, input_ends, limits);
  size_t stray_before_row = 0;
  CsvError bad;  // the row's value that does not convert
  const auto stop = [&](RowsRead how) {
    records.resize(used);
    *at = scanner.mark();
    notes.stray_quote_fields +=
        how == RowsRead::kMore ? stray_before_row : scanner.stray_quote_fields();
    return how;
  };
  const auto fault = [&](const CsvError& e) {
    AddFault(notes, e, rules.shown_faults);
    return ++faults >= rules.stop_after_faults;
  };
  for (;;) {
    const CsvScanner::Row start = scanner.StartRow();
    if (start == CsvScanner::Row::kEnd) return stop(RowsRead::kDone);
    if (start == CsvScanner::Row::kMore) return stop(RowsRead::kMore);
    const CsvMark row_start = scanner.mark();
    stray_before_row = scanner.stray_quote_fields();
    if (used == records.size()) {
      try {
        // Whole records only: the room reserved need not be a multiple.
        const size_t room = (std::min(records.capacity(), used + piece) - used) / size * size;
        records.resize(used + std::max(size, room), ' ');
      } catch (const std::bad_alloc&) {
        throw RowsOutOfMemory(row_start.line, out->count);
      }
    }
    uint8_t* const record = records.data() + used;
    // A value that does not convert is named once the row is read whole:
    // a fault of the row's grammar or field count comes first.
    bool has_bad = false;
    bool row_done = false;
    bool set = false, key_set = false;  // a value, a value of the key written
    for (size_t c = 0; !row_done; ++c) {
      CsvScanField f;
      const CsvScanner::Step step = scanner.Field(&f);
      if (step == CsvScanner::Step::kMore) {
        std::memset(record, ' ', size);  // the row is read again from its start
        scanner.Rewind(row_start);
        return stop(RowsRead::kMore);
      }
      if (step == CsvScanner::Step::kFault) {
        std::memset(record, ' ', size);
        if (fault({scanner.PositionOf(scanner.fault_at()), scanner.fault()}))
          return stop(RowsRead::kFault);
        if (scanner.SkipLine() == CsvScanner::Row::kMore) {
          notes.skipping = true;
          return stop(RowsRead::kMore);
        }
        break;
      }
      const Target& t = targets[c];
      if (t.field != nullptr && !has_bad) {
        const size_t written = WriteValue(f, t, rules.values, record, notes);
        if (written == kDoesNotConvert) {
          bad = ValueFault(scanner, f, t, rules.values);
          has_bad = true;
        } else if (written > 0) {
          set = true;
          key_set = key_set || t.key;
        }
      }
      row_done = step == CsvScanner::Step::kRowEnd;
      if (row_done && c + 1 != columns) {
        bad = CsvError{CsvPosition{row_start.line, 1}, "the row has " + std::to_string(c + 1) +
                                                           " fields, the header " +
                                                           std::to_string(columns)};
        has_bad = true;
      }
    }
    if (!row_done) continue;  // a fault of the grammar, counted
    if (has_bad) {
      std::memset(record, ' ', size);
      if (fault(bad)) return stop(RowsRead::kFault);
      continue;
    }
    if (!key_set) {
      if (!set) {
        ++notes.blank_rows;  // the record stays blank for the next row
        continue;
      }
      ++notes.unkeyed_rows;
    }
    used += size;
    ++out->count;
  }
}

}  // namespace kostep::tools
