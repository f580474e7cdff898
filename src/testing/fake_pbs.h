#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"
#include "testing/fake_proxmox.h"

// A Proxmox Backup Server API stand-in on a loopback port that answers HTTPS (a throw-away
// certificate) and plain HTTP alike. It serves the JSON documents the test sets, each wrapped in
// {"data": ...}, checks the "PBSAPIToken=<id>:<secret>" header, and can be told to fail.
namespace keldra::testing {

struct FakePBSDatastore {
  // An item of /status/datastore-usage ("store", "total", "used", "avail", "error").
  nlohmann::json usage;
  // The lists of /admin/datastore/{store}/groups and /snapshots; null fails that read with 500.
  nlohmann::json groups = nlohmann::json::array();
  nlohmann::json snapshots = nlohmann::json::array();
};

class FakePBS {
 public:
  using Fault = FakeAPIFault;  // kNoPrivileges lacks Datastore.Audit

  FakePBS(std::string token_id = "root@pam!keldra", std::string secret = "fake-secret");
  ~FakePBS();
  FakePBS(const FakePBS&) = delete;
  FakePBS& operator=(const FakePBS&) = delete;

  int Port() const;
  std::string HTTPSURL() const;
  std::string HTTPURL() const;

  void SetVersion(std::string version, std::string release);
  // The items of /nodes; empty: an empty list.
  void SetNodes(std::vector<std::string> nodes);
  // The document of /nodes/{n}/status, whatever the node.
  void SetNodeStatus(nlohmann::json status);
  void SetDatastores(std::vector<FakePBSDatastore> stores);
  // The list of /nodes/{n}/tasks (the fake honours "limit").
  void SetTasks(nlohmann::json tasks);
  // Applies to requests whose path (below /api2/json) begins with the prefix ("" for all).
  void SetFault(Fault fault, std::string path_prefix = "");
  // The request targets seen, oldest first.
  std::vector<std::string> Requests() const;

 private:
  void Handle(const std::string& target, const std::string& authorization, http::Response& resp);

  std::string token_id_, secret_;
  mutable std::mutex mu_;
  std::string version_ = "3.2.7", release_ = "1";
  std::vector<std::string> nodes_ = {"pbs1"};
  nlohmann::json status_;
  std::vector<FakePBSDatastore> stores_;
  nlohmann::json tasks_ = nlohmann::json::array();
  FakeAPIGate gate_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
