/*
 * Chooses the wallpaper for a colour mode from a cached photo list and refreshes that list inside
 * the request that finds it out of date. Current checks the failure back-off, reads the connector
 * and its key, then either serves the cache, waits for another request's fetch or calls Fetch
 * itself. The maps under mu_ are keyed by mode, so dark and light age, fail and refresh
 * independently. A failed fetch leads to an error only when the mode has no photos to fall back
 * on.
 */
#include "connectors/wallpaper/service.h"

#include <cctype>

#include "connectors/registry/service.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::wallpaper {

namespace {

// Equals the max-age the handler sends with a failure, so a browser returns about when the
// back-off ends.
constexpr std::chrono::seconds kBackOff{600};
constexpr std::chrono::seconds kRefreshAfter{3600};
// Covers all searches of one Fetch together, and also bounds how long another request waits for
// that fetch.
constexpr std::chrono::seconds kFetchLimit{45};
constexpr int kPerPage = 80;
// The handler derives its cache time from a literal 300, so the two must change together.
constexpr std::int64_t kRotate = 300;

std::int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An address the page may load or link to: https, with a host.
std::string HTTPSOnly(const std::string& url) {
  auto u = httpclient::ParseURL(url);
  return u && u->scheme == "https" && !u->host.empty() && u->user.empty() && u->password.empty()
             ? url
             : std::string();
}

// Accepts just "#" and six hex digits: "#1A2B3C" passes, while "#fff" or a colour name gives an
// empty string.
std::string HexColour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return {};
  for (std::size_t i = 1; i < 7; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return {};
  }
  return c;
}

}  // namespace

nlohmann::ordered_json ToJson(const Wallpaper& w) {
  return {{"url", w.URL},
          {"photographer", w.Photographer},
          {"photographer_url", w.PhotographerURL},
          {"source_url", w.SourceURL},
          {"avg_color", w.AvgColor},
          {"rotate_seconds", w.RotateSeconds}};
}

// Text that does not parse, a value that is not an object and a blank query all end in the
// default, so a damaged config still yields a search.
std::string ConnectorQuery(const registry::Connector& c) {
  std::string query;
  auto j = nlohmann::json::parse(c.Config, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("query"); it != j.end() && it->is_string()) {
      query = strings::Trim(it->get<std::string>());
    }
  }
  return query.empty() ? std::string(registry::kDefaultPhotoQuery) : query;
}

// Only a rejected image address drops the photo; a rejected page or photographer link is left
// empty.
std::optional<Wallpaper> WallpaperOf(const Photo& p) {
  std::string image = HTTPSOnly(p.Original);
  if (image.empty()) return std::nullopt;
  return Wallpaper{.URL = image + "?auto=compress&cs=tinysrgb&w=3840",
                   .Photographer = p.Photographer,
                   .PhotographerURL = HTTPSOnly(p.PhotographerURL),
                   .SourceURL = HTTPSOnly(p.URL),
                   .AvgColor = HexColour(p.AvgColor),
                   .RotateSeconds = kRotate};
}

Service::Service(log::Logger logger, registry::Repository& repo, const registry::Cipher& cipher,
                 const Searcher& searcher, const Clock& clock)
    : logger_(std::move(logger)),
      repo_(repo),
      cipher_(cipher),
      searcher_(searcher),
      clock_(clock) {}

// Widens the search while it finds nothing: the asked page, then page 1, then page 1 without the
// colour. An error ends the sequence at once, so a refused key costs one call.
Result<std::vector<Photo>> Service::Fetch(const std::string& key, const std::string& query,
                                          const std::string& mode, int page) const {
  // Its own time limit: a browser that goes away does not waste the fetch for the next one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFetchLimit);
  std::string color = mode == "dark" ? "black" : "";
  auto r = searcher_.Search(ctx, key, query, color, page, kPerPage);
  if (r && r->Photos.empty() && page > 1) r = searcher_.Search(ctx, key, query, color, 1, kPerPage);
  if (r && r->Photos.empty() && !color.empty()) {
    r = searcher_.Search(ctx, key, query, "", 1, kPerPage);
  }
  if (!r) return Fail(r.error());
  // Photos whose image the page may not load are left out before they are counted.
  std::vector<Photo> out;
  for (auto& p : r->Photos) {
    if (WallpaperOf(p)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<Wallpaper>> Service::Current(const Context& ctx, std::string_view mode_in) {
  const std::string mode = mode_in == "light" ? "light" : "dark";
  const auto t = clock_.Now();
  {
    std::lock_guard lock(mu_);
    // Checked before the repository is read, so a mode in back-off costs no query and no
    // decryption.
    if (auto it = fail_until_.find(mode); it != fail_until_.end() && t < it->second) {
      return Fail(kErrCachedFailure);
    }
  }
  auto rows = repo_.List(ctx);
  if (!rows) return Fail(rows.error());
  const registry::Connector* photo = nullptr;
  // The first enabled connector of this type in list order wins.
  for (const auto& c : *rows) {
    if (c.Type == registry::kTypePexels && c.Enabled) {
      photo = &c;
      break;
    }
  }
  if (photo == nullptr) return std::optional<Wallpaper>();
  auto key = cipher_.Decrypt(photo->SecretEnc);
  // A key that cannot be decrypted starts the back-off; a failed repository read does not, and is
  // tried again on the next request.
  if (!key) {
    std::lock_guard lock(mu_);
    fail_until_[mode] = t + kBackOff;
    return Fail(key.error());
  }
  const std::string query = ConnectorQuery(*photo);
  // Moves through pages 1 to 5, one per clock hour: hour 490480 leaves remainder 0 and gives page
  // 1, three hours later it is page 4.
  const int page = static_cast<int>((UnixSeconds(t) / 3600) % 5) + 1;

  std::unique_lock lock(mu_);
  // This and has_photos read the shared map, so both are called only with mu_ held. The page is
  // part of the test, so a list fetched late in an hour is already due when the next hour begins.
  auto due = [&] {
    auto it = cache_.find(mode);
    if (it == cache_.end()) return true;
    const ModeCache& e = it->second;
    return e.query != query || e.page != page || t - e.fetched_at > kRefreshAfter ||
           e.photos.empty();
  };
  auto has_photos = [&] {
    auto it = cache_.find(mode);
    return it != cache_.end() && !it->second.photos.empty();
  };
  if (due()) {
    auto retry = retry_after_.find(mode);
    bool backing_off = retry != retry_after_.end() && t < retry->second && has_photos();
    if (fetching_[mode]) {
      // Another request fetches for this mode: serve what is cached, or wait for its result.
      if (!has_photos()) {
        // The wait releases mu_, which lets the fetching request store its result. Afterwards a
        // new failure is returned as cached; otherwise the cache is read below, and it may still
        // be empty after a timeout.
        cv_.wait_for(lock, kFetchLimit, [&] { return !fetching_[mode]; });
        if (auto it = fail_until_.find(mode); it != fail_until_.end() && t < it->second) {
          return Fail(kErrCachedFailure);
        }
      }
    } else if (!backing_off) {
      // Set before the lock is released, so a request arriving during the fetch sees it and does
      // not start a second one.
      fetching_[mode] = true;
      lock.unlock();
      auto fetched = Fetch(*key, query, mode, page);
      lock.lock();
      // Waiters are notified while mu_ is still held, so they cannot look until the cache or the
      // back-off below has been written.
      fetching_[mode] = false;
      cv_.notify_all();
      if (fetched) {
        cache_[mode] = {std::move(*fetched), query, page, t};
        fail_until_.erase(mode);
        retry_after_.erase(mode);
      } else if (has_photos()) {
        logger_.Warn("wallpaper: refresh failed, serving cached set", {{"error", fetched.error()}});
        retry_after_[mode] = t + kBackOff;
      } else {
        fail_until_[mode] = t + kBackOff;
        return Fail(fetched.error());
      }
    }
  }
  auto it = cache_.find(mode);
  if (it == cache_.end() || it->second.photos.empty()) return std::optional<Wallpaper>();
  const auto& photos = it->second.photos;
  // The time slot picks the photo, so requests in the same five minutes agree. Slot 5885760 with
  // three photos gives index 0, the next slot index 1.
  const Photo& p = photos[static_cast<std::size_t>(UnixSeconds(t) / kRotate) % photos.size()];
  return WallpaperOf(p);
}

}  // namespace keldra::connectors::wallpaper
