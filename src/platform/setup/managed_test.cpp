#include "platform/setup/managed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

TEST(ManagedExternallyTest, FlagTraefikOrDokployMarkAnOutsideOrchestrator) {
  struct Case {
    const char* flag;     // KELDRA_MANAGED_EXTERNALLY, null: unset
    const char* traefik;  // TRAEFIK_DYNAMIC_DIR, null: unset
    bool dokploy_here;    // etc/dokploy under the root
    bool dokploy_host;    // etc/dokploy under HOST_ROOT
    bool want;
  } cases[] = {
      {nullptr, nullptr, false, false, false},
      {" TRUE ", nullptr, false, false, true},
      {"1", nullptr, false, false, true},
      {"Yes", nullptr, false, false, true},
      {"on", nullptr, false, false, false},
      {"false", "   ", false, false, false},
      {nullptr, "/etc/traefik/dynamic", false, false, true},
      {nullptr, nullptr, true, false, true},
      {nullptr, nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.flag ? c.flag : "-") << " " << (c.traefik ? c.traefik : "-") << " "
                 << c.dokploy_here << c.dokploy_host);
    testing::TempDir root, host;
    testing::ScopedEnv env;
    c.flag ? env.Set("KELDRA_MANAGED_EXTERNALLY", c.flag) : env.Unset("KELDRA_MANAGED_EXTERNALLY");
    c.traefik ? env.Set("TRAEFIK_DYNAMIC_DIR", c.traefik) : env.Unset("TRAEFIK_DYNAMIC_DIR");
    env.Set("HOST_ROOT", host.Path());
    if (c.dokploy_here) std::filesystem::create_directories(root.Join("etc/dokploy"));
    if (c.dokploy_host) std::filesystem::create_directories(host.Join("etc/dokploy"));
    EXPECT_EQ(ManagedExternally(root.Path()), c.want);
  }
}

TEST(ManagedExternallyTest, AFileNamedDokployIsNoInstallation) {
  testing::TempDir root;
  testing::ScopedEnv env;
  env.Unset("KELDRA_MANAGED_EXTERNALLY").Unset("TRAEFIK_DYNAMIC_DIR").Unset("HOST_ROOT");
  root.WriteFile("etc/dokploy", "");
  EXPECT_FALSE(ManagedExternally(root.Path()));
}

}  // namespace
}  // namespace keldra::platform::setup
