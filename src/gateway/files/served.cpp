/*
 * Compares two Traefik dynamic configs by putting the same sample requests to both and collecting
 * the hosts where the second answers differently. CompareServed decodes each document into a
 * Routing, which indexes its routers by host and path. Judge builds requests from the hosts the
 * original names and the paths either file names, then sets the two answers side by side. An
 * answer is a text telling the servers, the guards before them or a redirect, and Alike compares
 * these texts. Details that change nothing, such as the order of servers, have to be evened out
 * while the text is built.
 */
#include "gateway/files/served.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <unordered_map>

#include "gateway/files/decoded.h"
#include "gateway/files/prefix_tree.h"
#include "gateway/files/read.h"
#include "gateway/files/router_options.h"
#include "gateway/files/rule.h"
#include "gateway/model/cidr.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files {

namespace {

using decoded::Dynamic;
using decoded::EntryPoint;
using decoded::Kind;
using decoded::Middleware;

// The client address that stands for callers from outside; Shown compares against it to word where
// a request came from.
constexpr std::string_view kOutside = "203.0.113.50";
// The second client, tried only when one of the files can tell clients apart.
constexpr std::string_view kLAN = "192.168.1.50";
// A name no rule names, for the requests of routers that name no host.
constexpr std::string_view kUnnamed = "unnamed-host.invalid";
// A label and a segment no rule names, for the names under a wildcard and the paths below a
// prefix.
constexpr std::string_view kSample = "kdx";
// The longest host name (as DNS has it) and path judged.
constexpr std::size_t kMaxHost = 253;
// PathSamples passes a longer path on unchanged, and Judge::Host then reports the host as not
// judged before any rule is matched.
constexpr std::size_t kMaxPath = 2048;

std::string Lower(std::string_view s) { return strings::ToLower(s); }

// One sample request. The client is a view, which holds because Judge fills it from the constants
// above; tls says whether the request arrives encrypted.
struct Request {
  std::string host, path, method;
  std::string_view client;
  bool tls = false;
};

// One router of a file, read for matching.
struct Routed {
  // Also the key back into the decoded file: the answers look the router up again by this name.
  std::string name;
  std::optional<RuleMatcher> rule;  // none: Traefik refuses the router
  std::vector<std::string> on;      // its entry points
  bool tls = false;                 // takes TLS requests (per entry point for http: see TLSOn)
  // Set for TCP routers only, and it counts only together with tls.
  bool passthrough = false;
  // Higher wins in Chosen; see Rank for where it comes from.
  std::int64_t rank = 0;
  // What the rule can reach at most. It feeds the samples and the indexes, while the compiled rule
  // alone decides whether a request matches.
  RuleReach reach;
};

// The host and path samples a rule names: every host (a name under each wildcard), and every
// path with a segment below it; a v2 placeholder of alternatives gives each alternative.
void PathSamples(const std::string& path, std::set<std::string>& out) {
  // Finds a placeholder whose pattern is only plain words separated by bars, with or without
  // parentheses. One with real pattern characters, such as `{id:[0-9]+}`, does not fit and is
  // handled by the brace step below.
  static const std::regex kAlternatives(R"(\{[^:{}]*:\(?([A-Za-z0-9_./|-]+)\)?\})");
  std::smatch m;
  std::vector<std::string> bases;
  if (path.size() > kMaxPath) {
    out.insert(path);  // too long to judge: its host is held back for it
    return;
  }
  // Only the first such placeholder is spread out. `/{section:(admin|api)}` gives the bases /admin
  // and /api, each of which is then sampled on its own.
  if (std::regex_search(path, m, kAlternatives)) {
    const std::string alternatives = m[1].str();
    for (std::string_view alt : strings::Split(alternatives, "|")) {
      bases.push_back(m.prefix().str() + std::string(alt) + m.suffix().str());
    }
  } else {
    bases.push_back(path);
  }
  for (std::string base : bases) {
    // From a remaining brace on, the text gives way to the sample segment, so `/v/{id}` becomes
    // /v/kdx.
    auto brace = base.find('{');
    if (brace != std::string::npos) base = base.substr(0, brace) + std::string(kSample);
    out.insert(base);
    // The path below tells a prefix from an exact path: both take /api, but only the prefix takes
    // /api/kdx. The slash is added only when missing, so / gives /kdx and not //kdx.
    out.insert(base + (base.ends_with('/') ? "" : "/") + std::string(kSample));
  }
}

// Gives a concrete name for a host as a rule's reach writes it. Both *.example.com and
// **.example.com become kdx.example.com, since the cut keeps the dot; other names are only
// normalised, to agree with the keys of the indexes.
std::string HostSample(const std::string& host) {
  if (host.starts_with("**.")) return std::string(kSample) + host.substr(2);
  if (host.starts_with("*.")) return std::string(kSample) + host.substr(1);
  return NormalHost(host);
}

// Declared ahead because Apply takes it by reference before its definition further down.
struct HeaderSet;

// A file as Traefik routes requests through it.
class Routing {
 public:
  // Keeps a reference to the decoded file, which must outlive this object. Entry points have to be
  // read first, because adding a router asks On, which needs the defaults and the known ports.
  // Allow lists are looked for here as well, since they make answers depend on the client without
  // any rule saying so.
  explicit Routing(const Dynamic& d) : d_(d) {
    ReadEntryPoints();
    for (const auto& [name, r] : d.http_routers) AddHTTP(name, r);
    for (const auto& [name, r] : d.tcp_routers) AddTCP(name, r);
    for (const auto& [_, m] : d.middlewares) by_client_ |= m.kind == Kind::kIPAllowList;
  }

  // Whether an answer can depend on the client's address, or on the method: when neither file's
  // can, one client (or one method) stands for both.
  bool ByClient() const { return by_client_; }
  bool ByMethod() const { return by_method_; }

  // The entry point listening at a port, empty when none does.
  std::string At(std::int64_t port) const {
    // A port of 0 marks an entry point whose port is unknown, so it must not be found as a
    // listener.
    if (port <= 0) return {};
    // The map is ordered by name, so of two entry points on one port the alphabetically first is
    // returned.
    for (const auto& [name, p] : ports_) {
      if (p == port) return name;
    }
    return {};
  }
  const std::map<std::string, std::int64_t>& Ports() const { return ports_; }

  // Every host the file's rules name, and whether a router names none.
  void Hosts(std::set<std::string>& out, bool& unnamed) const {
    for (const auto* list : {&http_, &tcp_}) {
      for (const Routed& r : *list) {
        // A reach without a host list is unbounded. Such a router cannot supply a name, so the
        // caller adds one made-up host for it.
        if (!r.reach.Hosts) {
          unnamed = true;
          continue;
        }
        for (const std::string& h : *r.reach.Hosts) out.insert(HostSample(h));
      }
    }
  }

  // Collects path samples from the HTTP routers that may take this host. The host must be in
  // NormalHost's form, as the index keys are. Routers of unbounded path add nothing; the paths
  // Judge starts with serve for those.
  void Paths(const std::string& host, std::set<std::string>& out) const {
    auto add = [&](const Routed& r) {
      if (!r.reach.Paths) return;
      for (const PathMatch& p : *r.reach.Paths) PathSamples(p.Path, out);
    };
    ForCandidates(host, http_, http_by_host_, http_any_, add);
  }

  std::string Answer(const std::string& ep, const Request& q) const;

 private:
  void ReadEntryPoints() {
    for (const auto& [name, ep] : d_.entry_points) {
      ports_[name] = EntryPointPort(ep.address);
    }
    // web and websecure, when the file declares neither them nor another entry point on their
    // ports, are the usual pair: plain HTTP on 80, and websecure on 443 ending TLS for every
    // router there.
    for (const auto& [name, port] : {std::pair<std::string, std::int64_t>{"web", 80},
                                     std::pair<std::string, std::int64_t>{"websecure", 443}}) {
      // A declared entry point on the port takes the place of the usual one. The emplace below
      // also leaves a declared name alone: with web at 8080, port 80 gets no listener here.
      if (!At(port).empty()) continue;
      ports_.emplace(name, port);
      implicit_tls_ = implicit_tls_ || name == "websecure";
    }
    // Routers without entry points listen on every one the file declares, else on the pair.
    every_ = {};
    for (const auto& [name, _] : d_.entry_points) every_.push_back(name);
    if (every_.empty()) every_ = {"web", "websecure"};
    for (const auto& [name, ep] : d_.entry_points) {
      if (ep.as_default) defaults_.push_back(name);
    }
  }

  // Where a router listens: its own entry points, else the default ones, else every one. An
  // entry point the file does not declare listens at the port its name carries, if any.
  std::vector<std::string> On(const std::vector<std::string>& named) {
    if (named.empty()) return defaults_.empty() ? every_ : defaults_;
    for (const std::string& e : named) {
      if (ports_.contains(e)) continue;
      // The name is tried as a TCP port first and as a UDP one after that; 0 remains when neither
      // fits.
      std::int64_t port = decoded::StreamPort({e}, "tcp");
      if (port == 0) port = decoded::StreamPort({e}, "udp");
      // Stored so that Ports and At know this entry point too and it is judged as a listener. This
      // is why the routers must all be added before Ports is read.
      ports_[e] = port;
    }
    return named;
  }

  // A priority of 0 counts as none, and then the length of the rule text decides, so longer rules
  // win. Host(`a.example`) without a priority ranks 17, and with priority 5 it ranks 5.
  static std::int64_t Rank(const std::string& rule, std::optional<std::int64_t> priority) {
    return priority && *priority != 0 ? *priority : static_cast<std::int64_t>(rule.size());
  }

  // Searches the text of the rule and not its parsed form. A path that happens to contain "method"
  // sets the flag too, which only costs additional sample requests.
  void Note(const std::string& rule) {
    std::string lower = Lower(rule);
    by_client_ |= lower.find("clientip") != std::string::npos;
    by_method_ |= lower.find("method") != std::string::npos;
  }

  // The router is kept even when its rule does not compile: Chosen passes over it, but the hosts
  // it names can still be sampled.
  void AddHTTP(const std::string& name, const decoded::HTTPRouter& r) {
    Note(r.rule);
    Routed out{.name = name,
               .rule = RuleMatcher::Compile(r.rule, Lower(r.rule_syntax) == "v2"),
               .on = On(r.entry_points),
               .tls = r.tls,
               .rank = Rank(r.rule, r.priority)};
    out.reach = ReachOfRule(r.rule);
    IndexHTTP(std::move(out));
  }
  void IndexHTTP(Routed r);

  void AddTCP(const std::string& name, const decoded::TCPRouter& r) {
    Note(r.rule);
    Routed out{.name = name,
               .rule = RuleMatcher::Compile(r.rule, Lower(r.rule_syntax) == "v2"),
               .on = On(r.entry_points),
               .tls = r.tls,
               .passthrough = r.passthrough,
               .rank = Rank(r.rule, std::nullopt)};
    out.reach = ReachOfRule(r.rule);
    // Taken before the router is appended, so it is the position the router will have in the list.
    std::size_t i = tcp_.size();
    // A rule with a wildcard or without bounded hosts cannot be found by exact name, so it joins
    // the list that is tried for each TCP request.
    if (!out.reach.Hosts || std::ranges::any_of(*out.reach.Hosts, [](const std::string& h) {
          return h.starts_with("*");
        })) {
      tcp_any_.push_back(i);
    } else {
      for (const std::string& h : *out.reach.Hosts) tcp_by_host_[NormalHost(h)].push_back(i);
    }
    tcp_.push_back(std::move(out));
  }

  // Hands over the routers filed under the exact host and then those that no exact name can find.
  // This only shortens the search; Chosen still matches the rule of each one it is given.
  template <typename Fn>
  static void ForCandidates(const std::string& host, const std::vector<Routed>& list,
                            const std::unordered_map<std::string, std::vector<std::size_t>>& by,
                            const std::vector<std::size_t>& any, Fn&& fn) {
    if (auto it = by.find(host); it != by.end()) {
      for (std::size_t i : it->second) fn(list[i]);
    }
    for (std::size_t i : any) fn(list[i]);
  }

  // Whether the router takes TLS on this entry point. A declared entry point can turn TLS on for
  // its routers; an undeclared one does so only as the implied websecure.
  bool TLSOn(const Routed& r, const std::string& ep) const {
    auto it = d_.entry_points.find(ep);
    if (it == d_.entry_points.end()) return r.tls || (implicit_tls_ && ep == "websecure");
    return r.tls || it->second.tls;
  }

  // The routers of the list that take the request on the entry point, of the highest rank.
  std::vector<const Routed*> Chosen(
      const std::string& ep, const Request& q, const std::vector<Routed>& list,
      const std::unordered_map<std::string, std::vector<std::size_t>>& by,
      const std::vector<std::size_t>& any, bool tcp) const {
    std::vector<const Routed*> best;
    RuleRequest rq{.Host = q.host, .Path = q.path, .Method = q.method, .Client = q.client};
    auto consider = [&](const Routed& r) {
      // A router without a compiled rule, or one that does not listen here, never takes part.
      if (!r.rule || std::ranges::find(r.on, ep) == r.on.end()) return;
      // The request and the router must agree on TLS in both directions: a TLS router leaves plain
      // requests alone, and a plain router leaves TLS ones. For TCP the router's own setting
      // decides, without the entry point's.
      if ((tcp ? r.tls : TLSOn(r, ep)) != q.tls) return;
      if (!r.rule->Matches(rq)) return;
      if (!best.empty() && best[0]->rank > r.rank) return;
      // A higher rank discards what was gathered, and an equal one joins it. Ranks 17, 40 and 40
      // in turn leave the two of 40, and a later 17 is dropped by the line above.
      if (!best.empty() && best[0]->rank < r.rank) best.clear();
      best.push_back(&r);
    };
    // HTTP requests are narrowed by host and path through the path indexes. A TCP connection has
    // no path, so the host lists passed in are used.
    if (!tcp) {
      ForPath(q, consider);
    } else {
      ForCandidates(q.host, list, by, any, consider);
    }
    return best;
  }

  template <typename Fn>
  void ForPath(const Request& q, Fn&& consider) const;

  std::string TCPAnswer(const Routed& r) const;
  std::string HTTPAnswer(const std::string& ep, const Routed& r, const Request& q) const;
  std::string ServiceAnswer(const std::string& service) const;
  // Applies one middleware; a final answer (a refusal, a redirect) when it gives one.
  std::optional<std::string> Apply(const std::string& ref, const Request& q, std::string& path,
                                   std::vector<std::string>& guards, HeaderSet& headers,
                                   int depth) const;

  // Not owned; the answers read services, middlewares and options from it long after the
  // constructor is done.
  const Dynamic& d_;
  bool implicit_tls_ = false;
  bool by_client_ = false, by_method_ = false;
  std::map<std::string, std::int64_t> ports_;
  std::vector<std::string> every_, defaults_;
  // The indexes below hold positions in these lists and Chosen returns pointers into them, so they
  // may grow only during construction.
  std::vector<Routed> http_, tcp_;
  std::unordered_map<std::string, std::vector<std::size_t>> http_by_host_, tcp_by_host_;
  std::vector<std::size_t> http_any_, tcp_any_;
  // Per host, the http routers naming it by the paths they name; those of no bounded path.
  struct PathIndex {
    PrefixTree tree;
    std::vector<std::size_t> open;
  };
  std::unordered_map<std::string, PathIndex> by_path_;
  // The same index for routers whose hosts are unbounded or include a wildcard.
  PathIndex any_path_;
};

void Routing::IndexHTTP(Routed r) {
  std::size_t i = http_.size();
  // A rule that no request can match is left out of the list entirely, so its hosts are not
  // sampled either.
  if (r.reach.Nothing) return;
  auto place = [&](PathIndex& at) {
    // The tree compares plain text, so a path with a placeholder cannot go into it. One such path
    // makes the whole router open, to be tried whatever the request's path.
    bool literal = r.reach.Paths && std::ranges::none_of(*r.reach.Paths, [](const PathMatch& p) {
                     return p.Path.find('{') != std::string::npos;
                   });
    if (!literal) {
      at.open.push_back(i);
      return;
    }
    for (const PathMatch& p : *r.reach.Paths) {
      // An empty path bounds nothing, so the router is open here as well.
      if (p.Path.empty()) {
        at.open.push_back(i);
      } else {
        at.tree.Add(p.Path, i);
      }
    }
  };
  // A single wildcard among the hosts moves the whole router to the shared lists; it is then not
  // filed under its exact names as well.
  bool wild = !r.reach.Hosts || std::ranges::any_of(*r.reach.Hosts, [](const std::string& h) {
    return h.starts_with("*");
  });
  if (wild) {
    http_any_.push_back(i);
    place(any_path_);
  } else {
    for (const std::string& h : *r.reach.Hosts) {
      http_by_host_[NormalHost(h)].push_back(i);
      place(by_path_[NormalHost(h)]);
    }
  }
  // Must come last: place reads the router's reach, which the move hands away.
  http_.push_back(std::move(r));
}

// Offers consider the routers that may take the request, from the index of its exact host and then
// from the shared one. The rule itself is still for consider to match.
template <typename Fn>
void Routing::ForPath(const Request& q, Fn&& consider) const {
  // A router naming both /a and /a/b can come up twice for /a/b/c; this keeps its rule from being
  // matched again.
  std::set<std::size_t> seen;
  auto once = [&](std::size_t i) {
    if (seen.insert(i).second) consider(http_[i]);
  };
  auto walk = [&](const PathIndex& at) {
    for (std::size_t i : at.open) once(i);
    at.tree.Walk(q.path, once);
  };
  if (auto it = by_path_.find(q.host); it != by_path_.end()) walk(it->second);
  walk(any_path_);
}

std::string Joined(const std::vector<std::string>& parts) { return strings::Join(parts, ", "); }

// Words where a TCP router sends its connections. Middlewares are listed by name in their order
// and not looked into.
std::string Routing::TCPAnswer(const Routed& r) const {
  const auto& t = d_.tcp_routers.at(r.name);
  std::vector<std::string> to;
  if (auto it = d_.tcp_services.find(decoded::InFile(t.service)); it != d_.tcp_services.end()) {
    for (const std::string& a : it->second) {
      // An address that splits into host and port is written with a lower-case host; one that does
      // not is shown as it stands.
      auto hp = SplitHostPort(a);
      to.push_back(hp ? fmt::format("{}:{}", Lower(hp->Host), hp->Port) : a);
    }
  }
  // Sorted so that two files listing the same servers in another order give the same text.
  std::ranges::sort(to);
  if (to.empty()) return fmt::format("tcp router {} without servers", r.name);
  // The pass-through setting is looked at only when the router takes TLS.
  std::string how = !r.tls ? "bytes" : r.passthrough ? "TLS passed through" : "TLS ended, bytes";
  std::string out = fmt::format("{} to {}", how, Joined(to));
  if (!t.middlewares.empty()) out += " behind tcp middlewares " + Joined(t.middlewares);
  return out;
}

// Words what an HTTP service leads to. HTTPAnswer depends on the opening "served by" to know that
// servers are reached, and Alike on "nothing" to know that nobody is.
std::string Routing::ServiceAnswer(const std::string& service) const {
  if (service.ends_with("@internal")) {
    return service == "noop@internal" ? "nothing (no service)" : "Traefik's own " + service;
  }
  auto it = d_.http_services.find(decoded::InFile(service));
  // A missing service gets its own text, without the opening "nothing", so it passes as alike only
  // where the original says exactly the same.
  if (it == d_.http_services.end()) return "service " + service + " that the file does not hold";
  const decoded::HTTPService& s = it->second;
  // A service of another kind is told by that kind and its name alone.
  if (!s.other.empty()) return fmt::format("a {} service ({})", s.other, service);
  std::vector<std::string> to;
  for (const std::string& u : s.urls) {
    auto p = ParseServerURL(u);
    to.push_back(p ? fmt::format("{}://{}:{}", p->Scheme, Lower(p->Host), p->Port) : u);
  }
  std::ranges::sort(to);
  std::string out = "served by " + Joined(to);
  // Only an explicit false is worth a word; an absent setting reads the same as true.
  if (s.pass_host_header && !*s.pass_host_header) out += " (its own Host header)";
  // The transport matters only when the service names one that the file holds; otherwise nothing
  // is added.
  if (auto t = d_.transports.find(decoded::InFile(s.servers_transport));
      !s.servers_transport.empty() && t != d_.transports.end()) {
    if (t->second.insecure_skip_verify) out += " (certificate unchecked)";
    if (!t->second.server_name.empty()) out += " (SNI " + t->second.server_name + ")";
  }
  return out;
}

// The headers every headers middleware of a chain sets, merged as Traefik applies them all.
struct HeaderSet {
  // Keys are lower case because header names ignore case, and the ordered map keeps the text free
  // of the order in which headers were set.
  std::map<std::string, std::string> request, response;
  bool security = false, hsts = false, hsts_subdomains = false;

  // Later values replace earlier ones: X-A=1 followed by x-a=2 leaves x-a=2. The carried lines go
  // in after the response headers and win over them, while the three flags can only be turned on.
  void Add(const decoded::Headers& h) {
    for (const auto& [k, v] : h.request) request[Lower(k)] = v;
    for (const auto& [k, v] : h.response) response[Lower(k)] = v;
    for (const auto& [k, v] : h.carried.lines) response[Lower(k)] = v;
    security = security || h.carried.security_preset;
    hsts = hsts || h.carried.hsts;
    hsts_subdomains = hsts_subdomains || h.carried.hsts_include_subdomains;
  }

  std::string Shown() const {
    std::vector<std::string> in, out;
    for (const auto& [k, v] : request) in.push_back(k + "=" + v);
    for (const auto& [k, v] : response) out.push_back(k + "=" + v);
    std::string text = fmt::format("headers (request [{}], response [{}]", Joined(in), Joined(out));
    if (security) text += ", the security set";
    if (hsts) text += hsts_subdomains ? ", HSTS with subdomains" : ", HSTS";
    return text + ")";
  }
};

// An empty list admits nobody, and a range that does not parse is passed over as if it were not
// there.
bool Allowed(const std::vector<std::string>& ranges, std::string_view client) {
  auto ip = ParseIP(client);
  return ip && std::ranges::any_of(ranges, [&](const std::string& r) {
           auto net = ParseRange(strings::Trim(r));
           return net && net->Contains(*ip);
         });
}

// Leaves the port out. Redirect answers and the one Alike expects are both built here, so they
// agree letter for letter.
std::string RequestURL(const Request& q, std::string_view scheme) {
  return fmt::format("{}://{}{}", scheme, q.host, q.path);
}

// A returned text ends the chain and is the answer. With nullopt the chain goes on, and what the
// middleware did is left in path, guards or headers.
std::optional<std::string> Routing::Apply(const std::string& ref, const Request& q,
                                          std::string& path, std::vector<std::string>& guards,
                                          HeaderSet& headers, int depth) const {
  auto it = d_.middlewares.find(decoded::InFile(ref));
  // The depth bound ends a chain that contains itself. References of a router or entry point start
  // at 0, so levels 0 to 8 are read and the next one is noted as a guard.
  if (it == d_.middlewares.end() || depth > 8) {
    guards.push_back("middleware " + ref + " that the file does not hold");
    return std::nullopt;
  }
  const Middleware& m = it->second;
  switch (m.kind) {
    case Kind::kChain:
      // Inner middlewares work on the same path, guards and headers, so a chain gives the same
      // answer as its members written out one after another.
      for (const std::string& inner : m.list) {
        if (auto done = Apply(inner, q, path, guards, headers, depth + 1)) return done;
      }
      return std::nullopt;
    case Kind::kIPAllowList:
      if (!Allowed(m.list, q.client)) return "refused (client not on the allow list)";
      return std::nullopt;
    case Kind::kRedirectScheme:
      // Uses the path as requested and not as rewritten so far, which keeps this text equal to an
      // entry point's own redirect.
      return "redirected to " + RequestURL(q, m.scheme.empty() ? "https" : Lower(m.scheme));
    case Kind::kRedirectRegex: {
      std::string url = RequestURL(q, q.tls ? "https" : "http");
      // Pattern matching recurses, so a long pattern is not run at all.
      if (m.regex.size() > 512) return "redirected by a pattern longer than the model reads";
      try {
        std::regex re(m.regex);
        // A URL the pattern does not match is not redirected, and the chain continues.
        if (!std::regex_search(url, re)) return std::nullopt;
        // Rewrites group references from `${1}` to the `$1` that std::regex_replace understands.
        // In the format string the doubled dollar gives a literal one and the rest puts in the
        // number.
        std::string repl = std::regex_replace(m.replacement, std::regex(R"(\$\{(\d+)\})"), "$$$1");
        return fmt::format(
            "redirected ({}) to {}", m.permanent ? "permanent" : "temporary",
            std::regex_replace(url, re, repl, std::regex_constants::format_first_only));
      } catch (const std::regex_error&) {
        return "redirected by a pattern the model does not read";
      }
    }
    case Kind::kBasicAuth: {
      auto users = m.list;
      // Sorted in a copy, since the order in which users are listed has no effect on who may sign
      // in.
      std::ranges::sort(users);
      guards.push_back("sign-in of " + Joined(users));
      return std::nullopt;
    }
    case Kind::kForwardAuth:
      guards.push_back("forward auth at " + m.text + (m.trust_forward_header ? " (trusted)" : ""));
      return std::nullopt;
    case Kind::kRateLimit:
      guards.push_back(fmt::format("rate limit {}", m.number));
      return std::nullopt;
    case Kind::kInFlightReq:
      guards.push_back(fmt::format("at most {} requests at once", m.number));
      return std::nullopt;
    case Kind::kBuffering:
      guards.push_back(fmt::format("bodies up to {} bytes", m.number));
      return std::nullopt;
    case Kind::kHeaders:
      // Only gathered here. HTTPAnswer writes the merged set once, so headers split over several
      // middlewares read like one that sets them all.
      headers.Add(m.headers);
      return std::nullopt;
    case Kind::kStripPrefix:
      // Only the first listed prefix that fits is cut. With /api the path /api/x becomes /x, and
      // /api itself becomes empty and is restored to / below.
      for (const std::string& p : m.list) {
        if (!p.empty() && path.starts_with(p)) {
          path = path.substr(p.size());
          if (!path.starts_with('/')) path = "/" + path;
          break;
        }
      }
      return std::nullopt;
    case Kind::kAddPrefix:
      // Changes the path left by earlier middlewares, so strip and add give different results in a
      // different order.
      path = m.text + path;
      return std::nullopt;
    // These leave no trace in the answer, so files that differ only in them compare as the same.
    case Kind::kCompress:
    case Kind::kRetry:
      return std::nullopt;
    case Kind::kNone:
      // A kind that is not modelled still shows up as a guard, so losing it in the written file
      // counts as a difference.
      guards.push_back("middleware " + ref + " (" + (m.other.empty() ? "unknown" : m.other) + ")");
      return std::nullopt;
  }
  return std::nullopt;
}

// Follows one HTTP router to its answer: client certificate, then middlewares, then the service.
// The order of the guards is part of the text.
std::string Routing::HTTPAnswer(const std::string& ep, const Routed& r, const Request& q) const {
  const decoded::HTTPRouter& hr = d_.http_routers.at(r.name);
  std::vector<std::string> guards;
  const EntryPoint* point = nullptr;
  if (auto it = d_.entry_points.find(ep); it != d_.entry_points.end()) point = &it->second;
  if (q.tls) {
    // The router's own TLS options come first, then those of the entry point, then the ones named
    // default. Only a demand for client certificates reaches the answer.
    std::string options = hr.tls_options;
    if (options.empty() && point != nullptr) options = point->tls_options;
    if (options.empty()) options = "default";
    auto o = d_.tls_options.find(decoded::InFile(options));
    if (o != d_.tls_options.end() && !o->second.client_auth.empty()) {
      guards.push_back("client certificate (" + o->second.client_auth + ")");
    }
  }
  std::vector<std::string> chain;
  // The entry point's middlewares run before the router's own, so they see the path before it is
  // rewritten.
  if (point != nullptr) chain = point->middlewares;
  chain.insert(chain.end(), hr.middlewares.begin(), hr.middlewares.end());
  std::string path = q.path;
  HeaderSet headers;
  for (const std::string& ref : chain) {
    // A refusal or redirect is the whole answer; the service is not asked.
    if (auto done = Apply(ref, q, path, guards, headers, 0)) return *done;
  }
  if (!headers.request.empty() || !headers.response.empty() || headers.security || headers.hsts) {
    guards.push_back(headers.Shown());
  }
  std::string out = ServiceAnswer(hr.service);
  // Shows the path the servers get after prefixes were stripped or added, so a lost rewrite is
  // noticed even when the servers agree.
  if (out.starts_with("served by")) out += " at " + path;
  if (!guards.empty()) out += " behind " + strings::Join(guards, "; ");
  return out;
}

// The text a file gives for one request. TCP routers are asked first and win whatever the rank of
// an HTTP one; then comes the entry point's redirect, for plain requests only, and last the HTTP
// routers.
std::string Routing::Answer(const std::string& ep, const Request& q) const {
  if (ep.empty()) return "nothing (no entry point)";
  std::vector<const Routed*> tcp = Chosen(ep, q, tcp_, tcp_by_host_, tcp_any_, true);
  // Routers of equal rank that answer alike count as one answer. Differing ones are listed
  // together in sorted order, so the text does not depend on which router was added first.
  auto answers = [&](const std::vector<const Routed*>& chosen, auto answer) {
    std::set<std::string> all;
    for (const Routed* r : chosen) all.insert(answer(*r));
    if (all.size() == 1) return *all.begin();
    return "one of: " + strings::Join(std::vector(all.begin(), all.end()), " | ");
  };
  if (!tcp.empty()) return answers(tcp, [&](const Routed& r) { return TCPAnswer(r); });
  if (auto it = d_.entry_points.find(ep);
      !q.tls && it != d_.entry_points.end() && it->second.redirects) {
    return "redirected to " + RequestURL(q, "https");
  }
  std::vector<const Routed*> http = Chosen(ep, q, http_, http_by_host_, http_any_, false);
  if (http.empty()) return "nothing (no router)";
  return answers(http, [&](const Routed& r) { return HTTPAnswer(ep, r, q); });
}

// The written answer serves no wider, weaker or elsewhere than the original: the same, nothing
// (a request the import leaves to nobody), or for a plain request the original does not
// redirect, a redirect to the same URL over https (which serves nothing itself: the https
// request is judged on its own).
bool Alike(const std::string& original, const std::string& written, const Request& q) {
  // The opening covers a missing entry point, a missing router and the noop service. It is looked
  // for on the written side only: where the original serves nothing and the written file does,
  // that is a difference.
  if (original == written || written.starts_with("nothing")) return true;
  return !q.tls && !original.starts_with("redirected") &&
         written == "redirected to " + RequestURL(q, "https");
}

std::string Shown(const Request& q, std::int64_t port, const std::string& ep) {
  return fmt::format("{} {} on :{} ({}) from {}", q.method, RequestURL(q, q.tls ? "https" : "http"),
                     port, ep, q.client == kOutside ? "outside" : "the LAN");
}

// Puts the same requests to both files, one host at a time. It holds references, so both routings
// and the context must outlive it.
struct Judge {
  const Routing& original;
  const Routing& written;
  std::vector<std::pair<std::int64_t, std::string>> listeners;  // port, original entry point
  const Context& ctx;
  // Counts on across hosts, so that many hosts with few paths each still reach the check for
  // cancellation.
  std::size_t steps = 0;

  std::optional<ServedDifference> Host(const std::string& host) {
    std::set<std::string> paths{"/", "/" + std::string(kSample)};
    // Paths come from both files, because a prefix only the written one names may be just where it
    // serves more.
    original.Paths(host, paths);
    written.Paths(host, paths);
    // Patterns are matched by recursion over the text: a name or path longer than any real one
    // is not judged, and its host is held back for it.
    auto too_long =
        std::ranges::find_if(paths, [](const std::string& p) { return p.size() > kMaxPath; });
    if (host.size() > kMaxHost || too_long != paths.end()) {
      return ServedDifference{
          .Host = host,
          .Request = fmt::format("a request for {} at a path of {} characters", host.substr(0, 64),
                                 too_long == paths.end() ? 0 : too_long->size()),
          .Original = "not judged (a host name or path longer than the judgement reads)",
          .Written = "not judged"};
    }
    // A second method or client is added only when a file can tell them apart. With both added, a
    // path costs four requests plain and four over TLS on each port.
    std::vector<std::string_view> methods{"GET"}, clients{kOutside};
    if (original.ByMethod() || written.ByMethod()) methods.push_back("POST");
    if (original.ByClient() || written.ByClient()) clients.push_back(kLAN);
    for (const auto& [port, ep] : listeners) {
      // The files may name their entry points differently, so the written one is found by port.
      std::string at = written.At(port);
      for (bool tls : {false, true}) {
        for (const std::string& path : paths) {
          // Looks at the context once in 1024 paths. The empty result here means stopped and not
          // alike, which the caller tells apart by asking the context again.
          if ((++steps & 1023) == 0 && ctx.Done()) return std::nullopt;
          for (std::string_view method : methods) {
            for (std::string_view client : clients) {
              Request q{.host = host,
                        .path = path,
                        .method = std::string(method),
                        .client = client,
                        .tls = tls};
              std::string a = original.Answer(ep, q);
              std::string b = written.Answer(at, q);
              if (Alike(a, b, q)) continue;
              // The first difference ends the host, so a host is reported at most once. The
              // made-up name is turned back into an empty one.
              return ServedDifference{.Host = host == kUnnamed ? "" : host,
                                      .Port = port,
                                      .Request = Shown(q, port, ep.empty() ? at : ep),
                                      .Original = a,
                                      .Written = b};
            }
          }
        }
      }
    }
    return std::nullopt;
  }
};

// Merge keys are expanded before decoding, so values taken over from an anchor count like written
// ones.
Dynamic Decoded(const yaml::Value& root) {
  // The caller keeps the document alive: the pointer owns nothing.
  return decoded::Decode(*decoded::ExpandMergeKeys(yaml::ValuePtr(yaml::ValuePtr(), &root)));
}

}  // namespace

// Returns at most one difference per host, and an empty list when none was found. It fails when a
// document does not decode or the context ends before the last host is judged.
Result<std::vector<ServedDifference>> CompareServed(const yaml::Value& original,
                                                    const yaml::Value& written,
                                                    const Context& ctx) {
  // Declared outside the try block because the two routings refer to them until the function
  // returns.
  Dynamic a, b;
  try {
    a = Decoded(original);
    b = Decoded(written);
  } catch (const decoded::DecodeError& e) {
    return Failf("not a Traefik dynamic config: {}", e.what());
  }
  Routing from(a), to(b);
  std::set<std::string> hosts;
  bool unnamed = false;
  from.Hosts(hosts, unnamed);
  if (unnamed) hosts.insert(std::string(kUnnamed));
  Judge judge{.original = from, .written = to, .ctx = ctx};
  // Ports 80 and 443 are judged even where the original has no listener. Those left over get an
  // empty entry point name, for which the original answers nothing, so whatever the written file
  // serves there shows up.
  std::set<std::int64_t> ports{80, 443};
  for (const auto& [name, port] : from.Ports()) {
    judge.listeners.emplace_back(port, name);
    ports.erase(port);
  }
  for (std::int64_t port : ports) judge.listeners.emplace_back(port, "");
  std::vector<ServedDifference> out;
  for (const std::string& host : hosts) {
    if (auto d = judge.Host(host)) out.push_back(std::move(*d));
    // Asked after each host, because a host cut short looks the same as one without differences; a
    // partial list is never returned as a result.
    if (ctx.Done()) return Failf("stopped before the written routes were judged");
  }
  return out;
}

}  // namespace keldra::gateway::files
