/*
 * Runs the deployment controller one pass at a time against a scripted docker program, two
 * temporary directories and a clock that moves only when a test moves it. A typical test files a
 * desired state with Desire, builds a controller with Make, calls tick, and then judges the pass
 * by the status file, the docker commands issued and the files left in the stack directory. The
 * order matters: docker rules must be set before the pass they answer, and the clock advanced
 * before a retry or a timed check can be due. What one controller hands to the next goes through
 * files, so several tests replace the controller or delete its records between passes. Other tests
 * check the pure helpers for ports, hashes, durations and .env lines.
 */
#include <filesystem>

#include <gmock/gmock.h>

#include "deploy/compose/compose.h"
#include "deploy/controller/fixture_test.h"
#include "deploy/state/requests.h"
#include "lib/base/timefmt.h"
#include "lib/env/env.h"
#include "lib/record/json.h"
#include "testing/scoped_env.h"

namespace keldra::deploy::controller {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts all five units to work: managed db, gateway and NetBird agent beside compose and app. The
// blanks around the image are deliberate, since the .env is expected to hold it trimmed. raft_port
// stays empty, so no KELDRA_RAFT_PORT line is expected either. Tests change single fields of this
// state to move a single unit.
DesiredState Full(long long gen) {
  return DesiredState{.generation = gen,
                      .db_mode = kDBModeManaged,
                      .db = {.name = "keldra", .user = "keldra", .password = "0123456789abcdef"},
                      .image = " ghcr.io/corvane/brimlet:2 ",
                      .http_port = "8080",
                      .ipv4 = "10.0.0.5",
                      .gateway = GatewayProvision{.enabled = true, .read_timeout_seconds = 60},
                      .netbird = NetBirdProvision{.enabled = true,
                                                  .image = "netbirdio/netbird:0.30.1",
                                                  .management_url = "https://nb.example",
                                                  .setup_key = "SETUP-KEY-1"}};
}

// Cuts the time down to whole seconds before formatting, as the status file's stamps are compared
// as text: a clock at 10:00:05.7 has to match 10:00:05.
std::string Stamp(TimePoint t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

class ControllerTest : public ControllerFixture {};

// How every pass lists the stack's containers to repair what was stopped or removed.
const std::string kRepairListing =
    "ps -a --filter label=com.docker.compose.project=keldra --format "
    "{{.Label \"com.docker.compose.service\"}}\t{{.State}}";

TEST_F(ControllerTest, WithoutADesiredStateTheStatusSaysIdleOnce) {
  auto c = Make();
  c->tick();
  ControllerStatus st = Status();
  EXPECT_EQ(st.generation, 0);
  EXPECT_EQ(st.phase, "idle");
  EXPECT_EQ(st.message, "no desired state yet — the stack runs its baseline");
  EXPECT_FALSE(st.updated_at.empty());
  // The file is deleted so that a later write would show: had the second pass written the same
  // status again, the file would be back.
  std::filesystem::remove(data_.Join(kControllerStatusFile));
  clock_.Advance(2h);
  c->tick();  // the hourly heartbeat equals the last status: nothing is written
  EXPECT_FALSE(std::filesystem::exists(data_.Join(kControllerStatusFile)));
  // Without a desired state the pass ends before any docker work, even the repair listing that
  // other passes make.
  EXPECT_TRUE(docker_.Calls().empty());
}

// One pass takes a fresh stack through every unit and the second finds nothing left to apply. The
// test pins the exact commands, because their order and their flags carry the guarantees.
TEST_F(ControllerTest, AppliesEveryUnitFromIdleAndThenRunsNothing) {
  const DesiredState d = Full(3);
  Desire(d);
  auto c = Make();
  c->tick();
  ControllerStatus st = Status();
  EXPECT_EQ(st.generation, 3);
  EXPECT_EQ(st.phase, "applied");
  EXPECT_EQ(st.message, "recreated keldra");
  EXPECT_EQ(st.error, "");
  const std::pair<const char*, const char*> want[] = {
      {"compose", "compose regenerated"},
      {"db", "db running"},
      {"app", "recreated keldra"},
      {"traefik", "traefik running"},
      {"netbird",
       "netbird agent running (the setup key is cleared from it once it has logged in)"}};
  for (const auto& [unit, message] : want) {
    const ServiceStatus& s = st.services.at(unit);
    EXPECT_EQ(s.phase, "applied") << unit;
    EXPECT_EQ(s.message, message) << unit;
    EXPECT_EQ(s.applied_generation, 3) << unit;
    EXPECT_EQ(s.updated_at, Stamp(clock_.Now())) << unit;
    EXPECT_EQ(s.attempts, 0) << unit;
  }
  const std::string p = "compose -p keldra --project-directory " + stack_.Path();
  // The whole list is compared, so an extra or reordered command fails too. The db is waited for
  // before the server is made, and --no-deps keeps compose from touching the db again while it
  // makes the server. The compose unit only writes files and has no command here. "ps -q keldra"
  // starts the check for a stale controller image; the stub names no container, so no inspect and
  // no helper follow.
  EXPECT_EQ(docker_.Commands(),
            (std::vector<std::string>{
                p + " up -d --wait db",
                p + " up -d --no-deps --force-recreate --remove-orphans keldra",
                p + " ps -q keldra",
                p + " up -d --wait traefik",
                "volume create keldra-netbird-state",
                p + " up -d netbird",
                "ps -a --no-trunc --filter label=com.docker.compose.project=keldra --filter "
                "label=com.docker.compose.service=netbird --format {{.ID}}\t{{.Image}}\t{{.State}}",
                kRepairListing,
            }));
  EXPECT_EQ(ReadFile(stack_.Join("docker-compose.yml")), BuildComposeContent(d));
  EXPECT_EQ(Mode(stack_.Join("docker-compose.yml")), 0600u);
  // KELDRA_RAFT_PORT is missing because the desired state leaves that port blank, and blank values
  // are not written. The image has lost the blanks it has in Full.
  EXPECT_EQ(ReadFile(stack_.Join(".env")),
            "KELDRA_IMAGE=ghcr.io/corvane/brimlet:2\nKELDRA_PORT=8080\nKELDRA_IPV4=10.0.0.5\n");
  // The setup key rested in its file only while the agent was created.
  EXPECT_EQ(ReadFile(stack_.Join(kSetupKeyFile)), "");
  EXPECT_EQ(Mode(stack_.Join(kSetupKeyFile)), 0600u);
  auto applied = readAppliedUnits(data_.Path());
  ASSERT_TRUE(applied);
  // Beside the hashes, the ports the server was made on.
  appliedUnits ran = unitsFor(d);
  // These are the ports as the stack's .env gave them: 8080 is written there, while the Raft port
  // is not set, so its default of 7000 counts as the one that ran. unitsFor knows only the desired
  // state and cannot supply them.
  ran.RanHTTPPort = "8080";
  ran.RanRaftPort = "7000";
  EXPECT_EQ(record::ToJson(*applied), record::ToJson(ran));
  EXPECT_EQ(applied->Compose.size(), 16u);

  docker_.ClearCalls();
  const std::string before = ReadFile(data_.Join(kControllerStatusFile));
  // Two seconds pass, yet the status has to stay the same byte for byte: the passing of time alone
  // is no reason to write it again.
  clock_.Advance(2s);
  c->tick();
  // The key follow-up looks for the agent, the repair check lists the stack; no more.
  EXPECT_EQ(docker_.Commands().size(), 2u);
  EXPECT_EQ(ReadFile(data_.Join(kControllerStatusFile)), before);
}

// A failing db holds back only the app, which needs it. Traefik and NetBird are applied in the
// same pass, and the overall phase is an error while any unit is in error. The rule has no
// "times", so it fails every try until the rules are replaced.
TEST_F(ControllerTest, AFailingUnitBacksOffWhileTheOthersReport) {
  Desire(Full(4));
  docker_.SetRules(
      Json::array({{{"args", {"up", "--wait", "db"}}, {"stderr", "db boom\n"}, {"exit", 1}}}));
  auto c = Make();
  const TimePoint t0 = clock_.Now();
  // Seconds from t0 of each pass, and whether the db is tried in it.
  const struct {
    int at;
    bool tried;
    int attempts;
    int retry_after;
  } passes[] = {{0, true, 1, 2},  {1, false, 1, 2}, {2, true, 2, 4},
                {5, false, 2, 4}, {6, true, 3, 8},  {14, true, 4, 16}};
  // Traced through the table: the try at 0 fails and the next is due at 0+2=2, so the pass at 1
  // skips it. The try at 2 fails and waits 4 s, to 6, so the pass at 5 skips it. The try at 6
  // waits 8 s, to 14, and the one at 14 waits 16 s, to 30.
  int tries = 0;
  for (const auto& pass : passes) {
    clock_.Set(t0 + std::chrono::seconds(pass.at));
    c->tick();
    if (pass.tried) ++tries;
    EXPECT_EQ(CountCalls("up -d --wait db"), tries) << pass.at;
    ControllerStatus st = Status();
    EXPECT_EQ(st.phase, "error");
    EXPECT_EQ(st.message, "some services failed to apply (retrying)");
    EXPECT_EQ(st.error, "db: start db: db boom: exit status 1");
    const ServiceStatus& db = st.services.at("db");
    EXPECT_EQ(db.phase, "error");
    EXPECT_EQ(db.message, "apply failed");
    EXPECT_EQ(db.attempts, pass.attempts) << pass.at;
    EXPECT_EQ(db.failed_generation, 4);
    // A pass that skipped the db leaves next_retry where the last failure put it, so the time is
    // counted from the row before. At 5 that row is 2, giving 2+4=6. This needs the first row to
    // be a try and no two skipped rows in succession; keep to that when adding passes.
    const int failed_at = pass.tried ? pass.at : passes[&pass - passes - 1].at;
    EXPECT_EQ(db.next_retry, Stamp(t0 + std::chrono::seconds(failed_at + pass.retry_after)))
        << pass.at;
    EXPECT_EQ(st.services.at("app").phase, "idle");
    EXPECT_EQ(st.services.at("app").message, "waiting for db");
    EXPECT_EQ(st.services.at("traefik").phase, "applied");
    EXPECT_EQ(st.services.at("netbird").phase, "applied");
  }
  EXPECT_EQ(CountCalls("--force-recreate --remove-orphans keldra"), 0);
  EXPECT_TRUE(logs_->Has("controller: apply failed"));

  docker_.SetRules(Json::array());
  // 14+16=30 is the very second the retry falls due, so this also shows that a retry runs at its
  // time and not only after it.
  clock_.Set(t0 + 30s);
  c->tick();
  ControllerStatus st = Status();
  EXPECT_EQ(st.phase, "applied");
  EXPECT_EQ(st.services.at("db").phase, "applied");
  EXPECT_EQ(st.services.at("db").attempts, 0);
  // Success resets the count of attempts but keeps the generation that last failed, so 4 remains
  // here beside the phase "applied".
  EXPECT_EQ(st.services.at("db").failed_generation, 4);
  EXPECT_EQ(st.services.at("app").message, "recreated keldra");
}

TEST_F(ControllerTest, BackOffDoublesUpToAMinute) {
  // A compose file that cannot be replaced (a directory in its place) fails the compose unit.
  std::filesystem::create_directories(stack_.Join("docker-compose.yml/x"));
  Desire(Full(1));
  auto c = Make();
  // The wait doubles from 2 s, and the sixth value would be 64 but is held at 60, where it stays.
  const int want[] = {2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 7; ++i) {
    c->tick();
    ControllerStatus st = Status();
    const ServiceStatus& compose = st.services.at("compose");
    ASSERT_EQ(compose.phase, "error");
    EXPECT_EQ(compose.attempts, i + 1);
    EXPECT_EQ(compose.next_retry, Stamp(clock_.Now() + std::chrono::seconds(want[i])));
    EXPECT_TRUE(compose.error.starts_with("write compose: rename ")) << compose.error;
    EXPECT_EQ(st.error, "compose: " + compose.error);
    // The other units wait for the compose file.
    EXPECT_EQ(st.services.at("db").phase, "idle");
    EXPECT_EQ(st.services.at("app").phase, "idle");
    // The clock moves by exactly the wait just given, so each pass makes one new attempt and the
    // count follows i + 1.
    clock_.Advance(std::chrono::seconds(want[i]));
  }
  // Everything else depends on the compose file, so while it cannot be written docker is not
  // called at all, not even to list the stack for repairs.
  EXPECT_TRUE(docker_.Calls().empty());
}

TEST_F(ControllerTest, AHangingCommandIsKilledThenTheUnitRecovers) {
  Desire(Full(2));
  // The stub would sleep 600000 ms, ten minutes, so the pass can end in time only by the command
  // being killed at the limit of 5 s given to Make. "times" 1 lets the retry through.
  docker_.SetRules(
      Json::array({{{"args", {"up", "--wait", "traefik"}}, {"times", 1}, {"sleep_ms", 600000}}}));
  auto c = Make(std::chrono::seconds(5));
  c->tick();
  ControllerStatus st = Status();
  EXPECT_EQ(st.services.at("traefik").phase, "error");
  EXPECT_NE(st.services.at("traefik").error.find("start traefik (gateway): "), std::string::npos);
  EXPECT_NE(st.services.at("traefik").error.find("signal: killed"), std::string::npos);
  // The unit after it still ran and reports.
  EXPECT_EQ(st.services.at("netbird").phase, "applied");
  clock_.Advance(2s);
  c->tick();
  st = Status();
  EXPECT_EQ(st.services.at("traefik").phase, "applied");
  EXPECT_EQ(st.phase, "applied");
}

// After a failed change the hash last applied is no proof of what runs, since the failed command
// may have got half way. Going back to the old settings therefore has to run the unit again; the
// generation decides whether it must wait for the back-off first.
TEST_F(ControllerTest, ANewerGenerationBackToTheAppliedHashSkipsTheBackOff) {
  DesiredState d = Full(4);
  Desire(d);
  auto c = Make();
  c->tick();
  ASSERT_EQ(Status().phase, "applied");
  docker_.SetRules(Json::array({{{"args", {"up", "--wait", "traefik"}}, {"exit", 1}}}));
  d.generation = 5;
  d.gateway->read_timeout_seconds = 90;
  Desire(d);
  clock_.Advance(2s);
  c->tick();
  ASSERT_EQ(Status().services.at("traefik").phase, "error");
  const int tries = CountCalls("up -d --wait traefik");
  // Back to the applied gateway at the same generation: the back-off holds.
  d.gateway->read_timeout_seconds = 60;
  Desire(d);
  c->tick();
  EXPECT_EQ(CountCalls("up -d --wait traefik"), tries);
  // At a newer generation it is applied at once.
  docker_.SetRules(Json::array());
  d.generation = 6;
  Desire(d);
  // The clock has not moved since the failure, so the back-off cannot have run out: only the newer
  // generation explains this try. The gateway equals the one applied at generation 4, and the
  // command is still expected to run.
  c->tick();
  EXPECT_EQ(CountCalls("up -d --wait traefik"), tries + 1);
  EXPECT_EQ(Status().services.at("traefik").phase, "applied");
  EXPECT_EQ(Status().services.at("traefik").applied_generation, 6);
}

// Changes the desired state while the db unit is applied, as the server may at any time.
class ChangingRunner final : public Runner {
 public:
  ChangingRunner(std::shared_ptr<Runner> inner, std::function<void()> change)
      : inner_(std::move(inner)), change_(std::move(change)) {}
  CommandResult compose(const std::vector<std::string>& args) override {
    // std::exchange empties change_ before the function is called, so the change happens once, at
    // the first compose command that ends in "db". Later passes go through unchanged. args must
    // not be empty, as back() has no meaning then.
    if (args.back() == "db" && change_) std::exchange(change_, nullptr)();
    return inner_->compose(args);
  }
  CommandResult docker(const std::vector<std::string>& args) override {
    return inner_->docker(args);
  }
  CommandResult output(const Context& ctx, const std::vector<std::string>& args) override {
    return inner_->output(ctx, args);
  }
  CommandResult dockerFor(std::chrono::nanoseconds limit,
                          const std::vector<std::string>& args) override {
    return inner_->dockerFor(limit, args);
  }
  void retarget(const std::string& stack_dir, const std::string& project) override {
    inner_->retarget(stack_dir, project);
  }

 private:
  std::shared_ptr<Runner> inner_;
  std::function<void()> change_;
};

TEST_F(ControllerTest, ADesiredStateChangedMidPassIsAppliedByTheNextPass) {
  DesiredState d = Full(7);
  Desire(d);
  DesiredState next = d;
  next.generation = 8;
  next.gateway->http_port = 8081;
  // The options are spelled out instead of taken from Make because the runner has to be wrapped:
  // ChangingRunner stands in front of an ExecRunner that starts the scripted docker program, so
  // the commands are still recorded there.
  Options o{.settings = {.stack_dir = stack_.Path(), .data_dir = data_.Path()},
            .run = std::make_shared<ChangingRunner>(
                std::make_shared<ExecRunner>(RunnerOptions{
                    .stack_dir = stack_.Path(), .project = "keldra", .program = docker_.Program()}),
                [&] { Desire(next); }),
            .clock = &clock_,
            .logger = testing::LoggerInto(logs_)};
  o.netbirdState = netbird_state_;
  Controller c(std::move(o));
  c.tick();
  // The pass finished the state it read, whole.
  EXPECT_EQ(Status().generation, 7);
  EXPECT_EQ(Status().phase, "applied");
  // By now the file on disk asks for generation 8, yet the compose file must be that of generation
  // 7. A pass that read the desired state again half way would mix the two, for example traefik on
  // port 8081 beside a status for 7.
  EXPECT_EQ(ReadFile(stack_.Join("docker-compose.yml")), BuildComposeContent(d));
  clock_.Advance(2s);
  c.tick();
  EXPECT_EQ(Status().generation, 8);
  EXPECT_EQ(ReadFile(stack_.Join("docker-compose.yml")), BuildComposeContent(next));
  EXPECT_EQ(Status().services.at("traefik").applied_generation, 8);
  // The new gateway port concerns Traefik alone: it is started once per generation, while the
  // server, whose hash leaves the gateway out, is made only once.
  EXPECT_EQ(CountCalls("up -d --wait traefik"), 2);
  EXPECT_EQ(CountCalls("--remove-orphans keldra"), 1);
}

// The stack's .env names an older Traefik: the file gives it only what it accepts, and a change
// of the image there makes Traefik's container anew with the options of the new one, without
// touching the server.
TEST_F(ControllerTest, TraefikOptionsFollowTheImageTheStackEnvNames) {
  DesiredState d = Full(4);
  d.gateway->alias_headers_strategy = "delete";
  Desire(d);
  // The desired state asks for the alias headers option, but the image named here does not get it.
  // Only the rendered file leaves it out; the desired state keeps it, which is why the option
  // appears by itself once the image changes below.
  stack_.WriteFile(".env", "KELDRA_TRAEFIK_IMAGE=traefik:v3.6.9\n");
  auto c = Make();
  c->tick();
  std::string file = ReadFile(stack_.Join("docker-compose.yml"));
  EXPECT_EQ(file, BuildComposeContent(d, "traefik:v3.6.9"));
  EXPECT_EQ(file.find("aliasHeadersStrategy"), std::string::npos);
  EXPECT_EQ(CountCalls("up -d --wait traefik"), 1);

  docker_.ClearCalls();
  stack_.WriteFile(".env", "KELDRA_TRAEFIK_IMAGE=traefik:v3.7.12\n");
  clock_.Advance(2s);
  c->tick();
  file = ReadFile(stack_.Join("docker-compose.yml"));
  EXPECT_NE(file.find("--entrypoints.web.http.aliasHeadersStrategy=delete"), std::string::npos);
  EXPECT_FALSE(logs_->Has("drifted")) << "a new image is no hand edit";
  EXPECT_EQ(CountCalls("up -d --wait traefik"), 1);
  EXPECT_EQ(CountCalls("--remove-orphans keldra"), 0);
}

TEST_F(ControllerTest, AHandEditedComposeFileIsRestoredWithoutRecreatingTheApp) {
  const DesiredState d = Full(2);
  Desire(d);
  auto c = Make();
  c->tick();
  docker_.ClearCalls();
  stack_.WriteFile("docker-compose.yml", "services: {}\n");
  clock_.Advance(2s);
  c->tick();
  EXPECT_TRUE(logs_->Has("controller: docker-compose.yml drifted from the applied desired state"));
  EXPECT_EQ(ReadFile(stack_.Join("docker-compose.yml")), BuildComposeContent(d));
  // A restored file makes the other units run again: a plain "up -d" lets compose leave a
  // container alone when its configuration is unchanged. The server is made with --force-recreate,
  // which would interrupt it for no gain, so its count must stay at zero.
  EXPECT_EQ(CountCalls("up -d --wait db"), 1);
  EXPECT_EQ(CountCalls("up -d --wait traefik"), 1);
  EXPECT_EQ(CountCalls("up -d netbird"), 1);
  EXPECT_EQ(CountCalls("--remove-orphans keldra"), 0);
}

TEST_F(ControllerTest, ARestartedControllerWithItsRecordRunsNothing) {
  const DesiredState d = Full(9);
  Desire(d);
  // This controller is gone at the end of the statement. What the next one knows comes from the
  // files it left: the applied hashes, the compose file and the .env.
  Make()->tick();
  docker_.ClearCalls();
  auto c = Make();
  c->tick();
  EXPECT_EQ(CountCalls("compose -p"), 0);
  EXPECT_EQ(docker_.Commands().back(), kRepairListing);
  ControllerStatus st = Status();
  EXPECT_EQ(st.phase, "applied");
  // A unit that this process did not apply is "idle", although its hash matches and its applied
  // generation is 9. The overall phase is still "applied", so callers must not read "idle" as work
  // outstanding.
  for (std::string_view unit : kUnits) {
    EXPECT_EQ(st.services.at(std::string(unit)).phase, "idle") << unit;
    EXPECT_EQ(st.services.at(std::string(unit)).applied_generation, 9) << unit;
  }
}

TEST_F(ControllerTest, TheBaselineStackOnDiskIsAdoptedWithoutRecreatingTheApp) {
  DesiredState d{.generation = 1, .db_mode = kDBModeSQLite, .image = "ghcr.io/corvane/brimlet:2"};
  // A stack that runs already but has no record of applied hashes. The file is rendered from a
  // state without a generation and is still recognised, so the generation has no part in it.
  // Without this adoption the first request would interrupt a server that already runs as asked.
  stack_.WriteFile("docker-compose.yml",
                   BuildComposeContent(DesiredState{.db_mode = kDBModeSQLite, .image = d.image}));
  Desire(d);
  auto c = Make();
  c->tick();
  EXPECT_TRUE(logs_->Has("running stack matches the desired topology"));
  EXPECT_EQ(Status().services.at("compose").message, "compose regenerated");
  EXPECT_EQ(CountCalls("--remove-orphans keldra"), 0);
  EXPECT_EQ(Status().services.at("app").phase, "idle");
}

// A matching compose file is not enough to adopt the running server, as its ports, address and
// image come from the .env. What counts is the value in effect: with no KELDRA_PORT line the
// server runs on 8080, so asking for 8080 changes nothing, while asking for 9191 needs a new
// container.
TEST_F(ControllerTest, AFirstRequestThatChangesTheStackEnvRecreatesTheServer) {
  const std::string recreate = "up -d --no-deps --force-recreate --remove-orphans keldra";
  const std::string image = "ghcr.io/corvane/brimlet:2";
  const struct {
    const char* what;
    std::string env;  // the stack's .env before the request
    DesiredState d;
    bool recreated;
  } cases[] = {
      {"a new HTTP port", "", {.http_port = "9191"}, true},
      {"a new Raft port", "KELDRA_PORT=8080\n", {.raft_port = "7100"}, true},
      {"an address", "", {.ipv4 = "10.0.0.9"}, true},
      {"an image other than the .env's",
       "KELDRA_IMAGE=ghcr.io/corvane/brimlet:1\n",
       {.image = image},
       true},
      {"the port the .env names already",
       "KELDRA_PORT=8080\nKELDRA_PORT=9191\n",
       {.http_port = "9191"},
       false},
      {"the default ports written out", "", {.http_port = "8080", .raft_port = "7000"}, false},
      {"the image the stack file names", "", {.image = image}, false},
  };
  // The case with two KELDRA_PORT lines wants 9191 and expects no recreate: the last line of a
  // repeated key is the one in effect. Reading the first, 8080, would make the server anew for
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory. With the record of the case before it still there, the
    // controller would compare hashes and never reach the adoption under test.
    for (const char* file : {kAppliedUnitsFile, kDesiredStateFile, kControllerStatusFile}) {
      std::filesystem::remove(data_.Join(file));
    }
    DesiredState d = c.d;
    d.generation = 1;
    d.db_mode = kDBModeSQLite;
    // A case without an image takes the one in the stack file, so that only the setting it names
    // can cause the recreate.
    if (d.image.empty()) d.image = image;
    stack_.WriteFile("docker-compose.yml",
                     BuildComposeContent(DesiredState{.db_mode = kDBModeSQLite, .image = image}));
    stack_.WriteFile(".env", c.env);
    Desire(d);
    docker_.ClearCalls();
    auto ctl = Make();
    ctl->tick();
    EXPECT_EQ(CountCalls(recreate), c.recreated ? 1 : 0);
    const ControllerStatus st = Status();
    EXPECT_EQ(st.phase, "applied");
    EXPECT_EQ(st.services.at("app").phase, c.recreated ? "applied" : "idle");
    EXPECT_EQ(st.services.at("app").applied_generation, 1);
    // Nothing more to do for it afterwards.
    clock_.Advance(2s);
    // Both outcomes have to settle: a server that was adopted and one that was made anew are each
    // recorded, and the second pass finds nothing to do.
    ctl->tick();
    EXPECT_EQ(CountCalls(recreate), c.recreated ? 1 : 0);
  }
}

// Docker's two ways of saying that a published port is taken: by another container, and by a
// process of the machine (its proxy cannot listen).
TEST(PortTakenErrorTest, KnowsDockersWordsForATakenPort) {
  EXPECT_TRUE(portTakenError(
      "ERROR: for keldra  Cannot start service keldra: driver failed programming external "
      "connectivity on endpoint keldra_keldra_1: Bind for 0.0.0.0:9090 failed: port is already "
      "allocated"));
  EXPECT_TRUE(portTakenError(
      "Error response from daemon: driver failed programming external connectivity: Error "
      "starting userland proxy: listen tcp4 0.0.0.0:2222: bind: address already in use"));
  // A failed pull names the service but no port. It has to remain an ordinary failure, or the
  // stack would be moved off the ports asked for by an error that has nothing to do with them.
  EXPECT_FALSE(portTakenError("pull access denied for keldra, repository does not exist"));
}

// A port change the server cannot start on (the machine holds the port) takes the stack back to
// the ports that ran and says why; the desired state asking for the same ports never moves it
// again (not a later compose step, not a restarted controller), other ports do.
TEST_F(ControllerTest, APortTheServerCannotStartOnGoesBackToThePortsThatRan) {
  const std::string recreate = "up -d --no-deps --force-recreate --remove-orphans keldra";
  // Port 8181 stands only in the .env and the first desired state names no port. The controller
  // can go back to it later only because it records the ports the server really ran on.
  stack_.WriteFile(".env", "KELDRA_PORT=8181\n");
  DesiredState d{.generation = 1, .db_mode = kDBModeSQLite, .image = "ghcr.io/corvane/brimlet:2"};
  Desire(d);
  auto c = Make();
  c->tick();
  ASSERT_EQ(Status().phase, "applied");
  auto env = [&] { return testing::ReadFile(stack_.Join(".env")); };

  d.generation = 2;
  d.http_port = "9090";
  Desire(d);
  // "times" 1 makes only the try on 9090 fail. The recreate that goes back to 8181 matches the
  // same arguments and must succeed.
  docker_.SetRules(Json::array(
      {{{"args", {"up", "--force-recreate", "keldra"}},
        {"stderr",
         "ERROR: for keldra  Cannot start service keldra: Error starting userland proxy: listen "
         "tcp4 0.0.0.0:9090: bind: address already in use\n"},
        {"exit", 1},
        {"times", 1}}}));
  docker_.ClearCalls();
  c->tick();
  EXPECT_EQ(CountCalls(recreate), 1);
  EXPECT_NE(env().find("KELDRA_PORT=9090"), std::string::npos) << env();
  EXPECT_EQ(Status().services.at("app").phase, "error");
  EXPECT_EQ(Status().services.at("app").message, "going back to the ports that ran");
  EXPECT_TRUE(logs_->Has("controller: the server cannot start on the ports asked for"));

  // Going back takes a second pass: the failing one has written 9090 to the .env already, so the
  // compose step must first put 8181 back before the server is made again. That makes two
  // recreates in all.
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(CountCalls(recreate), 2);
  EXPECT_NE(env().find("KELDRA_PORT=8181"), std::string::npos) << env();
  EXPECT_EQ(env().find("KELDRA_PORT=9090"), std::string::npos) << env();
  ControllerStatus st = Status();
  EXPECT_EQ(st.phase, "applied");
  const std::string said = st.services.at("app").message;
  EXPECT_NE(said.find("recreated keldra on port 8181 again"), std::string::npos) << said;
  EXPECT_NE(said.find("could not start on port 9090 (in use on this machine)"), std::string::npos)
      << said;
  EXPECT_NE(st.message.find("could not start on port 9090"), std::string::npos) << st.message;

  // The desired state no longer asks for the port it went back from, at the same generation.
  auto desired = [&] {
    auto read = ReadDesiredState(data_.Path());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : DesiredState{};
  };
  EXPECT_EQ(desired().http_port, "8181");
  // The port is corrected without a new generation. The generation counts requests, and this
  // change is the controller's own answer to request 2.
  EXPECT_EQ(desired().generation, 2);

  // Another request for the stack, even one written from the stale record, and a restarted
  // controller: the ports stay those that ran.
  d.generation = 3;
  d.gateway = GatewayProvision{.enabled = true, .read_timeout_seconds = 60};
  Desire(d);
  // The first round uses the same controller, the second a new one that knows the refusal only
  // from .applied-units.json. Both read a desired state that asks for 9090 again and have to treat
  // it as 8181, so the server's settings are unchanged and the count stays at 2.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) c = Make();
    clock_.Advance(2s);
    c->tick();
    EXPECT_EQ(CountCalls(recreate), 2) << pass;
    EXPECT_EQ(env().find("KELDRA_PORT=9090"), std::string::npos) << env();
    EXPECT_EQ(Status().phase, "applied") << pass;
  }

  // Other ports asked for get their own try.
  d.generation = 4;
  d.http_port = "9292";
  Desire(d);
  // The refusal holds only for exactly the ports refused. 9292 is another request, so it goes to
  // the .env and gets a recreate of its own.
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(CountCalls(recreate), 3);
  EXPECT_NE(env().find("KELDRA_PORT=9292"), std::string::npos) << env();
  EXPECT_EQ(Status().services.at("app").message, "recreated keldra");

  // A failure that is not about a port is the unit's own, retried as ever.
  d.generation = 5;
  d.http_port = "9393";
  Desire(d);
  // The message speaks of the disk and not of a port, so the ports must not be touched. Without
  // "times" the failure goes on, and 9393 is still in the .env after the second pass.
  docker_.SetRules(Json::array({{{"args", {"up", "--force-recreate", "keldra"}},
                                 {"stderr", "no space left on device\n"},
                                 {"exit", 1}}}));
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(Status().services.at("app").message, "apply failed");
  clock_.Advance(2s);
  c->tick();
  EXPECT_NE(env().find("KELDRA_PORT=9393"), std::string::npos) << env();
}

// Going back from a cluster port the machine holds takes it out of the desired state: a later
// change of the HTTP port alone, filed as the server files it (the cluster port left blank), is
// neither undone for the cluster port nor moves the cluster port, even once that port is free.
TEST_F(ControllerTest, APortItWentBackFromLeavesTheDesiredState) {
  const std::string recreate = "up -d --no-deps --force-recreate --remove-orphans keldra";
  stack_.WriteFile(".env", "KELDRA_PORT=8181\nKELDRA_RAFT_PORT=7000\n");
  Desire({.generation = 1, .db_mode = kDBModeSQLite, .image = "ghcr.io/corvane/brimlet:2"});
  auto c = Make();
  c->tick();
  ASSERT_EQ(Status().phase, "applied");
  auto env = [&] { return testing::ReadFile(stack_.Join(".env")); };
  const Deployment stack{.in_container = true};

  // Only the cluster port is asked for; the blank HTTP port means that it is to stay as it is, at
  // 8181.
  ASSERT_TRUE(RequestPortChange(data_.Path(), "sqlite", "", "", "7100", stack));
  docker_.SetRules(Json::array(
      {{{"args", {"up", "--force-recreate", "keldra"}},
        {"stderr", "Error starting userland proxy: listen tcp4 0.0.0.0:7100: bind: address "
                   "already in use\n"},
        {"exit", 1},
        {"times", 1}}}));
  docker_.ClearCalls();
  c->tick();
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(CountCalls(recreate), 2);
  EXPECT_NE(env().find("KELDRA_RAFT_PORT=7000"), std::string::npos) << env();
  auto read = ReadDesiredState(data_.Path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->raft_port, "7000") << "nothing asks for the refused port again";
  EXPECT_THAT(Status().services.at("app").message, HasSubstr("could not start on port 7100"));

  // The port is free now; the HTTP port alone changes.
  ASSERT_TRUE(RequestPortChange(data_.Path(), "sqlite", "", "9292", "", stack));
  // Had 7100 stayed in the desired state, this request would ask for 9292 together with 7100. That
  // is no longer exactly the refused pair, so both would go through and the cluster port would
  // move unasked. With 7000 on file only the HTTP port changes.
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(CountCalls(recreate), 3);
  EXPECT_NE(env().find("KELDRA_PORT=9292"), std::string::npos) << env();
  EXPECT_NE(env().find("KELDRA_RAFT_PORT=7000"), std::string::npos) << env();
  const ControllerStatus st = Status();
  EXPECT_EQ(st.phase, "applied");
  EXPECT_EQ(st.services.at("app").message, "recreated keldra");
  EXPECT_THAT(st.message, Not(HasSubstr("7100")));
}

// A port set by hand in the stack's .env is the user's new choice: filed in the desired state
// and kept by the compose steps after it. One the stack cannot take is refused with a word in
// the status, the desired one written back.
TEST_F(ControllerTest, APortSetByHandInTheStacksEnvIsTakenOrRefusedWithAWord) {
  const std::string recreate = "up -d --no-deps --force-recreate --remove-orphans keldra";
  stack_.WriteFile(".env", "KELDRA_PORT=8181\nKELDRA_RAFT_PORT=7000\n");
  Desire({.generation = 1,
          .db_mode = kDBModeSQLite,
          .image = "ghcr.io/corvane/brimlet:2",
          .http_port = "8181",
          .raft_port = "7000"});
  auto c = Make();
  c->tick();
  ASSERT_EQ(Status().phase, "applied");
  auto env = [&] { return testing::ReadFile(stack_.Join(".env")); };
  auto desired = [&] {
    auto read = ReadDesiredState(data_.Path());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : DesiredState{};
  };

  struct Case {
    std::string name;
    std::string by_hand;
    std::string word;  // part of the status message
  } refused[] = {
      {"no port", "web", "KELDRA_PORT=web set by hand in the stack's .env was not taken"},
      {"out of range", "80800", "KELDRA_PORT=80800 set by hand in the stack's .env was not taken"},
      {"the cluster port", "7000", "it is the stack's cluster port already"},
  };
  // "web" is no number, 80800 lies above the highest port, 65535, and 7000 is the stack's own
  // cluster port. A refusal must leave no trace but the message: the .env gets 8181 back, the
  // generation stays 1 and the server is not made anew.
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    docker_.ClearCalls();
    stack_.WriteFile(".env", "KELDRA_PORT=" + k.by_hand + "\nKELDRA_RAFT_PORT=7000\n");
    clock_.Advance(2s);
    c->tick();
    EXPECT_THAT(Status().message, HasSubstr(k.word));
    EXPECT_THAT(Status().message, HasSubstr("the stack keeps HTTP port 8181"));
    EXPECT_NE(env().find("KELDRA_PORT=8181"), std::string::npos) << env();
    EXPECT_EQ(desired().http_port, "8181");
    EXPECT_EQ(desired().generation, 1);
    EXPECT_EQ(CountCalls(recreate), 0);
  }

  stack_.WriteFile(".env", "KELDRA_PORT=8282\nKELDRA_RAFT_PORT=7000\n");
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(desired().http_port, "8282");
  // Taking the port is filed like a request, so the generation goes from 1 to 2. Without that the
  // next compose step would write 8181 over the user's choice.
  EXPECT_EQ(desired().generation, 2);
  // The .env holds 8282 already, but a container keeps the ports it was made with. It takes one
  // recreate for the edit to have an effect.
  EXPECT_EQ(CountCalls(recreate), 1);
  EXPECT_NE(env().find("KELDRA_PORT=8282"), std::string::npos) << env();
  EXPECT_THAT(Status().message,
              HasSubstr("KELDRA_PORT=8282 set by hand in the stack's .env taken as the stack's "
                        "HTTP port"));
  // A later request of another kind keeps it, and the word goes.
  DesiredState next = desired();
  next.generation = 3;
  next.gateway = GatewayProvision{.enabled = true, .read_timeout_seconds = 60};
  Desire(next);
  clock_.Advance(2s);
  // The message about the port belongs to generation 2 and goes with generation 3. The port itself
  // stays, because the new request was built on the desired state that now holds it.
  c->tick();
  EXPECT_NE(env().find("KELDRA_PORT=8282"), std::string::npos) << env();
  EXPECT_EQ(CountCalls(recreate), 1);
  EXPECT_THAT(Status().message, Not(HasSubstr("set by hand")));
}

TEST_F(ControllerTest, PullBeforeApplyPullsOncePerGeneration) {
  DesiredState d = Full(11);
  d.pull_before_apply = true;
  Desire(d);
  auto c = Make();
  c->tick();
  // The pull belongs to the generation and not to the pass: generation 11 is remembered as pulled,
  // so later passes with the flag still set do not fetch the image again. The prune afterwards
  // removes images left without a tag, such as the one just replaced.
  EXPECT_EQ(CountCalls("pull keldra"), 1);
  EXPECT_EQ(CountCalls("image prune -f"), 1);
  ControllerStatus st = Status();
  EXPECT_EQ(st.pull_applied_generation, 11);
  EXPECT_EQ(st.services.at("app").message, "pulled and recreated keldra");
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(CountCalls("pull keldra"), 1);
}

TEST_F(ControllerTest, ARecreatedAppOnANewImageStartsOneSelfUpdateHelper) {
  // The rules give the two lookups of the check in turn: the container of each service, then the
  // image of each container. The server is on sha256:new and the controller on sha256:old, and
  // that difference is what starts the helper.
  docker_.SetRules(Json::array({
      {{"args", {"ps", "-q", "keldra"}}, {"stdout", "appcid\n"}},
      {{"args", {"ps", "-q", "keldra-controller"}}, {"stdout", "ctlcid\n"}},
      {{"args", {"inspect", "appcid"}}, {"stdout", "sha256:new\n"}},
      {{"args", {"inspect", "ctlcid"}}, {"stdout", "sha256:old\n"}},
  }));
  Desire(Full(3));
  auto c = Make();
  c->tick();
  std::vector<std::string> runs;
  for (const auto& cmd : docker_.Commands()) {
    if (cmd.starts_with("run ")) runs.push_back(cmd);
  }
  ASSERT_EQ(runs.size(), 1u);
  const std::string s = stack_.Path();
  // A controller cannot recreate its own container, since the command would die with it, so a
  // detached container does it after 3 s. The words after the script are its parameters:
  // "selfupdate" is $0, the project $1, the stack directory $2 and the service $3, so the path
  // never becomes part of the shell text. The directory is mounted at its own path because compose
  // resolves relative paths against it.
  EXPECT_EQ(runs[0],
            "run -d --rm --name keldra-controller-selfupdate -v "
            "/var/run/docker.sock:/var/run/docker.sock -v " +
                s + ":" + s + " -w " + s +
                " --entrypoint sh sha256:new -c sleep 3; docker compose -p \"$1\" "
                "--project-directory \"$2\" up -d --no-deps --force-recreate \"$3\" "
                "selfupdate keldra " +
                s + " keldra-controller");
  // The helper's name is fixed, and docker refuses a second container of the same name, so one
  // left from an earlier update has to be removed.
  EXPECT_EQ(CountCalls("rm -f keldra-controller-selfupdate"), 1);
  EXPECT_EQ(Status().services.at("app").message, "recreating controller onto the new image");
}

TEST_F(ControllerTest, NetBirdUnitRemovesTheAgentAndItsIdentityOnlyWhenAsked) {
  DesiredState d = Full(1);
  Desire(d);
  auto c = Make();
  c->tick();
  d.generation = 2;
  d.netbird->enabled = false;
  d.netbird->drop_identity = true;
  Desire(d);
  docker_.ClearCalls();
  docker_.SetRules(
      Json::array({{{"args", {"ps", "-aq", "label=com.docker.compose.service=netbird"}},
                    {"stdout", "nb1\n"}}}));
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(Status().services.at("netbird").message, "netbird agent removed with its identity");
  EXPECT_EQ(CountCalls("stop nb1"), 1);
  EXPECT_EQ(CountCalls("rm -f nb1"), 1);
  EXPECT_EQ(CountCalls("volume rm -f keldra-netbird-state"), 1);
  EXPECT_FALSE(std::filesystem::exists(stack_.Join(kSetupKeyFile)));
  d.generation = 3;
  // Leaving NetBird out altogether differs from generation 2, which asked for the identity to go,
  // so the unit runs once more and removes the containers. The calls were not cleared, so a count
  // of 1 below means that the volume was not removed a second time.
  d.netbird.reset();
  Desire(d);
  clock_.Advance(2s);
  c->tick();
  EXPECT_EQ(Status().services.at("netbird").message, "netbird agent removed");
  EXPECT_EQ(CountCalls("volume rm"), 1);
}

TEST_F(ControllerTest, UnitsTakeTheirContainersDownByLabelAndReportFailures) {
  // The compose unit has already dropped the service from the file when its own unit runs, so
  // compose no longer knows it: the containers are found by their labels.
  const std::string ps =
      "ps -aq --filter label=com.docker.compose.project=keldra --filter "
      "label=com.docker.compose.service=";
  const struct {
    const char* unit;
    // Turns the full state into one that no longer wants the unit's service. The netbird case asks
    // for its identity to go too, so that the volume takes part in the check.
    std::function<void(DesiredState&)> drop;
    const char* message;
  } cases[] = {
      {"traefik", [](DesiredState& d) { d.gateway->enabled = false; }, "gateway disabled"},
      {"netbird",
       [](DesiredState& d) {
         d.netbird->enabled = false;
         d.netbird->drop_identity = true;
       },
       "netbird agent removed with its identity"},
      {"db", [](DesiredState& d) { d.db_mode = kDBModeSQLite; }, "no managed db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    docker_.SetRules(Json::array());
    docker_.ClearCalls();
    // Every case starts without records, as on a new stack. The hashes of the case before would
    // otherwise decide which units run in the first pass.
    std::filesystem::remove_all(data_.Path());
    std::filesystem::create_directories(data_.Path());
    DesiredState d = Full(1);
    Desire(d);
    auto ctl = Make();
    ctl->tick();
    ASSERT_EQ(Status().phase, "applied");
    d.generation = 2;
    c.drop(d);
    Desire(d);
    const std::string service = c.unit;
    docker_.SetRules(
        Json::array({{{"args", {"ps", "-aq", "label=com.docker.compose.service=" + service}},
                      {"stdout", "c1\nc2\n"}},
                     {{"args", {"stop", "c1", "c2"}},
                      {"times", 1},
                      {"stderr", "Error response from daemon: cannot stop c2\n"},
                      {"exit", 1}}}));
    clock_.Advance(2s);
    ctl->tick();
    ServiceStatus st = Status().services.at(c.unit);
    EXPECT_EQ(st.phase, "error");
    EXPECT_EQ(st.error,
              "stop " + service + ": Error response from daemon: cannot stop c2: exit status 1");
    EXPECT_EQ(CountCalls(ps + service), 1);
    // A failed stop ends the unit's work at once. Neither the containers nor the volume may be
    // removed then, as the agent or the database could still be running.
    EXPECT_EQ(CountCalls("rm -f c1 c2"), 0);
    EXPECT_EQ(CountCalls("volume rm"), 0);
    // Its retry goes through.
    clock_.Advance(5s);
    // The first back-off is 2 s, so after 5 s the retry is due. It starts from the beginning: the
    // stop is issued a second time, and the removal follows only now.
    ctl->tick();
    st = Status().services.at(c.unit);
    EXPECT_EQ(st.phase, "applied") << st.error;
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(CountCalls("stop c1 c2"), 2);
    EXPECT_EQ(CountCalls("rm -f c1 c2"), 1);
  }
}

TEST_F(ControllerTest, StoppedOrRemovedServicesAreRepairedOnEveryPass) {
  hostname_ = "ctl0";
  const std::string ps = "label=com.docker.compose.project=keldra";
  const struct {
    // A service needs a repair when none of its containers is in a state that is left alone. In
    // the last case traefik has one exited and one running container and is skipped, while netbird
    // has only a created one and is started.
    const char* listing;  // service and state per line, beside the controller's own
    std::vector<std::string> repaired;
  } cases[] = {
      {"keldra\trunning\ndb\trunning\ntraefik\trunning\nnetbird\trunning\n", {}},
      {"keldra\texited\ndb\trunning\ntraefik\trunning\nnetbird\trunning\n", {"keldra"}},
      // Removed: no container of the service at all.
      {"db\trunning\nnetbird\trunning\n", {"keldra", "traefik"}},
      // Docker's restart policy at work, and a container paused on purpose, are left alone; an
      // older stopped container beside a running one is no reason either.
      {"keldra\trestarting\ndb\tpaused\ntraefik\texited\ntraefik\trunning\nnetbird\tcreated\n",
       {"netbird"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    docker_.SetRules(Json::array());
    std::filesystem::remove_all(data_.Path());
    std::filesystem::create_directories(data_.Path());
    Desire(Full(1));
    auto ctl = Make();
    ctl->tick();
    docker_.SetRules(
        Json::array({{{"args", {"ps", "-a", ps, "--format"}},
                      {"stdout", std::string(c.listing) + "keldra-controller\trunning\n"}}}));
    docker_.ClearCalls();
    clock_.Advance(2s);
    ctl->tick();
    std::vector<std::string> repaired;
    const std::string up =
        "compose -p keldra --project-directory " + stack_.Path() + " up -d --no-deps ";
    // A repair is recognised by the prefix, and what remains of the command is the service's name.
    // An ordinary apply of the server would leave "--force-recreate ..." here and fail the
    // comparison: a repair starts what is there and does not force a new container.
    for (const std::string& cmd : docker_.Commands()) {
      if (cmd.starts_with(up)) repaired.push_back(cmd.substr(up.size()));
    }
    EXPECT_EQ(repaired, c.repaired);
    const ControllerStatus st = Status();
    EXPECT_EQ(st.phase, "applied");
    for (const std::string& service : c.repaired) {
      // The server is the one service whose unit has another name: service "keldra" is reported
      // under unit "app".
      const std::string unit = service == "keldra" ? "app" : service;
      EXPECT_TRUE(st.services.at(unit).message.starts_with("repaired " + service + " (it was "))
          << st.services.at(unit).message;
    }
  }
  // A listing without the controller's own container is of no stack of its own: left alone.
  docker_.SetRules(
      Json::array({{{"args", {"ps", "-a", ps, "--format"}}, {"stdout", "keldra\texited\n"}}}));
  docker_.ClearCalls();
  auto ctl = Make();
  ctl->tick();
  clock_.Advance(2s);
  ctl->tick();
  EXPECT_EQ(CountCalls("up -d --no-deps keldra"), 0);
  // A repair that fails is the unit's failure, retried after its back-off.
  docker_.SetRules(
      Json::array({{{"args", {"ps", "-a", ps, "--format"}},
                    {"stdout",
                     "keldra\texited\ndb\trunning\ntraefik\trunning\nnetbird\trunning\n"
                     "keldra-controller\trunning\n"}},
                   {{"args", {"up", "-d", "--no-deps", "keldra"}},
                    {"stderr", "port is already allocated\n"},
                    {"exit", 1}}}));
  // The docker text here speaks of a taken port, but it comes from a repair, and it is expected as
  // the unit's plain error with its back-off.
  clock_.Advance(2s);
  ctl->tick();
  EXPECT_EQ(Status().services.at("app").error,
            "repair keldra (exited): port is already allocated: exit status 1");
  // Meanwhile the container went (a removal the first repair met half done): not tried again
  // before the back-off has passed, then repaired.
  docker_.SetRules(Json::array({{{"args", {"ps", "-a", ps, "--format"}},
                                 {"stdout",
                                  "db\trunning\ntraefik\trunning\nnetbird\trunning\n"
                                  "keldra-controller\trunning\n"}}}));
  docker_.ClearCalls();
  ctl->tick();
  EXPECT_EQ(CountCalls("up -d --no-deps keldra"), 0);
  // One minute is the longest back-off there is, so the retry is due however many failures came
  // before.
  clock_.Advance(1min);
  ctl->tick();
  EXPECT_EQ(CountCalls("up -d --no-deps keldra"), 1);
  EXPECT_EQ(Status().services.at("app").phase, "applied");
  EXPECT_EQ(Status().services.at("app").message, "repaired keldra (it was missing)");
}

TEST_F(ControllerTest, RepairsWaitWhileTheStacksContainersAreBeingWorkedOn) {
  hostname_ = "ctl0";
  Desire(Full(1));
  auto ctl = Make();
  ctl->tick();
  // The server's container gone, as while compose takes the stack down or makes the server
  // anew: the daemon's events of the project's containers tell.
  const Json listing = {{"args", {"ps", "-a", "label=com.docker.compose.project=keldra"}},
                        {"stdout",
                         "keldra\texited\ndb\trunning\ntraefik\trunning\nnetbird\trunning\n"
                         "keldra-controller\trunning\n"}};
  // The listing alone would call for a repair of the exited server. The events show that its
  // container was stopped moments ago, and starting it now would get in the way of whoever is
  // working on the stack.
  docker_.SetRules(Json::array({listing,
                                {{"args", {"events", "label=com.docker.compose.project=keldra"}},
                                 {"stdout", "kill\ndie\nstop\n"}}}));
  const std::string repair = "up -d --no-deps keldra";
  for (int pass = 0; pass < 3; ++pass) {
    clock_.Advance(2s);
    ctl->tick();
  }
  EXPECT_EQ(CountCalls(repair), 0);
  // Waiting is no failure: the units keep their phase, and the log says so once for the whole wait
  // instead of on each of the three passes.
  EXPECT_EQ(Status().phase, "applied");
  EXPECT_EQ(logs_->Count("controller: the stack's containers are being worked on"), 1);
  const std::vector<std::string> calls = docker_.Commands();
  // The last pass asked for the ten seconds up to its own time.
  const auto events = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const std::string& c) { return c.starts_with("events "); });
  ASSERT_NE(events, calls.rend());
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_NE(events->find(" --until " + std::to_string(now) + " "), std::string::npos) << *events;
  EXPECT_NE(events->find(" --since " + std::to_string(now - 10) + " "), std::string::npos)
      << *events;
  // Left alone since: the server was stopped behind the controller's back, and is repaired.
  docker_.SetRules(Json::array({listing}));
  // The events rule is gone, so the stub reports none and the stack counts as quiet. The same
  // listing now leads to the repair.
  clock_.Advance(2s);
  ctl->tick();
  EXPECT_EQ(CountCalls(repair), 1);
  EXPECT_EQ(Status().services.at("app").message, "repaired keldra (it was exited)");
  // Compose making the server anew: the old container renamed to its short id and name, while
  // the new one is being made, however long that takes without an event.
  docker_.SetRules(Json::array({{{"args", {"ps", "--format", "{{.ID}}\t{{.Names}}"}},
                                 {"stdout",
                                  "67b550d85bff376d426a\t67b550d85bff_keldra_keldra_1\n"
                                  "0123456789abcdef0123\tkeldra_keldra-controller_1\n"}},
                                listing}));
  // There are no recent events this time. The renamed container, its name led by the first 12
  // digits of its own id, is the only sign of work, so the count must stay at 1.
  clock_.Advance(2s);
  ctl->tick();
  EXPECT_EQ(CountCalls(repair), 1);
  // A daemon that cannot list its events leaves the listing to decide, as before.
  docker_.SetRules(
      Json::array({listing, {{"args", {"events"}}, {"stderr", "unknown command\n"}, {"exit", 1}}}));
  clock_.Advance(2s);
  ctl->tick();
  EXPECT_EQ(CountCalls(repair), 2);
}

TEST_F(ControllerTest, ARestartRequestRecreatesTheApplicationOnce) {
  const std::string recreate = "up -d --no-deps --force-recreate --remove-orphans keldra";
  {
    DesiredState d = Full(1);
    Desire(d);
    auto c = Make();
    c->tick();
    ASSERT_EQ(CountCalls(recreate), 1);
    ASSERT_EQ(RequestRecreate(data_.Path(), "sqlite", "", {.in_container = true}), true);
    clock_.Advance(2s);
    c->tick();
    // A restart changes none of the server's settings, yet it has to count as new work exactly
    // once: one recreate for generation 2, and none on the pass after it.
    EXPECT_EQ(CountCalls(recreate), 2);
    EXPECT_EQ(Status().generation, 2);
    EXPECT_EQ(Status().services.at("app").applied_generation, 2);
    clock_.Advance(2s);
    c->tick();
    EXPECT_EQ(CountCalls(recreate), 2);
    // The machine's address reaches the server through the stack's .env: it is made anew with
    // it.
    ASSERT_EQ(RequestIPv4Change(data_.Path(), "10.0.0.9", {.in_container = true}), true);
    clock_.Advance(2s);
    c->tick();
    EXPECT_EQ(CountCalls(recreate), 3);
    EXPECT_NE(ReadFile(stack_.Join(".env")).find("KELDRA_IPV4=10.0.0.9\n"), std::string::npos);
    // A request of another kind leaves the application alone.
    GatewayProvision gateway{.enabled = true, .read_timeout_seconds = 90};
    auto filed = RequestGatewayState(data_.Path(), "sqlite", "", gateway, {.in_container = true});
    ASSERT_TRUE(filed) << filed.error().Message();
    ASSERT_TRUE(*filed);
    clock_.Advance(2s);
    c->tick();
    // Only the gateway differs in this request. The recreate asked for at generation 2 must not be
    // repeated because a later generation arrives, so the server stays at 3 while Traefik gets its
    // second start.
    EXPECT_EQ(CountCalls(recreate), 3);
    EXPECT_EQ(CountCalls("up -d --wait traefik"), 2);
  }
  // The first request on a stack that runs just as gen-compose wrote it: the stack is
  // recognised as running, and the restart is still carried out.
  for (const char* file : {kAppliedUnitsFile, kDesiredStateFile, kControllerStatusFile}) {
    std::filesystem::remove(data_.Join(file));
  }
  stack_.WriteFile("docker-compose.yml",
                   BuildComposeContentWithDefault({.db_mode = kDBModeSQLite},
                                                  "registry.example/keldra:default"));
  docker_.ClearCalls();
  ASSERT_EQ(RequestRecreate(data_.Path(), "sqlite", "", {.in_container = true}), true);
  // Adoption and the restart meet in one pass. Treating the adopted server as fully applied would
  // swallow the request, so both the message about the matching stack and one recreate are
  // expected.
  Make()->tick();
  EXPECT_EQ(CountCalls(recreate), 1);
  EXPECT_TRUE(logs_->Has("controller: running stack matches the desired topology"));
}

TEST_F(ControllerTest, WithoutAnImageOfItsOwnTheStackKeepsTheImageItRuns) {
  hostname_ = "ctl0";
  // With no image in the desired state the controller asks docker which image its own container,
  // ctl0, was made from, and takes that as the stack's.
  docker_.SetRules(Json::array({{{"args", {"inspect", "--format", "{{.Config.Image}}", "ctl0"}},
                                 {"stdout", "keldra-local:dev\n"}}}));
  DesiredState d = Full(1);
  d.image = "";
  Desire(d);
  auto c = Make();
  c->tick();
  EXPECT_EQ(Status().phase, "applied");
  const std::string file = ReadFile(stack_.Join("docker-compose.yml"));
  EXPECT_EQ(file, BuildComposeContentWithDefault(d, "keldra-local:dev"));
  // Neither default may show up in the file. The stack runs an image built locally, and naming
  // another one would replace it at the next start. For the same reason the .env gets no
  // KELDRA_IMAGE line below.
  EXPECT_EQ(file.find("registry.example"), std::string::npos);
  EXPECT_EQ(file.find(std::string(DefaultImage())), std::string::npos);
  EXPECT_EQ(ReadFile(stack_.Join(".env")).find("KELDRA_IMAGE"), std::string::npos);
  // The file the controller wrote is no drift: nothing is rewritten on the next pass.
  docker_.ClearCalls();
  clock_.Advance(2s);
  // The drift check has to render with the same image as the compose step did. With a different
  // default the file would look edited by hand on every pass and be written again each time.
  c->tick();
  EXPECT_EQ(CountCalls("compose -p"), 0);
  // A request that names an image moves the stack to it.
  d.generation = 2;
  d.image = "registry.example/keldra:3";
  Desire(d);
  clock_.Advance(2s);
  c->tick();
  EXPECT_NE(ReadFile(stack_.Join("docker-compose.yml"))
                .find("${KELDRA_IMAGE:-registry.example/keldra:3}"),
            std::string::npos);
}

TEST_F(ControllerTest, InsideAContainerTheStackIsFoundThroughItsOwnContainer) {
  testing::ScopedEnv env;
  // A value from the machine that runs the tests could name the host directory already, and there
  // would be nothing left to learn.
  env.Unset("KELDRA_STACK_HOST_DIR");
  testing::TempDir host;
  // This path does not exist yet, not even its parent "srv": the controller must create what is
  // missing before it can place the link.
  const std::string host_dir = host.Join("srv/my-stack");
  hostname_ = "ctl0";
  // The controller's container: the project compose named after the directory, and the stack
  // directory mounted at a path of its own.
  docker_.SetRules(
      Json::array({{{"args", {"inspect", "--format"}},
                    {"stdout", "my-stack\n/var/run/docker.sock\t/var/run/docker.sock\n" +
                                   stack_.Path() + "\t" + host_dir + "\n"}}}));
  auto c = Make();
  // The answer scripted above holds the project on its first line and then one mount per line, the
  // path inside the container before the path on the host. The stack directory is found as the
  // second mount, which gives host_dir. This has to run before the first pass, which already uses
  // the project and the directory.
  c->learnStack();
  EXPECT_EQ(c->settings().stack_dir, host_dir);
  EXPECT_EQ(c->settings().project, "my-stack");
  EXPECT_EQ(std::filesystem::read_symlink(host_dir), stack_.Path());
  EXPECT_EQ(ReadFile(stack_.Join(".env")),
            "COMPOSE_PROJECT_NAME=my-stack\nKELDRA_STACK_HOST_DIR=" + host_dir + "\n");
  EXPECT_EQ(c->settings().stack_host_dir, host_dir);
  // Every later compose runs for that project in the host path.
  Desire(Full(1));
  c->tick();
  // The commands carry the host path although the files lie in stack_: the link lets the
  // controller read them there, while compose turns relative mounts into paths that the host's
  // docker daemon can find.
  EXPECT_GT(CountCalls("compose -p my-stack --project-directory " + host_dir + " "), 0);
  EXPECT_EQ(CountCalls("compose -p keldra "), 0);
}

TEST_F(ControllerTest, TheSetupKeyIsEmptiedWhenTheAgentFailsToStart) {
  Desire(Full(1));
  docker_.SetRules(Json::array(
      {{{"args", {"up", "-d", "netbird"}}, {"stdout", "pulling\nno such image\n"}, {"exit", 1}}}));
  auto c = Make();
  c->tick();
  const ServiceStatus nb = Status().services.at("netbird");
  EXPECT_EQ(nb.phase, "error");
  // The stub wrote nothing to stderr, so the error is made from stdout, with its two lines joined
  // by " | " to fit on one line of the status.
  EXPECT_EQ(nb.error, "start netbird agent: pulling | no such image: exit status 1");
  // The key must not stay on disk because a start went wrong. The desired state still holds it, so
  // nothing is lost for the retry.
  EXPECT_EQ(ReadFile(stack_.Join(kSetupKeyFile)), "");
}

TEST_F(ControllerTest, TheAgentOnAnotherImageFailsTheUnit) {
  // Takes away the fixture's replacement for the check, so that the controller's own look at the
  // agent's container runs. The start command succeeds here, but the container found is on 0.29.0,
  // and the unit must not pass for applied.
  netbird_state_ = nullptr;
  docker_.SetRules(Json::array({{{"args", {"ps", "-a", "--no-trunc"}},
                                 {"stdout", "cid1\tnetbirdio/netbird:0.29.0\trunning\n"}}}));
  Desire(Full(1));
  auto c = Make();
  c->tick();
  EXPECT_EQ(Status().services.at("netbird").error,
            "the netbird agent runs netbirdio/netbird:0.29.0, not netbirdio/netbird:0.30.1");
}

TEST_F(ControllerTest, ALoggedInAgentIsRecreatedWithoutItsKey) {
  netbird_state_ = nullptr;
  const std::string status_json = R"({"management":{"connected":CONNECTED}})";
  // Answers the three questions about the agent: which container it is, whether the key is still
  // in its environment, and whether it is connected to management. Only the last answer changes
  // between the two rounds.
  auto rules = [&](bool connected) {
    std::string s = status_json;
    // 9 is the length of the placeholder CONNECTED, which is replaced by a bare JSON boolean.
    s.replace(s.find("CONNECTED"), 9, connected ? "true" : "false");
    return Json::array(
        {{{"args", {"ps", "-a", "--no-trunc"}},
          {"stdout", "cid1\tnetbirdio/netbird:0.30.1\trunning\n"}},
         {{"args", {"inspect", "--format"}}, {"stdout", "PATH=/bin\nNB_SETUP_KEY=k\n"}},
         {{"args", {"exec", "cid1", "netbird", "status"}}, {"stdout", s}}});
  };
  docker_.SetRules(rules(false));
  Desire(Full(1));
  auto c = Make();
  c->tick();
  EXPECT_EQ(CountCalls("exec cid1 netbird status --json"), 1);
  // Not logged in yet: asked again no sooner than 30 s later.
  clock_.Advance(10s);
  c->tick();
  EXPECT_EQ(CountCalls("exec cid1 netbird status --json"), 1);
  docker_.SetRules(rules(true));
  // 10 s and 25 s make 35 s since the first question, past the 30 s between two checks, so the
  // agent is asked again and now says that it is connected.
  clock_.Advance(25s);
  c->tick();
  // A container's environment is fixed when it is made, so emptying the key file is not enough:
  // the agent has to be created again from the empty file. It can do without the key, having
  // logged in.
  EXPECT_EQ(CountCalls("up -d --force-recreate netbird"), 1);
  EXPECT_EQ(Status().services.at("netbird").message,
            "netbird agent running (logged in; setup key cleared from its environment)");
  EXPECT_EQ(ReadFile(stack_.Join(kSetupKeyFile)), "");
}

TEST_F(ControllerTest, AnUnreadableDesiredStateTouchesNothing) {
  // A file that cannot be parsed is not the same as no file. The pass stops at the read error and
  // does not report an idle stack, and the missing status file below is the proof.
  data_.WriteFile(kDesiredStateFile, "{not json");
  auto c = Make();
  c->tick();
  EXPECT_FALSE(std::filesystem::exists(data_.Join(kControllerStatusFile)));
  EXPECT_TRUE(logs_->Has("controller: read desired-state"));
  EXPECT_TRUE(docker_.Calls().empty());
}

TEST_F(ControllerTest, ComposeCheckTellsAMissingPluginFromABusyDaemon) {
  // Both cases fail with exit code 1 and differ only in what docker printed. A missing plugin
  // needs another image, while a daemon that does not answer may recover by itself, so the message
  // has to tell them apart.
  struct Case {
    Json rules;
    std::string message;
  } cases[] = {
      {Json::array({{{"args", {"compose", "version"}},
                     {"stderr", "docker: 'compose' is not a docker command.\n"},
                     {"exit", 1}}}),
       "docker compose plugin missing in image — rebuild with docker-cli-compose"},
      {Json::array({{{"args", {"compose", "version"}},
                     {"stderr", "Cannot connect to the Docker daemon\n"},
                     {"exit", 1}}}),
       "waiting for docker compose to answer — retrying"},
  };
  for (const auto& c : cases) {
    docker_.SetRules(c.rules);
    auto ctl = Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // waitForCompose returns only when compose answers or the context ends, and these rules never
    // let it answer, so it needs a thread of its own. The thread gets its own copy of ctx.
    std::thread t([&, ctx = ctx] { ctl->waitForCompose(ctx); });
    // The status is written by the other thread at a time unknown here, so the file is polled, and
    // a file that is missing or not yet readable counts as not there yet.
    ASSERT_TRUE(testing::Eventually([&] {
      auto st = ReadControllerStatus(data_.Path());
      return st && *st && (*st)->message == c.message;
    })) << c.message;
    // The cancel has to come before the join: the wait would otherwise go on retrying and the join
    // would never return. The error status stays on disk and is read afterwards.
    cancel();
    t.join();
    ControllerStatus st = Status();
    EXPECT_EQ(st.phase, "error");
    EXPECT_EQ(st.generation, 0);
    EXPECT_FALSE(st.error.empty());
  }
}

TEST(DurationTextTest, ReadsAsTheLogShowsIt) {
  // Whole seconds show no fraction, while 1500 ms reads "1.500s". From a minute on the smaller
  // units are written even at zero, so 60 s is "1m0s" and twelve and a half hours "12h30m0s".
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {250ms, "250ms"},         {2s, "2s"},    {10s, "10s"},
      {1500ms, "1.500s"},       {60s, "1m0s"}, {90s, "1m30s"},
      {12h + 30min, "12h30m0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

TEST(HashTest, UnitHashesAreStableAndShort) {
  const DesiredState d = Full(1);
  EXPECT_EQ(composeHash(d), composeHash(d));
  EXPECT_EQ(composeHash(d).size(), 16u);
  EXPECT_EQ(composeHash(d).find_first_not_of("0123456789abcdef"), std::string::npos);
  DesiredState sqlite = d;
  sqlite.db_mode = kDBModeSQLite;
  EXPECT_EQ(dbHash(sqlite), "absent");
  // The address counts in both hashes: the compose unit writes it to the .env, and the server has
  // to be made anew to receive it. If it were missing from the app's hash, the new address would
  // be written but never reach the running server.
  DesiredState ip = d;
  ip.ipv4 = "10.0.0.6";
  EXPECT_NE(composeHash(ip), composeHash(d));
  EXPECT_NE(appHash(ip), appHash(d));
  // A record without an address keeps the hash it had before the address counted.
  DesiredState none = d;
  none.ipv4.clear();
  // The address is left out of the hashed JSON when blank, not written as an empty string. A new
  // key, even an empty one, would change the hash of every stack already recorded and recreate its
  // server for nothing. The order of the keys matters as well, since the text itself is hashed.
  EXPECT_EQ(appHash(none), hashJSON({{"Image", d.image},
                                     {"DBMode", d.db_mode},
                                     {"DBDSN", d.db_dsn},
                                     {"HTTPPort", d.http_port},
                                     {"RaftPort", d.raft_port},
                                     {"BackupPath", d.backup_host_path}}));
  // A disabled agent hashes like one that was never asked for, so nothing runs for it. Asking for
  // its identity to go must differ from "absent", or the unit would find its hash unchanged and
  // never remove the volume.
  DesiredState off = d;
  off.netbird->enabled = false;
  EXPECT_EQ(netbirdHash(off), "absent");
  off.netbird->drop_identity = true;
  EXPECT_NE(netbirdHash(off), "absent");
  // Blanks before the key are ignored, and a key with nothing after the "=" counts as not set.
  // That is how an emptied setup key is told from one still in place.
  EXPECT_TRUE(hasEnvValue("A=1\n  NB_SETUP_KEY=x\n", "NB_SETUP_KEY"));
  EXPECT_FALSE(hasEnvValue("NB_SETUP_KEY=\n", "NB_SETUP_KEY"));
}

}  // namespace
}  // namespace keldra::deploy::controller
