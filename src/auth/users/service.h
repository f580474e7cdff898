#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/invitations/service.h"
#include "auth/users/entities.h"
#include "auth/users/repository.h"
#include "auth/users/token_service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::auth::users {

inline const Sentinel kErrRegistrationDisabled{"registration is disabled"};
inline const Sentinel kErrEmailAlreadyExists{"email already exists"};
inline const Sentinel kErrInvalidCredentials{"invalid credentials"};
// The accounts could not be read (the database is down, say): no verdict on the credentials.
inline const Sentinel kErrAccountsUnavailable{"accounts cannot be read"};
inline const Sentinel kErrInvalidInvitation{"invalid invitation"};
inline const Sentinel kErrInvitationEmailMismatch{"invitation email mismatch"};
inline const Sentinel kErrCannotDemoteSelf{"cannot demote yourself"};
inline const Sentinel kErrCannotDemoteLastAdmin{"cannot demote the last admin"};
inline const Sentinel kErrCannotDeleteLastAdmin{"cannot delete the last admin"};
inline const Sentinel kErrWrongCurrentPassword{"current password is incorrect"};
inline const Sentinel kErrWeakPassword{
    "password must be at least 8 characters and contain a letter and a digit"};

// bcrypt reads at most 72 bytes of a C string: a longer password, or one with a NUL byte, would
// be cut short silently, so the policy refuses it.
inline const Sentinel kErrPasswordNotStorable{
    "password must be at most 72 bytes long and contain no NUL character"};

// What the user service needs of the consensus layer. On a node in no cluster every submit is a
// successful no-op.
class RaftReplicator {
 public:
  virtual ~RaftReplicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitUserDelete(const Context& ctx, std::string_view email) = 0;
  virtual Status SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                          std::string_view password_hash) = 0;
  virtual Status SubmitUserUpsert(const Context& ctx, std::string_view email,
                                  std::string_view password_hash, std::string_view role) = 0;
  // Success unless some cluster member runs an older release (an error whose chain carries
  // cluster::raft::kErrMixedVersions).
  virtual Status RequireRelease(const Context& ctx) const = 0;
};

// The rules of accounts: first-user and invitation registration, password policy, roles and
// deletion that never leaves the installation without an administrator.
class UserService {
 public:
  virtual ~UserService() = default;
  virtual Status ChangePassword(const Context& ctx, AccountID user_id, std::string_view current,
                                std::string_view new_password) = 0;
  virtual Result<std::int64_t> Count(const Context& ctx) = 0;
  virtual Status Delete(const Context& ctx, AccountID actor_id, AccountID target_id) = 0;
  virtual Result<std::optional<User>> GetByEmail(const Context& ctx, std::string_view email) = 0;
  virtual Result<std::optional<User>> GetByID(const Context& ctx, AccountID id) = 0;
  virtual Result<std::string> HashPassword(std::string_view password) const = 0;
  virtual Result<std::vector<User>> List(const Context& ctx, int offset, int limit) = 0;
  virtual Result<User> Login(const Context& ctx, std::string_view email,
                             std::string_view password) = 0;
  virtual Result<User> Register(const Context& ctx, std::string_view email,
                                std::string_view password,
                                std::optional<std::string_view> invite_token) = 0;
  // The installation's first account, an administrator, as Register makes it without an
  // invitation: refused with kErrRegistrationDisabled once any account exists, however many
  // callers race for it. `before_commit` (may be empty) runs once the account is written and
  // before it is committed; its failure undoes the account, so that what it writes and the
  // account stand or fall together.
  virtual Result<User> RegisterFirst(const Context& ctx, std::string_view email,
                                     std::string_view password,
                                     const std::function<Status()>& before_commit) = 0;
  virtual Status ResetPassword(const Context& ctx, AccountID user_id,
                               std::string_view new_password) = 0;
  virtual Status UpdateRole(const Context& ctx, AccountID actor_id, AccountID target_id,
                            std::string_view role) = 0;
  virtual Status VerifyPassword(std::string_view hash, std::string_view password) const = 0;
};

// Password policy: at least 8 characters, one ASCII letter and one ASCII digit.
bool PasswordMeetsPolicy(std::string_view password);
// The policy and what bcrypt can store: kErrWeakPassword or kErrPasswordNotStorable when refused.
Status CheckNewPassword(std::string_view password);
// The policy's refusal an error carries (either sentinel above), or null.
const Sentinel* PasswordRefusal(const Error& err);

// token_service may be null (nothing is revoked then); raft may be null (local only).
std::unique_ptr<UserService> NewUserService(UserRepository& users, TokenService* token_service,
                                            invitations::Service& invitations,
                                            RaftReplicator* raft = nullptr);

}  // namespace keldra::auth::users
