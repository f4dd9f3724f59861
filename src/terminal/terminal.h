// The real terminal: raw mode, the keyboard modes, their restoration on
// every way out (signals included), size, resize and the beep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kostep::terminal {

// A mode switched on at start and its off-switch, undone in reverse order.
struct TerminalMode {
  const char* name;
  const char* on;
  const char* off;
};
// The modes asked for, in the order they are switched on.
extern const TerminalMode kTerminalModes[];
extern const size_t kTerminalModeCount;

// What Restore() writes after the modes are undone: colours reset, cursor
// at row 25 column 1, its shape back to the terminal's default, shown.
inline constexpr std::string_view kFinishSequence = "\x1b[0m\x1b[25;1H\x1b[0 q\x1b[?25h";

struct TerminalOptions {
  // An open terminal to use instead of /dev/tty (tests pass a pty); the
  // Terminal does not close it.
  int fd = -1;
  // Install the handlers that restore the terminal on signals and track
  // resizes and job control. Only one Terminal at a time may do so.
  bool handle_signals = true;
  // The environment, read by the caller (null when unset).
  const char* term = nullptr;       // TERM
  const char* escdelay = nullptr;   // ESCDELAY, milliseconds
  const char* colorterm = nullptr;  // COLORTERM
  const char* no_color = nullptr;   // NO_COLOR
  // The same from the process environment.
  static TerminalOptions FromEnvironment();
};

struct TerminalSize {
  int rows = 25;
  int cols = 80;
};

// Why there is no terminal to run on, as one line for standard error: no
// controlling terminal (/dev/tty cannot be opened) or /dev/tty is not a
// terminal. Empty when /dev/tty is a terminal.
std::string ControllingTerminalProblem();

class Terminal {
 public:
  // Opens the terminal (options.fd or /dev/tty) and enters raw mode with the
  // keyboard modes. Throws std::runtime_error when there is no terminal.
  explicit Terminal(const TerminalOptions& options = TerminalOptions::FromEnvironment());
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Leaves the terminal as it was found (modes undone in reverse, the last
  // screen kept, cursor at row 25 column 1). Safe to call more than once.
  void Restore();
  // Restore(), then the text on standard error: the way the fatal report is
  // left readable after the screen is given back.
  void RestoreAndReport(std::string_view text);
  // Raw mode and the modes again after Restore() (job control uses it too).
  void Reenter();
  bool active() const;

  // The character that suspends the program (Ctrl-Z, from the terminal's
  // settings at start), or -1 where the terminal would not deliver it as
  // the suspend signal: no signal keys, no suspend character, the stop
  // signal ignored, or no signal handling.
  int suspend_char() const;
  // Job control: the terminal restored as at exit, the program stopped
  // until the shell continues it, then raw mode and the modes again; true
  // once continued. False where the program cannot be stopped: doing
  // nothing where suspend_char() is -1 or the program leads its own session
  // (started by `xterm -e`, setsid, a pty harness); with the repaint asked
  // for where the system discarded the stop (another orphaned group).
  bool Suspend();

  int fd() const { return fd_; }
  // Readable when the terminal was resized or the program continued after a
  // stop: the screen must be repainted. Drain with TakeRepaint().
  int repaint_fd() const;
  bool TakeRepaint();

  // Writes all of the bytes (one write() in the ordinary case).
  void Write(std::string_view bytes);
  uint64_t bytes_written() const { return bytes_written_; }
  TerminalSize Size() const;

  // BEL; on the Linux console the bell's pitch and length are set first.
  void Beep(int hz, int ms);

  const TerminalOptions& options() const { return options_; }
  int esc_delay_ms() const { return esc_delay_ms_; }

  // The bytes that switch the modes on, and those that undo them (tests).
  static std::string EnterSequence();
  static std::string RestoreSequence();

 private:
  void EnterRaw();

  TerminalOptions options_;
  int fd_ = -1;
  bool own_fd_ = false;
  int esc_delay_ms_;
  uint64_t bytes_written_ = 0;
  int bell_hz_ = -1, bell_ms_ = -1;
};

}  // namespace kostep::terminal
