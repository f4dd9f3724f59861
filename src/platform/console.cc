// Small questions about the standard streams.
#include "platform/console.h"

#include <unistd.h>

namespace kostep::platform {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace kostep::platform
