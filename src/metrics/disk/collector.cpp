#include "metrics/disk/collector.h"

#include <algorithm>
#include <utility>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/diskstats.h"
#include "lib/sys/fs.h"
#include "metrics/disk/mounts.h"

namespace keldra::metrics::disk {
namespace {

Result<std::vector<sys::MountEntry>> ReadMountTable(const std::string& proc) {
  auto text = sys::ReadFile(path::Join(proc, "1/mountinfo"));
  if (!text) text = sys::ReadFile(path::Join(proc, "self/mountinfo"));
  if (!text) return Fail(text.error());
  return sys::ParseMountInfo(*text);
}

// Device names come from a kernel file but become part of a /sys path.
bool SafeDeviceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

UsageStat ToUsageStat(const sys::FsUsage& u, std::string path, std::string fstype) {
  return UsageStat{.Path = std::move(path),
                   .Fstype = std::move(fstype),
                   .Total = u.total,
                   .Free = u.free,
                   .Used = u.used,
                   .UsedPercent = u.used_percent,
                   .InodesTotal = u.inodes_total,
                   .InodesUsed = u.inodes_used,
                   .InodesFree = u.inodes_free,
                   .InodesUsedPercent = u.inodes_used_percent};
}

bool QuietUsageError(const Error& err) {
  return err.Is(kErrMountTimeout) ||
         strings::Contains(strings::ToLower(err.Message()), "no such file or directory");
}

}  // namespace

Collector::Collector(log::Logger logger, CollectorOptions options)
    : logger_(std::move(logger)),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : SystemClock()),
      guard_(opts_.guard != nullptr ? *opts_.guard : ProcessMountGuard()) {
  if (!opts_.is_dir) opts_.is_dir = path::IsDir;
  if (!opts_.partitions) {
    opts_.partitions = [proc = opts_.roots.proc] { return ReadMountTable(proc); };
  }
  diskstats_ = std::make_unique<metrics::kind::KeptFile>(path::Join(opts_.roots.proc, "diskstats"));
}

Collector::~Collector() = default;

const std::optional<std::string>& Collector::HostRoot() {
  std::call_once(root_once_, [&] { host_root_ = HostRootDir(opts_.host_root, opts_.is_dir); });
  return host_root_;
}

std::shared_ptr<const std::vector<sys::MountEntry>> Collector::Partitions() {
  std::lock_guard lock(part_mu_);
  Clock::TimePoint now = clock_.Now();
  if (parts_ && now - parts_at_ < kPartitionsMaxAge) return parts_;
  auto fresh = opts_.partitions();
  if (!fresh) {
    logger_.Warn("Failed to collect partitions", {{"error", fresh.error()}});
    // The time is not renewed when an older list exists, so the next call asks again.
    if (parts_) return parts_;
    parts_ = std::make_shared<const std::vector<sys::MountEntry>>();
    parts_at_ = now;
    return parts_;
  }
  parts_ = std::make_shared<const std::vector<sys::MountEntry>>(std::move(*fresh));
  parts_at_ = now;
  {
    std::lock_guard io_lock(io_mu_);
    names_stale_ = true;
  }
  return parts_;
}

std::vector<IOCounterStat> Collector::IOCounters() {
  std::lock_guard lock(io_mu_);
  if (auto st = diskstats_->ReadInto(diskstats_buf_); !st) {
    logger_.Warn("Failed to collect IO counters", {{"error", st.error()}});
    return {};
  }
  std::vector<sys::DiskIOStats> disks = sys::ParseDiskStats(diskstats_buf_);
  if (names_stale_) {
    names_.clear();
    names_stale_ = false;
  }
  std::vector<IOCounterStat> out;
  out.reserve(disks.size());
  for (sys::DiskIOStats& d : disks) {
    auto it = names_.find(d.name);
    if (it == names_.end()) {
      DeviceNames n;
      if (SafeDeviceName(d.name)) {
        std::string dev = path::Join(opts_.roots.sys, "class/block/" + d.name);
        if (auto s = sys::ReadTrimmed(path::Join(dev, "device/serial"))) n.serial = *s;
        if (auto l = sys::ReadTrimmed(path::Join(dev, "dm/name"))) n.label = *l;
      }
      it = names_.emplace(d.name, std::move(n)).first;
    }
    out.push_back(IOCounterStat{.Name = std::move(d.name),
                                .ReadCount = d.read_count,
                                .MergedReadCount = d.merged_read_count,
                                .WriteCount = d.write_count,
                                .MergedWriteCount = d.merged_write_count,
                                .ReadBytes = d.read_bytes,
                                .WriteBytes = d.write_bytes,
                                .ReadTime = d.read_time,
                                .WriteTime = d.write_time,
                                .IopsInProgress = d.iops_in_progress,
                                .IoTime = d.io_time,
                                .WeightedIO = d.weighted_io,
                                .SerialNumber = it->second.serial,
                                .Label = it->second.label});
  }
  return out;
}

// Host-root mode: the host's root file system stands for "/", and the host's own storage mounts
// are measured through the host root.
void Collector::MeasureHostRoot(const std::vector<sys::MountEntry>& parts,
                                const std::string& host_root, Measured& m, DiskMetric& sample) {
  const sys::FsUsage& primary = *m.primary;
  std::string fstype = primary.fstype;
  for (const auto& p : parts) {
    if (p.mountpoint == "/" && !p.fstype.empty()) {
      fstype = p.fstype;
      break;
    }
  }
  m.mounts.push_back(ToUsageStat(primary, "/", fstype));
  sample.Partitions = std::vector<PartitionStat>{
      {.Device = "host-root", .Mountpoint = "/", .Fstype = fstype, .Opts = "bind"}};
  std::vector<sys::MountEntry> host_mounts = HostStorageMounts(parts);
  std::vector<std::string> paths;
  paths.reserve(host_mounts.size());
  for (const auto& hp : host_mounts) paths.push_back(path::Join(host_root, hp.mountpoint));
  auto usages = guard_.UsageOf(paths, opts_.mount_budget);
  for (std::size_t i = 0; i < host_mounts.size(); ++i) {
    const auto& u = usages[i];
    if (!u || u->total == 0) continue;
    // The root file system again (a bind of it), already listed as "/".
    if (u->total == primary.total && u->used == primary.used) continue;
    m.mounts.push_back(ToUsageStat(*u, host_mounts[i].mountpoint, host_mounts[i].fstype));
    sample.Partitions->push_back(ToPartitionStat(host_mounts[i]));
  }
}

// Normal mode: "/" is the primary disk, and every real mount is measured. "/" goes first in the
// same batch, and its one answer serves both as the primary and as the mount.
void Collector::MeasureMounts(const std::vector<sys::MountEntry>& parts, Measured& m) {
  std::vector<std::string> paths;
  std::vector<std::size_t> measure;  // indexes into parts, with their place in `paths`
  std::vector<std::size_t> at;
  paths.reserve(parts.size() + 1);
  measure.reserve(parts.size());
  at.reserve(parts.size());
  m.mounts.reserve(parts.size());
  paths.emplace_back("/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (SkipUsage(p)) continue;
    // A mount point listed twice is measured once. The measured mounts are few, so a scan of
    // them costs less than a set's node per mount in every cycle.
    if (std::ranges::any_of(measure,
                            [&](std::size_t j) { return parts[j].mountpoint == p.mountpoint; })) {
      continue;
    }
    measure.push_back(i);
    if (p.mountpoint == "/") {
      at.push_back(0);
    } else {
      at.push_back(paths.size());
      paths.push_back(p.mountpoint);
    }
  }
  auto usages = guard_.UsageOf(paths, opts_.mount_budget);
  if (usages[0] && usages[0]->total > 0) m.primary = *usages[0];
  for (std::size_t k = 0; k < measure.size(); ++k) {
    const auto& p = parts[measure[k]];
    const auto& u = usages[at[k]];
    if (!u) {
      if (!QuietUsageError(u.error())) {
        logger_.Warn("Failed to collect usage for mount",
                     {{"mount", p.mountpoint}, {"error", u.error()}});
      }
      continue;
    }
    // The mount table names the type exactly; the statfs magic cannot tell ext2 from ext4.
    UsageStat stat = ToUsageStat(*u, p.mountpoint, p.fstype);
    if (!IsVirtualFilesystem(stat.Fstype) &&
        (!m.largest || stat.Total > m.mounts[*m.largest].Total)) {
      m.largest = m.mounts.size();
    }
    m.mounts.push_back(std::move(stat));
  }
}

namespace {

// The machine's disk: the primary, else the largest real file system, else the sum of all.
void SetTotals(DiskMetric& sample, const std::optional<sys::FsUsage>& primary,
               const std::vector<UsageStat>& measured, std::optional<std::size_t> largest) {
  if (primary) {
    sample.Total = primary->total;
    sample.Used = primary->used;
    sample.Free = primary->free;
  } else if (largest) {
    sample.Total = measured[*largest].Total;
    sample.Used = measured[*largest].Used;
    sample.Free = measured[*largest].Free;
  } else {
    for (const auto& m : measured) {
      sample.Total += m.Total;
      sample.Used += m.Used;
      sample.Free += m.Free;
    }
  }
  // The figure the mount's own row shows, as df counts it: used against what can be filled
  // (used + free); the blocks kept for root count for neither.
  const std::uint64_t fillable = sample.Used + sample.Free;
  sample.UsagePercent =
      fillable > 0 ? static_cast<double>(sample.Used) / static_cast<double>(fillable) * 100.0 : 0.0;
}

}  // namespace

Result<DiskMetric> Collector::Collect(const Context&) {
  logger_.Debug("Collecting disk usage statistics for all partitions");
  std::shared_ptr<const std::vector<sys::MountEntry>> parts = Partitions();
  DiskMetric sample;
  sample.Partitions.emplace();
  sample.Partitions->reserve(parts->size());
  for (const auto& p : *parts) sample.Partitions->push_back(ToPartitionStat(p));

  Measured m;
  const std::optional<std::string>& host_root = HostRoot();
  if (host_root) {
    auto u = guard_.Usage(*host_root, opts_.mount_budget);
    if (u && u->total > 0) {
      logger_.Debug("Disk primary from host root bind", {{"path", *host_root}});
      m.primary = std::move(*u);
    }
  }
  if (m.primary) {
    MeasureHostRoot(*parts, *host_root, m, sample);
  } else {
    MeasureMounts(*parts, m);
  }
  SetTotals(sample, m.primary, m.mounts, m.largest);

  sample.IOCounters = IOCounters();
  std::vector<UsageStat> storage = StorageMounts(m.mounts, *sample.Partitions);
  std::size_t mounts = storage.size();
  if (!storage.empty()) sample.Mounts = std::move(storage);
  logger_.Debug("Disk metrics collected successfully",
                {{"mounts", mounts}, {"devices", sample.IOCounters->size()}});
  return sample;
}

}  // namespace keldra::metrics::disk
