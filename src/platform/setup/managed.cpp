#include "platform/setup/managed.h"

#include "lib/base/path.h"

namespace keldra::platform::setup {

bool ManagedExternally(const ManagedSettings& settings, const std::string& root) {
  if (settings.declared) return true;
  if (settings.traefik_dir) return true;
  if (path::IsDir(path::Join(root, "etc/dokploy"))) return true;
  // Without HOST_ROOT there is no host tree to look into, not a relative "etc/dokploy".
  return !settings.host_root.empty() && path::IsDir(path::Join(settings.host_root, "etc/dokploy"));
}

}  // namespace keldra::platform::setup
