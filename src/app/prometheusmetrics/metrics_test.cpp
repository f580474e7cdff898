/*
 * Sends requests in-process through a router wired with the exporter's middleware and handler,
 * then checks the text that a scrape returns. The fixture holds one optional snapshot, which the
 * exporter reads through a callback, so a test sets the snapshot and sends its requests first and
 * scrapes last. Scraping goes through the same router but leaves the request counts alone, because
 * the middleware passes the metrics path straight on. The checks range from single lines to the
 * exact text of the system families, the compressed form and an outside parser.
 */
#include "app/prometheusmetrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "lib/http/gzip.h"
#include "lib/http/router.h"
#include "metrics/cpu/kind.h"
#include "metrics/disk/kind.h"
#include "metrics/gpu/kind.h"
#include "metrics/memory/kind.h"
#include "metrics/network/kind.h"
#include "testing/process.h"

namespace keldra::app::prometheusmetrics {
namespace {

// The appended newline pins the end of the value: a search for a line ending in "} 1" is not
// satisfied by one ending in "} 10" or "} 12".
bool Has(const std::string& text, std::string_view line) {
  return text.find(std::string(line) + "\n") != std::string::npos;
}

using metrics::kind::Samples;

// The two entries are opposites on purpose. The first has no usage and a zero memory total, so it
// should yield no series, and the quotes in its name exercise label escaping once it does get a
// usage. The second has every figure. Its total needs the ull suffix because 24 << 30, or
// 25769803776, does not fit in a 32-bit int.
metrics::gpu::GPUMetric TwoGPUs() {
  return {.GPUs = {{.Name = "Arc \"A380\"",
                    .Kind = "intel",
                    .UsagePercent = std::nullopt,
                    .MemoryUsed = 0,
                    .MemoryTotal = 0},
                   {.Name = "RTX 4090",
                    .Kind = "nvidia",
                    .UsagePercent = 55,
                    .MemoryUsed = 1 << 30,
                    .MemoryTotal = 24ull << 30}}};
}

// Every kind the exporter shows but memory.
Samples FullSnapshot(metrics::gpu::GPUMetric gpus = TwoGPUs()) {
  // The sent count of eth0 is large so that a formatter falling back to exponent notation would
  // show up in the expected text.
  return {metrics::cpu::SnapshotSample(
              {.UsagePercent = 12.5, .LoadAvg1 = 0.5, .LoadAvg5 = 0.25, .LoadAvg15 = 1}),
          metrics::disk::SnapshotSample({.Total = 1000, .Used = 400, .UsagePercent = 40}),
          metrics::network::SnapshotSample(
              {.Interfaces = {{.Name = "eth0", .BytesSent = 1'000'000'000'000, .BytesRecv = 42},
                              {.Name = "lo", .BytesSent = 7, .BytesRecv = 7}}}),
          metrics::gpu::SnapshotSample(std::move(gpus))};
}

// Kept apart from FullSnapshot so that tests can show both the absence of the memory families and
// their arrival with a later snapshot.
std::shared_ptr<const metrics::kind::Sample> Memory() {
  return metrics::memory::SnapshotSample({.Total = 4096, .Used = 2048, .UsagePercent = 50});
}

// The global chain in miniature: counting outside the handlers, routes as the server has them.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback returns a copy made under the lock, so a scrape works on its own snapshot while
    // SetSnapshot may replace the stored one.
    metrics_ = New([this]() -> std::optional<Samples> {
      std::lock_guard lock(mu_);
      return snapshot_;
    });
    router_.Use(metrics_->GinMiddleware());
    auto api = router_.Group("/api/v1");
    // Only GET is registered here, which matters to the method test: any other method on this path
    // ends in the NoRoute handler and counts as unmatched.
    api.GET("/applications/:project",
            [](http::Request&, http::Response& r) { r.SetJSON(200, "{}"); });
    // Shares the prefix that the middleware leaves out, so requests to it must not be counted
    // either.
    api.GET("/metrics/current", [](http::Request&, http::Response& r) { r.SetJSON(200, "{}"); });
    api.GET("/metrics", metrics_->Handler());
    router_.GET("/swagger/*any", [](http::Request&, http::Response& r) { r.SetText(200, "ui"); });
    // Gives unmatched requests a fixed 404, the status_code value that the tests expect next to
    // path="unmatched".
    router_.NoRoute([](http::Request&, http::Response& r) { r.SetText(404, "not found"); });
    ASSERT_TRUE(router_.Err());
  }

  http::Response Get(const std::string& path, bool gzip = false) { return Send("GET", path, gzip); }

  http::Response Send(const std::string& method, const std::string& path, bool gzip = false) {
    http::Request req;
    req.method = method;
    // The path is set directly, with no parsing of a request line, so it must be given without a
    // query string.
    req.target = req.path = path;
    // Without this header the scrape body stays plain text, which the string searches in most
    // tests rely on.
    if (gzip) req.headers.Set("Accept-Encoding", "gzip");
    http::Response resp;
    router_.Serve(req, resp);
    return resp;
  }

  // Goes through the router rather than calling Metrics::Gather, so the route, status and content
  // type are checked with every scrape. The failures are EXPECTs, so the body is still returned
  // for the caller's own checks.
  std::string Scrape() {
    http::Response r = Get("/api/v1/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), kTextContentType);
    return r.body;
  }

  // Takes the same lock as the callback given to New; the new snapshot is seen from the next
  // scrape on.
  void SetSnapshot(std::optional<Samples> s) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(s);
  }

  // The order of these members matters. They are destroyed in reverse, so the router and the
  // exporter, whose shared state holds a callback into this fixture, go before the snapshot and
  // the mutex that the callback uses.
  std::mutex mu_;
  std::optional<Samples> snapshot_;
  std::unique_ptr<Metrics> metrics_;
  http::Router router_;
};

TEST_F(ExporterTest, BeforeTheFirstCollectionOnlyProcessAndRequestSeries) {
  // A family without series is left out of the text, so one counted request is needed before the
  // request families can appear.
  Get("/api/v1/applications/shop");
  const std::string text = Scrape();
  EXPECT_EQ(text.find("system_"), std::string::npos) << text;
  // The leading newline and the trailing space match only a sample line without labels; the HELP
  // and TYPE lines also contain the name but start with "#".
  EXPECT_NE(text.find("\nprocess_cpu_seconds_total "), std::string::npos) << text;
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_start_time_seconds "), std::string::npos);
  EXPECT_TRUE(Has(
      text,
      R"(http_requests_total{method="GET",path="/api/v1/applications/:project",status_code="200"} 1)"))
      << text;
}

TEST_F(ExporterTest, RequestsAreCountedByRouteTemplateAndNeverForTheExporterOrDocs) {
  // The first two requests differ only in the project name and must fall into one series with the
  // value 2. The third matches no route. The last three must leave no trace in the request
  // families.
  Get("/api/v1/applications/shop");
  Get("/api/v1/applications/blog");
  Get("/api/v1/nothing-here");
  Get("/api/v1/metrics/current");
  Get("/swagger/index.html");
  Get("/api/v1/metrics");
  const std::string text = Scrape();
  const std::string route = R"(method="GET",path="/api/v1/applications/:project")";
  EXPECT_TRUE(Has(text, "http_requests_total{" + route + R"(,status_code="200"} 2)")) << text;
  EXPECT_TRUE(
      Has(text, R"(http_requests_total{method="GET",path="unmatched",status_code="404"} 1)"));
  EXPECT_TRUE(Has(text, "http_request_duration_seconds_count{" + route + "} 2"));
  // The +Inf bucket has to equal the count whatever the measured latency, so this holds on a slow
  // machine too; the finite buckets are only checked for being there.
  EXPECT_TRUE(Has(text, "http_request_duration_seconds_bucket{" + route + R"(,le="+Inf"} 2)"));
  EXPECT_NE(text.find(R"(le="0.005")"), std::string::npos);
  for (const char* hidden : {"metrics", "swagger", "shop", "blog", "nothing-here"}) {
    EXPECT_EQ(text.find(std::string("path=\"/") + hidden), std::string::npos) << hidden;
    EXPECT_EQ(text.find(hidden + std::string("\"")), std::string::npos) << hidden;
  }
}

TEST_F(ExporterTest, MethodsOutsideTheStandardSetShareOneLabelValue) {
  // What a client invents must not grow the series: every one of these counts as OTHER.
  const std::string invented[] = {"FOO", "get", "PROPFIND", "BREW", "X\"Y", std::string(300, 'M')};
  for (int round = 0; round < 50; ++round) {
    for (const std::string& m : invented) {
      // Round 0 sends the bare name and later rounds add their number, as in FOO, FOO1 and FOO49,
      // which makes 6 x 50 = 300 distinct methods.
      Send(m + (round == 0 ? "" : std::to_string(round)), "/api/v1/applications/shop");
      Send(m, "/api/v1/nothing-here/" + std::to_string(round));
    }
  }
  for (const char* standard :
       {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
    Send(standard, "/api/v1/nothing-here");
  }
  const std::string text = Scrape();
  // Both sends in the loop end up unmatched, the first because its route takes only GET: 6 names x
  // 50 rounds x 2 sends = 600.
  EXPECT_TRUE(
      Has(text, R"(http_requests_total{method="OTHER",path="unmatched",status_code="404"} 600)"))
      << text;
  EXPECT_TRUE(
      Has(text, R"(http_request_duration_seconds_count{method="OTHER",path="unmatched"} 600)"));
  for (const char* standard :
       {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
    EXPECT_TRUE(Has(text, std::string("http_requests_total{method=\"") + standard +
                              R"(",path="unmatched",status_code="404"} 1)"))
        << standard;
  }
  std::size_t series = 0;
  // Each hit is one sample line, as the newline and the brace rule out HELP and TYPE. The step at
  // the end of each pass moves beyond the start of the last hit, without which the search would
  // find it again forever.
  for (std::size_t p = 0; (p = text.find("\nhttp_requests_total{", p)) != std::string::npos; ++p) {
    ++series;
  }
  // Nine standard methods and OTHER, all with the same path and status, make ten series.
  EXPECT_EQ(series, 10u) << text;
  for (const std::string& m : invented) {
    // The closing quote is left off so that numbered variants such as FOO17 are caught as well.
    EXPECT_EQ(text.find("method=\"" + m), std::string::npos) << m;
  }
}

TEST_F(ExporterTest, SystemFiguresFollowTheSnapshot) {
  SetSnapshot(FullSnapshot());
  std::string text = Scrape();
  EXPECT_TRUE(Has(text, "system_cpu_usage_percent 12.5"));
  EXPECT_TRUE(Has(text, "system_cpu_load_avg_15 1"));
  EXPECT_EQ(text.find("system_memory_"), std::string::npos) << "no memory sample";
  EXPECT_TRUE(Has(text, "system_disk_total_bytes 1000"));
  EXPECT_TRUE(Has(text, R"(system_network_bytes_sent_total{interface="eth0"} 1000000000000)"));
  EXPECT_TRUE(Has(text, R"(system_network_bytes_recv_total{interface="eth0"} 42)"));
  EXPECT_TRUE(Has(text, R"(system_network_bytes_recv_total{interface="lo"} 7)"));
  // The gpu label is the position in the snapshot's list, counted from 0, so the second entry is
  // "1".
  EXPECT_TRUE(Has(text, R"(system_gpu_usage_percent{gpu="1",name="RTX 4090",kind="nvidia"} 55)"));
  EXPECT_TRUE(Has(text, R"(system_gpu_memory_total_bytes{gpu="1",name="RTX 4090"} 25769803776)"));
  // GPU 0 reads no usage and no dedicated memory: no series at all.
  EXPECT_EQ(text.find(R"(gpu="0")"), std::string::npos) << text;
  EXPECT_TRUE(Has(text, "# TYPE system_network_bytes_sent_total counter"));
  EXPECT_TRUE(Has(text, "# HELP system_cpu_load_avg_5 System load average over 5 minutes."));

  // A memory sample appears with the next snapshot; scrapes never collect on their own.
  metrics::gpu::GPUMetric gpus = TwoGPUs();
  // A usage figure alone is enough to bring back the usage series of GPU 0; its memory total is
  // still zero.
  gpus.GPUs[0].UsagePercent = 3;
  Samples next = FullSnapshot(std::move(gpus));
  next.push_back(Memory());
  SetSnapshot(next);
  text = Scrape();
  EXPECT_TRUE(Has(text, "system_memory_used_bytes 2048"));
  // The quotes in the name must come out escaped with a backslash, or the label value would end
  // early for a parser.
  EXPECT_TRUE(Has(text, R"(system_gpu_usage_percent{gpu="0",name="Arc \"A380\"",kind="intel"} 3)"))
      << text;
}

// The system_ families of a full snapshot, exactly as scrapers have always read them.
TEST_F(ExporterTest, SystemFamiliesKeepTheirExactText) {
  Samples s = FullSnapshot();
  s.push_back(Memory());
  SetSnapshot(s);
  const std::string text = Scrape();
  std::string system;
  // Walks the text line by line and keeps each line that mentions system_, so HELP and TYPE lines
  // are compared too. If the last line has no newline, end becomes the text size and at moves one
  // beyond it, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.find("system_") != std::string_view::npos) {
      system += line;
      system += '\n';
    }
    at = end + 1;
  }
  // Families are sorted by name as strings, not by number, so load_avg_15 stands between
  // load_avg_1 and load_avg_5. Any change in order, help text or number format fails here.
  EXPECT_EQ(system, R"text(# HELP system_cpu_load_avg_1 System load average over 1 minute.
# TYPE system_cpu_load_avg_1 gauge
system_cpu_load_avg_1 0.5
# HELP system_cpu_load_avg_15 System load average over 15 minutes.
# TYPE system_cpu_load_avg_15 gauge
system_cpu_load_avg_15 1
# HELP system_cpu_load_avg_5 System load average over 5 minutes.
# TYPE system_cpu_load_avg_5 gauge
system_cpu_load_avg_5 0.25
# HELP system_cpu_usage_percent Current CPU utilization percentage.
# TYPE system_cpu_usage_percent gauge
system_cpu_usage_percent 12.5
# HELP system_disk_total_bytes Total disk space, in bytes.
# TYPE system_disk_total_bytes gauge
system_disk_total_bytes 1000
# HELP system_disk_usage_percent Current disk utilization percentage.
# TYPE system_disk_usage_percent gauge
system_disk_usage_percent 40
# HELP system_disk_used_bytes Disk space currently in use, in bytes.
# TYPE system_disk_used_bytes gauge
system_disk_used_bytes 400
# HELP system_gpu_memory_total_bytes Dedicated GPU memory, in bytes.
# TYPE system_gpu_memory_total_bytes gauge
system_gpu_memory_total_bytes{gpu="1",name="RTX 4090"} 25769803776
# HELP system_gpu_memory_used_bytes Dedicated GPU memory in use, in bytes.
# TYPE system_gpu_memory_used_bytes gauge
system_gpu_memory_used_bytes{gpu="1",name="RTX 4090"} 1073741824
# HELP system_gpu_usage_percent Current GPU utilization percentage.
# TYPE system_gpu_usage_percent gauge
system_gpu_usage_percent{gpu="1",name="RTX 4090",kind="nvidia"} 55
# HELP system_memory_total_bytes Total physical memory, in bytes.
# TYPE system_memory_total_bytes gauge
system_memory_total_bytes 4096
# HELP system_memory_usage_percent Current memory utilization percentage.
# TYPE system_memory_usage_percent gauge
system_memory_usage_percent 50
# HELP system_memory_used_bytes Memory currently in use, in bytes.
# TYPE system_memory_used_bytes gauge
system_memory_used_bytes 2048
# HELP system_network_bytes_recv_total Total bytes received per network interface.
# TYPE system_network_bytes_recv_total counter
system_network_bytes_recv_total{interface="eth0"} 42
system_network_bytes_recv_total{interface="lo"} 7
# HELP system_network_bytes_sent_total Total bytes sent per network interface.
# TYPE system_network_bytes_sent_total counter
system_network_bytes_sent_total{interface="eth0"} 1000000000000
system_network_bytes_sent_total{interface="lo"} 7
)text");
}

TEST_F(ExporterTest, ScrapersThatAcceptGzipGetItCompressed) {
  http::Response r = Get("/api/v1/metrics", true);
  ASSERT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  // Decompressing the body shows that it really is gzip and not just labelled so.
  auto plain = http::GzipDecompress(r.body);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

TEST_F(ExporterTest, PromtoolAcceptsTheExposition) {
  const std::string promtool = keldra::testing::FindOnPath("promtool");
  // The tool is optional on a developer's machine, so its absence skips the test rather than
  // failing it.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  SetSnapshot(FullSnapshot());
  Get("/api/v1/applications/shop");
  Get("/api/v1/missing");
  const std::string text = Scrape();
  auto res =
      keldra::testing::RunProcess(promtool, {.args = {"check", "metrics"}, .stdin_data = text});
  EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << text;
  // Stricter than the exit status: a warning on either output stream fails the test even when the
  // tool reports success.
  EXPECT_EQ(res.out + res.err, "") << text;
}

}  // namespace
}  // namespace keldra::app::prometheusmetrics
