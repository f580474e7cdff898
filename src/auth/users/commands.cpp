/*
 * Turns replicated log commands into writes on the account, refresh-token and passkey
 * repositories, and builds the payloads that put such commands into the log. A Submit function
 * only packs its arguments and hands them to raft::Submit; the repository changes when the
 * matching applier, bound to the command's code by RegisterCommands, runs. Accounts are found by
 * email, because ids are numbered separately in each cluster. Appliers tolerate repeats: a row
 * that already exists, is already gone or already holds the value gives Ok. They keep raw
 * repository pointers, so the repositories must outlive the registered appliers.
 */
#include "auth/users/commands.h"

#include "cluster/raft/payloads.h"

namespace keldra::auth::users {

namespace raft = cluster::raft;
using raft::Typed;

// An id of 0 counts as absent, so a record with an empty jti and UserID 0 fails, while an empty
// jti with UserID 7 passes. ApplyRefreshTokenRevoke relies on this: it does not test the id again
// before revoking by user.
Status Check(const RefreshTokenRevokePayload& p) {
  if (!p.JTI.empty() || p.UserID != 0) return Ok();
  return Fail(Error("raft: RefreshTokenRevoke needs jti or user_id"));
}

Status DeclareFederation(raft::CommandRegistry& registry) {
  // One set of accounts serves every cluster of a federation. Refresh tokens and sign-outs are
  // signed with each cluster's own secrets and stay with it.
  for (auto code : {command::kUserUpsert, command::kUserDelete, command::kUserPasswordChange,
                    command::kPasskeyUpsert, command::kPasskeyDelete}) {
    // Classify ignores the command's bytes, so the class depends on the code alone and is the same
    // for every payload. The first failed declaration ends the loop and is returned.
    if (auto st = registry.Declare(
            code, {.Classify = [](std::string_view) { return raft::FederationClass::kShared; }});
        !st) {
      return st;
    }
  }
  return Ok();
}

namespace {

// Access tokens are signed with this cluster's own secrets: a sign-out concerns it alone, and no
// other cluster's batch may apply one here.
Status RegisterSignOuts(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  return registry.Register(
      command::kAccessTokenRevoke,
      Typed<AccessTokenRevokePayload>(
          deps.Env,
          [deny = deps.DenyAccessToken](const Context&, const raft::Command&,
                                        const AccessTokenRevokePayload& p) -> Status {
            // An empty std::function tests false, so a node without a deny hook still answers Ok
            // and the command counts as applied. The hook is copied into the lambda; whatever it
            // captures must live as long as the registration.
            if (deny && !p.JTI.empty()) deny(p.JTI, p.ExpiresAt);
            return Ok();
          }),
      raft::kPlain);
}

// An upsert either creates an account or changes the role of an existing one, never both. Applying
// the same record twice is harmless: the second run finds the email with an equal role and writes
// nothing.
raft::CommandApplier ApplyUserUpsert(UserRepository* users, const raft::ApplierEnv& env) {
  return Typed<UserUpsertPayload>(env,
                                  [users, env](const Context& ctx, const raft::Command& cmd,
                                               const UserUpsertPayload& p) -> Status {
                                    auto found = users->FindByEmail(ctx, p.Email);
                                    // The lookup has two levels: the outer result fails when the
                                    // query itself failed, the inner one is empty when no account
                                    // has this email. Only the first is an error.
                                    if (!found) return Fail(found.error());
                                    if (*found) {
                                      // The password and id of an existing account change only
                                      // through their own commands.
                                      if (p.Role.empty() || p.Role == (*found)->Role) return Ok();
                                      // The row is addressed by the id found here, not by p.ID,
                                      // which may be 0 or another cluster's number.
                                      return users->UpdateRole(ctx, (*found)->ID, p.Role);
                                    }
                                    // No hash means a role change. For an email unknown here there
                                    // is nothing to change, and creating the account would leave
                                    // it without a password hash.
                                    if (p.PasswordHash.empty()) return Ok();
                                    User u;
                                    // Another cluster's account ids are its own numbering: here the
                                    // id may belong to someone else.
                                    if (raft::RemoteOrigin(env, cmd).empty())
                                      u.ID = static_cast<AccountID>(p.ID);
                                    u.Email = p.Email;
                                    u.PasswordHash = p.PasswordHash;
                                    u.Role = p.Role;
                                    // The time comes from the command, not from a local clock, so
                                    // nodes that apply the same entry pass the same value.
                                    u.CreatedAt = cmd.Timestamp;
                                    u.UpdatedAt = cmd.Timestamp;
                                    return users->Create(ctx, u);
                                  });
}

raft::CommandApplier ApplyUserPasswordChange(UserRepository* users, const raft::ApplierEnv& env) {
  return Typed<UserPasswordChangePayload>(env,
                                          [users](const Context& ctx, const raft::Command&,
                                                  const UserPasswordChangePayload& p) -> Status {
                                            auto found = users->FindByEmail(ctx, p.Email);
                                            if (!found) return Fail(found.error());
                                            // Hashes are compared as plain strings to skip a
                                            // needless write, which also makes a repeated command
                                            // a no-op. An unknown email is ignored, not reported.
                                            if (!*found || (*found)->PasswordHash == p.PasswordHash)
                                              return Ok();
                                            return users->UpdatePassword(ctx, (*found)->ID,
                                                                         p.PasswordHash);
                                          });
}

raft::CommandApplier ApplyUserDelete(UserRepository* users, const raft::ApplierEnv& env) {
  return Typed<UserDeletePayload>(env,
                                  [users, env](const Context& ctx, const raft::Command& cmd,
                                               const UserDeletePayload& p) -> Status {
                                    // The email takes precedence: when it is set, UserID is not
                                    // looked at, even if the email matches no account.
                                    if (!p.Email.empty()) {
                                      auto found = users->FindByEmail(ctx, p.Email);
                                      if (!found) return Fail(found.error());
                                      if (!*found) return Ok();
                                      return users->Delete(ctx, (*found)->ID);
                                    }
                                    // An id alone names an account only in the cluster that
                                    // numbered it.
                                    if (p.UserID != 0 && raft::RemoteOrigin(env, cmd).empty()) {
                                      // With UserID 7 and no email, a command from this cluster
                                      // deletes account 7; the same record from another cluster
                                      // falls through to Ok, since 7 may be someone else here.
                                      return users->Delete(ctx, static_cast<AccountID>(p.UserID));
                                    }
                                    return Ok();
                                  });
}

// The lookup must include revoked tokens. One that skipped them would miss a token issued and
// later revoked, and a repeated issue would then try to create it again.
raft::CommandApplier ApplyRefreshTokenIssue(RefreshTokenRepository* tokens,
                                            const raft::ApplierEnv& env) {
  return Typed<RefreshTokenIssuePayload>(env,
                                         [tokens](const Context& ctx, const raft::Command& cmd,
                                                  const RefreshTokenIssuePayload& p) -> Status {
                                           // Applied again after a restart: the row is there.
                                           auto had = tokens->FindByJTIIncludingRevoked(ctx, p.JTI);
                                           if (!had) return Fail(had.error());
                                           if (*had) return Ok();
                                           RefreshToken t;
                                           t.UserID = static_cast<AccountID>(p.UserID);
                                           t.JTI = p.JTI;
                                           t.TokenHash = p.TokenHash;
                                           t.ExpiresAt = p.ExpiresAt;
                                           // A default CreatedAt means the submitter gave none;
                                           // the command's timestamp stands in, so nodes still
                                           // agree on the value.
                                           t.CreatedAt = p.CreatedAt == TimePoint{} ? cmd.Timestamp
                                                                                    : p.CreatedAt;
                                           return tokens->Create(ctx, t);
                                         });
}

raft::CommandApplier ApplyRefreshTokenRevoke(RefreshTokenRepository* tokens,
                                             const raft::ApplierEnv& env) {
  return Typed<RefreshTokenRevokePayload>(env,
                                          [tokens](const Context& ctx, const raft::Command&,
                                                   const RefreshTokenRevokePayload& p) -> Status {
                                            // A jti narrows the command to one token: if both
                                            // fields are set, the user's other tokens stay as they
                                            // are.
                                            if (!p.JTI.empty())
                                              return tokens->RevokeByJTI(ctx, p.JTI);
                                            // Reached only with an empty jti, so by Check the
                                            // UserID is not 0.
                                            return tokens->RevokeAllByUserID(
                                                ctx, static_cast<AccountID>(p.UserID));
                                          });
}

// Without a passkey store the passkey commands write nothing.
raft::CommandApplier ApplyPasskeyUpsert(PasskeyRepository* passkeys, const raft::ApplierEnv& env) {
  return Typed<PasskeyUpsertPayload>(env,
                                     [passkeys](const Context& ctx, const raft::Command&,
                                                const PasskeyUpsertPayload& p) -> Status {
                                       // A record without a credential id has no key to store
                                       // under, so it is skipped with Ok instead of failing the
                                       // command.
                                       if (passkeys == nullptr || p.CredentialID.empty())
                                         return Ok();
                                       return passkeys->Upsert(ctx, p);
                                     });
}

raft::CommandApplier ApplyPasskeyDelete(PasskeyRepository* passkeys, const raft::ApplierEnv& env) {
  return Typed<PasskeyDeletePayload>(env,
                                     [passkeys](const Context& ctx, const raft::Command&,
                                                const PasskeyDeletePayload& p) -> Status {
                                       if (passkeys == nullptr || p.CredentialID.empty())
                                         return Ok();
                                       return passkeys->Delete(ctx, p.CredentialID);
                                     });
}

}  // namespace

// Declarations and tables come before the repository test, so a process without repositories still
// makes them. Each step returns its first error and the later steps do not run.
Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  if (auto st = DeclareFederation(registry); !st) return st;
  for (std::string_view table : {kUsersTable, kRefreshTokensTable, kPasskeysTable}) {
    if (auto st = registry.ReplicateTable({.Name = std::string(table)}); !st) return st;
  }
  // Both repositories are needed for any applier: if either is null, the sign-out and passkey
  // commands are left unregistered too, even when Passkeys is set.
  if (deps.Users == nullptr || deps.RefreshTokens == nullptr) return Ok();
  if (auto st = RegisterSignOuts(registry, deps); !st) return st;
  const raft::ApplierEnv& env = deps.Env;
  return registry.Register({
      {command::kUserUpsert, ApplyUserUpsert(deps.Users, env)},
      {command::kUserPasswordChange, ApplyUserPasswordChange(deps.Users, env)},
      {command::kUserDelete, ApplyUserDelete(deps.Users, env)},
      {command::kRefreshTokenIssue, ApplyRefreshTokenIssue(deps.RefreshTokens, env)},
      {command::kRefreshTokenRevoke, ApplyRefreshTokenRevoke(deps.RefreshTokens, env)},
      {command::kPasskeyUpsert, ApplyPasskeyUpsert(deps.Passkeys, env)},
      {command::kPasskeyDelete, ApplyPasskeyDelete(deps.Passkeys, env)},
  });
}

// ID is left at 0, so the field is omitted from the record. Pass an empty password_hash to change
// only the role; the role is then applied to an existing account and ignored for an unknown email.
Status SubmitUserUpsert(const Context& ctx, raft::Submitter& to, std::string_view email,
                        std::string_view password_hash, std::string_view role) {
  return raft::Submit(ctx, to, command::kUserUpsert,
                      UserUpsertPayload{.Email = std::string(email),
                                        .PasswordHash = std::string(password_hash),
                                        .Role = std::string(role)});
}

// Sends the email and no id, so the command can name the same account in every cluster of a
// federation.
Status SubmitUserDelete(const Context& ctx, raft::Submitter& to, std::string_view email) {
  return raft::Submit(ctx, to, command::kUserDelete,
                      UserDeletePayload{.Email = std::string(email)});
}

// Takes the finished hash, which is stored as given; nothing here hashes a password.
Status SubmitUserPasswordChange(const Context& ctx, raft::Submitter& to, std::string_view email,
                                std::string_view password_hash) {
  return raft::Submit(ctx, to, command::kUserPasswordChange,
                      UserPasswordChangePayload{.Email = std::string(email),
                                                .PasswordHash = std::string(password_hash)});
}

Status SubmitAccessTokenRevoke(const Context& ctx, raft::Submitter& to, std::string_view jti,
                               TimePoint expires_at) {
  return raft::Submit(ctx, to, command::kAccessTokenRevoke,
                      AccessTokenRevokePayload{.JTI = std::string(jti), .ExpiresAt = expires_at});
}

Status SubmitPasskeyUpsert(const Context& ctx, raft::Submitter& to, const Passkey& k) {
  // The payload derives from Passkey and adds no fields, so the braces copy k into its base part.
  return raft::Submit(ctx, to, command::kPasskeyUpsert, PasskeyUpsertPayload{k});
}

Status SubmitPasskeyDelete(const Context& ctx, raft::Submitter& to,
                           std::string_view credential_id) {
  return raft::Submit(ctx, to, command::kPasskeyDelete,
                      PasskeyDeletePayload{.CredentialID = std::string(credential_id)});
}

// Walks the accounts in pages of 100. With 250 rows the pages hold 100, 100 and 50, and the short
// one ends the loop with 250; with 200 rows a third, empty page ends it. Offset paging needs List
// to keep a stable order, or rows could be skipped or sent twice.
Result<int> BackfillLocalUsers(const Context& ctx, raft::Submitter& to, UserRepository& users) {
  if (!to.Enabled()) return 0;
  constexpr int kPage = 100;
  int count = 0;
  for (int offset = 0;; offset += kPage) {
    auto page = users.List(ctx, offset, kPage);
    if (!page) return Fail(page.error());
    for (const auto& u : *page) {
      // Ids are not sent. Running the backfill again is harmless to accounts already known: their
      // hash is left alone and an equal role writes nothing.
      if (auto st = SubmitUserUpsert(ctx, to, u.Email, u.PasswordHash, u.Role); !st) {
        // At this point count holds the rows submitted before the failing one, so the error can
        // tell how far the run got. Those rows are not taken back.
        return Fail(raft::AfterRows(st.error(), count));
      }
      count++;
    }
    if (static_cast<int>(page->size()) < kPage) return count;
  }
}

Status ClusterReplicator::SubmitUserDelete(const Context& ctx, std::string_view email) {
  // The users:: qualifier is required: inside the class the plain name finds this member, which
  // hides the free function.
  return users::SubmitUserDelete(ctx, to_, email);
}

Status ClusterReplicator::SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                                   std::string_view password_hash) {
  return users::SubmitUserPasswordChange(ctx, to_, email, password_hash);
}

Status ClusterReplicator::SubmitUserUpsert(const Context& ctx, std::string_view email,
                                           std::string_view password_hash, std::string_view role) {
  return users::SubmitUserUpsert(ctx, to_, email, password_hash, role);
}

}  // namespace keldra::auth::users
