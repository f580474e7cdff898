#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::auth::invitations {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kInvitationsTable = "user_invitations";

// One invitation for one address, usable while unused and not deleted; it never expires.
struct UserInvitation {
  std::uint64_t ID = 0;
  // The token's lower-case hex SHA-256; the token itself is only in the link.
  std::string Token;
  std::string Email;
  std::uint32_t CreatedBy = 0;
  TimePoint CreatedAt{};
  std::optional<TimePoint> UsedAt;
  std::optional<std::uint32_t> UsedBy;
  std::optional<TimePoint> DeletedAt;
};

// The columns of user_invitations; the JSON view leaves out the token and the deletion, and the
// use while there is none.
constexpr auto Fields(record::Of<UserInvitation>) {
  using I = UserInvitation;
  using record::ColumnOnly;
  using record::F;
  using record::kNotNull;
  using record::kOmitEmpty;
  return std::tuple{F("id", &I::ID, record::kKey | kNotNull | record::kAutoIncrement),
                    ColumnOnly("token", &I::Token, kNotNull),
                    F("email", &I::Email, kNotNull),
                    F("created_by", &I::CreatedBy, kNotNull),
                    F("created_at", &I::CreatedAt),
                    F("used_at", &I::UsedAt, kOmitEmpty),
                    F("used_by", &I::UsedBy, kOmitEmpty),
                    ColumnOnly("deleted_at", &I::DeletedAt)};
}

// {"id", "email", "created_by", "created_at", "used_at"?, "used_by"?}
nlohmann::ordered_json ToJSON(const UserInvitation& inv);

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status Create(const Context& ctx, UserInvitation& inv) = 0;
  // The first unused, undeleted row with that stored token; none is no error.
  virtual Result<std::optional<UserInvitation>> FindByToken(const Context& ctx,
                                                            std::string_view token) = 0;
  virtual Status MarkUsed(const Context& ctx, std::uint64_t id, std::uint32_t account_id) = 0;
};

struct Created {
  std::string Token;
  std::string Link;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<Created> CreateInvitation(const Context& ctx, std::uint32_t creator,
                                           std::string_view base_url, std::string_view email) = 0;
  virtual Result<UserInvitation> ValidateToken(const Context& ctx, std::string_view token) = 0;
  virtual Status Consume(const Context& ctx, std::uint64_t id, std::uint32_t account_id) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());
std::unique_ptr<Service> NewService(Repository& repo, log::Logger logger);

}  // namespace keldra::auth::invitations
