#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/users/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::auth::users {

// Storage of accounts. Every read, count and update skips soft-deleted rows. Finders report
// "not found" as an empty optional, never as an error; e-mails are compared exactly (callers
// normalise).
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  virtual Result<std::int64_t> Count(const Context& ctx) = 0;
  virtual Result<std::int64_t> CountByRole(const Context& ctx, std::string_view role) = 0;
  // Inserts the account (BeforeCreate fills an empty role); writes id and times back. An
  // e-mail that exists, live or deleted, fails with db::kErrConstraint.
  virtual Status Create(const Context& ctx, User& user) = 0;
  // Inserts the account as Create does, but only while no live account exists: the check and
  // the insert are one transaction that concurrent callers (in this process or another on the
  // same database) pass one at a time. `before_commit`, when given, runs after the insert and
  // before the commit; its failure undoes the insert. False when an account existed.
  virtual Result<bool> CreateFirst(const Context& ctx, User& user,
                                   const std::function<Status()>& before_commit) = 0;
  // Soft delete.
  virtual Status Delete(const Context& ctx, AccountID id) = 0;
  virtual Result<std::optional<User>> FindByEmail(const Context& ctx, std::string_view email) = 0;
  virtual Result<std::optional<User>> FindByID(const Context& ctx, AccountID id) = 0;
  virtual Result<std::vector<User>> List(const Context& ctx, int offset, int limit) = 0;
  // No matching row is no error.
  virtual Status UpdatePassword(const Context& ctx, AccountID id, std::string_view hash) = 0;
  virtual Status UpdateRole(const Context& ctx, AccountID id, std::string_view role) = 0;
};

// Storage of issued refresh tokens (never replicated).
class RefreshTokenRepository {
 public:
  virtual ~RefreshTokenRepository() = default;
  // One conditional update; true exactly when this call revoked the row.
  virtual Result<bool> ConsumeByJTI(const Context& ctx, std::string_view jti) = 0;
  virtual Status Create(const Context& ctx, RefreshToken& token) = 0;
  // Removes rows expired, or revoked more than an hour ago.
  virtual Status DeleteExpired(const Context& ctx) = 0;
  // The live, unexpired, unrevoked row with its owner loaded.
  virtual Result<std::optional<RefreshToken>> FindByJTI(const Context& ctx,
                                                        std::string_view jti) = 0;
  // As FindByJTI, but a revoked row is still found (the refresh grace for two tabs).
  virtual Result<std::optional<RefreshToken>> FindByJTIIncludingRevoked(const Context& ctx,
                                                                        std::string_view jti) = 0;
  virtual Status RevokeAllByUserID(const Context& ctx, AccountID user_id) = 0;
  virtual Status RevokeByJTI(const Context& ctx, std::string_view jti) = 0;
};

// Storage of passkeys (no soft delete).
class PasskeyRepository {
 public:
  virtual ~PasskeyRepository() = default;
  virtual Status Delete(const Context& ctx, std::string_view credential_id) = 0;
  virtual Result<std::optional<Passkey>> GetByCredentialID(const Context& ctx,
                                                           std::string_view credential_id) = 0;
  virtual Result<std::vector<Passkey>> ListByEmail(const Context& ctx, std::string_view email) = 0;
  virtual Result<std::vector<Passkey>> ListByHandle(const Context& ctx,
                                                    std::string_view handle) = 0;
  // Insert, or on a known credential id update credential, name, last use, e-mail, handle and
  // relying party in place (id and creation time stay).
  virtual Status Upsert(const Context& ctx, const Passkey& passkey) = 0;
};

std::unique_ptr<UserRepository> NewUserRepository(db::Database& db,
                                                  const Clock& clock = SystemClock());
std::unique_ptr<RefreshTokenRepository> NewRefreshTokenRepository(
    db::Database& db, const Clock& clock = SystemClock());
std::unique_ptr<PasskeyRepository> NewPasskeyRepository(db::Database& db,
                                                        const Clock& clock = SystemClock());

}  // namespace keldra::auth::users
