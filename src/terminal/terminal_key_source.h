// The program's keys and beeps from a real terminal: draws the grid before
// every wait, decodes keys, repaints after a resize.
#pragma once

#include <cstdint>
#include <optional>

#include "screen/grid.h"
#include "screen/key_source.h"
#include "terminal/key_decoder.h"
#include "terminal/renderer.h"
#include "terminal/terminal.h"

namespace kostep::terminal {

class TerminalKeySource : public screen::KeySource {
 public:
  // Both must outlive the key source. The colour tier and the Esc delay come
  // from the terminal's options.
  TerminalKeySource(Terminal& terminal, screen::Grid& grid);

  screen::Key ReadKey() override;
  std::optional<screen::Key> PeekKey() override;
  bool PollBreak() override;
  void Beep(int hz, int ms) override;
  void Present() override;

  // Repaint everything at the next frame (after foreign output).
  void Invalidate() { renderer_.Invalidate(); }
  uint64_t bytes_written() const { return terminal_.bytes_written(); }
  Renderer& renderer() { return renderer_; }

 private:
  static int64_t NowMs();
  // Reads what the terminal has sent, waiting at most timeout_ms (-1: until
  // something comes); handles a resize that arrives meanwhile.
  void Pump(int timeout_ms);
  void CheckRepaint();
  // The keys that still end the program while the terminal is too small:
  // Esc, Ctrl-Esc or Ctrl-Q, Ctrl-Break or Ctrl-C.
  static bool IsLeaveKey(screen::Key k);
  // Empties the queue; throws ProgramExit{0} at a key that leaves.
  void DropKeysWhileTooSmall();
  // The first key of the queue, beeping for and skipping characters that
  // have no CP437 form.
  std::optional<screen::Key> Front();
  [[noreturn]] void HangUp();

  // The suspend key: the program is stopped, and repainted in full when
  // it continues. False where it cannot be stopped (no shell controls the
  // job); the key is then no longer taken for the suspend key.
  bool Suspend();

  Terminal& terminal_;
  screen::Grid& grid_;
  screen::Key suspend_key_ = screen::key::kNone;
  Renderer renderer_;
  KeyDecoder decoder_;
};

}  // namespace kostep::terminal
