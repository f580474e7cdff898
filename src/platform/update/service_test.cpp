#include "platform/update/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace keldra::platform::update {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Hands out the queued answers in turn and counts the calls.
class FakeChecker final : public ReleaseChecker {
 public:
  Result<Findings> Check(const Context&, std::string_view channel) override {
    channels.emplace_back(channel);
    Result<Findings> next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  std::vector<Result<Findings>> answers;
  std::vector<std::string> channels;
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  testing::FakeClock clock_;
};

TEST_F(UpdateServiceTest, NativeStatusLeavesOutWhatIsEmptyOrFalse) {
  auto svc = NewService("", root_.Join("data"), false, nullptr, nullptr,
                        {.clock = &clock_, .root = root_.Path()});
  svc->WithDeployWebhook("   ", nullptr).WithReleaseChannel("", nullptr);
  nlohmann::ordered_json j = ToJson(svc->Status());

  std::vector<std::string> want = {"current", "commit",           "built_at",    "deployment",
                                   "channel", "update_available", "auto_update", "sources"};
  if (version::Commit().empty()) want.erase(want.begin() + 1);
  EXPECT_THAT(Keys(j), ElementsAreArray(want)) << j.dump();
  EXPECT_EQ(j["current"], version::BuiltIn());
  EXPECT_EQ(j["built_at"], version::BuildTime());
  EXPECT_EQ(j["deployment"], "native");
  EXPECT_EQ(j["channel"], "stable");
  EXPECT_EQ(j["update_available"], false);
  EXPECT_EQ(j["auto_update"], false);
  // A blank repository means the project's own, on GitHub.
  EXPECT_EQ(j["sources"].dump(),
            R"([{"name":"github","repo_url":"https://github.com/corvane/brimlet",)"
            R"("raw_url":"https://raw.githubusercontent.com/corvane/brimlet/main"}])");
}

TEST_F(UpdateServiceTest, ReportsTheConfiguredVersionAndAsksWhoManagesTheStackEachTime) {
  bool declared = false;
  auto svc = NewService(
      "", root_.Join("data"), false, nullptr, nullptr,
      {.clock = &clock_, .root = root_.Path(), .current_version = "1.4.0-rc.1", .managed = [&] {
         return setup::ManagedSettings{.declared = declared};
       }});
  nlohmann::ordered_json j = ToJson(svc->Status());
  EXPECT_EQ(j["current"], "1.4.0-rc.1");
  EXPECT_FALSE(j.contains("managed_externally"));
  declared = true;
  EXPECT_EQ(ToJson(svc->Status())["managed_externally"], true);
}

TEST_F(UpdateServiceTest, ContainerStatusNamesTheWebhookButNeverShowsIt) {
  root_.WriteFile(".dockerenv", "");
  std::filesystem::create_directories(root_.Join("etc/dokploy"));
  auto svc = NewService(
      " /acme/keldra/ ", root_.Join("data"), true, nullptr, nullptr,
      {.clock = &clock_,
       .root = root_.Path(),
       .sources = {.web_url = "http://127.0.0.1:1/web", .raw_url = "http://127.0.0.1:1/raw"}});
  svc->WithDeployWebhook(" https://deploy.example/api/hook?token=s3cret ", nullptr)
      .WithReleaseChannel(" BeTa ", nullptr);
  nlohmann::ordered_json j = ToJson(svc->Status());

  std::vector<std::string> want = {"current",
                                   "commit",
                                   "built_at",
                                   "deployment",
                                   "channel",
                                   "update_available",
                                   "auto_update",
                                   "managed_externally",
                                   "deploy_webhook_configured",
                                   "sources"};
  if (version::Commit().empty()) want.erase(want.begin() + 1);
  EXPECT_THAT(Keys(j), ElementsAreArray(want)) << j.dump();
  EXPECT_EQ(j["deployment"], "docker");
  EXPECT_EQ(j["channel"], "beta");
  EXPECT_EQ(j["auto_update"], true);
  EXPECT_EQ(j["managed_externally"], true);
  EXPECT_EQ(j["deploy_webhook_configured"], true);
  EXPECT_EQ(j["sources"].dump(),
            R"([{"name":"github","repo_url":"http://127.0.0.1:1/web/acme/keldra",)"
            R"("raw_url":"http://127.0.0.1:1/raw/acme/keldra/main"}])");
  const std::string text = j.dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("deploy.example"), std::string::npos);
}

TEST_F(UpdateServiceTest, NoSourceMeansNoSourcesMember) {
  auto svc = NewService("", "", false, nullptr, nullptr,
                        {.clock = &clock_, .root = root_.Path(), .sources = {.default_repo = ""}});
  EXPECT_FALSE(ToJson(svc->Status()).contains("sources"));
}

TEST_F(UpdateServiceTest, RefreshChecksOnlyWhenTheLastSuccessIsStale) {
  auto checker = std::make_shared<FakeChecker>();
  auto lines = std::make_shared<testing::LogLines>();
  auto svc = NewService("acme/keldra", "", false, nullptr, nullptr,
                        {.logger = testing::LoggerInto(lines),
                         .clock = &clock_,
                         .root = root_.Path(),
                         .checker = checker});
  const auto minute = std::chrono::seconds(60);
  checker->answers = {Fail(Error("mirror down")), Findings{.latest = "v999.0.0"},
                      Findings{.latest = "v" + version::BuiltIn()}};

  // Failures do not count as a check: the next refresh asks again at once.
  svc->RefreshIfStale(Context::Background(), minute);
  EXPECT_EQ(lines->Count(log::Level::kDebug, "update: forced check failed"), 1);
  EXPECT_FALSE(ToJson(svc->Status()).contains("checked_at"));
  clock_.Advance(std::chrono::milliseconds(1500));
  svc->RefreshIfStale(Context::Background(), minute);
  nlohmann::ordered_json j = ToJson(svc->Status());
  EXPECT_EQ(j["latest"], "v999.0.0");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["checked_at"], "2025-12-14T13:46:41Z");  // whole seconds

  // Even a caller that wants nothing older than a second waits the floor out.
  clock_.Advance(std::chrono::seconds(5));
  svc->RefreshIfStale(Context::Background(), std::chrono::seconds(1));
  clock_.Advance(std::chrono::seconds(54));
  svc->RefreshIfStale(Context::Background(), minute);
  clock_.Advance(std::chrono::seconds(1));
  svc->RefreshIfStale(Context::Background(), minute);
  EXPECT_EQ(checker->channels.size(), 3u);
  j = ToJson(svc->Status());
  EXPECT_EQ(j["latest"], "v" + version::BuiltIn());
  EXPECT_EQ(j["update_available"], false);
  EXPECT_EQ(j["checked_at"], "2025-12-14T13:47:41Z");
}

TEST_F(UpdateServiceTest, RefreshWithoutACheckerKnowsNothing) {
  auto svc = NewService("", "", false, nullptr, nullptr, {.clock = &clock_, .root = root_.Path()});
  svc->RefreshIfStale(Context::Background(), std::chrono::seconds(60));
  nlohmann::ordered_json j = ToJson(svc->Status());
  EXPECT_FALSE(j.contains("checked_at"));
  EXPECT_FALSE(j.contains("latest"));
}

}  // namespace
}  // namespace keldra::platform::update
