// The pty harness: forkpty, a pump into libvterm, and cell readers that map
// libvterm's glyphs and colours back to CP437 codes and VGA attributes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/cp437.h"
#include "terminal/renderer.h"
#include "vterm_harness.h"

// Runs a program on a pseudo-terminal and mirrors what it prints in a libvterm screen that tests
// query by cell, cursor and bell count. Output is read in one place, Pump, which feeds the screen,
// adds to total_ and sends the emulator's replies back as input. The waiting methods move the
// screen on by calling Pump, so between calls it stands still even while the program keeps
// writing. With job control the direct child is a tiny shell and the program is its child, so pid_
// names the shell. Once exit_code_ is set the child has been reaped, and neither WaitExit nor the
// destructor waits for it again.
extern char** environ;

namespace kostep::e2e {
namespace {

// ANSI colour order to VGA order (the mapping is its own inverse).
constexpr int kAnsiToVga[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The VGA colour number nearest to an RGB colour.
int NearestVga(int r, int g, int b) {
  using terminal::kVgaPalette;
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < 16; ++i) {
    int dr = r - kVgaPalette[i].r, dg = g - kVgaPalette[i].g, db = b - kVgaPalette[i].b;
    int d = dr * dr + dg * dg + db * db;
    // Strictly less, so the lower-numbered colour wins a tie. The largest possible distance, 3 *
    // 255 * 255 = 195075, is well below the starting 1 << 30.
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

}  // namespace

// libvterm's callbacks, with access to the screen's private state.
struct VtermCallbacks {
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE)
      static_cast<VtermScreen*>(user)->cursor_visible_ = val->boolean;
    return 1;
  }
  static int Bell(void* user) {
    ++static_cast<VtermScreen*>(user)->bells_;
    return 1;
  }
  static void Output(const char* s, size_t len, void* user) {
    static_cast<VtermScreen*>(user)->replies_.append(s, len);
  }
};

VtermScreen::VtermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // One table serves every screen: libvterm keeps the pointer, so the table must outlive them all,
  // and the object concerned arrives as the user argument. Zeroed entries are callbacks libvterm
  // skips.
  static VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c;
    std::memset(&c, 0, sizeof c);
    c.settermprop = VtermCallbacks::SetTermProp;
    c.bell = VtermCallbacks::Bell;
    return c;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_output_set_callback(vt_, VtermCallbacks::Output, this);
  vterm_screen_reset(screen_, 1);
}

// Frees the screen and state layers too, so screen_ needs no release of its own.
VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::Feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

void VtermScreen::Resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

char32_t VtermScreen::Glyph(int row, int col) const {
  VTermScreenCell cell;
  VTermPos pos = {row - 1, col - 1};
  if (!vterm_screen_get_cell(screen_, pos, &cell)) return 0;
  // A cell never written to holds 0 and reads as a blank. Only the first code point counts;
  // combining marks are ignored.
  return cell.chars[0] == 0 ? U' ' : cell.chars[0];
}

uint8_t VtermScreen::Char(int row, int col) const {
  auto c = platform::UnicodeToCp437(Glyph(row, col));
  return c ? *c : 0;
}

uint8_t VtermScreen::Attr(int row, int col) const {
  VTermScreenCell cell;
  VTermPos pos = {row - 1, col - 1};
  if (!vterm_screen_get_cell(screen_, pos, &cell)) return 0;
  VTermState* state = vterm_obtain_state(vt_);
  auto to_vga = [&](const VTermColor& c, int fallback) {
    // A default colour has no number of its own, so the caller's fallback stands in: 7 for the
    // foreground, 0 for the background.
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return fallback;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
      int i = c.indexed.idx;
      // The low three bits are reordered and the bright bit is kept: index 1 becomes 4, index 9
      // becomes 4 + 8 = 12. Indexes from 16 up are matched by RGB distance instead.
      if (i < 16) return kAnsiToVga[i & 7] + (i & 8);
      VTermColor rgb = c;
      vterm_state_convert_color_to_rgb(state, &rgb);
      return NearestVga(rgb.rgb.red, rgb.rgb.green, rgb.rgb.blue);
    }
    // An RGB colour: exactly one of libvterm's 16 palette entries (the 16
    // colours resolved) or of the VGA palette (24-bit SGR).
    for (int i = 0; i < 16; ++i) {
      VTermColor p;
      vterm_state_get_palette_color(state, i, &p);
      vterm_state_convert_color_to_rgb(state, &p);
      if (p.rgb.red == c.rgb.red && p.rgb.green == c.rgb.green && p.rgb.blue == c.rgb.blue) {
        return kAnsiToVga[i & 7] + (i & 8);
      }
    }
    return NearestVga(c.rgb.red, c.rgb.green, c.rgb.blue);
  };
  int fg = to_vga(cell.fg, 7);
  int bg = to_vga(cell.bg, 0);
  if (cell.attrs.reverse) std::swap(fg, bg);
  // Bit 7 means blink, so a bright background loses its intensity bit. Terminal foreground 4 on
  // background 3 maps to 1 on 6, giving 6 << 4 | 1 = 0x61. Plain reversed text on default colours
  // gives 0x70.
  return static_cast<uint8_t>(((bg & 7) << 4) | fg | (cell.attrs.blink ? 0x80 : 0));
}

std::string VtermScreen::RowText(int row) const {
  std::string s;
  for (int c = 1; c <= cols_; ++c) s.push_back(static_cast<char>(Char(row, c)));
  return s;
}

std::string RowUtf8(const VtermScreen& s, int row, int col) {
  std::string out;
  for (int c = col; c <= s.cols(); ++c) platform::AppendUtf8(out, s.Glyph(row, c));
  return out;
}

std::string VtermScreen::Dump() const {
  std::string out;
  for (int r = 1; r <= rows_; ++r) {
    out += RowUtf8(*this, r);
    out += '\n';
  }
  return out;
}

int VtermScreen::cursor_row() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int VtermScreen::cursor_col() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

std::string VtermScreen::TakeReplies() {
  std::string r;
  r.swap(replies_);
  return r;
}

namespace {

void WriteText(std::string_view text) {
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

// In the forked child, the session leader on the pty: a job-control shell
// of one job. Only calls that are safe after fork.
[[noreturn]] void RunAsJob(char** argv, char** envp) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked before anything else so that a SIGUSR1 sent before the shell reaches sigwait stays
  // pending instead of killing it.
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  int go[2];
  if (pipe(go) != 0) _exit(126);
  const pid_t job = fork();
  if (job < 0) _exit(126);
  if (job == 0) {
    // The signal mask survives execve, so the program would otherwise start with SIGUSR1 blocked.
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    setpgid(0, 0);
    // The read below ends at end of file, which comes only when every write end is closed,
    // including the job's own copy.
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(go[0]);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  // Parent and child both set the group, so it exists before tcsetpgrp whichever runs first.
  // SIGTTOU is ignored only after the fork, so the job does not inherit that; the shell needs it
  // to call tcsetpgrp from the background.
  setpgid(job, job);
  (void)signal(SIGTTOU, SIG_IGN);
  tcsetpgrp(STDIN_FILENO, job);
  close(go[0]);
  close(go[1]);  // the job may start: it is in the foreground
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      _exit(126);
    }
    // The shell ends with the job's own code, or 128 + signal, so WaitExit reports the same value
    // with or without job control.
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      WriteText("\r\n");
      WriteText(kStoppedText);
      WriteText("\r\n");
      int sig = 0;
      sigwait(&usr1, &sig);
      // The terminal is handed over before SIGCONT; a job resumed in the background would be
      // stopped again when it changed the terminal settings. The negative pid reaches the whole
      // process group.
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
    }
  }
}

}  // namespace

// Requires job_control: the signal is meant for the shell's sigwait, and without the shell pid_ is
// the program itself.
void PtyProgram::Continue() { kill(pid_, SIGUSR1); }

bool PtyProgram::TerminalIsCooked() const {
  struct termios t {};
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

PtyProgram::PtyProgram(const ProgramOptions& options) : screen_(options.rows, options.cols) {
  if (options.argv.empty()) throw std::invalid_argument("no program given");
  // Everything the child needs is prepared before fork().
  std::vector<std::string> env_strings;
  auto overridden = [&](std::string_view name) {
    for (const auto& [k, v] : options.env) {
      if (k == name) return true;
    }
    // These four are dropped from the inherited environment even when the options do not set them,
    // so results do not depend on the terminal the tests run in.
    return name == "TERM" || name == "COLORTERM" || name == "NO_COLOR" || name == "ESCDELAY";
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry.substr(0, entry.find('=')))) env_strings.emplace_back(entry);
  }
  bool has_term = false;
  for (const auto& [k, v] : options.env) {
    env_strings.push_back(std::string(k).append("=").append(v));
    // An empty TERM still counts as given, so the default is not added.
    has_term = has_term || k == "TERM";
  }
  if (!has_term) env_strings.push_back("TERM=xterm-256color");
  std::vector<char*> envp, argv;
  // These pointers go into the strings themselves, so env_strings must not grow from here on.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(options.rows);
  ws.ws_col = static_cast<unsigned short>(options.cols);
  // The size is set at creation, so the program sees it from its first query.
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (!options.suspend_char) {
      struct termios t {};
      tcgetattr(STDIN_FILENO, &t);
      t.c_cc[VSUSP] = _POSIX_VDISABLE;
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (options.job_control) RunAsJob(argv.data(), envp.data());
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. 127 means the
    // exec failed, 126 that the setup before it did.
    _exit(127);
  }
  // Pump reads until nothing is left and SendKeys detects a full pty by EAGAIN; with a blocking
  // descriptor both could hang.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyProgram::~PtyProgram() {
  // A reaped child must not be signalled, since its pid may already belong to another process.
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProgram::SendKeys(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      Pump(Ms(10));  // the child is busy: let its output through
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool PtyProgram::Pump(Ms timeout) {
  struct pollfd p = {master_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) return errno == EINTR;
  // A timeout is not an end: true means only that the pty is still open, so callers compare total_
  // to learn whether anything came.
  if (r == 0) return true;
  bool open = true;
  char buf[16384];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      total_ += static_cast<uint64_t>(n);
      screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Linux reports EIO on the master once the other side is closed. EAGAIN merely ends this round
    // and leaves open true.
    if (n == 0 || errno == EIO) open = false;  // the child closed its end
    break;
  }
  std::string replies = screen_.TakeReplies();
  if (!replies.empty() && open) SendKeys(replies);
  return open;
}

bool PtyProgram::WaitFor(const std::function<bool(const VtermScreen&)>& done, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(screen_)) return true;
    auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The last output may have arrived in the same Pump that found the pty closed, so the
    // predicate gets one more look.
    if (!Pump(std::min(left, Ms(20)))) return done(screen_);  // the program is gone
  }
}

bool PtyProgram::WaitForText(int row, std::string_view text, int col, Ms timeout) {
  return WaitFor(
      [&](const VtermScreen& s) {
        std::string line = RowUtf8(s, row, col > 0 ? col : 1);
        return col > 0 ? line.rfind(text, 0) == 0 : line.find(text) != std::string::npos;
      },
      timeout);
}

void PtyProgram::Settle(Ms quiet, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    uint64_t before = total_;
    if (!Pump(quiet)) return;
    // A full quiet period without a byte ends the wait. The timeout is checked between pumps, so
    // it can be overrun by about one quiet period.
    if (total_ == before) return;
  }
}

std::optional<int> PtyProgram::WaitExit(Ms timeout) {
  if (exit_code_) return exit_code_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Collects what the program wrote just before it ended, so that Dump shows its final
      // message.
      Pump(Ms(0));
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Pumping while waiting keeps the child from blocking on a full pty. Once the pty is closed
    // Pump returns at once, and the sleep prevents a busy loop.
    if (!Pump(Ms(10))) usleep(2000);
  }
}

void PtyProgram::Resize(int rows, int cols) {
  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends the child SIGWINCH
  // No output is read between the two steps, so a redraw prompted by the signal is fed to a screen
  // that already has the new size.
  screen_.Resize(rows, cols);
}

}  // namespace kostep::e2e
