// Small questions about the standard streams.
#pragma once

namespace kostep::platform {

// True when the standard error stream is a terminal (progress bars).
bool StderrIsTerminal();
// True when the standard output stream is a terminal.
bool StdoutIsTerminal();

}  // namespace kostep::platform
