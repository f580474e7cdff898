/*
 * Writes cookies into answer headers and reads them back from requests. FormatSetCookie escapes
 * the value through QueryEscape, and CookieValue undoes this with PercentDecode, so the two must
 * agree that '+' stands for a blank. No state is kept between calls.
 */
#include "lib/http/cookie.h"

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace keldra::http {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the table index in range: 0xC3 gives 12 and 3, hence "%C3", where a signed
  // char could index below zero.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string FormatSetCookie(const Cookie& cookie) {
  std::string out = cookie.name + "=" + QueryEscape(cookie.value);
  if (!cookie.path.empty()) out += "; Path=" + cookie.path;
  if (!cookie.domain.empty()) out += "; Domain=" + cookie.domain;
  // Ages below zero are written as 0, so -1 gives "Max-Age=0"; an unset age writes no attribute at
  // all.
  if (cookie.max_age) out += fmt::format("; Max-Age={}", *cookie.max_age > 0 ? *cookie.max_age : 0);
  if (cookie.http_only) out += "; HttpOnly";
  if (cookie.secure) out += "; Secure";
  if (!cookie.same_site.empty()) out += "; SameSite=" + cookie.same_site;
  return out;
}

void SetCookie(Response& resp, const Cookie& cookie) {
  resp.headers.Add("Set-Cookie", FormatSetCookie(cookie));
}

std::optional<std::string> CookieValue(const Request& req, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::string_view header : req.headers.Values("Cookie")) {
    for (std::string_view part : strings::Split(header, ";")) {
      part = strings::Trim(part);
      // Cutting at the first '=' leaves later ones in the value: "t=a=b" reads as "a=b".
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (strings::Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = strings::Trim(part.substr(eq + 1));
      // Quotes come off before decoding, so an escaped quote (%22) stays part of the value. The
      // size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return PercentDecode(value, /*plus_as_space=*/true);
    }
  }
  return std::nullopt;
}

}  // namespace keldra::http
