#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "auth/users/entities.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/submitter.h"
#include "cluster/raft/wire.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The replicated commands that write accounts, refresh tokens and passkeys: their payload
// records, their appliers (registered with the state machine where the process is composed) and
// their submits.
namespace keldra::auth::users {

// An account as the cluster knows it. A role change carries no hash; the appliers then leave the
// stored one alone. The id is the submitting cluster's numbering.
struct UserUpsertPayload {
  std::uint64_t ID = 0;
  std::string Email, PasswordHash, Role;
};
struct UserDeletePayload {
  std::uint64_t UserID = 0;
  std::string Email;
};
struct UserPasswordChangePayload {
  std::string Email, PasswordHash;
};
struct RefreshTokenIssuePayload {
  std::uint64_t UserID = 0;
  std::string JTI, TokenHash;
  TimePoint ExpiresAt{}, CreatedAt{};
};
struct RefreshTokenRevokePayload {
  std::string JTI;
  std::uint64_t UserID = 0;
};
// An access token signed out before it expires; every node refuses it until then.
struct AccessTokenRevokePayload {
  std::string JTI;
  TimePoint ExpiresAt{};
};
// A passkey as every node stores it; its row id is each node's own.
struct PasskeyUpsertPayload : Passkey {};
struct PasskeyDeletePayload {
  std::string CredentialID;
};

// ---- the keys of each record, in the order they are written ----------------------------------

constexpr auto Fields(record::Of<UserUpsertPayload>) {
  using P = UserUpsertPayload;
  using cluster::raft::wire::F;
  return std::tuple{
      F("id", &P::ID, record::kOmitEmpty),
      F("email", &P::Email),
      F("password_hash", &P::PasswordHash, record::kOmitEmpty),
      F("role", &P::Role),
  };
}
constexpr auto Fields(record::Of<UserDeletePayload>) {
  using P = UserDeletePayload;
  using cluster::raft::wire::F;
  return std::tuple{F("user_id", &P::UserID, record::kOmitEmpty),
                    F("email", &P::Email, record::kOmitEmpty)};
}
constexpr auto Fields(record::Of<UserPasswordChangePayload>) {
  using P = UserPasswordChangePayload;
  using cluster::raft::wire::F;
  return std::tuple{F("email", &P::Email), F("password_hash", &P::PasswordHash)};
}
constexpr auto Fields(record::Of<RefreshTokenIssuePayload>) {
  using P = RefreshTokenIssuePayload;
  using cluster::raft::wire::F;
  return std::tuple{
      F("user_id", &P::UserID),       F("jti", &P::JTI),
      F("token_hash", &P::TokenHash), F("expires_at", &P::ExpiresAt),
      F("created_at", &P::CreatedAt),
  };
}
constexpr auto Fields(record::Of<RefreshTokenRevokePayload>) {
  using P = RefreshTokenRevokePayload;
  using cluster::raft::wire::F;
  return std::tuple{F("jti", &P::JTI, record::kOmitEmpty),
                    F("user_id", &P::UserID, record::kOmitEmpty)};
}
constexpr auto Fields(record::Of<AccessTokenRevokePayload>) {
  using P = AccessTokenRevokePayload;
  using cluster::raft::wire::F;
  return std::tuple{F("jti", &P::JTI), F("expires_at", &P::ExpiresAt)};
}
constexpr auto Fields(record::Of<PasskeyUpsertPayload>) {
  using P = Passkey;
  using cluster::raft::wire::F;
  return std::tuple{
      F("credential_id", &P::CredentialID),    F("user_email", &P::UserEmail),
      F("user_handle", &P::UserHandle),        F("credential", &P::Credential),
      F("name", &P::Name, record::kOmitEmpty), F("rp_id", &P::RPID, record::kOmitEmpty),
      F("created_at", &P::CreatedAt),          F("last_used_at", &P::LastUsedAt),
  };
}
constexpr auto Fields(record::Of<PasskeyDeletePayload>) {
  return std::tuple{cluster::raft::wire::F("credential_id", &PasskeyDeletePayload::CredentialID)};
}

// What an applier requires of a record before it changes anything.
Status Check(const RefreshTokenRevokePayload& p);

struct CommandsDeps {
  cluster::raft::ApplierEnv Env;
  // Built over the appliers' clock (Env.Clock), so every node stores the same times.
  UserRepository* Users = nullptr;
  RefreshTokenRepository* RefreshTokens = nullptr;
  PasskeyRepository* Passkeys = nullptr;  // optional: passkey commands then write nothing
  // This node's refusal of signed-out access tokens; optional: revocations then change nothing.
  std::function<void(std::string_view jti, TimePoint expires_at)> DenyAccessToken;
};

// Declares that accounts and passkeys are shared by every cluster of a federation.
Status DeclareFederation(cluster::raft::CommandRegistry& registry);
// Registers the account, refresh-token and passkey commands; without the account and token
// repositories only the declarations are made.
Status RegisterCommands(cluster::raft::CommandRegistry& registry, const CommandsDeps& deps);

Status SubmitUserUpsert(const Context& ctx, cluster::raft::Submitter& to, std::string_view email,
                        std::string_view password_hash, std::string_view role);
Status SubmitUserDelete(const Context& ctx, cluster::raft::Submitter& to, std::string_view email);
Status SubmitUserPasswordChange(const Context& ctx, cluster::raft::Submitter& to,
                                std::string_view email, std::string_view password_hash);
Status SubmitAccessTokenRevoke(const Context& ctx, cluster::raft::Submitter& to,
                               std::string_view jti, TimePoint expires_at);
Status SubmitPasskeyUpsert(const Context& ctx, cluster::raft::Submitter& to,
                           const Passkey& passkey);
Status SubmitPasskeyDelete(const Context& ctx, cluster::raft::Submitter& to,
                           std::string_view credential_id);

// Republishes every local account into the log, one submit per row, stopping at the first
// failure; answers how many rows went through (0 with the layer off).
Result<int> BackfillLocalUsers(const Context& ctx, cluster::raft::Submitter& to,
                               UserRepository& users);

// The user service's submits over the replicator of the process.
class ClusterReplicator final : public RaftReplicator {
 public:
  explicit ClusterReplicator(cluster::raft::Submitter& to) : to_(to) {}

  bool Enabled() const override { return to_.Enabled(); }
  Status SubmitUserDelete(const Context& ctx, std::string_view email) override;
  Status SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                  std::string_view password_hash) override;
  Status SubmitUserUpsert(const Context& ctx, std::string_view email,
                          std::string_view password_hash, std::string_view role) override;
  Status RequireRelease(const Context& ctx) const override { return to_.RequireRelease(ctx); }

 private:
  cluster::raft::Submitter& to_;
};

}  // namespace keldra::auth::users

// The codes of the account commands.
namespace keldra::auth::users::command {

using cluster::raft::CommandCode;
inline constexpr CommandCode kUserUpsert{40, "UserUpsert"};
inline constexpr CommandCode kUserDelete{41, "UserDelete"};
inline constexpr CommandCode kRefreshTokenIssue{42, "RefreshTokenIssue"};
inline constexpr CommandCode kRefreshTokenRevoke{43, "RefreshTokenRevoke"};
inline constexpr CommandCode kUserPasswordChange{45, "UserPasswordChange"};
inline constexpr CommandCode kPasskeyUpsert{46, "PasskeyUpsert"};
inline constexpr CommandCode kPasskeyDelete{47, "PasskeyDelete"};
inline constexpr CommandCode kAccessTokenRevoke{48, "AccessTokenRevoke"};

}  // namespace keldra::auth::users::command
