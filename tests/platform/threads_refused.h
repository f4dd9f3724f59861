// For tests of work shared out over threads: a child process in which the
// system refuses every new thread (a user of its own, limited to one
// process), as it does on a machine at its limit of processes.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace kostep::thread_refusal {

enum class RefusedRun { kPassed, kFailed, kCannotRefuse };

// Runs body in a forked child where no thread can be started; kPassed when
// body returned true, kFailed when it returned false or the child died (an
// exception that ended the program, a crash), kCannotRefuse when the
// system could not be made to refuse (the test is not run as root).
inline RefusedRun RunWhereThreadsAreRefused(const std::function<bool()>& body) {
  if (::geteuid() != 0) return RefusedRun::kCannotRefuse;
  constexpr int kCannot = 77;
  const pid_t child = ::fork();
  if (child < 0) return RefusedRun::kFailed;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    const rlimit one{1, 1};
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
      ::_exit(kCannot);
    try {
      std::thread t([] {});
      t.join();
      ::_exit(kCannot);  // a thread started after all
    } catch (...) {
    }
    bool passed = false;
    try {
      passed = body();
    } catch (...) {  // the child never returns into the test
    }
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return RefusedRun::kFailed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return RefusedRun::kCannotRefuse;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RefusedRun::kPassed : RefusedRun::kFailed;
}

}  // namespace kostep::thread_refusal
