/*
 * Gathers a Linux machine's identity and platform facts from files under the proc, sys, etc and
 * root directories it is given. ReadHostFacts drives the rest: host name, kernel release and boot
 * time come first and end the call when they fail, then os-release, virtualization and host id
 * fill in what they can. ParseOSRelease and PlatformFamily work on text alone, and the DMI and
 * host id readers turn an unreadable file into an empty string. The state kept between calls is
 * the boot time in a BootTimeCache, guarded by its mutex.
 */
#include "lib/sys/hostinfo.h"

#include <array>
#include <charconv>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"
#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

// os-release files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kOSReleaseMaxSize = 64 * 1024;

// The whole text must be one decimal number within range: "12x", an empty text and an overflowing
// value all give nothing.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quoted os-release value: single quotes are literal, double quotes allow backslash escapes.
// Nothing for a value whose quote is never closed or that has text after its closing quote.
std::optional<std::string> UnquoteValue(std::string_view raw) {
  // A value that does not start with a quote is passed on unchanged, even if it holds quotes or
  // backslashes further on.
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return std::string(raw);
  const char quote = raw.front();
  std::string out;
  std::size_t i = 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == quote) break;
    // The backslash is dropped and the next character taken as it is, so an escaped quote does not
    // end the value: "a\"b" becomes a"b.
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      out.push_back(raw[++i]);
      continue;
    }
    out.push_back(c);
  }
  // The loop stops on the closing quote, which must be the last character. For "ab" with its
  // quotes, i is 3 and the size 4, so it passes; one more character after the quote is refused,
  // and without a closing quote i reaches the size.
  if (i >= raw.size() || i + 1 != raw.size()) return std::nullopt;
  return out;
}

// Expects a lower-case ID and gives an empty view for an unknown one. The views point at string
// literals, so they stay valid after id is gone.
std::string_view FamilyOf(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFamilies{{
      {"debian", "debian"},
      {"ubuntu", "debian"},
      {"linuxmint", "debian"},
      {"raspbian", "debian"},
      {"rhel", "rhel"},
      {"centos", "rhel"},
      {"fedora", "rhel"},
      {"alpine", "alpine"},
      {"arch", "arch"},
      {"suse", "suse"},
  }};
  for (const auto& [name, family] : kFamilies) {
    if (id == name) return family;
  }
  // SUSE's IDs carry the edition: "opensuse-leap", "opensuse-tumbleweed", "sles", "sled".
  if (id.starts_with("opensuse") || id.starts_with("sle")) return "suse";
  return {};
}

// Lower-cased because DetectVirtualization searches for lower-case words. An unreadable attribute
// becomes an empty string, which contains none of them.
std::string DMIAttr(std::string_view sys_root, std::string_view attr) {
  std::string rel = "class/dmi/id/";
  rel.append(attr);
  auto value = ReadTrimmed(path::Join(sys_root, rel));
  return value ? strings::ToLower(*value) : std::string();
}

bool AnyLineStartsWith(std::string_view text, std::string_view prefix) {
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

std::string FirstReadable(std::initializer_list<std::string> paths) {
  for (const std::string& p : paths) {
    // A blank file counts as unreadable, and the next path is tried.
    if (auto value = ReadTrimmed(p); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

Result<std::string> ReadKernelHostname(std::string_view proc_root) {
  return ReadTrimmed(path::Join(proc_root, "sys/kernel/hostname"));
}

std::string ReadMachineName(std::string_view etc_root) {
  auto text = ReadTrimmed(path::Join(etc_root, "hostname"));
  if (!text) return "";
  std::string_view line = *text;
  // ReadTrimmed has already removed leading blank lines, so this is the first line with text.
  // Where no line break or blank is found, npos makes substr keep everything.
  line = line.substr(0, line.find('\n'));
  line = strings::Trim(line);
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

Result<std::int64_t> ReadBootTime(std::string_view proc_root) {
  std::string file = path::Join(proc_root, "stat");
  auto text = ReadFile(file);
  if (!text) return Fail(text.error());
  LineReader lines(*text);
  std::string_view line;
  while (lines.Next(line)) {
    std::array<std::string_view, 2> fields;
    if (SplitFields(line, fields) != 2 || fields[0] != "btime") continue;
    if (auto value = ParseInt64(fields[1]); value && *value > 0) return *value;
    // The first btime line decides: if its value is no number, or is zero or negative, the search
    // ends here with an error.
    return Failf("malformed btime line in {}", file);
  }
  return Failf("no btime line in {}", file);
}

Result<std::int64_t> BootTimeCache::Get(std::string_view proc_root) {
  // Held while the file is read, so callers arriving together wait for the first one and then find
  // its value.
  std::lock_guard lock(mu_);
  // The kept value answers later calls whatever proc_root they pass, so one cache must serve one
  // machine.
  if (value_) return *value_;
  auto boot = ReadBootTime(proc_root);
  if (boot) value_ = *boot;
  return boot;
}

BootTimeCache& ProcessBootTimeCache() {
  // Built on the first call, which the language makes safe between threads, and shared by later
  // callers.
  static BootTimeCache cache;
  return cache;
}

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease out;
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    line = strings::Trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    // A line without "=" or with nothing before it has no key and is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = line.substr(0, eq);
    std::string* target = key == "ID"           ? &out.id
                          : key == "ID_LIKE"    ? &out.id_like
                          : key == "VERSION_ID" ? &out.version_id
                                                : nullptr;
    if (target == nullptr) continue;
    // A malformed value leaves the field as it was. When a key appears twice, the later
    // well-formed value wins.
    if (auto value = UnquoteValue(line.substr(eq + 1))) *target = std::move(*value);
  }
  return out;
}

std::string PlatformFamily(std::string_view id, std::string_view id_like) {
  std::string lower_id = strings::ToLower(strings::Trim(id));
  if (auto family = FamilyOf(lower_id); !family.empty()) return std::string(family);
  // Derivatives name their ancestors, nearest first: pop's ID_LIKE is "ubuntu debian".
  for (const std::string& like : strings::SplitList(strings::ToLower(id_like), " ")) {
    // For pop, "ubuntu" is tried first and already gives "debian", so the second entry is never
    // looked at.
    if (auto family = FamilyOf(like); !family.empty()) return std::string(family);
  }
  // No known family: the ID stands for itself, trimmed and lower-cased, and is empty if the ID
  // was.
  return lower_id;
}

Virtualization DetectVirtualization(const HostRoots& roots) {
  // A container is the nearer boundary: a container on a virtual machine is reported as the
  // container.
  if (!roots.root.empty() && path::Exists(path::Join(roots.root, ".dockerenv"))) {
    return {"docker", "guest"};
  }
  if (auto cgroup = ReadFile(path::Join(roots.proc, "1/cgroup"))) {
    if (strings::Contains(*cgroup, "docker")) return {"docker", "guest"};
    if (strings::Contains(*cgroup, "lxc")) return {"lxc", "guest"};
  }

  std::string vendor = DMIAttr(roots.sys, "sys_vendor");
  std::string product = DMIAttr(roots.sys, "product_name");
  auto either_has = [&](std::string_view word) {
    return strings::Contains(vendor, word) || strings::Contains(product, word);
  };
  if (either_has("kvm") || either_has("qemu")) return {"kvm", "guest"};
  if (either_has("vmware")) return {"vmware", "guest"};
  if (either_has("virtualbox")) return {"vbox", "guest"};
  if (either_has("xen")) return {"xen", "guest"};
  // Microsoft also makes physical machines, so the vendor alone does not prove a guest; the
  // product name must agree.
  if (strings::Contains(vendor, "microsoft") && strings::Contains(product, "virtual machine")) {
    return {"hyperv", "guest"};
  }

  // Comes after the firmware checks, so a virtual machine that has the kvm module loaded for
  // guests of its own is still reported as a guest.
  if (auto modules = ReadFile(path::Join(roots.proc, "modules"))) {
    // Each line of /proc/modules starts with the module's name and a blank; the blank in the
    // prefix keeps "kvm_intel" from matching by itself.
    if (AnyLineStartsWith(*modules, "kvm ")) return {"kvm", "host"};
  }
  return {};
}

std::string ReadProductUUID(std::string_view sys_root) {
  auto uuid = ReadTrimmed(path::Join(sys_root, "class/dmi/id/product_uuid"));
  return uuid ? strings::ToLower(*uuid) : std::string();
}

std::string ReadHostID(const HostRoots& roots) {
  if (std::string uuid = ReadProductUUID(roots.sys); !uuid.empty()) return uuid;
  // The order runs from lasting to passing: machine-id survives a restart, while boot_id is new at
  // every boot and so identifies the machine only until the next one.
  return FirstReadable(
      {path::Join(roots.etc, "machine-id"), path::Join(roots.proc, "sys/kernel/random/boot_id")});
}

Result<HostFacts> ReadHostFacts(const HostRoots& roots, const Context& ctx,
                                BootTimeCache* boot_cache) {
  if (auto alive = ctx.Err(); !alive) return Fail(alive.error());
  HostFacts facts;
  facts.os = "linux";

  auto hostname = ReadKernelHostname(roots.proc);
  if (!hostname) return Fail(Wrap("read host name", hostname.error()));
  facts.hostname = std::move(*hostname);

  auto kernel = ReadTrimmed(path::Join(roots.proc, "sys/kernel/osrelease"));
  if (!kernel) return Fail(Wrap("read kernel version", kernel.error()));
  facts.kernel_version = std::move(*kernel);

  auto boot = boot_cache != nullptr ? boot_cache->Get(roots.proc) : ReadBootTime(roots.proc);
  if (!boot) return Fail(Wrap("read boot time", boot.error()));
  facts.boot_time = *boot;

  // /etc/os-release is often a relative link to ../usr/lib/os-release, which a bind-mounted
  // /etc cannot follow; the file it points at is the standard fallback anyway.
  auto release = ReadFile(path::Join(roots.etc, "os-release"), kOSReleaseMaxSize);
  // An unreadable file and one above the size limit both lead to the fallback.
  if (!release)
    release = ReadFile(path::Join(roots.etc, "../usr/lib/os-release"), kOSReleaseMaxSize);
  if (release) {
    OSRelease os = ParseOSRelease(*release);
    // The family has to be worked out before the next line moves os.id away.
    facts.platform_family = PlatformFamily(os.id, os.id_like);
    facts.platform = std::move(os.id);
    facts.platform_version = std::move(os.version_id);
  }

  Virtualization virt = DetectVirtualization(roots);
  facts.virtualization_system = std::move(virt.system);
  facts.virtualization_role = std::move(virt.role);
  facts.host_id = ReadHostID(roots);

  // The reads above do not watch the context, so it is checked again here; if it ended meanwhile,
  // the gathered facts are dropped and its error returned.
  if (auto alive = ctx.Err(); !alive) return Fail(alive.error());
  return facts;
}

}  // namespace keldra::sys
