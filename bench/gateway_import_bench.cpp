// The gateway import of large documents through the gateway service over SQLite, as the import
// endpoint runs it: the time of a dry run of a Traefik file of 10,000 routers, the memory the
// process holds before, at its peak and after one import of a document near the 1 MiB limit,
// the dry runs of the shapes whose judging once grew with the square of their routers (10,000
// routers on one host's paths, two routers naming 15,000 hosts each) and the applied imports of
// the first and of 17,000 routers, and how four imports
// started at once fare (one runs, the others are turned away). A plain
// program: it prints its figures and asserts nothing.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "gateway_bench_store.h"

namespace {

using namespace keldra;
using namespace keldra::gateway;

// Resets the peak so that VmHWM shows the next step's peak alone.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A Traefik file of n routers sharing one service, each with its own host.
std::string Routers(int n, std::string_view host = "a") {
  std::string doc = "http:\n  routers:\n";
  for (int i = 0; i < n; ++i) {
    doc += fmt::format("    r{0}: {{rule: \"Host(`{1}{0}.example.org`)\", service: s}}\n", i, host);
  }
  doc += "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n";
  return doc;
}

// 5,000 open routers on paths of one host, and 5,000 signed-in ones on a path under each: one
// host group of 10,000.
std::string OneHostPaths(int n) {
  std::string doc = "http:\n  routers:\n";
  for (int i = 0; i < n; ++i) {
    doc += fmt::format(
        "    p{0}: {{rule: \"Host(`one.example.org`) && PathPrefix(`/app{0}`)\", service: s}}\n",
        i);
    doc += fmt::format(
        "    g{0}: {{rule: \"Host(`one.example.org`) && PathPrefix(`/app{0}/admin`)\", service: s, "
        "middlewares: [auth]}}\n",
        i);
  }
  // A hash the store takes, so that the host goes through the whole check and judgement.
  doc +=
      "  middlewares:\n    auth: {basicAuth: {users: "
      "[\"ana:$2y$05$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\"]}}\n";
  doc += "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n";
  return doc;
}

// Two routers naming the same n hosts each, one plain and one over TLS.
std::string ManyHosts(int n) {
  std::string hosts;
  for (int i = 0; i < n; ++i) {
    if (i > 0) hosts += " || ";
    hosts += fmt::format("Host(`h{}.example.org`)", i);
  }
  std::string doc = "http:\n  routers:\n";
  doc += fmt::format("    plain: {{rule: \"{}\", service: s, entryPoints: [web]}}\n", hosts);
  doc += fmt::format(
      "    secure: {{rule: \"{}\", service: s, entryPoints: [websecure], tls: {{}}}}\n", hosts);
  doc += "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n";
  return doc;
}

// A native document of routes near the size limit, each with a few options.
std::string NativeRoutes(std::size_t limit) {
  std::string doc = "routes:\n";
  for (int i = 0;; ++i) {
    std::string one = fmt::format(
        "- {{domain: n{0}.example.org, target_host: 10.0.{1}.{2}, target_port: 8080, "
        "path_prefix: /api, rate_limit_rps: 20, response_headers: \"X-Team: {0}\"}}\n",
        i, i / 250 % 250, i % 250);
    if (doc.size() + one.size() > limit) break;
    doc += one;
  }
  return doc;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("keldra-import-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto store = bench::OpenGatewayStore((dir / "bench.db").string());
  if (!store) return 1;
  auto& routes = store->routes;
  auto& blocks = store->blocks;
  engine::MemoryConfig config;
  engine::FakeHosts hosts;
  engine::FakeReplicator raft;
  engine::Service service(engine::ServiceDeps{.Repo = routes.get(),
                                              .Blocks = blocks.get(),
                                              .Config = &config,
                                              .Hosts = &hosts,
                                              .Raft = &raft,
                                              .Poke = [] {},
                                              .BcryptCost = 4});
  const Context ctx = Context::Background();
  // As the endpoint runs it: the import slot first (turned away while another import holds it).
  auto import = [&](std::string_view doc, bool dry_run) -> Result<importer::ImportResult> {
    auto slot = importer::TakeImportSlot();
    if (!slot) return std::unexpected(slot.error());
    return service.Import(*slot, ctx, doc, dry_run);
  };

  const std::string routers = Routers(10000);
  auto start = std::chrono::steady_clock::now();
  auto dry = import(routers, true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!dry) {
    fmt::print(stderr, "dry run failed: {}\n", dry.error().Message());
    return 1;
  }
  fmt::print("dry run of 10,000 routers ({} KiB): {:.3f} s, {} would be created\n",
             routers.size() / 1024, seconds, dry->Created);

  // The shapes that once cost the square of their routers: each judged on one core.
  const std::pair<const char*, std::string> shapes[] = {
      {"5,000 + 5,000 routers on one host's paths", OneHostPaths(5000)},
      {"10,000 routers on hosts of their own", Routers(10000)},
      {"two routers naming 15,000 hosts each", ManyHosts(15000)},
  };
  for (const auto& [name, doc] : shapes) {
    start = std::chrono::steady_clock::now();
    auto judged = import(doc, true);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("dry run of {} ({} KiB): {:.3f} s, {}\n", name, doc.size() / 1024, seconds,
               judged ? fmt::format("{} would be created", judged->Created)
                      : "refused: " + judged.error().Message());
  }

  // The same shapes applied, the judgement and the writes: what an import costs the server.
  const std::pair<const char*, std::string> applied_shapes[] = {
      {"5,000 + 5,000 routers on one host's paths", OneHostPaths(5000)},
      {"17,000 routers on hosts of their own", Routers(17000, "b")},
  };
  for (const auto& [name, doc] : applied_shapes) {
    start = std::chrono::steady_clock::now();
    const std::clock_t cpu = std::clock();
    auto done = import(doc, false);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("import of {} ({} KiB): {:.3f} s, {:.3f} s of CPU, {}\n", name, doc.size() / 1024,
               seconds, static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC,
               done ? fmt::format("{} created, {}", done->Created,
                                  done->Ok ? "ok" : done->Error.substr(0, 300))
                    : "refused: " + done.error().Message());
  }

  const std::string native = NativeRoutes(1 << 20);
  double before = bench::StatusMiB("VmRSS:");
  ResetPeak();
  start = std::chrono::steady_clock::now();
  auto applied = import(native, false);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!applied) {
    fmt::print(stderr, "import failed: {}\n", applied.error().Message());
    return 1;
  }
  fmt::print(
      "import of {} KiB ({} routes created, {} failed): {:.3f} s; memory {:.0f} MiB before, "
      "{:.0f} MiB at the peak, {:.0f} MiB after\n",
      native.size() / 1024, applied->Created, applied->Failed, seconds, before,
      bench::StatusMiB("VmHWM:"), bench::StatusMiB("VmRSS:"));

  ResetPeak();
  before = bench::StatusMiB("VmRSS:");
  std::vector<std::jthread> runs;
  std::atomic<int> busy = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto r = import(routers, true);
      (r ? done : busy)++;
    });
  }
  runs.clear();
  fmt::print(
      "4 dry runs at once: {} ran, {} turned away; memory {:.0f} MiB before, {:.0f} MiB at "
      "the peak, {:.0f} MiB after\n",
      done.load(), busy.load(), before, bench::StatusMiB("VmHWM:"), bench::StatusMiB("VmRSS:"));
  std::filesystem::remove_all(dir);
  return 0;
}
