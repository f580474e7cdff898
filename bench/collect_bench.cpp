// What one collection cycle costs on this machine: the six host metric collectors (cpu, memory,
// disk, network, gpu, sensors) against the real /proc and /sys (HOST_PROC, HOST_SYS and
// HOST_ROOT apply as in the server), one after the other as one cycle. Times are CPU time of
// the whole process (the mount guard's and the sensor reader's worker threads included), per
// cycle; "allocs" counts heap allocations per cycle.
//
// Each kind is also measured alone, to show where a cycle's time goes. Run with
//   ninja -C <build> keldra_collect_bench && <build>/bench/keldra_collect_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "metrics/cpu/collector.h"
#include "metrics/disk/collector.h"
#include "metrics/disk/mounts.h"
#include "metrics/gpu/collector.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/memory/collector.h"
#include "metrics/network/collector.h"
#include "metrics/network/speed.h"
#include "metrics/sensors/cpu_temperatures.h"
#include "metrics/sensors/service.h"
#include "platform/hostnet/hostnet.h"

// Every heap allocation of the process passes through here, so a cycle's allocations can be
// counted without a profiler. GCC sees the replaced operators inlined as malloc/free pairs and
// takes them for mismatched ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace keldra {
namespace {

// The configuration as the server reads it; a DB_TYPE it refuses leaves the defaults.
app::config::Config ServerConfig() {
  auto cfg = app::config::Load();
  return cfg ? *cfg : app::config::Config{};
}

// The collectors as the server builds them, once per process.
struct Machine {
  log::Logger logger{log::Options{.level = log::Level::kInfo, .to_stderr = false}};
  app::config::Config cfg = ServerConfig();
  metrics::kind::Roots roots = cfg.Roots;
  platform::hostnet::View view{{.host_trees = cfg.HostNetwork}};
  metrics::sensors::CPUTemperatures cpu_temps{metrics::sensors::DefaultReader(roots.sys)};
  metrics::cpu::CPUCollector cpu{logger, {.roots = roots, .temperatures = &cpu_temps}};
  metrics::memory::MemoryCollector memory{logger, roots};
  metrics::disk::Collector disk{logger, {.roots = roots, .host_root = cfg.HostRoot}};
  metrics::network::Collector network{logger, {.roots = roots, .view = &view}};
  metrics::network::NetworkSpeedCalculator speeds;
  metrics::gpu::Collector gpu{logger, std::make_unique<metrics::gpu::DrmReader>(roots.sys)};
  metrics::sensors::Collector sensors{logger, metrics::sensors::DefaultReader(roots.sys)};
  Context ctx = Context::Background();

  // The network service's collection: the sample and its rates.
  void Network() {
    auto m = network.Collect(ctx);
    if (!m) return;
    speeds.BeginCalculationBatch();
    for (auto& i : m->Interfaces) {
      auto s =
          speeds.CalculateSpeed(i.Name, i.BytesSent, i.BytesRecv, i.PacketsSent, i.PacketsRecv);
      i.SpeedKbpsSent = s.SpeedKbpsSent;
      i.SpeedKbpsRecv = s.SpeedKbpsRecv;
    }
    speeds.EndCalculationBatch();
    benchmark::DoNotOptimize(m);
  }
};

Machine& TheMachine() {
  static Machine* m = new Machine();
  return *m;
}

template <typename F>
void Run(benchmark::State& state, F&& cycle) {
  cycle();  // the first cycle opens files, fills caches and starts workers
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) cycle();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_FullCollection(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] {
    benchmark::DoNotOptimize(m.cpu.Collect(m.ctx));
    benchmark::DoNotOptimize(m.memory.Collect(m.ctx));
    benchmark::DoNotOptimize(m.disk.Collect(m.ctx));
    m.Network();
    benchmark::DoNotOptimize(m.gpu.Collect(m.ctx));
    benchmark::DoNotOptimize(m.sensors.Collect(m.ctx));
  });
}
BENCHMARK(BM_FullCollection)->MeasureProcessCPUTime()->UseRealTime();

void BM_CPU(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { benchmark::DoNotOptimize(m.cpu.Collect(m.ctx)); });
}
BENCHMARK(BM_CPU)->MeasureProcessCPUTime()->UseRealTime();

void BM_Memory(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { benchmark::DoNotOptimize(m.memory.Collect(m.ctx)); });
}
BENCHMARK(BM_Memory)->MeasureProcessCPUTime()->UseRealTime();

void BM_Disk(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { benchmark::DoNotOptimize(m.disk.Collect(m.ctx)); });
}
BENCHMARK(BM_Disk)->MeasureProcessCPUTime()->UseRealTime();

void BM_Network(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { m.Network(); });
}
BENCHMARK(BM_Network)->MeasureProcessCPUTime()->UseRealTime();

void BM_GPU(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { benchmark::DoNotOptimize(m.gpu.Collect(m.ctx)); });
}
BENCHMARK(BM_GPU)->MeasureProcessCPUTime()->UseRealTime();

void BM_Sensors(benchmark::State& state) {
  Machine& m = TheMachine();
  Run(state, [&] { benchmark::DoNotOptimize(m.sensors.Collect(m.ctx)); });
}
BENCHMARK(BM_Sensors)->MeasureProcessCPUTime()->UseRealTime();

// The floor under a cycle: the same files read whole through descriptors kept open,
// and the same mounts' statfs, in a plain loop on this thread: what a cycle would cost if it did
// nothing but read.
void BM_FileReadFloor(benchmark::State& state) {
  Machine& m = TheMachine();
  const std::string& proc = m.roots.proc;
  std::vector<int> fds;
  for (const char* f : {"stat", "loadavg", "meminfo", "diskstats", "net/dev"}) {
    int fd = ::open((proc + "/" + f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds.push_back(fd);
  }
  // The mounts a cycle measures: "/" and every mount point it does not skip, once each.
  std::vector<std::string> mounts = {"/"};
  if (auto d = m.disk.Collect(m.ctx); d && d->Partitions) {
    for (const auto& p : *d->Partitions) {
      sys::MountEntry e{.mountpoint = p.Mountpoint, .fstype = p.Fstype};
      if (!metrics::disk::SkipUsage(e) && std::ranges::find(mounts, p.Mountpoint) == mounts.end()) {
        mounts.push_back(p.Mountpoint);
      }
    }
  }
  static char buf[64 * 1024];
  for (auto _ : state) {
    // Each file whole: the kernel fills a page of records per read call, so with many links
    // net/dev takes more than one read, and the end is known only when a read finds nothing.
    for (int fd : fds) {
      off_t at = 0;
      for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0;) at += n;
      benchmark::DoNotOptimize(at);
    }
    for (const auto& p : mounts) {
      struct statfs st {};
      benchmark::DoNotOptimize(::statfs(p.c_str(), &st));
    }
  }
  for (int fd : fds) ::close(fd);
  state.counters["files"] = static_cast<double>(fds.size());
  state.counters["mounts"] = static_cast<double>(mounts.size());
}
BENCHMARK(BM_FileReadFloor)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace keldra

BENCHMARK_MAIN();
