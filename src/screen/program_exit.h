// The one way the screens end the program: thrown, caught by main, which
// restores the terminal and exits with the code.
#pragma once

#include <string>

namespace kostep::screen {

struct ProgramExit {
  int code;
  // One line for standard error once the terminal is restored (what was
  // wrong and how to mend it); empty for none.
  std::string note = {};
};

// Quitting from a stop box (Esc, Ctrl-Esc, Ctrl-Q, or Ctrl-Break while the
// box is up) and a normal end give 0; the fatal error report gives 255.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitFatal = 255;

}  // namespace kostep::screen
