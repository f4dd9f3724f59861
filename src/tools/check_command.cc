// bbsfile check: the integrity checker over the data file and the key file.
#include "tools/commands.h"
#include "tools/report.h"

namespace kostep::tools {

int CheckCommand(const ToolContext& ctx, bool repair) {
  (void)repair;
  *ctx.err << "bbsfile: check is not available in this build\n";
  return kExitFailed;
}

}  // namespace kostep::tools
