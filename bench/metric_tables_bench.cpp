// What a day of history costs in the metric tables on SQLite: a fleet of hosts stores one sample
// of each kind every 10 s, one transaction per collection cycle, the way the metric sink and the
// snapshot service write; then one host's day is read back with the history query.
//
//   KELDRA_BENCH_HOURS  hours of samples to store and read back (default 24; 0.5 for a quick run)
//
// Rows are written with the statements the repositories use (insert, nothing on a conflicting
// key). The per-host detail documents (processor identity, mounts and partitions, interfaces,
// GPU devices) go to host_metric_details as the detail store writes them: once per host and kind
// every 10 minutes while unchanged, spread over the hosts.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "metrics/cpu/entities.h"
#include "metrics/cpu/repository.h"
#include "metrics/detail/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/disk/repository.h"
#include "metrics/gpu/entities.h"
#include "metrics/gpu/repository.h"
#include "metrics/memory/entities.h"
#include "metrics/memory/repository.h"
#include "metrics/network/entities.h"
#include "metrics/network/repository.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;

// Host ids run from 1 to kHosts and index hosts_ and details_ as id minus one. The generated wg0
// address puts the id in its last octet, so a fleet of more than 255 hosts would need another
// scheme.
constexpr int kHosts = 50;
// HostState::Advance has this step written into its damping factors as 10.0, so the two must
// change together.
constexpr auto kInterval = 10s;
// The detail store rewrites an unchanged document every 10 minutes.
constexpr int kDetailEveryCycles = 60;
constexpr long long kGiB = 1LL << 30;

// Unset or empty gives 24. Anything else must parse to its last character, so "0.5" passes while
// "2h" ends the process with status 2.
double BenchHours() {
  const char* v = std::getenv("KELDRA_BENCH_HOURS");
  if (v == nullptr || *v == '\0') return 24;
  char* end = nullptr;
  double h = std::strtod(v, &end);
  // Written as !(h > 0) rather than h <= 0 so that NaN, for which every comparison is false, is
  // refused too.
  if (end == v || *end != '\0' || !(h > 0)) {
    std::fprintf(stderr, "KELDRA_BENCH_HOURS must be a positive number of hours\n");
    std::exit(2);
  }
  return h;
}

std::vector<std::string> ColumnNames(const db::Table& t) {
  std::vector<std::string> out;
  for (const db::Column& c : t.columns) out.push_back(c.name);
  return out;
}

// The empty last list names no column to update on a conflicting key. The detail statement in
// Fleet's constructor fills that list instead, because it has to overwrite.
std::string InsertIgnoringDuplicates(const db::Table& t) {
  return db::UpsertSQL(t.name, ColumnNames(t), t.primary_key, {});
}

// One host's readings, moving slowly the way a real machine's do.
struct HostState {
  // Each host owns its generator, seeded from its id, so one host's draws do not shift another's.
  // Walk and Noise both consume it, so adding a draw anywhere changes all of that host's later
  // values.
  std::mt19937_64 rng;
  int cores;
  double usage;
  double load1 = 0, load5 = 0, load15 = 0;
  long long mem_total;
  double mem_frac;
  long long disk_total;
  double disk_frac;
  bool has_docker;
  bool has_wg;
  double gpu_usage;
  // Zero marks a host with an integrated GPU. DetailDocuments then picks the integrated document,
  // and StoreCycle substitutes 8 GiB as the total.
  long long gpu_total;

  // Cores, memory, disk and GPU size all follow host % 5, so a host is small or large in all of
  // them at once. Host 25 gets 2 cores, 4 GiB of memory, a 128 GB disk, starting usage 5 + 25 =
  // 30, memory at 0.3 + 4 * 0.08 = 0.62, and neither docker nor wg. The starting fractions lie
  // inside the bounds that Advance clamps to.
  explicit HostState(int host)
      : rng(0x6b656c647261ULL + static_cast<unsigned>(host)),
        cores(std::vector<int>{2, 4, 8, 16, 32}[host % 5]),
        usage(5 + host % 40),
        mem_total(std::vector<long long>{4, 8, 16, 32, 64}[host % 5] * kGiB),
        mem_frac(0.3 + (host % 7) * 0.08),
        disk_total(std::vector<long long>{128, 256, 512, 1024, 2048}[host % 5] * 1'000'000'000LL),
        disk_frac(0.2 + (host % 9) * 0.07),
        has_docker(host % 2 == 0),
        has_wg(host % 3 == 0),
        gpu_usage(host % 20),
        gpu_total(std::vector<long long>{0, 4, 8, 12, 24}[host % 5] * kGiB) {}

  // A uniform step of at most step either way, then clamped, so a value at a bound stays there
  // until a draw leads back inside.
  double Walk(double v, double step, double lo, double hi) {
    v += std::uniform_real_distribution<double>(-step, step)(rng);
    return std::clamp(v, lo, hi);
  }
  double Noise(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

  // StoreCycle calls this once per host and cycle, before it reads any value, so the rows of one
  // timestamp describe the same state.
  void Advance() {
    usage = Walk(usage, 4, 0.5, 99);
    // Usage as a share of all cores becomes a count of busy ones: 50 % of 8 cores is 4, which the
    // noise spreads over 3.2 to 5.2.
    double running = usage / 100 * cores * Noise(0.8, 1.3);
    // The kernel's damping over one 10 s step for the 1, 5 and 15 minute averages.
    load1 += (running - load1) * (1 - std::exp(-10.0 / 60));
    // Each average closes a fixed share of its gap to running per step. With running at 4 and all
    // three at 0, one step gives about 0.61, 0.13 and 0.04.
    load5 += (running - load5) * (1 - std::exp(-10.0 / 300));
    load15 += (running - load15) * (1 - std::exp(-10.0 / 900));
    mem_frac = Walk(mem_frac, 0.01, 0.1, 0.97);
    // The constant adds a slow upward drift beneath the random steps: over the 8640 cycles of a
    // day it comes to about 0.017, or 1.7 points of disk use.
    disk_frac = Walk(disk_frac + 0.000002, 0.0001, 0.05, 0.99);
    gpu_usage = Walk(gpu_usage, 6, 0, 100);
  }
};

// Doubled braces are fmt's escape for literal ones. The name goes in unescaped, so it must hold no
// quote or backslash.
std::string Rate(std::string_view name, double sent, double recv) {
  return fmt::format(R"({{"name":"{}","speed_kbps_sent":{:.3f},"speed_kbps_recv":{:.3f}}})", name,
                     sent, recv);
}

// The row's rate list: interfaces with traffic and the primary one.
std::string InterfaceRates(HostState& h) {
  std::string out = "[" + Rate("eth0", h.Noise(20, 4000), h.Noise(50, 12000));
  // The draw happens only on docker hosts, and docker0 then appears in roughly 60 % of their
  // samples, so the length of the stored list varies from row to row.
  if (h.has_docker && h.Noise(0, 1) < 0.6)
    out += "," + Rate("docker0", h.Noise(1, 300), h.Noise(1, 300));
  if (h.has_wg) out += "," + Rate("wg0", h.Noise(0.5, 80), h.Noise(0.5, 80));
  return out + "]";
}

struct Details {
  std::string cpu, disk, network, gpu;
};

// Fleet calls this once per host before the first Advance, and h is const, so the documents keep
// the starting disk and GPU figures and every later write stores the same text.
Details DetailDocuments(int host, const HostState& h) {
  Details d;
  d.cpu = fmt::format(
      R"({{"cores":{},"vendor_id":"GenuineIntel","family":"6","model":"85","model_name":"Intel(R) Xeon(R) Silver 4214 CPU @ 2.20GHz","mhz":2200,"cache_size":16896,"microcode":"0x5003604"}})",
      h.cores);
  // Inode figures are derived from bytes by integer division, so total must be at least 16384 or
  // the divisor becomes zero. For /boot/efi, 536870912 bytes at 0.012 give 6442450 used, 32768
  // inodes, 98 of them used, and 0.2991 %.
  auto usage = [](std::string_view path, std::string_view fs, long long total, double frac) {
    long long used = static_cast<long long>(total * frac);
    return fmt::format(
        R"({{"path":"{}","fstype":"{}","total":{},"free":{},"used":{},"used_percent":{:.4f},"inodes_total":{},"inodes_used":{},"inodes_free":{},"inodes_used_percent":{:.4f}}})",
        path, fs, total, total - used, used, frac * 100, total / 16384, used / 65536,
        total / 16384 - used / 65536, 100.0 * (used / 65536) / (total / 16384));
  };
  // All counters are multiples of one base, which keeps them in proportion. They need long long:
  // 9,000,000 * 29 * 8192 is already about 2.1 trillion.
  auto io = [](std::string_view dev, long long base) {
    return fmt::format(
        R"({{"name":"{}","read_count":{},"merged_read_count":{},"write_count":{},"merged_write_count":{},"read_bytes":{},"write_bytes":{},"read_time":{},"write_time":{},"iops_in_progress":0,"io_time":{},"weighted_io":{},"serial_number":"S4EVNF0M{}","label":""}})",
        dev, base * 13, base, base * 29, base * 3, base * 13 * 4096, base * 29 * 8192, base * 2,
        base * 5, base * 4, base * 7, base % 100000);
  };
  // These literals are joined as they stand and do not pass through fmt, so their braces are
  // single, unlike those in the lambdas above.
  d.disk =
      "{\"mounts\":[" + usage("/", "ext4", h.disk_total, h.disk_frac) + "," +
      usage("/boot/efi", "vfat", 536'870'912, 0.012) + "," +
      usage("/srv", "xfs", h.disk_total * 4, h.disk_frac / 2) + "],\"partitions\":[" +
      R"({"device":"/dev/nvme0n1p2","mountpoint":"/","fstype":"ext4","opts":"rw,relatime,errors=remount-ro"},)"
      R"({"device":"/dev/nvme0n1p1","mountpoint":"/boot/efi","fstype":"vfat","opts":"rw,relatime,fmask=0077,dmask=0077"},)"
      R"({"device":"/dev/sda1","mountpoint":"/srv","fstype":"xfs","opts":"rw,noatime,attr2,inode64"}],)"
      "\"io_counters\":[" +
      io("nvme0n1", 9'000'000LL + host) + "," + io("sda", 4'000'000LL + host) + "]}";
  // fmt prints a bool as true or false, which is valid JSON for is_primary as it stands.
  auto iface = [&](std::string_view name, std::string_view ip, std::string_view mac, bool primary) {
    return fmt::format(
        R"({{"name":"{}","ips":["{}"],"mac":"{}","bytes_sent":{},"bytes_recv":{},"packets_sent":{},"packets_recv":{},"speed_kbps_sent":0,"speed_kbps_recv":0,"is_primary":{},"errin":0,"errout":0,"dropin":12,"dropout":0}})",
        name, ip, mac, 912'345'678LL * host, 7'123'456'789LL * host, 1'234'567LL * host,
        8'765'432LL * host, primary);
  };
  d.network = "[" + iface("eth0", fmt::format("10.0.{}.{}", host / 250, host % 250 + 2),
                          fmt::format("52:54:00:12:{:02x}:{:02x}", host / 256, host % 256), true);
  if (h.has_docker) d.network += "," + iface("docker0", "172.17.0.1", "02:42:ac:11:00:01", false);
  if (h.has_wg) d.network += "," + iface("wg0", fmt::format("100.64.0.{}", host), "", false);
  d.network += "]";
  // The first branch is plain text with single braces, the second a format string with doubled
  // ones. The memory_total in the first is 8 GiB, the same total StoreCycle writes for such a
  // host.
  d.gpu =
      h.gpu_total == 0
          ? R"([{"name":"Intel(R) UHD Graphics 630","vendor":"intel","kind":"integrated","usage_percent":3.5,"memory_used":314572800,"memory_total":8589934592,"memory_shared":true,"source":"pdh"}])"
          : fmt::format(
                R"([{{"name":"NVIDIA GeForce RTX 3060","vendor":"nvidia","kind":"discrete","usage_percent":{:.1f},"memory_used":{},"memory_total":{},"source":"pdh"}}])",
                h.gpu_usage, h.gpu_total / 3, h.gpu_total);
  return d;
}

// Owns the temporary database and the simulated hosts that all benchmarks share. The constructor
// prepares empty tables, Fill stores the history once, and the read benchmarks then query it.
class Fleet {
 public:
  // Built on the first call and destroyed at process exit, so a run that executes no benchmark
  // creates no directory or database.
  static Fleet& Get() {
    static Fleet fleet;
    return fleet;
  }

  int Cycles() const { return cycles_; }
  db::Database& Db() { return *db_; }
  bool Filled() const { return filled_; }

  // Stores every cycle; returns the rows written to the five metric tables.
  long long Fill() {
    // Set before the work starts. Callers check Filled first, since another pass would produce the
    // same timestamps and hit the keys already stored.
    filled_ = true;
    long long rows = 0;
    for (int cycle = 0; cycle < cycles_; ++cycle) {
      // A cycle's 250 metric rows, plus any detail documents due, commit together. An error ends
      // the process, so no benchmark goes on to read a partly filled history.
      auto st = db_->InTransaction([&](db::Session& s) -> Status {
        rows += StoreCycle(s, cycle);
        return Ok();
      });
      if (!st) {
        std::fprintf(stderr, "cycle %d: %s\n", cycle, st.error().Message().c_str());
        std::exit(1);
      }
    }
    return rows;
  }

  // File size once the write-ahead journal is folded into the database.
  double FileMiB() {
    // Only the main file is measured below, so pages still sitting in the -wal file would be
    // missing from the size. If the checkpoint fails, a message is printed and the size is
    // returned as it stands.
    auto st = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) std::fprintf(stderr, "checkpoint: %s\n", st.error().Message().c_str());
    return static_cast<double>(std::filesystem::file_size(path_)) / (1 << 20);
  }

  // Space per table and its indexes, when this SQLite has the dbstat table.
  void PrintSpace() {
    // dbstat has a row per page, so summing pgsize by name gives the space of each table and
    // index. An error here only prints a note, and the benchmark's result stands.
    auto st = db_->With([&](db::Session& s) -> Status {
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT name, SUM(pgsize) AS bytes FROM dbstat GROUP BY name "
                              "ORDER BY name");
      std::fprintf(stderr, "space by table and index:\n");
      for (const soci::row& r : rows) {
        std::fprintf(stderr, "  %-40s %8.2f MiB\n", db::Text(r, "name").c_str(),
                     db::Real(r, "bytes") / (1 << 20));
      }
      return Ok();
    });
    if (!st) std::fprintf(stderr, "(no space breakdown: %s)\n", st.error().Message().c_str());
  }

  db::TimePoint Now() const { return now_; }
  double Hours() const { return hours_; }

  db::TimePoint Since() const {
    return now_ - std::chrono::duration_cast<db::TimePoint::duration>(
                      std::chrono::duration<double>(hours_ * 3600));
  }

 private:
  Fleet() : hours_(BenchHours()) {
    // Rounded to whole cycles and at least one: 0.5 hours give 1800 / 10 = 180, while 0.001 hours
    // would round to 0. The per-cycle and per-row counters divide by numbers that depend on this.
    cycles_ = std::max(1, static_cast<int>(std::llround(hours_ * 3600 / kInterval.count())));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldra-metric-bench-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = buf.data();
    path_ = (dir_ / "keldra.db").string();
    auto db = db::Database::OpenSQLite(path_);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
      std::exit(1);
    }
    db_ = std::move(*db);
    for (const db::Table& t :
         {metrics::cpu::Table(), metrics::memory::Table(), metrics::disk::Table(),
          metrics::network::Table(), metrics::gpu::Table(), metrics::detail::Table()}) {
      if (auto st = db::AutoMigrate(*db_, t); !st) {
        std::fprintf(stderr, "migrate %s: %s\n", t.name.c_str(), st.error().Message().c_str());
        std::exit(1);
      }
    }
    // The day ends now, on a cycle boundary; the read window then covers every stored cycle.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    first_ = now_ - kInterval * cycles_;
    for (int h = 1; h <= kHosts; ++h) hosts_.emplace_back(h);
    // Needs hosts_ complete, since each document is built from its host's starting state.
    for (int h = 1; h <= kHosts; ++h) details_.push_back(DetailDocuments(h, hosts_[h - 1]));
    cpu_sql_ = InsertIgnoringDuplicates(metrics::cpu::Table());
    memory_sql_ = InsertIgnoringDuplicates(metrics::memory::Table());
    disk_sql_ = InsertIgnoringDuplicates(metrics::disk::Table());
    network_sql_ = InsertIgnoringDuplicates(metrics::network::Table());
    gpu_sql_ = InsertIgnoringDuplicates(metrics::gpu::Table());
    db::Table details = metrics::detail::Table();
    // On a key already stored this replaces data and updated_at, so a repeated document refreshes
    // its row.
    detail_sql_ = db::UpsertSQL(details.name, ColumnNames(details), details.primary_key,
                                {"data", "updated_at"});
  }

  ~Fleet() {
    // The database must be closed before its directory is removed; left to member destruction,
    // that would happen only after this body. The error_code overload keeps remove_all from
    // throwing out of a destructor.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  long long StoreCycle(db::Session& s, int cycle) {
    // The + 1 puts cycle 0 one interval after first_ and the last cycle exactly on now_.
    db::TimePoint at = first_ + kInterval * (cycle + 1);
    long long ts = db::StoredTime(at);
    long long rows = 0;
    for (long long host = 1; host <= kHosts; ++host) {
      HostState& h = hosts_[host - 1];
      h.Advance();
      double temperature = 38 + h.usage * 0.35 + h.Noise(-1, 1);
      // SOCI binds by reference and runs the statement at the end of the full expression, so each
      // value has to be a variable that lives until then. That is why percentages and byte counts
      // get locals of their own.
      s.Sql() << cpu_sql_, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(h.usage, "usage"), soci::use(h.load1, "load_avg_1"),
          soci::use(h.load5, "load_avg_5"), soci::use(h.load15, "load_avg_15"),
          soci::use(temperature, "temperature");

      // Bytes and percentage both come from mem_frac, so the two columns of a row agree.
      long long mem_used = static_cast<long long>(h.mem_total * h.mem_frac);
      double mem_percent = h.mem_frac * 100;
      s.Sql() << memory_sql_, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(mem_percent, "usage_percent"), soci::use(mem_used, "used_bytes"),
          soci::use(h.mem_total, "total_bytes");

      long long disk_used = static_cast<long long>(h.disk_total * h.disk_frac);
      double disk_percent = h.disk_frac * 100;
      s.Sql() << disk_sql_, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(disk_percent, "usage_percent"), soci::use(disk_used, "used_bytes"),
          soci::use(h.disk_total, "total_bytes");

      std::string rates = InterfaceRates(h);
      s.Sql() << network_sql_, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(rates, "interfaces");

      long long gpu_total = h.gpu_total == 0 ? 8 * kGiB : h.gpu_total;
      // Usage from 0 to 100 maps to a used share from 0.1 to 0.5. At 50 % an 8 GiB GPU shows 2.4
      // GiB in use.
      long long gpu_used = static_cast<long long>(gpu_total * (0.1 + h.gpu_usage / 250));
      s.Sql() << gpu_sql_, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(h.gpu_usage, "usage_percent"), soci::use(gpu_used, "memory_used"),
          soci::use(gpu_total, "memory_total");
      // One for each metric table; detail rows are left out, so us_per_row spreads their cost over
      // the metric rows.
      rows += 5;

      // Adding the host id staggers the writes: host 50 is due in cycle 10, host 25 in cycle 35,
      // host 1 in cycle 59, and each again 60 cycles later. With 50 hosts and 60 slots, at most
      // one host is due per cycle.
      if ((cycle + host) % kDetailEveryCycles == 0) {
        const Details& d = details_[host - 1];
        // Holds pointers to the strings in details_, which does not change after construction, so
        // the documents are not copied for each write.
        const std::pair<std::string, const std::string*> docs[] = {
            {"cpu", &d.cpu}, {"disk", &d.disk}, {"network", &d.network}, {"gpu", &d.gpu}};
        for (const auto& [kind, data] : docs) {
          s.Sql() << detail_sql_, soci::use(host, "host_id"), soci::use(kind, "kind"),
              soci::use(*data, "data"), soci::use(ts, "updated_at");
        }
      }
    }
    return rows;
  }

  double hours_;
  int cycles_ = 0;
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<db::Database> db_;
  // now_ is the time of the last sample; first_ lies one interval before the first one.
  db::TimePoint now_, first_;
  std::vector<HostState> hosts_;
  std::vector<Details> details_;
  std::string cpu_sql_, memory_sql_, disk_sql_, network_sql_, gpu_sql_, detail_sql_;
  bool filled_ = false;
};

void BM_InsertCycles(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  // The fleet outlives a single run of this function, so a repetition would find every key taken
  // and time ignored inserts instead of real ones.
  if (fleet.Filled()) {
    state.SkipWithError("the tables are filled once per run");
    return;
  }
  long long rows = 0;
  // Taken after Fleet::Get, so opening and migrating the database is not counted.
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) rows = fleet.Fill();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["hosts"] = kHosts;
  state.counters["cycles"] = fleet.Cycles();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ms_per_cycle"] = seconds * 1000 / fleet.Cycles();
  state.counters["us_per_row"] = seconds * 1e6 / static_cast<double>(rows);
  state.counters["file_MiB"] = fleet.FileMiB();
  fleet.PrintSpace();
}
// One iteration, because Fill can do its work only once. Real time, because waiting for the disk
// does not show up as CPU time. Registered ahead of the reads, which run after it in registration
// order and find the tables filled.
BENCHMARK(BM_InsertCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The day's end, so that the repositories' windows reach back over the inserted samples.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }

 private:
  TimePoint t_;
};

// Reads one host's window through the kind's own repository, the road of the history endpoints.
template <typename Repo>
void ReadHostWindow(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  // Runs before the timed loop, so the fill does not count towards the read time.
  if (!fleet.Filled()) fleet.Fill();  // when run alone through a filter
  FixedClock clock(fleet.Now());
  Repo repo(fleet.Db(), clock);
  // Host 25 has neither docker0 nor wg0, so its network rows carry eth0 alone.
  const std::uint64_t host = kHosts / 2;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = repo.GetHistoricalMetricsByHost(Context::Background(), host, fleet.Hours());
    if (!got) {
      // Google Benchmark allows leaving the loop early only after SkipWithError, so this call must
      // precede the return.
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    // Keeps the compiler from treating the result as unused and dropping work that should be
    // timed.
    benchmark::DoNotOptimize(got->data());
    rows = got->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A repository fits this template if it can be built from a database and a clock and offers
// GetHistoricalMetricsByHost returning a container or an error.
BENCHMARK_TEMPLATE(ReadHostWindow, metrics::cpu::CPURepository)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ReadHostWindow, metrics::memory::MemoryRepository)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ReadHostWindow, metrics::disk::DiskRepository)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ReadHostWindow, metrics::network::NetworkRepository)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ReadHostWindow, metrics::gpu::GPURepository)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldra

BENCHMARK_MAIN();
