/*
 * Turns /proc/net/route text into route entries, one line at a time. A line becomes an entry only
 * after its flags, destination and mask have all been converted, so a half-filled entry is never
 * left in the result.
 */
#include "lib/sys/route.h"

#include <array>

#include "lib/sys/lines.h"

namespace keldra::sys {

std::vector<RouteEntry> ParseRoutes(std::string_view text) {
  // Field positions: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
  std::vector<RouteEntry> routes;
  LineReader lines(text);
  std::string_view line;
  if (!lines.Next(line)) return routes;  // header
  // Eight slots reach as far as Mask, the last field used.
  std::array<std::string_view, 8> f;
  while (lines.Next(line)) {
    if (SplitFields(line, f) < f.size()) continue;
    auto flags = ParseHex32(f[3]);
    if (!flags) continue;
    auto destination = HexLEToIPv4(f[1]);
    auto mask = HexLEToIPv4(f[7]);
    if (!destination || !mask) continue;
    RouteEntry& r = routes.emplace_back();
    r.iface = std::string(f[0]);
    r.destination = *destination;
    r.gateway = HexLEToIPv4(f[2]).value_or(IPv4{});
    r.flags = *flags;
    r.mask = *mask;
  }
  return routes;
}

}  // namespace keldra::sys
