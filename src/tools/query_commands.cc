// The bbsfile commands that read: list, show, find and info, each as a
// table for people or as CSV, TSV or JSON Lines for programs.
#include "tools/query_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "platform/cp437.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "tools/import_csv.h"
#include "tools/output_format.h"
#include "tools/reading.h"
#include "tools/record_text.h"
#include "tools/record_walk.h"
#include "tools/report.h"

namespace kostep::tools {

using storage::BbsDeclaration;
using storage::KeyedFile;

namespace {

int ListImpl(const ToolContext& ctx, Order order) {
  RecordOutput output(*ctx.out, *ctx.err, ctx.format, order == Order::kKey, !ctx.out_is_pipe);
  const bool ok =
      ForEachRecord(ctx, order, [&](uint32_t recno, std::span<const uint8_t> rec, bool in_key) {
        output.Add(recno, rec, in_key);
      });
  if (!ok) return kExitFailed;
  output.Finish();
  return kExitOk;
}

// A text as folded code points (case and accents: é and E match e);
// malformed UTF-8 bytes stand for themselves.
std::u32string Folded(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t len = platform::DecodeUtf8(utf8, i, &cp);
    if (len == 0) {
      cp = static_cast<unsigned char>(utf8[i]);
      len = 1;
    }
    out.push_back(FoldCase(WithoutAccent(FoldCase(cp))));
    i += len;
  }
  return out;
}

struct Pattern {
  int field = -1;  // -1: any field
  std::u32string text;
  bool digits = false;  // digits alone: they also match the phone's digits
};

// The digits of a text, in order ("3125551212" for "(312)555-1212").
std::u32string Digits(const std::u32string& text) {
  std::u32string out;
  for (const char32_t c : text)
    if (c >= U'0' && c <= U'9') out += c;
  return out;
}

// Both texts must be folded by the caller. With prefix set, "bos" matches "boston" but not "bo",
// which is shorter than the pattern. An empty pattern matches every value either way.
bool Matches(const std::u32string& value, const std::u32string& pattern, bool prefix) {
  if (prefix) return value.compare(0, pattern.size(), pattern) == 0;
  return value.find(pattern) != std::u32string::npos;
}

// The part of the key order a find can read instead of the whole list:
// with --prefix on PHONE (the key's first field), the entries whose key
// starts with the text. Only for a text of ASCII characters other than
// letters, and not of digits alone: a letter also matches its other forms
// (case, accents) and digits alone may match the phone's digits wherever
// they stand, which could lie elsewhere in key order. Every entry read is
// still held to the query's own matching.
std::optional<KeyRange> FindKeyRange(const FindQuery& query) {
  const std::optional<std::string>& phone = query.fields[0];
  if (!query.prefix || !phone || phone->empty()) return std::nullopt;
  const storage::FileDecl& decl = BbsDeclaration();
  const storage::FieldDecl& field = decl.fields[0];
  if (phone->size() > static_cast<size_t>(field.width)) return std::nullopt;
  bool digits_only = true;
  for (const char ch : *phone) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || std::isalpha(c) != 0) return std::nullopt;
    digits_only = digits_only && std::isdigit(c) != 0;
  }
  if (digits_only) return std::nullopt;
  // The key's bytes for a record whose PHONE starts with the text.
  std::vector<uint8_t> record(decl.record_size, ' ');
  std::copy(phone->begin(), phone->end(), record.begin() + field.offset);
  const std::vector<uint8_t> key = storage::EncodeKey(decl, 0, record);
  if (key.size() < phone->size() ||
      !std::equal(phone->begin(), phone->end(), key.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
    return std::nullopt;  // a key that does not start with PHONE
  return KeyRange{std::vector<uint8_t>(key.begin(), key.begin() + phone->size())};
}

int FindImpl(const ToolContext& ctx, const FindQuery& query) {
  const storage::FileDecl& decl = BbsDeclaration();
  std::vector<Pattern> patterns;
  const auto add_pattern = [&](int field, const std::string& text, const char* option) {
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      const size_t len = platform::DecodeUtf8(text, i, &cp);
      if (len == 0) {
        *ctx.err << "bbsfile: " << option << ": malformed UTF-8 at byte " << i + 1 << "\n";
        return false;
      }
      i += len;
    }
    const std::u32string folded = Folded(text);
    const bool digits = !folded.empty() && Digits(folded) == folded;
    patterns.push_back(Pattern{field, folded, digits && field <= 0});
    return true;
  };
  for (size_t f = 0; f < query.fields.size(); ++f) {
    if (query.fields[f] &&
        !add_pattern(static_cast<int>(f), *query.fields[f], kFieldOptionNames[f]))
      return kExitUsage;
  }
  if (query.any && !add_pattern(-1, *query.any, "TEXT")) return kExitUsage;

  RecordOutput output(*ctx.out, *ctx.err, ctx.format, query.order == Order::kKey, !ctx.out_is_pipe);
  std::array<std::u32string, 7> values;
  const std::optional<KeyRange> range =
      query.order == Order::kKey ? FindKeyRange(query) : std::nullopt;
  const bool ok = ForEachRecord(
      ctx, query.order,
      [&](uint32_t recno, std::span<const uint8_t> rec, bool in_key) {
        for (size_t f = 0; f < values.size(); ++f)
          values[f] = Folded(FieldUtf8(rec, decl.fields[f]));
        for (const Pattern& p : patterns) {
          bool hit = p.digits && Matches(Digits(values[0]), p.text, query.prefix);
          if (p.field >= 0) {
            hit = hit || Matches(values[p.field], p.text, query.prefix);
          } else {
            for (const std::u32string& v : values) hit = hit || Matches(v, p.text, query.prefix);
          }
          if (!hit) return;
        }
        output.Add(recno, rec, in_key);
      },
      range ? &*range : nullptr);
  if (!ok) return kExitFailed;
  output.Finish();
  // As grep: 1 when nothing matched.
  return output.count() == 0 ? kExitProblems : kExitOk;
}

// One record as a form of labelled lines, the field names in export order.
void ShowAsTable(const ToolContext& ctx, uint32_t recno, std::span<const uint8_t> record) {
  const std::vector<Cell> cells = RecordCells(recno, record);
  const std::vector<std::string>& columns = RecordColumns();
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string label = columns[i];
    // The longest column names, such as field5, have six characters, which leaves two blanks
    // before the value. A name over eight characters would be cut here.
    label.resize(8, ' ');
    std::string line = label + cells[i].text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *ctx.out << line << "\n";
  }
}

// Reads only the slots asked for, each under the header lock for the moment
// of its read (so it is the record as it stood between two changes): the
// cost is that of the records shown, whatever the list's size, and no key
// file is needed.
int ShowImpl(const ToolContext& ctx, const std::vector<uint32_t>& recnos) {
  const storage::FileDecl& decl = BbsDeclaration();
  storage::DataFile data(decl, storage::DataFilePath(decl, ctx.directory), ctx.owner, *ctx.fs,
                         *ctx.clock);
  // A few slots: read through a memory view, each under the lock.
  data.set_view_in_shared_reads(true);
  const storage::Status opened = data.Open(platform::OpenMode::kReadOnlyShared);
  if (!opened.ok() && opened.code() != storage::kFileOpenedReadOnly) {
    ReportOpenFailure(ctx, opened.code(), Access::kRead);
    return ExitCodeFor(opened);
  }
  RowWriter rows(*ctx.out, ctx.format, RecordColumns());
  std::vector<uint8_t> record(data.data_size());
  int result = kExitOk;
  for (size_t i = 0; i < recnos.size(); ++i) {
    storage::SlotState state = storage::SlotState::kNoSuchSlot;
    {
      const storage::DataFile::ReadScope look(data);
      state = data.ReadSlot(recnos[i], record);
    }
    if (state != storage::SlotState::kLive) {
      *ctx.out << std::flush;
      const storage::Status missing(storage::kRecordNotFound);
      ReportCode(ctx, data.path() + ": record " + std::to_string(recnos[i]), missing.code());
      result = ExitCodeFor(missing);
      continue;
    }
    if (ctx.format != Format::kTable) {
      rows.Row(RecordCells(recnos[i], record));
      continue;
    }
    if (i > 0) *ctx.out << "\n";
    ShowAsTable(ctx, recnos[i], record);
  }
  if (ctx.format != Format::kTable) rows.Finish();
  data.Close();
  return result;
}

// The names and values info shows, in order; the table pads the names.
struct InfoLine {
  std::string name;  // as the table shows it
  std::string key;   // as CSV, TSV and JSON name it
  Cell value;
};

int InfoImpl(const ToolContext& ctx) {
  const storage::FileDecl& decl = BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  const std::string key_path = storage::KeyFilePath(decl, ctx.directory, 0);
  storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
  const storage::Status opened = data.Open(platform::OpenMode::kReadOnlyShared);
  if (!opened.ok() && opened.code() != storage::kFileOpenedReadOnly) {
    ReportOpenFailure(ctx, opened.code(), Access::kRead);
    return ExitCodeFor(opened);
  }
  const storage::DataHeader& h = data.header();
  char attributes[8];
  (void)std::snprintf(attributes, sizeof attributes, "0x%04X", static_cast<unsigned>(h.attributes));
  std::vector<InfoLine> lines = {
      {"data file", "data_file", Cell::Text(Shown(data_path))},
      {"attributes", "attributes", Cell::Text(attributes)},
      {"record length", "record_length", Cell::Number(h.record_length)},
      {"slots", "slots", Cell::Number(h.slot_count)},
      {"deleted", "deleted", Cell::Number(h.deleted_count)},
      {"live", "live", Cell::Number(h.slot_count - std::min(h.slot_count, h.deleted_count))},
      {"first live", "first_live", Cell::Number(h.first_live)},
      {"last live", "last_live", Cell::Number(h.last_live)},
      {"free chain", "free_chain", Cell::Number(h.free_head)},
      {"last change", "last_change",
       h.change_date == 0 ? Cell::Null() : Cell::Text(FormatStamp(h.change_date, h.change_time))},
      {"key file", "key_file", Cell::Text(Shown(key_path))},
      // A program that changed the list ended without closing it: the key
      // file may lack its last changes until the next change rebuilds it.
      {"key state", "key_state",
       KeyFileUnfinished(ctx) ? Cell::Text("being mended (a program ended without closing the "
                                           "list; the next change rebuilds it)")
                              : Cell::Null()},
  };
  data.Close();

  storage::KeyFile key(decl, 0, key_path, *ctx.fs);
  const int kcode = key.Open(platform::OpenMode::kReadOnlyShared).code();
  if (kcode != 0) {
    lines.push_back({"", "key_error", Cell::Text(CodeText(kcode))});
    for (const char* k : {"depth", "nodes", "entries", "root"})
      lines.push_back({"", k, Cell::Null()});
  } else {
    const storage::KeyHeaderInfo& k = key.header();
    lines.push_back({"", "key_error", Cell::Null()});
    lines.push_back({"depth", "depth", Cell::Number(k.depth)});
    lines.push_back({"nodes", "nodes", Cell::Number(k.node_count)});
    lines.push_back({"entries", "entries", Cell::Number(k.entry_count)});
    lines.push_back({"root", "root", Cell::Number(k.root)});
    key.Close();
  }

  if (ctx.format == Format::kTable) {
    for (const InfoLine& l : lines) {
      if (l.value.null) continue;
      std::string name = l.name;
      name.resize(15, ' ');
      *ctx.out << name << l.value.text << "\n";
    }
    return kExitOk;
  }
  std::vector<std::string> keys;
  std::vector<Cell> cells;
  for (const InfoLine& l : lines) {
    keys.push_back(l.key);
    cells.push_back(l.value);
  }
  RowWriter rows(*ctx.out, ctx.format, keys);
  rows.Row(cells);
  return kExitOk;
}

}  // namespace

// Maps one code point to one code point, so folding never changes a text's length in characters.
// In these ranges the small letter lies 0x20 above its capital: U+00C9 becomes U+00E9. U+00D7 is
// the multiplication sign and U+03A2 is unassigned, so both stay as they are.
char32_t FoldCase(char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;     // Latin-1 capitals
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;  // Greek capitals
  return cp;
}

// Each reads the pair as reading.h says: list and find through a copy when
// it is small, else in steps; info a copy of the heads; show its slots.
int ListCommand(const ToolContext& ctx, Order order) {
  return Guarded(ctx, [&] {
    return WithPairReader(ctx, [&](const ToolContext& c) { return ListImpl(c, order); });
  });
}
int InfoCommand(const ToolContext& ctx) {
  return Guarded(ctx, [&] {
    return WithPairSnapshot(
        ctx, [&](const ToolContext& c) { return InfoImpl(c); }, /*heads_only=*/true);
  });
}
int ShowCommand(const ToolContext& ctx, const std::vector<uint32_t>& recnos) {
  return Guarded(ctx, [&] { return ShowImpl(ctx, recnos); });
}
int FindCommand(const ToolContext& ctx, const FindQuery& query) {
  return Guarded(ctx, [&] {
    return WithPairReader(ctx, [&](const ToolContext& c) { return FindImpl(c, query); });
  });
}

}  // namespace kostep::tools
