#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/nodetoken/keys.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/request.h"

namespace keldra::auth::nodetoken {

// What minting needs of the signed-in account.
struct UserInfo {
  std::string Email;
  std::string Role;
  std::int32_t TokenVersion = 0;
};

using UserByIDFn = std::function<Result<std::optional<UserInfo>>(const Context&, std::uint32_t)>;
using CapabilitiesFn = std::function<std::vector<std::string>()>;

// The node identity, node-token minting and key status endpoints.
class Handler {
 public:
  // keys must outlive the handler.
  Handler(Keys& keys, UserByIDFn user_by_id, CapabilitiesFn capabilities, std::string version)
      : keys_(keys),
        user_by_id_(std::move(user_by_id)),
        capabilities_(std::move(capabilities)),
        version_(std::move(version)) {}

  // GET /node/identity (public).
  void HandleIdentity(http::Request& req, http::Response& resp) const;
  // POST /auth/node-token.
  void HandleMint(http::Request& req, http::Response& resp) const;
  // GET /auth/node-token/status (administrators).
  void HandleStatus(http::Request& req, http::Response& resp) const;

 private:
  Keys& keys_;
  UserByIDFn user_by_id_;
  CapabilitiesFn capabilities_;
  std::string version_;
};

}  // namespace keldra::auth::nodetoken
