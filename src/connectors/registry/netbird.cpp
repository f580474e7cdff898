/*
 * Checks, tests and stores the connection to one NetBird account. The endpoint is normalised and
 * reduced to a fingerprint, the overrides are checked, and only then does the prober contact the
 * server. Testing ends there with a preview; creating runs the same test first, then seals the
 * token, merges the config, persists the row and triggers a sync. The prober pointer is shared
 * between threads and is read and set under the service's mutex.
 */
#include "connectors/registry/netbird.h"

#include <charconv>

#include <fmt/format.h>

#include "connectors/registry/service.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::registry {

namespace {

// The preview reads a whole account, which may take long on a slow management server.
constexpr auto kNetBirdProbeLimit = std::chrono::seconds(150);

// Puts the detail behind the kind's own text, as in "invalid probe endpoint: at most 32 relays",
// and wraps the kind so that callers can still match it with Is.
Error Invalid(const Sentinel& kind, std::string message) {
  return WrapAs(kind, std::string(kind.Message()) + ": " + message, Error(kind));
}

// The whole text must be a number from 1 to 65535: "80a" stops before the end, "65536" and "-1"
// parse but fall outside the range, and a number too large for int fails through ec.
bool ValidPort(std::string_view port) {
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return !port.empty() && ec == std::errc() && p == port.data() + port.size() && n >= 1 &&
         n <= 65535;
}

bool ValidHostPort(std::string_view text) {
  // The last colon splits host from port, which is what lets "[::1]:3478" give "[::1]" and "3478".
  // A bracketed address without a port, "[::1]", splits inside the brackets and is refused because
  // the host part then lacks its "]".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 host must be in brackets
  }
  return !host.empty() && host.find('/') == std::string_view::npos &&
         host.find(' ') == std::string_view::npos && ValidPort(port);
}

bool ValidRelayURL(std::string_view text) {
  auto sep = text.find("://");
  std::string scheme = strings::ToLower(text.substr(0, sep));
  if (scheme != "rels" && scheme != "rel" && scheme != "wss" && scheme != "ws") return false;
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A bare "/" is tolerated, but a longer path, a query or a fragment is refused.
  if (!path.empty() && path != "/") return false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" /") != std::string_view::npos) return false;
  return port.empty() || ValidPort(port);
}

}  // namespace

nlohmann::ordered_json ToJson(const NetBirdPreview& p) {
  nlohmann::ordered_json matched = nlohmann::ordered_json::array();
  for (const auto& m : p.MatchedHosts) {
    matched.push_back({{"host_id", m.HostID},
                       {"host_name", m.HostName},
                       {"peer_name", m.PeerName},
                       {"by", m.By}});
  }
  return {{"peers", p.Peers},
          {"peers_online", p.PeersOnline},
          {"networks", p.Networks},
          {"groups", p.Groups},
          {"reverse_proxy_services", p.ReverseProxyServices},
          {"matched_hosts", std::move(matched)}};
}

std::string NormalizeNetBirdEndpoint(std::string_view endpoint) {
  std::string s(strings::Trim(endpoint));
  if (s.empty()) return std::string(kNetBirdCloudURL);
  while (s.ends_with('/')) s.pop_back();
  if (s.size() >= 4 && s.ends_with("/api")) s.resize(s.size() - 4);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

Result<std::string> NetBirdFingerprint(std::string_view endpoint) {
  std::string normal = NormalizeNetBirdEndpoint(endpoint);
  auto url = httpclient::ParseURL(normal);
  // Credentials belong in the token: a user name or password in the URL would go to the server
  // besides it and be quoted wherever the endpoint is, so such a URL is refused without being
  // shown, whether it parses or not.
  if ((url && (!url->user.empty() || !url->password.empty())) ||
      (!url && normal.find('@') != std::string::npos)) {
    return Fail(Invalid(kErrInvalidAPIURL,
                        "a user name or password in the URL is not allowed (use the API token)"));
  }
  // Only http(s): the token travels in a header, and no other scheme may carry it anywhere.
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return Fail(Invalid(kErrInvalidAPIURL, strings::Quoted(endpoint)));
  }
  return "netbird/" + strings::ToLower(url->HostPort());
}

// Blank overrides count as not given and pass. The first bad value ends the check, and its message
// names the field and quotes the trimmed text.
Status ValidateNetBirdOverrides(const NetBirdRequest& req) {
  for (auto [key, value] :
       {std::pair<const char*, const std::string*>{"signal", &req.Signal}, {"stun", &req.STUN}}) {
    auto v = strings::Trim(*value);
    if (!v.empty() && !ValidHostPort(v)) {
      return Fail(Invalid(kErrInvalidProbeEndpoint,
                          fmt::format("{} {} (want host:port)", key, strings::Quoted(v))));
    }
  }
  if (!req.Relays) return Ok();
  // The limit counts the entries as sent, blank ones included.
  if (req.Relays->size() > kMaxRelays) {
    return Fail(Invalid(kErrInvalidProbeEndpoint, fmt::format("at most {} relays", kMaxRelays)));
  }
  for (const auto& relay : *req.Relays) {
    auto v = strings::Trim(relay);
    if (v.empty()) continue;
    if (v.find("://") != std::string_view::npos) {
      if (!ValidRelayURL(v)) {
        return Fail(Invalid(kErrInvalidProbeEndpoint,
                            fmt::format("relay {} (want rels://host[:port])", strings::Quoted(v))));
      }
    } else if (!ValidHostPort(v)) {
      return Fail(Invalid(
          kErrInvalidProbeEndpoint,
          fmt::format("relay {} (want rels://host[:port] or host:port)", strings::Quoted(v))));
    }
  }
  return Ok();
}

// Starts from the stored object, so keys that the request does not touch survive; stored text that
// is not a JSON object is treated as empty. With {"relays":["a:1"],"stun":"s:3478"} stored, a
// request with signal "x:1" and an empty relay list yields {"signal":"x:1","stun":"s:3478"}.
Result<std::string> MergeNetBirdConfig(std::string_view stored, const NetBirdRequest& req) {
  // Sorted keys: std::map-backed json.
  nlohmann::json cfg = nlohmann::json::object();
  if (!strings::Trim(stored).empty()) {
    auto parsed = nlohmann::json::parse(stored, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) cfg = std::move(parsed);
  }
  // A blank signal or STUN keeps the stored value, so these two cannot be removed this way. A
  // relay list that is given replaces the stored one as a whole.
  if (auto v = strings::Trim(req.Signal); !v.empty()) cfg["signal"] = v;
  if (auto v = strings::Trim(req.STUN); !v.empty()) cfg["stun"] = v;
  if (req.Relays) {
    std::vector<std::string> relays;
    for (const auto& r : *req.Relays) {
      if (auto v = strings::Trim(r); !v.empty()) relays.emplace_back(v);
    }
    if (relays.empty()) {
      cfg.erase("relays");
    } else {
      cfg["relays"] = relays;
    }
  }
  if (cfg.empty()) return std::string();
  // dump throws when a string is not valid UTF-8, which the host checks do not rule out; the
  // exception becomes an ordinary error result here.
  try {
    return cfg.dump();
  } catch (const std::exception& e) {
    return Fail(Wrap("connectors: netbird config", Error(e.what())));
  }
}

// The service keeps the bare pointer and does not own it. A running test works with its own copy
// outside the lock, so the prober must outlive such a test even after it is replaced; a null
// pointer makes the connector unavailable.
void Service::SetNetBirdProber(NetBirdProber* prober) {
  std::lock_guard lock(mu_);
  netbird_prober_ = prober;
}

Result<NetBirdPreview> Service::TestNetBird(const Context& ctx, const NetBirdRequest& req) {
  std::string endpoint = NormalizeNetBirdEndpoint(req.Endpoint);
  // Called only for its checks here; the fingerprint itself is not needed for a test.
  if (auto fp = NetBirdFingerprint(endpoint); !fp) return Fail(fp.error());
  if (auto st = ValidateNetBirdOverrides(req); !st) return Fail(st.error());
  NetBirdProber* prober;
  {
    // The lock covers only the copy of the pointer. Held during the probe, it could block other
    // users of the mutex for up to 150 seconds.
    std::lock_guard lock(mu_);
    prober = netbird_prober_;
  }
  if (prober == nullptr) return Fail(kErrNetBirdUnavailable);
  auto [probe_ctx, cancel] = WithTimeout(ctx, kNetBirdProbeLimit);
  return prober->ProbeNetBird(probe_ctx, endpoint, strings::Trim(req.Secret));
}

Result<NetBirdCreated> Service::CreateNetBird(const Context& ctx, const NetBirdRequest& req) {
  std::string endpoint = NormalizeNetBirdEndpoint(req.Endpoint);
  auto fp = NetBirdFingerprint(endpoint);
  if (!fp) return Fail(fp.error());
  auto rows = repo_.List(ctx);
  if (!rows) return Fail(rows.error());
  std::optional<Connector> existing;
  for (const auto& r : *rows) {
    if (r.Type != kTypeNetBird) continue;
    // One account at most: a NetBird row with another fingerprint ends the request before the
    // server is contacted, while a row with the same one is taken as a reconnect.
    if (r.Fingerprint != *fp) return Fail(kErrAlreadyConfigured);
    existing = r;
  }
  // Probing comes before sealing and storing, so a wrong token or an unreachable server leaves the
  // stored row as it was. This call also checks the overrides that are merged below.
  auto preview = TestNetBird(ctx, req);
  if (!preview) return Fail(preview.error());
  auto sealed = cipher_.Encrypt(strings::Trim(req.Secret));
  if (!sealed) return Fail(sealed.error());
  Connector row{.Type = std::string(kTypeNetBird),
                .Endpoint = endpoint,
                .SecretEnc = std::move(*sealed),
                .SkipTLSVerify = false,
                .Fingerprint = *fp,
                .Enabled = true};
  // A reconnect replaces the endpoint and token but keeps the administrator's settings; without
  // this, a disabled connector would be switched on again and its pin lost. The config must be
  // copied before the merge, which builds on it.
  if (existing) {
    row.Enabled = existing->Enabled;
    row.PollerNode = existing->PollerNode;
    row.Config = existing->Config;
  }
  auto config = MergeNetBirdConfig(row.Config, req);
  if (!config) return Fail(config.error());
  row.Config = std::move(*config);
  if (auto st = Persist(ctx, row); !st) return Fail(st.error());
  TriggerSync();
  // The answer carries the row read back from the repository, not the one built above, and tells
  // whether the account was connected before.
  auto stored = repo_.GetByFingerprint(ctx, row.Fingerprint);
  if (!stored) return Fail(stored.error());
  return NetBirdCreated{std::move(*stored), std::move(*preview), existing.has_value()};
}

}  // namespace keldra::connectors::registry
