// Helpers for the terminal tests.
#pragma once

#include <string>

namespace kostep::terminal::testing {

// Terminal output made readable in a failure message: ESC as "\e", other
// control bytes as "\xNN", everything else as it is.
std::string Printable(const std::string& bytes);

}  // namespace kostep::terminal::testing
