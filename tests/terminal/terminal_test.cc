// Tests of the terminal and its key source on a pseudo-terminal: modes asked
// for and undone, raw mode, restore on every exit, keys, beeps and resizes.
#include "terminal/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "screen/grid.h"
#include "terminal/terminal_key_source.h"
#include "terminal_test_support.h"

namespace kostep::terminal {
namespace {

namespace key = screen::key;
using testing::Printable;

// Owns both ends of a pseudo-terminal. The Terminal under test works on the slave, while the test
// plays the user and the screen on the master. In each test it is declared before the Terminal, so
// it is destroyed after it and the restore sequence still finds an open descriptor.
class Pty {
 public:
  Pty() {
    // Rows come first: 25 rows by 80 columns, without pixel sizes.
    struct winsize ws = {25, 80, 0, 0};
    // ADD_FAILURE rather than ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Writing to the master is typing at the keyboard. The function returns void because ASSERT
  // needs that; a failure leaves only this helper, not the calling test.
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the program wrote, read until the pty stays quiet for quiet_ms.
  std::string Drain(int quiet_ms = 50) {
    std::string out;
    char buf[8192];
    // Bounds the whole call: the quiet period starts again with each chunk, so a program that kept
    // writing would otherwise hold the test forever.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      struct pollfd p = {master_, POLLIN, 0};
      // Zero means the pty stayed quiet for quiet_ms; an error ends the reading as well.
      if (poll(&p, 1, quiet_ms) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

TerminalOptions OptionsFor(const Pty& pty) {
  TerminalOptions o;
  o.fd = pty.slave();
  // Keeps signal handling out of the test process itself. The tests that raise fatal or stop
  // signals do so in a child, with options of their own.
  o.handle_signals = false;
  return o;
}

TEST(TerminalTest, AsksForTheModesAndUndoesThemInReverseOrder) {
  EXPECT_EQ(Printable(Terminal::EnterSequence()),
            Printable("\x1b=\x1b[?1036h\x1b[?2004h\x1b[>4;2m\x1b[>1u"));
  // The five modes are undone last to first: "<u" answers ">1u", and the final "\x1b>" answers the
  // "\x1b=" that came first. Only then come the attributes, the cursor's place on row 25, its
  // shape and its visibility.
  EXPECT_EQ(Printable(Terminal::RestoreSequence()),
            Printable("\x1b[<u\x1b[>4;0m\x1b[?2004l\x1b[?1036l\x1b>"
                      "\x1b[0m\x1b[25;1H\x1b[0 q\x1b[?25h"));
  Pty pty;
  {
    Terminal t(OptionsFor(pty));
    EXPECT_EQ(Printable(pty.Drain()), Printable(Terminal::EnterSequence()));
    t.Restore();
    EXPECT_EQ(Printable(pty.Drain()), Printable(Terminal::RestoreSequence()));
    // A second Restore and then the destructor at the end of the block both find the work done;
    // the empty Drain below covers the two of them.
    t.Restore();
  }
  EXPECT_EQ(pty.Drain(), "") << "restored once only";
}

TEST(TerminalTest, EntersRawModeAndPutsTheSettingsBackOnDestruction) {
  Pty pty;
  struct termios before;
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  {
    Terminal t(OptionsFor(pty));
    struct termios raw;
    ASSERT_EQ(tcgetattr(pty.slave(), &raw), 0);
    // With ISIG on, Ctrl-C would become a signal instead of the byte 0x03 that the decoder turns
    // into the break key.
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    // ICRNL would turn CR into LF, and the decoder reads those as Enter and Ctrl-Enter; IXON would
    // swallow Ctrl-Q, which is a key here too.
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    // Removes the enter sequence, so that what is read after the block is the destructor's output
    // alone.
    pty.Drain();
  }
  EXPECT_EQ(Printable(pty.Drain()), Printable(Terminal::RestoreSequence()));
  struct termios after;
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(TerminalTest, RestoreAndReportLeavesTheReportAfterTheRestore) {
  Pty pty;
  Terminal t(OptionsFor(pty));
  pty.Drain();
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  // Keeps the real stderr while the pipe stands in for it. It is put back right after the call,
  // before any expectation can print.
  int saved = dup(STDERR_FILENO);
  dup2(err[1], STDERR_FILENO);
  t.RestoreAndReport("ERROR CODE:36 INVALID DATA FILE");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With stderr restored this is the last write end. Closing it makes the read below see end of
  // file, instead of blocking, if no report was written.
  close(err[1]);
  char buf[256];
  ssize_t n = read(err[0], buf, sizeof buf);
  close(err[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ERROR CODE:36 INVALID DATA FILE\n");
  EXPECT_FALSE(t.active());
  EXPECT_EQ(Printable(pty.Drain()), Printable(Terminal::RestoreSequence()));
}

TEST(TerminalTest, BeepsWithBelAndSetsTheConsoleBellFirst) {
  Pty pty;
  TerminalOptions o = OptionsFor(pty);
  // Selects the Linux console, whose bell has a settable pitch and length; the expected output
  // below shows both being set.
  o.term = "linux";
  Terminal t(o);
  pty.Drain();
  t.Beep(150, 160);  // rounded down to two 55 ms clock ticks
  EXPECT_EQ(Printable(pty.Drain()), Printable("\x1b[10;150]\x1b[11;110]\a"));
  // 160 ms holds two whole ticks of 55 ms, so the first beep set 110. This one asks for 110
  // directly at the same pitch, so nothing needs setting again and only BEL is sent.
  t.Beep(150, 110);
  EXPECT_EQ(Printable(pty.Drain()), Printable("\a"));
}

// Runs body in a child whose terminal is the pty's slave; returns the
// child's wait status and what it wrote.
template <typename Body>
std::pair<int, std::string> InChild(Pty& pty, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Some of the callers die of SIGSEGV or SIGABRT on purpose; the zero limit keeps them from
    // leaving core files.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    alarm(5);  // never outlive a broken test
    body();
    // Ends the child without running the exit handlers and static destructors it inherited from
    // the test program.
    _exit(0);
  }
  std::string out;
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    // Reads while the child runs, so that it cannot block on a full pty, and only then asks
    // whether it has ended.
    out += pty.Drain(20);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Picks up what was written between the last read and the child's end, such as the restore
      // sequence.
      out += pty.Drain(20);
      return {status, out};
    }
  }
  kill(pid, SIGKILL);
  // Reaps the killed child, so that no zombie is left behind.
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child did not end";
  return {status, out};
}

TEST(TerminalTest, RestoresOnTerminatingAndCrashSignalsThenDiesOfThem) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGSEGV, SIGABRT, SIGFPE}) {
    Pty pty;
    // Signal handling stays at its default here. If the signal were handled but did not kill, the
    // body would return and the child would exit with 0, failing the WIFSIGNALED check.
    auto [status, out] = InChild(pty, [&] {
      TerminalOptions o;
      o.fd = pty.slave();
      Terminal t(o);
      (void)raise(sig);
    });
    EXPECT_TRUE(WIFSIGNALED(status)) << "signal " << sig;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    // Exactly one restore: a handler and a second path that both wrote the sequence would fail
    // here.
    EXPECT_EQ(Printable(out), Printable(Terminal::EnterSequence() + Terminal::RestoreSequence()))
        << "signal " << sig;
  }
}

TEST(TerminalTest, RestoresWhenTheProgramCallsExit) {
  Pty pty;
  auto [status, out] = InChild(pty, [&] {
    TerminalOptions o;
    o.fd = pty.slave();
    // With no destructor to run, the restore sequence can only come from something that runs
    // during std::exit.
    static Terminal* t = new Terminal(o);  // never destroyed
    (void)t;
    std::exit(3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(Printable(out), Printable(Terminal::EnterSequence() + Terminal::RestoreSequence()));
}

TEST(TerminalTest, RestoresOnStopAndReentersOnContinue) {
  Pty pty;
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own whose parent is in the same session is never an
    // orphaned group, so the kernel does not discard the stop signal however
    // the test itself was started (CI, a background job).
    setpgid(0, 0);
    alarm(5);
    // Set inside the block and used after it: _exit runs no destructors, so the Terminal must go
    // out of scope first to restore the modes.
    int rc;
    {
      TerminalOptions o;
      o.fd = pty.slave();
      Terminal t(o);
      (void)raise(SIGTSTP);
      // Continued: the repaint pipe says so.
      struct pollfd p = {t.repaint_fd(), POLLIN, 0};
      // Waits up to two seconds for the pipe, then requires both the repaint request and an active
      // terminal.
      rc = poll(&p, 1, 2000) == 1 && t.TakeRepaint() && t.active() ? 0 : 1;
    }
    _exit(rc);
  }
  int status = 0;
  std::string out;
  // At least 20 ms a turn, so about five seconds in all. WUNTRACED makes waitpid report a stop as
  // well as an end.
  for (int i = 0; i < 250 && !WIFSTOPPED(status); ++i) {
    out += pty.Drain(20);
    waitpid(pid, &status, WUNTRACED | WNOHANG);
  }
  ASSERT_TRUE(WIFSTOPPED(status));
  out += pty.Drain(20);
  // Checked before SIGCONT: at the stop the modes must already be undone, since the shell would
  // then have the terminal.
  EXPECT_EQ(Printable(out), Printable(Terminal::EnterSequence() + Terminal::RestoreSequence()));
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Printable(pty.Drain()),
            Printable(Terminal::EnterSequence() + Terminal::RestoreSequence()))
      << "modes again after continuing, undone at the end";
}

// Ctrl-Z suspends only where the terminal, as the program found it, would
// have sent the stop signal for it; elsewhere it stays a key (and beeps).
TEST(TerminalTest, TheSuspendKeyComesFromTheSettingsFoundAtStart) {
  // A want of -1 stands for no suspend key: the character is disabled, ISIG was off, or signals
  // are not handled.
  const struct {
    const char* what;
    bool isig;
    cc_t susp;
    bool handle_signals;
    int want;
  } cases[] = {
      {"the usual settings", true, 0x1A, true, 0x1A},
      {"another suspend character", true, 0x19, true, 0x19},
      {"no suspend character", true, _POSIX_VDISABLE, true, -1},
      {"signal keys off", false, 0x1A, true, -1},
      {"no signal handling", true, 0x1A, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    struct termios t {};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    t.c_lflag = c.isig ? (t.c_lflag | ISIG) : (t.c_lflag & ~ISIG);
    t.c_cc[VSUSP] = c.susp;
    // Has to happen before the Terminal is built, because its raw mode clears ISIG and the
    // original settings could no longer be read from the pty.
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
    TerminalOptions o;
    o.fd = pty.slave();
    o.handle_signals = c.handle_signals;
    Terminal term(o);
    EXPECT_EQ(term.suspend_char(), c.want);
    if (c.want < 0) {
      EXPECT_FALSE(term.Suspend()) << "does nothing";
    }
    EXPECT_TRUE(term.active());
  }
}

// Suspend stops the program only where a shell could continue it. A session
// leader's group and the group of a child of one (a `sh -c` job) are
// orphaned: there Suspend is false, the terminal active; where the stop
// was tried and discarded a repaint is asked for.
TEST(TerminalTest, SuspendIsRefusedWhereTheGroupIsOrphaned) {
  for (const bool leader : {true, false}) {
    SCOPED_TRACE(leader ? "a session leader" : "a child of a session leader");
    Pty pty;
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);
      // Makes this process the leader of a new session. Its parent stays outside, so no process in
      // the session could continue its group.
      setsid();
      if (!leader) {
        // The grandchild stays in the leader's group. Its parent is in that same group and the
        // leader's parent is in another session, so this group is orphaned as well.
        const pid_t child = fork();
        if (child != 0) {
          int status = 0;
          while (waitpid(child, &status, WUNTRACED) < 0 && errno == EINTR) {
          }
          // A grandchild that did stop would never end by itself. It is killed, and the 9 returned
          // below marks the failure.
          if (WIFSTOPPED(status)) kill(child, SIGKILL);
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 9);
        }
      }
      int rc;
      {
        TerminalOptions o;
        o.fd = pty.slave();
        Terminal t(o);
        const bool stopped = t.Suspend();
        const bool repaint = t.TakeRepaint();
        // 2 means that Suspend claimed a stop, 3 that the terminal was left inactive, 4 that the
        // repaint request was wrong. The session leader must see none; the child of one must see a
        // request, because there the stop was tried and discarded.
        rc = stopped ? 2 : !t.active() ? 3 : repaint == leader ? 4 : 0;
      }
      _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// In a group a shell of the session could continue, Suspend stops the
// program and is true once it is continued.
TEST(TerminalTest, SuspendStopsAJobAndIsTrueOnceContinued) {
  Pty pty;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a group whose parent is in the same session: not orphaned
    alarm(5);
    int rc;
    {
      TerminalOptions o;
      o.fd = pty.slave();
      Terminal t(o);
      // Suspend returns only after the parent's SIGCONT, and by then the modes must be on again.
      rc = t.Suspend() && t.active() ? 0 : 1;
    }
    _exit(rc);
  }
  int status = 0;
  // Returns at the first change, a stop or an end. A refused Suspend would show up as an exit with
  // 1 and fail the next check.
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(TerminalKeySourceTest, DrawsTheGridInOneFrameBeforeWaiting) {
  Pty pty;
  Terminal t(OptionsFor(pty));
  screen::Grid grid;
  TerminalKeySource keys(t, grid);
  pty.Drain();
  uint64_t before = t.bytes_written();
  grid.Put(1, 1, "Hello");
  // Sent before ReadKey, so a key is already waiting; the frame has to be drawn all the same.
  pty.Send("\x1b[5;5~");
  EXPECT_EQ(keys.ReadKey(), key::kCtrlPgUp);
  std::string frame = pty.Drain();
  // The terminal's own count must match what reached the master, so no output bypasses
  // bytes_written().
  EXPECT_EQ(frame.size(), t.bytes_written() - before);
  EXPECT_NE(frame.find("Hello"), std::string::npos);
  pty.Send("x");
  EXPECT_EQ(keys.ReadKey(), key::Char('x'));
  EXPECT_EQ(pty.Drain(), "") << "an unchanged grid costs nothing";
}

TEST(TerminalKeySourceTest, LoneEscArrivesAfterItsDelay) {
  Pty pty;
  Terminal t(OptionsFor(pty));
  screen::Grid grid;
  TerminalKeySource keys(t, grid);
  pty.Send("\x1b");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.ReadKey(), key::kEsc);
  // Nothing follows the ESC, so ReadKey must wake at the decoder's deadline by itself. Only the
  // upper limit is checked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TerminalKeySourceTest, PollBreakTakesTheBreakAndKeepsTheOtherKeys) {
  Pty pty;
  Terminal t(OptionsFor(pty));
  screen::Grid grid;
  TerminalKeySource keys(t, grid);
  pty.Send(
      "a\x03"
      "b");
  bool seen = false;
  // PollBreak may run before the bytes have arrived, so it is tried for about a second, with 5 ms
  // between attempts.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = keys.PollBreak();
    if (!seen) usleep(5000);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(keys.PollBreak());
  // Peeking leaves the key in place: the ReadKey after it returns the same 'a'.
  EXPECT_EQ(keys.PeekKey(), key::Char('a'));
  EXPECT_EQ(keys.ReadKey(), key::Char('a'));
  EXPECT_EQ(keys.ReadKey(), key::Char('b'));
}

TEST(TerminalKeySourceTest, BeepsForACharacterWithNoCp437FormAndSkipsIt) {
  Pty pty;
  Terminal t(OptionsFor(pty));
  screen::Grid grid;
  TerminalKeySource keys(t, grid);
  // Gets the first frame out of the way, so that the beep is the only output left to compare.
  keys.Present();
  pty.Drain();
  pty.Send(
      "\xe2\x82\xac"
      "x");  // € then x
  EXPECT_EQ(keys.ReadKey(), key::Char('x'));
  EXPECT_EQ(Printable(pty.Drain()), Printable("\a"));
}

TEST(TerminalKeySourceTest, RepaintsAtTheNewSizeAfterAResize) {
  Pty pty;
  TerminalOptions o = OptionsFor(pty);
  // The resize is noticed through SIGWINCH, so this test needs the handler in its own process.
  o.handle_signals = true;
  Terminal t(o);
  screen::Grid grid;
  TerminalKeySource keys(t, grid);
  keys.Present();
  pty.Drain();
  struct winsize small = {20, 70, 0, 0};
  ioctl(pty.master(), TIOCSWINSZ, &small);
  // Raised by hand: the pty is not the test's controlling terminal, so the kernel does not signal
  // this process about the new size.
  ASSERT_EQ(raise(SIGWINCH), 0);
  keys.Present();
  // The message puts columns first, the winsize above rows first: {20, 70} is shown as 70x20.
  EXPECT_NE(pty.Drain().find("not 70x20"), std::string::npos);
  pty.Send("q");  // typed blind: not acted on
  // Gives the typed q time to arrive; otherwise the empty PeekKey would prove nothing.
  usleep(20000);
  EXPECT_EQ(keys.PeekKey(), std::nullopt);
  struct winsize big = {30, 100, 0, 0};
  ioctl(pty.master(), TIOCSWINSZ, &big);
  ASSERT_EQ(raise(SIGWINCH), 0);
  pty.Send("z");
  // The z must come first: the q typed at the small size is gone, not merely delayed.
  EXPECT_EQ(keys.ReadKey(), key::Char('z'));
  // A screen of 80 by 25 has 2000 cells, so the bound asks for more than one byte a cell, which an
  // update of a few changes would not reach.
  EXPECT_GT(pty.Drain().size(), 2000u) << "a full repaint";
}

}  // namespace
}  // namespace kostep::terminal
