/*
 * Proposes an identity for a machine that is being set up, and puts a failed start of the
 * consensus layer into words for the user. DetectMachineHints tries explicit settings first, then
 * the lookups its caller supplies, and for the address finally asks the sockets and interfaces of
 * the host itself. A hint that cannot be found comes back as an empty string, which is what sends
 * the search on to the next source. Node and cluster ids are a host name or old id cut to a fixed
 * length plus random digits, with the clock as fallback.
 */
#include "platform/setup/hints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/crypto/random.h"

namespace keldra::platform::setup {

namespace {

// Any routable address serves: the socket is only connected, never sent on.
constexpr const char* kProbeAddress = "192.0.2.1";

// Random bytes as lowercase hexadecimal, or nothing when the random source fails.
std::optional<std::string> RandomHexDigits(std::size_t n) {
  // The buffer limits n to 4; the callers here ask for 2 or 3 bytes, giving 4 or 6 digits.
  std::array<std::uint8_t, 4> bytes{};
  if (!crypto::SystemRandom(std::span(bytes.data(), n))) return std::nullopt;
  std::string out;
  // Each byte takes two digits, zero included (10 gives "0a"). successorClusterID counts on this
  // fixed width to find the suffix again.
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

long long NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Host and port of "host:port", "[v6]:port" or ":port"; nothing when there is no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // The length is tested before the character after the bracket is read, so "[::1]" without a
    // port ends here.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[fd00::1]:7000" the bracket closes at 8: the host is the 7 characters from 1, the port
    // starts at 10. The brackets are dropped, so a caller building a URL must put them back.
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A bare IPv6 address has several colons and cannot carry a port without brackets.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  // Either half may be empty: ":9090" gives "" and "9090". Callers test the half they need.
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

}  // namespace

nlohmann::ordered_json ToJson(const MachineHints& h) {
  return {{"suggested_hostname", h.suggested_hostname},
          {"suggested_ipv4", h.suggested_ipv4},
          {"suggested_raft_port", h.suggested_raft_port}};
}

std::string defaultRaftPort(std::string_view configured) {
  std::string port(strings::Trim(configured));
  return port.empty() ? "7000" : port;
}

std::string hostnameHint(std::string_view host_etc) {
  const std::string dir(strings::Trim(host_etc));
  // With an empty directory the path below would become "/hostname" at the root of the file
  // system.
  if (dir.empty()) return "";
  std::ifstream in(dir + "/hostname");
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  std::string name = text.str();
  // Every newline goes, not just the last, so the name is always a single line.
  std::erase(name, '\n');
  return std::string(strings::Trim(name));
}

std::string primaryIPv4Hint() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, kProbeAddress, &remote.sin_addr);
  std::string result;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // Connecting a datagram socket only makes the kernel choose a route and bind the local address;
  // getsockname then reads that address back. With no route, connect fails and the result stays
  // empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    std::array<char, INET_ADDRSTRLEN> buf{};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf.data(), buf.size())) result = buf.data();
  }
  ::close(fd);
  return result;
}

std::string interfaceIPv4Hint() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string result;
  for (const ifaddrs* a = list; a != nullptr && result.empty(); a = a->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::array<char, INET_ADDRSTRLEN> buf{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The text is copied into result, which outlives the list freed below; a filled result also
    // ends the loop.
    if (::inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size())) result = buf.data();
  }
  ::freeifaddrs(list);
  return result;
}

std::string SystemHostname() {
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even when a
  // long name is cut off.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(strings::Trim(buf.data()));
}

MachineHints DetectMachineHints(const Context& /*ctx*/, const HintSources& s) {
  MachineHints hints;
  hints.suggested_raft_port = defaultRaftPort(s.raft_port);
  hints.suggested_hostname = hostnameHint(s.host_etc);
  // An unset lookup is skipped, since calling an empty std::function throws.
  if (hints.suggested_hostname.empty() && s.system_hostname) {
    hints.suggested_hostname = s.system_hostname();
  }
  // A pinned address is taken as written apart from the trimming; it is not checked to be an IPv4
  // address.
  hints.suggested_ipv4 = std::string(strings::Trim(s.pinned_ipv4));
  if (hints.suggested_ipv4.empty() && s.host_primary_ipv4) {
    hints.suggested_ipv4 = s.host_primary_ipv4();
  }
  if (hints.suggested_ipv4.empty()) hints.suggested_ipv4 = primaryIPv4Hint();
  // Without a default route the machine may still be reached on an address of its own.
  if (hints.suggested_ipv4.empty()) hints.suggested_ipv4 = interfaceIPv4Hint();
  return hints;
}

std::string defaultNodeID(std::string_view name) {
  // Ids hold letters, digits, '.', '_' and '-' and start with a letter or digit; a host name
  // with anything else still gives one, and room stays for the random suffixes below.
  constexpr std::size_t kMaxBase = 56;
  std::string id;
  for (char c : strings::ToLower(strings::Trim(name))) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Leading characters that are no letter or digit are dropped rather than replaced, so "-db"
    // gives "db" and not "--db" or "-db".
    if (id.empty() && !alnum) continue;
    // Replacement goes byte by byte: a two-byte UTF-8 letter inside a name becomes two dashes.
    id.push_back(alnum || c == '.' || c == '_' || c == '-' ? c : '-');
    if (id.size() == kMaxBase) break;
  }
  if (id.empty()) return "node-1";
  return id;
}

std::string defaultClusterID(std::string_view name) {
  std::string base = defaultNodeID(name);
  // "node-1" is what defaultNodeID gives for an unusable name, and a cluster should not be called
  // after a node. A host really named "node-1" gets "site" as well.
  if (base == "node-1") base = "site";
  if (auto suffix = RandomHexDigits(3)) return base + "-" + *suffix;
  return fmt::format("{}-{}", base, NowNanos() % 16777215);
}

std::string successorClusterID(std::string_view old) {
  std::string base(strings::Trim(old));
  // An earlier random suffix goes, so that repeated starts do not grow the id.
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // For "c1-3fa9c2", 9 characters long, the dash sits at 2 and six hex digits follow, so "c1"
  // remains. The size must exceed 7 so that at least one character is left.
  if (base.size() > 7 && base[base.size() - 7] == '-' &&
      std::all_of(base.end() - 6, base.end(), is_hex)) {
    base.resize(base.size() - 7);
  }
  if (base.empty()) base = "site";
  // The cut comes after the suffix is removed, since cutting first could leave part of it behind.
  // At most 56 + 1 + 6 = 63 characters result.
  base.resize(std::min<std::size_t>(base.size(), 56));
  for (;;) {
    auto suffix = RandomHexDigits(3);
    std::string id = base + "-" + (suffix ? *suffix : fmt::format("{:06x}", NowNanos() % 16777215));
    // The draw may hit the suffix just removed, which would rebuild the old id; then another is
    // drawn.
    if (id != old) return id;
  }
}

std::string joinerNodeID(std::string_view hostname) {
  std::string base = defaultNodeID(hostname);
  if (auto suffix = RandomHexDigits(2)) return base + "-" + *suffix;
  // The mask keeps 16 bits, so the fallback has four digits just like two random bytes.
  return fmt::format("{}-{:04x}", base, NowNanos() & 0xffff);
}

std::string deriveJoinerHTTPURL(std::string_view advertise_addr, std::string_view listen_addr) {
  auto advertise = SplitHostPort(advertise_addr);
  if (!advertise || advertise->first.empty()) return "";
  std::string port = "8080";
  // Only the port of the listen address counts; its host may be a wildcard that others cannot
  // dial.
  if (auto listen = SplitHostPort(listen_addr); listen && !listen->second.empty()) {
    port = listen->second;
  }
  std::string host = advertise->first;
  // A colon in the host means IPv6, whose brackets SplitHostPort removed; without them the port
  // could not be told from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

std::vector<std::string> splitCSV(std::string_view text) { return strings::SplitList(text, ","); }

std::string raftActivationUserMsg(std::string_view failure, std::string_view bind_addr) {
  // The consensus directory comes first: a path the server's user may not write (a settings
  // file brought along from another installation, say) is no matter of ports at all.
  if (strings::Contains(failure, "raft: create data dir") ||
      strings::Contains(failure, "raft: create log store dir") ||
      strings::Contains(failure, "raft: open log store")) {
    return fmt::format(
        "Raft cannot use its data directory ({}). Check RAFT_DATA_DIR in the settings file: it "
        "must be a directory this server's user may write, normally raft/ in the data "
        "directory.",
        failure);
  }
  if (strings::Contains(failure, "address already in use")) {
    return fmt::format(
        "Raft port {0} is already in use. Pick a different port (e.g. 17000) or stop the process "
        "holding it (lsof -i {0} on the host).",
        bind_addr);
  }
  if (strings::Contains(failure, "permission denied")) {
    return fmt::format(
        "Raft cannot bind {}: permission denied. Ports below 1024 typically require root; pick a "
        "port above 1024.",
        bind_addr);
  }
  if (strings::Contains(failure, "cannot assign requested address")) {
    return "Raft cannot bind the configured address: this host doesn't expose that interface. "
           "Check the 'Advertise host' field.";
  }
  // A blank reason gets the sentence without a colon that leads to nothing.
  if (strings::Trim(failure).empty()) return "Raft layer could not be activated";
  return fmt::format("Raft layer could not be activated: {}", failure);
}

}  // namespace keldra::platform::setup
