#include "platform/setup/managed.h"

#include <filesystem>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/env/env.h"

namespace keldra::platform::setup {

namespace {

bool IsDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

bool ManagedExternally(const std::string& root) {
  const std::string flag = strings::ToLower(strings::Trim(env::Get("KELDRA_MANAGED_EXTERNALLY")));
  if (flag == "true" || flag == "1" || flag == "yes") return true;
  if (!strings::Trim(env::Get("TRAEFIK_DYNAMIC_DIR")).empty()) return true;
  if (IsDir(path::Join(root, "etc/dokploy"))) return true;
  // Without HOST_ROOT there is no host tree to look into, not a relative "etc/dokploy".
  const std::string host_root = env::Get("HOST_ROOT");
  return !host_root.empty() && IsDir(path::Join(host_root, "etc/dokploy"));
}

}  // namespace keldra::platform::setup
