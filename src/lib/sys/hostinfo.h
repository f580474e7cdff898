#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

// A machine's operating-system facts, read from its files rather than from programs: inside a
// container the files may be the host's, bind-mounted somewhere else, and there is no program of
// the host's to run.
namespace keldra::sys {

// Where a machine's system files live. Inside a container that watches its host the first three
// point at the host's bind mounts; `root` is the machine's own "/" for marker files such as
// /.dockerenv, and is left empty there, because the container's root says nothing about the host.
struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string root = "/";
};

// The operating-system facts of one machine.
struct HostFacts {
  std::string hostname;
  std::int64_t boot_time = 0;  // Unix seconds
  std::string os;              // "linux"
  std::string platform;        // os-release ID, such as "ubuntu"
  std::string platform_family;
  std::string platform_version;  // os-release VERSION_ID
  std::string kernel_version;
  std::string virtualization_system;  // empty when nothing points at one
  std::string virtualization_role;    // "guest" or "host"; empty with the system
  std::string host_id;

  friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

// The kernel's host name (<proc>/sys/kernel/hostname), trimmed.
Result<std::string> ReadKernelHostname(std::string_view proc_root);

// The boot time in Unix seconds from the "btime" line of <proc>/stat.
Result<std::int64_t> ReadBootTime(std::string_view proc_root);

// The boot time cannot change while the process runs, so once read it is kept. Only a
// successful reading is kept: a failure is tried again on the next call.
class BootTimeCache {
 public:
  Result<std::int64_t> Get(std::string_view proc_root);

 private:
  std::mutex mu_;
  std::optional<std::int64_t> value_;
};

// The cache the server shares between every reader of the boot time.
BootTimeCache& ProcessBootTimeCache();

// The fields of an os-release file that name the distribution.
struct OSRelease {
  std::string id;
  std::string id_like;  // blank-separated list of related IDs
  std::string version_id;

  friend bool operator==(const OSRelease&, const OSRelease&) = default;
};

// Parses os-release text: KEY=VALUE lines, values optionally in single or double quotes
// (with backslash escapes in double quotes); comments, blank and malformed lines are skipped.
OSRelease ParseOSRelease(std::string_view text);

// The family a distribution belongs to ("debian" for ubuntu, "rhel" for centos): found from the
// ID, else from the first ID_LIKE entry that names a known family, else the ID itself.
std::string PlatformFamily(std::string_view id, std::string_view id_like);

struct Virtualization {
  std::string system;
  std::string role;

  friend bool operator==(const Virtualization&, const Virtualization&) = default;
};

// The container or hypervisor the machine runs under ("docker"/"guest", "kvm"/"guest", …), or
// the hypervisor it runs ("kvm"/"host"); empty when nothing points at either.
Virtualization DetectVirtualization(const HostRoots& roots);

// The firmware's product UUID (<sys>/class/dmi/id/product_uuid), trimmed and lower-cased; empty
// when unreadable, which it is for ordinary users on most machines.
std::string ReadProductUUID(std::string_view sys_root);

// The machine's own name as its /etc/hostname holds it (the first word of the first line), read
// under `etc_root`: inside a container with the host's /etc mounted, the host's name, which
// stays when the container is made anew while its kernel host name does not. Empty when
// unreadable or blank.
std::string ReadMachineName(std::string_view etc_root);

// The machine's host identifier: the product UUID, else /etc/machine-id, else the kernel's boot
// id; empty when none is readable.
std::string ReadHostID(const HostRoots& roots);

// Every fact above. Fails when the context has ended or when the host name, kernel version or
// boot time cannot be read (every Linux /proc has them, so the root is wrong or unreadable);
// the other facts are left empty when their files are missing. With a cache, the boot time
// comes from it.
Result<HostFacts> ReadHostFacts(const HostRoots& roots, const Context& ctx,
                                BootTimeCache* boot_cache = nullptr);

}  // namespace keldra::sys
