#include "gateway/importer/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "gateway/files/read.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/yaml/emitter.h"

namespace keldra::gateway::importer {

namespace {

using Json = nlohmann::ordered_json;

// ---- the document as a generic value ---------------------------------------------------------

constexpr std::size_t kNodeBudget = 200000;
constexpr int kMaxDepth = 64;

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsNullScalar(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A plain scalar as a YAML 1.2 reader resolves it: null, boolean, integer, float or text.
Json Resolve(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return s;  // quoted, or tagged: text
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

// The document as JSON: mapping keys of any kind become their text, aliases are expanded within
// a budget, duplicate keys and deep nesting are refused.
Json ToGeneric(const YAML::Node& n, int depth, std::size_t& seen) {
  if (++seen > kNodeBudget) throw ParseError("document expands to too many values (aliases?)");
  if (depth > kMaxDepth) throw ParseError("document nests too deep");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Resolve(n);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : n) out.push_back(ToGeneric(item, depth + 1, seen));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        Json key = ToGeneric(kv.first, depth + 1, seen);
        std::string text = key.is_string() ? key.get<std::string>() : key.dump();
        if (key.is_null()) text = "";
        if (out.contains(text)) {
          throw ParseError(fmt::format("line {}: mapping key {} already defined",
                                       kv.first.Mark().line + 1, text));
        }
        out[text] = ToGeneric(kv.second, depth + 1, seen);
      }
      return out;
    }
  }
  return nullptr;
}

Result<Json> LoadGeneric(std::string_view data) {
  if (data.size() > kMaxDocumentBytes) {
    return Failf("import document too large (1 MiB max)");
  }
  try {
    YAML::Node root = YAML::Load(std::string(data));
    std::size_t seen = 0;
    return ToGeneric(root, 0, seen);
  } catch (const ParseError& e) {
    return Failf("{}", e.what());
  } catch (const YAML::Exception& e) {
    return Failf("{}", e.what());
  }
}

// ---- the native format's keys and types ------------------------------------------------------

enum class Type { kText, kInt, kBool, kTexts, kBasicAuth, kNetBird, kNetBirdTarget };

struct Key {
  std::string_view name;
  Type type;
};

// The route request's keys, in the order the gateway API writes them.
constexpr Key kRequestKeys[] = {
    {"name", Type::kText},
    {"domain", Type::kText},
    {"path_prefix", Type::kText},
    {"target_scheme", Type::kText},
    {"target_host", Type::kText},
    {"target_port", Type::kInt},
    {"target_host_mac", Type::kText},
    {"target_label", Type::kText},
    {"target_insecure_skip_verify", Type::kBool},
    {"tls", Type::kBool},
    {"mode", Type::kText},
    {"target_https_port", Type::kInt},
    {"basic_auth", Type::kBasicAuth},
    {"ip_allow_list", Type::kText},
    {"max_conns_per_ip", Type::kInt},
    {"rate_limit_rps", Type::kInt},
    {"read_only", Type::kBool},
    {"upstream_timeout_seconds", Type::kInt},
    {"max_body_bytes", Type::kInt},
    {"enabled", Type::kBool},
    {"aliases", Type::kText},
    {"strip_prefix", Type::kBool},
    {"add_prefix", Type::kText},
    {"host_header_mode", Type::kText},
    {"host_header_value", Type::kText},
    {"target_server_name", Type::kText},
    {"extra_targets", Type::kText},
    {"health_check_path", Type::kText},
    {"health_check_interval_seconds", Type::kInt},
    {"sticky", Type::kBool},
    {"retry_attempts", Type::kInt},
    {"request_headers", Type::kText},
    {"response_headers", Type::kText},
    {"forward_auth_url", Type::kText},
    {"forward_auth_response_headers", Type::kText},
    {"forward_auth_trust_forward_header", Type::kBool},
    {"security_headers", Type::kBool},
    {"hsts", Type::kBool},
    {"hsts_include_subdomains", Type::kBool},
    {"compress", Type::kBool},
    {"redirect_url", Type::kText},
    {"redirect_permanent", Type::kBool},
    {"redirect_preserve_path", Type::kBool},
    {"protocol", Type::kText},
    {"listen_port", Type::kInt},
    {"exposure", Type::kText},
    {"netbird", Type::kNetBird},
};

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

template <std::size_t N>
const Key* FindKey(const Key (&keys)[N], std::string_view name) {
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

template <std::size_t N>
Json Checked(const Key (&keys)[N], const Json& object, const std::string& path);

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
template <std::size_t N>
Json Checked(const Key (&keys)[N], const Json& object, const std::string& path) {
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
  route.Request = Checked(kRequestKeys, request, path);
  return route;
}

void AddTraefikRoutes(ImportFile& file, const files::DynamicRoutes& read) {
  for (const Route& r : read.Routes) {
    file.Routes.push_back(ImportRoute{.RouteID = r.RouteID, .Request = RequestFromRoute(r)});
  }
  file.Warnings.insert(file.Warnings.end(), read.Warnings.begin(), read.Warnings.end());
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

// The known route a request without a usable id describes again, if any.
const Route* Match(const std::vector<Route>& known, const Json& request) {
  std::string mode = strings::ToLower(Trimmed(Text(request, "mode")));
  std::string domain = strings::ToLower(Trimmed(Text(request, "domain")));
  for (const Route& r : known) {
    if (mode == kModeRedirect) {
      if (r.Mode == kModeRedirect && r.Domain == domain) return &r;
    } else if (mode == kModeStream) {
      if (r.Mode == kModeStream && !r.Protocol.empty() &&
          r.Protocol == StreamProtocol(Text(request, "protocol")) &&
          r.ListenPort == Int(request, "listen_port")) {
        return &r;
      }
    } else if (r.Mode != kModeStream && r.Domain == domain) {
      auto wanted = SplitCSV(Text(request, "path_prefix"));
      if (wanted.size() == 1 && wanted[0] == "/") wanted.clear();
      if (strings::Join(r.PathPrefixes(), ",") == strings::Join(wanted, ",")) return &r;
    }
  }
  return nullptr;
}

// The request as a dry run shows it: every key, its passwords and PIN left out.
Json Shown(const Json& request) {
  Json out = Json::object();
  for (const Key& k : kRequestKeys) {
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

// The route a request is for: the one its route id names, else the one it describes again.
const Route* TargetOf(const std::vector<Route>& known, const ImportRoute& req) {
  std::string id = Trimmed(req.RouteID);
  if (!id.empty()) {
    auto it = std::ranges::find(known, id, &Route::RouteID);
    if (it != known.end()) return &*it;
  }
  return Match(known, req.Request);
}

gateway::Config Patched(gateway::Config cfg, const ConfigPatch& p) {
  if (p.Enabled) cfg.Enabled = *p.Enabled;
  if (p.DockerNetworks) cfg.DockerNetworks = *p.DockerNetworks;
  if (p.ACMEEnabled) cfg.ACMEEnabled = *p.ACMEEnabled;
  if (p.ACMEEmail && !p.ACMEEmail->empty()) cfg.ACMEEmail = *p.ACMEEmail;
  return cfg;
}

// Every write the import would make, checked in document order against the stored routes and
// the import's own earlier writes, before anything is written: one refusal refuses the whole
// document, so that a half-imported configuration never reaches the gateway. Fills the config
// outcome and one entry per request (refused ones "failed" with the reason); true when all pass.
bool CheckAll(const Context& ctx, Target& target, const ImportFile& file,
              const Target::State& state, ImportResult& result) {
  bool pass = true;
  std::vector<std::string> reasons;
  if (file.Config) {
    if (auto st = target.CheckConfig(ctx, Patched(state.Config, *file.Config)); !st) {
      result.Config = "failed: " + st.error().Message();
      result.Failed++;
      reasons.push_back("config: " + st.error().Message());
      pass = false;
    }
  }
  std::vector<Route> known = state.Routes;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    const ImportRoute& req = file.Routes[i];
    ImportRouteResult entry{.Index = i, .Label = Label(req.Request)};
    const Route* to = TargetOf(known, req);
    auto checked = target.CheckRoute(ctx, to, req.Request, known);
    if (!checked) {
      entry.Action = "failed";
      entry.Error = checked.error().Message();
      result.Failed++;
      reasons.push_back(fmt::format("routes[{}] ({}): {}", i, entry.Label, entry.Error));
      pass = false;
    } else if (to != nullptr) {
      std::string id = to->RouteID;
      Route& slot = *std::ranges::find(known, id, &Route::RouteID);
      slot = std::move(*checked);
      slot.RouteID = id;
    } else {
      // An id no request can name (they are trimmed before they are compared), so a later
      // request reaches it only by matching, as it will reach the created route.
      checked->RouteID = fmt::format(" new route {}", i);
      known.push_back(std::move(*checked));
    }
    result.Routes.push_back(std::move(entry));
  }
  if (!pass) {
    result.Error = (result.DryRun ? "would be refused: " : "nothing imported: ") +
                   strings::Join(reasons, "; ");
  }
  return pass;
}

// Fills the result; false when the check refused the document, so that nothing was written.
bool Apply(const Context& ctx, Target& target, const ImportFile& file, ImportResult& result) {
  auto state = target.GetState(ctx);
  if (!state) {
    result.Error = "load state: " + state.error().Message();
    return true;
  }
  bool pass = CheckAll(ctx, target, file, *state, result);
  if (result.DryRun) {
    // Each request is shown as it stands against the stored routes, and with the reason it
    // would be refused when it would be.
    if (file.Config && result.Config.empty()) result.Config = "would apply";
    for (std::size_t i = 0; i < file.Routes.size(); i++) {
      ImportRouteResult& entry = result.Routes[i];
      entry.Request = Shown(file.Routes[i].Request);
      if (entry.Action == "failed") continue;
      const Route* to = TargetOf(state->Routes, file.Routes[i]);
      entry.Action = to != nullptr ? "updated" : "created";
      if (to != nullptr) entry.RouteID = to->RouteID;
      (to != nullptr ? result.Updated : result.Created)++;
    }
    result.Ok = result.Failed == 0 && result.Error.empty();
    return pass;
  }
  if (!pass) {
    if (file.Config && result.Config.empty()) result.Config = "skipped";
    for (ImportRouteResult& entry : result.Routes) {
      if (entry.Action.empty()) entry.Action = "skipped";
    }
    return false;
  }
  result.Routes.clear();
  if (file.Config) {
    if (auto st = target.SetConfig(ctx, Patched(state->Config, *file.Config)); !st) {
      result.Config = "failed: " + st.error().Message();
      result.Failed++;
    } else {
      result.Config = "applied";
    }
  }
  // What fails from here on passed the check: another writer got there in between, or the
  // store failed. Such a request is reported alone; the rest go on.
  std::vector<Route> known = state->Routes;
  for (std::size_t i = 0; i < file.Routes.size(); i++) {
    const ImportRoute& req = file.Routes[i];
    ImportRouteResult entry{.Index = i, .Label = Label(req.Request)};
    const Route* to = TargetOf(known, req);
    bool update = to != nullptr;
    auto done = update ? target.UpdateRoute(ctx, to->RouteID, req.Request)
                       : target.CreateRoute(ctx, req.Request);
    if (!done) {
      entry.Action = "failed";
      entry.Error = done.error().Message();
      result.Failed++;
    } else {
      entry.Action = update ? "updated" : "created";
      entry.RouteID = done->RouteID;
      (update ? result.Updated : result.Created)++;
      if (update) {
        *std::ranges::find(known, to->RouteID, &Route::RouteID) = *done;
      } else {
        known.push_back(*done);
      }
    }
    result.Routes.push_back(std::move(entry));
  }
  result.Ok = result.Failed == 0 && result.Error.empty();
  return true;
}

// ---- the dropped file ------------------------------------------------------------------------

// Reads the dropped file only when it is a regular file (no link followed), at most the document
// limit, owned by this server's user or root and writable by nobody else: whoever can put a file
// there would otherwise have an administrator's power over the gateway.
Result<std::string> ReadDropped(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("{}: {}", file.string(), std::strerror(errno));
  struct stat st {};
  std::string data;
  auto close_with = [&](Result<std::string> r) {
    ::close(fd);
    return r;
  };
  if (::fstat(fd, &st) != 0)
    return close_with(Failf("{}: {}", file.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return close_with(Failf("{}: not a regular file", file.string()));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return close_with(
        Failf("{}: owned by another user (uid {}); only this server's user or root may drop an "
              "import",
              file.string(), st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return close_with(Failf("{}: writable by group or others; refusing it", file.string()));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxDocumentBytes) {
    return close_with(Failf("import document too large (1 MiB max)"));
  }
  data.resize(kMaxDocumentBytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return close_with(Failf("{}: {}", file.string(), std::strerror(errno)));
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
  j["name"] = r.Name;
  j["domain"] = r.Domain;
  j["path_prefix"] = r.PathPrefix;
  j["target_scheme"] = r.TargetScheme;
  j["target_host"] = r.TargetHost;
  j["target_port"] = r.TargetPort;
  j["target_host_mac"] = r.TargetHostMAC;
  j["target_label"] = r.TargetLabel;
  j["target_insecure_skip_verify"] = r.TargetInsecureSkipVerify;
  j["tls"] = r.TLS;
  j["mode"] = r.Mode;
  j["target_https_port"] = r.TargetHTTPSPort;
  Json users = Json::array();
  for (const std::string& line : SplitLines(r.BasicAuthUsers)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    users.push_back(Json{{"user", line.substr(0, colon)}, {"hash", line.substr(colon + 1)}});
  }
  if (!users.empty()) j["basic_auth"] = std::move(users);
  j["ip_allow_list"] = r.IPAllowList;
  j["max_conns_per_ip"] = r.MaxConnsPerIP;
  j["rate_limit_rps"] = r.RateLimitRPS;
  j["read_only"] = r.ReadOnly;
  j["upstream_timeout_seconds"] = r.UpstreamTimeoutSeconds;
  j["max_body_bytes"] = r.MaxBodyBytes;
  j["enabled"] = r.Enabled;
  j["aliases"] = r.Aliases;
  j["strip_prefix"] = r.StripPrefix;
  j["add_prefix"] = r.AddPrefix;
  j["host_header_mode"] = r.HostHeaderMode;
  j["host_header_value"] = r.HostHeaderValue;
  j["target_server_name"] = r.TargetServerName;
  j["extra_targets"] = r.ExtraTargets;
  j["health_check_path"] = r.HealthCheckPath;
  j["health_check_interval_seconds"] = r.HealthCheckIntervalSeconds;
  j["sticky"] = r.Sticky;
  j["retry_attempts"] = r.RetryAttempts;
  j["request_headers"] = r.RequestHeaders;
  j["response_headers"] = r.ResponseHeaders;
  j["forward_auth_url"] = r.ForwardAuthURL;
  j["forward_auth_response_headers"] = r.ForwardAuthResponseHeaders;
  j["forward_auth_trust_forward_header"] = r.ForwardAuthTrustForwardHeader;
  j["security_headers"] = r.SecurityHeaders;
  j["hsts"] = r.HSTS;
  j["hsts_include_subdomains"] = r.HSTSIncludeSubdomains;
  j["compress"] = r.Compress;
  j["redirect_url"] = r.RedirectURL;
  j["redirect_permanent"] = r.RedirectPermanent;
  j["redirect_preserve_path"] = r.RedirectPreservePath;
  j["protocol"] = r.Protocol;
  j["listen_port"] = r.ListenPort;
  return j;
}

Result<ImportFile> ParseImport(std::string_view data) {
  auto doc = LoadGeneric(data);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Failf("expected a YAML mapping");
  ImportFile file;
  if (doc->contains("http") || doc->contains("tcp") || doc->contains("udp")) {
    auto read = files::ParseDynamic(data);
    if (!read) return std::unexpected(read.error());
    file.Format = "traefik";
    AddTraefikRoutes(file, *read);
    if (file.Routes.empty()) {
      return Failf("no importable routes: {}", strings::Join(file.Warnings, "; "));
    }
    return file;
  }
  file.Format = "native";
  try {
    std::optional<Json> traefik;
    for (const auto& [name, value] : doc->items()) {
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
      auto text = yaml::Emit(ToYAML(nlohmann::json(*traefik)));
      if (!text) return Failf("traefik section: {}", text.error().Message());
      auto read = files::ParseDynamic(*text);
      if (!read) return Failf("traefik section: {}", read.error().Message());
      AddTraefikRoutes(file, *read);
    }
  } catch (const ParseError& e) {
    return Failf("{}", e.what());
  }
  if (!file.Config && file.Routes.empty()) {
    return Failf("nothing to import (no routes, no config)");
  }
  return file;
}

Result<ImportResult> Import(const Context& ctx, Target& target, std::string_view data, bool dry_run,
                            TimePoint now) {
  ImportResult result{.At = now, .DryRun = dry_run};
  auto file = ParseImport(data);
  if (!file) return std::unexpected(file.error());
  result.Format = file->Format;
  result.Warnings = file->Warnings;
  Apply(ctx, target, *file, result);
  return result;
}

ImportResult ApplyImportFile(const Context& ctx, Target& target, const std::filesystem::path& file,
                             TimePoint now) {
  ImportResult result{.At = now, .Source = file.filename().string()};
  std::filesystem::path dir = file.parent_path();
  std::optional<std::string> kept_copy;
  bool applied = false;
  auto data = ReadDropped(file);
  if (!data) {
    result.Error = "read: " + data.error().Message();
  } else if (auto parsed = ParseImport(*data); !parsed) {
    result.Error = "parse: " + parsed.error().Message();
  } else {
    result.Format = parsed->Format;
    result.Warnings = parsed->Warnings;
    // A document the check refused changed nothing: it goes aside as failed.
    applied = Apply(ctx, target, *parsed, result);
    // The copy that stays behind keeps the document without its passwords.
    if (auto generic = LoadGeneric(*data)) {
      nlohmann::json plain = nlohmann::json(*generic);
      StripSecrets(plain);
      if (auto text = yaml::Emit(ToYAML(plain))) kept_copy = *text;
    }
  }
  std::filesystem::path done = dir / (applied ? kAppliedFile : kFailedFile);
  if (kept_copy) {
    if (WriteFileAtomic(done.string(), *kept_copy, 0600)) ::unlink(file.c_str());
  } else {
    // A failed rename leaves the file where it is: it is tried again on the next tick.
    ::rename(file.c_str(), done.c_str());
  }
  auto text = yaml::Emit(ToYAML(nlohmann::json(ToJson(result))));
  if (text) (void)WriteFileAtomic((dir / kResultFile).string(), *text, 0644);
  return result;
}

void RunImportWatcher(const Context& ctx, const log::Logger& logger, Target& target,
                      const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return;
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
