/*
 * Exercises the icon service end to end without leaving the machine: one loopback server plays
 * every icon source, and a fake clock moves time, so cache expiry and budget refills need no
 * waiting. The fixture builds a service over an in-memory store and records each path the server
 * is asked for, which lets a test tell a cached answer from a new fetch by counting. The pure
 * name, origin and image helpers are checked from tables. The database store is tested apart from
 * the service, against real tables, for round trips and for staying within its limits.
 */
#include "platform/appicons/appicons.h"

#include <gtest/gtest.h>

#include <soci/soci.h>

#include <atomic>
#include <thread>

#include "lib/httpclient/httpclient.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"

namespace keldra::platform::appicons {
namespace {

using namespace std::chrono_literals;

// Each row pairs an input with the exact text wanted. Image endings are dropped repeatedly and in
// either case, so "x.png.svg" gives "x", while a text without letters or digits ends up empty.
TEST(AppIconNamesTest, SlugsCollapsedNamesAndOrigins) {
  struct Slug {
    std::string in, want;
  } slugs[] = {{"  Home Assistant.PNG ", "home-assistant"},
               {"x.png.svg", "x"},
               {"--My  App!!", "my-app"},
               {"!!!", ""}};
  for (const auto& c : slugs) EXPECT_EQ(normalizeSlug(c.in), c.want) << c.in;
  EXPECT_EQ(collapse("Home-Assistant_2"), "homeassistant2");

  // A port goes only when it is the default of its own scheme: 443 for https, 80 for http. User
  // name, path, query and fragment are dropped, IPv6 hosts keep their brackets, and a port that is
  // not a number refuses the whole address.
  struct Origin {
    std::string in;
    std::optional<std::string> want;
  } origins[] = {
      {"HTTPS://App.Example.COM:443/path?q=1#x", "https://app.example.com"},
      {"http://user:pw@app.example.com:8080/", "http://app.example.com:8080"},
      {"http://[FD00::1]:80/", "http://[fd00::1]"},
      {"https://[fd00::1]:8443", "https://[fd00::1]:8443"},
      {"ftp://app.example.com", std::nullopt},
      {"app.example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http://", std::nullopt},
      {"http://app:port", std::nullopt},
  };
  for (const auto& c : origins) EXPECT_EQ(NormalizeOrigin(c.in), c.want) << c.in;

  EXPECT_EQ(SniffImage(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  // The length has to be given because the text starts with zero bytes; as a plain literal it
  // would convert to an empty string.
  EXPECT_EQ(SniffImage(std::string("\0\0\1\0rest", 8)), "image/x-icon");
  // An SVG has no fixed first bytes, so leading blanks before the tag must not hide it.
  EXPECT_EQ(SniffImage("  <svg xmlns='http://www.w3.org/2000/svg'/>"), "image/svg+xml");
  EXPECT_EQ(SniffImage("<!doctype html><html>"), "");
}

// Keeps rows in memory, as the database store would.
class MemoryStore final : public Store {
 public:
  // Hands back expired rows as well; comparing the expiry with the clock is left to the service,
  // which the 25 hour step below relies on.
  std::optional<std::pair<Icon, db::TimePoint>> Load(const Context&,
                                                     const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = rows.find(key);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void Save(const Context&, const std::string& key, const Icon& icon, db::TimePoint exp) override {
    std::lock_guard lock(mu);
    // Replaces the whole row. A miss is stored like a hit, as an Icon whose ok is false.
    rows[key] = {icon, exp};
  }
  std::mutex mu;
  std::map<std::string, std::pair<Icon, db::TimePoint>> rows;
};

// Member order matters: the server's handler uses mu_ and seen_, so they are declared before
// server_ and outlive it. The service keeps a reference to clock_ and is declared after it, so it
// goes first.
class IconServiceTest : public ::testing::Test {
 protected:
  IconServiceTest()
      : server_([this](http::Request& req, http::Response& resp) {
          {
            // The lock covers the recording alone; held across the slow route's sleep, it would
            // keep other requests and Seen waiting.
            std::lock_guard lock(mu_);
            seen_.push_back(req.path);
          }
          if (req.path == "/index") {
            // Without separators, "homeassist" begins two of these SVG names and "jellyfin" just
            // one, which is what the alias cases need.
            return resp.SetJSON(200, R"({"files":[{"name":"/svg/home-assistant.svg"},
                {"name":"/svg/home-assistant-alt.svg"},{"name":"/svg/jellyfin-vue.svg"},
                {"name":"/png/ignored.png"}]})");
          }
          // The empty last argument leaves the content type out, so the service has to work it out
          // itself.
          if (req.path == "/dash/svg/gitea.svg") return resp.SetText(200, "<svg/>", "");
          if (req.path == "/dash/webp/plex.webp") return resp.SetText(200, "RIFF", "");
          if (req.path == "/self/svg/jellyfin-vue.svg") {
            return resp.SetText(200, "<svg/>", "image/svg+xml");
          }
          // A 200 status with a web page as its body, to show that the status alone does not make
          // an icon.
          if (req.path == "/self/svg/html.svg") return resp.SetText(200, "<html>", "text/html");
          if (req.path == "/slow/svg/slow.svg") {
            // Keeps the first fetch open long enough for the other callers to arrive while it
            // runs.
            std::this_thread::sleep_for(200ms);
            return resp.SetText(200, "<svg/>", "image/svg+xml");
          }
          if (req.path == "/site/favicon.ico") {
            return resp.SetText(200, std::string("\0\0\1\0icon", 8), "application/octet-stream");
          }
          if (req.path == "/other/favicon.ico") return resp.SetText(200, "<html>", "text/html");
          if (req.path == "/other/favicon.png")
            return resp.SetText(200, "\x89PNG\r\n\x1a\n", "image/png");
          // Everything else is missing, the simple and favicon service addresses included, so a
          // lookup runs through its candidates and fails.
          resp.SetText(404, "");
        }) {
    std::string base = "http://127.0.0.1:" + std::to_string(server_.Port());
    options_ = {.dashboard_icons_url = base + "/dash",
                .indexed_icons_url = base + "/self",
                .simple_icons_url = base + "/simple",
                .index_url = base + "/index",
                .favicon_service_url = base + "/service/"};
    auto store = std::make_unique<MemoryStore>();
    // Taken before the move, which empties the unique_ptr. The service owns the store, so this
    // pointer is good for as long as service_ lives.
    store_ = store.get();
    service_ = std::make_unique<Service>(quiet_, options_, std::move(store), clock_);
  }

  // Counts exact path matches, under the lock because requests are recorded by the server's
  // handler.
  int Seen(const std::string& path) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), path));
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  keldra::testing::LoopbackServer server_;
  Options options_;
  log::Logger quiet_ = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  keldra::testing::FakeClock clock_;
  MemoryStore* store_ = nullptr;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_F(IconServiceTest, FoundIconsAndMissesAreCachedForADay) {
  // The key is trimmed and lower-cased before the lookup, so this row also answers for "gitea"
  // further down.
  Icon gitea = service_->Get(ctx_, " Gitea ");
  EXPECT_TRUE(gitea.ok);
  EXPECT_EQ(gitea.content_type, "image/svg+xml") << "no type sent: the ending decides";
  EXPECT_EQ(service_->Get(ctx_, "plex").content_type, "image/webp");
  EXPECT_FALSE(service_->Get(ctx_, "html").ok) << "an HTML page is no icon";
  EXPECT_FALSE(service_->Get(ctx_, "nothing").ok);
  // The slug is empty here, yet the row is kept under the key as given; a key of blanks trims to
  // nothing and gets no row.
  EXPECT_FALSE(service_->Get(ctx_, "!!!").ok);
  EXPECT_TRUE(store_->rows.contains("!!!")) << "a name without letters is a miss, kept";
  EXPECT_FALSE(service_->Get(ctx_, "  ").ok);
  EXPECT_FALSE(store_->rows.contains("")) << "an empty key fetches and caches nothing";

  // Taken after both first lookups, so an unchanged sum proves that the hit and the miss both came
  // from the cache.
  int before = Seen("/dash/svg/gitea.svg") + Seen("/dash/svg/nothing.svg");
  EXPECT_TRUE(service_->Get(ctx_, "gitea").ok);
  EXPECT_FALSE(service_->Get(ctx_, "nothing").ok);
  EXPECT_EQ(Seen("/dash/svg/gitea.svg") + Seen("/dash/svg/nothing.svg"), before);

  // One hour past the day an answer is kept.
  clock_.Advance(25h);
  EXPECT_TRUE(service_->Get(ctx_, "gitea").ok);
  EXPECT_EQ(Seen("/dash/svg/gitea.svg"), 2) << "an expired row is fetched anew";
}

// An "sh-" or "si-" prefix restricts the lookup to one icon set. Otherwise the key's own name is
// tried in two sets, preceded by an alias when exactly one indexed name begins with it: "jellyfin"
// puts jellyfin-vue first.
TEST_F(IconServiceTest, CandidatesUseTheIndexForAliases) {
  struct Case {
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      {"sh-", {"/self/svg/.svg", "/self/png/.png"}},
      {"si-GitHub", {"/simple/github.svg"}},
      {"jellyfin",
       {"/self/svg/jellyfin-vue.svg", "/self/png/jellyfin-vue.png", "/dash/svg/jellyfin.svg",
        "/self/svg/jellyfin.svg", "/dash/webp/jellyfin.webp", "/self/png/jellyfin.png"}},
      {"homeassist",  // two prefix matches: no alias
       {"/dash/svg/homeassist.svg", "/self/svg/homeassist.svg", "/dash/webp/homeassist.webp",
        "/self/png/homeassist.png"}},
      {"home-assistant",  // its own name: no alias either
       {"/dash/svg/home-assistant.svg", "/self/svg/home-assistant.svg",
        "/dash/webp/home-assistant.webp", "/self/png/home-assistant.png"}},
  };
  std::string base = "http://127.0.0.1:" + std::to_string(server_.Port());
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Cuts off the server's address, whose port differs between runs, so the table can list bare
    // paths.
    for (auto& url : service_->candidates(ctx_, c.key)) got.push_back(url.substr(base.size()));
    EXPECT_EQ(got, c.want) << c.key;
  }
  EXPECT_EQ(Seen("/index"), 1) << "the index is kept for a day";
  // The server has no file called jellyfin, so this succeeds through the alias alone.
  EXPECT_TRUE(service_->Get(ctx_, "jellyfin").ok);
}

TEST_F(IconServiceTest, ConcurrentRequestsShareOneFetch) {
  // The service copies its options when built, so this change reaches the new instance below and
  // not service_.
  options_.dashboard_icons_url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/slow";
  Service slow(quiet_, options_, std::make_unique<MemoryStore>(), clock_);
  std::vector<std::thread> callers;
  std::atomic<int> found{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { found += slow.Get(ctx_, "slow").ok; });
  }
  // All callers must be done before found is read and before slow goes out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(found, 6);
  // Callers that overlap wait on the same fetch; one that comes later finds the row in the store.
  EXPECT_EQ(Seen("/slow/svg/slow.svg"), 1);

  // Nothing waits for these fetches here: slow is destroyed next, and its destructor has to end
  // them and return. The blank key must do no harm either.
  slow.Prewarm({"gitea", " ", "plex"});
}

TEST_F(IconServiceTest, FaviconsOnlyOfKnownOrigins) {
  std::string base = "http://127.0.0.1:" + std::to_string(server_.Port());
  std::set<std::string> known = {base + "/site", base + "/other"};
  // The loopback server stands for the applications; their origins carry a path here, so the
  // handler is given origins through a server that maps them.
  (void)known;
  std::string origin = *NormalizeOrigin(base);
  // Counts questions to the allow-list, which shows which requests are turned away before it is
  // consulted.
  int asked = 0;
  auto handler = service_->FaviconHandler(
      [&](const Context&, const std::string& o) {
        ++asked;
        return o == origin;
      },
      [](const http::Request&) { return std::string("user:1"); });
  // A second server carries requests to the handler, since server_ plays the site the favicon is
  // fetched from.
  keldra::testing::LoopbackServer front(
      [&](http::Request& req, http::Response& resp) { handler(req, resp); });
  auto get = [&](const std::string& q) {
    return httpclient::Do({.url = "http://127.0.0.1:" + std::to_string(front.Port()) +
                                  "/api/v1/app-icons/favicon?origin=" + q});
  };
  auto bad = get("ftp://x");
  ASSERT_TRUE(bad);
  // Not an http(s) origin, so it is answered before the allow-list is asked, and the refusal may
  // be cached for an hour.
  EXPECT_EQ(bad->status, 404);
  EXPECT_EQ(bad->Header("Cache-Control"), "public, max-age=3600");
  auto unknown = get("https://elsewhere.example.com");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 204);
  EXPECT_EQ(Seen("/favicon.ico"), 0) << "an unknown origin is never fetched from";
  // The known origin serves no favicon at its root: every candidate fails and the miss is kept.
  auto known_origin = get(origin);
  ASSERT_TRUE(known_origin);
  EXPECT_EQ(known_origin->status, 204);
  EXPECT_EQ(Seen("/favicon.ico"), 1);
  // One question each for the unknown and the known origin, none for the ftp address.
  EXPECT_EQ(asked, 2);
  // 8 + 400 + 12 = 420 characters, over the 300 of kMaxOrigin.
  auto long_origin = get("https://" + std::string(400, 'a') + ".example.com");
  ASSERT_TRUE(long_origin);
  EXPECT_EQ(long_origin->status, 400);
  EXPECT_EQ(asked, 2) << "too long to be looked at";
}

// Each signed-in user could otherwise grow the cache without end: 1,000 names of 7 KB each took
// 17 MB in two seconds.
TEST_F(IconServiceTest, NamesAreBoundedAndFetchesBudgetedPerCaller) {
  // Calls Handle directly, with the slug where the router would put it, so the caller's name can
  // be chosen freely.
  auto handle = [&](const std::string& slug, const std::string& caller) {
    http::Request req;
    req.params["slug"] = slug;
    http::Response resp;
    service_->Handle(req, resp, caller);
    return resp.status;
  };
  EXPECT_EQ(handle(std::string(7000, 'a'), "user:1"), 400);
  // One character over the bound, to pin the exact limit.
  EXPECT_EQ(handle(std::string(kMaxName + 1, 'a'), "user:1"), 400);
  EXPECT_FALSE(service_->Get(ctx_, std::string(kMaxName + 1, 'a')).ok);
  EXPECT_TRUE(store_->rows.empty()) << "a name too long is neither fetched nor kept";
  EXPECT_EQ(Seen("/dash/svg/" + std::string(kMaxName + 1, 'a') + ".svg"), 0);

  // The first token of user:1: the names refused above cost none. The loop takes the other 59, and
  // as the clock stands still nothing is refilled in between.
  EXPECT_EQ(handle("gitea", "user:1"), 200);
  for (int i = 1; i < kMissBurst; ++i) {
    ASSERT_EQ(handle("missing-" + std::to_string(i), "user:1"), 204) << i;
  }
  EXPECT_EQ(handle("one-more", "user:1"), 429);
  EXPECT_FALSE(store_->rows.contains("one-more")) << "a refused lookup leaves no row";
  EXPECT_EQ(handle("gitea", "user:1"), 200) << "what is cached costs nothing";
  // A cached miss is as free as a cached hit, even with the budget spent.
  EXPECT_EQ(handle("missing-1", "user:1"), 204);
  EXPECT_EQ(handle("one-more", "user:2"), 204) << "another account has its own budget";
  EXPECT_TRUE(service_->Get(ctx_, "prewarmed").ok == false);
  EXPECT_TRUE(store_->rows.contains("prewarmed")) << "the server's own lookups are not budgeted";
  // Two seconds at half a token per second refill exactly one token: the next new name gets
  // through and the one after it does not.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(handle("after-a-while", "user:1"), 204);
  EXPECT_EQ(handle("too-soon", "user:1"), 429);
}

class IconStoreTest : public keldra::testing::DatabaseTest {};

TEST_P(IconStoreTest, RowsRoundTripAndAreOverwritten) {
  ASSERT_TRUE(db::AutoMigrate(Db(), IconCacheTable()));
  keldra::testing::FakeClock clock;
  auto store = NewDBStore(Db(), clock);
  const Context ctx = Context::Background();
  EXPECT_FALSE(store->Load(ctx, "gitea"));
  // The zero byte and the 0xff would be cut off or rejected in a plain text column. The length of
  // 7 keeps the literal from ending at the zero.
  std::string bytes("\x89PNG\0\x01\xff", 7);
  auto expires = clock.Now() + 24h;
  store->Save(ctx, "gitea", {.data = bytes, .content_type = "image/png", .ok = true}, expires);
  auto row = store->Load(ctx, "gitea");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first.data, bytes) << "binary bytes survive";
  EXPECT_EQ(row->first.content_type, "image/png");
  EXPECT_TRUE(row->first.ok);
  // Both sides go through StoredTime, so precision lost in storing does not count as a difference.
  EXPECT_EQ(db::StoredTime(row->second), db::StoredTime(expires));
  // A second save under the same key must replace the data, the type and the flag, not fail on the
  // existing row.
  store->Save(ctx, "gitea", {}, expires + 1h);
  row = store->Load(ctx, "gitea");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->first.ok);
  EXPECT_EQ(row->first.data, "");
}

TEST_P(IconStoreTest, StaysWithinItsRowsAndBytes) {
  ASSERT_TRUE(db::AutoMigrate(Db(), IconCacheTable()));
  keldra::testing::FakeClock clock;
  const Context ctx = Context::Background();
  // Measures the table as the limits do, keys plus stored base64. The inner COALESCE covers rows
  // without data, the outer one an empty table, where SUM is null.
  auto size = [&] {
    std::pair<long long, long long> out;
    auto st = Db().With([&](db::Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*), COALESCE(SUM(LENGTH(key) + COALESCE(LENGTH(data), 0)), 0) "
                 "FROM app_icon_cache",
          soci::into(out.first), soci::into(out.second);
      return Ok();
    });
    // The message is evaluated only when the check fails, so error() is not touched on success.
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  };

  auto by_rows = NewDBStore(Db(), clock, {.max_rows = 10, .max_bytes = 1 << 20});
  for (int i = 0; i < 50; ++i) {
    by_rows->Save(ctx, "miss-" + std::to_string(i), {}, clock.Now() + 24h);
    // Gives each row its own write time, so which one is least recently written is never a tie.
    clock.Advance(1s);
    // Checked after every save, since trimming belongs to Save itself and not to a later clean-up.
    ASSERT_LE(size().first, 10) << i;
  }
  EXPECT_TRUE(by_rows->Load(ctx, "miss-49")) << "the newest rows stay";
  EXPECT_FALSE(by_rows->Load(ctx, "miss-0")) << "the oldest go";

  // 3 KB of base64 per icon against a cap of 10 KB.
  auto by_bytes = NewDBStore(Db(), clock, {.max_rows = 1000, .max_bytes = 10000});
  // 2250 bytes become 3000 characters of base64. With its key an icon takes about 3007, so three
  // fit into 10000 and a fourth forces a trim.
  const Icon icon{.data = std::string(2250, 'i'), .content_type = "image/png", .ok = true};
  for (int i = 0; i < 20; ++i) {
    by_bytes->Save(ctx, "icon-" + std::to_string(i), icon, clock.Now() + 24h);
    clock.Advance(1s);
    ASSERT_LE(size().second, 10000) << i;
  }
  auto newest = by_bytes->Load(ctx, "icon-19");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->first.data, icon.data);

  // Expired rows go before any that still count.
  clock.Advance(48h);
  by_bytes->Save(ctx, "fresh", {}, clock.Now() + 24h);
  // Shares the table with by_bytes, so the rows saved through that store count against this limit
  // of 3.
  auto tiny = NewDBStore(Db(), clock, {.max_rows = 3, .max_bytes = 1 << 20});
  tiny->Save(ctx, "fresher", {}, clock.Now() + 24h);
  EXPECT_TRUE(tiny->Load(ctx, "fresh"));
  EXPECT_TRUE(tiny->Load(ctx, "fresher"));
  // Saving "fresher" goes over 3 rows; the expired icons are dropped and just the two current rows
  // remain.
  EXPECT_EQ(size().first, 2);
}

// TEST_P cases run only once their suite is instantiated with parameters.
KELDRA_DB_TEST_SUITE(IconStoreTest);

}  // namespace
}  // namespace keldra::platform::appicons
