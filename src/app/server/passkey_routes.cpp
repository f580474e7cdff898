/*
 * Connects the passkey service to the HTTP router. Mounting builds a repository, an adapter over
 * the raft replicator and the service in one shared bundle, then turns service methods into
 * handlers that each hold that bundle, so it lives as long as its routes. The container's user
 * service and replicator are only pointed to and have to outlive those routes.
 */
#include "app/server/passkey_routes.h"

#include "auth/passkey/service.h"
#include "auth/users/commands.h"
#include "cluster/raft/replicator.h"

namespace keldra::app::server {

namespace {

// The composition root's replicator, seen through the passkey service's narrow interface.
class PasskeyReplicator final : public auth::passkey::Replicator {
 public:
  explicit PasskeyReplicator(cluster::raft::Replicator& r) : r_(r) {}
  bool Enabled() const override { return r_.Enabled(); }
  // The qualified name picks the free function in auth::users; unqualified, it would name this
  // method itself.
  Status SubmitPasskeyUpsert(const Context& ctx, const auth::users::Passkey& passkey) override {
    return auth::users::SubmitPasskeyUpsert(ctx, r_, passkey);
  }
  Status SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id) override {
    return auth::users::SubmitPasskeyDelete(ctx, r_, credential_id);
  }
  Status RequireRelease(const Context& ctx) const override { return r_.RequireRelease(ctx); }

 private:
  cluster::raft::Replicator& r_;
};

// The service is declared last and so destroyed first, before the repository and the replicator it
// points to.
struct PasskeyParts {
  std::unique_ptr<auth::users::PasskeyRepository> repo;
  PasskeyReplicator repl;
  std::unique_ptr<auth::passkey::Service> service;
};

}  // namespace

void MountPasskeyRoutes(http::RouteGroup& api, di::Container& c,
                        std::shared_ptr<auth::handlers::AuthHandler> auth,
                        const http::Middleware& user_or_node, const http::Middleware& limiter,
                        const log::Logger& logger) {
  // The service starts out null because its dependencies point into this heap object, which must
  // have its final address first.
  auto parts = std::make_shared<PasskeyParts>(
      PasskeyParts{auth::users::NewPasskeyRepository(c.GetDB()),
                   PasskeyReplicator(c.GetRaftReplicator()), nullptr});
  // Repl captures a raw pointer on purpose: a shared_ptr kept by the service would make the bundle
  // own itself, and it would never be freed.
  parts->service = std::make_unique<auth::passkey::Service>(auth::passkey::Deps{
      .Logger = logger,
      .Users = &c.GetUserService(),
      .Repo = parts->repo.get(),
      .Repl = [p = parts.get()]() -> auth::passkey::Replicator* { return &p->repl; },
      .StartSession =
          [auth](const http::Request& req, http::Response& resp, const auth::users::User& user) {
            return auth->StartSession(req, resp, user);
          },
  });
  using Method = void (auth::passkey::Service::*)(http::Request&, http::Response&);
  auto bind = [parts](Method method) -> http::Handler {
    return [parts, method](http::Request& req, http::Response& resp) {
      (parts->service.get()->*method)(req, resp);
    };
  };
  using S = auth::passkey::Service;
  api.GET("/auth/passkey/status", bind(&S::HandleStatus));
  api.POST("/auth/passkey/login/begin", bind(&S::HandleLoginBegin), {limiter});
  api.POST("/auth/passkey/login/finish", bind(&S::HandleLoginFinish), {limiter});
  api.GET("/auth/passkeys", bind(&S::HandleList), {user_or_node});
  api.DELETE("/auth/passkeys/:credential_id", bind(&S::HandleDelete), {user_or_node});
  api.POST("/auth/passkey/register/begin", bind(&S::HandleRegisterBegin), {user_or_node});
  api.POST("/auth/passkey/register/finish", bind(&S::HandleRegisterFinish), {user_or_node});
}

}  // namespace keldra::app::server
