#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace keldra::http {

// One Set-Cookie answer header. The value is written query-escaped and CookieValue reads it back
// unescaped, so any byte string survives the round trip.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Seconds; zero removes the cookie at once, none makes it last for the browser session.
  std::optional<std::int64_t> max_age;
  bool http_only = false;
  bool secure = false;
  // "Lax", "Strict", "None", or empty for no SameSite attribute.
  std::string same_site;
};

// The Set-Cookie header text: "name=value; Path=..; Max-Age=..; HttpOnly; Secure; SameSite=..".
std::string FormatSetCookie(const Cookie& cookie);

// Adds a Set-Cookie header; earlier cookies of the answer stay.
void SetCookie(Response& resp, const Cookie& cookie);

// The value of the first cookie with this name in the request's Cookie headers, unescaped; none
// when absent. Pairs that do not read as name=value are skipped, so a malformed header never
// fails the request by itself.
std::optional<std::string> CookieValue(const Request& req, std::string_view name);

// Escapes everything but unreserved characters, a blank as '+' (the query-string form).
std::string QueryEscape(std::string_view s);

}  // namespace keldra::http
