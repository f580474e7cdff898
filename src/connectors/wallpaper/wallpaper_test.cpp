/*
 * Tests the wallpaper path from the HTTP client up to the handler, mostly against a fake Pexels
 * server that records each request and can be told to fail. The client and conversion tests stand
 * alone, while those on WallpaperTest add a database, a settable clock and captured log lines.
 * Moving the clock drives rotation, refresh and back-off without real waiting, and counting
 * recorded requests shows whether an answer came from the cache. One test swaps in a searcher that
 * blocks, to hold a fetch open while another mode is served.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "connectors/wallpaper/client.h"
#include "connectors/wallpaper/handler.h"
#include "connectors/wallpaper/service.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_pexels.h"
#include "testing/log_lines.h"

namespace keldra::connectors::wallpaper {
namespace {

using namespace std::chrono_literals;
using keldra::testing::FakePexels;
using Json = nlohmann::json;

// A full hour whose page is 1 and whose five-minute slot is a multiple of 3.
const Clock::TimePoint kHour{std::chrono::seconds(3600LL * 490480)};

// Compares the whole request target, so the order of the members and the escaping are fixed too:
// the "&" inside the query must arrive as "%26", not as a separator.
TEST(PexelsClientTest, AsksInTheServicesFormAndReportsItsAnswers) {
  FakePexels fake;
  fake.SetPhotos("black", 2, Json::array({FakePexels::Photo(1)}));
  // The two extra slashes must be dropped, or the recorded path would not start with a single
  // "/v1/search".
  Client client(fake.URL() + "//");
  Context ctx = Context::Background();
  auto r = client.Search(ctx, "fake-key", "dark & stormy", "black", 2, 80);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.Requests().back(),
            "/v1/search?color=black&orientation=landscape&page=2&per_page=80&query=dark+%26+stormy"
            "&size=medium");
  ASSERT_EQ(r->Photos.size(), 1u);
  EXPECT_EQ(r->Photos[0].Original, "https://images.example/photos/1/original.jpeg");
  ASSERT_TRUE(client.Search(ctx, "fake-key", "x", "", 1, 1));
  EXPECT_EQ(fake.Requests().back().find("color="), std::string::npos);

  // One case per way Search can fail on an answer: a status other than 200, a body that is not
  // JSON, and a refused key.
  struct Case {
    FakePexels::Fault fault;
    const char* text;
  } cases[] = {
      {FakePexels::Fault::kRateLimited,
       "pexels: 429 Too Many Requests: Too many requests, slow down."},
      {FakePexels::Fault::kHTML, "pexels: decode: the answer is not a JSON object"},
      {FakePexels::Fault::kUnauthorized, "pexels: authentication failed (401 Unauthorized)"},
  };
  for (const auto& c : cases) {
    fake.SetFault(c.fault);
    auto failed = client.Search(ctx, "fake-key", "x", "", 1, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.text);
  }
}

// Saving a key depends on this difference: only a refusal may carry kErrAuthFailed, while a
// connection failure keeps its plain "pexels: " error.
TEST(PexelsClientTest, KeyCheckTellsARefusedKeyFromAnUnreachableService) {
  FakePexels fake;
  Context ctx = Context::Background();
  EXPECT_TRUE(Client(fake.URL()).ProbeKey(ctx, "fake-key"));
  auto st = Client(fake.URL()).ProbeKey(ctx, "wrong");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(registry::kErrAuthFailed));
  EXPECT_EQ(st.error().Message(),
            "connector authentication failed: the Pexels API rejected this key (401 Unauthorized)");
  // Port 1 on the local machine stands for a service that cannot be reached.
  st = Client("http://127.0.0.1:1").ProbeKey(ctx, "fake-key");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(registry::kErrAuthFailed));
  EXPECT_TRUE(st.error().Message().starts_with("pexels: ")) << st.error().Message();
}

// Begins with a photo whose image is good but whose link and colour are not: the photo survives
// and those two fields come back empty.
TEST(WallpaperOfTest, HandsTheBrowserHttpsAddressesAndHexColoursOnly) {
  Photo p{.URL = "https://photos.example/photo/1/",
          .Photographer = "Ann",
          .PhotographerURL = "javascript:alert(1)",
          .AvgColor = "red;background:url(x)",
          .Original = "https://images.example/1.jpeg"};
  auto w = WallpaperOf(p);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->URL, "https://images.example/1.jpeg?auto=compress&cs=tinysrgb&w=3840");
  EXPECT_EQ(w->SourceURL, "https://photos.example/photo/1/");
  EXPECT_EQ(w->PhotographerURL, "");
  EXPECT_EQ(w->AvgColor, "");
  EXPECT_EQ(w->RotateSeconds, 300);
  p.AvgColor = "#A1b2C3";
  EXPECT_EQ(WallpaperOf(p)->AvgColor, "#A1b2C3");
  // Each of these image addresses must drop the photo: plain http, a data address, https with a
  // user and password, and an empty string.
  for (const char* bad : {"http://images.example/1.jpeg", "data:image/png;base64,AAAA",
                          "https://user:pw@images.example/1.jpeg", ""}) {
    p.Original = bad;
    EXPECT_FALSE(WallpaperOf(p)) << bad;
  }

  // The first three configs hold no usable query and give the default; the last shows that
  // surrounding blanks are trimmed.
  for (auto [config, query] : {std::pair{"", "abstract dark technology"},
                               {"not json", "abstract dark technology"},
                               {R"({"query":"  "})", "abstract dark technology"},
                               {R"({"query":" mountains "})", "mountains"}}) {
    EXPECT_EQ(ConnectorQuery(registry::Connector{.Config = config}), query) << config;
  }
}

// Joins the real repository, cipher, client and service, so that only the photo server, the clock
// and the log are replaced.
class WallpaperTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp does not return from this one, so without this check the
    // code below would run with no database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), registry::ConnectorsTable()));
    repo_ = registry::NewRepository(Db());
    clock_.Set(kHour);
    // Built anew for each test, so no cached list or back-off carries over from another.
    service_ = std::make_unique<Service>(keldra::testing::LoggerInto(lines_), *repo_, cipher_,
                                         searcher_, clock_);
  }
  // Tests call this again to change the key or the query. The connector goes to the repository,
  // not the service, so the service sees the change on its next read.
  void AddKey(const std::string& key, std::string config = R"({"query":"sky"})") {
    registry::Connector c{.Type = "pexels",
                          .Endpoint = "https://api.pexels.com",
                          .SecretEnc = *cipher_.Encrypt(key),
                          .Fingerprint = "pexels",
                          .Config = std::move(config),
                          .Enabled = true};
    ASSERT_TRUE(repo_->Upsert(ctx_, c));
  }
  static Json Photos(int from, int n) {
    Json out = Json::array();
    for (int i = from; i < from + n; ++i) out.push_back(FakePexels::Photo(i));
    return out;
  }
  // Calls the handler directly, without router or guard. The handler is new each time but service_
  // is shared, so the cache lasts across calls within a test.
  http::Response Get(const std::string& target) {
    http::Request req;
    req.method = "GET";
    req.SetTarget(target);
    http::Response resp;
    Handler(keldra::testing::LoggerInto(lines_), *service_, clock_).HandleCurrent(req, resp);
    return resp;
  }
  // A 204 has an empty body, which must not be parsed, so it gives an empty string.
  std::string PhotoURL(const http::Response& r) {
    return r.status == 200 ? Json::parse(r.body)["data"]["url"].get<std::string>() : "";
  }

  // Order matters from here on: client_ takes its address from fake_, searcher_ refers to client_,
  // and service_ comes after the members it refers to, so it is destroyed before them.
  keldra::testing::FakeClock clock_;
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  registry::Cipher cipher_{[] { return std::string("cluster-secret"); }};
  FakePexels fake_;
  Client client_{fake_.URL()};
  ClientSearcher searcher_{client_};
  std::unique_ptr<registry::Repository> repo_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// The clock starts on a full hour, so the first photo has the whole 300 seconds ahead of it and
// the slot index is 0 for a list of three.
TEST_P(WallpaperTest, RotatesThroughTheHoursListAndSaysHowLongTheBrowserMayKeepIt) {
  auto none = Get("/api/v1/wallpaper");
  EXPECT_EQ(none.status, 204) << "no photo connector";
  EXPECT_EQ(none.headers.Get("Cache-Control"), "private, max-age=60");

  AddKey("fake-key");
  fake_.SetPhotos("black", 1, Photos(1, 3));
  fake_.SetPhotos("", 1, Photos(10, 1));
  auto r = Get("/api/v1/wallpaper?mode=dark");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(PhotoURL(r),
            "https://images.example/photos/1/original.jpeg?auto=compress&cs=tinysrgb&w=3840");
  EXPECT_EQ(Json::parse(r.body)["data"]["avg_color"], "#1A2B3C");

  // Every five minutes the next photo, wrapping at the end, served from memory.
  std::vector<std::string> seen;
  // Each step lands on the last second of a slot, hence max-age=1. The fourth step is 1199 seconds
  // in, slot 3, which wraps to index 0 and shows photo 1 again. The unknown mode "other" shares
  // the dark list.
  for (int i = 0; i < 4; ++i) {
    clock_.Set(kHour + std::chrono::seconds(300 * i + 299));
    auto next = Get("/api/v1/wallpaper?mode=other");
    EXPECT_EQ(next.headers.Get("Cache-Control"), "private, max-age=1");
    seen.push_back(PhotoURL(next).substr(0, PhotoURL(next).find('?')));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"https://images.example/photos/1/original.jpeg",
                                            "https://images.example/photos/2/original.jpeg",
                                            "https://images.example/photos/3/original.jpeg",
                                            "https://images.example/photos/1/original.jpeg"}));
  // All of these stay within one hour and one page, so the first search serves every dark request.
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // Light mode searches without a colour; the dark list stays.
  EXPECT_NE(PhotoURL(Get("/api/v1/wallpaper?mode=light")).find("/photos/10/"), std::string::npos);
  EXPECT_EQ(fake_.Requests().back().find("color="), std::string::npos);
  // Light has its own cache entry, so it needs one search of its own.
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

// Follows the widening steps of Fetch by counting requests, since the page shown does not tell how
// many searches it took.
TEST_P(WallpaperTest, FallsBackToPageOneThenToNoColourThenToNothing) {
  AddKey("fake-key");
  // Hour 490483 leaves remainder 3 when divided by 5, which gives page 4. Photos are set for page
  // 1 only, so the first search comes back empty.
  clock_.Set(kHour + 3h);  // page 4
  fake_.SetPhotos("black", 1, Photos(1, 1));
  EXPECT_NE(PhotoURL(Get("/api/v1/wallpaper")).find("/photos/1/"), std::string::npos);
  auto asked = fake_.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("page=4"), std::string::npos);
  EXPECT_NE(asked[1].find("page=1"), std::string::npos);

  // The changed query makes the cached list due although the clock has not moved.
  AddKey("fake-key", R"({"query":"nothing black"})");
  fake_.SetPhotos("black", 1, Json::array());
  fake_.SetPhotos("", 1, Photos(5, 1));
  EXPECT_NE(PhotoURL(Get("/api/v1/wallpaper")).find("/photos/5/"), std::string::npos);
  // Two earlier searches plus three now: black on page 4, black on page 1, then page 1 without a
  // colour.
  EXPECT_EQ(fake_.Requests().size(), 5u);

  // Nothing anywhere: nothing to show, and the next request asks again.
  AddKey("fake-key", R"({"query":"nothing at all"})");
  // An empty result is stored but stays due and starts no back-off, which is why the next request
  // searches again.
  fake_.SetPhotos("", 1, Json::array());
  auto r = Get("/api/v1/wallpaper");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=60");
  std::size_t before = fake_.Requests().size();
  Get("/api/v1/wallpaper");
  EXPECT_GT(fake_.Requests().size(), before);
}

// Covers both kinds of failure: with no photos the mode answers 204 until the back-off ends, and
// with photos it goes on serving them.
TEST_P(WallpaperTest, BacksOffAfterFailuresAndKeepsServingACachedSet) {
  // A refused key: one warning, then quiet answers without calls for ten minutes.
  AddKey("wrong");
  for (int i = 0; i < 3; ++i) {
    auto r = Get("/api/v1/wallpaper");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=600");
  }
  // The first request fails on its first search; the other two are answered from the stored
  // back-off, with neither a call nor a warning.
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(lines_->Count("wallpaper: request failed, serving fallback"), 1);

  // One second more than the 600 of the back-off.
  clock_.Advance(601s);
  AddKey("fake-key");
  fake_.SetPhotos("black", 1, Photos(1, 2));
  EXPECT_EQ(Get("/api/v1/wallpaper").status, 200) << "the back-off ends by time";

  // The service rate-limits or answers a page: the cached set is served, and the service is
  // not asked again until the back-off ends.
  for (auto fault : {FakePexels::Fault::kRateLimited, FakePexels::Fault::kHTML}) {
    fake_.SetFault(fault);
    // Beyond the hour after which a list is due, and also beyond the back-off left by the previous
    // fault, so each round makes exactly one new attempt.
    clock_.Advance(3601s);
    std::size_t before = fake_.Requests().size();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/api/v1/wallpaper").status, 200);
    EXPECT_EQ(fake_.Requests().size(), before + 1);
  }
  // One warning per round, from the request that tried; the two after it are served quietly.
  EXPECT_EQ(lines_->Count("wallpaper: refresh failed, serving cached set"), 2);
  fake_.SetFault(FakePexels::Fault::kNone);
  // The retry is allowed again and succeeds, so the count of warnings stays at 2.
  clock_.Advance(601s);
  EXPECT_EQ(Get("/api/v1/wallpaper").status, 200);
  EXPECT_EQ(lines_->Count("wallpaper: refresh failed"), 2);
}

// A search that waits until the test lets it finish.
class HeldSearcher final : public Searcher {
 public:
  // Only the dark search blocks. The returned address names the colour that was asked for, so the
  // test can tell whose result it received.
  Result<SearchResponse> Search(const Context&, std::string_view, std::string_view,
                                std::string_view color, int, int) const override {
    if (color == "black") {
      // A promise can be set only once, so a second dark search on the same object would throw.
      // The single photo returned keeps Fetch from searching again.
      entered_.set_value();
      release_.wait();
    }
    return SearchResponse{.Photos = {{.Original = "https://images.example/" +
                                                  std::string(color.empty() ? "light" : "dark")}}};
  }
  // Mutable because Search is const in the interface.
  mutable std::promise<void> entered_;
  std::shared_future<void> release_;
};

// Would hang if the service kept its lock during a fetch, because the light request could then
// never finish before the release.
TEST_P(WallpaperTest, AFetchInFlightHoldsUpNoOtherMode) {
  AddKey("fake-key");
  HeldSearcher held;
  std::promise<void> release;
  held.release_ = release.get_future().share();
  Service service(keldra::testing::LoggerInto(lines_), *repo_, cipher_, held, clock_);
  auto dark = std::async(std::launch::async, [&] { return service.Current(ctx_, "dark"); });
  // Waits until the dark fetch is inside its search, so the light request certainly overlaps with
  // it.
  held.entered_.get_future().wait();
  auto light = service.Current(ctx_, "light");
  ASSERT_TRUE(light && light->has_value());
  EXPECT_EQ((*light)->URL.substr(0, 29), "https://images.example/light?");
  // Released only after the light answer has been checked; the dark request then completes with
  // its own photo.
  release.set_value();
  auto got = dark.get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->URL.substr(0, 28), "https://images.example/dark?");
}

// Goes through the registry service that stores the connector, with the wallpaper client as its
// key prober.
TEST_P(WallpaperTest, SavingThePhotoKeyChecksItAndKeepsItSealed) {
  Client checker(fake_.URL());
  ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
  auto hosts = cluster::hosts::NewRepository(Db());
  // The constructor needs a prober for the other connectors; saving a photo key is not expected to
  // use it.
  struct NoProber final : connectors::registry::Prober {
    Result<registry::ProbeResult> Probe(const Context&, std::string_view, std::string_view,
                                        std::string_view, bool) override {
      return Failf("unused");
    }
  } none;
  connectors::registry::Service svc(keldra::testing::LoggerInto(lines_), *repo_, *hosts, cipher_,
                                    none, {.pexels_prober = &checker});
  // With no stored connector there is no key to keep, so an empty one is an error.
  auto r = svc.SavePexels(ctx_, {.APIKey = "", .Query = "sea"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "an API key is required for the first setup");
  r = svc.SavePexels(ctx_, {.APIKey = " wrong ", .Query = ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(registry::kErrAuthFailed));
  // Blanks around the key are trimmed before it is sealed, and an empty query is stored as the
  // default one.
  r = svc.SavePexels(ctx_, {.APIKey = " fake-key ", .Query = ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Config, R"({"query":"abstract dark technology"})");
  EXPECT_EQ(*cipher_.Decrypt(r->SecretEnc), "fake-key");
  // The stored text must not contain the key in readable form.
  EXPECT_EQ(r->SecretEnc.find("fake-key"), std::string::npos);
  std::size_t asked = fake_.Requests().size();
  // An empty key now means keep the stored one: the query changes, the decrypted key stays the
  // same and no request is sent.
  r = svc.SavePexels(ctx_, {.APIKey = "", .Query = " sea "});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config, R"({"query":"sea"})");
  EXPECT_EQ(*cipher_.Decrypt(r->SecretEnc), "fake-key");
  EXPECT_EQ(fake_.Requests().size(), asked) << "a new query alone is not checked";
}

// TEST_P cases do not run until their fixture is instantiated, so a new database fixture needs
// such a line as well.
KELDRA_DB_TEST_SUITE(WallpaperTest);

}  // namespace
}  // namespace keldra::connectors::wallpaper
