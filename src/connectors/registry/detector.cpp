/*
 * Files under /proc and /sys, and the guest agent's device, are searched for signs that this
 * machine is a container or virtual machine, and the findings become at most one hint. Container
 * signs are tried first, and the firmware and device are looked at only when there are none. Each
 * sign adds a line of evidence, and a guest number or the agent's device raises the confidence
 * from medium to high. The result, even an empty one, is kept under a mutex and reused until it is
 * 300 seconds old.
 */
#include "connectors/registry/detector.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/base/strings.h"

namespace keldra::connectors::registry {

namespace {

// A file that cannot be opened reads as empty, so a missing sign and an unreadable one count the
// same. The stream is read to its end because files in /proc commonly report a size of zero.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Digits too large for 64 bits give 0, which the mount table check takes as no id.
std::int64_t ToID(const std::string& digits) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// The run of digits at `at` in `s` (empty when none starts there).
std::string_view DigitsAt(std::string_view s, std::size_t at) {
  std::size_t end = at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
  // substr throws if `at` is past the end, so callers must pass at most the size; exactly the size
  // gives an empty view.
  return s.substr(at, end - at);
}

// The number of the container in a cgroup list: the digits after "/lxc/" or ":lxc/"; nothing when
// none (-1). The files are read by hand, since they can be of any length.
std::int64_t CgroupContainer(std::string_view cgroup) {
  for (std::size_t at = cgroup.find("lxc/"); at != std::string_view::npos;
       at = cgroup.find("lxc/", at + 1)) {
    // In "0::/lxc/105/ns" the match at 4 follows a slash and gives 105. In "/xlxc/9" it follows an
    // x, so the search moves on.
    if (at == 0 || (cgroup[at - 1] != '/' && cgroup[at - 1] != ':')) continue;
    if (std::string_view id = DigitsAt(cgroup, at + 4); !id.empty()) return ToID(std::string(id));
  }
  return -1;
}

// The digits of a guest disk in a mount table, the first of "vm-<id>-disk",
// "subvol-<id>-disk" (hyphens may repeat) or "/images/<id>/"; nothing when none.
std::optional<std::string> MountedDiskOwner(std::string_view mounts) {
  for (std::size_t i = 0; i < mounts.size(); i++) {
    std::string_view rest = mounts.substr(i);
    if (rest.starts_with("/images/")) {
      std::string_view id = DigitsAt(mounts, i + 8);
      std::size_t after = i + 8 + id.size();
      if (!id.empty() && after < mounts.size() && mounts[after] == '/') return std::string(id);
      continue;
    }
    // Zero can stand for no prefix, since a real match puts `at` at 2 or more. For
    // "subvol-105-disk-0" at the start, `at` is 6, the digits are 105 and "disk" confirms them.
    std::size_t at = rest.starts_with("vm") ? i + 2 : rest.starts_with("subvol") ? i + 6 : 0;
    // Hyphens are walked only after a prefix, so a long run of them is not scanned again from each
    // of its positions.
    if (at == 0 || at >= mounts.size() || mounts[at] != '-') continue;
    while (at < mounts.size() && mounts[at] == '-') at++;
    std::string_view id = DigitsAt(mounts, at);
    std::size_t after = at + id.size();
    if (id.empty() || after >= mounts.size() || mounts[after] != '-') continue;
    while (after < mounts.size() && mounts[after] == '-') after++;
    if (mounts.substr(after).starts_with("disk")) return std::string(id);
  }
  return std::nullopt;
}

// The default route's gateway from a kernel route table, as a dotted address.
std::string DefaultGateway(const std::string& table) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw;
    if (!(fields >> iface >> dest >> gw) || dest != "00000000") continue;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(gw.data(), gw.data() + gw.size(), v, 16);
    // A zero gateway means the route has none, and leftover characters mean the field was not a
    // plain hex number; both lines are skipped.
    if (ec != std::errc() || p != gw.data() + gw.size() || v == 0) continue;
    // The lowest byte is the first octet: 0101A8C0 gives C0, A8, 01, 01, which is 192.168.1.1.
    return std::to_string(v & 0xff) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 24) & 0xff);
  }
  return {};
}

}  // namespace

// clock_ is a reference, so a clock passed in must outlive the detector. It is initialised from
// options_, which therefore has to stay declared before it.
Detector::Detector(std::optional<log::Logger> logger, DetectorOptions options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock()) {}

std::vector<DiscoveredHint> Detector::Detect() {
  // The lock is held during the detection itself, so callers arriving together wait for one run
  // and share its result.
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  // ran_ tells a cached empty result from no result yet. At 299 seconds the cache still answers;
  // at 300 the files are read again.
  if (ran_ && now - at_ < std::chrono::seconds(300)) return cached_;
  cached_ = Run();
  ran_ = true;
  at_ = now;
  return cached_;
}

std::vector<DiscoveredHint> Detector::Run() const {
  const std::string proc = options_.proc_root + "/";
  const std::string sys = options_.sys_root + "/";
  DiscoveredHint hint{.Type = std::string(kTypeProxmox)};
  bool strong = false;

  if (ReadFile(proc + "1/environ").find("container=lxc") != std::string::npos) {
    hint.Evidence.push_back("proc:container=lxc");
    hint.GuestKind = "lxc";
  }
  if (std::int64_t id = CgroupContainer(ReadFile(proc + "1/cgroup")); id >= 0) {
    hint.VMIDHint = id;
    hint.Evidence.push_back("cgroup:/lxc/" + std::to_string(hint.VMIDHint));
    hint.GuestKind = "lxc";
    strong = true;
  }
  // The mark in the environment tells only that this is a container, so the mounted disk's name is
  // tried for the number.
  if (hint.VMIDHint == 0 && hint.GuestKind == "lxc") {
    if (auto owner = MountedDiskOwner(ReadFile(proc + "1/mountinfo"))) {
      std::int64_t id = ToID(*owner);
      if (id > 0) {
        hint.VMIDHint = id;
        hint.Evidence.push_back("mountinfo:disk-of-vmid-" + std::to_string(id));
        strong = true;
      }
    }
  }
  // A container sees its host's firmware strings, so they are consulted only when no container
  // sign was found.
  if (hint.GuestKind.empty()) {
    std::string vendor(strings::Trim(ReadFile(sys + "class/dmi/id/sys_vendor")));
    if (strings::ToLower(vendor) == "qemu") {
      hint.Evidence.push_back("dmi:sys_vendor=QEMU");
      std::string product(strings::Trim(ReadFile(sys + "class/dmi/id/product_name")));
      if (product.find("Standard PC") != std::string::npos) {
        hint.Evidence.push_back("dmi:product_name=" + product);
      }
      hint.GuestKind = "vm";
    }
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent.
    if (std::filesystem::exists(options_.guest_agent_device, ec)) {
      hint.Evidence.push_back("dev:org.qemu.guest_agent.0");
      if (hint.GuestKind.empty()) hint.GuestKind = "vm";
      strong = true;
    }
  }
  if (hint.GuestKind.empty()) return {};
  hint.Confidence = strong ? "high" : "medium";
  if (std::string gw = DefaultGateway(ReadFile(proc + "net/route")); !gw.empty()) {
    // The gateway is only a suggested address; nothing here connects to it.
    hint.SuggestedEndpoint = "https://" + gw + ":8006";
  }
  if (logger_) {
    logger_->Debug("connectors: proxmox environment hint",
                   {{"kind", hint.GuestKind},
                    {"confidence", hint.Confidence},
                    {"evidence", strings::Join(hint.Evidence, ",")}});
  }
  return {hint};
}

}  // namespace keldra::connectors::registry
