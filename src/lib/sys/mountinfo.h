#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::sys {

// One mounted file system as the kernel's mount table lists it.
struct MountEntry {
  std::string device;             // the mount source: "/dev/sda1", "tmpfs", "rpool/data", ...
  std::string mountpoint;         // escapes undone: "/mnt/my disk"
  std::string fstype;             // "ext4", "fuse.sshfs", ...
  std::vector<std::string> opts;  // per-mount options: "rw", "relatime", ...

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Parses /proc/<pid>/mountinfo text, in file order:
//   "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
// Lines without the "-" separator or with too few fields are skipped. The kernel writes blanks,
// tabs, line breaks and backslashes in paths as octal escapes ("\040"); they are undone.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Undoes the kernel's octal escapes ("\040" for a blank); other text is copied as it is.
std::string UnescapeMountField(std::string_view field);

}  // namespace keldra::sys
