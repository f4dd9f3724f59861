// A strict CSV reader (RFC 4180) with line and column in every error.
#include "tools/csv_reader.h"

#include <utility>

#include "platform/cp437.h"

namespace kostep::tools {

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // byte order mark
}

CsvReader::CsvReader(std::string_view text, size_t from, CsvPosition at)
    : text_(text), pos_(from), here_(at) {}

size_t CsvReader::Utf8Length(size_t at) const {
  char32_t cp = 0;
  return platform::DecodeUtf8(text_, at, &cp);
}

void CsvReader::Advance(size_t bytes) {
  if (text_[pos_] == '\n') {
    ++here_.line;
    here_.column = 1;
  } else {
    ++here_.column;
  }
  pos_ += bytes;
}

bool CsvReader::Fail(CsvPosition where, std::string message) {
  error_ = CsvError{where, std::move(message)};
  pos_ = text_.size();
  return false;
}

namespace {

// Bytes that are a character of their own and never special in a field:
// printable ASCII but the comma and the quote.
inline bool PlainByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && c != ',' && c != '"';
}

}  // namespace

size_t CsvReader::PlainRun(size_t at) const {
  size_t end = at;
  const size_t n = text_.size();
  while (end < n && PlainByte(text_[end])) ++end;
  return end - at;
}

bool CsvReader::Next(CsvRow* row) {
  if (error_) return false;
  // The row's fields are reused from one row to the next (their strings
  // keep their room), so a file of like rows allocates nothing per row.
  size_t count = 0;
  // Empty lines carry no row.
  for (;;) {
    if (pos_ >= text_.size()) {
      row->fields.clear();
      return false;
    }
    if (text_[pos_] == '\n') {
      Advance(1);
    } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      Advance(1);
      Advance(1);
    } else {
      break;
    }
  }
  row->line = here_.line;
  const size_t n = text_.size();
  for (;;) {
    if (count == row->fields.size()) row->fields.emplace_back();
    CsvField& field = row->fields[count++];
    field.value.clear();
    field.quoted = false;
    field.start = here_;
    field.raw_offset = pos_;
    bool row_done = false;
    if (pos_ < n && text_[pos_] == '"') {
      field.quoted = true;
      Advance(1);
      for (;;) {
        if (pos_ >= n) return Fail(field.start, "quoted field is never closed");
        const char c = text_[pos_];
        if (c == '"') {
          if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
            field.value += '"';
            Advance(1);
            Advance(1);
            continue;
          }
          Advance(1);
          break;
        }
        if (const size_t run = PlainRun(pos_); run > 0) {
          // One character per byte, no line break among them.
          field.value.append(text_.substr(pos_, run));
          pos_ += run;
          here_.column += run;
          continue;
        }
        const size_t len = Utf8Length(pos_);
        if (len == 0) return Fail(here_, "malformed UTF-8");
        field.value.append(text_.substr(pos_, len));
        Advance(len);
      }
      // After the closing quote: a comma, a line end or the end of the text.
      if (pos_ >= n) {
        row_done = true;
      } else if (text_[pos_] == ',') {
        Advance(1);
      } else if (text_[pos_] == '\n') {
        Advance(1);
        row_done = true;
      } else if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') {
        Advance(1);
        Advance(1);
        row_done = true;
      } else {
        return Fail(here_, "only a comma or a line end may follow a closing quote");
      }
    } else {
      for (;;) {
        if (pos_ >= n) {
          row_done = true;
          break;
        }
        const char c = text_[pos_];
        if (c == ',') {
          Advance(1);  // a comma as the last byte still opens an empty field
          break;
        }
        if (c == '\n') {
          Advance(1);
          row_done = true;
          break;
        }
        if (c == '\r') {
          if (pos_ + 1 < n && text_[pos_ + 1] == '\n') {
            Advance(1);
            Advance(1);
            row_done = true;
            break;
          }
          return Fail(here_, "carriage return without line feed outside quotes");
        }
        if (c == '"') return Fail(here_, "quote inside an unquoted field (quote the whole field)");
        if (const size_t run = PlainRun(pos_); run > 0) {
          field.value.append(text_.substr(pos_, run));
          pos_ += run;
          here_.column += run;
          continue;
        }
        const size_t len = Utf8Length(pos_);
        if (len == 0) return Fail(here_, "malformed UTF-8");
        field.value.append(text_.substr(pos_, len));
        Advance(len);
      }
    }
    if (row_done) {
      row->fields.resize(count);
      return true;
    }
  }
}

CsvPosition CsvReader::PositionInField(const CsvField& field, size_t value_offset) const {
  size_t pos = field.raw_offset;
  CsvPosition here = field.start;
  const auto step = [&](size_t bytes) {
    if (text_[pos] == '\n') {
      ++here.line;
      here.column = 1;
    } else {
      ++here.column;
    }
    pos += bytes;
  };
  if (field.quoted) step(1);
  size_t produced = 0;
  while (pos < text_.size() && produced < value_offset) {
    if (field.quoted && text_[pos] == '"') {
      step(1);  // the first of a doubled quote
      if (pos >= text_.size()) break;
    }
    size_t len = Utf8Length(pos);
    if (len == 0) len = 1;
    produced += len;
    step(len);
  }
  return here;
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
