// The gateway at scale: N routes loaded through the gateway service over SQLite with the
// materializer running its loop as on the gateway node (external mode, files in a temporary
// directory), one row per N. Each N runs in a child process of its own, so that its memory is
// its own. Figures of a row:
//   import   seconds of one import document of N routes (the import endpoint's call)
//   idle     CPU of the whole process over IDLE_SECONDS with nothing changing, % of one core
//   change   ms from one route's update until the materializer has written the new file, and
//            the CPU time the process spent over it: the median of CHANGES changes (5 by
//            default), one after the other, of routes spread over the table
//   answer   the gateway answer (GET /api/v1/gateway) in bytes and ms, whole and the dashboard's
//            page of 50 routes
//   rss      resident memory after the idle period and the release of freed memory the server
//            makes every 120 s, and its peak, MiB
// A plain program: it prints its figures and asserts nothing.
//
//   build/bench/keldra_gateway_scale_bench [N...]     (default 10 100 1000 10000)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/engine/materializer.h"
#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "gateway_bench_store.h"
#include "platform/runtimetune/runtimetune.h"

namespace {

using namespace keldra;
using namespace keldra::gateway;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMAC = "02:00:00:00:00:01";

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A native import document of n routes, each with its own host name and upstream.
std::string Document(int n) {
  std::string doc = "routes:\n";
  for (int i = 0; i < n; ++i) {
    doc += fmt::format(
        "- {{domain: r{0}.example.org, target_host: 10.{1}.{2}.{3}, target_port: "
        "8080}}\n",
        i, i / 62500 % 250, i / 250 % 250, i % 250 + 1);
  }
  return doc;
}

// Waits until `done` holds, polling every millisecond.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The routes file's inode: the materializer replaces the file whenever it writes it.
ino_t FileID(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct ChangeCost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// One route's change, timed from the update's answer to the file written.
std::optional<ChangeCost> TimeChange(const Context& ctx, engine::Service& service,
                                     const Route& route, const std::string& target,
                                     const std::string& file) {
  auto req = engine::RouteRequestFromJson(
      {{"domain", route.Domain}, {"target_host", target}, {"target_port", 9090}});
  if (!req) return std::nullopt;
  const ino_t before = FileID(file);
  const double cpu_before = CPUSeconds();
  const auto start = Clock::now();
  if (auto updated = service.UpdateRoute(ctx, route.RouteID, *req); !updated) {
    fmt::print(stderr, "update failed: {}\n", updated.error().Message());
    return std::nullopt;
  }
  if (!WaitFor([&] { return FileID(file) != before; }, std::chrono::seconds(600))) {
    return std::nullopt;
  }
  // The CPU the process spent on it, which a loaded machine stretches less than the wall time.
  return ChangeCost{.wall_ms = 1000 * Since(start), .cpu_ms = 1000 * (CPUSeconds() - cpu_before)};
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

int Row(int n, int idle_seconds, int changes) {
  // As the server sets its allocator up.
  platform::runtimetune::TuneAllocator();
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("keldra-gateway-scale-{}", ::getpid());
  fs::create_directories(dir / "dynamic");
  auto store = bench::OpenGatewayStore((dir / "bench.db").string());
  if (!store) return 1;
  gateway::Repository* routes = store->routes.get();
  BlockRepository* blocks = store->blocks.get();
  engine::MemoryConfig config;
  Config cfg;
  cfg.Enabled = true;
  cfg.Mode = std::string(kGatewayExternal);
  cfg.NodeMAC = std::string(kMAC);
  cfg.DynamicDir = (dir / "dynamic").string();
  config.value = ToJson(cfg).dump();
  engine::FakeHosts hosts;
  hosts.hosts.push_back({.ID = cluster::hosts::kLocalHostID, .MacAddress = std::string(kMAC)});
  engine::Materializer mat(engine::MaterializerDeps{.Repo = routes,
                                                    .Config = &config,
                                                    .Hosts = &hosts,
                                                    .DataDir = (dir / "data").string(),
                                                    .Blocks = blocks,
                                                    .PassTimeout = std::chrono::seconds(60)});
  engine::Service service(engine::ServiceDeps{.Repo = routes,
                                              .Blocks = blocks,
                                              .Config = &config,
                                              .Hosts = &hosts,
                                              .Mat = &mat,
                                              .BcryptCost = 4});
  auto [ctx, stop] = WithCancel(Context::Background());
  std::jthread loop([&mat, ctx = ctx] { mat.Run(ctx); });

  const std::string doc = Document(n);
  auto start = Clock::now();
  auto imported = service.Import(ctx, doc, false);
  const double import_s = Since(start);
  if (!imported || imported->Created != n) {
    fmt::print(stderr, "import failed: {}\n",
               imported ? imported->Error : imported.error().Message());
    return 1;
  }
  // A pass that began during the import counted fewer routes; the one after it counts them all.
  if (!WaitFor([&] { return mat.Status().RouteCount == n; }, std::chrono::seconds(600))) {
    fmt::print(stderr, "the routes were never rendered: {}\n", mat.Status().LastError);
    return 1;
  }

  const double cpu_before = CPUSeconds();
  start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_pct = 100 * (CPUSeconds() - cpu_before) / Since(start);
  platform::runtimetune::ReleaseFreeMemory();
  const double rss = bench::StatusMiB("VmRSS:");
  const double peak = bench::StatusMiB("VmHWM:");

  auto all = routes->List(ctx);
  if (!all || all->empty()) return 1;
  const std::string file = (dir / "dynamic" / "keldra.yml").string();
  std::vector<double> walls, cpus;
  for (int i = 0; i < changes; ++i) {
    // The middle route first, then others spread over the table.
    const Route& route =
        all->at((all->size() / 2 + static_cast<std::size_t>(i) * 7919) % all->size());
    auto cost = TimeChange(ctx, service, route, fmt::format("10.250.0.{}", i % 250 + 1), file);
    if (!cost) return 1;
    walls.push_back(cost->wall_ms);
    cpus.push_back(cost->cpu_ms);
  }
  const double change_ms = Median(walls);
  const double change_cpu_ms = Median(cpus);

  start = Clock::now();
  auto state = service.GetState(ctx);
  if (!state) return 1;
  const std::string answer = state->dump();
  const double answer_ms = 1000 * Since(start);
  // The page the dashboard asks for.
  start = Clock::now();
  auto paged = service.GetState(ctx, engine::RoutePage{.Offset = 0, .Limit = 50});
  if (!paged) return 1;
  const std::string page = paged->dump();
  const double page_ms = 1000 * Since(start);

  fmt::print(
      "{:>6} routes: import {:8.3f} s | idle {:6.2f} % of a core | change rendered {:8.1f} ms "
      "({:.1f} ms CPU) | answer {:>9} B in {:7.1f} ms, page of 50 {:>6} B in {:5.1f} ms | rss "
      "{:6.1f} MiB (peak {:.1f})\n",
      n, import_s, idle_pct, change_ms, change_cpu_ms, answer.size(), answer_ms, page.size(),
      page_ms, rss, peak);
  std::fflush(stdout);
  stop();
  loop.join();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10, 100, 1000, 10000};
  const char* idle = std::getenv("IDLE_SECONDS");
  const int idle_seconds = idle != nullptr ? std::atoi(idle) : 20;
  const char* changes_env = std::getenv("CHANGES");
  const int changes = changes_env != nullptr ? std::max(1, std::atoi(changes_env)) : 5;
  int failed = 0;
  for (int n : counts) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) std::_Exit(Row(n, idle_seconds, changes));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print("{:>6} routes: failed\n", n);
      failed++;
    }
  }
  return failed == 0 ? 0 : 1;
}
