// How bbsfile reports failures on the error stream.
#include "tools/report.h"

#include <ostream>

#include "platform/file.h"

namespace kostep::tools {

std::string Shown(std::string_view path) {
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return std::string(path);
}

void ReportCode(const ToolContext& ctx, const std::string& file, int code,
                const std::string& hint) {
  *ctx.err << "bbsfile: " << Shown(file) << ": " << storage::ErrorMessage(code) << " (" << code
           << ")";
  if (!hint.empty()) *ctx.err << "; " << hint;
  *ctx.err << "\n";
}

void ReportFatal(const ToolContext& ctx, const storage::FatalError& e) {
  *ctx.err << "bbsfile: " << (e.file().empty() ? "" : Shown(e.file()) + ": ") << e.message() << " ("
           << e.code() << ")";
  if (!e.context().empty()) *ctx.err << "; " << e.context();
  if (!e.detail().empty()) *ctx.err << "; " << e.detail();
  if (e.os_error() != 0) *ctx.err << "; " << platform::OsErrorText(e.os_error());
  *ctx.err << "\n";
}

std::string OpenHint(int code) {
  switch (code) {
    case storage::kFileNotFound:
      return "make a new one with `bbsfile create`";
    case storage::kAccessDenied:
    case storage::kFileOpenedReadOnly:
      return "another program has the file open, or it cannot be written";
    case storage::kKeyFileMustBeRebuilt:
      return "run `bbsfile rebuild` or `bbsfile check --repair`";
    default:
      return "";
  }
}

}  // namespace kostep::tools
