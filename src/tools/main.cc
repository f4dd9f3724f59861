// bbsfile: the command-line tool for the bulletin-board list files.
#include <iostream>

#include "platform/stream.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  // When the signal cannot be set, a closed pipe is a write error, which
  // the run ends quietly all the same.
  (void)kostep::platform::EndQuietlyOnClosedPipe();
  // Standard output through a buffer that keeps the system's error, so a
  // failed write is reported in the system's words.
  kostep::platform::FdOutputBuffer out_buffer(1);
  std::ostream out(&out_buffer);
  std::ios::sync_with_stdio(false);
  return kostep::tools::RunBbsfile(argc, argv, out, std::cerr);
}
