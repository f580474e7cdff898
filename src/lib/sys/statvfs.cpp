/*
 * Reports the space and inode usage of the file system holding a path. StatFs asks the kernel and
 * copies the answer into FsCounts, and UsageFromCounts does all the arithmetic without a system
 * call, so it can be run on made-up counts. The file system's name comes from the magic number
 * through FsTypeName.
 */
#include "lib/sys/statvfs.h"

#include <sys/statfs.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace keldra::sys {

FsUsage UsageFromCounts(std::string path, const FsCounts& c) {
  FsUsage u;
  u.path = std::move(path);
  u.fstype = std::string(FsTypeName(c.magic));
  u.total = c.blocks * c.frsize;
  // bavail leaves out blocks reserved for privileged users, while used is worked out from bfree.
  // Used and free can therefore add up to less than total.
  u.free = c.bavail * c.frsize;
  u.used = c.blocks >= c.bfree ? (c.blocks - c.bfree) * c.frsize : 0;
  if (u.used + u.free > 0) {
    // The share is of used + free, not of total: with 100 blocks, 20 free and 15 of them
    // available, 80 / 95 gives about 84.2%. The test above avoids dividing by zero.
    u.used_percent = static_cast<double>(u.used) / static_cast<double>(u.used + u.free) * 100.0;
  }
  u.inodes_total = c.files;
  u.inodes_free = c.ffree;
  u.inodes_used = c.files >= c.ffree ? c.files - c.ffree : 0;
  // Some file systems report no inode counts at all, and then there is nothing to divide by.
  if (u.inodes_total > 0) {
    u.inodes_used_percent =
        static_cast<double>(u.inodes_used) / static_cast<double>(u.inodes_total) * 100.0;
  }
  return u;
}

std::string_view FsTypeName(std::int64_t magic) {
  struct Known {
    std::int64_t magic;
    std::string_view name;
  };
  // The magic numbers of linux/magic.h and the file systems' own headers.
  static constexpr Known kKnown[] = {
      {0xEF53, "ext4"},          {0x58465342, "xfs"},      {0x9123683E, "btrfs"},
      {0x2FC12FC1, "zfs"},       {0xF2F52010, "f2fs"},     {0x4d44, "vfat"},
      {0x2011BAB0, "exfat"},     {0x5346544e, "ntfs"},     {0x7366746E, "ntfs3"},
      {0x6969, "nfs"},           {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},
      {0x65735546, "fuse"},      {0x01021994, "tmpfs"},    {0x858458f6, "ramfs"},
      {0x794c7630, "overlay"},   {0x73717368, "squashfs"}, {0xE0F5E1E2, "erofs"},
      {0x9660, "iso9660"},       {0x9fa0, "proc"},         {0x62656572, "sysfs"},
      {0x1cd1, "devpts"},        {0x27e0eb, "cgroup"},     {0x63677270, "cgroup2"},
      {0x64626720, "debugfs"},   {0x74726163, "tracefs"},  {0x73636673, "securityfs"},
      {0x958458f6, "hugetlbfs"}, {0x19800202, "mqueue"},   {0x6e736673, "nsfs"},
      {0xcafe4a11, "bpf"},       {0x6165676C, "pstore"},   {0x62656570, "configfs"},
      {0xde5e81e4, "efivarfs"},  {0x187, "autofs"},        {0x01021997, "9p"},
      {0x52654973, "reiserfs"},  {0x3153464a, "jfs"},      {0xCA451A4E, "bcachefs"},
  };
  for (const Known& k : kKnown) {
    if (k.magic == magic) return k.name;
  }
  // An unknown number gives an empty name, not an error; the usage figures are still reported.
  return {};
}

Result<FsUsage> StatFs(const std::string& path) {
  struct statfs st {};
  int rc;
  // A signal can interrupt the call, which is then simply repeated; other errors end the loop.
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Error::Format("statfs {}: {}", path, std::generic_category().message(errno)));
  }
  // Block counts are in units of f_frsize, with f_bsize standing in when that is 0. The type
  // passes through 32 unsigned bits first, so that a magic such as 0x9123683E is not sign-extended
  // to a negative number and missed in the table.
  FsCounts c{.blocks = static_cast<std::uint64_t>(st.f_blocks),
             .bfree = static_cast<std::uint64_t>(st.f_bfree),
             .bavail = static_cast<std::uint64_t>(st.f_bavail),
             .frsize = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize),
             .files = static_cast<std::uint64_t>(st.f_files),
             .ffree = static_cast<std::uint64_t>(st.f_ffree),
             .magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(st.f_type))};
  return UsageFromCounts(path, c);
}

}  // namespace keldra::sys
