// Where the screens get their keys, and the beep. The terminal layer
// implements it for a real terminal; tests use ScriptedKeys.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "screen/key.h"

namespace kostep::screen {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // Waits for the next key. Before waiting the implementation shows the
  // grid as it stands (the terminal draws the frame).
  virtual Key ReadKey() = 0;
  // The key waiting to be read, without taking it; none when no key waits.
  virtual std::optional<Key> PeekKey() = 0;
  // Non-blocking look at the input for a break key, for the points where
  // the program examines a pending Ctrl-Break without waiting (record
  // reads). Returns true once for each Ctrl-Break seen.
  virtual bool PollBreak() { return false; }
  // A tone of hz for the given milliseconds (the terminal: BEL).
  virtual void Beep(int hz, int ms) = 0;
  // Show the grid now (before slow work such as a rebuild).
  virtual void Present() {}
};

// Keys from a script, for tests. Reading past the end of the script throws
// std::runtime_error so a test never hangs.
class ScriptedKeys : public KeySource {
 public:
  ScriptedKeys() = default;
  explicit ScriptedKeys(std::vector<Key> keys) : keys_(keys.begin(), keys.end()) {}
  void Push(Key k) { keys_.push_back(k); }
  Key ReadKey() override;
  std::optional<Key> PeekKey() override;
  bool PollBreak() override;
  void Beep(int hz, int ms) override;
  int beeps() const { return beeps_; }
  size_t remaining() const { return keys_.size(); }
  int reads() const { return reads_; }

 private:
  std::deque<Key> keys_;
  int beeps_ = 0;
  int reads_ = 0;
};

}  // namespace kostep::screen
