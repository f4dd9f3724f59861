// End-to-end test harness: a program in a pseudo-terminal, its output fed
// into a libvterm screen that tests read as CP437 cells and VGA attributes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace kostep::e2e {

// A libvterm screen fed bytes directly (renderer tests) or from a program.
class VtermScreen {
 public:
  explicit VtermScreen(int rows = 25, int cols = 80);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void Feed(std::string_view bytes);
  void Resize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The cell at (row, col), counted from 1: its character as a CP437 code
  // (0x00 when the glyph has no CP437 form) and its VGA attribute byte.
  uint8_t Char(int row, int col) const;
  uint8_t Attr(int row, int col) const;
  char32_t Glyph(int row, int col) const;
  // A row as CP437 bytes, and the screen as rows lines of UTF-8.
  std::string RowText(int row) const;
  std::string Dump() const;
  // Cursor, counted from 1.
  int cursor_row() const;
  int cursor_col() const;
  bool cursor_visible() const { return cursor_visible_; }
  // Bytes the emulated terminal sends back (answers to queries).
  std::string TakeReplies();
  // How many times the bell (BEL) has rung.
  int bells() const { return bells_; }

 private:
  friend struct VtermCallbacks;
  VTerm* vt_;
  VTermScreen* screen_;
  int rows_, cols_;
  bool cursor_visible_ = true;
  std::string replies_;
  int bells_ = 0;
};

struct ProgramOptions {
  std::vector<std::string> argv = {};
  std::vector<std::pair<std::string, std::string>> env = {};  // added or replaced
  std::string cwd = {};                                       // empty: the test's own
  int rows = 25;
  int cols = 80;
  // Run the program as a job of a small job-control shell on the pty: in a
  // process group of its own in the foreground, so that a stop signal stops
  // it. The shell prints kStoppedText when the job stops and continues it
  // on PtyProgram::Continue().
  bool job_control = false;
  // False: the pty has no suspend character (stty susp undef).
  bool suspend_char = true;
};

inline constexpr std::string_view kStoppedText = "[job stopped]";

using Ms = std::chrono::milliseconds;

// A program in a pty. Every wait has a timeout; the destructor kills the
// child if it still runs.
class PtyProgram {
 public:
  // Throws std::runtime_error when the pty or the fork fails. The child gets
  // TERM=xterm-256color and no COLORTERM, NO_COLOR or ESCDELAY unless
  // options.env sets them.
  explicit PtyProgram(const ProgramOptions& options);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  void SendKeys(std::string_view bytes);
  // Pumps output until the predicate holds; false after the timeout.
  bool WaitFor(const std::function<bool(const VtermScreen&)>& done, Ms timeout = Ms(5000));
  // Waits until row shows text (UTF-8) starting at col (0: anywhere).
  bool WaitForText(int row, std::string_view text, int col = 0, Ms timeout = Ms(5000));
  // Pumps output until none comes for quiet.
  void Settle(Ms quiet = Ms(100), Ms timeout = Ms(5000));

  const VtermScreen& screen() const { return screen_; }
  uint8_t Char(int row, int col) const { return screen_.Char(row, col); }
  uint8_t Attr(int row, int col) const { return screen_.Attr(row, col); }
  std::string Dump() const { return screen_.Dump(); }

  // Bytes the program wrote since the last Mark().
  void Mark() { mark_ = total_; }
  uint64_t BytesSinceMark() const { return total_ - mark_; }
  uint64_t total_bytes() const { return total_; }

  // The exit code (128 + signal for a signal), or none after the timeout.
  std::optional<int> WaitExit(Ms timeout = Ms(5000));
  void Resize(int rows, int cols);
  pid_t pid() const { return pid_; }
  // With job_control: gives the stopped job the terminal again and
  // continues it, as the shell's fg would.
  void Continue();
  // The pty's settings as the program left them (echo, canonical mode).
  bool TerminalIsCooked() const;

 private:
  // Reads what is there within timeout; false when the pty is closed.
  bool Pump(Ms timeout);

  VtermScreen screen_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  uint64_t total_ = 0, mark_ = 0;
};

// The UTF-8 of a row of the screen, from col to the end.
std::string RowUtf8(const VtermScreen& s, int row, int col = 1);

}  // namespace kostep::e2e
