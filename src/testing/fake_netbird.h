#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"

// A NetBird management API stand-in on a loopback port (plain HTTP). It keeps the account as
// collections of JSON objects under their API paths ("/peers", "/groups", "/networks/<id>/routers",
// ...), answers GET on a collection with its list and on "<collection>/<id>" with one object,
// appends on POST (giving the object an id), replaces on PUT and removes on DELETE (a network
// with its routers and resources), lets a simulated agent register with a setup key, checks the
// "Token <t>" header, and can be told to fail the ways a real one does.
namespace keldra::testing {

struct FakeNetBirdPeer {
  std::string id;
  std::string name;
  std::string hostname;
  std::string ip;
  bool connected = true;
  std::string version = "0.30.1";
  std::string os = "linux";
  std::string last_seen = "2026-12-14T10:00:00Z";
  std::vector<std::string> groups;  // group names; ids are "g-" + name
  // {"mac", "net_ip"} objects, as NetBird lists a peer's local interfaces.
  nlohmann::json network_addresses = nlohmann::json::array();
};

class FakeNetBird {
 public:
  explicit FakeNetBird(std::string token = "nbp_fake_token");
  ~FakeNetBird();
  FakeNetBird(const FakeNetBird&) = delete;
  FakeNetBird& operator=(const FakeNetBird&) = delete;

  std::string URL() const;

  // Replaces a collection ("/groups", "/networks/n1/resources", ...) with a JSON list.
  void Set(const std::string& collection, nlohmann::json list);
  nlohmann::json Get(const std::string& collection) const;
  void SetPeers(const std::vector<FakeNetBirdPeer>& peers);

  // 401 to every request.
  void SetUnauthorized(bool on);
  // Answers the next `times` requests whose method matches (empty: any) and whose path begins
  // with the prefix with this status and a {"message"} body.
  void FailNext(std::string method, std::string path_prefix, int status, int times = 1,
                std::string message = "");
  // DELETE answers 404 even for objects that exist (and removes nothing).
  void SetDeleteNotFound(bool on);
  // Applies the next write, then holds the answer back this long, so that a client with a
  // shorter deadline loses it.
  void DropAfterNextWrite(std::chrono::milliseconds hold);
  // Requests whose path begins with the prefix (and of that method, when one is given) get their
  // answer this late; a write is applied only after the wait.
  void SetHang(std::string path_prefix, std::chrono::milliseconds hold, std::string method = "");
  // No reverse proxy: every "/reverse-proxies" path answers 404.
  void SetNoReverseProxy(bool on);
  // The meta status a reverse-proxy service gets when it is created ("active" at first). Writes
  // of services keep the status NetBird gave; a create or rename to a name another service holds
  // answers 409, as the management does.
  void SetServiceStatus(std::string status);

  // An agent started with this setup key registers as a peer on the `polls`-th listing of
  // "/peers" from now, provided the key still exists then: the peer joins the key's auto groups
  // and the key counts one use. A later call for the same host name replaces the earlier one.
  void RegisterPeerAfterPolls(std::string setup_key, std::string hostname, int polls);
  // Whether an agent of that host name has registered (and so holds a peer identity).
  bool Registered(const std::string& hostname) const;
  void ForgetRegistration(const std::string& hostname);
  // Every non-empty collection, for comparing whole accounts.
  std::map<std::string, nlohmann::json> Objects() const;

  // "METHOD /api/path" of every request seen, oldest first (the raw, still-escaped target).
  std::vector<std::string> Requests() const;
  // The Authorization headers seen.
  std::vector<std::string> Authorizations() const;
  void ClearRequests();

 private:
  void Handle(http::Request& req, http::Response& resp);
  void Hold(std::chrono::milliseconds hold) const;

  std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> collections_;
  bool unauthorized_ = false;
  struct Failure {
    std::string method, prefix;
    int status = 500;
    int times = 0;
    std::string message;
  };
  std::vector<Failure> failures_;
  bool delete_not_found_ = false;
  std::chrono::milliseconds drop_after_write_{0};
  std::string hang_prefix_;
  std::string hang_method_;
  std::chrono::milliseconds hang_{0};
  bool no_reverse_proxy_ = false;
  std::string service_status_ = "active";
  int next_id_ = 1;
  struct Registration {
    std::string key, hostname;
    int polls = 0;
    bool done = false;
  };
  std::vector<Registration> registrations_;
  void AdvanceRegistrations();
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  std::atomic<bool> stopping_ = false;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
