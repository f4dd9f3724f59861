// How bbsfile reports failures on the error stream.
#include "tools/report.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>

#include "platform/file.h"
#include "platform/interruption.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tools/text_encoding.h"

namespace kostep::tools {

platform::FileSystem& Origin(const ToolContext& ctx) {
  return ctx.origin_fs != nullptr ? *ctx.origin_fs : *ctx.fs;
}

namespace {

// The directory part of a path ("" for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens path the way the command needed it, but without the whole-file
// lock; returns the system's error, or 0 when the file can be opened so.
int ProbeOpen(const ToolContext& ctx, const std::string& path, Access access) {
  int error = 0;
  const std::unique_ptr<platform::File> f =
      Origin(ctx).Open(path,
                       access == Access::kWrite ? platform::OpenMode::kReadWriteShared
                                                : platform::OpenMode::kReadOnlyShared,
                       &error);
  return f ? 0 : (error != 0 ? error : EIO);
}

// A file that the system would not open: its own words, and for a missing
// data file the way to make one when its directory is there.
void ReportSystemError(const ToolContext& ctx, const std::string& path, int error, bool data) {
  std::string text = Shown(path) + ": " + platform::OsErrorText(error);
  if (error == ELOOP) {
    text = Shown(path) +
           ": is a symbolic link, which is not followed in a folder that another user owns or "
           "can write to; put the file itself there";
  } else if (error == ENOENT) {
    const std::string dir = DirectoryOf(path);
    if (!dir.empty() && !Origin(ctx).Exists(dir)) {
      text += " (there is no directory " + Shown(dir) + ")";
    } else if (data) {
      text += "; make a new list with `bbsfile create`";
    } else {
      text += "; " + std::string(kRebuildHint);
    }
  }
  Say(ctx, text);
}

// Does the data file open by itself (so that a refusal of the pair lies in
// the key file)?
bool DataFileOpensAlone(const ToolContext& ctx, const std::string& path) {
  storage::DataFile data(storage::BbsDeclaration(), path, ctx.owner, Origin(ctx), *ctx.clock);
  try {
    const int code = data.Open(platform::OpenMode::kReadOnlyShared).code();
    data.Close();
    return code == storage::kOk || code == storage::kFileOpenedReadOnly;
  } catch (const storage::FatalError&) {
    return false;
  }
}

// How long a change waited for the list, and the setting that says so.
std::string WaitedText(const ToolContext& ctx, Access access) {
  if (access != Access::kWrite || ctx.lock_wait_ms <= 0) return "";
  const int64_t tenths = (ctx.lock_wait_ms + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
  return " and did not let it go within " + seconds + " s (KOSTEP_LOCK_WAIT sets the wait)";
}

}  // namespace

std::string Shown(std::string_view path) {
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return Printable(path);
}

ListPaths PathsOf(const ToolContext& ctx) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  return ListPaths{storage::DataFilePath(decl, ctx.directory),
                   storage::KeyFilePath(decl, ctx.directory, 0)};
}

void Say(const ToolContext& ctx, std::string_view text) { *ctx.err << "bbsfile: " << text << "\n"; }

std::string CodeText(int code) {
  return std::string(storage::ErrorMessage(code)) + " (" + std::to_string(code) + ")";
}

void ReportCode(const ToolContext& ctx, const std::string& file, int code,
                const std::string& hint) {
  std::string text = Shown(file) + ": " + CodeText(code);
  if (!hint.empty()) text += "; " + hint;
  Say(ctx, text);
}

void NoteStaleEntries(const ToolContext& ctx, uint64_t count) {
  if (count <= storage::KeyedFile::kFewStaleEntries) return;
  Say(ctx, "note: " + Shown(PathsOf(ctx).key) + ": " + std::to_string(count) +
               " entries passed over: their records are gone or hold another key value; " +
               kRebuildHint);
}

void ReportFatal(const ToolContext& ctx, const storage::FatalError& e) {
  std::string text = e.file().empty() ? "" : Shown(e.file()) + ": ";
  if (e.os_error() != 0) {
    text += platform::OsErrorText(e.os_error());
  } else {
    text += CodeText(e.code());
  }
  if (!e.detail().empty()) text += "; " + e.detail();
  if (!e.context().empty()) text += "; " + e.context();
  Say(ctx, text);
}

int ExitCodeFor(storage::ErrorKind kind) {
  return kind == storage::ErrorKind::kNone ? kExitOk : kExitFailed;
}

int ExitCodeFor(const storage::Status& status) {
  if (status.ok()) return kExitOk;
  const int exit = ExitCodeFor(status.kind());
  return exit != kExitOk ? exit : kExitFailed;
}

bool ReportFolderNotWritable(const ToolContext& ctx, const storage::Status& status) {
  const std::string_view mark = storage::KeyedFile::kFolderNotWritable;
  const std::string_view detail = status.detail();
  if (status.os_error() == 0 || detail.substr(0, mark.size()) != mark) return false;
  std::string folder(detail.substr(std::min(detail.size(), mark.size() + 1)));
  Say(ctx, Shown(folder.empty() ? "." : folder) + ": cannot make files in the list's folder (" +
               platform::OsErrorText(status.os_error()) +
               "); a change makes BBS.K01.pending there and a rebuild BBS.K01.new: let this "
               "user write to the folder, or keep the list in one it can write to");
  return true;
}

bool BuildKeyFile(const ToolContext& ctx, storage::KeyedFile& file) {
  file.set_lock_wait_ms(ctx.lock_wait_ms);
  try {
    file.Build();
  } catch (const storage::FatalError& e) {
    if (ReportFolderNotWritable(ctx, e.status())) return false;
    const bool refused =
        e.os_error() == 0 && e.file() == file.data_path() &&
        (e.code() == storage::kFileOpenedReadOnly || e.code() == storage::kAccessDenied ||
         e.code() == storage::kFileNotFound || e.code() == storage::kDataFileMismatch);
    if (!refused) throw;
    // A wait for another program cut short by an interruption: the caller
    // says so.
    if (platform::CaughtInterruption() == 0) ReportOpenFailure(ctx, e.code(), Access::kWrite);
    return false;
  }
  if (!file.status().ok()) {
    ReportCode(ctx, file.key_path(0), file.status().code());
    file.Close();
    return false;
  }
  return true;
}

bool HeldByAnother(const ToolContext& ctx, int code) {
  if (code != storage::kAccessDenied && code != storage::kFileOpenedReadOnly) return false;
  const ListPaths paths = PathsOf(ctx);
  return ProbeOpen(ctx, paths.data, Access::kWrite) == 0 &&
         ProbeOpen(ctx, paths.key, Access::kWrite) == 0;
}

void ReportOpenFailure(const ToolContext& ctx, int code, Access access) {
  const ListPaths paths = PathsOf(ctx);
  const bool held = code == storage::kAccessDenied || code == storage::kFileOpenedReadOnly;
  // The data file first: the system may refuse it outright.
  if (const int error = ProbeOpen(ctx, paths.data, access); error != 0) {
    ReportSystemError(ctx, paths.data, error, true);
    return;
  }
  if (!DataFileOpensAlone(ctx, paths.data)) {
    ReportCode(ctx, paths.data, code, code == storage::kDataFileMismatch ? kRefusedHint : "");
    return;
  }
  // The data file is sound: the refusal lies in the key file, or in a lock.
  if (const int error = ProbeOpen(ctx, paths.key, access); error != 0) {
    ReportSystemError(ctx, paths.key, error, false);
    return;
  }
  if (held) {
    // The system lets us open both files, only not for this tool alone.
    ReportCode(ctx, paths.data, storage::kAccessDenied,
               "another program has the list open (kostep, or a bbsfile that changes it)" +
                   WaitedText(ctx, access) + "; try again when it has ended");
    return;
  }
  ReportCode(ctx, paths.key, code, kRebuildHint);
}

}  // namespace kostep::tools
