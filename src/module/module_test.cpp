#include "module/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldra::module {
namespace {

TEST(Tasks, StartInOrderStopInReverseEachOnce) {
  std::vector<std::string> log;
  auto task = [&log](std::string name, bool stoppable = true) {
    Task t{.name = name, .start = [&log, name](const Context&) { log.push_back("start " + name); }};
    if (stoppable) t.stop = [&log, name] { log.push_back("stop " + name); };
    return t;
  };
  {
    Tasks tasks;
    tasks.Add(task("store"));
    tasks.Add({task("poller", false), task("feed")});
    tasks.Stop();  // nothing started: nothing to stop
    EXPECT_TRUE(log.empty());
    tasks.Start(Context::Background());
    tasks.Add(task("late"));
    tasks.Start(Context::Background());  // only the one not started yet
    tasks.Stop();
  }  // the list going stops nothing twice
  EXPECT_EQ(log, (std::vector<std::string>{"start store", "start poller", "start feed",
                                           "start late", "stop late", "stop feed", "stop store"}));
}

}  // namespace
}  // namespace keldra::module
