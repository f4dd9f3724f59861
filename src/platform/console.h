// Small questions about the standard streams.
#pragma once

namespace kostep::platform {

// True when the standard error stream is a terminal (progress bars).
bool StderrIsTerminal();
// True when the standard output stream is a terminal.
bool StdoutIsTerminal();
// True when the standard output stream is a pipe or a FIFO (another
// program reads it, and may stop reading at any time).
bool StdoutIsPipe();

}  // namespace kostep::platform
