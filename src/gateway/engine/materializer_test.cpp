/*
 * Tests reconcile passes against real database tables and a temporary data directory, with fakes
 * for the configuration store and the host list. Most tests set a configuration, add routes or
 * blocks, run Reconcile by hand and then look at the status, the files and the log lines. Two run
 * the loop in a thread and poll for its effects, and some go through Service to check the views
 * built on the materializer. Building a second Materializer over the same fixture plays the part
 * of a restarted process.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "deploy/state/files.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The route table as it is, for the wrappers below to change one call of.
class ForwardingRepository : public Repository {
 public:
  // Keeps a reference only, so the wrapped repository must outlive the wrapper.
  explicit ForwardingRepository(Repository& inner) : inner_(inner) {}
  Status DeleteByRouteID(const Context& ctx, std::string_view id) override {
    return inner_.DeleteByRouteID(ctx, id);
  }
  Result<Route> GetByRouteID(const Context& ctx, std::string_view id) override {
    return inner_.GetByRouteID(ctx, id);
  }
  Result<std::vector<Route>> List(const Context& ctx) override { return inner_.List(ctx); }
  Result<std::string> ChangeMark(const Context& ctx) override { return inner_.ChangeMark(ctx); }
  Status Versions(const Context& ctx, std::vector<RouteVersion>& out) override {
    return inner_.Versions(ctx, out);
  }
  Result<Route> GetByID(const Context& ctx, std::uint64_t id) override {
    return inner_.GetByID(ctx, id);
  }
  Status SetNetBirdState(const Context& ctx, std::string_view id,
                         const std::optional<NetBirdState>& s) override {
    return inner_.SetNetBirdState(ctx, id, s);
  }
  Status Upsert(const Context& ctx, const Route& r) override { return inner_.Upsert(ctx, r); }

 protected:
  Repository& inner_;
};

// A route list that answers only once the pass's time has run out.
class SlowRepository final : public ForwardingRepository {
 public:
  using ForwardingRepository::ForwardingRepository;
  Result<std::vector<Route>> List(const Context& ctx) override {
    // Blocks until the pass's own time limit ends the context.
    ctx.Wait();
    // Reads with a fresh context, so that the list itself succeeds and the pass has to notice by
    // its own check that its time is up.
    return inner_.List(Context::Background());
  }
};

// Counts the full reads of the route table and the rows read one by one.
class CountingRepository final : public ForwardingRepository {
 public:
  using ForwardingRepository::ForwardingRepository;
  Result<std::vector<Route>> List(const Context& ctx) override {
    ++lists;
    return inner_.List(ctx);
  }
  Status Versions(const Context& ctx, std::vector<RouteVersion>& out) override {
    ++versions;
    return inner_.Versions(ctx, out);
  }
  Result<Route> GetByID(const Context& ctx, std::uint64_t id) override {
    ++rows;
    return inner_.GetByID(ctx, id);
  }
  // Running totals since construction; tests compare the difference across one pass. The rows
  // counter goes up once per GetByID call, even when the call fails.
  int lists = 0;
  int versions = 0;
  int rows = 0;
};

// The reconcile pass over real tables and files; the cluster's parts are fakes.
class MaterializerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may skip the test for a database, in which case there is nothing to set up.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    routes_ = NewRepository(Db());
    blocks_ = NewBlockRepository(Db());
    // The MAC is in capitals here and in small letters in the configurations below, so recognising
    // the node has to ignore case.
    hosts_.hosts = {
        {.ID = 1, .Name = "gw", .MacAddress = "AA:BB:CC:00:00:01", .IPv4 = "192.0.2.10"}};
    data_ = dir_.Join("data");
  }

  // Builds a materializer over the fixture's shared tables, configuration and directory. The time
  // limits, the staging flag and the external log are copied in, so they must be set before this
  // call; where_ is read through the hook and may change later.
  std::unique_ptr<Materializer> Make(Repository* repo = nullptr) {
    return std::make_unique<Materializer>(
        MaterializerDeps{.Logger = keldra::testing::LoggerInto(lines_),
                         .Repo = repo != nullptr ? repo : routes_.get(),
                         .Config = &config_,
                         .Hosts = &hosts_,
                         .DataDir = data_,
                         .DBType = "sqlite",
                         .DBDSN = "stats.db",
                         .Blocks = blocks_.get(),
                         .ACMEStaging = acme_staging_,
                         .Where =
                             [this] {
                               // Runs before the answer is given, so a test can look at files and
                               // status in the middle of a pass.
                               if (on_where_) on_where_();
                               return where_;
                             },
                         .PassTimeout = timeout_,
                         .Period = period_,
                         .Tracker = &tracker_,
                         .ExternalAccessLog = external_log_});
  }
  // Replaces the stored text as a whole. The materializer holds a pointer to the store, so its
  // next pass reads the new text.
  void SetConfig(json j) { config_.value = j.dump(); }
  // Adds an enabled HTTP route, or edits it in place when the id exists already: calling it again
  // with another host changes only the target.
  void AddRoute(std::string id, std::string domain, std::string host = "10.0.0.5") {
    ASSERT_TRUE(routes_->Upsert(ctx_, Route{.RouteID = std::move(id),
                                            .Name = domain,
                                            .Mode = "http",
                                            .Domain = domain,
                                            .TargetScheme = "http",
                                            .TargetHost = std::move(host),
                                            .TargetPort = 8080,
                                            .TLS = true,
                                            .Enabled = true}));
  }
  // The path a file has in managed mode, where the directory follows from the data directory and
  // not from the configuration.
  std::string Managed(std::string_view file = "keldra.yml") const {
    return (fs::path(data_) / "traefik" / "dynamic" / file).string();
  }
  std::string LastPath() const { return (fs::path(data_) / "gateway-last-path").string(); }

  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  MemoryConfig config_;
  FakeHosts hosts_;
  std::string data_;
  deploy::Deployment where_;
  // Called whenever the materializer asks where it runs.
  std::function<void()> on_where_;
  bool acme_staging_ = false;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds period_ = std::chrono::seconds(5);
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  Context ctx_ = Context::Background();
  tracker::ConnTracker tracker_;
  std::string external_log_;
};

// Polls with a generous deadline that only guards against a hang.
bool Within60s(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more after the loop, so that a condition met right at the deadline still counts.
  return cond();
}

// Follows a node through gaining and losing the role: files written, left alone by an idle pass,
// then removed.
TEST_P(MaterializerTest, TheGatewayNodeWritesItsFilesAndOthersRemoveThem) {
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}});
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  AddRoute("aaaaaaaaaaa2", "bad`host.example.com");  // a row no request could have made
  auto m = Make();
  m->Reconcile(ctx_);
  MaterializerStatus st = m->Status();
  EXPECT_TRUE(st.IsGatewayNode);
  // Counts enabled rows, including the one that rendering skips because of the backtick in its
  // domain.
  EXPECT_EQ(st.RouteCount, 2);
  EXPECT_EQ(st.FilePath, Managed());
  EXPECT_TRUE(st.LastRenderAt.has_value());
  // where_ says that this is no container and there is no native provisioner, so provisioning
  // fails. The files are written before that step and exist all the same.
  EXPECT_EQ(st.LastError,
            "managed mode unavailable on this node: native managed mode needs Linux with systemd — "
            "switch to external mode");
  std::string routes = keldra::testing::ReadFile(Managed());
  EXPECT_TRUE(routes.starts_with(kOwnedMark));
  EXPECT_NE(routes.find("app.example.com"), std::string::npos);
  // One of the two routes is refused and named in the log; the other is still written.
  EXPECT_EQ(lines_->Count("route not rendered"), 1);
  EXPECT_EQ(strings::Trim(keldra::testing::ReadFile(LastPath())), Managed());

  // A pass that changes nothing rewrites nothing.
  auto before = fs::last_write_time(Managed());
  // The same materializer runs again with equal inputs and matching stamps, so it does not reach
  // the write at all.
  m->Reconcile(ctx_);
  EXPECT_EQ(fs::last_write_time(Managed()), before);
  EXPECT_EQ(fs::status(Managed()).permissions(), fs::perms(0644));

  // The configuration names another node: this one removes what it wrote, not a hand-made file.
  dir_.WriteFile("data/traefik/dynamic/keldra-blocks.yml", "# mine\n");
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:02"}});
  m->Reconcile(ctx_);
  EXPECT_FALSE(m->Status().IsGatewayNode);
  EXPECT_FALSE(fs::exists(Managed()));
  // The file lacks the ownership mark, so RemoveOwned leaves it although it carries a name the
  // gateway uses.
  EXPECT_TRUE(fs::exists(Managed("keldra-blocks.yml")));
  // With its files gone the node forgets the path, or a later restart would look for them again.
  EXPECT_FALSE(fs::exists(LastPath()));
}

// The files view trusts the status: a pass says whether this node is the gateway before its
// files appear or go, not once the provisioning after them is done.
TEST_P(MaterializerTest, TheStatusNamesTheGatewayNodeBeforeItsFilesAppearOrGo) {
  const fs::path file = fs::path(dir_.Join("external")) / "keldra.yml";
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  auto m = Make();
  struct Seen {
    bool file;
    bool gateway_node;
  };
  std::vector<Seen> seen;
  // In external mode the hook is reached only from Provision, after the files were written or
  // removed. It also calls Status from inside the pass, so the materializer must not hold its lock
  // while asking where it runs.
  on_where_ = [&] { seen.push_back({fs::exists(file), m->Status().IsGatewayNode}); };
  // The first MAC is this host's and the second is not, so one materializer first takes the role
  // and then gives it up.
  for (const char* mac : {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}) {
    SetConfig({{"enabled", true},
               {"mode", "external"},
               {"node_mac", mac},
               {"dynamic_dir", file.parent_path().string()}});
    seen.clear();
    m->Reconcile(ctx_);
    ASSERT_FALSE(seen.empty()) << mac;
    const bool ours = std::string_view(mac).ends_with("01");
    // The last look counts: the file is there exactly when this node is the gateway, and the
    // status already agrees with it.
    EXPECT_EQ(seen.back().file, ours) << mac;
    EXPECT_EQ(seen.back().gateway_node, ours) << mac;
  }
}

// What an earlier process wrote is known to the next only through the note in the data directory.
// Both a move to another directory and a switched-off gateway have to be cleaned up from there.
TEST_P(MaterializerTest, ARestartedNodeStillCleansUpAndAModeChangeMovesTheFiles) {
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}});
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  // A stored block makes the pass write the second file, so that the move below has a pair to
  // carry over.
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "b1", .CIDR = "203.0.113.0/24", .Source = "manual"}));
  // The materializer is gone at the end of this line, and its memory with it.
  Make()->Reconcile(ctx_);
  ASSERT_TRUE(fs::exists(Managed("keldra-blocks.yml")));

  const std::string external = dir_.Join("external");
  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"dynamic_dir", external}});
  auto m = Make();  // a new process: the memory file tells it what it wrote
  m->Reconcile(ctx_);
  EXPECT_EQ(m->Status().LastError, "");
  // The old pair is found through the remembered routes path: the blocks file is its neighbour and
  // needs no note of its own.
  EXPECT_FALSE(fs::exists(Managed()));
  EXPECT_FALSE(fs::exists(Managed("keldra-blocks.yml")));
  EXPECT_TRUE(fs::exists(fs::path(external) / "keldra.yml"));
  EXPECT_EQ(m->Status().BlocksFilePath, (fs::path(external) / "keldra-blocks.yml").string());

  // Disabled while it was down.
  SetConfig({{"enabled", false}});
  // A third process with no memory of its own: it reads the external path from the note and
  // removes the pair as it steps down.
  Make()->Reconcile(ctx_);
  EXPECT_FALSE(fs::exists(fs::path(external) / "keldra.yml"));
  EXPECT_FALSE(fs::exists(LastPath()));
}

// Covers two ways for a pass to fail, an unreadable configuration and a run out of time. In both,
// the files of the last good pass must stay byte for byte.
TEST_P(MaterializerTest, AFailedOrLatePassTouchesNoFile) {
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}});
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  Make()->Reconcile(ctx_);
  const std::string before = keldra::testing::ReadFile(Managed());

  // Text that cannot be parsed says nothing about who the gateway is, so the pass must not read it
  // as a reason to step down.
  config_.value = "{corrupt";
  auto m = Make();
  m->Reconcile(ctx_);
  EXPECT_FALSE(m->Status().IsGatewayNode);
  EXPECT_TRUE(m->Status().LastError.starts_with("gateway: corrupt config: "))
      << m->Status().LastError;
  EXPECT_EQ(keldra::testing::ReadFile(Managed()), before);

  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}});
  AddRoute("aaaaaaaaaaa2", "new.example.com");
  SlowRepository slow(*routes_);
  // Set before Make, which copies it. A new materializer has no kept rows, so its pass must call
  // List and runs into the limit there.
  timeout_ = std::chrono::milliseconds(50);
  m = Make(&slow);
  m->Reconcile(ctx_);
  // The list was read without an error, so this message comes from the check made just before the
  // files would be stored.
  EXPECT_EQ(m->Status().LastError, "context deadline exceeded");
  EXPECT_FALSE(m->Status().LastRenderAt.has_value());
  EXPECT_EQ(keldra::testing::ReadFile(Managed()), before) << "the last good files stay";
}

// An idle gateway with thousands of routes must not read and render them all every few
// seconds: a pass reads the routes only when something the files are made of changed, or when
// the files are no longer as it left them.
TEST_P(MaterializerTest, APassRendersAgainOnlyWhenSomethingChanged) {
  const std::string dyn = dir_.Join("dynamic");
  const json cfg = {{"enabled", true},
                    {"mode", "external"},
                    {"node_mac", "aa:bb:cc:00:00:01"},
                    {"dynamic_dir", dyn}};
  SetConfig(cfg);
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  // Sits between the materializer and the real table, while AddRoute and the deletes below go to
  // the table directly and are not counted.
  CountingRepository counting(*routes_);
  auto m = Make(&counting);
  m->Reconcile(ctx_);
  const std::string file = (fs::path(dyn) / "keldra.yml").string();
  const std::string blocks_file = (fs::path(dyn) / "keldra-blocks.yml").string();
  ASSERT_NE(keldra::testing::ReadFile(file).find("app.example.com"), std::string::npos);

  // The first pass has no rows yet and reads the whole table. The count must stay at 1 through all
  // the cases below.
  ASSERT_EQ(counting.lists, 1);

  // The rows are kept between passes: a pass compares the rows' versions only when the table's
  // change mark moved, and reads again only the rows whose time of change moved.
  struct Case {
    std::string name;
    std::function<void()> change;
    // Whether the pass asks for the row versions, which it does only after the table's change mark
    // moved.
    bool compares;
    int rows_read;
    // What the routes file holds after the pass, and the routes the status counts.
    std::string holds;
    int routes = 1;
  };
  // The cases build on one another: the second route appears in one, changes in the next and goes
  // in a later one. Removing it takes a comparison but no row read, as its id is merely missing
  // from the versions. The edited or deleted file is rendered again from the kept rows, without
  // touching the route table.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false, 0, "app.example.com"},
      {"a route added", [&] { AddRoute("aaaaaaaaaaa2", "two.example.com"); }, true, 1,
       "two.example.com", 2},
      {"a route changed in place",
       [&] { AddRoute("aaaaaaaaaaa2", "two.example.com", "10.0.0.77"); }, true, 1, "10.0.0.77", 2},
      {"nothing again", [] {}, false, 0, "10.0.0.77", 2},
      {"a route removed", [&] { ASSERT_TRUE(routes_->DeleteByRouteID(ctx_, "aaaaaaaaaaa2")); },
       true, 0, "app.example.com"},
      {"the file edited by hand", [&] { std::ofstream(file) << kOwnedMark << "\nhttp: {}\n"; },
       false, 0, "app.example.com"},
      {"the file removed", [&] { fs::remove(file); }, false, 0, "app.example.com"},
      {"the settings",
       [&] {
         json next = cfg;
         next["acme_enabled"] = true;
         next["acme_email"] = "ops@example.com";
         SetConfig(next);
       },
       false, 0, "app.example.com"},
      {"a block",
       [&] {
         ASSERT_TRUE(blocks_->UpsertBlock(
             ctx_, Block{.BlockID = "b1", .CIDR = "203.0.113.0/24", .Source = "manual"}));
       },
       false, 0, "app.example.com"},
  };
  for (const Case& c : cases) {
    // The counters run on from case to case, so each case is judged by the difference.
    const int rows_before = counting.rows, versions_before = counting.versions;
    c.change();
    m->Reconcile(ctx_);
    EXPECT_EQ(counting.versions - versions_before, c.compares ? 1 : 0) << c.name;
    EXPECT_EQ(counting.rows - rows_before, c.rows_read) << c.name;
    // Still the first pass's single full read.
    EXPECT_EQ(counting.lists, 1) << c.name;
    EXPECT_EQ(m->Status().LastError, "") << c.name;
    EXPECT_EQ(m->Status().RouteCount, c.routes) << c.name;
    EXPECT_NE(keldra::testing::ReadFile(file).find(c.holds), std::string::npos) << c.name;
  }
  EXPECT_TRUE(fs::exists(blocks_file));

  // A block that runs out changes no row, yet the next pass after its expiry drops it.
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "b1",
                  .CIDR = "203.0.113.0/24",
                  .Source = "manual",
                  .ExpiresAt = std::chrono::system_clock::now() + std::chrono::milliseconds(200)}));
  // The row now carries an expiry 200 ms ahead. Right after the write the block still counts and
  // its file stays.
  m->Reconcile(ctx_);
  EXPECT_TRUE(fs::exists(blocks_file));
  EXPECT_TRUE(Within60s([&] {
    // Each poll is a pass of its own. Once the time is past, the block's line in the compared
    // inputs gains its expired word, which is enough to render again and drop the file.
    m->Reconcile(ctx_);
    return !fs::exists(blocks_file);
  }));
}

// After each kind of change the files the loop keeps are, byte for byte, what a fresh render of
// the stored routes, blocks and settings gives.
TEST_P(MaterializerTest, EachChangeWritesWhatAFullRenderWrites) {
  // External mode keeps target rewriting out of the picture, so the plain RenderFiles call below
  // is a fair comparison.
  const std::string dyn = dir_.Join("dynamic");
  json cfg = {{"enabled", true},
              {"mode", "external"},
              {"node_mac", "aa:bb:cc:00:00:01"},
              {"dynamic_dir", dyn}};
  SetConfig(cfg);
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  AddRoute("aaaaaaaaaaa2", "*.example.com");
  AddRoute("aaaaaaaaaaa3", "three.example.org");
  auto m = Make();
  const std::string file = (fs::path(dyn) / "keldra.yml").string();
  const std::string blocks_file = (fs::path(dyn) / "keldra-blocks.yml").string();
  // Reads the stored route, changes the flag and writes it back, so that the other fields stay
  // what they were.
  auto set_enabled = [&](const std::string& id, bool on) {
    auto r = routes_->GetByRouteID(ctx_, id);
    ASSERT_TRUE(r);
    r->Enabled = on;
    ASSERT_TRUE(routes_->Upsert(ctx_, *r));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps run on one materializer and add up, so a kept table that goes wrong in one step also
  // shows in the later ones. The wildcard, disabled and wide-label steps are there because one
  // route may affect how others are written.
  const std::vector<Step> steps = {
      {"the first pass", [] {}},
      {"a route added under the wildcard", [&] { AddRoute("aaaaaaaaaaa4", "four.example.com"); }},
      {"a route edited", [&] { AddRoute("aaaaaaaaaaa3", "three.example.org", "10.0.0.99"); }},
      {"a route disabled", [&] { set_enabled("aaaaaaaaaaa1", false); }},
      {"a route enabled again", [&] { set_enabled("aaaaaaaaaaa1", true); }},
      {"a route deleted", [&] { ASSERT_TRUE(routes_->DeleteByRouteID(ctx_, "aaaaaaaaaaa4")); }},
      {"a label wider than the others",
       [&] { AddRoute("aaaaaaaaaaa5", "a-much-longer-name-than-the-others.example.com"); }},
      {"a block",
       [&] {
         ASSERT_TRUE(blocks_->UpsertBlock(
             ctx_, Block{.BlockID = "b1", .CIDR = "203.0.113.0/24", .Source = "manual"}));
       }},
      {"the settings",
       [&] {
         // Changes the shared configuration itself, so the settings stay in force for the step
         // after it.
         cfg["acme_enabled"] = true;
         cfg["acme_email"] = "ops@example.com";
         SetConfig(cfg);
       }},
      {"the block lifted", [&] { ASSERT_TRUE(blocks_->DeleteBlockByBlockID(ctx_, "b1")); }},
  };
  for (const Step& step : steps) {
    step.change();
    m->Reconcile(ctx_);
    ASSERT_EQ(m->Status().LastError, "") << step.name;
    // The expected text is built from the stores directly and owes nothing to the rows the
    // materializer keeps.
    auto rows = routes_->List(ctx_);
    auto blocks = blocks_->ListBlocks(ctx_);
    auto settings = ParseConfig(config_.value);
    ASSERT_TRUE(rows && blocks && settings) << step.name;
    auto want = files::RenderFiles(*rows, *blocks, *settings, std::chrono::system_clock::now());
    ASSERT_TRUE(want && want->Routes) << step.name;
    EXPECT_EQ(keldra::testing::ReadFile(file), *want->Routes) << step.name;
    // The file has to be absent when there is nothing to block, and not merely empty.
    EXPECT_EQ(fs::exists(blocks_file), want->Blocks.has_value()) << step.name;
    if (want->Blocks) {
      EXPECT_EQ(keldra::testing::ReadFile(blocks_file), *want->Blocks) << step.name;
    }
  }
}

// A pass that finds the routes file touched compares it with what it renders, read a piece at a
// time against the rendered pieces: a file of the same bytes is left as it is, one that differs
// anywhere (at the end, past the first piece read, by one byte more) is replaced.
TEST_P(MaterializerTest, AFileIsReplacedOnlyWhenItsBytesDiffer) {
  const std::string dyn = dir_.Join("dynamic");
  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"dynamic_dir", dyn}});
  // Enough routes for a file longer than one read.
  for (int i = 0; i < 120; ++i) {
    // The id is padded to a fixed width: 7 gives r00000000007, with the domain host7.example.com.
    AddRoute(fmt::format("r{:011}", i), fmt::format("host{}.example.com", i));
  }
  auto m = Make();
  m->Reconcile(ctx_);
  const std::string file = (fs::path(dyn) / "keldra.yml").string();
  const std::string rendered = keldra::testing::ReadFile(file);
  // Guards the test itself: the byte changed at 65536 + 17 has to lie inside the file and past the
  // first piece read.
  ASSERT_GT(rendered.size(), 65536u + 4096u);
  // The atomic writer puts a new file in the old one's place, so a different inode number tells
  // that the file was replaced. Comparing bytes could not show that an equal file was left alone.
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto write = [&](const std::string& text) {
    // Rewrites the existing file in place, as a hand edit would, without giving it a new inode.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  auto flipped = [&](std::size_t at) {
    std::string text = rendered;
    // Picks a letter that differs from the one there, so the text is sure to change by exactly one
    // byte and to keep its length.
    text[at] = text[at] == 'x' ? 'y' : 'x';
    return text;
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool replaced;
  };
  // In each case the new time breaks the stamp and makes the pass render; only the comparison of
  // bytes then decides about the write. One byte more and one byte less check that the length
  // counts as well as the common part.
  const std::vector<Case> cases = {
      {"its time moved", [] {}, false},
      {"the same bytes written again", [&] { write(rendered); }, false},
      {"its last byte changed", [&] { write(flipped(rendered.size() - 1)); }, true},
      {"a byte changed past the first read", [&] { write(flipped(65536 + 17)); }, true},
      {"one byte more", [&] { write(rendered + "\n"); }, true},
      {"one byte less", [&] { write(rendered.substr(0, rendered.size() - 1)); }, true},
  };
  int touches = 0;
  for (const Case& c : cases) {
    c.change();
    // A time of its own each time, which a write within the clock's tick would not give.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(++touches));
    // Taken after the change, so that only the pass can account for a difference.
    const auto before = inode();
    m->Reconcile(ctx_);
    ASSERT_EQ(m->Status().LastError, "") << c.name;
    EXPECT_EQ(inode() != before, c.replaced) << c.name;
    // Replaced or not, the file ends up as rendered, which also gives the next case a clean start.
    EXPECT_EQ(keldra::testing::ReadFile(file), rendered) << c.name;
  }
}

// Follows one container node from asking for Traefik to giving it up. The provision is read back
// from the desired state in the data directory, as the controller would see it.
TEST_P(MaterializerTest, InAContainerTheManagedGatewayAsksForTraefik) {
  where_ = {.in_container = true, .managed_externally = false};
  SetConfig({{"enabled", true},
             {"mode", "managed"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"http_port", 8080},
             {"request_read_timeout_seconds", -1}});
  // A loopback target, which has to be rewritten because Traefik runs in a container of its own.
  AddRoute("aaaaaaaaaaa1", "app.example.com", "127.0.0.1");
  // A stream route needs a listening port of its own, so it must show up among the ports asked for
  // and not only in the routes file.
  ASSERT_TRUE(routes_->Upsert(ctx_, Route{.RouteID = "aaaaaaaaaaa2",
                                          .Name = "pg",
                                          .Mode = "stream",
                                          .TargetScheme = "tcp",
                                          .TargetHost = "db",
                                          .TargetPort = 5432,
                                          .Protocol = "tcp",
                                          .ListenPort = 5432,
                                          .Enabled = true}));
  auto m = Make();
  m->Reconcile(ctx_);
  EXPECT_EQ(m->Status().LastError, "");
  EXPECT_NE(keldra::testing::ReadFile(Managed()).find("http://host.docker.internal:8080"),
            std::string::npos);
  auto state = deploy::ReadDesiredState(data_);
  ASSERT_TRUE(state && *state && (*state)->gateway);
  const deploy::GatewayProvision& g = *(*state)->gateway;
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.http_port, 8080);
  // The configured -1 reaches the provision as 0.
  EXPECT_EQ(g.read_timeout_seconds, 0);
  EXPECT_EQ(g.alias_headers_strategy, "delete");
  // The HTTP route adds no port here; only the stream route does.
  ASSERT_EQ(g.stream_ports.size(), 1u);
  EXPECT_EQ(g.stream_ports[0].port, 5432);
  EXPECT_TRUE(lines_->Has("gateway: requested traefik state from controller"));
  EXPECT_FALSE(g.acme_staging);

  // The files view shows the Traefik service the controller is asked for beside the two files.
  Service views(ServiceDeps{.Repo = routes_.get(), .Config = &config_, .Mat = m.get()});
  auto files = views.Files(ctx_);
  ASSERT_TRUE(files) << files.error().Message();
  // The routes file and the service make two, and the third is the compose text checked below,
  // found at index 2.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[2].Kind, "compose");
  EXPECT_NE((*files)[2].Content.find("traefik"), std::string::npos) << (*files)[2].Content;
  EXPECT_EQ((*files)[2].Size, static_cast<std::int64_t>((*files)[2].Content.size()));

  // Staging certificates, once asked for, are part of the provision.
  acme_staging_ = true;
  // The staging flag is copied when a materializer is built, so a new one is needed for it to
  // count.
  Make()->Reconcile(ctx_);
  state = deploy::ReadDesiredState(data_);
  ASSERT_TRUE(state && *state && (*state)->gateway);
  EXPECT_TRUE((*state)->gateway->acme_staging);

  auto route = routes_->GetByRouteID(ctx_, "aaaaaaaaaaa1");
  ASSERT_TRUE(route);
  auto [url, rewritten] = m->EffectiveTargetURL(ctx_, *ParseConfig(config_.value), *route);
  EXPECT_EQ(url, "http://host.docker.internal:8080");
  EXPECT_TRUE(rewritten);

  // Another node takes over: this one files a disabled provision once.
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:02"}});
  m->Reconcile(ctx_);
  state = deploy::ReadDesiredState(data_);
  ASSERT_TRUE(state && *state && (*state)->gateway);
  // The entry is still there but says disabled, which tells the controller to stop Traefik; a
  // missing entry would say nothing.
  EXPECT_FALSE((*state)->gateway->enabled);
  // The same route is no longer shown as rewritten, since this node does not render it any more.
  EXPECT_FALSE(m->EffectiveTargetURL(ctx_, *ParseConfig(config_.value), *route).second);
}

// The stored MAC is wrong, and the node is recognised by its hardware UUID alone.
TEST_P(MaterializerTest, AStaleNodeMACIsHealedKeepingEveryMember) {
  hosts_.hosts[0].HardwareUUID = "uuid-1";
  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "00:00:00:00:00:09"},
             {"node_system_id", "uuid-1"},
             {"dynamic_dir", dir_.Join("ext")},
             {"future_member", 7}});
  auto m = Make();
  m->Reconcile(ctx_);
  EXPECT_TRUE(m->Status().IsGatewayNode);
  json stored = json::parse(config_.value);
  // Written in small letters, although the host list has capitals.
  EXPECT_EQ(stored["node_mac"], "aa:bb:cc:00:00:01");
  // A member unknown to the code survives, because the stored document is edited and not rebuilt.
  EXPECT_EQ(stored["future_member"], 7);
  EXPECT_TRUE(lines_->Has("gateway: node MAC in the config was stale — updated"));
  // At most once per ten minutes.
  stored["node_mac"] = "00:00:00:00:00:09";
  // Puts the stale MAC back behind the materializer's back. The same object still remembers its
  // last attempt and leaves the value alone, while a new one would heal it again.
  config_.value = stored.dump();
  m->Reconcile(ctx_);
  EXPECT_EQ(json::parse(config_.value)["node_mac"], "00:00:00:00:00:09");
}

// A gateway node that leaves its cluster drops itself as the gateway node from its own copy of
// the configuration: its next pass removes the files it wrote (never a hand-made one) and files
// a disabled provision, and every other setting stays. A node the configuration does not name
// changes nothing.
TEST_P(MaterializerTest, AGatewayNodeThatLeavesItsClusterStepsDown) {
  where_ = {.in_container = true, .managed_externally = false};
  // Names the node by MAC, name and system ID. All three have to go on leaving, or the ones that
  // stay could still match this host.
  const json named = {
      {"enabled", true},   {"mode", "managed"},         {"node_mac", "aa:bb:cc:00:00:01"},
      {"node_name", "gw"}, {"node_system_id", "sys-1"}, {"http_port", 8080},
      {"future_member", 7}};
  hosts_.hosts[0].SystemHostID = "sys-1";
  SetConfig(named);
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  auto m = Make();
  m->Reconcile(ctx_);
  ASSERT_TRUE(m->Status().IsGatewayNode);
  ASSERT_TRUE(fs::exists(Managed()));
  // Put there after the pass, without the ownership mark, to check that stepping down spares it.
  dir_.WriteFile("data/traefik/dynamic/keldra-blocks.yml", "# mine\n");

  MemoryConfig other_node;
  other_node.value =
      json{{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:02"}}.dump();
  const std::string untouched = other_node.value;
  // The store to edit is an argument, so one materializer can be tried against several copies.
  auto not_named = m->LeaveGatewayNode(ctx_, other_node);
  ASSERT_TRUE(not_named) << not_named.error().Message();
  EXPECT_FALSE(*not_named);
  // Compared as text: a node that is not named must not even cause the document to be written out
  // again.
  EXPECT_EQ(other_node.value, untouched);
  // An empty store is an answer and not an error: there is no gateway to leave.
  MemoryConfig never_set;
  auto nothing_stored = m->LeaveGatewayNode(ctx_, never_set);
  ASSERT_TRUE(nothing_stored) << nothing_stored.error().Message();
  EXPECT_FALSE(*nothing_stored);
  EXPECT_EQ(never_set.value, "");

  auto left = m->LeaveGatewayNode(ctx_, config_);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(*left);
  json stored = json::parse(config_.value);
  json want = named;
  // Only the three naming members go; the port and the unknown member must still be there.
  for (const char* key : {"node_mac", "node_name", "node_system_id"}) want.erase(key);
  EXPECT_EQ(stored, want);
  EXPECT_TRUE(lines_->Has("gateway: this node left its cluster and no longer runs the gateway"));

  // No loop is running here to answer the poke, so the pass is run by hand.
  m->Reconcile(ctx_);
  EXPECT_FALSE(m->Status().IsGatewayNode);
  EXPECT_FALSE(fs::exists(Managed()));
  EXPECT_TRUE(fs::exists(Managed("keldra-blocks.yml"))) << "not the system's own";
  EXPECT_FALSE(fs::exists(LastPath()));
  auto state = deploy::ReadDesiredState(data_);
  ASSERT_TRUE(state && *state && (*state)->gateway);
  EXPECT_FALSE((*state)->gateway->enabled);

  // A store that cannot be written leaves the node as it was and says why.
  SetConfig(named);
  // The error expected below is the wrapped one of the write, so the reads before it must still
  // get through.
  config_.fail = Error("database is locked");
  auto refused = m->LeaveGatewayNode(ctx_, config_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "gateway: drop this node as gateway node: database is locked");
  // The refused write left the whole document as it was, this node's name included.
  EXPECT_EQ(json::parse(config_.value), named);
}

TEST_P(MaterializerTest, PokesWakeTheLoop) {
  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"dynamic_dir", dir_.Join("ext")}});
  period_ = std::chrono::hours(1);  // only a poke can bring the second pass
  auto m = Make();
  auto [ctx, cancel] = WithCancel(ctx_);
  // The thread joins when it goes out of scope, so the context must be cancelled before that;
  // otherwise the loop would sit out its hour.
  std::jthread loop([&m, ctx = ctx] { m->Run(ctx); });
  const std::string file = (fs::path(dir_.Join("ext")) / "keldra.yml").string();
  AddRoute("aaaaaaaaaaa1", "app.example.com");
  // Depending on timing, these land before the first pass, during it or in the wait. Run has to
  // serve each of the three, and ten of them need not bring ten passes.
  for (int i = 0; i < 10; ++i) m->Poke();
  // A generous deadline only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A plain expectation, so that a failure still gets to the cancel below.
  EXPECT_TRUE(fs::exists(file));
  cancel();
}

// Walks the tracker through managed mode, loss of the role, external mode and the end of the loop.
// The long period leaves the changes in between to the pokes.
TEST_P(MaterializerTest, TheLoopFollowsTheAccessLogOnlyOnTheGatewayNode) {
  external_log_ = dir_.Join("proxy-access.log");
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}});
  period_ = std::chrono::hours(1);
  auto m = Make();
  // A pass outside the loop starts nothing: the reader lives only as long as the loop.
  m->Reconcile(ctx_);
  EXPECT_FALSE(tracker_.Running());

  auto [ctx, cancel] = WithCancel(ctx_);
  std::jthread loop([&m, ctx = ctx] { m->Run(ctx); });
  ASSERT_TRUE(Within60s([&] { return tracker_.Running(); }));
  // Created by the pass so that the log has a place to go, even before Traefik writes anything.
  EXPECT_TRUE(fs::is_directory(fs::path(data_) / "traefik" / "logs"));

  // Another node named: this one stops following, and keeps what it gathered.
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:02"}});
  m->Poke();
  ASSERT_TRUE(Within60s([&] { return !tracker_.Running(); }));
  // Stopping the reader must not empty what the view has to show.
  EXPECT_TRUE(tracker_.Snapshot(1, 1).available);

  // External mode follows the configured log, which the system does not own.
  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"dynamic_dir", dir_.Join("ext")}});
  m->Poke();
  ASSERT_TRUE(Within60s([&] { return tracker_.Running(); }));

  cancel();
  // Run stops the tracker as its last step, so the check has to wait until the thread has
  // finished.
  loop.join();
  EXPECT_FALSE(tracker_.Running());
}

// Goes through the three answers of the view: not the gateway, gateway without a log to read, and
// a list of clients with their blocks.
TEST_P(MaterializerTest, TheConnectionsViewLivesOnTheGatewayNodeAndMarksActiveBlocks) {
  auto m = Make();
  Service service(ServiceDeps{.Blocks = blocks_.get(), .Mat = m.get(), .Tracker = &tracker_});
  // No pass has run yet, so the status does not name this node as the gateway.
  EXPECT_EQ(service.Connections(ctx_, 0, 0).reason, "not_gateway");

  SetConfig({{"enabled", true},
             {"mode", "external"},
             {"node_mac", "aa:bb:cc:00:00:01"},
             {"dynamic_dir", dir_.Join("ext")}});
  m->Reconcile(ctx_);
  auto view = service.Connections(ctx_, 0, 0);
  EXPECT_FALSE(view.available);
  // The node has the role now, but external mode has no log configured, and the reason tells the
  // operator which setting is missing.
  EXPECT_NE(view.reason.find("set KELDRA_GATEWAY_ACCESSLOG"), std::string::npos) << view.reason;

  tracker_.Ensure(dir_.Join("not-yet-written.log"), false);
  for (const char* ip : {"203.0.113.9", "198.51.100.9", "2001:db8:5:6::1"}) {
    // The lines are handed over directly, so the test depends neither on a log file nor on the
    // reader's timing.
    tracker_.IngestLine(std::string(R"({"ClientHost":")") + ip + R"(","RequestPath":"/"})");
  }
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "b1", .CIDR = "203.0.113.0/24", .Source = "manual"}));
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "b2",
                  .CIDR = "198.51.100.0/24",
                  .Source = "manual",
                  .ExpiresAt = std::chrono::system_clock::now() - std::chrono::minutes(1)}));
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "b3", .CIDR = "2001:db8:5::/48", .Source = "manual"}));
  view = service.Connections(ctx_, 0, 0);
  ASSERT_TRUE(view.available);
  std::map<std::string, bool> blocked;
  // Collected in a map, so that the order of the list does not matter.
  for (const auto& c : view.top) blocked[c.ip] = c.is_blocked;
  // IPv6 clients are listed by their /64: 2001:db8:5:6::1 appears as 2001:db8:5:6::/64, which lies
  // inside the blocked 2001:db8:5::/48 and is therefore marked.
  EXPECT_EQ(blocked,
            (std::map<std::string, bool>{
                {"203.0.113.9", true}, {"198.51.100.9", false}, {"2001:db8:5:6::/64", true}}));
  // This test started the tracker itself, with no loop that would stop it.
  tracker_.Stop();
}

KELDRA_DB_TEST_SUITE(MaterializerTest);

}  // namespace
}  // namespace keldra::gateway::engine
