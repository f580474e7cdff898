/*
 * Covers the path of a move from catalog lookup through check and job to the logged entry, with
 * the configuration value held in memory and the project files under a temporary directory. The
 * fixture offers a snapshot that passes the check and a node that accepts it; its tests alter
 * copies of these, so a reported problem can be traced to the alteration. Several expectations
 * compare JSON text or the order of problems, so reordering fields or checks breaks them.
 */
#include "appbackup/server/moves.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appbackup/server/plan.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The broken flag fails Get but not Set, so a Record that wrote after a failed read would show up
// as changed text.
class MemoryValue : public ConfigValue {
 public:
  Result<std::string> Get(const Context&) override {
    if (broken) return Failf("database is gone");
    return text;
  }
  Status Set(const Context&, const std::string& value) override {
    text = value;
    return Ok();
  }
  std::string text;
  bool broken = false;
};

// A larger argument gives a later time, which is what the log sorts by.
TimePoint At(int s) { return TimePoint{} + std::chrono::seconds(1'780'000'000 + s); }

TEST(MoveLog, NewestFirstBoundedAndForgivingOfBadText) {
  Context ctx = Context::Background();
  MemoryValue value;
  MoveLog log(&value);
  auto empty = log.List(ctx);
  ASSERT_TRUE(empty && empty->empty());
  // One more than kMaxMoves. The last call reads 200 moves, puts app200 in front to make 201, and
  // the resize cuts off app0, which has the earliest time.
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(log.Record(ctx, {.project = "app" + std::to_string(i), .at = At(i)}));
  }
  auto moves = log.List(ctx);
  ASSERT_TRUE(moves);
  ASSERT_EQ(moves->size(), kMaxMoves);
  EXPECT_EQ(moves->front().project, "app200");
  EXPECT_EQ(moves->back().project, "app1");  // the 201st pushed the first out

  // Text that does not parse reads as an empty log, so the next Record succeeds and replaces it
  // with an array of one move.
  value.text = "{not json";
  ASSERT_TRUE(log.Record(ctx, {.project = "fresh", .at = At(1)}));
  moves = log.List(ctx);
  ASSERT_TRUE(moves);
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_EQ(moves->front().project, "fresh");
  // Pins the stored form: keys follow the order in Fields, and empty strings are written out, not
  // omitted.
  EXPECT_THAT(value.text, ::testing::StartsWith(
                              R"([{"project":"fresh","from_site":"","from_host":"","to_site":"")"));

  // Here Get returns an error, so Record stops before Set; once reading works again, the log still
  // holds just the one move from before.
  value.broken = true;
  EXPECT_FALSE(log.Record(ctx, {.project = "lost", .at = At(2)}));
  value.broken = false;
  EXPECT_EQ(log.List(ctx)->size(), 1u);
  // With a null value, Record reports success and stores nothing.
  MoveLog none(nullptr);
  EXPECT_TRUE(none.Record(ctx, {.project = "x"}));
  EXPECT_TRUE(none.List(ctx)->empty());
}

TEST(FindInCatalog, FullShortOrPrefixNewestFirst) {
  std::vector<Snapshot> catalog = {{.id = "abcdef0123456789", .short_id = "abcdef01"},
                                   {.id = "abcdef9999999999", .short_id = "abcdef99"}};
  EXPECT_EQ(FindInCatalog(catalog, "abcdef99")->id, "abcdef9999999999");
  // Both ids begin with abcdef, so the first in the catalog wins, which is the newest in a list
  // sorted newest first.
  EXPECT_EQ(FindInCatalog(catalog, "abcdef")->id, "abcdef0123456789");
  EXPECT_EQ(FindInCatalog(catalog, "abcdef0123456789")->id, "abcdef0123456789");
  auto missing = FindInCatalog(catalog, "ffff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "snapshot ffff not found in the repository");
  EXPECT_FALSE(FindInCatalog(catalog, ""));
}

// GoogleTest builds a new fixture object for each test, so files written under host_ in one test
// do not reach another.
class CheckHere : public ::testing::Test {
 protected:
  // The bind path and the compose file lie inside the project directory, while the volume's source
  // lies outside it and is still accepted. The snapshot is returned by value, so a test may edit
  // its manifest freely.
  Snapshot WithManifest() const {
    Snapshot s{.id = "0123456789abcdef", .short_id = "01234567", .project = "photos"};
    s.manifest = Manifest{.project = "photos",
                          .site = "site-a",
                          .host = "node1",
                          .project_dir = host_.Join("srv/photos"),
                          .compose_files = {host_.Join("srv/photos/compose.yml")},
                          .paths = {{"bind", "", host_.Join("srv/photos/data"), "", {"web"}, 0},
                                    {"volume",
                                     "photos_db",
                                     "/var/lib/docker/volumes/photos_db/"
                                     "_data",
                                     "",
                                     {"db"},
                                     0}}};
    return s;
  }
  testing::TempDir host_;
  // The fields left out keep their defaults, which mean no readiness problem, no existing
  // application, paths seen at / and a readable volume root.
  ThisNode node_{.self_project = "keldra", .site = "site-b", .host_name = "node2"};
};

TEST_F(CheckHere, ASnapshotFromElsewhereIsReadyOnAnEmptyNode) {
  auto check = CheckSnapshotHere(WithManifest(), node_);
  EXPECT_TRUE(check.ready);
  // Both host and site differ from the manifest's node1 and site-a.
  EXPECT_FALSE(check.same);
  EXPECT_TRUE(check.problems.empty());
  std::string json = record::ToJson(check).dump();
  EXPECT_THAT(json, ::testing::StartsWith(R"({"ready":true,"snapshot":{"id":"0123456789abcdef")"));
  // An empty problems list is left out of the JSON because its field is marked kOmitEmpty.
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("problems")));
}

TEST_F(CheckHere, EveryProblemIsNamed) {
  Snapshot s = WithManifest();
  // The two manifest edits and the data file below lead to four destination problems, because the
  // relative compose file is reported twice: as outside the project directory and as not absolute.
  s.manifest->paths.push_back({"bind", "", "/etc", "", {}, 0});
  s.manifest->compose_files.push_back("relative/compose.yml");
  host_.WriteFile("srv/photos/data/db.sqlite", "x");
  ThisNode here = node_;
  // Host and site now equal the manifest's, so same becomes true although ready is false: the two
  // are independent.
  here.host_name = "node1";
  here.site = "site-a";
  here.app_exists = true;
  here.readiness_reason = "No backup repository configured yet.";
  here.volume_root = Failf("dial unix /var/run/docker.sock: no such file");
  auto check = CheckSnapshotHere(s, here);
  EXPECT_FALSE(check.ready);
  EXPECT_TRUE(check.same);
  // ElementsAre also fixes the order: readiness, existing application, the destination problems,
  // then Docker.
  EXPECT_THAT(check.problems,
              ElementsAre("No backup repository configured yet.",
                          "an application named photos already exists on this node",
                          "refusing to restore: the compose file \"relative/compose.yml\" is "
                          "outside the project directory \"" +
                              host_.Join("srv/photos") + "\"",
                          host_.Join("srv/photos/data") + " already holds data on this node",
                          "\"/etc\" is a system directory",
                          "compose file path relative/compose.yml is not absolute",
                          "cannot reach this node's Docker daemon: dial unix "
                          "/var/run/docker.sock: no such file"));

  Snapshot old{.id = "fedcba9876543210", .project = "photos"};
  auto no_manifest = CheckSnapshotHere(old, node_);
  EXPECT_FALSE(no_manifest.ready);
  // Exactly one problem, since the check returns at once when there is no manifest to examine.
  ASSERT_EQ(no_manifest.problems.size(), 1u);
  EXPECT_THAT(no_manifest.problems[0], ::testing::HasSubstr("it records no manifest"));

  // Removes the data file written above, which would otherwise add a problem to the single one
  // expected below.
  fs::remove_all(host_.Join("srv/photos"));
  Snapshot own = WithManifest();
  // Differs from self_project in its capital letter, so the comparison has to ignore case.
  own.manifest->project = "Keldra";
  EXPECT_THAT(CheckSnapshotHere(own, node_).problems,
              ElementsAre("keldra's own stack cannot be restored this way"));
}

// Whoever can write into the shared repository writes manifests: a restore here writes only
// into a new project directory of the application's own, whatever the manifest names.
TEST_F(CheckHere, AManifestNamingAnythingButANewProjectDirectoryIsRefused) {
  const std::string dir = host_.Join("srv/photos");
  fs::create_directories(host_.Join("home/ana/.ssh"));
  // Has to exist on disk for the case further down that expects an existing directory to be
  // refused.
  fs::create_directories(host_.Join("home/ana/bin"));
  // Each case edits one manifest and names a fragment of the problem it should cause.
  struct Case {
    std::string name;
    std::function<void(Manifest&)> hostile;
    std::string want;
  } cases[] = {
      {"a data location in a user's ssh keys",
       [&](Manifest& m) { m.paths[0].source = host_.Join("home/ana/.ssh"); },
       "the data location \"" + host_.Join("home/ana/.ssh") +
           "\" is outside the project "
           "directory"},
      {"cron's spool as the data location",
       [&](Manifest& m) { m.paths[0].source = "/var/spool/cron/crontabs"; },
       "\"/var/spool/cron/crontabs\" is outside the project directory"},
      {"a data location climbing out",
       [&](Manifest& m) { m.paths[0].source = dir + "/../../home/ana/.ssh"; },
       "is outside the project directory"},
      {"a compose file elsewhere",
       [&](Manifest& m) { m.compose_files = {host_.Join("home/ana/bin/ls")}; },
       "the compose file \"" + host_.Join("home/ana/bin/ls") + "\" is outside"},
      {"cron's spool as the project directory",
       [&](Manifest& m) {
         // Project directory, compose file and data move together, so the files stay inside the
         // project directory and the refusal comes from the directory itself.
         m.project_dir = "/var/spool/cron/crontabs";
         m.compose_files = {"/var/spool/cron/crontabs/root"};
         // Drops the volume and keeps the bind entry, whose source is set next.
         m.paths.resize(1);
         m.paths[0].source = "/var/spool/cron/crontabs/data";
       },
       "the project directory \"/var/spool/cron/crontabs\" is a system path"},
      {"a hidden directory as the project directory",
       [&](Manifest& m) {
         m.project_dir = host_.Join("home/ana/.ssh");
         m.compose_files = {host_.Join("home/ana/.ssh/authorized_keys")};
         m.paths.resize(1);
         m.paths[0].source = host_.Join("home/ana/.ssh/data");
       },
       "lies in a hidden directory"},
      {"a directory that exists already",
       [&](Manifest& m) {
         // Neither a system path nor hidden, so what rules this directory out is that it was
         // created above.
         m.project_dir = host_.Join("home/ana/bin");
         m.compose_files = {host_.Join("home/ana/bin/ls")};
         m.paths.resize(1);
         m.paths[0].source = host_.Join("home/ana/bin/data");
       },
       host_.Join("home/ana/bin") + " already exists on this node"},
      {"the root as the project directory",
       [&](Manifest& m) {
         m.project_dir = "/";
         m.compose_files = {"/compose.yml"};
       },
       "the project directory \"/\" is a system path"},
  };
  for (const Case& c : cases) {
    // A new snapshot per case keeps one edit from carrying over into the next.
    Snapshot s = WithManifest();
    c.hostile(*s.manifest);
    auto check = CheckSnapshotHere(s, node_);
    EXPECT_FALSE(check.ready) << c.name;
    // One edit may cause several problems, so the fragment may appear in any of them.
    EXPECT_THAT(check.problems, ::testing::Contains(::testing::HasSubstr(c.want))) << c.name;
  }
  // The application's own new directory, its files and volumes are fine.
  EXPECT_TRUE(CheckSnapshotHere(WithManifest(), node_).ready);
}

TEST_F(CheckHere, TheJobRecreatesVolumesAndTheMoveNamesBothEnds) {
  Snapshot s = WithManifest();
  auto built = BuildRestoreToJob(s, "00000000000000d1", {.url = "/repo"}, At(5), node_,
                                 "/var/lib/docker/volumes");
  const Job& job = built.job;
  EXPECT_EQ(job.kind, "restore_to");
  EXPECT_EQ(job.snapshot_id, s.id);
  EXPECT_EQ(job.host, "node2");
  EXPECT_EQ(job.site, "site-b");
  EXPECT_EQ(job.extra_mounts, (std::vector<std::string>{"/var/lib/docker/volumes"}));
  ASSERT_EQ(job.paths.size(), 2u);
  // The bind location passes through unchanged; for the volume, the old source is now in
  // restore_from.
  EXPECT_EQ(job.paths[0].source, host_.Join("srv/photos/data"));
  EXPECT_EQ(job.paths[1].source, "");
  EXPECT_EQ(job.paths[1].restore_from, "/var/lib/docker/volumes/photos_db/_data");
  EXPECT_EQ(built.run.phase, "queued");
  EXPECT_EQ(built.run.host_id, kLocalHostID);
  // Relies on the detail object keeping its keys in insertion order.
  EXPECT_THAT(built.run.detail,
              ::testing::StartsWith(R"({"from_host":"node1","from_site":"site-a","paths":[)"));

  RunEntity done = built.run;
  done.phase = "succeeded";
  // Later than the creation time At(5), so the expected JSON shows that the move carries the
  // finish time.
  done.finished_at = At(9);
  AppMove move = MoveFromRun(done, s, node_);
  EXPECT_EQ(record::ToJson(move).dump(),
            R"({"project":"photos","from_site":"site-a","from_host":"node1","to_site":"site-b",)"
            R"("to_host":"node2","snapshot_id":"0123456789abcdef","at":")" +
                FormatRFC3339(At(9)) + R"("})");
  // Without a snapshot the move is still built, but its origin is empty.
  EXPECT_EQ(MoveFromRun(done, std::nullopt, node_).from_host, "");
}

}  // namespace
}  // namespace keldra::appbackup::server
