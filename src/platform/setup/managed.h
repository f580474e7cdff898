#pragma once

#include <functional>
#include <string>

namespace keldra::platform::setup {

// What the operator says about who runs the stack.
struct ManagedSettings {
  // KELDRA_MANAGED_EXTERNALLY says so ("true", "1" or "yes").
  bool declared = false;
  // A Traefik dynamic directory is configured (TRAEFIK_DYNAMIC_DIR holds more than blanks).
  bool traefik_dir = false;
  // HOST_ROOT as set; empty when not set.
  std::string host_root;
};

// Filled by the configuration loader and asked on every check, so that each check sees the
// environment as it is then.
using ManagedSettingsSource = std::function<ManagedSettings()>;

// True when an outside orchestrator runs this server's stack, so that the server must not
// rewrite the stack itself: the settings declare it, a Traefik dynamic directory is configured,
// or a Dokploy installation is visible on this machine or under HOST_ROOT. The root is "/" in the
// server; tests point it at a fixture tree.
bool ManagedExternally(const ManagedSettings& settings, const std::string& root = "/");

}  // namespace keldra::platform::setup
