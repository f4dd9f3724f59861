// A key source for every key wait: a Ctrl-Break from the keyboard opens the
// stop box with "Ctrl-Break"; Enter there goes back to waiting, Esc (or a
// second Ctrl-Break) ends the program with ProgramExit{0}.
#pragma once

#include <optional>
#include <string_view>

#include "screen/key_source.h"
#include "screen/stop_box.h"

namespace kostep::screen {

inline constexpr std::string_view kBreakMessage = "Ctrl-Break";

class BreakKeys : public KeySource {
 public:
  // box must read its keys from inner (the raw source), not from this.
  BreakKeys(KeySource& inner, StopBox& box) : inner_(inner), box_(box) {}

  // The next key other than Ctrl-Break; each Ctrl-Break on the way is
  // answered with the stop box.
  Key ReadKey() override;
  // Passes through: a waiting Ctrl-Break shows as key::kCtrlBreak, which is
  // no character key; it is handled by the next ReadKey.
  std::optional<Key> PeekKey() override { return inner_.PeekKey(); }
  // Handles a pending Ctrl-Break as CheckBreak does; true when one was
  // seen (and the user chose to continue).
  bool PollBreak() override { return CheckBreak(); }
  void Beep(int hz, int ms) override { inner_.Beep(hz, ms); }
  void Present() override { inner_.Present(); }

  // For the points that look for a pending break without waiting (record
  // reads): shows the stop box when one is pending.
  bool CheckBreak();

 private:
  KeySource& inner_;
  StopBox& box_;
};

}  // namespace kostep::screen
