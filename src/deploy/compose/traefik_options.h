#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The entry-point options this system gives Traefik that only later releases know, and the
// release each came with. A Traefik refuses to start on an option it does not know, so the native
// gateway judges its binary's version and the stack file its image's tag by this one rule.
namespace keldra::deploy {

struct TraefikAccepts {
  bool acme_bypass = false;         // allowACMEByPass, since 3.1.0
  bool encoded_characters = false;  // encodedCharacters, since 3.6.7
  bool alias_headers = false;       // aliasHeadersStrategy, since 3.7.12
};

// The release that knows every option above: the native gateway upgrades an older binary to it.
inline constexpr std::string_view kTraefikMinVersion = "3.7.12";

// Three numbers from "v3.7.12", "3.7.12-rc1" or "3.7.12+meta"; none otherwise.
std::optional<std::array<int, 3>> ParseTraefikVersion(std::string_view text);
bool TraefikVersionAtLeast(std::string_view have, std::string_view want);

// What a Traefik that reports this version accepts; an unknown version, none of the options.
TraefikAccepts TraefikAcceptsVersion(std::string_view version);
// What an image accepts by the version its tag names: "traefik:v3.6.9" is 3.6.9; the tag of a
// line ("traefik:v3.7", "traefik:3") follows that line's newest release, and so accepts what any
// release of the line accepts. A tag that names no version ("latest", a digest, none at all)
// accepts none of the options.
TraefikAccepts TraefikAcceptsImage(std::string_view image);

// The seven encoded-character switches of an encoded-path policy, in Traefik's order: all off
// under "paranoid", all on under "permissive", otherwise ("strict") the first three off.
std::vector<std::pair<std::string_view, bool>> EncodedCharacterSwitches(std::string_view policy);

}  // namespace keldra::deploy
