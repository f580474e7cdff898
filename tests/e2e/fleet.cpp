#include "fleet.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace keldra::e2e {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Runs a shell command line; its exit status and output.
std::pair<int, std::string> Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// A /24 of 10.0.0.0/8 that no route of this machine covers yet, picked from the process id so
// that fleets of tests running side by side do not meet.
std::string FreeSubnet() {
  const std::string routes = Run("ip -4 route show").second;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int n = (static_cast<int>(::getpid()) + attempt * 7919) % (200 * 250);
    const std::string net =
        "10." + std::to_string(40 + n / 250) + "." + std::to_string(n % 250) + ".";
    if (routes.find(net) == std::string::npos) return net;
  }
  return "";
}

}  // namespace

nlohmann::json Object(const Reply& r) {
  json j = Body(r);
  return j.is_object() ? j : json::object();
}

bool Within(std::chrono::seconds limit, const std::function<bool()>& check) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return check();
}

std::string Fleet::Unavailable() {
  if (::geteuid() != 0) return "the fleet needs root to make network namespaces";
  for (const char* tool : {"ip", "unshare"}) {
    if (testing::FindOnPath(tool).empty()) return std::string("no ") + tool + " on PATH";
  }
  const std::string probe = "kdprobe" + std::to_string(::getpid());
  auto [status, out] = Run("ip netns add " + probe);
  if (status != 0) return "network namespaces cannot be made here: " + out;
  Run("ip netns del " + probe);
  return "";
}

void Fleet::Sh(const std::string& command) const {
  auto [status, out] = Run(command);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

Fleet::Fleet(std::size_t machines, std::string prefix) : prefix_(std::move(prefix)) {
  const std::string tag = std::to_string(::getpid() % 100000);
  bridge_ = "kdbr" + tag;
  subnet_ = FreeSubnet();
  EXPECT_FALSE(subnet_.empty()) << "no free private subnet for the fleet";
  Sh("ip link add " + bridge_ + " type bridge");
  Sh("ip addr add " + subnet_ + "1/24 dev " + bridge_);
  Sh("ip link set " + bridge_ + " up");
  for (std::size_t i = 0; i < machines; ++i) {
    Machine m;
    m.name = prefix_ + std::to_string(i + 1);
    m.netns = "kdf" + tag + "-" + std::to_string(i);
    m.ip = subnet_ + std::to_string(next_host_++);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:4b:44:%02x:%02x:%02x", (::getpid() >> 8) & 0xff,
                  ::getpid() & 0xff, static_cast<int>(i + 1));
    m.mac = mac;
    m.dir = std::make_unique<testing::TempDir>();
    const std::string veth = "kdv" + tag + "x" + std::to_string(i);
    Sh("ip netns add " + m.netns);
    Sh("ip link add " + veth + " type veth peer name eth0 netns " + m.netns);
    Sh("ip link set " + veth + " master " + bridge_ + " up");
    const std::string in = "ip netns exec " + m.netns + " ";
    Sh(in + "ip link set lo up");
    // A machine that drops its first address keeps the others it holds in that network.
    Sh(in + "sysctl -q -w net.ipv4.conf.all.promote_secondaries=1");
    Sh(in + "sysctl -q -w net.ipv4.conf.eth0.promote_secondaries=1");
    Sh(in + "ip link set eth0 address " + m.mac);
    Sh(in + "ip addr add " + m.ip + "/24 dev eth0");
    Sh(in + "ip link set eth0 up");
    // An on-link default route: the machine has a primary address like any other, and nothing
    // it sends to an outside address ever leaves the bridge (nobody there answers for it).
    Sh(in + "ip route add default dev eth0");
    // Its own /etc: host name and machine id, so that no server takes another for itself.
    m.dir->WriteFile("etc/hostname", m.name + "\n");
    char id[40];
    std::snprintf(id, sizeof id, "4b44%08x%020zx", static_cast<unsigned>(::getpid()), i + 1);
    m.dir->WriteFile("etc/machine-id", std::string(id) + "\n");
    m.dir->WriteFile("etc/os-release", ReadWhole("/etc/os-release"));
    machines_.push_back(std::move(m));
  }
}

Fleet::~Fleet() {
  for (auto& m : machines_) {
    if (m.proc) m.proc->Stop(5s);
    m.proc.reset();
    Run("ip netns del " + m.netns);
  }
  Run("ip link del " + bridge_);
}

void Fleet::Start(std::size_t i, const std::map<std::string, std::string>& env) {
  Machine& m = machines_.at(i);
  testing::ProcessOptions o;
  // The host name is the machine's own in a UTS namespace of its own.
  o.args = {"netns", "exec",
            m.netns, "unshare",
            "--uts", "sh",
            "-c",    "hostname \"$0\" && exec \"$@\"",
            m.name,  testing::KeldraBinary()};
  o.env = {{"KELDRA_DATA_DIR", m.dir->Path()},
           {"ADDR", ":" + std::to_string(kPort)},
           {"HOST_ETC", m.dir->Join("etc")},
           {"METRICS_INTERVAL", "1s"},
           {"METRICS_PERSIST_INTERVAL", "1s"},
           {"JWT_SECRET", "fleet-" + m.name + "-access-secret-0123456789abcdef"},
           {"REFRESH_SECRET", "fleet-" + m.name + "-refresh-secret-0123456789abcdef"}};
  for (const auto& [k, v] : env) o.env[k] = v;
  o.working_dir = m.dir->Path();
  m.proc = std::make_unique<testing::Process>(testing::FindOnPath("ip"), o);
  ASSERT_TRUE(m.proc->WaitForOutput("Starting server", 30s)) << m.proc->ErrSoFar();
  ASSERT_TRUE(Within(20s, [&] { return Conn::Dial(m.ip, kPort) != nullptr; }))
      << m.name << " never answered on " << m.ip << "\n"
      << m.proc->ErrSoFar();
}

void Fleet::Kill(std::size_t i) {
  Machine& m = machines_.at(i);
  if (!m.proc) return;
  ::kill(m.proc->Pid(), SIGKILL);
  m.proc->Wait(10s);
  m.proc.reset();
}

std::string Fleet::AddAddress(std::size_t i) {
  const std::string ip = subnet_ + std::to_string(next_host_++);
  Sh("ip netns exec " + machines_.at(i).netns + " ip addr add " + ip + "/24 dev eth0");
  return ip;
}

void Fleet::RemoveAddress(std::size_t i, const std::string& ip) {
  Sh("ip netns exec " + machines_.at(i).netns + " ip addr del " + ip + "/24 dev eth0");
}

void Fleet::RouteThroughHost(std::size_t i, const std::string& cidr) {
  Sh("ip netns exec " + machines_.at(i).netns + " ip route add " + cidr + " via " + HostIP());
}

Browser Fleet::BrowserFor(std::size_t i) const { return Browser(machines_.at(i).ip, kPort); }

Browser Fleet::SignedIn(std::size_t i) const {
  const std::string at = machines_.at(i).ip;
  std::optional<Browser> kept;
  {
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(at); it != sessions_.end()) kept = it->second;
  }
  // The session outlives restarts; only a machine whose accounts went (a join replaced them, its
  // data was wiped) or whose session ran out refuses it. A machine that does not answer now is
  // handed the session all the same: signing in there would fail too.
  if (kept && kept->Get("/api/v1/users/me").status != 401) return *kept;
  Browser b = BrowserFor(i);
  const std::string creds = json{{"email", kAdminEmail}, {"password", kAdminPassword}}.dump();
  const bool signed_in = Within(60s, [&] {
    const Reply r = b.Post("/api/v1/auth/login", creds);
    if (r.status == 429) {
      // Waited out as the limiter asks, not hammered every half second.
      int wait = std::atoi(r.Header("retry-after").c_str());
      std::this_thread::sleep_for(std::chrono::seconds(std::clamp(wait, 1, 10)));
    }
    return r.status == 200;
  });
  if (signed_in) {
    std::lock_guard lock(sessions_mu_);
    sessions_.insert_or_assign(at, b);
  }
  return b;
}

nlohmann::json Fleet::IssueToken(std::size_t i) {
  Browser admin = SignedIn(i);
  return Object(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})"));
}

Reply Fleet::JoinThroughSetup(std::size_t i, const std::string& peer_url,
                              const std::string& token) {
  Browser setup = BrowserFor(i);
  return setup.Post("/api/v1/setup/join-raft-cluster",
                    json{{"peer_url", peer_url}, {"token", token}}.dump());
}

void Fleet::FormCluster(const std::vector<std::size_t>& members) {
  ASSERT_FALSE(members.empty());
  const std::size_t first = members.front();
  Browser admin = BrowserFor(first);
  ASSERT_EQ(admin
                .Post("/api/v1/auth/register",
                      json{{"email", kAdminEmail}, {"password", kAdminPassword}}.dump())
                .status,
            200)
      << Logs();
  auto started =
      admin.Post("/api/v1/cluster/start", json{{"node_id", machines_[first].name}}.dump());
  ASSERT_EQ(started.status, 200) << started.body << Logs();
  for (std::size_t k = 1; k < members.size(); ++k) {
    ASSERT_NO_FATAL_FAILURE(JoinCluster(first, members[k]));
  }
  // Every member a voter: a leader's loss then leaves a quorum.
  ASSERT_TRUE(Within(120s,
                     [&] {
                       json st = Object(admin.Get("/api/v1/raft/status"));
                       auto peers =
                           st.value("status", json::object()).value("peers", json::array());
                       if (peers.size() != members.size()) return false;
                       for (const auto& p : peers) {
                         if (p.value("suffrage", "") != "voter") return false;
                       }
                       return true;
                     }))
      << Object(admin.Get("/api/v1/raft/status")).dump() << Logs();
}

void Fleet::JoinCluster(std::size_t first, std::size_t i) {
  Browser admin = SignedIn(first);
  // The token names the authority; the URL is the https one the administration page shows.
  json token;
  ASSERT_TRUE(Within(60s,
                     [&] {
                       token =
                           Object(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})"));
                       return token.value("token", "").find('.') != std::string::npos &&
                              token.value("peer_url", "").starts_with("https://");
                     }))
      << token.dump() << Logs();
  Reply joined;
  ASSERT_TRUE(Within(60s, [&] {
    joined = JoinThroughSetup(i, token.value("peer_url", ""), token.value("token", ""));
    // A node that cannot be reached yet (its certificate not yet issued for the address it
    // just started advertising, a leader still settling) is tried again, as a person would;
    // the token is not spent until a join succeeds. The wizard's probes are rate-limited per
    // client, so a refusal for haste is waited out the same way.
    if (joined.status == 429) std::this_thread::sleep_for(2s);
    return joined.status != 502 && joined.status != 429;
  }));
  ASSERT_EQ(joined.status, 200) << machines_[i].name << ": " << joined.body << Logs();
}

std::uint64_t Fleet::HostIDOn(std::size_t on, std::size_t of) const {
  Browser b = SignedIn(on);
  json hosts = Object(b.Get("/api/v1/hosts"));
  for (const auto& h : hosts.value("hosts", json::array())) {
    if (h.value("mac_address", "") == machines_.at(of).mac) return h.value("id", 0ull);
  }
  return 0;
}

bool Fleet::StreamCarries(std::size_t on, std::size_t of, std::chrono::seconds limit) const {
  const std::uint64_t id = HostIDOn(on, of);
  if (id == 0) return false;
  return StreamCarriesHost(SignedIn(on), machines_.at(on).ip, kPort, on == of ? 0 : id, limit);
}

bool StreamCarriesHost(const Browser& viewer, const std::string& ipv4, int port,
                       std::uint64_t host_id, std::chrono::seconds limit) {
  auto conn = Conn::Dial(ipv4, port);
  if (!conn) return false;
  // The machine's own samples name no collecting host; another's name its row here.
  const std::string marker =
      host_id == 0 ? "event: metrics" : "\"collecting_host_id\":" + std::to_string(host_id) + ",";
  bool seen = false;
  conn->Stream(
      "/api/v1/stream", viewer.CookieHeader(),
      [&](const std::string& data) {
        seen = data.find(marker) != std::string::npos;
        return seen;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  return seen;
}

std::string Fleet::Logs() const {
  std::string out;
  for (const auto& m : machines_) {
    if (!m.proc) continue;
    std::string err = m.proc->ErrSoFar();
    if (err.size() > 6000) err = "…" + err.substr(err.size() - 6000);
    out += "\n--- " + m.name + " (" + m.ip + ") ---\n" + err;
  }
  return out;
}

}  // namespace keldra::e2e
