/*
 * Checks how the deploy state files are written, read back and interpreted. The file tests work in
 * a fresh temporary directory and compare both the parsed record and the raw text or mode bits,
 * because the format is part of what is being pinned. A read gives a result that is false on an
 * error, holding an optional that is false when there is no record, hence the repeated "read &&
 * *read". The remaining tests build records in memory and check the answers derived from them: the
 * view of one unit, the outcome of a request and gateway equality.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "deploy/state/controller_status.h"
#include "deploy/state/files.h"
#include "lib/record/json.h"
#include "testing/temp_dir.h"

namespace keldra::deploy {
namespace {

// A missing file is a normal state, so the outer result is true and the inner optional is empty. A
// caller must test both layers before it uses a record.
TEST(StateFilesTest, AnEmptyDirectoryHoldsNoRecordAndNoError) {
  testing::TempDir dir;
  auto desired = ReadDesiredState(dir.Path());
  ASSERT_TRUE(desired);
  EXPECT_FALSE(*desired);
  auto status = ReadControllerStatus(dir.Path());
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  auto agents = ReadNetBirdAgents(dir.Path());
  ASSERT_TRUE(agents);
  EXPECT_FALSE(*agents);
  // The refresh time has no error or absent form, so the epoch stands for "no request".
  EXPECT_EQ(NetBirdAgentsRefreshAt(dir.Path()), record::TimePoint{});
}

// Members such as db_dsn, db and image are written even when empty, while an unset http_port,
// gateway or netbird leaves no key at all.
TEST(StateFilesTest, TheDesiredStateKeepsItsMemberOrderAndLeavesOutWhatIsUnset) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteDesiredState(dir.Path(), DesiredState{.generation = 3, .db_mode = "sqlite"}));
  EXPECT_EQ(testing::ReadFile(dir.Join(kDesiredStateFile)),
            "{\n"
            "  \"generation\": 3,\n"
            "  \"db_mode\": \"sqlite\",\n"
            "  \"db_dsn\": \"\",\n"
            "  \"db\": {\n"
            "    \"name\": \"\",\n"
            "    \"user\": \"\",\n"
            "    \"password\": \"\"\n"
            "  },\n"
            "  \"image\": \"\",\n"
            "  \"pull_before_apply\": false,\n"
            "  \"managed_externally\": false\n"
            "}");
  // The file has a place for the database password, so only its owner may read it.
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kDesiredStateFile)), 0600u);

  // The zero read timeout must show up in the output as 0, although the gateway's unset ports and
  // empty strings are dropped.
  DesiredState full{
      .generation = 7,
      .db_mode = "postgres-managed",
      .http_port = "8443",
      .gateway =
          GatewayProvision{
              .enabled = true, .read_timeout_seconds = 0, .stream_ports = {{"udp", 51820}}},
      .netbird = NetBirdProvision{.enabled = true, .image = "netbirdio/netbird:0.30"}};
  auto j = ToJson(full);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "db_mode", "db_dsn", "db", "image",
                                            "pull_before_apply", "managed_externally", "http_port",
                                            "gateway", "netbird"}));
  EXPECT_EQ(j["gateway"].dump(), R"({"enabled":true,"acme_enabled":false,"read_timeout_seconds":0,)"
                                 R"("stream_ports":[{"protocol":"udp","port":51820}]})");
  EXPECT_EQ(j["netbird"].dump(), R"({"enabled":true,"image":"netbirdio/netbird:0.30"})");
}

TEST(StateFilesTest, ARecordSurvivesAWriteAndReadWithUnknownMembersKept) {
  testing::TempDir dir;
  // The member future_member has no field in DesiredState, so it has to travel through the unknown
  // store to survive the rewrite.
  dir.WriteFile(kDesiredStateFile, R"({"generation": 4, "db_mode": "sqlite",
      "managed_externally": true, "future_member": {"a": 1},
      "gateway": {"enabled": true, "docker_networks": ["edge"]}})");
  auto read = ReadDesiredState(dir.Path());
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  DesiredState state = **read;
  EXPECT_EQ(state.generation, 4);
  EXPECT_TRUE(state.managed_externally);
  EXPECT_TRUE(state.GatewayEnabled());
  EXPECT_FALSE(state.NetBirdEnabled());
  ASSERT_TRUE(WriteDesiredState(dir.Path(), state));
  auto again = ReadDesiredState(dir.Path());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->unknown, state.unknown);
  EXPECT_EQ((*again)->unknown["future_member"]["a"], 1);
  EXPECT_TRUE((*again)->managed_externally);
  // Equal hashes before and after the round trip mean that rewriting a state does not make it look
  // changed.
  EXPECT_EQ((*again)->Hash(), state.Hash());
  EXPECT_EQ(state.Hash().size(), 64u);
}

// Damage must come back as an error, never as the empty optional of a missing file, or a broken
// record would pass for a fresh start. The oversized generation is 2 to the power 64, one more
// than an unsigned 64-bit counter can hold.
TEST(StateFilesTest, UnreadableDesiredStatesAreErrors) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"truncated mid-write", R"({"generation": 2, "db_mode": "sql)"},
      {"not JSON", "generation=2"},
      {"not an object", "[1, 2]"},
      {"member of the wrong type", R"({"generation": 2, "db_mode": 5})"},
      {"section of the wrong type", R"({"generation": 2, "gateway": {"enabled": "yes"}})"},
      {"negative generation", R"({"generation": -1})"},
      {"generation beyond a counter", R"({"generation": 18446744073709551616})"},
      {"fractional generation", R"({"generation": 2.5})"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.WriteFile(kDesiredStateFile, c.text);
    auto read = ReadDesiredState(dir.Path());
    EXPECT_FALSE(read) << c.name;
    if (!read) {
      // The message has to name the file, so that an operator knows which one to look at.
      EXPECT_NE(read.error().Message().find(kDesiredStateFile), std::string::npos);
    }
  }
}

TEST(StateFilesTest, AtomicWriteReplacesAStrayTmpAndNeverFollowsALink) {
  testing::TempDir dir;
  const std::string path = dir.Join("controller-status.json");
  const std::string victim = dir.WriteFile("victim", "keep me");
  // The link sits at the temporary name the writer uses, so a write that opened it in place would
  // overwrite the victim's text.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeJSONAtomic(path, {{"phase", "idle"}}, 0644));
  EXPECT_EQ(testing::ReadFile(victim), "keep me");
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"phase\": \"idle\"\n}");
  // The exists call follows links and the victim is still there, so a leftover link would also
  // fail this check.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The umask does not narrow a file the other side must read.
  const mode_t old = ::umask(077);
  // Under umask 077 a plain create with 0644 would give 0600, so the writer has to set the mode
  // itself. The umask belongs to the whole process and is put back right after the write.
  ASSERT_TRUE(writeJSONAtomic(path, {{"phase", "applied"}}, 0644));
  ::umask(old);
  EXPECT_EQ(keldra::testing::FileMode(path), 0644u);
  // A failed write leaves the old file in place.
  EXPECT_FALSE(writeJSONAtomic(dir.Join("missing/dir/file.json"), {{"x", 1}}, 0644));
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"phase\": \"applied\"\n}");
}

TEST(StateFilesTest, TheControllerStatusRoundTripsWithItsUnitsInKeyOrder) {
  testing::TempDir dir;
  ServiceMap services = {
      {"traefik",
       {.phase = "error",
        .message = "apply failed",
        .error = "port busy",
        .attempts = 3,
        .failed_generation = 5}},
      {"app", {.phase = "applied", .message = "recreated keldra", .applied_generation = 5}}};
  // The two numbers differ on purpose: 5 is the status generation and 4 the generation of the last
  // applied pull, so mixing them up would show.
  ASSERT_TRUE(WriteControllerStatus(dir.Path(), 5, "error",
                                    "some services failed to apply (retrying)",
                                    "traefik: port busy", "2026-12-15T10:00:00Z", services, 4));
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kControllerStatusFile)), 0644u);
  // The ordered parser keeps the order of the file; the default one sorts keys and would hide a
  // wrong order. The map above lists traefik first, yet app must come first in the text.
  auto j = nlohmann::ordered_json::parse(testing::ReadFile(dir.Join(kControllerStatusFile)));
  EXPECT_EQ(j["services"].begin().key(), "app");
  EXPECT_FALSE(j["services"]["app"].contains("attempts"));
  auto read = ReadControllerStatus(dir.Path());
  ASSERT_TRUE(read && *read);
  // Members left out because they are zero or empty must read back as those same defaults for the
  // maps to be equal.
  EXPECT_EQ((*read)->services, services);
  EXPECT_EQ((*read)->pull_applied_generation, 4);
}

// For a known unit the view takes phase, error and time from the unit's entry, keeps the overall
// generation, and clears the service map and the pull generation. The message is extended from the
// attempt count: "apply failed" with 3 attempts becomes "apply failed (attempt 3, retrying)". A
// unit without an entry gets the whole status back unchanged.
TEST(StateFilesTest, UnitViewNarrowsTheStatusToOneUnit) {
  ControllerStatus status{.generation = 9,
                          .phase = "applying",
                          .message = "whole stack",
                          .services = {{"traefik",
                                        {.phase = "error",
                                         .message = "apply failed",
                                         .error = "bind: address in use",
                                         .updated_at = "2026-12-15T10:00:00Z",
                                         .attempts = 3}}},
                          .pull_applied_generation = 2};
  ControllerStatus view = status.UnitView("traefik");
  EXPECT_EQ(view.generation, 9);
  EXPECT_EQ(view.phase, "error");
  EXPECT_EQ(view.message, "apply failed (attempt 3, retrying)");
  EXPECT_EQ(view.error, "bind: address in use");
  EXPECT_EQ(view.updated_at, "2026-12-15T10:00:00Z");
  EXPECT_TRUE(view.services.empty());
  EXPECT_EQ(view.pull_applied_generation, 0);
  ControllerStatus whole = status.UnitView("netbird");
  EXPECT_EQ(whole.message, "whole stack");
  EXPECT_EQ(whole.services.size(), 1u);
}

// With generation 4 applied, a request made at 4 is done, while one made at 5 is still waiting. A
// unit that has no entry yet counts as pending, not as failed.
TEST(StateFilesTest, ARequestTakesEffectAtItsGenerationOrLater) {
  ControllerStatus s{.services = {{"netbird", {.phase = "applied", .applied_generation = 4}}}};
  EXPECT_EQ(OutcomeOf(s, "netbird", 4), RequestOutcome::kApplied);
  EXPECT_EQ(OutcomeOf(s, "netbird", 5), RequestOutcome::kPending);
  // Assigning a new entry also resets the applied generation. The failure at 5 settles request 5
  // but says nothing about request 6.
  s.services["netbird"] = {.phase = "error", .failed_generation = 5};
  EXPECT_EQ(OutcomeOf(s, "netbird", 5), RequestOutcome::kFailed);
  EXPECT_EQ(OutcomeOf(s, "netbird", 6), RequestOutcome::kPending);
  EXPECT_EQ(OutcomeOf(s, "traefik", 1), RequestOutcome::kPending);
}

TEST(StateFilesTest, TheAgentsSnapshotAndItsRefreshRequest) {
  testing::TempDir dir;
  // 1,800,000,000 seconds after the epoch is 2027-01-15 08:00:00 UTC. The extra 250 milliseconds
  // appear as ".25", without the trailing zero.
  const auto taken =
      record::TimePoint{} + std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250);
  ASSERT_TRUE(WriteNetBirdAgents(
      dir.Path(), taken,
      {{.container = "stack-netbird-1",
        .id = "abc",
        .image = "netbirdio/netbird:0.30",
        .managed = true,
        .status = {{"management", {{"connected", true}}}}},
       {.container = "other", .id = "def", .image = "netbird", .error = "exec timed out"}}));
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kNetBirdAgentsFile)), 0644u);
  auto j = nlohmann::ordered_json::parse(testing::ReadFile(dir.Join(kNetBirdAgentsFile)));
  EXPECT_EQ(j["taken_at"], "2027-01-15T08:00:00.25Z");
  EXPECT_FALSE(j["agents"][0].contains("error"));
  EXPECT_FALSE(j["agents"][1].contains("status"));
  auto read = ReadNetBirdAgents(dir.Path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->agents[0].status["management"]["connected"], true);

  ASSERT_TRUE(RequestNetBirdAgentsRefresh(dir.Path(), taken));
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kNetBirdAgentsRefreshFile)), 0644u);
  EXPECT_EQ(NetBirdAgentsRefreshAt(dir.Path()), taken);
  // A damaged refresh file counts as no request, unlike a damaged desired state, which is an
  // error.
  dir.WriteFile(kNetBirdAgentsRefreshFile, "{oops");
  EXPECT_EQ(NetBirdAgentsRefreshAt(dir.Path()), record::TimePoint{});
}

TEST(StateFilesTest, GatewayEqualityTreatsAnEmptyListAsNoneButMindsOrder) {
  GatewayProvision a{.enabled = true};
  GatewayProvision b = a;
  b.stream_ports = {};
  EXPECT_TRUE(a.Equal(b));
  // Both lists hold the same two ports in opposite order, which must compare as different.
  a.stream_ports = {{"udp", 51820}, {"tcp", 5432}};
  b.stream_ports = {{"tcp", 5432}, {"udp", 51820}};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.stream_ports[1].EntryPoint(), "kd-tcp-5432");
}

}  // namespace
}  // namespace keldra::deploy
