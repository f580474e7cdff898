#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/middleware/guards.h"
#include "appbackup/server/service.h"
#include "appbackup/server/store.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"

// The backup endpoints below /app-backup: each turns a request into one call of the backup
// service or the repository store. Failures answer a lone "error"; the conflicts that the
// administrator can resolve (no repository, no controller, another node, the own stack, a job
// already running, an unwritable repository) answer 409.
namespace keldra::appbackup::server {

// The longest project name or snapshot id a request may carry.
inline constexpr std::size_t kMaxNameLength = 255;

class Handler {
 public:
  Handler(log::Logger logger, Service& service, RepoStore& repos)
      : logger_(std::move(logger)), service_(service), repos_(repos) {}

  void HandleStatus(http::Request& req, http::Response& resp);
  void HandleSaveRepo(http::Request& req, http::Response& resp);
  void HandleTestRepo(http::Request& req, http::Response& resp);
  void HandleRepoStats(http::Request& req, http::Response& resp);
  void HandleDeleteRepo(http::Request& req, http::Response& resp);
  void HandleVersions(http::Request& req, http::Response& resp);
  void HandleDeleteSnapshot(http::Request& req, http::Response& resp);
  void HandleCatalog(http::Request& req, http::Response& resp);
  void HandleMoves(http::Request& req, http::Response& resp);
  void HandleCheckRestoreTo(http::Request& req, http::Response& resp);
  void HandleRestoreTo(http::Request& req, http::Response& resp);
  void HandleStop(http::Request& req, http::Response& resp);
  void HandlePlan(http::Request& req, http::Response& resp);
  void HandleSnapshots(http::Request& req, http::Response& resp);
  void HandleRuns(http::Request& req, http::Response& resp);
  void HandleBackup(http::Request& req, http::Response& resp);
  void HandleUpdate(http::Request& req, http::Response& resp);
  void HandleRestore(http::Request& req, http::Response& resp);

 private:
  log::Logger logger_;
  Service& service_;
  RepoStore& repos_;
};

// 409 for the conflicts, 404 for what is not there, 400 for a request that cannot be acted
// on, else 500.
int ErrorStatus(const Error& err);

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> handler,
              const api::middleware::Guards& g);

}  // namespace keldra::appbackup::server
