/*
 * Decides from version texts alone whether an update is to be offered. parseSemver reads the
 * numeric part, isPrerelease and prereleaseIdentifiers read the suffix, and newerAvailable joins
 * both into one order. The two channel functions at the end first rule out an empty or identical
 * release, then apply their own condition. Nothing here keeps state, and text that does not parse
 * gives a result with ok false instead of an error.
 */
#include "platform/update/versions.h"

#include <algorithm>
#include <charconv>

#include "lib/base/strings.h"

namespace keldra::platform::update {

namespace {

// Only a lower-case v is dropped, so "V1.2.3" does not parse as a version.
std::string_view WithoutV(std::string_view text) {
  text = strings::Trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Refuses the empty part of "1..2" and a minus sign, which from_chars would accept.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Semver parseSemver(std::string_view text) {
  text = WithoutV(text);
  // The suffix goes before the split, since it may hold dots of its own: "v1.2.3-rc.1+7" leaves
  // "1.2.3".
  text = text.substr(0, text.find_first_of("-+"));
  const std::vector<std::string_view> parts = strings::Split(text, ".");
  if (parts.empty() || parts.size() > 3) return {};
  long long numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!AllDigits(parts[i])) return {};
    auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
    // A number too large for long long gives an error code, and the whole version is refused
    // instead of being cut short.
    if (ec != std::errc() || end != parts[i].data() + parts[i].size()) return {};
  }
  return Semver{.ok = true, .major = numbers[0], .minor = numbers[1], .patch = numbers[2]};
}

// A build suffix counts as well: "1.2.3+5" is true here, and so ranks below "1.2.3" in
// newerAvailable.
bool isPrerelease(std::string_view text) {
  std::string_view t = WithoutV(text);
  std::size_t mark = t.find_first_of("-+");
  return mark != std::string_view::npos && mark > 0 && parseSemver(text).ok;
}

std::vector<std::string> prereleaseIdentifiers(std::string_view text) {
  std::string_view t = WithoutV(text);
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) return {};
  t = t.substr(dash + 1);
  t = t.substr(0, t.find('+'));
  if (t.empty()) return {};
  std::vector<std::string> ids;
  for (std::string_view id : strings::Split(t, ".")) ids.emplace_back(id);
  return ids;
}

int comparePrerelease(std::string_view a, std::string_view b) {
  const std::vector<std::string> x = prereleaseIdentifiers(a);
  const std::vector<std::string> y = prereleaseIdentifiers(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = AllDigits(x[i]);
    const bool yn = AllDigits(y[i]);
    if (xn && yn) {
      // Compare as numbers of any length: without leading zeros, the longer is the larger.
      std::string_view xs = x[i], ys = y[i];
      // An identifier of zeros only yields npos, which min turns into its full length, leaving an
      // empty view; "0" and "00" thus compare equal.
      xs.remove_prefix(std::min(xs.find_first_not_of('0'), xs.size()));
      ys.remove_prefix(std::min(ys.find_first_not_of('0'), ys.size()));
      if (xs.size() != ys.size()) return xs.size() < ys.size() ? -1 : 1;
      if (int c = xs.compare(ys); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    // A numeric identifier ranks below one with letters: 1.2.3-1 comes before 1.2.3-alpha.
    if (xn != yn) return xn ? -1 : 1;
    if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list wins: rc comes before rc.1.
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

bool newerAvailable(std::string_view current, std::string_view candidate) {
  const Semver c = parseSemver(current);
  const Semver n = parseSemver(candidate);
  if (!c.ok || !n.ok) return false;
  if (n.major != c.major) return n.major > c.major;
  if (n.minor != c.minor) return n.minor > c.minor;
  if (n.patch != c.patch) return n.patch > c.patch;
  const bool cp = isPrerelease(current);
  const bool np = isPrerelease(candidate);
  // With equal numbers, only the step from a suffixed version to the plain one is an update:
  // 1.2.3-rc.1 to 1.2.3, not the reverse.
  if (cp != np) return cp;
  if (!cp) return false;
  return comparePrerelease(current, candidate) == -1;
}

// Compares text, not numbers, so names that do not parse, such as "dev", can match too. Case is
// ignored throughout.
bool sameRelease(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t = strings::ToLower(strings::Trim(s));
    if (t.starts_with('v')) t.erase(0, 1);
    return t;
  };
  return norm(a) == norm(b);
}

bool stableUpdateAvailable(std::string_view current, std::string_view latest,
                           std::string_view deployment) {
  if (latest.empty() || sameRelease(current, latest)) return false;
  // A current version that does not parse, such as "dev", is offered a release only under docker.
  return parseSemver(current).ok || deployment == "docker";
}

bool betaUpdateAvailable(std::string_view current, std::string_view latest) {
  if (latest.empty() || sameRelease(current, latest)) return false;
  return parseSemver(current).ok && newerAvailable(current, latest);
}

}  // namespace keldra::platform::update
