// Small questions about the standard streams.
#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kostep::platform {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StdoutIsPipe() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace kostep::platform
