#include "module/module.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

struct Clock {
  int now = 0;
};
struct Store {
  std::string name;
};

// One service per type: a later module finds what an earlier one provided, a const service is
// its own type, a second provider replaces the first, and a late lookup sees what is provided
// after it was taken.
TEST(Services, FoundByTypeInTheOrderProvided) {
  Services services;
  EXPECT_EQ(services.Find<Store>(), nullptr);
  std::function<Store*()> later = services.Later<Store>();
  EXPECT_EQ(later(), nullptr);

  Store first{"first"};
  services.Provide<Store>(first);
  const Clock fixed{7};
  services.Provide<const Clock>(fixed);
  EXPECT_EQ(services.Find<Store>(), &first);
  EXPECT_EQ(later(), &first);
  ASSERT_NE(services.Find<const Clock>(), nullptr);
  EXPECT_EQ(services.Find<const Clock>()->now, 7);
  EXPECT_EQ(services.Find<Clock>(), nullptr);

  Store second{"second"};
  services.Provide<Store>(second);
  EXPECT_EQ(services.Find<Store>()->name, "second");
  EXPECT_EQ(later()->name, "second");

  // A provider that goes takes its service back; the others stay.
  services.Withdraw<Store>();
  EXPECT_EQ(services.Find<Store>(), nullptr);
  EXPECT_EQ(later(), nullptr);
  EXPECT_EQ(services.Find<const Clock>()->now, 7);
}

// What several modules bring to one user: each contribution is kept, in the order made, apart
// from the one service of the same type and from other types' contributions.
TEST(Services, ContributionsAreCollectedInOrderPerType) {
  Services services;
  EXPECT_TRUE(services.Contributions<Store>().empty());
  Store provided{"provided"};
  services.Provide<Store>(provided);
  services.Contribute(Store{"first"});
  services.Contribute(Clock{3});
  {
    Store second{"second"};
    services.Contribute(second);
  }  // a copy is kept: the original may go
  std::vector<std::string> names;
  for (const Store& s : services.Contributions<Store>()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(services.Contributions<Clock>().size(), 1u);
  EXPECT_EQ(services.Contributions<Clock>()[0].now, 3);
  EXPECT_EQ(services.Find<Store>(), &provided);
}

// A module built later may use those built before it while it goes: the last built goes first.
TEST(Built, DestroyedInReverseOfBuildOrder) {
  std::vector<std::string> gone;
  class Named final : public Module {
   public:
    Named(std::string name, std::vector<std::string>& gone) : name_(std::move(name)), gone_(gone) {}
    ~Named() override { gone_.push_back(name_); }

   private:
    std::string name_;
    std::vector<std::string>& gone_;
  };
  {
    Built built;
    for (const char* name : {"kinds", "hosts", "loop"}) {
      built.Add(std::make_unique<Named>(name, gone));
    }
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"loop", "hosts", "kinds"}));
}

}  // namespace
}  // namespace keldra::module
