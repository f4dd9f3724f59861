// How bbsfile reports failures: "bbsfile: FILE: MESSAGE (CODE)" on the
// error stream, with the hints a user can act on. Shared by the commands.
#pragma once

#include <string>
#include <string_view>

#include "storage/errors.h"
#include "tools/commands.h"

namespace kostep::tools {

// A path as shown to the user: without a leading "./".
std::string Shown(std::string_view path);

// "bbsfile: BBS.DAT: RECORD NOT FOUND (35)", then "; hint" when given.
void ReportCode(const ToolContext& ctx, const std::string& file, int code,
                const std::string& hint = "");
// A fatal error of the file layer: file, message and code, then its
// context, detail and the system's error text when it has them.
void ReportFatal(const ToolContext& ctx, const storage::FatalError& e);

// What the user can do about an open failure; "" when nothing.
std::string OpenHint(int code);

// Runs a command, turning a fatal error of the file layer into its report
// and exit code 1.
template <typename Fn>
int Guarded(const ToolContext& ctx, Fn fn) {
  try {
    return fn();
  } catch (const storage::FatalError& e) {
    ReportFatal(ctx, e);
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    ReportCode(ctx, "bbsfile", storage::kInsufficientMemory);
    return kExitFailed;
  }
}

}  // namespace kostep::tools
