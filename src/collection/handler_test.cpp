/*
 * Calls a Handler's methods directly, with no server or router, and checks the status, the JSON
 * body and how the fakes were used. FakeHosts plays the host registry and ScriptedSnapshots the
 * collection service; a test sets their optional errors before the call and reads their counters
 * after it. Each case builds new fakes, declared before the handler that uses them, so no count
 * carries over and they outlive it.
 */
#include "collection/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/db/database.h"
#include "metrics/cpu/kind.h"
#include "testing/http_request.h"

namespace keldra::collection {
namespace {

namespace hosts = cluster::hosts;

// This machine is host 1; host 2 is another machine; every other id names no host.
class FakeHosts final : public hosts::Service {
 public:
  // When set, the read of this machine's row fails with it: record-not-found plays an unregistered
  // machine, other errors an unreadable database.
  std::optional<Error> current_fails;
  std::optional<Error> lookup_fails;
  int current_reads = 0;

  Result<hosts::Host> GetCurrentHost(const Context&) override {
    // Counted before the failure check, so a failed read counts too and the unregistered cases can
    // also expect exactly one.
    ++current_reads;
    if (current_fails) return Fail(*current_fails);
    return hosts::Host{.ID = 1, .Name = "self"};
  }
  Result<hosts::Host> GetHostByID(const Context&, hosts::HostID id) override {
    // Checked before the id, so a scripted failure hides even hosts 1 and 2. Without it an unknown
    // id such as 99 gets record-not-found, which must lead to the empty answer and not to a 500.
    if (lookup_fails) return Fail(*lookup_fails);
    if (id == 1 || id == 2) return hosts::Host{.ID = id};
    return Fail(db::kErrRecordNotFound);
  }
  Status ApprovePendingChange(const Context&, std::string_view) override { return Ok(); }
  Result<std::vector<hosts::Host>> GetAllHosts(const Context&) override { return {}; }
  Result<hosts::HostInfo> GetCurrentHostInfo(const Context&) override { return Failf("unused"); }
  Result<hosts::Host> GetHostByMacAddress(const Context&, std::string_view) override {
    return Failf("unused");
  }
  Result<std::vector<hosts::HostPendingChange>> ListPendingChanges(const Context&) override {
    return {};
  }
  Result<hosts::Host> RegisterOrUpdateCurrentHost(const Context&) override {
    return Failf("unused");
  }
  Status RejectPendingChange(const Context&, std::string_view) override { return Ok(); }
  Status RemoveHost(const Context&, hosts::HostID) override { return Ok(); }
};

class ScriptedSnapshots final : public Service {
 public:
  int calls = 0;
  std::optional<Error> fails;
  // Starts as the background context, which nobody cancels, so a later Done() shows that a
  // collection replaced it.
  Context seen = Context::Background();

  Result<nlohmann::ordered_json> CollectAllCurrent(const Context& ctx) override {
    ++calls;
    seen = ctx;
    if (fails) return Fail(*fails);
    Snapshot s;
    // One default CPU sample is enough to make "cpu" an object, which tells a collected answer
    // from the empty one, where it is null.
    s.Samples.push_back(metrics::cpu::SnapshotSample({}));
    // Host id 0 leaves "collecting_host_id" out of the payload.
    return s.Payload(0);
  }
  Result<Snapshot> CollectSnapshot(const Context&) override { return Failf("unused"); }
  std::pair<Snapshot, bool> Latest() const override { return {}; }
  Status SaveSnapshot(const Context&, const Snapshot&, std::uint64_t) override { return Ok(); }
};

log::Logger Quiet() {
  log::Options o;
  o.to_stderr = false;
  return log::Logger(o);
}

http::Request Get(std::string_view target) { return keldra::testing::GetRequest(target); }

// Members are present with null values, not left out; the comparison is of whole objects, so a
// missing or an extra member fails it.
const nlohmann::json kEmptyAnswer = {{"timestamp", nullptr}, {"cpu", nullptr},
                                     {"memory", nullptr},    {"disk", nullptr},
                                     {"network", nullptr},   {"docker", nullptr}};

// A machine without a usable adapter (only a loopback, as in a container or a network namespace)
// never gets its own row (unregistered below); its metrics are still its own, and no request
// about it is a failure.
TEST(CurrentMetricsHandler, HostIdSelectsThisMachineOrTheEmptyAnswer) {
  // An id that is absent, empty, 0, not a number, negative or too large (4294967296 is 2^32, one
  // past the 32-bit unsigned range) means this machine. Without a registered row, even id 1 cannot
  // be matched to this machine and gets the empty answer.
  struct Case {
    const char* query;
    bool this_machine;
    bool registered = true;
  } cases[] = {
      {"", true},
      {"?host_id=0", true},
      {"?host_id=", true},
      {"?host_id=abc", true},
      {"?host_id=-1", true},
      {"?host_id=4294967296", true},
      {"?host_id=1", true},
      {"?host_id=2", false},
      {"?host_id=99", false},
      {"", true, false},
      {"?host_id=abc", true, false},
      {"?host_id=1", false, false},
      {"?host_id=2", false, false},
      {"?host_id=99", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered ? "registered" : "unregistered");
    FakeHosts hosts;
    // It has to be record-not-found: another error here answers 500, as the next test shows.
    if (!c.registered) hosts.current_fails = Error(db::kErrRecordNotFound);
    ScriptedSnapshots snapshots;
    Handler h(Quiet(), snapshots, hosts);
    auto req = Get(std::string("/api/v1/metrics/current") + c.query);
    http::Response resp;
    h.HandleCurrentMetrics(req, resp);
    EXPECT_EQ(resp.status, 200) << c.query;
    auto body = nlohmann::json::parse(resp.body);
    if (c.this_machine) {
      EXPECT_EQ(snapshots.calls, 1) << c.query;
      EXPECT_TRUE(body["cpu"].is_object()) << c.query;
      EXPECT_FALSE(body.contains("collecting_host_id")) << c.query;
      // Every poll of the dashboard comes here: this machine's row is read once, not once to
      // resolve and again to classify.
      EXPECT_EQ(hosts.current_reads, 1) << c.query;
    } else {
      // Another host's request must not trigger a collection, whose values would be this
      // machine's.
      EXPECT_EQ(snapshots.calls, 0) << c.query;
      EXPECT_EQ(body, kEmptyAnswer) << c.query;
    }
  }
}

TEST(CurrentMetricsHandler, FailuresAnswer500WithTheMessage) {
  struct Case {
    const char* name;
    const char* query;
    bool current_fails, lookup_fails, collect_fails;
    const char* error;
  } cases[] = {
      {"this machine's row unreadable", "", true, false, false, "database is locked"},
      {"lookup of another id fails", "?host_id=5", false, true, false, "database is locked"},
      {"classification fails", "?host_id=2", true, false, false, "database is locked"},
      {"collection fails", "", false, false, true, "metrics collection failed in every part"},
  };
  for (const Case& c : cases) {
    FakeHosts hosts;
    // Host 2 is found by the lookup, so in the classification case the failure comes from reading
    // this machine's own row, needed to tell whether 2 is this machine.
    if (c.current_fails) hosts.current_fails = Error("database is locked");
    if (c.lookup_fails) hosts.lookup_fails = Error("database is locked");
    ScriptedSnapshots snapshots;
    if (c.collect_fails) snapshots.fails = Error(kErrAllPartsFailed);
    Handler h(Quiet(), snapshots, hosts);
    auto req = Get(std::string("/api/v1/metrics/current") + c.query);
    http::Response resp;
    h.HandleCurrentMetrics(req, resp);
    EXPECT_EQ(resp.status, 500) << c.name;
    EXPECT_EQ(nlohmann::json::parse(resp.body), nlohmann::json({{"error", c.error}})) << c.name;
  }
}

TEST(CurrentMetricsHandler, TheCollectionWaitsUnderTheRequestsContext) {
  FakeHosts hosts;
  ScriptedSnapshots snapshots;
  Handler h(Quiet(), snapshots, hosts);
  auto req = Get("/api/v1/metrics/current");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Handlers find the request's context under this key.
  req.Set(kRequestContextKey, ctx);
  http::Response resp;
  h.HandleCurrentMetrics(req, resp);
  // Cancelled after the handler has returned: the copy kept in the fake still shares the cancel
  // signal, so no second thread is needed.
  cancel();
  EXPECT_TRUE(snapshots.seen.Done()) << "the service got the request's own context";
}

TEST(LogsHandler, AnswersTheRingsLinesAndTheirCount) {
  FakeHosts hosts;
  ScriptedSnapshots snapshots;
  // Holds three lines.
  platform::logbuffer::Buffer ring(3);
  Handler h(Quiet(), snapshots, hosts, ring);
  auto req = Get("/api/v1/logs");

  http::Response empty;
  h.HandleLogs(req, empty);
  EXPECT_EQ(empty.status, 200);
  // An empty ring gives an empty string and 0, not null.
  EXPECT_EQ(nlohmann::json::parse(empty.body), nlohmann::json({{"logs", ""}, {"lines", 0}}));

  // Five lines go into a ring of three, so "one" and "two" drop out. The byte 0xff never occurs in
  // valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd, and the last newline is not
  // returned. The space after \xff ends the escape; a "b" directly behind it would be read as
  // another hex digit.
  ring.Write("one\ntwo\nthree\nfour\n\xff bad byte\n");
  http::Response full;
  h.HandleLogs(req, full);
  EXPECT_EQ(nlohmann::json::parse(full.body),
            nlohmann::json({{"logs", "three\nfour\n\xef\xbf\xbd bad byte"}, {"lines", 3}}));
}

}  // namespace
}  // namespace keldra::collection
