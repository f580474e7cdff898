#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/files/middleware_options.h"
#include "lib/yaml/load.h"

// What the import makes of every option of an http router and of an entry point: closed lists,
// as the middleware options are, so that an option the gateway cannot carry skips the routers it
// touches with the option named, instead of being passed over while they are imported without it.
namespace keldra::gateway::files {

struct NamedOption {
  // Nested options by their path inside the router or the entry point: "tls.certResolver".
  std::string_view name;
  OptionUse use;
  // kRefused: why a route cannot carry it, as the reason goes on after "sets <name>, ".
  std::string_view refusal = {};
  // Values that count as carried although the option is refused otherwise (Traefik's default
  // spelt out, or what the gateway does itself), "|"-separated and compared without case.
  std::string_view also_carried = {};
};

std::span<const NamedOption> RouterOptions();
std::span<const NamedOption> TCPRouterOptions();
std::span<const NamedOption> EntryPointOptions();

// The first option of `object` the closed list refuses (set to another value than one it
// carries) or does not know, as a reason; empty when there is none. `owner` names what the
// options belong to in the reason ("a router", "an entry point").
std::string OptionsRefusal(const yaml::Value& object, std::span<const NamedOption> options,
                           std::string_view owner);

// Why a router's rule cannot be read in the syntax it names (ruleSyntax): Traefik reads a v2
// rule otherwise than a v3 one wherever a matcher takes a pattern. Empty when the rule means what
// it means in v3.
std::string RuleSyntaxRefusal(std::string_view rule, std::string_view syntax);

// The port of an entry point address (":443", "0.0.0.0:80/tcp", "[::]:80"); 0 when it names
// none.
int EntryPointPort(std::string_view address);

// Why a redirection of every plain request to `to` (an entry point or a port; `port` is where
// that lands, 0 when unknown) is not the gateway's own redirection to https; empty when it is.
std::string RedirectionTargetRefusal(std::string_view to, int port);

// An entry point as the routers listening on it need it judged.
struct ListenerFacts {
  std::string name;
  bool declared = false;  // the file declares it
  std::string address;
  // The router names it (or it is a default one), rather than it being one of every entry point
  // the file declares, where a router that names none listens.
  bool named = true;
  bool redirects = false;   // http.redirections
  std::string unsupported;  // an option the gateway cannot carry, as OptionsRefusal names it
};

// Why a router cannot be imported for what the entry points it listens on do to it: an option of
// theirs the gateway cannot carry; a redirection that took every plain request before the router
// saw one, unless the route read from it serves https (`route_tls`) and the router listened
// somewhere else too; or, when the route serves plain HTTP (on port 80), plain listeners none of
// which is port 80. Empty when nothing stands in the way.
std::string ListenerOptionsRefusal(const std::vector<ListenerFacts>& on, bool route_tls);

}  // namespace keldra::gateway::files
