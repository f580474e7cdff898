/*
 * Judges route values by their characters and turns texts into forms a proxy file can hold. Host
 * checks rest on one label check and on inet_pton, and ValidServer joins them with the port check.
 * HashBasicAuthUser builds the "user:hash" line that ValidBasicAuthUsers reads, with KnownHash
 * judging the hash. UnwritableText and CommentSafe share one set of forbidden code points: the
 * first gives a reason to refuse a text, the second replaces what may not stand. No state is kept
 * between calls.
 */
#include "gateway/model/validate.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "gateway/model/entities.h"
#include "lib/base/strings.h"

namespace keldra::gateway {

namespace {

// Compares plain ranges, so the locale has no influence and bytes above 0x7F never match.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool Labels(std::string_view name, bool underscore) {
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : strings::Split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-' && !(underscore && c == '_')) return false;
    }
  }
  return true;
}

// The copy gives inet_pton the terminating zero that a string_view need not have.
bool IsV4(std::string_view text) {
  std::string s(text);
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool IsV6(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A code point no text written into a proxy file may hold (TAB aside).
bool Unwritable(long cp) {
  // Line breaks count as unwritable here; UnwritableText makes the exception for line lists
  // itself, and CommentSafe turns them into blanks.
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
}

// The route members that are lists of lines.
constexpr std::string_view kLineMembers[] = {"request_headers", "response_headers", "extra_targets",
                                             "basic_auth_users"};

bool B64(char c) { return IsAlnum(c) || c == '+' || c == '/' || c == '='; }
bool Crypt64(char c) { return IsAlnum(c) || c == '.' || c == '/'; }

// Checks the form only (prefix, length, alphabet), not whether any password belongs to the hash.
bool KnownHash(std::string_view h) {
  // bcrypt: "$2b$10$" then 53 characters of its own alphabet.
  if (h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
      h[3] == '$' && h[4] >= '0' && h[4] <= '3' && h[5] >= '0' && h[5] <= '9' && h[6] == '$') {
    for (char c : h.substr(7)) {
      if (!Crypt64(c)) return false;
    }
    return true;
  }
  // "$" is allowed after the prefix because it also separates the salt from the digest.
  if (h.starts_with("$apr1$") && h.size() > 7) {
    for (char c : h.substr(6)) {
      if (!Crypt64(c) && c != '$') return false;
    }
    return true;
  }
  // Five characters of prefix and the 28 Base64 characters of a 20-byte SHA-1 digest make 33.
  if (h.starts_with("{SHA}") && h.size() == 33) {
    for (char c : h.substr(5)) {
      if (!B64(c)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool ValidHostname(std::string_view name, bool wildcard) {
  // "*" is no label character, so the prefix comes off first: "*.example.org" is checked as
  // "example.org", and "*." leaves an empty name, which fails.
  if (wildcard && name.starts_with("*.")) name.remove_prefix(2);
  return Labels(name, false);
}

bool ValidTargetHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return IsV6(host.substr(1, host.size() - 2));
  }
  return IsV4(host) || IsV6(host) || Labels(host, true);
}

bool ValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::string HostForAddress(std::string_view host) {
  // A colon can only mean an IPv6 address in a valid host: "2001:db8::1" becomes "[2001:db8::1]",
  // while one already in brackets stays as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

bool ValidServer(std::string_view server) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) return false;
  std::string_view host = server.substr(0, colon), port = server.substr(colon + 1);
  // Five digits keep the sum below at 99999 or less, so it cannot overflow before the range check.
  if (port.size() > 5) return false;
  std::int64_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // An IPv6 address must be in brackets here, or its last group would read as the port.
  if (!host.starts_with("[") && host.find(':') != std::string_view::npos) return false;
  return ValidPort(n) && ValidTargetHost(host);
}

bool ValidBasicAuthUsers(std::string_view text) {
  for (const std::string& line : SplitLines(text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string_view user = std::string_view(line).substr(0, colon);
    for (char c : user) {
      // Without the cast, bytes above 0x7F would be negative where char is signed and be refused
      // as blanks.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    if (!KnownHash(std::string_view(line).substr(colon + 1))) return false;
  }
  return true;
}

// Blanks around the user are trimmed, those inside are refused. The name follows the same rules as
// in ValidBasicAuthUsers, so a line built here passes them.
Result<std::string> HashBasicAuthUser(std::string_view user, std::string_view password, int cost) {
  std::string_view name = strings::Trim(user);
  if (name.empty() || name.find(':') != std::string_view::npos) {
    return Failf("invalid basic auth user {}", strings::Quoted(name));
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return Failf("invalid basic auth user {}", strings::Quoted(name));
    }
  }
  auto hash = crypto::BcryptHash(password, cost);
  if (!hash) return Fail(hash.error());
  return std::string(name) + ":" + *hash;
}

std::string UnwritableText(std::string_view text, bool lines) {
  for (std::size_t i = 0; i < text.size();) {
    auto r = strings::DecodeRune(text, i);
    if (r.cp < 0) return "is not valid UTF-8";
    bool line_break = r.cp == '\n' || r.cp == '\r';
    if (Unwritable(r.cp) && !(lines && line_break)) {
      return fmt::format("holds a control character (U+{:04X})", r.cp);
    }
    i += r.len;
  }
  if (text.find("{{") != std::string_view::npos || text.find("}}") != std::string_view::npos) {
    return "holds \"{{\" or \"}}\", which the proxy reads as a template";
  }
  return {};
}

std::string UnwritableMember(const Route& route) {
  std::string found;
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    // Members of other types, such as optionals, are passed over at compile time.
    if constexpr (std::is_same_v<M, std::string>) {
      // Returning ends only this member's call, not the walk, so this check is what keeps the
      // first finding.
      if (!found.empty()) return;
      bool lines = std::ranges::find(kLineMembers, f.name) != std::end(kLineMembers);
      std::string why = UnwritableText(route.*(f.member), lines);
      if (!why.empty()) found = fmt::format("{} {}", f.name, why);
    }
  });
  return found;
}

std::string CommentSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto r = strings::DecodeRune(text, i);
    if (r.cp < 0) {
      out += "\uFFFD";
    } else if (Unwritable(r.cp)) {
      out += ' ';
    } else {
      char c = text[i];
      // Compares with the last character written, so longer runs are parted throughout: "{{{"
      // becomes "{ { {".
      if ((c == '{' || c == '}') && !out.empty() && out.back() == c) out += ' ';
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

}  // namespace keldra::gateway
