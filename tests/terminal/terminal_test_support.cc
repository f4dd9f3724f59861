// Helpers for the terminal tests.
#include "terminal_test_support.h"

#include <cstdio>

namespace kostep::terminal::testing {

std::string Printable(const std::string& bytes) {
  std::string s;
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; signed, they would be
  // negative and printed as control codes.
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      s += "\\e";
    } else if (c < 0x20) {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace kostep::terminal::testing
