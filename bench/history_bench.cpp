// What a dashboard's day view costs: one host with a day of samples every 10 s in SQLite (8640
// rows per kind), read through the whole history endpoint in process (host resolution, the
// kind's service and repository, JSON encoding), as GET /api/v1/<kind>?hours=24 does.
//
// Each benchmark reports the median and the 99th percentile of single requests (p50_ms, p99_ms)
// besides Google Benchmark's mean.

#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/hosts/service.h"
#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "metrics/cpu/handler.h"
#include "metrics/cpu/service.h"
#include "metrics/detail/entities.h"
#include "metrics/disk/handler.h"
#include "metrics/gpu/handler.h"
#include "metrics/history/history.h"
#include "metrics/memory/handler.h"
#include "metrics/memory/service.h"
#include "metrics/network/handler.h"
#include "testing/fake_clock.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 8640;  // a day every 10 s
// With kRows this sets the span of the data: the oldest row lies 8639 * 10 s = 86,390 s back, 10 s
// inside the 24 hours that the requests ask for.
constexpr auto kInterval = 10s;

// For failures while the data is being set up, where there is no benchmark state to report them
// to. The view need not end in a NUL, hence the explicit length in the format.
[[noreturn]] void Die(std::string_view what, const Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.Message().c_str());
  std::exit(1);
}

// Fills the collector parameter of the metric services. The benchmarks read stored rows only, so a
// call that did reach a collector shows up as an error instead of measuring this machine.
template <typename T>
class NoCollector final : public metrics::kind::Collector<T> {
 public:
  Result<T> Collect(const Context&) override { return Fail(Error("not collected here")); }
};

// Takes the column names from the table definition, so the statement follows the schema. Fill
// binds its values by these same names, so a renamed column has to be renamed there too.
std::string InsertSQL(const db::Table& t) {
  std::vector<std::string> columns;
  for (const db::Column& c : t.columns) columns.push_back(c.name);
  return db::UpsertSQL(t.name, columns, t.primary_key, {});
}

// The database and every handler over it, built once per run.
class Day {
 public:
  // Built on the first call and kept until the process exits. The benchmarks call this before
  // their timed loops, so creating and filling the database is not in their figures.
  static Day& Get() {
    static Day day;
    return day;
  }

  // The returned function calls the handler directly, with no socket or URL routing in between. It
  // captures this, which stays valid because the only Day is the static one in Get. Any kind not
  // named here gets the gpu handler.
  std::function<void(http::Request&, http::Response&)> Route(std::string_view kind) {
    if (kind == "cpu") return [this](auto& q, auto& r) { cpu_->HandleCPUStats(q, r); };
    if (kind == "memory") return [this](auto& q, auto& r) { memory_->HandleMemoryStats(q, r); };
    if (kind == "disk") return [this](auto& q, auto& r) { disk_->HandleDiskStats(q, r); };
    if (kind == "network") return [this](auto& q, auto& r) { network_->HandleNetworkStats(q, r); };
    return [this](auto& q, auto& r) { gpu_->HandleGPUStats(q, r); };
  }

  // Host 1 is the ID that Fill writes its rows under, and 24 is the same range of hours that
  // DayView requests.
  std::vector<metrics::cpu::HistoricalCPUMetric> CPURows() {
    auto rows = cpu_repo_->GetHistoricalMetricsByHost(Context::Background(), 1, 24);
    if (!rows) Die("cpu rows", rows.error());
    return std::move(*rows);
  }

 private:
  // The clock starts on a whole second, and since the samples lie whole multiples of 10 s before
  // it, their times have no fraction either.
  Day() : clock_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldra-history-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // NUL; the vector's copy of the characters has none until it is added.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = buf.data();
    auto db = db::Database::OpenSQLite((dir_ / "keldra.db").string());
    if (!db) Die("open", db.error());
    db_ = std::move(*db);
    for (const db::Table& t :
         {cluster::hosts::HostsTable(), cluster::hosts::PendingChangesTable(),
          metrics::cpu::Table(), metrics::memory::Table(), metrics::disk::Table(),
          metrics::network::Table(), metrics::gpu::Table(), metrics::detail::Table()}) {
      if (auto st = db::AutoMigrate(*db_, t); !st) Die("migrate " + t.name, st.error());
    }

    // Keeps log lines off stderr, so they neither mix with the benchmark's messages nor add
    // terminal writes to the timed requests.
    log::Options quiet;
    quiet.to_stderr = false;
    logger_ = log::Logger(quiet);
    host_repo_ = cluster::hosts::NewRepository(*db_, {.clock = &clock_});
    // The host's identity is fixed here instead of being read from the machine, so the host is the
    // same wherever the benchmark runs.
    hosts_ = std::make_unique<cluster::hosts::HostService>(
        logger_, *host_repo_,
        cluster::hosts::ServiceOptions{
            .collect =
                [](const Context&) {
                  return Result<cluster::hosts::HostInfo>(cluster::hosts::HostInfo{
                      .Name = "node1", .MacAddress = "02:42:ac:11:00:02", .OS = "linux"});
                },
            .clock = &clock_});
    // Comes after the migrations, which make the hosts table, and before any request, because the
    // handlers are given this service to resolve the host. Fill's rows carry host_id 1 and so
    // count on this being the first host in a new database.
    if (auto host = hosts_->RegisterOrUpdateCurrentHost(Context::Background()); !host) {
      Die("register", host.error());
    }
    Fill();

    cpu_repo_ = std::make_unique<metrics::cpu::CPURepository>(*db_, clock_);
    memory_repo_ = std::make_unique<metrics::memory::MemoryRepository>(*db_, clock_);
    disk_repo_ = metrics::disk::NewRepository(*db_, clock_);
    network_repo_ = metrics::network::NewRepository(*db_, clock_);
    gpu_repo_ = metrics::gpu::NewRepository(*db_, clock_);
    // The processor identity that the latest sample carries, as the collector stores it.
    metrics::cpu::CPUMetric identity{.UsagePercent = 12,
                                     .Cores = 8,
                                     .VendorID = "GenuineIntel",
                                     .ModelName = "Intel(R) Xeon(R) Silver 4214 CPU @ 2.20GHz",
                                     .Mhz = 2200};
    // Fill binds no processor identity, so it is saved separately, at the clock's time, which is
    // also the time of Fill's newest row (i = 0).
    if (auto st = cpu_repo_->SaveCurrentMetricAt(Context::Background(), identity, 1, clock_.Now());
        !st) {
      Die("cpu identity", st.error());
    }
    cpu_service_ = metrics::cpu::NewService(logger_, cpu_collector_, *cpu_repo_);
    memory_service_ = metrics::memory::NewService(logger_, memory_collector_, *memory_repo_);
    disk_service_ = metrics::disk::NewService(logger_, disk_collector_, *disk_repo_);
    network_service_ =
        metrics::network::NewService(logger_, network_collector_, *network_repo_, clock_);
    gpu_service_ = metrics::gpu::NewService(logger_, gpu_collector_, *gpu_repo_);
    cpu_ = metrics::cpu::NewHandler(logger_, *cpu_service_, *hosts_);
    memory_ = metrics::memory::NewHandler(logger_, *memory_service_, *hosts_);
    disk_ = metrics::disk::NewHandler(logger_, *disk_service_, *hosts_);
    network_ = metrics::network::NewHandler(logger_, *network_service_, *hosts_);
    gpu_ = metrics::gpu::NewHandler(logger_, *gpu_service_, *hosts_);
  }

  // Closes the database before its directory is deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Day() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A day of one host's rows, oldest first, ending on the clock; written with the statements the
  // repositories use, in one transaction.
  void Fill() {
    const std::string cpu = InsertSQL(metrics::cpu::Table());
    const std::string memory = InsertSQL(metrics::memory::Table());
    const std::string disk = InsertSQL(metrics::disk::Table());
    const std::string network = InsertSQL(metrics::network::Table());
    const std::string gpu = InsertSQL(metrics::gpu::Table());
    // One transaction for all 43,200 inserts (8640 rows in five tables); with a commit for each,
    // SQLite would have to sync the file every time and the setup would take far longer.
    auto st = db_->InTransaction([&](db::Session& s) -> Status {
      long long host = 1;
      // Counts down so that the rows go in by rising time: i = 8639 is the oldest and i = 0 falls
      // on the clock itself.
      for (int i = kRows - 1; i >= 0; --i) {
        long long ts = db::StoredTime(clock_.Now() - kInterval * i);
        // A smooth curve between -1 and 1 that repeats about every 565 rows, or 94 minutes, so the
        // values vary over the day yet are the same in each run. Usage moves between 5 and 65; at
        // i = 0 the wave is 0 and usage is 35.
        double wave = std::sin(i / 90.0);
        double usage = 35 + 30 * wave, load1 = 2.5 + wave, load5 = 2.4 + wave * 0.6,
               load15 = 2.3 + wave * 0.3, temperature = 52 + 9 * wave;
        // SOCI runs the statement at the end of the full expression and binds by reference, so
        // each bound value is a named local that is still alive then.
        s.Sql() << cpu, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
            soci::use(usage, "usage"), soci::use(load1, "load_avg_1"),
            soci::use(load5, "load_avg_5"), soci::use(load15, "load_avg_15"),
            soci::use(temperature, "temperature");
        // Used memory swings between 20 % and 60 % of the total. At i = 0 it is 40 %, or
        // 13,743,895,347 bytes. The disk and gpu rows below reuse these numbers.
        long long total = 34'359'738'368LL, used = static_cast<long long>(total * (0.4 + wave / 5));
        double percent = 100.0 * used / total;
        s.Sql() << memory, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
            soci::use(percent, "usage_percent"), soci::use(used, "used_bytes"),
            soci::use(total, "total_bytes");
        s.Sql() << disk, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
            soci::use(percent, "usage_percent"), soci::use(used, "used_bytes"),
            soci::use(total, "total_bytes");
        // The network table keeps its interfaces as JSON text in one column, so this kind's rows
        // are wider than plain numbers. std::to_string writes six decimals: at i = 0 the sent
        // speed is 900.000000.
        std::string rates = R"([{"name":"eth0","speed_kbps_sent":)" + std::to_string(900 + wave) +
                            R"(,"speed_kbps_recv":)" + std::to_string(4000 + wave * 100) + "}]";
        s.Sql() << network, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
            soci::use(rates, "interfaces");
        s.Sql() << gpu, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
            soci::use(usage, "usage_percent"), soci::use(used, "memory_used"),
            soci::use(total, "memory_total");
      }
      return Ok();
    });
    if (!st) Die("fill", st.error());
  }

  // The order matters: handlers are built from services, services from repositories and
  // collectors, and repositories from the database and the clock. Members are destroyed in
  // reverse, so each handler goes before its service and each service before its repository.
  keldra::testing::FakeClock clock_;
  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  log::Logger logger_;
  std::unique_ptr<cluster::hosts::Repository> host_repo_;
  std::unique_ptr<cluster::hosts::HostService> hosts_;
  NoCollector<metrics::cpu::CPUMetric> cpu_collector_;
  NoCollector<metrics::memory::MemoryMetric> memory_collector_;
  NoCollector<metrics::disk::DiskMetric> disk_collector_;
  NoCollector<metrics::network::NetworkMetric> network_collector_;
  NoCollector<metrics::gpu::GPUMetric> gpu_collector_;
  std::unique_ptr<metrics::cpu::CPURepository> cpu_repo_;
  std::unique_ptr<metrics::memory::MemoryRepository> memory_repo_;
  std::unique_ptr<metrics::disk::Repository> disk_repo_;
  std::unique_ptr<metrics::network::Repository> network_repo_;
  std::unique_ptr<metrics::gpu::Repository> gpu_repo_;
  std::unique_ptr<metrics::cpu::Service> cpu_service_;
  std::unique_ptr<metrics::memory::Service> memory_service_;
  std::unique_ptr<metrics::disk::Service> disk_service_;
  std::unique_ptr<metrics::network::Service> network_service_;
  std::unique_ptr<metrics::gpu::Service> gpu_service_;
  std::unique_ptr<metrics::cpu::Handler> cpu_;
  std::unique_ptr<metrics::memory::Handler> memory_;
  std::unique_ptr<metrics::disk::Handler> disk_;
  std::unique_ptr<metrics::network::Handler> network_;
  std::unique_ptr<metrics::gpu::Handler> gpu_;
};

// Nearest rank on a sorted copy, so the caller's list keeps its order. With 100 values and p =
// 0.99 the rank is 99 and the index 98, the second largest; with 300 values it is index 296, the
// fourth largest. The list must hold at least one value.
double Percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  std::size_t at = static_cast<std::size_t>(std::ceil(p * sorted.size())) - 1;
  return sorted[std::min(at, sorted.size() - 1)];
}

// Times each request itself, because Google Benchmark gives only a mean over the loop and
// percentiles need the single values. The time covers building the request, the handler and its
// JSON body.
void DayView(benchmark::State& state, std::string kind) {
  auto route = Day::Get().Route(kind);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    http::Request req;
    // The request is filled in by hand, so the path and the query are set separately as well as
    // together in the target.
    req.method = "GET";
    req.target = "/api/v1/" + kind + "?hours=24";
    req.path = "/api/v1/" + kind;
    req.raw_query = "hours=24";
    http::Response resp;
    route(req, resp);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    // Checked after the time is taken, so the check is not part of it. A failed request ends the
    // benchmark with the response body as its message, and no percentiles are reported.
    if (resp.status != 200) {
      state.SkipWithError(resp.body.c_str());
      return;
    }
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["body_KiB"] = static_cast<double>(bytes) / 1024;
}

// Where the CPU day view's time goes: the repository's read alone, and the encoding alone.
void CPUDayRead(benchmark::State& state) {
  Day& day = Day::Get();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = day.CPURows();
    benchmark::DoNotOptimize(got.data());
    // Reported as a counter so that a read that returned fewer rows than expected is not mistaken
    // for a fast one.
    rows = got.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void CPUDayEncode(benchmark::State& state) {
  Day& day = Day::Get();
  // Read once, outside the loop, so that the loop times the encoding alone. The latest sample is a
  // made-up one for the same reason.
  auto rows = day.CPURows();
  std::optional<metrics::cpu::CPUMetric> latest = metrics::cpu::CPUMetric{.UsagePercent = 1};
  for (auto _ : state) {
    std::string body = metrics::history::HistoryBody(latest, rows);
    benchmark::DoNotOptimize(body.data());
  }
}

// The fixed iteration count makes these two comparable with each other and leaves out the
// library's own search for a count.
BENCHMARK(CPUDayRead)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(CPUDayEncode)->Iterations(100)->Unit(benchmark::kMillisecond);

// The string becomes DayView's kind and so picks the handler. The cpu view runs 300 times against
// 100 for the others, which rests its 99th percentile on more than the two slowest requests.
BENCHMARK_CAPTURE(DayView, cpu, std::string("cpu"))->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DayView, memory, std::string("memory"))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DayView, disk, std::string("disk"))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DayView, network, std::string("network"))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DayView, gpu, std::string("gpu"))->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldra

BENCHMARK_MAIN();
