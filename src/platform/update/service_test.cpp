/*
 * Exercises the update service from outside: each service is built on a temporary root directory
 * and a clock the tests move by hand, then judged by its status JSON, its returned errors, its log
 * lines and the files it leaves. The plain fixture covers what the status says about settings and
 * surroundings. The derived fixture adds a fake release forge and records requested container
 * images, so a test can follow a release from the check through the decision to its installation.
 * Forge, clock, log and image list belong to the fixture and are shared by the services a test
 * creates, so counts add up over a whole test unless they are cleared. The last test checks the
 * image tag helpers alone.
 */
#include "platform/update/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/base/timefmt.h"
#include "platform/update/staged.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_forge.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace keldra::platform::update {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The member names in the order they were inserted, which ordered_json keeps and a plain json
// object would sort. Tests compare this list whole, so both an extra member and a changed order
// fail.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // Stands for the file system root: the service looks for signs of its surroundings, such as
  // .dockerenv, below this directory instead of on the machine running the tests.
  testing::TempDir root_;
  // Services hold a pointer to this clock. They are locals of the test bodies and so are destroyed
  // before the fixture is. Time moves when a test calls Advance.
  testing::FakeClock clock_;
};

TEST_F(UpdateServiceTest, NativeStatusLeavesOutWhatIsEmptyOrFalse) {
  // A release key is given so that the status has no missing-key member to add, which would break
  // the exact member list below.
  auto svc = NewService("", root_.Join("data"), false, nullptr, nullptr,
                        {.clock = &clock_,
                         .root = root_.Path(),
                         .native = {.signing_key = testing::NewReleaseKey().public_base64}});
  // A webhook of nothing but spaces counts as none, so deploy_webhook_configured stays out, and an
  // empty channel falls back to stable.
  svc->WithDeployWebhook("   ", nullptr).WithReleaseChannel("", nullptr);
  nlohmann::ordered_json j = ToJson(svc->Status());

  std::vector<std::string> want = {"current", "commit",           "built_at",    "deployment",
                                   "channel", "update_available", "auto_update", "sources"};
  // Index 1 is "commit". A build that carries no commit leaves that member out, and the expected
  // list has to follow the build under test.
  if (version::Commit().empty()) want.erase(want.begin() + 1);
  EXPECT_THAT(Keys(j), ElementsAreArray(want)) << j.dump();
  EXPECT_EQ(j["current"], version::BuiltIn());
  EXPECT_EQ(j["built_at"], version::BuildTime());
  EXPECT_EQ(j["deployment"], "native");
  EXPECT_EQ(j["channel"], "stable");
  EXPECT_EQ(j["update_available"], false);
  EXPECT_EQ(j["auto_update"], false);
  // A blank repository means the project's own: its forge first, then GitHub.
  EXPECT_EQ(j["sources"].dump(),
            R"([{"name":"git.corvane.dev","repo_url":"https://git.corvane.dev/corvane/brimlet",)"
            R"("raw_url":"https://git.corvane.dev/api/v1/repos/corvane/brimlet/raw/main"},)"
            R"({"name":"github","repo_url":"https://github.com/corvane/brimlet",)"
            R"("raw_url":"https://raw.githubusercontent.com/corvane/brimlet/main"}])");
}

TEST_F(UpdateServiceTest, ReportsTheConfiguredVersionAndAsksWhoManagesTheStackEachTime) {
  // The callback captures this flag by reference, so flipping it below changes the answer without
  // building a new service. Had the first answer been stored, the last expectation would fail.
  bool declared = false;
  auto svc = NewService(
      "", root_.Join("data"), false, nullptr, nullptr,
      {.clock = &clock_, .root = root_.Path(), .current_version = "1.4.0-rc.1", .managed = [&] {
         return setup::ManagedSettings{.declared = declared};
       }});
  nlohmann::ordered_json j = ToJson(svc->Status());
  EXPECT_EQ(j["current"], "1.4.0-rc.1");
  // A false value is left out of the JSON rather than written as false, hence the test for the
  // member's absence.
  EXPECT_FALSE(j.contains("managed_externally"));
  declared = true;
  EXPECT_EQ(ToJson(svc->Status())["managed_externally"], true);
}

TEST_F(UpdateServiceTest, ContainerStatusNamesTheWebhookButNeverShowsIt) {
  // An empty file is enough: its presence under the root is what makes the deployment "docker"
  // instead of "native".
  root_.WriteFile(".dockerenv", "");
  // No managed callback is passed in this test, so the managed_externally expected below has to
  // come from what the service finds out by itself.
  std::filesystem::create_directories(root_.Join("etc/dokploy"));
  // The repository is given with spaces and slashes around it and must come out as acme/keldra,
  // since it is joined to both base URLs. With the mirror "off", one source remains in the list.
  auto svc = NewService(" /acme/keldra/ ", root_.Join("data"), true, nullptr, nullptr,
                        {.clock = &clock_,
                         .root = root_.Path(),
                         .sources = {.web_url = "http://127.0.0.1:1/web",
                                     .raw_url = "http://127.0.0.1:1/raw",
                                     .mirror = "off"}});
  // Both settings are trimmed, and the channel is also lowered in case: " BeTa " is reported as
  // "beta".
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
  // The search runs over the whole serialized status, so the webhook's host and token may not turn
  // up in any member, nested ones included.
  const std::string text = j.dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("deploy.example"), std::string::npos);
}

// Only systemd sets INVOCATION_ID; a container's server is never restarted through a unit.
TEST_F(UpdateServiceTest, NamesTheSystemdUnitOfANativeServerThatSystemdStarted) {
  struct Case {
    const char* name;
    bool container;
    NativeSettings native;
    const char* unit;  // empty: no member
  } cases[] = {
      {"by hand", false, {}, ""},
      {"under systemd", false, {.invocation_id = "0f3c"}, "keldra"},
      {"another unit",
       false,
       {.systemd_unit = " keldra-edge ", .invocation_id = "0f3c"},
       "keldra-edge"},
      {"in a container", true, {.invocation_id = "0f3c"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root. With the fixture's, the .dockerenv of a container case would
    // stay behind and turn later native cases into containers.
    testing::TempDir root;
    if (c.container) root.WriteFile(".dockerenv", "");
    // The unit name needs an invocation id to appear. With an id and no systemd_unit the name is
    // "keldra"; a configured name is trimmed, so " keldra-edge " becomes "keldra-edge".
    auto svc = NewService("", "", false, nullptr, nullptr,
                          {.clock = &clock_, .root = root.Path(), .native = c.native});
    nlohmann::ordered_json j = ToJson(svc->Status());
    // An absent member reads as "" here, so one comparison serves both the cases that expect a
    // name and those that expect none.
    EXPECT_EQ(j.value("systemd_unit", ""), c.unit) << j.dump();
  }
}

TEST_F(UpdateServiceTest, NoSourceMeansNoSourcesMember) {
  // The repository argument, the default repository and the mirror are all empty, so nothing is
  // left to build a source from. The member is then dropped instead of being an empty array.
  auto svc = NewService(
      "", "", false, nullptr, nullptr,
      {.clock = &clock_, .root = root_.Path(), .sources = {.default_repo = "", .mirror = ""}});
  EXPECT_FALSE(ToJson(svc->Status()).contains("sources"));
}

// A service whose only source is the fake forge's GitHub-style API.
class ForgeServiceTest : public UpdateServiceTest {
 protected:
  // Fills in what the forge tests share and returns the changed copy. It overwrites clock, root,
  // sources, logger and request_image whatever the caller put there, so a test that wants its own
  // sources or image callback must set them on the result. Other fields, such as current_version
  // and managed, pass through.
  Options With(Options o) {
    o.clock = &clock_;
    o.root = root_.Path();
    o.sources = {.api_url = forge_.URL(), .registry_host = "127.0.0.1:1", .mirror = "off"};
    o.logger = testing::LoggerInto(lines_);
    // Stands in for the controller that would recreate the stack: it notes the image name and
    // reports success. It takes no lock, so a test that looks at images_ while an installation
    // still runs needs a callback of its own.
    o.request_image = [this](const std::string& image) {
      images_.push_back(image);
      return Ok();
    };
    return o;
  }
  // One entry of the release list as the forge's API returns it, without downloadable files. That
  // is enough for container updates, which need the tag alone; native installations use
  // PublishRelease.
  nlohmann::json Release(const std::string& tag, bool prerelease = false) {
    return {{"tag_name", tag}, {"prerelease", prerelease}, {"draft", false}};
  }

  testing::FakeForge forge_;
  // Shared with the logger made in With, so lines from every service of a test end up in the same
  // log and are counted together.
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  std::vector<std::string> images_;
};

TEST_F(ForgeServiceTest, RefreshChecksOnlyWhenTheLastSuccessIsStale) {
  auto svc = NewService("acme/keldra", "", false, nullptr, nullptr, With({}));
  const auto minute = std::chrono::seconds(60);
  // The fault applies to request paths under /repos/, where the releases are listed, and makes
  // them answer with status 500.
  forge_.SetFault("/repos/", testing::ForgeFault::kServerError);

  // Failures do not count as a check: the next refresh asks again at once. The status says
  // when the check failed and why, naming the source.
  svc->RefreshIfStale(Context::Background(), minute);
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "update: forced check failed"), 1);
  nlohmann::ordered_json failed = ToJson(svc->Status());
  EXPECT_FALSE(failed.contains("checked_at"));
  EXPECT_FALSE(failed.contains("latest"));
  EXPECT_EQ(failed["check_failed_at"],
            FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now())));
  EXPECT_EQ(failed["check_error"],
            "no release source answered: github releases API returned 500 Internal Server Error");
  forge_.SetFault("/repos/", testing::ForgeFault::kNone);
  // No current_version is set, so the service compares against the version built into it, and
  // v999.0.0 is newer than that.
  forge_.SetReleases({Release("v999.0.0")});
  clock_.Advance(std::chrono::milliseconds(1500));
  svc->RefreshIfStale(Context::Background(), minute);
  nlohmann::ordered_json j = ToJson(svc->Status());
  EXPECT_EQ(j["latest"], "v999.0.0");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["checked_at"], "2025-12-14T13:46:41Z");  // whole seconds
  EXPECT_FALSE(j.contains("check_failed_at")) << "a success clears the failure";
  EXPECT_FALSE(j.contains("check_error"));

  // Even a caller that wants nothing older than a second waits the floor out.
  forge_.SetReleases({Release("v" + version::BuiltIn())});
  // The last success is 5 seconds old here and the caller accepts 1 second, yet no request may
  // follow. At 5 + 54 = 59 seconds a caller accepting 60 is still served the old finding; one
  // second more makes exactly 60, which already counts as stale.
  clock_.Advance(std::chrono::seconds(5));
  svc->RefreshIfStale(Context::Background(), std::chrono::seconds(1));
  clock_.Advance(std::chrono::seconds(54));
  svc->RefreshIfStale(Context::Background(), minute);
  EXPECT_EQ(ToJson(svc->Status())["latest"], "v999.0.0");
  clock_.Advance(std::chrono::seconds(1));
  svc->RefreshIfStale(Context::Background(), minute);
  // Three requests in all: the failed one, the first success and the one at 60 seconds. The two
  // refreshes in between must not have reached the forge.
  EXPECT_EQ(forge_.Requests("/repos/acme/keldra/releases"), 3);
  j = ToJson(svc->Status());
  EXPECT_EQ(j["latest"], "v" + version::BuiltIn());
  EXPECT_EQ(j["update_available"], false);
  // Exactly 60 seconds after the earlier checked_at, since the fake clock moved by 5, 54 and 1
  // seconds.
  EXPECT_EQ(j["checked_at"], "2025-12-14T13:47:41Z");
}

TEST_F(ForgeServiceTest, AutomaticUpdatesApplyEachReleaseOnceAcrossRestartsAndNeverGoBack) {
  root_.WriteFile(".dockerenv", "");
  const std::string data = root_.Join("data");
  std::filesystem::create_directories(data);
  forge_.SetReleases({Release("v1.5.0")});
  {
    // The inner scope ends this service before the next one is made on the same data directory,
    // which models a restart: what the second one knows of the first must come from disk.
    auto svc = NewService("acme/keldra", data, false, nullptr, nullptr,
                          With({.current_version = "1.0.0"}));
    // Turning automatic updates on also checks and applies before it returns, so the requested
    // image can be inspected at once. The tag v1.5.0 becomes image tag 1.5.0, without the v.
    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
    ASSERT_EQ(images_.size(), 1u);
    EXPECT_EQ(images_[0], "127.0.0.1:1/acme/keldra:1.5.0");
    // The record that outlives the restart. Its two ends are compared, so member order and tag are
    // fixed while the time between them is left open.
    const std::string state = testing::ReadFile(data + "/webhook-update.json");
    EXPECT_TRUE(state.starts_with(R"({"at":")")) << state;
    EXPECT_TRUE(state.ends_with(R"(","last_triggered_tag":"v1.5.0"})")) << state;
  }
  // Restarted, still on the old image: v1.5.0 is not applied again; v1.5.1 is.
  auto svc =
      NewService("acme/keldra", data, false, nullptr, nullptr, With({.current_version = "1.0.0"}));
  // The running version is still 1.0.0, so v1.5.0 looks newer again. The recorded tag is what
  // holds back a second request, which would otherwise recreate the stack at every start.
  ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
  EXPECT_EQ(images_.size(), 1u);
  forge_.SetReleases({Release("v1.5.1"), Release("v1.5.0")});
  ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
  ASSERT_EQ(images_.size(), 2u);
  EXPECT_EQ(images_[1], "127.0.0.1:1/acme/keldra:1.5.1");

  // The stable channel offers an older release, but only an administrator takes it.
  auto newer = NewService("acme/keldra", root_.Join("other"), false, nullptr, nullptr,
                          With({.current_version = "2.0.0"}));
  ASSERT_TRUE(newer->SetAutoUpdate(Context::Background(), true));
  // The status reports an available update even though the release is older, because it differs
  // from the running one. Whoever reads this flag must not take it to mean "newer".
  EXPECT_EQ(ToJson(newer->Status())["update_available"], true);
  EXPECT_EQ(images_.size(), 2u);
  auto manual = newer->UpdateNow(Context::Background());
  ASSERT_TRUE(manual) << manual.error().Message();
  EXPECT_EQ(*manual, "Pulling the latest image and recreating the stack — this can take a moment.");
  ASSERT_EQ(images_.size(), 3u);
  EXPECT_EQ(images_[2], "127.0.0.1:1/acme/keldra:1.5.1");
}

// "Update now" answers while its installation still runs, and a second one meanwhile (pressed
// again, or automatic updates turned on) begins nothing: the installation runs once, followed by
// the status until it ends.
TEST_F(ForgeServiceTest, UpdateNowRunsOnceAsAJobThatTheStatusFollows) {
  root_.WriteFile(".dockerenv", "");
  forge_.SetReleases({Release("v1.5.0")});
  // Guards images_ and release: the installation runs on another thread while this test goes on,
  // so the callback and the test touch both at the same time.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Options o = With({.current_version = "1.0.0"});
  // A controller that takes its time to take the request, as a slow download does.
  o.request_image = [&](const std::string& image) {
    std::unique_lock lock(mu);
    images_.push_back(image);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Ok();
  };
  auto svc = NewService("acme/keldra", root_.Join("data"), false, nullptr, nullptr, o);
  // Checks beforehand so that the release is already known when the update starts.
  ASSERT_TRUE(svc->Check(Context::Background()));

  // The argument is how long to wait for the installation to end. After 1 ms it cannot have ended,
  // so the call succeeds with an empty optional instead of a message.
  auto first = svc->StartUpdateNow(std::chrono::milliseconds(1));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->has_value()) << "answered while the installation runs";
  EXPECT_EQ(ToJson(svc->Status())["update_running"], true);
  auto second = svc->StartUpdateNow(std::chrono::milliseconds(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrUpdateRunning));
  // Unlike the second button press, this is no error: the setting is taken, and the running
  // installation is left to itself.
  ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true, std::chrono::milliseconds(1)));
  {
    std::unique_lock lock(mu);
    // The installation's thread may not have reached the callback yet, so wait for its image
    // first. The predicate also covers the case where the notification came before this wait
    // began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !images_.empty(); }));
    release = true;
    cv.notify_all();
  }
  // The callback's return is not yet the end of the job, which finishes on its own thread, so the
  // status is polled until the member disappears.
  EXPECT_TRUE(
      testing::Eventually([&] { return !ToJson(svc->Status()).contains("update_running"); }));
  const nlohmann::ordered_json done = ToJson(svc->Status());
  EXPECT_FALSE(done.contains("update_running")) << done.dump();
  EXPECT_FALSE(done.contains("update_error")) << done.dump();
  // Three attempts, one image: neither the second press nor the automatic update was queued to run
  // later.
  EXPECT_EQ(images_, std::vector<std::string>{"127.0.0.1:1/acme/keldra:1.5.0"});

  // Once it has ended, the next one runs, and a failure is reported by the status too.
  forge_.SetReleases({});
  forge_.SetFault("/repos/", testing::ForgeFault::kServerError);
  svc = NewService("acme/keldra", root_.Join("other"), false, nullptr, nullptr,
                   With({.current_version = "1.0.0"}));
  // With kUntilDone the call waits for the end and hands back the failure itself. The status must
  // carry the reason too, for a caller that had stopped waiting.
  auto failed = svc->StartUpdateNow(kUntilDone);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrNoSourceAnswered)) << failed.error().Message();
  EXPECT_THAT(ToJson(svc->Status()).value("update_error", ""),
              HasSubstr("cannot tell whether a newer release exists"));
}

TEST_F(ForgeServiceTest, ContainerUpdatesThatCannotReachAControllerWriteNothing) {
  root_.WriteFile(".dockerenv", "");
  forge_.SetReleases({Release("v1.5.0")});
  // An outside orchestrator without a webhook: reported, never applied.
  auto managed = NewService("acme/keldra", root_.Join("data"), false, nullptr, nullptr,
                            With({.current_version = "1.0.0", .managed = [] {
                                    return setup::ManagedSettings{.declared = true};
                                  }}));
  // Succeeds although nothing can be applied: the setting and the check are one matter, and
  // applying is skipped for a stack managed elsewhere.
  ASSERT_TRUE(managed->SetAutoUpdate(Context::Background(), true));
  EXPECT_EQ(ToJson(managed->Status())["update_available"], true);
  auto refused = managed->UpdateNow(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "this deployment is managed by an external orchestrator — redeploy there"))
      << refused.error().Message();
  EXPECT_TRUE(images_.empty());

  // No data directory: no request, and nothing written where the command happens to run.
  auto bare = NewService("acme/keldra", "", false, nullptr, nullptr,
                         With({.current_version = "1.0.0", .request_image = nullptr}));
  // The check succeeds and finds v1.5.0, so the refusal below is about the missing data directory
  // and not about an unknown release.
  ASSERT_TRUE(bare->Check(Context::Background()));
  auto none = bare->UpdateNow(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no data directory"), std::string::npos);
  // A relative path, so it looks in the working directory of the test process, where a file name
  // joined to an empty data directory would land.
  EXPECT_FALSE(std::filesystem::exists("desired-state.json"));
}

// A source that cannot be reached at all: the reason names it and where it was asked, and a
// failure after a success keeps what that success found.
TEST_F(ForgeServiceTest, AnUnreachableSourceIsNamedAndTheLastFindingsStay) {
  auto svc = NewService("acme/keldra", "", false, nullptr, nullptr, With({}));
  forge_.SetReleases({Release("v999.0.0")});
  ASSERT_TRUE(svc->Check(Context::Background()));
  Options offline = With({});
  // Replaced after With, which points every service at the fake forge. Only this service loses its
  // source; the other one keeps the working forge.
  offline.sources.api_url = "http://127.0.0.1:1";
  auto gone = NewService("acme/keldra", "", false, nullptr, nullptr, std::move(offline));
  auto st = gone->Check(Context::Background());
  ASSERT_FALSE(st);
  const nlohmann::ordered_json j = ToJson(gone->Status());
  // Compared as a substring because what follows the URL is the transport's own wording of the
  // failure.
  EXPECT_THAT(j.value("check_error", ""),
              HasSubstr("no release source answered: github releases: GET "
                        "http://127.0.0.1:1/repos/acme/keldra/releases"))
      << j.dump();

  // Now the first service fails after its earlier success. Its status then holds both times side
  // by side: checked_at for the findings still shown, check_failed_at for the newer attempt.
  forge_.SetFault("/repos/", testing::ForgeFault::kServerError);
  ASSERT_FALSE(svc->Check(Context::Background()));
  const nlohmann::ordered_json kept = ToJson(svc->Status());
  EXPECT_EQ(kept["latest"], "v999.0.0");
  EXPECT_TRUE(kept.contains("checked_at"));
  EXPECT_TRUE(kept.contains("check_failed_at"));
}

// "Update now" in a container that has no newer release in hand asks the source first, and
// requests the release's own tag or nothing: never the channel's moving tag.
TEST_F(ForgeServiceTest, ContainerUpdateWithoutAKnownReleaseChecksFirst) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> releases;
    testing::ForgeFault fault;
    std::string image;    // requested; empty: none
    std::string outcome;  // the message, or how the refusal starts
  } cases[] = {
      {"a newer release",
       {Release("v1.5.0")},
       testing::ForgeFault::kNone,
       "127.0.0.1:1/acme/keldra:1.5.0",
       "Pulling the latest image and recreating the stack — this can take a moment."},
      {"the running release",
       {Release("v1.0.0")},
       testing::ForgeFault::kNone,
       "",
       "Already up to date (1.0.0)."},
      {"no release", {}, testing::ForgeFault::kNone, "", "No releases published yet."},
      {"a source that is down",
       {Release("v1.5.0")},
       testing::ForgeFault::kServerError,
       "",
       "cannot tell whether a newer release exists: no release source answered: github releases "
       "API returned 500"},
  };
  root_.WriteFile(".dockerenv", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list lives in the fixture, so without this the image of the first case would be counted
    // against those that expect none.
    images_.clear();
    forge_.SetReleases(c.releases);
    forge_.SetFault("/repos/", c.fault);
    auto svc = NewService("acme/keldra", root_.Join("data"), false, nullptr, nullptr,
                          With({.current_version = "1.0.0"}));
    auto done = svc->UpdateNow(Context::Background());
    // Message and refusal are folded into one text, so that a single prefix comparison fits all
    // cases.
    const std::string outcome = done ? *done : done.error().Message();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    // Being up to date and finding no published release are successful answers with a message.
    // Only the source that is down makes the call fail.
    EXPECT_EQ(bool(done), c.fault == testing::ForgeFault::kNone) << outcome;
    EXPECT_EQ(images_,
              c.image.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.image});
  }
}

TEST_F(ForgeServiceTest, PeriodicCheckRunsUntilItsContextEnds) {
  Options o = With({});
  // Lets the first check of the loop start without its usual delay.
  o.first_check = std::chrono::nanoseconds(0);
  auto svc = NewService("acme/keldra", "", false, nullptr, nullptr, std::move(o));
  forge_.SetReleases({Release("v999.0.0")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Run blocks, so it gets its own thread. The loop is declared after svc and is therefore joined
  // before the service is destroyed. Run sees only the context, not the jthread's stop request, so
  // cancel() must be reached before any join; the expectations in between are EXPECT, which do not
  // leave the test early.
  std::jthread loop([&svc, ctx = ctx] { svc->Run(ctx); });
  EXPECT_TRUE(testing::Eventually([&] { return ToJson(svc->Status()).contains("checked_at"); }));
  EXPECT_EQ(ToJson(svc->Status())["latest"], "v999.0.0");

  // Cancelled, the loop returns from its hour's wait at once.
  cancel();
  loop.join();
  const int asked = forge_.Requests("/repos/acme/keldra/releases");
  EXPECT_EQ(asked, 1) << "the next check waits its hour";
}

// A native server that may not write its executable: under the package's unit (whose pre-start
// step marked this start) it stages the release and asks for the restart that installs it; under
// a unit without that step it says, before any download, that its package upgrades it, and
// automatic updates leave it alone.
TEST_F(ForgeServiceTest, AServerThatMayNotWriteItsExecutableStagesOrPointsToItsPackage) {
  const std::string data = root_.Join("data");
  std::filesystem::create_directories(data);
  root_.WriteFile("bin/keldra", "old build");
  const testing::ReleaseKey key = testing::NewReleaseKey();
  // Unlike Release, this publishes a signed build that can be fetched under /download/, and
  // returns the list entry for it.
  forge_.SetReleases({forge_.PublishRelease("v2.0.0", "new build", key)});
  int restarts = 0;
  // Builds servers that differ only in their invocation id. They share the data directory, where
  // the install step leaves its mark, and all of them are denied writing the executable.
  auto service = [&](std::string invocation) {
    Options o = With({.current_version = "1.0.0"});
    o.native = {.signing_key = key.public_base64,
                .install_step_key = key.public_base64,
                .invocation_id = std::move(invocation),
                .executable = root_.Join("bin/keldra"),
                .may_write = [](const std::string&) { return false; }};
    o.restart_service = [&restarts] { ++restarts; };
    return NewService("acme/keldra", data, false, nullptr, nullptr, std::move(o));
  };

  struct Case {
    std::string name;
    std::string invocation;
    std::string error;
  } refused[] = {
      {"a unit without the step", "c41d", "this installation is upgraded through its package"},
      {"started by hand", "", "cannot install a release: this process may not replace "},
  };
  // The mark counts only for the start whose invocation id it names. "0000" matches neither case,
  // so an old mark in the data directory must not make the service believe that the step will run.
  ASSERT_TRUE(markStagedInstallStep(data, "0000"));  // an earlier start's
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto svc = service(c.invocation);
    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
    const nlohmann::ordered_json status = ToJson(svc->Status());
    EXPECT_EQ(status["update_available"], true);
    // An invocation id means that systemd started the server, and with no matching mark this leads
    // to the package route. Without an id there is no package hint, just the failure to replace
    // the file.
    const bool package = !c.invocation.empty();
    EXPECT_EQ(status.value("package_upgrade", ""),
              package ? PackageUpgradeCommand() : std::string());
    auto done = svc->UpdateNow(Context::Background());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(done.error().Is(kErrUpgradeThroughPackage), package);
    if (package) {
      EXPECT_THAT(done.error().Message(), HasSubstr(PackageUpgradeCommand()));
    }
    EXPECT_EQ(forge_.Requests("/download/"), 0) << "nothing is downloaded";
  }
  EXPECT_EQ(lines_->Count(log::Level::kError, "update: auto-update apply failed"), 1)
      << "only the server started by hand tried, and said why";

  // The mark now names the same id as the service created next, which is the one change that turns
  // the refusal into staging and a restart.
  ASSERT_TRUE(markStagedInstallStep(data, "c41d"));
  auto svc = service("c41d");
  EXPECT_FALSE(ToJson(svc->Status()).contains("package_upgrade"));
  auto done = svc->UpdateNow(Context::Background());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done,
            "Updated 1.0.0 → v2.0.0: the service restarts now and installs it before it starts…");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(testing::ReadFile(root_.Join("bin/keldra")), "old build") << "root installs it";
  // Plays the unit's pre-start step within the test: the same key and executable, but without the
  // callback that denies writing. Before this call the old build must still be in place.
  NativeSettings as_root{.signing_key = key.public_base64, .executable = root_.Join("bin/keldra")};
  auto installed = installStaged(data, as_root, "1.0.0");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(testing::ReadFile(root_.Join("bin/keldra")), "new build");
}

// Under the package's unit, a release key the install step does not hold (the .env file's, which
// that root step never reads, or another than the unit's) would have the staged release refused
// at the restart: the status and "Update now" say so before any download, with the command that
// gives the unit the key; automatic updates leave the release alone and say so once per release.
TEST_F(ForgeServiceTest, AStagedReleaseTheInstallStepWouldRefuseIsNeitherDownloadedNorStaged) {
  const std::string data = root_.Join("data");
  std::filesystem::create_directories(data);
  root_.WriteFile("bin/keldra", "old build");
  const testing::ReleaseKey key = testing::NewReleaseKey();
  forge_.SetReleases({forge_.PublishRelease("v2.0.0", "new build", key)});
  ASSERT_TRUE(markStagedInstallStep(data, "c41d"));
  // A well-formed key that did not sign the release, so the second round tests a mismatch where
  // the first tests absence.
  const std::string other = testing::NewReleaseKey().public_base64;
  for (const std::string& unit_key : {std::string(), other}) {
    SCOPED_TRACE(unit_key.empty() ? "the key in .env alone" : "another key in the unit");
    int restarts = 0;
    Options o = With({.current_version = "1.0.0"});
    // signing_key is what the server itself holds, install_step_key what its unit passes to the
    // install step. The mark matches c41d, so the difference between these two is all that stands
    // in the way.
    o.native = {.signing_key = key.public_base64,
                .install_step_key = unit_key,
                .systemd_unit = "keldra",
                .invocation_id = "c41d",
                .executable = root_.Join("bin/keldra"),
                .may_write = [](const std::string&) { return false; }};
    o.restart_service = [&restarts] { ++restarts; };
    auto svc = NewService("acme/keldra", data, false, nullptr, nullptr, std::move(o));
    const std::string fix =
        "\"systemctl edit keldra\", add under [Service] the line "
        "\"Environment=KELDRA_UPDATE_SIGNING_KEY=" +
        key.public_base64 + "\"";

    // Read before any check has run: the refusal follows from the settings alone and needs no
    // known release.
    const nlohmann::ordered_json status = ToJson(svc->Status());
    EXPECT_THAT(status.value("install_refusal", ""),
                ::testing::AllOf(::testing::StartsWith("the unit's install step would refuse"),
                                 HasSubstr("never reads the .env file"), HasSubstr(fix)));
    EXPECT_FALSE(status.contains("package_upgrade"));
    auto done = svc->UpdateNow(Context::Background());
    ASSERT_FALSE(done) << *done;
    EXPECT_TRUE(done.error().Is(kErrInstallStepRefuses));
    EXPECT_THAT(done.error().Message(), HasSubstr(fix));

    // Automatic updates: the release offered twice is left alone, said once.
    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
    EXPECT_EQ(ToJson(svc->Status())["update_available"], true);
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(std::filesystem::exists(data + "/" + kStagingDir)) << "nothing staged";
    EXPECT_EQ(forge_.Requests("/download/"), 0) << "nothing downloaded";
  }
  // Two servers were each offered v2.0.0 twice. One line per server gives 2; repeating it at every
  // offer would give 4.
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "update: automatic update left alone"), 2)
      << "once per server and release";
  EXPECT_EQ(lines_->Count(log::Level::kError, "update: auto-update apply failed"), 0);
}

// "Update now" that finds no release source to ask fails with the sources' reason, told apart from
// the server's own failures.
// A build made without a release key, with none given to it either: whether it replaces its own
// executable or stages for the unit's step, the status and "Update now" say before anything is
// asked or downloaded that releases are signed by their publisher and where the key goes, and
// automatic updates leave every release alone, said once per release. Its package upgrades it
// where systemd runs it without the step, which needs no key.
TEST_F(ForgeServiceTest, WithoutAnyReleaseKeyNothingIsDownloaded) {
  const std::string data = root_.Join("data");
  std::filesystem::create_directories(data);
  root_.WriteFile("bin/keldra", "old build");
  // Signed with a key that no service here is given, so the release itself is in order and what is
  // lacking is the key to verify it with.
  forge_.SetReleases({forge_.PublishRelease("v2.0.0", "new build", testing::NewReleaseKey())});
  ASSERT_TRUE(markStagedInstallStep(data, "c41d"));
  struct Case {
    std::string name;
    bool may_write;
    std::string invocation;
  } cases[] = {{"replaced in place", true, ""}, {"staged for the unit's step", false, "c41d"}};
  int restarts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = With({.current_version = "1.0.0"});
    // A key of one space counts as no key. The unary plus turns each captureless lambda into a
    // plain function pointer, which gives both arms of the conditional the same type.
    o.native = {.signing_key = " ",
                .invocation_id = c.invocation,
                .executable = root_.Join("bin/keldra"),
                .may_write = c.may_write ? +[](const std::string&) { return true; }
                                         : +[](const std::string&) { return false; }};
    o.restart_service = [&restarts] { ++restarts; };
    auto svc = NewService("acme/keldra", data, false, nullptr, nullptr, std::move(o));
    // The forge's counter runs on from case to case, so the number so far is kept and compared
    // after the update attempt instead of expecting zero.
    const int asked = forge_.Requests("/");

    const std::string told = ToJson(svc->Status()).value("no_release_key", "");
    EXPECT_THAT(told, ::testing::AllOf(::testing::StartsWith("no release key is configured"),
                                       HasSubstr("signed by their publisher"),
                                       HasSubstr("systemctl edit keldra"),
                                       HasSubstr("Environment=KELDRA_UPDATE_SIGNING_KEY="),
                                       HasSubstr("upgrade it by its package")));
    auto done = svc->UpdateNow(Context::Background());
    ASSERT_FALSE(done) << *done;
    EXPECT_TRUE(done.error().Is(kErrNoReleaseKey)) << done.error().Message();
    // The status and the refusal carry the same text word for word, so a caller sees one
    // explanation whichever it reads.
    EXPECT_EQ(done.error().Message(), told);
    EXPECT_EQ(forge_.Requests("/"), asked) << "the release source is not even asked";

    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
    EXPECT_EQ(ToJson(svc->Status())["update_available"], true);
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(svc->SetAutoUpdate(Context::Background(), true));
  }
  EXPECT_EQ(forge_.Requests("/download/"), 0) << "nothing downloaded";
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(testing::ReadFile(root_.Join("bin/keldra")), "old build");
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "update: automatic update left alone"), 2)
      << "once per server and release";
  EXPECT_EQ(lines_->Count(log::Level::kError, "update: auto-update apply failed"), 0);

  Options o = With({.current_version = "1.0.0"});
  // This id differs from the marked c41d, so the package route applies. It takes precedence over
  // the missing key, and no_release_key stays empty.
  o.native = {.invocation_id = "a unit without the step",
              .executable = root_.Join("bin/keldra"),
              .may_write = [](const std::string&) { return false; }};
  const Info package =
      NewService("acme/keldra", data, false, nullptr, nullptr, std::move(o))->Status();
  EXPECT_EQ(package.package_upgrade, PackageUpgradeCommand());
  EXPECT_EQ(package.no_release_key, "") << "its package upgrades it, key or none";
}

TEST_F(ForgeServiceTest, UpdateNowWithoutAnAnsweringSourceSaysSo) {
  root_.WriteFile("bin/keldra", "old build");
  // With a key and a writable executable, none of the earlier refusals can apply, which leaves the
  // sources as the reason for failing.
  const NativeSettings native{.signing_key = testing::NewReleaseKey().public_base64,
                              .executable = root_.Join("bin/keldra"),
                              .may_write = [](const std::string&) { return true; }};
  forge_.SetFault("/repos/", testing::ForgeFault::kServerError);
  auto down = NewService("acme/keldra", "", false, nullptr, nullptr,
                         With({.current_version = "1.0.0", .native = native}));
  auto failed = down->UpdateNow(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrNoSourceAnswered)) << failed.error().Message();
  // Here the message begins with the sources' reason, while the container path puts "cannot tell
  // whether a newer release exists" in front of it.
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("no release source answered: "));

  Options none = With({.current_version = "1.0.0", .native = native});
  // Cleared after With has set the sources. Together with the blank repository and the mirror that
  // With turns off, no source is left, which is a different error from one that does not answer.
  none.sources.default_repo = "";
  auto unset = NewService("", "", false, nullptr, nullptr, std::move(none));
  failed = unset->UpdateNow(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrNoSourceConfigured)) << failed.error().Message();
}

TEST(ImageTagTest, ChannelAndReleaseTags) {
  // Any tag already present is replaced by the channel's moving one: stable maps to "latest", beta
  // to "beta".
  EXPECT_EQ(channelImage("registry/owner/app:1.2", "stable"), "registry/owner/app:latest");
  EXPECT_EQ(channelImage("registry/owner/app:1.2", "beta"), "registry/owner/app:beta");
  // The colon stands before the last slash, so 5000 is a port and not a tag. The tag is appended
  // here rather than put in its place.
  EXPECT_EQ(channelImage("registry:5000/app", "stable"), "registry:5000/app:latest");
  EXPECT_EQ(channelImage("", "stable"), "ghcr.io/corvane/brimlet:latest");
  // The release's tag replaces the old one without its leading v, and the prerelease part is kept:
  // v1.3.0-rc.2 gives 1.3.0-rc.2.
  EXPECT_EQ(releaseImage("registry/owner/app:beta", "v1.3.0-rc.2"),
            "registry/owner/app:1.3.0-rc.2");
  EXPECT_EQ(releaseImage("registry:5000/app", " v1.3.0"), "registry:5000/app:1.3.0");
  // "nightly" is not a version, so the image comes back unchanged instead of getting a tag that
  // may not exist.
  EXPECT_EQ(releaseImage("registry/owner/app:beta", "nightly"), "registry/owner/app:beta");
  // An empty image stays empty here, whereas channelImage falls back to the project's own image.
  EXPECT_EQ(releaseImage("", "v1.0.0"), "");
}

}  // namespace
}  // namespace keldra::platform::update
