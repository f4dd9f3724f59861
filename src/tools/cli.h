// The bbsfile command line: parses the arguments, reads the owner setting
// and runs the chosen command. Returns the exit code (exit_codes.h).
#pragma once

#include <ostream>

namespace kostep::tools {

int RunBbsfile(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kostep::tools
