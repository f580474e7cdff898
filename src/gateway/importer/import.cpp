#include "gateway/importer/import.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <type_traits>

#include "gateway/files/read.h"
#include "gateway/files/render.h"
#include "gateway/files/rule.h"
#include "gateway/files/served.h"
#include "gateway/model/conflict.h"
#include "gateway/model/validate.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/yaml/emitter.h"
#include "lib/yaml/load.h"

namespace keldra::gateway::importer {

namespace {

using Json = nlohmann::ordered_json;

// ---- one import at a time -------------------------------------------------------------------

std::mutex& ImportMutex() {
  static std::mutex mu;
  return mu;
}

// ---- the document as a generic value ---------------------------------------------------------

constexpr yaml::Limits kLimits{.max_nodes = 200000, .max_depth = 64};

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsNullScalar(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A plain scalar as a YAML 1.2 reader resolves it: null, boolean, integer, float or text.
Json Resolve(const yaml::Value& n) {
  const std::string& s = n.scalar;
  if (!n.plain) return s;  // quoted, or tagged: text
  if (IsNullScalar(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  std::int64_t v = 0;
  if (!digits.empty()) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) return negative ? -v : v;
  }
  static const std::set<std::string> infinities{".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  if (infinities.contains(s)) return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  bool numeric = !s.empty() && s.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                 s.find_first_of("0123456789") != std::string::npos;
  if (numeric) {
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return d;
  }
  return s;
}

// The document as JSON: mapping keys of any kind become their text, aliases are expanded (the
// loader has bounded what they expand to), and two keys that read as one text are refused.
Json ToGeneric(const yaml::Value& n) {
  switch (n.kind) {
    case yaml::Value::Kind::kNull:
      return nullptr;
    case yaml::Value::Kind::kScalar:
      return Resolve(n);
    case yaml::Value::Kind::kSeq: {
      Json out = Json::array();
      for (const auto& item : n.items) out.push_back(ToGeneric(*item));
      return out;
    }
    case yaml::Value::Kind::kMap: {
      Json out = Json::object();
      for (const auto& [k, v] : n.members) {
        Json key = ToGeneric(*k);
        std::string text = key.is_string() ? key.get<std::string>() : key.dump();
        if (key.is_null()) text = "";
        if (out.contains(text)) {
          throw ParseError(fmt::format("{}mapping key {} already defined", k->Where(), text));
        }
        out[text] = ToGeneric(*v);
      }
      return out;
    }
  }
  return nullptr;
}

// The document loaded within the bounds, and as JSON.
struct Loaded {
  yaml::ValuePtr root;
  Json generic;
};

Result<Loaded> LoadGeneric(std::string_view data) {
  if (data.size() > kMaxDocumentBytes) {
    return Failf("import document too large (1 MiB max)");
  }
  auto root = yaml::Load(data, kLimits);
  if (!root) return Fail(root.error());
  try {
    Json generic = ToGeneric(**root);
    return Loaded{.root = std::move(*root), .generic = std::move(generic)};
  } catch (const ParseError& e) {
    return Failf("{}", e.what());
  }
}

// ---- the native format's keys and types ------------------------------------------------------

enum class Type { kText, kInt, kBool, kTexts, kBasicAuth, kNetBird, kNetBirdTarget };

struct Key {
  std::string_view name;
  Type type;
};

// The route request's keys: the route members a client sets, in the order of the route's field
// table, then those the gateway service reads apart.
std::span<const Key> RequestKeys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    ForEachRequestMember([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      Type type = std::is_same_v<M, std::string> ? Type::kText
                  : std::is_same_v<M, bool>      ? Type::kBool
                                                 : Type::kInt;
      out.push_back(Key{.name = f.name, .type = type});
    });
    out.push_back(Key{.name = "basic_auth", .type = Type::kBasicAuth});
    out.push_back(Key{.name = "enabled", .type = Type::kBool});
    out.push_back(Key{.name = "netbird", .type = Type::kNetBird});
    return out;
  }();
  return keys;
}

constexpr Key kBasicAuthKeys[] = {
    {"user", Type::kText}, {"password", Type::kText}, {"hash", Type::kText}};

constexpr Key kNetBirdKeys[] = {
    {"mode", Type::kText},
    {"auth", Type::kText},
    {"sso_groups", Type::kTexts},
    {"password", Type::kText},
    {"pin", Type::kText},
    {"crowdsec", Type::kText},
    {"pass_host_header", Type::kBool},
    {"proxy_cluster", Type::kText},
    {"target_override", Type::kNetBirdTarget},
};

constexpr Key kNetBirdTargetKeys[] = {
    {"type", Type::kText}, {"id", Type::kText}, {"label", Type::kText}};

const Key* FindKey(std::span<const Key> keys, std::string_view name) {
  std::string lower = strings::ToLower(name);
  for (const Key& k : keys) {
    if (k.name == lower) return &k;
  }
  return nullptr;
}

std::string TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

[[noreturn]] void Mismatch(std::string_view path, const Json& v, std::string_view want) {
  throw ParseError(fmt::format("cannot read {} ({}) as {}", path, TypeName(v), want));
}

Json Checked(std::span<const Key> keys, const Json& object, const std::string& path);

// A value of the key's type, as the API's decoder would take it; null stays null (the key then
// counts as absent).
Json CheckValue(Type type, const Json& v, const std::string& path) {
  if (v.is_null()) return v;
  switch (type) {
    case Type::kText:
      if (!v.is_string()) Mismatch(path, v, "a text");
      return v;
    case Type::kInt:
      if (!v.is_number_integer()) Mismatch(path, v, "a whole number");
      return v;
    case Type::kBool:
      if (!v.is_boolean()) Mismatch(path, v, "true or false");
      return v;
    case Type::kTexts: {
      if (!v.is_array()) Mismatch(path, v, "a list of texts");
      for (const auto& item : v) {
        if (!item.is_string()) Mismatch(path, item, "a list of texts");
      }
      return v;
    }
    case Type::kBasicAuth: {
      if (!v.is_array()) Mismatch(path, v, "a list of users");
      Json out = Json::array();
      for (const auto& item : v) {
        if (!item.is_object()) Mismatch(path, item, "a list of users");
        out.push_back(Checked(kBasicAuthKeys, item, path));
      }
      return out;
    }
    case Type::kNetBird:
      if (!v.is_object()) Mismatch(path, v, "a mapping");
      return Checked(kNetBirdKeys, v, path);
    case Type::kNetBirdTarget:
      if (!v.is_object()) Mismatch(path, v, "a mapping");
      return Checked(kNetBirdTargetKeys, v, path);
  }
  return v;
}

// The object with every key known (matched without regard to case), renamed to its canonical
// spelling and of the right type; an unknown key refuses it.
Json Checked(std::span<const Key> keys, const Json& object, const std::string& path) {
  Json out = Json::object();
  for (const auto& [name, value] : object.items()) {
    const Key* k = FindKey(keys, name);
    if (k == nullptr) {
      throw ParseError(fmt::format("unknown field {} in {}", strings::Quoted(name), path));
    }
    Json checked = CheckValue(k->type, value, path + "." + std::string(k->name));
    if (!checked.is_null()) out[std::string(k->name)] = std::move(checked);
  }
  return out;
}

ConfigPatch ParsePatch(const Json& v) {
  if (!v.is_object()) Mismatch("config", v, "a mapping");
  ConfigPatch p;
  for (const auto& [name, value] : v.items()) {
    std::string key = strings::ToLower(name);
    if (value.is_null()) continue;
    if (key == "enabled") {
      p.Enabled = CheckValue(Type::kBool, value, "config.enabled").get<bool>();
    } else if (key == "docker_networks") {
      p.DockerNetworks =
          CheckValue(Type::kTexts, value, "config.docker_networks").get<std::vector<std::string>>();
    } else if (key == "acme_enabled") {
      p.ACMEEnabled = CheckValue(Type::kBool, value, "config.acme_enabled").get<bool>();
    } else if (key == "acme_email") {
      p.ACMEEmail = CheckValue(Type::kText, value, "config.acme_email").get<std::string>();
    } else {
      throw ParseError(fmt::format("unknown field {} in config", strings::Quoted(name)));
    }
  }
  return p;
}

ImportRoute ParseRoute(const Json& v, std::size_t i) {
  std::string path = fmt::format("routes[{}]", i);
  if (!v.is_object()) Mismatch(path, v, "a mapping");
  ImportRoute route;
  Json request = v;
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (strings::ToLower(it.key()) != "route_id") continue;
    route.RouteID = CheckValue(Type::kText, it.value(), path + ".route_id").is_string()
                        ? it.value().get<std::string>()
                        : "";
    request.erase(it);
    break;
  }
  route.Request = Checked(RequestKeys(), request, path);
  return route;
}

void AddTraefikRoutes(ImportFile& file, const files::DynamicRoutes& read) {
  for (std::size_t i = 0; i < read.Routes.size(); i++) {
    const Route& r = read.Routes[i];
    file.Routes.push_back(ImportRoute{.RouteID = r.RouteID,
                                      .Request = RequestFromRoute(r),
                                      .FromRouter = true,
                                      .Routers = read.RoutersOf[i],
                                      .Group = read.GroupOf[i]});
  }
  // The routers left out are listed beside the routes, so that none goes missing unseen.
  for (const files::SkippedRouter& s : read.Skipped) {
    file.Routes.push_back(ImportRoute{.FromRouter = true, .Skipped = s.Reason, .Router = s.Router});
  }
  file.Warnings.insert(file.Warnings.end(), read.Warnings.begin(), read.Warnings.end());
}

bool AnyToWrite(const ImportFile& file) {
  return std::ranges::any_of(file.Routes, [](const ImportRoute& r) { return r.Skipped.empty(); });
}

// ---- applying --------------------------------------------------------------------------------

std::string Text(const Json& request, std::string_view key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Int(const Json& request, std::string_view key) {
  auto it = request.find(key);
  return it != request.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string Trimmed(std::string_view s) { return std::string(strings::Trim(s)); }

std::string StreamProtocol(std::string_view protocol) {
  std::string p = strings::ToLower(strings::Trim(protocol));
  return p.empty() ? "tcp" : p;
}

std::string Label(const Json& request) {
  if (strings::ToLower(Trimmed(Text(request, "mode"))) == kModeStream) {
    return fmt::format("{}/{}", StreamProtocol(Text(request, "protocol")),
                       Int(request, "listen_port"));
  }
  std::string prefix = Trimmed(Text(request, "path_prefix"));
  std::string label = Trimmed(Text(request, "domain"));
  if (!prefix.empty() && prefix != "/") label += prefix;
  return label;
}

// What a request without a usable id is matched on: the same host and paths, the same redirect
// host, or the same stream port. The keys of a stored route are those its requests would have.
std::string RequestKey(const Json& request) {
  std::string mode = strings::ToLower(Trimmed(Text(request, "mode")));
  std::string domain = strings::ToLower(Trimmed(Text(request, "domain")));
  if (mode == kModeRedirect) return "redirect " + domain;
  if (mode == kModeStream) {
    return fmt::format("stream {}/{}", StreamProtocol(Text(request, "protocol")),
                       Int(request, "listen_port"));
  }
  auto wanted = SplitCSV(Text(request, "path_prefix"));
  if (wanted.size() == 1 && wanted[0] == "/") wanted.clear();
  return "http " + domain + "|" + strings::Join(wanted, ",");
}

std::vector<std::string> RouteKeys(const Route& r) {
  std::vector<std::string> out{"id " + r.RouteID};
  if (r.Mode == kModeStream) {
    if (!r.Protocol.empty()) out.push_back(fmt::format("stream {}/{}", r.Protocol, r.ListenPort));
    return out;
  }
  if (r.Mode == kModeRedirect) out.push_back("redirect " + r.Domain);
  out.push_back("http " + r.Domain + "|" + strings::Join(r.PathPrefixes(), ","));
  return out;
}

// The routes an import meets (stored ones, then those it writes), indexed the ways a request
// names one, so that finding each request's route costs the same however many there are.
class Known {
 public:
  explicit Known(std::vector<Route> routes) : claims_(std::move(routes)) {
    for (std::size_t i = 0; i < claims_.Routes().size(); ++i) {
      by_key_.Put(RouteKeys(claims_.Routes()[i]), i);
    }
  }

  const RouteClaims& Claims() const { return claims_; }

  // The route a request is for: the one its route id names, else the first it describes again.
  const Route* TargetOf(const ImportRoute& req) const {
    std::string id = Trimmed(req.RouteID);
    if (!id.empty()) {
      if (const Route* r = First("id " + id)) return r;
    }
    return First(RequestKey(req.Request));
  }

  // Puts `route` in place of `stored` (a route of this list), or adds it; its slot.
  std::size_t Put(const Route* stored, Route route) {
    std::size_t slot = 0;
    if (stored == nullptr) {
      slot = claims_.Add(std::move(route));
    } else {
      slot = static_cast<std::size_t>(stored - claims_.Routes().data());
      by_key_.Remove(RouteKeys(*stored), slot);
      claims_.Replace(slot, std::move(route));
    }
    by_key_.Put(RouteKeys(claims_.Routes()[slot]), slot);
    return slot;
  }

 private:
  const Route* First(const std::string& key) const {
    const auto& slots = by_key_.Slots(key);
    return slots.empty() ? nullptr : &claims_.Routes()[slots.front()];
  }

  RouteClaims claims_;
  KeyedSlots by_key_;
};

// Marks a route the import creates: an id no request can name (they are trimmed before they are
// compared), so a later request reaches it only by matching, as it will reach the created route.
constexpr std::string_view kNewRouteMark = " new route ";

// The request as a dry run shows it: every key, its passwords and PIN left out.
Json Shown(const Json& request) {
  Json out = Json::object();
  for (const Key& k : RequestKeys()) {
    std::string key(k.name);
    auto it = request.find(key);
    bool present = it != request.end();
    switch (k.type) {
      case Type::kText:
        out[key] = present ? *it : Json("");
        break;
      case Type::kInt:
        out[key] = present ? *it : Json(0);
        break;
      case Type::kBool:
        if (present) {
          out[key] = *it;
        } else if (key != "enabled") {
          out[key] = false;
        }
        break;
      case Type::kBasicAuth: {
        Json users = Json::array();
        if (present) {
          for (const auto& u : *it) {
            Json shown = Json::object();
            shown["user"] = u.value("user", "");
            if (u.contains("hash")) shown["hash"] = u["hash"];
            users.push_back(std::move(shown));
          }
        }
        if (!users.empty()) out[key] = std::move(users);
        break;
      }
      case Type::kNetBird:
        if (present) {
          Json nb = *it;
          if (nb.contains("password")) nb["password"] = "";
          if (nb.contains("pin")) nb["pin"] = "";
          out[key] = std::move(nb);
        }
        break;
      default:
        break;
    }
  }
  return out;
}

gateway::Config Patched(gateway::Config cfg, const ConfigPatch& p) {
  if (p.Enabled) cfg.Enabled = *p.Enabled;
  if (p.DockerNetworks) cfg.DockerNetworks = *p.DockerNetworks;
  if (p.ACMEEnabled) cfg.ACMEEnabled = *p.ACMEEnabled;
  if (p.ACMEEmail && !p.ACMEEmail->empty()) cfg.ACMEEmail = *p.ACMEEmail;
  return cfg;
}

// The entries of a comma-separated list as a set, for comparing what two routes admit.
std::set<std::string> Entries(std::string_view csv) {
  std::set<std::string> out;
  for (const std::string& e : SplitCSV(csv)) out.insert(strings::ToLower(e));
  return out;
}

// The basic-auth users a request would leave a route with, "user:hash" each.
std::set<std::string> RequestUsers(const Json& request) {
  std::set<std::string> out;
  auto it = request.find("basic_auth");
  if (it == request.end() || !it->is_array()) return out;
  for (const Json& u : *it) out.insert(u.value("user", "") + ":" + u.value("hash", ""));
  return out;
}

// The lines of a header list, without their spacing, for comparing two routes' headers.
std::set<std::string> HeaderLines(std::string_view text) {
  std::set<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    if (!strings::Trim(line).empty()) out.insert(Trimmed(line));
  }
  return out;
}

// A limit the request keeps: one at least as strict as the route's.
bool KeepsLimit(std::int64_t stored, const Json& request, std::string_view key) {
  std::int64_t wanted = Int(request, key);
  return stored <= 0 || (wanted > 0 && wanted <= stored);
}

// What of a route's protection a request read from a router would take away; empty when none.
std::string ProtectionTaken(const Route& to, const Json& request) {
  if (!to.IPAllowList.empty() &&
      Entries(to.IPAllowList) != Entries(Text(request, "ip_allow_list"))) {
    return fmt::format("admits only {}", to.IPAllowList);
  }
  if (!to.BasicAuthUsers.empty()) {
    auto lines = SplitLines(to.BasicAuthUsers);
    if (std::set<std::string>(lines.begin(), lines.end()) != RequestUsers(request)) {
      return "signs its users in with basic auth";
    }
  }
  if (!strings::Trim(to.ForwardAuthURL).empty() &&
      Trimmed(to.ForwardAuthURL) != Trimmed(Text(request, "forward_auth_url"))) {
    return fmt::format("signs users in through {}", Trimmed(to.ForwardAuthURL));
  }
  if (to.ReadOnly && !request.value("read_only", false)) return "takes only the reading methods";
  if (!KeepsLimit(to.RateLimitRPS, request, "rate_limit_rps")) {
    return fmt::format("limits each client to {} requests a second", to.RateLimitRPS);
  }
  if (!KeepsLimit(to.MaxConnsPerIP, request, "max_conns_per_ip")) {
    return fmt::format("limits each client to {} connections at once", to.MaxConnsPerIP);
  }
  if (!KeepsLimit(to.MaxBodyBytes, request, "max_body_bytes")) {
    return fmt::format("refuses request bodies over {} bytes", to.MaxBodyBytes);
  }
  if (to.SecurityHeaders && !request.value("security_headers", false)) {
    return "sends the security header set";
  }
  if (to.HSTS && (!request.value("hsts", false) ||
                  (to.HSTSIncludeSubdomains && !request.value("hsts_include_subdomains", false)))) {
    return to.HSTSIncludeSubdomains ? "sends HSTS for its subdomains too" : "sends HSTS";
  }
  auto stored = HeaderLines(to.ResponseHeaders);
  auto wanted = HeaderLines(Text(request, "response_headers"));
  if (!std::ranges::includes(wanted, stored)) {
    return fmt::format("sends the response headers {}",
                       strings::Join(std::vector(stored.begin(), stored.end()), "; "));
  }
  return {};
}

// Why a request read from a router would take protection away from the route it updates (one
// made on the Gateway page with an allow list, a rate limit or a CSP, re-imported from a file
// that routes it without): such a request is left out with this reason. Empty when it takes
// nothing away.
std::string Weakens(const Route& to, const Json& request) {
  std::string what = ProtectionTaken(to, request);
  if (what.empty()) return {};
  return fmt::format(
      "the route it would update ({}) {}, and this router's route does not: importing it would "
      "weaken that route, so it is kept as it is (change it on the Gateway page to take the "
      "file's)",
      Label(RequestFromRoute(to)), what);
}

// Every other route of a host group whose route the gateway refused is left out with it.
void HoldBackGroups(const ImportFile& file, ImportResult& result, std::vector<bool>& left_out,
                    std::vector<std::string>& left_out_reasons) {
  std::map<std::size_t, std::string> held;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    const ImportRoute& req = file.Routes[i];
    if (!left_out[i] || !req.Group || !req.Skipped.empty() || held.contains(*req.Group)) continue;
    held.emplace(*req.Group,
                 fmt::format("held back with its host group: {}, which can take requests for the "
                             "same host names, is not imported ({})",
                             strings::Join(req.Routers, ", "), result.Routes[i].Error));
  }
  if (held.empty()) return;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    const ImportRoute& req = file.Routes[i];
    if (left_out[i] || !req.Group || !held.contains(*req.Group)) continue;
    ImportRouteResult& entry = result.Routes[i];
    entry.Action = "skipped";
    entry.Error = held[*req.Group];
    std::string reason = fmt::format("routes[{}] ({}): {}", i, entry.Label, entry.Error);
    result.Warnings.push_back(reason + " — skipped");
    left_out_reasons.push_back(std::move(reason));
    left_out[i] = true;
  }
}

// What the check decided for each request: left out, or the route it writes (as the check made
// it, and its slot of the round's Known) and whether that updates one, and the first request of
// the import whose route it lands on (itself when none did). A request the check passed may
// still be left out with its host group, after later requests were judged beside it.
struct Plan {
  std::vector<bool> left_out;
  std::vector<std::optional<Route>> made;
  std::vector<std::size_t> slot;
  std::vector<bool> update;
  std::vector<std::size_t> first_of;
};

// One round of the check: every write the import would make, checked in document order against
// the stored routes and the import's own earlier writes, before anything is written: one refusal
// refuses the whole document, so that a half-imported configuration never reaches the gateway.
// Fills the config outcome and one entry per request (refused ones "failed" with the reason);
// `pass` tells whether all passed. A refused route read from a Traefik router is only left out:
// "skipped" with its reason, a warning, and `left_out` marks it; so is every request `held`
// names, with the reason given there. The routes the store would hold after the import.
std::vector<Route> CheckRound(const Context& ctx, Target& target, const ImportFile& file,
                              const Target::State& state, ImportResult& result, Plan& plan,
                              const std::map<std::size_t, std::string>& held, bool& pass) {
  std::vector<bool>& left_out = plan.left_out;
  left_out.assign(file.Routes.size(), false);
  plan.slot.assign(file.Routes.size(), 0);
  plan.made.assign(file.Routes.size(), std::nullopt);
  plan.update.assign(file.Routes.size(), false);
  plan.first_of.clear();
  pass = true;
  std::vector<std::string> reasons, left_out_reasons;
  if (file.Config) {
    if (auto st = target.CheckConfig(ctx, Patched(state.Config, *file.Config)); !st) {
      result.Config = "failed: " + st.error().Message();
      result.Failed++;
      reasons.push_back("config: " + st.error().Message());
      pass = false;
    }
  }
  Known known(state.Routes);
  // The request that first wrote each route id this import writes.
  std::map<std::string, std::size_t> writer;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    plan.first_of.push_back(i);
    if (ctx.Done()) {
      result.Error = "stopped before the document was checked";
      pass = false;
      return {};
    }
    const ImportRoute& req = file.Routes[i];
    if (!req.Skipped.empty()) {
      // Already warned about by the reader.
      result.Routes.push_back(ImportRouteResult{
          .Index = i, .Label = req.Router, .Action = "skipped", .Error = req.Skipped});
      left_out_reasons.push_back(fmt::format("{}: {}", req.Router, req.Skipped));
      left_out[i] = true;
      continue;
    }
    ImportRouteResult entry{.Index = i, .Label = Label(req.Request)};
    const Route* to = known.TargetOf(req);
    std::string weakens = req.FromRouter && to != nullptr ? Weakens(*to, req.Request) : "";
    if (auto h = held.find(i); h != held.end()) weakens = h->second;
    auto checked = weakens.empty() ? target.CheckRoute(ctx, to, req.Request, known.Claims())
                                   : Result<Route>(Failf("{}", weakens));
    if (!checked && req.FromRouter) {
      entry.Action = "skipped";
      entry.Error = checked.error().Message();
      std::string reason = fmt::format("routes[{}] ({}): {}", i, entry.Label, entry.Error);
      result.Warnings.push_back(reason + " — skipped");
      left_out_reasons.push_back(std::move(reason));
      left_out[i] = true;
    } else if (!checked) {
      entry.Action = "failed";
      entry.Error = checked.error().Message();
      result.Failed++;
      reasons.push_back(fmt::format("routes[{}] ({}): {}", i, entry.Label, entry.Error));
      pass = false;
    } else {
      checked->RouteID = to != nullptr ? to->RouteID : fmt::format("{}{}", kNewRouteMark, i);
      plan.first_of[i] = writer.try_emplace(checked->RouteID, i).first->second;
      plan.update[i] = to != nullptr;
      plan.made[i] = *checked;
      plan.slot[i] = known.Put(to, std::move(*checked));
    }
    result.Routes.push_back(std::move(entry));
  }
  HoldBackGroups(file, result, left_out, left_out_reasons);
  if (!pass) {
    result.Error = (result.DryRun ? "would be refused: " : "nothing imported: ") +
                   strings::Join(reasons, "; ");
  } else if (!file.Config && !file.Routes.empty() &&
             std::find(left_out.begin(), left_out.end(), false) == left_out.end()) {
    // Nothing would be written: the document failed as a whole, as one without routers does.
    result.Error = "no importable routes: " + strings::Join(left_out_reasons, "; ");
    pass = false;
  }
  return known.Claims().Routes();
}

// ---- the verdict on what would be served -----------------------------------------------------

// The host names a request routes, as Traefik compares them ("*.d" for a wildcard).
std::vector<std::string> RequestHosts(const Json& request) {
  std::vector<std::string> out;
  std::string domain = Trimmed(Text(request, "domain"));
  if (!domain.empty()) out.push_back(files::NormalHost(domain));
  for (const std::string& a : SplitCSV(Text(request, "aliases"))) {
    out.push_back(files::NormalHost(a));
  }
  return out;
}

// The requests of the import that route each host name, or listen on each stream port.
class RoutesByHost {
 public:
  RoutesByHost(const ImportFile& file, const std::vector<bool>& left_out) {
    for (std::size_t i = 0; i < file.Routes.size(); i++) {
      const ImportRoute& req = file.Routes[i];
      if (left_out[i] || !req.FromRouter || !req.Skipped.empty()) continue;
      if (strings::ToLower(Trimmed(Text(req.Request, "mode"))) == kModeStream) {
        by_port_[Int(req.Request, "listen_port")].push_back(i);
        continue;
      }
      for (const std::string& h : RequestHosts(req.Request)) by_host_[h].push_back(i);
    }
  }

  std::vector<std::size_t> Of(const files::ServedDifference& d) const {
    std::vector<std::size_t> out;
    auto add = [&](const auto& map, const auto& key) {
      if (auto it = map.find(key); it != map.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    };
    if (d.Host.empty()) {
      add(by_port_, d.Port);
      return out;
    }
    add(by_host_, d.Host);
    if (auto dot = d.Host.find('.'); dot != std::string::npos) {
      add(by_host_, "*" + d.Host.substr(dot));
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::size_t>> by_host_;
  std::map<std::int64_t, std::vector<std::size_t>> by_port_;
};

// The routes the store would hold, with ids the renderer takes for those not yet created.
std::vector<Route> Renderable(std::vector<Route> routes) {
  for (std::size_t i = 0; i < routes.size(); i++) {
    if (!ValidID(routes[i].RouteID)) routes[i].RouteID = fmt::format("kdimport{:x}", i);
  }
  return routes;
}

// The requests the written routes file holds back: every request routing a host (or stream
// port) the file the gateway would write after the import serves otherwise than the document's
// Traefik file does, with the rest of its host group, each with the request and both answers.
Result<std::map<std::size_t, std::string>> JudgeWritten(const Context& ctx, const ImportFile& file,
                                                        std::vector<Route> after,
                                                        const gateway::Config& config,
                                                        const std::vector<bool>& left_out) {
  auto rendered = files::RenderFiles(Renderable(std::move(after)), {}, config);
  if (!rendered) return Failf("render the routes: {}", rendered.error().Message());
  // The gateway's own text, as large as the routes it holds.
  constexpr yaml::Limits kWritten{.max_nodes = std::size_t{1} << 28, .max_depth = 64};
  auto written = yaml::Load(rendered->Routes.value_or(""), kWritten);
  if (!written) return Failf("read the routes file back: {}", written.error().Message());
  auto diffs = files::CompareServed(*file.Traefik, **written, ctx);
  if (!diffs) return std::unexpected(diffs.error());
  RoutesByHost routes(file, left_out);
  std::map<std::size_t, std::string> held;
  std::map<std::size_t, std::string> groups;
  for (const files::ServedDifference& d : *diffs) {
    std::string why = fmt::format(
        "held back with its host: Traefik answers {} with {}, and the routes the gateway would "
        "write answer it with {}",
        d.Request, d.Original, d.Written);
    for (std::size_t i : routes.Of(d)) {
      held.emplace(i, why);
      if (file.Routes[i].Group) groups.emplace(*file.Routes[i].Group, why);
    }
  }
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    const ImportRoute& req = file.Routes[i];
    if (left_out[i] || !req.Group) continue;
    if (auto g = groups.find(*req.Group); g != groups.end()) held.emplace(i, g->second);
  }
  return held;
}

// The check, judged on what would be served: after each round, the routes file the gateway
// would write is judged against the document's Traefik file, and the hosts it serves otherwise
// are held back and the check run again without them, until what is left serves as Traefik
// did. True when the document passes.
bool CheckAll(const Context& ctx, Target& target, const ImportFile& file,
              const Target::State& state, ImportResult& result, Plan& plan) {
  constexpr int kRounds = 8;
  const ImportResult start = result;
  const gateway::Config config = file.Config ? Patched(state.Config, *file.Config) : state.Config;
  std::map<std::size_t, std::string> held;
  for (int round = 0;; round++) {
    result = start;
    bool pass = false;
    std::vector<Route> after = CheckRound(ctx, target, file, state, result, plan, held, pass);
    if (!pass || ctx.Done() || file.Traefik == nullptr || round == kRounds) return pass;
    auto more = JudgeWritten(ctx, file, std::move(after), config, plan.left_out);
    if (!more) {
      result.Error = "judge what would be served: " + more.error().Message();
      return false;
    }
    bool fresh = false;
    for (auto& [i, why] : *more) fresh = held.emplace(i, std::move(why)).second || fresh;
    if (!fresh) break;
  }
  // Two routers that land on one route are kept as one only where it serves both as Traefik
  // did (else the judgement held their host back): said, so that the fold is not silent.
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    std::size_t j = plan.first_of[i];
    if (j == i || plan.left_out[i] || plan.left_out[j]) continue;
    result.Warnings.push_back(fmt::format(
        "routes[{}] ({}) lands on the route of routes[{}] ({}): kept as one route, which serves "
        "the requests of both as Traefik does",
        i, Label(file.Routes[i].Request), j, Label(file.Routes[j].Request)));
  }
  return true;
}

// A dry run shows each request as it stands against the stored routes, and with the reason it
// would be refused when it would be.
bool ShowDryRun(const ImportFile& file, const Target::State& state, const Plan& plan, bool pass,
                ImportResult& result) {
  if (file.Config && result.Config.empty()) result.Config = "would apply";
  const Known stored(state.Routes);
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    ImportRouteResult& entry = result.Routes[i];
    if (!file.Routes[i].Skipped.empty()) continue;
    entry.Request = Shown(file.Routes[i].Request);
    if (entry.Action == "failed" || plan.left_out[i]) continue;
    if (std::size_t first = plan.first_of[i]; first != i) {
      // Lands on the route an earlier request makes: named as that one is, counted once.
      entry.Action = result.Routes[first].Action;
      entry.RouteID = result.Routes[first].RouteID;
      continue;
    }
    const Route* to = stored.TargetOf(file.Routes[i]);
    entry.Action = to != nullptr ? "updated" : "created";
    if (to != nullptr) entry.RouteID = to->RouteID;
    (to != nullptr ? result.Updated : result.Created)++;
  }
  result.Ok = result.Failed == 0 && result.Error.empty();
  return pass;
}

// Stores every route the check made at once, so that no stop or failure leaves the document
// half applied; then the settings patch. False when nothing was written.
bool Store(const Context& ctx, Target& target, const ImportFile& file, const Target::State& state,
           Plan& plan, ImportResult& result) {
  // Each route once, as the last request that writes it leaves it; `at` is its place.
  std::vector<Route> routes;
  std::map<std::size_t, std::size_t> at;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    if (plan.left_out[i]) continue;
    auto [it, first] = at.emplace(plan.slot[i], routes.size());
    Route& made = *plan.made[i];
    if (made.RouteID.starts_with(kNewRouteMark)) made.RouteID.clear();
    if (first) {
      routes.push_back(std::move(made));
    } else {
      routes[it->second] = std::move(made);
    }
  }
  auto stored = routes.empty() ? Result<std::vector<Route>>(std::vector<Route>{})
                               : target.StoreRoutes(ctx, std::move(routes));
  if (!stored) {
    if (file.Config) result.Config = "skipped";
    for (std::size_t i = 0; i < file.Routes.size(); i++) {
      if (!plan.left_out[i]) result.Routes[i].Action = "skipped";
    }
    result.Cut = ctx.Done();
    result.Error = result.Cut ? std::string(kCutError)
                              : "nothing imported: the routes could not be stored: " +
                                    stored.error().Message();
    result.Failed++;
    return false;
  }
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    if (plan.left_out[i]) continue;
    ImportRouteResult& entry = result.Routes[i];
    // A request that lands on the route an earlier one makes is named as that one is, and
    // counted once.
    const std::size_t first = plan.first_of[i];
    entry.Action = plan.update[first] ? "updated" : "created";
    entry.RouteID = (*stored)[at.at(plan.slot[i])].RouteID;
    if (first == i) (plan.update[i] ? result.Updated : result.Created)++;
  }
  // The patch passed its check; what fails it now (the store) is reported alone.
  if (file.Config) {
    if (auto st = target.SetConfig(ctx, Patched(state.Config, *file.Config)); !st) {
      result.Config = "failed: " + st.error().Message();
      result.Failed++;
    } else {
      result.Config = "applied";
    }
  }
  result.Ok = result.Failed == 0 && result.Error.empty();
  return true;
}

// Fills the result; false when the check refused the document or nothing was written.
bool Apply(const Context& ctx, Target& target, const ImportFile& file, ImportResult& result) {
  const std::unique_ptr<Target::WriteHold> hold = result.DryRun ? nullptr : target.HoldWrites();
  auto state = target.GetState(ctx);
  if (!state) {
    result.Error = "load state: " + state.error().Message();
    return false;
  }
  Plan plan;
  bool pass = CheckAll(ctx, target, file, *state, result, plan);
  if (ctx.Done()) {
    // Stopped while checking: nothing was written, and the entries stand unfinished.
    result.Routes.clear();
    result.Cut = true;
    result.Error = std::string(kCutError);
    return false;
  }
  if (result.DryRun) return ShowDryRun(file, *state, plan, pass, result);
  if (!pass) {
    if (file.Config && result.Config.empty()) result.Config = "skipped";
    for (ImportRouteResult& entry : result.Routes) {
      if (entry.Action.empty()) entry.Action = "skipped";
    }
    return false;
  }
  return Store(ctx, target, file, *state, plan, result);
}

// ---- the dropped file ------------------------------------------------------------------------

// Reads the dropped file only when it is a regular file (no link followed), at most the document
// limit, owned by this server's user or root and writable by nobody else: whoever can put a file
// there would otherwise have an administrator's power over the gateway. Errors name the file as
// `shown` (where it was dropped).
Result<std::string> ReadDropped(const std::filesystem::path& file, const std::string& shown) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("{}: {}", shown, std::strerror(errno));
  struct stat st {};
  std::string data;
  auto close_with = [&](Result<std::string> r) {
    ::close(fd);
    return r;
  };
  if (::fstat(fd, &st) != 0) return close_with(Failf("{}: {}", shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return close_with(Failf("{}: not a regular file", shown));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return close_with(
        Failf("{}: owned by another user (uid {}); only this server's user or root may drop an "
              "import",
              shown, st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return close_with(Failf("{}: writable by group or others; refusing it", shown));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxDocumentBytes) {
    return close_with(Failf("import document too large (1 MiB max)"));
  }
  data.resize(kMaxDocumentBytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return close_with(Failf("{}: {}", shown, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDocumentBytes) return close_with(Failf("import document too large (1 MiB max)"));
  data.resize(got);
  return close_with(std::move(data));
}

yaml::Node ToYAML(const nlohmann::json& v) {
  if (v.is_object()) {
    // A member written as null counts as absent, so it is left out.
    yaml::Node m = yaml::Node::Map();
    for (const auto& [k, item] : v.items()) {
      if (!item.is_null()) m.Set(k, ToYAML(item));
    }
    return m;
  }
  if (v.is_array()) {
    yaml::Node s = yaml::Node::Seq();
    for (const auto& item : v) s.Push(ToYAML(item));
    return s;
  }
  if (v.is_boolean()) return yaml::Node::Bool(v.get<bool>());
  if (v.is_number_integer()) return yaml::Node::Int(v.get<std::int64_t>());
  if (v.is_string()) return yaml::Node::Text(v.get<std::string>());
  if (v.is_null()) return yaml::Node::Text("");
  return yaml::Node::Text(v.dump());
}

// The document with what it holds of passwords left out: the applied copy stays in the data
// directory, and a route's secrets are the gateway service's to keep (hashed or sealed).
void StripSecrets(nlohmann::json& v, bool in_basic_auth = false) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      std::string key = strings::ToLower(it.key());
      if (key == "password" || key == "pin") {
        it = v.erase(it);
        continue;
      }
      StripSecrets(it.value(), key == "basicauth");
      ++it;
    }
  } else if (v.is_array()) {
    for (auto& item : v) StripSecrets(item, in_basic_auth);
  }
  if (in_basic_auth && v.is_object() && v.contains("users") && v["users"].is_array()) {
    for (auto& u : v["users"]) {
      if (!u.is_string()) continue;
      std::string line = u.get<std::string>();
      u = line.substr(0, line.find(':'));
    }
  }
}

// The mark of an import that writes, from its start to its end; kept, saying so, when a stop
// cut the import, and left as it is when the process dies first.
class RunningMark {
 public:
  RunningMark(std::filesystem::path dir, std::string source, TimePoint now)
      : path_(dir.empty() ? dir : dir / kRunningFile),
        source_(std::move(source)),
        at_(FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now))) {
    Write("running");
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() { Ended(false); }

  void Ended(bool cut) {
    if (path_.empty()) return;
    if (cut) {
      Write("cut");
    } else {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }

 private:
  void Write(std::string_view state) const {
    if (path_.empty()) return;
    nlohmann::json j = {{"source", source_}, {"at", at_}, {"state", state}};
    (void)WriteFileAtomic(path_.string(), j.dump() + "\n", 0600);
  }

  std::filesystem::path path_;
  std::string source_, at_;
};

}  // namespace

nlohmann::ordered_json ToJson(const ImportResult& r) {
  Json j;
  j["at"] = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(r.At));
  if (!r.Source.empty()) j["source"] = r.Source;
  if (!r.Format.empty()) j["format"] = r.Format;
  if (r.DryRun) j["dry_run"] = true;
  j["ok"] = r.Ok;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  if (!r.Config.empty()) j["config"] = r.Config;
  if (!r.Routes.empty()) {
    Json routes = Json::array();
    for (const auto& e : r.Routes) {
      Json one;
      one["index"] = e.Index;
      one["label"] = e.Label;
      one["action"] = e.Action;
      if (!e.RouteID.empty()) one["route_id"] = e.RouteID;
      if (!e.Error.empty()) one["error"] = e.Error;
      if (e.Request) one["request"] = *e.Request;
      routes.push_back(std::move(one));
    }
    j["routes"] = std::move(routes);
  }
  j["created"] = r.Created;
  j["updated"] = r.Updated;
  j["failed"] = r.Failed;
  return j;
}

nlohmann::ordered_json RequestFromRoute(const Route& r) {
  Json j;
  ForEachRequestMember([&](const auto& f) { j[std::string(f.name)] = r.*(f.member); });
  Json users = Json::array();
  for (const std::string& line : SplitLines(r.BasicAuthUsers)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    users.push_back(Json{{"user", line.substr(0, colon)}, {"hash", line.substr(colon + 1)}});
  }
  if (!users.empty()) j["basic_auth"] = std::move(users);
  j["enabled"] = r.Enabled;
  return j;
}

namespace {

Result<ImportFile> ParseLoaded(const Loaded& loaded, const Context& ctx) {
  const Json& doc = loaded.generic;
  if (!doc.is_object()) return Failf("expected a YAML mapping");
  ImportFile file;
  if (doc.contains("http") || doc.contains("tcp") || doc.contains("udp")) {
    auto read = files::DecodeDynamic(*loaded.root, ctx);
    if (!read) return std::unexpected(read.error());
    file.Format = "traefik";
    file.Traefik = loaded.root;
    AddTraefikRoutes(file, *read);
    if (!AnyToWrite(file)) {
      return Failf("no importable routes: {}", strings::Join(file.Warnings, "; "));
    }
    return file;
  }
  file.Format = "native";
  try {
    std::optional<Json> traefik;
    for (const auto& [name, value] : doc.items()) {
      std::string key = strings::ToLower(name);
      if (key == "config") {
        if (!value.is_null()) file.Config = ParsePatch(value);
      } else if (key == "routes") {
        if (value.is_null()) continue;
        if (!value.is_array()) Mismatch("routes", value, "a list");
        for (std::size_t i = 0; i < value.size(); i++) {
          file.Routes.push_back(ParseRoute(value[i], i));
        }
      } else if (key == "traefik") {
        if (!value.is_null()) traefik = value;
      } else {
        throw ParseError(fmt::format("unknown field {}", strings::Quoted(name)));
      }
    }
    if (traefik) {
      // Read from the document as loaded, so that its merge keys still read as merge keys.
      const yaml::Value* section = nullptr;
      for (const auto& [k, v] : loaded.root->members) {
        if (k->IsScalar() && strings::ToLower(k->scalar) == "traefik" && !v->IsNull()) {
          section = v.get();
        }
      }
      if (section == nullptr) return Failf("traefik section: not found");
      auto read = files::DecodeDynamic(*section, ctx);
      if (!read) return Failf("traefik section: {}", read.error().Message());
      AddTraefikRoutes(file, *read);
      file.Traefik = yaml::ValuePtr(loaded.root, section);
    }
  } catch (const ParseError& e) {
    return Failf("{}", e.what());
  }
  if (!file.Config && file.Routes.empty()) {
    return Failf("nothing to import (no routes, no config)");
  }
  if (!file.Config && !AnyToWrite(file)) {
    return Failf("no importable routes: {}", strings::Join(file.Warnings, "; "));
  }
  return file;
}

}  // namespace

Result<ImportFile> ParseImport(std::string_view data, const Context& ctx) {
  auto loaded = LoadGeneric(data);
  if (!loaded) return std::unexpected(loaded.error());
  return ParseLoaded(*loaded, ctx);
}

ImportSlot::ImportSlot(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

ImportSlot::~ImportSlot() {
  // The memory the import freed goes back to the system, so that one large document does not
  // keep the server's footprint high for good.
  if (lock_.owns_lock()) ::malloc_trim(0);
}

Result<ImportSlot> TakeImportSlot() {
  std::unique_lock lock(ImportMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return Fail(kErrImportBusy);
  return ImportSlot(std::move(lock));
}

Result<ImportResult> Import(const Context& ctx, Target& target, std::string_view data, bool dry_run,
                            TimePoint now) {
  auto slot = TakeImportSlot();
  if (!slot) return Fail(slot.error());
  return Import(*slot, ctx, target, data, dry_run, now);
}

Result<ImportResult> Import(const ImportSlot&, const Context& ctx, Target& target,
                            std::string_view data, bool dry_run, TimePoint now,
                            const std::filesystem::path& mark_dir) {
  ImportResult result{.At = now, .DryRun = dry_run};
  RunningMark mark(dry_run ? std::filesystem::path() : mark_dir, "api", now);
  auto file = ParseImport(data, ctx);
  if (!file && ctx.Done()) {
    result.Cut = true;
    result.Error = std::string(kCutError);
  } else if (!file) {
    return std::unexpected(file.error());
  } else {
    result.Format = file->Format;
    result.Warnings = file->Warnings;
    Apply(ctx, target, *file, result);
  }
  mark.Ended(result.Cut);
  return result;
}

void ReportCutImport(const log::Logger& logger, const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const std::filesystem::path mark = dir / kRunningFile;
  std::ifstream in(mark);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  auto field = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string("?");
  };
  const std::string source = field("source"), at = field("at");
  std::string error = fmt::format(
      "import cut: the server stopped during the import of {} begun at {}; ", source, at);
  error += field("state") == "cut"
               ? "nothing of it was written: import it again"
               : "its routes are stored whole or not at all, and the Gateway page shows which: "
                 "import it again if they are missing";
  logger.Error("gateway: an import was cut by a stop", {{"source", source}, {"error", error}});
  nlohmann::json result = {{"at", at}, {"source", source}, {"ok", false}, {"error", error}};
  if (auto out = yaml::Emit(ToYAML(result))) {
    (void)WriteFileAtomic((dir / kResultFile).string(), *out, 0644);
  }
  ::unlink(mark.c_str());
}

namespace {

// Reads, checks and applies the dropped document; true when it was applied. Fills the copy kept
// beside the result whenever the document parsed.
bool ApplyDropped(const Context& ctx, Target& target, const std::filesystem::path& file,
                  const std::string& shown, ImportResult& result,
                  std::optional<std::string>& kept_copy) {
  auto data = ReadDropped(file, shown);
  if (!data) {
    result.Error = "read: " + data.error().Message();
    return false;
  }
  auto loaded = LoadGeneric(*data);
  auto parsed =
      loaded ? ParseLoaded(*loaded, ctx) : Result<ImportFile>(std::unexpected(loaded.error()));
  if (!parsed) {
    result.Cut = ctx.Done();
    result.Error = result.Cut ? std::string(kCutError) : "parse: " + parsed.error().Message();
    return false;
  }
  result.Format = parsed->Format;
  result.Warnings = parsed->Warnings;
  // A document the check refused changed nothing: it goes aside as failed.
  bool applied = Apply(ctx, target, *parsed, result);
  // The copy that stays behind keeps the document without its passwords.
  nlohmann::json plain = nlohmann::json(loaded->generic);
  StripSecrets(plain);
  if (auto text = yaml::Emit(ToYAML(plain))) kept_copy = *text;
  return applied;
}

}  // namespace

ImportResult ApplyImportFile(const Context& ctx, Target& target, const std::filesystem::path& file,
                             TimePoint now) {
  ImportSlot slot{std::unique_lock(ImportMutex())};
  ImportResult result{.At = now, .Source = file.filename().string()};
  std::filesystem::path dir = file.parent_path();
  std::filesystem::path failed = dir / kFailedFile;
  auto write_result = [&](bool finished) {
    nlohmann::json written(ToJson(result));
    // Until the import ends the result has no outcome ("ok"), only what stands so far.
    if (!finished)
      written = {{"at", written["at"]}, {"source", written["source"]}, {"error", result.Error}};
    auto text = yaml::Emit(ToYAML(written));
    if (text) (void)WriteFileAtomic((dir / kResultFile).string(), *text, 0644);
  };
  // The document goes aside as failed before it is read, and its result says so until the
  // import ends: whatever it holds, it cannot take the server down at every start.
  if (::rename(file.c_str(), failed.c_str()) != 0) {
    // Left where it is, unread: tried again on the next tick.
    result.Error =
        fmt::format("import failed: cannot move {} aside: {}", file.string(), std::strerror(errno));
    write_result(true);
    return result;
  }
  result.Error =
      "import not finished: still running, or the server stopped while reading or applying the "
      "document";
  write_result(false);
  result.Error.clear();
  RunningMark mark(dir, result.Source, now);
  std::optional<std::string> kept_copy;
  bool applied = false;
  try {
    applied = ApplyDropped(ctx, target, failed, file.string(), result, kept_copy);
  } catch (const std::exception& e) {
    result.Error = fmt::format("import failed: {}", e.what());
    result.Ok = false;
    kept_copy.reset();
  }
  if (applied) {
    std::filesystem::path done = dir / kAppliedFile;
    if (kept_copy && WriteFileAtomic(done.string(), *kept_copy, 0600)) {
      ::unlink(failed.c_str());
    } else {
      ::rename(failed.c_str(), done.c_str());
    }
  } else if (kept_copy) {
    // The copy that stays behind has no passwords.
    (void)WriteFileAtomic(failed.string(), *kept_copy, 0600);
  }
  write_result(true);
  mark.Ended(result.Cut);
  return result;
}

void RunImportWatcher(const Context& ctx, const log::Logger& logger, Target& target,
                      const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return;
  ReportCutImport(logger, data_dir);
  std::filesystem::path file = data_dir / kImportFile;
  do {
    // A file still being written is left for a later tick: it must have kept its size and time
    // for a moment first.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (std::chrono::system_clock::now() - changed < kSettle) continue;
    ImportResult r = ApplyImportFile(ctx, target, file, std::chrono::system_clock::now());
    if (r.Ok) {
      logger.Info("gateway: import applied", {{"file", file.string()},
                                              {"created", r.Created},
                                              {"updated", r.Updated},
                                              {"failed", r.Failed}});
    } else {
      logger.Error("gateway: import failed", {{"file", file.string()}, {"error", r.Error}});
    }
  } while (!ctx.WaitFor(std::chrono::seconds(5)));
}

}  // namespace keldra::gateway::importer
