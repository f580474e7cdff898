#include "gateway/files/router_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "lib/base/strings.h"

namespace keldra::gateway::files {

namespace {

constexpr OptionUse kCarriedOption = OptionUse::kCarried;
constexpr OptionUse kRefusedOption = OptionUse::kRefused;

constexpr NamedOption kRouter[] = {
    {"entryPoints", kCarriedOption},
    {"middlewares", kCarriedOption},
    {"service", kCarriedOption},
    {"rule", kCarriedOption},
    // Read in the syntax it names, or refused there (RuleSyntaxRefusal).
    {"ruleSyntax", kCarriedOption},
    // Weighed against the host's other routers: 0 reads as unset, as Traefik reads it.
    {"priority", kCarriedOption},
    // Client-certificate demands are judged where the options are defined.
    {"tls.options", kCarriedOption},
    // The gateway asks for a certificate of the route's hosts itself.
    {"tls.certResolver", kCarriedOption},
    {"tls.domains.main", kCarriedOption},
    {"tls.domains.sans", kCarriedOption},
    // What Traefik records of a request, never what it serves.
    {"observability.accessLogs", kCarriedOption},
    {"observability.metrics", kCarriedOption},
    {"observability.tracing", kCarriedOption},
    {"observability.traceVerbosity", kCarriedOption},
    {"respondingTimeouts.readTimeout", kRefusedOption,
     "which bounds how long a client may take to send its request, and a route keeps the "
     "gateway's own time limits"},
    {"respondingTimeouts.writeTimeout", kRefusedOption,
     "which bounds how long an answer may take, and a route keeps the gateway's own time "
     "limits"},
};

// A tcp router is a stream or a passthrough route, judged by its rule, its tls section and its
// entry points; the rest changes nothing such a route does.
constexpr NamedOption kTCPRouter[] = {
    {"entryPoints", kCarriedOption},
    {"middlewares", kCarriedOption},
    {"service", kCarriedOption},
    {"rule", kCarriedOption},
    {"ruleSyntax", kCarriedOption},
    // 0 reads as unset, as Traefik reads it.
    {"priority", kRefusedOption,
     "which ranks it among the tcp routers of its entry points, and a stream or passthrough "
     "route is chosen by its port and host names alone",
     "0"},
    {"tls.passthrough", kCarriedOption},
    {"tls.options", kCarriedOption},
    {"tls.certResolver", kCarriedOption},
    {"tls.domains", kCarriedOption},
};

constexpr NamedOption kEntryPoint[] = {
    // Judged by the reader: a listener bound to one address is not the gateway's.
    {"address", kCarriedOption},
    {"asDefault", kCarriedOption},
    // Run before each router's own middlewares, which is how the reader applies them.
    {"http.middlewares", kCarriedOption},
    {"http.tls.options", kCarriedOption},
    {"http.tls.certResolver", kCarriedOption},
    {"http.tls.domains", kCarriedOption},
    // Where the redirection sends plain requests: judged with the other entry points, since it
    // may name one of them.
    {"http.redirections.entryPoint.to", kCarriedOption},
    {"http.redirections.entryPoint.scheme", kRefusedOption,
     "and the gateway redirects plain requests to https", "https"},
    {"http.redirections.entryPoint.permanent", kRefusedOption,
     "and the gateway's redirection to https is permanent", "true"},
    {"http.redirections.entryPoint.priority", kRefusedOption,
     "so that routers of a higher priority on the entry point still serve plain requests, and "
     "the gateway redirects every plain request of a route that serves https"},
};

const NamedOption* Find(std::span<const NamedOption> options, std::string_view name) {
  auto it = std::ranges::find(options, name, &NamedOption::name);
  return it == options.end() ? nullptr : &*it;
}

// Whether some option of the list lies under `path` (a mapping to walk into).
bool Nests(std::span<const NamedOption> options, std::string_view path) {
  return std::ranges::any_of(options, [&](const NamedOption& o) {
    return o.name.size() > path.size() && o.name.starts_with(path) && o.name[path.size()] == '.';
  });
}

bool AlsoCarried(const NamedOption& o, const yaml::Value& v) {
  if (v.IsNull()) return true;
  if (!v.IsScalar()) return false;
  for (std::string_view one : strings::Split(o.also_carried, "|")) {
    if (!one.empty() && strings::ToLower(one) == strings::ToLower(v.scalar)) return true;
  }
  return false;
}

std::string Walk(const yaml::Value& object, std::span<const NamedOption> options,
                 std::string_view owner, const std::string& path) {
  if (object.IsSeq()) {
    for (const auto& item : object.items) {
      if (std::string why = Walk(*item, options, owner, path); !why.empty()) return why;
    }
    return {};
  }
  if (!object.IsMap()) return {};
  for (const auto& [k, v] : object.members) {
    if (!k->IsScalar()) return fmt::format("sets an option whose name is not a text");
    std::string name = path.empty() ? k->scalar : path + "." + k->scalar;
    if (const NamedOption* o = Find(options, name)) {
      if (o->use == OptionUse::kCarried || AlsoCarried(*o, *v)) continue;
      return fmt::format("sets {}, {}", name, o->refusal);
    }
    if (!Nests(options, name)) {
      return fmt::format("sets {}, which is no option of {} the import knows", name, owner);
    }
    if (std::string why = Walk(*v, options, owner, name); !why.empty()) return why;
  }
  return {};
}

}  // namespace

int EntryPointPort(std::string_view address) {
  address = address.substr(0, address.find('/'));
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

namespace {

// The matchers of a rule with their arguments, as written: what a v2 reading depends on.
struct Matcher {
  std::string name;
  std::vector<std::string> args;
  std::string text;
};

std::vector<Matcher> MatchersOf(std::string_view rule) {
  std::vector<Matcher> out;
  std::size_t i = 0;
  while (i < rule.size()) {
    if (!std::isalpha(static_cast<unsigned char>(rule[i]))) {
      i++;
      continue;
    }
    std::size_t start = i;
    while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) i++;
    if (i >= rule.size() || rule[i] != '(') continue;
    Matcher m{.name = std::string(rule.substr(start, i - start))};
    i++;
    while (i < rule.size() && rule[i] != ')') {
      if (rule[i] != '`' && rule[i] != '"') {
        i++;
        continue;
      }
      std::size_t end = rule.find(rule[i], i + 1);
      if (end == std::string_view::npos) end = rule.size();
      m.args.emplace_back(rule.substr(i + 1, end - i - 1));
      i = end + 1;
    }
    i = std::min(i + 1, rule.size());
    m.text = std::string(rule.substr(start, i - start));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::span<const NamedOption> RouterOptions() { return kRouter; }
std::span<const NamedOption> TCPRouterOptions() { return kTCPRouter; }
std::span<const NamedOption> EntryPointOptions() { return kEntryPoint; }

std::string OptionsRefusal(const yaml::Value& object, std::span<const NamedOption> options,
                           std::string_view owner) {
  return Walk(object, options, owner, "");
}

std::string RuleSyntaxRefusal(std::string_view rule, std::string_view syntax) {
  if (syntax.empty() || syntax == "v3") return {};
  if (syntax != "v2") {
    return fmt::format("names the rule syntax {} (ruleSyntax), which Traefik does not know",
                       strings::Quoted(syntax));
  }
  // Host, PathPrefix and Method read alike in both syntaxes, several arguments being any one of
  // them; a placeholder ("{name:pattern}") or a pattern matcher reads otherwise in v2.
  for (const Matcher& m : MatchersOf(rule)) {
    std::string name = strings::ToLower(m.name);
    bool placeholder = std::ranges::any_of(
        m.args, [](const std::string& a) { return a.find('{') != std::string::npos; });
    if (placeholder || name.ends_with("regexp")) {
      return fmt::format(
          "reads its rule in Traefik's v2 syntax (ruleSyntax v2), where {} matches by a "
          "pattern, and a route matches host names and path prefixes",
          m.text);
    }
  }
  return {};
}

std::string RedirectionTargetRefusal(std::string_view to, int port) {
  if (port == 443) return {};
  return fmt::format(
      "sends every plain request to {} (http.redirections.entryPoint.to), and the gateway "
      "redirects plain requests to https on port 443",
      to);
}

std::string ListenerOptionsRefusal(const std::vector<ListenerFacts>& on, bool route_tls) {
  for (const ListenerFacts& ep : on) {
    if (!ep.unsupported.empty()) return fmt::format("entry point {} {}", ep.name, ep.unsupported);
  }
  auto redirecting = std::ranges::find_if(on, &ListenerFacts::redirects);
  if (redirecting != on.end()) {
    // Its plain requests were redirected; the route's own redirection to https stands for that
    // only while it serves https where Traefik served this router's.
    if (!route_tls) {
      return fmt::format(
          "entry point {} redirects every plain request (http.redirections), so Traefik never "
          "passed this router one, and imported it would serve them",
          redirecting->name);
    }
    if (redirecting->named && std::ranges::all_of(on, &ListenerFacts::redirects)) {
      return fmt::format(
          "listens only where every plain request is redirected (entry point {}, "
          "http.redirections), so Traefik served it https on {} alone, and imported it would "
          "serve https on port 443",
          redirecting->name,
          redirecting->address.empty() ? "that entry point" : redirecting->address);
    }
  }
  if (route_tls) return {};
  // The route serves plain HTTP on port 80: what Traefik served there through this router, or
  // nothing.
  const ListenerFacts* elsewhere = nullptr;
  bool on_80 = false;
  for (const ListenerFacts& ep : on) {
    // Where a router that names none listens beyond what the file declares is not known.
    if (!ep.named) continue;
    int port = ep.declared ? EntryPointPort(ep.address) : 0;
    if (port == 80 || (port == 0 && ep.name == "web")) {
      on_80 = true;
    } else if (elsewhere == nullptr) {
      elsewhere = &ep;
    }
  }
  if (on_80 || elsewhere == nullptr) return {};
  return fmt::format(
      "has no tls section and entry point {} has no TLS (http.tls), so Traefik served it plain "
      "HTTP on {} only, and a route serves plain HTTP on port 80",
      elsewhere->name, elsewhere->address.empty() ? "that entry point" : elsewhere->address);
}

}  // namespace keldra::gateway::files
