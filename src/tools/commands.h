// The bbsfile commands over BBS.DAT and BBS.K01: each reports its own
// errors on the error stream and returns the tool's exit code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/declaration.h"
#include "tools/exit_codes.h"
#include "tools/output_format.h"

namespace kostep::tools {

// A change's wait for the list while another program holds it, unless
// KOSTEP_LOCK_WAIT says otherwise.
inline constexpr int64_t kDefaultLockWaitMs = 5000;

struct ToolContext {
  std::string directory;  // where BBS.DAT lives; "" for the current one
  std::string owner;      // the owner string; never printed
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  platform::FileSystem* fs = &platform::RealFileSystem();
  // Where the list really lives when fs holds a copy of it (the reading
  // commands); null when fs is that file system. Messages about a file
  // that cannot be opened look there.
  platform::FileSystem* origin_fs = nullptr;
  const platform::Clock* clock = &platform::SystemClock();
  // How long a change waits for another program to let the list go before
  // it fails with 5 (KOSTEP_LOCK_WAIT, in seconds).
  int64_t lock_wait_ms = kDefaultLockWaitMs;
  bool progress = false;  // draw a progress bar on err
  // out is a pipe another program reads (and may stop reading, as head
  // does) while err is the terminal: a list's count there would follow
  // whatever that program showed, so none is written. (With err a file,
  // the count is for the script that reads it.)
  bool out_is_pipe = false;
  // Set by a command once the change it makes is on disk (see
  // MarkStored): an output that cannot be written after that does not make
  // the change a failure. Null where nobody asks.
  bool* stored = nullptr;
  Format format = Format::kTable;  // what list, show, find, info and check write
};

// UTF-8 values given on the command line, by field number of the BBS
// declaration (PHONE 0, STATE 1, CITY 2, SYSOP 3, FIELD5 4, FIELD6 5, NAME 6).
using FieldValues = std::array<std::optional<std::string>, storage::kBbsFields.size()>;

// The command-line option of each field, by field number.
inline constexpr std::array<const char*, storage::kBbsFields.size()> kFieldOptionNames = {
    "--phone", "--state", "--city", "--sysop", "--field5", "--field6", "--name"};

enum class Order { kKey, kRecord };

int CreateCommand(const ToolContext& ctx);
int AddCommand(const ToolContext& ctx, const FieldValues& values);
int ChangeCommand(const ToolContext& ctx, uint32_t recno, const FieldValues& values);
int DeleteCommand(const ToolContext& ctx, uint32_t recno);
int ListCommand(const ToolContext& ctx, Order order);
struct ImportOptions;  // import_filter.h
int ImportCommand(const ToolContext& ctx, const std::string& csv_path,
                  const ImportOptions& options);
// Every record in the format given (csv, tsv or json; ctx.format), with
// excel as CSV that a spreadsheet opens as it is: a UTF-8 byte order mark
// and CRLF line ends.
int ExportCommand(const ToolContext& ctx, Order order, bool excel = false);
// With repair, a copy of each file rewritten is kept beside it as
// FILE.bak; an earlier copy is replaced only with overwrite_backup.
int CheckCommand(const ToolContext& ctx, bool repair, bool overwrite_backup = false);
int RebuildCommand(const ToolContext& ctx);
int InfoCommand(const ToolContext& ctx);

// The change of the command is on disk: *ctx.stored is set, and a closed
// pipe on the output no longer ends the process, so that the run can say
// the change was stored (RunBbsfile).
void MarkStored(const ToolContext& ctx);

// Checks the command-line values against their fields before any file is
// touched; reports the first bad one naming its option. Returns true when
// all convert.
bool ValidateFieldValues(const ToolContext& ctx, const FieldValues& values);

// "2026-03-05 14:22:07.31" for a standard date and time; "never" for 0.
std::string FormatStamp(uint32_t date, uint32_t time);

}  // namespace kostep::tools
