/*
 * Drives both agent runtimes without a real controller, service manager or network. The Docker
 * cases share a data directory: the runtime's request goes through the real desired-state code, a
 * status answering that request's generation is written straight away, and the runtime's own
 * polling then finds it. The native cases swap downloading and program execution for in-memory
 * maps that also log what was asked, so a test can compare exact URLs, command lines and
 * environments. Host files such as the tun device, agent socket and unit files are plain files
 * under temporary roots, so nothing on the machine is touched.
 */
#include "netbird/mesh/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "deploy/state/files.h"
#include "lib/crypto/sha256.h"
#include "lib/http/gzip.h"
#include "testing/temp_dir.h"

namespace keldra::netbird::mesh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How the planted controller answers the request it is given.
enum class Controller { kApplies, kFails, kStaysBehind, kAbsent };

// Holds a Docker runtime wired to three temporary roots. A case picks the controller's behaviour
// through `controller_` before calling Start or Stop, because the answer is written inside the
// request itself.
class DockerRuntimeTest : public ::testing::Test {
 protected:
  // Leaves the runtime in a state where client and routing roles are supported: a tun file exists,
  // a controller status is present and no agent is reported. Cases then take one of these away at
  // a time.
  void SetUp() override {
    fs::create_directories(fs::path(host_.Path()) / "dev/net");
    std::ofstream(fs::path(host_.Path()) / "dev/net/tun") << "";
    rt_.DataDir = dir_.Path();
    rt_.HostRoot = host_.Path();
    rt_.DevRoot = dev_.Path();
    // The timeout is visible in an expected message: 300 ms is printed as "0.3s", so changing it
    // means changing that text too.
    rt_.ApplyTimeout = 300ms;
    rt_.PollEvery = 5ms;
    // Counts and records the provision before looking at the controller's behaviour, so even a
    // request that nobody answers can be inspected afterwards.
    rt_.Request = [this](const std::string& d, const std::string& type, const std::string& dsn,
                         const deploy::NetBirdProvision& p) -> Result<deploy::NetBirdRequest> {
      ++requests_;
      provisions_.push_back(p);
      // A default-constructed request carries generation 0, which the runtime reads as having no
      // controller to ask.
      if (controller_ == Controller::kAbsent) return deploy::NetBirdRequest{};
      auto r = deploy::ReconcileNetBirdDesiredState(d, type, dsn, p);
      if (!r) return r;
      // The answer is on disk before the request returns, so the runtime's wait needs no second
      // thread to finish.
      Plant(r->generation);
      return r;
    };
    // A controller is there until a case says otherwise.
    WriteStatus("applied", {});
  }

  // The ASSERT returns from this helper only; the calling test carries on after a failed write,
  // though it is still marked as failed.
  void WriteStatus(const std::string& phase, deploy::ServiceMap services) {
    ASSERT_TRUE(deploy::WriteControllerStatus(dir_.Path(), 1, phase, "", "", "", services, 0));
  }

  // Turns the chosen behaviour into the status of the one service the runtime waits for. The
  // generation has to be the one just filed, since the runtime matches the answer against it.
  void Plant(long long generation) {
    deploy::ServiceStatus unit;
    switch (controller_) {
      case Controller::kApplies:
        unit = {.phase = "applied", .applied_generation = generation};
        break;
      case Controller::kFails:
        unit = {.phase = "error", .error = "pull access denied", .failed_generation = generation};
        break;
      case Controller::kStaysBehind:
        // For a request of generation 5 this reports 4 as applied: a healthy status that still
        // does not answer the request, so the wait must run into its timeout.
        unit = {.phase = "applied", .applied_generation = generation - 1};
        break;
      case Controller::kAbsent:
        return;
    }
    // The overall phase stays "applied" even when the agent failed, so a refusal can only be
    // learned from the "netbird" entry.
    WriteStatus("applied", {{"netbird", unit}});
  }

  // Writes the agent snapshot a controller would leave, with `taken` as its age marker. The
  // container name follows `managed`: "keldra-netbird-1" for our own agent, "netbird" for a
  // foreign one.
  void WriteAgents(std::chrono::system_clock::time_point taken, bool managed, bool host_network,
                   const std::string& image) {
    deploy::NetBirdAgentRaw a{.container = managed ? "keldra-netbird-1" : "netbird",
                              .id = "0123456789ab",
                              .image = image,
                              .managed = managed,
                              .host_network = host_network};
    ASSERT_TRUE(deploy::WriteNetBirdAgents(dir_.Path(), taken, {a}));
  }

  keldra::testing::TempDir dir_, host_, dev_;
  DockerRuntime rt_;
  Controller controller_ = Controller::kApplies;
  int requests_ = 0;
  std::vector<deploy::NetBirdProvision> provisions_;
};

// Runs one Start against each controller behaviour. All four share the fixture's data directory,
// and each answered request overwrites the status the previous one left.
TEST_F(DockerRuntimeTest, StartWaitsForTheControllerToApplyOrRefuse) {
  struct Case {
    const char* name;
    Controller controller;
    std::string want_error;  // empty: success
  } cases[] = {
      {"applied", Controller::kApplies, ""},
      {"refused", Controller::kFails,
       "the controller could not apply the agent: pull access denied"},
      {"older generation", Controller::kStaysBehind,
       "the controller did not apply the agent within 0.3s"},
      {"no controller", Controller::kAbsent, "the controller cannot be asked from this deployment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_ = c.controller;
    auto st = rt_.Start(Context::Background(), {.Version = "v0.82.1",
                                                .ManagementURL = "https://nb.example",
                                                .Hostname = "web-01-client",
                                                .SetupKey = "SECRET",
                                                .Role = "client"});
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }
  // The first entry belongs to the "applied" case. The spec's "v0.82.1" becomes the image tag
  // "0.82.1", so the leading v must be dropped on the way.
  ASSERT_FALSE(provisions_.empty());
  EXPECT_EQ(provisions_.front().image, "netbirdio/netbird:0.82.1");
  EXPECT_EQ(provisions_.front().setup_key, "SECRET");
  EXPECT_FALSE(provisions_.front().host_network);
}

// "0.82" has only two parts. The request count staying at 0 shows that the version is checked
// before a wish is filed, so a bad one never reaches the desired state.
TEST_F(DockerRuntimeTest, AMalformedVersionIsRefusedBeforeAnythingIsAsked) {
  auto st = rt_.Start(Context::Background(), {.Version = "0.82", .Role = "client"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid agent version \"0.82\" (want x.y.z)");
  EXPECT_EQ(requests_, 0);
}

// Generation 0 means different things to the two calls: Start reports it as an error, while Stop
// succeeds because there is no controller whose agent would need stopping.
TEST_F(DockerRuntimeTest, StopWithoutAControllerSucceedsAndOtherwiseWaits) {
  controller_ = Controller::kAbsent;
  EXPECT_TRUE(rt_.Stop(Context::Background(), true));
  controller_ = Controller::kApplies;
  ASSERT_TRUE(rt_.Start(Context::Background(), {.Version = "0.82.0", .Role = "client"}));
  EXPECT_TRUE(rt_.Stop(Context::Background(), true));
  // The last provision is the one Stop filed: it switches the agent off and carries the
  // drop_identity argument through.
  EXPECT_FALSE(provisions_.back().enabled);
  EXPECT_TRUE(provisions_.back().drop_identity);
}

// Forwarding depends on the role alone, while the host network also depends on netstack: a router
// gets it with netstack off and loses it with netstack on.
TEST_F(DockerRuntimeTest, RoutingRolesGetForwardingAndTheHostNetworkUnlessNetstack) {
  for (bool netstack : {false, true}) {
    AgentSpec spec{.Version = "0.82.0", .Role = "router"};
    auto p = Provision(spec, netstack);
    EXPECT_TRUE(p.ip_forward);
    EXPECT_EQ(p.host_network, !netstack);
    EXPECT_EQ(p.netstack, netstack);
  }
  EXPECT_FALSE(Provision({.Version = "0.82.0", .Role = "client"}, false).ip_forward);
}

// Walks through the obstacles one by one on a single runtime. Each is undone before the next is
// set up, because a leftover obstacle could supply the reason instead of the one being tested.
TEST_F(DockerRuntimeTest, SupportNamesWhatStandsInTheWay) {
  EXPECT_TRUE(rt_.Support("router").Supported);

  rt_.ManagedExternally = [] { return true; };
  EXPECT_TRUE(rt_.Support("client").Reason.starts_with(
      "this deployment is managed by an external orchestrator"));
  rt_.ManagedExternally = nullptr;

  // A disabled controller and a missing status file give different reasons, so the file is first
  // rewritten and only then removed.
  WriteStatus("disabled", {});
  EXPECT_TRUE(
      rt_.Support("client").Reason.starts_with("the keldra controller on this node is "
                                               "disabled"));
  fs::remove(fs::path(dir_.Path()) / deploy::kControllerStatusFile);
  EXPECT_TRUE(rt_.Support("client").Reason.starts_with("no keldra controller runs next to this"));
  WriteStatus("applied", {});

  fs::remove(fs::path(host_.Path()) / "dev/net/tun");
  EXPECT_TRUE(rt_.Support("client").Reason.starts_with("this machine has no /dev/net/tun"));
  rt_.Netstack = true;
  EXPECT_TRUE(rt_.Support("exit").Supported) << "netstack needs no tun device";
  rt_.Netstack = false;
  // Back to a host with a tun device and no netstack; otherwise the missing device could hide the
  // clash checked below.
  std::ofstream(fs::path(host_.Path()) / "dev/net/tun") << "";

  // A foreign agent clashes with routing roles only.
  fs::create_directories(fs::path(host_.Path()) / "run");
  // An ordinary file at the socket's path is enough to count as a running agent here.
  std::ofstream(fs::path(host_.Path()) / "run/netbird.sock") << "";
  EXPECT_TRUE(rt_.Support("client").Supported);
  EXPECT_TRUE(rt_.Support("router").Reason.starts_with("a NetBird agent already runs on this"));
  fs::remove(fs::path(host_.Path()) / "run/netbird.sock");

  // So does a foreign agent container in the host's network, however old its report.
  WriteAgents(std::chrono::system_clock::now() - 1h, false, true, "netbirdio/netbird:0.30.1");
  // The 30 characters compared end just after the container's name, so the reason has to name the
  // foreign container itself.
  EXPECT_EQ(rt_.Support("exit").Reason.substr(0, 30), "the NetBird container netbird ");
  // With netstack the agent no longer shares the host's network, so the same foreign container
  // stops being an obstacle.
  rt_.Netstack = true;
  EXPECT_TRUE(rt_.Support("exit").Supported);
}

// Covers the age limit and the version taken from the image tag. A snapshot 121 s old yields no
// agents, whereas the support check above still heeds one that is an hour old.
TEST_F(DockerRuntimeTest, AgentsComeFromAFreshControllerSnapshot) {
  WriteAgents(std::chrono::system_clock::now(), true, false, "netbirdio/netbird:0.82.0");
  auto agents = rt_.Agents(Context::Background());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents[0].Managed);
  EXPECT_EQ(agents[0].Runtime, "docker");
  EXPECT_EQ(agents[0].Version, "0.82.0");

  WriteAgents(std::chrono::system_clock::now() - 121s, true, false, "netbirdio/netbird:0.82.0");
  EXPECT_TRUE(rt_.Agents(Context::Background()).empty());
  // The only colon here comes before a slash, so "5000/netbirdio/netbird" must not be taken for a
  // version; an image without a tag reports an empty one.
  WriteAgents(std::chrono::system_clock::now(), true, false, "registry:5000/netbirdio/netbird");
  agents = rt_.Agents(Context::Background());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].Version, "") << "a registry port is not a tag";
}

// A second thread plays the controller: it waits for the refresh request file and then writes a
// snapshot, which is what lets Refresh return.
TEST_F(DockerRuntimeTest, RefreshWaitsForASnapshotTakenAfterTheRequest) {
  const std::string refresh = (fs::path(dir_.Path()) / deploy::kNetBirdAgentsRefreshFile).string();
  std::jthread controller([&](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(refresh)) std::this_thread::sleep_for(5ms);
    // Keeps the snapshot's time clearly later than the request's; one that is not newer would
    // leave Refresh waiting.
    std::this_thread::sleep_for(20ms);
    WriteAgents(std::chrono::system_clock::now(), true, false, "netbirdio/netbird:0.82.0");
  });
  EXPECT_TRUE(rt_.Refresh(Context::Background()));
  EXPECT_GT(deploy::NetBirdAgentsRefreshAt(dir_.Path()), std::chrono::system_clock::time_point{});
  // If Refresh never wrote its file, the thread would loop for good and the join would hang.
  // Joining here also keeps its late write from overlapping the next part.
  controller.request_stop();
  controller.join();

  // Without a controller nothing would ever answer: the refresh says so at once.
  fs::remove(fs::path(dir_.Path()) / deploy::kControllerStatusFile);
  auto none = rt_.Refresh(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no keldra controller runs next to this node to refresh the agents' status");
}

// --- the native runtime ---

// A ustar archive of the given files, gzip-compressed.
std::string TarGz(const std::map<std::string, std::string>& files) {
  std::string tar;
  for (const auto& [name, content] : files) {
    // Each entry starts with a 512-byte header block; bytes not set below stay NUL, which also
    // terminates the name.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    // Writes a number as octal text padded with zeros to one less than the field, leaving the last
    // byte NUL. A size of 6 in the 12-byte field becomes "00000000006".
    auto octal = [&](std::size_t off, std::size_t len, std::uint64_t v) {
      std::string s = fmt::format("{:0{}o}", v, len - 1);
      h.replace(off, s.size(), s);
    };
    octal(100, 8, 0755);
    octal(124, 12, content.size());
    // Type '0' marks a regular file, the only kind the extraction considers.
    h[156] = '0';
    h.replace(257, 5, "ustar");
    tar += h;
    tar += content;
    // Pads the content to a full block: 6 bytes get 506 more, while 0 or 512 bytes get none thanks
    // to the outer modulo.
    tar += std::string((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks end a tar archive.
  tar += std::string(1024, '\0');
  return *http::GzipCompress(tar);
}

// Holds a native runtime whose downloads come from `release_` and whose commands are logged in
// `commands_`, with their environments at the same index in `envs_`. The unit path lies in the
// data directory, apart from the host root where foreign agents are looked for.
class NativeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.DataDir = dir_.Path();
    rt_.UnitPath = (fs::path(dir_.Path()) / "keldra-netbird.service").string();
    // The trailing slash is deliberate input: the URLs expected below have a single slash before
    // the version, so the runtime must not double it.
    rt_.ReleaseBase = "https://releases.example/download/";
    rt_.HostRoot = host_.Path();
    rt_.Download = [this](const Context&, const std::string& url) -> Result<std::string> {
      downloads_.push_back(url);
      auto it = release_.find(url);
      if (it == release_.end()) return Failf("GET {}: 404 Not Found", url);
      return it->second;
    };
    // Only the program's file name is logged, so expected command lines do not depend on the
    // temporary directory. Arguments are joined with single spaces.
    rt_.Exec = [this](const Context&, const std::vector<std::string>& env,
                      const std::string& program, const std::vector<std::string>& args) {
      std::string line = fs::path(program).filename().string();
      for (const auto& a : args) line += " " + a;
      commands_.push_back(line);
      envs_.push_back(env);
      // The answer is chosen by program name alone, so two agents that both run "netbird" get the
      // same output.
      if (auto it = answers_.find(fs::path(program).filename().string()); it != answers_.end()) {
        return it->second;
      }
      return ExecResult{};
    };
  }

  // Publishes an archive and its checksum list under the URLs the runtime builds. The architecture
  // is fixed to linux_amd64, so installs succeed only where the runtime asks for that one.
  void Publish(const std::string& version, const std::string& archive,
               const std::string& sums_extra = "") {
    const std::string name = "netbird_" + version + "_linux_amd64.tar.gz";
    const std::string tag = "https://releases.example/download/v" + version + "/";
    release_[tag + name] = archive;
    // Another architecture's line comes first, so the digest must be looked up by file name.
    // `sums_extra` goes last, where it can override the correct line.
    release_[tag + "netbird_" + version + "_checksums.txt"] =
        "0000  netbird_" + version + "_linux_arm64.tar.gz\n" + crypto::Sha256Hex(archive) + "  " +
        name + "\n" + sums_extra;
  }

  keldra::testing::TempDir dir_, host_;
  NativeRuntime rt_;
  std::map<std::string, std::string> release_;
  std::vector<std::string> downloads_, commands_;
  std::vector<std::vector<std::string>> envs_;
  std::map<std::string, ExecResult> answers_;
};

// Installs one version, then checks that a series of failing upgrades leaves it untouched. The
// files of an archive are sorted by name, so "README.md" precedes "netbird" in the first one and
// has to be skipped.
TEST_F(NativeRuntimeTest, InstallsOnlyAVerifiedReleaseOfThisArchitecture) {
  Publish("0.82.0", TarGz({{"netbird", "BINARY"}, {"README.md", "docs"}}));
  fs::create_directories(fs::path(rt_.Program()).parent_path());
  auto installed = rt_.ensureBinary(Context::Background(), "0.82.0");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(*installed);
  std::ifstream in(rt_.Program());
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "BINARY");
  EXPECT_EQ(fs::status(rt_.Program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Emptied so that the next check sees only what the second call fetched, which must be nothing.
  downloads_.clear();
  EXPECT_FALSE(*rt_.ensureBinary(Context::Background(), "0.82.0")) << "already in place";
  EXPECT_TRUE(downloads_.empty());

  struct Case {
    const char* name;
    std::string version;
    std::function<void()> publish;
    std::string want;
  } cases[] = {
      {"no release for this architecture", "0.83.0", [] {},
       "GET https://releases.example/download/v0.83.0/netbird_0.83.0_linux_amd64.tar.gz: 404 Not "
       "Found"},
      {"checksum mismatch", "0.84.0",
       [&] {
         // The list is computed from the first archive and then only the archive is replaced, so
         // the listed digest no longer fits the bytes served.
         Publish("0.84.0", TarGz({{"netbird", "X"}}));
         release_["https://releases.example/download/v0.84.0/netbird_0.84.0_linux_amd64.tar.gz"] =
             TarGz({{"netbird", "TAMPERED"}});
       },
       "checksum mismatch for netbird_0.84.0_linux_amd64.tar.gz"},
      {"a later line of the list wins", "0.85.0",
       [&] {
         // The list now names the file twice, first with the right digest and then with a
         // different one. The mismatch shows that the last line counts.
         Publish("0.85.0", TarGz({{"netbird", "X"}}),
                 std::string(64, 'f') + "  netbird_0.85.0_linux_amd64.tar.gz\n");
       },
       "checksum mismatch for netbird_0.85.0_linux_amd64.tar.gz"},
      {"no program in the archive", "0.86.0",
       [&] {
         // The digest is correct here, so the failure comes from the extraction: "netbird-ui" must
         // not pass for "netbird".
         Publish("0.86.0", TarGz({{"netbird-ui", "X"}}));
       },
       "netbird binary not found in the archive"},
      {"not x.y.z", "0.87", [] {}, "invalid agent version \"0.87\" (want x.y.z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto r = rt_.ensureBinary(Context::Background(), c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    std::ifstream again(rt_.Program());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "BINARY")
        << "the installed agent stays";
  }

  // The program may lie in a sub-folder of the archive.
  Publish("0.88.0", TarGz({{"netbird_0.88.0/netbird", "NEWER"}}));
  // This checks that the call succeeded, not the flag inside the result that says whether
  // something was installed.
  EXPECT_TRUE(rt_.ensureBinary(Context::Background(), "0.88.0"));

  // The message names the location's scheme, not a 404, so the refusal comes before a download is
  // tried. HTTPSDownload refuses plain http by itself as well.
  rt_.ReleaseBase = "http://releases.example/download";
  auto plain = rt_.ensureBinary(Context::Background(), "0.89.0");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("the NetBird release location must be an https"));
  EXPECT_FALSE(HTTPSDownload(Context::Background(), "http://127.0.0.1:1/x"));
}

// Compares a first start with a repeated one. The exact command list matters: systemd has to
// reload before it can enable a new unit, and the agent must be running before "up" can reach its
// socket.
TEST_F(NativeRuntimeTest, StartInstallsTheUnitOnceAndPassesTheKeyOnlyInTheEnvironment) {
  Publish("0.82.0", TarGz({{"netbird", "BINARY"}}));
  AgentSpec spec{.Version = "v0.82.0",
                 .ManagementURL = "https://nb.example",
                 .Hostname = "web-01-client",
                 .SetupKey = "SECRET",
                 .Role = "client"};
  ASSERT_TRUE(rt_.Start(Context::Background(), spec));
  EXPECT_EQ(commands_, (std::vector<std::string>{
                           "systemctl daemon-reload", "systemctl enable keldra-netbird",
                           "systemctl restart keldra-netbird",
                           "netbird up --daemon-addr " + rt_.DaemonAddr() +
                               " --management-url https://nb.example --hostname web-01-client"}));
  // The last environment belongs to "netbird up". The key travels there because command lines are
  // commonly visible to other processes.
  EXPECT_EQ(envs_.back(), std::vector<std::string>{"NB_SETUP_KEY=SECRET"});
  for (const auto& c : commands_) EXPECT_EQ(c.find("SECRET"), std::string::npos);

  commands_.clear();
  spec.SetupKey.clear();
  ASSERT_TRUE(rt_.Start(Context::Background(), spec));
  // With the unit and program already in place there is no reload or restart: one "enable --now"
  // and one "up" remain, so a running agent is not interrupted.
  EXPECT_EQ(commands_.size(), 2u);
  EXPECT_EQ(commands_[0], "systemctl enable --now keldra-netbird");

  ASSERT_TRUE(rt_.Stop(Context::Background(), true));
  EXPECT_FALSE(fs::exists(rt_.UnitPath));
}

// Builds up a host with two agents, ours found through the unit file and a foreign one through the
// host's systemd directory and the search path, with ours listed first.
TEST_F(NativeRuntimeTest, ReportsTheAgentsOnTheHostAndRefusesToJoin) {
  EXPECT_TRUE(rt_.Agents(Context::Background()).empty());
  std::ofstream(rt_.UnitPath) << rt_.renderUnit();
  answers_["netbird"] = {.output = R"({"daemonVersion":"0.82.0","netbirdIp":"100.64.0.7/16",
      "fqdn":"web.netbird.cloud","management":{"url":"https://nb.example","connected":true}})"};
  fs::create_directories(fs::path(host_.Path()) / "etc/systemd/system");
  std::ofstream(fs::path(host_.Path()) / "etc/systemd/system/netbird.service") << "";
  rt_.OnPath = [](const std::string& name) { return name == "netbird"; };
  auto agents = rt_.Agents(Context::Background());
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_TRUE(agents[0].Managed);
  EXPECT_FALSE(agents[1].Managed);
  EXPECT_EQ(agents[0].Version, "0.82.0");
  EXPECT_EQ(agents[0].IP, "100.64.0.7");
  EXPECT_EQ(agents[0].Runtime, "native");

  // When the command fails, the first line it printed becomes the agent's error. The next answer
  // succeeds but is not JSON, so its text is reported as an unreadable status instead.
  answers_["netbird"] = {.output = "Usage: netbird status\n  --json", .err = Fail(Error("exit"))};
  EXPECT_EQ(rt_.Agents(Context::Background())[0].Error, "Usage: netbird status");
  answers_["netbird"] = {.output = "daemon not running"};
  EXPECT_EQ(rt_.Agents(Context::Background())[0].Error, "unreadable status: daemon not running");

  for (const char* role : {"client", "router", "exit"}) {
    auto s = rt_.Support(role);
    EXPECT_FALSE(s.Supported);
    EXPECT_TRUE(s.Reason.starts_with("keldra runs the NetBird agent on Linux with systemd only"));
  }
  // The external orchestrator's reason takes precedence over the systemd one returned just before.
  rt_.ManagedExternally = [] { return true; };
  EXPECT_TRUE(rt_.Support("client").Reason.starts_with("this deployment is managed by an"));
}

// Needs no files, since the unit text follows from the data directory and the netstack switch
// alone. The newline in the expected ExecStart line makes sure that no further argument follows.
TEST(RuntimeText, UnitTextFollowsTheNetstackSwitch) {
  NativeRuntime rt;
  rt.DataDir = "/var/lib/keldra";
  std::string unit = rt.renderUnit();
  EXPECT_NE(unit.find("ExecStart=/var/lib/keldra/netbird/bin/netbird service run --config "
                      "/var/lib/keldra/netbird/config.json --daemon-addr "
                      "unix:///var/lib/keldra/netbird/netbird.sock --log-file console\n"),
            std::string::npos);
  EXPECT_EQ(unit.find("NB_USE_NETSTACK_MODE"), std::string::npos);
  rt.Netstack = true;
  EXPECT_NE(rt.renderUnit().find("Environment=NB_USE_NETSTACK_MODE=true\n"
                                 "Environment=NB_RELAY_TRANSPORT=ws\n"),
            std::string::npos);
}

}  // namespace
}  // namespace keldra::netbird::mesh
