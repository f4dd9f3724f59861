// Interruptions by the user or the system (SIGINT, SIGTERM, SIGHUP) that a
// long change of the list turns into a clean end. While an
// InterruptionCatcher lives those signals only mark an interruption as
// caught; the work looks at the mark at points where it can still be
// undone (and then undoes it), and past its point of no return finishes
// first. The command then says which of the two it was.
#pragma once

namespace kostep::platform {

// Catches SIGINT, SIGTERM and SIGHUP for its life; what it caught is
// forgotten when it ends. A signal the process was started with ignored (nohup, a
// background job) stays ignored. The former handling comes back when it
// ends. One at a time in a process; not copied.
class InterruptionCatcher {
 public:
  InterruptionCatcher();
  ~InterruptionCatcher();
  InterruptionCatcher(const InterruptionCatcher&) = delete;
  InterruptionCatcher& operator=(const InterruptionCatcher&) = delete;
};

// The first signal the live catcher caught; 0 for none (or no catcher).
int CaughtInterruption();

// True when work that can still be undone should stop: a signal was caught
// and no FinishDespiteInterruption lives.
bool InterruptionPending();

// While it lives, the work under way is past its point of no return and
// finishes: InterruptionPending answers false, and a signal caught meanwhile
// stays caught for the end.
class FinishDespiteInterruption {
 public:
  FinishDespiteInterruption();
  ~FinishDespiteInterruption();
  FinishDespiteInterruption(const FinishDespiteInterruption&) = delete;
  FinishDespiteInterruption& operator=(const FinishDespiteInterruption&) = delete;
};

// The exit status shells give a process that signal sig ended: 128 + sig
// (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int InterruptedExitStatus(int sig);

// The signals caught, for tests that raise them at a chosen point.
int InterruptSignal();  // SIGINT
int TerminateSignal();  // SIGTERM
int HangUpSignal();     // SIGHUP

}  // namespace kostep::platform
