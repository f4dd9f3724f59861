// Raw mode and keyboard modes on /dev/tty, and their undoing on every exit
// path; the signal handlers use only async-signal-safe calls.
#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kostep::terminal {

// Switches the terminal to raw input and extra keyboard reporting, and puts it back on request, on
// destruction, at exit() or on a signal. The constructor fills g_shared with the saved and raw
// settings and both byte strings, then installs the handlers and enters raw mode, so a handler
// finds its data ready. The active flag in g_shared ties the normal path to the handlers: whoever
// restores first clears it, and later restores do nothing. Resize and continue signals become a
// byte in a pipe, which the key loop polls and drains with TakeRepaint().
const TerminalMode kTerminalModes[] = {
    {"application keypad", "\x1b=", "\x1b>"},
    {"Alt sends ESC", "\x1b[?1036h", "\x1b[?1036l"},
    {"bracketed paste", "\x1b[?2004h", "\x1b[?2004l"},
    {"modifyOtherKeys level 2", "\x1b[>4;2m", "\x1b[>4;0m"},
    {"kitty disambiguation", "\x1b[>1u", "\x1b[<u"},
};
const size_t kTerminalModeCount = sizeof(kTerminalModes) / sizeof(kTerminalModes[0]);

namespace {

constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kTickMs = 55;  // the PC clock tick that times the beep

// What the signal handlers need, prepared beforehand: they only write
// these bytes and call tcsetattr.
struct SignalShared {
  int fd = -1;
  struct termios saved {};
  struct termios raw {};
  char enter[128] = {};
  size_t enter_len = 0;
  char restore[160] = {};
  size_t restore_len = 0;
  int repaint_write = -1;
  volatile sig_atomic_t active = 0;     // raw mode and the modes are on
  volatile sig_atomic_t continues = 0;  // continue signals seen
};
SignalShared g_shared;
bool g_handlers_installed = false;
// Indexed by signal number and filled by InstallHandlers(). suspend_char() also reads it to see
// whether the stop signal was ignored at start.
struct sigaction g_old_actions[NSIG];
// The crash handlers run here because a stack overflow leaves no room for a handler on the normal
// stack.
char g_alt_stack[64 * 1024];

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe.
void RestoreFromSignal() {
  if (!g_shared.active) return;
  g_shared.active = 0;
  WriteAll(g_shared.fd, g_shared.restore, g_shared.restore_len);
  tcsetattr(g_shared.fd, TCSADRAIN, &g_shared.saved);
}

void PokeRepaint() {
  if (g_shared.repaint_write >= 0) {
    ssize_t ignored = write(g_shared.repaint_write, "r", 1);
    (void)ignored;
  }
}

// Ends the process by sig's default action. Inside a signal handler there
// is nothing to do about a failure of these calls, so their results are not
// looked at.
void ReraiseWithDefault(int sig) {
  (void)signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal being handled is blocked while its handler runs, so without this the raise would
  // stay pending until the handler returned.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(sig);
}

void OnFatalSignal(int sig) {
  RestoreFromSignal();
  ReraiseWithDefault(sig);
}

void OnWinch(int) {
  // A handler can interrupt code between a failed call and its look at errno, so the value is put
  // back.
  int saved_errno = errno;
  PokeRepaint();
  errno = saved_errno;
}

void OnCont(int) {
  int saved_errno = errno;
  g_shared.continues = g_shared.continues + 1;
  tcsetattr(g_shared.fd, TCSADRAIN, &g_shared.raw);
  if (!g_shared.active) WriteAll(g_shared.fd, g_shared.enter, g_shared.enter_len);
  g_shared.active = 1;
  PokeRepaint();
  errno = saved_errno;
}

void Install(int sig, void (*handler)(int), int flags);

void OnTstp(int sig) {
  int saved_errno = errno;
  RestoreFromSignal();
  ReraiseWithDefault(sig);  // stops here; SIGCONT re-enters raw mode
  // ReraiseWithDefault() left the default action in place, so the handler is set again for the
  // next stop. Install() leaves g_old_actions alone, which must keep the action from before the
  // program's own.
  Install(SIGTSTP, OnTstp, SA_RESTART);
  errno = saved_errno;
}

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

void InstallHandlers() {
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  auto save_and_install = [](int sig, void (*handler)(int), int flags) {
    sigaction(sig, nullptr, &g_old_actions[sig]);
    Install(sig, handler, flags);
  };
  for (int sig : kTerminatingSignals) save_and_install(sig, OnFatalSignal, 0);
  for (int sig : kCrashSignals) save_and_install(sig, OnFatalSignal, SA_ONSTACK);
  save_and_install(SIGWINCH, OnWinch, SA_RESTART);
  save_and_install(SIGTSTP, OnTstp, SA_RESTART);
  save_and_install(SIGCONT, OnCont, SA_RESTART);
  g_handlers_installed = true;
}

void UninstallHandlers() {
  if (!g_handlers_installed) return;
  for (int sig : kTerminatingSignals) sigaction(sig, &g_old_actions[sig], nullptr);
  for (int sig : kCrashSignals) sigaction(sig, &g_old_actions[sig], nullptr);
  for (int sig : {SIGWINCH, SIGTSTP, SIGCONT}) sigaction(sig, &g_old_actions[sig], nullptr);
  g_handlers_installed = false;
}

// Signals that could run a handler in the middle of a normal restore.
class BlockSignals {
 public:
  BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminatingSignals) sigaddset(&set, sig);
    for (int sig : {SIGWINCH, SIGTSTP, SIGCONT}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Takes a whole decimal number from 0 to 10000; anything else gives 50. So "25" gives 25, while
// "25ms", "-1" and "20000" give 50.
int ParseEscDelay(const char* s) {
  if (s == nullptr || *s == '\0') return 50;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < 0 || v > 10000) return 50;
  return static_cast<int>(v);
}

int g_repaint_read = -1;

}  // namespace

TerminalOptions TerminalOptions::FromEnvironment() {
  TerminalOptions o;
  o.term = std::getenv("TERM");
  o.escdelay = std::getenv("ESCDELAY");
  o.colorterm = std::getenv("COLORTERM");
  o.no_color = std::getenv("NO_COLOR");
  return o;
}

std::string Terminal::EnterSequence() {
  std::string s;
  for (size_t i = 0; i < kTerminalModeCount; ++i) s += kTerminalModes[i].on;
  return s;
}

std::string Terminal::RestoreSequence() {
  std::string s;
  // Testing before decrementing lets the unsigned index run from 4 down to 0 and stop without
  // wrapping.
  for (size_t i = kTerminalModeCount; i-- > 0;) s += kTerminalModes[i].off;
  s += kFinishSequence;
  return s;
}

std::string ControllingTerminalProblem() {
  const std::string run_in = "; run kostep in a terminal";
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::string("no terminal to run on: cannot open /dev/tty (") + std::strerror(errno) +
           ")" + run_in;
  }
  struct termios settings {};
  const bool usable = isatty(fd) && tcgetattr(fd, &settings) == 0;
  close(fd);
  return usable ? std::string() : "no terminal to run on: /dev/tty is not a terminal" + run_in;
}

Terminal::Terminal(const TerminalOptions& options)
    : options_(options), esc_delay_ms_(ParseEscDelay(options.escdelay)) {
  // The handlers can reach just one terminal through g_shared, so a second Terminal is refused
  // until the first is destroyed, even with handle_signals off.
  if (g_shared.fd >= 0) throw std::runtime_error("a terminal is already open");
  if (options.fd >= 0) {
    fd_ = options.fd;
  } else {
    fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error(std::string("cannot open /dev/tty: ") + std::strerror(errno));
    own_fd_ = true;
  }
  if (!isatty(fd_) || tcgetattr(fd_, &g_shared.saved) != 0) {
    // The destructor does not run when a constructor throws, so a descriptor opened here is closed
    // by hand. g_shared.fd is still -1, so a later attempt is not refused.
    if (own_fd_) close(fd_);
    throw std::runtime_error("not a terminal");
  }
  int p[2];
  // Non-blocking at both ends: a handler never waits on a full pipe, whose waiting bytes already
  // ask for a repaint, and TakeRepaint() stops when it is empty.
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (own_fd_) close(fd_);
    throw std::runtime_error("cannot create a pipe");
  }
  g_repaint_read = p[0];
  g_shared.repaint_write = p[1];
  g_shared.fd = fd_;

  struct termios raw = g_shared.saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~OPOST;
  // With ISIG off, Ctrl-C and Ctrl-Z arrive as input instead of raising signals, which is why
  // Suspend() has to send the stop signal itself.
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_shared.raw = raw;

  std::string enter = EnterSequence();
  std::string restore = RestoreSequence();
  // This checks the array sizes, not the strings. The strings now take 30 and 51 bytes; a longer
  // mode table must still fit both arrays.
  static_assert(sizeof(g_shared.enter) > 64 && sizeof(g_shared.restore) > 80);
  std::memcpy(g_shared.enter, enter.data(), enter.size());
  g_shared.enter_len = enter.size();
  std::memcpy(g_shared.restore, restore.data(), restore.size());
  g_shared.restore_len = restore.size();

  if (options_.handle_signals) InstallHandlers();
  // A program that ends with exit() leaves the terminal as it found it too.
  static bool exit_hook = [] { return std::atexit([] { RestoreFromSignal(); }) == 0; }();
  (void)exit_hook;
  EnterRaw();
}

Terminal::~Terminal() {
  // The handlers stay until the terminal is restored, and the pipe closes after they are gone,
  // because they write to it.
  Restore();
  UninstallHandlers();
  close(g_repaint_read);
  close(g_shared.repaint_write);
  g_repaint_read = g_shared.repaint_write = -1;
  g_shared.fd = -1;
  if (own_fd_) close(fd_);
}

void Terminal::EnterRaw() {
  BlockSignals block;
  if (g_shared.active) return;
  tcsetattr(fd_, TCSADRAIN, &g_shared.raw);
  Write(std::string_view(g_shared.enter, g_shared.enter_len));
  g_shared.active = 1;
}

void Terminal::Reenter() { EnterRaw(); }

bool Terminal::active() const { return g_shared.active != 0; }

int Terminal::suspend_char() const {
  if (!options_.handle_signals || !g_handlers_installed) return -1;
  if (g_old_actions[SIGTSTP].sa_handler == SIG_IGN) return -1;
  if ((g_shared.saved.c_lflag & ISIG) == 0) return -1;
  const cc_t c = g_shared.saved.c_cc[VSUSP];
  // Only control bytes 1 to 31 pass: Ctrl-Z is 26, which the key source turns into Ctrl with 0x40
  // + 26, the letter Z.
  if (c == _POSIX_VDISABLE || c == 0 || c >= 0x20) return -1;
  return c;
}

bool Terminal::Suspend() {
  if (suspend_char() < 0) return false;
  // A session leader's group is orphaned: no shell of its session could
  // continue it, so the system discards the stop signal.
  if (getsid(0) == getpid()) return false;
  const sig_atomic_t continues = g_shared.continues;
  Restore();
  // As the terminal would: the stop signal to the whole job. Its handler
  // stops the program; the continue signal puts raw mode back and is
  // counted, before the signal's delivery here is over.
  kill(0, SIGTSTP);
  Reenter();
  if (g_shared.continues != continues) return true;
  // The stop was discarded (another orphaned group: the job of a `sh -c`
  // that leads its session): the program went on at once, with the
  // terminal given back and taken again meanwhile.
  PokeRepaint();
  return false;
}

void Terminal::Restore() {
  BlockSignals block;
  if (!g_shared.active) return;
  g_shared.active = 0;
  Write(std::string_view(g_shared.restore, g_shared.restore_len));
  tcsetattr(fd_, TCSADRAIN, &g_shared.saved);
}

void Terminal::RestoreAndReport(std::string_view text) {
  Restore();
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  WriteAll(STDERR_FILENO, out.data(), out.size());
}

int Terminal::repaint_fd() const { return g_repaint_read; }

// Several resizes since the last call give a single true.
bool Terminal::TakeRepaint() {
  char buf[64];
  bool any = false;
  while (read(g_repaint_read, buf, sizeof buf) > 0) any = true;
  return any;
}

void Terminal::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      struct pollfd pfd = {fd_, POLLOUT, 0};
      // A terminal that accepts nothing for a second loses the rest of the bytes, so the program
      // does not hang on it.
      if (poll(&pfd, 1, 1000) <= 0) return;
      continue;
    }
    if (w <= 0) return;  // the terminal is gone; nothing more to show
    bytes_written_ += static_cast<uint64_t>(w);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

TerminalSize Terminal::Size() const {
  struct winsize ws {};
  // A failed query or a zero dimension gives the default of 25 rows by 80 columns.
  if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return {};
  return {ws.ws_row, ws.ws_col};
}

void Terminal::Beep(int hz, int ms) {
  std::string out;
  if (options_.term != nullptr && std::strcmp(options_.term, "linux") == 0) {
    // The console's bell takes the pitch and the length, the length timed
    // in whole clock ticks as the PC timer did.
    int length = std::max(ms / kTickMs, 1) * kTickMs;
    // The length is rounded down to whole ticks, at least one: 200 ms gives 3 * 55 = 165, and 20
    // ms gives 55. The console keeps the setting, so it is sent again only when pitch or length
    // changes.
    if (hz != bell_hz_ || length != bell_ms_) {
      char buf[48];
      (void)std::snprintf(buf, sizeof buf, "\x1b[10;%d]\x1b[11;%d]", hz, length);
      out += buf;
      bell_hz_ = hz;
      bell_ms_ = length;
    }
  }
  out += '\a';
  Write(out);
}

}  // namespace kostep::terminal
