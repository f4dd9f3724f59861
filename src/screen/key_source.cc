// ScriptedKeys: the key source of tests, which never blocks.
#include "screen/key_source.h"

#include <stdexcept>

namespace kostep::screen {

Key ScriptedKeys::ReadKey() {
  ++reads_;
  if (keys_.empty()) throw std::runtime_error("ScriptedKeys: read past the end of the script");
  Key k = keys_.front();
  keys_.pop_front();
  return k;
}

std::optional<Key> ScriptedKeys::PeekKey() {
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

bool ScriptedKeys::PollBreak() {
  if (keys_.empty() || keys_.front() != key::kCtrlBreak) return false;
  keys_.pop_front();
  return true;
}

void ScriptedKeys::Beep(int /*hz*/, int /*ms*/) { ++beeps_; }

}  // namespace kostep::screen
