#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"

// A Proxmox VE API stand-in on a loopback port that answers HTTPS (a throw-away certificate) and
// plain HTTP alike. It serves the documented JSON shapes of the requests the server makes, each
// wrapped in {"data": ...}, from nodes and guests the test describes, checks the
// "PVEAPIToken=<id>=<secret>" header, and can be told to fail in the ways a real one does.
namespace keldra::testing {

struct FakePVENode {
  std::string name;
  std::string status = "online";
  double cpu = 0.25;
  double maxcpu = 8;
  std::uint64_t mem = 4ull << 30, maxmem = 16ull << 30;
  std::uint64_t disk = 10ull << 30, maxdisk = 100ull << 30;
  std::int64_t uptime = 3600;
  // Answers of /nodes/{n}/network and /nodes/{n}/rrddata (lists); /status (object). A null
  // network or status fails that read with 500.
  nlohmann::json network = nlohmann::json::array();
  nlohmann::json status_doc;
  nlohmann::json rrd = nlohmann::json::array();
};

struct FakePVEGuest {
  std::string node;
  std::string kind = "qemu";  // or "lxc"
  std::int64_t vmid = 100;
  std::string name;
  std::string status = "running";
  int template_flag = 0;
  double cpu = 0.5, maxcpu = 2;
  std::uint64_t mem = 1ull << 30, maxmem = 2ull << 30;
  std::uint64_t disk = 0, maxdisk = 32ull << 30;
  std::int64_t uptime = 600;
  std::uint64_t netin = 0, netout = 0;
  nlohmann::json config = nlohmann::json::object();
  nlohmann::json lxc_interfaces = nlohmann::json::array();
  nlohmann::json agent_result;  // the agent's "result" list; null: the agent does not answer
};

// The segments of a request path, each percent-decoded.
std::vector<std::string> PathSegments(std::string_view path);
// A quiet server on a free loopback port that answers HTTPS, with a throw-away certificate for
// `name`, and plain HTTP alike.
std::unique_ptr<http::Server> ServeLoopbackTLS(const std::string& name, http::Handler handler);
// A quiet server on a free loopback port that answers plain HTTP only, with at least
// `min_workers` requests served at once.
std::unique_ptr<http::Server> ServeLoopback(http::Handler handler, std::size_t min_workers);

// How a fake Proxmox API fails the requests it is told to.
enum class FakeAPIFault {
  kNone,
  kUnauthorized,  // 401 to every request
  kNoPrivileges,  // 403 "Permission check failed (/, <the fake's privilege>)"
  kServerError,   // 500 with an HTML page
  kHang,          // answers after 30 s (or when the fake stops)
  kMalformed,     // 200 with a body that is not JSON
  kHTML,          // 200 with an HTML page
  kHuge,          // 200 with a 50 MB body
};

// What a fake Proxmox API does before it answers: it notes the target, answers 404 outside
// "/api2/json", plays the fault set for the path (`privilege` names what an unprivileged token
// lacks; a hang lets go of `lock` meanwhile) and refuses any header but `want_authorization`.
// The path below "/api2/json" when the request goes on; none when `resp` is answered.
struct FakeAPIGate {
  FakeAPIFault fault = FakeAPIFault::kNone;
  std::string fault_prefix;
  std::vector<std::string> requests;
  std::atomic<bool> stopping = false;

  std::optional<std::string> Pass(const std::string& target, const std::string& authorization,
                                  const std::string& want_authorization, std::string_view privilege,
                                  std::unique_lock<std::mutex>& lock, http::Response& resp);
};

class FakeProxmox {
 public:
  using Fault = FakeAPIFault;

  FakeProxmox(std::string token_id = "root@pam!keldra", std::string secret = "fake-secret");
  ~FakeProxmox();
  FakeProxmox(const FakeProxmox&) = delete;
  FakeProxmox& operator=(const FakeProxmox&) = delete;

  int Port() const;
  std::string HTTPSURL() const;
  std::string HTTPURL() const;

  // Empty: a stand-alone hypervisor (its first node names it).
  void SetClusterName(std::string name);
  void SetNodes(std::vector<FakePVENode> nodes);
  void SetGuests(std::vector<FakePVEGuest> guests);
  // Applies to requests whose path begins with the prefix ("" for all).
  void SetFault(Fault fault, std::string path_prefix = "");
  // The request targets seen, oldest first.
  std::vector<std::string> Requests() const;
  void ClearRequests();

 private:
  void Handle(const std::string& target, const std::string& authorization, http::Response& resp);

  std::string token_id_, secret_;
  mutable std::mutex mu_;
  std::string cluster_;
  std::vector<FakePVENode> nodes_;
  std::vector<FakePVEGuest> guests_;
  FakeAPIGate gate_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
