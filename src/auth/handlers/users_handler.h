#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/users/service.h"
#include "lib/http/request.h"

namespace keldra::auth::handlers {

// The caller's own account and the administrator's account list. The routes sit behind AuthJWT
// (and RequireAdmin for List, UpdateRole, ResetUserPassword and Delete); the rules live in the
// user service, these handlers translate requests and write their own error bodies.
class UsersHandler {
 public:
  explicit UsersHandler(users::UserService& users);

  void Me(http::Request& req, http::Response& resp);
  void ChangeOwnPassword(http::Request& req, http::Response& resp);
  void List(http::Request& req, http::Response& resp);
  void UpdateRole(http::Request& req, http::Response& resp);
  void ResetUserPassword(http::Request& req, http::Response& resp);
  void Delete(http::Request& req, http::Response& resp);

 private:
  users::UserService& users_;
};

// A decimal account id of at most 32 bits (digits only, leading zeros allowed).
std::optional<std::uint32_t> ParseUserID(std::string_view text);

}  // namespace keldra::auth::handlers
