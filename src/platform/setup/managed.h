#pragma once

#include <string>

namespace keldra::platform::setup {

// True when an outside orchestrator runs this server's stack, so that the server must not
// rewrite the stack itself: KELDRA_MANAGED_EXTERNALLY says so ("true", "1" or "yes"), a Traefik
// dynamic directory is configured, or a Dokploy installation is visible on this machine or under
// HOST_ROOT. The root is "/" in the server; tests point it at a fixture tree.
bool ManagedExternally(const std::string& root = "/");

}  // namespace keldra::platform::setup
