/*
 * Checks host resolution and the empty answers without a database, using a fake host service whose
 * public fields decide which lookups succeed. The resolution cases set those fields, run the
 * lookup and compare either the id or the kind of error, because callers treat an unknown host
 * differently from a failed database. The payload cases compare exact JSON text, then change one
 * result and build again.
 */
#include "metrics/history/host_scope.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/db/database.h"

namespace keldra::metrics::history {
namespace {

using cluster::hosts::Host;
using cluster::hosts::HostID;

// Only the two lookups the resolution uses; everything else is never called.
class FakeHosts : public cluster::hosts::Service {
 public:
  // Looks `current` up like any other id, so a current host outside `known` fails as a missing row
  // and `broken` fails it as a database error.
  Result<Host> GetCurrentHost(const Context& ctx) override { return GetHostByID(ctx, current); }
  Result<Host> GetHostByID(const Context&, HostID id) override {
    // Tested before `known`, so even an existing id such as 5 fails while the database is down.
    if (broken) return Fail(WrapAs(db::kErrDatabase, "connection refused", Error("refused")));
    if (!known.contains(id)) return Fail(db::kErrRecordNotFound);
    return Host{.ID = id};
  }

  Status ApprovePendingChange(const Context&, std::string_view) override { return Unused(); }
  Result<std::vector<Host>> GetAllHosts(const Context&) override { return Unused(); }
  Result<cluster::hosts::HostInfo> GetCurrentHostInfo(const Context&) override { return Unused(); }
  Result<Host> GetHostByMacAddress(const Context&, std::string_view) override { return Unused(); }
  Result<std::vector<cluster::hosts::HostPendingChange>> ListPendingChanges(
      const Context&) override {
    return Unused();
  }
  Result<Host> RegisterOrUpdateCurrentHost(const Context&) override { return Unused(); }
  Status RejectPendingChange(const Context&, std::string_view) override { return Unused(); }
  Status RemoveHost(const Context&, HostID) override { return Unused(); }

  HostID current = 1;
  std::set<HostID> known = {1, 5};
  bool broken = false;

 private:
  // ADD_FAILURE marks the test failed but does not stop it, so a value must still be returned; a
  // bare std::unexpected fits every override, whatever its result type.
  static std::unexpected<Error> Unused() {
    ADD_FAILURE() << "not used by host resolution";
    return Fail(Error("unused"));
  }
};

TEST(EffectiveHostIDTest, ResolvesTheRequestedOrCurrentHost) {
  FakeHosts hosts;
  auto ctx = Context::Background();
  struct Case {
    std::string name;
    HostID current;
    bool broken;
    HostID requested;
    std::optional<HostID> want;  // none: an error
    // Read only when `want` is empty: true for an unknown host, false for a lookup failure that
    // must keep its own error.
    bool not_found;
  };
  const Case cases[] = {
      {"absent means this machine", 1, false, 0, 1, false},
      {"this machine under another id", 5, false, 0, 5, false},
      {"known host", 1, false, 5, 5, false},
      {"deleted host", 1, false, 4, std::nullopt, true},
      {"this machine not registered yet", 9, false, 0, std::nullopt, true},
      {"database failure on a requested id", 1, true, 5, std::nullopt, false},
      {"database failure on the current host", 1, true, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts.current = c.current;
    hosts.broken = c.broken;
    auto got = EffectiveHostID(ctx, hosts, c.requested);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    // Ends the test when a value came back, since the checks below read the error.
    ASSERT_FALSE(got);
    // Compared in both directions: a database failure reported as an unknown host would get an
    // empty payload instead of a 500.
    EXPECT_EQ(got.error().Is(kErrHostNotFound), c.not_found);
    if (c.not_found) {
      EXPECT_EQ(got.error().Message(), "host not found");
      // This machine without its row stays told apart: its snapshot answers for it.
      EXPECT_EQ(got.error().Is(db::kErrRecordNotFound), c.requested == 0);
    }
    if (c.broken) {
      EXPECT_TRUE(got.error().Is(db::kErrDatabase)) << "passed on unchanged";
    }
  }
}

TEST(IsRemoteHostTest, OnlyTheCurrentHostIsLocal) {
  FakeHosts hosts;
  auto ctx = Context::Background();
  EXPECT_EQ(IsRemoteHost(ctx, hosts, 1), false);
  EXPECT_EQ(IsRemoteHost(ctx, hosts, 5), true);
  EXPECT_EQ(IsRemoteHost(ctx, hosts, 77), true) << "an id of no host is not this machine";
  hosts.broken = true;
  // A result converts to false when it holds an error, so this expects a failure, not the answer
  // "local".
  EXPECT_FALSE(IsRemoteHost(ctx, hosts, 1));
}

TEST(EmptyPayloadTest, SerialiseWithAnEmptyHistoryListAndAreFreshObjects) {
  const std::string metric = R"({"latest":null,"history":[]})";
  struct Case {
    std::string name;
    // A function pointer rather than a built object, so that each case can build its payload
    // twice.
    nlohmann::ordered_json (*build)();
    std::string want;
  };
  const Case cases[] = {
      {"cpu", EmptyCPUPayload, metric},
      {"memory", EmptyMemoryPayload, metric},
      {"disk", EmptyDiskPayload, metric},
      {"gpu", EmptyGPUPayload, metric},
      {"network", EmptyNetworkPayload, metric},
      {"docker", EmptyDockerPayload, R"({"latest":null,"history":[],"docker_available":false})"},
      {"sensors", EmptySensorsPayload, R"({"sensors":null})"},
      {"current", EmptyCurrentMetricsPayload,
       R"({"timestamp":null,"cpu":null,"memory":null,"disk":null,"network":null,"docker":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.build();
    // The comparison covers member order too, as ordered_json writes members in the order they
    // were inserted.
    EXPECT_EQ(first.dump(), c.want);
    first["changed"] = 1;
    EXPECT_EQ(c.build().dump(), c.want) << "a caller's change must not leak into the next answer";
  }
}

}  // namespace
}  // namespace keldra::metrics::history
