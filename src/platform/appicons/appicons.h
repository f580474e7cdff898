#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/appicons/options.h"

// Application icons for the dashboard: looked up by key in public icon sets, or the favicon of
// an address the system knows as an application's, each answer cached for a day.
namespace keldra::platform::appicons {

inline constexpr std::string_view kTable = "app_icon_cache";

db::Table IconCacheTable();

struct Icon {
  std::string data;
  std::string content_type;
  bool ok = false;
};

// The cache; failures count as "not cached" and are otherwise ignored.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<std::pair<Icon, db::TimePoint>> Load(const Context& ctx,
                                                             const std::string& key) = 0;
  virtual void Save(const Context& ctx, const std::string& key, const Icon& icon,
                    db::TimePoint expires) = 0;
};
std::unique_ptr<Store> NewDBStore(db::Database& db, const Clock& clock = SystemClock());

// May favicons be fetched from this (normalised) origin?
using OriginAllowed = std::function<bool(const Context&, const std::string&)>;

class Service {
 public:
  Service(log::Logger logger, Options options, std::unique_ptr<Store> store,
          const Clock& clock = SystemClock());
  // Ends running fetches early and waits for the background ones.
  ~Service();

  // The icon of a key (an icon slug or a project name).
  Icon Get(const Context& ctx, std::string_view key);
  // Fetches the icons in the background; returns at once.
  void Prewarm(const std::vector<std::string>& keys);
  // GET /app-icons/:slug
  void Handle(http::Request& req, http::Response& resp);
  // GET /app-icons/favicon?origin=: only for origins the allow-list admits.
  http::Handler FaviconHandler(OriginAllowed allowed);

  // Icon lookup candidates of a key, in order (the index consulted for aliases).
  std::vector<std::string> candidates(const Context& ctx, std::string_view key);

 private:
  Icon Cached(const Context& ctx, const std::string& key, const std::function<Icon()>& resolve);
  std::optional<Icon> Fetch(const Context& ctx, const std::string& url, bool favicon);
  std::string lookupIndex(const Context& ctx, std::string_view name);
  Icon Favicon(const Context& ctx, const std::string& origin);

  log::Logger logger_;
  const Options options_;
  std::unique_ptr<Store> store_;
  const Clock& clock_;
  std::atomic<bool> stopping_{false};

  std::mutex flights_mu_;
  std::map<std::string, std::shared_future<Icon>> flights_;

  std::mutex index_mu_;
  std::optional<std::map<std::string, std::string>> index_;
  Clock::TimePoint index_expires_{};

  TaskGroup background_;  // last: joined before everything above goes
};

// Lower case, every run of other characters than a-z and 0-9 one "-", none at the ends.
std::string Slugify(std::string_view text);
// Slugify after dropping an image file ending.
std::string normalizeSlug(std::string_view text);
std::string collapse(std::string_view text);
// "scheme://host[:port]" in lower case without the scheme's default port; none for anything
// that is not an http(s) URL with a host.
std::optional<std::string> NormalizeOrigin(std::string_view text);
// The image type of a body by its first bytes; empty when it is no image.
std::string SniffImage(std::string_view body);

}  // namespace keldra::platform::appicons
