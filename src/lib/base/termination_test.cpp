/*
 * Raises real signals in the test process and checks that a watch turns each into a cancelled
 * context, then restores the earlier handler when destroyed.
 */
#include "lib/base/termination.h"

#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>

namespace keldra {
namespace {

using namespace std::chrono_literals;

void (*HandlerOf(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST(TerminationWatchTest, EachSignalEndsItsContextAndTheHandlersAreGivenBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    // Read before the watch exists, because its constructor replaces the handler that the last
    // check compares against.
    const auto before = HandlerOf(sig);
    {
      TerminationWatch watch;
      EXPECT_FALSE(watch.Stopped().Done());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(watch.Stopped().WaitFor(60s));
    }
    EXPECT_EQ(HandlerOf(sig), before);
  }
  // Without a signal nothing stops.
  TerminationWatch quiet;
  EXPECT_FALSE(quiet.Stopped().WaitFor(50ms));
}

}  // namespace
}  // namespace keldra
