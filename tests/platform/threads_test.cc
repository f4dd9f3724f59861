// Tests of work shared out over threads: every part done once, whatever
// threads the system grants, and a part's exception met by the caller.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/threads_refused.h"

namespace kostep::platform {
namespace {

using thread_refusal::RefusedRun;

TEST(ThreadsTest, EveryPartRunsOnceAndAPartsExceptionReachesTheCallerAfterAll) {
  for (const int parts : {1, 2, 8}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(parts));
    std::thread::id first;
    OnThreads(parts, [&](int i) {
      if (i == 0) first = std::this_thread::get_id();
      ++runs[static_cast<size_t>(i)];
    });
    for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1) << parts << " parts";
    EXPECT_EQ(first, std::this_thread::get_id());
  }
  // A failing part (on a thread of its own, and the caller's own) neither
  // ends the program nor stops the other parts.
  for (const int failing : {0, 5}) {
    std::atomic<int> done{0};
    try {
      OnThreads(8, [&](int i) {
        ++done;
        if (i == failing || i == 6) throw std::runtime_error("part " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(failing));
    }
    EXPECT_EQ(done.load(), 8);
  }
}

TEST(ThreadsTest, PartsWhoseThreadsTheSystemRefusesRunOnTheCallingThread) {
  const RefusedRun r = thread_refusal::RunWhereThreadsAreRefused([] {
    std::vector<int> runs(8, 0);
    bool on_caller = true;
    const std::thread::id caller = std::this_thread::get_id();
    OnThreads(8, [&](int i) {
      ++runs[static_cast<size_t>(i)];
      on_caller = on_caller && std::this_thread::get_id() == caller;
    });
    return on_caller && runs == std::vector<int>(8, 1);
  });
  if (r == RefusedRun::kCannotRefuse) GTEST_SKIP() << "threads cannot be refused here (not root)";
  EXPECT_EQ(r, RefusedRun::kPassed);
}

}  // namespace
}  // namespace kostep::platform
