/*
 * Checks the values of a deployment request and reports the first rule that one breaks. The public
 * checks return Ok or a failure built by Refuse, which always carries kErrInvalidValue, so callers
 * can test for one sentinel. Pattern checks go through Matches, which bounds the length first;
 * their patterns are static and compiled once, on first use. The gateway and NetBird checks
 * combine the smaller ones and stop at the first failure. Nothing is rewritten: where blanks are
 * trimmed for a check, the caller's value still has them.
 */
#include "deploy/state/validate.h"

#include <arpa/inet.h>

#include <charconv>
#include <regex>
#include <string>

#include "lib/base/strings.h"

namespace keldra::deploy {

namespace {

// The value is quoted into the message, so callers pass "(hidden)" in place of a password, a key
// or a connection string.
Status Refuse(std::string_view what, std::string_view value, std::string_view rule) {
  return Fail(WrapAs(kErrInvalidValue,
                     fmt::format("invalid {} {}: {}", what, strings::Quoted(value), rule),
                     Error(kErrInvalidValue)));
}

// The bytes are read as unsigned because a signed char would make the bytes of non-ASCII UTF-8
// text negative, and so less than 0x20. 0x7f is the DEL character.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The pattern's matcher recurses once per character, so a text longer than its field can hold
// is refused before the pattern sees it.
bool Matches(std::string_view s, std::size_t longest, const std::regex& re) {
  // The match must cover the whole text, which is why the patterns carry no anchors. The length is
  // counted in bytes.
  return s.size() <= longest && std::regex_match(s.begin(), s.end(), re);
}

// Empty text fails, which is how PlainHTTPURL refuses an address without a host or with a colon
// and no port.
bool AnyOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kURLHostChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
constexpr std::string_view kURLPathChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~%/+=&?-";

// An http or https address: a host of letters, digits, dots and hyphens (at most a DNS name's
// 253), an optional port of up to five digits, an optional path of the plain URL characters.
// Read by hand: the text is a user's, of any length.
bool PlainHTTPURL(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  // With no slash, substr(0, npos) takes the whole rest as the authority. For
  // "api.netbird.io:443/x" the authority is "api.netbird.io:443" and the path "/x". A user part is
  // refused because "@" is not a host character.
  const std::size_t slash = url.find('/');
  std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  std::string_view authority = url.substr(0, slash);
  // The split is at the first colon, so a second one lands in the port and fails the digit test.
  // This also rules out bracketed IPv6 addresses.
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.size() > 5 || !AnyOf(port, kDigits)) return false;
    authority = authority.substr(0, colon);
  }
  return authority.size() <= 253 && AnyOf(authority, kURLHostChars) &&
         (path.empty() || path.find_first_not_of(kURLPathChars) == std::string_view::npos);
}

Status ValidatePortNumber(std::string_view what, int port, bool zero_means_default) {
  if (port > 65535 || (!zero_means_default && port < 1)) {
    return Refuse(what, std::to_string(port),
                  zero_means_default ? "must be at most 65535 (0 takes the default)"
                                     : "must be a whole number from 1 to 65535");
  }
  return Ok();
}

}  // namespace

// The number must use up all of the trimmed text, so "80a" is refused, and a number too large for
// an int is reported through ec. The empty test comes first because front() may not be called on
// an empty view.
Status ValidatePortText(std::string_view what, std::string_view port) {
  const std::string_view p = strings::Trim(port);
  int n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535 ||
      p.front() == '+' || p.front() == '-') {
    return Refuse(what, port, "must be a whole number from 1 to 65535");
  }
  return Ok();
}

Status ValidateIPv4(std::string_view address) {
  // The copy gives inet_pton the terminated string it needs, which a view does not promise. It
  // returns 1 only for a complete address.
  const std::string a(strings::Trim(address));
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) != 1) {
    return Refuse("IPv4 address", address, "must be a dotted IPv4 address such as 192.0.2.10");
  }
  return Ok();
}

// The three pattern pieces are joined into one: host, path, then tag and digest. In
// "registry.example.com/team/app:1.2" they match "registry.example.com/", "team/app" and ":1.2". A
// tag has at most 128 characters (one plus 127), and a digest needs at least 32 hex digits.
Status ValidateImageReference(std::string_view image) {
  // The grammar of Docker's reference package, spelled out: an optional registry host (a
  // name with a dot or a port, or localhost), slash-separated lowercase path components, an
  // optional tag and an optional digest.
  static const std::regex kReference(
      R"((?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\.(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?))*(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      R"((?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?(?:@[a-z0-9]+(?:[+._-][a-z0-9]+)*:[a-fA-F0-9]{32,})?)");
  if (image.empty() || image.size() > 512 || !Matches(image, 512, kReference)) {
    return Refuse("image reference", image,
                  "must be a container image such as registry.example.com/team/app:1.2");
  }
  return Ok();
}

// A label is one letter or digit, optionally followed by up to 61 characters and a closing letter
// or digit. That makes at most 63 and keeps hyphens off both ends. A trailing dot is refused, and
// the whole name is limited to 253.
Status ValidateHostName(std::string_view what, std::string_view name) {
  static const std::regex kHost(
      R"([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)");
  if (name.empty() || name.size() > 253 || !Matches(name, 253, kHost)) {
    return Refuse(what, name, "must be a host name of letters, digits, hyphens and dots");
  }
  return Ok();
}

Status ValidateHostPath(std::string_view what, std::string_view path) {
  if (path.empty() || path.front() != '/') return Refuse(what, path, "must be an absolute path");
  if (HasControl(path)) return Refuse(what, path, "must not hold control characters");
  // These characters are refused rather than escaped; a colon, for instance, separates the host
  // path from the container path in a volume entry.
  for (char c : std::string_view(":,$\"'`\\")) {
    if (path.find(c) != std::string_view::npos) {
      return Refuse(what, path, fmt::format("must not hold the character {}", c));
    }
  }
  // Whole components are compared, so "/srv/a..b" passes while "/srv/../etc" does not.
  for (std::string_view part : strings::Split(path, "/")) {
    if (part == "..") return Refuse(what, path, "must not hold a \"..\" component");
  }
  return Ok();
}

// The connection string is checked in every mode, before the early return, and is never echoed
// because it can contain a password. The name, user and password matter only for the managed
// database.
Status ValidateDatabase(std::string_view mode, std::string_view dsn, const DBProvision& db) {
  if (mode != kDBModeSQLite && mode != kDBModeManaged && mode != kDBModeExternal) {
    return Refuse("database mode", mode, "must be sqlite, postgres-managed or postgres-external");
  }
  if (HasControl(dsn)) return Refuse("database connection", "(hidden)", "holds control characters");
  if (mode != kDBModeManaged) return Ok();
  // The name and the user reach the database container's environment and its health check.
  static const std::regex kIdentifier(R"([A-Za-z_][A-Za-z0-9_]{0,62})");
  // Empty names are let through here, so a caller must not take Ok as proof that they are set. The
  // pattern allows one character plus 62, the 63 bytes PostgreSQL keeps of an identifier.
  for (const auto& [what, value] :
       {std::pair<const char*, std::string_view>{"database name", strings::Trim(db.name)},
        {"database user", strings::Trim(db.user)}}) {
    if (!value.empty() && !Matches(value, 63, kIdentifier)) {
      return Refuse(what, value,
                    "must be letters, digits and underscores, not starting with a digit");
    }
  }
  if (HasControl(db.password)) {
    return Refuse("database password", "(hidden)", "must not hold control characters");
  }
  return Ok();
}

// An empty address passes, as the contact is optional. The domain must start and end with a letter
// or digit.
Status ValidateACMEEmail(std::string_view email) {
  static const std::regex kEmail(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)");
  if (!email.empty() && !Matches(email, 254, kEmail)) {
    return Refuse("ACME e-mail", email, "must be an address such as admin@example.com");
  }
  return Ok();
}

Status ValidateGateway(const GatewayProvision& g) {
  if (auto st = ValidatePortNumber("gateway HTTP port", g.http_port, true); !st) return st;
  if (auto st = ValidatePortNumber("gateway HTTPS port", g.https_port, true); !st) return st;
  if (g.read_timeout_seconds < 0) {
    return Refuse("read timeout", std::to_string(g.read_timeout_seconds),
                  "must be 0 or more seconds");
  }
  if (auto st = ValidateACMEEmail(g.acme_email); !st) return st;
  static const std::regex kWord(R"([A-Za-z]{1,32})");
  if (!g.alias_headers_strategy.empty() && !Matches(g.alias_headers_strategy, 32, kWord)) {
    return Refuse("alias-headers strategy", g.alias_headers_strategy, "must be one word");
  }
  // An empty policy means unset and passes; any other text must equal one of the three words, in
  // lower case.
  if (!g.encoded_path_policy.empty() && g.encoded_path_policy != "strict" &&
      g.encoded_path_policy != "permissive" && g.encoded_path_policy != "paranoid") {
    return Refuse("encoded-path policy", g.encoded_path_policy,
                  "must be strict, permissive or paranoid");
  }
  static const std::regex kNetwork(R"([A-Za-z0-9][A-Za-z0-9_.-]{0,127})");
  // An empty network name is refused, since the pattern needs at least one character.
  for (const std::string& network : g.docker_networks) {
    if (!Matches(network, 128, kNetwork)) {
      return Refuse("Docker network", network, "must be letters, digits, '_', '.' and '-'");
    }
  }
  for (const StreamPort& s : g.stream_ports) {
    if (s.protocol != "tcp" && s.protocol != "udp") {
      return Refuse("stream protocol", s.protocol, "must be tcp or udp");
    }
    // False means that zero is no default here: a stream port must be given.
    if (auto st = ValidatePortNumber("stream port", s.port, false); !st) return st;
  }
  return Ok();
}

Status ValidateNetBird(const NetBirdProvision& n) {
  // An enabled NetBird needs an image, because the image check refuses empty text. A disabled one
  // may leave it out, but an image that is given still has to be valid.
  if (n.enabled || !n.image.empty()) {
    if (auto st = ValidateImageReference(n.image); !st) return st;
  }
  if (!n.hostname.empty()) {
    if (auto st = ValidateHostName("NetBird host name", n.hostname); !st) return st;
  }
  if (!n.management_url.empty() && !PlainHTTPURL(n.management_url)) {
    return Refuse("NetBird management URL", n.management_url,
                  "must be an http or https address such as https://api.netbird.io:443");
  }
  static const std::regex kKey(R"([A-Za-z0-9_-]{1,256})");
  if (!n.setup_key.empty() && !Matches(n.setup_key, 256, kKey)) {
    return Refuse("NetBird setup key", "(hidden)", "must be letters, digits, '-' and '_'");
  }
  return Ok();
}

}  // namespace keldra::deploy
