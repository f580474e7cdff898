/*
 * Drives the handlers directly, without a server, over a real Service whose store is a fake. The
 * first test pins the mapping of errors to status and body, the second the order in which an
 * import takes its turn and reads its body, the third the binding of block and policy requests.
 * They compare whole answers, so a changed error text fails here as well.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "gateway/engine/handler.h"
#include "gateway/engine/testing_fakes.h"
#include "gateway/importer/import.h"
#include "lib/db/database.h"
#include "testing/http_request.h"
#include "testing/log_lines.h"

namespace keldra::gateway::engine {
namespace {

using nlohmann::json;

// A store whose database answers nothing but failures, or no such row.
class BrokenStore final : public Repository, public BlockRepository {
 public:
  Status DeleteByRouteID(const Context&, std::string_view) override { return Ok(); }
  // Gives the sentinel that Handler::Fail turns into 404; the update of an unknown route relies on
  // it.
  Result<Route> GetByRouteID(const Context&, std::string_view) override {
    return Fail(db::kErrRecordNotFound);
  }
  Result<std::vector<Route>> List(const Context&) override { return std::vector<Route>{}; }
  Status SetNetBirdState(const Context&, std::string_view,
                         const std::optional<NetBirdState>&) override {
    return Ok();
  }
  Status Upsert(const Context&, const Route&) override { return Ok(); }
  Status DeleteBlockByBlockID(const Context&, std::string_view) override { return Ok(); }
  Result<std::vector<Block>> ListBlocks(const Context&) override {
    // A plain error that wraps no sentinel, so it falls through to the 500 branch and the log
    // line.
    return Failf("database is locked");
  }
  Status UpsertBlock(const Context&, const Block&) override { return Ok(); }
  Result<bool> RoomFor(const Context&, std::string_view, long long) override { return true; }
  void TrimImportedBlocks(const Context&, long long) override {}
};

// An answer reduced to what the tests compare. The body is parsed, so the order of its members
// does not matter.
struct Answer {
  int status;
  json body;
};

class GatewayHandlerTest : public ::testing::Test {
 protected:
  // Names the endpoint by pointer to member and fills in only the route_id parameter; the test of
  // DeleteBlock needs block_id and so builds its own request.
  Answer Call(void (Handler::*method)(http::Request&, http::Response&), std::string body = "",
              std::string route_id = "", std::string_view target = "/api/v1/gateway") {
    http::Request req = keldra::testing::GetRequest(target);
    req.body = std::move(body);
    if (!route_id.empty()) req.params.emplace("route_id", route_id);
    http::Response resp;
    (handler_.*method)(req, resp);
    // A body that is not JSON becomes a discarded value here, which shows up as a failed
    // comparison and not as an exception.
    return {resp.status, json::parse(resp.body, nullptr, false)};
  }

  // The order of these members matters: the service takes pointers to the store and the
  // configuration, and the handler a reference to the service, so each must be built before its
  // user and destroyed after it.
  BrokenStore store_;
  MemoryConfig config_;
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  // Only these dependencies are given. The cases expecting "files unavailable" and "auto-block
  // storage unavailable" rest on the others being left out.
  Service service_{ServiceDeps{.Repo = &store_, .Blocks = &store_, .Config = &config_}};
  Handler handler_{keldra::testing::LoggerInto(lines_), service_};
};

TEST_F(GatewayHandlerTest, ErrorsAreAnsweredInOnePlace) {
  struct Case {
    std::string name;
    Answer got;
    Answer want;
  };
  // The calls run while this list is being built, in the order written, against one shared
  // fixture; the loop below only compares the answers.
  const std::vector<Case> cases = {
      {"unbindable config",
       Call(&Handler::SetConfig, "{"),
       {400, {{"code", "validation_error"}, {"error", "invalid config body"}}}},
      {"config of the wrong type",
       Call(&Handler::SetConfig, R"({"http_port":"80"})"),
       {400, {{"code", "validation_error"}, {"error", "invalid config body"}}}},
      {"config of unknown members alone",
       Call(&Handler::SetConfig, R"({"enable":true,"node":"52:54:00:00:00:01"})"),
       {400, {{"code", "validation_error"}, {"error", "invalid config body"}}}},
      {"empty config object",
       Call(&Handler::SetConfig, "{}"),
       {400, {{"code", "validation_error"}, {"error", "invalid config body"}}}},
      {"unbindable route",
       Call(&Handler::CreateRoute, "[]"),
       {400, {{"code", "validation_error"}, {"error", "invalid route body"}}}},
      {"refused route",
       Call(&Handler::CreateRoute, R"({"domain":"x y"})"),
       {400,
        {{"code", "validation_error"},
         {"error", "validation error: domain must be a valid hostname (optionally *.wildcard)"}}}},
      {"unknown route",
       Call(&Handler::UpdateRoute, R"({"domain":"a.example.com"})", "abc"),
       {404, {{"code", "not_found"}, {"error", "route not found"}}}},
      {"deleting an unknown route",
       Call(&Handler::DeleteRoute, "", "abc"),
       {200, {{"status", "deleted"}}}},
      {"a failing database", Call(&Handler::ListBlocks), {500, {{"error", "database is locked"}}}},
      {"an empty page",
       Call(&Handler::GetState, "", "", "/api/v1/gateway?limit=0"),
       {400, {{"code", "validation_error"}, {"error", "limit must be 1 to 1000"}}}},
      {"a page too large",
       Call(&Handler::GetState, "", "", "/api/v1/gateway?offset=5&limit=1001"),
       {400, {{"code", "validation_error"}, {"error", "limit must be 1 to 1000"}}}},
      {"an offset that is no number",
       Call(&Handler::GetState, "", "", "/api/v1/gateway?offset=-1"),
       {400, {{"code", "validation_error"}, {"error", "offset must be a whole number"}}}},
      {"files off the gateway",
       Call(&Handler::Files),
       {200, {{"files", json::array()}, {"error", "files unavailable"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.want.status) << c.name;
    EXPECT_EQ(c.got.body, c.want.body) << c.name;
  }
  // Three of the cases reach the service and come back through Handler::Fail with an error: the
  // refused route as 400, the unknown route as 404 and the failing database as 500. Only the last
  // may leave a line.
  EXPECT_EQ(lines_->Count(log::Level::kError, "gateway: request failed"), 1)
      << "only the unexpected failure is logged";
}

// Imports take turns before their bodies are read: while one runs, another is turned away
// without its body being parsed, whatever the body holds; once it is done the body is read.
TEST_F(GatewayHandlerTest, AnImportWaitsForItsTurnBeforeItsBodyIsRead) {
  const json busy = {{"code", "import_busy"}, {"error", importer::kErrImportBusy.Message()}};
  const json unread = {{"error", "yaml is required"}};
  // Each body would be refused with 400 if it were read, so a 429 shows that the turn was asked
  // for first.
  struct Case {
    std::string body;
    json after;  // the answer once the running import is done
  } cases[] = {
      {"{not json", unread},
      {R"({"yaml":7})", unread},
      {json{{"yaml", std::string(importer::kMaxDocumentBytes + 1, '#')}}.dump(),
       {{"error", "import document too large (1 MiB max)"}}},
  };
  {
    // Another request's import, running on its own thread meanwhile.
    std::latch taken(1), finish(1);
    // Declared after the latches, so at the end of the block the thread is joined before they are
    // destroyed, and its slot is free again when the second loop starts.
    std::jthread running([&] {
      auto slot = importer::TakeImportSlot();
      // An expectation and not an assertion: a failure must not leave the lambda before
      // count_down, or the test would wait forever.
      EXPECT_TRUE(slot);
      taken.count_down();
      finish.wait();
    });
    // Without this wait the first call could take the slot before the other thread does.
    taken.wait();
    for (const Case& c : cases) {
      Answer got = Call(&Handler::Import, c.body);
      EXPECT_EQ(got.status, 429) << c.body.substr(0, 20);
      EXPECT_EQ(got.body, busy) << c.body.substr(0, 20);
    }
    // Lets the thread go only after all the busy answers are in; the slot was held throughout the
    // loop.
    finish.count_down();
  }
  for (const Case& c : cases) {
    // The same bodies are now read: the first two yield no usable yaml, and the third is one byte
    // over the limit.
    Answer got = Call(&Handler::Import, c.body);
    EXPECT_EQ(got.status, 400) << c.body.substr(0, 20);
    EXPECT_EQ(got.body, c.after) << c.body.substr(0, 20);
  }
}

// Blocks and the auto-block policy: bodies are checked before the service is asked, and only
// "true" or "1" ask for an exemption (which needs the block list, broken here).
TEST_F(GatewayHandlerTest, BlockAndPolicyRequests) {
  auto unblock = [&](std::string query) {
    http::Request req = keldra::testing::GetRequest("/api/v1/gateway/blocks/abc?exempt=" + query);
    req.params.emplace("block_id", "abc");
    http::Response resp;
    handler_.DeleteBlock(req, resp);
    return resp.status;
  };
  // Neither spelling asks for an exemption, so the broken block list is not consulted and the
  // delete succeeds.
  EXPECT_EQ(unblock("TRUE"), 200);
  EXPECT_EQ(unblock("yes"), 200);
  // The exemption leads to ListBlocks, whose plain error becomes a 500.
  EXPECT_EQ(unblock("true"), 500);
  EXPECT_EQ(unblock("1"), 500);

  struct Case {
    std::string name;
    Answer got;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"unbindable block",
       Call(&Handler::CreateBlock, R"({"cidr":7})"),
       {400, {{"code", "validation_error"}, {"error", "invalid block body"}}}},
      {"unbindable policy",
       Call(&Handler::SetAutoBlock, R"({"threshold":"70"})"),
       {400, {{"code", "validation_error"}, {"error", "invalid auto-block body"}}}},
      {"policy without storage",
       Call(&Handler::SetAutoBlock, R"({"enabled":true})"),
       {400,
        {{"code", "validation_error"},
         {"error", "validation error: auto-block storage unavailable"}}}},
      {"no policy stored",
       Call(&Handler::GetAutoBlock),
       {200,
        {{"autoblock",
          {{"enabled", false}, {"threshold", 0}, {"ttl_hours", 0.0}, {"exempt", json::array()}}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.want.status) << c.name;
    // JSON numbers compare by value, so the expected 0.0 matches the ttl_hours that the handler
    // sends as a whole 0.
    EXPECT_EQ(c.got.body, c.want.body) << c.name;
  }
}

}  // namespace
}  // namespace keldra::gateway::engine
