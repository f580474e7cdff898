// What one node's metric-stream receiver keeps up with: signed, gzip-compressed batches of 50
// hosts collected every second go through the whole receiving path in process (size checks,
// signature, inflate, decode, host resolution, the live-stream message, and the samples stored
// in SQLite through the kinds' repositories, once per host and second as METRICS_PERSIST_INTERVAL
// =1s asks). The batches carry this machine's real samples.
//
// Prints batches per second of wall time and the CPU time per batch; 50 per second is what the
// fleet needs. Usage: keldra_stream_ingest_bench [SECONDS] (default 10).

#include <stdlib.h>  // mkdtemp
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/bridge/signing.h"
#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sink.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "metrics/registry/registry.h"
#include "testing/fake_clock.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
namespace ms = cluster::metricstream;

constexpr int kHosts = 50;
constexpr auto kCollectEvery = 1s;

[[noreturn]] void Die(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
  std::exit(1);
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Run(int seconds) {
  char tmpl[] = "/tmp/keldra-stream-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("temp dir", "mkdtemp failed");
  const std::string dir = tmpl;
  auto opened = db::Database::OpenSQLite(dir + "/stats.db");
  if (!opened) Die("open", opened.error().Message());
  db::Database& db = **opened;
  for (const db::Table& t : {cluster::hosts::HostsTable(), cluster::hosts::PendingChangesTable()}) {
    if (auto st = db::AutoMigrate(db, t); !st) Die("migrate", st.error().Message());
  }
  for (const db::Table& t : metrics::registry::Tables()) {
    if (auto st = db::AutoMigrate(db, t); !st) Die("migrate", st.error().Message());
  }
  log::Logger quiet(log::Options{});
  quiet.SetLevel(log::Level::kError);
  metrics::registry::Kinds kinds(metrics::kind::Deps{.logger = quiet, .db = db});

  // This machine's samples, as a local batch carries them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  for (auto* part : kinds.SnapshotParts()) {
    if (auto sample = part->Collect(ctx)) (*sample)->AddTo(payload);
  }
  testing::FakeClock clock(std::chrono::system_clock::now());
  auto repo = cluster::hosts::NewRepository(db, {.clock = &clock});
  // Row 1 is the receiving machine itself, which batches never write.
  cluster::hosts::HostInfo self;
  self.Name = "receiver";
  self.MacAddress = "02:ff:00:00:00:01";
  if (auto h = repo->UpsertLocalHost(ctx, self); !h) Die("local host", h.error().Message());
  std::vector<ms::MetricBatchPayload> batches;
  for (int i = 0; i < kHosts; ++i) {
    cluster::hosts::HostInfo info;
    info.Name = "host-" + std::to_string(i);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    info.MacAddress = mac;
    info.HostID = "bench-" + info.Name;
    if (auto h = repo->UpsertHost(ctx, info); !h) Die("host", h.error().Message());
    ms::MetricBatchPayload b{.HostMAC = mac, .HostName = info.Name};
    for (const auto& m : metrics::registry::BatchMembers()) {
      if (auto it = payload.find(m.key); it != payload.end()) b.SetKind(m.key, it->dump());
    }
    batches.push_back(std::move(b));
  }

  std::size_t published = 0;
  ms::MetricSink sink({.logger = quiet,
                       .hosts = *repo,
                       .samples = kinds.Relays(),
                       .publish = [&](std::shared_ptr<const std::string>) { ++published; },
                       .local_cluster = "c1",
                       .persist_every = kCollectEvery,
                       .clock = clock});
  ms::Receiver receiver({.logger = quiet,
                         .ingest = sink,
                         .cluster_id = "c1",
                         .intra_secret = "bench-secret",
                         .clock = clock});

  std::size_t done = 0, wire_bytes = 0;
  double busy_wall = 0, busy_cpu = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    ms::MetricBatchPayload& b = batches[done % kHosts];
    b.Timestamp = clock.Now();
    auto [body, gz] = cluster::bridge::Gzip(ms::BatchFormat().Encode(b));
    const std::int64_t ts =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count();
    http::Request req;
    req.method = "POST";
    req.headers.Set(cluster::bridge::kTimestampHeader, std::to_string(ts));
    req.headers.Set(cluster::bridge::kClusterIDHeader, "c1");
    req.headers.Set(cluster::bridge::kSignatureHeader,
                    cluster::bridge::Sign("bench-secret", ts, "c1", body));
    if (gz) req.headers.Set("Content-Encoding", "gzip");
    wire_bytes += body.size();
    req.body = std::move(body);
    http::Response res;
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCPUSeconds();
    receiver.Handle(req, res);
    busy_cpu += ThreadCPUSeconds() - c0;
    busy_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (res.status != 200) Die("post", std::to_string(res.status) + " " + res.body);
    ++done;
    // 50 hosts every second: the next host's batch is 20 ms later.
    clock.Advance(kCollectEvery / kHosts);
  }
  std::printf("batches            %zu (%d hosts, one batch per host and second of batch time)\n",
              done, kHosts);
  std::printf("batches/s          %.0f (receiving path only; the fleet needs %d)\n",
              static_cast<double>(done) / busy_wall, kHosts);
  std::printf("cpu per batch      %.3f ms\n", busy_cpu / static_cast<double>(done) * 1e3);
  std::printf("bytes per batch    %zu on the wire\n", wire_bytes / done);
  std::printf("published          %zu\n", published);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace keldra

int main(int argc, char** argv) { return keldra::Run(argc > 1 ? std::atoi(argv[1]) : 10); }
