/*
 * Turns two sources into metric families at each scrape. One collector takes the latest snapshot
 * of the system samples and lets the descriptors of the metric registry read their series from it;
 * the other reads this process's own figures from the proc files and its resource limits. Both
 * append to the caller's list and leave out what they cannot get, so a failed source shortens the
 * scrape without failing it.
 */
#include "app/prometheusmetrics/collectors.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics/registry/registry.h"

namespace keldra::app::prometheusmetrics {

namespace {

MetricType TypeOf(metrics::kind::FamilyType type) {
  // Every type other than a counter is exposed as a gauge.
  return type == metrics::kind::FamilyType::kCounter ? MetricType::kCounter : MetricType::kGauge;
}

// Nothing only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Family Single(const char* name, const char* help, MetricType type, double value) {
  return Family{.name = name, .help = help, .type = type, .samples = {{{}, value}}};
}

}  // namespace

void SystemCollector::Collect(std::vector<Family>& out) const {
  // Calling an empty std::function would throw, so a missing source simply yields no families.
  if (!sys_) return;
  std::optional<metrics::kind::Samples> samples = sys_();
  if (!samples) return;
  std::vector<metrics::kind::Series> series;
  for (const metrics::kind::Descriptor& kind : metrics::registry::Descriptors()) {
    for (const metrics::kind::ExportedFamily& desc : kind.families) {
      Family f{.name = desc.name,
               .help = desc.help,
               .type = TypeOf(desc.type),
               .label_names = desc.label_names};
      // One vector serves all families and keeps its capacity; without the clear, a family would
      // also carry the series of the one before.
      series.clear();
      desc.read(*samples, series);
      f.samples.reserve(series.size());
      for (metrics::kind::Series& s : series) {
        // The labels are moved out, which is fine as the next pass clears the vector.
        f.samples.push_back({std::move(s.label_values), s.value});
      }
      out.push_back(std::move(f));
    }
  }
}

void ProcessCollector::Collect(std::vector<Family>& out) const {
  using enum MetricType;
  const std::string self = proc_root_ + "/self";
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  if (auto stat = Slurp(self + "/stat")) {
    // Fields after the command name, which may itself hold blanks and parentheses.
    std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      // Cut after the last ')': in "42 (a) b) S 1 ..." the name is "a) b", and splitting at the
      // first one would shift every field.
      std::istringstream in(stat->substr(close + 1));
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      // f[0] is field 3 (state); field n is f[n - 3].
      if (f.size() > 21) {
        try {
          // All six figures are parsed before the first is added, so a bad number here adds none
          // of them; a bad boot time further down costs only the start time.
          const double utime = std::stod(f[11]), stime = std::stod(f[12]);
          const double threads = std::stod(f[17]), start = std::stod(f[19]);
          const double vsize = std::stod(f[20]), rss = std::stod(f[21]);
          // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
          // seconds.
          out.push_back(Single("process_cpu_seconds_total",
                               "Total user and system CPU time spent in seconds.", kCounter,
                               (utime + stime) / ticks));
          out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                               kGauge, vsize));
          // The file counts resident memory in pages: 1000 pages of 4096 bytes are 4096000 bytes.
          out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                               kGauge, rss * page));
          out.push_back(
              Single("process_threads", "Number of OS threads in the process.", kGauge, threads));
          if (auto st = Slurp(proc_root_ + "/stat")) {
            std::istringstream lines(*st);
            for (std::string line; std::getline(lines, line);) {
              if (!line.starts_with("btime ")) continue;
              // The boot time is in epoch seconds and the process start in ticks since boot:
              // 1700000000 and 5000 ticks at 100 per second give 1700000050.
              const double boot = std::stod(line.substr(6));
              out.push_back(Single("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", kGauge,
                                   boot + start / ticks));
            }
          }
        } catch (const std::exception&) {
          // A malformed stat file: the figures are left out of this scrape.
        }
      }
    }
  }

  std::error_code ec;
  std::size_t fds = 0;
  for (std::filesystem::directory_iterator it(self + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // An error while opening or stepping also ends the loop, so the count is dropped rather than
  // shown too low.
  if (!ec) {
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", kGauge,
                         static_cast<double>(fds)));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // The soft limit is the one in force. An unlimited one is RLIM_INFINITY, on 64-bit Linux the
    // largest unsigned value, and shows as about 1.8e19.
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", kGauge,
                         static_cast<double>(lim.rlim_cur)));
  }
  if (::getrlimit(RLIMIT_AS, &lim) == 0) {
    out.push_back(Single("process_virtual_memory_max_bytes",
                         "Maximum amount of virtual memory available in bytes.", kGauge,
                         static_cast<double>(lim.rlim_cur)));
  }
}

}  // namespace keldra::app::prometheusmetrics
