#include "netbird/mesh/runtime.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "deploy/state/files.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/sha256.h"
#include "lib/http/gzip.h"
#include "lib/httpclient/httpclient.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/client.h"

namespace keldra::netbird::mesh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultApplyTimeout = 300s;
constexpr auto kDefaultControllerPoll = 2s;
constexpr auto kRefreshDeadline = 15s;
constexpr auto kRefreshPoll = 500ms;
constexpr auto kSystemctlLimit = 30s;
constexpr auto kUpLimit = 90s;
constexpr int kUpTries = 10;
constexpr auto kUpPause = 2s;
constexpr auto kStatusLimit = 10s;
constexpr auto kDownloadLimit = 180s;
constexpr std::size_t kMaxDownload = 256u << 20;
constexpr std::size_t kMaxProgram = 256u << 20;
constexpr const char* kUnitName = "keldra-netbird";
constexpr const char* kArch = "amd64";

constexpr std::string_view kForeignAgentPaths[] = {"/run/netbird.sock", "/var/run/netbird.sock",
                                                   "/etc/systemd/system/netbird.service",
                                                   "/lib/systemd/system/netbird.service"};

std::string StripV(std::string_view v) {
  std::string out(v);
  if (!out.empty() && out.front() == 'v') out.erase(0, 1);
  return out;
}

Error InvalidVersion(std::string_view given) {
  return Error(fmt::format("invalid agent version {} (want x.y.z)", strings::Quoted(given)));
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("read {}: cannot open", path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Failf("write {}: cannot create", path);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Failf("write {}: short write", path);
  if (::chmod(path.c_str(), mode) != 0) return Failf("chmod {}", path);
  return Ok();
}

}  // namespace

std::string firstLine(std::string_view text) {
  for (auto line : strings::Split(text, "\n")) {
    auto t = strings::Trim(line);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

deploy::NetBirdProvision Provision(const AgentSpec& spec, bool netstack) {
  const bool routing = spec.Role == kRoleRouter || spec.Role == kRoleExit;
  return deploy::NetBirdProvision{.enabled = true,
                                  .image = "netbirdio/netbird:" + StripV(spec.Version),
                                  .management_url = spec.ManagementURL,
                                  .hostname = spec.Hostname,
                                  .setup_key = spec.SetupKey,
                                  .host_network = routing && !netstack,
                                  .ip_forward = routing,
                                  .netstack = netstack,
                                  .drop_identity = false};
}

// --- the container runtime ---

std::chrono::nanoseconds DockerRuntime::Poll() const {
  return PollEvery > 0ns ? PollEvery : std::chrono::nanoseconds(kDefaultControllerPoll);
}

bool DockerRuntime::HostPath(std::string_view path) const {
  std::string root = HostRoot.empty() ? "/" : HostRoot;
  return FileExists((fs::path(root) / fs::path(path).relative_path()).string());
}

std::vector<Agent> DockerRuntime::Agents(const Context& ctx) {
  return AgentFileRuntime((fs::path(DataDir) / deploy::kNetBirdAgentsFile).string()).Agents(ctx);
}

std::string DockerRuntime::hostAgent() const {
  for (auto path : kForeignAgentPaths) {
    if (HostPath(path)) {
      return "a NetBird agent already runs on this machine (netbird.service) — a routing peer "
             "here would clash with it over the WireGuard interface; use that agent, or remove "
             "it first";
    }
  }
  // Whatever its age: a foreign container in the host's network is there until removed.
  auto snap = deploy::ReadNetBirdAgents(DataDir);
  if (snap && *snap) {
    for (const auto& a : (*snap)->agents) {
      if (!a.managed && a.host_network) {
        return "the NetBird container " + a.container +
               " already runs in this machine's network (network_mode: host) — a routing peer "
               "here would clash with it over the WireGuard interface; stop it first";
      }
    }
  }
  return "";
}

RoleSupport DockerRuntime::Support(std::string_view role) {
  if (ManagedExternally && ManagedExternally()) {
    return {false,
            "this deployment is managed by an external orchestrator, so keldra does not add "
            "containers to it — run the NetBird agent from the orchestrator instead"};
  }
  auto status = deploy::ReadControllerStatus(DataDir);
  if (!status || !*status) {
    return {false,
            "no keldra controller runs next to this node, and the agent is a container it "
            "starts — reinstall with the keldra installer (it adds the controller)"};
  }
  if ((*status)->phase == deploy::kPhaseDisabled) {
    return {false,
            "the keldra controller on this node is disabled (managed externally) — run the "
            "NetBird agent from the orchestrator instead"};
  }
  if (!Netstack) {
    if (!HostPath("/dev/net/tun") && !FileExists((fs::path(DevRoot) / "dev/net/tun").string())) {
      return {false,
              "this machine has no /dev/net/tun, which the NetBird agent needs — load the tun "
              "module (modprobe tun); in a Proxmox LXC add `lxc.cgroup2.devices.allow: c 10:200 "
              "rwm` and `lxc.mount.entry: /dev/net dev/net none bind,create=dir` to the "
              "container's config"};
    }
    if (role == kRoleRouter || role == kRoleExit) {
      if (std::string reason = hostAgent(); !reason.empty()) return {false, reason};
    }
  }
  return {};
}

Status DockerRuntime::Start(const Context& ctx, const AgentSpec& spec) {
  if (!ValidVersion(StripV(spec.Version))) return Fail(InvalidVersion(spec.Version));
  auto req = Request(DataDir, DBType, DBDSN, Provision(spec, Netstack));
  if (!req) return Fail(req.error());
  if (req->generation == 0)
    return Fail(Error("the controller cannot be asked from this deployment"));
  return waitApplied(ctx, req->generation);
}

Status DockerRuntime::Stop(const Context& ctx, bool drop_identity) {
  deploy::NetBirdProvision off{.drop_identity = drop_identity};
  auto req = Request(DataDir, DBType, DBDSN, off);
  if (!req) return Fail(req.error());
  if (req->generation == 0) return Ok();
  return waitApplied(ctx, req->generation);
}

Status DockerRuntime::waitApplied(const Context& ctx, long long generation) {
  const auto timeout = ApplyTimeout > 0ns ? ApplyTimeout : kDefaultApplyTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto status = deploy::ReadControllerStatus(DataDir);
    if (status && *status) {
      auto it = (*status)->services.find(std::string(deploy::kUnitNetBird));
      if (it != (*status)->services.end()) {
        const deploy::ServiceStatus& unit = it->second;
        if (unit.phase == deploy::kPhaseApplied && unit.applied_generation >= generation) {
          return Ok();
        }
        if (unit.phase == deploy::kPhaseError && unit.failed_generation >= generation) {
          return Failf("the controller could not apply the agent: {}", unit.error);
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("the controller did not apply the agent within {}", FormatElapsed(timeout));
    }
    if (ctx.WaitFor(Poll())) return Fail(ctx.Err().error());
  }
}

Status DockerRuntime::Refresh(const Context& ctx) {
  // Without a controller nothing answers the request: say so instead of waiting it out.
  if (auto status = deploy::ReadControllerStatus(DataDir); !status || !*status) {
    return Fail(Error("no keldra controller runs next to this node to refresh the agents' status"));
  }
  const auto t = std::chrono::system_clock::now();
  if (auto st = deploy::RequestNetBirdAgentsRefresh(DataDir, t); !st) return st;
  const auto poll =
      PollEvery > 0ns && PollEvery <= 1s ? PollEvery : std::chrono::nanoseconds(kRefreshPoll);
  const auto deadline = std::chrono::steady_clock::now() + kRefreshDeadline;
  while (true) {
    auto snap = deploy::ReadNetBirdAgents(DataDir);
    if (snap && *snap && (*snap)->taken_at >= t) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error("the controller did not refresh the agents' status in time"));
    }
    if (ctx.WaitFor(poll)) return Fail(ctx.Err().error());
  }
}

// --- the native runtime ---

std::string NativeRuntime::Program() const {
  return (fs::path(DataDir) / "netbird" / "bin" / "netbird").string();
}

std::string NativeRuntime::DaemonAddr() const {
  return "unix://" + (fs::path(DataDir) / "netbird" / "netbird.sock").string();
}

std::string NativeRuntime::renderUnit() const {
  std::string config = (fs::path(DataDir) / "netbird" / "config.json").string();
  std::string out;
  out += "# Generated by keldra (NetBird mesh) — do NOT edit by hand; changes are overwritten.\n";
  out += "[Unit]\nDescription=NetBird agent managed by keldra\n";
  out += "After=network-online.target\nWants=network-online.target\n\n[Service]\n";
  out += fmt::format("ExecStart={} service run --config {} --daemon-addr {} --log-file console\n",
                     Program(), config, DaemonAddr());
  if (Netstack) out += "Environment=NB_USE_NETSTACK_MODE=true\nEnvironment=NB_RELAY_TRANSPORT=ws\n";
  out += "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

RoleSupport NativeRuntime::Support(std::string_view) {
  // The agent of a host without a container belongs to its administrator: this server reports
  // it, and never installs or replaces one there.
  if (ManagedExternally && ManagedExternally()) {
    return {false,
            "this deployment is managed by an external orchestrator — run the NetBird agent from "
            "it instead"};
  }
  return {false,
          "keldra runs the NetBird agent on Linux with systemd only — install the NetBird client "
          "on this machine yourself"};
}

ExecResult NativeRuntime::run(const Context& ctx, std::chrono::nanoseconds limit,
                              const std::vector<std::string>& env, const std::string& program,
                              const std::vector<std::string>& args) {
  if (!Exec) return {.err = Fail(Error("no command runner"))};
  auto [c, cancel] = WithTimeout(ctx, limit);
  return Exec(c, env, program, args);
}

namespace {

// A failed command as the administrator sees it: its own words, then how it ended.
Error CommandError(std::string_view step, const ExecResult& r) {
  return Error(fmt::format("{}: {}: {}", step, r.output, r.err.error().Message()));
}

}  // namespace

Agent NativeRuntime::status(const Context& ctx, const std::string& program, bool managed,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> args{"status", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  Agent a;
  ExecResult out = run(ctx, kStatusLimit, {}, program, args);
  if (!out.err) {
    a.Error = firstLine(out.output);
    if (a.Error.empty()) a.Error = out.err.error().Message();
  } else if (auto parsed = ParseAgentStatus(out.output, std::chrono::system_clock::now())) {
    a = std::move(*parsed);
  } else {
    a.Error = "unreadable status: " + firstLine(out.output);
  }
  a.Runtime = "native";
  a.Managed = managed;
  a.Container.clear();
  return a;
}

std::vector<Agent> NativeRuntime::Agents(const Context& ctx) {
  std::vector<Agent> out;
  if (FileExists(UnitPath))
    out.push_back(status(ctx, Program(), true, {"--daemon-addr", DaemonAddr()}));
  bool foreign = false;
  for (auto path : kForeignAgentPaths) {
    foreign =
        foreign ||
        FileExists((fs::path(HostRoot.empty() ? "/" : HostRoot) / fs::path(path).relative_path())
                       .string());
  }
  if (foreign && OnPath && OnPath("netbird")) out.push_back(status(ctx, "netbird", false, {}));
  return out;
}

Result<bool> NativeRuntime::ensureBinary(const Context& ctx, const std::string& version) {
  if (!ValidVersion(version)) return Fail(InvalidVersion(version));
  const std::string program = Program();
  const std::string marker = (fs::path(program).parent_path() / "VERSION").string();
  if (auto v = ReadFile(marker); v && strings::Trim(*v) == version) {
    std::error_code ec;
    if (fs::file_size(program, ec) > 0 && !ec) return false;
  }
  // Only a release fetched over https, and only once its digest is on the release's list.
  if (!ReleaseBase.starts_with("https://")) {
    return Failf("the NetBird release location must be an https address, not {}",
                 strings::Quoted(ReleaseBase));
  }
  std::string base = ReleaseBase;
  while (base.ends_with('/')) base.pop_back();
  const std::string archive_name = fmt::format("netbird_{}_linux_{}.tar.gz", version, kArch);
  const std::string tag = base + "/v" + version + "/";
  DownloadFunc get = Download ? Download : [](const Context& c, const std::string& url) {
    return HTTPSDownload(c, url);
  };
  auto archive = get(ctx, tag + archive_name);
  if (!archive) return Fail(archive.error());
  auto sums = get(ctx, tag + fmt::format("netbird_{}_checksums.txt", version));
  if (!sums) return Fail(Wrap("checksums", sums.error()));
  std::string want = ChecksumFor(*sums, archive_name);
  if (want.empty() || want != crypto::Sha256Hex(*archive)) {
    return Failf("checksum mismatch for {}", archive_name);
  }
  auto binary = ExtractNetBird(*archive);
  if (!binary) return Fail(binary.error());
  const std::string tmp = program + ".tmp";
  if (auto st = WriteFile(tmp, *binary, 0755); !st) return Fail(st.error());
  std::error_code ec;
  fs::rename(tmp, program, ec);
  if (ec) return Failf("install {}: {}", program, ec.message());
  (void)WriteFile(marker, version + "\n", 0644);
  return true;
}

Status NativeRuntime::Start(const Context& ctx, const AgentSpec& spec) {
  std::error_code ec;
  fs::create_directories(fs::path(Program()).parent_path(), ec);
  if (ec) return Failf("create {}: {}", fs::path(Program()).parent_path().string(), ec.message());
  auto installed = ensureBinary(ctx, StripV(spec.Version));
  if (!installed) return Fail(Wrap("install the netbird agent", installed.error()));
  const std::string unit = renderUnit();
  bool wrote = false;
  if (auto current = ReadFile(UnitPath); !current || *current != unit) {
    if (auto st = WriteFile(UnitPath, unit, 0644); !st) return st;
    wrote = true;
    if (auto r = run(ctx, kSystemctlLimit, {}, "systemctl", {"daemon-reload"}); !r.err) {
      return Fail(CommandError("daemon-reload", r));
    }
  }
  if (*installed || wrote) {
    if (auto r = run(ctx, kSystemctlLimit, {}, "systemctl", {"enable", kUnitName}); !r.err) {
      return Fail(CommandError("enable", r));
    }
    if (auto r = run(ctx, kSystemctlLimit, {}, "systemctl", {"restart", kUnitName}); !r.err) {
      return Fail(CommandError(fmt::format("restart {}", kUnitName), r));
    }
  } else if (auto r = run(ctx, kSystemctlLimit, {}, "systemctl", {"enable", "--now", kUnitName});
             !r.err) {
    return Fail(CommandError(fmt::format("enable --now {}", kUnitName), r));
  }
  // The setup key travels in the environment only, never on a command line that others see.
  std::vector<std::string> env;
  if (!spec.SetupKey.empty()) env.push_back("NB_SETUP_KEY=" + spec.SetupKey);
  const std::vector<std::string> args{
      "up",         "--daemon-addr", DaemonAddr(), "--management-url", spec.ManagementURL,
      "--hostname", spec.Hostname};
  ExecResult last;
  for (int attempt = 1; attempt <= kUpTries; ++attempt) {
    last = run(ctx, kUpLimit, env, Program(), args);
    if (last.err) return Ok();
    if (attempt < kUpTries && ctx.WaitFor(kUpPause)) return Fail(ctx.Err().error());
  }
  return Fail(CommandError("netbird up", last));
}

Status NativeRuntime::Stop(const Context& ctx, bool drop_identity) {
  if (FileExists(UnitPath)) {
    (void)run(ctx, kSystemctlLimit, {}, Program(), {"down", "--daemon-addr", DaemonAddr()});
    if (auto r = run(ctx, kSystemctlLimit, {}, "systemctl", {"disable", "--now", kUnitName});
        !r.err) {
      return Fail(CommandError(fmt::format("disable {}", kUnitName), r));
    }
    std::error_code ec;
    fs::remove(UnitPath, ec);
    if (ec) return Failf("remove {}: {}", UnitPath, ec.message());
    (void)run(ctx, kSystemctlLimit, {}, "systemctl", {"daemon-reload"});
  }
  if (drop_identity) {
    std::error_code ec;
    fs::remove(fs::path(DataDir) / "netbird" / "config.json", ec);
    if (ec) return Failf("forget the agent's identity: {}", ec.message());
  }
  return Ok();
}

// --- release files ---

std::string ChecksumFor(std::string_view list, std::string_view file) {
  std::string want;
  for (auto line : strings::Split(list, "\n")) {
    std::vector<std::string> fields;
    std::istringstream in{std::string(line)};
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() == 2 && fields[1] == file) want = strings::ToLower(fields[0]);
  }
  return want;
}

Result<std::string> ExtractNetBird(std::string_view archive) {
  auto tar = http::GzipDecompress(archive);
  if (!tar) return Fail(Wrap("read the archive", tar.error()));
  std::string_view t = *tar;
  std::size_t at = 0;
  while (at + 512 <= t.size()) {
    std::string_view h = t.substr(at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    auto field = [&](std::size_t off, std::size_t len) {
      std::string_view f = h.substr(off, len);
      return std::string(f.substr(0, f.find('\0')));
    };
    std::string name = field(0, 100);
    if (std::string prefix = field(345, 155); !prefix.empty() && h.substr(257, 5) == "ustar") {
      name = prefix + "/" + name;
    }
    std::uint64_t size = 0;
    for (char c : field(124, 12)) {
      if (c >= '0' && c <= '7') size = size * 8 + static_cast<std::uint64_t>(c - '0');
    }
    const char type = h[156];
    at += 512;
    if (size > t.size() - std::min(at, t.size())) return Fail(Error("read the archive: truncated"));
    if ((type == '0' || type == '\0') && fs::path(name).filename() == "netbird") {
      if (size > kMaxProgram) return Fail(Error("the netbird binary in the archive is too large"));
      return std::string(t.substr(at, size));
    }
    at += (size + 511) / 512 * 512;
  }
  return Fail(Error("netbird binary not found in the archive"));
}

Result<std::string> HTTPSDownload(const Context& ctx, const std::string& url,
                                  const std::string& trust_pem) {
  if (!url.starts_with("https://")) return Failf("refusing to download {} without https", url);
  httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "keldra-netbird"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  req.max_body = kMaxDownload;
  req.trust_pem = trust_pem;
  req.aborted = [ctx] { return ctx.Done(); };
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("GET {}: {}", url, resp->status_text);
  return std::move(resp->body);
}

}  // namespace keldra::netbird::mesh
