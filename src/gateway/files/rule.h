#pragma once

#include <string>
#include <string_view>
#include <vector>

// Router rules of a Traefik file, judged by what a gateway route can carry of them. A route
// matches its host names, its path prefixes and, when read-only, the three reading methods:
// nothing else. A rule that asks for anything more (an exact path, a header, a client address, a
// negation, a pattern) is refused with the matcher named, never read as the wider rule that is
// left once that matcher is dropped.
namespace keldra::gateway::files {

struct RuleShape {
  // Lower case, first appearance first, no repeats; "*.domain" for a host pattern that accepts
  // exactly one label in front of the domain.
  std::vector<std::string> Hosts;
  // Names a wildcard host gives way to (`!Host(...)`): each must be served by a route of its
  // own, or the wildcard would take it over.
  std::vector<std::string> Excluded;
  std::vector<std::string> Prefixes;
  // Limited to GET, HEAD and OPTIONS.
  bool ReadOnly = false;
  // `HostSNI(`*`)` and nothing else: every connection.
  bool CatchAll = false;
  // Why a route cannot carry the rule; empty when it can.
  std::string Refusal;
};

// Judges an HTTP rule, or with `sni` a TCP one (HostSNI and HostSNIRegexp matchers only).
RuleShape JudgeRule(std::string_view rule, bool sni);

}  // namespace keldra::gateway::files
