/*
 * Answers Proxmox Backup Server API requests over loopback from documents held in memory. The
 * setters swap those documents under mu_, and Handle takes the same mutex, so a request sees a
 * document either before or after a change. Handle first sends the request through the gate shared
 * with the Proxmox VE fake, which records it and may answer with a fault or a refusal. What passes
 * is routed by its path segments.
 */
#include "testing/fake_pbs.h"

#include <chrono>

namespace keldra::testing {

namespace {

using Json = nlohmann::json;

}  // namespace

FakePBS::FakePBS(std::string token_id, std::string secret)
    : token_id_(std::move(token_id)), secret_(std::move(secret)) {
  // Filled before the server starts, because no lock is held here and Handle reads it. The middle
  // load average is a string between two numbers, so a client has to accept both forms.
  status_ = {{"uptime", 3600},
             {"cpu", 0.25},
             {"loadavg", {0.5, "0.25", 0.125}},
             {"kversion", "Linux 6.8.12-4-pve"},
             {"cpuinfo", {{"model", "Xeon"}, {"cpus", 4}, {"sockets", 1}}},
             {"memory", {{"total", 8ull << 30}, {"used", 2ull << 30}, {"free", 6ull << 30}}},
             {"root", {{"total", 100ull << 30}, {"used", 25ull << 30}, {"avail", 75ull << 30}}}};
  server_ = ServeLoopbackTLS("fake-pbs", [this](http::Request& req, http::Response& resp) {
    Handle(req.target, std::string(req.headers.Get("Authorization")), resp);
  });
}

FakePBS::~FakePBS() {
  // Set before Shutdown, so that a handler waiting in the gate's hang loop stops at its next 10 ms
  // step instead of outlasting the 5 s given here. The flag is atomic and needs no lock.
  gate_.stopping = true;
  (void)server_->Shutdown(std::chrono::seconds(5));
}

int FakePBS::Port() const { return server_->Port(); }
std::string FakePBS::HTTPSURL() const { return "https://127.0.0.1:" + std::to_string(Port()); }
std::string FakePBS::HTTPURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakePBS::SetVersion(std::string version, std::string release) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  release_ = std::move(release);
}
void FakePBS::SetNodes(std::vector<std::string> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void FakePBS::SetNodeStatus(Json status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}
void FakePBS::SetDatastores(std::vector<FakePBSDatastore> stores) {
  std::lock_guard lock(mu_);
  stores_ = std::move(stores);
}
void FakePBS::SetTasks(Json tasks) {
  std::lock_guard lock(mu_);
  tasks_ = std::move(tasks);
}
void FakePBS::SetFault(Fault fault, std::string path_prefix) {
  std::lock_guard lock(mu_);
  gate_.fault = fault;
  gate_.fault_prefix = std::move(path_prefix);
}
std::vector<std::string> FakePBS::Requests() const {
  std::lock_guard lock(mu_);
  return gate_.requests;
}

void FakePBS::Handle(const std::string& target, const std::string& authorization,
                     http::Response& resp) {
  std::size_t q = target.find('?');
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  std::unique_lock lock(mu_);
  auto below = gate_.Pass(target, authorization, "PBSAPIToken=" + token_id_ + ":" + secret_,
                          "Datastore.Audit", lock, resp);
  // The gate has already filled the response. After a hang the lock is no longer held either, so
  // nothing guarded by mu_ may be read from here.
  if (!below) return;
  const std::string& path = *below;

  auto answer = [&](const Json& data) { resp.SetJSON(200, Json{{"data", data}}.dump()); };
  auto seg = PathSegments(path);
  if (seg == std::vector<std::string>{"version"}) {
    return answer({{"version", version_}, {"release", release_}, {"repoid", "0123abcd"}});
  }
  if (seg == std::vector<std::string>{"nodes"}) {
    Json items = Json::array();
    for (const auto& n : nodes_) items.push_back({{"node", n}});
    return answer(items);
  }
  if (seg.size() == 3 && seg[0] == "nodes" && seg[2] == "status") return answer(status_);
  if (seg.size() == 3 && seg[0] == "nodes" && seg[2] == "tasks") {
    std::size_t limit = 50;  // the server's own default
    // std::stoul stops at the first non-digit: "limit=2&start=0" leaves "2&start=0" and gives 2.
    if (auto at = query.find("limit="); at != std::string::npos) {
      limit = std::stoul(query.substr(at + 6));
    }
    Json items = Json::array();
    for (const auto& t : tasks_) {
      if (items.size() < limit) items.push_back(t);
    }
    return answer(items);
  }
  if (seg == std::vector<std::string>{"status", "datastore-usage"}) {
    Json items = Json::array();
    for (const auto& s : stores_) items.push_back(s.usage);
    return answer(items);
  }
  if (seg.size() == 4 && seg[0] == "admin" && seg[1] == "datastore") {
    for (const auto& s : stores_) {
      // The usage document must be an object, as value() throws on other types. One without
      // "store" yields "", which matches no segment, since PathSegments drops empty ones.
      if (s.usage.value("store", "") != seg[2]) continue;
      // Any fourth segment other than "groups" gets the snapshots.
      const Json& list = seg[3] == "groups" ? s.groups : s.snapshots;
      if (list.is_null()) return resp.SetText(500, "datastore is not mounted");
      return answer(list);
    }
    return resp.SetText(404, "no such datastore");
  }
  resp.SetText(404, "not found");
}

}  // namespace keldra::testing
