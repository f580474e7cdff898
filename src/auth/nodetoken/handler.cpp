/*
 * Answers three node endpoints from the shared Keys object: who this node is, a new node token for
 * the signed-in user, and the state of the keys. Minting relies on AuthJWT having run before,
 * since it reads the caller's id and the node token mark from the request. It then loads the
 * account afresh, so the token carries the present e-mail, role and version.
 */
#include "auth/nodetoken/handler.h"

#include "api/httputil/respond.h"
#include "auth/middleware/auth.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/http/binding.h"
#include "lib/record/lenient.h"

namespace keldra::auth::nodetoken {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

void Handler::HandleIdentity(http::Request& req, http::Response& resp) const {
  // One copy serves both ids, so they come from the same status.
  const Identity self = keys_.GetStatus().self;
  WriteJSON(resp, 200,
            {{"cluster_id", self.cluster_id},
             {"node_id", self.node_id},
             {"capabilities", capabilities_ ? capabilities_() : std::vector<std::string>{}},
             {"version", version_},
             {"tls", req.tls}});
}

void Handler::HandleMint(http::Request& req, http::Response& resp) const {
  // A node token that could mint its successor would never run out: a leaked one must die
  // with its five minutes.
  if (middleware::ViaNodeToken(req)) {
    return WriteError(resp, 403, "node_token_not_allowed",
                      "Node tokens are issued to signed-in users only; sign in on this node");
  }
  auto body = http::BindJSON(req, http::Rules().Required("cluster_id").Required("node_id"));
  if (!body) return WriteError(resp, 400, "cluster_id and node_id are required");
  const auto text = [&](const char* name) {
    return record::LenientMember<std::string>(*body, name);
  };
  // Checked before trimming, so a node_id of "  " passes here and is refused by Mint with its own
  // 400 message.
  if (text("cluster_id").empty() || text("node_id").empty()) {
    return WriteError(resp, 400, "cluster_id and node_id are required");
  }
  std::optional<UserInfo> user;
  if (auto id = middleware::UserIDFrom(req); id && user_by_id_) {
    if (auto found = user_by_id_(api::httputil::RequestContext(req), *id); found) user = *found;
  }
  if (!user) return WriteError(resp, 401, "unknown user");

  const Identity target{std::string(strings::Trim(text("cluster_id"))),
                        std::string(strings::Trim(text("node_id")))};
  auto minted = keys_.Mint(
      {.Email = user->Email, .Role = user->Role, .TokenVersion = user->TokenVersion}, target);
  if (!minted) {
    // The kind of error picks the status: 409 when this node cannot sign for the target, 503 when
    // the keys are not ready, and 400 for the rest.
    if (minted.error().Is(kErrCannotSign)) {
      return WriteError(resp, 409, "no_authority", minted.error().Message());
    }
    if (minted.error().Is(kErrKeysNotReady)) {
      return WriteError(resp, 503, "not_ready", minted.error().Message());
    }
    return WriteError(resp, 400, minted.error().Message());
  }
  // The answer holds a credential, so no cache may store it.
  resp.headers.Set("Cache-Control", "no-store");
  WriteJSON(resp, 200,
            {{"token", minted->token},
             {"expires_at", FormatRFC3339(minted->expires_at)},
             {"audience", target.Audience()}});
}

void Handler::HandleStatus(http::Request&, http::Response& resp) const {
  WriteJSON(resp, 200, ToJson(keys_.GetStatus()));
}

}  // namespace keldra::auth::nodetoken
