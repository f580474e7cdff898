/*
 * Derives the relying party from the address of each request, keeps the open ceremonies and reads
 * and writes passkey rows for the handlers. put files a ceremony under a random id and take hands
 * it out once, both under the mutex that guards the map. save chooses between the replicator and
 * the local repository, and touch uses it to record a sign-in.
 */
#include "auth/passkey/service.h"

#include <arpa/inet.h>

#include <ctime>

#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"

namespace keldra::auth::passkey {

namespace {

// A multiple of three, so base64url gives exactly 24 characters and needs no padding.
constexpr std::size_t kCeremonyIDBytes = 18;

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host name of "host", "host:port", "[v6]" or "[v6]:port".
std::string HostName(std::string_view authority) {
  // An IPv6 address contains colons itself: "[::1]:8080" must yield "::1", while cutting at the
  // first colon would leave "[".
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    if (end == std::string_view::npos) return "";
    return std::string(authority.substr(1, end - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

Result<std::string> RelyingPartyID(std::string_view origin, std::string_view host, bool tls,
                                   std::string* page_origin) {
  std::string text(strings::Trim(origin));
  if (text.empty()) text = std::string(tls ? "https" : "http") + "://" + std::string(host);
  // Set before the checks, so the caller gets the text even when the address is refused.
  if (page_origin != nullptr) *page_origin = text;
  const Error unknown("cannot tell which address the page was opened by");
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return Fail(unknown);
  std::string_view authority = std::string_view(text).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With user info in front, "user:pw@host" would be cut at the first colon and give "user" as the
  // host.
  if (authority.find('@') != std::string_view::npos) return Fail(unknown);
  const std::string name = strings::ToLower(HostName(authority));
  if (name.empty()) return Fail(unknown);
  if (IsIPAddress(name)) {
    return Fail(
        Error("passkeys need the dashboard to be opened by a domain name, not an IP address"));
  }
  // Only names are compared; the ports may differ.
  if (strings::ToLower(HostName(host)) != name) {
    return Failf("origin {} does not match this server's address", text);
  }
  return name;
}

Result<webauthn::RelyingParty> Service::relyingParty(const http::Request& req) const {
  std::string origin;
  auto id = RelyingPartyID(req.headers.Get("Origin"), req.headers.Get("Host"), req.tls, &origin);
  if (!id) return Fail(id.error());
  return webauthn::RelyingParty::New({*id, "keldra", {origin}});
}

Result<std::pair<std::string, TimePoint>> Service::put(Ceremony ceremony) {
  auto raw = crypto::RandomBytes(deps_.random, kCeremonyIDBytes);
  if (!raw) return Fail(raw.error());
  std::string id = crypto::Base64URLEncode(*raw);
  std::lock_guard lock(mu_);
  const TimePoint now = deps_.clock->Now();
  // Expired ceremonies are swept here, on the next put, as no timer removes them.
  std::erase_if(open_, [now](const auto& entry) { return entry.second.exp < now; });
  while (open_.size() >= kMaxCeremonies) open_.erase(open_.begin());
  ceremony.exp = now + kCeremonyLifetime;
  // Copied first because the ceremony is moved into the map on the next line.
  const TimePoint exp = ceremony.exp;
  open_.insert_or_assign(id, std::move(ceremony));
  return std::pair{std::move(id), exp};
}

std::optional<Service::Ceremony> Service::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  Ceremony ceremony = std::move(it->second);
  open_.erase(it);
  // The last instant still counts: a ceremony begun at 12:00:00 is accepted at 12:05:00 and
  // refused after it.
  if (deps_.clock->Now() > ceremony.exp) return std::nullopt;
  return ceremony;
}

// The handle is computed from the normalized e-mail, so begin and finish arrive at the same user.
// An account without rows gives a user without credentials, not an error.
Result<webauthn::User> Service::userFor(const Context& ctx, std::string_view email) {
  const std::string lower = users::NormalizeEmail(email);
  auto rows = deps_.Repo->ListByEmail(ctx, lower);
  if (!rows) return Fail(rows.error());
  webauthn::User user{users::UserHandleFor(lower), lower, lower, {}};
  for (const users::Passkey& row : *rows) {
    // A damaged record must not lock the account out of its other passkeys.
    if (auto cred = webauthn::ParseCredentialJSON(row.Credential)) {
      user.credentials.push_back(std::move(*cred));
    }
  }
  return user;
}

// Asked afresh on each call, so a replicator that becomes enabled or disabled is noticed.
Replicator* Service::repl() const {
  if (!deps_.Repl) return nullptr;
  Replicator* r = deps_.Repl();
  return r != nullptr && r->Enabled() ? r : nullptr;
}

Status Service::save(const Context& ctx, const users::Passkey& row) {
  if (Replicator* r = repl()) return r->SubmitPasskeyUpsert(ctx, row);
  return deps_.Repo->Upsert(ctx, row);
}

void Service::touch(const Context& ctx, const webauthn::Credential& credential) {
  auto row = deps_.Repo->GetByCredentialID(ctx, crypto::Base64URLEncode(credential.id));
  if (!row || !row->has_value()) return;
  users::Passkey updated = **row;
  const TimePoint now = deps_.clock->Now();
  auto stored = webauthn::ParseCredentialJSON(updated.Credential);
  // Skips the write when the counter stood still and the last use is under a day old. A stored
  // record that does not parse is always replaced.
  if (stored && stored->sign_count == credential.sign_count &&
      now - updated.LastUsedAt < kTouchInterval) {
    return;
  }
  updated.Credential = webauthn::CredentialJSON(credential).dump();
  updated.LastUsedAt = now;
  (void)save(ctx, updated);
}

}  // namespace keldra::auth::passkey
