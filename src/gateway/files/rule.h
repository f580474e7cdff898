#pragma once

#include <memory>
#include <optional>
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

namespace keldra::gateway::files {

// One path condition of a rule: a prefix (`PathPrefix`) or one exact path (`Path`).
struct PathMatch {
  std::string Path;
  bool Exact = false;
  bool operator==(const PathMatch&) const = default;
};

// The requests an HTTP rule can match, widened wherever the rule cannot be told exactly (a
// negation, a pattern, a header, a rule that does not read): an unset member matches anything.
// Never narrower than the rule, so two rules whose reaches do not meet never share a request.
struct RuleReach {
  bool Nothing = false;                           // the rule can match no request at all
  std::optional<std::vector<std::string>> Hosts;  // lower case; "*.d" one label in front of d
  std::optional<std::vector<PathMatch>> Paths;
  std::optional<std::vector<std::string>> Methods;  // upper case
  // Names the rule gives way to (`&& !Host(...)`): never matched, whatever the hosts say.
  std::vector<std::string> NotHosts;
};

RuleReach ReachOfRule(std::string_view rule);
// Whether some request could match both.
bool ReachesMeet(const RuleReach& a, const RuleReach& b);
// Whether a host item of a reach ("a.example", "*.example") and another can name the same host.
bool HostsMeet(std::string_view a, std::string_view b);

// ---- matching one request, as Traefik does ----------------------------------------------

// A host name as Traefik compares it: lower case, one trailing dot of a fully qualified name
// dropped ("Td.Example." and "td.example" are one host).
std::string NormalHost(std::string_view host);

// One request as a rule sees it.
struct RuleRequest {
  std::string_view Host;  // as NormalHost gives it; the SNI name for a TCP rule
  std::string_view Path;
  std::string_view Method;  // upper case
  std::string_view Client;  // the client's address
};

// A rule read for matching requests: every matcher of both of Traefik's rule syntaxes (`v2`
// reads placeholders and lists of arguments as that syntax does). A request carries no header
// and no query, so a matcher of those never matches it.
class RuleMatcher {
 public:
  struct Node;
  // None when the rule does not read (Traefik refuses such a router).
  static std::optional<RuleMatcher> Compile(std::string_view rule, bool v2);
  bool Matches(const RuleRequest& r) const;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace keldra::gateway::files
