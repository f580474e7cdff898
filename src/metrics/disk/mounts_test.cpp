/*
 * Pins down the mount rules with tables of types and paths, then runs the two list builders on
 * mixed input. The helpers build entries with just the fields the rules read, and the expected
 * lists fix both the selection and its order. Many cases come in pairs on either side of a
 * boundary, such as /dev and /devices, so a loosened prefix test fails here.
 */
#include "metrics/disk/mounts.h"

#include <gtest/gtest.h>

namespace keldra::metrics::disk {
namespace {

sys::MountEntry Mount(std::string device, std::string mountpoint, std::string fstype,
                      std::vector<std::string> opts = {"rw"}) {
  return {std::move(device), std::move(mountpoint), std::move(fstype), std::move(opts)};
}

UsageStat Usage(std::string path, std::string fstype, std::uint64_t total, std::uint64_t used) {
  return UsageStat{
      .Path = std::move(path), .Fstype = std::move(fstype), .Total = total, .Used = used};
}

// Keeps the order of the input, so one comparison checks what was kept and how it was sorted.
std::vector<std::string> Paths(const std::vector<UsageStat>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.Path);
  return out;
}

TEST(MountRulesTest, SkipUsage) {
  struct Case {
    std::string fstype, mountpoint;
    bool want;
  };
  // The ext4 rows can be skipped only by their mount point, since that type is not in the skip
  // table; the tmpfs rows work the same way, which is why /run is measured but /dev/shm is not.
  for (const Case& c : std::vector<Case>{
           {"ext4", "/", false},
           {"OVERLAY", "/merged", true},  // types compare in lower case
           {"squashfs", "/snap/x", true},
           {"ext4", "/dev", true},
           {"ext4", "/devices", false},
           {"tmpfs", "/dev/shm", true},
           {"ext4", "/sys/fs/x", true},
           {"tmpfs", "/run/credentials", false},  // the directory itself is measured
           {"tmpfs", "/run/credentials/getty.service", true},
           {"ext4", "/var/lib/docker", false},
           {"ext4", "/var/lib/docker/volumes", true},
           {"xfs", "/var/lib/containers/storage/overlay", true},
           {"tmpfs", "/run", false},
       }) {
    // SkipUsage does not look at the device, so any name will do.
    EXPECT_EQ(SkipUsage(Mount("x", c.mountpoint, c.fstype)), c.want)
        << c.fstype << " " << c.mountpoint;
  }
}

TEST(MountRulesTest, VirtualAndStorageTypes) {
  struct Case {
    std::string fstype;
    bool is_virtual, storage;
  };
  // The two predicates are not opposites. fuseblk, nfs4 and the empty type are both virtual and
  // storage, and nullfs is neither, so each list builder has to use the predicate meant for it.
  for (const Case& c : std::vector<Case>{
           {"ext4", false, true},
           {"zfs", false, true},
           {"", true, true},
           {"tmpfs", true, false},
           {"TMPFS", true, false},
           {"fuseblk", true, true},
           {"fuse.mergerfs", true, true},
           {"fuse.sshfs", true, false},
           {"nfs4", true, true},
           {"cifs", true, true},
           {"ecryptfs", true, true},
           {"zram", true, false},
           {"nullfs", false, false},
       }) {
    EXPECT_EQ(IsVirtualFilesystem(c.fstype), c.is_virtual) << c.fstype;
    EXPECT_EQ(IsStorageFS(c.fstype), c.storage) << c.fstype;
  }
}

TEST(MountRulesTest, ExcludedHostMountsAndSystemVolumes) {
  struct Case {
    std::string path;
    bool host_excluded, system_volume;
  };
  // The path rules differ on purpose-built cases: @docker subvolumes are excluded only from the
  // host list, and the macOS volumes only from the user's list. /System/Volumes/Data is in
  // neither, as it can take the place of "/".
  for (const Case& c : std::vector<Case>{
           {"/boot", true, true},
           {"/boot/efi", true, true},
           {"/bootstrap", false, false},
           {"/mnt/pool/@docker", true, false},
           {"/mnt/pool/@docker/btrfs", true, false},
           {"/mnt/pool/@dockerx", false, false},
           {"/var/lib/containerd", true, true},
           {"/run", true, true},
           {"/snap/core", true, true},
           {"/srv/data", false, false},
           {"/System/Volumes/Preboot", false, true},
           {"/System/Volumes/Data", false, false},
           {"/private/var/vm", false, true},
           {"/Library/Developer/CoreSimulator/Volumes/iOS", false, true},
       }) {
    EXPECT_EQ(IsExcludedHostMount(c.path), c.host_excluded) << c.path;
    EXPECT_EQ(IsSystemVolume(c.path), c.system_volume) << c.path;
  }
}

TEST(HostStorageMountsTest, ListsEachRealDeviceOnceUnderItsShortestMountPoint) {
  // The longer path of /dev/sda1 is listed first, so /srv/data can win only through the sort by
  // length. /var/log falls to the device of "/", and /mnt/usb to its type, because fuseblk is
  // virtual for this list.
  std::vector<sys::MountEntry> parts = {
      Mount("/dev/sda1", "/srv/data/share", "xfs"),
      Mount("/dev/nvme0n1p2", "/", "ext4"),
      Mount("/dev/nvme0n1p2", "/var/log", "ext4"),  // the root device again
      Mount("/dev/sda1", "/srv/data", "xfs"),
      Mount("/dev/nvme0n1p1", "/boot/efi", "vfat"),
      Mount("tank/media", "/tank/media", "zfs"),
      Mount("tank/other", "/tank/other", "btrfs"),  // not a device path, not zfs
      Mount("/dev/loop3", "/mnt/image", "ext4"),
      Mount("/dev/zram0", "/var/tmp", "ext4"),
      Mount("/dev/sdb1", "/mnt/usb", "fuseblk"),
      Mount("nas:/vol", "/media/nas", "nfs4"),
      Mount("/dev/sdc1", "/var/lib/docker", "ext4"),
      Mount("/dev/sdd1", "", "ext4"),
  };
  std::vector<std::string> got;
  for (const auto& p : HostStorageMounts(parts)) got.push_back(p.mountpoint);
  // The result stays in order of mount point length, 9 characters before 11; it is not sorted by
  // name.
  EXPECT_EQ(got, (std::vector<std::string>{"/srv/data", "/tank/media"}));
}

TEST(StorageMountsTest, FiltersDeduplicatesAndOrders) {
  // Most entries that must vanish break a single rule: /empty has no size, /mnt/sshfs is a FUSE
  // type that is not storage, and /srv/data/share repeats the pair (500, 100) of a shorter path.
  std::vector<UsageStat> mounts = {
      Usage("/srv/data/share", "xfs", 500, 100),  // bind of /srv/data: same total and used
      Usage("/srv/data", "xfs", 500, 100),
      Usage("/", "ext4", 1000, 400),
      Usage("/mnt/usb", "fuseblk", 64, 1),
      Usage("/mnt/sshfs", "fuse.sshfs", 900, 2),
      Usage("/run", "tmpfs", 10, 1),
      Usage("/boot", "ext4", 20, 3),
      Usage("/empty", "ext4", 0, 0),
      Usage("/Volumes/Backup", "apfs", 300, 30),
      Usage("/Volumes/Installer", "hfs", 30, 30),
      Usage("/hidden", "apfs", 40, 4),
      Usage("/a", "ext4", 7, 1),
  };
  // /Volumes/Installer goes because it is read-only under /Volumes, while Backup beside it is
  // writable and stays.
  std::vector<PartitionStat> parts = {
      {.Mountpoint = "/Volumes/Installer", .Opts = "ro,nosuid"},
      {.Mountpoint = "/hidden", .Opts = "rw"},
      {.Mountpoint = "/hidden", .Opts = "rw,nobrowse"},  // the later entry wins
      {.Mountpoint = "/Volumes/Backup", .Opts = "rw,nosuid"},
  };
  // The root leads and the rest follow in byte order, where upper case sorts before lower case, so
  // /Volumes/Backup precedes /a.
  EXPECT_EQ(Paths(StorageMounts(mounts, parts)),
            (std::vector<std::string>{"/", "/Volumes/Backup", "/a", "/mnt/usb", "/srv/data"}));
}

TEST(StorageMountsTest, TheDataVolumeReplacesRootAndDrivesSortFirst) {
  // The totals are equal but the used bytes are 10 and 50, so both mounts pass the repeat check
  // and "/" is removed by the Data volume rule.
  EXPECT_EQ(Paths(StorageMounts(
                {Usage("/", "apfs", 100, 10), Usage("/System/Volumes/Data", "apfs", 100, 50)}, {})),
            (std::vector<std::string>{"/System/Volumes/Data"}));
  // An empty type counts as storage, so D: and /data stay. Both drive forms sort ahead of /data,
  // although '/' comes before the letters in byte order.
  EXPECT_EQ(Paths(StorageMounts({Usage("D:", "", 100, 10), Usage("C:\\", "NTFS", 200, 20),
                                 Usage("/data", "", 300, 30)},
                                {})),
            (std::vector<std::string>{"C:\\", "D:", "/data"}));
}

TEST(HostRootDirTest, ExplicitValueIsCleanedElseHostDirectoryIfPresent) {
  auto exists = [](const std::string& p) { return p == "/host"; };
  auto absent = [](const std::string&) { return false; };
  // Uses the predicate that finds no directory, which shows that an explicit value is accepted
  // without a test for existence.
  EXPECT_EQ(HostRootDir("  /rootfs//x/../  ", absent), "/rootfs");
  EXPECT_EQ(HostRootDir("/hostfs", exists), "/hostfs");
  // Whitespace trims to nothing, so the lookup falls back to /host.
  EXPECT_EQ(HostRootDir(" \t", exists), "/host");
  EXPECT_EQ(HostRootDir("", absent), std::nullopt);
}

}  // namespace
}  // namespace keldra::metrics::disk
