/*
 * Imitates the NetBird management API over a map from collection path to a JSON array, so one
 * generic handler can list, create, replace and delete different kinds of objects. Handle logs a
 * request, checks the token, applies scripted failures and delays, resolves the path to a
 * collection and an optional id, then acts on the array. Listing the peers also drives simulated
 * agents, which turn into peers after a set number of polls. State is guarded by a mutex that is
 * released during delays, so other requests proceed meanwhile.
 */
#include "testing/fake_netbird.h"

#include <thread>

#include "testing/fake_proxmox.h"

namespace keldra::testing {

namespace {

using Json = nlohmann::json;

void Message(http::Response& resp, int status, std::string_view message) {
  resp.SetJSON(status, Json{{"message", message}, {"code", status}}.dump());
}

}  // namespace

FakeNetBird::FakeNetBird(std::string token) : token_(std::move(token)) {
  // Handle answers 404 for a collection missing from this map, so even empty ones are entered
  // here. The lists under a single network are the exception and appear on first use.
  for (const char* c : {"/accounts", "/peers", "/groups", "/networks", "/policies", "/routes",
                        "/reverse-proxies/services", "/reverse-proxies/clusters", "/setup-keys"}) {
    collections_[c] = Json::array();
  }
  collections_["/accounts"] = Json::array(
      {{{"id", "acc-1"},
        {"settings",
         {{"peer_login_expiration_enabled", true}, {"peer_login_expiration", 86400}}}}});
  // Started last, once the collections are filled, since requests may arrive from here on.
  server_ =
      ServeLoopback([this](http::Request& req, http::Response& resp) { Handle(req, resp); }, 8);
}

FakeNetBird::~FakeNetBird() {
  // Must come before Shutdown: Hold watches this flag, and a delayed request would otherwise sit
  // out its full time.
  stopping_ = true;
  (void)server_->Shutdown(std::chrono::seconds(5));
}

std::string FakeNetBird::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port());
}

void FakeNetBird::Set(const std::string& collection, Json list) {
  std::lock_guard lock(mu_);
  // Replaces the whole list as given, with no ids added and no check for duplicate names. The key
  // is the path without "/api", such as "/peers", and a new key makes that path servable.
  collections_[collection] = std::move(list);
}

Json FakeNetBird::Get(const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? Json::array() : it->second;
}

void FakeNetBird::SetPeers(const std::vector<FakeNetBirdPeer>& peers) {
  Json list = Json::array();
  for (const auto& p : peers) {
    Json groups = Json::array();
    // Group ids are derived from the names, so "admins" becomes "g-admins"; a "/groups" list set
    // by a test needs the same ids to match.
    for (const auto& g : p.groups) groups.push_back({{"id", "g-" + g}, {"name", g}});
    list.push_back({{"id", p.id},
                    {"name", p.name},
                    {"hostname", p.hostname},
                    {"ip", p.ip},
                    {"dns_label", p.name + ".netbird.cloud"},
                    {"connected", p.connected},
                    {"last_seen", p.last_seen},
                    {"version", p.version},
                    {"os", p.os},
                    {"ssh_enabled", false},
                    {"login_expired", false},
                    {"groups", groups},
                    {"network_addresses", p.network_addresses}});
  }
  // Set takes the mutex itself, so it is not held here.
  Set("/peers", std::move(list));
}

void FakeNetBird::SetUnauthorized(bool on) {
  std::lock_guard lock(mu_);
  unauthorized_ = on;
}
void FakeNetBird::FailNext(std::string method, std::string path_prefix, int status, int times,
                           std::string message) {
  std::lock_guard lock(mu_);
  // Rules are tried in the order they were added, and the first that matches with uses left
  // answers. An empty method matches every method, and an empty message gives an empty body
  // instead of JSON.
  failures_.push_back(
      {std::move(method), std::move(path_prefix), status, times, std::move(message)});
}
void FakeNetBird::SetDeleteNotFound(bool on) {
  std::lock_guard lock(mu_);
  // While on, a DELETE of one object answers 404 and leaves the object in its list.
  delete_not_found_ = on;
}
void FakeNetBird::DropAfterNextWrite(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  // Takes effect once, on the next POST or PUT that succeeds: the change is stored but the client
  // gets a 504 after the hold. Refused writes leave it armed, and a DELETE answers before reaching
  // it. Zero switches it off.
  drop_after_write_ = hold;
}
void FakeNetBird::SetHang(std::string path_prefix, std::chrono::milliseconds hold,
                          std::string method) {
  std::lock_guard lock(mu_);
  // There is one such rule at a time, and it stays until replaced; an empty prefix turns it off.
  // It delays matching requests, which are then handled as usual.
  hang_prefix_ = std::move(path_prefix);
  hang_ = hold;
  hang_method_ = std::move(method);
}
void FakeNetBird::SetServiceStatus(std::string status) {
  std::lock_guard lock(mu_);
  // Given to services created from now on; existing ones keep the status they have.
  service_status_ = std::move(status);
}

void FakeNetBird::SetNoReverseProxy(bool on) {
  std::lock_guard lock(mu_);
  no_reverse_proxy_ = on;
}
std::vector<std::string> FakeNetBird::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<std::string> FakeNetBird::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}
void FakeNetBird::ClearRequests() {
  std::lock_guard lock(mu_);
  // Both lists are cleared together because entry N of each belongs to the same request.
  requests_.clear();
  authorizations_.clear();
}

void FakeNetBird::RegisterPeerAfterPolls(std::string setup_key, std::string hostname, int polls) {
  std::lock_guard lock(mu_);
  // A hostname has one registration at most, so a repeated call restarts its countdown. This runs
  // before `hostname` is moved from, as the comparison still reads it.
  std::erase_if(registrations_, [&](const Registration& r) { return r.hostname == hostname; });
  registrations_.push_back({std::move(setup_key), std::move(hostname), polls, false});
}

bool FakeNetBird::Registered(const std::string& hostname) const {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) {
    if (r.hostname == hostname && r.done) return true;
  }
  return false;
}

void FakeNetBird::ForgetRegistration(const std::string& hostname) {
  std::lock_guard lock(mu_);
  // Removes the simulated agent but not a peer it has already added to "/peers".
  std::erase_if(registrations_, [&](const Registration& r) { return r.hostname == hostname; });
}

std::map<std::string, Json> FakeNetBird::Objects() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Json> out;
  for (const auto& [name, list] : collections_) {
    // Empty collections are left out, so a test can compare what remains without listing each
    // known path.
    if (!list.empty()) out[name] = list;
  }
  return out;
}

// Called with mu_ held, on each listing of the peers.
void FakeNetBird::AdvanceRegistrations() {
  for (auto& r : registrations_) {
    // With polls set to 3, the count goes 2, 1, 0 and the peer appears on the third listing; 1 or
    // less means the first.
    if (r.done || --r.polls > 0) continue;
    Json* key = nullptr;
    for (auto& k : collections_["/setup-keys"]) {
      if (k.value("key", "") == r.key) key = &k;
    }
    // The key is checked when the countdown ends, not when the registration is set up, so it may
    // be created in between. Without a "usage_limit" it admits one peer.
    if (key == nullptr || key->value("used_times", 0) >= key->value("usage_limit", 1)) {
      r.done = false;
      r.polls = 1 << 30;  // an agent with a dead key never registers
      continue;
    }
    (*key)["used_times"] = key->value("used_times", 0) + 1;
    Json groups = Json::array();
    for (const auto& gid : key->value("auto_groups", Json::array())) {
      std::string name;
      // The key holds group ids, while a peer lists id and name. An id with no matching group gets
      // an empty name.
      for (const auto& g : collections_["/groups"]) {
        if (g.value("id", "") == gid) name = g.value("name", "");
      }
      groups.push_back({{"id", gid}, {"name", name}});
    }
    collections_["/peers"].push_back({{"id", "peer-" + std::to_string(next_id_++)},
                                      {"name", r.hostname},
                                      {"hostname", r.hostname},
                                      {"connected", true},
                                      {"groups", groups}});
    r.done = true;
  }
}

void FakeNetBird::Hold(std::chrono::milliseconds hold) const {
  auto until = std::chrono::steady_clock::now() + hold;
  // Sleeps in 10 ms steps so that shutdown can cut the delay short. Callers release the mutex
  // first, or all other requests would wait too.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeNetBird::Handle(http::Request& req, http::Response& resp) {
  // The query is cut off for logging and matching; without a "?" the find gives npos and the whole
  // target is kept.
  std::string target = req.target.substr(0, req.target.find('?'));
  std::unique_lock lock(mu_);
  // Logged before the token check, so refused requests show up in Requests too.
  requests_.push_back(req.method + " " + target);
  authorizations_.push_back(std::string(req.headers.Get("Authorization")));
  if (unauthorized_ || req.headers.Get("Authorization") != "Token " + token_) {
    return Message(resp, 401, "  token invalid  ");
  }
  if (!target.starts_with("/api/")) return Message(resp, 404, "not found");
  // Drops "/api" but keeps the slash: "/api/peers/p1" becomes "/peers/p1", the form used by the
  // collection keys and by the prefixes of the rules.
  std::string path = target.substr(4);
  for (auto& f : failures_) {
    if (f.times > 0 && (f.method.empty() || f.method == req.method) && path.starts_with(f.prefix)) {
      --f.times;
      if (f.message.empty()) return resp.SetText(f.status, "");
      return Message(resp, f.status, f.message);
    }
  }
  if (!hang_prefix_.empty() && path.starts_with(hang_prefix_) &&
      (hang_method_.empty() || hang_method_ == req.method)) {
    auto hold = hang_;
    // Other requests may change the collections during the hold, so the lookup below comes after
    // locking again.
    lock.unlock();
    Hold(hold);
    lock.lock();
  }
  if (no_reverse_proxy_ && path.starts_with("/reverse-proxies")) {
    return Message(resp, 404, "not found");
  }

  // The collection is the longest known prefix; what follows it is one object's id.
  auto segs = PathSegments(path);
  std::string collection, id;
  // Tries the longest prefix first. "/networks/n1/routers/r1" stops at three segments, giving
  // collection "/networks/n1/routers" and id "r1", not the shorter "/networks". One segment left
  // over is the id; more than one is a 404.
  for (std::size_t n = segs.size(); n > 0 && collection.empty(); --n) {
    std::string c;
    for (std::size_t i = 0; i < n; ++i) c += "/" + segs[i];
    bool nested =
        n == 3 && segs[0] == "networks" && (segs[2] == "routers" || segs[2] == "resources");
    if (collections_.contains(c) || nested) {
      collection = c;
      if (n + 1 == segs.size()) id = segs[n];
      if (n + 1 < segs.size()) return Message(resp, 404, "not found");
    }
  }
  if (collection.empty()) return Message(resp, 404, "not found");
  // Creates the array for a nested collection on first use, so listing the routers of a network
  // with none gives an empty list.
  Json& list = collections_[collection];
  // The pointer leads into the array, so it holds only until an element is added or erased.
  auto find = [&]() -> Json* {
    for (auto& item : list) {
      if (item.value("id", "") == id) return &item;
    }
    return nullptr;
  };

  bool write = req.method != "GET";
  const bool services = collection == "/reverse-proxies/services";
  // Names of reverse-proxy services are unique in an account.
  auto name_taken = [&](const Json& body) {
    if (!services || !body.contains("name") || !body["name"].is_string()) return false;
    for (const auto& item : list) {
      // On a PUT the object itself is skipped, so it can keep its name. On a POST the id is empty
      // and each stored service that has an id is compared.
      if (item.value("id", "") != id && item.value("name", "") == body["name"]) return true;
    }
    return false;
  };
  Json answer;
  int status = 200;
  if (req.method == "GET") {
    // Runs before the list is copied, so a peer that registers on this poll is already in its
    // answer. Fetching a single peer doesn't advance the countdown.
    if (id.empty() && collection == "/peers") AdvanceRegistrations();
    if (id.empty()) {
      answer = list;
    } else if (Json* item = find()) {
      answer = *item;
    } else {
      return Message(resp, 404, "not found");
    }
  } else if (req.method == "POST" && id.empty()) {
    // With exceptions off, malformed JSON yields a discarded value, answered with a 400 like a
    // body that isn't an object.
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Message(resp, 400, "invalid body");
    if (name_taken(body)) return Message(resp, 409, "a service with this name already exists");
    // Overwrites an id sent by the client. The counter is shared with registered peers.
    body["id"] = "obj-" + std::to_string(next_id_++);
    if (services) {
      body["meta"] = {{"status", service_status_}};
      body["terminated"] = false;
    }
    if (collection == "/setup-keys") {
      // Derived from the id, so object "obj-7" gets key "SETUP-obj-7", which
      // RegisterPeerAfterPolls can then be given.
      body["key"] = "SETUP-" + body["id"].get<std::string>();
      body["used_times"] = 0;
    }
    list.push_back(body);
    answer = body;
  } else if (req.method == "PUT" && !id.empty()) {
    Json* item = find();
    if (item == nullptr) return Message(resp, 404, "not found");
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Message(resp, 400, "invalid body");
    if (name_taken(body)) return Message(resp, 409, "a service with this name already exists");
    // PUT replaces the object, so fields left out of the body are lost. The id comes from the
    // path, whatever the body says.
    body["id"] = id;
    if (services) {
      // These are set by the server on creation, so the stored values win over those in the body.
      for (const char* kept : {"meta", "terminated"}) {
        if (item->contains(kept)) body[kept] = (*item)[kept];
      }
    }
    *item = body;
    answer = body;
  } else if (req.method == "DELETE" && !id.empty()) {
    if (delete_not_found_) return Message(resp, 404, "not found");
    Json* item = find();
    if (item == nullptr) return Message(resp, 404, "not found");
    // The distance from the first element gives the index, as a JSON array stores its elements in
    // one contiguous block.
    list.erase(list.begin() + (item - &list[0]));
    if (collection == "/networks") {
      // The nested lists are separate map entries and would outlive their network, still being
      // served and showing up in Objects.
      collections_.erase("/networks/" + id + "/routers");
      collections_.erase("/networks/" + id + "/resources");
    }
    return resp.SetJSON(200, "{}");
  } else {
    return Message(resp, 405, "method not allowed");
  }
  if (write && drop_after_write_.count() > 0) {
    auto hold = drop_after_write_;
    // Disarmed before the lock is released, so a write arriving during the hold gets its normal
    // answer.
    drop_after_write_ = std::chrono::milliseconds(0);
    lock.unlock();
    Hold(hold);
    return Message(resp, 504, "answer lost");
  }
  resp.SetJSON(status, answer.dump());
}

}  // namespace keldra::testing
