#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/google/endpoints.h"
#include "cluster/raft/command_registry.h"
#include "lib/log/logger.h"
#include "module/module.h"
#include "module/schema.h"
#include "platform/settings/row.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::cluster::raft {
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::auth::users {
class UserRepository;
class RefreshTokenRepository;
class PasskeyRepository;
class TokenService;
class UserService;
class ClusterReplicator;
}  // namespace keldra::auth::users
namespace keldra::auth::invitations {
class Repository;
class Service;
}  // namespace keldra::auth::invitations
namespace keldra::auth::nodetoken {
class Keys;
}  // namespace keldra::auth::nodetoken

// Accounts: users, their sessions and tokens, invitations, passkeys, Google sign-in and the
// node tokens other nodes present for this node's accounts.
namespace keldra::app::accounts {

// How long the tokens live.
struct Settings {
  // AUTH_ACCESS_TTL and AUTH_REFRESH_TTL.
  std::chrono::nanoseconds access_ttl{};
  std::chrono::nanoseconds refresh_ttl{};
};
// Its rows: the token lifetimes, then Google sign-in's endpoints.
std::span<const platform::settings::Setting> SettingRows();

struct Deps {
  log::Logger logger;
  db::Database& db;
  // Account, session and passkey writes go through the cluster when it runs.
  cluster::raft::Replicator& replicator;
  // The start-up token secrets and lifetimes.
  std::string jwt_secret;
  std::string refresh_secret;
  std::chrono::nanoseconds access_ttl;
  std::chrono::nanoseconds refresh_ttl;
  // The signing secret in force and the start-up ones, under which the Google settings are
  // sealed.
  std::function<std::string()> secret;
  std::function<std::vector<std::string>()> boot_secrets;
};

// What the routes need of the server around them.
struct RouteOptions {
  log::Logger logger;
  bool cookie_secure = false;
  // The per-start secret the local password reset must present (empty: refused).
  std::string local_reset_secret;
  // This node's node-token keys; without them the node-token routes are left out.
  auth::nodetoken::Keys* node_keys = nullptr;
  // Run once the first account exists, while the installation is still being set up.
  std::function<void()> on_setup_complete;
  auth::google::Endpoints google;
  std::string build_version;
};

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  auth::users::UserRepository& UserRepo() { return *user_repo_; }
  auth::users::RefreshTokenRepository& RefreshTokens() { return *refresh_repo_; }
  auth::users::TokenService& Tokens() { return *token_service_; }
  auth::users::UserService& Users() { return *user_service_; }
  auth::invitations::Service& Invitations() { return *invitation_service_; }
  // The sign-in, account, invitation, passkey, Google and node-token routes.
  module::Routes Routes(const RouteOptions& options);
  // The same with the options it was listed with and, found when the routes are mounted, the
  // node-token keys and the start-up hooks (auth::nodetoken::Keys, auth::handlers::StartHooks;
  // either may be absent).
  module::Routes Routes() override;
  // The account, refresh-token and passkey commands.
  cluster::raft::CommandSet Commands();

  // What Routes() mounts with when built from the list.
  void ListWith(RouteOptions options, const module::Services& services) {
    listed_options_ = std::move(options);
    services_ = &services;
  }

 private:
  class PasskeyReplicator;
  // The tables as the consensus layer's appliers write them.
  struct ApplierRepos {
    std::unique_ptr<auth::users::UserRepository> users;
    std::unique_ptr<auth::users::RefreshTokenRepository> refresh_tokens;
    std::unique_ptr<auth::users::PasskeyRepository> passkeys;
  };
  module::PerClock<ApplierRepos> applier_repos_;
  std::optional<RouteOptions> listed_options_;
  const module::Services* services_ = nullptr;

  db::Database& db_;
  cluster::raft::Replicator& replicator_;
  std::function<std::string()> secret_;
  std::function<std::vector<std::string>()> boot_secrets_;
  std::unique_ptr<auth::users::UserRepository> user_repo_;
  std::unique_ptr<auth::users::RefreshTokenRepository> refresh_repo_;
  std::unique_ptr<auth::users::TokenService> token_service_;
  // The account service's replicated writes.
  std::unique_ptr<auth::users::ClusterReplicator> user_replicator_;
  std::unique_ptr<auth::invitations::Repository> invitation_repo_;
  std::unique_ptr<auth::invitations::Service> invitation_service_;
  std::unique_ptr<auth::users::UserService> user_service_;
  std::unique_ptr<auth::users::PasskeyRepository> passkey_repo_;
  std::unique_ptr<PasskeyReplicator> passkey_replicator_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list. It provides itself (accounts::Module) and its services
// (auth::users::UserService, auth::users::TokenService, auth::users::RefreshTokenRepository,
// auth::invitations::Service).
module::Entry ModuleEntry();

}  // namespace keldra::app::accounts
