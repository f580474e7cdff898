#include "module/entry.h"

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
// its own type, a provider renews its own, and a late lookup sees what is provided after it was
// taken.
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

// A second provider of a type is refused, naming both, and the first stays found: the modules
// built in between hold it already.
struct HostsModule final : Module {};
struct AccountsModule final : Module {};

TEST(Services, ASecondProviderOfATypeIsAConflictNamingBoth) {
  Services services;
  Built built(services);
  Store root{"root"}, hosts{"hosts"}, accounts{"accounts"};
  services.Provide<Store>(root);
  services.Provide<Store>(root);  // the root renewing its own
  EXPECT_TRUE(services.Conflict());
  services.Withdraw<Store>();

  ASSERT_TRUE(built.Add([&] {
    services.Provide<Store>(hosts);
    return std::make_unique<HostsModule>();
  }));
  Status st = built.Add([&] {
    services.Provide<Store>(accounts);
    return std::make_unique<AccountsModule>();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "module list: keldra::module::(anonymous namespace)::Store is provided twice, first by "
            "keldra::module::(anonymous namespace)::HostsModule, then by "
            "keldra::module::(anonymous namespace)::AccountsModule");
  EXPECT_EQ(services.Find<Store>(), &hosts);
}

// A module built later may use those built before it while it goes: the last built goes first,
// and what each provided or contributed is taken back before it is destroyed, so that a late
// lookup finds nothing rather than a module gone; what the root provided stays.
TEST(Built, DestroyedInReverseOfBuildOrderAfterItsServicesAreTakenBack) {
  struct Kinds {};
  struct Loop {};
  std::vector<std::string> gone;
  Services services;
  const Clock root_clock{1};
  services.Provide<const Clock>(root_clock);
  std::function<Kinds*()> kinds = services.Later<Kinds>();
  std::function<Loop*()> loop = services.Later<Loop>();
  class Named final : public Module {
   public:
    Named(std::string name, std::vector<std::string>& gone, std::function<void()> check)
        : name_(std::move(name)), gone_(gone), check_(std::move(check)) {}
    ~Named() override {
      check_();
      gone_.push_back(name_);
    }

   private:
    std::string name_;
    std::vector<std::string>& gone_;
    std::function<void()> check_;
  };
  {
    Built built(services);
    Kinds kinds_service;
    Loop loop_service;
    services.Contribute(Store{"root's"});
    ASSERT_TRUE(built.Add([&] {
      services.Provide<Kinds>(kinds_service);
      services.Contribute(Store{"kinds'"});
      return std::make_unique<Named>("kinds", gone, [&] { EXPECT_EQ(kinds(), nullptr); });
    }));
    ASSERT_TRUE(built.Add([&] { return std::make_unique<Named>("hosts", gone, [] {}); }));
    ASSERT_TRUE(built.Add([&] {
      services.Provide<Loop>(loop_service);
      services.Contribute(Store{"loop's"});
      return std::make_unique<Named>("loop", gone, [&] {
        EXPECT_EQ(loop(), nullptr);
        EXPECT_EQ(kinds(), &kinds_service) << "an earlier module is still there";
        std::vector<std::string> left;
        for (const Store& s : services.Contributions<Store>()) left.push_back(s.name);
        EXPECT_EQ(left, (std::vector<std::string>{"root's", "kinds'"}));
      });
    }));
    EXPECT_EQ(kinds(), &kinds_service);
    EXPECT_EQ(loop(), &loop_service);
    EXPECT_EQ(services.Contributions<Store>().size(), 3u);
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"loop", "hosts", "kinds"}));
  EXPECT_EQ(services.Find<const Clock>(), &root_clock);
  // What the root contributed stays with it.
  ASSERT_EQ(services.Contributions<Store>().size(), 1u);
  EXPECT_EQ(services.Contributions<Store>()[0].name, "root's");
}

// What the entries declare before anything is built is contributed by the root, in list order,
// and an entry that declares nothing is passed over.
TEST(Entry, DeclarationsAreContributedInListOrder) {
  const Entry entries[] = {
      {.declare =
           [](const Declare& to) {
             to.Contribute(std::vector<Store>{{"kinds"}, {"disks"}});
           }},
      {},
      {.declare =
           [](const Declare& to) {
             to.Contribute(std::vector<Store>{{"backups"}});
             to.Contribute(std::vector<Clock>{{5}});
           }},
  };
  Services services;
  DeclareAll(entries, services);
  std::vector<std::string> names;
  for (const Store& s : services.Contributions<Store>()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kinds", "disks", "backups"}));
  ASSERT_EQ(services.Contributions<Clock>().size(), 1u);
  EXPECT_EQ(services.Contributions<Clock>()[0].now, 5);
}

}  // namespace
}  // namespace keldra::module
