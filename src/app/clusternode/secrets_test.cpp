#include "app/clusternode/secrets.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::app::clusternode {
namespace {

std::string KernelHostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof(name) - 1) == 0 ? name : "";
}

TEST(StableHostNameTest, OutlivesTheContainer) {
  // A container's kernel host name is its id, new with every recreate; the name given and the
  // host's own (through the mounted /etc) are not.
  testing::TempDir etc, blank_etc;
  etc.WriteFile("hostname", "shop-server\n");
  blank_etc.WriteFile("hostname", "\n");
  const struct {
    const char* given;  // KELDRA_HOSTNAME
    std::string host_etc;
    std::string want;
  } cases[] = {
      {"", etc.Path(), "shop-server"},
      {" listed-as ", etc.Path(), "listed-as"},
      {"", blank_etc.Path(), KernelHostName()},
      {"", "", KernelHostName()},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.Set("KELDRA_HOSTNAME", c.given);
    if (c.host_etc.empty()) {
      env.Unset("HOST_ETC");
    } else {
      env.Set("HOST_ETC", c.host_etc);
    }
    EXPECT_EQ(StableHostName(), c.want) << c.given << " " << c.host_etc;
  }
}

}  // namespace
}  // namespace keldra::app::clusternode
