/*
 * Checks the command helpers without a real node: the port and error text functions directly, the
 * API client against a loopback server with canned answers, and the output class against files in
 * a temporary directory. The expected strings fix what users see, so a change of wording or
 * fallback shows up here.
 */
#include <gtest/gtest.h>

#include "app/nodecli/commands.h"
#include "app/nodecli/local_api.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace keldra::app::nodecli {
namespace {

TEST(NodeCLITest, DefaultLocalPort) {
  for (const auto& [addr, port] : {std::pair{":9090", "9090"},
                                   {"", "8080"},
                                   {"0.0.0.0:", "8080"},
                                   {"0.0.0.0:8443", "8443"},
                                   {" [::]:7000 ", "7000"},
                                   {"localhost", "8080"}}) {
    EXPECT_EQ(defaultLocalPort(addr), port) << addr;
  }
}

TEST(NodeCLITest, JoinErrorText) {
  EXPECT_EQ(joinErrorText(R"({"error":"invalid token","detail":"expired"})"),
            "invalid token (expired)");
  EXPECT_EQ(joinErrorText(R"({"error":"invalid token"})"), "invalid token");
  EXPECT_EQ(joinErrorText("  <html>Bad Gateway</html>\n"), "<html>Bad Gateway</html>");
  // A `detail` without an `error` is no message, so the body comes back as it was.
  EXPECT_EQ(joinErrorText(R"({"detail":"only"})"), R"({"detail":"only"})");
}

TEST(NodeCLITest, GetUnwrapsDataAndRefusesWhatIsNoAnswer) {
  testing::LoopbackServer server([](http::Request& req, http::Response& resp) {
    if (req.path == "/api/v1/wrapped") return resp.SetJSON(200, R"({"data":{"a":1}})");
    if (req.path == "/api/v1/bare") return resp.SetJSON(200, R"({"status":"ok"})");
    if (req.path == "/api/v1/html") return resp.SetText(200, "<html></html>", "text/html");
    resp.SetJSON(500, R"({"error":"boom"})");
  });
  localAPI api(std::to_string(server.Port()));
  EXPECT_EQ(api.get("/wrapped")->dump(), R"({"a":1})");
  EXPECT_EQ(api.get("/bare")->dump(), R"({"status":"ok"})");
  EXPECT_FALSE(api.get("/html"));
  // The message carries the path as the caller gave it, without host or /api/v1.
  auto failed = api.get("/boom");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "/boom: HTTP 500");
}

TEST(NodeCLITest, OutputGoesToTheLogFileOnlyWhenItOpens) {
  testing::TempDir dir;
  {
    // The parent directory does not exist, so the open fails and Line must still work.
    cliOut out(dir.Join("missing/dir/log"), "wait");
    out.Line("to stdout only");
  }
  const std::string log = dir.Join("cli.log");
  for (int run = 0; run < 2; ++run) {
    cliOut out(log, "join");
    out.Line("line " + std::to_string(run));
  }
  const std::string text = testing::ReadFile(log);
  EXPECT_TRUE(text.starts_with("--- keldra join, 20")) << text;
  EXPECT_NE(text.find("\nline 0\n--- keldra join, "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nline 1\n")) << text;
}

}  // namespace
}  // namespace keldra::app::nodecli
