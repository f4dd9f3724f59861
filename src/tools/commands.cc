// The bbsfile commands that write, and export: create, add, change, delete,
// import, export and rebuild over the BBS file pair.
#include "tools/commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/cp437.h"
#include "platform/interruption.h"
#include "platform/stream.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage/stamp.h"
#include "tools/csv_reader.h"
#include "tools/import_csv.h"
#include "tools/import_filter.h"
#include "tools/import_rows.h"
#include "tools/output_format.h"
#include "tools/reading.h"
#include "tools/record_text.h"
#include "tools/record_walk.h"
#include "tools/report.h"

namespace kostep::tools {

using storage::BbsDeclaration;
using storage::FatalError;
using storage::KeyedFile;

namespace {

// Opens the pair for this tool's exclusive use, waiting in turn with other
// writers while another program holds it (ctx.lock_wait_ms at most). A
// missing key file is rebuilt first, as the program itself does at start.
// Reports and returns false when the pair cannot be opened for writing.
bool OpenForWrite(const ToolContext& ctx, KeyedFile& file) {
  file.set_lock_wait_ms(ctx.lock_wait_ms);
  file.Open(storage::OpenOptions{});
  int code = file.status().code();
  if (code == storage::kKeyFileMustBeRebuilt) {
    Say(ctx, Shown(file.key_path(0)) +
                 (ctx.fs->Exists(file.key_path(0)) ? " may lack changes of an interrupted run"
                                                   : " is missing") +
                 "; rebuilding it");
    if (!BuildKeyFile(ctx, file)) return false;
    code = 0;
  }
  if (code != 0) {
    // Opened only for reading (someone else holds it, or it cannot be
    // written), or not at all; or the wait for another program was cut
    // short by an interruption, which the caller tells.
    const storage::Status status = file.status();
    file.Close();
    if (ReportFolderNotWritable(ctx, status)) return false;
    if (platform::CaughtInterruption() == 0) ReportOpenFailure(ctx, code, Access::kWrite);
    return false;
  }
  return true;
}

// Converts the given values (already validated) into the record buffer.
void ApplyValues(const FieldValues& values, std::span<uint8_t> record) {
  const storage::FileDecl& decl = BbsDeclaration();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    std::optional<std::string> cp437 = FieldFromUtf8(*values[i], decl.fields[i].width, nullptr);
    SetField(record, decl.fields[i], cp437.value_or(""));
  }
}

// A bar on the error stream while a long job runs (only on a terminal).
class Progress {
 public:
  Progress(const ToolContext& ctx, std::string label, size_t total)
      : ctx_(ctx), label_(std::move(label)), total_(total) {}
  ~Progress() { Finish(); }

  void Update(size_t done) {
    if (!ctx_.progress || total_ == 0) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    const int filled = percent * kWidth / 100;
    *ctx_.err << "\r" << label_ << " [" << std::string(filled, '#')
              << std::string(kWidth - filled, '.') << "] " << percent << "% " << done << "/"
              << total_ << std::flush;
    drawn_ = true;
  }
  void Finish() {
    if (drawn_) *ctx_.err << "\n" << std::flush;
    drawn_ = false;
  }

 private:
  static constexpr int kWidth = 40;
  const ToolContext& ctx_;
  std::string label_;
  size_t total_;
  int shown_ = -1;
  bool drawn_ = false;
};

// The exit code of a command whose opening for change was refused (after
// reporting why), or whose wait for another program an interruption cut
// short: then nothing was done, and "interrupted: " + undone says so.
int RefusedOrInterrupted(const ToolContext& ctx, const std::string& undone) {
  const int sig = platform::CaughtInterruption();
  if (sig == 0) return kExitFailed;
  Say(ctx, "interrupted: " + undone);
  return platform::InterruptedExitStatus(sig);
}

// A count with its thousands set apart: "300,000".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The name of an input in messages.
std::string InputName(const std::string& path) {
  return path == "-" ? "standard input" : Shown(path);
}

// Reads the whole input named path ("-" for standard input) as a stream:
// pipes, FIFOs and process substitutions have no size to go by. Returns
// kExitOk, or the exit code after reporting.
int ReadInput(const ToolContext& ctx, const std::string& path, std::string* text) {
  int error = 0;
  if (path == "-" || ctx.fs == &platform::RealFileSystem()) {
    error = platform::ReadToEnd(path, text);
  } else {
    // Another file system (tests): read it in pieces until the end.
    std::unique_ptr<platform::File> f =
        ctx.fs->Open(path, platform::OpenMode::kReadOnlyShared, &error);
    text->clear();
    char buf[1 << 16];
    for (uint64_t at = 0; f;) {
      const platform::IoResult r = f->ReadAt(at, buf, sizeof buf);
      if (r.error != 0) error = r.error;
      if (r.error != 0 || r.bytes == 0) break;
      text->append(buf, r.bytes);
      at += r.bytes;
    }
  }
  if (error == 0) return kExitOk;
  Say(ctx, InputName(path) + ": " + platform::OsErrorText(error) + "; nothing was imported");
  // An input that is not there or not a file is the caller's to mend.
  return text->empty() ? kExitUsage : kExitFailed;
}

// What the bytes of a file say of its encoding, for a file the import
// refused (read a piece at a time).
std::string HintOfFile(platform::File& file) {
  EncodingTally tally;
  std::string piece(size_t{1} << 20, '\0');
  for (uint64_t at = 0;;) {
    const platform::IoResult r = file.ReadAt(at, piece.data(), piece.size());
    if (r.error != 0 || r.bytes == 0) break;
    tally.Add(std::string_view(piece.data(), r.bytes));
    at += r.bytes;
  }
  return tally.Hint();
}

// Reads the rows to import into *batch, all checked before anything is
// written. A UTF-8 file is read in pieces, converted as they come;
// anything else is read whole and converted from the whole text. Returns
// kExitOk, or the exit code after reporting.
int ReadImportRows(const ToolContext& ctx, const std::string& csv_path,
                   const ImportOptions& options, ImportBatch* batch) {
  const storage::FileDecl& decl = BbsDeclaration();
  const std::string input = InputName(csv_path);
  const auto refuse = [&](const std::string& error, const std::string& hint) {
    ReportImportFaults(ctx, input, batch->notes, error);
    if (!hint.empty()) Say(ctx, input + " is not UTF-8: " + hint);
    return kExitUsage;
  };
  const auto not_csv = [&](std::string_view first) {
    const std::string what = NotCsv(first);
    if (!what.empty()) Say(ctx, input + ": " + what + "; nothing was imported");
    return what.empty() ? kExitOk : kExitUsage;
  };
  try {
    if (csv_path != "-" && options.encoding == Encoding::kUtf8 &&
        (ctx.fs != &platform::RealFileSystem() || platform::IsRegularFile(csv_path))) {
      int open_error = 0;
      if (std::unique_ptr<platform::File> f =
              ctx.fs->Open(csv_path, platform::OpenMode::kReadOnlyShared, &open_error)) {
        char first[8] = {};
        const platform::IoResult r = f->ReadAt(0, first, sizeof first);
        if (const int code = not_csv(std::string_view(first, r.error == 0 ? r.bytes : 0));
            code != kExitOk)
          return code;
        std::string error;
        if (ImportCsvInPieces(*f, decl, batch, &error, size_t{1} << 20, options.rules))
          return kExitOk;
        // A file that cannot be read is read whole below, which says why.
        if (!error.empty()) return refuse(error, HintOfFile(*f));
      }
    }
    std::string text;
    if (const int code = ReadInput(ctx, csv_path, &text); code != kExitOk) return code;
    if (const int code = not_csv(text); code != kExitOk) return code;
    std::string error;
    if (options.encoding != Encoding::kUtf8) text = ToUtf8(text, options.encoding);
    if (!ParseImportCsv(text, decl, batch, &error, RowReading::kOnePass, options.rules))
      return refuse(error, EncodingHint(text));
    return kExitOk;
  } catch (const RowsOutOfMemory& e) {
    Say(ctx, InputName(csv_path) + ": line " + std::to_string(e.line) +
                 ": no memory left to hold the rows (" + CountText(e.rows, "row", "rows") +
                 " read before it); nothing was imported");
  } catch (const std::bad_alloc&) {
    Say(ctx, InputName(csv_path) + ": no memory left to read the rows; nothing was imported");
  }
  return kExitFailed;
}

int CreateImpl(const ToolContext& ctx) {
  const storage::FileDecl& decl = BbsDeclaration();
  KeyedFile file(decl, ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (ctx.fs->Exists(file.data_path())) {
    Say(ctx, Shown(file.data_path()) +
                 ": already exists; not replacing it (remove it first to start a new list)");
    return kExitFailed;
  }
  file.Create();
  if (!file.status().ok()) {
    // The system's refusal (no such directory, permission, read-only file
    // system) in its own words.
    if (const int os = file.status().os_error(); os != 0) {
      Say(ctx, Shown(file.data_path()) + ": " + platform::OsErrorText(os));
    } else {
      ReportCode(ctx, file.data_path(), file.status().code());
    }
    return ExitCodeFor(file.status());
  }
  file.Close();
  MarkStored(ctx);
  *ctx.out << "created " << Shown(file.data_path()) << " and " << Shown(file.key_path(0)) << "\n";
  return kExitOk;
}

int AddImpl(const ToolContext& ctx, const FieldValues& values) {
  if (std::none_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); })) {
    Say(ctx,
        "add: no field given: give at least one of --phone, --state, --city, --sysop, --name, "
        "--field5, --field6; nothing was written");
    return kExitUsage;
  }
  if (!ValidateFieldValues(ctx, values)) return kExitUsage;
  KeyedFile file(BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (!OpenForWrite(ctx, file)) return kExitFailed;
  file.ClearRecord();
  ApplyValues(values, file.record());
  file.Add();
  if (!file.status().ok()) {
    ReportCode(ctx, file.data_path(), file.status().code());
    return ExitCodeFor(file.status());
  }
  const uint32_t recno = file.Pointer();
  const bool unkeyed = IsBlankKeyRecord(file.record());
  file.Close();
  MarkStored(ctx);
  *ctx.out << recno << "\n";
  if (unkeyed) {
    Say(ctx, "warning: record " + std::to_string(recno) +
                 " has PHONE and STATE blank: the browse never shows it (the key leaves it "
                 "out); see it with `bbsfile list --order record`");
  }
  return kExitOk;
}

// Reads record recno for a change or a delete; reports 35 when it is not there.
bool GetForUpdate(const ToolContext& ctx, KeyedFile& file, uint32_t recno) {
  file.Get(recno);
  if (file.status().ok()) return true;
  ReportCode(ctx, file.data_path() + ": record " + std::to_string(recno), file.status().code());
  return false;
}

int ChangeImpl(const ToolContext& ctx, uint32_t recno, const FieldValues& values) {
  if (std::none_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); })) {
    Say(ctx,
        "change: no field to change: give at least one of --phone, --state, --city, --sysop, "
        "--name, --field5, --field6; nothing was written");
    return kExitUsage;
  }
  if (!ValidateFieldValues(ctx, values)) return kExitUsage;
  KeyedFile file(BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (!OpenForWrite(ctx, file)) return kExitFailed;
  if (!GetForUpdate(ctx, file, recno)) return kExitFailed;
  ApplyValues(values, file.record());
  file.Put();
  if (!file.status().ok()) {
    ReportCode(ctx, file.data_path() + ": record " + std::to_string(recno), file.status().code());
    return ExitCodeFor(file.status());
  }
  file.Close();
  MarkStored(ctx);
  *ctx.out << "changed record " << recno << "\n";
  return kExitOk;
}

int DeleteImpl(const ToolContext& ctx, uint32_t recno) {
  KeyedFile file(BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (!OpenForWrite(ctx, file)) return kExitFailed;
  if (!GetForUpdate(ctx, file, recno)) return kExitFailed;
  file.Delete();
  if (!file.status().ok()) {
    ReportCode(ctx, file.data_path() + ": record " + std::to_string(recno), file.status().code());
    return ExitCodeFor(file.status());
  }
  file.Close();
  MarkStored(ctx);
  *ctx.out << "deleted record " << recno << "\n";
  return kExitOk;
}

// Export as TSV or JSON Lines: the columns of the CSV, through the rows of
// the reading commands.
int ExportRows(const ToolContext& ctx, Order order, const std::vector<int>& fields) {
  const storage::FileDecl& decl = BbsDeclaration();
  RowWriter rows(*ctx.out, ctx.format, ExportColumns());
  std::vector<Cell> cells(fields.size());
  const bool ok = ForEachRecord(ctx, order, [&](uint32_t, std::span<const uint8_t> rec, bool) {
    if (!ctx.out->good()) return;
    for (size_t i = 0; i < fields.size(); ++i)
      cells[i] = Cell::Text(FieldUtf8(rec, decl.fields[fields[i]]));
    rows.Row(cells);
  });
  if (!ok) return kExitFailed;
  rows.Finish();
  return kExitOk;
}

int ExportImpl(const ToolContext& ctx, Order order, bool excel) {
  const storage::FileDecl& decl = BbsDeclaration();
  std::vector<int> fields;
  std::string head;
  for (const std::string& c : ExportColumns()) {
    fields.push_back(FindField(decl, c));
    head += (head.empty() ? "" : ",") + c;
  }
  if (ctx.format == Format::kTsv || ctx.format == Format::kJson) {
    if (excel) {
      Say(ctx, "export: --excel writes CSV; give it without --format");
      return kExitUsage;
    }
    return ExportRows(ctx, order, fields);
  }
  // Written in large pieces; a failed write stops the output, and the run
  // reports it. Each line is built in place in the one buffer.
  const char* const eol = excel ? "\r\n" : "\n";
  std::string text;
  text.reserve((1u << 20) + 4096);
  text = (excel ? "\xEF\xBB\xBF" : "") + head + eol;
  const bool ok = ForEachRecord(ctx, order, [&](uint32_t, std::span<const uint8_t> rec, bool) {
    if (!ctx.out->good()) return;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) text += ',';
      AppendCsvField(&text, rec, decl.fields[fields[i]]);
    }
    text += eol;
    if (text.size() >= (1u << 20)) {
      *ctx.out << text;
      text.clear();
    }
  });
  if (!ok) return kExitFailed;
  *ctx.out << text;
  return kExitOk;
}

int ImportImpl(const ToolContext& ctx, const std::string& csv_path, const ImportOptions& options) {
  const storage::FileDecl& decl = BbsDeclaration();
  // From here on Ctrl-C, SIGTERM and SIGHUP stop the import only where it
  // can be undone, or once it is done; either way the user is told which.
  std::optional<platform::InterruptionCatcher> catcher;
  if (!options.dry_run) catcher.emplace();
  KeyedFile file(decl, ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (!ctx.fs->Exists(file.data_path())) {
    ReportOpenFailure(ctx, storage::kFileNotFound, Access::kWrite);
    return kExitFailed;
  }
  ImportBatch batch;
  if (const int code = ReadImportRows(ctx, csv_path, options, &batch); code != kExitOk) return code;
  if (platform::CaughtInterruption() != 0) {
    Say(ctx, "interrupted: nothing was added");
    return platform::InterruptedExitStatus(platform::CaughtInterruption());
  }
  WarnOfImportNotes(ctx, InputName(csv_path), batch.notes);
  // The duplicates are looked for while the list is held for writing, so
  // no other program can add one between the look and the write.
  if (!options.dry_run && !OpenForWrite(ctx, file))
    return RefusedOrInterrupted(ctx, "nothing was added");
  size_t skipped = 0;
  if (options.skip_duplicates && !DropDuplicates(ctx, &batch, &skipped)) return kExitFailed;
  const std::string skipped_text =
      (options.skip_duplicates ? ", " + CountText(skipped, "duplicate", "duplicates") + " skipped"
                               : "") +
      ImportNotesText(batch.notes);
  if (options.dry_run) {
    // Nothing is written; the list must still open as an import would.
    if (!options.skip_duplicates && !ForEachRecord(ctx, Order::kRecord, [](auto, auto, auto) {}))
      return kExitFailed;
    *ctx.out << "would import " << CountText(batch.count, "record", "records") << skipped_text
             << "; nothing was written (dry run)\n";
    return kExitOk;
  }
  // Every import, of any size, goes in as one bulk append: the slots, the
  // header that takes them in, then the key file laid out anew, which
  // takes its name last. A failure or an interruption before that leaves
  // both files as they were; after it, every row is in.
  {
    Progress progress(ctx, "importing", batch.count);
    file.AddBulk(batch.records, [&](size_t done) {
      progress.Update(done);
      if (done == batch.count && ctx.progress) {
        progress.Finish();
        *ctx.err << "rebuilding " << Shown(file.key_path(0)) << "\n";
      }
    });
  }
  if (!file.status().ok()) {
    ReportOpenFailure(ctx, file.status().code(), Access::kWrite);
    return ExitCodeFor(file.status());
  }
  file.Close();
  MarkStored(ctx);
  if (const int sig = platform::CaughtInterruption(); sig != 0) {
    Say(ctx, "interrupted after the rows were stored: " + Grouped(batch.count) + " added" +
                 skipped_text);
    return platform::InterruptedExitStatus(sig);
  }
  *ctx.out << "imported " << CountText(batch.count, "record", "records") << skipped_text << "\n";
  return kExitOk;
}

int RebuildImpl(const ToolContext& ctx) {
  // An interruption before the new key file takes its name leaves the old
  // one; after it, the rebuild is done (see RebuildCommand).
  const platform::InterruptionCatcher catcher;
  KeyedFile file(BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  if (!ctx.fs->Exists(file.data_path())) {
    ReportOpenFailure(ctx, storage::kFileNotFound, Access::kWrite);
    return kExitFailed;
  }
  if (!BuildKeyFile(ctx, file)) {
    return RefusedOrInterrupted(ctx, Shown(file.key_path(0)) + " was not rebuilt; it is as it was");
  }
  const storage::KeyHeaderInfo k = file.key_header(0);
  file.Close();
  MarkStored(ctx);
  if (const int sig = platform::CaughtInterruption(); sig != 0) {
    Say(ctx, "interrupted after " + Shown(file.key_path(0)) +
                 " was rebuilt: " + Grouped(k.entry_count) + " entries");
    return platform::InterruptedExitStatus(sig);
  }
  *ctx.out << "rebuilt " << Shown(file.key_path(0)) << ": "
           << CountText(k.entry_count, "entry", "entries") << ", "
           << CountText(k.node_count, "node", "nodes") << ", depth " << k.depth << "\n";
  return kExitOk;
}

}  // namespace

void MarkStored(const ToolContext& ctx) {
  if (ctx.stored == nullptr) return;
  *ctx.stored = true;
  // When the signal cannot be set, a closed pipe ends the run quietly.
  (void)platform::KeepRunningOnClosedPipe();
}

bool ValidateFieldValues(const ToolContext& ctx, const FieldValues& values) {
  const storage::FileDecl& decl = BbsDeclaration();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    FieldProblem problem;
    if (!FieldFromUtf8(*values[i], decl.fields[i].width, &problem)) {
      *ctx.err << "bbsfile: " << kFieldOptionNames[i] << ": " << decl.fields[i].name
               << (problem.whole_value ? " " : ": ") << problem.message
               << "; nothing was written\n";
      return false;
    }
  }
  return true;
}

std::string FormatStamp(uint32_t date, uint32_t time) {
  if (date == 0) return "never";
  const platform::DateTime t = storage::FromStandard(date, time);
  char buf[40];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%02d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second, t.hundredths);
  return buf;
}

int CreateCommand(const ToolContext& ctx) {
  return Guarded(ctx, [&] { return CreateImpl(ctx); });
}
int AddCommand(const ToolContext& ctx, const FieldValues& values) {
  return Guarded(ctx, [&] { return AddImpl(ctx, values); });
}
int ChangeCommand(const ToolContext& ctx, uint32_t recno, const FieldValues& values) {
  return Guarded(ctx, [&] { return ChangeImpl(ctx, recno, values); });
}
int DeleteCommand(const ToolContext& ctx, uint32_t recno) {
  return Guarded(ctx, [&] { return DeleteImpl(ctx, recno); });
}
int ImportCommand(const ToolContext& ctx, const std::string& csv_path,
                  const ImportOptions& options) {
  return Guarded(
      ctx, [&] { return ImportImpl(ctx, csv_path, options); }, "nothing was added");
}
int ExportCommand(const ToolContext& ctx, Order order, bool excel) {
  return Guarded(ctx, [&] {
    return WithPairReader(ctx, [&](const ToolContext& c) { return ExportImpl(c, order, excel); });
  });
}
int RebuildCommand(const ToolContext& ctx) {
  return Guarded(
      ctx, [&] { return RebuildImpl(ctx); },
      Shown(PathsOf(ctx).key) + " was not rebuilt; it is as it was");
}

}  // namespace kostep::tools
