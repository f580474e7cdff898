#include "gateway/tracker/tracker.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/access_log.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::tracker {
namespace {

using keldra::testing::AccessLog;

constexpr std::int64_t kNow = 1'765'720'000;

// A generous wait for the reader task, which polls in its own time.
bool Within60s(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

log::Logger QuietLogger() {
  log::Options o;
  o.to_stderr = false;
  return log::Logger(o);
}

struct Fixture : ::testing::Test {
  keldra::testing::FakeClock clock{Clock::TimePoint{} + std::chrono::seconds(kNow)};
  ConnTracker tracker{QuietLogger(), clock, ConnTracker::Options{std::chrono::milliseconds(20)}};

  // The view reports once the tracker has been started; no file is needed for that.
  void SetUp() override { tracker.Ensure("/nonexistent/keldra-tracker-test.log", false); }
  void TearDown() override { tracker.Stop(); }

  void Feed(const AccessLog::Request& r, int times = 1) {
    for (int i = 0; i < times; ++i) tracker.IngestLine(AccessLog::Line(r));
  }
  ConnIP Client(const std::string& ip) {
    for (auto& c : tracker.Snapshot(5000, 1).top) {
      if (c.ip == ip) return c;
    }
    ADD_FAILURE() << "no client " << ip;
    return {};
  }
};

TEST(Format, HostRouteAndScannerRules) {
  EXPECT_EQ(HostOnly("203.0.113.5:51234"), "203.0.113.5");
  EXPECT_EQ(HostOnly("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(HostOnly("203.0.113.5"), "203.0.113.5");

  EXPECT_EQ(ClientKey("::ffff:203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(ClientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("2001:db8:1:2:bbbb::7"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(ClientKey("not-an-ip"), "not-an-ip");

  EXPECT_TRUE(RouterRouteID("kd-blocklist@file").blocked);
  EXPECT_EQ(RouterRouteID("kd-blocklist@file").route_id, "");
  EXPECT_EQ(RouterRouteID("kd-ab12cd34ef56-http@file").route_id, "ab12cd34ef56");
  EXPECT_EQ(RouterRouteID("kd-ab12cd34ef56@file").route_id, "ab12cd34ef56");
  EXPECT_EQ(RouterRouteID("dashboard@internal").route_id, "");
  EXPECT_FALSE(RouterRouteID("dashboard@internal").blocked);

  struct Case {
    const char* path;
    int status;
    bool unrouted;
    bool hit;
  } cases[] = {{"/WP-LOGIN.php", 200, false, true},    {"/actuator/health", 200, false, false},
               {"/actuator/health", 404, false, true}, {"/actuator/health", 200, true, true},
               {"/actuator/health", 0, false, true},   {"/index.html", 404, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsScannerHit(c.path, c.status, c.unrouted), c.hit) << c.path << " " << c.status;
  }

  EXPECT_EQ(Cut(std::string(100, 'a'), 80), std::string(80, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(Cut("short", 80), "short");
}

TEST_F(Fixture, CountsRequestsAndSkipsWhatIsNoRequest) {
  tracker.Ensure("/nonexistent/for/start", false);  // starts the clock of the view
  AccessLog::Request r;
  r.start = kNow - 30;
  Feed(r);
  r.entry_point = "ping";
  Feed(r);
  r.entry_point = "traefik";
  Feed(r);
  tracker.IngestLine("not json");
  tracker.IngestLine("{\"ClientHost\": ");
  tracker.IngestLine("{\"RequestPath\": \"/\"}");  // no client
  tracker.IngestLine(std::string("{\"ClientHost\":\"1.2.3.4\",\"RequestPath\":\"/\xff\xfe\"}"));
  AccessLog::Request v6;
  v6.client = "[2001:db8::1]:443";
  v6.start = kNow;
  tracker.IngestLine(
      "{\"ClientAddr\":\"[2001:db8::1]:443\",\"RouterName\":\"kd-blocklist@file\","
      "\"DownstreamStatus\":403}");

  auto view = tracker.Snapshot(0, 0);
  ASSERT_TRUE(view.available);
  EXPECT_EQ(view.total, 2u);
  EXPECT_EQ(view.blocked_total, 1u);
  EXPECT_EQ(view.no_route, 0u);
  EXPECT_EQ(view.unique_ips, 2);
  ASSERT_EQ(view.recent.size(), 2u);
  EXPECT_EQ(view.recent[0].ip, "2001:db8::/64");  // newest first, IPv6 grouped by /64
  EXPECT_TRUE(view.recent[0].blocked);
  EXPECT_EQ(view.recent[1].route_id, "ab12cd34ef56");
  EXPECT_TRUE(view.recent[1].tls);
  EXPECT_EQ(view.recent[1].dur_ms, 1);
  EXPECT_EQ(view.recent[1].ts, kNow - 30);
  EXPECT_EQ(view.minutes.size(), 60u);
  EXPECT_EQ(view.hours.size(), 48u);
  EXPECT_EQ(view.minutes.back().ts, kNow / 60);
  std::uint32_t in_minutes = 0;
  for (const auto& p : view.minutes) in_minutes += p.total;
  EXPECT_EQ(in_minutes, 2u);
  tracker.Stop();
}

TEST(Tracker, NotStartedSaysSo) {
  ConnTracker tracker;
  auto view = tracker.Snapshot(0, 0);
  EXPECT_FALSE(view.available);
  EXPECT_EQ(view.reason, "connection tracking has not started yet");
}

TEST_F(Fixture, SuspicionScoresAsTheRulesSay) {
  AccessLog::Request r;
  r.client = "198.51.100.10:1";
  r.start = kNow;
  Feed(r, 4);
  r.status = 404;
  Feed(r, 6);
  auto errors = Client("198.51.100.10");
  EXPECT_EQ(errors.suspicion, 30);
  ASSERT_EQ(errors.suspicion_reasons.size(), 1u);
  EXPECT_EQ(errors.suspicion_reasons[0], "60% errors of 10 requests");

  r.client = "198.51.100.11:1";
  r.status = 200;
  Feed(r, 3);
  r.status = 404;
  Feed(r, 6);
  EXPECT_EQ(Client("198.51.100.11").suspicion, 0);  // 9 requests: too few to judge errors

  // 7 requests, 2 scanner hits, 5 unrouted, 4 host names: 40 + 20 + 10.
  AccessLog::Request s;
  s.client = "198.51.100.12:1";
  s.start = kNow;
  s.path = "/.env";
  s.host = "a.example";
  Feed(s);
  s.host = "b.example";
  Feed(s);
  s.path = "/";
  s.router = "";
  for (const char* h : {"c.example", "d.example", "c.example", "d.example", "c.example"}) {
    s.host = h;
    Feed(s);
  }
  auto c = Client("198.51.100.12");
  EXPECT_EQ(c.suspicion, 70);
  EXPECT_EQ(c.hosts, 4);
  s.path = "/wp-admin/";
  Feed(s);
  EXPECT_EQ(Client("198.51.100.12").suspicion, 80);
  for (int i = 0; i < 20; ++i) {
    s.status = 404;
    Feed(s);
  }
  EXPECT_EQ(Client("198.51.100.12").suspicion, 100);

  // A client sending ever new host names counts up to 255 and stops.
  AccessLog::Request h;
  h.client = "198.51.100.13:1";
  for (int i = 0; i < 300; ++i) {
    h.host = "h" + std::to_string(i) + ".example";
    Feed(h);
  }
  EXPECT_EQ(Client("198.51.100.13").hosts, 255);
}

TEST_F(Fixture, CandidatesAreRecentAndOrdered) {
  tracker.Ensure("/nonexistent/for/start", false);
  for (auto [ip, when] : {std::pair{"198.51.100.30", kNow - 60},
                          {"198.51.100.20", kNow - 60},
                          {"198.51.100.40", kNow - 120}}) {
    for (const auto& line : AccessLog::ScannerPattern(ip, when)) tracker.IngestLine(line);
  }
  for (const auto& line : AccessLog::NormalPattern("198.51.100.50", kNow - 60)) {
    tracker.IngestLine(line);
  }
  // The patterns span a few seconds; the window starts 90 s back.
  auto got = tracker.Candidates(70, kNow - 90);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].IP, "198.51.100.20");
  EXPECT_EQ(got[1].IP, "198.51.100.30");
  EXPECT_GE(got[0].Score, 70);
  EXPECT_FALSE(got[0].Reasons.empty());
  EXPECT_EQ(Client("198.51.100.50").suspicion, 0);  // the normal user is never a candidate
  EXPECT_EQ(tracker.Candidates(1, 0).size(), 3u);
  tracker.Stop();
}

// Automatic blocking scores the last minutes only: a scan an hour ago followed by ordinary use
// keeps its score in the view but makes no candidate, while a fresh scan does.
TEST_F(Fixture, CandidatesScoreOnlyRecentRequests) {
  tracker.Ensure("/nonexistent/for/start", false);
  for (const auto& line : AccessLog::ScannerPattern("198.51.100.60", kNow - 3600)) {
    tracker.IngestLine(line);
  }
  for (const auto& line : AccessLog::NormalPattern("198.51.100.60", kNow - 30)) {
    tracker.IngestLine(line);
  }
  for (const auto& line : AccessLog::ScannerPattern("198.51.100.61", kNow - 30)) {
    tracker.IngestLine(line);
  }
  EXPECT_GE(Client("198.51.100.60").suspicion, 70);
  auto got = tracker.Candidates(40, kNow - 600);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].IP, "198.51.100.61");
  tracker.Stop();
}

TEST_F(Fixture, MemoryStaysBounded) {
  tracker.Ensure("/nonexistent/for/start", false);
  AccessLog::Request r;
  for (std::size_t i = 0; i <= kMaxClients; ++i) {
    r.client = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
               std::to_string(i % 256) + ":1";
    r.start = kNow - 10000 + static_cast<std::int64_t>(i);
    Feed(r);
  }
  auto view = tracker.Snapshot(1000, 1000);
  EXPECT_EQ(view.unique_ips, 2049);
  EXPECT_EQ(view.recent.size(), kRingSize);
  EXPECT_EQ(view.recent.front().ip, "10.0.16.0");  // the newest survives, newest first
  EXPECT_EQ(view.top.size(), 1000u);
  EXPECT_EQ(tracker.Snapshot(0, 0).top.size(), 50u);
  EXPECT_EQ(tracker.Snapshot(0, 0).recent.size(), 100u);
  bool oldest_gone = true;
  for (const auto& c : tracker.Snapshot(5000, 1).top) oldest_gone &= c.ip != "10.0.0.0";
  EXPECT_TRUE(oldest_gone);

  // Long texts are cut; a cut inside a character still gives valid UTF-8 for the answer.
  AccessLog::Request l;
  l.host = std::string(100, 'h');
  l.path = std::string(95, 'p') + "\xC3\xA9\xC3\xA9";
  l.start = kNow;
  Feed(l);
  auto e = tracker.Snapshot(1, 1).recent.at(0);
  EXPECT_EQ(e.host, std::string(80, 'h') + "\xE2\x80\xA6");
  EXPECT_EQ(e.path, std::string(95, 'p') + "\xEF\xBF\xBD\xE2\x80\xA6");
  EXPECT_NO_THROW(ToJson(tracker.Snapshot(0, 0)).dump());
  tracker.Stop();
}

TEST_F(Fixture, FollowsTheFileAcrossRotationTruncationAndPartialLines) {
  keldra::testing::TempDir dir;
  AccessLog log(dir.Join("access.log"));
  // What the file holds before the start is never read: a large log is not replayed.
  std::string old;
  for (int i = 0; i < 2000; ++i) old += AccessLog::Line({}) + "\n";
  log.AppendRaw(old);
  tracker.Ensure(log.path(), false);
  ASSERT_TRUE(tracker.Running());
  auto total = [&] { return tracker.Snapshot(1, 1).total; };

  AccessLog::Request r;
  r.start = kNow;
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 1; })) << total();

  // A line written in two parts counts once, when it is complete.
  std::string line = AccessLog::Line(r);
  log.AppendRaw(line.substr(0, 20));
  log.AppendRaw(line.substr(20) + "\n" + "garbage line\n");
  ASSERT_TRUE(Within60s([&] { return total() == 2; })) << total();

  // A line of 10 MB is skipped without stopping the reader.
  log.AppendRaw("{\"ClientHost\":\"1.2.3.4\",\"x\":\"" + std::string(10 << 20, 'x') + "\"}\n");
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 3; })) << total();

  log.Rotate();
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 4; })) << total();

  // Truncated and written again: the file is read from its start.
  log.Truncate();
  AccessLog::Request longer = r;
  longer.path = "/a/longer/path";
  log.Append(longer);
  ASSERT_TRUE(Within60s([&] { return total() == 5; })) << total();

  // The same path again keeps the position; a missing file is waited for.
  tracker.Ensure(log.path(), false);
  std::filesystem::remove(log.path());
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 6; })) << total();

  // An external log is never truncated, whatever its size.
  EXPECT_GT(std::filesystem::file_size(log.path()), 0u);

  // A move to another path keeps the counters and starts at that file's end.
  AccessLog other(dir.Join("other.log"));
  other.Append(r);
  tracker.Ensure(other.path(), false);
  other.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 7; })) << total();

  tracker.Stop();
  EXPECT_FALSE(tracker.Running());
  EXPECT_EQ(total(), 7u);
}

// A file whose time changes at its old length was rewritten only when what it ends with changed:
// a write sets the time before it extends the file, and a poll between the two must not take
// the log for a new one and count it all again.
TEST_F(Fixture, ANewTimeAtTheOldLengthIsARewriteOnlyWhenTheEndChanged) {
  keldra::testing::TempDir dir;
  AccessLog log(dir.Join("access.log"));
  std::string old;
  for (int i = 0; i < 50; ++i) old += AccessLog::Line({}) + "\n";
  log.AppendRaw(old);
  tracker.Ensure(log.path(), false);
  auto total = [&] { return tracker.Snapshot(1, 1).total; };
  AccessLog::Request a;
  a.start = kNow;
  a.path = "/a";
  log.Append(a);
  ASSERT_TRUE(Within60s([&] { return total() == 1; })) << total();

  // Only the time moves: nothing is read again.
  auto when = std::filesystem::last_write_time(log.path());
  std::filesystem::last_write_time(log.path(), when + std::chrono::seconds(5));
  // Some polls see the new time at the old length before the next line comes (none seeing it
  // only weakens the check, it cannot fail it).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log.Append(a);
  ASSERT_TRUE(Within60s([&] { return total() == 2; })) << total();
  std::filesystem::last_write_time(log.path(), when + std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log.Append(a);
  ASSERT_TRUE(Within60s([&] { return total() == 3; })) << total();

  // Written again to the very same length with other lines: read from its start.
  std::string same;
  {
    std::ifstream in(log.path(), std::ios::binary);
    same.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  AccessLog::Request b = a;
  b.path = "/b";
  const std::string line_a = AccessLog::Line(a), line_b = AccessLog::Line(b);
  ASSERT_EQ(line_a.size(), line_b.size());
  ASSERT_EQ(same.substr(same.size() - line_a.size() - 1), line_a + "\n");
  same.replace(same.size() - line_a.size() - 1, line_a.size(), line_b);
  {
    std::ofstream out(log.path(), std::ios::binary | std::ios::trunc);
    out << same;
  }
  std::filesystem::last_write_time(log.path(), when + std::chrono::seconds(20));
  // 50 lines of the old start, the two /a lines and the /b line that replaced the last.
  ASSERT_TRUE(Within60s([&] { return total() == 3 + 53; })) << total();
  tracker.Stop();
}

TEST_F(Fixture, TruncatesItsOwnLogAtTheCap) {
  keldra::testing::TempDir dir;
  AccessLog log(dir.Join("access.log"));
  log.AppendRaw("");
  tracker.Ensure(log.path(), true);
  std::string filler(kTruncateAt, ' ');
  filler.back() = '\n';
  log.AppendRaw(filler);
  // What was read goes; at most the part of a file system block it ends in stays.
  ASSERT_TRUE(Within60s([&] { return std::filesystem::file_size(log.path()) < 64 * 1024; }));
  AccessLog::Request r;
  r.start = kNow;
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return tracker.Snapshot(1, 1).total == 1; }));
  tracker.Stop();
}

// The proxy keeps appending while the tracker trims its file at the cap: the lines written after
// the last read and before the trim are counted like every other.
TEST(Tracker, TheCapLosesNoLineWrittenBetweenTheLastReadAndTheTrim) {
  keldra::testing::TempDir dir;
  AccessLog log(dir.Join("access.log"));
  log.AppendRaw("");
  AccessLog::Request r;
  r.start = kNow;
  int trims = 0;
  ConnTracker::Options options{std::chrono::milliseconds(20)};
  options.before_trim = [&] {
    if (trims++ == 0) log.Append(std::vector<std::string>(3, AccessLog::Line(r)));
  };
  keldra::testing::FakeClock clock{Clock::TimePoint{} + std::chrono::seconds(kNow)};
  ConnTracker tracker(QuietLogger(), clock, options);
  tracker.Ensure(log.path(), true);
  std::string filler(kTruncateAt, ' ');
  filler.back() = '\n';
  log.AppendRaw(filler);
  auto total = [&] { return tracker.Snapshot(1, 1).total; };
  ASSERT_TRUE(Within60s([&] { return total() == 3; })) << total();
  EXPECT_LT(std::filesystem::file_size(log.path()), 64u * 1024);
  log.Append(r);
  ASSERT_TRUE(Within60s([&] { return total() == 4; })) << total();
  tracker.Stop();
  EXPECT_EQ(total(), 4u);
}

}  // namespace
}  // namespace keldra::gateway::tracker
