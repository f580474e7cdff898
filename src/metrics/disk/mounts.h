#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sys/mountinfo.h"
#include "metrics/disk/entities.h"

// Which mounts stand for storage, and which of them a user wants to see. Every comparison of a
// file-system type is made in lower case.
namespace keldra::metrics::disk {

// Mounts that are never measured: kernel and pseudo file systems by type, and the mount points
// of /dev, /proc, /sys, systemd credentials and container layers.
bool SkipUsage(const sys::MountEntry& p);

// Types that hold no data of the machine's own disks: memory-backed, kernel, union and network
// file systems, and FUSE. An empty type counts as virtual.
bool IsVirtualFilesystem(std::string_view fstype);

// Types that count as storage in the list shown to users; of FUSE only fuseblk (NTFS and exFAT
// drives) and fuse.mergerfs (pooled disks). An empty type counts as storage.
bool IsStorageFS(std::string_view fstype);

// Mount points that are never listed as host storage mounts: /boot, container storage, /run,
// /snap, and Btrfs subvolumes named @docker.
bool IsExcludedHostMount(std::string_view mountpoint);

// Paths of operating-system volumes that are never shown as storage.
bool IsSystemVolume(std::string_view path);

// The host's own storage mounts seen through HOST_ROOT: real block devices (and ZFS datasets),
// each device once under its shortest mount point, never the device that holds "/".
std::vector<sys::MountEntry> HostStorageMounts(const std::vector<sys::MountEntry>& partitions);

// The measured mounts a user wants to see: real storage with a size, not an operating-system
// volume, not hidden ("nobrowse") and not a read-only volume under /Volumes; one entry per file
// system (same total and used bytes) under its shortest path; "/" and drive roots first, then by
// path.
std::vector<UsageStat> StorageMounts(const std::vector<UsageStat>& mounts,
                                     const std::vector<PartitionStat>& partitions);

// The host root directory: HOST_ROOT trimmed and cleaned when set, else "/host" when that
// directory exists, else none. Its existence is not tested when it is given explicitly.
std::optional<std::string> HostRootDir(std::string_view host_root_env,
                                       const std::function<bool(const std::string&)>& is_dir);

// The partition as a sample lists it.
PartitionStat ToPartitionStat(const sys::MountEntry& p);

}  // namespace keldra::metrics::disk
