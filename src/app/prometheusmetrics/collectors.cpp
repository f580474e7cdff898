#include "app/prometheusmetrics/collectors.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace keldra::app::prometheusmetrics {

namespace {

// Positions in SystemDescs().
enum SystemIndex {
  kCPUUsage,
  kLoad1,
  kLoad5,
  kLoad15,
  kMemUsage,
  kMemUsed,
  kMemTotal,
  kDiskUsage,
  kDiskUsed,
  kDiskTotal,
  kNetSent,
  kNetRecv,
  kGPUUsage,
  kGPUMemUsed,
  kGPUMemTotal,
};

Family FamilyOf(const SystemDesc& d) {
  return Family{.name = d.name, .help = d.help, .type = d.type, .label_names = d.labels};
}

double AsDouble(std::uint64_t v) { return static_cast<double>(v); }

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

const std::vector<SystemDesc>& SystemDescs() {
  using enum MetricType;
  static const std::vector<SystemDesc> descs = {
      {"system_cpu_usage_percent", "Current CPU utilization percentage.", kGauge, {}},
      {"system_cpu_load_avg_1", "System load average over 1 minute.", kGauge, {}},
      {"system_cpu_load_avg_5", "System load average over 5 minutes.", kGauge, {}},
      {"system_cpu_load_avg_15", "System load average over 15 minutes.", kGauge, {}},
      {"system_memory_usage_percent", "Current memory utilization percentage.", kGauge, {}},
      {"system_memory_used_bytes", "Memory currently in use, in bytes.", kGauge, {}},
      {"system_memory_total_bytes", "Total physical memory, in bytes.", kGauge, {}},
      {"system_disk_usage_percent", "Current disk utilization percentage.", kGauge, {}},
      {"system_disk_used_bytes", "Disk space currently in use, in bytes.", kGauge, {}},
      {"system_disk_total_bytes", "Total disk space, in bytes.", kGauge, {}},
      {"system_network_bytes_sent_total",
       "Total bytes sent per network interface.",
       kCounter,
       {"interface"}},
      {"system_network_bytes_recv_total",
       "Total bytes received per network interface.",
       kCounter,
       {"interface"}},
      {"system_gpu_usage_percent",
       "Current GPU utilization percentage.",
       kGauge,
       {"gpu", "name", "kind"}},
      {"system_gpu_memory_used_bytes",
       "Dedicated GPU memory in use, in bytes.",
       kGauge,
       {"gpu", "name"}},
      {"system_gpu_memory_total_bytes", "Dedicated GPU memory, in bytes.", kGauge, {"gpu", "name"}},
  };
  return descs;
}

void SystemCollector::Collect(std::vector<Family>& out) const {
  if (!sys_) return;
  std::optional<SystemFigures> snap = sys_();
  if (!snap) return;
  const auto& d = SystemDescs();
  std::vector<Family> fams;
  fams.reserve(d.size());
  for (const SystemDesc& desc : d) fams.push_back(FamilyOf(desc));
  auto set = [&](SystemIndex i, double v, std::vector<std::string> labels = {}) {
    fams[i].samples.push_back({std::move(labels), v});
  };
  if (const auto& c = snap->CPU) {
    set(kCPUUsage, c->UsagePercent);
    set(kLoad1, c->LoadAvg1);
    set(kLoad5, c->LoadAvg5);
    set(kLoad15, c->LoadAvg15);
  }
  if (const auto& m = snap->Memory) {
    set(kMemUsage, m->UsagePercent);
    set(kMemUsed, AsDouble(m->Used));
    set(kMemTotal, AsDouble(m->Total));
  }
  if (const auto& k = snap->Disk) {
    set(kDiskUsage, k->UsagePercent);
    set(kDiskUsed, AsDouble(k->Used));
    set(kDiskTotal, AsDouble(k->Total));
  }
  if (snap->Network) {
    for (const InterfaceFigures& nic : *snap->Network) {
      set(kNetSent, AsDouble(nic.BytesSent), {nic.Name});
      set(kNetRecv, AsDouble(nic.BytesRecv), {nic.Name});
    }
  }
  if (snap->GPU) {
    for (std::size_t i = 0; i < snap->GPU->size(); ++i) {
      const GPUFigures& g = (*snap->GPU)[i];
      const std::string pos = std::to_string(i);
      if (g.UsagePercent) set(kGPUUsage, *g.UsagePercent, {pos, g.Name, g.Kind});
      if (g.MemoryTotal != 0) {
        set(kGPUMemUsed, AsDouble(g.MemoryUsed), {pos, g.Name});
        set(kGPUMemTotal, AsDouble(g.MemoryTotal), {pos, g.Name});
      }
    }
  }
  for (Family& f : fams) out.push_back(std::move(f));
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
      std::istringstream in(stat->substr(close + 1));
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      // f[0] is field 3 (state); field n is f[n - 3].
      if (f.size() > 21) {
        try {
          const double utime = std::stod(f[11]), stime = std::stod(f[12]);
          const double threads = std::stod(f[17]), start = std::stod(f[19]);
          const double vsize = std::stod(f[20]), rss = std::stod(f[21]);
          out.push_back(Single("process_cpu_seconds_total",
                               "Total user and system CPU time spent in seconds.", kCounter,
                               (utime + stime) / ticks));
          out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                               kGauge, vsize));
          out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                               kGauge, rss * page));
          out.push_back(
              Single("process_threads", "Number of OS threads in the process.", kGauge, threads));
          if (auto st = Slurp(proc_root_ + "/stat")) {
            std::istringstream lines(*st);
            for (std::string line; std::getline(lines, line);) {
              if (!line.starts_with("btime ")) continue;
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
  if (!ec) {
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", kGauge,
                         static_cast<double>(fds)));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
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
