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

// Icon names are slugs and project names; nothing longer is looked up or kept.
inline constexpr std::size_t kMaxName = 128;
// Longer than any http(s) origin with a host name and a port.
inline constexpr std::size_t kMaxOrigin = 300;
// Fetches each caller may start (an answer not yet cached costs outside requests and a row): a
// burst that covers a cold dashboard of many applications, then one every two seconds.
inline constexpr int kMissBurst = 60;
inline constexpr double kMissesPerSecond = 0.5;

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
// The cache's size: past either bound a save drops expired rows, then the least recently
// written, until a tenth of the room is free again.
struct StoreLimits {
  std::size_t max_rows = 2000;
  // Names and images (as stored, base64) together.
  std::size_t max_bytes = std::size_t{48} << 20;
};
std::unique_ptr<Store> NewDBStore(db::Database& db, const Clock& clock = SystemClock(),
                                  StoreLimits limits = {});
// Deletes the cache rows that expired before `now` and answers how many went; a database
// without the cache table (an older schema) has none.
Result<long long> DeleteExpiredIcons(db::Database& db, db::TimePoint now);

// Tokens per caller, each bucket holding burst and refilled at rate per second; callers whose
// bucket is full again are forgotten, so the table stays as small as the set of busy callers.
class CallerBudget {
 public:
  CallerBudget(int burst, double rate_per_second, const Clock& clock);
  // False when the caller has spent its tokens.
  bool Take(std::string_view caller);

 private:
  struct Bucket {
    double tokens;
    Clock::TimePoint last;
  };
  double Refilled(const Bucket& b, Clock::TimePoint now) const;

  const double burst_;
  const double rate_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

// Who is asking, for the per-caller budget of fetches (the signed-in account).
using CallerOf = std::function<std::string(const http::Request&)>;

// May favicons be fetched from this (normalised) origin?
using OriginAllowed = std::function<bool(const Context&, const std::string&)>;

class Service {
 public:
  Service(log::Logger logger, Options options, std::unique_ptr<Store> store,
          const Clock& clock = SystemClock());
  // Ends running fetches early and waits for the background ones.
  ~Service();

  // The icon of a key (an icon slug or a project name); none past kMaxName.
  Icon Get(const Context& ctx, std::string_view key);
  // Fetches the icons in the background; returns at once.
  void Prewarm(const std::vector<std::string>& keys);
  // GET /app-icons/:slug: 400 for a name past kMaxName, 429 when the caller has started too many
  // fetches lately.
  void Handle(http::Request& req, http::Response& resp, std::string_view caller);
  // GET /app-icons/favicon?origin=: only for origins the allow-list admits, budgeted per caller
  // as Handle is.
  http::Handler FaviconHandler(OriginAllowed allowed, CallerOf caller);

  // Icon lookup candidates of a key, in order (the index consulted for aliases).
  std::vector<std::string> candidates(const Context& ctx, std::string_view key);

 private:
  // The cached icon, or the one resolve fetches; none when the fetch would be the caller's and
  // its budget is spent (an empty caller has none to spend: the server's own prewarming).
  std::optional<Icon> Cached(const std::string& key, std::string_view caller,
                             const std::function<Icon()>& resolve);
  std::optional<Icon> Lookup(std::string_view key, std::string_view caller);
  std::optional<Icon> Fetch(const Context& ctx, const std::string& url, bool favicon);
  std::string lookupIndex(const Context& ctx, std::string_view name);
  std::optional<Icon> Favicon(const std::string& origin, std::string_view caller);

  log::Logger logger_;
  const Options options_;
  std::unique_ptr<Store> store_;
  const Clock& clock_;
  std::atomic<bool> stopping_{false};

  CallerBudget misses_;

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
