/*
 * Signs users in with their Google account in two ways and keeps the OAuth client settings both
 * need. In the redirect flow, HandleStart puts a nonce in a cookie and a MAC over it in the state;
 * HandleCallback checks the pair, trades the code for a token and calls signIn. In the device
 * flow, HandleDeviceStart obtains a code to enter at Google, and HandleDevicePoll asks until a
 * token arrives, then calls signIn too. Pending device sessions and spent nonces live in memory
 * under mu_, while client secrets are stored sealed and opened when needed.
 */
#include "auth/google/service.h"

#include <arpa/inet.h>

#include <algorithm>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/compare.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/http/binding.h"
#include "lib/http/cookie.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::auth::google {

namespace {

using namespace std::chrono_literals;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using platform::secretbox::kPurposeGoogleSignIn;
using Form = std::vector<std::pair<std::string, std::string>>;

// Mixed into the state key so that it differs from every other use of the cluster secret; the
// same on every node, or a callback served by another node would fail.
constexpr std::string_view kStateKeyLabel = "keldra-google";
// Stops the build if the label changes length, since a node with another label would derive
// another key.
static_assert(kStateKeyLabel.size() == 13);

// Carries the binding of a device session, which HandleDevicePoll compares with the one it stored.
constexpr std::string_view kDeviceCookie = "kd_google_device";
// 1 MiB, or 1,048,576 bytes. A longer answer is cut there before parsing, and a JSON object cut
// short is then refused as malformed.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// Both the state cookie's max-age and the time a spent nonce is remembered. Remembering for less
// than the cookie lives would let the same nonce pass a second time.
constexpr std::chrono::seconds kStateLifetime{600};

// Neither of these two ends a device sign-in: HandleDevicePoll answers "pending" to both, and for
// slow_down it also lengthens the polling interval.
inline const Sentinel kErrPending{"authorization pending"};
inline const Sentinel kErrSlowDown{"authorization pending"};

const char* const kNotAvailableHere = "Google sign-in is not available on this address";
const char* const kStateRefused =
    "the Google sign-in expired or was started elsewhere \u2014 try again";
const char* const kCodeExpired = "the code expired \u2014 start again";
const char* const kDeviceNotConfigured = "Google sign-in with a code is not configured";

struct Origin {
  std::string scheme;
  std::string host;       // without port and brackets, lower case
  std::string authority;  // host and port as written
};

std::optional<Origin> ParseOrigin(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o{.scheme = strings::ToLower(text.substr(0, sep))};
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part is refused, as "name@host" would otherwise pass into the host and be compared as
  // such.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  o.authority = std::string(authority);
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so its brackets are taken off first and the port is
  // looked for only in the other forms.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  o.host = strings::ToLower(host);
  return o;
}

// Expects the host as ParseOrigin leaves it, without brackets or port, because inet_pton accepts
// neither.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The browser is on a full page load in the redirect flow, so errors go back to the sign-in page
// as a query parameter; escaping keeps blanks and "&" in the message from breaking it.
std::string ErrorRedirect(std::string_view message) {
  return "/auth?google_error=" + http::QueryEscape(message);
}

// Serves both as a POST body and as the query of the authorization address, so names and values
// are escaped here and must be passed in plain.
std::string FormEncode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += "&";
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// Members of Google's answers. Text of another type reads as empty; a number only as a JSON
// number (the lenient reading would also take text, and refuse a fraction that this cuts).
std::string Text(const nlohmann::json& j, const char* name) {
  return record::LenientMember<std::string>(j, name);
}

// A missing member gives 0, which HandleDeviceStart replaces with its own default. A fraction is
// cut: 5.9 becomes 5.
std::int64_t Number(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

// Returns the 32 raw bytes of the digest, not hex. A changed cluster secret changes the key, so
// states signed before that no longer verify.
std::string StateKey(std::string_view secret) {
  std::string material(kStateKeyLabel);
  material += secret;
  auto digest = crypto::Sha256(material);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// Finds the scheme and authority the browser used, from which the redirect address is built. The
// port stays, since it is part of the address Google sends the browser back to; a path is dropped.
Result<std::string> pageOrigin(const http::Request& req) {
  std::string origin(strings::Trim(req.headers.Get("Origin")));
  // Browsers leave Origin out of ordinary page loads such as the start and callback requests, so
  // the address is then put together from Host. Behind a proxy that ends TLS, X-Forwarded-Proto is
  // what tells that the page was opened by https.
  if (origin.empty()) {
    const bool https =
        req.tls || strings::ToLower(strings::Trim(req.headers.Get("X-Forwarded-Proto"))) == "https";
    origin = std::string(https ? "https" : "http") + "://" + std::string(req.headers.Get("Host"));
  }
  auto parsed = ParseOrigin(origin);
  if (!parsed) return Fail(Error("cannot tell which address the page was opened by"));
  return parsed->scheme + "://" + parsed->authority;
}

bool redirectAllowed(std::string_view origin) {
  auto o = ParseOrigin(origin);
  if (!o) return false;
  if (o->host == "localhost" || o->host == "127.0.0.1" || o->host == "::1") return true;
  // Has to come before the dot test below, which an IPv4 address would pass.
  if (IsIPAddress(o->host)) return false;
  return o->scheme == "https" && o->host.find('.') != std::string::npos;
}

// Falls back to "/" rather than failing, so a bad return path costs the user the page they came
// from but not the sign-in.
std::string safeReturn(std::string_view path) {
  // Only a path on this site: "//host" and "/\host" are read by browsers as another site, and
  // blanks or control characters may be dropped by them until it becomes one ("/\t/evil").
  if (path.empty() || path.front() != '/' || path.find("//") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return "/";
  }
  // The cast to unsigned char matters: with a signed char, UTF-8 bytes above 0x7f would be
  // negative and count as control characters.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return "/";
  }
  return std::string(path);
}

// Builds "path.mac", both parts in base64url, with the MAC over "nonce|path". The nonce itself
// stays out of the state and so out of the address; the browser brings it back in its cookie.
// Base64url has no "|", so nonce and path cannot run into each other.
std::string signState(std::string_view secret, std::string_view nonce, std::string_view path) {
  std::string message(nonce);
  message += "|";
  message += path;
  auto mac = crypto::HmacSha256(StateKey(secret), message);
  return crypto::Base64URLEncode(path) + "." +
         crypto::Base64URLEncode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Returns the signed return path, or nothing when the state does not belong to this nonce. A
// request without the state cookie arrives here with an empty nonce and is refused at once.
std::optional<std::string> checkState(std::string_view secret, std::string_view nonce,
                                      std::string_view state) {
  if (nonce.empty()) return std::nullopt;
  // The first dot is the separator, as the base64url alphabet contains none.
  std::size_t dot = state.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto path = crypto::Base64URLDecode(state.substr(0, dot));
  if (!path) return std::nullopt;
  // Signs the decoded path again and compares the whole text, so a changed path, a changed MAC or
  // anything appended fails alike.
  if (!crypto::ConstantTimeEqual(signState(secret, nonce, *path), state)) return std::nullopt;
  return *path;
}

// Fills in the logger, random source and HTTP client when none was given, so the other methods use
// them without a check. The logger is read from deps_ after the move, which requires deps_ to be
// declared before logger_.
Service::Service(Deps deps)
    : deps_(std::move(deps)), logger_(deps_.Logger.value_or(log::Logger(log::Options{}))) {
  if (!deps_.Random) deps_.Random = crypto::SystemRandom;
  if (!deps_.HTTP) deps_.HTTP = [](const httpclient::Request& r) { return httpclient::Do(r); };
}

std::chrono::system_clock::time_point Service::Now() const {
  return (deps_.Clock ? *deps_.Clock : SystemClock()).Now();
}
// Asked anew on each call instead of being kept, so a changed cluster secret takes effect without
// a restart. Empty when no source was given.
std::string Service::SecretNow() const { return deps_.Secret ? deps_.Secret() : std::string(); }

// 18 bytes encode to exactly 24 base64url characters. Used for the state nonce, the device session
// and its binding.
Result<std::string> Service::nonce() const {
  auto bytes = crypto::RandomBytes(deps_.Random, 18);
  if (!bytes) return Fail(bytes.error());
  return crypto::Base64URLEncode(*bytes);
}

// No store and a blank value both mean "not configured" and give an empty record; a failed read or
// malformed text is an error. Secrets come back still sealed.
Result<Service::Stored> Service::load(const Context& ctx) const {
  if (!deps_.Store) return Stored{};
  auto value = deps_.Store->Get(ctx);
  if (!value) return Fail(value.error());
  if (strings::Trim(*value).empty()) return Stored{};
  // Parsing without exceptions yields a discarded value on bad input, which the object test below
  // turns into an error.
  auto j = nlohmann::json::parse(*value, nullptr, false);
  if (!j.is_object()) return Fail(Error("the Google sign-in settings are not valid JSON"));
  return record::FromLenient<Stored>(j);
}

// Returns an empty string when no secret opens the value, which clients treats as a client that is
// not configured. The current secret goes first; the others let a value sealed under another
// cluster secret still be read.
std::string Service::open(std::string_view sealed) const {
  if (sealed.empty()) return "";
  const std::string current = SecretNow();
  if (auto opened = platform::secretbox::Open(kPurposeGoogleSignIn, current, sealed); opened) {
    return *opened;
  }
  if (deps_.OpenSecrets) {
    for (const std::string& secret : deps_.OpenSecrets()) {
      if (secret.empty()) continue;
      if (auto opened = platform::secretbox::Open(kPurposeGoogleSignIn, secret, sealed); opened) {
        return *opened;
      }
    }
  }
  return "";
}

// Sets an id only together with its opened secret, so callers need to test the id alone. Settings
// that cannot be loaded count as no clients at all.
Service::Clients Service::clients(const Context& ctx) const {
  auto stored = load(ctx);
  if (!stored) return {};
  Clients c;
  if (!stored->client_id.empty()) {
    c.web_secret = open(stored->client_secret);
    if (!c.web_secret.empty()) c.web_id = stored->client_id;
  }
  if (!stored->device_client_id.empty()) {
    c.device_secret = open(stored->device_client_secret);
    if (!c.device_secret.empty()) c.device_id = stored->device_client_id;
  }
  return c;
}

// Tells only whether secrets are stored and never returns them. device_available goes further and
// needs the secret to open, so it can be false while has_device_client_secret is true. It reads
// the store again, hence a save has to be finished before this is called.
nlohmann::ordered_json Service::view(const http::Request& req, const Stored& stored) const {
  auto origin = pageOrigin(req);
  return {{"client_id", stored.client_id},
          {"has_client_secret", !stored.client_secret.empty()},
          {"device_client_id", stored.device_client_id},
          {"has_device_client_secret", !stored.device_client_secret.empty()},
          {"redirect_path", kCallbackPath},
          {"redirect_available", origin && redirectAllowed(*origin)},
          {"device_available", !clients(Context::Background()).device_id.empty()}};
}

// The redirect flow depends on the address of the page as well as on the client; the device flow
// needs just its client, and so also works on a bare IP address.
void Service::HandleStatus(http::Request& req, http::Response& resp) {
  const Clients c = clients(Context::Background());
  auto origin = pageOrigin(req);
  const bool redirect = !c.web_id.empty() && origin && redirectAllowed(*origin);
  const bool device = !c.device_id.empty();
  WriteJSON(resp, 200,
            {{"redirect", redirect}, {"device", device}, {"enabled", redirect || device}});
}

void Service::answerConfig(http::Request& req, http::Response& resp) {
  auto stored = load(Context::Background());
  if (!stored) return WriteError(resp, 500, stored.error().Message());
  WriteJSON(resp, 200, view(req, *stored));
}

void Service::HandleGetConfig(http::Request& req, http::Response& resp) { answerConfig(req, resp); }

// Replaces the settings as a whole. Both clients are checked into "next" first and written with
// one Set, so a refusal of either leaves the stored settings as they were.
void Service::HandlePutConfig(http::Request& req, http::Response& resp) {
  auto body = http::BindJSON(req, http::Rules());
  if (!body) return WriteError(resp, 400, body.error().message);
  const Context ctx = Context::Background();
  if (!deps_.Store) return WriteError(resp, 500, "no settings store");
  auto clear = body->find("clear");
  // Only a JSON true clears. The empty text stored here is what load reads as "not configured".
  if (clear != body->end() && clear->is_boolean() && clear->get<bool>()) {
    if (auto st = deps_.Store->Set(ctx, ""); !st)
      return WriteError(resp, 500, st.error().Message());
    return answerConfig(req, resp);
  }
  // Settings that cannot be read count as empty, so they can be saved over, but then each client's
  // secret has to be entered again.
  Stored current = load(ctx).value_or(Stored{});
  const std::string secret = SecretNow();

  Stored next;
  // One client: a new id needs its secret; the same id keeps the stored one.
  const auto client = [&](const char* id_key, const char* secret_key, const std::string& old_id,
                          const std::string& old_sealed, std::string& id_out,
                          std::string& sealed_out, const char* missing) -> bool {
    const std::string id(strings::Trim(Text(*body, id_key)));
    // Both outputs stay empty, so leaving an id out of the request removes that client along with
    // its secret.
    if (id.empty()) return true;  // removed
    // A stored secret belongs to its id. Going from id "a" to "b" without a secret leaves this
    // empty and ends in the 400 below, while resending "a" without one keeps the old sealed value.
    std::string sealed = id == old_id ? old_sealed : "";
    const std::string plain(strings::Trim(Text(*body, secret_key)));
    if (!plain.empty()) {
      if (secret.empty()) {
        api::apperror::WriteReason(
            req, resp, 500, "",
            "this node has no cluster secret to protect the client secret with");
        return false;
      }
      auto s = platform::secretbox::Seal(kPurposeGoogleSignIn, secret, plain);
      if (!s) {
        WriteError(resp, 500, s.error().Message());
        return false;
      }
      sealed = *s;
    }
    if (sealed.empty()) {
      WriteError(resp, 400, missing);
      return false;
    }
    id_out = id;
    sealed_out = sealed;
    return true;
  };
  // On false the helper has already written the answer, so nothing more may be sent.
  if (!client("client_id", "client_secret", current.client_id, current.client_secret,
              next.client_id, next.client_secret, "the web client needs its client secret")) {
    return;
  }
  if (!client("device_client_id", "device_client_secret", current.device_client_id,
              current.device_client_secret, next.device_client_id, next.device_client_secret,
              "the device client needs its client secret")) {
    return;
  }
  next.updated_at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now()));
  if (auto st = deps_.Store->Set(ctx, record::ToJson(next).dump()); !st) {
    return WriteError(resp, 500, st.error().Message());
  }
  logger_.Info("auth: Google sign-in settings saved",
               {{"web", !next.client_id.empty()}, {"device", !next.device_client_id.empty()}});
  answerConfig(req, resp);
}

// HandleCallback passes an empty value and a max_age of 0 to blank the cookie; name and path must
// stay the same as at the start, or the browser would treat it as another cookie. Lax is needed
// because the return from Google is a top-level navigation from another site, on which a Strict
// cookie would be withheld.
void Service::setStateCookie(http::Response& resp, const std::string& value, bool secure,
                             std::int64_t max_age) const {
  http::SetCookie(resp, {.name = std::string(kStateCookie),
                         .value = value,
                         .path = std::string(kCookiePath),
                         .max_age = max_age,
                         .http_only = true,
                         .secure = secure,
                         .same_site = max_age > 0 ? "Lax" : ""});
}

// Failures redirect to the sign-in page instead of answering JSON, because the browser navigates
// here directly.
void Service::HandleStart(http::Request& req, http::Response& resp) {
  const Clients c = clients(Context::Background());
  auto origin = pageOrigin(req);
  if (c.web_id.empty() || !origin || !redirectAllowed(*origin)) {
    return resp.Redirect(302, ErrorRedirect(kNotAvailableHere));
  }
  auto n = nonce();
  if (!n) return resp.Redirect(302, ErrorRedirect(n.error().Message()));
  setStateCookie(resp, *n, origin->starts_with("https:"), kStateLifetime.count());
  // The return path is cleaned before it is signed, so the state vouches for the cleaned form.
  const std::string state = signState(SecretNow(), *n, safeReturn(req.QueryOr("return")));
  const Form query{{"client_id", c.web_id},
                   {"prompt", "select_account"},
                   {"redirect_uri", *origin + std::string(kCallbackPath)},
                   {"response_type", "code"},
                   {"scope", "openid email"},
                   {"state", state}};
  resp.Redirect(302, deps_.Endpoints.Auth + "?" + FormEncode(query));
}

// True the first time a nonce is seen, false after that: emplace does not insert a key that is
// already there. Expired entries are dropped on each call, which keeps the map from growing
// without end.
bool Service::useNonce(const std::string& n) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  std::erase_if(used_nonces_, [&](const auto& entry) { return entry.second <= now; });
  return used_nonces_.emplace(n, now + kStateLifetime).second;
}

// The state is checked before anything else in the query is looked at, even Google's own error.
// checkState runs before useNonce, so only a nonce with a valid state is recorded as spent.
void Service::HandleCallback(http::Request& req, http::Response& resp) {
  const std::string cookie = http::CookieValue(req, kStateCookie).value_or("");
  // The cookie is blanked up front, so every outcome below does it; its value was read from the
  // request beforehand.
  setStateCookie(resp, "", false, 0);
  auto path = checkState(SecretNow(), cookie, req.QueryOr("state"));
  // A state answers once: a replay of the same callback (its cookie copied along) starts nothing.
  if (!path || !useNonce(cookie)) return resp.Redirect(302, ErrorRedirect(kStateRefused));
  if (std::string error = req.QueryOr("error"); !error.empty()) {
    return resp.Redirect(302, ErrorRedirect("Google: " + error));
  }
  const Clients c = clients(Context::Background());
  auto origin = pageOrigin(req);
  if (c.web_id.empty() || !origin) {
    return resp.Redirect(302, ErrorRedirect("Google sign-in is not configured"));
  }
  // OAuth requires the redirect_uri here to equal the one sent by HandleStart, so both must build
  // it from pageOrigin in the same way.
  auto token = exchange({{"code", req.QueryOr("code")},
                         {"client_id", c.web_id},
                         {"client_secret", c.web_secret},
                         {"redirect_uri", *origin + std::string(kCallbackPath)},
                         {"grant_type", "authorization_code"}});
  if (!token) return resp.Redirect(302, ErrorRedirect(token.error().Message()));
  if (std::string message = signIn(req, resp, token->access_token); !message.empty()) {
    return resp.Redirect(302, ErrorRedirect(message));
  }
  resp.Redirect(302, safeReturn(*path));
}

// Asks Google for a code and opens a session for it. The page gets the session id and the user
// code; the device code stays on the server, and the binding goes into a cookie that scripts
// cannot read.
void Service::HandleDeviceStart(http::Request& req, http::Response& resp) {
  const Clients c = clients(Context::Background());
  if (c.device_id.empty()) return WriteError(resp, 400, kDeviceNotConfigured);
  auto answer =
      post(deps_.Endpoints.Device, {{"client_id", c.device_id}, {"scope", "openid email"}});
  if (!answer) return WriteError(resp, 502, answer.error().Message());
  const std::string code = Text(*answer, "device_code");
  if (code.empty()) {
    return WriteError(
        resp, 502,
        "Google refused: " + Text(*answer, "error") + " " + Text(*answer, "error_description"));
  }
  // Google's own name for the member comes first, then the one of the OAuth device flow standard.
  std::string url = Text(*answer, "verification_url");
  if (url.empty()) url = Text(*answer, "verification_uri");
  std::int64_t interval = Number(*answer, "interval");
  // A missing, zero or negative value would allow polling without pause, or below, a session that
  // has expired at once.
  if (interval <= 0) interval = 5;
  std::int64_t expires_in = Number(*answer, "expires_in");
  if (expires_in <= 0) expires_in = 600;

  auto session = nonce();
  auto binding = nonce();
  if (!session || !binding) return WriteError(resp, 500, "random source failed");
  const auto now = Now();
  {
    std::lock_guard lock(mu_);
    // Sessions nobody polled to the end are removed here, at the next start.
    std::erase_if(devices_, [&](const auto& entry) { return entry.second.exp < now; });
    while (devices_.size() >= kMaxPendingDevices) devices_.erase(devices_.begin());
    devices_[*session] = Device{.code = code,
                                .binding = *binding,
                                .interval = std::chrono::seconds(interval),
                                .exp = now + std::chrono::seconds(expires_in)};
  }
  // Only the browser that asked for the code may collect the sign-in it leads to.
  auto origin = pageOrigin(req);
  http::SetCookie(resp, {.name = std::string(kDeviceCookie),
                         .value = *binding,
                         .path = std::string(kCookiePath),
                         .max_age = expires_in,
                         .http_only = true,
                         .secure = origin && origin->starts_with("https:"),
                         .same_site = "Strict"});
  WriteJSON(resp, 200,
            {{"session", *session},
             {"user_code", Text(*answer, "user_code")},
             {"verification_url", url},
             {"interval", interval},
             {"expires_in", expires_in}});
}

// Answers 200 with "pending" while the user has not finished, "ok" once signed in, and 410 when
// the session is unknown, expired or held by another browser, without telling which.
void Service::HandleDevicePoll(http::Request& req, http::Response& resp) {
  const std::string session = req.QueryOr("session");
  const std::string binding = http::CookieValue(req, kDeviceCookie).value_or("");
  const auto now = Now();
  std::optional<Device> found;
  bool too_early = false;
  {
    // The lock covers only the lookup, and the entry is copied out, so a slow answer from Google
    // does not hold up other sign-ins.
    std::lock_guard lock(mu_);
    auto it = devices_.find(session);
    if (it != devices_.end() && !binding.empty() &&
        crypto::ConstantTimeEqual(it->second.binding, binding)) {
      // Reserves the next slot before Google is asked, so parallel polls do not each cause a
      // request. With an interval of 5, a poll let through at second 0 sets the next to 5, and one
      // at second 3 gets "pending" from here.
      if (now < it->second.next) {
        too_early = true;
      } else {
        it->second.next = now + it->second.interval;
      }
      found = it->second;
    }
  }
  if (!found || now > found->exp) return WriteError(resp, 410, kCodeExpired);
  if (too_early) return WriteJSON(resp, 200, {{"status", "pending"}});
  const Clients c = clients(Context::Background());
  if (c.device_id.empty()) return WriteError(resp, 400, kDeviceNotConfigured);

  auto token = exchange({{"client_id", c.device_id},
                         {"client_secret", c.device_secret},
                         {"device_code", found->code},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  // Takes mu_ itself, so it must be called with the lock released.
  const auto forget = [&] {
    std::lock_guard lock(mu_);
    devices_.erase(session);
  };
  if (!token) {
    if (token.error().Is(kErrPending)) return WriteJSON(resp, 200, {{"status", "pending"}});
    if (token.error().Is(kErrSlowDown)) {
      // Looked up again because the lock was free during the exchange and another request may have
      // removed the session.
      std::lock_guard lock(mu_);
      if (auto it = devices_.find(session); it != devices_.end()) it->second.interval += 5s;
      return WriteJSON(resp, 200, {{"status", "pending"}});
    }
    forget();
    return WriteError(resp, 401, token.error().Message());
  }
  // The device code is used up once it has given a token, so the session goes even if signIn then
  // refuses the account.
  forget();
  if (std::string message = signIn(req, resp, token->access_token); !message.empty()) {
    return WriteError(resp, 401, message);
  }
  WriteJSON(resp, 200, {{"status", "ok"}});
}

// Returns any JSON object whatever the HTTP status, because OAuth reports errors such as
// authorization_pending as JSON with a 4xx status; the caller reads the "error" member.
Result<nlohmann::json> Service::post(const std::string& url, const Form& form) const {
  httpclient::Request r{.method = "POST",
                        .url = url,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                    {"Accept", "application/json"}},
                        .body = FormEncode(form),
                        .timeout = deps_.Timeout};
  auto answer = deps_.HTTP(r);
  if (!answer) return Fail(Wrap("cannot reach Google", answer.error()));
  std::string_view body = answer->body;
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Failf("unexpected answer from Google (HTTP {})", answer->status);
  return j;
}

// Shared by both flows, which differ only in the form they pass. The sentinels tell
// HandleDevicePoll to keep waiting; the other errors are final and carry text for the user.
Result<Service::Exchanged> Service::exchange(const Form& form) const {
  auto answer = post(deps_.Endpoints.Token, form);
  if (!answer) return Fail(answer.error());
  const std::string error = Text(*answer, "error");
  if (error.empty()) {
    std::string token = Text(*answer, "access_token");
    if (token.empty()) return Fail(Error("Google returned no access token"));
    return Exchanged{std::move(token)};
  }
  if (error == "slow_down") return Fail(kErrSlowDown);
  if (error == "authorization_pending") return Fail(kErrPending);
  if (error == "access_denied") return Fail(Error("the sign-in was declined on Google"));
  if (error == "expired_token") return Fail(Error(kCodeExpired));
  return Failf("Google refused the sign-in: {} {}", error, Text(*answer, "error_description"));
}

// Returns an empty string on success, otherwise the message to show; each caller wraps it in its
// own kind of answer. It creates no accounts: the address must already belong to a user here.
std::string Service::signIn(const http::Request& req, http::Response& resp,
                            const std::string& access_token) const {
  auto answer = deps_.HTTP(
      {.method = "GET",
       .url = deps_.Endpoints.UserInfo,
       .headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}},
       .timeout = deps_.Timeout});
  if (!answer) return "cannot reach Google: " + answer.error().Message();
  std::string_view body = answer->body;
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  auto info = nlohmann::json::parse(body, nullptr, false);
  if (answer->status != 200 || !info.is_object()) {
    return fmt::format("Google did not return the account (HTTP {})", answer->status);
  }
  const std::string email = strings::ToLower(strings::Trim(Text(info, "email")));
  auto verified = info.find("email_verified");
  // Accepts true as a boolean or as the text "true". A missing member counts as not verified,
  // since an unconfirmed address does not show who owns it.
  const bool is_verified =
      verified != info.end() && ((verified->is_boolean() && verified->get<bool>()) ||
                                 (verified->is_string() && verified->get<std::string>() == "true"));
  if (email.empty() || !is_verified) return "this Google account has no verified email address";

  std::optional<users::User> user;
  if (deps_.Users) {
    if (auto found = deps_.Users(Context::Background(), email); found) user = *found;
  }
  if (!user) {
    logger_.Warn("auth: Google sign-in for an unknown account",
                 {{"email", email}, {"ip", req.client_ip}});
    return "no user here has the address " + email + " \u2014 an admin has to invite it first";
  }
  if (!deps_.Auth) return "sign-in is not available";
  if (auto st = deps_.Auth(req, resp, *user); !st) return st.error().Message();
  logger_.Info("auth: signed in with Google", {{"user", user->Email}});
  return "";
}

}  // namespace keldra::auth::google
