/*
 * Declares the class that stands between the HTTP server and the gateway's Service. The endpoints
 * share one signature, so a single pointer-to-member type can name any of them, as the tests do.
 * Fail is private and shared by the endpoints, so that an error kind gets the same status wherever
 * it arises.
 */
#pragma once

#include "gateway/engine/service.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

// The gateway's administrator API under /api/v1/gateway: the overview, the configuration, the
// rendered files, the routes and the block list.
namespace keldra::gateway::engine {

// Keeps nothing of a request between calls: its only members are the logger and the reference to
// the service.
class Handler {
 public:
  Handler(log::Logger logger, Service& service) : logger_(std::move(logger)), service_(service) {}

  void GetState(http::Request& req, http::Response& resp);
  void SetConfig(http::Request& req, http::Response& resp);
  void Files(http::Request& req, http::Response& resp);
  void CreateRoute(http::Request& req, http::Response& resp);
  void UpdateRoute(http::Request& req, http::Response& resp);
  void DeleteRoute(http::Request& req, http::Response& resp);
  void ListBlocks(http::Request& req, http::Response& resp);
  void CreateBlock(http::Request& req, http::Response& resp);
  void DeleteBlock(http::Request& req, http::Response& resp);
  void GetAutoBlock(http::Request& req, http::Response& resp);
  void SetAutoBlock(http::Request& req, http::Response& resp);
  void Connections(http::Request& req, http::Response& resp);
  void Import(http::Request& req, http::Response& resp);
  void Preflight(http::Request& req, http::Response& resp);
  void DockerNetworks(http::Request& req, http::Response& resp);
  void Targets(http::Request& req, http::Response& resp);
  void CheckTarget(http::Request& req, http::Response& resp);
  void CheckPublic(http::Request& req, http::Response& resp);
  void Logs(http::Request& req, http::Response& resp);

 private:
  // The one mapping of the service's errors to answers.
  void Fail(http::Response& resp, const Error& err) const;

  log::Logger logger_;
  // Not owned: the service must outlive the handler.
  Service& service_;
};

}  // namespace keldra::gateway::engine
