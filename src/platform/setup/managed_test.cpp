/*
 * Checks which signs make ManagedExternally report an outside orchestrator. The tests build small
 * directory trees and pass them as the root, so a real installation on the test machine cannot
 * change the result.
 */
#include "platform/setup/managed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

// Each sign is set alone in one row, so every one must suffice without the others.
TEST(ManagedExternallyTest, FlagTraefikOrDokployMarkAnOutsideOrchestrator) {
  struct Case {
    bool declared;      // KELDRA_MANAGED_EXTERNALLY
    bool traefik;       // TRAEFIK_DYNAMIC_DIR
    bool dokploy_here;  // etc/dokploy under the root
    bool dokploy_host;  // etc/dokploy under HOST_ROOT
    bool want;
  } cases[] = {
      {false, false, false, false, false}, {true, false, false, false, true},
      {false, true, false, false, true},   {false, false, true, false, true},
      {false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.declared << c.traefik << c.dokploy_here << c.dokploy_host);
    // Fresh trees for each case keep a directory made for one row from showing up in the next.
    testing::TempDir root, host;
    if (c.dokploy_here) std::filesystem::create_directories(root.Join("etc/dokploy"));
    if (c.dokploy_host) std::filesystem::create_directories(host.Join("etc/dokploy"));
    // The host root is set in every row, so the first row also shows that a host tree without the
    // directory does not count.
    ManagedSettings settings{
        .declared = c.declared, .traefik_dir = c.traefik, .host_root = host.Path()};
    EXPECT_EQ(ManagedExternally(settings, root.Path()), c.want);
  }
}

TEST(ManagedExternallyTest, AFileNamedDokployIsNoInstallation) {
  testing::TempDir root;
  root.WriteFile("etc/dokploy", "");
  // Default settings declare nothing and leave the host root empty, so only the given root
  // decides.
  EXPECT_FALSE(ManagedExternally({}, root.Path()));
}

// A host tree often reaches its configuration through links: a link to a directory counts, one
// that leads nowhere does not.
TEST(ManagedExternallyTest, ALinkIsFollowedToTheDokployDirectory) {
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists);
    testing::TempDir root, elsewhere;
    if (target_exists) std::filesystem::create_directories(elsewhere.Join("dokploy"));
    std::filesystem::create_directories(root.Join("etc"));
    // The link is created even when its target is missing, which gives the dangling case.
    std::filesystem::create_directory_symlink(elsewhere.Join("dokploy"), root.Join("etc/dokploy"));
    EXPECT_EQ(ManagedExternally({}, root.Path()), target_exists);
  }
}

}  // namespace
}  // namespace keldra::platform::setup
