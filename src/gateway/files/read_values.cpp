/*
 * Turns the text a router's configuration is written in into typed values, and copies the settings
 * of simple middlewares onto a Route. Numbers pass through ParseWhole, and text that cannot be
 * read comes back as false, 0, an empty string or nullopt, so a caller has to test the result
 * before using it. Headers are first rendered as "name: value" lines; HeaderClash compares those
 * with what the route already holds, and ApplySetting then merges them in. ApplySetting itself
 * compares nothing and overwrites single-valued fields, so conflicts have to be ruled out before
 * it runs. The functions keep no state of their own: what accumulates does so in the Route passed
 * in.
 */
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

#include "gateway/files/decoded.h"
#include "gateway/files/read.h"
#include "lib/base/strings.h"

// The values a router's objects give a route: names, addresses, durations, and the settings of
// the middlewares that protect nothing.
namespace keldra::gateway::files {

namespace decoded {

namespace {

// The protocol and the port digits of an entry point the routes file names for a stream
// ("kd-tcp-5432"); nothing for any other name.
std::optional<std::pair<std::string_view, std::string_view>> StreamEntryPoint(std::string_view ep) {
  // The minimum of 8 characters guarantees that ep[6] exists and that at least one digit follows
  // it. For "kd-tcp-5432" the protocol is characters 3 to 5 and the digits start at 7.
  if (!ep.starts_with("kd-") || ep.size() < 8 || ep[6] != '-') return std::nullopt;
  std::string_view protocol = ep.substr(3, 3);
  std::string_view digits = ep.substr(7);
  if (protocol != "tcp" && protocol != "udp") return std::nullopt;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::pair{protocol, digits};
}

// The port of an entry point address (":5432", "0.0.0.0:53/udp", "[::]:8443/tcp") when it
// listens for `protocol` (tcp when the address names none); 0 otherwise.
std::int64_t AddressPort(std::string_view address, std::string_view protocol) {
  std::string_view listens = "tcp";
  if (auto slash = address.rfind('/'); slash != std::string_view::npos) {
    listens = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  // The last colon is the one before the port, even in "[::]:8443", where the host has colons of
  // its own.
  auto colon = address.rfind(':');
  std::int64_t n = 0;
  if (Lower(listens) != protocol || colon == std::string_view::npos ||
      !ParseWhole(address.substr(colon + 1), n) || n < 1 || n > 65535) {
    return 0;
  }
  return n;
}

// The header lines of one headers middleware: request (the Host header apart) and response.
std::pair<std::vector<std::string>, std::vector<std::string>> HeaderLines(const Headers& h) {
  std::vector<std::string> request, response;
  for (const auto& [name, value] : h.request) {
    // Host is kept out of the lines because the route holds it in HostHeaderMode and
    // HostHeaderValue; ApplyHeaders sets it and HeaderClash compares it separately.
    if (Lower(name) != "host") request.push_back(name + ": " + value);
  }
  for (const auto& [name, value] : h.response) response.push_back(name + ": " + value);
  // The security and CORS options the route's own settings cannot stand for are headers too.
  for (const auto& [name, value] : h.carried.lines) response.push_back(name + ": " + value);
  return {std::move(request), std::move(response)};
}

// Adds the lines a field does not hold yet: every headers middleware of a router applies.
void AddLines(std::string& field, const std::vector<std::string>& lines) {
  std::vector<std::string> have = SplitLines(field);
  for (const std::string& line : lines) {
    if (std::ranges::find(have, line) != have.end()) continue;
    if (!field.empty()) field += "\n";
    field += line;
    // Recording the added line also drops a repeat within `lines` itself.
    have.push_back(line);
  }
}

// The header a line sets, lower case, and its value.
std::pair<std::string, std::string> HeaderOf(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {Lower(strings::Trim(line)), ""};
  return {Lower(strings::Trim(line.substr(0, colon))),
          std::string(strings::Trim(line.substr(colon + 1)))};
}

// The first of `lines` that names a header of `field` with another value.
std::string Clash(const std::string& field, const std::vector<std::string>& lines) {
  for (const std::string& held : SplitLines(field)) {
    auto [name, value] = HeaderOf(held);
    for (const std::string& line : lines) {
      auto [other, other_value] = HeaderOf(line);
      // Names compare without regard to case, values exactly. The name returned is spelled as the
      // new line spells it, not as the route holds it.
      if (other == name && other_value != value)
        return std::string(strings::Trim(std::string_view(line).substr(0, line.find(':'))));
    }
  }
  return {};
}

// The flags are only ever raised here, so a later middleware without them does not undo an earlier
// one. The Host value and the subdomain setting are replaced by the latest middleware that brings
// them.
void ApplyHeaders(Route& r, const Headers& h) {
  for (const auto& [name, value] : h.request) {
    if (Lower(name) == "host") {
      r.HostHeaderMode = "custom";
      r.HostHeaderValue = value;
    }
  }
  auto [request, response] = HeaderLines(h);
  AddLines(r.RequestHeaders, request);
  AddLines(r.ResponseHeaders, response);
  if (h.carried.security_preset) r.SecurityHeaders = true;
  if (h.carried.hsts) {
    r.HSTS = true;
    r.HSTSIncludeSubdomains = h.carried.hsts_include_subdomains;
  }
}

}  // namespace

std::string Lower(std::string_view s) { return strings::ToLower(s); }

// Checking the digits first refuses a leading minus, which from_chars would accept. A number too
// large for 64 bits also fails, and on failure `out` keeps its earlier value.
bool ParseWhole(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Route HTTPTemplate() { return Route{.Mode = std::string(kModeHTTP), .Enabled = true}; }
Route PassthroughTemplate() {
  return Route{.Mode = std::string(kModePassthrough),
               .TargetScheme = "http",
               .TargetPort = 80,
               .Enabled = true};
}
Route StreamTemplate(std::string_view protocol) {
  return Route{.Mode = std::string(kModeStream),
               .TargetScheme = std::string(protocol),
               .Protocol = std::string(protocol),
               .Enabled = true};
}

std::string Q(std::string_view s) { return strings::Quoted(s); }

// The name under which a reference is looked up in this file: "auth" and "auth@file" both give
// "auth", while a reference to another provider, such as "auth@docker", gives an empty string.
std::string InFile(std::string_view ref) {
  auto at = ref.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(ref);
  if (ref.substr(at + 1) != "file") return {};
  return std::string(ref.substr(0, at));
}

// When several entry points match, the last one decides; 0 means none did. An entry point whose
// name already carries a protocol and port is judged by that name alone, and its address is not
// consulted. `addresses` may be null, and then only such names count.
std::int64_t StreamPort(const std::vector<std::string>& entry_points, std::string_view protocol,
                        const std::map<std::string, EntryPoint>* addresses) {
  std::int64_t port = 0;
  for (const auto& ep : entry_points) {
    if (auto named = StreamEntryPoint(ep)) {
      std::int64_t n = 0;
      if (named->first == protocol && ParseWhole(named->second, n)) port = n;
    } else if (addresses != nullptr) {
      if (auto it = addresses->find(ep); it != addresses->end()) {
        if (std::int64_t n = AddressPort(it->second.address, protocol); n > 0) port = n;
      }
    }
  }
  return port;
}

bool ListensEverywhere(std::string_view address) {
  address = address.substr(0, address.rfind('/'));
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = strings::Trim(address.substr(0, colon));
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
}

std::string WithoutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// Changes nothing, so it can be asked before ApplySetting merges the headers. If the route holds
// "X-Frame-Options: DENY", a middleware with "x-frame-options: SAMEORIGIN" yields
// "x-frame-options"; the same value again yields an empty string.
std::string HeaderClash(const Route& r, const Headers& h) {
  auto [request, response] = HeaderLines(h);
  for (const auto& [name, value] : h.request) {
    if (Lower(name) == "host" && r.HostHeaderMode == "custom" && r.HostHeaderValue != value) {
      return name;
    }
  }
  if (std::string name = Clash(r.RequestHeaders, request); !name.empty()) return name;
  return Clash(r.ResponseHeaders, response);
}

void ApplySetting(Route& r, const Middleware& m) {
  switch (m.kind) {
    case Kind::kRedirectRegex:
      r.Mode = std::string(kModeRedirect);
      r.RedirectPermanent = m.permanent;
      r.RedirectURL = m.replacement;
      // A trailing "${1}" stands for what the regex captured. Its four characters are cut off and
      // RedirectPreservePath takes their place, so a replacement ending in "/${1}" keeps its
      // slash.
      if (r.RedirectURL.ends_with("${1}")) {
        r.RedirectURL.resize(r.RedirectURL.size() - 4);
        r.RedirectPreservePath = true;
      }
      break;
    case Kind::kRedirectScheme:
      r.TLS = true;
      break;
    case Kind::kRateLimit:
      r.RateLimitRPS = m.number;
      break;
    case Kind::kInFlightReq:
      r.MaxConnsPerIP = m.number;
      break;
    case Kind::kBuffering:
      r.MaxBodyBytes = m.number;
      break;
    case Kind::kHeaders:
      ApplyHeaders(r, m.headers);
      break;
    case Kind::kStripPrefix:  // the reader has checked that it strips the route's own prefixes
      r.StripPrefix = true;
      break;
    case Kind::kAddPrefix:
      r.AddPrefix = m.text;
      break;
    case Kind::kCompress:
      r.Compress = true;
      break;
    case Kind::kRetry:
      r.RetryAttempts = m.number;
      break;
    default:  // the protective kinds, which ApplyMiddleware weighs itself
      break;
  }
}

}  // namespace decoded

// Unlike InFile, this drops the provider whatever it is, so "auth@docker" gives "auth". A leading
// "@" leaves the name whole.
std::string StripProvider(std::string_view name) {
  auto at = name.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(name);
  return std::string(name.substr(0, at));
}

std::string RouteIDFromName(std::string_view name) {
  if (!name.starts_with("kd-")) return {};
  std::string_view rest = name.substr(3);
  // Only the part up to the next dash is the ID: "kd-0123456789ab-http" gives "0123456789ab". It
  // must be exactly 12 lower-case hex digits, otherwise the result is empty.
  if (auto dash = rest.find('-'); dash != std::string_view::npos && dash != 0) {
    rest = rest.substr(0, dash);
  }
  if (rest.size() != 12) return {};
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(rest);
}

std::optional<ServerURL> ParseServerURL(std::string_view text) {
  std::string_view s = strings::Trim(text);
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ServerURL u{.Scheme = decoded::Lower(s.substr(0, sep))};
  if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "h2c") return std::nullopt;
  std::string_view authority = s.substr(sep + 3);
  // The path, query and fragment go before the user information is looked for, so an "@" in a path
  // is not mistaken for the end of a user name.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // A bracketed IPv6 host is taken up to its "]", since its own colons would otherwise be read as
  // the port separator. The brackets are not kept in Host.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.Host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    u.Host = std::string(authority);
  }
  if (u.Host.empty()) return std::nullopt;
  std::int64_t n = 0;
  // A port that is absent, zero or not a plain number falls back to the scheme's default: 443 for
  // https, 80 for http and h2c.
  if (decoded::ParseWhole(port, n) && n > 0) {
    u.Port = n;
  } else {
    u.Port = u.Scheme == "https" ? 443 : 80;
  }
  return u;
}

// The port is mandatory here, with no default to fall back on. "[::1]:53" gives host "::1" and
// port 53.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  HostPort hp;
  if (!decoded::ParseWhole(text.substr(colon + 1), hp.Port) || hp.Port <= 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  hp.Host = std::string(host);
  return hp;
}

// Reads a bare number as seconds, or one number with a single unit: "90" gives 90, "5m" gives 300
// and "2h" gives 7200. Compound durations such as "1m30s" give 0, because "1m30" is not a whole
// number, and so do milliseconds. A result of 0 therefore does not tell a zero duration from an
// unreadable one.
std::int64_t ParseSeconds(std::string_view text) {
  std::string_view s = strings::Trim(text);
  std::int64_t n = 0;
  if (s.empty() || s.ends_with("ms")) return 0;
  if (decoded::ParseWhole(s, n)) return n;
  char unit = s.back();
  if (!decoded::ParseWhole(s.substr(0, s.size() - 1), n)) return 0;
  switch (unit) {
    case 's':
      return n;
    case 'm':
      return n * 60;
    case 'h':
      return n * 3600;
    default:
      return 0;
  }
}

}  // namespace keldra::gateway::files
