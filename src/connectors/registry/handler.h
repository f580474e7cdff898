#pragma once

#include "connectors/registry/service.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::connectors::registry {

// What a probe of a link-local or metadata address is answered with.
inline constexpr std::string_view kAddressNotAllowed =
    "link-local and cloud metadata addresses cannot be connector endpoints";

// The administrators' connector endpoints under /api/v1/connectors. The router puts them behind
// sign-in and the ADMIN role.
class Handler {
 public:
  Handler(Service& service, log::Logger logger) : service_(service), logger_(std::move(logger)) {}

  // GET /connectors: {"discovered": [...], "configured": [...]}.
  void List(http::Request& req, http::Response& resp) const;
  // POST /connectors: {"connector": row}.
  void CreateProxmox(http::Request& req, http::Response& resp) const;
  // POST /connectors/proxmox/test: {"preview": ...}.
  void TestProxmox(http::Request& req, http::Response& resp) const;
  // POST /connectors/netbird: 201 (200 when the account was connected already)
  // {"connector": row, "preview": ...}.
  void CreateNetBird(http::Request& req, http::Response& resp) const;
  // POST /connectors/netbird/test: {"preview": ...}.
  void TestNetBird(http::Request& req, http::Response& resp) const;
  // POST /connectors/pbs: {"connector": row}.
  void CreatePBS(http::Request& req, http::Response& resp) const;
  // POST /connectors/pbs/test: {"preview": ...}.
  void TestPBS(http::Request& req, http::Response& resp) const;
  // POST /connectors/pexels with "api_key" and "query": {"connector": row}.
  void SavePexels(http::Request& req, http::Response& resp) const;
  // PATCH /connectors/:id with "enabled" and/or "poller_node": {"connector": row}.
  void Update(http::Request& req, http::Response& resp) const;
  // DELETE /connectors/:id[?remove_hosts=true]: {"removed": id}.
  void Delete(http::Request& req, http::Response& resp) const;
  // POST /connectors/:id/sync: 202 {"status": "sync_requested"}; the id is not read.
  void Sync(http::Request& req, http::Response& resp) const;

 private:
  template <typename Op>
  void WithConnectRequest(http::Request& req, http::Response& resp, const char* key, Op op) const;
  void ProbeError(http::Response& resp, const Error& err) const;
  void RepositoryError(http::Response& resp, const Error& err) const;
  void NetBirdError(http::Response& resp, const Error& err) const;

  Service& service_;
  log::Logger logger_;
};

}  // namespace keldra::connectors::registry
