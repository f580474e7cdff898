/*
 * Binds the HTTP paths under /app-backup to Handler methods, with the same guard list on each
 * route. Register fills the group once, and the one Handler, passed as a shared pointer, answers
 * for all the routes.
 */
#include "appbackup/server/handler.h"

namespace keldra::appbackup::server {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& g) {
  // Every route below has to be given this list; one registered without it would carry neither
  // guard here.
  const std::vector<http::Middleware> admin = {g.user_or_node, g.admin};
  api.GET("/app-backup/status", http::Bind(h, &Handler::HandleStatus), admin);
  api.PUT("/app-backup/repo", http::Bind(h, &Handler::HandleSaveRepo), admin);
  api.POST("/app-backup/repo/test", http::Bind(h, &Handler::HandleTestRepo), admin);
  api.GET("/app-backup/repo/stats", http::Bind(h, &Handler::HandleRepoStats), admin);
  api.DELETE("/app-backup/repo", http::Bind(h, &Handler::HandleDeleteRepo), admin);
  api.GET("/app-backup/versions", http::Bind(h, &Handler::HandleVersions), admin);
  api.DELETE("/app-backup/snapshots/:snapshot_id", http::Bind(h, &Handler::HandleDeleteSnapshot),
             admin);
  api.GET("/app-backup/catalog", http::Bind(h, &Handler::HandleCatalog), admin);
  api.GET("/app-backup/moves", http::Bind(h, &Handler::HandleMoves), admin);
  api.GET("/app-backup/restore-to/check", http::Bind(h, &Handler::HandleCheckRestoreTo), admin);
  api.POST("/app-backup/restore-to", http::Bind(h, &Handler::HandleRestoreTo), admin);
  // The paths from here on take the project as a segment. They stay distinct from the fixed ones
  // by their last segment: a new GET /app-backup/repo/plan, for example, would also match
  // :project/plan with the project "repo".
  api.POST("/app-backup/:project/stop", http::Bind(h, &Handler::HandleStop), admin);
  api.GET("/app-backup/:project/plan", http::Bind(h, &Handler::HandlePlan), admin);
  api.GET("/app-backup/:project/snapshots", http::Bind(h, &Handler::HandleSnapshots), admin);
  api.GET("/app-backup/:project/runs", http::Bind(h, &Handler::HandleRuns), admin);
  api.POST("/app-backup/:project/backup", http::Bind(h, &Handler::HandleBackup), admin);
  api.POST("/app-backup/:project/update", http::Bind(h, &Handler::HandleUpdate), admin);
  api.POST("/app-backup/:project/restore", http::Bind(h, &Handler::HandleRestore), admin);
}

}  // namespace keldra::appbackup::server
