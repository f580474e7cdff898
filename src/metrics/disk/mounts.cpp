/*
 * Decides which mounts are measured, which count as the host's storage and which are shown to
 * users. The predicates combine fixed tables of file-system types, looked up in lower case, with
 * tests of path prefixes that respect directory boundaries. The two list builders apply those
 * predicates first, then sort by path length and drop repeats, so the shortest path of a device or
 * file system is the one kept. That order matters: a mount filtered out must not claim the device
 * or size that a later mount shares. Nothing here keeps state between calls.
 */
#include "metrics/disk/mounts.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::metrics::disk {
namespace {

// Plain sorted lookups rather than regular expressions: these run for every mount on every
// collection.
template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  // An exact comparison, so callers lower the type first.
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Types left out here can still be measured: tmpfs is absent, so /run is measured while /dev/shm
// is skipped by its mount point. The array length has to match the entries, as a surplus slot
// would be an empty view and match an empty type.
constexpr std::array<std::string_view, 29> kSkipUsageFSTypes = {
    "autofs",     "binfmt_misc", "bpf",       "cgroup",   "cgroup2",   "configfs",
    "debugfs",    "devpts",      "devtmpfs",  "fusectl",  "hugetlbfs", "iso9660",
    "mqueue",     "nsfs",        "overlay",   "proc",     "procfs",    "pstore",
    "rpc_pipefs", "securityfs",  "selinuxfs", "squashfs", "erofs",     "sysfs",
    "tracefs",    "devfs",       "fdescfs",   "binder",   "efivarfs"};

// Network types are absent, so nfs4 and cifs count as storage in the user's list although
// IsVirtualFilesystem rejects them for the host list.
constexpr std::array<std::string_view, 30> kNonStorageFSTypes = {
    "tmpfs",      "devtmpfs", "ramfs",   "overlay", "squashfs",   "proc",
    "sysfs",      "cgroup",   "cgroup2", "autofs",  "nsfs",       "efivarfs",
    "zram",       "devfs",    "tracefs", "debugfs", "securityfs", "pstore",
    "configfs",   "fusectl",  "bpf",     "mqueue",  "hugetlbfs",  "binfmt_misc",
    "rpc_pipefs", "nullfs",   "aufs",    "iso9660", "erofs",      "fdescfs"};

// Differs from the table above in both directions: ecryptfs is only here, nullfs only there. A
// type added to one is not thereby handled by the other.
constexpr std::array<std::string_view, 23> kVirtualFSTypes = {
    "aufs",    "nsfs",    "proc",     "zram",     "devfs",    "ramfs",    "sysfs",     "tmpfs",
    "autofs",  "binder",  "cgroup",   "pstore",   "cgroup2",  "debugfs",  "fdescfs",   "fusectl",
    "overlay", "tracefs", "configfs", "devtmpfs", "ecryptfs", "squashfs", "securityfs"};

constexpr std::array<std::string_view, 6> kNetworkFSTypes = {"9p",   "nfs",   "cifs",
                                                             "nfs4", "afpfs", "smbfs"};

// path is dir itself or lies below it.
bool AtOrUnder(std::string_view path, std::string_view dir) {
  // The size is tested before the index, which would otherwise run past the end when path equals
  // dir. The separator keeps siblings apart: "/devices" starts with "/dev", but its next character
  // is 'i'.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// path lies strictly below dir ("dir/" and at least one more character).
bool Below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

bool SkipUsageMount(std::string_view mp) {
  // These trees are skipped with their top directory, whereas the next group is skipped only below
  // it, so a disk mounted at /var/lib/docker itself is still measured.
  for (std::string_view d : {"/dev", "/proc", "/sys"}) {
    if (AtOrUnder(mp, d)) return true;
  }
  for (std::string_view d :
       {"/run/credentials", "/var/lib/docker", "/var/lib/containers/storage"}) {
    if (Below(mp, d)) return true;
  }
  return false;
}

// Besides "/", matches two or three characters with a colon second, such as "C:" or "C:\".
bool RootLike(std::string_view path) {
  return path == "/" || ((path.size() == 2 || path.size() == 3) && path[1] == ':');
}

}  // namespace

bool SkipUsage(const sys::MountEntry& p) {
  return In(kSkipUsageFSTypes, strings::ToLower(p.fstype)) || SkipUsageMount(p.mountpoint);
}

bool IsVirtualFilesystem(std::string_view fstype) {
  if (fstype.empty()) return true;
  std::string t = strings::ToLower(fstype);
  return In(kVirtualFSTypes, t) || t.starts_with("fuse") || In(kNetworkFSTypes, t);
}

bool IsStorageFS(std::string_view fstype) {
  std::string t = strings::ToLower(fstype);
  if (In(kNonStorageFSTypes, t)) return false;
  // Has to come after the table lookup and before the default, or every FUSE type without a table
  // entry would count as storage.
  if (t.starts_with("fuse")) return t == "fuseblk" || t == "fuse.mergerfs";
  return true;
}

bool IsExcludedHostMount(std::string_view mp) {
  if (AtOrUnder(mp, "/boot") || AtOrUnder(mp, "/run") || AtOrUnder(mp, "/snap")) return true;
  for (std::string_view d : {"/var/lib/docker", "/var/lib/containerd", "/var/lib/containers"}) {
    if (AtOrUnder(mp, d)) return true;
  }
  // A Btrfs subvolume named @docker anywhere in the path.
  for (std::size_t at = mp.find("/@docker"); at != std::string_view::npos;
       at = mp.find("/@docker", at + 1)) {
    // The needle is 8 characters long, so end is the first character after it. In
    // "/mnt/pool/@dockerx" the match is at 9 and position 17 holds 'x', so the search goes on; at
    // the end of the path or before '/' the name is complete.
    std::size_t end = at + 8;
    if (end == mp.size() || mp[end] == '/') return true;
  }
  return false;
}

bool IsSystemVolume(std::string_view path) {
  for (std::string_view d : {"/boot", "/run", "/dev", "/sys", "/proc", "/snap", "/var/lib/docker",
                             "/var/lib/containers", "/var/lib/containerd", "/private/var/vm"}) {
    if (AtOrUnder(path, d)) return true;
  }
  // The prefix is cut off and the rest compared by whole components, so "Preboot" and anything
  // below it match while "Data" stays visible.
  constexpr std::string_view kVolumes = "/System/Volumes/";
  if (path.starts_with(kVolumes)) {
    for (std::string_view v :
         {"VM", "Preboot", "Update", "xarts", "iSCPreboot", "Hardware", "Recovery"}) {
      if (AtOrUnder(path.substr(kVolumes.size()), v)) return true;
    }
  }
  return path.starts_with("/Library/Developer/CoreSimulator/");
}

std::vector<sys::MountEntry> HostStorageMounts(const std::vector<sys::MountEntry>& partitions) {
  std::vector<sys::MountEntry> sorted = partitions;
  // Shortest mount points come first, which makes the first mount seen of a device the one to
  // keep; equal lengths stay in input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.mountpoint.size() < b.mountpoint.size();
  });
  // Starts with the device behind "/", so its other mounts, such as /var/log on the same
  // partition, are treated as repeats.
  std::set<std::string, std::less<>> seen;
  for (const auto& p : sorted) {
    if (p.mountpoint == "/") seen.insert(p.device);
  }
  std::vector<sys::MountEntry> out;
  for (const auto& p : sorted) {
    if (p.mountpoint.empty() || p.mountpoint == "/" || SkipUsage(p) ||
        IsVirtualFilesystem(p.fstype) || IsExcludedHostMount(p.mountpoint)) {
      continue;
    }
    std::string_view dev = p.device;
    // ZFS datasets are named like "tank/media" and have no device path, so the type admits them
    // instead.
    if (!dev.starts_with("/dev/") && strings::ToLower(p.fstype) != "zfs") continue;
    if (dev.starts_with("/dev/zram") || dev.starts_with("/dev/ram") ||
        dev.starts_with("/dev/loop")) {
      continue;
    }
    // Comes after all the filters: a device mounted at both /boot and /srv/data is still listed
    // under /srv/data, because the excluded mount never entered the set.
    if (!seen.insert(p.device).second) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<UsageStat> StorageMounts(const std::vector<UsageStat>& mounts,
                                     const std::vector<PartitionStat>& partitions) {
  // Each mount point's options, sorted by mount point in one vector rather than a map of split
  // lists (this runs on every collection); of a mount point listed twice, the later listing
  // covers the earlier one and its options count.
  std::vector<std::pair<std::string_view, std::string_view>> opts;
  opts.reserve(partitions.size());
  for (const auto& p : partitions) opts.emplace_back(p.Mountpoint, p.Opts);
  std::stable_sort(opts.begin(), opts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto has_opt = [&](std::string_view path, std::string_view opt) {
    // Finds the first entry past path, so the one before it is the last listing of that mount
    // point, provided the sort above is stable.
    auto it = std::upper_bound(opts.begin(), opts.end(), path,
                               [](std::string_view p, const auto& e) { return p < e.first; });
    if (it == opts.begin() || std::prev(it)->first != path) return false;
    std::string_view list = std::prev(it)->second;
    for (std::size_t from = 0;;) {
      std::size_t comma = list.find(',', from);
      // Whole options are compared, so "ro" does not match inside "errors=remount-ro". For the
      // last option comma is npos and substr stops at the end of the list.
      if (list.substr(from, comma - from) == opt) return true;
      if (comma == std::string_view::npos) return false;
      from = comma + 1;
    }
  };

  // Chosen by pointer and copied once: this runs on every collection.
  std::vector<const UsageStat*> kept;
  kept.reserve(mounts.size());
  for (const auto& m : mounts) {
    if (m.Total == 0 || !IsStorageFS(m.Fstype) || IsSystemVolume(m.Path)) continue;
    if (has_opt(m.Path, "nobrowse")) continue;
    // Read-only alone does not hide a mount elsewhere; the option counts only under /Volumes.
    if (m.Path.starts_with("/Volumes/") && has_opt(m.Path, "ro")) continue;
    kept.push_back(&m);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->Path.size() < b->Path.size(); });
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // (total, used) of one file system
  std::vector<UsageStat> out;
  out.reserve(kept.size());
  bool data_volume = false;
  for (const UsageStat* m : kept) {
    // With /srv/data and /srv/data/share both at (500, 100), the shorter path is already in the
    // set and the second is dropped. Two separate file systems with equal numbers also merge.
    if (!seen.emplace(m->Total, m->Used).second) continue;
    // Counts only a Data volume that survived the repeat check. If it has the same numbers as "/",
    // the shorter "/" is kept and the flag stays false, so the two never both disappear.
    data_volume = data_volume || m->Path == "/System/Volumes/Data";
    out.push_back(*m);
  }
  if (data_volume) {
    std::erase_if(out, [](const UsageStat& m) { return m.Path == "/"; });
  }
  std::stable_sort(out.begin(), out.end(), [](const UsageStat& a, const UsageStat& b) {
    bool ra = RootLike(a.Path), rb = RootLike(b.Path);
    // Differing results put the root first; two roots or two ordinary paths fall through to the
    // comparison by path.
    if (ra != rb) return ra;
    return a.Path < b.Path;
  });
  return out;
}

std::optional<std::string> HostRootDir(std::string_view host_root_env,
                                       const std::function<bool(const std::string&)>& is_dir) {
  std::string_view v = strings::Trim(host_root_env);
  // A value of blanks only counts as unset and falls through to the "/host" test.
  if (!v.empty()) return path::Clean(v);
  if (is_dir("/host")) return std::string("/host");
  return std::nullopt;
}

// Joins the options with commas, the form StorageMounts takes apart again when it looks for one.
PartitionStat ToPartitionStat(const sys::MountEntry& p) {
  return PartitionStat{.Device = p.device,
                       .Mountpoint = p.mountpoint,
                       .Fstype = p.fstype,
                       .Opts = strings::Join(p.opts, ",")};
}

}  // namespace keldra::metrics::disk
