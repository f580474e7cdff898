/*
 * Reads version text into three numbers and answers every comparison from them. The free functions
 * take raw text, pass it through ParseVersion and treat text that does not parse as no answer:
 * false, or an empty string.
 */
#include "netbird/monitor/version.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace keldra::netbird {

std::string SemVer::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

bool SemVer::Behind(const SemVer& newest) const {
  // Against 0.31.5, version 0.30.9 is one minor back and passes, while 0.29.9 is two back and is
  // behind. The patch number plays no part.
  return Major < newest.Major || (Major == newest.Major && newest.Minor - Minor >= 2);
}

std::optional<SemVer> ParseVersion(std::string_view text) {
  text = strings::Trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("+-"));
  auto parts = strings::Split(text, ".");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  // A missing third part keeps its 0, so "0.31" reads as 0.31.0.
  long long n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n[i]);
    // from_chars stops at the first character it cannot use and accepts a minus sign, so the end
    // of the part and the sign are tested separately.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n[i] < 0) {
      return std::nullopt;
    }
  }
  return SemVer{n[0], n[1], n[2]};
}

std::string NewestPeerVersion(const std::vector<Peer>& peers) {
  std::optional<SemVer> newest;
  for (const auto& p : peers) {
    auto v = ParseVersion(p.Version);
    if (v && (!newest || *newest < *v)) newest = v;
  }
  return newest ? newest->String() : "";
}

bool VersionOlder(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va < *vb;
}

bool OutdatedAgainst(std::string_view newest, std::string_view v) {
  auto vn = ParseVersion(newest), vv = ParseVersion(v);
  return vn && vv && vv->Behind(*vn);
}

}  // namespace keldra::netbird
