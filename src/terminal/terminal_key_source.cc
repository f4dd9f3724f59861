// The wait for a key: poll() on the terminal, the repaint pipe and the
// deadline of a lone Esc; one write() per frame.
#include "terminal/terminal_key_source.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "screen/beep.h"
#include "screen/program_exit.h"
#include "screen/stop_box.h"

namespace kostep::terminal {

TerminalKeySource::TerminalKeySource(Terminal& terminal, screen::Grid& grid)
    : terminal_(terminal),
      grid_(grid),
      renderer_(ColorModeFor(terminal.options().colorterm, terminal.options().no_color)),
      decoder_(terminal.esc_delay_ms()) {
  TerminalSize size = terminal_.Size();
  renderer_.SetSize(size.rows, size.cols);
  // Ctrl-Z as the decoder gives it (its C0 byte, or a kitty or
  // modifyOtherKeys report): the terminal in raw mode sends it as a key.
  if (const int c = terminal_.suspend_char(); c > 0) suspend_key_ = screen::key::Ctrl(0x40 + c);
}

bool TerminalKeySource::Suspend() {
  if (!terminal_.Suspend()) {
    // No job control, now or later (an orphaned group stays orphaned): from
    // here on Ctrl-Z is a key like any other.
    suspend_key_ = screen::key::kNone;
    return false;
  }
  TerminalSize size = terminal_.Size();
  renderer_.SetSize(size.rows, size.cols);
  renderer_.Invalidate();
  return true;
}

int64_t TerminalKeySource::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TerminalKeySource::CheckRepaint() {
  if (!terminal_.TakeRepaint()) return;
  TerminalSize size = terminal_.Size();
  renderer_.SetSize(size.rows, size.cols);
  renderer_.Invalidate();
}

void TerminalKeySource::Present() {
  CheckRepaint();
  std::string frame = renderer_.Frame(grid_);
  if (!frame.empty()) terminal_.Write(frame);
}

void TerminalKeySource::HangUp() {
  // The terminal is gone: end as a hangup would.
  terminal_.Restore();
  (void)signal(SIGHUP, SIG_DFL);
  (void)raise(SIGHUP);
  _exit(128 + SIGHUP);  // reached only if the hangup did not end the process
}

void TerminalKeySource::Pump(int timeout_ms) {
  struct pollfd fds[2] = {{terminal_.fd(), POLLIN, 0}, {terminal_.repaint_fd(), POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n < 0) return;  // EINTR: a signal came; the caller looks again
  if (fds[1].revents & POLLIN) CheckRepaint();
  const int64_t now = NowMs();
  if (fds[0].revents & POLLIN) {
    // Everything already waiting is fed with one arrival time: bytes that
    // queued up while the program was busy belong together, so an ESC at the
    // end of one read is never taken for a lone Esc before the rest of its
    // sequence, waiting in the next read, has been seen.
    char buf[4096];
    for (int reads = 0; reads < 64; ++reads) {
      ssize_t got = read(terminal_.fd(), buf, sizeof buf);
      if (got > 0) {
        decoder_.Feed(buf, static_cast<size_t>(got), now);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        HangUp();
      }
      if (got < static_cast<ssize_t>(sizeof buf)) break;
      struct pollfd more = {terminal_.fd(), POLLIN, 0};
      if (poll(&more, 1, 0) != 1 || !(more.revents & POLLIN)) break;
    }
  } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    HangUp();
  }
  decoder_.Tick(now);
}

bool TerminalKeySource::IsLeaveKey(screen::Key k) {
  return screen::IsStopQuitKey(k) || k == screen::key::kCtrlBreak;
}

void TerminalKeySource::DropKeysWhileTooSmall() {
  // Keys typed while the screen cannot be shown are not acted on blind;
  // only the keys that leave the program still work, as a clean end.
  while (auto k = decoder_.Pop()) {
    if (IsLeaveKey(*k)) throw screen::ProgramExit{screen::kExitNormal};
  }
}

std::optional<screen::Key> TerminalKeySource::Front() {
  // Where the program cannot be stopped the key stays, and the stop
  // answers it as any key it does not use: with the beep.
  while (suspend_key_ != screen::key::kNone && decoder_.Peek() == suspend_key_ && Suspend()) {
    decoder_.Pop();
    Pump(0);  // what was typed meanwhile, and the resize a continue brings
  }
  if (renderer_.too_small()) {
    DropKeysWhileTooSmall();
    return std::nullopt;
  }
  while (auto k = decoder_.Peek()) {
    if (*k != kNoCp437Form) return k;
    decoder_.Pop();
    screen::Beep(*this);
  }
  return std::nullopt;
}

screen::Key TerminalKeySource::ReadKey() {
  for (;;) {
    if (Front()) return *decoder_.Pop();
    Present();
    int timeout = -1;
    if (auto deadline = decoder_.Deadline()) {
      timeout = static_cast<int>(std::max<int64_t>(*deadline - NowMs(), 0));
    }
    Pump(timeout);
  }
}

std::optional<screen::Key> TerminalKeySource::PeekKey() {
  if (!Front()) Pump(0);
  return Front();
}

bool TerminalKeySource::PollBreak() {
  Pump(0);
  if (renderer_.too_small()) {
    DropKeysWhileTooSmall();
    return false;
  }
  return decoder_.TakeBreak();
}

void TerminalKeySource::Beep(int hz, int ms) { terminal_.Beep(hz, ms); }

}  // namespace kostep::terminal
