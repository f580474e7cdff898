/*
 * Sends one photo search to the Pexels API and turns the JSON answer into typed photos. Search
 * builds the query string with FormEscape, bounds the call by time and size, and maps the HTTP
 * status to an error before it decodes. ProbeKey reuses Search to test a key and relies on the
 * AuthError detail that Search attaches. The client holds only its base address, and the key is
 * passed in with each call.
 */
#include "connectors/wallpaper/client.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/lenient.h"

namespace keldra::connectors::wallpaper {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kRequestLimit{30};
// Eighty photos are some 100 KB of JSON; far more is not a search answer.
constexpr std::size_t kMaxBody = 4 << 20;

std::string Text(const Json& j, const char* key) {
  return record::LenientMember<std::string>(j, key);
}

// A missing member, a string or a fractional number gives 0 rather than failing the whole answer.
std::int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Works byte by byte, so "a & é" in UTF-8 becomes "a+%26+%C3%A9".
std::string FormEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // As unsigned, a byte above 127 is a valid argument for isalnum, and its high half is an index
  // from 0 to 15 into hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Search appends "/v1/search?" itself, so a slash kept here would double.
Client::Client(std::string_view base) : base_(strings::Trim(base)) {
  while (base_.ends_with('/')) base_.pop_back();
}

Result<SearchResponse> Client::Search(const Context& ctx, std::string_view key,
                                      std::string_view query, std::string_view color, int page,
                                      int per_page) const {
  // Members in alphabetical order, as a form encoder writes them.
  std::string q;
  if (!color.empty()) q += "color=" + FormEscape(color) + "&";
  q += "orientation=landscape&page=" + std::to_string(page) +
       "&per_page=" + std::to_string(per_page) + "&query=" + FormEscape(query) + "&size=medium";
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  // The caller's deadline can only shorten the 30 seconds: 12 seconds left gives 12, 50 left gives
  // 30. The floor of 1 ms keeps the timeout positive when nothing is left.
  if (auto left = ctx.Remaining()) {
    limit = std::min(limit, std::max(std::chrono::milliseconds(1),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(*left)));
  }
  if (auto st = ctx.Err(); !st) return Fail(Wrap("pexels", st.error()));
  // The shared client speaks http and https only and follows no redirect, so the key goes to
  // this base and nowhere else.
  auto resp = httpclient::Do({.url = base_ + "/v1/search?" + q,
                              .headers = {{"Authorization", std::string(key)}},
                              .timeout = limit,
                              .max_body = kMaxBody});
  if (!resp) return Fail(Wrap("pexels", resp.error()));
  // The status text travels as a typed detail, so ProbeKey can recognise a refused key without
  // reading the message.
  if (resp->status == 401 || resp->status == 403) {
    return Fail(Error("pexels: authentication failed (" + resp->status_text + ")")
                    .WithDetail(AuthError{resp->status_text}));
  }
  if (resp->status != 200) {
    std::string_view body(resp->body);
    // At most 256 bytes of the body enter the message, so a long error page does not fill the log.
    return Failf("pexels: {}: {}", resp->status_text, strings::Trim(body.substr(0, 256)));
  }
  // With exceptions off, malformed text gives a discarded value, which the next check reports.
  auto j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Failf("pexels: decode: the answer is not a JSON object");
  }
  SearchResponse out;
  out.TotalResults = Int(j, "total_results");
  // A missing or null "photos" counts as no results; another type that is not a list is an error.
  // Entries that are not objects are skipped.
  if (auto photos = j.find("photos"); photos != j.end() && photos->is_array()) {
    for (const auto& p : *photos) {
      if (!p.is_object()) continue;
      Photo photo{.ID = Int(p, "id"),
                  .Width = Int(p, "width"),
                  .Height = Int(p, "height"),
                  .URL = Text(p, "url"),
                  .Photographer = Text(p, "photographer"),
                  .PhotographerURL = Text(p, "photographer_url"),
                  .AvgColor = Text(p, "avg_color")};
      if (auto src = p.find("src"); src != p.end() && src->is_object()) {
        photo.Original = Text(*src, "original");
      }
      out.Photos.push_back(std::move(photo));
    }
  } else if (photos != j.end() && !photos->is_null()) {
    return Failf("pexels: decode: photos is not a list");
  }
  return out;
}

// Asks for a single photo, since only acceptance of the key matters. An empty result still passes,
// and failures other than a refusal are returned unchanged.
Status Client::ProbeKey(const Context& ctx, std::string_view key) {
  auto r = Search(ctx, key, "nature", "", 1, 1);
  if (r) return Ok();
  if (const AuthError* auth = r.error().Detail<AuthError>()) {
    return Fail(WrapAs(registry::kErrAuthFailed,
                       std::string(registry::kErrAuthFailed.Message()) +
                           ": the Pexels API rejected this key (" + auth->Status + ")",
                       r.error()));
  }
  return Fail(r.error());
}

}  // namespace keldra::connectors::wallpaper
