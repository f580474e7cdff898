/*
 * Answers the passkey HTTP requests. A begin call builds WebAuthn options and parks a ceremony
 * with put; the matching finish call takes it back by its session id, verifies the browser's
 * response and then saves a new passkey or starts a session. A registration ceremony carries the
 * signed-in e-mail and a sign-in ceremony an empty one, and that difference keeps the two kinds
 * apart. Writes go through the replicator when it is enabled and straight to the repository
 * otherwise.
 */
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "auth/middleware/auth.h"
#include "auth/passkey/service.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"
#include "lib/record/lenient.h"

namespace keldra::auth::passkey {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

constexpr std::string_view kRegisterExpired = "this passkey request expired — start again";
constexpr std::string_view kSignInExpired = "this sign-in request expired — start again";

// Lower-cased so that it compares equal to the e-mails kept in ceremonies and rows. Empty means
// nobody is signed in, and callers have to check for that.
std::string CurrentEmail(const http::Request& req) {
  const auto* email = req.Get<std::string>(middleware::kUserEmailKey);
  return email ? strings::ToLower(*email) : "";
}

// Counts UTF-8 code points by skipping continuation bytes: in the pair 0xC3 0xA9, the first masks
// to 0xC0 and counts, the second to 0x80 and does not, giving 1.
std::size_t Characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// Uses the server's local time zone. tm_year counts from 1900 and tm_mon from 0, so 124 and 0
// print as 2024-01.
std::string DefaultName(TimePoint now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("Passkey {:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

// Registration stores the raw handle in this form, and sign-in must encode it the same way or
// ListByHandle finds no row.
std::string HandleHex(std::string_view handle) {
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(handle.data()), handle.size());
}

}  // namespace

void Service::HandleStatus(http::Request& req, http::Response& resp) {
  auto rp = relyingParty(req);
  // An unusable address is a normal answer here, so the page can show the reason; the begin
  // handlers turn the same error into a 400.
  if (!rp) return WriteJSON(resp, 200, {{"available", false}, {"reason", rp.error().Message()}});
  WriteJSON(resp, 200, {{"available", true}, {"rp_id", rp->ID()}});
}

void Service::HandleRegisterBegin(http::Request& req, http::Response& resp) {
  const Context ctx = api::httputil::RequestContext(req);
  auto rp = relyingParty(req);
  if (!rp) return WriteError(resp, 400, rp.error().Message());
  const std::string email = CurrentEmail(req);
  if (email.empty()) return WriteError(resp, 401, "sign in first");
  // Asked before a ceremony is stored or options reach the browser, so no credential is created
  // that the cluster could not take. The finish call does not ask again.
  if (Replicator* r = repl()) {
    if (auto ok = r->RequireRelease(ctx); !ok) return WriteError(resp, 409, ok.error().Message());
  }
  auto user = userFor(ctx, email);
  if (!user) return WriteError(resp, 500, user.error().Message());
  auto begun = rp->BeginRegistration(*user, deps_.random);
  if (!begun) return WriteError(resp, 500, begun.error().Message());

  // A body that is not JSON, or names nothing, gets the default name.
  std::string name;
  // The false argument makes a parse error yield a discarded value instead of an exception.
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  name = std::string(strings::Trim(record::LenientMember<std::string>(body, "name")));
  // Measured after trimming and in characters, so 128 two-byte letters pass although they fill 256
  // bytes.
  if (Characters(name) > kMaxNameLength) {
    return WriteError(resp, 400,
                      fmt::format("the name is too long (at most {} characters)", kMaxNameLength));
  }
  if (name.empty()) name = DefaultName(deps_.clock->Now());

  // Only the session is moved out of begun, which leaves its options intact for the answer below.
  // put fills in the empty expiry.
  auto stored = put({std::move(begun->session), email, std::move(name), rp->ID(), {}});
  if (!stored) return WriteError(resp, 500, stored.error().Message());
  WriteJSON(resp, 200, {{"session", stored->first}, {"options", begun->options}});
}

void Service::HandleRegisterFinish(http::Request& req, http::Response& resp) {
  const Context ctx = api::httputil::RequestContext(req);
  auto rp = relyingParty(req);
  if (!rp) return WriteError(resp, 400, rp.error().Message());
  // The ceremony is gone from here on, so any later refusal means starting again. A bad address is
  // refused above and leaves it in place.
  auto ceremony = take(req.QueryOr("session"));
  const std::string email = CurrentEmail(req);
  // Unknown, expired, sign-in and other users' ceremonies share one answer. The emptiness test is
  // needed because a request without an e-mail would otherwise match a sign-in ceremony.
  if (!ceremony || ceremony->email.empty() || ceremony->email != email) {
    return WriteError(resp, 400, kRegisterExpired);
  }
  auto user = userFor(ctx, ceremony->email);
  if (!user) return WriteError(resp, 500, user.error().Message());
  auto cred = rp->FinishRegistration(*user, ceremony->data, req.body);
  const std::string credential_id = cred ? crypto::Base64URLEncode(cred->id) : "";
  if (cred) {
    // A credential id is unique across accounts: taking over another account's row would
    // silently move its passkey.
    auto existing = deps_.Repo->GetByCredentialID(ctx, credential_id);
    if (!existing) return WriteError(resp, 500, existing.error().Message());
    // Turned into a failure so that it shares the 400 answer below with a response that did not
    // verify.
    if (existing->has_value()) cred = Fail(Error("this passkey is already registered"));
  }
  if (!cred) {
    return WriteError(resp, 400, "the passkey was not accepted: " + cred.error().Message());
  }

  const TimePoint now = deps_.clock->Now();
  users::Passkey row;
  row.CredentialID = credential_id;
  row.UserEmail = ceremony->email;
  row.UserHandle = HandleHex(user->id);
  row.Credential = webauthn::CredentialJSON(*cred).dump();
  row.Name = ceremony->name;
  row.RPID = ceremony->rpID;
  row.CreatedAt = now;
  row.LastUsedAt = now;
  if (auto ok = save(ctx, row); !ok) return WriteError(resp, 500, ok.error().Message());
  if (deps_.Logger) {
    deps_.Logger->Info("auth: passkey added", {{"user", row.UserEmail}, {"rp_id", row.RPID}});
  }
  WriteJSON(resp, 200, {{"passkey", users::PasskeyJSON(row)}});
}

void Service::HandleList(http::Request& req, http::Response& resp) {
  const std::string email = CurrentEmail(req);
  if (email.empty()) return WriteError(resp, 401, "sign in first");
  auto rows = deps_.Repo->ListByEmail(api::httputil::RequestContext(req), email);
  if (!rows) return WriteError(resp, 500, rows.error().Message());
  // Starts as an array so that an account without passkeys gets [] and not null.
  json list = json::array();
  for (const users::Passkey& row : *rows) list.push_back(users::PasskeyJSON(row));
  WriteJSON(resp, 200, {{"passkeys", std::move(list)}});
}

void Service::HandleDelete(http::Request& req, http::Response& resp) {
  const Context ctx = api::httputil::RequestContext(req);
  const std::string id(req.Param("credential_id"));
  auto row = deps_.Repo->GetByCredentialID(ctx, id);
  if (!row) return WriteError(resp, 500, row.error().Message());
  const std::string email = CurrentEmail(req);
  // Another account's passkey is answered like a missing one, so the reply does not reveal that
  // the id exists.
  if (!row->has_value() || email.empty() || (*row)->UserEmail != email) {
    return WriteError(resp, 404, "no such passkey");
  }
  Status done = Ok();
  if (Replicator* r = repl()) {
    done = r->SubmitPasskeyDelete(ctx, id);
  } else {
    done = deps_.Repo->Delete(ctx, id);
  }
  if (!done) return WriteError(resp, 500, done.error().Message());
  WriteJSON(resp, 200, {{"deleted", id}});
}

void Service::HandleLoginBegin(http::Request& req, http::Response& resp) {
  auto rp = relyingParty(req);
  if (!rp) return WriteError(resp, 400, rp.error().Message());
  auto begun = rp->BeginDiscoverableLogin(deps_.random);
  if (!begun) return WriteError(resp, 500, begun.error().Message());
  // Nobody is known yet, and the empty e-mail marks this as a sign-in ceremony for
  // HandleLoginFinish.
  auto stored = put({std::move(begun->session), "", "", rp->ID(), {}});
  if (!stored) return WriteError(resp, 500, stored.error().Message());
  WriteJSON(resp, 200, {{"session", stored->first}, {"options", begun->options}});
}

void Service::HandleLoginFinish(http::Request& req, http::Response& resp) {
  const Context ctx = api::httputil::RequestContext(req);
  auto rp = relyingParty(req);
  if (!rp) return WriteError(resp, 400, rp.error().Message());
  auto ceremony = take(req.QueryOr("session"));
  // A registration ceremony is no sign-in ceremony.
  if (!ceremony || !ceremony->email.empty()) return WriteError(resp, 400, kSignInExpired);

  std::string owner;
  // Maps the handle in the browser's response to an account and its credentials. It also sets
  // owner, which is read further down once verification has succeeded. A failed query is reported
  // like an unknown handle.
  const webauthn::UserLookup lookup = [&](std::string_view,
                                          std::string_view handle) -> Result<webauthn::User> {
    auto rows = deps_.Repo->ListByHandle(ctx, HandleHex(handle));
    if (!rows || rows->empty()) return Fail(Error("unknown passkey"));
    owner = rows->front().UserEmail;
    return userFor(ctx, owner);
  };
  auto cred = rp->FinishDiscoverableLogin(ceremony->data, req.body, lookup);
  if (!cred) {
    // The precise reason goes to the log; the client gets a fixed text.
    if (deps_.Logger) {
      deps_.Logger->Warn("auth: passkey sign-in refused",
                         {{"error", cred.error().Message()}, {"ip", req.client_ip}});
    }
    return WriteError(resp, 401, "this passkey was not accepted");
  }
  // A passkey row can outlive its account and still verify, so the account is loaded before a
  // session starts.
  auto account = deps_.Users->GetByEmail(ctx, owner);
  if (!account || !account->has_value()) {
    return WriteError(resp, 401, "this passkey's account no longer exists");
  }
  // Runs only after verification. Its outcome is ignored, so a failed write-back does not stop the
  // sign-in.
  touch(ctx, *cred);
  auto pair = deps_.StartSession(req, resp, **account);
  if (!pair) return WriteError(resp, 503, pair.error().Message());
  WriteJSON(
      resp, 200,
      {{"data", {{"user", users::UserResponse(**account)}, {"expires_in", pair->ExpiresIn}}}});
}

}  // namespace keldra::auth::passkey
