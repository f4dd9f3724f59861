// Ctrl-Break at key waits and record reads: the stop box with "Ctrl-Break".
#include "screen/break_keys.h"

namespace kostep::screen {

Key BreakKeys::ReadKey() {
  for (;;) {
    Key k = inner_.ReadKey();
    if (k != key::kCtrlBreak) return k;
    box_.StopUnquoted(kBreakMessage);
  }
}

bool BreakKeys::CheckBreak() {
  if (!inner_.PollBreak()) return false;
  box_.StopUnquoted(kBreakMessage);
  return true;
}

}  // namespace kostep::screen
