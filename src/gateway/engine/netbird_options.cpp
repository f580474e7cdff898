/*
 * Turns the optional "netbird" member of a route request into normalized options, or into the
 * first error found. Small helpers read one member each and separate a wrong JSON type from a
 * missing value, which counts as unset. The main function then trims, lowercases, fills in
 * defaults and checks the values one after another. Mode and auth come first because later checks
 * on groups, path prefix, password and PIN depend on them.
 */
#include "gateway/engine/netbird_options.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/engine/errors.h"
#include "gateway/engine/request.h"
#include "lib/base/strings.h"

namespace keldra::gateway::engine {

namespace {

constexpr std::size_t kMaxSSOGroups = 32;
constexpr std::size_t kMaxSSOGroupBytes = 128;
constexpr std::size_t kMaxTargetIDBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kMinPinDigits = 4;
constexpr std::size_t kMaxPinDigits = 12;

// A member that must be a string when present; absent and null read as empty.
Result<std::string> Text(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("json member \"netbird.{}\" is not a string", key);
  return it->get<std::string>();
}

// Names are trimmed before they are compared, and blanks and repeats are dropped while the first
// order is kept: [" dev ", "dev", ""] gives ["dev"].
Result<std::vector<std::string>> SSOGroups(const nlohmann::json& j) {
  std::vector<std::string> out;
  auto it = j.find("sso_groups");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("json member \"netbird.sso_groups\" is not a list");
  for (const auto& g : *it) {
    if (!g.is_string()) return Failf("json member \"netbird.sso_groups\" holds a non-string");
    std::string name(strings::Trim(g.get<std::string>()));
    if (name.empty() || std::ranges::find(out, name) != out.end()) continue;
    if (name.size() > kMaxSSOGroupBytes || strings::HasLineBreak(name)) {
      return Invalidf("invalid SSO group name {}", strings::Quoted(name));
    }
    out.push_back(std::move(name));
  }
  // The limit counts what is left after duplicates are dropped, so 40 entries with 10 distinct
  // names pass.
  if (out.size() > kMaxSSOGroups) return Invalidf("at most {} SSO groups", kMaxSSOGroups);
  return out;
}

// An absent or null override gives an empty optional, which is a success and not an error.
Result<std::optional<NetBirdTarget>> TargetOverride(const nlohmann::json& j) {
  auto it = j.find("target_override");
  if (it == j.end() || it->is_null()) return std::optional<NetBirdTarget>();
  if (!it->is_object()) return Failf("json member \"netbird.target_override\" is not an object");
  auto type = Text(*it, "type");
  if (!type) return std::unexpected(type.error());
  auto id = Text(*it, "id");
  if (!id) return std::unexpected(id.error());
  // The type is lowercased for comparison, but the id keeps its case and only loses surrounding
  // blanks.
  NetBirdTarget t{.Type = strings::LowerTrimmed(*type), .ID = std::string(strings::Trim(*id))};
  if (t.Type != "subnet" && t.Type != "host" && t.Type != "peer") {
    return Fail(Invalid("NetBird target type must be subnet, host or peer"));
  }
  // Blanks inside the id and slashes are refused, as are ids longer than 64 bytes.
  bool bad_id = t.ID.empty() || t.ID.size() > kMaxTargetIDBytes ||
                std::ranges::any_of(t.ID, [](char c) { return strings::IsSpace(c) || c == '/'; });
  if (bad_id) return Fail(Invalid("NetBird target id is required"));
  return std::optional<NetBirdTarget>(std::move(t));
}

}  // namespace

Result<NetBirdOptions> NormalizeNetBirdOptions(const Route& route, const nlohmann::json* options) {
  // Static, so the reference below stays valid when no options were passed.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& in = options != nullptr ? *options : kEmpty;
  NetBirdOptions out;

  auto mode = Text(in, "mode");
  if (!mode) return std::unexpected(mode.error());
  out.Mode = strings::LowerTrimmed(*mode);
  if (out.Mode.empty()) out.Mode = "http";
  if (out.Mode != "http" && out.Mode != "tcp") {
    return Fail(Invalid("NetBird mode must be http or tcp"));
  }

  auto auth = Text(in, "auth");
  if (!auth) return std::unexpected(auth.error());
  out.Auth = strings::LowerTrimmed(*auth);
  if (out.Auth.empty()) out.Auth = "none";
  if (out.Auth != "none" && out.Auth != "sso" && out.Auth != "password" && out.Auth != "pin") {
    return Fail(Invalid("NetBird auth must be none, sso, password or pin"));
  }
  // Compared after the defaults are applied, so a tcp service that leaves auth out gets "none" and
  // passes.
  if (out.Mode == "tcp" && out.Auth != "none") {
    return Fail(Invalid("a NetBird tcp service can't ask for a login — use auth none"));
  }

  auto crowdsec = Text(in, "crowdsec");
  if (!crowdsec) return std::unexpected(crowdsec.error());
  out.CrowdSec = strings::LowerTrimmed(*crowdsec);
  // Leaving the member out turns the protection on; only an explicit "off" disables it.
  if (out.CrowdSec.empty()) out.CrowdSec = "enforce";
  if (out.CrowdSec != "enforce" && out.CrowdSec != "off") {
    return Fail(Invalid("CrowdSec must be enforce or off"));
  }

  // Forwarding the host header is the default; a null keeps it, and only a boolean can change it.
  out.PassHostHeader = true;
  if (auto it = in.find("pass_host_header"); it != in.end() && !it->is_null()) {
    if (!it->is_boolean())
      return Failf("json member \"netbird.pass_host_header\" is not a boolean");
    out.PassHostHeader = it->get<bool>();
  }

  auto cluster = Text(in, "proxy_cluster");
  if (!cluster) return std::unexpected(cluster.error());
  out.ProxyCluster = strings::LowerTrimmed(*cluster);
  if (!out.ProxyCluster.empty() && !IsRouteHostname(out.ProxyCluster)) {
    return Fail(Invalid("proxy cluster must be a hostname"));
  }

  // The list is checked for any auth, so a malformed one is refused even when it would not be
  // used; it is kept only for "sso".
  auto groups = SSOGroups(in);
  if (!groups) return std::unexpected(groups.error());
  if (out.Auth == "sso") out.SSOGroups = std::move(*groups);

  auto target = TargetOverride(in);
  if (!target) return std::unexpected(target.error());
  out.TargetOverride = std::move(*target);

  // An omitted mode has already become "http", so an h2c route is refused unless the request asks
  // for tcp.
  if (out.Mode == "http" && strings::LowerTrimmed(route.TargetScheme) == "h2c") {
    return Fail(
        Invalid("NetBird's reverse proxy can't reach an h2c (gRPC) upstream — publish this route "
                "through the gateway"));
  }
  if (out.Mode == "tcp" && !route.PathPrefix.empty()) {
    return Fail(Invalid("a NetBird tcp service forwards the whole port — remove the path prefix"));
  }

  // A password of the wrong JSON type is refused under any auth, but its length and line breaks
  // count only when auth is "password". An empty one passes here, and the value is not copied into
  // the result.
  auto password = Text(in, "password");
  if (!password) return std::unexpected(password.error());
  if (out.Auth == "password" && !password->empty() &&
      (password->size() > kMaxPasswordBytes || strings::HasLineBreak(*password))) {
    return Invalidf("NetBird password must be one line of at most {} characters",
                    kMaxPasswordBytes);
  }
  auto pin = Text(in, "pin");
  if (!pin) return std::unexpected(pin.error());
  if (out.Auth == "pin" && !pin->empty()) {
    // Compares against ASCII digits and works on the text, so leading zeros count: "0042" is a
    // valid four-digit PIN.
    bool digits = std::ranges::all_of(*pin, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || pin->size() < kMinPinDigits || pin->size() > kMaxPinDigits) {
      return Invalidf("NetBird PIN must be {}-{} digits", kMinPinDigits, kMaxPinDigits);
    }
  }
  return out;
}

}  // namespace keldra::gateway::engine
