// The catch of SIGINT, SIGTERM and SIGHUP: a handler that only keeps the
// signal's number, looked at by the work at its safe points.
#include "platform/interruption.h"

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace kostep::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];

// Written by the handler, so lock-free; 0 until a signal is caught.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_finishing{0};

struct sigaction g_former[kCount];
bool g_replaced[kCount] = {};

extern "C" void OnInterruption(int sig) {
  int none = 0;
  (void)g_caught.compare_exchange_strong(none, sig);
}

}  // namespace

InterruptionCatcher::InterruptionCatcher() {
  g_caught.store(0);
  for (size_t i = 0; i < kCount; ++i) {
    g_replaced[i] = false;
    if (::sigaction(kSignals[i], nullptr, &g_former[i]) != 0) continue;
    if (g_former[i].sa_handler == SIG_IGN) continue;  // nohup: stays ignored
    struct sigaction sa {};
    sa.sa_handler = OnInterruption;
    sigemptyset(&sa.sa_mask);
    // Calls under way go on: the work looks at the mark itself.
    sa.sa_flags = SA_RESTART;
    g_replaced[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

InterruptionCatcher::~InterruptionCatcher() {
  for (size_t i = 0; i < kCount; ++i) {
    if (g_replaced[i]) (void)::sigaction(kSignals[i], &g_former[i], nullptr);
    g_replaced[i] = false;
  }
  // Without a catcher nothing is caught: work run later stops for nothing.
  g_caught.store(0);
}

int CaughtInterruption() { return g_caught.load(); }

bool InterruptionPending() { return g_caught.load() != 0 && g_finishing.load() == 0; }

FinishDespiteInterruption::FinishDespiteInterruption() { g_finishing.fetch_add(1); }
FinishDespiteInterruption::~FinishDespiteInterruption() { g_finishing.fetch_sub(1); }

int InterruptedExitStatus(int sig) { return 128 + sig; }

int InterruptSignal() { return SIGINT; }
int TerminateSignal() { return SIGTERM; }
int HangUpSignal() { return SIGHUP; }

}  // namespace kostep::platform
