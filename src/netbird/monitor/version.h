#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netbird/monitor/snapshot.h"

// The one rule by which NetBird agent versions, reported as free text, are read and compared.
namespace keldra::netbird {

struct SemVer {
  long long Major = 0, Minor = 0, Patch = 0;
  auto operator<=>(const SemVer&) const = default;
  std::string String() const;
  // Behind the newest: a lower major, or the same major two or more minors back.
  bool Behind(const SemVer& newest) const;
};

// Trimmed, one leading "v" dropped, cut at the first "+" or "-", then two or three non-negative
// decimal parts; nothing else reads as a version.
std::optional<SemVer> ParseVersion(std::string_view text);
// The highest version among the peers, printed; empty when none parses.
std::string NewestPeerVersion(const std::vector<Peer>& peers);
// Both parse and a is lower than b.
bool VersionOlder(std::string_view a, std::string_view b);
// Both parse and v is behind newest.
bool OutdatedAgainst(std::string_view newest, std::string_view v);

}  // namespace keldra::netbird
