#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/registry/cipher.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "connectors/wallpaper/client.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

namespace keldra::connectors::wallpaper {

// Returned, without a log line or a call out, while a mode waits out its back-off.
inline const Sentinel kErrCachedFailure{"wallpaper: cached failure"};

// The photo handed to the dashboard. Addresses are https only and the colour is "#RRGGBB" or
// empty, since the browser puts them into the page.
struct Wallpaper {
  std::string URL;
  std::string Photographer, PhotographerURL;
  std::string SourceURL;
  std::string AvgColor;
  std::int64_t RotateSeconds = 300;
};
nlohmann::ordered_json ToJson(const Wallpaper& w);

// How a photo search is made; the client in production, a stand-in in tests.
class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual Result<SearchResponse> Search(const Context& ctx, std::string_view key,
                                        std::string_view query, std::string_view color, int page,
                                        int per_page) const = 0;
};

// Picks the photo of the current five minutes for a colour mode from a list fetched once an
// hour per mode. Nothing runs in the background. Safe for concurrent use: one fetch per mode runs
// at a time, and no lock is held while it runs.
class Service {
 public:
  Service(log::Logger logger, registry::Repository& repo, const registry::Cipher& cipher,
          const Searcher& searcher, const Clock& clock = SystemClock());

  // "light", or "dark" for any other mode. None when no photo connector is enabled or the search
  // found nothing.
  Result<std::optional<Wallpaper>> Current(const Context& ctx, std::string_view mode);

 private:
  struct ModeCache {
    std::vector<Photo> photos;
    std::string query;
    int page = 0;
    Clock::TimePoint fetched_at;
  };
  Result<std::vector<Photo>> Fetch(const std::string& key, const std::string& query,
                                   const std::string& mode, int page) const;

  log::Logger logger_;
  registry::Repository& repo_;
  const registry::Cipher& cipher_;
  const Searcher& searcher_;
  const Clock& clock_;

  std::mutex mu_;  // the maps below; never held during a fetch
  std::condition_variable cv_;
  std::map<std::string, ModeCache> cache_;
  std::map<std::string, Clock::TimePoint> fail_until_;
  // A failed refresh of a mode that still has photos: they are served until then without
  // asking the service again.
  std::map<std::string, Clock::TimePoint> retry_after_;
  std::map<std::string, bool> fetching_;
};

// The search query stored in a photo connector, or the default one.
std::string ConnectorQuery(const registry::Connector& c);
// The wallpaper of a photo; none when its image address is not https.
std::optional<Wallpaper> WallpaperOf(const Photo& p);

// The client as a Searcher.
class ClientSearcher final : public Searcher {
 public:
  explicit ClientSearcher(const Client& client) : client_(client) {}
  Result<SearchResponse> Search(const Context& ctx, std::string_view key, std::string_view query,
                                std::string_view color, int page, int per_page) const override {
    return client_.Search(ctx, key, query, color, page, per_page);
  }

 private:
  const Client& client_;
};

}  // namespace keldra::connectors::wallpaper
