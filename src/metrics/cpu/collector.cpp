/*
 * Builds one CPU sample from /proc/stat, /proc/loadavg, /proc/cpuinfo and an optional temperature
 * reader. Collect runs the steps in turn: a failed usage or load reading ends it with an error,
 * while a missing temperature, identity or set of times leaves those fields at their defaults.
 * UsagePercent compares new counters with the ones kept from its previous measurement and hands
 * them on to Collect for the times. mu_ guards the counters, the cached share and both read
 * buffers; info_mu_ guards the cached identity, so reading /proc/cpuinfo does not hold up the
 * usage figures.
 */
#include "metrics/cpu/collector.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "lib/base/strings.h"
#include "lib/sys/fs.h"
#include "lib/sys/loadavg.h"

namespace keldra::metrics::cpu {
namespace {

// Sensor key fragments that name a processor sensor, most specific first: Linux hwmon and
// thermal-zone names, then the SMC keys of Apple machines.
constexpr std::array<std::string_view, 41> kCPUSensorFragments = {
    "coretemp", "k10temp",     "k8temp",    "cpu_thermal", "acpitz",        "thermal_zone0",
    "cpu",      "core",        "processor", "cpu0",        "cpu1",          "cpu2",
    "cpu3",     "cpu_thermal", "cpu_core",  "cpu_die",     "cpu_proximity", "tc0p",
    "tc0d",     "tc0h",        "tg0p",      "tg0d",        "tg0h",          "th0p",
    "tm0p",     "tm0s",        "tn0p",      "tn0d",        "tn0h",          "ti0p",
    "ti1p",     "ta0p",        "ta1p",      "tw0p",        "tb0t",          "tb1t",
    "tb2t",     "tb3t",        "thermal",   "temp",        "temperature"};

// These four are in the list above as well, so the first pass has already seen a reading that
// matches here. The array size must equal the number of names: spare elements would be empty
// strings, which every key contains.
constexpr std::array<std::string_view, 4> kThermalFragments = {"thermal", "temp", "cpu", "core"};

template <std::size_t N>
bool ContainsAny(std::string_view key, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return strings::Contains(key, f); });
}

}  // namespace

double ChooseCPUTemperature(const std::vector<TemperatureReading>& readings,
                            const log::Logger& logger) {
  double value = 0;
  for (const TemperatureReading& r : readings) {
    if (!ContainsAny(strings::ToLower(r.SensorKey), kCPUSensorFragments)) continue;
    // A match that is not above 0 is kept while the search goes on, so a later match replaces it:
    // acpitz at 0, then cpu_thermal at 44, gives 44. A lone match at -5 stays, because the steps
    // below run only for exactly 0.
    value = r.Temperature;
    logger.Debug("Found CPU temperature sensor",
                 {{"key", r.SensorKey}, {"temperature", r.Temperature}});
    if (value > 0) break;
  }
  if (value == 0) {
    for (const TemperatureReading& r : readings) {
      if (!ContainsAny(strings::ToLower(r.SensorKey), kThermalFragments)) continue;
      value = r.Temperature;
      logger.Debug("Using thermal sensor as fallback",
                   {{"key", r.SensorKey}, {"temperature", r.Temperature}});
      break;
    }
  }
  // A generic key that read 0 leads here too: nvme_composite at 38 followed by acpitz at 0 gives
  // 38.
  if (value == 0 && !readings.empty()) {
    const TemperatureReading& first = readings.front();
    if (first.Temperature > 0 && first.Temperature < 150) {
      value = first.Temperature;
      logger.Debug("Using first available temperature sensor",
                   {{"key", first.SensorKey}, {"temperature", first.Temperature}});
    }
  }
  return value;
}

int AvailableCores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask does not fit in cpu_set_t; the count then comes
    // from hardware_concurrency, which may be 0 and is raised to 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

CPUCollector::CPUCollector(log::Logger logger, CollectorOptions options)
    : logger_(std::move(logger)),
      roots_(std::move(options.roots)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      temperatures_(options.temperatures),
      cores_(options.cores > 0 ? options.cores : AvailableCores()),
      ticks_per_second_(static_cast<double>(options.ticks_per_second > 0 ? options.ticks_per_second
                                                                         : ::sysconf(_SC_CLK_TCK))),
      stat_file_(roots_.proc + "/stat", 4u << 20),
      loadavg_file_(roots_.proc + "/loadavg", 4096) {
  // sysconf returns -1 on failure, and SetTimes divides by this value.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
  // The first busy share is measured from here; without this reading it would be the average
  // since boot.
  std::lock_guard lock(mu_);
  // A failed reading is dropped here and the collector is still built. have_usage_ stays false
  // either way, so the first Collect measures at once instead of answering the initial 0.
  if (auto t = ReadTicks()) last_ticks_ = *t;
}

// The caller must hold mu_, since the text goes through the shared stat_buf_.
Result<sys::CPUTicks> CPUCollector::ReadTicks() {
  if (auto st = stat_file_.ReadInto(stat_buf_); !st) return Fail(st.error());
  return sys::ParseCPUStat(stat_buf_);
}

Result<double> CPUCollector::UsagePercent(std::optional<sys::CPUTicks>& fresh) {
  // Held across the read, so concurrent callers wait for one reading and share it.
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_.Now();
  // The comparison is strict: at exactly 3 s a new measurement is taken. A failed read below
  // changes none of the cached state, so the next caller tries again and measures over the longer
  // span.
  if (have_usage_ && now - last_usage_at_ < kUsageFor) return last_usage_;
  auto ticks = ReadTicks();
  if (!ticks) return Fail(ticks.error());
  // The share must be computed before last_ticks_ is overwritten, or the reading would be compared
  // with itself.
  last_usage_ = sys::BusyPercent(last_ticks_, *ticks);
  last_ticks_ = *ticks;
  last_usage_at_ = now;
  have_usage_ = true;
  // Set only when a reading was taken; a cached answer leaves it empty, which tells Collect to
  // read the times itself.
  fresh = *ticks;
  return last_usage_;
}

std::optional<sys::CPUInfo> CPUCollector::Identity() {
  std::lock_guard lock(info_mu_);
  const Clock::TimePoint now = clock_.Now();
  if (have_info_ && now - info_at_ < kIdentityFor) return info_;
  auto previous = [&]() -> std::optional<sys::CPUInfo> {
    // info_at_ is not renewed on this path, so each later call tries the file again until a read
    // succeeds.
    if (have_info_) return info_;
    return std::nullopt;
  };
  auto text = sys::ReadFile(roots_.proc + "/cpuinfo");
  if (!text) {
    logger_.Warn("Failed to collect CPU info", {{"error", text.error()}});
    return previous();
  }
  auto infos = sys::ParseCPUInfo(*text);
  if (infos.empty()) return previous();
  // The first processor listed stands for the whole machine.
  info_ = std::move(infos.front());
  info_at_ = now;
  have_info_ = true;
  return info_;
}

void CPUCollector::SetTimes(CPUMetric& m, const sys::CPUTicks& t) const {
  auto seconds = [&](std::uint64_t ticks) {
    // Converted before dividing, so fractions survive: 100020 ticks at 100 per second are 1000.2
    // s.
    return static_cast<double>(ticks) / ticks_per_second_;
  };
  m.User = seconds(t.user);
  m.System = seconds(t.system);
  m.Idle = seconds(t.idle);
  m.Nice = seconds(t.nice);
  m.Iowait = seconds(t.iowait);
  m.Irq = seconds(t.irq);
  m.Softirq = seconds(t.softirq);
  m.Steal = seconds(t.steal);
  m.Guest = seconds(t.guest);
  m.GuestNice = seconds(t.guest_nice);
}

Result<CPUMetric> CPUCollector::Collect(const Context& ctx) {
  CPUMetric m;
  // The fields of a debug line are formatted (numbers to text) before the logger's level is
  // looked at: build them only when they will be written.
  const bool debug = logger_.Enabled(log::Level::kDebug);
  logger_.Debug("Collecting CPU usage percentage");
  std::optional<sys::CPUTicks> ticks;
  auto usage = UsagePercent(ticks);
  if (!usage) {
    logger_.Error("Failed to collect CPU usage percentage", {{"error", usage.error()}});
    return Fail(usage.error());
  }
  m.UsagePercent = *usage;
  m.Cores = cores_;

  logger_.Debug("Collecting CPU load averages");
  // The lambda keeps the lock to the read and parse, which share load_buf_ with concurrent
  // callers.
  auto load = [&]() -> Result<sys::LoadAvg> {
    std::lock_guard lock(mu_);
    if (auto st = loadavg_file_.ReadInto(load_buf_); !st) return Fail(st.error());
    return sys::ParseLoadAvg(load_buf_);
  }();
  if (!load) {
    logger_.Error("Failed to collect CPU load averages", {{"error", load.error()}});
    return Fail(load.error());
  }
  m.LoadAvg1 = load->load1;
  m.LoadAvg5 = load->load5;
  m.LoadAvg15 = load->load15;

  logger_.Debug("Collecting CPU temperature");
  // A null reader becomes an error result, so both ways of having no temperature take the same
  // branch and leave it at 0.
  auto readings = temperatures_ != nullptr
                      ? temperatures_->Temperatures(ctx)
                      : Result<std::vector<TemperatureReading>>(Fail(Error("no sensor reader")));
  if (!readings) {
    if (debug) logger_.Debug("No CPU temperature available", {{"error", readings.error()}});
  } else {
    if (debug) logger_.Debug("Found temperature sensors", {{"count", readings->size()}});
    m.Temperature = ChooseCPUTemperature(*readings, logger_);
  }

  if (auto info = Identity()) {
    m.VendorID = info->vendor_id;
    m.Family = info->family;
    m.Model = info->model;
    m.ModelName = info->model_name;
    m.Mhz = info->mhz;
    m.CacheSize = info->cache_size;
    m.Flags = info->flags;
    m.Microcode = info->microcode;
  }

  // The usage reading, when one was just taken, already holds the times: /proc/stat is read at
  // most once per collection.
  if (!ticks) {
    // mu_ is not recursive; UsagePercent has released it by now. This reading is not stored in
    // last_ticks_, so the next busy share still spans the time since the last measurement.
    std::lock_guard lock(mu_);
    auto t = ReadTicks();
    if (t) {
      ticks = *t;
    } else {
      logger_.Warn("Failed to collect CPU times", {{"error", t.error()}});
    }
  }
  if (ticks) SetTimes(m, *ticks);

  if (debug) {
    logger_.Debug(
        "CPU metrics collected successfully",
        {{"usage_percent", m.UsagePercent}, {"cores", m.Cores}, {"temperature", m.Temperature}});
  }
  return m;
}

}  // namespace keldra::metrics::cpu
