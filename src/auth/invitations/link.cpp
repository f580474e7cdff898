/*
 * Builds the registration link by taking the base URL apart, changing its path and query, and
 * joining the pieces again. Parse accepts or rejects the base as a whole; a rejected base is
 * treated as an empty URL, so the caller gets a relative link and no error. The path stays as
 * written, while the query is decoded and escaped afresh.
 */
#include "auth/invitations/link.h"

#include <optional>

#include "lib/http/request.h"

namespace keldra::auth::invitations {

namespace {

struct URL {
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::string query;
  std::optional<std::string> fragment;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%4" the sign is at index 1 and 1 + 2 reaches the
    // size 3, so it is refused.
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A port, when the authority names one, is all digits.
bool ValidAuthority(std::string_view a) {
  // Skips the user information, whose colon would otherwise be taken for the start of a port.
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view after_host = a;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:9000" only ":9000" is left, so colons inside the brackets are not mistaken for a
    // port.
    after_host = a.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') return false;
  }
  auto colon = after_host.rfind(':');
  if (colon == std::string_view::npos) return true;
  // An empty port, as in "h:", passes because the loop has nothing to refuse.
  for (char c : after_host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<URL> Parse(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // The fragment is cut off before the query, because a "?" after the "#" belongs to the fragment.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  std::size_t i = 0;
  while (i < s.size() && (IsAlpha(s[i]) || (i > 0 && ((s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                                                      s[i] == '-' || s[i] == '.')))) {
    ++i;
  }
  if (i < s.size() && s[i] == ':') {
    if (i == 0) return std::nullopt;  // a colon with no scheme before it
    u.scheme = std::string(s.substr(0, i));
    s = s.substr(i + 1);
  } else if (auto colon = s.find(':'); colon != std::string_view::npos && colon < s.find('/')) {
    return std::nullopt;  // a relative path whose first segment holds a colon
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    if (!ValidAuthority(authority) || !ValidEscapes(authority)) return std::nullopt;
    u.authority = std::string(authority);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  if (!ValidEscapes(s)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (IsAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Everything else becomes "%" and two hex digits, high half first: "/" is 0x2F and gives
      // "%2F".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::string InvitationLink(std::string_view base_url, std::string_view token) {
  URL u = Parse(base_url).value_or(URL{});
  if (u.path.empty() || u.path == "/") u.path = "/auth";
  http::QueryValues values = http::ParseQuery(u.query);
  // Assigning the whole list drops any "invite" values the base already carried.
  values["invite"] = {std::string(token)};
  std::string query;
  for (const auto& [key, list] : values) {  // sorted by key, as the map keeps them
    for (const auto& v : list) {
      if (!query.empty()) query += '&';
      query += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path + "?" + query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace keldra::auth::invitations
