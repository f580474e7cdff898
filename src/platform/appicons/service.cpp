/*
 * Finds an icon for an application, either by name in configured icon collections or by asking the
 * application's own origin for its favicon, and serves it over HTTP. A request passes through
 * Lookup or Favicon into Cached, which answers from the store or lets one caller per key run the
 * search while later ones wait on its future. The search walks a list of URLs in order, and the
 * first one Fetch accepts wins. A search that finds nothing is cached too, as an empty Icon,
 * whereas an empty optional means the caller's budget is spent.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "platform/appicons/appicons.h"

namespace keldra::platform::appicons {

namespace {

using namespace std::chrono_literals;

constexpr auto kCacheFor = 24h;
// Covers a whole search, index download included, so the fetch and index budgets count only as far
// as this one leaves time.
constexpr auto kResolveBudget = 8s;
constexpr auto kFetchBudget = 6s;
constexpr auto kIndexBudget = 10s;
constexpr auto kPrewarmBudget = 10s;
constexpr std::size_t kMaxImage = 1 << 20;
constexpr std::size_t kMaxIndex = 16 << 20;

std::string Lower(std::string_view s) { return strings::ToLower(strings::Trim(s)); }

// Sixteen bytes hold the larger of the two results, an IPv6 address; the bytes themselves are not
// used.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Host and port of a normalised origin.
std::string HostOf(std::string_view origin) {
  std::string_view rest = origin.substr(origin.find("://") + 3);
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

void WriteImage(http::Response& resp, const Icon& icon) {
  resp.SetText(200, icon.data, icon.content_type);
  // 86400 seconds equal kCacheFor, so browsers keep an image as long as the store does.
  resp.headers.Set("Cache-Control", "public, max-age=86400");
}

void WriteNothing(http::Response& resp, int status) {
  resp.SetText(status, "");
  resp.headers.Set("Cache-Control", "public, max-age=3600");
}

void WriteTooLong(http::Response& resp, std::string_view what, std::size_t limit) {
  api::httputil::WriteError(
      resp, 400, "validation_error",
      "the " + std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
}

void WriteLimited(http::Response& resp) {
  api::httputil::WriteError(resp, 429, "rate_limit_exceeded",
                            "Too many icon lookups, please try again later");
  resp.headers.Set("Retry-After", "2");
}

}  // namespace

// Turns each run of other characters into one dash, written only when a further letter or digit
// follows, so no dash leads or trails: " Foo  Bar! " becomes "foo-bar".
std::string Slugify(std::string_view text) {
  std::string out;
  bool dash = false;
  for (char c : Lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out;
}

std::string normalizeSlug(std::string_view text) {
  std::string s = Lower(text);
  // Each extension is tried once, in this order: "a.png.svg" ends as "a", but "a.svg.png" loses
  // only ".png" and becomes "a-svg".
  for (std::string_view ext : {".svg", ".png", ".webp", ".ico"}) {
    if (s.ends_with(ext)) s.resize(s.size() - ext.size());
  }
  return Slugify(s);
}

// Drops separators altogether, so that "Home-Assistant" and "homeassistant" share one index key.
std::string collapse(std::string_view text) {
  std::string out;
  for (char c : strings::ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::optional<std::string> NormalizeOrigin(std::string_view text) {
  text = strings::Trim(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = strings::ToLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string host, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  host = strings::ToLower(host);
  if (host.empty() || host.find_first_of(" \t\r\n/\\") != std::string::npos) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  // A host containing colons gets its brackets back, or its last group could be read as a port.
  std::string out =
      scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string SniffImage(std::string_view b) {
  // substr clamps to the body's length, so a body shorter than the signature simply fails to
  // match.
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // RIFF is a container for other formats as well, hence the second check at byte 8.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the signature starts with a zero byte: taken as a C
  // string it would be empty and match every body.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(std::string_view("\x00\x00\x02\x00", 4))) return "image/x-icon";
  std::string_view head = strings::Trim(b.substr(0, 64));
  // An XML declaration or a comment may come before the root element, so the tag is also searched
  // for in the first 256 bytes.
  if (head.starts_with("<svg") || b.substr(0, 256).find("<svg") != std::string_view::npos) {
    return "image/svg+xml";
  }
  return {};
}

// Take needs a whole token, so a burst below 1 would refuse everyone; a rate of 0 means a spent
// token never comes back.
CallerBudget::CallerBudget(int burst, double rate_per_second, const Clock& clock)
    : burst_(std::max(burst, 1)), rate_(std::max(rate_per_second, 0.0)), clock_(clock) {}

// Computes the balance without storing it. With a burst of 5 and a rate of 0.5, a bucket left at 1
// token 4 seconds ago now holds min(5, 1 + 2) = 3.
double CallerBudget::Refilled(const Bucket& b, Clock::TimePoint now) const {
  // A clock stepped backwards refills nothing.
  double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0;
  return std::min(burst_, b.tokens + elapsed * rate_);
}

bool CallerBudget::Take(std::string_view caller) {
  constexpr std::size_t kForgetFullPast = 1024;
  const Clock::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // A full bucket equals the one a new caller gets, so forgetting it changes no answer and keeps
  // the map from growing with idle callers.
  if (buckets_.size() >= kForgetFullPast) {
    std::erase_if(buckets_, [&](const auto& kv) { return Refilled(kv.second, now) >= burst_; });
  }
  auto it = buckets_.find(caller);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(caller), Bucket{burst_, now}).first;
  Bucket& b = it->second;
  // The refill is stored even when the call is then refused, so fractions of a token add up across
  // refused calls.
  b.tokens = Refilled(b, now);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Service::Service(log::Logger logger, Options options, std::unique_ptr<Store> store,
                 const Clock& clock)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      store_(std::move(store)),
      clock_(clock),
      misses_(kMissBurst, kMissesPerSecond, clock) {}

// The flag goes up first so that running requests abort through their aborted hook; the wait then
// lasts until no background task uses this object.
Service::~Service() {
  stopping_ = true;
  background_.Wait();
}

std::optional<Icon> Service::Fetch(const Context& parent, const std::string& url, bool favicon) {
  auto [ctx, cancel] = WithTimeout(parent, kFetchBudget);
  // An application's address is whatever its labels or routes say: never the instance's
  // metadata service.
  httpclient::Request req{.url = url,
                          .timeout = kFetchBudget,
                          .max_body = kMaxImage,
                          .allow_address = httpclient::NotLinkLocalOrMetadata};
  // The search's deadline may be nearer than kFetchBudget. Rounding up and the 1 ms floor keep the
  // timeout positive even when almost nothing, or nothing, is left.
  if (auto left = ctx.Remaining()) {
    req.timeout =
        std::max(1ms, std::min<std::chrono::milliseconds>(
                          req.timeout, std::chrono::ceil<std::chrono::milliseconds>(*left)));
  }
  req.aborted = [this, &ctx] { return stopping_.load() || !ctx.Err(); };
  if (favicon) req.headers.emplace_back("Accept", "image/*");
  // A body past the limit fails the request: a cut image would only show broken.
  auto resp = httpclient::Do(req);
  if (!resp || resp->status != 200 || resp->body.empty()) return std::nullopt;
  std::string type(resp->Header("Content-Type"));
  if (favicon) {
    // Parameters are cut off, so "Image/PNG; q=1" becomes "image/png". When the server names no
    // image type the bytes decide, which drops an HTML page sent with status 200 in place of an
    // icon.
    type = strings::ToLower(strings::Trim(type.substr(0, type.find(';'))));
    if (!type.starts_with("image/")) type = SniffImage(resp->body);
    if (type.empty()) return std::nullopt;
  } else if (type.empty() || type.starts_with("text/plain")) {
    // A browser will not show an SVG sent as text/plain, so the extension decides; candidates
    // builds only .svg, .webp and .png addresses.
    type = url.ends_with(".svg")    ? "image/svg+xml"
           : url.ends_with(".webp") ? "image/webp"
                                    : "image/png";
  } else if (type.starts_with("text/html")) {
    // A content network's error page is no icon.
    return std::nullopt;
  }
  return Icon{.data = std::move(resp->body), .content_type = type, .ok = true};
}

// Finds the slug as the collection spells it, first by equal collapsed name, then by a prefix that
// fits exactly one entry. Returns an empty string when there is no index or no clear match.
std::string Service::lookupIndex(const Context& ctx, std::string_view name) {
  std::optional<std::map<std::string, std::string>> index;
  {
    std::lock_guard lock(index_mu_);
    // Copying the map lets the search below run without the lock, which is also free during the
    // download, so two callers may fetch the index at once.
    if (index_ && clock_.Now() < index_expires_) index = index_;
  }
  if (!index) {
    std::optional<std::map<std::string, std::string>> fetched;
    auto [ictx, cancel] = WithTimeout(ctx, kIndexBudget);
    httpclient::Request req{
        .url = options_.index_url, .timeout = kIndexBudget, .max_body = kMaxIndex};
    req.aborted = [this, &ictx] { return stopping_.load() || !ictx.Err(); };
    auto resp = httpclient::Do(req);
    if (!resp) {
      logger_.Debug("appicons: index fetch failed", {{"error", resp.error()}});
    } else if (resp->status == 200) {
      // With exceptions turned off, malformed JSON yields a discarded value, which fails the
      // is_object test.
      nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
      if (j.is_object() && j.contains("files") && j["files"].is_array()) {
        fetched.emplace();
        for (const auto& f : j["files"]) {
          if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
          std::string n = f["name"];
          if (!n.starts_with("/svg/") || !n.ends_with(".svg")) continue;
          // Removes the 5 characters of "/svg/" and the 4 of ".svg": "/svg/foo.svg" has 12, so 3
          // are kept, "foo".
          std::string rest = n.substr(5, n.size() - 9);
          if (!rest.empty() && rest.find('/') == std::string::npos)
            (*fetched)[collapse(rest)] = rest;
        }
        logger_.Debug("appicons: index loaded", {{"slugs", fetched->size()}});
      }
    }
    std::lock_guard lock(index_mu_);
    // A failed download keeps the old index for another kCacheFor. With no old index, index_ stays
    // empty and the next lookup tries again.
    if (fetched || !index_) index_ = std::move(fetched);
    index_expires_ = clock_.Now() + kCacheFor;
    index = index_;
  }
  if (!index || index->empty()) return {};
  std::string k = collapse(name);
  if (auto it = index->find(k); it != index->end()) return it->second;
  // Names of up to three characters must match exactly, since so short a prefix says little.
  if (k.size() <= 3) return {};
  std::string only;
  int matches = 0;
  // The map is sorted, so keys starting with k are neighbours. "nextclo" finds "nextcloud" if that
  // is the only such key; with "nextcloudtalk" present too, there are two matches and the result
  // is empty.
  for (auto it = index->lower_bound(k); it != index->end() && it->first.starts_with(k); ++it) {
    only = it->second;
    ++matches;
  }
  return matches == 1 ? only : "";
}

// Lists addresses in order of preference. The prefixes "sh-" and "si-" pin one collection and skip
// the index; a key with no letter or digit yields no address.
std::vector<std::string> Service::candidates(const Context& ctx, std::string_view key) {
  const auto& o = options_;
  if (key.starts_with("sh-")) {
    std::string n = normalizeSlug(key.substr(3));
    return {o.indexed_icons_url + "/svg/" + n + ".svg", o.indexed_icons_url + "/png/" + n + ".png"};
  }
  if (key.starts_with("si-"))
    return {o.simple_icons_url + "/" + normalizeSlug(key.substr(3)) + ".svg"};
  std::string n = normalizeSlug(key);
  if (n.empty()) return {};
  std::vector<std::string> out;
  // A slug equal to n is left out because the general list below already holds its addresses.
  if (std::string a = lookupIndex(ctx, n); !a.empty() && a != n) {
    out = {o.indexed_icons_url + "/svg/" + a + ".svg", o.indexed_icons_url + "/png/" + a + ".png"};
  }
  for (std::string url :
       {o.dashboard_icons_url + "/svg/" + n + ".svg", o.indexed_icons_url + "/svg/" + n + ".svg",
        o.dashboard_icons_url + "/webp/" + n + ".webp",
        o.indexed_icons_url + "/png/" + n + ".png"}) {
    out.push_back(std::move(url));
  }
  return out;
}

// Returns nullopt only when a named caller is out of budget. The resolve function runs on the
// calling thread, before this returns, so it may capture locals by reference.
std::optional<Icon> Service::Cached(const std::string& key, std::string_view caller,
                                    const std::function<Icon()>& resolve) {
  const Context background = Context::Background();
  if (store_) {
    if (auto row = store_->Load(background, key); row && row->second > clock_.Now()) {
      return row->first;
    }
  }
  std::shared_future<Icon> flight;
  std::promise<Icon> mine;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
    } else {
      // Only a fetch this caller starts costs: waiting for one under way is free.
      if (!caller.empty() && !misses_.Take(caller)) return std::nullopt;
      flight = mine.get_future().share();
      flights_[key] = flight;
      leader = true;
    }
  }
  // Blocks until the leader publishes its result, which may be an empty icon.
  if (!leader) return flight.get();
  Icon icon;
  // A throwing search leaves the icon empty and goes on, because the waiters still need a value
  // and the key must leave flights_.
  try {
    icon = resolve();
  } catch (const std::exception& e) {
    logger_.Debug("appicons: fetch failed", {{"key", key}, {"error", e.what()}});
  }
  // Saved before the flight is erased, so that a caller who no longer finds the flight can find
  // the row. Empty icons are stored for the same 24 hours.
  if (store_) store_->Save(background, key, icon, clock_.Now() + kCacheFor);
  mine.set_value(icon);
  std::lock_guard lock(flights_mu_);
  flights_.erase(key);
  return icon;
}

std::optional<Icon> Service::Lookup(std::string_view raw, std::string_view caller) {
  std::string key = Lower(raw);
  // Answered before Cached, so such names cost no budget and leave no row.
  if (key.empty() || key.size() > kMaxName) return Icon{};
  return Cached(key, caller, [&] {
    // Detached from the caller: others may be waiting for this fetch.
    auto [rctx, cancel] = WithTimeout(Context::Background(), kResolveBudget);
    for (const auto& url : candidates(rctx, key)) {
      if (auto icon = Fetch(rctx, url, false)) return *icon;
    }
    return Icon{};
  });
}

// An empty caller is not charged and so cannot be refused.
Icon Service::Get(const Context&, std::string_view raw) { return Lookup(raw, {}).value_or(Icon{}); }

std::optional<Icon> Service::Favicon(const std::string& origin, std::string_view caller) {
  return Cached("fav:" + origin, caller, [&] {
    auto [rctx, cancel] = WithTimeout(Context::Background(), kResolveBudget);
    std::vector<std::string> urls = {origin + "/favicon.ico", origin + "/favicon.png",
                                     origin + "/apple-touch-icon.png"};
    std::string host = HostOf(origin);
    // The outside favicon service is asked last and only about dotted names; IP addresses, .local
    // names and bare names such as "nas" are not sent to it.
    if (!IsIP(host) && host.find('.') != std::string::npos && !host.ends_with(".local") &&
        host != "localhost") {
      urls.push_back(options_.favicon_service_url + host + ".ico");
    }
    for (const auto& url : urls) {
      if (auto icon = Fetch(rctx, url, true)) return *icon;
    }
    return Icon{};
  });
}

void Service::Prewarm(const std::vector<std::string>& keys) {
  for (const auto& raw : keys) {
    std::string key = Lower(raw);
    if (key.empty() || stopping_) continue;
    // The key is captured by value because the task can outlive the loop and the caller's vector.
    background_.Go([this, key] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kPrewarmBudget);
      (void)Get(ctx, key);
    });
  }
}

void Service::Handle(http::Request& req, http::Response& resp, std::string_view caller) {
  std::string_view slug = req.Param("slug");
  // Measured after trimming, as in Lookup, which would otherwise turn an overlong name into an
  // empty icon and a 204.
  if (strings::Trim(slug).size() > kMaxName) return WriteTooLong(resp, "icon name", kMaxName);
  std::optional<Icon> icon = Lookup(slug, caller);
  if (!icon) return WriteLimited(resp);
  if (!icon->ok) return WriteNothing(resp, 204);
  WriteImage(resp, *icon);
}

// The returned handler holds this, so the service must outlive it.
http::Handler Service::FaviconHandler(OriginAllowed allowed, CallerOf caller) {
  return [this, allowed = std::move(allowed), caller = std::move(caller)](http::Request& req,
                                                                          http::Response& resp) {
    std::string text = req.QueryOr("origin");
    if (text.size() > kMaxOrigin) return WriteTooLong(resp, "origin", kMaxOrigin);
    auto origin = NormalizeOrigin(text);
    if (!origin) return WriteNothing(resp, 404);
    // A refused origin gets the same 204 as one without an icon, and without an allowed function
    // every origin is refused.
    if (allowed && allowed(Context::Background(), *origin)) {
      std::optional<Icon> icon = Favicon(*origin, caller ? caller(req) : std::string());
      if (!icon) return WriteLimited(resp);
      if (icon->ok) return WriteImage(resp, *icon);
    }
    WriteNothing(resp, 204);
  };
}

}  // namespace keldra::platform::appicons
