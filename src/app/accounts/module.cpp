/*
 * Builds the account services over one database and the cluster replicator, and hands them out as
 * services other modules can find, as HTTP routes and as appliers for replicated commands.
 * BuildListed gathers settings and server values into Deps and RouteOptions, constructs the
 * Module, provides its services and contributes its command set. The Module owns its repositories
 * and services, which refer to one another, so they are built bottom up. Routes are put together
 * later, when Routes() looks up the node-token keys and start-up hooks. Replicated commands write
 * through repositories of their own, one set per clock, not through those of the services.
 */
#include "app/accounts/module.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts/internal.h"
#include "app/accounts/settings.h"

#include "auth/google/endpoints.h"
#include "auth/google/routes.h"
#include "auth/google/service.h"
#include "auth/handlers/routes.h"
#include "auth/invitations/routes.h"
#include "auth/invitations/service.h"
#include "auth/nodetoken/routes.h"
#include "auth/passkey/routes.h"
#include "auth/passkey/service.h"
#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/config_cell.h"
#include "cluster/raft/replicator.h"
#include "lib/log/logger.h"

namespace keldra::app::accounts {

namespace users = auth::users;

namespace {

// The database and the replicator are references and must outlive the module; the constructor
// copies the secrets, lifetimes and functions it keeps, so the struct itself may be a temporary.
struct Deps {
  log::Logger logger;
  db::Database& db;
  // Account, session and passkey writes go through the cluster when it runs.
  cluster::raft::Replicator& replicator;
  // The start-up token secrets and lifetimes.
  std::string jwt_secret;
  std::string refresh_secret;
  // Filled from AUTH_ACCESS_TTL, 1h by default; the refresh lifetime below defaults to 2160h,
  // which is 90 days.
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
  // What this node advertises, which its node tokens' answer names.
  cluster::raft::CapabilityList capabilities;
};

class Module final : public module::Module {
 public:
  // `options` is what Routes() mounts with; found when the routes are mounted, the node-token
  // keys and the start-up hooks (auth::nodetoken::Keys, auth::handlers::StartHooks; either may be
  // absent) complete them.
  Module(const Deps& deps, RouteOptions options, const module::Services& services);
  // Commands() captures this, and the services refer to sibling members, so the object has to stay
  // where it was built.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // These accessors lend objects the module owns: a reference is good for as long as the module
  // lives.
  users::UserRepository& UserRepo() { return *user_repo_; }
  users::RefreshTokenRepository& RefreshTokens() { return *refresh_repo_; }
  users::TokenService& Tokens() { return *token_service_; }
  users::UserService& Users() { return *user_service_; }
  auth::invitations::Service& Invitations() { return *invitation_service_; }
  // The sign-in, account, invitation, passkey, Google and node-token routes.
  module::Routes Routes() override;
  // The account, refresh-token and passkey commands.
  cluster::raft::CommandSet Commands();

 private:
  // Only declared here; the definition has to come before the constructor, which makes one and so
  // needs the complete type.
  class PasskeyReplicator;
  // Does the mounting with options that are already complete; the public overload fills them in
  // and calls this one.
  module::Routes Routes(const RouteOptions& options);
  // The tables as the consensus layer's appliers write them.
  struct ApplierRepos {
    std::unique_ptr<users::UserRepository> users;
    std::unique_ptr<users::RefreshTokenRepository> refresh_tokens;
    std::unique_ptr<users::PasskeyRepository> passkeys;
  };
  // Commands() passes Get the factory for a set. The sets are kept in the module because the
  // registered commands are given raw pointers to the repositories inside.
  module::PerClock<ApplierRepos> applier_repos_;
  // Stays as built: Routes() completes a copy.
  const RouteOptions listed_options_;
  // Kept for the lookups in Routes(), which happen after construction, so the service registry
  // must still be there then.
  const module::Services& services_;

  db::Database& db_;
  cluster::raft::Replicator& replicator_;
  std::function<std::string()> secret_;
  std::function<std::vector<std::string>()> boot_secrets_;
  // From here on the order is a rule. Members are built in the order declared, whatever the
  // initialiser list says: token_service_ needs refresh_repo_, and user_service_ needs user_repo_,
  // token_service_, invitation_service_ and user_replicator_. They are destroyed in reverse, so a
  // service goes before what it refers to.
  std::unique_ptr<users::UserRepository> user_repo_;
  std::unique_ptr<users::RefreshTokenRepository> refresh_repo_;
  std::unique_ptr<users::TokenService> token_service_;
  // The account service's replicated writes.
  std::unique_ptr<users::ClusterReplicator> user_replicator_;
  std::unique_ptr<auth::invitations::Repository> invitation_repo_;
  std::unique_ptr<auth::invitations::Service> invitation_service_;
  std::unique_ptr<users::UserService> user_service_;
  std::unique_ptr<users::PasskeyRepository> passkey_repo_;
  std::unique_ptr<PasskeyReplicator> passkey_replicator_;
};

// The cluster's replicator, seen through the passkey service's narrow interface.
class Module::PasskeyReplicator final : public auth::passkey::Replicator {
 public:
  explicit PasskeyReplicator(cluster::raft::Replicator& r) : r_(r) {}
  bool Enabled() const override { return r_.Enabled(); }
  Status SubmitPasskeyUpsert(const Context& ctx, const users::Passkey& passkey) override {
    // The users:: prefix picks the free function; unqualified, the name would find this method
    // itself.
    return users::SubmitPasskeyUpsert(ctx, r_, passkey);
  }
  Status SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id) override {
    return users::SubmitPasskeyDelete(ctx, r_, credential_id);
  }
  Status RequireRelease(const Context& ctx) const override { return r_.RequireRelease(ctx); }

 private:
  cluster::raft::Replicator& r_;
};

// Passes each service the repositories and services made before it. The address taken of
// deps.replicator is that of the replicator itself, since the field is a reference, so nothing
// here points into deps once the constructor returns.
Module::Module(const Deps& deps, RouteOptions options, const module::Services& services)
    : listed_options_(std::move(options)),
      services_(services),
      db_(deps.db),
      replicator_(deps.replicator),
      secret_(deps.secret),
      boot_secrets_(deps.boot_secrets),
      user_repo_(users::NewUserRepository(deps.db)),
      refresh_repo_(users::NewRefreshTokenRepository(deps.db)),
      token_service_(users::NewTokenService(*refresh_repo_, deps.jwt_secret, deps.refresh_secret,
                                            deps.access_ttl, deps.refresh_ttl, SystemClock(),
                                            &deps.replicator)),
      user_replicator_(std::make_unique<users::ClusterReplicator>(deps.replicator)),
      invitation_repo_(auth::invitations::NewRepository(deps.db)),
      invitation_service_(auth::invitations::NewService(*invitation_repo_, deps.logger)),
      user_service_(users::NewUserService(*user_repo_, token_service_.get(), *invitation_service_,
                                          user_replicator_.get())),
      passkey_repo_(users::NewPasskeyRepository(deps.db)),
      passkey_replicator_(std::make_unique<PasskeyReplicator>(deps.replicator)) {}

// Makes the handlers as shared pointers and returns a function that registers them, which keeps
// them alive by its captures. The handlers refer to services the module owns, so the module must
// outlive the mounted routes.
module::Routes Module::Routes(const RouteOptions& o) {
  auto auth = std::make_shared<auth::handlers::AuthHandler>(
      *user_service_, *token_service_, o.cookie_secure, o.logger, o.local_reset_secret);
  auto accounts = std::make_shared<auth::handlers::UsersHandler>(*user_service_);
  auto invitations = std::make_shared<auth::invitations::Handler>(*invitation_service_, o.logger);
  // Passkey and Google sign-in both open their sessions through this one AuthHandler, so they
  // share its token service and cookie setting.
  auto start_session = [auth](const http::Request& req, http::Response& resp,
                              const users::User& user) {
    return auth->StartSession(req, resp, user);
  };
  auto passkeys = std::make_shared<auth::passkey::Service>(auth::passkey::Deps{
      .Logger = o.logger,
      .Users = user_service_.get(),
      .Repo = passkey_repo_.get(),
      .Repl = [r = passkey_replicator_.get()]() -> auth::passkey::Replicator* { return r; },
      .StartSession = start_session});

  // Google sign-in: the settings are one replicated cell, so every node offers the same.
  auth::google::Deps g;
  g.Logger = o.logger;
  g.Store = std::make_unique<cluster::raft::ClusterConfigCell<auth::google::Store>>(
      cluster::raft::NewClusterConfigStore(&db_, &replicator_, "auth_google"));
  // A Google sign-in finds its account by email address, through the same user service as the
  // other routes.
  g.Users = [svc = user_service_.get()](const Context& ctx, std::string_view email) {
    return svc->GetByEmail(ctx, email);
  };
  g.Auth = [auth](const http::Request& req, http::Response& resp,
                  const users::User& account) -> keldra::Status {
    // The Google service takes just a status, so the token pair is dropped here and an error is
    // passed on.
    auto pair = auth->StartSession(req, resp, account);
    if (!pair) return Fail(pair.error());
    return Ok();
  };
  // Passed as functions, not values, so the service can ask for the secret at the time it needs
  // one.
  g.Secret = secret_;
  g.OpenSecrets = boot_secrets_;
  g.Endpoints = o.google;
  // Moves g away, so each field has to be set above this line.
  auto google = std::make_shared<auth::google::Service>(std::move(g));

  // Stays null when the node has no keys, and the registration below then skips the node-token
  // routes.
  std::shared_ptr<auth::nodetoken::Handler> node_tokens;
  if (o.node_keys) {
    node_tokens = std::make_shared<auth::nodetoken::Handler>(
        *o.node_keys,
        [svc = user_service_.get()](const Context& ctx, std::uint32_t id)
            -> Result<std::optional<auth::nodetoken::UserInfo>> {
          // Three outcomes are kept apart: a failed lookup is an error, an id without an account
          // is a success holding an empty optional, and a found account yields its email, role and
          // credential version.
          auto user = svc->GetByID(ctx, id);
          if (!user) return Fail(user.error());
          if (!*user) return std::optional<auth::nodetoken::UserInfo>{};
          return auth::nodetoken::UserInfo{(*user)->Email, (*user)->Role,
                                           (*user)->CredentialVersion()};
        },
        [list = o.capabilities] { return cluster::raft::CapabilitiesOf(list); }, o.build_version);
  }
  // Copies the shared pointers and the hook. The options are a local of the calling Routes() and
  // are gone when this function runs, so nothing may refer to them.
  return [=, hook = o.on_setup_complete](const module::Web& web) {
    auth::handlers::Register(web.api, auth, accounts, web.guards, hook);
    auth::invitations::Register(web.api, invitations, web.guards);
    auth::passkey::Register(web.api, passkeys, web.guards);
    if (node_tokens) auth::nodetoken::Register(web.api, node_tokens, web.guards);
    auth::google::Register(web.api, google, web.guards);
  };
}

// Completes a copy of the listed options with what the service registry holds by now. Without
// StartHooks the reset secret stays empty, which refuses the local password reset, and the set-up
// hook stays unset.
module::Routes Module::Routes() {
  RouteOptions o = listed_options_;
  o.node_keys = services_.Find<auth::nodetoken::Keys>();
  if (const auto* hooks = services_.Find<const auth::handlers::StartHooks>()) {
    o.local_reset_secret = hooks->local_reset_secret;
    o.on_setup_complete = hooks->on_setup_complete;
  }
  return Routes(o);
}

// Returns a function that is run later with a registry and the applier's environment; it captures
// this, so the module must still exist then.
cluster::raft::CommandSet Module::Commands() {
  return {[this](cluster::raft::CommandRegistry& registry, const cluster::raft::ApplierEnv& env) {
    // These repositories get the applier's clock, where the constructor's get none, so the two
    // kinds are not interchangeable.
    ApplierRepos& repos = applier_repos_.Get(*env.Clock, [this](const Clock& clock) {
      return std::make_unique<ApplierRepos>(
          ApplierRepos{.users = users::NewUserRepository(db_, clock),
                       .refresh_tokens = users::NewRefreshTokenRepository(db_, clock),
                       .passkeys = users::NewPasskeyRepository(db_, clock)});
    });
    return users::RegisterCommands(
        registry, {.Env = env,
                   .Users = repos.users.get(),
                   .RefreshTokens = repos.refresh_tokens.get(),
                   .Passkeys = repos.passkeys.get(),
                   .DenyAccessToken = [tokens = token_service_.get()](std::string_view jti,
                                                                      users::TimePoint expires_at) {
                     // Reaches the same token service the routes use, so a denial that arrives as
                     // a replicated command counts for this node's sign-ins too.
                     tokens->DenyAccessToken(jti, expires_at);
                   }});
  }};
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  // The joined rows serve two types: this call fills the token lifetimes, and another below fills
  // the Google endpoints from the same list.
  const Settings settings = b.Settings<Settings>(SettingRows());
  auto m = std::make_unique<Module>(
      Deps{.logger = b.logger,
           .db = b.db,
           .replicator = b.Find<cluster::raft::Replicator>(),
           .jwt_secret = b.server.jwt_secret,
           .refresh_secret = b.server.refresh_secret,
           .access_ttl = settings.access_ttl,
           .refresh_ttl = settings.refresh_ttl,
           .secret = b.server.signing_secret,
           .boot_secrets = b.server.boot_secrets},
      RouteOptions{.logger = b.logger,
                   .cookie_secure = b.server.cookie_secure,
                   .google = b.Settings<auth::google::Endpoints>(SettingRows()),
                   .build_version = b.server.build_version,
                   .capabilities = cluster::raft::ContributedCapabilities(b.services)},
      b.services);
  // Other modules get references to objects inside the module. Returning m hands over the pointer
  // and does not move the object, so these references and the command set's captured this stay
  // valid.
  b.Provide<auth::users::UserRepository>(m->UserRepo());
  b.Provide<auth::users::UserService>(m->Users());
  b.Provide<auth::users::TokenService>(m->Tokens());
  b.Provide<auth::users::RefreshTokenRepository>(m->RefreshTokens());
  b.Provide<auth::invitations::Service>(m->Invitations());
  b.Contribute(m->Commands());
  return m;
}

}  // namespace

// The schema, rows, carried tables and builder are passed as functions, so none of them runs when
// the entry is made.
module::Entry ModuleEntry() {
  return {.migrate_failure = "failed to migrate users",
          .schema = Schema,
          .settings = SettingRows,
          .carried = CarriedTables,
          .build = BuildListed};
}

}  // namespace keldra::app::accounts
