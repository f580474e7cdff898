// What one Docker collection cycle costs: the collector against a fake Docker Engine with 100
// containers (a mix of compose projects and lone containers, four in five running), over the real
// unix-socket client. The engine runs in a child process, so the CPU time reported is the
// collector's alone (its worker threads included).
//
//   BM_DockerCycleCold:   a fresh collector: a ping, the listing, 100 inspections, 80 statistics
//                         samples and the start of the background size listing.
//   BM_DockerCycleSteady: a warm collector: the listing and 80 statistics samples, inspections
//                         reused (as in every cycle within 300 s of the last inspection).
//   ...WithProxies:       the same with proxy route discovery reading a Traefik directory of 50
//                         routes and an nginx directory of 50 server blocks, all attached to
//                         containers. Cold, the files are parsed; steady, their routes come from
//                         the 30 s cache and only the attachment runs.
//
// Run with
//   ninja -C <build> keldra_docker_collect_bench && <build>/bench/keldra_docker_collect_bench

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "metrics/docker/collector.h"
#include "testing/fake_docker.h"
#include "testing/temp_dir.h"

namespace {

using keldra::metrics::docker::NewDockerCollector;
namespace testing = keldra::testing;

constexpr int kContainers = 100;

struct Engine {
  pid_t pid = -1;
  std::string host;
};

// Starts the fake engine in a child process and returns its DOCKER_HOST address.
Engine StartEngine() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    testing::FakeDockerEngine engine;
    for (int i = 0; i < kContainers; ++i) {
      testing::FakeContainer c;
      c.id = testing::FakeContainerID(i + 1);
      std::string project = i % 4 == 3 ? "" : "app" + std::to_string(i / 4);
      std::string service = "svc" + std::to_string(i % 4);
      c.names = {"/" +
                 (project.empty() ? "lone" + std::to_string(i) : project + "-" + service + "-1")};
      if (!project.empty()) {
        c.labels = {
            {"com.docker.compose.project", project},
            {"com.docker.compose.service", service},
            {"com.docker.compose.project.config_files", "/srv/" + project + "/compose.yml"},
            {"traefik.enable", "true"},
            {"traefik.http.routers." + project + ".rule", "Host(`" + project + ".example`)"}};
      }
      c.image = "registry.example/app" + std::to_string(i) + ":1";
      c.state = i % 5 == 4 ? "exited" : "running";
      c.ports = {{8080, 10000 + i, "tcp", "0.0.0.0"}, {8080, 10000 + i, "tcp", "::"}};
      c.mounts = {
          {"volume", "data" + std::to_string(i), "/var/lib/docker/volumes/d/_data", "/data", true}};
      c.env = {"PASSWORD=x", "PATH=/usr/bin"};
      c.cpu_total = 1000u * static_cast<unsigned>(i);
      c.system_cpu = 1'000'000;
      c.memory_usage = 50 << 20;
      c.memory_limit = 1 << 30;
      c.networks = {{"eth0", {1000, 2000}}};
      c.blkio = {{"read", 4096}, {"write", 8192}};
      engine.AddContainer(std::move(c));
    }
    std::string host = engine.Host() + "\n";
    if (write(fds[1], host.data(), host.size()) < 0) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string host;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') host += ch;
  close(fds[0]);
  return Engine{pid, host};
}

Engine& TheEngine() {
  static Engine e = StartEngine();
  return e;
}

keldra::log::Logger Quiet() {
  return keldra::log::Logger(
      keldra::log::Options{.level = keldra::log::Level::kError, .to_stderr = false});
}

// 50 Traefik routes to the compose services, 50 nginx server blocks to the lone containers and
// services, as a proxy host would hold them.
const testing::TempDir& ProxyDirs() {
  static testing::TempDir d;
  static const bool written = [] {
    std::string traefik = "http:\n  routers:\n";
    std::string services = "  services:\n";
    std::string nginx;
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      std::string upstream = "app" + std::to_string(i % 25) + "-svc" + std::to_string(i % 3);
      traefik += "    r" + n + ":\n      rule: \"Host(`r" + n + ".example.com`)\"\n" +
                 "      service: s" + n + "\n      entryPoints: [websecure]\n";
      services += "    s" + n +
                  ":\n      loadBalancer:\n        servers:\n          - url: http://" + upstream +
                  ":8080\n";
      nginx += "server {\n  listen 443 ssl;\n  server_name n" + n + ".example.com;\n" +
               "  location / {\n    proxy_pass http://lone" + std::to_string(4 * (i % 25) + 3) +
               ":8080;\n  }\n}\n";
    }
    d.WriteFile("traefik/routes.yml", traefik + services);
    d.WriteFile("nginx/sites.conf", nginx);
    return true;
  }();
  (void)written;
  return d;
}

auto NewCollector(bool proxies = false) {
  std::string host = TheEngine().host;
  std::vector<std::string> traefik, nginx;
  if (proxies) {
    traefik = {ProxyDirs().Join("traefik")};
    nginx = {ProxyDirs().Join("nginx")};
  }
  return NewDockerCollector(Quiet(), traefik, nginx, {.open_client = [host] {
                              return keldra::dockerclient::Client::New({.Host = host});
                            }});
}

void BM_DockerCycleCold(benchmark::State& state) {
  auto ctx = keldra::Context::Background();
  for (auto _ : state) {
    auto c = NewCollector(state.range(0) != 0);
    auto m = c->CollectDockerMetrics(ctx);
    if (!m || m->TotalContainers != kContainers) state.SkipWithError("short inventory");
    state.PauseTiming();
    c.reset();  // waits for the background size listing
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DockerCycleCold)
    ->ArgName("proxies")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DockerCycleSteady(benchmark::State& state) {
  auto ctx = keldra::Context::Background();
  auto c = NewCollector(state.range(0) != 0);
  (void)c->CollectDockerMetrics(ctx);
  for (auto _ : state) {
    auto m = c->CollectDockerMetrics(ctx);
    if (!m || m->TotalContainers != kContainers) state.SkipWithError("short inventory");
    if (state.range(0) != 0 && m) {
      int urls = 0;
      for (const auto& s : *m->Stacks) {
        for (const auto& ct : s.Containers) {
          for (const auto& p :
               ct.Ports.value_or(std::vector<keldra::metrics::docker::DockerPort>{})) {
            urls += !p.PublicURL.empty();
          }
        }
      }
      if (urls == 0) state.SkipWithError("no route attached");
    }
  }
}
BENCHMARK(BM_DockerCycleSteady)
    ->ArgName("proxies")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheEngine();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(TheEngine().pid, SIGTERM);
  waitpid(TheEngine().pid, nullptr, 0);
  return 0;
}
