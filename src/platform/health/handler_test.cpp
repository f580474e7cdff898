#include "platform/health/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/http_request.h"

namespace keldra::platform::health {
namespace {

// Answers from a script and records what it was asked, so that the handler's own decisions
// (which id reaches the service, which status goes out) can be checked apart from storage.
class ScriptedService final : public Service {
 public:
  Result<HealthResponse> GetHealth(const Context&, std::optional<std::uint32_t> host_id) override {
    ++calls;
    asked = host_id;
    if (fail) return Fail(*fail);
    HealthResponse r;
    r.Status = host_id ? "online" : "ok";
    r.Uptime = "5m";
    r.HostID = host_id.value_or(0);
    return r;
  }

  int calls = 0;
  std::optional<std::uint32_t> asked;
  std::optional<Error> fail;
};

http::Response Get(Handler& h, std::string_view target) {
  http::Request req = keldra::testing::GetRequest(target);
  http::Response resp;
  h.HandleHealth(req, resp);
  return resp;
}

log::Logger Quiet() {
  log::Options o;
  o.to_stderr = false;
  return log::Logger(o);
}

TEST(HealthHandler, HostIdDecidesWhatIsAskedAndHowItIsAnswered) {
  struct Case {
    const char* target;
    int status;
    bool reaches_service;
    std::optional<std::uint32_t> asked;
    const char* body_status;  // "status" member of a 200, or the "error" member otherwise
  } cases[] = {
      {"/api/v1/health", 200, true, std::nullopt, "ok"},
      {"/api/v1/health?host_id=", 200, true, std::nullopt, "ok"},
      {"/api/v1/health?host_id=7", 200, true, 7u, "online"},
      {"/api/v1/health?host_id=4294967295", 200, true, 4294967295u, "online"},
      {"/api/v1/health?host_id=0", 200, true, 0u, "online"},
      {"/api/v1/health?host_id=abc", 400, false, std::nullopt, "invalid host_id parameter"},
      {"/api/v1/health?host_id=4294967296", 400, false, std::nullopt, "invalid host_id parameter"},
      {"/api/v1/health?host_id=-1", 400, false, std::nullopt, "invalid host_id parameter"},
      {"/api/v1/health?host_id=+1", 400, false, std::nullopt, "invalid host_id parameter"},
      {"/api/v1/health?host_id=%207", 400, false, std::nullopt, "invalid host_id parameter"},
  };
  for (const Case& c : cases) {
    ScriptedService service;
    Handler h(Quiet(), service);
    http::Response resp = Get(h, c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(service.calls, c.reaches_service ? 1 : 0) << c.target;
    EXPECT_EQ(service.asked, c.asked) << c.target;
    auto body = nlohmann::json::parse(resp.body);
    if (c.status == 200) {
      EXPECT_EQ(body["status"], c.body_status) << c.target;
    } else {
      EXPECT_EQ(body, nlohmann::json({{"error", c.body_status}})) << c.target;
    }
  }
}

// The route is open: a failure's text, which may name the database and how to reach it, shows
// only in debug mode; an unknown host is a 404.
TEST(HealthHandler, FailuresSayLittleUnlessDebugging) {
  const Error outage("failed to connect: host=db.internal port=5432 user=keldra: refused");
  struct Case {
    Error err;
    bool debug;
    int status;
    std::string message;
  } cases[] = {
      {Error(kErrUnknownHost), false, 404, "host not found"},
      {Error(kErrUnknownHost), true, 404, "host not found"},
      {outage, false, 500, "failed to get health information"},
      {outage, true, 500, outage.Message()},
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service.fail = c.err;
    Handler h(Quiet(), service, c.debug);
    http::Response resp = Get(h, "/api/v1/health?host_id=9");
    EXPECT_EQ(resp.status, c.status) << c.err.Message();
    EXPECT_EQ(nlohmann::json::parse(resp.body), nlohmann::json({{"error", c.message}}));
  }
}

}  // namespace
}  // namespace keldra::platform::health
