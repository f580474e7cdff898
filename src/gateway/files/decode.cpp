/*
 * Turns a parsed YAML tree into the plain structs of Dynamic. Small typed readers each fetch one
 * member, treat null as absent and throw DecodeError with the dotted path of the key; the decoders
 * of routers, services, middlewares and entry points are built from them, and Decode runs those
 * section by section. A well-typed setting that cannot be carried does not throw: it is written as
 * text into the object's `unsupported`, where the first reason found stays. Order matters in
 * Decode: the default rule syntax is read before the routers that fall back on it, and
 * redirections are judged once all entry points are stored.
 */
#include "gateway/files/decoded.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "gateway/files/router_options.h"
#include "lib/base/strings.h"
#include "lib/yaml/load.h"

// Decoding the file is lenient about keys and strict about types: a key the reader does not
// know is passed over, one it knows with a value of the wrong type refuses the whole file.

namespace keldra::gateway::files::decoded {

namespace {

using Value = yaml::Value;

// The path of a member, for what a refusal names.
std::string P(std::string_view a, std::string_view b) { return fmt::format("{}.{}", a, b); }

// An explicit null counts as absent, so a key written with nothing after it reads the same as a
// key left out.
bool Present(const Value* n) { return n != nullptr && !n->IsNull(); }

// The member `key` of a mapping, matched exactly; null when absent.
const Value* Member(const Value& map, std::string_view key) {
  // The mapping test lets callers pass a null node: a router written as `web:` with no body
  // reaches its decoder as null, and each of its fields then reads as unset.
  return map.IsMap() ? map.Member(key) : nullptr;
}

// Being [[noreturn]], it lets Bool end on this call without a return, and lets the other readers
// use the node afterwards without an else.
[[noreturn]] void WrongType(const Value& n, std::string_view path, std::string_view want) {
  throw DecodeError(fmt::format("{}{} must be {}", n.Where(), path, want));
}

// A mapping member (null or absent: none).
const Value* Map(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return nullptr;
  // Only a value that is there and is no mapping throws. Callers therefore see null for both
  // absent and null, and never a node of another type.
  if (!n->IsMap()) WrongType(*n, path, "a mapping");
  return n;
}

// Any scalar reads as text, the way the proxy itself reads its files.
std::string Text(const Value& parent, std::string_view key, std::string_view path) {
  // The scalar's quoting is not looked at, so `8080` and `"8080"` both give the text 8080. An
  // absent key gives the empty text, which callers cannot tell from one written as empty.
  const Value* n = Member(parent, key);
  if (!Present(n)) return {};
  if (!n->IsScalar()) WrongType(*n, path, "a text");
  return n->scalar;
}

// Absent reads as 0, so callers that care about the difference have to treat 0 as unset, as
// DecodeHTTPRouter does for the priority.
std::int64_t Int(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return 0;
  // A quoted number is a text to YAML and is refused here, unlike in Text.
  if (!n->IsScalar() || !n->plain) WrongType(*n, path, "a whole number");
  std::string_view s = n->scalar;
  bool negative = false;
  // ParseWhole takes digits alone, so one sign is cut off first and applied at the end: "-5"
  // parses as 5 and returns -5, while "--5" leaves "-5" and is refused.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  if (!ParseWhole(s, v)) WrongType(*n, path, "a whole number");
  return negative ? -v : v;
}

// The optional keeps absent apart from false. Most callers fold the two with value_or(false);
// passHostHeader keeps the difference.
std::optional<bool> Bool(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return std::nullopt;
  if (n->IsScalar() && n->plain) {
    // The spellings are matched exactly, so "tRUE" or "y" falls through to the refusal, as does a
    // quoted "true", which is not plain.
    static const std::set<std::string> yes{"true", "True", "TRUE", "yes", "Yes",
                                           "YES",  "on",   "On",   "ON"};
    static const std::set<std::string> no{"false", "False", "FALSE", "no", "No",
                                          "NO",    "off",   "Off",   "OFF"};
    if (yes.contains(n->scalar)) return true;
    if (no.contains(n->scalar)) return false;
  }
  WrongType(*n, path, "true or false");
}

std::vector<std::string> Texts(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  std::vector<std::string> out;
  if (!Present(n)) return out;
  if (!n->IsSeq()) WrongType(*n, path, "a list");
  for (const auto& item : n->items) {
    // A null item stays in the list as an empty text, so the number and the positions of the items
    // match the file.
    if (item->IsNull()) {
      out.emplace_back();
    } else if (item->IsScalar()) {
      out.push_back(item->scalar);
    } else {
      // The path names the list as a whole, while the position comes from the offending item.
      WrongType(*item, path, "a list of texts");
    }
  }
  return out;
}

// A mapping of names to texts (header lists), in ascending order of the names.
std::map<std::string, std::string> TextMap(const Value& parent, std::string_view key,
                                           std::string_view path) {
  std::map<std::string, std::string> out;
  const Value* m = Map(parent, key, path);
  if (m == nullptr) return out;
  for (const auto& [k, v] : m->members) {
    if (!k->IsScalar()) WrongType(*k, path, "a mapping of texts");
    if (v->IsNull()) {
      // A null value becomes an empty text instead of dropping the name, so the header is still
      // listed. Assignment means that a name met twice keeps its last value.
      out[k->scalar] = "";
    } else if (v->IsScalar()) {
      out[k->scalar] = v->scalar;
    } else {
      WrongType(*v, path, "a mapping of texts");
    }
  }
  return out;
}

// Named objects of one kind (routers, services, ...) in ascending order of their names; each
// must be a mapping (null counts as an empty one).
std::map<std::string, std::reference_wrapper<const Value>> Objects(const Value* section,
                                                                   std::string_view key,
                                                                   std::string_view path) {
  // The values are references into the parsed tree, not copies, so the tree must outlive the
  // returned map.
  std::map<std::string, std::reference_wrapper<const Value>> out;
  // Callers pass the result of Map straight in, so a file without the section simply yields no
  // objects and the loops in Decode need no check of their own.
  if (section == nullptr) return out;
  const Value* m = Map(*section, key, path);
  if (m == nullptr) return out;
  for (const auto& [k, v] : m->members) {
    if (!k->IsScalar()) WrongType(*k, path, "a mapping by name");
    if (Present(v.get()) && !v->IsMap()) {
      // The object's own name joins the path, so the refusal points at "http.routers.web" and not
      // just at "http.routers".
      WrongType(*v, fmt::format("{}.{}", path, k->scalar), "a mapping");
    }
    // A null body is kept, and its decoder then fills in defaults. emplace leaves an existing
    // entry alone, so of two equal names the first stays.
    out.emplace(k->scalar, std::cref(*v));
  }
  return out;
}

// Shared by the tcp and udp services, whose servers carry an `address` where http servers carry a
// `url`. A service without a load balancer or without servers gives an empty list, not an error.
std::vector<std::string> Addresses(const Value& service, const std::string& path) {
  std::vector<std::string> out;
  const Value* lb = Map(service, "loadBalancer", P(path, "loadBalancer"));
  if (lb == nullptr) return out;
  const Value* servers = Member(*lb, "servers");
  if (!Present(servers)) return out;
  if (!servers->IsSeq()) WrongType(*servers, P(path, "loadBalancer.servers"), "a list");
  for (const auto& s : servers->items) {
    if (Present(s.get()) && !s->IsMap())
      WrongType(*s, P(path, "loadBalancer.servers"), "a list of mappings");
    // A null server holds no address, so it adds an empty text to the list.
    out.push_back(Text(*s, "address", P(path, "loadBalancer.servers.address")));
  }
  return out;
}

// ---- middlewares, one kind at a time --------------------------------------------------------
// Each decodes every member of its kind (so a wrong type anywhere fails the file) and fills the
// middleware only when `take`: its kind is the one that decides what the middleware is.

void DecodeRedirectRegex(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::string regex = Text(s, "regex", P(path, "regex"));
  std::string replacement = Text(s, "replacement", P(path, "replacement"));
  bool permanent = Bool(s, "permanent", P(path, "permanent")).value_or(false);
  if (!take) return;
  mw.regex = regex;
  mw.replacement = replacement;
  mw.permanent = permanent;
}

// `permanent` is checked for its type and then dropped; mw.permanent is filled by redirectRegex
// alone.
void DecodeRedirectScheme(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::string scheme = Text(s, "scheme", P(path, "scheme"));
  (void)Bool(s, "permanent", P(path, "permanent"));
  if (take) mw.scheme = scheme;
}

void DecodeIPAllowList(const Value& s, const std::string& path, Middleware& mw, bool take) {
  auto ranges = Texts(s, "sourceRange", P(path, "sourceRange"));
  if (take) mw.list = ranges;
}

void DecodeRateLimit(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::int64_t average = Int(s, "average", P(path, "average"));
  std::int64_t burst = Int(s, "burst", P(path, "burst"));
  if (!take) return;
  mw.number = average;
  // A route lets a client burst to twice its rate.
  if (average > 0 && burst > 0 && burst != 2 * average) {
    mw.unsupported =
        fmt::format("allows bursts of {} requests (burst), and a route allows twice its rate ({})",
                    burst, 2 * average);
  }
}

void DecodeInFlightReq(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::int64_t amount = Int(s, "amount", P(path, "amount"));
  if (take) mw.number = amount;
}

// usersFile and headerField are read for their types only. Whether setting them is refused is left
// to OptionRefusal, which looks at the raw mapping.
void DecodeBasicAuth(const Value& s, const std::string& path, Middleware& mw, bool take) {
  auto users = Texts(s, "users", P(path, "users"));
  (void)Text(s, "usersFile", P(path, "usersFile"));
  (void)Text(s, "headerField", P(path, "headerField"));
  if (take) mw.list = users;
}

void DecodeBuffering(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::int64_t max = Int(s, "maxRequestBodyBytes", P(path, "maxRequestBodyBytes"));
  if (take) mw.number = max;
}

void DecodeForwardAuth(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::string address = Text(s, "address", P(path, "address"));
  bool trust = Bool(s, "trustForwardHeader", P(path, "trustForwardHeader")).value_or(false);
  // The names share mw.list with the other kinds that hold a list, so a reader of that field has
  // to look at mw.kind first.
  auto names = Texts(s, "authResponseHeaders", P(path, "authResponseHeaders"));
  (void)Text(s, "authResponseHeadersRegex", P(path, "authResponseHeadersRegex"));
  (void)Int(s, "maxResponseBodySize", P(path, "maxResponseBodySize"));
  if (!take) return;
  mw.text = address;
  mw.trust_forward_header = trust;
  mw.list = names;
}

// The initializers run in the order written, so when several options have a wrong type the first
// in this order is the one reported. C++ also requires that order to follow the fields of
// HeaderOptions, so a new option has to go in the matching place.
HeaderOptions DecodeHeaderOptions(const Value& s, const std::string& path) {
  auto text = [&](std::string_view key) { return Text(s, key, P(path, key)); };
  auto flag = [&](std::string_view key) { return Bool(s, key, P(path, key)).value_or(false); };
  auto texts = [&](std::string_view key) { return Texts(s, key, P(path, key)); };
  return HeaderOptions{
      .frame_options = text("customFrameOptionsValue"),
      .frame_deny = flag("frameDeny"),
      .nosniff = flag("contentTypeNosniff"),
      .xss_filter = flag("browserXssFilter"),
      .xss_value = text("customBrowserXSSValue"),
      .referrer_policy = text("referrerPolicy"),
      .csp = text("contentSecurityPolicy"),
      .csp_report_only = text("contentSecurityPolicyReportOnly"),
      .permissions_policy = text("permissionsPolicy"),
      .feature_policy = text("featurePolicy"),
      .public_key = text("publicKey"),
      .sts_seconds = Int(s, "stsSeconds", P(path, "stsSeconds")),
      .sts_include_subdomains = flag("stsIncludeSubdomains"),
      .sts_preload = flag("stsPreload"),
      .allow_origins = texts("accessControlAllowOriginList"),
      .allow_headers = texts("accessControlAllowHeaders"),
      .allow_methods = texts("accessControlAllowMethods"),
      .expose_headers = texts("accessControlExposeHeaders"),
      .allow_credentials = flag("accessControlAllowCredentials"),
      .max_age = Int(s, "accessControlMaxAge", P(path, "accessControlMaxAge")),
  };
}

void DecodeHeaders(const Value& s, const std::string& path, Middleware& mw, bool take) {
  Headers h;
  h.request = TextMap(s, "customRequestHeaders", P(path, "customRequestHeaders"));
  h.response = TextMap(s, "customResponseHeaders", P(path, "customResponseHeaders"));
  h.options = DecodeHeaderOptions(s, path);
  (void)Texts(s, "allowedHosts", P(path, "allowedHosts"));
  if (!take) return;
  // The custom response headers go in together with the options, so both must be decoded before
  // this call.
  h.carried = CarryHeaderOptions(h.options, {h.response.begin(), h.response.end()});
  // Copied out before `h` is moved from on the next line. A refusal set here also keeps
  // DecodeMiddleware from asking OptionRefusal for another.
  mw.unsupported = h.carried.refusal;
  mw.headers = std::move(h);
}

void DecodeStripPrefix(const Value& s, const std::string& path, Middleware& mw, bool take) {
  auto prefixes = Texts(s, "prefixes", P(path, "prefixes"));
  if (take) mw.list = prefixes;
}

void DecodeAddPrefix(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::string prefix = Text(s, "prefix", P(path, "prefix"));
  if (take) mw.text = prefix;
}

// Nothing is read from the mapping, but the kind still needs a decoder for its table entry, which
// is what makes `compress: {}` set the kind. Its options are left to OptionRefusal.
void DecodeCompress(const Value&, const std::string&, Middleware&, bool) {}

void DecodeRetry(const Value& s, const std::string& path, Middleware& mw, bool take) {
  std::int64_t attempts = Int(s, "attempts", P(path, "attempts"));
  if (take) mw.number = attempts;
}

// The names are kept as written, in order and with repeats; they are not looked up here.
void DecodeChain(const Value& s, const std::string& path, Middleware& mw, bool take) {
  auto names = Texts(s, "middlewares", P(path, "middlewares"));
  if (take) mw.list = names;
}

using KindDecoder = void (*)(const Value&, const std::string&, Middleware&, bool);

// `key` serves three ends: the member looked up in the file, the segment added to the path, and
// the name OptionRefusal searches by. It must match the file's spelling exactly.
struct KindEntry {
  std::string_view key;
  Kind kind;
  KindDecoder decode;
};

// In the order that decides a middleware's kind when a file declares more than one.
constexpr KindEntry kKindDecoders[] = {
    {"redirectRegex", Kind::kRedirectRegex, DecodeRedirectRegex},
    {"redirectScheme", Kind::kRedirectScheme, DecodeRedirectScheme},
    {"ipAllowList", Kind::kIPAllowList, DecodeIPAllowList},
    {"rateLimit", Kind::kRateLimit, DecodeRateLimit},
    {"inFlightReq", Kind::kInFlightReq, DecodeInFlightReq},
    {"basicAuth", Kind::kBasicAuth, DecodeBasicAuth},
    {"buffering", Kind::kBuffering, DecodeBuffering},
    {"forwardAuth", Kind::kForwardAuth, DecodeForwardAuth},
    {"headers", Kind::kHeaders, DecodeHeaders},
    {"stripPrefix", Kind::kStripPrefix, DecodeStripPrefix},
    {"addPrefix", Kind::kAddPrefix, DecodeAddPrefix},
    {"compress", Kind::kCompress, DecodeCompress},
    {"retry", Kind::kRetry, DecodeRetry},
    {"chain", Kind::kChain, DecodeChain},
};

// Whether an option's value leaves Traefik at its default: absent, false, zero or empty.
bool Unset(const Value& v) {
  if (v.IsNull()) return true;
  if (v.IsScalar()) {
    // The comparison is on the text, quoted or not: "0" counts as a default, while "00" or "0.0"
    // counts as set.
    static const std::set<std::string> defaults{"",   "false", "False", "FALSE", "0",  "no",
                                                "No", "NO",    "off",   "Off",   "OFF"};
    return defaults.contains(v.scalar);
  }
  // An empty list or an empty mapping counts as unset, whatever the option's type.
  return v.IsSeq() ? v.items.empty() : v.members.empty();
}

// The first option of the kind's mapping that the closed list refuses (set to anything but its
// default) or does not know, named; empty when there is none.
std::string OptionRefusal(const Value& s, std::string_view kind) {
  const MiddlewareKind* known = FindMiddlewareKind(kind);
  // A kind the closed list lacks, or does not mark as read, gets no refusal from here.
  if (known == nullptr || known->use != KindUse::kRead) return {};
  for (const auto& [k, v] : s.members) {
    if (!k->IsScalar()) return "sets an option whose name is not a text";
    const MiddlewareOption* o = FindMiddlewareOption(*known, k->scalar);
    // This comes before the test for defaults, so an unknown option is refused even when it is set
    // to false or left null.
    if (o == nullptr) {
      return fmt::format("sets {}, which is no option of {} the import knows", k->scalar, kind);
    }
    if (o->use == OptionUse::kCarried || Unset(*v)) continue;
    // Some options have one further value that a route can carry, and it is accepted only when the
    // scalar's text matches exactly.
    if (!o->also_carried.empty() && v->IsScalar() && v->scalar == o->also_carried) continue;
    return fmt::format("sets {}, {}", k->scalar, o->refusal);
  }
  return {};
}

// Goes through the table, not the file's keys, so the table's order decides. A middleware that
// declares `headers` first and `rateLimit` second becomes a rate limit, because rateLimit stands
// earlier in the table; `headers` is still decoded, with `take` false, so its types are checked.
Middleware DecodeMiddleware(const Value& m, const std::string& path) {
  Middleware mw;
  for (const KindEntry& entry : kKindDecoders) {
    std::string at = P(path, entry.key);
    const Value* s = Map(m, entry.key, at);
    // A kind whose value is null is passed over here, though its name still goes into mw.kinds
    // below.
    if (s == nullptr) continue;
    // Has to be worked out before mw.kind is set, or the deciding kind would not recognise itself
    // and its fields would stay empty.
    const bool take = mw.kind == Kind::kNone;
    if (take) mw.kind = entry.kind;
    entry.decode(*s, at, mw, take);
    // A reason the decoder gave itself, such as the burst of a rate limit, is kept. The kinds that
    // do not decide are not asked about their options.
    if (take && mw.unsupported.empty()) mw.unsupported = OptionRefusal(*s, entry.key);
  }
  // This collects the raw keys, including ones the table does not know, so more than one entry
  // shows that the file declared several kinds. A null middleware has no members and leaves the
  // list empty.
  if (m.IsMap()) {
    for (const auto& [k, v] : m.members) {
      if (k->IsScalar()) mw.kinds.push_back(k->scalar);
    }
  }
  // Reached when no table entry matched, for example with `digestAuth` alone. With several such
  // names only the first is kept.
  if (mw.kind == Kind::kNone && !mw.kinds.empty()) mw.other = mw.kinds[0];
  return mw;
}

HTTPService DecodeHTTPService(const Value& s, const std::string& path) {
  HTTPService service;
  // Only the presence of these kinds is noted and their contents are not decoded. When several are
  // there, the first in this list gives the name, not the first in the file.
  for (std::string_view kind : {"weighted", "mirroring", "failover", "highestRandomWeight"}) {
    if (service.other.empty() && Present(Member(s, kind))) service.other = kind;
  }
  if (auto lb = Map(s, "loadBalancer", P(path, "loadBalancer"))) {
    std::string lbp = P(path, "loadBalancer");
    const Value* servers = Member(*lb, "servers");
    if (Present(servers)) {
      if (!servers->IsSeq()) WrongType(*servers, P(lbp, "servers"), "a list");
      for (const auto& one : servers->items) {
        if (Present(one.get()) && !one->IsMap()) {
          WrongType(*one, P(lbp, "servers"), "a list of mappings");
        }
        // A null server gives an empty url, so the list keeps one entry per server in the file.
        service.urls.push_back(Text(*one, "url", P(lbp, "servers.url")));
      }
    }
    // Left as an optional so that a file which says nothing stays distinguishable from one that
    // says false.
    service.pass_host_header = Bool(*lb, "passHostHeader", P(lbp, "passHostHeader"));
    service.servers_transport = Text(*lb, "serversTransport", P(lbp, "serversTransport"));
    if (auto hc = Map(*lb, "healthCheck", P(lbp, "healthCheck"))) {
      service.health_path = Text(*hc, "path", P(lbp, "healthCheck.path"));
      service.health_interval = Text(*hc, "interval", P(lbp, "healthCheck.interval"));
      (void)Text(*hc, "timeout", P(lbp, "healthCheck.timeout"));
    }
    if (auto sticky = Map(*lb, "sticky", P(lbp, "sticky"))) {
      // The mapping alone turns stickiness on, so `sticky: {}` is enough, while a null value
      // leaves it off. The cookie's settings are only checked for their types.
      service.sticky = true;
      if (auto cookie = Map(*sticky, "cookie", P(lbp, "sticky.cookie"))) {
        (void)Text(*cookie, "name", P(lbp, "sticky.cookie.name"));
        (void)Bool(*cookie, "secure", P(lbp, "sticky.cookie.secure"));
        (void)Bool(*cookie, "httpOnly", P(lbp, "sticky.cookie.httpOnly"));
      }
    }
  }
  return service;
}

HTTPRouter DecodeHTTPRouter(const Value& r, const std::string& path,
                            const std::string& default_syntax) {
  HTTPRouter router{.rule = Text(r, "rule", P(path, "rule")),
                    .service = Text(r, "service", P(path, "service")),
                    .entry_points = Texts(r, "entryPoints", P(path, "entryPoints")),
                    .middlewares = Texts(r, "middlewares", P(path, "middlewares"))};
  // A zero leaves the optional empty; any other value, negative ones included, is stored.
  if (std::int64_t p = Int(r, "priority", P(path, "priority")); p != 0) router.priority = p;
  if (auto tls = Map(r, "tls", P(path, "tls"))) {
    // Any mapping switches TLS on, even `tls: {}`; a null value does not.
    router.tls = true;
    (void)Text(*tls, "certResolver", P(path, "tls.certResolver"));
    router.tls_options = Text(*tls, "options", P(path, "tls.options"));
  }
  router.rule_syntax = Text(r, "ruleSyntax", P(path, "ruleSyntax"));
  // A router that names no syntax reads its rule in the one the static file makes the default.
  if (router.rule_syntax.empty()) router.rule_syntax = default_syntax;
  // Checks the raw mapping against the closed list of router options, so it also covers keys that
  // are not read above.
  router.unsupported = OptionsRefusal(r, RouterOptions(), "a router");
  if (router.unsupported.empty()) {
    // Judged only when no option was refused, so the option's reason wins. It needs the syntax
    // after the fallback above, or a router that names none would be judged by an empty one.
    router.unsupported = RuleSyntaxRefusal(router.rule, router.rule_syntax);
  }
  return router;
}

EntryPoint DecodeEntryPoint(const Value& ep, const std::string& path) {
  EntryPoint point{.address = Text(ep, "address", P(path, "address")),
                   .as_default = Bool(ep, "asDefault", P(path, "asDefault")).value_or(false)};
  if (auto h = Map(ep, "http", P(path, "http"))) {
    point.middlewares = Texts(*h, "middlewares", P(path, "http.middlewares"));
    point.tls = Present(Member(*h, "tls"));
    if (auto tls = Map(*h, "tls", P(path, "http.tls"))) {
      point.tls_options = Text(*tls, "options", P(path, "http.tls.options"));
    }
    if (auto redirections = Map(*h, "redirections", P(path, "http.redirections"))) {
      auto to = Map(*redirections, "entryPoint", P(path, "http.redirections.entryPoint"));
      // It is the inner `entryPoint` mapping that turns redirection on, not `redirections` alone.
      // Without a `to`, redirect_to stays empty while redirects is true, a case
      // JudgeRedirectionTargets words separately.
      point.redirects = to != nullptr;
      if (to) point.redirect_to = Text(*to, "to", P(path, "http.redirections.entryPoint.to"));
    }
  }
  point.unsupported = OptionsRefusal(ep, EntryPointOptions(), "an entry point");
  return point;
}

// Why the file's top level holds what the import does not know: a key outside the dynamic
// sections, the static sections that shape routing (entry points, TLS options, the default rule
// syntax) and those that do not (providers, logs, certificate resolvers, "x-" keys holding
// anchors), or a `core` option
// other than the default rule syntax. Every router is skipped naming it; empty when there is
// none.
std::string TopLevelRefusal(const Value& root) {
  static const std::set<std::string> known{
      "http",      "tcp", "udp",       "tls",    "entryPoints",          "core",
      "providers", "log", "accessLog", "global", "certificatesResolvers"};
  for (const auto& [k, _] : root.members) {
    // An "x-" key only holds anchors for the rest of the file.
    if (k->IsScalar() && !known.contains(k->scalar) && !k->scalar.starts_with("x-")) {
      // Returns at the first unknown key, so a file with several is refused naming one of them.
      return fmt::format("the file's top level holds {}, which the import does not know",
                         Q(k->scalar));
    }
  }
  // Calls root.Member directly, which relies on Decode having already refused a root that is no
  // mapping.
  if (const Value* core = root.Member("core"); core != nullptr && core->IsMap()) {
    for (const auto& [k, _] : core->members) {
      if (k->IsScalar() && k->scalar != "defaultRuleSyntax") {
        return fmt::format("the file's core section holds {}, which the import does not know",
                           Q(k->scalar));
      }
    }
  }
  return {};
}

// A redirection lands on the entry point it names (where that listens) or on the port it names.
void JudgeRedirectionTargets(std::map<std::string, EntryPoint>& entry_points) {
  // Works over the finished map, since an entry point may redirect to one whose name sorts after
  // its own.
  for (auto& [name, ep] : entry_points) {
    // An entry point already refused for an option keeps that reason.
    if (!ep.redirects || !ep.unsupported.empty()) continue;
    const std::string& to = ep.redirect_to;
    int port = 0;
    // A name the file declares comes first, so a file with its own `websecure` on ":8443" gives
    // 8443 and not the built-in port below.
    if (auto target = entry_points.find(to); target != entry_points.end()) {
      port = EntryPointPort(target->second.address);
    } else if (to == "websecure") {
      port = 443;  // the gateway's own, as a router naming it is read
    } else {
      // What is left is taken as a port. A bare "8443" gets a colon, giving the ":8443" form of an
      // address that EntryPointPort reads; one already written with a colon goes in unchanged.
      port = EntryPointPort(to.starts_with(':') ? to : ":" + to);
    }
    ep.unsupported = RedirectionTargetRefusal(to.empty() ? "no entry point" : to, port);
  }
}

}  // namespace

Dynamic Decode(const Value& root) {
  Dynamic d;
  // An empty document is no error: the result has no objects, and the caller gets the defaults.
  if (root.IsNull()) return d;
  if (!root.IsMap()) WrongType(root, "the document", "a mapping");

  // Read ahead of everything else because the http and tcp routers copy this value while they are
  // decoded; reading it later would leave them with an empty syntax.
  if (auto core = Map(root, "core", "core")) {
    d.default_rule_syntax = Text(*core, "defaultRuleSyntax", "core.defaultRuleSyntax");
  }
  auto http = Map(root, "http", "http");
  for (const auto& [name, r] : Objects(http, "routers", "http.routers")) {
    d.http_routers.emplace(name,
                           DecodeHTTPRouter(r, P("http.routers", name), d.default_rule_syntax));
  }
  for (const auto& [name, s] : Objects(http, "services", "http.services")) {
    d.http_services.emplace(name, DecodeHTTPService(s, P("http.services", name)));
  }
  for (const auto& [name, m] : Objects(http, "middlewares", "http.middlewares")) {
    d.middlewares.emplace(name, DecodeMiddleware(m, P("http.middlewares", name)));
  }
  for (const auto& [name, t] : Objects(http, "serversTransports", "http.serversTransports")) {
    std::string path = P("http.serversTransports", name);
    Transport transport{
        .insecure_skip_verify =
            Bool(t, "insecureSkipVerify", P(path, "insecureSkipVerify")).value_or(false),
        .server_name = Text(t, "serverName", P(path, "serverName"))};
    if (auto ft = Map(t, "forwardingTimeouts", P(path, "forwardingTimeouts"))) {
      // Records that the section is there even when it sets no responseHeaderTimeout, the one
      // timeout read from it.
      transport.has_forwarding_timeouts = true;
      transport.response_header_timeout =
          Text(*ft, "responseHeaderTimeout", P(path, "forwardingTimeouts.responseHeaderTimeout"));
    }
    d.transports.emplace(name, std::move(transport));
  }

  auto tcp = Map(root, "tcp", "tcp");
  // True for `tcp: {}` as well, so it tells that the section was written, not that it holds
  // routers.
  d.has_tcp = tcp != nullptr;
  for (const auto& [name, r] : Objects(tcp, "routers", "tcp.routers")) {
    std::string path = P("tcp.routers", name);
    TCPRouter router{.rule = Text(r, "rule", P(path, "rule")),
                     .service = Text(r, "service", P(path, "service")),
                     .entry_points = Texts(r, "entryPoints", P(path, "entryPoints")),
                     .middlewares = Texts(r, "middlewares", P(path, "middlewares"))};
    (void)Int(r, "priority", P(path, "priority"));
    if (auto tls = Map(r, "tls", P(path, "tls"))) {
      router.tls = true;
      router.passthrough = Bool(*tls, "passthrough", P(path, "tls.passthrough")).value_or(false);
      (void)Text(*tls, "certResolver", P(path, "tls.certResolver"));
    }
    router.unsupported = OptionsRefusal(r, TCPRouterOptions(), "a tcp router");
    // ruleSyntax is read only when no option was refused, so a router refused above leaves
    // rule_syntax empty.
    if (router.unsupported.empty()) {
      std::string syntax = Text(r, "ruleSyntax", P(path, "ruleSyntax"));
      router.rule_syntax = syntax.empty() ? d.default_rule_syntax : syntax;
      router.unsupported = RuleSyntaxRefusal(router.rule, router.rule_syntax);
    }
    d.tcp_routers.emplace(name, std::move(router));
  }
  for (const auto& [name, s] : Objects(tcp, "services", "tcp.services")) {
    d.tcp_services.emplace(name, Addresses(s, P("tcp.services", name)));
  }

  auto udp = Map(root, "udp", "udp");
  for (const auto& [name, r] : Objects(udp, "routers", "udp.routers")) {
    std::string path = P("udp.routers", name);
    d.udp_routers.emplace(
        name, UDPRouter{.service = Text(r, "service", P(path, "service")),
                        .entry_points = Texts(r, "entryPoints", P(path, "entryPoints"))});
  }
  for (const auto& [name, s] : Objects(udp, "services", "udp.services")) {
    d.udp_services.emplace(name, Addresses(s, P("udp.services", name)));
  }
  // Entry points sit at the top level, so the root itself is passed as the section.
  for (const auto& [name, ep] : Objects(&root, "entryPoints", "entryPoints")) {
    d.entry_points.emplace(name, DecodeEntryPoint(ep, P("entryPoints", name)));
  }
  // Must follow the loop above: a target not stored yet would be missed and its name read as a
  // port.
  JudgeRedirectionTargets(d.entry_points);
  // Runs after the routers are stored, since it writes the reason into each http and tcp router
  // that has none of its own yet.
  if (std::string why = TopLevelRefusal(root); !why.empty()) {
    for (auto& [_, r] : d.http_routers) {
      if (r.unsupported.empty()) r.unsupported = why;
    }
    for (auto& [_, r] : d.tcp_routers) {
      if (r.unsupported.empty()) r.unsupported = why;
    }
  }
  auto tls = Map(root, "tls", "tls");
  for (const auto& [name, o] : Objects(tls, "options", "tls.options")) {
    std::string path = P("tls.options", name);
    TLSOptions options;
    if (auto ca = Map(o, "clientAuth", P(path, "clientAuth"))) {
      options.client_auth = Text(*ca, "clientAuthType", P(path, "clientAuth.clientAuthType"));
      auto files = Texts(*ca, "caFiles", P(path, "clientAuth.caFiles"));
      // CA files without a type ask for a verified certificate. One file listed and no
      // clientAuthType gives "RequireAndVerifyClientCert", while an empty caFiles leaves the
      // demand empty.
      if (options.client_auth.empty() && !files.empty()) {
        options.client_auth = "RequireAndVerifyClientCert";
      }
      // Has to come after the default above. An explicit NoClientCert beside CA files is not empty
      // there, so it is left alone and cleared here; clearing first would let the CA files turn it
      // into a demand.
      if (options.client_auth == "NoClientCert") options.client_auth.clear();
    }
    // A set without clientAuth is stored too, with an empty demand, so a router that names it
    // still finds it.
    d.tls_options.emplace(name, std::move(options));
  }
  return d;
}

}  // namespace keldra::gateway::files::decoded
