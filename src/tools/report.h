// How bbsfile reports failures: "bbsfile: " before every message on the
// error stream, the file at fault, and for a failure of the system its own
// error text; a hint only where following it helps. Shared by the commands.
#pragma once

#include <string>
#include <string_view>

#include "storage/errors.h"
#include "storage/keyed_file.h"
#include "tools/commands.h"

namespace kostep::tools {

// A path as shown to the user: without a leading "./", control bytes and
// bytes that are not UTF-8 as \xNN (Printable).
std::string Shown(std::string_view path);

// The names of the list's two files in the context's directory.
struct ListPaths {
  std::string data;
  std::string key;
};
ListPaths PathsOf(const ToolContext& ctx);

// The file system the list really lives on: ctx.origin_fs when the
// command reads a copy of the pair, else ctx.fs.
platform::FileSystem& Origin(const ToolContext& ctx);

// "bbsfile: " + text, one line on the error stream.
void Say(const ToolContext& ctx, std::string_view text);

// "RECORD NOT FOUND (35)": the message of a file-layer code, then the code.
std::string CodeText(int code);

// "bbsfile: BBS.DAT: RECORD NOT FOUND (35)", then "; hint" when given.
void ReportCode(const ToolContext& ctx, const std::string& file, int code,
                const std::string& hint = "");
// A fatal error of the file layer. A failure of the system is shown by the
// system's own text ("No space left on device"); a damaged file by its
// message and code, where the damage is and what was being done.
void ReportFatal(const ToolContext& ctx, const storage::FatalError& e);

// What the open was for: reading, or changing the list.
enum class Access { kRead, kWrite };

// Reports why the list could not be opened (the code OPEN gave): finds
// which of the two files is at fault and why, by looking at each on its
// own. A system error is shown in the system's words; a missing data file
// gets the hint to create one only where `bbsfile create` would work.
void ReportOpenFailure(const ToolContext& ctx, int code, Access access);

// Whether OPEN's code for a write (5, or 67 for read-only) comes from
// another program's exclusive use: the system lets this tool open both
// files for reading and writing, only not the pair for itself alone.
bool HeldByAnother(const ToolContext& ctx, int code);

// When status is OPEN's or BUILD's refusal of a folder that cannot be
// written to (KeyedFile::kFolderNotWritable), says so, naming the folder,
// and returns true; false otherwise.
bool ReportFolderNotWritable(const ToolContext& ctx, const storage::Status& status);

// BUILD of the key file; false after reporting why it could not run or
// failed. A data file the system lets us read but not change is reported
// as ReportOpenFailure does, naming the cause; other failures are thrown on.
bool BuildKeyFile(const ToolContext& ctx, storage::KeyedFile& file);

// What a data file whose header is marked refused (attribute bit 0x10)
// is: a file this program does not use, whatever its key file holds.
inline constexpr const char* kRefusedHint =
    "its header is marked refused (attribute bit 0x10): this program does not use the file";

// What the user can do about a key file that OPEN refused.
inline constexpr const char* kRebuildHint = "run `bbsfile rebuild` or `bbsfile check --repair`";

// A note on the error stream when a walk in key order passed over more
// than a few stale entries of the key file (KeyedFile::kFewStaleEntries):
// a few are what a power loss leaves, more say that the key file does not
// fit the data file and the walk left records out.
void NoteStaleEntries(const ToolContext& ctx, uint64_t count);

// The exit code of a storage result, read from its kind: kExitOk (0) for
// none, kExitFailed (3) for every kind of failure of the files (damage, a
// slot, a key node, the system, an operation the file's state refuses).
// kExitUsage (2) belongs to the command line alone and kExitProblems (1)
// to `check`'s findings; neither comes from a storage result.
int ExitCodeFor(storage::ErrorKind kind);
// The exit code of a storage result: kExitOk when it is ok, else that of
// its kind, and never 0 for a failure.
int ExitCodeFor(const storage::Status& status);

// Runs a command, turning a fatal error of the file layer into its report
// and the exit code of its kind. An interruption that undid the work
// (while a platform::InterruptionCatcher lives) is told as "interrupted: "
// + undone, with the exit status of its signal (130, 143, 129).
template <typename Fn>
int Guarded(const ToolContext& ctx, Fn fn, std::string_view undone = "nothing was changed") {
  try {
    return fn();
  } catch (const storage::FatalError& e) {
    if (e.kind() == storage::ErrorKind::kInterrupted) {
      Say(ctx, "interrupted: " + std::string(undone));
      return e.code();
    }
    ReportFatal(ctx, e);
    const int exit = ExitCodeFor(e.kind());
    return exit != kExitOk ? exit : kExitFailed;  // a fatal error never ends in 0
  } catch (const std::bad_alloc&) {
    // The prefix names the program already: the code's own words alone.
    Say(ctx, CodeText(storage::kInsufficientMemory));
    return kExitFailed;
  }
}

}  // namespace kostep::tools
