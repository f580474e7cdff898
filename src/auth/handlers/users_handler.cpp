/*
 * Translates HTTP requests about accounts into calls on the user service, and the outcomes into
 * JSON replies. A handler checks its input step by step (path id, body, caller, existing account,
 * as far as it needs them) and returns at the first failure, whose reply has then already been
 * written. Service errors are recognised by their sentinels and mapped to a status and a code; an
 * unrecognised one becomes a 500 with a general message. The handlers keep no state between
 * requests beyond the reference to the service.
 */
#include "auth/handlers/users_handler.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "auth/handlers/requests.h"
#include "auth/middleware/auth.h"
#include "cluster/raft/replicator.h"
#include "lib/http/binding.h"

namespace keldra::auth::handlers {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

// Also replaces a limit that is unreadable or out of range: 101 yields 20, not 100.
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 100;

// Like the helpers below it returns void, so a handler can write the reply and leave in one return
// statement.
void Unauthorized(http::Response& resp) {
  WriteError(resp, 401, "unauthorized", "Authentication required");
}

void InvalidUserID(http::Response& resp) {
  WriteError(resp, 400, "invalid_user_id", "Invalid user ID");
}

void BindFailed(http::Response& resp, const http::BindError& err) {
  api::httputil::WriteErrorWith(resp, 400, "validation_error", "Invalid request data",
                                {{"detail", err.message}});
}

// A new password the policy refuses: too weak, or more than bcrypt can store.
void WeakPassword(http::Response& resp, const Sentinel& refusal) {
  // Sends the sentinel's own message, not that of the error it was found in, so context wrapped
  // around it stays out of the reply.
  WriteError(resp, 400, "weak_password", refusal.Message());
}

// A decimal integer with an optional sign, or none.
std::optional<long long> ParseInt(std::string_view text) {
  // from_chars takes a minus sign but not a plus, so the plus is dropped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The error code covers text without digits and values too big for long long; the end check
  // refuses leftovers, as in "2.5", where parsing stops at the dot.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Loads an account; none when the answer (500, or 404 when it does not exist) has been written.
std::optional<users::User> LoadTarget(users::UserService& users, http::Response& resp,
                                      std::uint32_t id) {
  // Two layers to tell apart: the outer result fails when the lookup itself failed, the inner
  // optional is empty when the lookup worked but found no account.
  auto user = users.GetByID(Context::Background(), id);
  if (!user) {
    WriteError(resp, 500, "internal_error", "Failed to get user");
    return std::nullopt;
  }
  if (!user->has_value()) {
    WriteError(resp, 404, "user_not_found", "User not found");
    return std::nullopt;
  }
  return std::move(**user);
}

}  // namespace

// Stricter than ParseInt: a sign or a blank makes the id invalid, and so does empty text.
std::optional<std::uint32_t> ParseUserID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` is at most 4294967295 before the next step and 64 bits
    // cannot overflow. For "4294967296" the last step makes 429496729 * 10 + 6, one above the
    // limit, and the answer is none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

UsersHandler::UsersHandler(users::UserService& users) : users_(users) {}

void UsersHandler::Me(http::Request& req, http::Response& resp) {
  auto caller = auth::middleware::UserIDFrom(req);
  if (!caller) return Unauthorized(resp);
  auto user = LoadTarget(users_, resp, *caller);
  if (!user) return;
  WriteJSON(resp, 200, {{"data", users::UserResponse(*user)}});
}

void UsersHandler::List(http::Request& req, http::Response& resp) {
  int offset = 0;
  // An unusable offset means 0 rather than an error. The upper bound makes the cast to int
  // lossless.
  if (auto v = ParseInt(req.QueryOr("offset")); v && *v >= 0 && *v <= INT32_MAX) {
    offset = static_cast<int>(*v);
  }
  int limit = kDefaultLimit;
  if (auto v = ParseInt(req.QueryOr("limit")); v && *v >= 1 && *v <= kMaxLimit) {
    limit = static_cast<int>(*v);
  }
  const Context ctx = Context::Background();
  auto list = users_.List(ctx, offset, limit);
  if (!list) return WriteError(resp, 500, "internal_error", "Failed to list users");
  // The total comes from a second call, and a failure of either call gives a 500 with no partial
  // list.
  auto total = users_.Count(ctx);
  if (!total) return WriteError(resp, 500, "internal_error", "Failed to count users");

  // Starts as an array so that an empty page is sent as [] and not as null.
  json data = json::array();
  for (const users::User& u : *list) data.push_back(users::UserResponse(u));
  // `meta` carries the offset and limit really applied, so a client can see that its own were
  // replaced.
  WriteJSON(resp, 200,
            {{"data", std::move(data)},
             {"meta", {{"total", *total}, {"offset", offset}, {"limit", limit}}}});
}

void UsersHandler::UpdateRole(http::Request& req, http::Response& resp) {
  auto id = ParseUserID(req.Param("id"));
  if (!id) return InvalidUserID(resp);
  auto body = http::BindJSON<UpdateRoleRequest>(
      req, http::Rules().Required("role").OneOf("role", {"ADMIN", "USER"}));
  if (!body) return BindFailed(resp, body.error());
  auto caller = auth::middleware::UserIDFrom(req);
  if (!caller) return Unauthorized(resp);
  // Loaded before the change for two reasons: an unknown id gets its 404 without a call to
  // UpdateRole, and the reply needs the e-mail.
  auto target = LoadTarget(users_, resp, *id);
  if (!target) return;

  if (auto st = users_.UpdateRole(Context::Background(), *caller, *id, body->role); !st) {
    if (st.error().Is(users::kErrCannotDemoteSelf)) {
      return WriteError(resp, 400, "cannot_demote_self", "Cannot demote yourself");
    }
    if (st.error().Is(users::kErrCannotDemoteLastAdmin)) {
      return WriteError(resp, 400, "cannot_demote_last_admin", "Cannot demote the last admin");
    }
    return WriteError(resp, 500, "internal_error", "Failed to update user role");
  }
  // The role is taken from the request, since `target` was read before the update and still holds
  // the old one.
  WriteJSON(resp, 200, {{"data", {{"id", *id}, {"email", target->Email}, {"role", body->role}}}});
}

void UsersHandler::ChangeOwnPassword(http::Request& req, http::Response& resp) {
  // The caller is checked before the body, so a request without a signed-in user gets 401 even
  // when its body is invalid too.
  auto caller = auth::middleware::UserIDFrom(req);
  if (!caller) return Unauthorized(resp);
  auto body = http::BindJSON<ChangePasswordRequest>(req, http::Rules()
                                                             .Required("current_password")
                                                             .Required("new_password")
                                                             .String("current_password")
                                                             .String("new_password"));
  if (!body) return BindFailed(resp, body.error());

  auto st = users_.ChangePassword(Context::Background(), *caller, body->current_password,
                                  body->new_password);
  if (!st) {
    if (st.error().Is(users::kErrWrongCurrentPassword)) {
      return WriteError(resp, 400, "wrong_current_password", "Current password is incorrect");
    }
    // A null pointer means that the error is no refusal of the password, and it falls through to
    // the 500.
    if (const Sentinel* refusal = users::PasswordRefusal(st.error())) {
      return WeakPassword(resp, *refusal);
    }
    return WriteError(resp, 500, "internal_error", "Failed to change password");
  }
  WriteJSON(resp, 200, {{"data", {{"message", "Password changed. Please sign in again."}}}});
}

void UsersHandler::ResetUserPassword(http::Request& req, http::Response& resp) {
  auto id = ParseUserID(req.Param("id"));
  if (!id) return InvalidUserID(resp);
  auto body = http::BindJSON<ResetPasswordRequest>(
      req, http::Rules().Required("new_password").String("new_password"));
  if (!body) return BindFailed(resp, body.error());

  if (auto st = users_.ResetPassword(Context::Background(), *id, body->new_password); !st) {
    // The account is not loaded beforehand here; the service reports a missing one with this
    // sentinel, which therefore becomes a 404.
    if (st.error().Is(users::kErrInvalidCredentials)) {
      return WriteError(resp, 404, "user_not_found", "User not found");
    }
    if (const Sentinel* refusal = users::PasswordRefusal(st.error())) {
      return WeakPassword(resp, *refusal);
    }
    return WriteError(resp, 500, "internal_error", "Failed to reset password");
  }
  WriteJSON(resp, 200, {{"data", {{"id", *id}, {"message", "Password reset"}}}});
}

void UsersHandler::Delete(http::Request& req, http::Response& resp) {
  auto id = ParseUserID(req.Param("id"));
  if (!id) return InvalidUserID(resp);
  auto caller = auth::middleware::UserIDFrom(req);
  if (!caller) return Unauthorized(resp);
  // Decided before the account is loaded, so the service is not called at all for the caller's own
  // id.
  if (*id == *caller) {
    return WriteError(resp, 400, "self_deletion_not_allowed", "Cannot delete your own account");
  }
  // Loaded just to learn whether the account exists; the 404 or 500 has been written by then.
  if (!LoadTarget(users_, resp, *id)) return;

  if (auto st = users_.Delete(Context::Background(), *caller, *id); !st) {
    if (st.error().Is(users::kErrCannotDeleteLastAdmin)) {
      return WriteError(resp, 400, "cannot_delete_last_admin", "Cannot delete the last admin");
    }
    // Unlike the 500 below, this reply passes on the error's full message, wrapped context
    // included, so the client can read the reason.
    if (st.error().Is(cluster::raft::kErrMixedVersions)) {
      return WriteError(resp, 409, "mixed_versions", st.error().Message());
    }
    return WriteError(resp, 500, "internal_error", "Failed to delete user");
  }
  resp.status = 204;
}

}  // namespace keldra::auth::handlers
