#include "platform/setup/managed.h"

#include <filesystem>

#include "lib/base/path.h"

namespace keldra::platform::setup {

namespace {

bool IsDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

bool ManagedExternally(const ManagedSettings& settings, const std::string& root) {
  if (settings.declared) return true;
  if (settings.traefik_dir) return true;
  if (IsDir(path::Join(root, "etc/dokploy"))) return true;
  // Without HOST_ROOT there is no host tree to look into, not a relative "etc/dokploy".
  return !settings.host_root.empty() && IsDir(path::Join(settings.host_root, "etc/dokploy"));
}

}  // namespace keldra::platform::setup
