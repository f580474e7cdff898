/*
 * Reads a version or an image tag as up to three numbers and compares them with the release each
 * Traefik option came with. A full three-number version is compared as it is, while a shorter tag
 * is compared only in the places it names. Whatever cannot be read as a version yields false for
 * each option, so an unknown Traefik is given none of them.
 */
#include "deploy/compose/traefik_options.h"

#include <algorithm>
#include <string>

#include "lib/base/strings.h"

namespace keldra::deploy {

namespace {

constexpr std::string_view kACMEBypassSince = "3.1.0";
constexpr std::string_view kEncodedCharactersSince = "3.6.7";

// One to three numbers, with a leading "v" and a pre-release or build suffix ignored.
std::optional<std::vector<int>> VersionNumbers(std::string_view text) {
  std::string_view t = strings::Trim(text);
  if (t.starts_with('v')) t.remove_prefix(1);
  t = t.substr(0, t.find_first_of("-+"));
  std::vector<int> out;
  for (std::string_view part : strings::Split(t, ".")) {
    // Nine digits at most keep std::stoi within an int (999999999 fits), so a longer part is
    // refused here and does not throw.
    if (part.empty() || part.size() > 9 ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.push_back(std::stoi(std::string(part)));
  }
  if (out.empty() || out.size() > 3) return std::nullopt;
  return out;
}

// A line's tag stands for its newest release: it is at least `want` when the numbers it names
// are at least those of `want` in the same places.
bool LineAtLeast(const std::vector<int>& line, std::string_view want) {
  auto w = ParseTraefikVersion(want);
  if (!w) return false;
  // The range of `want` is cut to the length of the line: "3.7" against 3.7.12 compares {3,7} with
  // {3,7} and passes, "3.0" against 3.1.0 compares {3,0} with {3,1} and fails. A line must not
  // hold more than three numbers.
  return std::lexicographical_compare_three_way(line.begin(), line.end(), w->begin(),
                                                w->begin() + line.size()) >= 0;
}

}  // namespace

std::optional<std::array<int, 3>> ParseTraefikVersion(std::string_view text) {
  auto numbers = VersionNumbers(text);
  if (!numbers || numbers->size() != 3) return std::nullopt;
  return std::array<int, 3>{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

bool TraefikVersionAtLeast(std::string_view have, std::string_view want) {
  auto h = ParseTraefikVersion(have);
  auto w = ParseTraefikVersion(want);
  if (!h || !w) return false;
  return *h >= *w;
}

TraefikAccepts TraefikAcceptsVersion(std::string_view version) {
  return {.acme_bypass = TraefikVersionAtLeast(version, kACMEBypassSince),
          .encoded_characters = TraefikVersionAtLeast(version, kEncodedCharactersSince),
          .alias_headers = TraefikVersionAtLeast(version, kTraefikMinVersion)};
}

TraefikAccepts TraefikAcceptsImage(std::string_view image) {
  image = strings::Trim(image);
  // A digest pins the image, so a tag written beside it is not consulted.
  if (image.find('@') != std::string_view::npos) return {};
  const auto colon = image.rfind(':');
  const auto slash = image.rfind('/');
  // A colon before the last slash belongs to a registry's port, as in "host:5000/traefik", which
  // has no tag.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return {};
  }
  const std::string_view tag = image.substr(colon + 1);
  auto numbers = VersionNumbers(tag);
  if (!numbers) return {};
  if (numbers->size() == 3) return TraefikAcceptsVersion(tag);
  return {.acme_bypass = LineAtLeast(*numbers, kACMEBypassSince),
          .encoded_characters = LineAtLeast(*numbers, kEncodedCharactersSince),
          .alias_headers = LineAtLeast(*numbers, kTraefikMinVersion)};
}

std::vector<std::pair<std::string_view, bool>> EncodedCharacterSwitches(std::string_view policy) {
  static constexpr std::string_view kOptions[] = {
      "allowEncodedSlash",     "allowEncodedBackSlash", "allowEncodedNullCharacter",
      "allowEncodedSemicolon", "allowEncodedPercent",   "allowEncodedQuestionMark",
      "allowEncodedHash"};
  std::vector<std::pair<std::string_view, bool>> out;
  // The switches go by position, so the order of kOptions decides which three "strict" refuses.
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    bool allow = i >= 3;  // strict: the first three refused, the other four allowed
    if (policy == "paranoid") allow = false;
    if (policy == "permissive") allow = true;
    out.emplace_back(kOptions[i], allow);
  }
  return out;
}

}  // namespace keldra::deploy
