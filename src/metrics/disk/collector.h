#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/log/logger.h"
#include "lib/sys/mountinfo.h"
#include "metrics/disk/entities.h"
#include "metrics/disk/mount_guard.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/kind/service.h"

namespace keldra::metrics::disk {

// The mount table: <proc>/1/mountinfo (the host's when HOST_PROC is the host's /proc), else this
// process's own.
using PartitionsFunc = std::function<Result<std::vector<sys::MountEntry>>()>;

struct CollectorOptions {
  // proc: the mount table and /proc/diskstats; sys: disk serial numbers and device-mapper names.
  metrics::kind::Roots roots;
  // HOST_ROOT as configured: where the host's root file system is seen; empty when not set.
  std::string host_root;
  // Whether a directory exists (for the /host fallback); the real file system when empty.
  std::function<bool(const std::string&)> is_dir;
  // The mount table; read under roots.proc when empty.
  PartitionsFunc partitions;
  // Shared knowledge of hanging mounts; ProcessMountGuard() when null.
  MountGuard* guard = nullptr;
  // How long one mount may take to answer.
  std::chrono::milliseconds mount_budget = MountGuard::kDefaultBudget;
  const Clock* clock = nullptr;  // the system clock when null
};

// Collects this machine's disk sample: the primary disk (the host's root file system when the
// host's root is visible under HOST_ROOT, else "/"), every real storage mount measured under the
// mount guard, and the block devices' IO counters. A collection never fails; what cannot be read
// is logged and left empty.
class Collector final : public metrics::kind::Collector<DiskMetric> {
 public:
  static constexpr std::chrono::seconds kPartitionsMaxAge{60};

  explicit Collector(log::Logger logger, CollectorOptions options = {});
  ~Collector() override;

  Result<DiskMetric> Collect(const Context& ctx) override;

 private:
  std::shared_ptr<const std::vector<sys::MountEntry>> Partitions();
  const std::optional<std::string>& HostRoot();
  std::vector<IOCounterStat> IOCounters();
  // The steps of Collect: the file systems measured, and the primary disk among them when one
  // stands for the machine.
  struct Measured {
    std::optional<sys::FsUsage> primary;
    std::vector<UsageStat> mounts;
    // Where the largest real file system sits in `mounts`, rather than a copy of its strings.
    std::optional<std::size_t> largest;
  };
  void MeasureHostRoot(const std::vector<sys::MountEntry>& parts, const std::string& host_root,
                       Measured& m, DiskMetric& sample);
  void MeasureMounts(const std::vector<sys::MountEntry>& parts, Measured& m);

  struct DeviceNames {
    std::string serial;
    std::string label;
  };

  log::Logger logger_;
  CollectorOptions opts_;
  const Clock& clock_;
  MountGuard& guard_;

  std::once_flag root_once_;
  std::optional<std::string> host_root_;

  std::mutex part_mu_;
  std::shared_ptr<const std::vector<sys::MountEntry>> parts_;
  Clock::TimePoint parts_at_;

  std::mutex io_mu_;
  std::unique_ptr<metrics::kind::KeptFile> diskstats_;
  std::string diskstats_buf_;
  // Serial numbers and labels do not change while a device stays; they are looked up again
  // whenever the partition list is renewed, so a swapped disk is seen within a minute.
  std::map<std::string, DeviceNames, std::less<>> names_;
  bool names_stale_ = true;
};

}  // namespace keldra::metrics::disk
