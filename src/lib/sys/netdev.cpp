/*
 * Reads per-interface traffic counters from /proc/net/dev text. ParseNetDev is a thin wrapper that
 * sizes a new vector and passes an empty filter to ParseNetDevInto, which does the work and can
 * refill a caller's vector.
 */
#include "lib/sys/netdev.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/base/strings.h"
#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

std::uint64_t Counter(std::string_view field) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

}  // namespace

std::vector<NetIOCounters> ParseNetDev(std::string_view text) {
  std::vector<NetIOCounters> out;
  // One record per line at most; the extra one is for a last line without a break.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  ParseNetDevInto(text, out, {});
  return out;
}

void ParseNetDevInto(std::string_view text, std::vector<NetIOCounters>& out,
                     const std::function<bool(std::string_view name)>& keep) {
  // Receive: bytes packets errs drop fifo frame compressed multicast;
  // transmit: bytes packets errs drop fifo colls carrier compressed.
  out.clear();
  LineReader lines(text);
  std::string_view line;
  for (int header = 0; header < 2; ++header) {
    if (!lines.Next(line)) return;
  }
  std::array<std::string_view, 16> f;
  while (lines.Next(line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = strings::Trim(line.substr(0, colon));
    // An empty function accepts every name. The filter runs before the counters are split, so a
    // refused line costs only its name.
    if (name.empty() || (keep && !keep(name))) continue;
    // Splitting starts after the colon, not at a blank, so "eth2:7 x ..." with no gap still reads
    // 7 as the first counter.
    if (SplitFields(line.substr(colon + 1), f) < f.size()) continue;
    NetIOCounters& c = out.emplace_back();
    c.name = name;
    c.bytes_recv = Counter(f[0]);
    c.packets_recv = Counter(f[1]);
    c.errin = Counter(f[2]);
    c.dropin = Counter(f[3]);
    // The transmit half starts at index 8, after the eight receive counters.
    c.bytes_sent = Counter(f[8]);
    c.packets_sent = Counter(f[9]);
    c.errout = Counter(f[10]);
    c.dropout = Counter(f[11]);
  }
}

}  // namespace keldra::sys
