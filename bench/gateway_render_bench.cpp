// The gateway's two Traefik files rendered from a large route table: 10,000 routes of every mode
// with the usual options, and 1,024 active blocks. Reports the time of one render and the bytes
// of each file (routes_bytes, blocks_bytes).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gateway/files/render.h"
#include "gateway/model/entities.h"

namespace {

using keldra::gateway::Block;
using keldra::gateway::Config;
using keldra::gateway::Route;

// Padded with zeros to twelve digits, so every ID has the same length: 1 becomes 000000000001. An
// int needs at most eight hex digits, so the text and its NUL take 13 of the 16 bytes.
std::string Hex(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%012x", i);
  return buf;
}

// The table depends on n alone, so runs can be compared. The last digit of i picks the mode: of
// each ten routes one is passthrough, one redirect, one stream and seven stay http. The ID and the
// domain both carry i, so neither repeats.
std::vector<Route> Routes(int n) {
  std::vector<Route> out;
  for (int i = 0; i < n; i++) {
    Route r{
        .RouteID = Hex(i + 1),
        .Name = "service " + std::to_string(i),
        .Mode = "http",
        .Domain = "app-" + std::to_string(i) + ".team-" + std::to_string(i % 50) + ".example.org",
        .TargetScheme = "http",
        .TargetHost = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250),
        .TargetPort = 8080,
        .Enabled = true};
    switch (i % 10) {
      case 0:
        r.Mode = "passthrough";
        r.Domain = "*.tenant-" + std::to_string(i) + ".example.org";
        break;
      case 1:
        r.Mode = "redirect";
        r.RedirectURL = "https://new.example.org/" + std::to_string(i);
        r.RedirectPreservePath = true;
        r.TLS = true;
        break;
      case 2:
        r.Mode = "stream";
        // Streams fall on i = 2, 12, 22 and so on, so i % 20 is 2 or 12 and the protocols
        // alternate. Each stream has its own port; with 10,000 routes the last is 29992.
        r.Protocol = i % 20 == 2 ? "udp" : "tcp";
        r.ListenPort = 20000 + i;
        break;
      default:
        r.TLS = true;
        r.PathPrefix = i % 3 == 0 ? "/api,/v2" : "";
        r.RateLimitRPS = 20;
        r.MaxConnsPerIP = 10;
        r.SecurityHeaders = true;
        r.HSTS = true;
        r.Compress = true;
        r.RequestHeaders = "X-Team: " + std::to_string(i % 50);
        r.ExtraTargets = i % 4 == 0 ? "10.1.0.1:8080\n10.1.0.2:8080" : "";
        r.HealthCheckPath = i % 4 == 0 ? "/health" : "";
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Block> Blocks(int n) {
  std::vector<Block> out;
  for (int i = 0; i < n; i++) {
    out.push_back(
        {.BlockID = Hex(i + 1),
         .CIDR = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + "/32",
         .Reason = "scanner"});
  }
  return out;
}

// Both tables are built before the loop, so their cost is not timed. The blocks stay at 1,024
// while the routes grow, so the rows differ by their routes alone.
void BM_RenderFiles(benchmark::State& state) {
  auto routes = Routes(static_cast<int>(state.range(0)));
  auto blocks = Blocks(1024);
  Config cfg{.Mode = "managed", .ACMEEnabled = true};
  std::size_t routes_bytes = 0, blocks_bytes = 0;
  for (auto _ : state) {
    auto files = keldra::gateway::files::RenderFiles(routes, blocks, cfg);
    if (!files || !files->Routes || !files->Blocks) {
      state.SkipWithError("render failed");
      return;
    }
    routes_bytes = files->Routes->size();
    blocks_bytes = files->Blocks->size();
    benchmark::DoNotOptimize(files->Routes->data());
  }
  state.counters["routes_bytes"] = static_cast<double>(routes_bytes);
  state.counters["blocks_bytes"] = static_cast<double>(blocks_bytes);
}
BENCHMARK(BM_RenderFiles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
