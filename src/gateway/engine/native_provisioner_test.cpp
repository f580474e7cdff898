/*
 * Runs NativeProvisioner against a fake host: shell scripts on PATH answer for systemctl,
 * journalctl and ss, a loopback server hands out the release archive, and files go under a
 * temporary directory. A state directory links the two sides: tests put control files there for
 * the scripts to read, and the scripts log the commands they receive for the tests to read back.
 * The fixture's tests build a provisioner from shared options, reconcile, and compare files,
 * modes, error texts and the exact order of commands. One test puts the Materializer in front to
 * show that the configured node decides whether the service exists. The plain tests at the end
 * cover the version tag check and the reading of a version from program output.
 */
#include "gateway/engine/native_provisioner.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/testing_fakes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/crypto/sha256.h"
#include "testing/hostile_text.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string; Calls() relies on this when no command
// has been logged.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is flushed and closed before its mode changes. That
// matters for the scripts, because Linux refuses to execute a file that is still open for writing.
void Write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The struct starts zeroed, so a path that cannot be examined gives 0 and fails the mode
// comparison instead of returning leftover stack data.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// systemctl, journalctl and ss as this host would run them, driven by files in a state
// directory: each call is logged, "fail_<verb>" makes that verb fail, "active" holds the state.
constexpr std::string_view kSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$FAKE_SYSTEMD/calls"
if [ -f "$FAKE_SYSTEMD/fail_$1" ]; then echo "Failed to $1: unit broken"; exit 1; fi
case "$1" in
  is-active) s=$(cat "$FAKE_SYSTEMD/active" 2>/dev/null || echo inactive); echo "$s"
             [ "$s" = active ] && exit 0; exit 3 ;;
  enable) echo active > "$FAKE_SYSTEMD/active" ;;
  disable) echo inactive > "$FAKE_SYSTEMD/active" ;;
esac
exit 0
)";
// Logs its call like systemctl does, then prints the "journal" file; without that file the output
// is empty.
constexpr std::string_view kJournalctl = R"(#!/bin/sh
echo "journalctl $*" >> "$FAKE_SYSTEMD/calls"
cat "$FAKE_SYSTEMD/journal" 2>/dev/null
)";
// Leaves no trace in the call log, so port lookups never show up in what Calls() returns.
constexpr std::string_view kSs = R"(#!/bin/sh
cat "$FAKE_SYSTEMD/ss" 2>/dev/null
)";
// Answers only the "version" argument with text; any other run succeeds silently. The number it
// prints matches the release that the fixture serves.
constexpr std::string_view kTraefik = R"(#!/bin/sh
[ "$1" = version ] && printf 'Version:      3.7.12\nCodename:     x\n'
exit 0
)";

// Member order matters: archive_ is declared before release_, so it exists before the server
// starts and outlives it, and the handler can read it throughout.
class NativeProvisionerTest : public ::testing::Test {
 protected:
  NativeProvisionerTest()
      : release_([this](http::Request& req, http::Response& resp) {
          // The handler reads archive_ at request time, so a test that assigns a new archive
          // changes what is served from then on. Any path other than this release's download path
          // gets a 404.
          if (req.path == "/traefik/traefik/releases/download/v3.7.12/" + kArchive) {
            return resp.SetText(200, archive_);
          }
          resp.SetText(404, "not found");
        }) {
    bin_ = dir_.Path() + "/bin";
    state_ = dir_.Path() + "/state";
    fs::create_directories(state_);
    Write(bin_ + "/systemctl", std::string(kSystemctl), fs::perms(0755));
    Write(bin_ + "/journalctl", std::string(kJournalctl), fs::perms(0755));
    Write(bin_ + "/ss", std::string(kSs), fs::perms(0755));
    // The fake directory comes first so that its scripts win over real tools of the same name,
    // while the system directories stay reachable for sh, cat and tar.
    env_.Set("PATH", bin_ + ":/usr/local/bin:/usr/bin:/bin");
    // The scripts inherit this variable and use it to find the control files and the call log.
    env_.Set("FAKE_SYSTEMD", state_);
    // The binary sits at the root of the archive and the licence in a subdirectory, so the
    // installer has to pick the right member rather than take the first one.
    archive_ = Pack({{"traefik_v3.7.12/LICENSE", "MIT"}, {"traefik", std::string(kTraefik)}});
  }

  // A gzip-compressed tar of the files, as a release is packed.
  std::string Pack(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each pack gets its own numbered directory, so files of an earlier archive cannot slip into a
    // later one.
    const std::string root = dir_.Path() + "/pack" + std::to_string(++packs_);
    for (const auto& [name, content] : files) Write(root + "/" + name, content, fs::perms(0755));
    const std::string out = root + ".tar.gz";
    // With -C and "." the members are stored relative to the root, for example ./traefik, without
    // the temporary path.
    EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + root + "' .").c_str()), 0);
    return Read(out);
  }

  // The digest is computed from archive_ at the time of the call, so a test that swaps the archive
  // must do so first. The paths are the same on each call, so provisioners built from separate
  // calls share the files on disk.
  NativeOptions Options() {
    return {.DataDir = dir_.Path() + "/data",
            .ReleaseBase = "http://127.0.0.1:" + std::to_string(release_.Port()),
            .UnitPath = dir_.Path() + "/systemd/keldra-traefik.service",
            .PingURL = "http://127.0.0.1:" + std::to_string(closed_) + "/ping",
            .DigestsForTests = {{"v3.7.12", crypto::Sha256Hex(archive_)}}};
  }
  // Reading empties the log: each call returns only the commands run since the previous one, which
  // lets a test check one step at a time.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Read(state_ + "/calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(state_ + "/calls");
    return out;
  }
  // With no text this makes an empty flag file, enough for the scripts' fail_ checks; with text it
  // replaces the earlier content.
  void Touch(const std::string& name, const std::string& text = "") {
    Write(state_ + "/" + name, text);
  }

  static inline const std::string kArchive = "traefik_v3.7.12_linux_amd64.tar.gz";
  keldra::testing::TempDir dir_;
  keldra::testing::ScopedEnv env_;
  std::string bin_;
  std::string state_;
  std::string archive_;
  int packs_ = 0;
  // No server of the fixture listens here, so the default ping URL gets no answer, and a release
  // base on this port makes a download fail.
  int closed_ = keldra::testing::FreePort();
  keldra::testing::LoopbackServer release_;
  Context ctx_ = Context::Background();
};

TEST_F(NativeProvisionerTest, InstallsTheVerifiedReleaseAndDrivesTheServiceUntilRemoved) {
  NativeProvisioner p(Options());
  const deploy::GatewayProvision want{
      .enabled = true, .acme_enabled = true, .acme_email = "ops@example.com"};
  // Nothing is on disk yet, so this pass downloads, checks the digest, unpacks, writes the
  // configuration and unit, and starts the service.
  auto started = p.Reconcile(ctx_, want);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(*started);
  EXPECT_EQ(Read(p.BinPath()), kTraefik);
  EXPECT_EQ(Mode(p.BinPath()), 0755u);
  EXPECT_EQ(Read(fs::path(p.BinPath()).parent_path() / "VERSION"), "v3.7.12\n");
  const std::string traefik = Options().DataDir + "/traefik";
  // The directory and file that hold certificate keys are closed to other users; Traefik itself
  // refuses an acme.json with wider permissions than 0600.
  EXPECT_EQ(Mode(traefik + "/acme"), 0700u);
  EXPECT_EQ(Mode(traefik + "/acme/acme.json"), 0600u);
  EXPECT_TRUE(fs::is_directory(traefik + "/dynamic"));
  EXPECT_TRUE(fs::is_directory(traefik + "/logs"));
  // This option depends on the Traefik version, so its presence shows that the version of the
  // installed binary reached the rendering.
  EXPECT_NE(Read(p.StaticPath()).find("allowACMEByPass: true"), std::string::npos);
  EXPECT_EQ(Read(p.UnitPath()), p.RenderUnit());
  // The order is part of the contract: systemd must load the new unit before it can be enabled.
  // There is no "active" file yet, so is-active answers inactive and the provisioner enables
  // rather than restarts.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl daemon-reload",
                                               "systemctl is-active keldra-traefik",
                                               "systemctl enable --now keldra-traefik"}));

  // The same provision within a minute costs nothing; another one restarts the running proxy.
  EXPECT_FALSE(*p.Reconcile(ctx_, want));
  // Not even is-active is asked, so the repeated pass ends before it reaches systemd.
  EXPECT_TRUE(Calls().empty());
  deploy::GatewayProvision moved = want;
  // Only the static configuration changes. The unit text stays the same, so no daemon-reload is
  // expected, and the fake still holds "active" from the earlier enable, which leads to a restart.
  moved.http_port = 8080;
  auto restarted = p.Reconcile(ctx_, moved);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  EXPECT_TRUE(*restarted);
  EXPECT_NE(Read(p.StaticPath()).find("address: \":8080\""), std::string::npos);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl is-active keldra-traefik",
                                               "systemctl restart keldra-traefik"}));

  // The gateway moves away: the service goes, the binary and the files stay.
  ASSERT_TRUE(p.Disable(ctx_));
  EXPECT_FALSE(fs::exists(p.UnitPath()));
  EXPECT_TRUE(fs::exists(p.BinPath()));
  // The service is disabled while systemd still knows the unit; the reload comes last, after the
  // file is gone.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl disable --now keldra-traefik",
                                               "systemctl daemon-reload"}));
  // Disabling again succeeds and runs no command, so callers may repeat it on each pass.
  ASSERT_TRUE(p.Disable(ctx_));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NativeProvisionerTest, NothingIsInstalledWithoutAMatchingPinnedDigest) {
  struct Case {
    std::string name;
    NativeOptions options;
    std::string error;
  };
  NativeOptions wrong = Options();
  // A well-formed digest of 64 hex digits with the wrong value, so the failure comes from the
  // comparison and not from the format.
  wrong.DigestsForTests["v3.7.12"] = std::string(64, 'a');
  NativeOptions unknown = Options();
  unknown.DigestsForTests.clear();
  // The version is given without a "v"; the expected messages show that the provisioner adds it.
  unknown.Version = "3.7.13";
  NativeOptions bad_tag = Options();
  // The tag starts like a release but goes on with path parts; it must match as a whole to be
  // accepted.
  bad_tag.Version = "3.7.12/../../evil";
  NativeOptions latest = Options();
  latest.Version = "latest";
  Case cases[] = {
      {"a digest that differs", wrong, "install traefik: checksum mismatch for " + kArchive},
      {"a release this build pins no digest for", unknown,
       "install traefik: no SHA-256 digest of traefik_v3.7.13_linux_amd64.tar.gz is pinned in "
       "this build — install traefik yourself and name the binary"},
      {"a tag that is no plain release", bad_tag,
       "install traefik: invalid traefik version \"v3.7.12/../../evil\""},
      {"never the latest of anything", latest,
       "install traefik: invalid traefik version \"vlatest\""},
  };
  // Each refusal must leave nothing behind: no binary at its final path and no command sent to
  // systemd.
  for (Case& c : cases) {
    NativeProvisioner p(c.options);
    auto r = p.Reconcile(ctx_, {.enabled = true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(p.BinPath())) << c.name;
    EXPECT_TRUE(Calls().empty()) << c.name;
  }

  // The archive is replaced before Options() computes the digest, so the checksum matches and the
  // refusal can only come from the missing binary.
  archive_ = Pack({{"README", "no binary here"}});
  NativeProvisioner p(Options());
  auto r = p.Reconcile(ctx_, {.enabled = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "install traefik: traefik binary not found in archive");
}

TEST_F(NativeProvisionerTest, AFailingSystemctlStopsTheStepAndTheNextPassRedoesIt) {
  struct Case {
    std::string fail;
    bool active;
    std::string error;
  } cases[] = {
      {"daemon-reload", false,
       "daemon-reload: Failed to daemon-reload: unit broken: exit status 1"},
      {"enable", false, "enable --now: Failed to enable: unit broken: exit status 1"},
      {"restart", true, "restart: Failed to restart: unit broken: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Removing the data directory and the unit makes each case a first install, so one case's
    // files cannot let the next skip the step that should fail.
    fs::remove_all(Options().DataDir);
    fs::remove(Options().UnitPath);
    // The stored state picks the verb: an active service is restarted and an inactive one enabled,
    // so the "restart" case needs "active".
    Touch("active", c.active ? "active" : "inactive");
    Touch("fail_" + c.fail);
    NativeProvisioner p(Options());
    auto r = p.Reconcile(ctx_, {.enabled = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    fs::remove(state_ + "/fail_" + c.fail);
    // Discards the commands of the failed pass, so the check below sees only those of the second
    // one.
    Calls();
    // The failed pass applied nothing, so the next one runs in full at once.
    auto again = p.Reconcile(ctx_, {.enabled = true});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(Calls().empty());
  }
  // A failing disable is only logged: the unit file still goes.
  Touch("fail_disable");
  // A new provisioner has no memory of an earlier pass. The fail_disable flag makes only that verb
  // fail, so installing still works.
  NativeProvisioner p(Options());
  ASSERT_TRUE(p.Reconcile(ctx_, {.enabled = true}));
  ASSERT_TRUE(p.Disable(ctx_));
  EXPECT_FALSE(fs::exists(p.UnitPath()));
}

TEST_F(NativeProvisionerTest, APreinstalledBinaryIsUsedAsItIsWithEveryPathQuoted) {
  // The space and the percent sign are the point: systemd splits unquoted arguments at spaces and
  // expands % sequences in unit files.
  const std::string own = dir_.Path() + "/opt dir%x/traefik";
  Write(own, std::string(kTraefik), fs::perms(0755));
  NativeOptions o = Options();
  // A dead download address and an empty digest list make any attempt to install a release fail,
  // so success proves that the named binary was used.
  o.ReleaseBase = "http://127.0.0.1:" + std::to_string(closed_);
  o.DigestsForTests.clear();
  o.Binary = own;
  o.DataDir = dir_.Path() + "/data \"q\"";
  NativeProvisioner p(o);
  auto r = p.Reconcile(ctx_, {.enabled = true});
  ASSERT_TRUE(r) << r.error().Message();
  const std::string unit = Read(p.UnitPath());
  const std::string traefik = o.DataDir + "/traefik";
  // In the unit dir%x becomes dir%%x, and the quotes in the data directory become \"q\". Each
  // argument is quoted as a whole, including the --configfile= part.
  EXPECT_NE(unit.find("\nExecStart=\"" + dir_.Path() + "/opt dir%%x/traefik\" \"--configfile=" +
                      dir_.Path() + "/data \\\"q\\\"/traefik/traefik.yml\"\n"),
            std::string::npos)
      << unit;
  EXPECT_FALSE(fs::exists(traefik + "/bin/traefik"));

  // A named binary that does not exist is an error; the provisioner does not fall back to
  // downloading one.
  o.Binary = dir_.Path() + "/missing/traefik";
  NativeProvisioner missing(o);
  auto refused = missing.Reconcile(ctx_, {.enabled = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("install traefik: the named traefik binary"));
}

TEST_F(NativeProvisionerTest, StaticOptionsFollowTheBinaryVersion) {
  NativeProvisioner p(Options());
  // Turns on each version-dependent option at once, so one that is missing from the output is
  // missing because of the version alone.
  deploy::GatewayProvision want{.enabled = true,
                                .acme_enabled = true,
                                .acme_email = "ops@example.com",
                                .acme_staging = true,
                                .read_timeout_seconds = 30,
                                .alias_headers_strategy = "reject",
                                .encoded_path_policy = "strict",
                                .stream_ports = {{.protocol = "tcp", .port = 5432}}};
  // An empty version means unknown and gets none of the gated options. 3.6.7 has encoded
  // characters and the ACME bypass but not the alias strategy; 3.7.12 has all three.
  struct Case {
    std::string version;
    bool alias;
    bool encoded;
    bool bypass;
  } cases[] = {{"", false, false, false},
               {"3.0.4", false, false, false},
               {"3.6.7", false, true, true},
               {"3.7.12", true, true, true}};
  for (const Case& c : cases) {
    const std::string y = p.RenderStatic(want, c.version);
    auto has = [&](std::string_view s) { return y.find(s) != std::string::npos; };
    EXPECT_EQ(has("aliasHeadersStrategy: reject"), c.alias) << c.version;
    EXPECT_EQ(has("encodedCharacters:"), c.encoded) << c.version;
    EXPECT_EQ(has("allowACMEByPass: true"), c.bypass) << c.version;
    // These do not depend on the version. A stream port gets an entry point named after its
    // protocol and port: tcp and 5432 give kd-tcp-5432.
    EXPECT_TRUE(has("  kd-tcp-5432:\n    address: \":5432/tcp\"\n"));
    EXPECT_TRUE(has("        readTimeout: 30s\n"));
    EXPECT_TRUE(has("  le:\n    acme:\n      email: \"ops@example.com\"\n"));
    EXPECT_TRUE(has("caServer: \"https://acme-staging-v02.api.letsencrypt.org/directory\""));
  }
  // The indentation is compared too, because in YAML it decides which entry point setting the
  // block belongs to.
  EXPECT_TRUE(p.RenderStatic(want, "3.7.12")
                  .find("      encodedCharacters:\n        allowEncodedSlash: false\n") !=
              std::string::npos);
}

TEST_F(NativeProvisionerTest, HealthTellsWhyTheProxyIsDown) {
  NativeOptions o = Options();
  NativeProvisioner down(o);
  Touch("active", "inactive");
  // Port 80 is held by another program and must be named. Port 443 is held by traefik itself and
  // port 22 is no gateway port, so neither appears in the detail.
  Touch("ss",
        "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=10,fd=6))\n"
        "LISTEN 0 511 0.0.0.0:443 0.0.0.0:* users:((\"traefik\",pid=11,fd=7))\n"
        "LISTEN 0 5 [::]:22 [::]:* users:((\"sshd\",pid=1,fd=3))\n");
  auto [healthy, detail] = down.Health(ctx_);
  EXPECT_FALSE(healthy);
  EXPECT_EQ(detail,
            "inactive — port 80 is already held by nginx,pid=10,fd=6 — pick other gateway ports "
            "or use external mode with that proxy");

  // For a failed unit the last journal line explains more than the port table, so it is shown even
  // though the ss file still names nginx.
  Touch("active", "failed");
  Touch("journal", "listen tcp :80: bind: address already in use\n");
  EXPECT_EQ(down.Health(ctx_).second, "failed: listen tcp :80: bind: address already in use");

  keldra::testing::LoopbackServer ping(
      [](http::Request&, http::Response& resp) { resp.SetText(200, "OK"); });
  o.PingURL = "http://127.0.0.1:" + std::to_string(ping.Port()) + "/ping";
  // The state file still says "failed", yet the result is healthy and "active": an answered ping
  // outweighs what systemd reports.
  NativeProvisioner up(o);
  EXPECT_EQ(up.Health(ctx_), std::make_pair(true, std::string("active")));

  auto [logs, err] = up.Logs(ctx_, 5);
  EXPECT_TRUE(err);
  EXPECT_NE(logs.find("bind: address already in use"), std::string::npos);
}

// A repository with no routes that accepts and forgets writes, so the outcome of the Materializer
// test depends only on the configuration and the hosts.
class NoRoutes final : public Repository {
 public:
  Status DeleteByRouteID(const Context&, std::string_view) override { return Ok(); }
  Result<Route> GetByRouteID(const Context&, std::string_view) override { return Failf("none"); }
  Result<std::vector<Route>> List(const Context&) override { return std::vector<Route>{}; }
  Status SetNetBirdState(const Context&, std::string_view,
                         const std::optional<NetBirdState>&) override {
    return Ok();
  }
  Status Upsert(const Context&, const Route&) override { return Ok(); }
};

// Outside a container the managed gateway node runs the service; once the configuration names
// another node, the next pass removes it.
TEST_F(NativeProvisionerTest, TheMaterializerRunsTheServiceOnlyOnTheGatewayNode) {
  NativeProvisioner p(Options());
  MemoryConfig config;
  FakeHosts hosts;
  // The only machine in the cluster; the configurations below name its MAC address or one that
  // belongs to no host.
  hosts.hosts = {{.ID = 1, .Name = "gw", .MacAddress = "aa:bb:cc:00:00:01", .IPv4 = "192.0.2.10"}};
  NoRoutes routes;
  Materializer m(MaterializerDeps{.Repo = &routes,
                                  .Config = &config,
                                  .Hosts = &hosts,
                                  .DataDir = Options().DataDir,
                                  .Where = [] { return deploy::Deployment{}; },
                                  .Native = &p});
  config.value = R"({"enabled":true,"mode":"managed","node_mac":"aa:bb:cc:00:00:01"})";
  m.Reconcile(ctx_);
  EXPECT_EQ(m.Status().LastError, "");
  EXPECT_TRUE(fs::exists(p.UnitPath()));
  EXPECT_EQ(Calls().back(), "systemctl enable --now keldra-traefik");

  // The new port makes the provision differ from the last one, so the pass is not skipped as a
  // repeat. Setting the state to inactive leads it to enable, which the flag makes fail.
  Touch("fail_enable");
  config.value =
      R"({"enabled":true,"mode":"managed","node_mac":"aa:bb:cc:00:00:01","http_port":81})";
  Touch("active", "inactive");
  m.Reconcile(ctx_);
  EXPECT_EQ(m.Status().LastError,
            "traefik (systemd): enable --now: Failed to enable: unit broken: exit status 1");

  // The fail_enable flag is still set but no longer matters, since removing the service never
  // enables anything. The earlier error is cleared by this successful pass.
  config.value = R"({"enabled":true,"mode":"managed","node_mac":"aa:bb:cc:00:00:02"})";
  m.Reconcile(ctx_);
  EXPECT_EQ(m.Status().LastError, "");
  EXPECT_FALSE(fs::exists(p.UnitPath()));
  EXPECT_EQ(Calls().back(), "systemctl daemon-reload");
}

TEST(TraefikVersionTest, InstalledTagsAreVAndThreeNumbers) {
  EXPECT_TRUE(ValidTraefikTag("v3.7.12"));
  // The tag must match from start to end: a missing "v", a missing number, a suffix, a wildcard
  // and even a trailing newline are refused.
  for (std::string bad : {"3.7.12", "v3.7", "v3.7.12-rc1", "v3.7.12\n", "v3.7.*", "latest"}) {
    EXPECT_FALSE(ValidTraefikTag(bad)) << bad;
  }
  for (const auto& [name, text] : keldra::testing::HostileTexts("v")) {
    EXPECT_FALSE(ValidTraefikTag(text)) << name;
  }
}

TEST(TraefikVersionTest, TheInstalledReleaseIsReadFromTheVersionLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Version:      3.7.12\nCodename:     x\n", "3.7.12"},
      {"version:\tv3.1.0\n", "3.1.0"},
      {"Version: 3.7.12.4\n", "3.7.12"},
      {"Version: 3.7\nVersion: 3.7.1\n", "3.7.1"},
      {"Version:3.7.12\n", ""},
      {"Version: 3.7.\n", ""},
      {"Codename: x\n", ""},
      {"Version:" + std::string(1 << 20, ' ') + "1.2.3", "1.2.3"},
      {"Version: " + std::string(1 << 20, '1') + ".2", ""},
      {"Version: " + std::string(30000, '.'), ""},
  };
  for (const auto& [output, version] : cases) {
    // Cut to 40 characters so that a failure does not print a megabyte of input.
    SCOPED_TRACE(output.substr(0, 40));
    EXPECT_EQ(TraefikVersionIn(output), version);
  }
  // Only the long dotted version has the shape of one; it is read to its end.
  for (const auto& [name, text] : keldra::testing::HostileTexts("Version: ")) {
    // The prefix "Version: " is 9 characters long, so substr(9) is the bare version text.
    EXPECT_EQ(TraefikVersionIn(text), name == "long dotted version" ? text.substr(9) : "") << name;
  }
}

}  // namespace
}  // namespace keldra::gateway::engine
