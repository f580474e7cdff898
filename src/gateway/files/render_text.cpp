#include <fmt/format.h>

#include <type_traits>

#include "gateway/files/render.h"
#include "gateway/files/rendering.h"
#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"

// The texts and objects every file is made of: comment lines, labels, the YAML of routers,
// services and middlewares, and whether a route's values may go into them at all.
namespace keldra::gateway::files {

namespace rendering {

namespace {

// What ends a comment line for a YAML reader.
bool IsLineBreak(long cp) {
  return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Header names sorted as people read them: letters by their codes, runs of digits by their value,
// other characters before letters.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  bool in_digits = false;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      in_digits = digit(a[i]);
      continue;
    }
    bool al = letter(a[i]), bl = letter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return in_digits ? al : bl;
    // Two runs of digits (or other characters): compare the numbers that start here.
    std::size_t ai = i, bi = i;
    long long an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (std::size_t j = i; j-- > 0 && digit(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    for (; ai < a.size() && digit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && digit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

// Whether a text of the route holds what the proxy's template pass over the whole file would act
// on. Quoting cannot hide it (the pass reads the file's text before any YAML reader), so such a
// route is not written; other characters a YAML file cannot hold raw are escaped by the writer.
bool HoldsTemplate(const Route& r) {
  bool found = false;
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::string>) {
      const std::string& text = r.*(f.member);
      found = found || text.find("{{") != std::string::npos || text.find("}}") != std::string::npos;
    }
  });
  return found;
}

}  // namespace

std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto r = strings::DecodeRune(s, i);
  return {r.cp, r.len};
}

// White space as Unicode counts it (the line separators among it).
bool IsUnicodeSpace(long cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// A comment's text with every line break made a blank: whatever a route holds, its comment stays
// one comment line and can add nothing to the YAML, nor to the template pass the proxy makes
// over the whole file first.
std::string NoBreaks(std::string_view raw) {
  const std::string text = CommentSafe(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeRune(text, i);
    if (IsLineBreak(cp)) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = Chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return strings::Join(parts, sep);
}

// The domain with its labels reversed, so that names under one parent sort together: the parent
// first, its named sub-domains after it, its wildcard ("~") after all of them.
std::string SortDomainKey(std::string_view domain) {
  bool wildcard = domain.starts_with("*.");
  if (wildcard) domain.remove_prefix(2);
  auto labels = strings::Split(domain, ".");
  std::string out;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  if (wildcard) out += ".~";
  return out;
}

Node HeaderMap(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> names;
  for (const auto& [name, _] : headers) names.push_back(name);
  std::ranges::sort(names, NaturalLess);
  Node m = Node::Map();
  for (const std::string& n : names) m.Set(n, Node::Text(headers.at(n)));
  return m;
}

std::string Label(const Route& r) {
  if (r.Mode == kModeStream) {
    return fmt::format("{}/{}", r.Protocol.empty() ? "tcp" : r.Protocol, r.ListenPort);
  }
  std::string label = r.Domain;
  std::string_view prefix = strings::Trim(r.PathPrefix);
  if (!prefix.empty() && prefix != "/") label += prefix;
  return OneLine(label);
}

bool WantsACME(const Config& cfg, const Route& r) {
  return cfg.ACMEEnabled && !ParseIP(r.Domain).has_value();
}

bool Managed(const Config& cfg) { return cfg.Mode == kGatewayManaged; }

Node Router(std::string_view rule, std::string_view service, std::vector<std::string> entry,
            std::vector<std::string> middlewares, std::int64_t priority, std::optional<Node> tls) {
  Node r = Node::Map();
  r.Set("rule", Node::Text(rule));
  r.Set("service", Node::Text(service));
  r.Set("entryPoints", Node::Texts(entry));
  if (!middlewares.empty()) r.Set("middlewares", Node::Texts(middlewares));
  if (priority != 0) r.Set("priority", Node::Int(priority));
  if (tls) r.Set("tls", std::move(*tls));
  return r;
}

Node CertTLS(bool acme) {
  Node tls = Node::Map();
  if (acme) tls.Set("certResolver", Node::Text("le"));
  return tls;
}

Node LoadBalancer(Node servers) {
  Node lb = Node::Map();
  lb.Set("servers", std::move(servers));
  return lb;
}

Node Service(Node lb) { return Node::Map().Set("loadBalancer", std::move(lb)); }

Node AddressServers(const std::vector<std::string>& addresses) {
  Node servers = Node::Seq();
  for (const auto& a : addresses) servers.Push(Node::Map().Set("address", Node::Text(a)));
  return servers;
}

Node MiddlewareNode(std::string_view kind, Node body) {
  return Node::Map().Set(kind, std::move(body));
}

std::string Key(std::string_view section, std::string_view kind, std::string_view name) {
  return fmt::format("{}.{}/{}", section, kind, name);
}

// Whether every value of the route that goes into a rule, an address or a name is one the
// gateway service accepts: anything else could widen a rule (a back-quote in a host name), break
// the proxy's reading of the whole file, or open a route whose protection cannot be written.
bool Writable(const Route& r) {
  if (!ValidID(r.RouteID) || HoldsTemplate(r)) return false;
  if (!ValidTargetHost(r.TargetHost) || !ValidPort(r.TargetPort)) return false;
  for (const std::string& s : r.ExtraServers()) {
    if (!ValidServer(s)) return false;
  }
  if (r.IsStream()) return ValidPort(r.ListenPort);
  for (const std::string& h : r.Hostnames()) {
    if (!ValidHostname(h, true)) return false;
  }
  for (const std::string& p : r.PathPrefixes()) {
    if (!p.starts_with("/")) return false;
    for (char c : p) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '`' || c == '"' || c == '\'') {
        return false;
      }
    }
  }
  if (r.IsPassthrough()) return r.TargetHTTPSPort <= 0 || ValidPort(r.TargetHTTPSPort);
  if (!ValidBasicAuthUsers(r.BasicAuthUsers)) return false;
  for (const std::string& range : SplitCSV(r.IPAllowList)) {
    if (!ParseRange(range)) return false;
  }
  return true;
}

bool RedirectWritable(const Route& r) {
  if (!ValidID(r.RouteID) || HoldsTemplate(r)) return false;
  for (const std::string& h : r.Hostnames()) {
    if (!ValidHostname(h, true)) return false;
  }
  return true;
}

}  // namespace rendering

std::map<std::string, std::string> ParseHeaderLines(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : SplitLines(text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name(strings::Trim(std::string_view(line).substr(0, colon)));
    if (name.empty()) continue;
    out[name] = std::string(strings::Trim(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = rendering::DecodeRune(text, i);
    if (rendering::IsUnicodeSpace(cp)) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string HumanBytes(std::int64_t n) {
  constexpr std::int64_t kGiB = 1073741824, kMiB = 1048576, kKiB = 1024;
  if (n >= kGiB && n % kGiB == 0) return fmt::format("{} GiB", n / kGiB);
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n >= kKiB && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} B", n);
}

}  // namespace keldra::gateway::files
