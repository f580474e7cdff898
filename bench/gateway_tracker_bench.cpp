// The gateway's connection tracker fed Traefik access-log lines: how many lines per second one
// core parses and counts (a scanner's and a normal user's mix over a few thousand clients), and
// the resident memory after a million distinct clients (the client table is capped, so it must
// stay flat). Reports lines_per_second and rss_kib.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "gateway/tracker/tracker.h"
#include "testing/access_log.h"

namespace {

using keldra::gateway::tracker::ConnTracker;
using keldra::testing::AccessLog;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 16, '\n');
  }
  return 0;
}

std::string Client(long i) {
  return "198." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

void BM_IngestMixedTraffic(benchmark::State& state) {
  std::vector<std::string> lines;
  for (long c = 0; c < 4000; ++c) {
    auto batch = c % 10 == 0 ? AccessLog::ScannerPattern(Client(c), 1'765'720'000 + c)
                             : AccessLog::NormalPattern(Client(c), 1'765'720'000 + c);
    lines.insert(lines.end(), batch.begin(), batch.end());
  }
  ConnTracker tracker;
  std::size_t i = 0;
  for (auto _ : state) {
    tracker.IngestLine(lines[i]);
    if (++i == lines.size()) i = 0;
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestMixedTraffic);

void BM_MillionDistinctClients(benchmark::State& state) {
  for (auto _ : state) {
    ConnTracker tracker;
    AccessLog::Request r;
    for (long c = 0; c < 1'000'000; ++c) {
      r.client = Client(c) + ":1";
      r.start = 1'765'720'000 + c / 100;
      tracker.IngestLine(AccessLog::Line(r));
    }
    benchmark::DoNotOptimize(tracker.Snapshot(50, 100));
    state.counters["rss_kib"] = static_cast<double>(RssKiB());
  }
}
BENCHMARK(BM_MillionDistinctClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
