/*
 * Brings a domain's wanted service and an existing one into the same form, Desired, so that both
 * can be compared by a hash, and builds the request bodies. Routes are gathered per domain, then
 * each is resolved against the pass's snapshot into target specs. Create and update share the
 * builders for targets and auth; an update also hands them the current values, so that settings
 * not managed here survive.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "netbird/publish/pass.h"

// What a domain's service should look like, how an existing one is described in the same terms,
// their revisions, and the bodies that create and update a service.
namespace keldra::netbird::publish::detail {

namespace {

// Makes "/" and an empty path the same key, so a target listed with "/" equals one sent without a
// path.
std::string PathKey(std::string_view p) { return p == "/" ? std::string() : std::string(p); }

TargetKey KeyOf(const ServiceTargetSpec& t) {
  TargetKey k{t.TargetType, t.TargetID, PathKey(t.Path), t.Protocol, t.Host, t.Port};
  if (t.Options.is_object()) {
    auto skip = t.Options.find("skip_tls_verify");
    k.SkipTLS = skip != t.Options.end() && skip->is_boolean() && skip->get<bool>();
    auto rewrite = t.Options.find("path_rewrite");
    k.Preserve = rewrite != t.Options.end() && rewrite->is_string() && *rewrite == "preserve";
  }
  return k;
}

// Rev hashes the keys in list order, so both sides of a comparison need this order. It is textual:
// port 10000 sorts before 9000.
void SortKeys(std::vector<TargetKey>& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const TargetKey& a, const TargetKey& b) { return a.Text() < b.Text(); });
}

// A current target is matched by type, id, host and path. Port and protocol do not count, so
// moving a target from port 80 to 8080 keeps its options, while a new host or path starts with
// none.
Json TargetsBody(const std::vector<ServiceTargetSpec>& specs,
                 const std::vector<ServiceTargetSpec>& current) {
  Json out = Json::array();
  for (const auto& spec : specs) {
    Json options = Json::object();
    for (const auto& cur : current) {
      if (cur.TargetType == spec.TargetType && cur.TargetID == spec.TargetID &&
          cur.Host == spec.Host && PathKey(cur.Path) == PathKey(spec.Path)) {
        if (cur.Options.is_object()) options = cur.Options;
        break;
      }
    }
    // Options NetBird or an administrator set survive; the two this engine manages follow the
    // routes.
    options.erase("skip_tls_verify");
    options.erase("path_rewrite");
    for (const auto& [k, v] : spec.Options.items()) options[k] = v;
    Json t{{"target_id", spec.TargetID}, {"target_type", spec.TargetType},
           {"protocol", spec.Protocol},  {"host", spec.Host},
           {"port", spec.Port},          {"enabled", spec.Enabled},
           {"options", options}};
    if (!spec.Path.empty()) t["path"] = spec.Path;
    out.push_back(std::move(t));
  }
  return out;
}

Json AuthBody(const Json* current, const Desired& d) {
  Json auth = current != nullptr && current->is_object() ? DeepCopy(*current) : Json::object();
  if (d.Bearer && !d.Groups.empty()) {
    auth["bearer_auth"] = {{"enabled", true}, {"distribution_groups", d.Groups}};
  } else {
    auth["bearer_auth"] = nullptr;
  }
  auth["password_auth"] = {{"enabled", d.PasswordOn}, {"password", d.Password}};
  auth["pin_auth"] = {{"enabled", d.PinOn}, {"pin", d.Pin}};
  return auth;
}

}  // namespace

std::string TargetKey::Text() const {
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", Type, ID, Path, Protocol, Host, Port, SkipTLS,
                     Preserve);
}

Json DeepCopy(const Json& j) {
  if (j.is_null()) return j;
  return Json::parse(j.dump());
}

// Splits at the last colon, so the colons inside brackets stay in the host: "[::1]:8443" gives
// "::1" and 8443. The outputs are written only on success; a missing colon, an empty host part or
// a port outside 1 to 65535 returns false.
bool SplitHostPort(std::string_view text, std::string& host, std::int64_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view rest = text.substr(colon + 1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data() || n < 1 || n > 65535) return false;
  std::string_view h = text.substr(0, colon);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  host = std::string(h);
  port = n;
  return true;
}

// Keeps the first 8 digest bytes, which makes 16 hex characters. Key names, key order and the null
// for empty lists are part of the hashed text, so altering them alters revisions of services that
// did not change. Password and PIN count only as on or off; their values are left out.
std::string Rev(const Desired& d, std::string_view suffix) {
  nlohmann::ordered_json j;
  j["domain"] = d.Domain;
  j["mode"] = d.Mode;
  j["enabled"] = d.Enabled;
  j["pass_host_header"] = d.PassHostHeader;
  j["crowdsec"] = d.CrowdSec;
  if (d.Targets.empty()) {
    j["targets"] = nullptr;
  } else {
    j["targets"] = nlohmann::ordered_json::array();
    for (const auto& t : d.Targets) {
      j["targets"].push_back({{"Type", t.Type},
                              {"ID", t.ID},
                              {"Path", t.Path},
                              {"Protocol", t.Protocol},
                              {"Host", t.Host},
                              {"Port", t.Port},
                              {"SkipTLS", t.SkipTLS},
                              {"Preserve", t.Preserve}});
    }
  }
  j["bearer"] = d.Bearer;
  j["groups"] =
      d.Groups.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.Groups);
  j["password_on"] = d.PasswordOn;
  j["pin_on"] = d.PinOn;
  std::string text;
  for (char c : j.dump()) {
    if (c == '<') {
      text += "\\u003c";
    } else if (c == '>') {
      text += "\\u003e";
    } else if (c == '&') {
      text += "\\u0026";
    } else {
      text += c;
    }
  }
  text += suffix;
  auto digest = crypto::Sha256(text);
  return crypto::HexLower(digest.data(), 8);
}

// Disabled targets are skipped and groups count only while bearer is on, so leftovers in either
// are no difference. Specs, Password and Pin keep their defaults: the result serves for comparing,
// not for building a body.
Desired OwnedOf(const ServiceSpec& s) {
  Desired d;
  d.Domain = strings::ToLower(s.Domain);
  d.Mode = s.Mode;
  d.Enabled = s.Enabled;
  d.PassHostHeader = s.PassHostHeader;
  d.CrowdSec =
      s.AccessRestrictions.CrowdSecMode.empty() ? "off" : s.AccessRestrictions.CrowdSecMode;
  d.Bearer = s.Auth.BearerAuth.Enabled;
  if (d.Bearer) {
    d.Groups = s.Auth.BearerAuth.DistributionGroups;
    std::sort(d.Groups.begin(), d.Groups.end());
  }
  d.PasswordOn = s.Auth.PasswordAuth.Enabled;
  d.PinOn = s.Auth.PinAuth.Enabled;
  for (const auto& t : s.Targets) {
    if (t.Enabled) d.Targets.push_back(KeyOf(t));
  }
  SortKeys(d.Targets);
  return d;
}

bool SameOwned(const Desired& a, const Desired& b) { return Rev(a, "") == Rev(b, ""); }

Json CreateBody(std::string_view name, std::string_view domain, const Desired& d) {
  return Json{{"name", name},
              {"domain", domain},
              {"mode", d.Mode},
              {"listen_port", 0},
              {"enabled", d.Enabled},
              {"pass_host_header", d.PassHostHeader},
              {"rewrite_redirects", false},
              {"private", false},
              {"targets", TargetsBody(d.Specs, {})},
              {"auth", AuthBody(nullptr, d)},
              {"access_restrictions", {{"crowdsec_mode", d.CrowdSec}}}};
}

Json Overlay(const ServiceSpec& s, const Desired& d) {
  Json body = s.Raw.is_object() ? DeepCopy(s.Raw) : Json::object();
  for (const char* k : {"id", "meta", "port_auto_assigned", "terminated", "proxy_cluster"}) {
    body.erase(k);
  }
  body["domain"] = d.Domain;
  body["mode"] = d.Mode;
  body["enabled"] = d.Enabled;
  body["pass_host_header"] = d.PassHostHeader;
  body["targets"] = TargetsBody(d.Specs, s.Targets);
  // Other restrictions are kept. Anything but an object is replaced, because setting a key on a
  // string or an array would throw.
  Json restrictions =
      body.contains("access_restrictions") && body["access_restrictions"].is_object()
          ? body["access_restrictions"]
          : Json::object();
  restrictions["crowdsec_mode"] = d.CrowdSec;
  body["access_restrictions"] = restrictions;
  // The pointer leads into body itself; this works because AuthBody builds its result from a copy
  // before the member is overwritten.
  const Json* auth = body.contains("auth") ? &body["auth"] : nullptr;
  body["auth"] = AuthBody(auth, d);
  return body;
}

// Keys are in lower case, so "App.test" and "app.test" share a group, and the map yields groups in
// domain order. Groups hold pointers into routes, so that vector must not be resized or reordered
// while they are in use.
std::vector<Group> Pass::Groups() {
  std::map<std::string, Group> by;
  for (const Route& r : routes) {
    if (!r.ExposesNetBird()) continue;
    std::string key = strings::ToLower(r.Domain);
    auto& g = by[key];
    g.Domain = key;
    g.Routes.push_back(&r);
    grouped.insert(r.RouteID);
  }
  std::vector<Group> out;
  for (auto& [key, g] : by) {
    // Routes without path prefixes come first, then the lower RouteID, so the order inside a group
    // does not depend on the table's.
    std::stable_sort(g.Routes.begin(), g.Routes.end(), [](const Route* a, const Route* b) {
      bool pa = !a->PathPrefixes().empty(), pb = !b->PathPrefixes().empty();
      if (pa != pb) return !pa;
      return a->RouteID < b->RouteID;
    });
    out.push_back(std::move(g));
  }
  return out;
}

// Yields one spec per pair of server and path: one extra server and three prefixes give 2 * 3 = 6.
// If one server cannot be resolved, the specs made so far are dropped and only the reason is
// returned, so the caller never gets a partial list.
Pass::RouteTargets Pass::Targets(const Route& r) const {
  RouteTargets out;
  struct HP {
    std::string host;
    std::int64_t port;
  };
  std::vector<HP> servers{{r.TargetHost, r.TargetPort}};
  for (const auto& e : r.ExtraServers()) {
    std::string h;
    std::int64_t p = 0;
    if (SplitHostPort(e, h, p)) servers.push_back({h, p});
  }
  const std::string mode = r.NetBird ? r.NetBird->Mode : "http";
  std::string protocol = mode == "tcp" ? "tcp" : r.TargetScheme == "https" ? "https" : "http";
  std::vector<std::string> paths = r.PathPrefixes();
  // One empty path still gives each server a target; TargetsBody then sends it without a path. In
  // tcp mode the route's prefixes are ignored.
  if (paths.empty() || mode == "tcp") paths = {""};
  const gateway::NetBirdTarget* chosen =
      r.NetBird && r.NetBird->TargetOverride ? &*r.NetBird->TargetOverride : nullptr;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto res = Resolve(snapshot, servers[i].host, i == 0 ? chosen : nullptr);
    if (!res.Value) return RouteTargets{.Error = res.Reason};
    if (i == 0) out.Target = res.Value->Target;
    for (const auto& path : paths) {
      ServiceTargetSpec spec{.TargetID = res.Value->Target.ID,
                             .TargetType = res.Value->Target.Type,
                             .Path = path,
                             .Protocol = protocol,
                             .Host = res.Value->Host,
                             .Port = servers[i].port,
                             .Enabled = true};
      if (r.TargetInsecureSkipVerify && protocol == "https") {
        spec.Options["skip_tls_verify"] = true;
      }
      if (!path.empty() && !r.StripPrefix) spec.Options["path_rewrite"] = "preserve";
      out.Specs.push_back(std::move(spec));
    }
  }
  return out;
}

}  // namespace keldra::netbird::publish::detail
