// Tests of the catch of SIGINT, SIGTERM and SIGHUP: a signal is only marked
// while a catcher lives, the first one is kept, the mark is held back while
// work finishes and forgotten with the catcher, and a signal the process
// was started with ignored stays ignored.
#include "platform/interruption.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kostep::platform {
namespace {

void (*HandlerOf(int sig))(int) {
  struct sigaction sa {};
  EXPECT_EQ(::sigaction(sig, nullptr, &sa), 0);
  return sa.sa_handler;
}

TEST(InterruptionTest, ASignalIsMarkedWhileACatcherLivesAndForgottenAfterIt) {
  ASSERT_EQ(HandlerOf(SIGTERM), SIG_DFL);
  {
    const InterruptionCatcher catcher;
    EXPECT_EQ(CaughtInterruption(), 0);
    EXPECT_FALSE(InterruptionPending());
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(CaughtInterruption(), SIGTERM) << "the first signal is kept";
    EXPECT_EQ(InterruptedExitStatus(CaughtInterruption()), 143);
    EXPECT_TRUE(InterruptionPending());
    {
      const FinishDespiteInterruption finishing;
      EXPECT_FALSE(InterruptionPending());
      EXPECT_EQ(CaughtInterruption(), SIGTERM);
    }
    EXPECT_TRUE(InterruptionPending());
  }
  EXPECT_EQ(CaughtInterruption(), 0);
  EXPECT_FALSE(InterruptionPending());
  EXPECT_EQ(HandlerOf(SIGTERM), SIG_DFL) << "the former handling is back";
  EXPECT_EQ(HandlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(HandlerOf(SIGHUP), SIG_DFL);
}

TEST(InterruptionTest, ASignalIgnoredAtTheStartStaysIgnored) {
  ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
  {
    const InterruptionCatcher catcher;
    EXPECT_EQ(HandlerOf(SIGHUP), SIG_IGN);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(CaughtInterruption(), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(CaughtInterruption(), SIGINT);
  }
  EXPECT_EQ(HandlerOf(SIGHUP), SIG_IGN);
  ASSERT_NE(::signal(SIGHUP, SIG_DFL), SIG_ERR);
}

}  // namespace
}  // namespace kostep::platform
